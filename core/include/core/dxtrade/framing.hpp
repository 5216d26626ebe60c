#pragma once
// Atmosphere framing of the platform's WebSocket: a text frame carries "|"-separated parts, which are
// decimal length prefixes, once per connection the tracking id, and JSON envelopes.
//
// An envelope's extent is the JSON value that starts its part: a "|" inside a JSON string does not
// end it. The length prefixes are skipped, not trusted. AtmosphereFramer also carries an envelope
// that is still open at the end of a frame over to the next frame, up to a size cap.
#include "core/dxtrade/messages.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::dxtrade::types {

struct ParsedFrame {
    std::optional<std::string> tracking_id;
    std::vector<DxTradeMessage> messages;  // in the order of their parts
};

// Where a JSON object or array ends, found without parsing it: brackets outside strings are counted,
// string escapes honoured. A "|" outside a string cannot belong to JSON, so it marks a broken value.
class ValueExtent {
public:
    enum class State { Open, Closed, Broken };
    struct Step {
        State state;
        std::size_t used;  // Closed: bytes up to and including the closing bracket; Broken: up to the "|"
    };
    // Feeds the next bytes of the value (the first byte ever fed is its "{" or "[").
    Step scan(std::string_view bytes);

private:
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
};

// One frame on its own: an envelope left open at its end is logged and dropped.
ParsedFrame parse_atmosphere_frame(std::string_view text);

// The frames of one connection, in order: an envelope that a frame leaves open is completed by the
// following frame(s). A carried text that outgrows `max_carry` bytes, that the next frame does not
// continue into a readable envelope, or that a fresh prefixed frame supersedes is dropped with a
// debug-log line; the frame that exposed it is then read on its own.
class AtmosphereFramer {
public:
    static constexpr std::size_t kDefaultMaxCarry = std::size_t{8} << 20;

    explicit AtmosphereFramer(std::size_t max_carry = kDefaultMaxCarry) : max_carry_(max_carry) {}

    ParsedFrame feed(std::string_view frame);

    // Bytes of an unfinished envelope waiting for the next frame.
    std::size_t carried_bytes() const { return carry_.size(); }

private:
    std::size_t max_carry_;
    std::string carry_;
    ValueExtent extent_;
};

}  // namespace core::dxtrade::types
