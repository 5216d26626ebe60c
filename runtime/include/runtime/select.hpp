#pragma once
// Fixed-priority select over several sources, and the pieces it waits on.
//
// A source is anything with `bool ready() const` (the next take would not wait) and
// `void wait_ready(Handler)` (completes once it may be ready): channel receivers, watch
// receivers, intervals, deadlines, task handles and `Pending` results. `select` returns the
// index of the first ready source in argument order, so the order is the priority. It never
// takes anything itself: the caller takes from the chosen source without waiting
// (`try_receive`, `get_and_update`, `try_tick`, `take`). Only readiness waits are ever
// cancelled, so no received value can be lost to a select.
//
// The loop of a market-data task (shutdown first, then data, then the tick):
//
//     rt::Interval tick(co_await asio::this_coro::executor, 100ms);
//     for (;;) {
//       switch (co_await rt::select(shutdown, depth, tick)) {
//       case 0:
//         if (shutdown.get_and_update() || shutdown.closed()) co_return;
//         break;
//       case 1: {
//         auto row = depth.try_receive();
//         if (!row) co_return;  // closed and drained
//         apply(*row);
//         break;
//       }
//       case 2:
//         tick.try_tick();
//         render();
//         break;
//       }
//     }
//
// A source that has ended (closed channel, watch whose sender is gone) stays ready. Stop
// selecting on it: pass a pointer instead of a reference, and nullptr once it has ended
// (`control_open ? &control : nullptr`); a null source is never waited on nor chosen.
//
// A read that must not be cancelled (a Beast WebSocket read, a QUIC stream read) is started
// once with a `Pending` as its completion handler and left in flight across loop passes:
//
//     rt::Pending<boost::system::error_code, std::size_t> frame;
//     for (;;) {
//       if (!frame.armed()) ws.async_read(buffer, frame.arm(co_await asio::this_coro::executor));
//       rt::Deadline idle(co_await asio::this_coro::executor, clock::now() + 60s);
//       switch (co_await rt::select(shutdown, control_ptr, frame, idle)) { ... frame.take() ... }
//     }
//
// Must be awaited from a coroutine on a strand (every `rt::spawn` task is).

#include "runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

namespace rt {

namespace asio = boost::asio;

// A point in time as a select source: ready once the time has come. One owner, one wait at
// a time.
class Deadline {
public:
  using clock = std::chrono::steady_clock;

  Deadline(const asio::any_io_executor& ex, clock::time_point at) : timer_(ex), at_(at) {}

  bool ready() const { return clock::now() >= at_; }
  clock::time_point at() const { return at_; }

  template <class Handler>
  void wait_ready(Handler&& h) {
    timer_.expires_at(at_);
    timer_.async_wait(std::forward<Handler>(h));
  }

private:
  asio::steady_timer timer_;
  clock::time_point at_;
};

// The result slot of one asynchronous operation that must run to its end. `arm(ex)` gives
// the completion handler for the operation (its steps run on ex); the result then waits in
// the slot until `take()`, and the slot is a select source meanwhile. Destroying the slot
// while the operation runs discards the result.
template <class... Args>
class Pending {
  struct State {
    std::mutex mutex;
    bool armed = false;
    std::optional<std::tuple<Args...>> result;
    detail::WaitQueue<detail::ReadyNode> waiters;
  };

public:
  template <class Executor>
  class Handler {
  public:
    using executor_type = Executor;
    Handler(std::shared_ptr<State> st, Executor ex) : st_(std::move(st)), ex_(std::move(ex)) {}
    executor_type get_executor() const noexcept { return ex_; }
    void operator()(Args... args) {
      std::lock_guard lk(st_->mutex);
      st_->result.emplace(std::move(args)...);
      detail::wake_all(st_->waiters);
    }

  private:
    std::shared_ptr<State> st_;
    Executor ex_;
  };

  Pending() : st_(std::make_shared<State>()) {}

  // An operation was started and its result has not been taken yet.
  bool armed() const {
    std::lock_guard lk(st_->mutex);
    return st_->armed;
  }
  bool ready() const {
    std::lock_guard lk(st_->mutex);
    return st_->result.has_value();
  }

  template <class Executor>
  Handler<Executor> arm(const Executor& ex) {
    std::lock_guard lk(st_->mutex);
    st_->armed = true;
    st_->result.reset();
    return Handler<Executor>(st_, ex);
  }

  // Precondition: ready().
  std::tuple<Args...> take() {
    std::lock_guard lk(st_->mutex);
    st_->armed = false;
    std::tuple<Args...> r = std::move(*st_->result);
    st_->result.reset();
    return r;
  }

  template <class H>
  void wait_ready(H&& h) {
    std::lock_guard lk(st_->mutex);
    detail::park_ready(st_, &State::waiters, st_->result.has_value(), std::forward<H>(h));
  }

private:
  std::shared_ptr<State> st_;
};

namespace detail {

template <class S>
auto source_ptr(S&& s) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<S>>)
    return s;
  else
    return &s;
}

// Waits until any of N sources may be ready; cancels the other readiness waits once one
// completes and finishes when all of them have, so nothing outlives the wait.
template <std::size_t N>
struct AnyWait {
  std::mutex mutex;
  std::unique_ptr<Parked<error_code>> done;
  std::array<asio::cancellation_signal, N> signals;
  std::size_t pending = 0;
  bool fired = false;
  bool aborted = false;

  void fire_locked(std::size_t except) {
    if (fired) return;
    fired = true;
    for (std::size_t j = 0; j < N; ++j)
      if (j != except) signals[j].emit(asio::cancellation_type::all);
  }
  void finish_locked() {
    if (pending == 0 && done)
      std::exchange(done, nullptr)->complete(aborted ? error_code(asio::error::operation_aborted)
                                                     : error_code());
  }
};

template <std::size_t N>
class AnyChild {
public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  AnyChild(std::shared_ptr<AnyWait<N>> st, std::size_t i, executor_type ex)
      : st_(std::move(st)), i_(i), ex_(std::move(ex)) {}
  executor_type get_executor() const noexcept { return ex_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return st_->signals[i_].slot(); }

  void operator()(error_code) {
    std::lock_guard lk(st_->mutex);
    --st_->pending;
    st_->fire_locked(i_);
    st_->finish_locked();
  }

private:
  std::shared_ptr<AnyWait<N>> st_;
  std::size_t i_;
  executor_type ex_;
};

template <class... S>
asio::awaitable<void> wait_any(S*... sources) {
  constexpr std::size_t n = sizeof...(S);
  auto init = [&](auto handler) {
    auto st = std::make_shared<AnyWait<n>>();
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::lock_guard lk(st->mutex);
    std::weak_ptr<AnyWait<n>> weak = st;
    on_cancel(handler, [weak] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mutex);
        s->aborted = true;
        s->fire_locked(sizeof...(S));
        s->finish_locked();
      }
    });
    st->done = park<error_code>(std::move(handler));
    std::size_t i = 0;
    (
        [&](auto* src) {
          if (src) {
            ++st->pending;
            src->wait_ready(AnyChild<n>(st, i, ex));
          }
          ++i;
        }(sources),
        ...);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(init,
                                                                                  asio::use_awaitable);
}

inline constexpr std::size_t none_ready = static_cast<std::size_t>(-1);

template <class... S>
std::size_t first_ready(S*... sources) {
  std::size_t found = none_ready;
  std::size_t i = 0;
  (
      [&](auto* src) {
        if (found == none_ready && src && src->ready()) found = i;
        ++i;
      }(sources),
      ...);
  return found;
}

template <class... S>
asio::awaitable<std::size_t> select_ptrs(S*... sources) {
  for (;;) {
    std::size_t i = first_ready(sources...);
    if (i != none_ready) co_return i;
    co_await wait_any(sources...);
  }
}

}  // namespace detail

// Index (in argument order) of the first ready source; waits while none is ready. Sources are
// passed by reference, or by pointer where nullptr leaves a slot out. Reacts to abort.
template <class... S>
asio::awaitable<std::size_t> select(S&&... sources) {
  return detail::select_ptrs(detail::source_ptr(sources)...);
}

}  // namespace rt
