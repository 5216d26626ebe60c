#include "runtime/task.hpp"

#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace {

using namespace rt_test;

class TaskTest : public RuntimeTest {};

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> fail_with(const char* what) {
  co_await rt::sleep(1ms);
  throw std::runtime_error(what);
}

asio::awaitable<void> mark_then_sleep(std::atomic<int>* stage, std::chrono::milliseconds d) {
  *stage = 1;
  co_await rt::sleep(d);
  *stage = 2;
}

TEST_F(TaskTest, JoinGivesTheValueOrTheFailure) {
  run([this]() -> asio::awaitable<void> {
    auto ok = rt::spawn(ex(), answer());
    EXPECT_EQ((co_await ok.join()).value(), 42);
    EXPECT_TRUE(ok.is_finished());

    auto bad = rt::spawn(ex(), fail_with("boom"));
    auto r = co_await bad.join();
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_FALSE(r.error().cancelled());
    EXPECT_EQ(r.error().message(), "boom");
  }());
}

TEST_F(TaskTest, AbortCancelsARunningTaskAtItsWait) {
  std::atomic<int> stage{0};
  run([&]() -> asio::awaitable<void> {
    auto t = rt::spawn(ex(), mark_then_sleep(&stage, std::chrono::hours(1)));
    while (stage.load() == 0) co_await rt::sleep(1ms);
    t.abort();
    auto r = co_await t.join();
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_TRUE(r.error().cancelled());
    EXPECT_EQ(r.error().message(), "cancelled");
  }());
  EXPECT_EQ(stage.load(), 1);
}

asio::awaitable<void> hold([[maybe_unused]] std::shared_ptr<int> held, std::atomic<int>* stage) {
  *stage = 1;
  co_await rt::sleep(1ms);
}

TEST(TaskAbortBeforeStart, TheBodyNeverRunsAndItsArgumentsGoBeforeTheEndIsTold) {
  // The context runs only after the abort, so the task cannot have had its first turn.
  asio::io_context io;
  std::atomic<int> stage{0};
  std::optional<rt::Task<void>> t;
  // What the body was given (a channel's receiver, say) must be gone by the time a joiner on
  // another thread hears of the end: released while the task still counts as running.
  std::optional<bool> finished_at_release;
  auto held = std::shared_ptr<int>(new int(1), [&](int* p) {
    finished_at_release = t->is_finished();
    delete p;
  });
  t.emplace(rt::spawn(io.get_executor(), hold(std::move(held), &stage)));
  t->abort();
  std::optional<rt::JoinResult<void>> r;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { r = co_await t->join(); }, asio::detached);
  io.run_for(kTimeout);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().cancelled());
  EXPECT_EQ(stage.load(), 0);
  EXPECT_EQ(finished_at_release, std::optional<bool>(false));
}

TEST_F(TaskTest, AbortAfterTheEndChangesNothingAndDroppedHandleKeepsRunning) {
  std::atomic<int> stage{0};
  run([&]() -> asio::awaitable<void> {
    auto t = rt::spawn(ex(), answer());
    EXPECT_TRUE(co_await t.wait_for(kTimeout));
    t.abort();
    EXPECT_EQ((co_await t.join()).value(), 42);
    auto second = co_await t.join();
    EXPECT_FALSE(second.has_value());  // the value was handed out once

    { auto dropped = rt::spawn(ex(), mark_then_sleep(&stage, 10ms)); }
    while (stage.load() != 2) co_await rt::sleep(1ms);
  }());
  EXPECT_EQ(stage.load(), 2);
}

asio::awaitable<void> until_changed(rt::WatchReceiver<int> rx) { co_await rx.changed(); }

TEST_F(TaskTest, WaitForReportsWhetherTheTaskEnded) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<int>(0);
    auto t = rt::spawn(ex(), until_changed(rx));
    EXPECT_FALSE(co_await t.wait_for(10ms));
    tx.send(1);
    EXPECT_TRUE(co_await t.wait_for(kTimeout));
    EXPECT_TRUE((co_await t.join()).has_value());
  }());
}

}  // namespace

namespace {

// A handle dropped right after join used to free the task's state before Asio was done with it.
TEST_F(TaskTest, HandlesDroppedRightAfterTheEndLeaveNothingBehind) {
  run([this]() -> asio::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      auto t = rt::spawn(ex(), answer());
      EXPECT_EQ((co_await t.join()).value(), 42);
    }
    for (int i = 0; i < 500; ++i) { auto dropped = rt::spawn(ex(), answer()); }
    co_await rt::sleep(20ms);
  }());
}

// Idle workers are woken for posted handlers; more of them than the work needs only adds
// switches. The default stays within 2 to 4 whatever the machine.
TEST(RuntimeWorkers, ADefaultRuntimeRunsTwoToFourWorkers) {
  const auto threads = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += !e.path().empty();
    return n;
  };
  const std::size_t before = threads();
  rt::Runtime runtime;
  const std::size_t workers = threads() - before;
  EXPECT_GE(workers, 2u);
  EXPECT_LE(workers, 4u);
}

}  // namespace
