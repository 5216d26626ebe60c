// Shared fixture of the QUIC market-data client and tunnel tests: two threads
// driving one io_context, the fake server's CA trusted, log lines captured.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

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
#include <spdlog/sinks/base_sink.h>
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

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  // Lines at `level` whose text contains `part`.
  std::size_t count(spdlog::level::level_enum level, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += (l.level == level && l.text.find(part) != std::string::npos);
    return n;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

inline const peers::Pki& pki() {
  static const peers::Pki p = peers::make_pki({"localhost"}, {"127.0.0.1", "::1"});
  return p;
}

inline void require(bool cond, const std::string& what) {
  if (!cond) throw std::runtime_error(what);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls until pred holds; false after the limit.
template <class Pred>
asio::awaitable<bool> wait_until(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(2ms);
  }
  co_return true;
}

inline std::vector<std::uint8_t> msgpack(const nlohmann::json& j) { return nlohmann::json::to_msgpack(j); }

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
