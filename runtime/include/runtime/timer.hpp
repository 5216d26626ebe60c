#pragma once
// Sleeps and intervals.
//
// `sleep(d)` waits d. `sleep_or_change(d, rx)` also ends early, with Woke::Changed, when the
// watch has a version rx has not seen or its sender is gone (the change is left unseen for
// the caller). `Interval(ex, period)`: the first tick is due at once and later ones at fixed
// multiples of the period from the start; ticks missed while the owner was held up come
// back to back, none skipped. `tick()` waits for the next one and gives its scheduled time;
// in a select use the interval as a source and `try_tick()` it. All waits react to abort.
// An Interval has one owner and one wait at a time.

#include "runtime/select.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace rt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

enum class Woke { Elapsed, Changed };

template <class T>
asio::awaitable<Woke> sleep_or_change(Clock::duration d, WatchReceiver<T>& rx) {
  Deadline deadline(co_await asio::this_coro::executor, Clock::now() + d);
  std::size_t which = co_await rt::select(rx, deadline);
  co_return which == 0 ? Woke::Changed : Woke::Elapsed;
}

class Interval {
public:
  Interval(const asio::any_io_executor& ex, Clock::duration period)
      : timer_(ex), period_(period), next_(Clock::now()) {}

  // Waits for the next due tick and gives its scheduled time.
  asio::awaitable<Clock::time_point> tick() {
    if (!ready()) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
    }
    co_return advance();
  }

  // The scheduled time of a due tick, consumed; nullopt when none is due.
  std::optional<Clock::time_point> try_tick() {
    if (!ready()) return std::nullopt;
    return advance();
  }

  Clock::time_point next() const { return next_; }
  Clock::duration period() const { return period_; }

  bool ready() const { return Clock::now() >= next_; }
  template <class Handler>
  void wait_ready(Handler&& h) {
    timer_.expires_at(next_);
    timer_.async_wait(std::forward<Handler>(h));
  }

private:
  Clock::time_point advance() {
    Clock::time_point t = next_;
    next_ += period_;
    return t;
  }

  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace rt
