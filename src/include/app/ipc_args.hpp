#pragma once
// Decoding of command arguments: each argument by key and JSON kind, with the dispatcher's texts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::ipc {

using Json = nlohmann::ordered_json;

// "invalid args `key` for command `cmd`: detail"
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view detail);

// The JSON kinds an argument can have; decode<T> reads one.
template <class T>
std::expected<T, std::string> decode(const Json& v);
template <>
std::expected<std::string, std::string> decode<std::string>(const Json& v);
template <>
std::expected<double, std::string> decode<double>(const Json& v);
template <>
std::expected<std::int64_t, std::string> decode<std::int64_t>(const Json& v);
template <>
std::expected<std::uint64_t, std::string> decode<std::uint64_t>(const Json& v);
template <>
std::expected<bool, std::string> decode<bool>(const Json& v);
template <>
std::expected<std::vector<std::string>, std::string> decode<std::vector<std::string>>(const Json& v);
template <>
std::expected<Json, std::string> decode<Json>(const Json& v);  // an object

// A required argument.
template <class T>
std::expected<T, std::string> arg(const Json& args, std::string_view cmd, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end())
        return std::unexpected(
            invalid_args(cmd, key, "command " + std::string(cmd) + " missing required key " + std::string(key)));
    auto v = decode<T>(*it);
    if (!v) return std::unexpected(invalid_args(cmd, key, v.error()));
    return v;
}

// An optional argument: none when absent or null.
template <class T>
std::expected<std::optional<T>, std::string> opt_arg(const Json& args, std::string_view cmd, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<T>{};
    auto v = decode<T>(*it);
    if (!v) return std::unexpected(invalid_args(cmd, key, v.error()));
    return std::optional<T>(std::move(*v));
}

// The call's arguments object; JSON that is not an object reads as an empty one. Text that is not
// JSON, or nested deeper than the reader's bound, is an error that names the command.
std::expected<Json, std::string> parse_args(std::string_view cmd, std::string_view text);

}  // namespace app::ipc
