// One tick of the depth task that has something to send: the ladder of the book (aggregation,
// the crossed-ask filter, the cut), the order-flow metrics over it and the JSON of the event; and
// the rows per second the depth task itself applies from a channel that a source keeps full.
#include "app/l2_payloads.hpp"
#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "depthscope/subscription.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "depthscope/book.hpp"
#include "depthscope/metrics.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using depthscope::DepthOperation;
using depthscope::DepthSide;

// book_of picks with i % 5, so the list needs five names.
constexpr const char* kExchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};

// `rows` rows per side; every price level is quoted by two or three exchanges, as smart depth is.
depthscope::L2Book book_of(int rows) {
    depthscope::L2Book book("AAPL");
    for (int i = 0; i < rows; ++i) {
        // Integer division: rows 0 to 2 share bid 100.00 and ask 100.01, rows 3 to 5 share 99.99
        // and 100.02. So 50 rows make 17 price levels per side and 1000 rows make 334.
        const double step = 0.01 * (i / 3);
        const char* ex = kExchanges[i % 5];
        book.apply({ex, 100.00 - step, 100 + 7 * i, i, DepthSide::Bid, DepthOperation::Insert});
        book.apply({ex, 100.01 + step, 100 + 5 * i, i, DepthSide::Ask, DepthOperation::Insert});
    }
    return book;
}

void BM_DepthTick(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    depthscope::L2Book book = book_of(rows);
    depthscope::MetricsTracker tracker;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A row changes between ticks, so the metrics see a moving book.
        book.apply({"NSDQ", 100.00, 100 + static_cast<std::int64_t>(bytes % 97), 0, DepthSide::Bid,
                    DepthOperation::Update});
        app::DepthUpdatePayload p = app::l2_tasks::ladder_of(book, 30);
        // The metrics are computed from the payload's own ladders and must be stored in it before
        // the text is made, or the JSON would lack them.
        p.set_metrics(tracker.update(p.bids, p.asks, p.best_bid));
        const std::string text = app::payload_text(p.to_json());
        // The running total also drives the size of the next row change through bytes % 97, which
        // keeps that size between 100 and 196.
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());  // ticks
    // Counts the rows standing in the book at each tick, 100 for 50 per side, although only one of
    // them changes between ticks.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * rows,
                                                  benchmark::Counter::kIsRate);
    state.counters["json_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DepthTick)->ArgName("rows_per_side")->Arg(50)->Arg(1000);

class Silent final : public app::AppHandle {
public:
    Silent(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    void emit(std::string, std::string) override {}
    void emit_to(std::string, std::string, std::string) override {}
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

private:
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
};

// A source thread keeps the channel full while the depth task drains it for about a second; the
// rate is the book's own count of updates over the measured time.
void BM_DepthTaskRowsFromAFullChannel(benchmark::State& state) {
    for (auto _ : state) {
        rt::Runtime runtime;
        auto shared = std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults());
        auto handle = std::make_shared<Silent>(runtime, shared);
        auto [tx, rx] = rt::channel<depthscope::DepthUpdate>(depthscope::kDepthCapacity);
        auto [stop_tx, stop_rx] = rt::watch(false);
        std::atomic<bool> on{true};
        // The thread owns the sender but only refers to on, so it has to be joined before on goes
        // out of scope.
        std::thread source([&on, out = std::move(tx)]() mutable {
            for (std::int32_t i = 0; on.load(std::memory_order_relaxed);) {
                // Even i are bids and odd i are asks, so each side uses 25 of the 50 positions.
                // For i = 7 the row is an ask at position 7, price 100.08, size 100.
                const bool bid = i % 2 == 0;
                depthscope::DepthUpdate r{"NSDQ", bid ? 100.0 - 0.01 * (i % 50) : 100.01 + 0.01 * (i % 50), 100 + i % 7,
                                          i % 50, bid ? DepthSide::Bid : DepthSide::Ask, DepthOperation::Update};
                // The row may be moved from even if it was not sent, so it is built again on each
                // pass. i advances only after a successful send, so a full channel delays a row
                // but does not skip it.
                const auto sent = out.try_send(std::move(r));
                if (sent == rt::TrySend::Closed) return;
                if (sent == rt::TrySend::Sent) ++i;
                else std::this_thread::yield();
            }
        });
        auto task = rt::spawn(runtime.executor(), app::l2_tasks::depth_background(handle, shared, std::move(rx), stop_rx));
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The task is told to stop before the source is, so the channel does not run dry ahead of
        // the stop signal.
        stop_tx.send(true);
        on.store(false);
        source.join();
        while (!task.is_finished()) std::this_thread::yield();
        // Taken after the task has finished, so the time covers every row that update_count
        // includes, those applied during shutdown too.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::uint64_t applied = 0;
        // The finished task no longer competes for the lock. If it still could not be taken, the
        // rate would be reported as 0.
        if (auto book = shared->l2_book.try_lock()) applied = (*book)->update_count;
        state.SetIterationTime(secs);
        state.counters["rows/s"] = static_cast<double>(applied) / secs;
    }
}
BENCHMARK(BM_DepthTaskRowsFromAFullChannel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
