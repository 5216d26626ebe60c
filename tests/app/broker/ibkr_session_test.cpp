// The broker session through the windowless back end against the fake TWS on loopback: connect,
// the refresh that re-reads positions and orders, a streamed order, an account switch, disconnect,
// and the gateway ending the session on its own.
#include "../dispatch/harness_client.hpp"

#include "ibkr_config.hpp"
#include "fake_tws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include "support/patience.hpp"

namespace {

using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::TempDir;

std::vector<std::string> names(const std::vector<OJson>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"].get<std::string>());
    return out;
}

bool has_order(const OJson& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const OJson& o) { return o["orderId"] == id; });
}

peers::FakeTwsOrder open_order(int id, const std::string& symbol) {
    peers::FakeTwsOrder o;
    o.order_id = id;
    o.account = "DU111";
    o.symbol = symbol;
    o.quantity = 10;
    o.limit_price = 100;
    return o;
}

class IbkrSession : public ::testing::Test {
protected:
    IbkrSession() : fake(options()) {
        fake.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}});
        fake.set_open_orders({open_order(3, "MSFT")});
        fake.set_summary({{"DU111", "NetLiquidation", "100000.5", "USD"}});
        kx_test::write_ibkr_config(dir.path(), fake.address());
    }
    static peers::FakeTws::Options options() {
        peers::FakeTws::Options o;
        o.accounts = "DU111,DU222";
        return o;
    }

    TempDir dir;
    peers::FakeTws fake;
};

TEST_F(IbkrSession, RefreshAppliesTheBrokersListsAndTheStreamFollows) {
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    // The connect's own three come first; the session's streams may already have added more.
    const auto events = h.take_events();
    ASSERT_GE(events.size(), 3u);
    const auto seen = names(events);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"connection-status", "state-update", "state-update"}));
    EXPECT_EQ(events[0]["payload"], (OJson{{"connected", true}, {"account", "DU111"}, {"status", "IBKR: Connected"}}));
    const OJson& refreshed = events[2]["payload"]["state"];
    EXPECT_EQ(refreshed["positions"].size(), 1u);
    EXPECT_TRUE(has_order(refreshed["orders"], "3")) << refreshed["orders"];

    // The broker can list: an emptied list empties the snapshot's.
    fake.set_positions({});
    EXPECT_EQ(h.call("refresh"), ok(kNull));
    // The streams may send their own updates meanwhile; the refresh ends with its one.
    const auto after = h.take_events();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["event"], "state-update");
    EXPECT_TRUE(after.back()["payload"]["state"]["positions"].empty()) << after.back();

    // An order the gateway reports on its own reaches the interface and the order log.
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& s) { s.open_order(open_order(9, "IBM")); }));
    std::optional<OJson> update;
    while ((update = h.await_event("state-update")) && !has_order((*update)["payload"]["state"]["orders"], "9")) {
    }
    ASSERT_TRUE(update) << h.stderr_text();
    const OJson logged = kx_test::logged_orders_until(h, "9");
    EXPECT_TRUE(has_order(logged["ok"], "9")) << logged;
    EXPECT_TRUE(has_order(logged["ok"], "3")) << "the refresh hands its orders to the log too: " << logged;

    h.take_events();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "DU222"}}), ok(kNull));
    const auto switched = h.take_events();
    const auto status = std::find_if(switched.begin(), switched.end(),
                                     [](const OJson& e) { return e["event"] == "connection-status"; });
    ASSERT_NE(status, switched.end());
    EXPECT_EQ((*status)["payload"], (OJson{{"connected", true}, {"account", "DU222"}, {"status", "IBKR: Connected"}}));
    EXPECT_EQ(switched.back()["event"], "state-update");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
    EXPECT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));
    const std::string log = h.stderr_text();
    EXPECT_NE(log.find("[diag/stream] streamer thread exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("unexpected broker disconnect"), std::string::npos) << log;
}

TEST_F(IbkrSession, TheGatewaysEndIsReportedAndAsksForReconnectWhenConfigured) {
    struct Case {
        const char* name;
        bool reset;
        bool auto_reconnect;
        std::string status;
    };
    for (const Case& c : {Case{"close", false, false, "Disconnected (server closed connection)"},
                          Case{"reset", true, true, "Disconnected \u2014 reconnecting..."}}) {
        SCOPED_TRACE(c.name);
        peers::FakeTws gateway(options());
        const auto root = dir.path() / c.name;
        kx_test::write_ibkr_config(root, gateway.address(), c.auto_reconnect);
        Harness h(root);
        ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
        ASSERT_TRUE(gateway.wait_frames(92, 1, kxtest::kPatience));  // every stream is running
        h.take_events();
        ASSERT_TRUE(gateway.with_session([&](peers::TwsSession& s) { c.reset ? s.reset() : s.close(); }));

        const auto lost = h.await_event("connection-status");
        ASSERT_TRUE(lost) << h.stderr_text();
        EXPECT_EQ((*lost)["payload"], (OJson{{"connected", false}, {"account", kNull}, {"status", c.status}}));
        if (c.auto_reconnect) {
            const auto again = h.await_event("auto-reconnect");
            ASSERT_TRUE(again) << h.stderr_text();
            EXPECT_EQ((*again)["payload"], OJson::object());
        }
        EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
        EXPECT_EQ(h.finish(), 0);
        const std::string log = h.stderr_text();
        for (const char* line : {"[ibkr] order stream thread exited", "[ibkr] P&L stream thread exited",
                                 "[ibkr] position polling thread exited", "[diag/stream] unexpected broker disconnect"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
