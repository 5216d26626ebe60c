// The depth control commands with the real shared state and runtime, and the control channel of
// a source that does not read it (a client still connecting).
#include "app/l2_cmds.hpp"
#include "app/l2_depth_cmds.hpp"
#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "event_recorder.hpp"
#include "state_runner.hpp"
#include "depthscope/ibkr.hpp"
#include "depthscope/subscription.hpp"
#include "fake_tws.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>
#include "support/patience.hpp"

namespace {

using namespace std::chrono_literals;
using depthscope::ControlCommand;
using Control = rt::AsyncSender<ControlCommand>;

using kx_test::Recorder;

class DepthCommands : public kx_test::RuntimeTest {
protected:
    void SetUp() override {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str(), 1);
        auto cfg = app::Kestrix2Config::defaults();
        cfg.l2.market_data_source = "server";
        cfg.l2.protocol = "ws";
        cfg.l2.remote = "ws://127.0.0.1:9/nothing-listens";  // a client that keeps reconnecting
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

    std::expected<void, std::string> set_depth(std::uint64_t d) { return run(app::l2_cmds::set_l2_depth(*app_, *state_, d)); }
    bool has_depth_task() {
        auto reading = [](app::TaskSlot& f) -> boost::asio::awaitable<bool> {
            auto g = co_await f.lock();
            co_return g->has_value();
        };
        return run(reading(state_->depth_task));
    }
    std::string saved_file() { return kx_test::slurp(dir_.path() / "cfg" / "kestrix2" / "config.toml"); }

    kx_test::TempDir dir_;
    std::optional<std::string> saved_xdg_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<Recorder> app_;
};

std::vector<std::int32_t> drain(rt::AsyncReceiver<ControlCommand>& rx) {
    std::vector<std::int32_t> got;
    while (auto c = rx.try_receive()) got.push_back(std::get<ControlCommand::SetDepth>(c->command).depth);
    return got;
}

TEST_F(DepthCommands, DepthIsBoundedRaisedStoredHandedOverAndSaved) {
    auto [tx, rx] = rt::channel<ControlCommand>(depthscope::kControlCapacity);
    put(state_->l2_control, std::optional<Control>(tx));
    struct Case {
        std::uint64_t asked;
        std::optional<std::uint64_t> stored;  // none: refused
    };
    for (const Case& c : {Case{5, 10}, Case{0, 10}, Case{30, 30}, Case{31, std::nullopt}, Case{12, 12}}) {
        SCOPED_TRACE(c.asked);
        const std::uint64_t before = get(state_->l2_depth);
        state_->depth_dirty.store(false);
        const auto r = set_depth(c.asked);
        if (!c.stored) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "Maximum depth is 30 levels");
            EXPECT_EQ(app_->take(), std::vector<std::string>{R"(depth-status "Maximum depth is 30 levels")"});
            EXPECT_EQ(get(state_->l2_depth), before);
            EXPECT_FALSE(state_->depth_dirty.load());
            EXPECT_TRUE(drain(rx).empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(get(state_->l2_depth), *c.stored);
        EXPECT_TRUE(state_->depth_dirty.load());
        EXPECT_EQ(drain(rx), std::vector<std::int32_t>{static_cast<std::int32_t>(*c.stored)});
        EXPECT_NE(saved_file().find("depth = " + std::to_string(*c.stored) + "\n"), std::string::npos) << saved_file();
        EXPECT_TRUE(app_->take().empty());
    }
}

// A source that reads no control command: no change waits for room, connects are not held up,
// and once the source reads, it gets the changes in order ending with the latest.
TEST_F(DepthCommands, AFullControlChannelNeverHoldsTheCommandOrTheLock) {
    auto [tx, rx] = rt::channel<ControlCommand>(depthscope::kControlCapacity);
    put(state_->l2_control, std::optional<Control>(tx));
    for (std::uint64_t d = 10; d <= 30; ++d) ASSERT_TRUE(set_depth(d).has_value()) << d;
    // The lock is free: a connect's tear-down could take it now.
    put(state_->l2_control, std::optional<Control>(tx));

    std::vector<std::int32_t> got;
    for (int round = 0; round < 200 && (got.empty() || got.back() != 30); ++round) {
        auto more = drain(rx);
        got.insert(got.end(), more.begin(), more.end());
        if (got.empty() || got.back() != 30) std::this_thread::sleep_for(5ms);  // the forwarder's turn
    }
    ASSERT_GE(got.size(), 17u);
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.begin() + 16),
              (std::vector<std::int32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(got.back(), 30);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_LT(got.size(), 21u) << "the later changes replace the pending one";
    EXPECT_EQ(get(state_->l2_depth), 30u);
}

// A session replaced while the forwarder of its full control channel still waits: when that
// channel ends, its forwarder leaves the newer channel's pending change alone, and the newer
// source gets every change up to the latest.
TEST_F(DepthCommands, AnEndedChannelsForwarderLeavesTheNewerChannelsChange) {
    auto [old_tx, old_rx] = rt::channel<ControlCommand>(depthscope::kControlCapacity);
    put(state_->l2_control, std::optional<Control>(old_tx));
    for (std::size_t i = 0; i < depthscope::kControlCapacity; ++i) ASSERT_TRUE(set_depth(10).has_value());
    const long idle = state_.use_count();
    ASSERT_TRUE(set_depth(11).has_value());  // waits for room with its forwarder
    ASSERT_EQ(state_.use_count(), idle + 1) << "the forwarder holds the state while it runs";

    auto [new_tx, new_rx] = rt::channel<ControlCommand>(depthscope::kControlCapacity);
    put(state_->l2_control, std::optional<Control>(new_tx));
    for (std::size_t i = 0; i < depthscope::kControlCapacity; ++i) ASSERT_TRUE(set_depth(12).has_value());
    ASSERT_TRUE(set_depth(13).has_value());
    ASSERT_TRUE(set_depth(14).has_value());

    // The old source ends: its forwarder's send fails, and the forwarder ends.
    { auto gone = std::move(old_rx); }
    kxtest::eventually([&] { return state_.use_count() <= idle + 1; });
    ASSERT_EQ(state_.use_count(), idle + 1) << "the old channel's forwarder did not end";

    auto until_latest = [](rt::AsyncReceiver<ControlCommand>& rx) -> boost::asio::awaitable<std::vector<std::int32_t>> {
        std::vector<std::int32_t> got;
        while (got.empty() || got.back() != 14) {
            auto c = co_await rx.receive_for(kxtest::kPatience);
            if (!c) break;
            got.push_back(std::get<ControlCommand::SetDepth>(c->command).depth);
        }
        co_return got;
    };
    const auto got = run(until_latest(new_rx));
    ASSERT_GE(got.size(), depthscope::kControlCapacity + 1);
    EXPECT_EQ(got.back(), 14) << "the latest change never reached the new source";
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + depthscope::kControlCapacity,
                            [](std::int32_t d) { return d == 12; }));
}

// A source that has ended: the depth is kept and saved, and nothing reconnects.
TEST_F(DepthCommands, AClosedControlChannelNeedsNoReconnect) {
    {
        auto [tx, rx] = rt::channel<ControlCommand>(depthscope::kControlCapacity);
        put(state_->l2_control, std::optional<Control>(tx));
    }
    put(state_->active_symbol, std::optional<std::string>("AAPL"));
    put(state_->l2_connected, true);
    ASSERT_TRUE(set_depth(20).has_value());
    EXPECT_EQ(get(state_->l2_depth), 20u);
    EXPECT_NE(saved_file().find("depth = 20\n"), std::string::npos);
    EXPECT_TRUE(app_->take().empty()) << "a reconnect would announce itself";
}

// Without a control channel a connected session is reopened with the new depth; otherwise the
// depth is only kept.
TEST_F(DepthCommands, WithoutAControlChannelOnlyAConnectedSessionReconnects) {
    struct Case {
        std::optional<std::string> symbol;
        bool connected;
        bool reconnects;
    };
    for (const Case& c : {Case{std::nullopt, true, false}, Case{"AAPL", false, false}, Case{"AAPL", true, true}}) {
        put(state_->active_symbol, c.symbol);
        put(state_->l2_connected, c.connected);
        put(state_->l2_control, std::optional<Control>());
        ASSERT_TRUE(set_depth(15).has_value());
        const auto events = app_->take();
        if (c.reconnects) {
            EXPECT_EQ(events, std::vector<std::string>{
                                  R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})"});
            EXPECT_TRUE(get(state_->l2_control).has_value()) << "the new session has a control channel";
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(get(state_->l2_depth), 15u);
    }
}

TEST_F(DepthCommands, DepthOnNeedsAnActiveSymbol) {
    const auto r = run(app::l2_cmds::toggle_depth_on(*app_, *state_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No active symbol");
    EXPECT_TRUE(app_->take().empty());
}

// Depth on for a server session reopens Level 2: the depth task that ran before has ended when
// the command answers, so one book is never fed by two tasks.
TEST_F(DepthCommands, DepthOnStopsTheEarlierDepthTaskAndStartsAFreshView) {
    put(state_->active_symbol, std::optional<std::string>("AAPL"));
    auto [rows_tx, rows_rx] = rt::channel<depthscope::DepthUpdate>(depthscope::kDepthCapacity);
    auto [stop_tx, stop_rx] = rt::watch(false);
    {
        auto task = rt::spawn(runtime_.executor(),
                              app::l2_tasks::depth_background(app_, state_, std::move(rows_rx), stop_rx));
        put(state_->depth_task, std::optional<rt::Task<void>>(std::move(task)));
    }
    ASSERT_EQ(rows_tx.try_send(depthscope::DepthUpdate{"Q", 10.0, 5, 0, depthscope::DepthSide::Bid,
                                                       depthscope::DepthOperation::Insert}),
              rt::TrySend::Sent);
    const auto r = run(app::l2_cmds::toggle_depth_on(*app_, *state_));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(rows_tx.is_closed()) << "the earlier depth task still reads its rows";
    EXPECT_TRUE(get(state_->l2_book).bids.empty());
    // The new session announced, then the toggle; the new depth task sends the (empty) ladder
    // that the toggle asked for at a tick of its own, before or after the toggle's event.
    auto events = app_->take();
    std::erase_if(events, [](const std::string& e) { return e.starts_with("depth-update "); });
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})",
                          R"(depth-toggle {"level":"l2"})"}));
}

TEST_F(DepthCommands, DepthOffStopsTheDepthTaskAndEmptiesTheBook) {
    struct Case {
        std::optional<std::string> symbol;
        bool book_emptied;
    };
    for (const Case& c : {Case{"AAPL", true}, Case{std::nullopt, false}}) {
        put(state_->active_symbol, c.symbol);
        depthscope::L2Book book("AAPL");
        book.apply(depthscope::DepthUpdate{"Q", 10.0, 5, 0, depthscope::DepthSide::Bid, depthscope::DepthOperation::Insert});
        put(state_->l2_book, book);
        state_->depth_dirty.store(false);
        auto [rows_tx, rows_rx] = rt::channel<depthscope::DepthUpdate>(depthscope::kDepthCapacity);
        auto [stop_tx, stop_rx] = rt::watch(false);
        {
            auto task = rt::spawn(runtime_.executor(),
                                  app::l2_tasks::depth_background(app_, state_, std::move(rows_rx), stop_rx));
            put(state_->depth_task, std::optional<rt::Task<void>>(std::move(task)));
        }
        run(app::l2_cmds::toggle_depth_off(*app_, *state_));
        EXPECT_TRUE(rows_tx.is_closed());
        EXPECT_FALSE(has_depth_task());
        EXPECT_EQ(get(state_->l2_book).bids.empty(), c.book_emptied);
        EXPECT_TRUE(state_->depth_dirty.load());
        const auto events = app_->take();
        EXPECT_EQ(events, std::vector<std::string>{R"(depth-toggle {"level":"l1"})"});
        // A second time finds no task and still answers the same way.
        run(app::l2_cmds::toggle_depth_off(*app_, *state_));
        EXPECT_EQ(app_->take(), std::vector<std::string>{R"(depth-toggle {"level":"l1"})"});
    }
}

// With a direct TWS session, depth on subscribes depth there with the stored rows and runs a new
// depth task on it; the earlier depth task is stopped first. Without the session's shutdown
// channel nothing changes.
TEST_F(DepthCommands, DepthOnWithTheDirectTwsSessionReplacesTheDepthTask) {
    constexpr int kReqMktDepth = 10;
    peers::FakeTws fake;
    fake.on(kReqMktDepth, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        s.depth_l2(std::stoi(f.at(2)), 0, "ARCA", 0, 1, 187.25, 300);
    });
    auto args = depthscope::config::Args::defaults();
    args.ibkr_host = "127.0.0.1";
    args.ibkr_port = fake.port();
    auto client = run(depthscope::ibkr::connect(args));
    ASSERT_TRUE(client.has_value()) << client.error();
    put(state_->ibkr_client, *client);
    put(state_->active_symbol, std::optional<std::string>("AAPL"));
    put<std::uint64_t>(state_->l2_depth, 12);

    auto [rows_tx, rows_rx] = rt::channel<depthscope::DepthUpdate>(depthscope::kDepthCapacity);
    auto [stop_tx, stop_rx] = rt::watch(false);
    {
        auto task = rt::spawn(runtime_.executor(),
                              app::l2_tasks::depth_background(app_, state_, std::move(rows_rx), stop_rx));
        put(state_->depth_task, std::optional<rt::Task<void>>(std::move(task)));
    }
    const auto refused = run(app::l2_cmds::toggle_depth_on(*app_, *state_));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "No active shutdown channel");
    EXPECT_FALSE(rows_tx.is_closed()) << "a refused toggle leaves the running depth task alone";
    EXPECT_TRUE(app_->take().empty());

    put(state_->l2_shutdown, std::optional<rt::WatchSender<bool>>(std::move(stop_tx)));
    const auto r = run(app::l2_cmds::toggle_depth_on(*app_, *state_));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(rows_tx.is_closed()) << "the earlier depth task still runs beside the new one";
    EXPECT_TRUE(has_depth_task());
    ASSERT_TRUE(fake.wait_frames(kReqMktDepth, 2, kxtest::kPatience));
    EXPECT_EQ(fake.frames(kReqMktDepth).back().at(4), "AAPL");
    EXPECT_EQ(fake.frames(kReqMktDepth).back().at(15), "12");
    // The new task feeds the book from the new subscription.
    bool ladder = false;
    for (int i = 0; i < 500 && !ladder; ++i) {
        for (const auto& e : app_->take()) ladder = ladder || e.find(R"("best_bid":187.25)") != std::string::npos;
        if (!ladder) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ladder);
}

}  // namespace
