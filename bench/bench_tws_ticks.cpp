// The direct TWS session's per-item work: RT Volume reports parsed into a figure and a trade,
// depth rows and tick-by-tick trades turned into records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "depthscope/ibkr.hpp"

namespace {

using namespace depthscope;

void BM_RtVolumeReport(benchmark::State& state) {
    std::vector<std::string> reports;
    // Built before the timed loop, so string formatting isn't measured. For i = 1 the report reads
    // 187.260000;101;1797286400037;1234568;187.4123;true.
    for (int i = 0; i < 64; ++i)
        reports.push_back(std::to_string(187.25 + i * 0.01) + ";" + std::to_string(100 + i) + ";" +
                          std::to_string(1797286400000LL + i * 37) + ";" + std::to_string(1234567 + i) +
                          ";187.4123;" + (i % 2 ? "true" : "false"));
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division and needs exactly 64 reports, a power of
        // two: 64 & 63 is 0 again.
        const auto& r = reports[i++ & 63];
        // Summed per report because lengths differ: "false" makes the even ones a byte longer.
        bytes += r.size();
        benchmark::DoNotOptimize(ibkr::parse_rt_volume(r));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RtVolumeReport);

void BM_DepthRow(benchmark::State& state) {
    std::vector<tws::DepthRow> rows;
    // Absent strings and a third field of 0 coincide, as both follow i % 3; i = 4 gives 4, "ARCA",
    // 1, 0, 187.29, 400.
    for (int i = 0; i < 64; ++i)
        rows.push_back(tws::DepthRow{i % 10, i % 3 ? std::optional<std::string>("ARCA") : std::nullopt, i % 3, i % 2,
                                     187.25 + i * 0.01, 100.0 * i, true});
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ibkr::depth_update(rows[i++ & 63]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthRow);

void BM_TickByTickTrade(benchmark::State& state) {
    tws::TickTrade t{1797286400, 187.5, 200, 0, "NASDAQ", ""};
    for (auto _ : state) {
        // Changes the input on each pass, so the conversion can't be computed once and reused.
        ++t.time;
        benchmark::DoNotOptimize(ibkr::trade_update(t));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickByTickTrade);

}  // namespace
