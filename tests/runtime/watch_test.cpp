/*
 * Pins down when a watch receiver is told of a change, what it reads then, and what it sees once
 * the sender is gone. Each test makes its pair inside a coroutine on the fixture's runtime; where
 * a wait should overlap a send, a spawned task gets a receiver of its own and hands its result
 * back through join.
 */
#include "runtime/watch.hpp"

#include "runtime/timer.hpp"
#include "test_support.hpp"

#include <vector>

namespace {

using namespace rt_test;

class WatchTest : public RuntimeTest {};

template <class T>
asio::awaitable<int> count_changes(rt::WatchReceiver<T> rx) {
  // Counts wakeups, not sends: sends that fall between two waits are folded into one. The loop
  // ends only when the sender is gone.
  int n = 0;
  while (co_await rx.changed()) ++n;
  co_return n;
}

TEST_F(WatchTest, EverySendIsAChangeEvenWithAnEqualValue) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<int>(5);
    EXPECT_EQ(rx.get(), 5);
    EXPECT_FALSE(rx.has_changed());
    tx.send(5);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(rx.has_changed());
    tx.send(6);
    tx.send(7);  // two sends before a look: one change, the latest value
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 7);
    EXPECT_FALSE(rx.has_changed());
  }());
}

TEST_F(WatchTest, SenderGoneEndsWaitsButKeepsLastValueAndUnseenChange) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<bool>(false);
    // rx is copied, and the copy keeps its own record of what was seen, so the waits on rx below
    // take nothing from the task.
    auto waiter = rt::spawn(ex(), count_changes(rx));
    tx.send(true);
    {
      // A structured binding cannot be destroyed early, so the sender moves into a local that dies
      // with this scope.
      auto gone = std::move(tx);
    }
    EXPECT_TRUE(rx.closed());
    EXPECT_TRUE(rx.get());
    EXPECT_TRUE(co_await rx.changed());   // the unseen change comes first
    EXPECT_FALSE(co_await rx.changed());  // then the end
    auto n = co_await waiter.join();
    EXPECT_GE(n.value(), 1);  // saw the send (maybe folded), then the end
  }());
}

TEST_F(WatchTest, LateSubscriberSeesCurrentValueAndWaitsForTheNextSend) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<int>(1);
    tx.send(2);
    // Subscribing counts the current value as seen, so the send of 2 is no change for this
    // receiver.
    auto late = tx.subscribe();
    EXPECT_EQ(late.get(), 2);
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(tx.receiver_count(), 2u);

    auto waiter = rt::spawn(ex(), [](rt::WatchReceiver<int> r) -> asio::awaitable<int> {
      co_await r.changed();
      co_return r.get();
    }(std::move(late)));
    EXPECT_FALSE(co_await waiter.wait_for(30ms));
    tx.send(3);
    EXPECT_EQ((co_await waiter.join()).value(), 3);
  }());
}

TEST_F(WatchTest, OneSendWakesEveryWaitingReceiver) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<int>(0);
    std::vector<rt::Task<int>> waiters;
    for (int i = 0; i < 5; ++i)
      waiters.push_back(rt::spawn(ex(), [](rt::WatchReceiver<int> r) -> asio::awaitable<int> {
        co_await r.changed();
        co_return r.get();
      }(tx.subscribe())));
    // Lets the tasks reach their wait. One that starts later still passes, as its receiver was
    // subscribed before the send.
    co_await rt::sleep(20ms);
    tx.send(9);
    for (auto& w : waiters) EXPECT_EQ((co_await w.join()).value(), 9);
  }());
}

}  // namespace
