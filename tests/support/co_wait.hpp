#pragma once
// Waiting helpers for tests written as Asio coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/patience.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

namespace kxtest {

// Fails the coroutine (and so the test) with `what`.
inline void require(bool cond, const std::string& what) {
  if (!cond) throw std::runtime_error(what);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls until pred holds; false after the limit.
template <class Pred>
boost::asio::awaitable<bool> wait_until(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace kxtest
