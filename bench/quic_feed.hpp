// The QUIC feed fixture of the feed benchmarks: the fake market-data server and
// one subscribed client on loopback, two threads driving both.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "feed_support.hpp"
#include "depthscope/quic_client.hpp"
#include "md_server.hpp"
#include "pki.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <thread>

namespace feedbench {

// The fake QUIC server and one subscribed client.
struct Feed : ClientRig {
  Feed() {
    spdlog::set_level(spdlog::level::err);
    const auto pki = peers::make_pki({"localhost"}, {"127.0.0.1"});
    depthscope::quic_client::set_extra_trust_anchors({pki.ca_pem});
    srv = peers::MdServer::start(ctx.get_executor(), pki);
    start(srv->url(), [](const std::string& url, rt::WatchReceiver<bool> rx) {
      return depthscope::quic_client::subscribe(url, "AAPL", "k", false, false, std::move(rx));
    });
  }
  ~Feed() {
    stop->send(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    srv->stop();
    finish();
  }

  std::shared_ptr<peers::MdServer> srv;
};

}  // namespace feedbench
