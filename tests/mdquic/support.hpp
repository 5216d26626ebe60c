// Shared fixture of the QUIC market-data client and tunnel tests: two threads
// driving one io_context, the fake server's CA trusted, log lines captured.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "support/io_run.hpp"
#include "support/md_capture.hpp"
#include "depthscope/quic_client.hpp"
#include "md_server.hpp"
#include "pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mdtest {

// The fake server's sends, failing the test with the reason when one fails.
inline asio::awaitable<void> frame(peers::MdServer& srv, std::span<const std::uint8_t> payload) {
  auto r = co_await srv.send_frame(payload);
  if (!r) throw std::runtime_error("frame not sent: " + r.error().message);
}
inline asio::awaitable<void> raw_stream(peers::MdServer& srv, std::span<const std::uint8_t> bytes) {
  auto r = co_await srv.send_raw_stream(bytes);
  if (!r) throw std::runtime_error("stream not sent: " + r.error().message);
}
inline void datagram(peers::MdServer& srv, std::span<const std::uint8_t> msg) {
  require(srv.send_datagram(msg), "datagram not sent");
}

class MdFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    depthscope::quic_client::set_extra_trust_anchors({pki().ca_pem});
  }
  void TearDown() override {
    depthscope::quic_client::set_extra_trust_anchors({});
    ClientFixture::TearDown();
  }

  std::shared_ptr<peers::MdServer> server(peers::MdServer::Options opt = {}) {
    return peers::MdServer::start(ctx_.get_executor(), pki(), std::move(opt));
  }
};

}  // namespace mdtest
