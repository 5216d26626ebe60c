// The windowless back end against the test session's Secret Service reached through a relay that
// makes each of its look-ups slow, or stops it in the middle of a call: a keyring that answers is
// never taken for one that does not, and a login is saved whole or not at all.
#include "harness_client.hpp"
#include "support/keyring_items.hpp"
#include "support/patience.hpp"
#include "support/secret_store.hpp"
#include "support/slow_keyring.hpp"

#include "app/config.hpp"
#include "core/keyring.hpp"
#include "fake_dxtrade_platform.hpp"
#include "md_ws_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::TempDir;
using namespace std::chrono_literals;

using kxtest::store;
using kxtest::stored;

OJson login_payload(const std::string& user, const std::string& password) {
    return OJson{{"broker_type", "dxtrade"}, {"base_url", "https://b.test"}, {"username", user},
                 {"password", password},     {"gateway_address", ""},       {"account_id", ""},
                 {"allow_live", false},      {"debug_log_file", ""}};
}

class SlowKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        clear();
        store("kestrix", "username", "trader");
        store("kestrix", "password", "s3cret");
    }
    void TearDown() override {
        if (std::getenv("KX_TEST_KEYRING")) clear();
    }
    static void clear() {
        kxtest::clear_items({{"service", "kestrix"}});
        kxtest::clear_items({{"service", std::string(app::L2_KEYRING_SERVICE)}});
    }
    // The back end on `cfg`, reaching the keyring through the relay.
    Harness& start(kx_test::SlowKeyring& relay, const app::Kestrix2Config& cfg, std::map<std::string, std::string> env = {}) {
        EXPECT_TRUE(cfg.save_to(dir_.path() / "cfg" / "kestrix2" / "config.toml").has_value());
        env["DBUS_SESSION_BUS_ADDRESS"] = relay.address();
        harness_.emplace(dir_.path(), std::move(env));
        return *harness_;
    }

    TempDir dir_;
    std::optional<Harness> harness_;
};

// Each look-up answered after 3 s, the limit 5 s: saving a new login over the stored one takes two
// look-ups, longer than the limit together, and stores both; the settings then read it back.
TEST_F(SlowKeyring, ALoginIsSavedWholeWhenEachLookUpIsSlow) {
    kx_test::SlowKeyring relay(3s);
    Harness& h = start(relay, app::Kestrix2Config::defaults());
    EXPECT_EQ(h.call("save_config", {{"config", login_payload("u9", "p9")}}), ok(kNull));
    EXPECT_EQ(stored("kestrix", "username"), "u9");
    EXPECT_EQ(stored("kestrix", "password"), "p9");
    const OJson shown = h.call("get_config");
    ASSERT_TRUE(shown.contains("ok")) << shown;
    EXPECT_EQ(shown["ok"]["username"], "u9");
    EXPECT_EQ(shown["ok"]["username_state"], "stored");
    EXPECT_EQ(shown["ok"]["password_state"], "stored");
}

// The keyring stops answering between the user name and the password: the save says the login
// stored before is kept, and once the keyring answers again it holds that login, not the new user
// name with the old password; the settings read the login stored before.
TEST_F(SlowKeyring, ALoginSaveCutShortLeavesTheLoginStoredBefore) {
    kx_test::SlowKeyring relay(0ms);
    Harness& h = start(relay, app::Kestrix2Config::defaults(), {{"KX_HARNESS_KEYRING_LIMIT_MS", "2000"}});
    ASSERT_TRUE(h.call("get_ui_settings").contains("ok"));
    relay.hold_after(relay.lookups() + 1);
    EXPECT_EQ(h.call("save_config", {{"config", login_payload("u9", "p9")}}),
              err("Failed to save credentials: config error: Failed to save password to keyring: keyring did not "
                  "answer; the login stored before is kept"));
    relay.release();
    const OJson shown = h.call("get_config");
    ASSERT_TRUE(shown.contains("ok")) << shown;
    EXPECT_EQ(shown["ok"]["username"], "trader");
    EXPECT_EQ(shown["ok"]["password_state"], "stored");
    EXPECT_EQ(stored("kestrix", "username"), "trader");
    EXPECT_EQ(stored("kestrix", "password"), "s3cret");
}

// A fresh start's own calls, sent together to a keyring that answers each look-up after 2 s: the
// reads of the login share one conversation, nothing waiting in line is taken for a keyring that
// does not answer, and both connects succeed.
TEST_F(SlowKeyring, TheStartUpCallsSucceedWhileEachLookUpIsSlow) {
    store(std::string(app::L2_KEYRING_SERVICE), std::string(app::L2_KEYRING_USER), "md-key");
    peers::FakeDxTrade platform;
    peers::MdWsServer srv;
    auto cfg = app::Kestrix2Config::defaults();
    cfg.broker.base_url = platform.base_url();
    cfg.account.id = "PAPER-1";
    cfg.l2.market_data_source = "server";
    cfg.l2.protocol = "ws";
    cfg.l2.remote = srv.url();
    cfg.debug.log_file = (dir_.path() / "debug.log").string();
    kx_test::SlowKeyring relay(2s);
    Harness& h = start(relay, cfg, {{"KX_HARNESS_FAST_BROKER", "1"}});
    for (const auto& [id, cmd] : {std::pair{101, "get_config"}, std::pair{102, "get_l2_settings"},
                                  std::pair{103, "connect_symbol"}, std::pair{104, "connect_broker"}}) {
        const OJson args = std::string(cmd) == "connect_symbol" ? OJson{{"symbol", "AAPL"}} : OJson::object();
        h.send_raw(OJson{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    }
    const OJson login = h.reply(101);
    ASSERT_TRUE(login.contains("ok")) << login;
    EXPECT_EQ(login["ok"]["username"], "trader");
    EXPECT_EQ(login["ok"]["password_state"], "stored");
    const OJson l2 = h.reply(102);
    ASSERT_TRUE(l2.contains("ok")) << l2;
    EXPECT_EQ(l2["ok"]["api_key_state"], "stored");
    EXPECT_EQ(h.reply(103), ok(kNull));
    EXPECT_EQ(h.reply(104), ok(kNull)) << h.stderr_text();
    bool streaming = false;
    for (const auto& e : h.take_events())
        if (e["event"] == "l2-connection-status" && e["payload"]["symbol"] == "AAPL") streaming = e["payload"]["connected"].get<bool>();
    EXPECT_TRUE(streaming);
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], true);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

}  // namespace
