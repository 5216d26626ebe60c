#include "runtime/async_mutex.hpp"

#include "runtime/runtime.hpp"

#include <stdexcept>

namespace rt::detail {

bool MutexCore::try_lock() {
  std::lock_guard lk(mutex);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MutexCore::lock_blocking() {
  if (on_worker_thread())
    throw std::logic_error("AsyncMutex::lock_blocking called on an async worker thread");
  std::unique_lock lk(mutex);
  if (!locked_) {
    locked_ = true;
    return;
  }
  std::condition_variable cv;
  auto node = std::make_shared<Node>();
  node->cv = &cv;
  waiters_.push(node);
  cv.wait(lk, [&] { return node->granted; });
}

std::size_t MutexCore::waiting() {
  std::lock_guard lk(mutex);
  return waiters_.size();
}

void MutexCore::unlock() {
  std::lock_guard lk(mutex);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter, so nobody can overtake it.
  auto next = waiters_.pop();
  next->granted = true;
  if (next->done) {
    next->done->complete(error_code{});
  } else if (next->cv) {
    next->cv->notify_one();
  }
  // Else a place not claimed yet: the lock waits for its claim, or for it to be given up.
}

std::shared_ptr<MutexCore::Node> MutexCore::reserve() {
  auto node = std::make_shared<Node>();
  std::lock_guard lk(mutex);
  if (!locked_) {
    locked_ = true;
    node->granted = true;
  } else {
    waiters_.push(node);
  }
  return node;
}

void MutexCore::release(Node& place) {
  {
    std::lock_guard lk(mutex);
    if (waiters_.remove(place)) return;
    if (!place.granted) return;
  }
  unlock();
}

}  // namespace rt::detail
