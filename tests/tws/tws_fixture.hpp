#pragma once
// Shared set-up for the client tests: a fake TWS on loopback, and time limits that a loopback peer
// meets on any machine; a test of a limit running out sets its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fake_tws.hpp"
#include "support/patience.hpp"
#include "tws/client.hpp"

namespace tws_test {

using namespace std::chrono_literals;

inline tws::ConnectOptions quick() {
    tws::ConnectOptions o;
    o.connect_timeout = kxtest::kPatience;
    o.handshake_timeout = kxtest::kPatience;
    o.request_timeout = kxtest::kPatience;
    return o;
}

inline std::shared_ptr<tws::Client> connect_ok(const peers::FakeTws& fake, int client_id = 7,
                                               tws::ConnectOptions o = quick()) {
    auto c = tws::connect(fake.address(), client_id, o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
}

inline peers::FakeTws::Options version(int v) {
    peers::FakeTws::Options o;
    o.server_version = v;
    return o;
}

// A TWS that sends stream data (P&L, depth, ticks) only when a test scripts it.
inline peers::FakeTws::Options scripted_streams() {
    peers::FakeTws::Options o;
    o.stream_answers = false;
    return o;
}

inline peers::FakeTwsContract apple() {
    peers::FakeTwsContract c;
    c.con_id = 265598;
    c.symbol = "AAPL";
    c.long_name = "APPLE INC";
    c.industry = "Technology";
    c.category = "Computers";
    c.min_tick = 0.01;
    c.trading_hours = "20261214:0400-20261214:2000;20261215:CLOSED";
    return c;
}

}  // namespace tws_test
