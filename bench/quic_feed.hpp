// The QUIC feed fixture of the feed benchmarks: the fake market-data server and
// one subscribed client on loopback, two threads driving both.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "feed_support.hpp"
#include "depthscope/quic_client.hpp"
#include "md_server.hpp"
#include "pki.hpp"
#include "runtime/watch.hpp"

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

namespace feedbench {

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

  // Drains the depth channel until `want` rows came or nothing came for
  // `idle`; the time of the last row is the end of the run.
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

}  // namespace feedbench
