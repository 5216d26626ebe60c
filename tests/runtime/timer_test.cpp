/*
 * Checks the interval and the change-aware sleep against the real clock. Expected tick times are
 * counted from the interval's own next(), so they can be compared exactly, while elapsed time is
 * only bounded from one side. The second test takes one watch pair through elapsed, changed and
 * closed, and each step builds on the state the one before left.
 */
#include "runtime/timer.hpp"

#include "support/patience.hpp"
#include "test_support.hpp"

#include <vector>

namespace {

using namespace rt_test;

class TimerTest : public RuntimeTest {};

TEST_F(TimerTest, IntervalTicksAtOnceThenOnScheduleAndCatchesUpBackToBack) {
  run([]() -> asio::awaitable<void> {
    {
      // A period no busy machine can stretch a prompt tick to: a first tick that waited out its
      // period would take all of it.
      constexpr auto long_period = std::chrono::duration_cast<rt::Clock::duration>(kxtest::kPatience / 2);
      rt::Interval slow(co_await asio::this_coro::executor, long_period);
      const auto made = slow.next();
      EXPECT_EQ(co_await slow.tick(), made);
      EXPECT_LT(rt::Clock::now() - made, long_period);  // the first tick did not wait
    }

    constexpr auto period = 100ms;
    rt::Interval tick(co_await asio::this_coro::executor, period);
    auto start = tick.next();
    auto first = co_await tick.tick();
    EXPECT_EQ(first, start);

    // 550 ms against a period of 100 ms: the ticks from start + 100 ms to start + 500 ms are due
    // on waking, and a late wakeup only adds more.
    co_await rt::sleep(5 * period + period / 2);  // held up past five due ticks
    std::vector<rt::Clock::time_point> caught_up;
    while (auto t = tick.try_tick()) caught_up.push_back(*t);
    CO_ASSERT_TRUE(caught_up.size() >= 5);
    for (std::size_t k = 0; k < caught_up.size(); ++k)
      EXPECT_EQ(caught_up[k], start + static_cast<int>(k + 1) * period);  // none skipped

    auto next = co_await tick.tick();  // back on the fixed schedule
    EXPECT_EQ(next, start + static_cast<int>(caught_up.size() + 1) * period);
    EXPECT_GE(rt::Clock::now(), next);
  }());
}

TEST_F(TimerTest, SleepOrChangeEndsOnChangeOnSenderGoneOrWhenTimeIsUp) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<bool>(false);
    auto start = rt::Clock::now();
    EXPECT_EQ(co_await rt::sleep_or_change(30ms, rx), rt::Woke::Elapsed);
    EXPECT_GE(rt::Clock::now() - start, 30ms);

    // The sender is a parameter, not a capture: parameters live in the coroutine's frame, while
    // the closure is gone at the end of this statement.
    auto sender = rt::spawn(ex(), [](rt::WatchSender<bool>& s) -> asio::awaitable<void> {
      co_await rt::sleep(20ms);
      s.send(true);
    }(tx));
    start = rt::Clock::now();
    EXPECT_EQ(co_await rt::sleep_or_change(std::chrono::hours(1), rx), rt::Woke::Changed);
    EXPECT_TRUE(rx.get_and_update());
    co_await sender.join();

    // Here the frame owns the sender, so the task's end closes the watch; closed() is therefore
    // asked only after the join.
    auto dropper = rt::spawn(ex(), [](rt::WatchSender<bool> s) -> asio::awaitable<void> {
      co_await rt::sleep(20ms);
      s.send(false);
    }(std::move(tx)));
    EXPECT_EQ(co_await rt::sleep_or_change(std::chrono::hours(1), rx), rt::Woke::Changed);
    co_await dropper.join();
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(co_await rt::sleep_or_change(std::chrono::hours(1), rx), rt::Woke::Changed);
  }());
}

}  // namespace
