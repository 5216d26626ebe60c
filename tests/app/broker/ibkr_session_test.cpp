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
#include <functional>
#include <optional>
#include <set>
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

peers::FakeTwsOrder open_order(int id, const std::string& symbol, const std::string& account = "DU111") {
    peers::FakeTwsOrder o;
    o.order_id = id;
    o.account = account;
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
    // The streams may send their own updates meanwhile, a poll read before the list was emptied
    // among them; the emptied list reaches the interface all the same.
    const auto after = h.take_events();
    ASSERT_FALSE(after.empty());
    bool emptied = std::any_of(after.begin(), after.end(), [](const OJson& e) {
        return e["event"] == "state-update" && e["payload"]["state"]["positions"].empty();
    });
    for (std::optional<OJson> u; !emptied && (u = h.await_event("state-update"));)
        emptied = (*u)["payload"]["state"]["positions"].empty();
    EXPECT_TRUE(emptied) << after.back();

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
    // The disconnect gives the stream 10 s to end; far beyond that it is hanging on something else.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kxtest::kPatience / 2);
    EXPECT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));
    const std::string log = h.stderr_text();
    const auto exiting = log.find("[diag/stream] streamer thread exiting");
    EXPECT_NE(exiting, std::string::npos) << log;
    // The connector's threads end on the disconnect and the loop records the channel's end, unless
    // an event the connector sent just before comes first: that one ends the loop quietly. Either
    // way the record, when there is one, precedes the loop's end.
    const auto closed = log.find("[diag/stream] channel disconnected");
    if (closed != std::string::npos) {
        EXPECT_LT(closed, exiting) << log;
    }
    EXPECT_EQ(log.find("unexpected broker disconnect"), std::string::npos) << log;
}

std::set<std::string> order_ids(const OJson& state) {
    std::set<std::string> out;
    for (const auto& o : state["orders"]) out.insert(o["orderId"].get<std::string>());
    return out;
}

// Reads "state-update" events until one satisfies `done` (its state returned) or the patience ran out;
// every state seen is handed to `each` first.
std::optional<OJson> await_state(Harness& h, const std::function<bool(const OJson&)>& done,
                                 const std::function<void(const OJson&)>& each = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto update = h.await_event("state-update");
        if (!update) return std::nullopt;
        const OJson& state = (*update)["payload"]["state"];
        if (each) each(state);
        if (done(state)) return state;
    }
    return std::nullopt;
}

// Two paper accounts; the second one's data must replace the first's whole after a switch.
class IbkrSwitch : public ::testing::Test {
protected:
    IbkrSwitch() : fake(options()) {
        fake.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}, {"DU333", 8314, "IBM", 50, 120}});
        fake.set_open_orders({open_order(3, "MSFT"), open_order(4, "TSLA", "DU333")});
        fake.set_summary(
            {{"DU111", "NetLiquidation", "100000.5", "USD"}, {"DU333", "NetLiquidation", "333333", "USD"}});
        kx_test::write_ibkr_config(dir.path(), fake.address());
    }
    static peers::FakeTws::Options options() {
        peers::FakeTws::Options o;
        o.accounts = "DU111,DU333,U444";
        return o;
    }
    // Nothing of DU111 in a state that names DU333.
    static void expect_only_du333(const OJson& state) {
        if (state["current_account"].is_null() || state["current_account"]["id"] != "DU333") return;
        for (const auto& p : state["positions"]) EXPECT_EQ(p["accountId"], "DU333") << state;
        for (const auto& o : state["orders"]) EXPECT_EQ(o["account"], "DU333") << state;
        if (!state["metrics"].is_null()) {
            EXPECT_NE(state["metrics"]["netLiquidation"], 100000.5) << state;
            EXPECT_NE(state["metrics"]["dayNetPl"], -111.0) << state;
        }
    }

    TempDir dir;
    peers::FakeTws fake;
};

TEST_F(IbkrSwitch, TheSnapshotAndEveryStreamFollowTheSwitch) {
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    ASSERT_TRUE(fake.wait_frames(92, 1, kxtest::kPatience));  // every stream is running
    const std::string first_pnl = fake.frames(92)[0].at(1);
    EXPECT_EQ(fake.frames(92)[0].at(2), "DU111");
    h.take_events();

    ASSERT_EQ(h.call("switch_account", OJson{{"accountId", "DU333"}}), ok(kNull)) << h.stderr_text();
    auto is_du333 = [](const OJson& s) {
        return !s["current_account"].is_null() && s["current_account"]["id"] == "DU333" &&
               s["positions"].size() == 1 && s["positions"][0]["symbol"] == "IBM" &&
               order_ids(s) == std::set<std::string>{"4"} && !s["metrics"].is_null() &&
               s["metrics"]["netLiquidation"] == 333333.0;
    };
    ASSERT_TRUE(await_state(h, is_du333, expect_only_du333)) << h.stderr_text();
    const OJson answer = h.call("get_trading_state");
    EXPECT_EQ(answer["ok"]["account"], "DU333") << answer;
    EXPECT_TRUE(is_du333(answer["ok"]["state"])) << answer;

    // The P&L stream moved: the first subscription is cancelled and one for DU333 is open.
    ASSERT_TRUE(fake.wait_frames(92, 2, kxtest::kPatience)) << h.stderr_text();
    const auto moved = fake.frames(92)[1];
    EXPECT_EQ(moved.at(2), "DU333");
    ASSERT_TRUE(fake.wait_frames(93, 1, kxtest::kPatience));
    EXPECT_EQ(fake.frames(93)[0].at(1), first_pnl);
    ASSERT_TRUE(fake.with_session([&](peers::TwsSession& s) {
        s.pnl(std::stoi(first_pnl), -111, 1, 2);  // late news of DU111, never DU333's
        s.pnl(std::stoi(moved.at(1)), 33, 1, 2);
    }));
    ASSERT_TRUE(await_state(
        h, [](const OJson& s) { return !s["metrics"].is_null() && s["metrics"]["dayNetPl"] == 33.0; },
        expect_only_du333))
        << h.stderr_text();

    // An order placed now goes to DU333 and shows beside the account's other order.
    const auto placed = h.call("place_order", OJson{{"symbol", "NEWCO"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                                   {"quantity", 5}, {"price", 7}, {"tif", "DAY"}});
    ASSERT_TRUE(placed.contains("ok")) << placed;
    ASSERT_TRUE(fake.wait_frames(3, 1, kxtest::kPatience));
    EXPECT_EQ(fake.orders().back().account, "DU333");
    const std::string id = std::to_string(fake.orders().back().order_id);
    const auto shown = await_state(h, [&](const OJson& s) { return order_ids(s).contains(id); }, expect_only_du333);
    ASSERT_TRUE(shown) << h.stderr_text();
    EXPECT_EQ(order_ids(*shown), (std::set<std::string>{"4", id}));
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// Orders go only to the account the screen shows: never to one the snapshot cannot list.
TEST_F(IbkrSwitch, ASwitchToAnAccountTwsDoesNotManageIsRefusedEvenWithLiveAllowed) {
    const auto root = dir.path() / "live";
    kx_test::write_ibkr_config(root, fake.address(), false, true);
    Harness h(root);
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    ASSERT_TRUE(fake.wait_frames(92, 1, kxtest::kPatience));  // every stream is running
    h.take_events();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "U999"}}),
              kx_test::err("Switch failed: Account U999 is not among the accounts TWS manages (DU111, "
                           "DU333, U444)"));
    for (const auto& e : h.take_events()) EXPECT_NE(e["event"], "connection-status") << e;
    EXPECT_EQ(h.call("get_trading_state")["ok"]["account"], "DU111");
    const auto placed = h.call("place_order", OJson{{"symbol", "NEWCO"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                                   {"quantity", 5}, {"price", 7}, {"tif", "DAY"}});
    ASSERT_TRUE(placed.contains("ok")) << placed;
    ASSERT_TRUE(fake.wait_frames(3, 1, kxtest::kPatience));
    EXPECT_EQ(fake.orders().back().account, "DU111");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// TWS puts its first account in place of a configured one it does not manage: the connect says
// which account is in use and why.
TEST_F(IbkrSession, AConfiguredAccountTwsDoesNotManageIsNamedWithTheOneUsed) {
    struct Case {
        std::optional<std::string> configured;
        std::string account;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"PAPER-1", "DU111", "IBKR: Connected to DU111 \u2014 account PAPER-1 in Settings is not one TWS manages"},
        {"DU222", "DU222", "IBKR: Connected"},
        {std::nullopt, "DU111", "IBKR: Connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("none"));
        const auto root = dir.path() / c.configured.value_or("none");
        auto cfg = app::Kestrix2Config::defaults();
        cfg.broker.broker_type = core::config::BrokerType::Ibkr;
        cfg.broker.gateway_address = fake.address();
        cfg.broker.client_id = 1;
        cfg.account.id = c.configured;
        cfg.debug.log_file = (root / "debug.log").string();
        ASSERT_TRUE(cfg.save_to(root / "cfg" / "kestrix2" / "config.toml").has_value());
        Harness h(root);
        ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
        // The connect announces itself before it answers.
        const auto events = h.take_events();
        const auto status = std::find_if(events.begin(), events.end(),
                                         [](const OJson& e) { return e["event"] == "connection-status"; });
        ASSERT_NE(status, events.end());
        EXPECT_EQ((*status)["payload"], (OJson{{"connected", true}, {"account", c.account}, {"status", c.status}}));
        EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    }
}

// The live-account guard of the connector follows the setting as saved, not as it was at connect.
TEST_F(IbkrSwitch, ALiveSwitchFollowsTheSavedSetting) {
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "U444"}}),
              kx_test::err("Blocked: U444 is a live account (enable Allow Live in Settings)"));
    const OJson config{{"broker_type", "ibkr"},   {"base_url", ""},         {"username", ""},
                       {"password", ""},          {"gateway_address", fake.address()},
                       {"client_id", 1},          {"account_id", ""},       {"allow_live", true},
                       {"theme", nullptr},        {"auto_connect_broker", false},
                       {"auto_reconnect", false}, {"debug_log_file", (dir.path() / "debug.log").string()}};
    ASSERT_EQ(h.call("save_config", OJson{{"config", config}}), ok(kNull)) << h.stderr_text();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "U444"}}), ok(kNull)) << h.stderr_text();
    const auto live = await_state(
        h, [](const OJson& s) { return !s["current_account"].is_null() && s["current_account"]["id"] == "U444"; });
    ASSERT_TRUE(live) << h.stderr_text();
    EXPECT_EQ((*live)["current_account"]["paperMoney"], false);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// TWS sends an order's status after its open-order record: the connect and every refresh read
// the order with its fill, so an order that does not change is logged once, fill and all.
TEST_F(IbkrSession, AnUnchangedOrderIsLoggedOnceWithItsFillOverRefreshes) {
    auto partly = open_order(3, "MSFT");
    partly.quantity = 100;
    partly.status = peers::FakeTwsOrderStatus{"Submitted", 60, 40, 100.5};
    fake.set_open_orders({partly});
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    const auto events = h.take_events();
    ASSERT_GE(events.size(), 3u);
    const OJson& primed = events[2]["payload"]["state"]["orders"];
    ASSERT_TRUE(has_order(primed, "3")) << primed;
    EXPECT_EQ(primed[0]["filledQuantity"], 60) << primed;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.call("refresh"), ok(kNull));
    // The log takes its batches in order: once a later order is in, every refresh's batch is too.
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& s) { s.open_order(open_order(9, "IBM")); }));
    const OJson logged = kx_test::logged_orders_until(h, "9");
    ASSERT_TRUE(has_order(logged["ok"], "9")) << logged;
    std::vector<OJson> rows;
    for (const auto& o : logged["ok"])
        if (o["orderId"] == "3") rows.push_back(o);
    ASSERT_EQ(rows.size(), 1u) << logged;
    EXPECT_EQ(rows[0]["filledQuantity"], 60);
    EXPECT_EQ(rows[0]["remainingQuantity"], 40);
}

// A partly filled order fills while TWS has closed the session and its open orders leave filled
// orders out: after the reconnect the screen and the order log show it filled, as TWS tells it.
TEST_F(IbkrSession, AFillWhileTheSessionWasDownReachesTheScreenAndTheLog) {
    auto partly = open_order(7, "AMD");
    partly.status = peers::FakeTwsOrderStatus{"Submitted", 3, 7, 100.5};
    fake.set_open_orders({partly});
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    ASSERT_TRUE(has_order(kx_test::logged_orders_until(h, "7")["ok"], "7"));
    h.take_events();
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& s) { s.close(); }));
    ASSERT_TRUE(h.await_event("connection-status")) << h.stderr_text();  // the session is lost

    peers::FakeTwsCompleted done;
    done.order = partly;
    done.filled = 10;
    fake.set_open_orders({});
    fake.set_completed_orders({done});
    const long long perm = 1716000007;  // the fake's permanent id of order 7
    fake.set_executions({{7, perm, 1, "DU111", "AMD", "BOT", 3, 100.5, 3, 100.5, "e1"},
                         {7, perm, 1, "DU111", "AMD", "BOT", 7, 100.7, 10, 100.64, "e2"}});
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    const OJson state = h.call("get_trading_state")["ok"]["state"];
    const auto shown = std::find_if(state["orders"].begin(), state["orders"].end(),
                                    [](const OJson& o) { return o["orderId"] == "7"; });
    ASSERT_NE(shown, state["orders"].end()) << state["orders"];
    EXPECT_EQ((*shown)["status"], "FILLED");
    EXPECT_EQ((*shown)["filledQuantity"], 10);
    EXPECT_EQ((*shown)["averagePrice"], 100.64);

    const auto filled_row = [](const OJson& rows) {
        return std::any_of(rows.begin(), rows.end(), [](const OJson& o) {
            return o["orderId"] == "7" && o["status"] == "FILLED" && o["filledQuantity"] == 10;
        });
    };
    OJson logged;
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    do {
        logged = h.call("get_session_orders");
    } while (!(logged.contains("ok") && filled_row(logged["ok"])) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(logged.contains("ok") && filled_row(logged["ok"])) << logged;
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// A thousand open orders of one account, each with its status.
class IbkrManyOrders : public ::testing::Test {
protected:
    static constexpr int kOrders = 1000;
    IbkrManyOrders() : fake(options()) {
        std::vector<peers::FakeTwsOrder> orders;
        for (int id = 1; id <= kOrders; ++id) {
            auto o = open_order(id, "SYM" + std::to_string(id % 50));
            o.status = peers::FakeTwsOrderStatus{"Submitted", 0, 10, 0};
            orders.push_back(std::move(o));
        }
        fake.set_open_orders(std::move(orders));
        fake.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}, {"DU222", 272093, "MSFT", 50, 300}});
        fake.set_summary({{"DU111", "NetLiquidation", "100000.5", "USD"}});
        kx_test::write_ibkr_config(dir.path(), fake.address());
    }
    static peers::FakeTws::Options options() {
        peers::FakeTws::Options o;
        o.accounts = "DU111,DU222";
        return o;
    }
    static std::optional<std::string> status_of(const OJson& state, const std::string& id) {
        for (const auto& o : state["orders"])
            if (o["orderId"] == id) return o["status"].get<std::string>();
        return std::nullopt;
    }
    static int count_updates(const std::vector<OJson>& events) {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [](const OJson& e) { return e["event"] == "state-update"; }));
    }

    TempDir dir;
    peers::FakeTws fake;
};

// The page is sent a few whole states for a connect and for a change, never one per order: the
// list TWS sends again on the connect's refresh is no change, and a change is that order's.
TEST_F(IbkrManyOrders, AConnectAndAChangeSendAFewStatesNotOnePerOrder) {
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    // TWS sends in order: every update the connect causes comes before the one showing this change.
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& s) { s.order_status(500, {"Filled", 10, 0, 100.5}); }));
    int connect_updates = count_updates(h.take_events());
    auto filled = await_state(h, [](const OJson& st) { return status_of(st, "500") == "FILLED"; },
                              [&](const OJson&) { ++connect_updates; });
    ASSERT_TRUE(filled) << h.stderr_text();
    EXPECT_EQ((*filled)["orders"].size(), static_cast<std::size_t>(kOrders));
    EXPECT_LE(connect_updates, 30);

    // One change more: an update or two (a poll's may fall between), each with the whole list.
    int change_updates = count_updates(h.take_events());
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& s) { s.order_status(501, {"Filled", 10, 0, 100.5}); }));
    auto second = await_state(h, [](const OJson& st) { return status_of(st, "501") == "FILLED"; },
                              [&](const OJson&) { ++change_updates; });
    ASSERT_TRUE(second) << h.stderr_text();
    EXPECT_EQ((*second)["orders"].size(), static_cast<std::size_t>(kOrders));
    EXPECT_EQ(status_of(*second, "500"), "FILLED");
    EXPECT_LE(change_updates, 4);

    // The switch's own refresh shows the new account's position with the switch.
    h.take_events();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "DU222"}}), ok(kNull));
    const auto switched = h.take_events();
    const auto last = std::find_if(switched.rbegin(), switched.rend(),
                                   [](const OJson& e) { return e["event"] == "state-update"; });
    ASSERT_NE(last, switched.rend());
    const OJson& state = (*last)["payload"]["state"];
    EXPECT_EQ(state["current_account"]["id"], "DU222");
    ASSERT_EQ(state["positions"].size(), 1u) << state["positions"];
    EXPECT_EQ(state["positions"][0]["accountId"], "DU222");
    EXPECT_TRUE(state["orders"].empty());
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

// A TWS that floods the connect's open-order request with order statuses for new orders: the
// answer never ends, the connection is cut off, and the connect answers with that reason, not
// with the bare "not connected" that the steps after it meet.
TEST(IbkrFlood, TheConnectAnswersWithTheCutOff) {
    TempDir dir;
    peers::FakeTws::Options o;
    o.flood = peers::FakeTws::Flood::OrderStatus;
    peers::FakeTws fake(o);
    kx_test::write_ibkr_config(dir.path(), fake.address());
    // The cut-off, not a time limit a busy machine can reach first, must end the answer.
    Harness h(dir.path(), {{"KX_HARNESS_TWS_MAX_ANSWER", "10000"},
                           {"KX_HARNESS_TWS_REQUEST_MS",
                            std::to_string(std::chrono::milliseconds(kxtest::kPatience).count())}});
    h.set_line_wait(2 * kxtest::kPatience);
    EXPECT_EQ(h.call("connect_broker"),
              kx_test::err("Connection failed: Failed to start order update stream: open orders: TWS "
                           "sent more than 10000 messages without ending the answer; the connection was closed"))
        << h.stderr_text();
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
    EXPECT_EQ(h.finish(), 0);
}

// TWS not running: nothing listens at the address. No setting is wrong, so the answer says what
// does not answer and what must run there, and the back end stays usable for the next try.
TEST(IbkrRefused, NothingListeningSaysWhatMustRunThere) {
    TempDir dir;
    const std::string gateway = "127.0.0.1:" + std::to_string(peers::FakeTws::refused_port());
    kx_test::write_ibkr_config(dir.path(), gateway);
    Harness h(dir.path());
    const std::string said = "Connection failed: Nothing answers at " + gateway +
                             " \u2014 Connection refused (os error 111). TWS or IB Gateway must be running there "
                             "with API connections enabled; check the Gateway address in Settings.";
    EXPECT_EQ(h.call("connect_broker"), kx_test::err(said)) << h.stderr_text();
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
    EXPECT_EQ(h.call("connect_broker"), kx_test::err(said)) << "a second try meets the same answer";
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
