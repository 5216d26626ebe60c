// What the market-data client tests share: log records captured with their
// module names, a throwaway CA for loopback TLS, polling and message helpers.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"
#include "pki.hpp"
#include "runtime/channel.hpp"
#include "support/io_run.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mdtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kInfo = spdlog::level::info;
inline constexpr auto kWarn = spdlog::level::warn;
inline constexpr auto kDebug = spdlog::level::debug;
inline constexpr auto kError = spdlog::level::err;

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

// The next item, or an error when nothing comes within 5 s.
template <class T>
asio::awaitable<T> next(rt::AsyncReceiver<T>& rx, const char* what) {
  auto r = co_await rx.receive_for(5s);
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
  void run(F body, std::chrono::seconds limit = 30s) {
    kxtest::run_on_two_threads(ctx_, std::move(body), limit);
  }

  asio::io_context ctx_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace mdtest
