#pragma once
// Task handles: spawn a coroutine, abort it, await its end.
//
// `spawn(ex, body)` runs body on a strand of its own over ex and returns a `Task<T>`.
// Dropping the handle leaves the task running. `abort()` (any thread, any time, also
// before the task has started or after it ended) cancels the wait the task is in, or its
// next one; every wait of this layer then throws asio::error::operation_aborted, and so do
// Asio's own operations. `join()` waits for the end and gives the value, or a JoinError
// saying whether the task was cancelled or failed with an exception. A handle is also a
// select source (ready once the task has ended).

#include "runtime/detail/wait.hpp"
#include "runtime/select.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace rt {

namespace asio = boost::asio;

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::exception_ptr error;  // what the task threw (for Cancelled, the abort itself)

  bool cancelled() const { return kind == Kind::Cancelled; }
  // "cancelled", or the text of the exception.
  std::string message() const {
    if (kind == Kind::Cancelled) return "cancelled";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
    return "unknown exception";
  }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <class T>
struct TaskState {
  explicit TaskState(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> abort_requested{false};

  std::mutex mutex;
  std::optional<JoinResult<T>> result;
  bool taken = false;
  WaitQueue<ReadyNode> waiters;

  void finish(JoinResult<T> r) {
    std::lock_guard lk(mutex);
    result.emplace(std::move(r));
    wake_all(waiters);
  }
};

inline bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::exception_ptr error;
  try {
    // An abort that came before the first turn of the task keeps the body from starting.
    if (st->abort_requested.load()) {
      // The unstarted body holds its arguments (a channel's receiver, say): they go before the
      // end is told, as they do when a started body unwinds.
      { asio::awaitable<T> dropped = std::move(body); }
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->finish(JoinResult<T>{});
    } else {
      T v = co_await std::move(body);
      st->finish(JoinResult<T>(std::move(v)));
    }
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  // Finished outside the handler and with the only reference handed over, so the joiner is
  // the one that releases the exception.
  bool cancelled = st->abort_requested.load() && is_abort(error);
  st->finish(std::unexpected(
      JoinError{cancelled ? JoinError::Kind::Cancelled : JoinError::Kind::Failed, std::move(error)}));
}

}  // namespace detail

template <class T = void>
class Task {
public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void abort() {
    st_->abort_requested.store(true);
    asio::post(st_->strand, [st = st_] {
      bool done;
      {
        std::lock_guard lk(st->mutex);
        done = st->result.has_value();
      }
      if (!done) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lk(st_->mutex);
    return st_->result.has_value();
  }

  // Waits for the end. The value is handed out once; a second join gives a Failed error.
  asio::awaitable<JoinResult<T>> join() {
    while (!ready())
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code)>(
          [this](auto h) { wait_ready(std::move(h)); }, asio::use_awaitable);
    std::lock_guard lk(st_->mutex);
    if (st_->taken)
      co_return std::unexpected(JoinError{
          JoinError::Kind::Failed, std::make_exception_ptr(std::logic_error("task already joined"))});
    st_->taken = true;
    co_return std::move(*st_->result);
  }

  // Waits at most d for the end; true when the task has ended (join() then returns at once).
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d) {
    if (ready()) co_return true;
    Deadline deadline(co_await asio::this_coro::executor, Deadline::clock::now() + d);
    co_return co_await rt::select(*this, deadline) == 0;
  }

  bool ready() const { return is_finished(); }
  template <class Handler>
  void wait_ready(Handler&& h) {
    std::lock_guard lk(st_->mutex);
    detail::park_ready(st_, &detail::TaskState<T>::waiters, st_->result.has_value(),
                       std::forward<Handler>(h));
  }

private:
  template <class U>
  friend Task<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts body on a new strand over ex.
template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  // Started from the strand's queue, never inline: the caller gets its handle before any of
  // the body runs, and an abort right away keeps the body from starting.
  asio::post(st->strand, [st, body = std::move(body)]() mutable {
    // The completion handler keeps the state alive: Asio still touches the cancellation slot
    // (inside the state) after the body's frame is gone, even when the handle was dropped.
    auto done = [keep = st](std::exception_ptr) {};
    asio::co_spawn(st->strand, detail::run_task<T>(st, std::move(body)),
                   asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
  });
  return Task<T>(std::move(st));
}

}  // namespace rt
