// The QUIC feed fixture of the feed benchmarks: the fake market-data server on a thread of its own
// and one subscribed client on loopback.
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
  Feed() : server_guard(asio::make_work_guard(server_ctx)) {
    spdlog::set_level(spdlog::level::err);
    const auto pki = peers::make_pki({"localhost"}, {"127.0.0.1"});
    depthscope::quic_client::set_extra_trust_anchors({pki.ca_pem});
    server_threads = threads_started_by([this] {
      server_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "feed-server");  // for profilers
        server_ctx.run();
      });
    });
    srv = peers::MdServer::start(server_ctx.get_executor(), pki);
    start(srv->url(), [](const std::string& url, rt::WatchReceiver<bool> rx) {
      return depthscope::quic_client::subscribe(url, "AAPL", "k", false, false, std::move(rx));
    });
  }
  ~Feed() {
    disconnect();
    srv->stop();
    finish();
    server_guard.reset();
    server_ctx.stop();
    server_thread.join();
  }

  // Each message behind its length, as a stream carries it.
  static std::vector<std::vector<std::uint8_t>> framed(const std::vector<std::vector<std::uint8_t>>& msgs) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& m : msgs) {
      const auto n = static_cast<std::uint32_t>(m.size());
      std::vector<std::uint8_t> f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      f.insert(f.end(), m.begin(), m.end());
      out.push_back(std::move(f));
    }
    return out;
  }

  // Framed messages, each on a stream of its own, handed to the server's thread in one go; the
  // server writes them as fast as the connection takes them.
  void send_frames(const std::vector<std::vector<std::uint8_t>>& frames) {
    asio::co_spawn(
        server_ctx,
        [this, &frames]() -> asio::awaitable<void> {
          co_await srv->send_raw_streams(frames);  // a failure shows as loss in the drain
        },
        asio::detached);
  }

  // The messages as datagrams, handed over in one go: whenever the server's send queue is full it
  // lets its thread turn once and offers again.
  void send_datagrams(const std::vector<std::vector<std::uint8_t>>& msgs) {
    asio::co_spawn(
        server_ctx,
        [this, &msgs]() -> asio::awaitable<void> {
          for (const auto& m : msgs) {
            while (!srv->send_datagram(m)) {
              if (!srv->session()) co_return;
              auto ex = co_await asio::this_coro::executor;
              co_await asio::post(ex, asio::use_awaitable);
            }
          }
        },
        asio::detached);
  }

  asio::io_context server_ctx;
  asio::executor_work_guard<asio::io_context::executor_type> server_guard;
  std::thread server_thread;
  std::shared_ptr<peers::MdServer> srv;
};

}  // namespace feedbench
