/*
 * Turns the JSON arguments of a command into C++ values, or into an error text that says what was
 * found and what was expected. parse_args reads the whole text first; a decode specialization then
 * checks one value's JSON kind before it converts, so a wrong kind comes back as an error, not as
 * an exception. The details name neither argument nor command: invalid_args adds both around them.
 * Nothing is kept between calls.
 */
#include "app/ipc_args.hpp"

#include "jsonbound/json_depth.hpp"

#include <fmt/format.h>

#include <cmath>

namespace app::ipc {

namespace {

// The value as the mismatch text names it: its kind, and the value itself where it is short.
std::string found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "an unsupported value";
    }
}

// For example, the number 3 where a text is wanted gives "invalid type: integer `3`, expected a
// string".
std::string mismatch(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

}  // namespace

std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

template <>
std::expected<std::string, std::string> decode<std::string>(const Json& v) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
    return v.get<std::string>();
}

template <>
std::expected<double, std::string> decode<double>(const Json& v) {
    // Integers pass too, so 5 decodes as 5.0; one beyond 2^53 may be rounded.
    if (!v.is_number()) return std::unexpected(mismatch(v, "a number"));
    return v.get<double>();
}

template <>
std::expected<std::int64_t, std::string> decode<std::int64_t>(const Json& v) {
    // The library counts unsigned numbers as integers as well, so the upper bound is checked
    // before the conversion: 9223372036854775808 is refused here rather than wrapped to a negative
    // number. A float such as 5.0 is refused too.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return v.get<std::int64_t>();
    return std::unexpected(mismatch(v, "i64"));
}

template <>
std::expected<std::uint64_t, std::string> decode<std::uint64_t>(const Json& v) {
    // The parser stores a literal without a minus sign as unsigned, so -1 fails here by its kind,
    // without a range check.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::unexpected(mismatch(v, "u64"));
}

template <>
std::expected<bool, std::string> decode<bool>(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(mismatch(v, "a boolean"));
    return v.get<bool>();
}

template <>
std::expected<std::vector<std::string>, std::string> decode<std::vector<std::string>>(const Json& v) {
    if (!v.is_array()) return std::unexpected(mismatch(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto s = decode<std::string>(e);
        // The first element that is not a string fails the whole list; the text names that
        // element's value but not its position.
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

template <>
std::expected<Json, std::string> decode<Json>(const Json& v) {
    if (!v.is_object()) return std::unexpected(mismatch(v, "a map"));
    return v;
}

std::expected<Json, std::string> parse_args(std::string_view cmd, std::string_view text) {
    auto v = jsonbound::parse_bounded<Json>(text);
    if (!v) return std::unexpected(fmt::format("invalid args for command `{}`: {}", cmd, v.error()));
    // Valid JSON of another kind, such as null or [1], counts as a command without arguments; only
    // text that does not parse is an error.
    if (!v->is_object()) return Json::object();
    return std::move(*v);
}

}  // namespace app::ipc
