// The market-data tasks fed directly through their channels, with the real shared state and
// runtime; events are recorded as the shell would deliver them.
#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "state_runner.hpp"
#include "depthscope/subscription.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "support/patience.hpp"

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using depthscope::DepthOperation;
using depthscope::DepthSide;
using depthscope::DepthUpdate;
using depthscope::TradeUpdate;
namespace tasks = app::l2_tasks;

// The payload is parsed into ordered JSON, so dump() gives the keys back in the order the task
// wrote them. Many tests compare whole dumps, which makes key order part of what they check.
struct Event {
    std::string label;  // empty: every window
    std::string name;
    OJson payload;
};

// Stands in for the shell. Tasks emit from the runtime while the test thread reads and waits, so
// events_ is touched only under m_. There are no windows behind it: windows() gives null,
// window_count() gives 0 and exit() does nothing.
class TaskRecorder final : public app::AppHandle {
public:
    TaskRecorder(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    // An event for every window is stored with an empty label, which is how a test tells it from
    // one sent to "main". Parsing throws on malformed JSON, so a payload that is not valid JSON
    // never gets recorded.
    void emit(std::string event, std::string payload) override { add({"", std::move(event), OJson::parse(payload)}); }
    void emit_to(std::string label, std::string event, std::string payload) override {
        add({std::move(label), std::move(event), OJson::parse(payload)});
    }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

    // Returns a copy made under the lock, so a test can walk it while a task is still adding
    // events.
    std::vector<Event> events() {
        std::lock_guard lk(m_);
        return events_;
    }
    // Positions count within this name only: at(1) is the second event called `name`, whatever
    // came between. Tests that reuse the recorder for several cases take size() beforehand and use
    // it as the index of the next such event.
    std::vector<Event> named(const std::string& name) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits (bounded) until `done` holds for the events so far, checked at each event.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::milliseconds limit = kxtest::kPatience) {
        // `done` runs on the waiting thread with m_ held. It must look only at the vector it is
        // given: calling events() or named() from inside it would lock the same non-recursive
        // mutex again and hang.
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return done(events_); });
    }
    // Waits (bounded) until `n` events of that name have arrived.
    bool wait_for(const std::string& name, std::size_t n, std::chrono::milliseconds limit = kxtest::kPatience) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] {
            std::size_t k = 0;
            for (auto& e : events_) k += e.name == name;
            // At least n, not exactly n. A test that allows no surplus has to check the size of
            // named() afterwards.
            return k >= n;
        });
    }

private:
    void add(Event e) {
        {
            std::lock_guard lk(m_);
            events_.push_back(std::move(e));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex still held here. Every added event wakes the waiters, and each checks its own
        // condition again.
        cv_.notify_all();
    }
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

class MdTasks : public kx_test::RuntimeTest {
protected:
    MdTasks()
        : state_(std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults())),
          app_(std::make_shared<TaskRecorder>(runtime_, state_)) {}

    rt::Task<void> spawn(boost::asio::awaitable<void> body) { return rt::spawn(runtime_.executor(), std::move(body)); }

    // Declared before app_ because members are initialized in declaration order and the recorder
    // is built from state_. Swapping the two would hand it an empty pointer.
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<TaskRecorder> app_;
};

// A row as a source would send it. Only side, position, price and size have to be given; the
// exchange is "Q" and the operation an insert unless stated. Delete and Clear rows in these tests
// mostly pass zeros and an empty exchange for what they do not need.
DepthUpdate row(DepthSide side, std::int32_t pos, double price, std::int64_t size, std::string ex = "Q",
                DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{std::move(ex), price, size, pos, side, op};
}

// Each i gives a print that can be recognized later: trade(0) is "09:30:0", 10.0, size 1, no
// exchange; trade(1) is "09:30:1", 10.01, size 2, "Q". The number after the last colon is just i,
// so it runs past 59 and serves as a sequence number.
TradeUpdate trade(int i) { return TradeUpdate{"09:30:" + std::to_string(i), 10.0 + i / 100.0, i + 1, i % 2 ? "Q" : ""}; }

// ---- trades ----

TEST_F(MdTasks, FiveHundredThirteenTradesGiveAFullBatchAndOneOnTheTick) {
    // The channel has room for all 513 prints, and they are queued before the task starts. The
    // task therefore finds a full batch of 512 at once, and the 513th has to wait for the tick. tx
    // must stay alive until then, as the end of the stream would drop that last print.
    auto [tx, rx] = rt::channel<TradeUpdate>(1000);
    for (int i = 0; i < 513; ++i) ASSERT_EQ(tx.try_send(trade(i)), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = spawn(tasks::trades_background(app_, std::move(rx), stop_rx));
    ASSERT_TRUE(app_->wait_for("trades-batch", 2));
    auto batches = app_->named("trades-batch");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].label, "main");
    ASSERT_EQ(batches[0].payload.size(), 512u);
    ASSERT_EQ(batches[1].payload.size(), 1u);
    // Arrival order, oldest first; the size as a number with the source's value.
    EXPECT_EQ(batches[0].payload[0].dump(), R"({"time":"09:30:0","price":10.0,"size":1.0,"exchange":""})");
    EXPECT_EQ(batches[0].payload[511]["time"], "09:30:511");
    EXPECT_EQ(batches[1].payload[0]["time"], "09:30:512");
    EXPECT_EQ(batches[0].payload[1]["exchange"], "Q");
    stop_tx.send(true);
    EXPECT_TRUE(ended(task));
}

TEST_F(MdTasks, ThreeTradesGoOutTogetherOnTheNextTickAndEmptyTicksSendNothing) {
    auto [tx, rx] = rt::channel<TradeUpdate>(1000);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = spawn(tasks::trades_background(app_, std::move(rx), stop_rx));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(trade(i)), rt::TrySend::Sent);
    ASSERT_TRUE(app_->wait_for("trades-batch", 1));
    // Three ticks' time with nothing new: no batch is sent again.
    std::this_thread::sleep_for(350ms);
    stop_tx.send(false);  // a false value is no stop
    ASSERT_EQ(tx.try_send(trade(3)), rt::TrySend::Sent);
    ASSERT_TRUE(app_->wait_for("trades-batch", 2));
    auto batches = app_->named("trades-batch");
    // The exact count is what shows the idle ticks were silent: an empty batch sent during the
    // sleep would have made this three or more, and batches[1] would not hold trade 3.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].payload.size(), 3u);
    ASSERT_EQ(batches[1].payload.size(), 1u);
    EXPECT_EQ(batches[1].payload[0]["time"], "09:30:3");
    stop_tx.send(true);
    EXPECT_TRUE(ended(task));
}

// A source faster than the task (its sends wait for room in the channel) and one paced like a live
// feed: every print reaches the window once, in order, in batches of at most 512.
TEST_F(MdTasks, PrintsOfAFloodAndOfAPacedFeedArriveWholeAndInOrder) {
    struct Case {
        const char* what;
        int prints;
        int per_pause;  // prints sent between two pauses of 1 ms; 0: no pause
    };
    // The flood never pauses. The paced feed sleeps 1 ms after prints 0, 6, 12 and so on, 100
    // pauses for 600 prints, so its prints are spread over time instead of being queued at once.
    for (const auto& c : {Case{"flood", 5000, 0}, Case{"paced", 600, 6}}) {
        SCOPED_TRACE(c.what);
        // One recorder serves both cases, so the batches of the case before are counted here and
        // skipped below.
        const std::size_t before = app_->named("trades-batch").size();
        auto [tx, rx] = rt::channel<TradeUpdate>(depthscope::kTradesCapacity);
        auto [stop_tx, stop_rx] = rt::watch(false);
        auto task = spawn(tasks::trades_background(app_, std::move(rx), stop_rx));
        // The lambda captures nothing and takes its arguments by value. They are then kept in the
        // coroutine's own frame, which goes on running after this call has returned. A captured
        // reference would depend on the lambda object still being there.
        auto feed = [](rt::AsyncSender<TradeUpdate> out, int prints, int per_pause) -> boost::asio::awaitable<void> {
            for (int i = 0; i < prints; ++i) {
                EXPECT_TRUE(co_await out.send(trade(i)));
                if (per_pause && i % per_pause == 0) co_await rt::sleep(1ms);
            }
        };
        auto source = tx;  // the stream stays open: its end would drop what waits for the tick
        auto producer = spawn(feed(std::move(tx), c.prints, c.per_pause));
        std::vector<std::string> times;
        std::vector<std::size_t> sizes;
        ASSERT_TRUE(app_->wait_until([&](const std::vector<Event>& all) {
            // The condition is evaluated again at each event and goes through the whole record
            // every time, so both lists start empty. Without this the prints of earlier rounds
            // would be counted again.
            times.clear();
            sizes.clear();
            std::size_t seen = 0;
            for (const auto& e : all) {
                // `seen` goes up only for trade batches, because the name is tested first. With
                // before = 10, the first ten batches are passed over and the eleventh is the first
                // of this case.
                if (e.name != "trades-batch" || seen++ < before) continue;
                sizes.push_back(e.payload.size());
                for (const auto& p : e.payload) times.push_back(p["time"].get<std::string>());
            }
            return times.size() >= static_cast<std::size_t>(c.prints);
        }));
        // The wait ends at c.prints or more, so the exact size is checked as well. Together with
        // the comparison by position, a print that is lost, repeated or out of order fails the
        // test.
        ASSERT_EQ(times.size(), static_cast<std::size_t>(c.prints));
        for (int i = 0; i < c.prints; ++i) ASSERT_EQ(times[static_cast<std::size_t>(i)], trade(i).time);
        for (std::size_t n : sizes) EXPECT_LE(n, tasks::kTradesBatchMax);
        // A lower bound by integer division: 5000 / 512 asks for at least 9 batches and 600 / 512
        // for at least 1. The upper number is left open, since ticks may send smaller batches at
        // any time.
        EXPECT_GE(sizes.size(), static_cast<std::size_t>(c.prints) / tasks::kTradesBatchMax);
        stop_tx.send(true);
        EXPECT_TRUE(ended(task));
        EXPECT_TRUE(ended(producer));
    }
}

// What waits for the next tick is dropped when the session stops or the stream ends first.
TEST_F(MdTasks, TradesPendingAtShutdownOrStreamEndAreNeverSent) {
    struct Case {
        const char* what;
        int trades;
        bool stop;                     // a shutdown before the task starts; else the stream has ended
        std::vector<std::size_t> sent; // batch sizes
    };
    // With the stop already set, three queued prints give no batch at all. With the stream ended,
    // 513 prints still give the full batch of 512, which does not wait for a tick, and the one
    // left over is dropped.
    const std::vector<Case> cases{{"shutdown", 3, true, {}}, {"stream end", 513, false, {512}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = app_->events().size();
        auto [stop_tx, stop_rx] = rt::watch(false);
        auto [tx, rx] = rt::channel<TradeUpdate>(1000);
        for (int i = 0; i < c.trades; ++i) ASSERT_EQ(tx.try_send(trade(i)), rt::TrySend::Sent);
        if (c.stop) {
            stop_tx.send(true);  // the source is still there
        } else {
            // Moving the sender into a local of this block destroys it at the closing brace. The
            // stream has then ended before the task starts, while the prints already queued can
            // still be read.
            auto gone = std::move(tx);
        }
        auto task = spawn(tasks::trades_background(app_, std::move(rx), stop_rx));
        EXPECT_TRUE(ended(task));
        const auto all = app_->events();
        std::vector<std::size_t> sent;
        for (std::size_t i = before; i < all.size(); ++i) {
            // `before` counts events of every name, so anything the task emits besides batches
            // would show up here.
            EXPECT_EQ(all[i].name, "trades-batch");
            sent.push_back(all[i].payload.size());
        }
        EXPECT_EQ(sent, c.sent);
        if (!sent.empty()) {
            // The batch ends with trade 511, so the print that was dropped is the newest one,
            // trade 512.
            EXPECT_EQ(all[before].payload[511]["time"], "09:30:511");
        }
    }
}

// ---- depth ----

// n = 2: bids grouped by price to 0.0001 and cut; asks at or below the best bid left out before
// the cut, while best ask and spread still show the crossed book.
TEST_F(MdTasks, DepthTickSendsTheAggregatedCutLadderOfTheBook) {
    // Set before the task starts, so that the first ladder is already cut to 2 levels a side.
    put<std::uint64_t>(state_->l2_depth, 2);
    put(state_->total_volume, 5000.0);
    put(state_->vwap, 10.5);
    auto [tx, rx] = rt::channel<DepthUpdate>(1000);
    const std::vector<DepthUpdate> rows{
        row(DepthSide::Bid, 0, 10.0, 100, "Q"),    row(DepthSide::Bid, 1, 10.00004, 50, "P"),
        row(DepthSide::Bid, 2, 9.99, 10),          row(DepthSide::Bid, 3, 9.98, 10),
        row(DepthSide::Ask, 0, 9.995, 70, "Z"),    row(DepthSide::Ask, 1, 10.03, 30),
        row(DepthSide::Ask, 2, 10.01, 10),         row(DepthSide::Ask, 3, 10.02, 20),
        row(DepthSide::Bid, 3, 0, 0, "", DepthOperation::Delete),
    };
    for (const auto& r : rows) ASSERT_EQ(tx.try_send(DepthUpdate(r)), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = spawn(tasks::depth_background(app_, state_, std::move(rx), stop_rx));
    ASSERT_TRUE(app_->wait_for("depth-update", 1));
    auto first = app_->named("depth-update").at(0);
    EXPECT_EQ(first.label, "main");
    const OJson& p = first.payload;
    // 10.0 and 10.00004 round to the same 0.0001 step, so 100 and 50 become one level of 150 with
    // both exchanges listed. The bid at 9.98 was deleted by the last row, which leaves 9.99 as the
    // second level.
    EXPECT_EQ(p["bids"].dump(),
              R"([{"price":10.0,"total_size":150,"exchanges":[["Q",100],["P",50]]},)"
              R"({"price":9.99,"total_size":10,"exchanges":[["Q",10]]}])");
    // Asks arrive as 9.995, 10.03, 10.01, 10.02. The first is not above the best bid and goes; the
    // others are sorted by price and cut to two. Cutting before filtering would have left only
    // 10.01.
    EXPECT_EQ(p["asks"].dump(),
              R"([{"price":10.01,"total_size":10,"exchanges":[["Q",10]]},)"
              R"({"price":10.02,"total_size":20,"exchanges":[["Q",20]]}])");
    // Best bid and best ask come from the rows themselves, not from the grouped and filtered
    // ladder. The spread is therefore 9.995 - 10.00004, about -0.005.
    EXPECT_DOUBLE_EQ(p["best_bid"].get<double>(), 10.00004);
    EXPECT_DOUBLE_EQ(p["best_ask"].get<double>(), 9.995);
    EXPECT_LT(p["spread"].get<double>(), 0.0);
    EXPECT_EQ(p["update_count"], 9);
    EXPECT_EQ(p["total_volume"], 5000.0);
    EXPECT_EQ(p["vwap"], 10.5);
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    // Pins the number of top-level keys, so a field added to or removed from the payload fails
    // here.
    EXPECT_EQ(keys.size(), 15u);

    // A re-render request with a new depth: the same book cut to 3 levels, the same count.
    put<std::uint64_t>(state_->l2_depth, 3);
    // No row arrives at this point, so the flag alone brings the next ladder. The new depth is
    // stored first; the other way round, a tick in between could use up the request with the old
    // depth.
    state_->depth_dirty.store(true);
    ASSERT_TRUE(app_->wait_for("depth-update", 2));
    auto second = app_->named("depth-update").at(1).payload;
    EXPECT_EQ(second["bids"].size(), 2u);  // only two bid price levels are left
    EXPECT_EQ(second["asks"].size(), 3u);
    EXPECT_EQ(second["update_count"], 9);
    // Read as soon as the second ladder has been seen, which relies on the task taking the flag
    // down before it emits.
    EXPECT_FALSE(state_->depth_dirty.load());

    // A false shutdown value keeps the task; a Delete of a row never filled still counts.
    stop_tx.send(false);
    ASSERT_EQ(tx.try_send(row(DepthSide::Ask, 40, 0, 0, "", DepthOperation::Delete)), rt::TrySend::Sent);
    ASSERT_TRUE(app_->wait_for("depth-update", 3));
    EXPECT_EQ(app_->named("depth-update").at(2).payload["update_count"], 10);
    stop_tx.send(true);
    EXPECT_TRUE(ended(task));
    // Stopping through the shutdown channel is silent. Only the end of the stream reports the
    // session down, as a later test shows.
    EXPECT_EQ(app_->named("l2-connection-status").size(), 0u);
}

TEST_F(MdTasks, EmptyAndOneSidedBooks) {
    struct Case {
        std::vector<DepthUpdate> rows;
        // Searched for as plain text in the dump, so these four keys must stay next to each other
        // and in this order.
        const char* tail;  // the payload from "spread" to "update_count"
        std::size_t asks;  // ladder rows
    };
    const std::vector<Case> cases{
        {{row(DepthSide::Bid, 0, 10.0, 5, "", DepthOperation::Delete)},
         R"("spread":null,"best_bid":null,"best_ask":null,"update_count":1)", 0},
        {{row(DepthSide::Bid, 0, 10.0, 5)}, R"("spread":null,"best_bid":10.0,"best_ask":null,"update_count":1)", 0},
        // No bid: nothing is filtered from the asks.
        {{row(DepthSide::Ask, 0, 0.5, 5), row(DepthSide::Ask, 1, -1.0, 5)},
         R"("spread":null,"best_bid":null,"best_ask":-1.0,"update_count":2)", 2},
        // A locked book: the ask at the best bid leaves the ladder, not the best ask.
        {{row(DepthSide::Bid, 0, 10.0, 5), row(DepthSide::Ask, 0, 10.0, 5), row(DepthSide::Ask, 1, 10.01, 5)},
         R"("spread":0.0,"best_bid":10.0,"best_ask":10.0,"update_count":3)", 1},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = rt::channel<DepthUpdate>(1000);
        for (const auto& r : c.rows) ASSERT_EQ(tx.try_send(DepthUpdate(r)), rt::TrySend::Sent);
        // The state is shared by all cases. A new book keeps the rows of the case before out of
        // this one, and it has to be in place before the task starts reading.
        put(state_->l2_book, depthscope::L2Book("AAPL"));
        const std::size_t before = app_->named("depth-update").size();
        auto [stop_tx, stop_rx] = rt::watch(false);
        auto task = spawn(tasks::depth_background(app_, state_, std::move(rx), stop_rx));
        ASSERT_TRUE(app_->wait_for("depth-update", before + 1));
        const std::string text = app_->named("depth-update").at(before).payload.dump();
        EXPECT_NE(text.find(c.tail), std::string::npos) << text;
        EXPECT_EQ(app_->named("depth-update").at(before).payload["asks"].size(), c.asks) << text;
        stop_tx.send(true);
        EXPECT_TRUE(ended(task));
    }
}

// The rows of an earlier connection leave the book when the source starts afresh.
TEST_F(MdTasks, ClearFromTheSourceEmptiesTheBookBeforeTheNewRows) {
    auto [tx, rx] = rt::channel<DepthUpdate>(1000);
    for (const auto& r : {row(DepthSide::Bid, 0, 10.0, 100), row(DepthSide::Bid, 5, 9.0, 100),
                          row(DepthSide::Ask, 3, 11.0, 100),
                          row(DepthSide::Bid, 0, 0, 0, "", DepthOperation::Clear), row(DepthSide::Bid, 0, 9.5, 7)})
        ASSERT_EQ(tx.try_send(DepthUpdate(r)), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = spawn(tasks::depth_background(app_, state_, std::move(rx), stop_rx));
    ASSERT_TRUE(app_->wait_for("depth-update", 1));
    const OJson p = app_->named("depth-update").at(0).payload;
    EXPECT_EQ(p["bids"].dump(), R"([{"price":9.5,"total_size":7,"exchanges":[["Q",7]]}])");
    EXPECT_EQ(p["asks"].dump(), "[]");
    // The two bids and the ask before the Clear, the Clear itself and the new bid make five.
    // Clearing empties the book but does not restart the count, and counts as an update itself.
    EXPECT_EQ(p["update_count"], 5);
    stop_tx.send(true);
    EXPECT_TRUE(ended(task));
}

TEST_F(MdTasks, EndOfTheDepthStreamReportsTheSessionDown) {
    put(state_->active_symbol, std::optional<std::string>("AAPL"));
    put(state_->l2_connected, true);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto [tx, rx] = rt::channel<DepthUpdate>(1000);
    ASSERT_EQ(tx.try_send(row(DepthSide::Bid, 0, 10.0, 1)), rt::TrySend::Sent);
    { auto gone = std::move(tx); }  // the source has released its end before the task starts
    auto task = spawn(tasks::depth_background(app_, state_, std::move(rx), stop_rx));
    EXPECT_TRUE(ended(task));
    // The task itself takes the connected flag down; nobody has asked for a disconnect here.
    EXPECT_FALSE(get(state_->l2_connected));
    auto status = app_->named("l2-connection-status");
    ASSERT_EQ(status.size(), 1u);
    // The status goes to every window, unlike the ladders, which go to "main".
    EXPECT_EQ(status[0].label, "");
    EXPECT_EQ(status[0].payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
    // The one queued row was still waiting for its tick when the stream ended, so no ladder is
    // sent for it.
    EXPECT_TRUE(app_->named("depth-update").empty());
}

// A source that keeps the channel full must not hold the ladder back: the tick still comes.
TEST_F(MdTasks, AFloodOfRowsKeepsTheTickRate) {
    auto [tx, rx] = rt::channel<DepthUpdate>(depthscope::kDepthCapacity);
    auto [stop_tx, stop_rx] = rt::watch(false);
    // Only tells the thread when to stop and guards no other data, so relaxed loads are enough.
    std::atomic<bool> flooding{true};
    // A source faster than the task: the channel is never empty while it runs.
    std::thread source([&flooding, out = std::move(tx)]() mutable {
        for (std::int32_t i = 0; flooding.load(std::memory_order_relaxed);) {
            // Odd i gives bids and even i gives asks, moving away from 10.0 with the position: i =
            // 3 is a bid at position 3 for 9.97, i = 4 an ask at position 4 for 10.04. Positions
            // stay below 50, so the flood keeps rewriting the same rows and the book does not grow
            // without end.
            DepthUpdate r = row(i % 2 ? DepthSide::Bid : DepthSide::Ask, i % 50, 10.0 + (i % 2 ? -0.01 : 0.01) * (i % 50), 100);
            switch (out.try_send(std::move(r))) {
                case rt::TrySend::Sent:
                    // i moves on only when the row was taken. After Full the loop builds the same
                    // row again, since the last one was given to try_send as an rvalue.
                    ++i;
                    break;
                case rt::TrySend::Full:
                    std::this_thread::yield();
                    break;
                case rt::TrySend::Closed:
                    return;
            }
        }
    });
    auto task = spawn(tasks::depth_background(app_, state_, std::move(rx), stop_rx));
    // A full channel never starves the ladders: they keep coming while the flood goes on.
    const bool kept_up = app_->wait_for("depth-update", 5);
    // The stop is sent while the flood is still on, so this also checks that a busy channel does
    // not keep the task from seeing its shutdown.
    stop_tx.send(true);
    EXPECT_TRUE(ended(task));
    flooding.store(false);
    source.join();
    EXPECT_TRUE(kept_up) << app_->named("depth-update").size() << " ladders during the flood";
}

// ---- RT volume, company information, status, LULD ----

TEST_F(MdTasks, OnlyPositiveVolumeAndVwapAreStored) {
    struct Case {
        depthscope::RtVolumeUpdate update;
        double volume, vwap;  // stored after it, in sequence
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Volume and vwap are judged separately, and each case builds on the values left by the one
    // before. {0, 12.5} keeps the volume at 1000 but takes the vwap; {2000, -1} does the reverse.
    // NaN fails any "greater than zero" comparison, so it changes nothing.
    const std::vector<Case> cases{{{1000, 10.0}, 1000, 10.0},
                                  {{0, 12.5}, 1000, 12.5},
                                  {{2000, -1}, 2000, 12.5},
                                  {{nan, nan}, 2000, 12.5},
                                  {{-5, 0}, 2000, 12.5}};
    for (const auto& c : cases) {
        auto [stop_tx, stop_rx] = rt::watch(false);
        // The channel lives only inside this lambda, and its sender is gone before the task
        // starts. The task handles the one queued update and ends by itself, so once it has ended
        // the stored values are final and no waiting is needed.
        rt::Task<void> task = [&] {
            auto [tx, rx] = rt::channel<depthscope::RtVolumeUpdate>(200);
            EXPECT_EQ(tx.try_send(depthscope::RtVolumeUpdate(c.update)), rt::TrySend::Sent);
            { auto gone = std::move(tx); }
            return spawn(tasks::rtvolume_background(state_, std::move(rx), stop_rx));
        }();
        EXPECT_TRUE(ended(task));
        EXPECT_EQ(get(state_->total_volume), c.volume) << c.update.total_volume;
        EXPECT_EQ(get(state_->vwap), c.vwap) << c.update.vwap;
    }
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(MdTasks, CompanyInfoIsKeptAndAnnouncedUntilAnItemWithoutDetails) {
    auto [tx, rx] = rt::channel<depthscope::ContractDetails>(4);
    ASSERT_EQ(tx.try_send(std::make_tuple(std::string("Apple Inc"), std::string("Tech"), std::string("Computers"))),
              rt::TrySend::Sent);
    ASSERT_EQ(tx.try_send(std::make_tuple(std::string("Apple \"Inc\""), std::string("Tech"), std::string("Phones"))),
              rt::TrySend::Sent);
    // An item without details ends the task although the sender is still open and no stop was
    // sent. The item queued behind it is not read, which is why only two announcements are
    // expected.
    ASSERT_EQ(tx.try_send(depthscope::ContractDetails()), rt::TrySend::Sent);
    ASSERT_EQ(tx.try_send(std::make_tuple(std::string("never"), std::string(""), std::string(""))), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = spawn(tasks::info_background(app_, state_, std::move(rx), stop_rx));
    EXPECT_TRUE(ended(task));
    auto info = app_->named("company-info");
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].payload.dump(), R"({"long_name":"Apple \"Inc\"","industry":"Tech","category":"Phones"})");
    auto kept = get(state_->company_info);
    ASSERT_TRUE(kept.has_value());
    // The state holds the last details announced; the empty item does not wipe them.
    EXPECT_EQ(kept->category, "Phones");
}

TEST_F(MdTasks, StatusTextsArePassedOnUnchanged) {
    auto [tx, rx] = rt::channel<std::string>(16);
    // Quotes, backslash, tab and non-ASCII characters have to survive being written as JSON and
    // parsed again. The empty text counts too: the wait below asks for three events, so leaving it
    // out would fail.
    const std::vector<std::string> texts{"Depth limited to 10 rows", "quote \" backslash \\ tab \t é ✓", ""};
    for (const auto& t : texts) ASSERT_EQ(tx.try_send(std::string(t)), rt::TrySend::Sent);
    auto [stop_tx, stop_rx] = rt::watch(false);
    auto task = spawn(tasks::status_background(app_, std::move(rx), stop_rx));
    ASSERT_TRUE(app_->wait_for("depth-status", texts.size()));
    auto got = app_->named("depth-status");
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i].payload.get<std::string>(), texts[i]);
    stop_tx.send(true);
    EXPECT_TRUE(ended(task));
}

TEST_F(MdTasks, LuldReportsItsStreamAndForwardsBands) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        auto events_before = app_->events().size();
        auto cfg = get(state_->config);
        cfg.l2.luld_enabled = enabled;
        // The setting is stored before the task is spawned, so the task sees it from its first
        // step.
        put(state_->config, cfg);
        auto [stop_tx, stop_rx] = rt::watch(false);
        rt::Task<void> task = [&] {
            auto [tx, rx] = rt::channel<depthscope::LuldUpdate>(50);
            EXPECT_EQ(tx.try_send(depthscope::LuldUpdate{110.5, 90.25}), rt::TrySend::Sent);
            { auto gone = std::move(tx); }
            return spawn(tasks::luld_background(app_, state_, "AAPL", std::move(rx), stop_rx));
        }();
        EXPECT_TRUE(ended(task));
        auto all = app_->events();
        std::vector<std::string> seen;
        for (std::size_t i = events_before; i < all.size(); ++i) seen.push_back(all[i].name + " " + all[i].payload.dump());
        std::vector<std::string> want;
        // The setting decides only whether the start is announced. The band is forwarded and the
        // end of the stream is reported either way, so with the setting off a "connected": false
        // comes without a "connected": true before it.
        if (enabled) want.push_back(R"(luld-connection-status {"connected":true})");
        want.push_back(R"(luld-update {"symbol":"AAPL","limit_up":110.5,"limit_down":90.25,"indicator":null})");
        want.push_back(R"(luld-connection-status {"connected":false})");
        EXPECT_EQ(seen, want);
        EXPECT_FALSE(get(state_->luld_connected));
    }
}

}  // namespace
