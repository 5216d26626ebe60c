// Market data from the fake server over a WebSocket on loopback (ws and wss)
// into the depth channel of a live client subscription; every message must
// arrive.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "feed_support.hpp"
#include "depthscope/ws_client.hpp"
#include "md_ws_server.hpp"
#include "pki.hpp"
#include "runtime/watch.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <future>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
using feedbench::Clock;
using feedbench::depth_messages;

const peers::Pki& pki() {
  static const peers::Pki p = peers::make_pki({"localhost"}, {"127.0.0.1"});
  return p;
}

// One server, one subscribed client on two threads.
struct Feed {
  explicit Feed(bool tls) : guard(asio::make_work_guard(ctx)) {
    spdlog::set_level(spdlog::level::err);
    depthscope::ws_client::set_extra_trust_anchors({pki().ca_pem});
    peers::MdWsServer::Options opt;
    if (tls) opt.tls = &pki();
    srv = std::make_unique<peers::MdWsServer>(opt);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    auto [tx, rx] = rt::watch<bool>(false);
    stop.emplace(std::move(tx));
    std::promise<void> ready;
    const std::string url = srv->url();
    asio::co_spawn(
        asio::make_strand(ctx),
        [this, url, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto starting = depthscope::ws_client::subscribe(url, "AAPL", "k", false, false, rx);
          sub.emplace(co_await std::move(starting));
        },
        [&ready](std::exception_ptr) { ready.set_value(); });
    ready.get_future().wait();
    while (!sub->connected->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Feed() {
    stop->send(true);
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  std::pair<int, Clock::time_point> drain(int want, std::chrono::milliseconds idle) {
    return feedbench::drain(ctx, sub->depth, want, idle);
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::unique_ptr<peers::MdWsServer> srv;
  std::optional<rt::WatchSender<bool>> stop;
  std::optional<depthscope::L2Subscription> sub;
};

Feed& feed(bool tls) {
  static Feed plain(false);
  static Feed secure(true);
  return tls ? secure : plain;
}

void BM_BinaryFramesToDepthChannel(benchmark::State& state) {
  auto& f = feed(state.range(0) != 0);
  const int n = static_cast<int>(state.range(1));
  const auto msgs = depth_messages(n);
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& m : msgs) f.srv->send_binary(m);
    auto [got, last] = f.drain(n, std::chrono::milliseconds(5000));
    if (got != n) state.SkipWithError("a message was lost");
    state.SetIterationTime(std::chrono::duration<double>(last - t0).count());
    total += got;
  }
  state.SetItemsProcessed(total);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BinaryFramesToDepthChannel)
    ->ArgNames({"tls", "msgs"})
    ->Args({0, 20000})
    ->Args({1, 20000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
