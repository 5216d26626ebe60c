// What the feed benchmarks share: depth messages as the server sends them,
// and a timed drain of a client's depth channel.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "depthscope/book.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <utility>
#include <vector>

namespace feedbench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline std::vector<std::vector<std::uint8_t>> depth_messages(int n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    nlohmann::json j = {{"seq", i + 1},    {"type", "depth"},  {"symbol", "AAPL"}, {"position", i % 20},
                        {"operation", 1},  {"side", "bid"},    {"price", 100.0 + i % 20 * 0.01},
                        {"size", 100 + i}, {"exchange", "NSDQ"}};
    out.push_back(nlohmann::json::to_msgpack(j));
  }
  return out;
}

// Drains the depth channel until `want` rows came or nothing came for
// `idle`; the time of the last row is the end of the run.
inline std::pair<int, Clock::time_point> drain(asio::io_context& ctx, rt::AsyncReceiver<depthscope::DepthUpdate>& depth,
                                               int want, std::chrono::milliseconds idle) {
  std::promise<std::pair<int, Clock::time_point>> done;
  asio::co_spawn(
      asio::make_strand(ctx),
      [&depth, want, idle]() -> asio::awaitable<std::pair<int, Clock::time_point>> {
        int got = 0;
        auto last = Clock::now();
        while (got < want) {
          auto r = co_await depth.receive_for(idle);
          if (!r) break;
          ++got;
          last = Clock::now();
        }
        co_return std::make_pair(got, last);
      },
      [&done](std::exception_ptr, std::pair<int, Clock::time_point> r) { done.set_value(r); });
  return done.get_future().get();
}

}  // namespace feedbench
