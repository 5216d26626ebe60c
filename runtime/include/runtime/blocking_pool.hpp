#pragma once
// Threads for blocking work, apart from the async workers.
//
// A job goes to an idle thread, or to a new one while fewer than `max_threads` run, so one
// long-lived blocking loop never holds up short calls; only when every thread is busy do
// jobs queue. Threads idle for `keep_alive` end. `spawn_blocking(pool, f)` runs f on the
// pool and resumes the awaiting coroutine with f's result or exception; aborting the
// awaiting task ends the wait at once while f runs on (its result is then discarded), so f
// must own what it uses. `shutdown()` (also the destructor) drops jobs not yet started
// (their awaiters fail with asio::error::shut_down) and joins the threads after their
// current jobs: the owner of a blocking loop stops it first.

#include "runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace rt {

namespace asio = boost::asio;

class BlockingPool {
public:
  struct Options {
    std::size_t max_threads = 64;
    std::chrono::milliseconds keep_alive{10'000};
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues a job; false once the pool is shut down (the job is destroyed unrun).
  bool submit(std::move_only_function<void()> job);
  void shutdown();
  std::size_t thread_count() const;
  std::size_t pending_jobs() const;  // queued, not yet started

private:
  void worker();
  void reap_locked(std::vector<std::thread>& out);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

template <class R>
struct BlockingCall {
  std::mutex mutex;
  std::unique_ptr<Parked<error_code>> waiter;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;

  void finish(error_code ec) {
    std::lock_guard lk(mutex);
    if (waiter) std::exchange(waiter, nullptr)->complete(ec);
  }
};

// Runs the function once; if it is destroyed unrun (pool shut down), the waiter fails.
template <class R, class F>
class BlockingJob {
public:
  BlockingJob(std::shared_ptr<BlockingCall<R>> call, F f) : call_(std::move(call)), f_(std::move(f)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (call_) call_->finish(asio::error::shut_down);
  }
  void operator()() {
    auto call = std::move(call_);
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        call->value.emplace(true);
      } else {
        call->value.emplace(f_());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
    call->finish(error_code{});
  }

private:
  std::shared_ptr<BlockingCall<R>> call_;
  F f_;
};

}  // namespace detail

// Runs f() on the pool and gives its result; rethrows what f threw.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code)>(
      [&](auto h) {
        std::weak_ptr<detail::BlockingCall<R>> weak = call;
        detail::on_cancel(h, [weak] {
          if (auto c = weak.lock()) c->finish(asio::error::operation_aborted);
        });
        {
          std::lock_guard lk(call->mutex);
          call->waiter = detail::park<detail::error_code>(std::move(h));
        }
        pool.submit(detail::BlockingJob<R, F>(call, std::move(f)));
      },
      asio::use_awaitable);
  // The job published value/error before completing the wait. The error is moved out so the
  // pool thread, which may drop the last reference to the call, never owns the exception again.
  std::lock_guard lk(call->mutex);
  if (call->error) std::rethrow_exception(std::exchange(call->error, nullptr));
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace rt
