// The configuration record: defaults, strict reading and ordered writing of "config.toml".
#include "app/config.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/config_toml.hpp"
#include "toml_util.hpp"

#ifndef KX_L2_SERVER_HOST
// A build may define this macro itself. It has to be a bare host, because default_remote and
// default_quic_url put the scheme, port and path around it.
#define KX_L2_SERVER_HOST "l2.kestrix2.example"
#endif

namespace app {

using toml_util::read_bool;
using toml_util::read_float;
using toml_util::read_string;
using toml_util::read_unsigned;
using toml_util::RecordReader;
using toml_util::TomlReadError;
using toml_util::TomlWriter;

std::string default_protocol() { return "quic"; }
std::string default_remote() { return fmt::format("wss://{}/api/ws/l2", KX_L2_SERVER_HOST); }
std::string default_quic_url() { return fmt::format("quic://{}:4433", KX_L2_SERVER_HOST); }
std::string default_market_data_source() { return "ibkr"; }
std::string default_debug_log_file() { return "./kestrix2-debug.log"; }
std::string default_order_type() { return "limit"; }
std::string default_tif() { return "DAY"; }

// Starts from the record's own member defaults and sets only the broker type and an empty base
// address on top. from_toml doesn't go through here: read_root begins with a plain record and
// demands a broker section.
Kestrix2Config Kestrix2Config::defaults() {
    Kestrix2Config c;
    c.broker.broker_type = core::config::BrokerType::DxTrade;
    c.broker.base_url = "";
    return c;
}

namespace {

// Each reader takes the record's node and its key path, reads its fields in declaration order and
// throws TomlReadError on the first fault.

template <typename T, typename F>
void set_if(T& field, std::optional<F> v) {
    // An empty result leaves the field at the default it was built with, so a section may set some
    // keys and omit others. With only depth = 5 under l2, depth becomes 5 and the other fields
    // keep their defaults.
    if (v) field = std::move(*v);
}

// The broker, account and hotkey records are shared with the older core file and read by its
// readers; their error becomes ours.
template <typename T>
T core_record(std::expected<T, core::config::TomlError> r) {
    // Thrown rather than returned, so that a fault in a shared record stops read_root at once and
    // reaches the same handler in from_toml as a fault in the sections read here.
    if (!r) throw TomlReadError(r.error().to_string());
    return std::move(*r);
}

// field_path() takes no name and goes by the key last asked for with next(), so each read has to
// follow its own next() directly. Moving a read past another next() would report a fault under the
// wrong key.
L2Config read_l2(const toml::node& node, const std::string& path) {
    RecordReader r(node, path);
    L2Config c;
    const auto* n = r.next("depth");
    set_if(c.depth, read_unsigned(n, r.field_path()));
    n = r.next("protocol");
    set_if(c.protocol, read_string(n, r.field_path()));
    n = r.next("remote");
    set_if(c.remote, read_string(n, r.field_path()));
    n = r.next("quic_url");
    set_if(c.quic_url, read_string(n, r.field_path()));
    n = r.next("luld_enabled");
    set_if(c.luld_enabled, read_bool(n, r.field_path()));
    n = r.next("tunnel_quic_url");
    set_if(c.tunnel_quic_url, read_string(n, r.field_path()));
    n = r.next("tunnel_ibkr_host");
    set_if(c.tunnel_ibkr_host, read_string(n, r.field_path()));
    n = r.next("broker_tunnel");
    set_if(c.broker_tunnel, read_bool(n, r.field_path()));
    n = r.next("market_data_source");
    set_if(c.market_data_source, read_string(n, r.field_path()));
    return c;
}

UiConfig read_ui(const toml::node& node, const std::string& path) {
    RecordReader r(node, path);
    UiConfig c;
    const auto* n = r.next("theme");
    // Assigned directly instead of through set_if because the field is itself optional: no theme
    // stays empty, and to_toml then leaves the key out.
    c.theme = read_string(n, r.field_path());
    n = r.next("splash_timeout_secs");
    set_if(c.splash_timeout_secs, read_unsigned(n, r.field_path()));
    n = r.next("auto_connect_broker");
    set_if(c.auto_connect_broker, read_bool(n, r.field_path()));
    n = r.next("auto_reconnect");
    set_if(c.auto_reconnect, read_bool(n, r.field_path()));
    return c;
}

OrderConfig read_orders(const toml::node& node, const std::string& path) {
    RecordReader r(node, path);
    OrderConfig c;
    const auto* n = r.next("default_order_type");
    set_if(c.default_order_type, read_string(n, r.field_path()));
    n = r.next("default_quantity");
    set_if(c.default_quantity, read_float(n, r.field_path()));
    n = r.next("default_tif");
    set_if(c.default_tif, read_string(n, r.field_path()));
    n = r.next("default_price_offset");
    set_if(c.default_price_offset, read_float(n, r.field_path()));
    n = r.next("close_order_type");
    set_if(c.close_order_type, read_string(n, r.field_path()));
    n = r.next("close_price_offset");
    set_if(c.close_price_offset, read_float(n, r.field_path()));
    return c;
}

DebugConfig read_debug(const toml::node& node, const std::string& path) {
    RecordReader r(node, path);
    DebugConfig c;
    const auto* n = r.next("log_file");
    set_if(c.log_file, read_string(n, r.field_path()));
    n = r.next("dx_keepalive_secs");
    set_if(c.dx_keepalive_secs, read_unsigned(n, r.field_path()));
    n = r.next("dx_http_refresh_secs");
    set_if(c.dx_http_refresh_secs, read_unsigned(n, r.field_path()));
    n = r.next("dx_periodic_log_secs");
    set_if(c.dx_periodic_log_secs, read_unsigned(n, r.field_path()));
    n = r.next("dx_wire_log_enabled");
    set_if(c.dx_wire_log_enabled, read_bool(n, r.field_path()));
    n = r.next("dx_reuse_http_session");
    set_if(c.dx_reuse_http_session, read_bool(n, r.field_path()));
    n = r.next("dx_reuse_tracking_id");
    set_if(c.dx_reuse_tracking_id, read_bool(n, r.field_path()));
    return c;
}

// Looks sections up by name, so their order in the text doesn't matter; the order of the checks
// here only decides which of several faults is reported. Only broker is required, and any other
// absent section keeps its defaults.
Kestrix2Config read_root(const toml::table& root) {
    Kestrix2Config c;
    const auto* broker = root.get("broker");
    // An empty text parses as an empty table and so ends here with an error, not with a default
    // record.
    if (!broker) throw TomlReadError("missing field `broker`");
    c.broker = core_record(core::config::read_broker(*broker, "broker"));
    if (const auto* n = root.get("account")) c.account = core_record(core::config::read_account(*n, "account"));
    if (const auto* n = root.get("hotkeys")) c.hotkeys = core_record(core::config::read_hotkeys(*n, "hotkeys"));
    // Separate from the theme key inside the ui section: both are optional, and neither is copied
    // to the other.
    c.theme = read_string(root.get("theme"), "theme");
    if (const auto* n = root.get("l2")) c.l2 = read_l2(*n, "l2");
    if (const auto* n = root.get("ui")) c.ui = read_ui(*n, "ui");
    if (const auto* n = root.get("orders")) c.orders = read_orders(*n, "orders");
    if (const auto* n = root.get("debug")) c.debug = read_debug(*n, "debug");
    return c;
}

}  // namespace

// Syntax faults come back with their line and column, and field faults with the reader's message.
// Only these two kinds are turned into an error value; another exception, such as running out of
// memory, passes through to the caller.
std::expected<Kestrix2Config, std::string> Kestrix2Config::from_toml(std::string_view text) {
    try {
        const toml::table root = toml::parse(text);
        return read_root(root);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                           e.source().begin.column, e.description()));
    } catch (const TomlReadError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Builds the whole text in memory and returns either all of it or an error, never a part. The key
// names must match those the readers ask for, since a name changed on one side only would lose the
// saved value on the next load.
std::expected<std::string, std::string> Kestrix2Config::to_toml() const {
    try {
        TomlWriter w;
        // A list of tables is written as one header per entry, so an empty list would leave no
        // trace without this line. It and the loop below exclude each other, as TOML forbids
        // adding tables to an array already written inline.
        if (hotkeys.empty()) w.key_raw("hotkeys", "[]");
        // Top-level keys have to come before the first table header; after one, TOML would count
        // them as part of that table.
        if (theme) w.key_string("theme", *theme);

        // The records shared with the older core file are written by its writers.
        std::string lines;
        // Written unconditionally, as read_root refuses a text without this section.
        w.table_header("broker");
        core::config::write_broker(lines, broker);
        // The exchange hands over the section's lines and leaves the buffer empty, so the next
        // writer doesn't carry them into its own section.
        w.append(std::exchange(lines, {}));

        w.table_header("account");
        core::config::write_account(lines, account);
        w.append(std::exchange(lines, {}));

        for (const auto& h : hotkeys) {
            // Each entry gets its own header, which keeps the hotkeys apart and in list order:
            // three hotkeys give three headers.
            w.array_table_header("hotkeys");
            core::config::write_hotkey(lines, h);
            w.append(std::exchange(lines, {}));
        }

        w.table_header("l2");
        w.key_unsigned("depth", l2.depth);
        w.key_string("protocol", l2.protocol);
        w.key_string("remote", l2.remote);
        w.key_string("quic_url", l2.quic_url);
        w.key_bool("luld_enabled", l2.luld_enabled);
        w.key_string("tunnel_quic_url", l2.tunnel_quic_url);
        w.key_string("tunnel_ibkr_host", l2.tunnel_ibkr_host);
        w.key_bool("broker_tunnel", l2.broker_tunnel);
        w.key_string("market_data_source", l2.market_data_source);

        w.table_header("ui");
        // TOML has no null, so an unset theme is shown by leaving the key out, which read_ui turns
        // back into an empty value.
        if (ui.theme) w.key_string("theme", *ui.theme);
        w.key_unsigned("splash_timeout_secs", ui.splash_timeout_secs);
        w.key_bool("auto_connect_broker", ui.auto_connect_broker);
        w.key_bool("auto_reconnect", ui.auto_reconnect);

        w.table_header("orders");
        w.key_string("default_order_type", orders.default_order_type);
        w.key_float("default_quantity", orders.default_quantity);
        w.key_string("default_tif", orders.default_tif);
        w.key_float("default_price_offset", orders.default_price_offset);
        w.key_string("close_order_type", orders.close_order_type);
        w.key_float("close_price_offset", orders.close_price_offset);

        w.table_header("debug");
        w.key_string("log_file", debug.log_file);
        w.key_unsigned("dx_keepalive_secs", debug.dx_keepalive_secs);
        w.key_unsigned("dx_http_refresh_secs", debug.dx_http_refresh_secs);
        w.key_unsigned("dx_periodic_log_secs", debug.dx_periodic_log_secs);
        w.key_bool("dx_wire_log_enabled", debug.dx_wire_log_enabled);
        w.key_bool("dx_reuse_http_session", debug.dx_reuse_http_session);
        w.key_bool("dx_reuse_tracking_id", debug.dx_reuse_tracking_id);
        std::string text = w.take();
        // A text that is not UTF-8 would make the whole file unreadable at the next start.
        if (const auto bad = toml_util::first_invalid_utf8(text))
            return std::unexpected(fmt::format("text is not valid UTF-8 at byte {}", *bad));
        return text;
    } catch (const std::exception& e) {
        // Covers the shared writers and the formatting as well, so a standard exception from any
        // step reaches the caller as text.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace app
