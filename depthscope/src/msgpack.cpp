/*
 * Decodes MessagePack one value at a time from a byte range, without building a tree. A read
 * yields a scalar, a view of string or binary bytes, or just the element count of an array or map,
 * whose children the caller then reads or skips. The cursor only moves forward, and every length
 * is checked against the bytes left before use. UTF-8 validation and text rendering for messages
 * are separate helpers, so a decoded string has not been validated here.
 */
#include "depthscope/msgpack.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace depthscope::msgpack {
namespace {

// Big-endian, for at most eight bytes: 0x01 0x02 gives 1 * 256 + 2 = 258.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

}  // namespace

bool Value::to_i64(std::int64_t& out) const noexcept {
    if (type == Type::Signed) {
        out = i;
        return true;
    }
    // The same number can arrive in signed or unsigned form, so both are accepted. Values from
    // 2^63 up are refused, and `out` is left untouched on failure.
    if (type == Type::Unsigned && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(u);
        return true;
    }
    return false;
}

bool Value::to_u64(std::uint64_t& out) const noexcept {
    if (type == Type::Unsigned) {
        out = u;
        return true;
    }
    if (type == Type::Signed && i >= 0) {
        out = static_cast<std::uint64_t>(i);
        return true;
    }
    return false;
}

bool Reader::take(std::size_t n, const std::uint8_t*& out) noexcept {
    // Comparing sizes before moving the pointer keeps a huge announced length from carrying it
    // past the end.
    if (remaining() < n) return fail(Fault::Truncated);
    out = p_;
    p_ += n;
    return true;
}

bool Reader::payload(std::size_t len, Value& v) noexcept {
    const std::uint8_t* b = nullptr;
    if (!take(len, b)) return false;
    // The view points into the input, so it is usable only while that buffer lives.
    v.bytes = std::string_view(reinterpret_cast<const char*>(b), len);
    return true;
}

// The marker byte selects the form: the ranges with a value or length packed inside it are tested
// first, then the switch handles the rest. Scalars and byte payloads return directly, while arrays
// and maps fall through to the count check at the end.
bool Reader::read_slow(Value& v) noexcept {
    if (p_ == end_) return fail(Fault::Truncated);
    const std::uint8_t m = *p_++;
    v.marker = m;
    const std::uint8_t* b = nullptr;
    if (m <= 0x7f) {
        v.type = Type::Unsigned;
        v.u = m;
        return true;
    }
    if (m >= 0xe0) {
        v.type = Type::Signed;
        // Read as a signed byte, 0xe0 to 0xff become -32 to -1.
        v.i = static_cast<std::int8_t>(m);
        return true;
    }
    if (m >= 0xa0 && m <= 0xbf) {
        v.type = Type::Str;
        // The low five bits are the length: 0xa5 announces five bytes.
        return payload(m & 0x1fu, v);
    }
    if (m >= 0x90 && m <= 0x9f) {
        v.type = Type::Array;
        v.u = m & 0x0fu;
    } else if (m >= 0x80 && m <= 0x8f) {
        v.type = Type::Map;
        v.u = m & 0x0fu;
    } else {
        switch (m) {
            case 0xc0: v.type = Type::Nil; return true;
            case 0xc1: return fail(Fault::Reserved);
            case 0xc2:
            case 0xc3:
                v.type = Type::Bool;
                v.boolean = m == 0xc3;
                return true;
            case 0xc4: case 0xc5: case 0xc6: {
                // Consecutive markers double the width of the length field: 0xc4, 0xc5 and 0xc6
                // use 1, 2 and 4 bytes. The other groups below use the same shift.
                const std::size_t n = std::size_t{1} << (m - 0xc4);
                if (!take(n, b)) return false;
                v.type = Type::Bin;
                return payload(load_be(b, n), v);
            }
            case 0xc7: case 0xc8: case 0xc9: {
                const std::size_t n = std::size_t{1} << (m - 0xc7);
                // The type byte sits between the length and the data, so it is taken along with
                // the length and found at b[n].
                if (!take(n + 1, b)) return false;
                v.type = Type::Ext;
                v.ext_type = static_cast<std::int8_t>(b[n]);
                return payload(load_be(b, n), v);
            }
            case 0xca:
                if (!take(4, b)) return false;
                v.type = Type::Float;
                v.f = std::bit_cast<float>(static_cast<std::uint32_t>(load_be(b, 4)));
                return true;
            case 0xcb:
                if (!take(8, b)) return false;
                v.type = Type::Float;
                v.f = std::bit_cast<double>(load_be(b, 8));
                return true;
            case 0xcc: case 0xcd: case 0xce: case 0xcf: {
                const std::size_t n = std::size_t{1} << (m - 0xcc);
                if (!take(n, b)) return false;
                v.type = Type::Unsigned;
                v.u = load_be(b, n);
                return true;
            }
            case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
                const std::size_t n = std::size_t{1} << (m - 0xd0);
                if (!take(n, b)) return false;
                const std::uint64_t raw = load_be(b, n);
                // Moves the value's sign bit to bit 63, so the arithmetic shift back fills with
                // it. For one byte 0xff the shift is 56 and the result is -1.
                const unsigned shift = static_cast<unsigned>(64 - 8 * n);
                v.type = Type::Signed;
                v.i = static_cast<std::int64_t>(raw << shift) >> shift;  // sign-extend
                return true;
            }
            case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
                if (!take(1, b)) return false;
                v.type = Type::Ext;
                v.ext_type = static_cast<std::int8_t>(b[0]);
                // These forms have no length field; the marker fixes the size, so 0xd6 means 1 <<
                // 2 = 4 bytes.
                return payload(std::size_t{1} << (m - 0xd4), v);
            }
            case 0xd9: case 0xda: case 0xdb: {
                const std::size_t n = std::size_t{1} << (m - 0xd9);
                if (!take(n, b)) return false;
                v.type = Type::Str;
                return payload(load_be(b, n), v);
            }
            case 0xdc: case 0xdd: {
                const std::size_t n = m == 0xdc ? 2 : 4;
                if (!take(n, b)) return false;
                v.type = Type::Array;
                v.u = load_be(b, n);
                break;
            }
            default: {  // 0xde, 0xdf
                const std::size_t n = m == 0xde ? 2 : 4;
                if (!take(n, b)) return false;
                v.type = Type::Map;
                v.u = load_be(b, n);
                break;
            }
        }
    }
    // Every element takes at least one byte: a count the rest cannot hold is cut short.
    const std::uint64_t elements = v.type == Type::Map ? 2 * v.u : v.u;
    // Rejecting the count here lets callers size storage or loop by it without trusting an absurd
    // number. Counts have at most 32 bits, so doubling one for a map's keys and values cannot
    // overflow.
    if (elements > remaining()) return fail(Fault::Truncated);
    return true;
}

// Keeps a count of values still owed instead of recursing, so deep nesting uses no stack. Skipping
// one array of two integers takes n from 1 to 0, up to 2, then down to 0.
bool Reader::skip(std::uint64_t n) noexcept {
    Value v;
    while (n > 0) {
        if (!read(v)) return false;
        --n;
        if (v.type == Type::Array) n += v.u;
        if (v.type == Type::Map) n += 2 * v.u;
        // n never exceeds the bytes left plus one, so it cannot overflow.
        if (n > remaining()) return fail(Fault::Truncated);
    }
    return true;
}

bool valid_utf8_slow(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII runs go eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            // Copying avoids an unaligned load; the mask then finds a set high bit in any of the
            // eight bytes.
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t c = *p;
        // Steps over ASCII bytes that precede a non-ASCII one in the same block, or that form a
        // tail shorter than eight.
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // 0xc0 and 0xc1 could only start overlong forms, so they are left out and two-byte
        // sequences need no range check later.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Must precede the loop below, which reads the continuation bytes without checking the
        // end.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[k] & 0xc0u) != 0x80u) return false;
            cp = (cp << 6) | (p[k] & 0x3fu);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. For example, e0 80 80
        // decodes to 0, below 0x800, and f4 90 80 80 to 0x110000.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        p += len;
    }
    return true;
}

std::string printable(std::string_view s) {
    static constexpr std::size_t kMax = 100;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The limit counts input bytes, not output: an escaped byte grows to four characters, so the
    // text can reach 403 with the dots.
    const std::size_t n = s.size() < kMax ? s.size() : kMax;
    for (std::size_t k = 0; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > kMax) out += "...";
    return out;
}

namespace {

std::string float_text(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, res.ptr);
    // The shortest form of 1.0 is "1"; the suffix keeps it from reading as an integer. Exponent
    // forms such as 1e+30 already stand apart.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Names the kind of value for error texts, quoting the content of scalars and strings only.
// Strings pass through the escaping above, so raw control bytes never reach the message and long
// ones are cut.
std::string describe(const Value& v) {
    switch (v.type) {
        case Type::Nil: return "unit value";
        case Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Type::Unsigned: return "integer `" + std::to_string(v.u) + "`";
        case Type::Signed: return "integer `" + std::to_string(v.i) + "`";
        case Type::Float: return "floating point `" + float_text(v.f) + "`";
        case Type::Str: return "string \"" + printable(v.bytes) + "\"";
        case Type::Bin: return "byte array";
        case Type::Array: return "sequence";
        case Type::Map: return "map";
        case Type::Ext: return "extension value";
    }
    return "value";
}

}  // namespace depthscope::msgpack
