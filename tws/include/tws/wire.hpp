#pragma once
// The TWS API framing: every message is a 4-byte big-endian length followed by NUL-terminated
// text fields, the first of which is the message id. Shared by the client and the loopback peer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tws::wire {

// Largest frame either side accepts; TWS itself caps messages at 16 MiB.
inline constexpr std::uint32_t kMaxFrame = 0x00FFFFFF;

// Builds one message: fields appended in order, then framed.
class Writer {
public:
    Writer& add(std::string_view s);
    Writer& add(const char* s) { return add(std::string_view(s)); }
    Writer& add(const std::string& s) { return add(std::string_view(s)); }
    Writer& add(int v);
    Writer& add(long v);
    Writer& add(long long v);
    Writer& add(bool v) { return add(v ? 1 : 0); }
    Writer& add(double v);
    // An unset number is sent as an empty field.
    Writer& add(std::optional<double> v);
    Writer& add_unset() { return add(std::string_view{}); }

    const std::string& payload() const { return payload_; }
    // Length prefix and payload, ready for the socket.
    std::string frame() const;

private:
    std::string payload_;
};

// The 4-byte big-endian length prefix.
std::string length_prefix(std::uint32_t n);
std::uint32_t read_length(const unsigned char* p);

// Splits a frame's payload into its fields (the trailing NUL ends the last one).
std::vector<std::string> split_fields(std::string_view payload);

// Reads a message's fields in order. The first missing or malformed field is remembered
// (`ok()` turns false, `error()` names it) and every later read gives an empty value, so a
// decoder reads straight through and checks once; it never throws.
class Reader {
public:
    explicit Reader(const std::vector<std::string>& fields, std::size_t start = 0) : f_(fields), i_(start) {}

    std::string str(std::string_view what);
    int i32(std::string_view what);
    long long i64(std::string_view what);
    // An empty field reads as 0, as TWS sends it for unset integers and sizes.
    double f64(std::string_view what);
    // Empty or the largest double (TWS's "unset") reads as none.
    std::optional<double> opt_f64(std::string_view what);
    bool flag(std::string_view what) { return i64(what) != 0; }
    void skip(std::size_t n, std::string_view what);
    // A count of items that each take at least `per_item` fields; more than the message holds fails.
    int count(std::string_view what, std::size_t per_item);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t remaining() const { return i_ < f_.size() ? f_.size() - i_ : 0; }

private:
    const std::string* next(std::string_view what);
    void fail(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
    }
    const std::vector<std::string>& f_;
    std::size_t i_;
    std::string error_;
};

// Text from the server as valid UTF-8: valid sequences stay, any other byte is read as
// Latin-1 (older servers send company names that way), so nothing is lost.
std::string clean_utf8(std::string_view s);

// One code point (at most U+10FFFF) appended as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Text with each \uXXXX escape (a UTF-16 unit; a surrogate pair makes one character) written as
// UTF-8. An escape that is not whole, a lone surrogate, or a control or format character (which
// would reach the logs and the page raw) stays as it was sent.
std::string decode_unicode_escapes(std::string_view s);

// Strict parsers for the numbers a peer sends: the whole text, no blanks.
std::optional<long long> parse_i64(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

}  // namespace tws::wire
