#pragma once
// Small helpers shared by the DXtrade handle's operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace core::dxtrade::detail {

// Compact JSON text; invalid UTF-8 in a text becomes U+FFFD instead of failing.
std::string compact(const nlohmann::json& j);
std::string compact(const nlohmann::ordered_json& j);
// JSON text from the platform read with the depth limit of json_read; none when it does not read.
nlohmann::json parse_or_discarded(std::string_view text);
// A URL query component: unreserved characters stay, every other byte is %XX.
std::string query_encode(std::string_view s);
// A fresh random version-4 UUID, hyphenated, lower case.
std::string uuid_v4();
// The cookie names of a Cookie header text as a quoted list: ["a", "b"].
std::string cookie_names(const std::string& header);
// The platform stayed on its account.
Error switch_refused(std::uint16_t status);
// The platform accepted a switch to `target` but reports `current` (none: no account).
Error switch_not_applied(const std::string& target, const std::optional<std::string>& current);
// One plain line on standard error.
void stderr_line(const std::string& line);

}  // namespace core::dxtrade::detail
