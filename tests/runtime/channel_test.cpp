#include "runtime/channel.hpp"
#include "runtime/timer.hpp"

#include "test_support.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rt_test;
using rt::RecvError;
using rt::TrySend;

class ChannelTest : public RuntimeTest {};

asio::awaitable<void> send_range(rt::AsyncSender<int> out, int from, int to) {
  for (int i = from; i < to; ++i) EXPECT_TRUE(co_await out.send(i));
}

asio::awaitable<bool> send_one(rt::AsyncSender<int> out, int v, std::atomic<int>* done = nullptr) {
  bool ok = co_await out.send(v);
  if (done) *done = 1;
  co_return ok;
}

asio::awaitable<void> send_tagged(rt::AsyncSender<std::pair<int, int>> out, int producer, int n) {
  for (int i = 0; i < n; ++i) co_await out.send({producer, i});
}

asio::awaitable<void> send_later(rt::AsyncSender<int> out, int v) {
  co_await rt::sleep(20ms);
  co_await out.send(v);
}

TEST_F(ChannelTest, DeliversInOrderThroughSmallBufferAndEndsAfterDrain) {
  auto got = run([this]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = rt::channel<int>(4);
    auto producer = rt::spawn(ex(), send_range(std::move(tx), 0, 1000));
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    EXPECT_TRUE((co_await producer.join()).has_value());
    co_return out;
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST_F(ChannelTest, EndComesOnlyAfterLastSenderAndDrainedBuffer) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::channel<std::string>(8);
    {
      auto tx2 = tx;
      EXPECT_TRUE(co_await tx.send("a"));
      EXPECT_TRUE(co_await tx2.send("b"));
      tx = std::move(tx2);  // the moved-to handle keeps the count right
    }
    EXPECT_TRUE(co_await tx.send("c"));
    EXPECT_FALSE(rx.closed());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(co_await rx.receive(), "a");
    EXPECT_EQ(co_await rx.receive(), "b");
    EXPECT_EQ(co_await rx.receive(), "c");
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_EQ(rx.try_receive().error(), RecvError::Closed);
  }());
}

TEST_F(ChannelTest, TrySendAndTryReceiveReportFullEmptyAndClosed) {
  auto [tx, rx] = rt::channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Sent);
  EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Full);
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Sent);
  EXPECT_EQ(rx.try_receive().value(), 2);
  EXPECT_EQ(rx.try_receive().value(), 3);
  { auto gone = std::move(rx); }
  int d = 4;
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::move(d)), TrySend::Closed);
}

// Taking several at once: in order, at most the number asked for, and each item taken lets a
// waiting send in behind the others.
TEST_F(ChannelTest, TryReceiveManyTakesInOrderAndLetsWaitingSendsIn) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::channel<int>(3);
    std::vector<int> out{-1};
    EXPECT_EQ(rx.try_receive_many(out, 8).error(), RecvError::Empty);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
    auto waiting = rt::spawn(ex(), send_range(tx, 3, 5));  // the buffer is full: both wait
    co_await rt::sleep(20ms);
    EXPECT_EQ(rx.try_receive_many(out, 2).value(), 2u);
    EXPECT_EQ(out, (std::vector<int>{-1, 0, 1}));
    EXPECT_TRUE((co_await waiting.join()).has_value());
    EXPECT_EQ(rx.try_receive_many(out, 8).value(), 3u);
    EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive_many(out, 8).error(), RecvError::Closed);
  }());
}

// The buffer grows while its items wrap round its end, and lets go of each item as it is taken.
TEST(ChannelRing, KeepsOrderAcrossGrowthFromAWrappedStateAndReleasesTakenItems) {
  rt::detail::Ring<std::shared_ptr<int>> ring;
  std::vector<std::shared_ptr<int>> made;
  int next = 0, expect = 0;
  const auto push = [&](int n) {
    for (int k = 0; k < n; ++k) {
      made.push_back(std::make_shared<int>(next++));
      ring.push_back(std::shared_ptr<int>(made.back()));
    }
  };
  const auto pop = [&](int n) {
    for (int k = 0; k < n; ++k) {
      ASSERT_FALSE(ring.empty());
      const auto& item = made[static_cast<std::size_t>(expect)];
      EXPECT_EQ(*ring.front(), expect++);
      ring.pop_front();
      EXPECT_EQ(item.use_count(), 1);  // the ring holds no copy once the item is taken
    }
  };
  push(12);
  pop(10);
  push(30);  // wrapped, then full: grows twice
  pop(20);
  push(100);
  EXPECT_EQ(ring.size(), 112u);
  pop(112);
  EXPECT_TRUE(ring.empty());
  push(3);
  pop(3);

  // A burst's room goes back while items still wait, a half at a time, never below what they need.
  push(40'000);
  const std::size_t burst = ring.slots();
  EXPECT_EQ(burst, 65'536u);
  std::size_t shrunk = burst;
  while (ring.size() > 100) {
    pop(1);
    EXPECT_LE(ring.slots(), shrunk);
    EXPECT_GE(ring.slots(), ring.size());
    shrunk = ring.slots();
    if (ring.size() <= rt::detail::Ring<int>::kKeptSlots / 4) {
      EXPECT_EQ(ring.slots(), rt::detail::Ring<int>::kKeptSlots);
    }
  }
  push(5);  // and it grows again from there in order
  pop(105);
  EXPECT_TRUE(ring.empty());
}

TEST_F(ChannelTest, SendWaitsForRoomAndFailsOnceReceiverIsGone) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    std::atomic<int> done{0};
    auto blocked = rt::spawn(ex(), send_one(tx, 2, &done));
    EXPECT_FALSE(co_await blocked.wait_for(50ms));  // full: the send waits
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(co_await rx.receive(), 1);
    auto r = co_await blocked.join();  // room: the send completes
    EXPECT_TRUE(r.value());
    EXPECT_EQ(co_await rx.receive(), 2);

    EXPECT_TRUE(co_await tx.send(3));
    auto failing = rt::spawn(ex(), send_one(tx, 4));
    EXPECT_FALSE(co_await failing.wait_for(50ms));
    { auto gone = std::move(rx); }
    EXPECT_FALSE((co_await failing.join()).value());  // the waiting send fails
    EXPECT_FALSE(co_await tx.send(5));                // and so do later ones
  }());
}

TEST_F(ChannelTest, NoItemLostOrReorderedUnderConcurrentProducers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  auto got = run([this]() -> asio::awaitable<std::map<int, std::vector<int>>> {
    auto [tx, rx] = rt::channel<std::pair<int, int>>(16);
    std::vector<rt::Task<void>> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.push_back(rt::spawn(ex(), send_tagged(tx, p, kPerProducer)));
    { auto gone = std::move(tx); }
    std::map<int, std::vector<int>> by_producer;
    while (auto v = co_await rx.receive()) by_producer[v->first].push_back(v->second);
    for (auto& t : producers) EXPECT_TRUE((co_await t.join()).has_value());
    co_return by_producer;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers));
  for (auto& [p, items] : got) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kPerProducer)) << "producer " << p;
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(items[static_cast<std::size_t>(i)], i) << "producer " << p;
  }
}

TEST_F(ChannelTest, UnboundedSendNeverWaitsAndWorksFromPlainThreads) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([tx, p]() mutable {
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(tx.send(p * 10000 + i));
    });
  for (auto& t : threads) t.join();
  { auto gone = std::move(tx); }
  auto got = run([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }());
  ASSERT_EQ(got.size(), 6000u);
  std::map<int, int> last;
  for (int v : got) {
    int p = v / 10000, i = v % 10000;
    if (last.count(p)) {
      EXPECT_EQ(i, last[p] + 1);
    }
    last[p] = i;
  }
}

TEST_F(ChannelTest, ReceiveForTimesOutWithoutLosingLaterItems) {
  run([this]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::channel<int>(4);
    auto start = std::chrono::steady_clock::now();
    auto r = co_await rx.receive_for(30ms);
    EXPECT_EQ(r.error(), RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    auto late = rt::spawn(ex(), send_later(tx, 7));
    EXPECT_EQ((co_await rx.receive_for(kTimeout)).value(), 7);
    co_await late.join();
    { auto gone = std::move(tx); }
    EXPECT_EQ((co_await rx.receive_for(kTimeout)).error(), RecvError::Closed);
  }());
}

// A consumer in bulk waits for a backlog instead of each item.
TEST_F(ChannelTest, BacklogIsReadyAtItsMarkOnAFullBufferOrAtTheEnd) {
  struct BacklogCase {
    const char* what;
    std::size_t capacity, mark;
    int sent;
    bool senders_gone;
    bool ready;
  };
  const std::vector<BacklogCase> cases{
      {"below the mark", 8, 3, 2, false, false},
      {"at the mark", 8, 3, 3, false, true},
      {"past the mark", 8, 3, 5, false, true},
      {"a full buffer below the mark", 2, 5, 2, false, true},
      {"ended below the mark", 8, 3, 1, true, true},
      {"ended and empty", 8, 3, 0, true, true},
      {"a mark of 0 is 1: empty", 8, 0, 0, false, false},
      {"a mark of 0 is 1: one item", 8, 0, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = rt::channel<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySend::Sent);
    if (c.senders_gone) auto gone = std::move(tx);
    const auto backlog = rx.backlog(c.mark);
    EXPECT_EQ(backlog.ready(), c.ready);
    EXPECT_TRUE(rx.ready() || !c.ready);  // never ready where the receiver itself is not
  }
  // Taking items brings it back under the mark.
  auto [tx, rx] = rt::channel<int>(8);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySend::Sent);
  const auto backlog = rx.backlog(3);
  EXPECT_TRUE(backlog.ready());
  EXPECT_EQ(rx.try_receive().value(), 0);
  EXPECT_FALSE(backlog.ready());
}

// Producers that wait for room and a consumer woken only by a backlog of 100 (or a full buffer):
// each wake finds at least that many, and every item arrives once, in order.
TEST_F(ChannelTest, ASelectOnABacklogWakesWithTheBacklogAndLosesNothing) {
  struct BacklogCase {
    std::size_t capacity, mark;
  };
  for (const auto c : {BacklogCase{256, 100}, BacklogCase{64, 100}}) {
    SCOPED_TRACE(c.capacity);
    auto [woken, got] = run([this, c]() -> asio::awaitable<std::pair<std::vector<std::size_t>, std::vector<int>>> {
      auto [tx, rx] = rt::channel<int>(c.capacity);
      auto producer = rt::spawn(ex(), send_range(std::move(tx), 0, 5000));
      rt::Deadline never(co_await asio::this_coro::executor, rt::Deadline::clock::now() + 1h);
      std::vector<std::size_t> found;
      std::vector<int> out;
      for (bool open = true; open;) {
        auto backlog = rx.backlog(c.mark);
        if (co_await rt::select(backlog, never) != 0) break;
        std::size_t n = 0;
        for (;;) {
          auto v = rx.try_receive();
          if (!v) {
            open = v.error() != RecvError::Closed;
            break;
          }
          out.push_back(*v);
          ++n;
        }
        if (open) found.push_back(n);
      }
      EXPECT_TRUE((co_await producer.join()).has_value());
      co_return std::pair{found, out};
    }());
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    for (std::size_t n : woken) EXPECT_GE(n, std::min(c.capacity, c.mark));
  }
}

}  // namespace

namespace {

// Sends `n` items, never waiting in a send: each Full is waited out on the room source beside a
// source that never becomes ready, as a producer watching its shutdown does.
asio::awaitable<int> send_through_room(rt::AsyncSender<int> tx, int n) {
  rt::Deadline never(co_await asio::this_coro::executor, rt::Deadline::clock::now() + 1h);
  int waits = 0;
  for (int i = 0; i < n;) {
    int v = i;
    switch (tx.try_send(std::move(v))) {
      case TrySend::Sent:
        ++i;
        break;
      case TrySend::Closed:
        co_return -1;
      case TrySend::Full: {
        auto room = tx.room();
        if (co_await rt::select(never, room) != 1) co_return -1;
        ++waits;
        break;
      }
    }
  }
  co_return waits;
}

}  // namespace

// A producer that waits on the room source is woken by every way room comes (one item taken, many
// taken at once, the receiver gone) and loses nothing however the consumer takes.
TEST_F(ChannelTest, RoomIsReadyWhenASendWouldNotWaitAndWakesItsWaiter) {
  {
    auto [tx, rx] = rt::channel<int>(2);
    auto room = tx.room();
    EXPECT_TRUE(room.ready());
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    ASSERT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_FALSE(room.ready());
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_TRUE(room.ready());
    ASSERT_EQ(tx.try_send(3), TrySend::Sent);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(room.ready());  // a send would fail at once
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
  }
  enum class Take { One, Bulk, DropReceiver };
  for (Take take : {Take::One, Take::Bulk, Take::DropReceiver}) {
    SCOPED_TRACE(static_cast<int>(take));
    run([this, take]() -> asio::awaitable<void> {
      auto [tx, rx] = rt::channel<int>(3);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(int{i}), TrySend::Sent);
      rt::Deadline never(co_await asio::this_coro::executor, rt::Deadline::clock::now() + 1h);
      auto waiter = rt::spawn(ex(), [](rt::AsyncSender<int> s, rt::Deadline* other) -> asio::awaitable<std::size_t> {
        auto room = s.room();
        co_return co_await rt::select(*other, room);
      }(tx, &never));
      EXPECT_FALSE(co_await waiter.wait_for(50ms));  // full: nothing to wake it yet
      std::vector<int> out;
      if (take == Take::One) {
        EXPECT_EQ(rx.try_receive().value(), 0);
      } else if (take == Take::Bulk) {
        EXPECT_EQ(rx.try_receive_many(out, 8).value(), 3u);
      } else {
        auto gone = std::move(rx);
      }
      auto woke = co_await waiter.join();
      EXPECT_EQ(woke.value(), 1u);
    }());
  }
  // Under load, against a consumer that takes one item with a wait and then many at once.
  const auto got = run([this]() -> asio::awaitable<std::pair<int, std::vector<int>>> {
    auto [tx, rx] = rt::channel<int>(64);
    auto producer = rt::spawn(ex(), send_through_room(std::move(tx), 100'000));
    std::vector<int> out;
    while (auto first = co_await rx.receive()) {
      out.push_back(*first);
      (void)rx.try_receive_many(out, 4096);
    }
    auto waits = co_await producer.join();
    co_return std::pair{waits.value(), std::move(out)};
  }());
  EXPECT_GT(got.first, 0) << "the producer never had to wait: the test proves nothing";
  ASSERT_EQ(got.second.size(), 100'000u);
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(got.second[static_cast<std::size_t>(i)], i);
}
