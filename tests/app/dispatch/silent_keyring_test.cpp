// The commands through the windowless back end while the desktop keyring never answers: a session
// bus that accepts and stays silent. Nothing waits for it with a lock held, and every command that
// needs it gives up with a clear error.
#include "harness_client.hpp"
#include "support/silent_bus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::TempDir;

// Start-up reads no secret: the process answers at once, whatever the keyring does.
std::map<std::string, std::string> silent_env(const kx_test::SilentBus& bus, const std::string& limit_ms) {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"KX_HARNESS_KEYRING_LIMIT_MS", limit_ms}};
}

// The other commands answer while a market-data connect waits for the keyring; the market-data
// commands sent after it wait for their turn behind it, so none of them overtakes it.
TEST(SilentKeyring, CommandsAnswerWhileAMarketDataConnectWaitsForTheKeyring) {
    kx_test::SilentBus bus;
    TempDir dir;
    // Long enough that the connect is still waiting when the last of the others has answered.
    Harness h(dir.path(), silent_env(bus, "120000"));
    for (const std::string level : {"connect_l2", "connect_l1"}) {
        SCOPED_TRACE(level);
        const int connect_id = level == "connect_l2" ? 1001 : 1002;
        h.send_raw(OJson{{"id", connect_id}, {"cmd", level}, {"args", {{"symbol", "AAPL"}, {"depth", 10}}},
                         {"window", "main"}}
                       .dump());
        int id = connect_id * 10;
        for (const std::string later : {"set_l2_depth", "toggle_depth_off", "toggle_depth_on", "disconnect_l2"}) {
            const OJson args = later == "set_l2_depth" ? OJson{{"depth", 20}} : OJson::object();
            h.send_raw(OJson{{"id", ++id}, {"cmd", later}, {"args", args}, {"window", "main"}}.dump());
        }
        EXPECT_TRUE(h.call("get_order_settings").contains("ok"));
        EXPECT_TRUE(h.call("get_ui_settings").contains("ok"));
        EXPECT_TRUE(h.call("get_hotkeys").contains("ok"));
    }
    for (const auto& line : h.lines()) {
        const OJson j = OJson::parse(line);
        if (!j.contains("id") || !j["id"].is_number()) continue;
        const int id = j["id"].get<int>();
        EXPECT_FALSE(id == 1001 || id == 1002) << "a connect answered: " << line;
        EXPECT_FALSE(id > 10000) << "a market-data command overtook the connect: " << line;
    }
}

TEST(SilentKeyring, EveryKeyringCommandGivesUpWithAClearError) {
    kx_test::SilentBus bus;
    TempDir dir;
    Harness h(dir.path(), silent_env(bus, "500"));
    const std::string silent = "keyring did not answer";
    // A write that was cut off may still be carried out when the keyring wakes up, unless its call
    // puts back what it sent before anything else is asked (the login's two entries).
    const std::string silent_write = silent + "; the change may still be made";
    const std::string login_kept = silent + "; the login stored before is kept";
    // A connect whose key cannot be read changes nothing.
    const std::string unread = "Connect to AAPL was not made: the market-data API key could not be read: " + silent;
    struct Case {
        std::string cmd;
        OJson args;
        OJson want;
    };
    const OJson config = {{"broker_type", "dxtrade"}, {"base_url", "https://b.test"}, {"username", "trader"},
                          {"password", "pw"},         {"gateway_address", ""},        {"client_id", 7},
                          {"account_id", ""},         {"allow_live", false},          {"auto_connect_broker", false},
                          {"auto_reconnect", false},  {"debug_log_file", ""}};
    const OJson l2 = {{"remote", "wss://md.test/ws"}, {"apiKey", "new-key"},   {"protocol", "ws"},
                      {"quicUrl", "quic://md.test:1"}, {"tunnelQuicUrl", "quic://t.test:2"}, {"tunnelIbkrHost", "10.0.0.9"},
                      {"brokerTunnel", false},         {"luldEnabled", false}, {"marketDataSource", "ibkr"}};
    const std::vector<Case> cases = {
        {"connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}, err(unread)},
        {"connect_l1", {{"symbol", "AAPL"}}, err(unread)},
        {"connect_broker", OJson::object(),
         err("Connection failed: config error: Failed to load credentials: " + silent +
             " \u2014 Check that your OS keyring service is running.")},
        {"save_config", {{"config", config}},
         err("Failed to save credentials: config error: Failed to save username to keyring: " + login_kept)},
        {"save_l2_settings", l2,
         ok({{"keyringError", "Failed to save API key: " + silent_write}, {"apiKeyMayBeStored", true}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(h.call(c.cmd, c.args), c.want);
    }
    // Reads say that what is stored is not known, and why.
    const OJson cfg = h.call("get_config");
    ASSERT_TRUE(cfg.contains("ok")) << cfg;
    // An unread user name is shown like an unread password: sent back, it is kept.
    EXPECT_EQ(cfg["ok"]["username"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(cfg["ok"]["username_state"], "unknown");
    EXPECT_EQ(cfg["ok"]["password_state"], "unknown");
    EXPECT_EQ(cfg["ok"]["keyring_error"], silent);
    const OJson settings = h.call("get_l2_settings");
    ASSERT_TRUE(settings.contains("ok")) << settings;
    EXPECT_EQ(settings["ok"]["api_key_state"], "unknown");
    EXPECT_EQ(settings["ok"]["api_key_error"], silent);
    EXPECT_EQ(settings["ok"]["remote"], "wss://md.test/ws");
}

}  // namespace
