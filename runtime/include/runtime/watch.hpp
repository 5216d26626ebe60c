#pragma once
// A watched value: one sender, any number of receivers.
//
// `watch<T>(initial)` gives a `WatchSender` and a first `WatchReceiver`. Every `send`
// counts as a change, also one that stores an equal value. A receiver remembers which
// version it has seen: `changed()` waits for a version it has not seen, marks it seen and
// gives true, or gives false once the sender is gone and nothing unseen is left. `get()`
// always reads the current value at once, also after the sender is gone. A receiver taken
// with `subscribe()` starts out having seen the current value; a copy of a receiver starts
// where its original stands. Thread-safe; `changed()` reacts to abort.

#include "runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace rt {

namespace asio = boost::asio;

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitQueue<ReadyNode> waiters;
};

}  // namespace detail

template <class T>
class WatchSender {
public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Stores v and wakes every receiver, whether or not v equals the current value.
  void send(T v) {
    std::lock_guard lk(core_->mutex);
    core_->value = std::move(v);
    ++core_->version;
    detail::wake_all(core_->waiters);
  }

  T get() const {
    std::lock_guard lk(core_->mutex);
    return core_->value;
  }

  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(core_->mutex);
    return WatchReceiver<T>(core_, core_->version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mutex);
    return core_->receivers;
  }

private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : core_(std::move(c)) {}
  void release() {
    if (!core_) return;
    auto c = std::exchange(core_, nullptr);
    std::lock_guard lk(c->mutex);
    c->sender_alive = false;
    detail::wake_all(c->waiters);
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
public:
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(core_, o.core_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    --core_->receivers;
  }

  // The current value.
  T get() const {
    std::lock_guard lk(core_->mutex);
    return core_->value;
  }

  // The current value, marked seen.
  T get_and_update() {
    std::lock_guard lk(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }

  // A value this receiver has not seen is waiting.
  bool has_changed() const {
    std::lock_guard lk(core_->mutex);
    return core_->version != seen_;
  }

  // The sender is gone: no further change can come.
  bool closed() const {
    std::lock_guard lk(core_->mutex);
    return !core_->sender_alive;
  }

  // Waits for an unseen version: true (now seen) on a change, false once the sender is gone
  // with nothing unseen left.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lk(core_->mutex);
        if (core_->version != seen_) {
          seen_ = core_->version;
          co_return true;
        }
        if (!core_->sender_alive) co_return false;
      }
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code)>(
          [this](auto h) { wait_ready(std::move(h)); }, asio::use_awaitable);
    }
  }

  // Select source: ready on an unseen version or a gone sender.
  bool ready() const {
    std::lock_guard lk(core_->mutex);
    return ready_locked();
  }
  template <class Handler>
  void wait_ready(Handler&& h) {
    std::lock_guard lk(core_->mutex);
    detail::park_ready(core_, &detail::WatchCore<T>::waiters, ready_locked(), std::forward<Handler>(h));
  }

private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);

  // Expects the core's mutex held by the caller when used from the sender.
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen)
      : core_(std::move(c)), seen_(seen) {
    ++core_->receivers;
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    ++core_->receivers;
  }
  bool ready_locked() const { return core_->version != seen_ || !core_->sender_alive; }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  WatchReceiver<T> rx(core, 0);
  return {WatchSender<T>(core), std::move(rx)};
}

}  // namespace rt
