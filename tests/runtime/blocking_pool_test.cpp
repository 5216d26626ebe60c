/*
 * Runs blocking functions on pool threads, both awaited from coroutines through rt::spawn_blocking
 * and handed straight to submit. Jobs are held open by polling an atomic flag that the test sets
 * later, so the pool's state is known at the moment it is checked. Those flags are locals captured
 * by reference, so a test must release its jobs and see them end before it returns.
 */
#include "runtime/blocking_pool.hpp"

#include "runtime/timer.hpp"
#include "test_support.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rt_test;

class BlockingPoolTest : public RuntimeTest {};

TEST_F(BlockingPoolTest, ResultOrExceptionComesBackOffTheWorkers) {
  run([this]() -> asio::awaitable<void> {
    auto& pool = rt.blocking_pool();
    auto on_worker = co_await rt::spawn_blocking(pool, [] { return rt::on_worker_thread(); });
    EXPECT_FALSE(on_worker);
    // Only the job moved to another thread: after the await the coroutine is running on a worker
    // again.
    EXPECT_TRUE(rt::on_worker_thread());
    EXPECT_EQ(co_await rt::spawn_blocking(pool, [] { return std::string("done"); }), "done");
    co_await rt::spawn_blocking(pool, [] {});
    bool caught = false;
    try {
      // Without the trailing int the lambda would deduce void; this way the exception path of a
      // job with a result is covered.
      co_await rt::spawn_blocking(pool, []() -> int { throw std::runtime_error("broker down"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "broker down";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST_F(BlockingPoolTest, LongLivedLoopDoesNotStarveShortCalls) {
  std::atomic<bool> stop{false};
  std::atomic<bool> loop_running{false};
  run([&]() -> asio::awaitable<void> {
    auto& pool = rt.blocking_pool();
    auto loop = rt::spawn(ex(), rt::spawn_blocking(pool, [&] {
      loop_running = true;
      while (!stop) std::this_thread::sleep_for(1ms);
    }));
    while (!loop_running) co_await rt::sleep(1ms);
    // The loop ends only when stop is set below, so a short call queued behind it would never come
    // back and this await would hang.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(co_await rt::spawn_blocking(pool, [i] { return i * 2; }), i * 2);
    EXPECT_FALSE(loop.is_finished());
    stop = true;
    EXPECT_TRUE((co_await loop.join()).has_value());
  }());
}

TEST(BlockingPoolLimits, JobsQueueOnceEveryThreadIsBusyAndIdleThreadsEnd) {
  rt::BlockingPool pool({.max_threads = 2, .keep_alive = std::chrono::milliseconds(50)});
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.submit([&] {
      int now = ++running;
      int p = peak.load();
      // Raises peak to the highest count seen. A failed exchange reloads p, so a job with now = 1
      // gives up once another has stored 2.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    }));
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (running.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Leaves time for a third job to start wrongly; the wait above ends as soon as two are running.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
  release = true;
  while (done.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(peak.load(), 2);
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);  // idle threads ended after keep_alive
  EXPECT_TRUE(pool.submit([] {}));     // and new work still gets a thread
}

TEST_F(BlockingPoolTest, JobsNotStartedAtShutdownFailTheirWaiters) {
  // One thread, so the second job has to queue while the first holds it.
  rt::BlockingPool pool({.max_threads = 1, .keep_alive = std::chrono::seconds(10)});
  std::atomic<bool> release{false};
  std::atomic<bool> first_running{false};
  std::atomic<bool> queued_ran{false};
  auto failure = run([&]() -> asio::awaitable<std::string> {
    auto first = rt::spawn(ex(), rt::spawn_blocking(pool, [&] {
      first_running = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }));
    while (!first_running) co_await rt::sleep(1ms);
    // Shuts the pool down once the next job waits in its queue; the shutdown then waits for
    // the running job.
    std::thread stopper([&pool] {
      auto deadline = std::chrono::steady_clock::now() + kTimeout;
      while (pool.pending_jobs() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      pool.shutdown();
    });
    std::string what = "no error";
    try {
      co_await rt::spawn_blocking(pool, [&] { queued_ran = true; });
    } catch (const boost::system::system_error& e) {
      what = e.code() == asio::error::shut_down ? "shut down" : e.what();
    }
    // Released only after the queued job has failed; earlier, the single thread could have become
    // free and run it. The stopper is joined after that, because shutdown waits for the first job.
    release = true;
    EXPECT_TRUE((co_await first.join()).has_value());
    stopper.join();
    co_return what;
  }());
  EXPECT_EQ(failure, "shut down");
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
