#pragma once
// The settings commands (general, hotkeys, orders, theme, market data), the commands that run
// inline on the main thread (version, side panels, debug switch) and the window-event handlers
// that end the application or hide a panel.
#include "app/app_handle.hpp"
#include "app/config.hpp"
#include "core/json_read.hpp"
#include "runtime/async_mutex.hpp"
#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view kBuildVersion = "0.1.1423 (4a35bf83)";

inline constexpr std::string_view kDetachedPanel = "detached-panel";
inline constexpr std::string_view kLocatorPanel = "locator-panel";

// Stands in for a stored secret (broker password, market-data API key) in what the page is sent,
// also when the keyring could not say whether one is stored; sent back unchanged, it keeps the
// stored secret.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// What the getters say the keyring holds of a secret.
inline constexpr std::string_view kSecretStored = "stored";
inline constexpr std::string_view kSecretNone = "none";
inline constexpr std::string_view kSecretUnknown = "unknown";  // the keyring could not be read

// What a save does with a secret, named explicitly: nothing, store the text sent, or remove it.
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kReplace = "replace";
inline constexpr std::string_view kDelete = "delete";

struct ToggleDebugResult {
    bool enabled = false;
    std::string log_file;
    std::string to_json() const;  // {"enabled":…,"log_file":…}
};

// The general settings of the settings dialog.
struct ConfigPayload {
    std::string broker_type = "dxtrade";
    std::string base_url;
    std::string username;
    std::string password;
    std::string gateway_address;
    std::optional<std::int32_t> client_id;
    std::string account_id;
    bool allow_live = false;
    std::optional<std::string> theme;
    bool auto_connect_broker = false;
    bool auto_reconnect = false;
    std::string debug_log_file;
    // Answered only: what the keyring holds of each login entry, and why one is unknown.
    std::string username_state = std::string(kSecretNone);
    std::string password_state = std::string(kSecretNone);
    std::optional<std::string> keyring_error;
    // Read only: what to do with each login entry. With neither, the older rules apply: the mask
    // keeps the password, and a non-empty field stores both texts.
    std::optional<std::string> username_action;
    std::optional<std::string> password_action;

    nlohmann::ordered_json to_json() const;
};
core::json_read::Result<ConfigPayload> read_record(const nlohmann::json& v, const core::json_read::Ctx& c,
                                                   std::type_identity<ConfigPayload>);

struct OrderSettingsPayload {
    std::string default_order_type;
    double default_quantity = 0;
    std::string default_tif;
    double default_price_offset = 0;
    std::string close_order_type;
    double close_price_offset = 0;

    nlohmann::ordered_json to_json() const;
};
core::json_read::Result<OrderSettingsPayload> read_record(const nlohmann::json& v, const core::json_read::Ctx& c,
                                                          std::type_identity<OrderSettingsPayload>);

struct UiSettingsPayload {
    std::uint64_t splash_timeout_secs = 0;
    std::optional<std::string> theme;
    bool auto_connect_broker = false;

    nlohmann::ordered_json to_json() const;
};

struct L2SettingsPayload {
    std::string remote;
    std::string api_key;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    bool broker_tunnel = false;
    bool luld_enabled = false;
    std::uint64_t depth = 0;
    std::string market_data_source;
    std::string api_key_state = std::string(kSecretNone);
    std::optional<std::string> api_key_error;  // why the key's state is unknown

    nlohmann::ordered_json to_json() const;
};

// The nine arguments of save_l2_settings.
struct L2SettingsArgs {
    std::string remote;
    std::string api_key;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    bool broker_tunnel = false;
    bool luld_enabled = false;
    std::string market_data_source;
    // "keep", "replace" or "delete"; without it the mask keeps the key, "" deletes it and other
    // text replaces it.
    std::optional<std::string> api_key_action;
};

// What save_l2_settings answers: null when everything was stored, else {"keyringError": text}
// when the settings were saved but the API key could not be written to (or deleted from) the
// keyring, so the page can tell the user that the key is not stored; with "apiKeyMayBeStored": true
// when the keyring may still carry out the change (it was sent, or waits on a person at the unlock
// prompt).
struct L2SaveReply {
    std::optional<std::string> keyring_error;
    bool key_may_be_stored = false;

    nlohmann::ordered_json to_json() const;
};

namespace config_cmds {

template <class T>
using Result = std::expected<T, std::string>;
template <class T>
using Async = boost::asio::awaitable<Result<T>>;

// "dxtrade", the broker type of a payload that names none.
std::string default_broker_type();

// Task commands. Each locks the configuration once and holds it to its last use of it, the file
// write included; events go out after the lock is released.
// The broker login's keyring calls are handed over in `turn` (a place taken as the command arrived,
// none for no order), so that they reach the keyring in the order the commands were sent; the file
// takes save_config's changes in the order of `apply`.
Async<ConfigPayload> get_config(AppHandle& app, CombinedState& state,
                                std::optional<rt::AsyncMutex<>::Place> turn = std::nullopt);
Async<void> save_config(AppHandle& app, CombinedState& state, ConfigPayload config,
                        std::optional<rt::AsyncMutex<>::Place> turn = std::nullopt,
                        std::optional<rt::AsyncMutex<>::Place> apply = std::nullopt);
Async<std::vector<core::config::HotkeyBinding>> get_hotkeys(CombinedState& state);
Async<void> save_hotkeys(AppHandle& app, CombinedState& state, std::vector<core::config::HotkeyBinding> hotkeys);
Async<OrderSettingsPayload> get_order_settings(CombinedState& state);
Async<void> save_order_settings(AppHandle& app, CombinedState& state, OrderSettingsPayload settings);
Async<UiSettingsPayload> get_ui_settings(CombinedState& state);
Async<void> save_theme(AppHandle& app, CombinedState& state, std::string theme);
Async<void> close_window(AppHandle& app);
Async<L2SettingsPayload> get_l2_settings(AppHandle& app, CombinedState& state);
// The settings are saved even when the keyring cannot take the key; the reply says so.
Async<L2SaveReply> save_l2_settings(AppHandle& app, CombinedState& state, L2SettingsArgs args);
// Opens Level 2 for the symbol; when that fails, says so with "l2-connection-status" and goes on
// with the broker alone. The broker's quotes are subscribed either way.
Async<void> connect_symbol(AppHandle& app, CombinedState& state, std::string symbol);

// Inline commands, main thread.
std::string get_version();
std::expected<void, std::string> open_detached_panel(shell::App& app, bool always_on_top);
std::expected<void, std::string> close_detached_panel(shell::App& app);
std::expected<void, std::string> open_locator_panel(shell::App& app, bool always_on_top);
std::expected<void, std::string> close_locator_panel(shell::App& app);
ToggleDebugResult toggle_debug();

void on_main_window_event(shell::App& app, shell::WindowEvent& ev);
void on_detached_panel_event(shell::App& app, shell::WindowEvent& ev);
void on_locator_panel_event(shell::App& app, shell::WindowEvent& ev);

}  // namespace config_cmds
}  // namespace app
