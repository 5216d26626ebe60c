#include "runtime/blocking_pool.hpp"

#include <utility>

namespace rt {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lk(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // A thread that was notified still counts as idle until it wakes, so compare with the
    // queue rather than with zero.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_.size() < options_.max_threads) {
      std::thread t([this] { worker(); });
      threads_.emplace(t.get_id(), std::move(t));
    }
    reap_locked(reaped);
  }
  for (auto& t : reaped) t.join();
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lk(mutex_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lk, options_.keep_alive, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!stopping_ && !jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // destroy what it holds before taking the lock again
      lk.lock();
      continue;
    }
    if (stopping_ || !woke) {
      // Leave; whoever comes next joins this thread.
      auto it = threads_.find(std::this_thread::get_id());
      if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      return;
    }
  }
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto& t : finished_) out.push_back(std::move(t));
  finished_.clear();
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
    for (auto& [id, t] : threads_) to_join.push_back(std::move(t));
    threads_.clear();
    reap_locked(to_join);
  }
  dropped.clear();
  // Threads taken out of the map no longer file themselves as finished, so this joins all.
  for (auto& t : to_join)
    if (t.joinable()) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::pending_jobs() const {
  std::lock_guard lk(mutex_);
  return jobs_.size();
}

}  // namespace rt
