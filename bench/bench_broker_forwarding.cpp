// The streaming loop's work for the broker's own depth and prints of the active symbol: one
// "depth-update" per ladder and one "trade-update" per print, JSON text included.
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// Takes the payload text and drops it.
class Sink final : public app::AppHandle {
public:
    // The runtime is held by reference and must outlive the sink. Both benchmarks declare it
    // first, so it is destroyed last.
    Sink(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    // Both emit functions add to the same counter, so bytes is the total whichever one the
    // forwarding code calls.
    void emit(std::string, std::string payload) override { bytes += payload.size(); }
    void emit_to(std::string, std::string, std::string payload) override { bytes += payload.size(); }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 1; }
    std::size_t bytes = 0;

private:
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
};

core::ev::Depth ladder(int levels) {
    core::ev::Depth d{"AAPL", {}, {}};
    for (int i = 0; i < levels; ++i) {
        d.bids.push_back({187.10 - 0.01 * i, 300 + i, {{"NSDQ", 200}, {"ARCA", 100 + i}}});
        d.asks.push_back({187.12 + 0.01 * i, 250 + i, {{"EDGX", 150}, {"BATS", 100 + i}}});
    }
    return d;
}

void BM_BrokerDepthForward(benchmark::State& bench) {
    rt::Runtime runtime{rt::Runtime::Options{2, {}}};
    auto state = std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults());
    *state->active_symbol.lock_blocking() = std::string("AAPL");
    Sink sink(runtime, state);
    // The event is built once, outside the loop, so the cost of making the ladder is not counted.
    const core::BrokerEvent event = ladder(static_cast<int>(bench.range(0)));
    for (auto _ : bench) app::trading_cmds::forward_market_data(event, *state, sink);
    bench.SetItemsProcessed(bench.iterations());
    // sink.bytes has already been added up over all iterations, so it is not multiplied by their
    // number.
    bench.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK(BM_BrokerDepthForward)->Arg(10)->Arg(50);

void BM_BrokerPrintForward(benchmark::State& bench) {
    rt::Runtime runtime{rt::Runtime::Options{2, {}}};
    auto state = std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults());
    *state->active_symbol.lock_blocking() = std::string("AAPL");
    Sink sink(runtime, state);
    // Carries the symbol that was made active above. One event serves all iterations, unchanged.
    const core::BrokerEvent event = core::ev::TimeAndSale{"AAPL", "NSDQ", 1700000000123, 187.11, 100};
    for (auto _ : bench) app::trading_cmds::forward_market_data(event, *state, sink);
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_BrokerPrintForward);

}  // namespace
