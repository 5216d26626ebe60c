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

using Turns = rt::AsyncMutex<std::vector<int>>;

// Claims place n and notes n once the lock is its.
asio::awaitable<void> note_in_turn(Turns::Place place, int n) {
  auto g = co_await std::move(place).claim();
  g->push_back(n);
}

// Places keep the order they were taken in, whatever order their holders come to claim them,
// behind and before the waiters of lock().
TEST_F(AsyncMutexTest, PlacesGetTheLockInTheOrderTheyWereTaken) {
  auto order = run([this]() -> asio::awaitable<std::vector<int>> {
    Turns m;
    auto first = m.reserve();  // the lock was free: this place holds it
    auto second = m.reserve();
    auto third = m.reserve();
    EXPECT_EQ(m.waiting(), 2u);
    std::vector<rt::Task<void>> tasks;
    tasks.push_back(rt::spawn(ex(), note_in_turn(std::move(third), 3)));
    tasks.push_back(rt::spawn(ex(), [](Turns& mx) -> asio::awaitable<void> {
      auto g = co_await mx.lock();
      g->push_back(4);
    }(m)));
    while (m.waiting() != 3) co_await rt::sleep(1ms);  // the lock() waiter is queued last
    tasks.push_back(rt::spawn(ex(), note_in_turn(std::move(second), 2)));
    EXPECT_FALSE(co_await tasks.front().wait_for(20ms));
    tasks.push_back(rt::spawn(ex(), note_in_turn(std::move(first), 1)));
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
    auto g = co_await m.lock();
    co_return *g;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A place given up before its claim, in the queue or holding the lock, and a place whose claim
// was aborted: each passes the turn on and never holds the lock.
TEST_F(AsyncMutexTest, APlaceGivenUpPassesItsTurnOn) {
  auto order = run([this]() -> asio::awaitable<std::vector<int>> {
    Turns m;
    auto holding = m.reserve();
    auto queued = m.reserve();
    auto aborted = m.reserve();
    auto last = m.reserve();
    { auto gone = std::move(queued); }
    EXPECT_EQ(m.waiting(), 2u);
    auto claim = rt::spawn(ex(), note_in_turn(std::move(aborted), 3));
    EXPECT_FALSE(co_await claim.wait_for(20ms));
    claim.abort();
    auto r = co_await claim.join();
    EXPECT_TRUE(!r.has_value() && r.error().cancelled());
    auto next = rt::spawn(ex(), note_in_turn(std::move(last), 4));
    { auto gone = std::move(holding); }
    EXPECT_TRUE((co_await next.join()).has_value());
    EXPECT_EQ(m.waiting(), 0u);
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value()) << "a given-up place still holds the lock";
    co_return g ? **g : std::vector<int>{};
  }());
  EXPECT_EQ(order, (std::vector<int>{4}));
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
