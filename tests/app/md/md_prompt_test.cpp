// A market-data connect whose API key sits in a locked keyring collection: the keyring's unlock
// prompt waits for a person, and the market-data commands sent meanwhile do not. Real dispatcher,
// shared state and runtime, the fake market-data server on loopback, the test session's Secret
// Service with a stand-in for the desktop's prompt.
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/l2_cmds.hpp"
#include "app/state.hpp"
#include "core/keyring.hpp"
#include "event_recorder.hpp"
#include "md_ws_server.hpp"
#include "state_runner.hpp"
#include "support/held_prompter.hpp"
#include "support/keyring_limit.hpp"
#include "support/patience.hpp"
#include "support/paused_keyring.hpp"
#include "support/secret_store.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Reply = app::Call::Reply;

const Reply kOk = std::string("null");

using kxtest::eventually;

class MdUnlockPrompt : public kx_test::RuntimeTest {
protected:
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        clear_keys();
        owned_ = true;
        auto cfg = app::Kestrix2Config::defaults();
        cfg.l2.market_data_source = "server";
        cfg.l2.protocol = "ws";
        cfg.l2.remote = srv_.url();
        state_ = std::make_shared<app::CombinedState>(cfg);
        app_ = std::make_shared<kx_test::Recorder>(runtime_, state_);
    }
    void TearDown() override {
        if (!owned_) return;
        run(app::l2_cmds::disconnect_l2_inner(*app_, *state_));
        clear_keys();
    }
    static void clear_keys() {
        for (auto service : {app::L2_KEYRING_SERVICE, app::L2_KEYRING_FALLBACK_SERVICE})
            kxtest::clear_items({{"service", std::string(service)}});
    }

    std::future<Reply> send(const std::string& cmd, const json& args = json::object()) {
        return kx_test::send_command(*app_, cmd, args.dump());
    }
    static std::optional<Reply> answer(std::future<Reply>& f) {
        if (f.wait_for(kxtest::kPatience) != std::future_status::ready) return std::nullopt;
        return f.get();
    }
    // The "l2-connection-status" payloads so far.
    std::vector<json> statuses() {
        for (auto& e : app_->take()) events_.push_back(std::move(e));
        std::vector<json> out;
        for (const auto& e : events_)
            if (e.rfind("l2-connection-status ", 0) == 0) out.push_back(json::parse(e.substr(e.find(' ') + 1)));
        return out;
    }

    // The API key stored in the default collection.
    static core::keyring::Entry store_key(const std::string& key) {
        auto entry = core::keyring::Entry::create(app::L2_KEYRING_SERVICE, app::L2_KEYRING_USER);
        EXPECT_TRUE(entry && entry->set_password(key));
        return *entry;
    }
    // The payloads of one event so far.
    std::vector<json> payloads(const std::string& name) {
        for (auto& e : app_->take()) events_.push_back(std::move(e));
        std::vector<json> out;
        for (const auto& e : events_)
            if (e.rfind(name + " ", 0) == 0) out.push_back(json::parse(e.substr(e.find(' ') + 1)));
        return out;
    }
    // The market-data settings of the fake server, with `key` to store.
    json save_args(const std::string& key) const {
        return {{"remote", srv_.url()},   {"apiKey", key},          {"protocol", "ws"},
                {"quicUrl", ""},          {"tunnelQuicUrl", ""},    {"tunnelIbkrHost", ""},
                {"brokerTunnel", false},  {"luldEnabled", false},   {"marketDataSource", "server"}};
    }
    // Whether the status bar's last word is `notice`, within the common patience.
    bool status_bar_says(const std::string& notice) {
        return eventually([&] {
            const auto shown = payloads("depth-status");
            return !shown.empty() && shown.back() == notice;
        });
    }
    // Connects the symbol while the key is readable and waits until its session is open.
    void connect_readable(const std::string& symbol) {
        auto connecting = send("connect_symbol", {{"symbol", symbol}});
        ASSERT_EQ(answer(connecting), kOk);
        ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 1; }));
    }

    bool owned_ = false;
    kx_test::TempDir dir_;
    kx_test::ScopedConfigHome home_{dir_.path() / "cfg"};
    peers::MdWsServer srv_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<kx_test::Recorder> app_;
    std::vector<std::string> events_;
};

// A connect waits in its turn for a person at the unlock prompt. The command sent after it answers
// without waiting for the person and decides the outcome: the connect gives up, and once the prompt
// is answered nothing of it appears. A later connect shares the prompt and goes on with its outcome.
TEST_F(MdUnlockPrompt, ALaterCommandDecidesWhileAPersonHasThePrompt) {
    struct Case {
        const char* what;
        std::string second;
        json second_args;
        std::optional<std::string> connected_to;  // none: disconnected at the end
    };
    const std::vector<Case> cases = {
        {"connect, then disconnect", "disconnect_l2", json::object(), std::nullopt},
        {"connect, then connect of another symbol", "connect_symbol", {{"symbol", "B"}}, "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kxtest::ScratchCollection scratch;
        store_key("md-key");
        scratch.lock();
        kxtest::HeldPrompter person;
        const std::size_t sessions_before = srv_.sessions();

        auto first = send("connect_symbol", {{"symbol", "A"}});
        ASSERT_TRUE(person.await_request(kxtest::kPatience)) << "the connect never opened the unlock prompt";
        auto second = send(c.second, c.second_args);

        const auto gave_up = answer(first);
        ASSERT_TRUE(gave_up) << "the first connect waited for the person";
        EXPECT_EQ(*gave_up, Reply(std::unexpected(app::l2_cmds::given_up_error("A"))));
        if (c.connected_to) {
            // The later connect waits on the same prompt, with the person's time.
            ASSERT_TRUE(eventually([] { return core::keyring::lane_state().callers == 1; }));
            EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
        } else {
            ASSERT_EQ(second.wait_for(kxtest::kPatience), std::future_status::ready)
                << "the disconnect waited for the person";
        }
        EXPECT_TRUE(core::keyring::lane_state().prompt_open);

        person.answer_all();
        const auto last = answer(second);
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, kOk);
        // Every read has ended, the given-up one's included.
        ASSERT_TRUE(eventually([] { return core::keyring::lane_state().calls == 0; }));
        EXPECT_EQ(person.requests(), 1u) << "the later connect opened a prompt of its own";

        const auto told = statuses();
        ASSERT_FALSE(told.empty());
        for (const auto& s : told) EXPECT_FALSE(s["symbol"] == "A" && s["connected"] == true) << s;
        if (!c.connected_to) {
            // Only the disconnect's own status (which names the symbol the connect left behind).
            EXPECT_EQ(told.size(), 1u);
        }
        EXPECT_EQ(told.back()["connected"], c.connected_to.has_value()) << told.back();
        if (c.connected_to) {
            EXPECT_EQ(told.back()["symbol"], *c.connected_to);
        }
        EXPECT_EQ(get(state_->l2_connected), c.connected_to.has_value());
        EXPECT_TRUE(eventually([&] { return srv_.open_sessions() == (c.connected_to ? 1u : 0u); }));
        EXPECT_EQ(srv_.sessions() - sessions_before, c.connected_to ? 1u : 0u) << "a session was opened for the given-up connect";

        auto ended = send("disconnect_l2");
        ASSERT_EQ(answer(ended), kOk);
        ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 0; }));
        (void)statuses();
        events_.clear();
        scratch.unlock();
        clear_keys();
    }
}

// A connect given up at the unlock prompt has changed nothing: the session that ran before it
// still runs, the status that says so is still true, and the later command acts on that session.
TEST_F(MdUnlockPrompt, AConnectGivenUpAtThePromptLeavesTheRunningSessionAsItWas) {
    struct Case {
        const char* cmd;
        json args;
    };
    for (const Case& c : {Case{"toggle_depth_off", json::object()}, Case{"set_l2_depth", {{"depth", 20}}}}) {
        SCOPED_TRACE(c.cmd);
        kxtest::ScratchCollection scratch;
        store_key("md-key");
        connect_readable("X");
        const std::size_t sessions = srv_.sessions();
        (void)statuses();
        scratch.lock();
        kxtest::HeldPrompter person;

        auto given_up = send("connect_symbol", {{"symbol", "A"}});
        ASSERT_TRUE(person.await_request(kxtest::kPatience)) << "the connect never opened the unlock prompt";
        auto later = send(c.cmd, c.args);
        EXPECT_EQ(answer(given_up), Reply(std::unexpected(app::l2_cmds::given_up_error("A"))));
        EXPECT_EQ(answer(later), kOk);

        EXPECT_EQ(get(state_->active_symbol), std::optional<std::string>("X"));
        EXPECT_TRUE(get(state_->l2_connected));
        EXPECT_EQ(srv_.open_sessions(), 1u);
        EXPECT_EQ(srv_.sessions(), sessions) << "the running session was closed or another opened";
        const auto told = statuses();
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back()["symbol"], "X") << told.back();
        EXPECT_EQ(told.back()["connected"], true) << told.back();

        person.answer_all();
        ASSERT_TRUE(eventually([] { return core::keyring::lane_state().calls == 0; }));
        auto ended = send("disconnect_l2");
        ASSERT_EQ(answer(ended), kOk);
        ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 0; }));
        events_.clear();
        scratch.unlock();
        clear_keys();
    }
}

// A keyring that does not answer is not one without a key: the connect of another symbol ends
// before anything is torn down, the session that streams goes on, and the answer says why the
// symbol was not connected.
TEST_F(MdUnlockPrompt, AConnectWhoseKeyCannotBeReadLeavesTheRunningSessionAsItWas) {
    store_key("md-key");
    connect_readable("X");
    const std::size_t sessions = srv_.sessions();
    (void)statuses();
    events_.clear();
    std::optional<Reply> refused;
    {
        kxtest::AnswerLimit limit(std::chrono::milliseconds(500));
        kx_test::PausedKeyring paused;
        auto connecting = send("connect_symbol", {{"symbol", "Y"}});
        refused = answer(connecting);
    }
    ASSERT_TRUE(refused) << "the connect never answered";
    EXPECT_EQ(*refused, Reply(std::unexpected(std::string(
                            "Connect to Y was not made: the market-data API key could not be read: keyring did not answer"))));
    EXPECT_EQ(get(state_->active_symbol), std::optional<std::string>("X"));
    EXPECT_TRUE(get(state_->l2_connected));
    EXPECT_EQ(srv_.open_sessions(), 1u);
    EXPECT_EQ(srv_.sessions(), sessions) << "the running session was closed or another opened";
    for (const auto& s : statuses()) ADD_FAILURE() << "the status changed for a connect that did not happen: " << s;
}

// While a connect waits on the person, the status bar says so, and the settings answer within the
// keyring's answer limit: the key is unknown, and why.
TEST_F(MdUnlockPrompt, SettingsAnswerWithinTheirLimitWhileAConnectWaitsOnThePerson) {
    kxtest::ScratchCollection scratch;
    store_key("md-key");
    scratch.lock();
    kxtest::HeldPrompter person;

    auto connecting = send("connect_symbol", {{"symbol", "A"}});
    ASSERT_TRUE(person.await_request(kxtest::kPatience)) << "the connect never opened the unlock prompt";
    // Set once the prompt is open: the connect's read has the prompt's time by then.
    kxtest::AnswerLimit limit(std::chrono::milliseconds(500));
    auto settings = send("get_l2_settings");
    const auto read = answer(settings);
    ASSERT_TRUE(read) << "get_l2_settings waited for the person";
    ASSERT_TRUE(*read) << read->error();
    const json l2 = json::parse(**read);
    EXPECT_EQ(l2["api_key_state"], "unknown");
    EXPECT_EQ(l2["api_key_error"], "keyring did not answer; it waits for its password at the desktop's prompt");
    EXPECT_TRUE(core::keyring::lane_state().prompt_open);
    EXPECT_EQ(connecting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(status_bar_says("Keyring locked: unlock it at the desktop's prompt to connect A"))
        << "the status bar was not told";

    // The connect gives way; the notice goes with it.
    auto ended = send("disconnect_l2");
    EXPECT_EQ(answer(ended), kOk);
    EXPECT_EQ(answer(connecting), Reply(std::unexpected(app::l2_cmds::given_up_error("A"))));
    const auto shown = payloads("depth-status");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "");
    person.answer_all();
    ASSERT_TRUE(eventually([] { return core::keyring::lane_state().calls == 0; }));
    scratch.unlock();
}

// A keyring that was never set up is made before the first key goes in, and the desktop asks for
// the new keyring's password: the status bar says the keyring is being created, not that it is
// locked.
TEST_F(MdUnlockPrompt, SavingTheFirstKeyWhileTheKeyringIsCreatedSaysSo) {
    kxtest::NoDefaultCollection none;
    kxtest::HeldPrompter person;
    auto saving = send("save_l2_settings", save_args("first-key"));
    ASSERT_TRUE(person.await_request(kxtest::kPatience)) << "the save never opened the prompt";
    EXPECT_TRUE(
        status_bar_says("Keyring being created: choose its password at the desktop's prompt to store the API key"))
        << "the status bar was not told";
    auto ended = send("disconnect_l2");
    EXPECT_EQ(answer(ended), kOk);
    ASSERT_TRUE(answer(saving));
    EXPECT_EQ(payloads("depth-status").back(), "");
    person.answer_all();
    ASSERT_TRUE(eventually([] { return core::keyring::lane_state().calls == 0; }));
}

// Saving the key into a locked keyring waits on the person only until the next market-data command
// comes: the save, the connect and the disconnect sent after it answer while the prompt stays open,
// and the save says the key may still be stored.
TEST_F(MdUnlockPrompt, SavingTheKeyIntoALockedKeyringHoldsNoMarketDataCommand) {
    kxtest::ScratchCollection scratch;
    const auto entry = store_key("md-key");
    scratch.lock();
    kxtest::HeldPrompter person;

    auto saving = send("save_l2_settings", save_args("new-key"));
    ASSERT_TRUE(person.await_request(kxtest::kPatience)) << "the save never opened the unlock prompt";
    EXPECT_TRUE(status_bar_says("Keyring locked: unlock it at the desktop's prompt to store the API key"))
        << "the status bar was not told";
    auto connecting = send("connect_symbol", {{"symbol", "B"}});
    auto ended = send("disconnect_l2");

    const auto saved = answer(saving);
    ASSERT_TRUE(saved) << "the save held the market-data commands for the person";
    ASSERT_TRUE(*saved) << saved->error();
    EXPECT_EQ(json::parse(**saved),
              json({{"keyringError", "Failed to save API key: keyring did not answer; it waits for its password at the "
                                     "desktop's prompt; the change may still be made"},
                    {"apiKeyMayBeStored", true}}));
    EXPECT_EQ(answer(connecting), Reply(std::unexpected(app::l2_cmds::given_up_error("B"))));
    EXPECT_EQ(answer(ended), kOk);
    EXPECT_TRUE(core::keyring::lane_state().prompt_open);
    // The other settings were saved all the same.
    EXPECT_EQ(get(state_->config).l2.market_data_source, "server");

    person.answer_all();
    ASSERT_TRUE(eventually([] { return core::keyring::lane_state().calls == 0; }));
    scratch.unlock();
    EXPECT_EQ(entry.get_password(), "md-key");
    EXPECT_EQ(srv_.open_sessions(), 0u);
}

}  // namespace
