// What the feed benchmarks share: depth messages as the server sends them,
// and a timed drain of a client's depth channel.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "depthscope/book.hpp"
#include "depthscope/subscription.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace feedbench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Depth rows as the server sends them, numbered from `first_seq`.
inline std::vector<std::vector<std::uint8_t>> depth_messages(int n, std::int64_t first_seq = 1) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    nlohmann::json j = {{"seq", first_seq + i},    {"type", "depth"},  {"symbol", "AAPL"}, {"position", i % 20},
                        {"operation", 1},  {"side", "bid"},    {"price", 100.0 + i % 20 * 0.01},
                        {"size", 100 + i}, {"exchange", "NSDQ"}};
    out.push_back(nlohmann::json::to_msgpack(j));
  }
  return out;
}

// Drains the depth channel until `want` rows came or nothing came for
// `idle`; the time of the last row is the end of the run.
inline std::pair<int, Clock::time_point> drain(asio::io_context& ctx, rt::AsyncReceiver<depthscope::DepthUpdate>& depth,
                                               int want, std::chrono::milliseconds idle) {
  std::promise<std::pair<int, Clock::time_point>> done;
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
      [&done](std::exception_ptr, std::pair<int, Clock::time_point> r) { done.set_value(r); });
  return done.get_future().get();
}

// One subscribed client on two threads driving one io_context; a feed fixture adds its server.
struct ClientRig {
  ClientRig() : guard(asio::make_work_guard(ctx)) {}
  ~ClientRig() { finish(); }

  // Starts the threads, subscribes with `subscribe(url, shutdown receiver)` (an awaitable of
  // the subscription) and waits until the client is connected.
  template <class Subscribe>
  void start(const std::string& url, Subscribe subscribe) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    auto [tx, rx] = rt::watch<bool>(false);
    stop.emplace(std::move(tx));
    std::promise<void> ready;
    asio::co_spawn(
        asio::make_strand(ctx),
        [this, url, subscribe, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto starting = subscribe(url, rx);
          sub.emplace(co_await std::move(starting));
        },
        [&ready](std::exception_ptr) { ready.set_value(); });
    ready.get_future().wait();
    while (!sub->connected->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  std::optional<rt::WatchSender<bool>> stop;
  std::optional<depthscope::L2Subscription> sub;
};

}  // namespace feedbench
