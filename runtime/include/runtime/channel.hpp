#pragma once
// Multi-producer, single-consumer async channels, bounded and unbounded.
//
// `channel<T>(capacity)` gives an `AsyncSender` (copyable; every copy counts) and an
// `AsyncReceiver`. (The blocking channel for plain threads is event_channel.hpp.)
// A bounded `send` waits for room, so a slow consumer holds its producers back instead of
// losing items; items arrive in the order their sends completed, and a producer's own items
// stay in its order. The receiver sees the end (`receive` gives nullopt) only once the last
// sender is gone and every buffered item has been taken. Once the receiver is gone, waiting
// and later sends fail and buffered items are dropped. Every wait reacts to abort (a pending
// send that is aborted delivers nothing). Thread-safe; one consumer at a time.
//
// `unbounded_channel<T>()` is the same with an `UnboundedSender` whose `send` never waits.
//
// A consumer that handles items in bulk selects on `receiver.backlog(n)` instead of the
// receiver: it is ready once n items wait (or the buffer is full, or the channel has ended), so
// the consumer is not woken for every item and takes them all with `try_receive` when it runs.
//
// A producer that must keep watching other things while it waits for room selects on
// `sender.room()` beside them and sends with `try_send` once it is chosen.

#include "runtime/detail/wait.hpp"
#include "runtime/event_channel.hpp"  // RecvError, shared with the blocking channel
#include "runtime/select.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt {

namespace asio = boost::asio;

enum class TrySend { Sent, Full, Closed };

template <class T>
class AsyncReceiver;

namespace detail {

// First in, first out, in one block that doubles when full: items pass through a channel without
// an allocation each (a deque takes and frees a block every few items, which showed in a depth
// flood). A block grown past kKeptSlots halves again once it is no more than a quarter full, and is
// let go once it empties, so a burst's room is not kept while a steady flow never drains it.
template <class T>
class Ring {
public:
  static constexpr std::size_t kKeptSlots = 4096;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t slots() const noexcept { return slots_.size(); }
  T& front() noexcept { return *slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == slots_.size()) resize(slots_.empty() ? 16 : 2 * slots_.size());
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    } else if (slots_.size() > kKeptSlots && size_ <= slots_.size() / 4) {
      resize(slots_.size() / 2);  // half full after it: the next halving is as many takes away
    }
  }
  void swap(Ring& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

private:
  void resize(std::size_t n) {
    std::vector<std::optional<T>> moved(n);
    for (std::size_t k = 0; k < size_; ++k)
      moved[k].emplace(std::move(*slots_[(head_ + k) & (slots_.size() - 1)]));
    slots_.swap(moved);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // a power of two long
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
class ChannelCore {
public:
  struct SendNode : Queued<SendNode> {
    std::optional<T> value;
    std::unique_ptr<Parked<error_code, bool>> done;
  };
  struct RecvNode : Queued<RecvNode> {
    std::unique_ptr<Parked<error_code, std::optional<T>>> done;
  };

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  WaitQueue<ReadyNode> ready_waiters;
  WaitQueue<ReadyNode> backlog_waiters;  // all wait for the same mark: there is one consumer
  std::size_t backlog_mark = 1;
  WaitQueue<ReadyNode> room_waiters;

  // All *_locked members expect `mutex` held.
  TrySend try_send_locked(T& v) {
    if (!receiver_alive_) return TrySend::Closed;
    if (!receivers_.empty()) {  // the buffer is empty while a receive waits: hand over
      receivers_.pop()->done->complete(error_code{}, std::optional<T>(std::move(v)));
      return TrySend::Sent;
    }
    if (buffer_.size() < capacity_ && senders_waiting_.empty()) {
      buffer_.push_back(std::move(v));
      wake_all(ready_waiters);
      if (!backlog_waiters.empty() && backlog_ready_locked(backlog_mark)) wake_all(backlog_waiters);
      return TrySend::Sent;
    }
    return TrySend::Full;
  }

  std::expected<T, RecvError> try_receive_locked() {
    if (!buffer_.empty()) return pop_locked();
    if (senders_ == 0) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }

  // Moves up to `max` items to the end of `out`; how many.
  std::size_t take_locked(std::vector<T>& out, std::size_t max) {
    std::size_t n = 0;
    for (; n < max && !buffer_.empty(); ++n) out.push_back(pop_locked());
    return n;
  }

  bool ready_locked() const { return !buffer_.empty() || senders_ == 0; }
  bool backlog_ready_locked(std::size_t n) const {
    return buffer_.size() >= std::min(n, capacity_) || senders_ == 0;
  }
  bool closed_locked() const { return senders_ == 0; }
  bool receiver_alive_locked() const { return receiver_alive_; }
  // A send would not wait: there is room, or it would fail at once.
  bool room_locked() const {
    return !receiver_alive_ || (buffer_.size() < capacity_ && senders_waiting_.empty());
  }

  // The two steps of a select source that is ready while `is` holds, its waiters on `queue`.
  bool holds(bool (ChannelCore::*is)() const) {
    std::lock_guard lk(mutex);
    return (this->*is)();
  }
  template <class Handler>
  static void park_until(const std::shared_ptr<ChannelCore>& self, bool (ChannelCore::*is)() const,
                         WaitQueue<ReadyNode> ChannelCore::*queue, Handler&& h) {
    std::lock_guard lk(self->mutex);
    park_ready(self, queue, (self.get()->*is)(), std::forward<Handler>(h));
  }

  void add_sender() {
    std::lock_guard lk(mutex);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lk(mutex);
    if (--senders_ > 0) return;
    while (!receivers_.empty()) receivers_.pop()->done->complete(error_code{}, std::nullopt);
    wake_all(ready_waiters);
    wake_all(backlog_waiters);
  }
  void drop_receiver() {
    Ring<T> dropped;
    {
      std::lock_guard lk(mutex);
      receiver_alive_ = false;
      dropped.swap(buffer_);
      while (!senders_waiting_.empty()) senders_waiting_.pop()->done->complete(error_code{}, false);
      while (!receivers_.empty())
        receivers_.pop()->done->complete(asio::error::operation_aborted, std::nullopt);
      wake_all(ready_waiters, asio::error::operation_aborted);
      wake_all(backlog_waiters, asio::error::operation_aborted);
      wake_all(room_waiters);
    }
  }

  template <class Handler>
  static void start_send(const std::shared_ptr<ChannelCore>& self, T& v, Handler&& h) {
    std::lock_guard lk(self->mutex);
    switch (self->try_send_locked(v)) {
    case TrySend::Sent:
      park<error_code, bool>(std::move(h))->complete(error_code{}, true);
      return;
    case TrySend::Closed:
      park<error_code, bool>(std::move(h))->complete(error_code{}, false);
      return;
    case TrySend::Full:
      break;
    }
    auto node = std::make_shared<SendNode>();
    node->value.emplace(std::move(v));
    std::weak_ptr<ChannelCore> weak = self;
    on_cancel(h, [weak, node] {
      if (auto c = weak.lock()) {
        std::lock_guard l(c->mutex);
        if (c->senders_waiting_.remove(*node)) {
          node->value.reset();
          node->done->complete(asio::error::operation_aborted, false);
        }
      }
    });
    node->done = park<error_code, bool>(std::move(h));
    self->senders_waiting_.push(std::move(node));
  }

  template <class Handler>
  static void start_receive(const std::shared_ptr<ChannelCore>& self, Handler&& h) {
    std::lock_guard lk(self->mutex);
    auto r = self->try_receive_locked();
    if (r) {
      park<error_code, std::optional<T>>(std::move(h))
          ->complete(error_code{}, std::optional<T>(std::move(*r)));
      return;
    }
    if (r.error() == RecvError::Closed || !self->receiver_alive_) {
      park<error_code, std::optional<T>>(std::move(h))->complete(error_code{}, std::nullopt);
      return;
    }
    auto node = std::make_shared<RecvNode>();
    std::weak_ptr<ChannelCore> weak = self;
    on_cancel(h, [weak, node] {
      if (auto c = weak.lock()) {
        std::lock_guard l(c->mutex);
        if (c->receivers_.remove(*node))
          node->done->complete(asio::error::operation_aborted, std::nullopt);
      }
    });
    node->done = park<error_code, std::optional<T>>(std::move(h));
    self->receivers_.push(std::move(node));
  }

private:
  // The oldest item; the buffer is not empty.
  T pop_locked() {
    T v = std::move(buffer_.front());
    buffer_.pop_front();
    if (!senders_waiting_.empty()) {  // room again: the oldest waiting send goes in
      auto n = senders_waiting_.pop();
      buffer_.push_back(std::move(*n->value));
      n->done->complete(error_code{}, true);
    } else if (!room_waiters.empty()) {
      wake_all(room_waiters);
    }
    return v;
  }

  std::size_t capacity_;
  Ring<T> buffer_;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  WaitQueue<SendNode> senders_waiting_;
  WaitQueue<RecvNode> receivers_;
};

// Shared sender bookkeeping: every live handle counts once.
template <class T>
class SenderBase {
public:
  SenderBase(const SenderBase& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : core_(std::move(o.core_)) {}
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) {
      SenderBase tmp(o);
      std::swap(core_, tmp.core_);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // The receiver is gone: every send fails from now on.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mutex);
    return !core_->receiver_alive_locked();
  }

  // Both handles send into one channel.
  bool same_channel(const SenderBase& o) const { return core_ && core_ == o.core_; }

  // Sends without waiting; moves from v only when the result is Sent.
  TrySend try_send(T&& v) {
    if (!core_) return TrySend::Closed;
    std::lock_guard lk(core_->mutex);
    return core_->try_send_locked(v);
  }

  // A select source, ready once a try_send would not give Full: there is room, or the receiver
  // is gone. With several producers another may take the room first.
  class Room {
  public:
    bool ready() const { return core_->holds(&ChannelCore<T>::room_locked); }
    template <class Handler>
    void wait_ready(Handler&& h) {
      ChannelCore<T>::park_until(core_, &ChannelCore<T>::room_locked, &ChannelCore<T>::room_waiters,
                                 std::forward<Handler>(h));
    }

  private:
    friend class SenderBase;
    explicit Room(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<ChannelCore<T>> core_;
  };
  // Precondition: the sender has not been moved from.
  Room room() const { return Room(core_); }

protected:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (core_) std::exchange(core_, nullptr)->drop_sender();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <class T>
class AsyncSender : public detail::SenderBase<T> {
public:
  // Waits for room; true once the item is queued, false when the receiver is gone (the item
  // is dropped). Throws operation_aborted when the task is aborted while waiting; the item
  // is then not delivered.
  asio::awaitable<bool> send(T v) {
    auto& core = this->core_;
    if (!core) co_return false;
    {
      std::lock_guard lk(core->mutex);
      switch (core->try_send_locked(v)) {
      case TrySend::Sent:
        co_return true;
      case TrySend::Closed:
        co_return false;
      case TrySend::Full:
        break;
      }
    }
    auto c = core;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code, bool)>(
        [&](auto h) { detail::ChannelCore<T>::start_send(c, v, std::move(h)); }, asio::use_awaitable);
  }

private:
  template <class U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> channel(std::size_t);
  explicit AsyncSender(std::shared_ptr<detail::ChannelCore<T>> c) : detail::SenderBase<T>(std::move(c)) {}
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
  // Never waits; false when the receiver is gone (the item is dropped). Any thread.
  bool send(T v) { return this->try_send(std::move(v)) == TrySend::Sent; }

private:
  template <class U>
  friend std::pair<UnboundedSender<U>, AsyncReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> c)
      : detail::SenderBase<T>(std::move(c)) {}
};

template <class T>
class AsyncReceiver {
public:
  AsyncReceiver(AsyncReceiver&& o) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  ~AsyncReceiver() { release(); }

  // The next item, or nullopt once every sender is gone and the buffer is drained.
  asio::awaitable<std::optional<T>> receive() {
    {
      std::lock_guard lk(core_->mutex);
      auto r = core_->try_receive_locked();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == RecvError::Closed) co_return std::nullopt;
    }
    auto c = core_;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(detail::error_code, std::optional<T>)>(
        [&](auto h) { detail::ChannelCore<T>::start_receive(c, std::move(h)); }, asio::use_awaitable);
  }

  // The next item without waiting: Empty while senders remain, Closed once drained.
  std::expected<T, RecvError> try_receive() {
    std::lock_guard lk(core_->mutex);
    return core_->try_receive_locked();
  }

  // Up to `max` waiting items appended to `out`, in order, under one lock: how many, or Empty when
  // none waits while senders remain, Closed once drained.
  std::expected<std::size_t, RecvError> try_receive_many(std::vector<T>& out, std::size_t max) {
    std::lock_guard lk(core_->mutex);
    if (const std::size_t n = core_->take_locked(out, max); n > 0) return n;
    return std::unexpected(core_->closed_locked() ? RecvError::Closed : RecvError::Empty);
  }

  // The next item, or Timeout when none came within d, or Closed. No item is lost to the
  // timeout.
  asio::awaitable<std::expected<T, RecvError>> receive_for(std::chrono::steady_clock::duration d) {
    auto r = try_receive();
    if (r || r.error() == RecvError::Closed) co_return r;
    Deadline deadline(co_await asio::this_coro::executor, Deadline::clock::now() + d);
    for (;;) {
      std::size_t which = co_await rt::select(*this, deadline);
      if (which == 1) co_return std::unexpected(RecvError::Timeout);
      r = try_receive();
      if (r || r.error() == RecvError::Closed) co_return r;
    }
  }

  // Every sender is gone (items may still be buffered).
  bool closed() const {
    std::lock_guard lk(core_->mutex);
    return core_->closed_locked();
  }

  bool ready() const { return core_->holds(&detail::ChannelCore<T>::ready_locked); }
  template <class Handler>
  void wait_ready(Handler&& h) {
    detail::ChannelCore<T>::park_until(core_, &detail::ChannelCore<T>::ready_locked,
                                       &detail::ChannelCore<T>::ready_waiters, std::forward<Handler>(h));
  }

  // A select source, ready once at least n items wait (at least 1; a full buffer counts as
  // enough) or every sender is gone. Items are still taken from the receiver.
  class Backlog {
  public:
    bool ready() const {
      std::lock_guard lk(core_->mutex);
      return core_->backlog_ready_locked(n_);
    }
    template <class Handler>
    void wait_ready(Handler&& h) {
      std::lock_guard lk(core_->mutex);
      core_->backlog_mark = n_;
      detail::park_ready(core_, &detail::ChannelCore<T>::backlog_waiters, core_->backlog_ready_locked(n_),
                         std::forward<Handler>(h));
    }

  private:
    friend class AsyncReceiver;
    Backlog(std::shared_ptr<detail::ChannelCore<T>> core, std::size_t n)
        : core_(std::move(core)), n_(n == 0 ? 1 : n) {}
    std::shared_ptr<detail::ChannelCore<T>> core_;
    std::size_t n_;
  };
  Backlog backlog(std::size_t n) const { return Backlog(core_, n); }

private:
  template <class U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<UnboundedSender<U>, AsyncReceiver<U>> unbounded_channel();
  explicit AsyncReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (core_) std::exchange(core_, nullptr)->drop_receiver();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A bounded channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {AsyncSender<T>(core), AsyncReceiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, AsyncReceiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), AsyncReceiver<T>(core)};
}

}  // namespace rt
