#pragma once
// Parking of completion handlers, shared by every waiting primitive of the runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/defer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class Droppable {
public:
  // Destroys the handler without running it; may destroy this object on the way.
  virtual void drop() = 0;

protected:
  ~Droppable() = default;
};

// Handlers parked on the runtime's primitives, per execution context. A parked coroutine
// often holds what it waits on (a receiver holds its channel, which holds the parked
// handler); a context that shuts down with it parked would leave that cycle for ever. The
// context's shutdown destroys the parked handlers instead, as it does its own.
class ParkedRegistry : public asio::execution_context::service {
public:
  using key_type = ParkedRegistry;
  static inline asio::execution_context::id id;
  explicit ParkedRegistry(asio::execution_context& ctx) : service(ctx) {}

  // False once the context has shut down: nothing will run the handler any more.
  bool add(Droppable* p) {
    std::lock_guard lk(mutex_);
    if (shut_) return false;
    live_.insert(p);
    return true;
  }
  void remove(Droppable* p) {
    std::lock_guard lk(mutex_);
    live_.erase(p);
  }

private:
  void shutdown() override {
    // One at a time, without the lock: dropping one handler can destroy others.
    for (;;) {
      Droppable* p = nullptr;
      {
        std::lock_guard lk(mutex_);
        shut_ = true;
        if (live_.empty()) return;
        p = *live_.begin();
        live_.erase(live_.begin());
      }
      p->drop();
    }
  }

  std::mutex mutex_;
  std::unordered_set<Droppable*> live_;
  bool shut_ = false;
};

// A completion handler erased to its arguments. complete() queues the handler on its own
// executor instead of running it, so a waker never runs a waiter's code under its lock. It is
// queued as a continuation of the waker: a worker thread of the same context runs it next, once
// its own handler returns, instead of waking an idle worker for it. Handing every wake-up to
// another thread cost more than most waiters' work (a depth row went through four or five).
template <class... Args>
class Parked {
public:
  virtual ~Parked() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class ParkedImpl final : public Parked<Args...>, private Droppable {
public:
  explicit ParkedImpl(Handler&& h)
      : work_(asio::make_work_guard(asio::get_associated_executor(h))), handler_(std::move(h)) {
    auto& registry = asio::use_service<ParkedRegistry>(asio::query(work_.get_executor(), asio::execution::context));
    if (registry.add(this)) registry_ = &registry;
  }
  ~ParkedImpl() override { unregister(); }

  void complete(Args... args) override {
    if (!handler_) return;  // dropped when its context shut down
    unregister();
    auto ex = work_.get_executor();
    asio::defer(ex, [h = std::move(*handler_), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
    handler_.reset();
    work_.reset();
  }

private:
  void drop() override {
    registry_ = nullptr;  // the registry has let go of it already
    work_.reset();
    if (!handler_) return;
    auto h = std::move(*handler_);
    handler_.reset();
  }  // h goes last: destroying it may destroy this object

  void unregister() {
    if (registry_ != nullptr) std::exchange(registry_, nullptr)->remove(this);
  }

  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
  ParkedRegistry* registry_ = nullptr;
};

template <class... Args, class Handler>
std::unique_ptr<Parked<Args...>> park(Handler&& h) {
  return std::make_unique<ParkedImpl<std::decay_t<Handler>, Args...>>(std::move(h));
}

// Runs fn() when the handler's cancellation slot is emitted (any cancellation type).
template <class Fn>
class CancelHook {
public:
  explicit CancelHook(Fn fn) : fn_(std::move(fn)) {}
  void operator()(asio::cancellation_type t) {
    if (t != asio::cancellation_type::none) fn_();
  }

private:
  Fn fn_;
};

template <class Handler, class Fn>
void on_cancel(Handler& h, Fn fn) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.template emplace<CancelHook<Fn>>(std::move(fn));
}

// FIFO of waiting nodes; every access happens under the owning primitive's mutex. A node
// knows whether it is still queued, so a late cancellation of a node that was already woken
// does nothing.
template <class Node>
class WaitQueue {
public:
  using Ptr = std::shared_ptr<Node>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  void push(Ptr n) {
    n->pos = list_.insert(list_.end(), n);
    n->queued = true;
  }
  Ptr pop() {
    Ptr n = std::move(list_.front());
    list_.pop_front();
    n->queued = false;
    return n;
  }
  bool remove(Node& n) {
    if (!n.queued) return false;
    list_.erase(n.pos);
    n.queued = false;
    return true;
  }

private:
  std::list<Ptr> list_;
};

template <class Node>
struct Queued {
  typename std::list<std::shared_ptr<Node>>::iterator pos{};
  bool queued = false;
};

// A waiter that only wants to hear that something may have become ready.
struct ReadyNode : Queued<ReadyNode> {
  std::unique_ptr<Parked<error_code>> done;
};

inline void wake_all(WaitQueue<ReadyNode>& q, error_code ec = {}) {
  while (!q.empty()) q.pop()->done->complete(ec);
}

// Parks a readiness waiter on the queue guarded by lock_owner's mutex, or completes it at
// once when is_ready() already holds. Must be called with that mutex held.
template <class Owner, class Handler>
void park_ready(const std::shared_ptr<Owner>& owner, WaitQueue<ReadyNode> Owner::*queue,
                bool is_ready, Handler&& h) {
  if (is_ready) {
    park<error_code>(std::move(h))->complete(error_code{});
    return;
  }
  auto node = std::make_shared<ReadyNode>();
  std::weak_ptr<Owner> weak = owner;
  on_cancel(h, [weak, node, queue] {
    if (auto o = weak.lock()) {
      std::lock_guard lk(o->mutex);
      if ((o.get()->*queue).remove(*node)) node->done->complete(asio::error::operation_aborted);
    }
  });
  node->done = park<error_code>(std::move(h));
  (owner.get()->*queue).push(std::move(node));
}

}  // namespace rt::detail
