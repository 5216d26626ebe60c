// Channel throughput: items per second from one or several producer tasks to one consumer
// task, on a runtime with two workers.

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <vector>

namespace {

namespace asio = boost::asio;

// The total for all producers together: four of them send 50,000 each.
constexpr std::int64_t kItems = 200'000;

// The sender is taken by value, so it lives in the coroutine's frame and is released when the
// producer is done.
asio::awaitable<void> produce(rt::AsyncSender<std::int64_t> tx, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) co_await tx.send(i);
}

// The loop tests whether a value arrived, not the value itself, so the item 0 does not end it. It
// ends once the channel is closed and drained.
asio::awaitable<std::int64_t> consume(rt::AsyncReceiver<std::int64_t> rx) {
  std::int64_t sum = 0;
  while (auto v = co_await rx.receive()) sum += *v;
  co_return sum;
}

asio::awaitable<std::int64_t> round(asio::any_io_executor ex, int producers, std::size_t capacity) {
  auto [tx, rx] = rt::channel<std::int64_t>(capacity);
  std::vector<rt::Task<void>> tasks;
  for (int p = 0; p < producers; ++p) tasks.push_back(rt::spawn(ex, produce(tx, kItems / producers)));
  { auto gone = std::move(tx); }
  // The local sender was dropped just above; while it lived the channel would stay open and the
  // consumer would never finish. The consumer must be running before the joins, since a full
  // channel holds the producers back.
  auto consumer = rt::spawn(ex, consume(std::move(rx)));
  for (auto& t : tasks) co_await t.join();
  auto sum = co_await consumer.join();
  // Real sums are never negative, so -1 marks a consumer that gave no result.
  co_return sum.value_or(-1);
}

void BM_ChannelThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  rt::Runtime runtime(rt::Runtime::Options{.workers = 2, .blocking = {}});
  for (auto _ : state) {
    auto f = asio::co_spawn(asio::make_strand(runtime.executor()), round(runtime.executor(), producers, capacity),
                            asio::use_future);
    benchmark::DoNotOptimize(f.get());
  }
  // Counts what was really sent: three producers would send 3 × 66,666 = 199,998 items.
  state.SetItemsProcessed(state.iterations() * (kItems / producers) * producers);
}

BENCHMARK(BM_ChannelThroughput)
    ->ArgNames({"producers", "capacity"})
    ->Args({1, 1000})
    ->Args({4, 1000})
    ->Args({1, 16})
    ->Args({4, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnboundedChannelThroughput(benchmark::State& state) {
  rt::Runtime runtime(rt::Runtime::Options{.workers = 2, .blocking = {}});
  for (auto _ : state) {
    auto [tx, rx] = rt::unbounded_channel<std::int64_t>();
    auto consumer = asio::co_spawn(asio::make_strand(runtime.executor()), consume(std::move(rx)), asio::use_future);
    // This send is not awaited, so the benchmark thread queues items as fast as it can while the
    // consumer drains them on a worker.
    for (std::int64_t i = 0; i < kItems; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    benchmark::DoNotOptimize(consumer.get());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_UnboundedChannelThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
