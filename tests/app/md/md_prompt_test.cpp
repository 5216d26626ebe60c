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
#include "support/patience.hpp"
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
        auto entry = core::keyring::Entry::create(app::L2_KEYRING_SERVICE, app::L2_KEYRING_USER);
        ASSERT_TRUE(entry && entry->set_password("md-key"));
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

}  // namespace
