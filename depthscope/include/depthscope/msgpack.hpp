#pragma once
// A strict, zero-copy MessagePack reader. It walks the raw bytes and hands out views into them;
// it keeps the exact wire form of each value, because some market-data rules depend on it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace depthscope::msgpack {

enum class Type : std::uint8_t { Nil, Bool, Unsigned, Signed, Float, Str, Bin, Array, Map, Ext };

// Why the bytes are not MessagePack.
enum class Fault : std::uint8_t { None, Truncated, Reserved };

// Only the members that belong to `type` are meaningful after a read.
struct Value {
    Type type = Type::Nil;
    std::uint8_t marker = 0;  // the first byte: tells fixint, uint 8, ... apart
    bool boolean = false;
    std::int8_t ext_type = 0;
    union {
        std::uint64_t u = 0;  // Unsigned; also the length of Array and Map
        std::int64_t i;       // Signed (int 8..64 and negative fixint; may be >= 0)
        double f;             // Float (a 32-bit float is widened)
    };
    std::string_view bytes;  // payload of Str, Bin and Ext

    bool is_integer() const noexcept { return type == Type::Unsigned || type == Type::Signed; }
    bool is_text() const noexcept { return type == Type::Str || type == Type::Bin; }
    std::uint64_t count() const noexcept { return u; }
    // The integer as a signed 64-bit value; false when it does not fit or is no integer.
    bool to_i64(std::int64_t& out) const noexcept;
    // The integer as an unsigned 64-bit value; false when negative or no integer.
    bool to_u64(std::uint64_t& out) const noexcept;
};

class Reader {
public:
    Reader(const std::uint8_t* begin, const std::uint8_t* end) noexcept : p_(begin), end_(end) {}
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept
        : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Reads one value's header (and the payload view of Str, Bin, Ext). The elements of an
    // Array or Map follow and are read with further calls. False on malformed input.
    bool read(Value& v) noexcept {
        // Inline fast paths for the forms that make up most market data.
        if (p_ != end_) {
            const std::uint8_t m = *p_;
            if (read_uint(v.u)) {
                v.marker = m;
                v.type = Type::Unsigned;
                return true;
            }
            if (read_fixstr(v.bytes)) {
                v.marker = m;
                v.type = Type::Str;
                return true;
            }
            if (read_float64(v.f)) {
                v.marker = m;
                v.type = Type::Float;
                return true;
            }
        }
        return read_slow(v);
    }
    // One form each, read where it stands; false, with nothing read, for any other form (or too
    // few bytes). A caller that expects one of them tries it before the general read.
    // Positive fixint, uint 8, 16 and 32.
    [[gnu::always_inline]] bool read_uint(std::uint64_t& out) noexcept {
        if (p_ == end_) return false;
        const std::uint8_t m = *p_;
        const std::size_t rest = static_cast<std::size_t>(end_ - p_) - 1;
        if (m <= 0x7f) {
            out = m;
            p_ += 1;
            return true;
        }
        if (m == 0xcc && rest >= 1) {
            out = p_[1];
            p_ += 2;
            return true;
        }
        if (m == 0xcd && rest >= 2) {
            out = static_cast<std::uint64_t>(p_[1]) << 8 | p_[2];
            p_ += 3;
            return true;
        }
        if (m == 0xce && rest >= 4) {  // sequence numbers past 65535
            out = static_cast<std::uint64_t>(p_[1]) << 24 | static_cast<std::uint64_t>(p_[2]) << 16 |
                  static_cast<std::uint64_t>(p_[3]) << 8 | p_[4];
            p_ += 5;
            return true;
        }
        return false;
    }
    [[gnu::always_inline]] bool read_fixstr(std::string_view& out) noexcept {
        if (p_ == end_ || (*p_ & 0xe0u) != 0xa0u) return false;
        const std::size_t len = *p_ & 0x1fu;
        if (len >= static_cast<std::size_t>(end_ - p_)) return false;
        out = std::string_view(reinterpret_cast<const char*>(p_ + 1), len);
        p_ += 1 + len;
        return true;
    }
    [[gnu::always_inline]] bool read_float64(double& out) noexcept {
        if (end_ - p_ < 9 || *p_ != 0xcb) return false;
        std::uint64_t bits = 0;
        for (int k = 1; k <= 8; ++k) bits = (bits << 8) | p_[k];
        out = std::bit_cast<double>(bits);
        p_ += 9;
        return true;
    }
    // Skips `n` complete values, nested content included, without recursion.
    bool skip(std::uint64_t n = 1) noexcept;
    // Steps over `n` raw bytes the caller has already matched; false when fewer remain.
    bool advance(std::size_t n) noexcept {
        if (remaining() < n) return false;
        p_ += n;
        return true;
    }

    const std::uint8_t* position() const noexcept { return p_; }
    const std::uint8_t* end() const noexcept { return end_; }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    bool at_end() const noexcept { return p_ == end_; }
    Fault fault() const noexcept { return fault_; }

private:
    bool fail(Fault f) noexcept {
        fault_ = f;
        return false;
    }
    bool read_slow(Value& v) noexcept;
    bool take(std::size_t n, const std::uint8_t*& out) noexcept;
    bool payload(std::size_t len, Value& v) noexcept;

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    Fault fault_ = Fault::None;
};

bool valid_utf8_slow(std::string_view s) noexcept;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[gnu::always_inline]] inline bool valid_utf8(std::string_view s) noexcept {
    // Short ASCII texts (symbols, exchange codes) are the usual case.
    if (s.size() <= 16) {
        unsigned char any = 0;
        for (char c : s) any |= static_cast<unsigned char>(c);
        if (any < 0x80) return true;
    }
    return valid_utf8_slow(s);
}

// Bytes made safe for a log line: quotes, backslashes and non-ASCII escaped, cut after 100 bytes.
std::string printable(std::string_view s);

// How a value reads in an error text: integer `5`, string "ab", floating point `1.5`, sequence ...
std::string describe(const Value& v);

}  // namespace depthscope::msgpack
