// Shared fixture of the QUIC market-data client and tunnel tests: two threads
// driving one io_context, the fake server's CA trusted, log lines captured.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "support/capture_log.hpp"
#include "support/co_wait.hpp"
#include "support/io_run.hpp"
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mdtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using kxtest::CaptureSink;
using kxtest::LogLine;

inline const peers::Pki& pki() {
  static const peers::Pki p = peers::make_pki({"localhost"}, {"127.0.0.1", "::1"});
  return p;
}

using kxtest::require;
using kxtest::sleep_for;
using kxtest::wait_until;

inline std::vector<std::uint8_t> msgpack(const nlohmann::json& j) { return nlohmann::json::to_msgpack(j); }

class MdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    depthscope::quic_client::set_extra_trust_anchors({pki().ca_pem});
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    depthscope::quic_client::set_extra_trust_anchors({});
  }

  template <class F>
  void run(F body, std::chrono::seconds limit = 30s) {
    kxtest::run_on_two_threads(ctx_, std::move(body), limit);
  }

  std::shared_ptr<peers::MdServer> server(peers::MdServer::Options opt = {}) {
    return peers::MdServer::start(ctx_.get_executor(), pki(), std::move(opt));
  }

  asio::io_context ctx_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace mdtest
