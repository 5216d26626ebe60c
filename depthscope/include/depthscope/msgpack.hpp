#pragma once
// A strict, zero-copy MessagePack reader. It walks the raw bytes and hands out views into them;
// it keeps the exact wire form of each value, because some market-data rules depend on it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace depthscope::msgpack {

enum class Type : std::uint8_t { Nil, Bool, Unsigned, Signed, Float, Str, Bin, Array, Map, Ext };

// Why the bytes are not MessagePack.
enum class Fault : std::uint8_t { None, Truncated, Reserved };

struct Value {
    Type type = Type::Nil;
    std::uint8_t marker = 0;  // the first byte: tells fixint, uint 8, ... apart
    bool boolean = false;
    std::uint64_t u = 0;     // Unsigned; also the length of Array and Map
    std::int64_t i = 0;      // Signed (int 8..64 and negative fixint; may be >= 0)
    double f = 0.0;          // Float (a 32-bit float is widened)
    std::int8_t ext_type = 0;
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
    bool read(Value& v) noexcept;
    // Skips `n` complete values, nested content included, without recursion.
    bool skip(std::uint64_t n = 1) noexcept;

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
    bool take(std::size_t n, const std::uint8_t*& out) noexcept;
    bool payload(std::size_t len, Value& v) noexcept;

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    Fault fault_ = Fault::None;
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// Bytes made safe for a log line: quotes, backslashes and non-ASCII escaped, cut after 100 bytes.
std::string printable(std::string_view s);

// How a value reads in an error text: integer `5`, string "ab", floating point `1.5`, sequence ...
std::string describe(const Value& v);

}  // namespace depthscope::msgpack
