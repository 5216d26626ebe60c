// Reading and writing "config.toml": every default, strict kinds, the record forms, exact output.
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "test_support.hpp"

namespace {

using app::Kestrix2Config;
using core::config::BrokerType;
using core::config::HotkeyBinding;

// The record a file holding only [broker] base_url = "https://dx.test" reads as.
Kestrix2Config base() {
    // Built on defaults(), so the table cases do not repeat default values; the values themselves
    // are pinned in OnlyBrokerGivesTheDocumentedDefaults.
    Kestrix2Config c = Kestrix2Config::defaults();
    // Must be the same address as in the text B, or every accepted case fails.
    c.broker.base_url = "https://dx.test";
    return c;
}

// One input text with its outcome. A text that must be accepted and changes nothing needs an empty
// function, since null already means rejection.
struct ReadCase {
    const char* name;
    std::string toml;
    // Turns base() into the expected record; null when the text must be rejected.
    std::function<void(Kestrix2Config&)> expect;
};

// Root keys must come before it: after the header they would belong to [broker].
const std::string B = "[broker]\nbase_url = \"https://dx.test\"\n";

TEST(AppConfigRead, TableOfInputs) {
    // Some pairs mark a limit from both sides: client_id 2147483647 is read and 2147483648 is
    // refused. A missing hotkeys key gives the default list, but an empty array gives no hotkeys
    // at all. Kinds are strict: "true", "20" and 1 are not taken for a flag, a number or a text.
    // One bad value rejects the whole file rather than falling back to a default.
    const std::vector<ReadCase> cases = {
        {"empty file has no broker", "", nullptr},
        {"only whitespace and comments", "# nothing\n\n", nullptr},
        {"only broker gives every default", B, [](Kestrix2Config&) {}},
        {"broker without base_url", "[broker]\nbroker_type = \"ibkr\"\n", nullptr},
        {"broker_type ibkr", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://dx.test\"\n",
         [](Kestrix2Config& c) { c.broker.broker_type = BrokerType::Ibkr; }},
        {"broker_type upper case", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"https://dx.test\"\n", nullptr},
        {"client_id at int32 max", B + "client_id = 2147483647\n",
         [](Kestrix2Config& c) { c.broker.client_id = 2147483647; }},
        {"client_id negative is fine", B + "client_id = -2147483648\n",
         [](Kestrix2Config& c) { c.broker.client_id = std::numeric_limits<std::int32_t>::min(); }},
        {"client_id above int32", B + "client_id = 2147483648\n", nullptr},
        {"login is read into memory", B + "username = \"u\"\npassword = \"p\"\n",
         [](Kestrix2Config& c) {
             // A login in the file is accepted on reading although to_toml() never writes one, so
             // it is lost from the file at the next save.
             c.broker.username = "u";
             c.broker.password = "p";
         }},
        {"unknown keys everywhere are skipped",
         "extra = 1\n" + B + "color = \"red\"\n[tui]\nrefresh_ms = 5\n[l2]\nfoo = [1, 2]\ndepth = 12\n",
         [](Kestrix2Config& c) { c.l2.depth = 12; }},
        {"depth 20 and an integer in a float key", B + "[l2]\ndepth = 20\n[orders]\ndefault_quantity = 5\n",
         [](Kestrix2Config& c) {
             // An integer is widened where a float is expected, so 5 reads as 5.0. The reverse is
             // refused: the case with depth = 20.0 must fail.
             c.l2.depth = 20;
             c.orders.default_quantity = 5.0;
         }},
        {"negative depth", B + "[l2]\ndepth = -1\n", nullptr},
        {"depth as a string", B + "[l2]\ndepth = \"20\"\n", nullptr},
        {"depth as a float", B + "[l2]\ndepth = 20.0\n", nullptr},
        {"negative splash timeout", B + "[ui]\nsplash_timeout_secs = -1\n", nullptr},
        {"negative dx interval", B + "[debug]\ndx_keepalive_secs = -5\n", nullptr},
        {"allow_live as a string", B + "[account]\nallow_live = \"true\"\n", nullptr},
        {"float key given a string", B + "[orders]\ndefault_quantity = \"1\"\n", nullptr},
        {"text key given an integer", B + "[l2]\nprotocol = 1\n", nullptr},
        {"flag key given an integer", B + "[debug]\ndx_wire_log_enabled = 1\n", nullptr},
        {"theme must be text", "theme = 3\n" + B, nullptr},
        {"a table given as a number", "l2 = 5\n" + B, nullptr},
        {"hotkeys given as a table", B + "[hotkeys]\nkey = \"A\"\naction = \"b\"\n", nullptr},
        {"empty hotkeys array", "hotkeys = []\n" + B, [](Kestrix2Config& c) { c.hotkeys.clear(); }},
        {"hotkey without action", B + "[[hotkeys]]\nkey = \"A\"\n", nullptr},
        {"hotkey quantity as integer", B + "[[hotkeys]]\nkey = \"A\"\naction = \"limit_buy\"\nquantity = 2\n",
         [](Kestrix2Config& c) { c.hotkeys = {HotkeyBinding{"A", "limit_buy", 2.0, std::nullopt}}; }},
        {"inline tables", "broker = { broker_type = \"ibkr\", base_url = \"https://dx.test\" }\n"
                          "l2 = { depth = 15, luld_enabled = true }\nui = { theme = \"t\" }\n",
         [](Kestrix2Config& c) {
             // The same record written as inline tables. Here broker is a root key, so other root
             // keys may follow it, unlike after a [broker] header.
             c.broker.broker_type = BrokerType::Ibkr;
             c.l2.depth = 15;
             c.l2.luld_enabled = true;
             c.ui.theme = "t";
         }},
        {"inline hotkey tables", "hotkeys = [{ key = \"A\", action = \"close_half\" }]\n" + B,
         [](Kestrix2Config& c) { c.hotkeys = {HotkeyBinding{"A", "close_half", std::nullopt, std::nullopt}}; }},
        {"records as arrays in declaration order",
         "broker = [\"ibkr\", \"https://dx.test\", \"127.0.0.1:4002\", 9]\n"
         "account = [\"A1\", true]\n"
         "l2 = [25, \"ws\"]\n"
         "ui = [\"dark\", 5]\n"
         "orders = [\"market\", 3, \"GTC\"]\n"
         "debug = [\"/tmp/d.log\", 1, 2, 3, true, false, false]\n"
         "hotkeys = [[\"K\", \"limit_sell\", 1, 0.5]]\n",
         [](Kestrix2Config& c) {
             // In array form the position stands for the key, so the order of the fields in each
             // record is part of the file format: moving a field would change the meaning of such
             // files. Values left off at the end take their defaults, as in l2 = [25, "ws"], which
             // sets only depth and protocol. base_url is not set here because the array holds the
             // same address as base().
             c.broker.broker_type = BrokerType::Ibkr;
             c.broker.gateway_address = "127.0.0.1:4002";
             c.broker.client_id = 9;
             c.account.id = "A1";
             c.account.allow_live = true;
             c.l2.depth = 25;
             c.l2.protocol = "ws";
             c.ui.theme = "dark";
             c.ui.splash_timeout_secs = 5;
             c.orders.default_order_type = "market";
             // The array holds the integer 3, so widening to float works in this form too.
             c.orders.default_quantity = 3.0;
             c.orders.default_tif = "GTC";
             c.debug = {"/tmp/d.log", 1, 2, 3, true, false, false};
             // All four values given by position: key, action, quantity and price offset, with the
             // quantity widened from 1.
             c.hotkeys = {HotkeyBinding{"K", "limit_sell", 1.0, 0.5}};
         }},
        {"empty arrays take every default", "account = []\nl2 = []\n" + B, [](Kestrix2Config&) {}},
        {"array form still checks kinds", "l2 = [\"10\"]\n" + B, nullptr},
        {"array form still checks sign", "debug = [\"x\", -1]\n" + B, nullptr},
        {"array too short for a required value", "broker = [\"ibkr\"]\n", nullptr},
        {"hotkey array without action", "hotkeys = [[\"K\"]]\n" + B, nullptr},
        {"a key defined twice", B + "[l2]\ndepth = 1\ndepth = 2\n", nullptr},
        {"a table defined twice", B + "[l2]\ndepth = 1\n[l2]\nprotocol = \"ws\"\n", nullptr},
        {"syntax error", B + "[l2\n", nullptr},
        {"top-level theme and ui theme are separate", "theme = \"a\"\n" + B + "[ui]\ntheme = \"b\"\n",
         [](Kestrix2Config& c) {
             // The same key name at two levels. The root one stands before the [broker] header;
             // after it, it would be read as broker.theme and skipped as unknown.
             c.theme = "a";
             c.ui.theme = "b";
         }},
    };
    for (const auto& tc : cases) {
        // Names the row in a failure message, as all rows share the same checks.
        SCOPED_TRACE(tc.name);
        const auto got = Kestrix2Config::from_toml(tc.toml);
        if (!tc.expect) {
            EXPECT_FALSE(got.has_value());
            // A rejected text has no record to compare, so the rest of the loop body must not run.
            continue;
        }
        // Reading the value of a failed result would not be valid, so this stops. It leaves the
        // whole test, and the rows after the failing one are not run.
        ASSERT_TRUE(got.has_value()) << got.error();
        // Made anew for each row, so a change from one row cannot leak into the next.
        Kestrix2Config want = base();
        tc.expect(want);
        EXPECT_EQ(*got, want);
    }
}

// Spells the defaults out as literals. The table above compares against defaults() itself and
// would not notice if a default changed.
TEST(AppConfigRead, OnlyBrokerGivesTheDocumentedDefaults) {
    const auto c = Kestrix2Config::from_toml(B);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->broker.broker_type, BrokerType::DxTrade);
    // Optional values stay absent rather than becoming empty text or 0, so callers can tell "not
    // set" from a set value.
    EXPECT_FALSE(c->broker.gateway_address || c->broker.client_id || c->broker.username || c->broker.password);
    EXPECT_FALSE(c->account.id);
    EXPECT_FALSE(c->account.allow_live);
    EXPECT_EQ(c->hotkeys, core::config::default_hotkeys());
    // Holds the length apart from the comparison above, which would still pass if the default list
    // shrank on both sides.
    EXPECT_EQ(c->hotkeys.size(), 6u);
    EXPECT_FALSE(c->theme);

    EXPECT_EQ(c->l2.depth, 10u);
    EXPECT_EQ(c->l2.protocol, "quic");
    // Only the scheme and the path are fixed here; the host is left open and compared between the
    // two URLs further down.
    EXPECT_TRUE(c->l2.remote.starts_with("wss://"));
    EXPECT_TRUE(c->l2.remote.ends_with("/api/ws/l2"));
    EXPECT_TRUE(c->l2.quic_url.starts_with("quic://"));
    EXPECT_TRUE(c->l2.quic_url.ends_with(":4433"));
    // The tunnel goes to the market-data address unless the file names another.
    EXPECT_EQ(c->l2.tunnel_quic_url, c->l2.quic_url);
    // Both default URLs name the same host.
    const std::string host = c->l2.quic_url.substr(7, c->l2.quic_url.size() - 7 - 5);
    EXPECT_EQ(c->l2.remote, "wss://" + host + "/api/ws/l2");
    EXPECT_FALSE(c->l2.luld_enabled);
    EXPECT_EQ(c->l2.tunnel_ibkr_host, "");
    EXPECT_FALSE(c->l2.broker_tunnel);
    EXPECT_EQ(c->l2.market_data_source, "ibkr");

    EXPECT_FALSE(c->ui.theme);
    EXPECT_EQ(c->ui.splash_timeout_secs, 60u);
    EXPECT_FALSE(c->ui.auto_connect_broker);
    EXPECT_FALSE(c->ui.auto_reconnect);

    EXPECT_EQ(c->orders.default_order_type, "limit");
    EXPECT_EQ(c->orders.default_quantity, 1.0);
    EXPECT_EQ(c->orders.default_tif, "DAY");
    EXPECT_EQ(c->orders.default_price_offset, 0.0);
    EXPECT_EQ(c->orders.close_order_type, "limit");
    EXPECT_EQ(c->orders.close_price_offset, 0.0);

    EXPECT_EQ(c->debug.log_file, "./kestrix2-debug.log");
    EXPECT_EQ(c->debug.dx_keepalive_secs, 0u);
    EXPECT_EQ(c->debug.dx_http_refresh_secs, 0u);
    EXPECT_EQ(c->debug.dx_periodic_log_secs, 30u);
    EXPECT_FALSE(c->debug.dx_wire_log_enabled);
    EXPECT_TRUE(c->debug.dx_reuse_http_session);
    EXPECT_TRUE(c->debug.dx_reuse_tracking_id);
}

// Every value that is written to the file differs from its default here, so a key that the writer
// forgets or the reader ignores shows up as a difference after the round trip. A new setting
// should be added here with a non-default value too. The login is left unset, because it does not
// survive the file.
Kestrix2Config full() {
    Kestrix2Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.base_url = "https://dx.example.test/";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = -7;
    c.account.id = "ACC-1";
    c.account.allow_live = true;
    // The first hotkey has no price offset, so its line must be missing from the output; the
    // second has one, and quotes in its key that need escaping.
    c.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 1.0, std::nullopt},
                 HotkeyBinding{"Alt+\"1\"", "limit_sell", 2.5, 0.05}};
    c.theme = "dark";
    // Filled by position, as are ui, orders and debug below: the values follow the order of the
    // members, which is also the order of the keys in the expected text.
    c.l2 = {20, "ws", "wss://md.test/api/ws/l2", "quic://md.test:4433", true, "quic://tun.test:4433", "10.0.0.5",
            true, "broker"};
    c.ui = {"light", 0, true, true};
    c.orders = {"market", 100.0, "GTC", 0.01, "stop", -0.25};
    // The log path contains one backslash, which must be doubled in the file.
    c.debug = {"/var/log/k\\x.log", 15, 300, 0, true, false, false};
    return c;
}

TEST(AppConfigWrite, FullRecordExactText) {
    Kestrix2Config c = full();
    // Set on this copy only, not in full(). The comparison at the end can therefore succeed only
    // if the login was not written.
    c.broker.username = "secret-user";
    c.broker.password = "secret-pass";
    const auto text = c.to_toml();
    ASSERT_TRUE(text.has_value()) << text.error();
    // Compared to the last character, blank lines included. The theme comes before the first
    // header because a key after a header belongs to that table. Whole floats keep their decimal
    // point, as in 1.0 and 100.0, so they stay floats in the file.
    EXPECT_EQ(*text, R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = "https://dx.example.test/"
gateway_address = "127.0.0.1:4002"
client_id = -7

[account]
id = "ACC-1"
allow_live = true

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Alt+\"1\""
action = "limit_sell"
quantity = 2.5
price_offset = 0.05

[l2]
depth = 20
protocol = "ws"
remote = "wss://md.test/api/ws/l2"
quic_url = "quic://md.test:4433"
luld_enabled = true
tunnel_quic_url = "quic://tun.test:4433"
tunnel_ibkr_host = "10.0.0.5"
broker_tunnel = true
market_data_source = "broker"

[ui]
theme = "light"
splash_timeout_secs = 0
auto_connect_broker = true
auto_reconnect = true

[orders]
default_order_type = "market"
default_quantity = 100.0
default_tif = "GTC"
default_price_offset = 0.01
close_order_type = "stop"
close_price_offset = -0.25

[debug]
log_file = "/var/log/k\\x.log"
dx_keepalive_secs = 15
dx_http_refresh_secs = 300
dx_periodic_log_secs = 0
dx_wire_log_enabled = true
dx_reuse_http_session = false
dx_reuse_tracking_id = false
)");
    // The login stays out of the file; everything else reads back unchanged.
    const auto back = Kestrix2Config::from_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Checks the reader against the writer: whatever the text above says must read back as the
    // record it was made from.
    EXPECT_EQ(*back, full());
}

TEST(AppConfigWrite, MinimalRecordExactText) {
    Kestrix2Config c = Kestrix2Config::defaults();
    // An empty list has to be written as "hotkeys = []". If the line were left out, the next read
    // would take the key as missing and bring the six default hotkeys back.
    c.hotkeys.clear();
    const auto text = c.to_toml();
    ASSERT_TRUE(text.has_value()) << text.error();
    // The text is a format string: its three placeholders take the default URLs, the QUIC one
    // twice because the tunnel uses it as well. A literal brace added to this text would have to
    // be doubled. Unset optional values such as client_id have no line, but base_url is written
    // even when empty, since a file without it is rejected.
    EXPECT_EQ(*text, fmt::format(R"(hotkeys = []

[broker]
broker_type = "dxtrade"
base_url = ""

[account]
allow_live = false

[l2]
depth = 10
protocol = "quic"
remote = "{}"
quic_url = "{}"
luld_enabled = false
tunnel_quic_url = "{}"
tunnel_ibkr_host = ""
broker_tunnel = false
market_data_source = "ibkr"

[ui]
splash_timeout_secs = 60
auto_connect_broker = false
auto_reconnect = false

[orders]
default_order_type = "limit"
default_quantity = 1.0
default_tif = "DAY"
default_price_offset = 0.0
close_order_type = "limit"
close_price_offset = 0.0

[debug]
log_file = "./kestrix2-debug.log"
dx_keepalive_secs = 0
dx_http_refresh_secs = 0
dx_periodic_log_secs = 30
dx_wire_log_enabled = false
dx_reuse_http_session = true
dx_reuse_tracking_id = true
)",
                                 app::default_remote(), app::default_quic_url(), app::default_quic_url()));
    const auto back = Kestrix2Config::from_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The empty base_url is accepted on reading; only a missing one is an error.
    EXPECT_EQ(*back, c);
}

// Checks values rather than text: each record must come back equal after a write and a read,
// however the writer chooses to spell it.
TEST(AppConfigWrite, RoundTripsAwkwardValues) {
    const std::vector<std::pair<const char*, std::function<void(Kestrix2Config&)>>> cases = {
        {"all defaults, empty base_url", [](Kestrix2Config&) {}},
        {"quotes, backslashes, control characters and non-ASCII text",
         [](Kestrix2Config& c) {
             // Mixes characters that need an escape in TOML with UTF-8 sequences of two, three and
             // four bytes. The spaces between them matter in C++ as well, since a hex escape runs
             // on for as long as hex digits follow.
             c.theme = "a\"b\\c\nd\te\x01\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88";
             // Set but empty, which must not come back as absent.
             c.account.id = "";
         }},
        {"floats keep their exact value",
         [](Kestrix2Config& c) {
             // 0.1 + 0.2 is 0.30000000000000004 as a double, so a writer that rounds to fewer
             // digits would return 0.3 and fail the comparison.
             c.orders.default_quantity = 0.1 + 0.2;
             c.orders.default_price_offset = 1e300;
             // The negative double closest to zero; it must not be written as 0.
             c.orders.close_price_offset = -5e-324;
             c.hotkeys = {HotkeyBinding{"k", "a", 123456789.0, 1e-7}};
         }},
        {"largest integers TOML can hold",
         [](Kestrix2Config& c) {
             // TOML integers are signed 64-bit, so 9223372036854775807 is the highest value these
             // unsigned fields can store in the file. One step beyond is the failure tested in
             // ValuesTomlCannotHoldFail.
             c.l2.depth = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
             c.debug.dx_keepalive_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
         }},
        {"ui theme survives while the top-level theme changes",
         [](Kestrix2Config& c) {
             // Two separate fields share the key name, and neither may overwrite the other on the
             // way through the file.
             c.ui.theme = "kept";
             c.theme = "set-by-save-theme";
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from plain defaults and changes only what its name says.
        Kestrix2Config c = Kestrix2Config::defaults();
        change(c);
        const auto text = c.to_toml();
        ASSERT_TRUE(text.has_value()) << text.error();
        const auto back = Kestrix2Config::from_toml(*text);
        // The text is added to the message because a failure here means the writer produced
        // something the reader refuses.
        ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
        EXPECT_EQ(*back, c);
    }
}

TEST(AppConfigWrite, NoThemeWritesNoThemeLine) {
    const auto text = Kestrix2Config::defaults().to_toml();
    ASSERT_TRUE(text.has_value());
    // Looks for the word anywhere, which covers the root key and the one under [ui] at once. It
    // holds only as long as no other default key or value contains "theme".
    EXPECT_EQ(text->find("theme"), std::string::npos);
}

// A value that TOML cannot hold must fail the write rather than produce a file that the next start
// cannot read.
TEST(AppConfigWrite, ValuesTomlCannotHoldFail) {
    // Each case puts one bad value into an otherwise writable record, in a different section each
    // time, so the check has to cover all of the text and not just one field. The last case
    // changes hotkeys[0] and relies on the default list not being empty. The truncated case holds
    // the first two bytes of a three-byte sequence.
    const std::vector<std::pair<const char*, std::function<void(Kestrix2Config&)>>> cases = {
        {"unsigned above the signed 64-bit range",
         [](Kestrix2Config& c) { c.debug.dx_keepalive_secs = std::numeric_limits<std::uint64_t>::max(); }},
        {"text that is not UTF-8", [](Kestrix2Config& c) { c.l2.remote = "wss://\xff\xfe/"; }},
        {"truncated UTF-8 sequence", [](Kestrix2Config& c) { c.theme = "\xe2\x82"; }},
        {"UTF-8 encoded surrogate", [](Kestrix2Config& c) { c.hotkeys[0].key = "\xed\xa0\x80"; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Kestrix2Config c = Kestrix2Config::defaults();
        change(c);
        // The write as a whole must fail; leaving out the bad value and writing the rest would
        // count as success here and fail the test.
        EXPECT_FALSE(c.to_toml().has_value());
    }
}

}  // namespace
