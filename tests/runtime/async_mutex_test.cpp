#include "runtime/async_mutex.hpp"

#include "runtime/timer.hpp"
#include "test_support.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace rt_test;

class AsyncMutexTest : public RuntimeTest {};

// A read-modify-write split by a suspension: any overlap of two holders loses an update
// (and shows up under ThreadSanitizer).
asio::awaitable<void> bump(rt::AsyncMutex<long>& m, int times) {
  for (int i = 0; i < times; ++i) {
    auto g = co_await m.lock();
    long v = *g;
    if (i % 16 == 0) co_await rt::sleep(std::chrono::microseconds(50));
    *g = v + 1;
  }
}

TEST_F(AsyncMutexTest, CoroutinesAndBlockingThreadsExcludeEachOther) {
  rt::AsyncMutex<long> m(0);
  std::vector<std::thread> blockers;
  for (int t = 0; t < 2; ++t)
    blockers.emplace_back([&m] {
      for (int i = 0; i < 300; ++i) {
        auto g = m.lock_blocking();
        long v = *g;
        std::this_thread::yield();
        *g = v + 1;
      }
    });
  run([&]() -> asio::awaitable<void> {
    std::vector<rt::Task<void>> tasks;
    for (int t = 0; t < 4; ++t) tasks.push_back(rt::spawn(ex(), bump(m, 300)));
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
  }());
  for (auto& t : blockers) t.join();
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 6 * 300);
}

TEST_F(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  auto order = run([this]() -> asio::awaitable<std::vector<int>> {
    rt::AsyncMutex<std::vector<int>> m;
    auto held = co_await m.lock();
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(rt::spawn(ex(), [](rt::AsyncMutex<std::vector<int>>& mx, int n) -> asio::awaitable<void> {
        auto g = co_await mx.lock();
        g->push_back(n);
      }(m, i)));
      while (m.waiting() != static_cast<std::size_t>(i + 1)) co_await rt::sleep(1ms);  // queued
    }
    held.unlock();
    for (auto& t : tasks) co_await t.join();
    auto g = co_await m.lock();
    co_return *g;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncMutexTest, AbortedWaiterNeverHoldsTheLock) {
  run([this]() -> asio::awaitable<void> {
    rt::AsyncMutex<> m;
    auto held = co_await m.lock();
    std::atomic<bool> acquired{false};
    auto waiter = rt::spawn(ex(), [](rt::AsyncMutex<>& mx, std::atomic<bool>& flag) -> asio::awaitable<void> {
      auto g = co_await mx.lock();
      flag = true;
    }(m, acquired));
    EXPECT_FALSE(co_await waiter.wait_for(20ms));
    waiter.abort();
    auto r = co_await waiter.join();
    EXPECT_TRUE(!r.has_value() && r.error().cancelled());
    held.unlock();
    EXPECT_FALSE(acquired.load());
    EXPECT_TRUE(m.try_lock().has_value());  // free again: the aborted waiter left the queue
  }());
}

TEST_F(AsyncMutexTest, BlockingLockRefusesToRunOnAWorker) {
  rt::AsyncMutex<> m;
  bool threw = run([&m]() -> asio::awaitable<bool> {
    try {
      auto g = m.lock_blocking();
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(threw);
}

}  // namespace
