// The dispatcher and the settings commands through the windowless back end, with a real
// configuration directory. Nothing here uses the shared Secret Service: the commands that would
// reach it run with no session bus, where the keyring cannot be reached.
#include "harness_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using kx_test::err;
using kx_test::event;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::slurp;
using kx_test::spit;
using kx_test::TempDir;

// With no socket at this address the session bus cannot be reached, so keyring calls fail the same
// way on every machine.
const std::map<std::string, std::string> kNoKeyring{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kx-bus"}};

// The page sends these as separate top-level arguments with camelCase names, unlike the two
// payloads below, which travel as one object under "settings" or "config".
OJson l2_args() {
    return OJson{{"remote", "wss://md.test/ws"}, {"apiKey", "k"},         {"protocol", "ws"},
                 {"quicUrl", "quic://md.test:1"}, {"tunnelQuicUrl", "quic://t.test:2"}, {"tunnelIbkrHost", "10.0.0.9"},
                 {"brokerTunnel", true},          {"luldEnabled", true},   {"marketDataSource", "broker"}};
}

// Every value differs from the defaults except close_order_type, so reading them back shows that
// the save took effect. The negative offset shows that the sign is kept.
OJson order_settings() {
    return OJson{{"default_order_type", "market"}, {"default_quantity", 5},       {"default_tif", "GTC"},
                 {"default_price_offset", 0.25},   {"close_order_type", "limit"}, {"close_price_offset", -0.5}};
}

// The credentials are empty on purpose: a test that wants the keyring step to fail fills them in,
// and the others get past it.
OJson config_payload() {
    return OJson{{"broker_type", "ibkr"}, {"base_url", "https://b.test"}, {"username", ""},
                 {"password", ""},        {"gateway_address", ""},        {"client_id", 7},
                 {"account_id", ""},      {"allow_live", false},          {"auto_connect_broker", true},
                 {"auto_reconnect", true}, {"debug_log_file", ""}};
}

// The full error for an absent argument. For save_theme and theme it ends in "command save_theme
// missing required key theme".
std::string missing(const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}

TEST(Dispatcher, NamesThatAreNoCommandAreNotFound) {
    TempDir dir;
    Harness h(dir.path());
    // Exact, case-sensitive names; commands whose bodies this build lacks are not commands.
    for (const char* name : {"Place_Order", "GET_VERSION", "get_version ", "", "Connect_Broker",
                             "Connect_L2", "Set_L2_Depth"}) {
        EXPECT_EQ(h.call(name), err(std::string("Command ") + name + " not found")) << name;
    }
    // The process still answers after the unknown names, so they are ordinary errors and do not
    // end it.
    EXPECT_EQ(h.call("get_version"), ok("0.1.1423 (4a35bf83)"));
}

TEST(Dispatcher, ArgumentsAreDecodedInOrderAndABadOneStopsTheCall) {
    TempDir dir;
    Harness h(dir.path());
    OJson no_source = l2_args();
    no_source.erase("marketDataSource");
    // Two faults at once: brokerTunnel has the wrong type and marketDataSource is absent. The
    // expected error names only brokerTunnel, which shows that decoding stops at the first bad
    // argument.
    OJson two_bad = no_source;
    two_bad["brokerTunnel"] = "yes";
    OJson no_allow_live = config_payload();
    no_allow_live.erase("allow_live");
    OJson fractional_id = config_payload();
    fractional_id["client_id"] = 2.5;
    OJson short_orders = order_settings();
    short_orders.erase("close_price_offset");

    // exact defaults to true, so only the rows that check just the start of a message spell it
    // out.
    struct Case {
        std::string cmd;
        OJson args;
        std::string error;  // the whole text, or the part that must start it
        bool exact = true;
    };
    // Top-level arguments are checked against the whole message. Faults inside a payload, and the
    // negative depth, are checked only up to the command name, as the detail after it is left
    // open.
    const std::vector<Case> cases{
        {"save_theme", OJson::object(), missing("save_theme", "theme")},
        {"save_theme", {{"theme", 5}}, "invalid args `theme` for command `save_theme`: invalid type: integer `5`, expected a string"},
        {"save_theme", {{"theme", nullptr}}, "invalid args `theme` for command `save_theme`: invalid type: null, expected a string"},
        {"save_l2_settings", no_source, missing("save_l2_settings", "marketDataSource")},
        {"save_l2_settings", two_bad, "invalid args `brokerTunnel` for command `save_l2_settings`: invalid type: string \"yes\", expected a boolean"},
        {"save_config", {{"config", no_allow_live}}, "invalid args `config` for command `save_config`: ", false},
        {"save_config", {{"config", fractional_id}}, "invalid args `config` for command `save_config`: ", false},
        {"save_config", {{"config", "{}"}}, "invalid args `config` for command `save_config`: ", false},
        {"save_config", OJson::object(), missing("save_config", "config")},
        {"save_order_settings", {{"settings", short_orders}}, "invalid args `settings` for command `save_order_settings`: ", false},
        {"save_hotkeys", {{"hotkeys", OJson::array({{{"key", "F1"}, {"action", "limit_buy"}}, {{"key", "F2"}}})}},
         "invalid args `hotkeys` for command `save_hotkeys`: ", false},
        {"save_hotkeys", {{"hotkeys", {{"key", "F1"}, {"action", "limit_buy"}}}}, "invalid args `hotkeys` for command `save_hotkeys`: ", false},
        {"open_detached_panel", {{"alwaysOnTop", 1}}, "invalid args `alwaysOnTop` for command `open_detached_panel`: invalid type: integer `1`, expected a boolean"},
        {"open_locator_panel", OJson::object(), missing("open_locator_panel", "alwaysOnTop")},
        {"switch_account", OJson::object(), missing("switch_account", "accountId")},
        {"set_l2_depth", OJson::object(), missing("set_l2_depth", "depth")},
        {"set_l2_depth", {{"depth", -1}}, "invalid args `depth` for command `set_l2_depth`: ", false},
        {"switch_account", {{"accountId", 7}}, "invalid args `accountId` for command `switch_account`: invalid type: integer `7`, expected a string"},
    };
    for (const Case& c : cases) {
        const OJson r = h.call(c.cmd, c.args);
        // The error text is read next, so a call that wrongly succeeds must stop the test here.
        ASSERT_TRUE(r.contains("err")) << c.cmd << " " << c.args.dump() << " -> " << r.dump();
        const std::string text = r["err"].get<std::string>();
        if (c.exact) EXPECT_EQ(text, c.error) << c.args.dump();
        else EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << c.args.dump() << " -> " << text;
    }
    // No body ran: nothing written, nothing announced.
    EXPECT_FALSE(fs::exists(h.config_file()));
    // Several of these commands announce a change when they succeed, so an empty list shows that
    // none got that far.
    EXPECT_TRUE(h.take_events().empty());
    // The arguments object may carry keys no argument names, and a payload keys it does not know.
    OJson extra = order_settings();
    // Unknown keys are ignored at both levels: this one sits inside the payload, and "more" beside
    // it in the arguments.
    extra["unknown"] = 1;
    EXPECT_EQ(h.call("save_order_settings", {{"settings", extra}, {"more", true}}), ok(kNull));
}

TEST(Dispatcher, DeeplyNestedArgumentsAreRefusedAndTheProgramGoesOn) {
    TempDir dir;
    Harness h(dir.path());
    // 100000 brackets each way, far past the limit of 512 levels that the error names.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Sent as raw text, so the nesting reaches the program's own reader without the test having to
    // build such a value first.
    h.send_raw(R"({"id":1,"cmd":"save_theme","args":{"theme":)" + deep + "}}");
    // The line cannot be read, so its id is unknown: the error comes back without one.
    const OJson refused = h.reply(nullptr);
    EXPECT_EQ(refused, err("invalid request line: JSON nested deeper than 512 levels"));
    // The refused line costs only itself; the next request is read and answered as usual.
    EXPECT_EQ(h.call("get_version"), ok("0.1.1423 (4a35bf83)"));
}

TEST(Dispatcher, WindowCommandsWithoutWindowsAndTheDebugSwitch) {
    TempDir dir;
    const fs::path log = dir.path() / "logs" / "debug.log";
    spit(dir.path() / "cfg" / "kestrix2" / "config.toml",
         "[broker]\nbase_url = \"https://x.test\"\n[debug]\nlog_file = \"" + log.string() + "\"\n");
    Harness h(dir.path());
    // Opening a panel needs a window and fails without one, while closing a panel that is not
    // there counts as done.
    EXPECT_EQ(h.call("open_detached_panel", {{"alwaysOnTop", true}}), err("No windows in this process"));
    EXPECT_EQ(h.call("open_locator_panel", {{"alwaysOnTop", false}}), err("No windows in this process"));
    EXPECT_EQ(h.call("close_detached_panel"), ok(kNull));
    EXPECT_EQ(h.call("close_locator_panel"), ok(kNull));
    // Each call flips the switch and answers with the new state, so the pair ends with logging
    // off. The path comes from the [debug] table written above.
    EXPECT_EQ(h.call("toggle_debug"), ok({{"enabled", true}, {"log_file", log.string()}}));
    EXPECT_EQ(h.call("toggle_debug"), ok({{"enabled", false}, {"log_file", log.string()}}));
    // The notice about switching off is itself in the file, so it has to be written before logging
    // stops.
    EXPECT_NE(slurp(log).find("[debug] Debug logging DISABLED by user"), std::string::npos);
}

TEST(HotkeyCommands, SavedListIsWrittenOwnerOnlyAnnouncedAndReadBackAfterARestart) {
    TempDir dir;
    {
        Harness h(dir.path());
        const OJson defaults = h.call("get_hotkeys");
        ASSERT_TRUE(defaults.contains("ok"));
        // The exact size is asserted first because the next lines read entries 0 and 5.
        ASSERT_EQ(defaults["ok"].size(), 6u);
        EXPECT_EQ(defaults["ok"][0], OJson({{"key", "Shift+!"}, {"action", "limit_buy"}, {"quantity", 1.0}, {"price_offset", nullptr}}));
        EXPECT_EQ(defaults["ok"][5], OJson({{"key", "Shift+X"}, {"action", "close_position"}, {"quantity", nullptr}, {"price_offset", nullptr}}));

        // Order kept, duplicates allowed, absent and null numbers both none.
        const OJson list = OJson::array({{{"key", "F2"}, {"action", "limit_sell"}, {"quantity", 2}, {"price_offset", 0.05}},
                                         {{"key", "F1"}, {"action", "close_half"}, {"quantity", nullptr}},
                                         {{"key", "F1"}, {"action", "close_half"}}});
        EXPECT_EQ(h.call("save_hotkeys", {{"hotkeys", list}}), ok(kNull));
        // Comparing the whole list shows that one save sends exactly one event.
        EXPECT_EQ(h.take_events(), std::vector<OJson>{event("hotkeys-updated")});
        // Read and write for the owner, nothing for group or others.
        EXPECT_EQ(kx_test::file_mode(h.config_file()), 0600u);
        const std::string text = slurp(h.config_file());
        EXPECT_NE(text.find("key = \"F2\""), std::string::npos) << text;
        // F2 was listed first and has to stay first in the file, so the list is not sorted by key.
        EXPECT_LT(text.find("\"F2\""), text.find("\"F1\"")) << text;
        // The first process has ended before the second one starts on the same directory, so the
        // list below can only come from the file.
        EXPECT_EQ(h.finish(), 0);
    }
    Harness again(dir.path());
    EXPECT_EQ(again.call("get_hotkeys"),
              ok(OJson::array({{{"key", "F2"}, {"action", "limit_sell"}, {"quantity", 2.0}, {"price_offset", 0.05}},
                               {{"key", "F1"}, {"action", "close_half"}, {"quantity", nullptr}, {"price_offset", nullptr}},
                               {{"key", "F1"}, {"action", "close_half"}, {"quantity", nullptr}, {"price_offset", nullptr}}})));
    // An empty list is a valid choice. It is kept as empty and does not bring the six defaults
    // back.
    EXPECT_EQ(again.call("save_hotkeys", {{"hotkeys", OJson::array()}}), ok(kNull));
    EXPECT_EQ(again.call("get_hotkeys"), ok(OJson::array()));
}

TEST(OrderAndUiCommands, OrderDefaultsAndThemeAreStoredWithoutEvents) {
    TempDir dir;
    // Here the theme is the top-level key and [ui] has none, the opposite of the next test.
    spit(dir.path() / "cfg" / "kestrix2" / "config.toml",
         "theme = \"top\"\n[broker]\nbase_url = \"https://x.test\"\n[ui]\nsplash_timeout_secs = 9\n");
    Harness h(dir.path());
    EXPECT_EQ(h.call("get_order_settings"),
              ok({{"default_order_type", "limit"}, {"default_quantity", 1.0}, {"default_tif", "DAY"},
                  {"default_price_offset", 0.0}, {"close_order_type", "limit"}, {"close_price_offset", 0.0}}));
    EXPECT_EQ(h.call("save_order_settings", {{"settings", order_settings()}}), ok(kNull));
    OJson stored = order_settings();
    // The quantity was sent as the integer 5 and is expected back as a floating-point number.
    stored["default_quantity"] = 5.0;
    EXPECT_EQ(h.call("get_order_settings"), ok(stored));
    EXPECT_NE(slurp(h.config_file()).find("default_tif = \"GTC\""), std::string::npos);

    EXPECT_EQ(h.call("get_ui_settings"), ok({{"splash_timeout_secs", 9}, {"theme", "top"}, {"auto_connect_broker", false}}));
    EXPECT_EQ(h.call("save_theme", {{"theme", "dark"}}), ok(kNull));
    EXPECT_EQ(h.call("get_ui_settings")["ok"]["theme"], "dark");
    EXPECT_NE(slurp(h.config_file()).find("theme = \"dark\""), std::string::npos);
    // Both spellings mean no theme. The theme is set to dark again in each round, so there is
    // something to clear.
    for (const char* cleared : {"default", ""}) {
        EXPECT_EQ(h.call("save_theme", {{"theme", "dark"}}), ok(kNull));
        EXPECT_EQ(h.call("save_theme", {{"theme", cleared}}), ok(kNull));
        EXPECT_EQ(h.call("get_ui_settings")["ok"]["theme"], kNull) << cleared;
        // The key is gone from the file altogether, not left there with an empty value.
        EXPECT_EQ(slurp(h.config_file()).find("theme"), std::string::npos) << cleared;
    }
    EXPECT_TRUE(h.take_events().empty());
}

TEST(OrderAndUiCommands, TheUiTablesThemeWinsAndIsKeptOnEverySave) {
    TempDir dir;
    spit(dir.path() / "cfg" / "kestrix2" / "config.toml",
         "[broker]\nbase_url = \"https://x.test\"\n[ui]\ntheme = \"ui-theme\"\n");
    Harness h(dir.path());
    EXPECT_EQ(h.call("save_theme", {{"theme", "mine"}}), ok(kNull));
    // save_theme writes the top-level key, but the one in the [ui] table is read first, so the
    // page still sees "ui-theme".
    EXPECT_EQ(h.call("get_ui_settings")["ok"]["theme"], "ui-theme");
    // Saving something unrelated rewrites the file, and both theme keys have to survive that.
    EXPECT_EQ(h.call("save_hotkeys", {{"hotkeys", OJson::array()}}), ok(kNull));
    const std::string text = slurp(h.config_file());
    EXPECT_NE(text.find("theme = \"mine\""), std::string::npos) << text;
    EXPECT_NE(text.find("theme = \"ui-theme\""), std::string::npos) << text;
}

TEST(SettingsFailures, AFailedWriteKeepsTheChangeInMemoryOnlyAndAnnouncesNothing) {
    TempDir dir;
    // The configuration directory's place is taken by a file, so no save can succeed.
    spit(dir.path() / "cfg" / "kestrix2", "not a directory");
    // The keyring is cut off as well, so save_config below cannot reach a real one.
    Harness h(dir.path(), kNoKeyring);
    const OJson list = OJson::array({{{"key", "F9"}, {"action", "limit_buy"}}});
    const OJson saved = h.call("save_hotkeys", {{"hotkeys", list}});
    ASSERT_TRUE(saved.contains("err"));
    EXPECT_TRUE(saved["err"].get<std::string>().starts_with("Failed to create config dir: ")) << saved;
    // The error is about the file only: the new list is already in use and would be lost at the
    // next start.
    EXPECT_EQ(h.call("get_hotkeys")["ok"][0]["key"], "F9");
    EXPECT_TRUE(h.take_events().empty());

    // save_theme puts its own text before the shared one, while save_hotkeys and
    // save_order_settings pass the shared text on as it is.
    EXPECT_TRUE(h.call("save_theme", {{"theme", "dark"}})["err"].get<std::string>().starts_with("Failed to save config: Failed to create config dir: "));
    EXPECT_EQ(h.call("get_ui_settings")["ok"]["theme"], "dark");
    EXPECT_TRUE(h.call("save_order_settings", {{"settings", order_settings()}})["err"].get<std::string>().starts_with("Failed to create config dir: "));
    EXPECT_EQ(h.call("get_order_settings")["ok"]["default_tif"], "GTC");

    // save_config puts nothing in place when the write fails.
    OJson payload = config_payload();
    // The username and password stay empty, so the error is about writing the file and not about
    // the unreachable keyring.
    payload["base_url"] = "https://changed.test";
    EXPECT_TRUE(h.call("save_config", {{"config", payload}})["err"].get<std::string>().starts_with("Failed to save config: "));
    EXPECT_TRUE(h.take_events().empty());
}

TEST(SettingsFailures, AnUnreachableKeyringIsReportedOnSaveAndReadsAsUnknown) {
    TempDir dir;
    Harness h(dir.path(), kNoKeyring);
    // Eight bullet characters. They also stand in when the keyring cannot be read, so the page has
    // to go by the state field to tell a stored value from an unknown one.
    const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    const OJson login = h.call("get_config")["ok"];
    EXPECT_EQ(login["username"], mask);
    EXPECT_EQ(login["username_state"], "unknown");
    EXPECT_EQ(login["password"], mask);
    EXPECT_EQ(login["password_state"], "unknown");
    EXPECT_TRUE(login["keyring_error"].get<std::string>().starts_with("Couldn't access platform secure storage: "))
        << login;
    const OJson key = h.call("get_l2_settings")["ok"];
    EXPECT_EQ(key["api_key"], mask);
    EXPECT_EQ(key["api_key_state"], "unknown");
    EXPECT_TRUE(key["api_key_error"].get<std::string>().starts_with("Couldn't access platform secure storage: "))
        << key;

    OJson payload = config_payload();
    // A username that is not empty makes save_config store it in the keyring first. That fails
    // before the file is written, and the error names the username, not the password.
    payload["username"] = "trader";
    payload["password"] = "pw-never-shown";
    const OJson r = h.call("save_config", {{"config", payload}});
    ASSERT_TRUE(r.contains("err")) << r;
    EXPECT_TRUE(r["err"].get<std::string>().starts_with(
        "Failed to save credentials: config error: Failed to save username to keyring: "))
        << r;
    // Nothing else changed: no file, no event.
    EXPECT_FALSE(fs::exists(h.config_file()));
    EXPECT_TRUE(h.take_events().empty());

    // The market-data settings are kept without the key, and the reply says the key is not stored.
    OJson l2 = l2_args();
    l2["apiKey"] = "key-never-shown";
    const OJson r2 = h.call("save_l2_settings", l2);
    // Unlike save_config, this command succeeds without the keyring. The failure travels inside
    // the ok answer, in keyringError, which the size check shows to be its only field.
    ASSERT_TRUE(r2.contains("ok")) << r2;
    EXPECT_TRUE(r2["ok"]["keyringError"].get<std::string>().starts_with("Failed to save API key: ")) << r2;
    EXPECT_EQ(r2["ok"].size(), 1u) << r2;
    const OJson read = h.call("get_l2_settings")["ok"];
    EXPECT_EQ(read["remote"], "wss://md.test/ws");
    EXPECT_EQ(read["market_data_source"], "broker");
    EXPECT_EQ(read["api_key_state"], "unknown");
    EXPECT_NE(slurp(h.config_file()).find("wss://md.test/ws"), std::string::npos);
    // An empty key asks for the stored one to be deleted, which gives a different error text. The
    // changed address shows that this second save reached the file too.
    l2["apiKey"] = "";
    l2["remote"] = "wss://other.test/ws";
    const OJson r3 = h.call("save_l2_settings", l2);
    EXPECT_TRUE(r3["ok"]["keyringError"].get<std::string>().starts_with("Failed to delete API key: ")) << r3;
    EXPECT_NE(slurp(h.config_file()).find("wss://other.test/ws"), std::string::npos);
    // The process has to end before its output is searched, so that lines written on the way out
    // are included.
    EXPECT_EQ(h.finish(), 0);
    // Both secrets contain "never-shown", so one search covers the password and the API key, first
    // in the replies and events and then on standard error.
    for (const auto& line : h.lines()) EXPECT_EQ(line.find("never-shown"), std::string::npos) << line;
    EXPECT_EQ(h.stderr_text().find("never-shown"), std::string::npos);
}

TEST(CloseWindow, EndsTheProgramWithStatusZeroAfterReplying) {
    TempDir dir;
    Harness h(dir.path());
    // The reply has to arrive before the process ends, otherwise the page would wait for an answer
    // that never comes.
    EXPECT_EQ(h.call("close_window"), ok(kNull));
    EXPECT_EQ(h.finish(), 0);
    // After the reply the exit record is the only thing left: no event and no second answer.
    EXPECT_EQ(h.rest(), std::vector<OJson>{OJson({{"exit", 0}})});
    EXPECT_FALSE(fs::exists(h.config_file()));
}

}  // namespace
