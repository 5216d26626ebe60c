// Market data from the fake server over a WebSocket on loopback (ws and wss)
// into the depth channel of a live client subscription; every message must
// arrive. The server, the messages, the drain and the figures are those of
// the QUIC feed benchmark (feed_support.hpp).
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
using namespace feedbench;

const peers::Pki& pki() {
  static const peers::Pki p = peers::make_pki({"localhost"}, {"127.0.0.1"});
  return p;
}

// The fake WebSocket server (on its own thread) and one subscribed client.
struct Feed : ClientRig {
  explicit Feed(bool tls) {
    spdlog::set_level(spdlog::level::err);
    depthscope::ws_client::set_extra_trust_anchors({pki().ca_pem});
    peers::MdWsServer::Options opt;
    if (tls) opt.tls = &pki();
    server_threads = threads_started_by([&] { srv = std::make_unique<peers::MdWsServer>(opt); });
    start(srv->url(), [](const std::string& url, rt::WatchReceiver<bool> rx) {
      return depthscope::ws_client::subscribe(url, "AAPL", "k", false, false, std::move(rx));
    });
  }
  ~Feed() {
    disconnect();
    finish();  // the client goes before its server
  }

  // The messages, each in a binary frame, handed to the server's thread in one go; the server
  // writes them as fast as the connection takes them.
  void send_frames(std::string wire) { srv->send_wire(std::move(wire)); }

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
  std::string wire;  // framed once, as a server keeps its frames
  for (const auto& m : depth_messages(n)) wire += peers::MdWsServer::binary_frame(m);
  measure_reliable(state, f, n, [&] { f.send_frames(wire); });
}
BENCHMARK(BM_BinaryFramesToDepthChannel)
    ->ArgNames({"tls", "msgs"})
    ->Args({0, kFeedMessages})
    ->Args({1, kFeedMessages})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
