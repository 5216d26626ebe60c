// save_l2_settings after its file write: the reconnect of a running market-data subscription,
// with the real shared state and runtime. The API key is sent masked, so the keyring is not written;
// the source is the broker, and without a connected one the reconnect fails.
#include "app/config_cmds.hpp"
#include "app/l2_cmds.hpp"
#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Records event names only and drops the payloads, which is enough for tests that expect no event
// at all. The lock is there because a command runs on the runtime's executor, not on the test's
// thread.
class TestHandle final : public app::AppHandle {
public:
    TestHandle(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    void emit(std::string event, std::string) override {
        std::lock_guard lk(mutex_);
        events.push_back(std::move(event));
    }
    void emit_to(std::string, std::string event, std::string p) override { emit(std::move(event), std::move(p)); }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

    std::mutex mutex_;
    std::vector<std::string> events;

private:
    // Held by reference, so the runtime must outlive the handle. The fixture declares `runtime_`
    // before `handle_`, and members are destroyed in reverse order.
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
};

class L2Reconnect : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends the settings file to the temporary directory, where the tests read it back,
        // instead of the user's own configuration.
        config_home_.emplace(dir_.path() / "cfg");
        state_ = std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults());
        handle_ = std::make_shared<TestHandle>(runtime_, state_);
    }
    void TearDown() override {
        config_home_.reset();
    }

    // Runs a coroutine on the runtime and blocks the test thread until its value arrives. It must
    // not be called from a runtime thread, which could then be waiting for itself.
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        std::promise<T> done;
        // The future has to be taken before the promise is moved into the coroutine.
        auto fut = done.get_future();
        // The lambda captures nothing and gets both objects as parameters: parameters are moved
        // into the coroutine's frame, while captures would stay in the lambda object and could go
        // away before the coroutine ends.
        auto body = [](boost::asio::awaitable<T> a, std::promise<T> p) -> boost::asio::awaitable<void> {
            T v = co_await std::move(a);
            p.set_value(std::move(v));
        };
        rt::spawn(runtime_.executor(), body(std::move(aw), std::move(done)));
        return fut.get();
    }
    // Taking the locks without waiting works because the tests call this only between commands.
    // Were a lock still held, `value()` would throw instead of blocking.
    void set(std::optional<std::string> symbol, bool connected, std::uint64_t depth) {
        *state_->active_symbol.try_lock().value() = std::move(symbol);
        *state_->l2_connected.try_lock().value() = connected;
        *state_->l2_depth.try_lock().value() = depth;
    }
    std::uint64_t depth() { return *state_->l2_depth.try_lock().value(); }
    // The arguments are the same on each call, so a second save changes nothing unless the test
    // alters the config in between.
    app::config_cmds::Result<app::L2SaveReply> save() {
        app::L2SettingsArgs a{"wss://r.test", std::string(app::kSecretMask), "ws", "quic://q.test:1",
                              "quic://t.test:2", "", false, false, "broker", std::nullopt};
        return run(app::config_cmds::save_l2_settings(*handle_, *state_, a));
    }

    kx_test::TempDir dir_;
    std::optional<kx_test::ScopedConfigHome> config_home_;
    rt::Runtime runtime_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<TestHandle> handle_;
};

// A reconnect is seen by its traces: the error, and a depth raised to at least ten. " aapl " goes
// from 5 to 10 and then fails for want of a feed, and 20 stays 20. The blank symbol is refused
// before the raise, so its 5 stays.
TEST_F(L2Reconnect, OnlyARunningSubscriptionIsReconnectedWithDepthAtLeastTen) {
    struct Case {
        std::optional<std::string> symbol;
        bool connected;
        std::uint64_t depth_before, depth_after;
        std::optional<std::string> error;
    };
    const std::string unavailable = app::l2_cmds::kNoBrokerFeed;
    for (const Case& c : {Case{std::nullopt, true, 5, 5, std::nullopt}, Case{"AAPL", false, 5, 5, std::nullopt},
                          Case{" aapl ", true, 5, 10, unavailable}, Case{"MSFT", true, 20, 20, unavailable},
                          Case{"  ", true, 5, 5, "Symbol cannot be empty"}}) {
        set(c.symbol, c.connected, c.depth_before);
        state_->config.try_lock().value()->l2.remote = "wss://before.test";  // the save changes it
        const auto r = save();
        EXPECT_EQ(r.has_value(), !c.error) << c.symbol.value_or("<none>");
        if (c.error && !r) {
            EXPECT_EQ(r.error(), *c.error);
        }
        if (r) {
            EXPECT_EQ(r->to_json(), nullptr) << "the masked key leaves the keyring alone";
        }
        EXPECT_EQ(depth(), c.depth_after) << c.symbol.value_or("<none>");
    }
    // The settings were saved each time, the stored depth of the file untouched, and no event.
    const std::string text = kx_test::slurp(dir_.path() / "cfg" / "kestrix2" / "config.toml");
    EXPECT_NE(text.find("remote = \"wss://r.test\""), std::string::npos) << text;
    // The live depth was 5 or 20 before each save, yet the file has the config's own 10: the two
    // values are separate, and a save does not copy the live one.
    EXPECT_NE(text.find("depth = 10"), std::string::npos) << text;
    EXPECT_TRUE(handle_->events.empty());
}

// Saving the broker settings sends these unchanged: the running session, its tape and its book stay.
TEST_F(L2Reconnect, ASaveThatChangesNothingTheSessionUsesLeavesItRunning) {
    set("AAPL", true, 5);
    state_->config.try_lock().value()->l2.remote = "wss://before.test";
    // The reconnect fails only after the settings are in memory, so the next save finds them
    // equal. It has also raised the depth to 10, which is why the depth is set back to 5 below.
    ASSERT_FALSE(save().has_value()) << "a changed setting reconnects, and here no feed answers";
    set("AAPL", true, 5);
    state_->config.try_lock().value()->l2.broker_tunnel = true;  // the broker's, not the session's
    const auto r = save();
    ASSERT_TRUE(r.has_value()) << r.error();
    // A reconnect would have made this 10.
    EXPECT_EQ(depth(), 5u) << "no reconnect ran";
    EXPECT_FALSE(state_->config.try_lock().value()->l2.broker_tunnel);
}

TEST_F(L2Reconnect, AFailedWriteMakesNoReconnect) {
    // A regular file now holds the directory's name, so creating the directory fails before any
    // settings can be written.
    kx_test::spit(dir_.path() / "cfg" / "kestrix2", "a file where the directory goes");
    set("AAPL", true, 5);
    const auto r = save();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to create config dir: ")) << r.error();
    EXPECT_EQ(depth(), 5u);
    // The new value is not rolled back when the write fails, although the running session is left
    // as it was.
    EXPECT_EQ(state_->config.try_lock().value()->l2.remote, "wss://r.test");  // kept in memory
}

}  // namespace
