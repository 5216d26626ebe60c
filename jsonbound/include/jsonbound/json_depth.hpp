#pragma once
// JSON text from outside (the page, a peer, a file) parsed with a bound on nesting. Parsing itself
// does not recurse, but copying, comparing and writing a value do: a few hundred kilobytes of "["
// would end in a stack overflow, and every level costs memory while the value is built. Header-only,
// so the web-view shell, the market-data clients and the trading library share one bound.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace jsonbound {

// No message, record or command argument comes near it.
inline constexpr std::size_t kMaxDepth = 512;

inline std::string depth_error() {
    return "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

// The parser's message without its "[json.exception.parse_error.101] " prefix.
inline std::string syntax_error(const std::exception& e) {
    std::string_view what = e.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string_view::npos) {
        what.remove_prefix(p + 2);
    }
    return "JSON syntax error: " + std::string(what);
}

// Parses `text` into a BasicJson (nlohmann::json or ordered_json). Containers nested deeper than
// kMaxDepth are an error. `also` sees every parser event first, as a parser callback does, and may
// throw to stop; what it throws passes through. Without `explain`, a syntax error comes back as an
// empty text and costs no exception (for probes that expect to fail often).
template <class BasicJson, class Also>
std::expected<BasicJson, std::string> parse_bounded(std::string_view text, Also&& also, bool explain = true) {
    struct TooDeep {};
    auto on_event = [&](int depth, typename BasicJson::parse_event_t ev, BasicJson& parsed) -> bool {
        if ((ev == BasicJson::parse_event_t::object_start || ev == BasicJson::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxDepth)
            throw TooDeep{};
        also(depth, ev, parsed);
        return true;
    };
    try {
        BasicJson v = BasicJson::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/explain);
        if (v.is_discarded()) return std::unexpected(std::string());
        return v;
    } catch (const TooDeep&) {
        return std::unexpected(depth_error());
    } catch (const typename BasicJson::exception& e) {
        return std::unexpected(syntax_error(e));
    }
}

template <class BasicJson>
std::expected<BasicJson, std::string> parse_bounded(std::string_view text) {
    return parse_bounded<BasicJson>(text, [](int, typename BasicJson::parse_event_t, BasicJson&) {});
}

}  // namespace jsonbound
