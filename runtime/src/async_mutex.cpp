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
  if (next->done) {
    next->done->complete(error_code{});
  } else {
    next->granted = true;
    next->cv->notify_one();
  }
}

}  // namespace rt::detail
