// Market-data commands sent together with a connect, many times in a row, each outcome checked:
// the real commands, shared state and runtime against the fake market-data server on loopback.
// Whatever order the two commands take, what the page was last told must be what runs.
#include "app/l2_cmds.hpp"
#include "app/l2_depth_cmds.hpp"
#include "app/state.hpp"
#include "event_recorder.hpp"
#include "md_ws_server.hpp"
#include "state_runner.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kx_test::Recorder;

constexpr int kPairs = 30;

// Waits (bounded) until `ready` holds.
template <class F>
bool eventually(F ready, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// "<event> <payload>" split.
std::string name_of(const std::string& e) { return e.substr(0, e.find(' ')); }
json payload_of(const std::string& e) { return json::parse(e.substr(e.find(' ') + 1)); }

class MdRaces : public kx_test::RuntimeTest {
protected:
    void SetUp() override {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str(), 1);
        auto cfg = app::Kestrix2Config::defaults();
        cfg.l2.market_data_source = "server";
        cfg.l2.protocol = "ws";
        cfg.l2.remote = srv_.url();
        cfg.l2.luld_enabled = true;
        state_ = std::make_shared<app::CombinedState>(cfg);
        app_ = std::make_shared<Recorder>(runtime_, state_);
    }
    void TearDown() override {
        run(app::l2_cmds::disconnect_l2_inner(*app_, *state_));
        if (saved_xdg_) {
            ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    bool slot_filled(app::TaskSlot& slot) {
        auto reading = [](app::TaskSlot& s) -> boost::asio::awaitable<bool> {
            auto g = co_await s.lock();
            co_return g->has_value();
        };
        return run(reading(slot));
    }
    bool has_shutdown_sender() {
        auto reading = [](app::ShutdownSlot& s) -> boost::asio::awaitable<bool> {
            auto g = co_await s.lock();
            co_return g->has_value();
        };
        return run(reading(state_->l2_shutdown));
    }
    // Every event recorded from now on, kept across calls.
    std::vector<std::string>& events() {
        for (auto& e : app_->take()) seen_.push_back(std::move(e));
        return seen_;
    }
    bool seen(const std::string& part) {
        const auto& all = events();
        return std::any_of(all.begin(), all.end(), [&](const std::string& e) { return e.find(part) != std::string::npos; });
    }

    peers::MdWsServer srv_;
    kx_test::TempDir dir_;
    std::optional<std::string> saved_xdg_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<Recorder> app_;
    std::vector<std::string> seen_;
};

// A connect and a disconnect sent together: the last "l2-connection-status" says what runs. A
// session announced connected is subscribed at the server and its prints arrive; one announced
// disconnected has closed its WebSocket. Nothing of the session is announced after both answers.
TEST_F(MdRaces, ADisconnectTakesTurnsWithAConnect) {
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        const std::string symbol = "SYM" + std::to_string(i);
        auto connect = app::l2_cmds::connect_l2(*app_, *state_, symbol, 10);
        auto disconnect = app::l2_cmds::disconnect_l2(*app_, *state_);
        std::future<app::l2_cmds::Status> connected_reply;
        std::future<bool> disconnected_reply;
        if (i % 2 == 0) {
            connected_reply = start(std::move(connect));
            disconnected_reply = start(std::move(disconnect));
        } else {
            disconnected_reply = start(std::move(disconnect));
            connected_reply = start(std::move(connect));
        }
        const auto r = finish(connected_reply);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_TRUE(finish(disconnected_reply));
        const std::vector<std::string> answered = std::exchange(events(), {});

        std::optional<bool> announced;
        for (const auto& e : answered)
            if (name_of(e) == "l2-connection-status") announced = payload_of(e)["connected"].get<bool>();
        ASSERT_TRUE(announced.has_value());
        EXPECT_EQ(get(state_->l2_connected), *announced);
        EXPECT_EQ(has_shutdown_sender(), *announced);
        EXPECT_EQ(get(state_->l2_control).has_value(), *announced);
        if (*announced) {
            const std::string subscribe = R"({"action":"subscribe","symbol":")" + symbol + R"("})";
            ASSERT_TRUE(eventually([&] {
                const auto requests = srv_.requests();
                return srv_.open_sessions() == 1 &&
                       std::find(requests.begin(), requests.end(), subscribe) != requests.end();
            })) << "announced connected, but no WebSocket is subscribed to " << symbol;
            const std::string time = "T" + std::to_string(i);
            srv_.send_binary(json::to_msgpack(json{{"seq", 1}, {"type", "trade"}, {"symbol", symbol}, {"time", time},
                                                   {"price", 10.0}, {"size", 1}, {"exchange", "Q"}}));
            ASSERT_TRUE(eventually([&] { return seen(R"("time":")" + time + R"(")"); })) << "no prints arrive";
        } else {
            ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 0; }))
                << "announced disconnected, but the WebSocket stays open";
        }
        for (const auto& e : events()) {
            EXPECT_NE(name_of(e), "l2-connection-status") << "after both answers: " << e;
            // A session's LULD task may announce itself after the connect has answered; it never
            // announces its end then.
            if (name_of(e) == "luld-connection-status") {
                EXPECT_TRUE(*announced) << "after both answers: " << e;
                EXPECT_EQ(payload_of(e)["connected"], true) << "after both answers: " << e;
            }
        }
        seen_.clear();
    }
}

// Depth off sent together with a connect: the page shows what the last of "depth-toggle" and the
// connect's announcement said, and a depth task runs exactly when that is Level 2.
TEST_F(MdRaces, DepthOffTakesTurnsWithAConnect) {
    ASSERT_TRUE(run(app::l2_cmds::connect_l2(*app_, *state_, "BASE", 10)).has_value());
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        (void)events();
        seen_.clear();
        auto connect = app::l2_cmds::connect_l2(*app_, *state_, "OFF" + std::to_string(i), 10);
        auto off = app::l2_cmds::toggle_depth_off(*app_, *state_);
        std::future<app::l2_cmds::Status> connected_reply;
        std::future<bool> off_reply;
        if (i % 2 == 0) {
            connected_reply = start(std::move(connect));
            off_reply = start(std::move(off));
        } else {
            off_reply = start(std::move(off));
            connected_reply = start(std::move(connect));
        }
        const auto r = finish(connected_reply);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_TRUE(finish(off_reply));

        std::string level;
        for (const auto& e : events()) {
            const auto n = name_of(e);
            if (n == "depth-toggle" || (n == "l2-connection-status" && payload_of(e)["connected"] == true))
                level = payload_of(e)["level"].get<std::string>();
        }
        ASSERT_FALSE(level.empty());
        EXPECT_EQ(slot_filled(state_->depth_task), level == "l2") << "the page shows " << level;
    }
}

// The same at the one point where it went wrong: depth off arrives just as a connect has announced
// its session and is about to start the session's depth task. It comes after the connect.
TEST_F(MdRaces, DepthOffAsAConnectStartsItsTasksComesAfterIt) {
    ASSERT_TRUE(run(app::l2_cmds::connect_l2(*app_, *state_, "BASE", 10)).has_value());
    std::optional<std::future<bool>> off;
    app_->after_emit = [&](const std::string& e) {
        if (off || !e.starts_with(R"(l2-connection-status {"connected":true,"symbol":"NEXT")")) return;
        off = start(app::l2_cmds::toggle_depth_off(*app_, *state_));
        // The connect goes on once the toggle has answered or waits for its turn.
        EXPECT_TRUE(eventually([&] {
            return off->wait_for(0s) == std::future_status::ready || state_->l2_connect_lock.waiting() > 0;
        }));
    };
    (void)events();
    seen_.clear();
    const auto r = run(app::l2_cmds::connect_l2(*app_, *state_, "NEXT", 10));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(off.has_value());
    ASSERT_TRUE(finish(*off));
    app_->after_emit = nullptr;

    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(name_of(e));
    std::erase_if(names, [](const std::string& n) { return n != "l2-connection-status" && n != "depth-toggle"; });
    EXPECT_EQ(names, (std::vector<std::string>{"l2-connection-status", "depth-toggle"}));
    EXPECT_FALSE(slot_filled(state_->depth_task)) << "the page shows depth off while a depth task runs";
}

}  // namespace
