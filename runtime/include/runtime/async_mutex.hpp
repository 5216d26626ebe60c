#pragma once
// A mutex that a coroutine waits for without blocking its thread.
//
// `AsyncMutex<T>` guards a value of T (`AsyncMutex<>` guards nothing). `co_await m.lock()`
// gives a guard that unlocks when destroyed; the wait reacts to abort and an aborted waiter
// never holds the lock. `lock_blocking()` is for blocking-pool threads: it blocks the
// calling thread and must never run on an async worker, where it could wait for a holder
// that needs that very thread (it throws std::logic_error there). Waiters get the lock in
// arrival order, coroutines and blocking threads alike.
//
// `reserve()` takes a place in that order at once, without waiting, and `claim()` on the place
// later waits for the lock: a caller that must not be overtaken by callers after it, yet has no
// coroutine running yet, keeps its turn this way. A place given up unclaimed passes the turn on.

#include "runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

namespace asio = boost::asio;

namespace detail {

class MutexCore : public std::enable_shared_from_this<MutexCore> {
public:
  struct Node : Queued<Node>, std::enable_shared_from_this<Node> {
    std::unique_ptr<Parked<error_code>> done;  // a coroutine waits
    std::condition_variable* cv = nullptr;     // or a blocked thread
    bool granted = false;                      // (neither: a place not yet claimed)
  };

  bool try_lock();
  void lock_blocking();
  void unlock();
  std::size_t waiting();

  // A place in the queue, or the lock itself when it is free (the node comes back granted).
  std::shared_ptr<Node> reserve();
  // Gives up a place: a queued one leaves the queue, a granted one unlocks.
  void release(Node& place);

  template <class Handler>
  void start_claim(const std::shared_ptr<Node>& place, Handler&& h) {
    std::lock_guard lk(mutex);
    if (place->granted || !place->queued) {
      // Not queued and not granted: given up already, which claim() rules out.
      park<error_code>(std::move(h))->complete(error_code{});
      return;
    }
    std::weak_ptr<MutexCore> weak = weak_from_this();
    std::weak_ptr<Node> weak_place = place;
    on_cancel(h, [weak, weak_place] {
      auto c = weak.lock();
      auto n = weak_place.lock();
      if (!c || !n) return;
      std::lock_guard l(c->mutex);
      // The place stays in the queue: the claimer's end gives it up, in its turn or before.
      if (n->queued && n->done) std::exchange(n->done, nullptr)->complete(asio::error::operation_aborted);
    });
    place->done = park<error_code>(std::move(h));
  }

  template <class Handler>
  void start_lock(Handler&& h) {
    std::lock_guard lk(mutex);
    if (!locked_) {
      locked_ = true;
      park<error_code>(std::move(h))->complete(error_code{});
      return;
    }
    auto node = std::make_shared<Node>();
    std::weak_ptr<MutexCore> weak = weak_from_this();
    on_cancel(h, [weak, node] {
      if (auto c = weak.lock()) {
        std::lock_guard l(c->mutex);
        if (c->waiters_.remove(*node)) node->done->complete(asio::error::operation_aborted);
      }
    });
    node->done = park<error_code>(std::move(h));
    waiters_.push(std::move(node));
  }

  std::mutex mutex;

private:
  bool locked_ = false;
  WaitQueue<Node> waiters_;
};

}  // namespace detail

template <class T = void>
class AsyncMutex;

// Holds the lock of an AsyncMutex until destroyed; movable.
template <class T>
class AsyncGuard {
public:
  AsyncGuard(AsyncGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncGuard& operator=(AsyncGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  AsyncGuard(const AsyncGuard&) = delete;
  AsyncGuard& operator=(const AsyncGuard&) = delete;
  ~AsyncGuard() { unlock(); }

  // Releases the lock early.
  void unlock() {
    if (m_) std::exchange(m_, nullptr)->core_->unlock();
  }

  template <class U = T>
    requires(!std::is_void_v<U>)
  U& operator*() const {
    return m_->value_;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U* operator->() const {
    return &m_->value_;
  }

private:
  friend class AsyncMutex<T>;
  explicit AsyncGuard(AsyncMutex<T>* m) : m_(m) {}
  AsyncMutex<T>* m_;
};

namespace detail {
template <class T>
struct MutexValue {
  MutexValue() : value_() {}
  template <class... A>
  explicit MutexValue(A&&... a) : value_(std::forward<A>(a)...) {}
  T value_;
};
template <>
struct MutexValue<void> {};
}  // namespace detail

template <class T>
class AsyncMutex : private detail::MutexValue<T> {
public:
  AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}
  template <class... A>
    requires(sizeof...(A) > 0)
  explicit AsyncMutex(A&&... a)
      : detail::MutexValue<T>(std::forward<A>(a)...), core_(std::make_shared<detail::MutexCore>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncGuard<T>> lock() {
    if (!core_->try_lock()) {
      // Only trivially destructible captures here: g++ 12 may destroy a temporary of a
      // co_await expression twice.
      detail::MutexCore* c = core_.get();
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code)>(
          [c](auto h) { c->start_lock(std::move(h)); }, asio::use_awaitable);
    }
    co_return AsyncGuard<T>(this);
  }

  // For blocking-pool threads only.
  AsyncGuard<T> lock_blocking() {
    core_->lock_blocking();
    return AsyncGuard<T>(this);
  }

  std::optional<AsyncGuard<T>> try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return AsyncGuard<T>(this);
  }

  // How many wait for the lock now, places not yet claimed included (for diagnostics).
  std::size_t waiting() const { return core_->waiting(); }

  // A place in the order of the waiters, taken now; see the head of this file.
  class Place {
  public:
    Place(Place&& o) noexcept : m_(std::exchange(o.m_, nullptr)), node_(std::move(o.node_)) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        give_up();
        m_ = std::exchange(o.m_, nullptr);
        node_ = std::move(o.node_);
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { give_up(); }

    // Waits for the turn of this place and holds the lock from then on. An aborted claim holds
    // nothing, and its place passes the turn on.
    asio::awaitable<AsyncGuard<T>> claim() && { return claim_in(std::move(*this)); }

  private:
    friend class AsyncMutex<T>;
    Place(AsyncMutex* m, std::shared_ptr<detail::MutexCore::Node> n) : m_(m), node_(std::move(n)) {}
    void give_up() {
      if (m_) std::exchange(m_, nullptr)->core_->release(*node_);
    }
    // The place lives in the frame until the lock is ours.
    static asio::awaitable<AsyncGuard<T>> claim_in(Place p) {
      detail::MutexCore* c = p.m_->core_.get();
      detail::MutexCore::Node* n = p.node_.get();
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code)>(
          [c, n](auto h) { c->start_claim(n->shared_from_this(), std::move(h)); }, asio::use_awaitable);
      co_return AsyncGuard<T>(std::exchange(p.m_, nullptr));
    }
    AsyncMutex* m_;
    std::shared_ptr<detail::MutexCore::Node> node_;
  };

  Place reserve() { return Place(this, core_->reserve()); }

private:
  friend class AsyncGuard<T>;
  std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace rt
