// The gate between orders and account switches, as the order commands, the switch command and the
// streaming loop use it.
#include "app/account_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

namespace {

using app::AccountGate;

TEST(AccountGate, AHeldGateRefusesNewOrdersAndDrainsThoseInFlight) {
    struct Case {
        const char* name;
        AccountGate::Pass (*take)(AccountGate&);
    };
    for (const Case& c : {Case{"switch command", [](AccountGate& g) { return g.begin_switch(); }},
                          Case{"broker's own switch", [](AccountGate& g) { return g.hold(); }}}) {
        SCOPED_TRACE(c.name);
        AccountGate gate;
        auto first = gate.enter_order();
        auto second = gate.enter_order();
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        auto held = c.take(gate);
        ASSERT_TRUE(held);
        EXPECT_FALSE(gate.enter_order());

        // The drain returns only once both orders in flight have ended.
        std::atomic<int> ended{0};
        int seen = -1;
        std::thread drainer([&] {
            gate.drain();
            seen = ended.load();
        });
        ended = 1;
        first.release();
        AccountGate::Pass moved = std::move(second);
        second.release();  // a moved-from pass ends nothing
        EXPECT_FALSE(gate.enter_order());
        ended = 2;
        moved.release();
        drainer.join();
        EXPECT_EQ(seen, 2);

        EXPECT_FALSE(gate.enter_order());
        held.release();
        EXPECT_TRUE(gate.enter_order());
        gate.drain();  // nothing in flight: returns at once
    }
}

TEST(AccountGate, OneSwitchCommandAtATimeWhileTheBrokersOwnAlwaysHold) {
    AccountGate gate;
    auto command = gate.begin_switch();
    ASSERT_TRUE(command);
    EXPECT_FALSE(gate.begin_switch());
    auto stream = gate.hold();
    ASSERT_TRUE(stream);
    command.release();
    // The broker's switch still holds: orders stay out, another command may start.
    EXPECT_FALSE(gate.enter_order());
    auto next = gate.begin_switch();
    EXPECT_TRUE(next);
    next.release();
    stream.release();
    EXPECT_TRUE(gate.enter_order());
}

}  // namespace
