// The windowless back end while the test session's Secret Service is stopped (SIGSTOP), as a
// keyring that hangs looks to its clients: orders never wait for it, and every command that asks
// it something has its answer within one limit, however many ask together.
#include "harness_client.hpp"
#include "support/patience.hpp"
#include "support/paused_keyring.hpp"

#include "fake_tws.hpp"
#include "../broker/ibkr_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::TempDir;

OJson login_payload(const std::string& user) {
    return OJson{{"broker_type", "ibkr"},  {"base_url", "https://b.test"}, {"username", user},
                 {"password", "pw-" + user}, {"gateway_address", ""},     {"client_id", 7},
                 {"account_id", ""},       {"allow_live", false},         {"debug_log_file", ""}};
}

OJson call_line(int id, const std::string& cmd, const OJson& args) {
    return OJson{{"id", id}, {"cmd", cmd}, {"args", args}, {"window", "main"}};
}

// Ids of the replies the program has written so far.
std::set<int> replied(const Harness& h) {
    std::set<int> ids;
    for (const auto& text : h.lines()) {
        const OJson j = OJson::parse(text, nullptr, false);
        if (j.contains("id") && j["id"].is_number_integer()) ids.insert(j["id"].get<int>());
    }
    return ids;
}

class StuckKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
    }
    TempDir dir_;
};

// A hundred settings commands wait on a keyring that has stopped; an order, a cancel and a close
// answer meanwhile, before any of them, as with a healthy keyring.
TEST_F(StuckKeyring, OrdersCancelsAndClosesAnswerWhileAHundredKeyringCallersWait) {
    peers::FakeTws fake;
    fake.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}});
    kx_test::write_ibkr_config(dir_.path(), fake.address());
    // Longer than the test waits: no keyring caller can answer before the keyring goes on.
    Harness h(dir_.path(), {{"KX_HARNESS_KEYRING_LIMIT_MS", "600000"}});
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();

    kx_test::PausedKeyring paused;
    constexpr int kFirst = 1000;
    int id = kFirst;
    for (int i = 0; i < 34; ++i) {
        h.send_raw(call_line(id++, "get_config", OJson::object()).dump());
        h.send_raw(call_line(id++, "get_l2_settings", OJson::object()).dump());
        h.send_raw(call_line(id++, "save_config", {{"config", login_payload("u" + std::to_string(i))}}).dump());
    }
    const int last = id;

    // The broker's own events keep coming meanwhile: each answer is awaited with the common patience.
    auto answer = [&, next = 2000](const std::string& cmd, const OJson& args) mutable {
        h.send_raw(call_line(++next, cmd, args).dump());
        return h.reply_by(next, std::chrono::steady_clock::now() + kxtest::kPatience);
    };
    const OJson placed = answer("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                                {"quantity", 1}, {"price", 10}, {"tif", "DAY"}});
    ASSERT_TRUE(placed.contains("ok")) << placed;
    std::smatch m;
    const std::string text = placed["ok"].get<std::string>();
    ASSERT_TRUE(std::regex_match(text, m, std::regex("Order (\\d+) submitted"))) << text;
    EXPECT_TRUE(answer("cancel_order", {{"orderChainId", m[1].str()}}).contains("ok"));
    EXPECT_TRUE(answer("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}).contains("ok"));

    const auto answered = replied(h);
    for (int k = kFirst; k < last; ++k) EXPECT_FALSE(answered.contains(k)) << "keyring caller " << k << " answered first";
}

// With the keyring stopped, every settings command that asks it something answers within one answer
// limit of being sent, its wait behind the others included: ten saves and reads of the login and
// ten reads of the API key sent together.
TEST_F(StuckKeyring, SettingsAnswerWithinOneLimitHoweverManyAsk) {
    const auto limit = std::chrono::seconds(3);
    Harness h(dir_.path(), {{"KX_HARNESS_KEYRING_LIMIT_MS", "3000"}});
    ASSERT_TRUE(h.call("get_ui_settings").contains("ok"));  // the program is up

    kx_test::PausedKeyring paused;
    std::vector<int> ids;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        ids.push_back(100 + 3 * i);
        h.send_raw(call_line(ids.back(), "save_config", {{"config", login_payload("u" + std::to_string(i))}}).dump());
        ids.push_back(101 + 3 * i);
        h.send_raw(call_line(ids.back(), "get_config", OJson::object()).dump());
        ids.push_back(102 + 3 * i);
        h.send_raw(call_line(ids.back(), "get_l2_settings", OJson::object()).dump());
    }
    for (int i : ids) {
        const OJson r = h.reply(i);
        if (i % 3 == 100 % 3) {
            // The one already sent when the limit ran out adds that the change may still be made.
            EXPECT_TRUE(r.contains("err") &&
                        r["err"].get<std::string>().starts_with("Failed to save credentials: config error: Failed to "
                                                                "save username to keyring: keyring did not answer"))
                << r;
        } else if (i % 3 == 101 % 3) {
            EXPECT_EQ(r["ok"]["password_state"], "unknown") << r;
        } else {
            EXPECT_EQ(r["ok"]["api_key_state"], "unknown") << r;
        }
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    // One after the other they took the better part of a minute; twice the limit leaves slack.
    EXPECT_LT(took, 2 * limit);
}

// Market-data commands take effect one at a time in the order sent, yet a keyring that has stopped
// holds none of them past one answer limit of when it was sent: ten saves that replace the API key,
// sent together, and a disconnect sent after them, each answer within the limit (with the slack a
// busy machine needs), not one limit after another.
TEST_F(StuckKeyring, MarketDataCommandsAnswerWithinOneLimitOfBeingSent) {
    const auto limit = std::chrono::seconds(2);
    Harness h(dir_.path(), {{"KX_HARNESS_KEYRING_LIMIT_MS", "2000"}});
    ASSERT_TRUE(h.call("get_ui_settings").contains("ok"));  // the program is up

    kx_test::PausedKeyring paused;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> sent;
    for (int i = 0; i < 10; ++i) {
        const OJson args{{"remote", "wss://md.test/ws"}, {"apiKey", "key-" + std::to_string(i)}, {"protocol", "ws"},
                         {"quicUrl", ""},               {"tunnelQuicUrl", ""},                  {"tunnelIbkrHost", ""},
                         {"brokerTunnel", false},        {"luldEnabled", false},                 {"marketDataSource", "ibkr"}};
        sent.emplace_back(300 + i, std::chrono::steady_clock::now());
        h.send_raw(call_line(300 + i, "save_l2_settings", args).dump());
    }
    sent.emplace_back(400, std::chrono::steady_clock::now());
    h.send_raw(call_line(400, "disconnect_l2", OJson::object()).dump());
    for (const auto& [id, at] : sent) {
        SCOPED_TRACE(id);
        const OJson r = h.reply(id);
        ASSERT_TRUE(r.contains("ok")) << r;
        if (id != 400) {
            EXPECT_TRUE(r["ok"]["keyringError"].get<std::string>().starts_with(
                "Failed to save API key: keyring did not answer"))
                << r;
        }
        const auto answered = h.replied_at(id);
        ASSERT_TRUE(answered);
        // One after the other they took ten limits and more.
        EXPECT_LT(*answered - at, 3 * limit);
    }
}

}  // namespace
