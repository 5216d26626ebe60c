// What the market-data client tests share: log records captured with their
// module names, a throwaway CA for loopback TLS, polling and message helpers.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"
#include "pki.hpp"
#include "runtime/channel.hpp"
#include "support/capture_log.hpp"
#include "support/co_wait.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mdtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kInfo = spdlog::level::info;
inline constexpr auto kWarn = spdlog::level::warn;
inline constexpr auto kDebug = spdlog::level::debug;
inline constexpr auto kError = spdlog::level::err;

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

inline nlohmann::json status_msg(std::uint64_t seq, const std::string& text) {
  return {{"seq", seq}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", text}};
}

inline nlohmann::json depth_msg(std::uint64_t seq, int position) {
  return {{"seq", seq},     {"type", "depth"}, {"symbol", "AAPL"}, {"position", position},
          {"operation", 0}, {"side", "ask"},   {"price", 10.0},    {"size", 1}};
}

inline depthscope::DepthUpdate row(std::string exch, double price, std::int64_t size, std::int32_t pos,
                                   depthscope::DepthSide side, depthscope::DepthOperation op) {
  depthscope::DepthUpdate u;
  u.exchange = std::move(exch);
  u.price = price;
  u.size = size;
  u.position = pos;
  u.side = side;
  u.operation = op;
  return u;
}

// The next item, or an error when nothing comes in a generous while.
template <class T>
asio::awaitable<T> next(rt::AsyncReceiver<T>& rx, const char* what) {
  auto r = co_await rx.receive_for(kxtest::kPatience);
  if (!r) throw std::runtime_error(std::string("nothing on ") + what);
  co_return std::move(*r);
}

// A client test: its log records captured at debug level, its body run on an
// io_context driven by two threads.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  template <class F>
  void run(F body, std::chrono::seconds limit = 90s) {
    kxtest::run_on_two_threads(ctx_, std::move(body), limit);
  }

  asio::io_context ctx_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace mdtest
