// A trading day in miniature: one QUIC connection carrying 1,000,000 framed
// depth messages from the fake server, each on a stream of its own, into the
// depth channel. Every 100,000 messages it prints the rate and the process's
// resident memory; the counters give the rate over the run and how much the
// memory grew after warm-up, which must stay within a few MiB.
#include "quic_feed.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

using namespace feedbench;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_FramedSoak(benchmark::State& state) {
  constexpr int kChunk = 100'000;
  constexpr int kChunks = 10;
  constexpr int kWarmChunks = 2;
  Feed f;
  for (auto _ : state) {
    double busy = 0;
    double warm_rss = 0;
    double end_rss = 0;
    std::int64_t total = 0;
    for (int c = 0; c < kChunks; ++c) {
      const auto msgs = depth_messages(kChunk, static_cast<std::int64_t>(c) * kChunk + 1);
      // Shared with the completion, which may still be inside set_value() when get() returns.
      auto sent = std::make_shared<std::promise<std::string>>();
      auto sent_result = sent->get_future();
      const auto t0 = Clock::now();
      asio::co_spawn(
          f.server_ctx,
          [&f, &msgs]() -> asio::awaitable<std::string> {
            for (const auto& m : msgs) {
              auto r = co_await f.srv->send_frame(m);
              if (!r) co_return r.error().message;
            }
            co_return std::string();
          },
          [sent](std::exception_ptr e, std::string failure) {
            sent->set_value(e ? std::string("sender threw") : std::move(failure));
          });
      auto [got, last] = f.drain(kChunk, std::chrono::milliseconds(5000));
      const auto failure = sent_result.get();
      if (!failure.empty() || got != kChunk) {
        state.SkipWithError(failure.empty() ? "a framed message was lost" : failure.c_str());
        return;
      }
      const double secs = std::chrono::duration<double>(last - t0).count();
      busy += secs;
      total += got;
      const double rss = resident_mib();
      if (c + 1 == kWarmChunks) warm_rss = rss;
      end_rss = rss;
      std::fprintf(stderr, "%9lld messages  %9.0f msgs/s  RSS %7.1f MiB\n", static_cast<long long>(total),
                   static_cast<double>(got) / secs, rss);
    }
    state.SetIterationTime(busy);
    state.SetItemsProcessed(total);
    state.counters["msgs_per_s"] = static_cast<double>(total) / busy;
    state.counters["rss_warm_mib"] = warm_rss;
    state.counters["rss_end_mib"] = end_rss;
    state.counters["rss_growth_mib"] = end_rss - warm_rss;
  }
}
BENCHMARK(BM_FramedSoak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
