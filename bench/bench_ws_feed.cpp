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
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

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

// The fake WebSocket server and one subscribed client.
struct Feed : feedbench::ClientRig {
  explicit Feed(bool tls) {
    spdlog::set_level(spdlog::level::err);
    depthscope::ws_client::set_extra_trust_anchors({pki().ca_pem});
    peers::MdWsServer::Options opt;
    if (tls) opt.tls = &pki();
    srv = std::make_unique<peers::MdWsServer>(opt);
    start(srv->url(), [](const std::string& url, rt::WatchReceiver<bool> rx) {
      return depthscope::ws_client::subscribe(url, "AAPL", "k", false, false, std::move(rx));
    });
  }
  ~Feed() { finish(); }  // the client goes before its server

  std::unique_ptr<peers::MdWsServer> srv;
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
