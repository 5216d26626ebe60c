// Market data from the fake server over QUIC on loopback into the depth
// channel of a live client subscription: framed streams (reliable: every
// message must arrive) and datagrams sent flat out (loss reported).
#include "quic_feed.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace feedbench;

Feed& feed() {
  static Feed f;
  return f;
}

void BM_FramedStreamsToDepthChannel(benchmark::State& state) {
  auto& f = feed();
  const int n = static_cast<int>(state.range(0));
  const auto msgs = depth_messages(n);
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    asio::co_spawn(
        f.ctx,
        [&f, &msgs]() -> asio::awaitable<void> {
          for (const auto& m : msgs) co_await f.srv->send_frame(m);
        },
        asio::detached);
    auto [got, last] = f.drain(n, std::chrono::milliseconds(5000));
    if (got != n) state.SkipWithError("a framed message was lost");
    state.SetIterationTime(std::chrono::duration<double>(last - t0).count());
    total += got;
  }
  state.SetItemsProcessed(total);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramedStreamsToDepthChannel)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The server offers datagrams as fast as its send queue takes them; what the
// client cannot keep up with is lost, and the loss is reported.
void BM_DatagramsToDepthChannel(benchmark::State& state) {
  auto& f = feed();
  const int n = static_cast<int>(state.range(0));
  const auto msgs = depth_messages(n);
  std::int64_t delivered = 0;
  std::int64_t offered = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    asio::co_spawn(
        f.ctx,
        [&f, &msgs]() -> asio::awaitable<void> {
          for (const auto& m : msgs) {
            while (!f.srv->send_datagram(m)) {
              auto ex = co_await asio::this_coro::executor;
              co_await asio::post(ex, asio::use_awaitable);
            }
          }
        },
        asio::detached);
    auto [got, last] = f.drain(n, std::chrono::milliseconds(300));
    state.SetIterationTime(std::chrono::duration<double>(last - t0).count());
    delivered += got;
    offered += n;
  }
  state.SetItemsProcessed(delivered);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["loss_pct"] = offered ? 100.0 * static_cast<double>(offered - delivered) / static_cast<double>(offered) : 0.0;
}
BENCHMARK(BM_DatagramsToDepthChannel)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
