#pragma once
// The application's configuration record, its file "config.toml", and the market-data API key.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace app {

std::string default_protocol();
std::string default_remote();
std::string default_quic_url();
std::string default_market_data_source();
std::string default_debug_log_file();
std::string default_order_type();
std::string default_tif();

struct L2Config {
    std::size_t depth = 10;
    std::string protocol = default_protocol();
    std::string remote = default_remote();
    std::string quic_url = default_quic_url();
    bool luld_enabled = false;
    std::string tunnel_quic_url = default_quic_url();
    std::string tunnel_ibkr_host;
    bool broker_tunnel = false;
    std::string market_data_source = default_market_data_source();

    bool operator==(const L2Config&) const = default;
};

struct UiConfig {
    std::optional<std::string> theme;
    std::uint64_t splash_timeout_secs = 60;
    bool auto_connect_broker = false;
    bool auto_reconnect = false;

    bool operator==(const UiConfig&) const = default;
};

struct OrderConfig {
    std::string default_order_type = app::default_order_type();
    double default_quantity = 1.0;
    std::string default_tif = app::default_tif();
    double default_price_offset = 0.0;
    std::string close_order_type = app::default_order_type();
    double close_price_offset = 0.0;

    bool operator==(const OrderConfig&) const = default;
};

struct DebugConfig {
    std::string log_file = default_debug_log_file();
    std::uint64_t dx_keepalive_secs = 0;
    std::uint64_t dx_http_refresh_secs = 0;
    std::uint64_t dx_periodic_log_secs = 30;
    bool dx_wire_log_enabled = false;
    bool dx_reuse_http_session = true;
    bool dx_reuse_tracking_id = true;

    bool operator==(const DebugConfig&) const = default;
};

struct Kestrix2Config {
    core::config::BrokerConfig broker;
    core::config::AccountConfig account;
    std::vector<core::config::HotkeyBinding> hotkeys = core::config::default_hotkeys();
    std::optional<std::string> theme;
    L2Config l2;
    UiConfig ui;
    OrderConfig orders;
    DebugConfig debug;

    bool operator==(const Kestrix2Config&) const = default;

    // Reads "config.toml" text strictly: any syntax error, wrong kind, out-of-range value or missing
    // required key rejects the whole text.
    static std::expected<Kestrix2Config, std::string> from_toml(std::string_view text);
    // The file's text, keys in the fixed order. Fails only on a value TOML cannot hold.
    std::expected<std::string, std::string> to_toml() const;

    // The configuration in force when no usable file exists.
    static Kestrix2Config defaults();

    // The new file, else the older core file (moving its broker login into the keyring), else the
    // defaults. Never fails. A new file that exists but cannot be read is logged once, with the
    // reason and the name its copy will have: the first save_to that path keeps the file first.
    static Kestrix2Config load();
    // The same, with both file locations given; an absent path skips that stage.
    static Kestrix2Config load_from(const std::optional<std::filesystem::path>& config_file,
                                    const std::optional<std::filesystem::path>& older_file);

    // Writes the whole record to config_path(), owner-only, creating missing folders owner-only.
    // Returns the error text on failure, and fails when an unreadable file there cannot be kept.
    std::expected<void, std::string> save() const;
    std::expected<void, std::string> save_to(const std::optional<std::filesystem::path>& config_file) const;
};

// "$XDG_CONFIG_HOME/kestrix2" (when absolute), else "<home>/.config/kestrix2"; none without a home.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> config_path();
// config_dir() from explicit inputs: the HOME and XDG_CONFIG_HOME values (none when unset) and the
// password-database home directory (none when the lookup fails).
std::optional<std::filesystem::path> resolve_config_dir(const std::optional<std::string>& home,
                                                        const std::optional<std::string>& xdg_config_home,
                                                        const std::optional<std::string>& passwd_home);

using ApiKey = std::expected<std::optional<std::string>, std::string>;

// The market-data API key from the keyring ("kestrix2-l2", else the companion entry); none when
// neither yields one, the error "keyring did not answer" when the keyring ran out of time. Blocks:
// call it on the blocking pool, holding no lock.
ApiKey l2_keyring_get();
// The same key for the settings, which must tell "none stored" from "could not be read": none only
// when neither entry exists; every other failure is the error, with its display text.
ApiKey l2_keyring_lookup();

// The key's two entries as one call to the keyring reads them: the companion entry only when the
// first gave no key and the keyring answered. Reads of it that overlap share one conversation.
struct ApiKeyEntries {
    core::keyring::Outcome<std::string> primary;
    std::optional<core::keyring::Outcome<std::string>> fallback;
};
core::keyring::Outcome<ApiKeyEntries> read_api_key_entries(core::keyring::Conversation& c);
core::keyring::CallOptions api_key_read();
// The key as l2_keyring_lookup (strict) or l2_keyring_get answers it.
ApiKey api_key_of(const core::keyring::Outcome<ApiKeyEntries>& read, bool strict);

inline constexpr std::string_view L2_KEYRING_SERVICE = "kestrix2-l2";
inline constexpr std::string_view L2_KEYRING_FALLBACK_SERVICE = "talvern-depthscope-gui";
inline constexpr std::string_view L2_KEYRING_USER = "api-key";

}  // namespace app
