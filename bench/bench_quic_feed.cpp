// Market data from the fake server over QUIC on loopback into the depth
// channel of a live client subscription: framed streams (reliable: every
// message must arrive) and datagrams sent flat out (loss reported).
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "feed_support.hpp"
#include "depthscope/quic_client.hpp"
#include "md_server.hpp"
#include "pki.hpp"
#include "runtime/watch.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using feedbench::Clock;
using feedbench::depth_messages;

// One server, one subscribed client, two threads driving both.
struct Feed {
  Feed() : guard(asio::make_work_guard(ctx)) {
    spdlog::set_level(spdlog::level::err);
    const auto pki = peers::make_pki({"localhost"}, {"127.0.0.1"});
    depthscope::quic_client::set_extra_trust_anchors({pki.ca_pem});
    srv = peers::MdServer::start(ctx.get_executor(), pki);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    auto [tx, rx] = rt::watch<bool>(false);
    stop.emplace(std::move(tx));
    std::promise<void> ready;
    const std::string url = srv->url();
    asio::co_spawn(
        asio::make_strand(ctx),
        [this, url, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          sub.emplace(co_await depthscope::quic_client::subscribe(url, "AAPL", "k", false, false, rx));
        },
        [&ready](std::exception_ptr) { ready.set_value(); });
    ready.get_future().wait();
    while (!sub->connected->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Feed() {
    stop->send(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    srv->stop();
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
  std::shared_ptr<peers::MdServer> srv;
  std::optional<rt::WatchSender<bool>> stop;
  std::optional<depthscope::L2Subscription> sub;
};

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
