#include "core/dxtrade/framing.hpp"

#include "types_log.hpp"

#include <algorithm>

namespace core::dxtrade::types {

using detail::cut_chars;
using detail::dlog;

ValueExtent::Step ValueExtent::scan(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char ch = bytes[i];
        if (in_string_) {
            if (escape_) escape_ = false;
            else if (ch == '\\') escape_ = true;
            else if (ch == '"') in_string_ = false;
            continue;
        }
        switch (ch) {
            case '"': in_string_ = true; break;
            case '{':
            case '[': ++depth_; break;
            case '}':
            case ']':
                if (depth_ <= 1) {
                    depth_ = 0;
                    return {State::Closed, i + 1};
                }
                --depth_;
                break;
            case '|': return {State::Broken, i};
            default: break;
        }
    }
    return {State::Open, bytes.size()};
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool is_tracking_id(std::string_view s) {
    return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '-';
           });
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Index of the first byte of `part` that is not JSON whitespace.
std::size_t lead_of(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && is_space(part[i])) ++i;
    return i;
}

bool opens_value(std::string_view part, std::size_t lead) {
    return lead < part.size() && (part[lead] == '{' || part[lead] == '[');
}

bool read_part(std::string_view part, ParsedFrame& out) {
    auto env = parse_envelope(part, /*explain_failure=*/detail::debug_on());
    if (!env) {
        if (part.starts_with('{')) {
            dlog("[ws] Failed to parse envelope: {} | raw: {}", env.error(), cut_chars(part, 300));
        } else {
            dlog("[ws] Non-JSON frame part ({} chars): {}", part.size(), cut_chars(part, 200));
        }
        return false;
    }
    if (detail::debug_on()) {
        dlog("[ws] Got message type={} accountId={}", env->msg_type,
             env->account_id.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    out.messages.push_back(std::move(*env).into_message());
    return true;
}

// Where the part of a value that closed at `close` ends, and where the next part begins.
struct AfterValue {
    std::size_t part_end;
    std::size_t next;
};
AfterValue after_value(std::string_view text, std::size_t close) {
    const std::size_t bar = text.find('|', close);
    const std::size_t end = bar == npos ? text.size() : bar;
    const std::size_t next = bar == npos ? text.size() : bar + 1;
    // Messages follow each other as length|json length|json: digits right after the value are the
    // next message's length prefix (its "|" may only come with the next frame), not part of this one.
    const std::string_view tail = text.substr(close, end - close);
    const std::size_t t = lead_of(tail);
    if (t < tail.size() && all_digits(tail.substr(t))) return {close, next};
    return {end, next};
}

enum class Mode { Decode, Probe };

// Walks the parts of one frame. Decode reads every part into `out`; when `carry` is given, an
// envelope still open at the end of the frame is left there (its start index, and the extent state
// after it) unless a later part of the frame reads on its own, which shows the frame to be broken
// rather than unfinished. Probe only answers whether some part reads as an envelope.
// Linear in the frame: closed extents do not overlap, and after one open or broken extent the rest of
// the frame is cut at every "|".
bool walk(std::string_view text, Mode mode, ParsedFrame* out, std::size_t* carry_at, ValueExtent* carry_state) {
    const std::size_t n = text.size();
    bool plain = false;  // set once the frame has shown broken JSON
    bool tracking_seen = false;
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t bar = text.find('|', pos);
        if (bar == npos) bar = n;
        std::string_view part = text.substr(pos, bar - pos);
        if (part.empty() || all_digits(part)) {
            pos = bar + 1;
            continue;
        }
        if (!tracking_seen && is_tracking_id(part)) {
            tracking_seen = true;
            if (mode == Mode::Decode && !out->tracking_id) out->tracking_id = std::string(part);
            pos = bar + 1;
            continue;
        }
        const std::size_t lead = lead_of(part);
        if (!plain && opens_value(part, lead)) {
            ValueExtent extent;
            const auto step = extent.scan(text.substr(pos + lead));
            if (step.state == ValueExtent::State::Closed) {
                const auto after = after_value(text, pos + lead + step.used);
                part = text.substr(pos, after.part_end - pos);
                bar = after.next - 1;
            } else if (step.state == ValueExtent::State::Open) {
                if (carry_at && !walk(text.substr(std::min(bar + 1, n)), Mode::Probe, nullptr, nullptr, nullptr)) {
                    *carry_at = pos;
                    *carry_state = extent;
                    return false;
                }
            }
            // Broken, or open but not carried: cut at the "|", as any other part.
            if (step.state != ValueExtent::State::Closed) plain = true;
        }
        if (mode == Mode::Probe) {
            if (opens_value(part, lead) && parse_envelope(part, /*explain_failure=*/false)) return true;
        } else {
            read_part(part, *out);
        }
        pos = bar + 1;
    }
    return false;
}

}  // namespace

ParsedFrame parse_atmosphere_frame(std::string_view text) {
    ParsedFrame out;
    walk(text, Mode::Decode, &out, nullptr, nullptr);
    return out;
}

ParsedFrame AtmosphereFramer::feed(std::string_view frame) {
    ParsedFrame out;
    std::string_view rest = frame;
    if (!carry_.empty()) {
        const auto step = extent_.scan(frame);
        std::string_view reason;
        if (step.state == ValueExtent::State::Closed) {
            const auto after = after_value(frame, step.used);
            carry_.append(frame.substr(0, after.part_end));
            if (read_part(carry_, out)) {
                rest = frame.substr(after.next);
            } else {
                reason = "the completed text does not read";
            }
        } else if (step.state == ValueExtent::State::Broken) {
            reason = "the next frame does not continue it";
        } else {
            // Still open. A fresh frame (length prefix first, an envelope readable on its own) shows that
            // the carried text was never going to be finished.
            const std::size_t bar = frame.find('|');
            const bool fresh = bar != npos && bar > 0 && all_digits(frame.substr(0, bar)) &&
                               walk(frame, Mode::Probe, nullptr, nullptr, nullptr);
            if (!fresh && carry_.size() + frame.size() <= max_carry_) {
                carry_.append(frame);
                dlog("[ws] Envelope continues in the next frame ({} bytes so far)", carry_.size());
                return out;
            }
            reason = fresh ? "a fresh frame began" : "over the size cap";
        }
        if (!reason.empty()) dlog("[ws] Dropped unfinished envelope ({} bytes): {}", carry_.size(), reason);
        carry_.clear();
        extent_ = ValueExtent{};
    }
    std::size_t carry_at = npos;
    walk(rest, Mode::Decode, &out, &carry_at, &extent_);
    if (carry_at != npos) {
        if (rest.size() - carry_at > max_carry_) {
            dlog("[ws] Dropped unfinished envelope ({} bytes): {}", rest.size() - carry_at, "over the size cap");
            extent_ = ValueExtent{};
        } else {
            carry_.assign(rest.substr(carry_at));
            dlog("[ws] Envelope continues in the next frame ({} bytes so far)", carry_.size());
        }
    }
    return out;
}

}  // namespace core::dxtrade::types
