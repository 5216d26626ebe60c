/*
 * Checks rt::select, which waits on several sources and returns the argument index of a ready one.
 * Selecting consumes nothing: the caller then takes from the chosen source itself, and a source
 * left alone stays ready for the next call. The tests cover the choice among ready sources, a long
 * run with competing producers, and a socket read that stays pending while timeouts win.
 */
#include "runtime/select.hpp"

#include "runtime/channel.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

namespace {

using namespace rt_test;

class SelectTest : public RuntimeTest {};

TEST_F(SelectTest, TakesReadySourcesInArgumentOrder) {
  run([]() -> asio::awaitable<void> {
    auto [stop_tx, stop] = rt::watch<bool>(false);
    auto [ctl_tx, ctl] = rt::channel<int>(4);
    auto [data_tx, data] = rt::channel<int>(4);
    rt::Interval tick(co_await asio::this_coro::executor, 1h);  // first tick due at once
    co_await data_tx.send(1);
    co_await ctl_tx.send(2);
    // Sends the value the watch already holds; the send alone has to make stop ready.
    stop_tx.send(false);

    // All four sources are ready before the first select, so only argument position decides: data
    // was filled before ctl, yet ctl comes out first.
    std::vector<std::size_t> order;
    for (int i = 0; i < 4; ++i) {
      std::size_t which = co_await rt::select(stop, ctl, data, tick);
      order.push_back(which);
      // Each branch uses up what made its source ready. Without this, index 0 would win every
      // round and order would be 0, 0, 0, 0.
      if (which == 0) stop.get_and_update();
      if (which == 1) {
        EXPECT_EQ(ctl.try_receive().value(), 2);
      }
      if (which == 2) {
        EXPECT_EQ(data.try_receive().value(), 1);
      }
      if (which == 3) tick.try_tick();
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  }());
}

asio::awaitable<void> produce(rt::AsyncSender<int> out, int from, int n) {
  for (int i = from; i < from + n; ++i) co_await out.send(i);
}

TEST_F(SelectTest, NoValueIsLostWhileOtherSourcesKeepWinning) {
  constexpr int kPerProducer = 3000;
  auto got = run([this]() -> asio::awaitable<std::vector<int>> {
    auto [stop_tx, stop] = rt::watch<bool>(false);
    auto [ctl_tx, ctl] = rt::channel<int>(16);
    auto [data_tx, data] = rt::channel<int>(8);
    auto p1 = rt::spawn(ex(), produce(data_tx, 0, kPerProducer));
    // The last handle is moved, not copied, so the channel closes when both producers end; a
    // sender kept here would leave the loop below without its exit.
    auto p2 = rt::spawn(ex(), produce(std::move(data_tx), kPerProducer, kPerProducer));
    auto controller = rt::spawn(ex(), produce(std::move(ctl_tx), 0, 200));
    rt::Interval tick(co_await asio::this_coro::executor, 1ms);
    std::vector<int> received;
    rt::AsyncReceiver<int>* control = &ctl;
    int controls = 0;
    for (;;) {
      std::size_t which = co_await rt::select(stop, control, data, tick);
      if (which == 0) break;
      if (which == 1) {
        // A failed take is read as closed, since select reported the source ready and nobody else
        // receives from it. A closed channel stays ready, and at index 1 it would win over data
        // every time.
        if (control->try_receive()) {
          ++controls;
        } else {
          control = nullptr;  // closed: set aside, never chosen again
        }
      } else if (which == 2) {
        auto v = data.try_receive();
        if (!v) break;  // both producers done and drained
        received.push_back(*v);
      } else {
        tick.try_tick();
      }
    }
    EXPECT_EQ(controls, 200);
    co_await p1.join();
    co_await p2.join();
    co_await controller.join();
    co_return received;
  }());
  ASSERT_EQ(got.size(), 2u * kPerProducer);
  std::vector<int> first, second;
  // The producers may interleave freely, but each one's own order must hold: values 0 to 2999 come
  // from the first, 3000 to 5999 from the second.
  for (int v : got) (v < kPerProducer ? first : second).push_back(v);
  for (int i = 0; i < kPerProducer; ++i) {
    ASSERT_EQ(first[static_cast<std::size_t>(i)], i);
    ASSERT_EQ(second[static_cast<std::size_t>(i)], kPerProducer + i);
  }
}

TEST_F(SelectTest, PendingOperationSurvivesTimeoutsUncancelled) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [stop_tx, stop] = rt::watch<bool>(false);
    // A read that must never be cancelled: a cancelled read reports operation_aborted. Its data
    // is sent only after several timeouts, so however slowly the machine runs, the read is
    // pending across every one of them.
    asio::local::stream_protocol::socket reader(ex), writer(ex);
    asio::local::connect_pair(reader, writer);
    char byte = 0;
    rt::Pending<boost::system::error_code, std::size_t> result;
    // The read is started once, outside the loop, and the same result is passed to every select.
    // The read writes into byte, so byte has to outlive it.
    reader.async_read_some(asio::buffer(&byte, 1), result.arm(ex));
    int timeouts = 0;
    for (;;) {
      rt::Deadline idle(ex, rt::Clock::now() + 10ms);
      // Result stands before idle, so a finished read wins over a deadline that expires at the
      // same time.
      std::size_t which = co_await rt::select(stop, result, idle);
      if (which == 2) {
        ++timeouts;
        EXPECT_TRUE(result.armed());
        // Equality, not at least 3: more timeouts may follow before the read completes, and only
        // one byte may be written.
        if (timeouts == 3) asio::write(writer, asio::buffer("x", 1));
        continue;
      }
      // The plain gtest ASSERT macros contain a return statement, which a coroutine does not
      // allow.
      CO_ASSERT_TRUE(which == 1);
      auto [ec, n] = result.take();
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(byte, 'x');
      EXPECT_FALSE(result.armed());
      break;
    }
  }());
}

}  // namespace
