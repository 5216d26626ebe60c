// What the feed benchmarks share, so that every transport is measured alike: the same depth
// messages, as many per run, handed to a fake server that runs on a thread of its own; the same
// consumer, a timed drain of the client's depth channel on the client's two threads; and the same
// figures: messages per second, and the CPU the client's and the server's threads spent per message
// beside what decoding and applying a row costs alone.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "decode_apply.hpp"
#include "depthscope/book.hpp"
#include "depthscope/subscription.hpp"
#include "proc_stat.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace feedbench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Messages a feed benchmark carries per run, whatever the transport.
inline constexpr int kFeedMessages = 20000;

// Depth rows as the server writes them ("seq" and "type" first, then the fields in their order),
// numbered from `first_seq`.
inline std::vector<std::vector<std::uint8_t>> depth_messages(int n, std::int64_t first_seq = 1) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    nlohmann::ordered_json j = {{"seq", first_seq + i}, {"type", "depth"},     {"symbol", "AAPL"},
                                {"position", i % 20},   {"operation", 1},      {"side", "bid"},
                                {"price", 100.0 + i % 20 * 0.01}, {"size", 100 + i}, {"exchange", "NSDQ"}};
    out.push_back(nlohmann::ordered_json::to_msgpack(j));
  }
  return out;
}

// Some threads of this process, by id.
struct Threads {
  std::set<pid_t> ids;
  double cpu_seconds() const {
    double s = 0;
    for (pid_t t : ids) s += procstat::thread_cpu_seconds(t);
    return s;
  }
};

// The threads that `make()` starts (found as those that were not there before).
template <class Make>
Threads threads_started_by(Make make) {
  const auto before = procstat::threads_of(::getpid());
  make();
  Threads out;
  for (pid_t t : procstat::threads_of(::getpid()))
    if (!before.count(t)) out.ids.insert(t);
  return out;
}

// Drains the depth channel until `want` rows came or nothing came for
// `idle`; the time of the last row is the end of the run.
inline std::pair<int, Clock::time_point> drain(asio::io_context& ctx, rt::AsyncReceiver<depthscope::DepthUpdate>& depth,
                                               int want, std::chrono::milliseconds idle) {
  // Shared with the completion, which may still be inside set_value() when get() returns.
  auto done = std::make_shared<std::promise<std::pair<int, Clock::time_point>>>();
  auto result = done->get_future();
  asio::co_spawn(
      asio::make_strand(ctx),
      [&depth, want, idle]() -> asio::awaitable<std::pair<int, Clock::time_point>> {
        int got = 0;
        auto last = Clock::now();
        while (got < want) {
          auto r = co_await depth.receive_for(idle);
          if (!r) break;
          ++got;
          last = Clock::now();
        }
        co_return std::make_pair(got, last);
      },
      [done](std::exception_ptr, std::pair<int, Clock::time_point> r) { done->set_value(r); });
  return result.get();
}

// One subscribed client on two threads driving one io_context; a feed fixture adds its server,
// which runs on threads of its own (`server_threads`).
struct ClientRig {
  ClientRig() : guard(asio::make_work_guard(ctx)) {}
  ~ClientRig() { finish(); }

  // Starts the threads, subscribes with `subscribe(url, shutdown receiver)` (an awaitable of
  // the subscription) and waits until the client is connected.
  template <class Subscribe>
  void start(const std::string& url, Subscribe subscribe) {
    // A thread exists once its constructor returns, so nothing is waited for here: whatever this
    // frame shared with the threads would be gone while they still touched it.
    client_threads = threads_started_by([this] {
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([this] {
          ::pthread_setname_np(::pthread_self(), "feed-client");  // for profilers
          ctx.run();
        });
      }
    });
    if (client_threads.ids.size() != threads.size())
      throw std::runtime_error("feed bench: the client's threads were not found");
    auto [tx, rx] = rt::watch<bool>(false);
    stop.emplace(std::move(tx));
    // Shared with the completion, which may still be inside set_value() when the wait returns.
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    asio::co_spawn(
        asio::make_strand(ctx),
        [this, url, subscribe, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto starting = subscribe(url, rx);
          sub.emplace(co_await std::move(starting));
        },
        [ready](std::exception_ptr e) {
          if (e) {
            ready->set_exception(e);
          } else {
            ready->set_value();
          }
        });
    started.get();
    while (!sub->connected->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Tells the client to stop and waits until it has let go of its connection, so that its
  // server sees it leave.
  void disconnect() {
    if (!stop || !sub) return;
    stop->send(true);
    for (int i = 0; i < 2000 && sub->connected->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Tells the client to stop, then ends the threads.
  void finish() {
    if (threads.empty()) return;
    if (stop) stop->send(true);
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::pair<int, Clock::time_point> drain(int want, std::chrono::milliseconds idle) {
    return feedbench::drain(ctx, sub->depth, want, idle);
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  Threads client_threads;
  Threads server_threads;
  std::optional<rt::WatchSender<bool>> stop;
  std::optional<depthscope::L2Subscription> sub;
};

// One run's figures, summed over a benchmark's iterations and set as its counters.
struct Tally {
  std::int64_t offered = 0;
  std::int64_t delivered = 0;
  double client_cpu = 0;  // seconds
  double server_cpu = 0;

  // Runs `send` (which hands the messages to the server) and the drain of `want` rows; gives the
  // run's time, from the hand-over to the last row.
  template <class Send>
  double run(ClientRig& rig, int want, std::chrono::milliseconds idle, Send send) {
    const double c0 = rig.client_threads.cpu_seconds();
    const double s0 = rig.server_threads.cpu_seconds();
    const auto t0 = Clock::now();
    send();
    auto [got, last] = rig.drain(want, idle);
    client_cpu += rig.client_threads.cpu_seconds() - c0;
    server_cpu += rig.server_threads.cpu_seconds() - s0;
    offered += want;
    delivered += got;
    return std::chrono::duration<double>(last - t0).count();
  }

  // msgs_per_s: rows delivered per second of the runs; client_us and server_us: CPU per delivered
  // row of the client's threads (the drain included) and of the server's; alone_us: decoding and
  // applying one row alone on one thread; x_alone: the client's figure over that; loss_pct: rows
  // offered and never delivered.
  void report(benchmark::State& state, double alone_seconds) const {
    state.SetItemsProcessed(delivered);
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    const double n = delivered > 0 ? static_cast<double>(delivered) : 1.0;
    state.counters["client_us"] = 1e6 * client_cpu / n;
    state.counters["server_us"] = 1e6 * server_cpu / n;
    state.counters["alone_us"] = 1e6 * alone_seconds;
    state.counters["x_alone"] = alone_seconds > 0 ? client_cpu / n / alone_seconds : 0;
    state.counters["loss_pct"] =
        offered ? 100.0 * static_cast<double>(offered - delivered) / static_cast<double>(offered) : 0.0;
  }
};

// Decoding and applying the feed's rows alone, measured once per program.
inline double alone_seconds_per_row() {
  static const double alone = decodeapply::seconds_per_row(depth_messages(kFeedMessages));
  return alone;
}

// The iterations of a feed whose every message must arrive: `send()` hands the server `want`
// messages for each.
template <class Send>
void measure_reliable(benchmark::State& state, ClientRig& rig, int want, Send send) {
  const double alone = alone_seconds_per_row();
  Tally tally;
  for (auto _ : state) {
    const double secs = tally.run(rig, want, std::chrono::milliseconds(5000), send);
    if (tally.delivered != tally.offered) {
      state.SkipWithError("a message was lost");
      break;
    }
    state.SetIterationTime(secs);
  }
  tally.report(state, alone);
}

}  // namespace feedbench
