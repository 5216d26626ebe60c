// The depth path: row changes into the book, and one display tick (aggregate both sides + metrics).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "depthscope/book.hpp"
#include "depthscope/metrics.hpp"

namespace {

using namespace depthscope;
const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "BYX"};

std::vector<DepthUpdate> updates(int rows, std::size_t count) {
    std::mt19937 rng(7);
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto pos = static_cast<std::int32_t>(rng() % static_cast<unsigned>(rows));
        const bool bid = rng() % 2;
        const auto r = rng() % 10;
        const auto op = r == 0 ? DepthOperation::Delete : (r < 3 ? DepthOperation::Insert : DepthOperation::Update);
        out.push_back(DepthUpdate{kExchanges[rng() % 8], (bid ? 189.25 - pos * 0.01 : 189.26 + pos * 0.01),
                                  static_cast<std::int64_t>(rng() % 5000 + 1), pos,
                                  bid ? DepthSide::Bid : DepthSide::Ask, op});
    }
    return out;
}

void BM_BookApply(benchmark::State& state) {
    const auto ups = updates(static_cast<int>(state.range(0)), 1 << 16);
    L2Book book("AAPL");
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply(ups[i++ & 0xffff]);
        benchmark::DoNotOptimize(book.update_count);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BookApply)->Arg(50)->Arg(1000);

L2Book full_book(int rows) {
    L2Book book("AAPL");
    std::mt19937 rng(11);
    for (int k = 0; k < rows; ++k) {
        // A few rows share a level, as several exchanges quote one price.
        const double off = (k / 3) * 0.01;
        book.bids.insert_or_assign(k, {kExchanges[k % 8], 189.25 - off, static_cast<std::int64_t>(rng() % 5000 + 1)});
        book.asks.insert_or_assign(k, {kExchanges[k % 8], 189.26 + off, static_cast<std::int64_t>(rng() % 5000 + 1)});
    }
    return book;
}

// What the depth task does on a tick with a changed book: the time per tick is the figure.
void BM_AggregateAndMetrics(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const L2Book book = full_book(rows);
    MetricsTracker metrics;
    const std::size_t depth = static_cast<std::size_t>(rows);
    for (auto _ : state) {
        auto bids = L2Book::aggregate(book.bids, depth, true);
        const double b = book.best_bid().value_or(0.0);
        auto asks = L2Book::aggregate(book.asks, std::numeric_limits<std::size_t>::max(), false);
        if (b > 0) std::erase_if(asks, [&](const AggregatedLevel& l) { return !(l.price > b); });
        if (asks.size() > depth) asks.resize(depth);
        auto snap = metrics.update(bids, asks, book.best_bid());
        benchmark::DoNotOptimize(snap);
        benchmark::DoNotOptimize(book.best_ask());
    }
    state.SetItemsProcessed(state.iterations() * 2 * rows);
}
BENCHMARK(BM_AggregateAndMetrics)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
