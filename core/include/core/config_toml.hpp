#pragma once
// The TOML readers and writers of the records that the application's own configuration file
// embeds (its broker and account tables and its hotkeys). Needs toml++ (tomlplusplus::tomlplusplus).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/config.hpp"

namespace core::config {

// `node` is a table or an array of the record's values in field order; `path` names it in errors.
std::expected<BrokerConfig, TomlError> read_broker(const toml::node& node, std::string_view path);
std::expected<AccountConfig, TomlError> read_account(const toml::node& node, std::string_view path);
std::expected<TuiConfig, TomlError> read_tui(const toml::node& node, std::string_view path);
std::expected<HotkeyBinding, TomlError> read_hotkey(const toml::node& node, std::string_view path);
// An array of hotkey tables (or of hotkey arrays).
std::expected<std::vector<HotkeyBinding>, TomlError> read_hotkeys(const toml::node& node, std::string_view path);

// The "key = value" lines of a record's table, in field order; absent optional values and the
// broker login are left out. The caller writes the table header.
void write_broker(std::string& out, const BrokerConfig& broker);
void write_account(std::string& out, const AccountConfig& account);
void write_tui(std::string& out, const TuiConfig& tui);
void write_hotkey(std::string& out, const HotkeyBinding& hotkey);

// A TOML basic string, quoted and escaped.
std::string toml_string(std::string_view text);
// A TOML float that reads back as the same double ("1.0", "0.05", "1e+300", "nan", "-inf").
std::string toml_float(double value);

}  // namespace core::config
