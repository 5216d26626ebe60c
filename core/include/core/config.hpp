#pragma once
// The settings record a broker connector is given, the older core configuration file that
// kept it, and the broker login in the desktop keyring.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/keyring.hpp"

namespace core::config {

enum class BrokerType { DxTrade, Ibkr };

// "dxtrade" or "ibkr".
std::string_view to_string(BrokerType t) noexcept;

struct BrokerConfig {
    BrokerType broker_type = BrokerType::DxTrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Only ever read, to move an older file's login into the keyring; never written.
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;

    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;

    bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;

    bool operator==(const HotkeyBinding&) const = default;
};

// JSON form: {"key", "action", "quantity", "price_offset"} in that order, absent numbers null.
void to_json(nlohmann::ordered_json& j, const HotkeyBinding& h);
// `key` and `action` are required; an absent or null number is none; other keys are skipped.
json_read::Result<HotkeyBinding> read_record(const nlohmann::json& v, const json_read::Ctx& c,
                                             std::type_identity<HotkeyBinding>);

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    bool operator==(const Config&) const = default;
};

// Why a TOML text could not be read as a record.
struct TomlError {
    std::string path;  // dotted key path of the offending value; empty for a syntax error
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    std::string cause;

    std::string to_string() const;
};

// TOML text to a complete record with every default filled in.
std::expected<Config, TomlError> read_config(std::string_view toml_text);
// The record as TOML text; the broker login is never part of it.
std::string write_config(const Config& config);

// $HOME/.config/kestrix/config.toml; fails only when HOME is not set.
std::expected<std::filesystem::path, Error> default_config_path();

// Reads and parses a configuration file.
std::expected<Config, Error> read_config_file(const std::filesystem::path& path);
// Replaces the file in one step (temporary file in the same directory, flushed, renamed over
// it), so a crash leaves the old text or the new, never a torn file. An existing file keeps its
// permission bits; a new one is owner-only. Creates the parent directory when needed.
std::expected<void, Error> write_config_file(const std::filesystem::path& path, const Config& config);

// The keyring entry of the broker login for `user` ("username" or "password").
std::expected<keyring::Entry, keyring::KeyringError> get_entry(std::string_view user);

// The login's two entries as one call reads them; the password is not asked for when the keyring did
// not answer for the user name.
struct LoginEntries {
    keyring::Outcome<std::string> username;
    keyring::Outcome<std::string> password;
};
keyring::Outcome<LoginEntries> read_login(keyring::Conversation& c);
// The options of that call: reads of the login that overlap share one.
keyring::CallOptions login_read();
// (login name, password) from what the call read, or the error load_credentials gives.
std::expected<std::pair<std::string, std::string>, Error> login_of(const keyring::Outcome<LoginEntries>& read);

// One change of a login entry: its new text, or none to delete it.
struct LoginChange {
    std::string user;  // "username" or "password"
    std::optional<std::string> text;
};
// The changes in one call, in order: all of them or none, never a login half changed. A change that
// fails puts back those made before it; a call cut off by its limit has them put back before the
// keyring is asked anything else. Deleting an entry that is not stored is no failure. Answers the
// failure's text (a configuration error's detail, which says whether the login stored before is
// kept), none when all went through; `at` tells which change the call is on. The options of the
// call are change_login_options().
keyring::Outcome<std::optional<std::string>> change_login(keyring::Conversation& c,
                                                          const std::vector<LoginChange>& changes,
                                                          std::atomic<std::size_t>& at);
keyring::CallOptions change_login_options();
// The failure's text (as change_login's) for a call answered otherwise than through its work, on
// the change it was on: cut off by its limit, or never run.
std::string login_change_failure(const LoginChange& change, const keyring::KeyringError& e);

// (login name, password). Each reads or writes both entries in one call to the keyring, whole or
// not at all (an unlock prompt gets a person's time).
std::expected<std::pair<std::string, std::string>, Error> load_credentials();
std::expected<void, Error> save_credentials(std::string_view username, std::string_view password);

}  // namespace core::config
