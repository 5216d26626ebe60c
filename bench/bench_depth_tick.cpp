// One tick of the depth task that has something to send: the ladder of the book (aggregation,
// the crossed-ask filter, the cut), the order-flow metrics over it and the JSON of the event.
#include "app/l2_payloads.hpp"
#include "app/l2_tasks.hpp"
#include "depthscope/book.hpp"
#include "depthscope/metrics.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using depthscope::DepthOperation;
using depthscope::DepthSide;

constexpr const char* kExchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};

// `rows` rows per side; every price level is quoted by two or three exchanges, as smart depth is.
depthscope::L2Book book_of(int rows) {
    depthscope::L2Book book("AAPL");
    for (int i = 0; i < rows; ++i) {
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
        p.set_metrics(tracker.update(p.bids, p.asks, p.best_bid));
        const std::string text = app::payload_text(p.to_json());
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());  // ticks
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * rows,
                                                  benchmark::Counter::kIsRate);
    state.counters["json_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DepthTick)->ArgName("rows_per_side")->Arg(50)->Arg(1000);

}  // namespace
