// The market-data session's tasks with the real shared state, runtime and channels; events are
// caught by a windowless application handle.
#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Tasks emit from the runtime while the test thread reads, so both sides go through one mutex.
// Payloads are parsed into ordered JSON, which keeps the key order of the sent text; the tests
// that compare whole dumps depend on that.
class EventLog final : public app::AppHandle {
public:
    EventLog(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    void emit(std::string event, std::string payload) override {
        std::lock_guard lk(mutex_);
        // Parsing at the moment of emission means a payload that is not valid JSON throws inside
        // the emitting task, not later in the test's comparison.
        events_.emplace_back(std::move(event), json::parse(payload));
    }
    // The target window is dropped, so an event addressed to one window and one sent to all
    // windows land in the same list, in order of arrival.
    void emit_to(std::string, std::string event, std::string payload) override {
        emit(std::move(event), std::move(payload));
    }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

    // Returns a copy, so a test can walk the list without the lock while a task is still appending
    // to it.
    std::vector<std::pair<std::string, json>> events() {
        std::lock_guard lk(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
};

// Each test builds a channel and a stop signal, starts one task body on the real runtime and then
// reads what it left in the event log or the shared state. The end of the stream, a stop value or
// an end item finishes the task.
class L2Tasks : public ::testing::Test {
protected:
    L2Tasks()
        : state_(std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults())),
          app_(std::make_shared<EventLog>(runtime_, state_)) {}

    // Runs a task body to its end (bounded) on the runtime.
    void run_to_end(boost::asio::awaitable<void> body) {
        // Two coroutines are spawned: the body itself, and one that joins it and then fulfils the
        // promise. The test thread waits on the future, so a body that hangs becomes a failed
        // assertion after ten seconds.
        auto task = rt::spawn(runtime_.executor(), std::move(body));
        std::promise<void> done;
        auto joined = done.get_future();
        // The task and the promise come in as parameters, not captures: parameters move into the
        // coroutine frame, while captures would die with the lambda object as this function
        // returns.
        auto join = [](rt::Task<void> t, std::promise<void> p) -> boost::asio::awaitable<void> {
            auto j = t.join();
            (void)co_await std::move(j);
            p.set_value();
        };
        rt::spawn(runtime_.executor(), join(std::move(task), std::move(done)));
        // A failed assertion here returns from this helper alone; the calling test runs on.
        ASSERT_EQ(joined.wait_for(10s), std::future_status::ready) << "the task did not end";
    }
    std::vector<std::pair<std::string, json>> named(const std::string& name) {
        std::vector<std::pair<std::string, json>> out;
        for (auto& e : app_->events())
            if (e.first == name) out.push_back(e);
        return out;
    }

    // Declared before the event log, which holds a reference to it, so the runtime is built first
    // and destroyed after the fixture's own handle to the log.
    rt::Runtime runtime_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<EventLog> app_;
};

TEST_F(L2Tasks, PrintsGoOutInBatchesOfAtMost512InArrivalOrder) {
    // Room for 600 holds all 513 prints, so each send succeeds before a reader exists and the
    // whole backlog is waiting when the task starts.
    auto [tx, rx] = rt::channel<depthscope::TradeUpdate>(600);
    for (int i = 0; i < 513; ++i)
        ASSERT_EQ(tx.try_send({std::to_string(i), 1.0 + i, i, "Q"}), rt::TrySend::Sent);
    { auto gone = std::move(tx); }  // the stream ends once the queue is drained
    // Nothing is sent on this stop signal, so it is the closed channel that ends the task.
    auto [stop_tx, stop_rx] = rt::watch(false);
    run_to_end(app::l2_tasks::trades_background(app_, std::move(rx), stop_rx));
    // The first batch fills at 512; the 513th is still waiting for a tick when the stream ends.
    const auto batches = named("trades-batch");
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].second.size(), 512u);
    EXPECT_EQ(batches[0].second[0]["time"], "0");
    // Print i carries the text of i as its time, so index 511 showing "511" means the batch kept
    // the queue's order up to its last element.
    EXPECT_EQ(batches[0].second[511]["time"], "511");
    EXPECT_EQ(batches[0].second[511]["size"], 511.0);
}

// Two ways out of the waiting batch: a tick sends three prints although 512 are far off, and a
// stop discards what is waiting.
TEST_F(L2Tasks, ATickSendsWhatCameAndAShutdownDropsWhatIsLeft) {
    auto [tx, rx] = rt::channel<depthscope::TradeUpdate>(16);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = rt::spawn(runtime_.executor(), app::l2_tasks::trades_background(app_, std::move(rx), stop_rx));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send({"t", 1.0, 1, ""}), rt::TrySend::Sent);
    // The tick runs on its own clock, so the test polls for the batch, with five seconds as the
    // upper bound.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (named("trades-batch").empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(named("trades-batch").size(), 1u);
    EXPECT_EQ(named("trades-batch")[0].second.size(), 3u);
    // The watch changes without its value becoming true. The task has to look at the value,
    // because ending on a mere change would close the stream early and make the next send fail.
    stop_tx.send(false);  // not a stop
    // Keep this send and the stop next to each other: a tick falling between them would send the
    // print that the last check expects to be dropped.
    ASSERT_EQ(tx.try_send({"late", 1.0, 1, ""}), rt::TrySend::Sent);
    stop_tx.send(true);
    run_to_end([](rt::Task<void> t) -> boost::asio::awaitable<void> {
        auto j = t.join();
        (void)co_await std::move(j);
    }(std::move(task)));
    for (const auto& [name, payload] : app_->events()) EXPECT_EQ(payload.dump().find("late"), std::string::npos);
}

// The four updates build on one another in the same state. The first sets both values, the second
// changes VWAP to 12.5, the third changes nothing and the fourth raises the volume to 2000, which
// leaves 2000 and 12.5.
TEST_F(L2Tasks, OnlyPositiveVolumeAndVwapAreKept) {
    struct Case {
        depthscope::RtVolumeUpdate update;
        double total, vwap;
    };
    // NaN compares false with any number, so a "greater than zero" test turns it away without a
    // check of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {{{1000, 10.0}, 1000, 10.0},
                          {{0, 12.5}, 1000, 12.5},
                          {{nan, -1}, 1000, 12.5},
                          {{2000, 0}, 2000, 12.5}};
    auto [tx, rx] = rt::channel<depthscope::RtVolumeUpdate>(8);
    for (const Case& c : cases) ASSERT_EQ(tx.try_send(depthscope::RtVolumeUpdate(c.update)), rt::TrySend::Sent);
    { auto gone = std::move(tx); }
    auto [stop_tx, stop_rx] = rt::watch(false);
    run_to_end(app::l2_tasks::rtvolume_background(state_, std::move(rx), stop_rx));
    // The task has ended by now, so the lock is free and try_lock yields a guard; value() would
    // throw if something still held it.
    EXPECT_EQ(*state_->total_volume.try_lock().value(), 2000);
    EXPECT_EQ(*state_->vwap.try_lock().value(), 12.5);
    EXPECT_TRUE(app_->events().empty());
}

// Four items are queued and the third is empty. The task ends there, so the fourth, X, reaches
// neither the events nor the shared state, and D from the second item remains.
TEST_F(L2Tasks, CompanyInformationIsKeptAndAnItemWithoutDetailsEndsTheTask) {
    auto [tx, rx] = rt::channel<depthscope::ContractDetails>(4);
    ASSERT_EQ(tx.try_send(std::make_tuple(std::string("A"), std::string("B"), std::string("C"))), rt::TrySend::Sent);
    ASSERT_EQ(tx.try_send(std::make_tuple(std::string("D"), std::string("E"), std::string("F"))), rt::TrySend::Sent);
    ASSERT_EQ(tx.try_send(std::nullopt), rt::TrySend::Sent);
    ASSERT_EQ(tx.try_send(std::make_tuple(std::string("X"), std::string("Y"), std::string("Z"))), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    run_to_end(app::l2_tasks::info_background(app_, state_, std::move(rx), stop_rx));  // the sender is still alive
    const auto infos = named("company-info");
    // A count of three would mean the item behind the empty one had been handled too.
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].second.dump(), R"({"long_name":"D","industry":"E","category":"F"})");
    // The first dereference goes from the try_lock result to the guard, the second to the optional
    // it protects; both must hold something before the name is read.
    auto kept = state_->company_info.try_lock();
    ASSERT_TRUE(kept && **kept);
    EXPECT_EQ((**kept)->long_name, "D");
}

// Runs the same one-update stream with LULD switched off and on. The setting decides just the
// opening connected-true report; the update and the closing report come in both runs.
TEST_F(L2Tasks, LuldReportsItsStreamOnlyWhenEnabledAndAlwaysItsEnd) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        // The guard is a temporary that is released at the end of this statement, so the task
        // started below can lock the configuration.
        state_->config.try_lock().value()->l2.luld_enabled = enabled;
        // The log is shared by both rounds, so each round compares just the events from this index
        // on.
        auto log_before = app_->events().size();
        auto [tx, rx] = rt::channel<depthscope::LuldUpdate>(4);
        ASSERT_EQ(tx.try_send({11.0, 9.0}), rt::TrySend::Sent);
        { auto gone = std::move(tx); }
        auto [stop_tx, stop_rx] = rt::watch(false);
        run_to_end(app::l2_tasks::luld_background(app_, state_, "ABC", std::move(rx), stop_rx));
        auto all = app_->events();
        std::vector<std::string> seen;
        // Joining name and payload into one string lets a single vector comparison check the
        // events, their contents and their order.
        for (std::size_t i = log_before; i < all.size(); ++i) seen.push_back(all[i].first + all[i].second.dump());
        std::vector<std::string> expected;
        if (enabled) expected.push_back(R"(luld-connection-status{"connected":true})");
        expected.push_back(R"(luld-update{"symbol":"ABC","limit_up":11.0,"limit_down":9.0,"indicator":null})");
        expected.push_back(R"(luld-connection-status{"connected":false})");
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(*state_->luld_connected.try_lock().value());
    }
}

// Nine rows go in with the depth set to 2. Crossed and locked asks are hidden before the cut;
// cutting first would spend both levels on 9.95 and 10.00 and leave the ask side empty.
TEST_F(L2Tasks, TheLadderHidesAsksAtOrBelowTheBestBidAndIsCutToTheDepth) {
    *state_->l2_depth.try_lock().value() = 2;
    using depthscope::DepthOperation;
    using depthscope::DepthSide;
    auto [tx, rx] = rt::channel<depthscope::DepthUpdate>(32);
    const std::vector<depthscope::DepthUpdate> rows{
        {"Q", 10.00, 100, 0, DepthSide::Bid, DepthOperation::Insert},
        {"P", 9.99, 100, 1, DepthSide::Bid, DepthOperation::Insert},
        {"N", 9.98, 100, 2, DepthSide::Bid, DepthOperation::Insert},
        {"Z", 9.95, 10, 0, DepthSide::Ask, DepthOperation::Insert},   // crossed
        {"Z", 10.00, 10, 1, DepthSide::Ask, DepthOperation::Insert},  // locked
        {"Q", 10.01, 10, 2, DepthSide::Ask, DepthOperation::Insert},
        {"Q", 10.02, 10, 3, DepthSide::Ask, DepthOperation::Insert},
        {"Q", 10.03, 10, 4, DepthSide::Ask, DepthOperation::Insert},
        {"", 0, 0, 9, DepthSide::Ask, DepthOperation::Delete},  // no such row: counted all the same
    };
    for (const auto& r : rows) ASSERT_EQ(tx.try_send(depthscope::DepthUpdate(r)), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = rt::spawn(runtime_.executor(), app::l2_tasks::depth_background(app_, state_, std::move(rx), stop_rx));
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto done = [&] {
        auto d = named("depth-update");
        // Ladders sent before all rows are in show a partial book. The count of 9 includes the
        // delete that matched no row, so it marks the ladder built from the whole input.
        return !d.empty() && d.back().second["update_count"] == 9;
    };
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(done());
    const json ladder = named("depth-update").back().second;
    // Three bid prices went in; 9.98 is the one beyond the depth of 2.
    EXPECT_EQ(ladder["bids"].size(), 2u);
    EXPECT_EQ(ladder["asks"].dump(), R"([{"price":10.01,"total_size":10,"exchanges":[["Q",10]]},)"
                                     R"({"price":10.02,"total_size":10,"exchanges":[["Q",10]]}])");
    // The best ask and the spread come from the book before hiding: 9.95 - 10.00 = -0.05, although
    // the lowest ask shown is 10.01.
    EXPECT_EQ(ladder["best_ask"], 9.95);
    EXPECT_NEAR(ladder["spread"].get<double>(), -0.05, 1e-9);

    // The end of the stream ends the task with a connected-false report for the active symbol.
    *state_->active_symbol.try_lock().value() = "ABC";
    *state_->l2_connected.try_lock().value() = true;
    { auto gone = std::move(tx); }
    run_to_end([](rt::Task<void> t) -> boost::asio::awaitable<void> {
        auto j = t.join();
        (void)co_await std::move(j);
    }(std::move(task)));
    const auto status = named("l2-connection-status");
    // The log holds exactly one status, so the running task reported none before its stream ended.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].second.dump(), R"({"connected":false,"symbol":"ABC","protocol":null})");
    EXPECT_FALSE(*state_->l2_connected.try_lock().value());
}

}  // namespace
