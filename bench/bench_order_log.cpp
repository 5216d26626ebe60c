// Order-log throughput: orders per second from log_orders through the writer thread to disk.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/order_logger.hpp"

namespace {

namespace fs = std::filesystem;

// The index makes each id unique: 0 gives "1000000", and the running counter in the benchmark
// carries on across batches, so 20 batches of 50 end at "1000999". The other fields are the same
// in each order.
core::types::Order sample_order(int i) {
    core::types::Order o;
    o.account = "ACC-1";
    o.order_id = std::to_string(1'000'000 + i);
    o.order_chain_id = o.order_id;
    o.version = 1;
    o.order_type = "LIMIT";
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.final_status = false;
    o.side = "BUY";
    o.tif = "DAY";
    o.issue_time = "2026-01-02T14:30:00Z";
    o.transaction_time = "2026-01-02T14:30:00Z";
    o.quantity = 100;
    o.limit_price = 187.25;
    o.filled_quantity = 0;
    return o;
}

// One iteration: a fresh logger, range(0) batches of range(1) orders queued, then the shutdown
// and the wait until every one of them is on disk.
void BM_OrderLogThroughput(benchmark::State& state) {
    const int batches = static_cast<int>(state.range(0));
    const int per_batch = static_cast<int>(state.range(1));
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "kx-bench-orders-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    // The orders are built before the timed loop, so creating them does not count towards the
    // logging time.
    std::vector<std::vector<core::types::Order>> payload(static_cast<std::size_t>(batches));
    int n = 0;
    for (auto& batch : payload)
        for (int i = 0; i < per_batch; ++i) batch.push_back(sample_order(n++));

    int run = 0;
    for (auto _ : state) {
        // Each iteration writes to its own file (orders-0.db, orders-1.db and so on), so no run
        // starts with rows left by the one before. Starting the logger is part of the timed work.
        auto logger = app::OrderLogger::start_at(dir / ("orders-" + std::to_string(run++) + ".db"));
        if (!logger) {
            state.SkipWithError(logger.error().c_str());
            break;
        }
        for (const auto& batch : payload) logger->log_orders("ACC-1", batch);
        if (!logger->shutdown_and_wait(std::chrono::minutes(5))) {
            state.SkipWithError("writer did not finish");
            break;
        }
    }
    // Both argument pairs count orders, not batches: {100, 1} is 100 items an iteration and {20,
    // 50} is 1000.
    state.SetItemsProcessed(state.iterations() * batches * per_batch);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_OrderLogThroughput)->Args({100, 1})->Args({20, 50})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
