#include "runtime/event_channel.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/patience.hpp"

namespace {

using namespace std::chrono_literals;

TEST(EventChannel, DeliversInOrderThenClosesAfterDrain) {
    auto [tx, rx] = rt::event_channel<std::string>();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send("m" + std::to_string(i)));
    {
        auto tx2 = tx;  // a copy keeps the channel open after the original goes
        tx = rt::Sender<std::string>();
        EXPECT_EQ(rx.try_recv().value(), "m0");
        EXPECT_EQ(rx.recv_for(10ms).value(), "m1");
        EXPECT_TRUE(tx2.send("m5"));
    }
    // Every sender is gone: what was buffered still comes out, in order, before the close.
    std::vector<std::string> rest;
    while (auto v = rx.recv()) rest.push_back(*v);
    EXPECT_EQ(rest, (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
    EXPECT_EQ(rx.recv_for(10ms).error(), rt::RecvError::Closed);
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(EventChannel, SendFailsOnceReceiverIsDropped) {
    auto [tx, rx] = rt::event_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.is_open());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    EXPECT_FALSE(tx2.send(3));
    EXPECT_FALSE(tx.is_open());
    // A moved-from or default sender never delivers.
    auto moved = std::move(tx2);
    EXPECT_FALSE(tx2.send(4));  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(rt::Sender<int>().send(5));
}

// With a capacity a sender waits for room instead of growing the queue: each receive lets one more
// in, nothing is lost or reordered, and dropping the receiver fails the waiting send.
TEST(EventChannel, ABoundedSenderWaitsForRoom) {
    {
        auto [tx, rx] = rt::event_channel<int>(1);
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.send(i));
        });
        for (int i = 0; i < 50; ++i) {
            auto v = rx.recv_for(kxtest::kPatience);
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, i);
        }
        producer.join();
    }
    auto [tx, rx] = rt::event_channel<int>(2);
    std::atomic<bool> full{false};
    std::atomic<int> third{-1};
    std::thread producer([&, tx = std::move(tx)]() mutable {
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(tx.send(2));
        full = true;
        third = tx.send(3) ? 1 : 0;
    });
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (!full && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(full);
    { auto gone = std::move(rx); }
    producer.join();
    EXPECT_EQ(third, 0) << "the third send found no room and waited until the receiver was gone";
}

TEST(EventChannel, TimeoutEmptyAndWakeOnSendOrClose) {
    auto [tx, rx] = rt::event_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(50ms).error(), rt::RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

    // A waiting receiver wakes for an item long before its timeout ...
    std::thread producer([&tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(7);
    });
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(60s).value(), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 30s);  // far below the timeout, far above any load
    producer.join();

    // ... and for the last sender leaving.
    std::thread closer([s = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        s = rt::Sender<int>();
    });
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(60s).error(), rt::RecvError::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t2, 30s);
    closer.join();
}

TEST(EventChannel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
    constexpr int kProducers = 8, kEach = 20000;
    auto [tx, rx] = rt::event_channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, s = tx] mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send({p, i}));
        });
    tx = rt::Sender<std::pair<int, int>>();
    std::vector<int> next(kProducers, 0);
    long total = 0;
    while (auto v = rx.recv()) {
        ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
        ++next[v->first];
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, long{kProducers} * kEach);
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](int n) { return n == kEach; }));
}

TEST(EventChannel, MoveOnlyItemsAndMovedReceiver) {
    auto [tx, rx] = rt::event_channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(42)));
    rt::Receiver<std::unique_ptr<int>> rx2 = std::move(rx);
    EXPECT_EQ(*rx2.recv().value(), 42);
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));  // the moved receiver still counts as alive
}

}  // namespace
