#include "tws/wire.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <charconv>
#include <system_error>

#include "logtext/logtext.hpp"

namespace tws::wire {

namespace {

template <class T>
std::string int_text(T v) {
    // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
    // room.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string missing(std::string_view what) { return "missing field " + std::string(what); }
// The offending value is cleaned because it may hold arbitrary bytes and ends up in the error
// text.
std::string bad(std::string_view what, const std::string& v) {
    return "bad " + std::string(what) + " '" + clean_utf8(v) + "'";
}

}  // namespace

// An empty string still adds its NUL, so it holds a position. A NUL inside `s` would split it into
// two fields and shift all that follow.
Writer& Writer::add(std::string_view s) {
    payload_.append(s);
    payload_.push_back('\0');
    return *this;
}
Writer& Writer::add(int v) { return add(std::string_view(int_text(v))); }
Writer& Writer::add(long v) { return add(std::string_view(int_text(v))); }
Writer& Writer::add(long long v) { return add(std::string_view(int_text(v))); }
Writer& Writer::add(double v) {
    // Plain decimal text, as the protocol's other clients write numbers, never an exponent: the
    // shortest such text that reads back as the same value (the largest double takes 309 digits).
    char buf[400];
    // Tiny values, not huge ones, give the longest text: 5e-324 takes 326 characters, which still
    // fits.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return add(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
Writer& Writer::add(std::optional<double> v) { return v ? add(*v) : add_unset(); }

// The length counts the payload alone, without its own four bytes: a payload of 3 bytes makes a
// frame of 7.
std::string Writer::frame() const { return length_prefix(static_cast<std::uint32_t>(payload_.size())) + payload_; }

// Most significant byte first, whatever the host's byte order: 258 becomes 00 00 01 02.
std::string length_prefix(std::uint32_t n) {
    std::string s(4, '\0');
    s[0] = static_cast<char>((n >> 24) & 0xFF);
    s[1] = static_cast<char>((n >> 16) & 0xFF);
    s[2] = static_cast<char>((n >> 8) & 0xFF);
    s[3] = static_cast<char>(n & 0xFF);
    return s;
}

// Needs four readable bytes at `p`. Each is widened to unsigned 32 bits before shifting, so a
// first byte of 0x80 or more cannot land in a sign bit.
std::uint32_t read_length(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// A NUL ends a field rather than separating two: "a", NUL, NUL, "b", NUL gives "a", "" and "b",
// with no empty field after the last. Text left without a closing NUL is kept as a final field.
std::vector<std::string> split_fields(std::string_view payload) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < payload.size()) {
        auto end = payload.find('\0', start);
        if (end == std::string_view::npos) {
            out.emplace_back(payload.substr(start));
            break;
        }
        out.emplace_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<long long> parse_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    long long v = 0;
    const char* b = s.data();
    // from_chars refuses a leading plus sign, so it is stepped over here.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, s.data() + s.size(), v);
    // The whole text must be used up: "12a" is refused, as is a number out of range.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_f64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    double v = 0;
    const char* b = s.data();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Hands out a pointer to the field, not a copy, and moves the cursor past it. Null means an
// earlier failure or no field left.
const std::string* Reader::next(std::string_view what) {
    if (!ok()) return nullptr;
    if (i_ >= f_.size()) {
        fail(missing(what));
        return nullptr;
    }
    return &f_[i_++];
}

std::string Reader::str(std::string_view what) {
    auto* s = next(what);
    return s ? clean_utf8(*s) : std::string();
}

// An empty field and a failed read both give 0; only ok() tells them apart.
long long Reader::i64(std::string_view what) {
    auto* s = next(what);
    if (!s || s->empty()) return 0;
    auto v = parse_i64(*s);
    if (!v) {
        fail(bad(what, *s));
        return 0;
    }
    return *v;
}

int Reader::i32(std::string_view what) {
    long long v = i64(what);
    // 2147483648 fails here instead of wrapping to a negative int. After a failed i64() the value
    // is 0, which passes, so the first error stays.
    if (v < INT32_MIN || v > INT32_MAX) {
        fail(bad(what, std::to_string(v)));
        return 0;
    }
    return static_cast<int>(v);
}

double Reader::f64(std::string_view what) {
    auto* s = next(what);
    if (!s || s->empty()) return 0.0;
    auto v = parse_f64(*s);
    if (!v) {
        fail(bad(what, *s));
        return 0.0;
    }
    return *v;
}

std::optional<double> Reader::opt_f64(std::string_view what) {
    auto* s = next(what);
    if (!s || s->empty()) return std::nullopt;
    auto v = parse_f64(*s);
    if (!v) {
        fail(bad(what, *s));
        return std::nullopt;
    }
    // The largest double stands for "no value" just as an empty field does; f64() makes no such
    // distinction.
    if (*v == DBL_MAX) return std::nullopt;
    return v;
}

// All or nothing: with too few fields left it fails and leaves the cursor where it was.
void Reader::skip(std::size_t n, std::string_view what) {
    if (!ok()) return;
    if (i_ + n > f_.size()) {
        fail(missing(what));
        return;
    }
    i_ += n;
}

// Checks a count against the fields left after it, so callers can multiply or loop on it. With 100
// left and 8 per item, 12 passes and 13 fails. Failure returns 0, which makes such loops do
// nothing.
int Reader::count(std::string_view what, std::size_t per_item) {
    long long n = i64(what);
    // Divided, not multiplied: a count near the 64-bit limit would wrap the product.
    if (n < 0 || static_cast<unsigned long long>(n) > remaining() / std::max<std::size_t>(per_item, 1)) {
        fail("bad " + std::string(what) + " " + std::to_string(n));
        return 0;
    }
    return static_cast<int>(n);
}

// Keeps well-formed UTF-8 sequences and reads every other byte as Latin-1, so the result is valid
// UTF-8 and no byte is dropped: a lone E9 becomes C3 A9.
std::string clean_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t n = 0;
        char32_t cp = 0;
        // C0 and C1 could only begin overlong forms. They, stray continuation bytes and F5 upwards
        // leave `n` at 0 and take the Latin-1 path.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07u;
        }
        // A sequence cut off by the end of the text fails here, before its missing bytes are read.
        bool ok = n > 0 && i + n < s.size();
        for (std::size_t k = 1; ok && k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0u) != 0x80u)
                ok = false;
            else
                cp = (cp << 6) | (d & 0x3Fu);
        }
        // Refuses overlong forms (E0 80 80 would decode to 0), surrogates and values above 10FFFF.
        if (ok &&
            ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(i, n + 1));
            i += n + 1;
        } else {
            // One Latin-1 byte as its two-byte UTF-8 form.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            // Moves one byte only, so the bytes after a bad lead are judged afresh and may start a
            // good sequence.
            ++i;
        }
    }
    return out;
}

namespace {

// Reads one UTF-16 unit from a backslash, a lowercase u and exactly four hex digits. `i` may lie
// past the end: the length test comes first.
std::optional<char32_t> escaped_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<char32_t>(v);
}

}  // namespace

// Does not check `cp`; the caller must keep out surrogates and values above 10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A single pass whose output is not scanned again: an escaped backslash followed by u0041 stays as
// that text. Other escapes, such as \n, are copied unchanged.
std::string decode_unicode_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto unit = escaped_unit(s, i);
        if (!unit) {
            out.push_back(s[i++]);
            continue;
        }
        char32_t cp = *unit;
        std::size_t used = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = escaped_unit(s, i + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // Each surrogate carries ten bits: D83D and DE00 give 10000 + F400 + 200 = 1F600,
                // in hex.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                used = 12;
            }
        }
        // A lone surrogate is no character; a control or format character would reach the logs
        // and the page raw (a line feed, an escape sequence, a reversed reason): both stay as sent.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || logtext::is_control_or_format(cp)) {
            // `used` covers both halves of a pair, so a refused pair is copied whole, all 12
            // characters.
            out.append(s.substr(i, used));
            i += used;
            continue;
        }
        append_utf8(out, cp);
        i += used;
    }
    return out;
}

}  // namespace tws::wire
