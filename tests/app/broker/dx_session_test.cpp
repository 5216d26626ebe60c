// The broker session through the windowless back end against the fake DXtrade platform on loopback:
// connect, the streamed snapshot, refresh, account switch, an unexpected end and disconnect. The
// broker login comes from the test session's Secret Service.
#include "dx_fixture.hpp"
#include "support/patience.hpp"
#include "support/paused_keyring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kx_test::connection;
using kx_test::count;
using kx_test::DxSession;
using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::names;
using kx_test::ok;
using kx_test::store;
using kx_test::OJson;
using peers::WsStep;

TEST_F(DxSession, ConnectTellsTheInterfaceAndRefreshKeepsStreamedLists) {
    Harness& h = start();
    const auto events = connect();
    ASSERT_EQ(names(events), (std::vector<std::string>{"connection-status", "state-update", "short-locate-destinations",
                                                       "state-update"}));
    EXPECT_EQ(events[0]["payload"], connection(true, "PAPER-1", "dxTrade: Connected"));
    EXPECT_FALSE(events[0].contains("to"));
    EXPECT_EQ(events[1]["to"], "main");
    const OJson& first = events[1]["payload"]["state"];
    EXPECT_EQ(first["current_account"]["id"], "PAPER-1");
    EXPECT_EQ(first["positions"].size(), 1u);
    EXPECT_EQ(first["orders"].size(), 1u);
    EXPECT_EQ(events[2]["payload"], OJson::array({"LOCATE-A"}));
    // The platform cannot list positions or orders: the refresh leaves the streamed ones in place.
    EXPECT_EQ(events[3]["payload"], events[1]["payload"]);

    // The day's history was asked for, from a New York midnight up to now.
    const auto history = platform.requests_to("/api/orders/historyToOrders");
    ASSERT_EQ(history.size(), 1u);
    const auto from = std::stoll(*peers::query_value(history[0].target, "from"));
    const auto to = std::stoll(*peers::query_value(history[0].target, "to"));
    EXPECT_LE(from, to);
    EXPECT_LE(to - from, 25LL * 3600 * 1000);
    EXPECT_EQ((from / 1000) % 3600, 0);

    EXPECT_EQ(h.call("refresh"), ok(kNull));
    const auto refreshed = h.take_events();
    ASSERT_EQ(names(refreshed), std::vector<std::string>{"state-update"});
    EXPECT_EQ(refreshed[0]["payload"]["state"]["positions"].size(), 1u);
    EXPECT_EQ(platform.requests_to("/api/orders/historyToOrders").size(), 2u);

    const auto state = h.call("get_trading_state");
    ASSERT_TRUE(state.contains("ok")) << state;
    EXPECT_EQ(state["ok"]["account"], "PAPER-1");
    EXPECT_EQ(state["ok"]["connected"], true);
    EXPECT_EQ(state["ok"]["state"], first);
    std::vector<std::string> keys;
    for (const auto& [k, v] : state["ok"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "connected", "state"}));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    // The disconnect gives the stream 10 s to end; far beyond that it is hanging on something else.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kxtest::kPatience / 2);
    const auto after = h.take_events();
    ASSERT_EQ(names(after), std::vector<std::string>{"connection-status"});
    EXPECT_EQ(after[0]["payload"], connection(false, kNull, "Disconnected"));
    const auto gone = h.call("get_trading_state");
    EXPECT_EQ(gone["ok"]["connected"], false);
    EXPECT_EQ(gone["ok"]["account"], "PAPER-1") << "the snapshot stays after a disconnect";
    // The loop saw the user's disconnect: no loss reported.
    EXPECT_EQ(count(h.stderr_text(), "unexpected broker disconnect"), 0u) << h.stderr_text();
}

TEST_F(DxSession, StreamedOrdersReachTheOrderLogAndTheInterface) {
    platform.script_next_ws({WsStep::hold(),
                             WsStep::send(peers::prefixed(peers::envelope(
                                 "ORDERS",
                                 R"([{"orderId":777,"orderChainId":777,"status":"WORKING","side":"SELL","instrument":"MSFT","quantity":5}])",
                                 "PAPER-1")))});
    Harness& h = start();
    connect();
    platform.release();
    const auto update = h.await_event("state-update");
    ASSERT_TRUE(update) << h.stderr_text();
    EXPECT_EQ((*update)["to"], "main");
    const OJson& orders = (*update)["payload"]["state"]["orders"];
    ASSERT_EQ(orders.size(), 1u) << orders;
    EXPECT_EQ(orders[0]["orderId"], "777");

    // The log's writer thread runs apart from the stream: ask until the order is there.
    const OJson logged = kx_test::logged_orders_until(h, "777");
    const auto& list = logged["ok"];
    ASSERT_TRUE(std::any_of(list.begin(), list.end(), [](const OJson& o) { return o["orderId"] == "777"; })) << logged;
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(DxSession, UnexpectedEndIsReportedAndAsksForReconnectWhenConfigured) {
    struct Case {
        bool auto_reconnect;
        std::string status;
    };
    for (const Case& c : {Case{false, "Disconnected (server closed connection)"},
                          Case{true, "Disconnected \u2014 reconnecting..."}}) {
        SCOPED_TRACE(c.auto_reconnect);
        harness.reset();
        platform.script_next_ws({WsStep::hold(), WsStep::close(1000, "bye")});
        Harness& h = start(c.auto_reconnect, false, c.auto_reconnect ? "reconnect" : "no-reconnect");
        connect();
        platform.release();
        const auto lost = h.await_event("connection-status");
        ASSERT_TRUE(lost) << h.stderr_text();
        EXPECT_EQ((*lost)["payload"], connection(false, kNull, c.status));
        if (c.auto_reconnect) {
            const auto again = h.await_event("auto-reconnect");
            ASSERT_TRUE(again) << h.stderr_text();
            EXPECT_EQ((*again)["payload"], OJson::object());
        }
        EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
        // A command that needs the broker now finds none.
        EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "PAPER-2"}}), err("Not connected"));
        h.take_events();
        // Once the program has ended, nothing more was said about the loss.
        EXPECT_EQ(h.finish(), 0);
        for (const auto& e : h.take_events()) EXPECT_TRUE(e["event"] == "state-update") << e;
        const std::string log = h.stderr_text();
        EXPECT_EQ(count(log, "[diag/stream] unexpected broker disconnect"), 1u) << log;
        EXPECT_NE(log.find("site=stream/unexpected-disconnect event=connection-status dest=ALL windows=0"),
                  std::string::npos)
            << log;
        EXPECT_EQ(count(log, "site=stream/auto-reconnect event=auto-reconnect"), c.auto_reconnect ? 1u : 0u) << log;
    }
}

TEST_F(DxSession, SwitchAccountPassesOnlyPaperAccountsUnlessLiveIsAllowed) {
    Harness& h = start();
    // Before any connect there is no snapshot to prove an account is paper.
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "PAPER-2"}}),
              err("Blocked: PAPER-2 is a live account (enable Allow Live in Settings)"));
    connect();
    const std::size_t switches = platform.requests_to("/api/accounts/switch").size();
    for (const char* id : {"LIVE-1", "UNMARKED", "NOPE", "paper-2"}) {
        EXPECT_EQ(h.call("switch_account", OJson{{"accountId", id}}),
                  err(std::string("Blocked: ") + id + " is a live account (enable Allow Live in Settings)"));
    }
    EXPECT_EQ(platform.requests_to("/api/accounts/switch").size(), switches);
    EXPECT_TRUE(h.take_events().empty());

    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "PAPER-2"}}), ok(kNull));
    // The platform's announcement of the switch comes first, as snapshot updates.
    const auto events = h.take_events();
    const auto status = std::ranges::find_if(events, [](const OJson& e) { return e["event"] == "connection-status"; });
    ASSERT_NE(status, events.end()) << OJson(events);
    EXPECT_EQ((*status)["payload"], connection(true, "PAPER-2", "dxTrade: Connected"));
    EXPECT_EQ(std::ranges::count_if(events, [](const OJson& e) { return e["event"] == "connection-status"; }), 1);
    EXPECT_EQ(events.back()["event"], "state-update");
    const auto asked = platform.requests_to("/api/accounts/switch");
    ASSERT_EQ(asked.size(), switches + 1);
    EXPECT_EQ(peers::query_value(asked.back().target, "accountId"), "PAPER-2");

    platform.configure([](auto& s) { s.refuse_switch_to = {"PAPER-1"}; });
    const auto refused = h.call("switch_account", OJson{{"accountId", "PAPER-1"}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"].get<std::string>().rfind("Switch failed: ", 0), 0u) << refused;
    for (const auto& e : h.take_events()) EXPECT_NE(e["event"], "connection-status");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(DxSession, SwitchWithLiveAllowedGoesToTheBrokerUnchecked) {
    Harness& h = start(false, true);
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "LIVE-1"}}), err("Not connected"));
    connect();
    const std::size_t switches = platform.requests_to("/api/accounts/switch").size();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "LIVE-1"}}), ok(kNull));
    const auto asked = platform.requests_to("/api/accounts/switch");
    ASSERT_EQ(asked.size(), switches + 1);
    EXPECT_EQ(peers::query_value(asked.back().target, "accountId"), "LIVE-1");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// The account each order command names: of an order, a cancel, a close by code and a close by symbol.
struct Named {
    std::string order, cancel, close, closing_order;
};

// `held`: the code of a position of the account that no close has been sent for yet in the session.
Named accounts_named(Harness& h, const peers::FakeDxTrade& platform, const std::string& held = "PC-1") {
    // The body of the latest request to `path`, or null when none was sent.
    const auto latest = [&](const char* path) {
        const auto seen = platform.requests_to(path);
        return seen.empty() ? OJson(nullptr) : OJson::parse(seen.back().body, nullptr, false);
    };
    const auto text = [](const OJson& v) { return v.is_string() ? v.get<std::string>() : std::string("<none>"); };
    Named n;
    const auto placed = h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                                    {"quantity", 1}, {"tif", "DAY"}});
    EXPECT_TRUE(placed.contains("ok")) << placed;
    n.order = text(latest("/api/orders/single")["accountId"]);
    EXPECT_TRUE(h.call("cancel_order", OJson{{"orderChainId", "501"}}).contains("ok"));
    const auto cancels = platform.requests_to("/api/orders/cancel");
    n.cancel = cancels.empty() ? "<none>" : peers::query_value(cancels.back().target, "accountId").value_or("");
    EXPECT_TRUE(h.call("close_position", OJson{{"positionCode", "PC-1"}, {"symbol", "AAPL"}}).contains("ok"));
    n.close = text(latest("/api/positions/close")["positionKey"]["accountId"]);
    // The position the platform streams for the account, held under its code.
    const auto closed = h.call("close_symbol_position", OJson{{"symbol", held}, {"fraction", 1}});
    EXPECT_TRUE(closed.contains("ok")) << closed;
    n.closing_order = text(latest("/api/orders/single")["accountId"]);
    return n;
}

// An order, a cancel, a close by code and a close by symbol all name `account`.
void expect_orders_reach(Harness& h, const peers::FakeDxTrade& platform, const std::string& account,
                         const std::string& held = "PC-1") {
    const Named n = accounts_named(h, platform, held);
    EXPECT_EQ(n.order, account);
    EXPECT_EQ(n.cancel, account);
    EXPECT_EQ(n.close, account);
    EXPECT_EQ(n.closing_order, account);
}

TEST_F(DxSession, AfterASwitchOrdersCancelsClosesAndTheStateNameTheNewAccount) {
    Harness& h = start();
    connect();
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "PAPER-2"}}), ok(kNull)) << h.stderr_text();
    // The platform announced the switch on its stream before the command answered.
    const OJson state = h.call("get_trading_state")["ok"];
    EXPECT_EQ(state["account"], "PAPER-2");
    EXPECT_EQ(state["state"]["current_account"]["id"], "PAPER-2");
    expect_orders_reach(h, platform, "PAPER-2");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(DxSession, ASwitchThePlatformNeverMakesFailsAndOrdersStayWithTheSnapshot) {
    Harness& h = start();
    connect();
    h.take_events();
    platform.configure([](auto& s) { s.apply_switch = false; });
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "PAPER-2"}}),
              err("Switch failed: the platform did not announce account PAPER-2 (still on PAPER-1)"));
    for (const auto& e : h.take_events()) EXPECT_NE(e["event"], "connection-status") << e;
    EXPECT_EQ(h.call("get_trading_state")["ok"]["account"], "PAPER-1");
    expect_orders_reach(h, platform, "PAPER-1");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// Reads events until a "state-update" whose state satisfies `want`; none once the program went quiet.
std::optional<OJson> await_state(Harness& h, const std::function<bool(const OJson&)>& want) {
    while (auto e = h.await_event("state-update"))
        if (want((*e)["payload"]["state"])) return (*e)["payload"]["state"];
    return std::nullopt;
}

// Commands the back end must refuse with the text given, sending nothing to the platform.
struct Refused {
    const char* cmd;
    OJson args;
    std::string answer;
};

void expect_refused(Harness& h, const peers::FakeDxTrade& platform, const std::vector<Refused>& cases) {
    const std::size_t orders = platform.requests_to("/api/orders/").size();
    const std::size_t closes = platform.requests_to("/api/positions/close").size();
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(h.call(c.cmd, c.args), err(c.answer));
    }
    EXPECT_EQ(platform.requests_to("/api/orders/").size(), orders);
    EXPECT_EQ(platform.requests_to("/api/positions/close").size(), closes);
}

TEST_F(DxSession, OrdersCancelsAndClosesWhileASwitchSettlesAreRefused) {
    Harness& h = start();
    connect();
    platform.configure([](auto& s) { s.apply_switch = false; });
    const std::size_t switches = platform.requests_to("/api/accounts/switch").size();
    h.send_raw(OJson{{"id", "switch"}, {"cmd", "switch_account"}, {"args", {{"accountId", "PAPER-2"}}}, {"window", "main"}}
                   .dump());
    // The platform has taken the switch; the command now waits for its announcement.
    ASSERT_TRUE(platform.await_requests("/api/accounts/switch", switches + 1, kxtest::kPatience));
    expect_refused(h, platform,
                   {
                       {"place_order",
                        {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}},
                        "Account switch in progress: order not sent"},
                       {"cancel_order", {{"orderChainId", "501"}}, "Account switch in progress: cancel not sent"},
                       {"close_position", {{"positionCode", "PC-1"}, {"symbol", "AAPL"}},
                        "Account switch in progress: close not sent"},
                       {"close_symbol_position", {{"symbol", "PC-1"}, {"fraction", 1}},
                        "Account switch in progress: close not sent"},
                       {"switch_account", {{"accountId", "PAPER-1"}},
                        "Switch failed: another account switch is in progress"},
                   });
    EXPECT_EQ(h.reply("switch"),
              err("Switch failed: the platform did not announce account PAPER-2 (still on PAPER-1)"));
    // Once the switch has settled, orders flow again, to the account the screen shows.
    EXPECT_EQ(h.call("get_trading_state")["ok"]["account"], "PAPER-1");
    expect_orders_reach(h, platform, "PAPER-1");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(DxSession, ASwitchThatCanBeNeitherMadeNorUndoneEndsTheSession) {
    Harness& h = start();
    connect();
    h.take_events();
    // The platform takes the switch silently, then refuses the way back.
    platform.configure([](auto& s) {
        s.apply_switch = false;
        s.refuse_switch_to = {"PAPER-1"};
    });
    EXPECT_EQ(h.call("switch_account", OJson{{"accountId", "PAPER-2"}}),
              err("Switch failed: the platform did not announce account PAPER-2 and the return to PAPER-1 failed; "
                  "the session was ended"));
    const auto events = h.take_events();
    const auto status = std::ranges::find_if(events, [](const OJson& e) { return e["event"] == "connection-status"; });
    ASSERT_NE(status, events.end()) << OJson(events);
    EXPECT_EQ((*status)["payload"],
              connection(false, kNull, "Disconnected: the switch to PAPER-2 could not be completed or undone"));
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
    const std::size_t orders = platform.requests_to("/api/orders/").size();
    EXPECT_EQ(h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                          {"quantity", 1}, {"tif", "DAY"}}),
              err("Not connected"));
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "501"}}), err("Not connected"));
    EXPECT_EQ(platform.requests_to("/api/orders/").size(), orders);
    // The program does not report the end it made as a loss.
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(count(h.stderr_text(), "unexpected broker disconnect"), 0u) << h.stderr_text();
}

// A switch still under way when its session ends belongs to that session: the next session's orders
// do not wait for it, nothing of it reaches the platform any more, and its failure ends nothing.
TEST_F(DxSession, ASwitchLeftUnderWayByItsSessionNeverReachesTheNext) {
    // The platform never reports the first round's close, which keeps PC-1 held: the second round
    // closes another position.
    platform.configure([](auto& s) {
        s.positions["PAPER-1"] = R"([{"uid":"pos-1","quantity":100,"positionKey":{"instrumentId":7,"positionCode":"PC-1"}},
                                     {"uid":"pos-2","quantity":100,"positionKey":{"instrumentId":8,"positionCode":"PC-2"}}])";
    });
    Harness& h = start();
    connect();
    // The platform holds the switch's answer, then takes it silently.
    platform.configure([](auto& s) {
        s.held_switches = 1;
        s.apply_switch = false;
    });
    const std::size_t switches = platform.requests_to("/api/accounts/switch").size();
    h.send_raw(OJson{{"id", "switch"}, {"cmd", "switch_account"}, {"args", {{"accountId", "PAPER-2"}}}, {"window", "main"}}
                   .dump());
    ASSERT_TRUE(platform.await_requests("/api/accounts/switch", switches + 1, kxtest::kPatience));
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    connect();
    // From here on the way back to PAPER-1 is refused: an undo by the old switch would fail.
    platform.configure([](auto& s) { s.refuse_switch_to = {"PAPER-1"}; });
    const std::size_t asked = platform.requests_to("/api/accounts/switch").size();
    expect_orders_reach(h, platform, "PAPER-1");
    platform.release();
    EXPECT_EQ(h.reply("switch"), err("Switch failed: the session ended before the switch to PAPER-2 had settled"));
    EXPECT_EQ(platform.requests_to("/api/accounts/switch").size(), asked) << "no undo from the ended session";
    for (const auto& e : h.take_events()) {
        if (e["event"] == "connection-status") {
            EXPECT_EQ(e["payload"]["connected"], true) << e;
        }
    }
    const OJson state = h.call("get_trading_state")["ok"];
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["account"], "PAPER-1");
    expect_orders_reach(h, platform, "PAPER-1", "PC-2");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(DxSession, ASwitchThePlatformMakesItselfMovesScreenAndOrdersTogetherOrEndsTheSession) {
    struct Case {
        std::string to;
        bool allow_live;
        bool followed;
    };
    for (const Case& c : {Case{"PAPER-2", false, true}, Case{"LIVE-1", true, true}, Case{"LIVE-1", false, false},
                          Case{"UNMARKED", false, false}}) {
        SCOPED_TRACE(c.to + (c.allow_live ? " live allowed" : ""));
        harness.reset();
        platform.configure([&](auto& s) {
            s.current_account = "PAPER-1";
            s.position_quantity = {{"PAPER-1", 100}, {c.to, 500}};
        });
        Harness& h = start(false, c.allow_live, c.to + (c.allow_live ? "-live" : ""));
        connect();
        platform.switch_unasked(c.to);
        if (c.followed) {
            const auto moved = await_state(h, [&](const OJson& s) {
                return s["current_account"].is_object() && s["current_account"]["id"] == c.to && s["positions"].size() == 1 &&
                       s["positions"][0]["quantity"] == 500;
            });
            ASSERT_TRUE(moved) << h.stderr_text();
            expect_orders_reach(h, platform, c.to);
            // The close sold the position the screen shows, on its account (a sell goes out negative).
            EXPECT_EQ(OJson::parse(platform.requests_to("/api/orders/single").back().body)["quantity"], -500);
            EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
            continue;
        }
        const auto ended = h.await_event("connection-status");
        ASSERT_TRUE(ended) << h.stderr_text();
        EXPECT_EQ((*ended)["payload"],
                  connection(false, kNull,
                             "Disconnected: the broker switched to " + c.to +
                                 ", which is not a paper account (enable Allow Live in Settings)"));
        const OJson state = h.call("get_trading_state")["ok"];
        EXPECT_EQ(state["connected"], false);
        EXPECT_EQ(state["account"], "PAPER-1") << "the screen never showed the refused account";
        const std::size_t orders = platform.requests_to("/api/orders/").size();
        EXPECT_EQ(h.call("close_symbol_position", OJson{{"symbol", "PC-1"}, {"fraction", 1}}), err("Not connected"));
        EXPECT_EQ(platform.requests_to("/api/orders/").size(), orders);
        EXPECT_EQ(h.finish(), 0);
        EXPECT_EQ(count(h.stderr_text(), "unexpected broker disconnect"), 0u) << h.stderr_text();
    }
}

// The platform moves to LIVE-1 by itself (live accounts allowed): every window hears the account
// orders now go to before its orders, and what the page still shows of PAPER-1 (its order 501, its
// position PC-1) is never cancelled or closed through LIVE-1.
TEST_F(DxSession, AnUnaskedSwitchIsAnnouncedAndNothingOfTheOldAccountGoesThroughTheNewOne) {
    platform.configure([](auto& s) { s.position_code = {{"LIVE-1", "PC-9"}}; });
    Harness& h = start(false, true);
    connect();
    platform.switch_unasked("LIVE-1");
    const auto moved = h.await_event("connection-status");
    ASSERT_TRUE(moved) << h.stderr_text();
    EXPECT_EQ((*moved)["payload"], connection(true, "LIVE-1", "dxTrade: Connected"));
    for (const auto& e : h.take_events()) {
        if (e["event"] != "state-update") continue;
        const OJson& shown = e["payload"]["state"]["current_account"];
        if (shown.is_object()) {
            EXPECT_NE(shown["id"], "LIVE-1") << "the orders came before the account";
        }
    }
    ASSERT_TRUE(await_state(h, [](const OJson& s) {
        return s["positions"].size() == 1 && s["positions"][0]["positionKey"]["positionCode"] == "PC-9";
    }));

    expect_refused(h, platform,
                   {
                       {"place_order",
                        {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"},
                         {"accountId", "PAPER-1"}},
                        "Account changed to LIVE-1: order for PAPER-1 not sent"},
                       {"cancel_order", {{"orderChainId", "501"}, {"accountId", "PAPER-1"}},
                        "Account changed to LIVE-1: cancel for PAPER-1 not sent"},
                       {"close_symbol_position", {{"symbol", "PC-9"}, {"fraction", 1}, {"accountId", "PAPER-1"}},
                        "Account changed to LIVE-1: close for PAPER-1 not sent"},
                       {"close_position", {{"positionCode", "PC-1"}, {"symbol", "AAPL"}},
                        "No position found for PC-1 in LIVE-1"},
                   });
    // Named for the account in use, they go.
    EXPECT_TRUE(h.call("cancel_order", OJson{{"orderChainId", "501"}, {"accountId", "LIVE-1"}}).contains("ok"));
    EXPECT_TRUE(h.call("close_position", OJson{{"positionCode", "PC-9"}, {"symbol", "AAPL"}, {"accountId", "LIVE-1"}})
                    .contains("ok"));
    EXPECT_EQ(OJson::parse(platform.requests_to("/api/positions/close").back().body)["positionKey"]["accountId"],
              "LIVE-1");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(DxSession, ConnectWhileUpEndsTheEarlierSessionFirst) {
    Harness& h = start();
    connect();
    connect();
    EXPECT_EQ(platform.ws_connections(), 2u);
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], true);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    const std::string log = h.stderr_text();
    // The first loop ended (as the user's end, not a loss) before the second one started.
    EXPECT_EQ(count(log, "[diag/stream] streamer thread starting"), 2u) << log;
    EXPECT_EQ(count(log, "[diag/stream] streamer thread exiting"), 2u) << log;
    EXPECT_LT(log.find("streamer thread exiting"), log.rfind("streamer thread starting")) << log;
    EXPECT_EQ(count(log, "unexpected broker disconnect"), 0u) << log;
}

TEST_F(DxSession, ConnectWhileUpThatFailsTellsTheInterfaceTheSessionIsGone) {
    Harness& h = start();
    connect();
    platform.configure([](auto& s) { s.refuse_switch_to = {"PAPER-1"}; });
    EXPECT_EQ(h.call("connect_broker"), err("Connection failed: HTTP error: Account switch refused: HTTP 403"));
    const auto events = h.take_events();
    ASSERT_EQ(names(events), std::vector<std::string>{"connection-status"});
    EXPECT_EQ(events[0]["payload"], connection(false, kNull, "Disconnected"));
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

TEST_F(DxSession, ConnectsAtTheSameTimeTakeTurns) {
    Harness& h = start();
    h.send_raw(OJson{{"id", 901}, {"cmd", "connect_broker"}, {"args", OJson::object()}}.dump());
    h.send_raw(OJson{{"id", 902}, {"cmd", "connect_broker"}, {"args", OJson::object()}}.dump());
    // Either may be answered first; a reply read while waiting for the other is kept aside.
    const auto answer = [&](int id) {
        for (OJson line : h.rest())
            if (line.contains("id") && line["id"] == id) {
                line.erase("id");
                return line;
            }
        return h.reply(id);
    };
    EXPECT_EQ(answer(901), ok(kNull));
    EXPECT_EQ(answer(902), ok(kNull));
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    const std::string log = h.stderr_text();
    // Each loop ended before the next one started: never two at once.
    const auto first_end = log.find("streamer thread exiting");
    EXPECT_EQ(count(log, "[diag/stream] streamer thread starting"), 2u) << log;
    EXPECT_EQ(count(log, "[diag/stream] streamer thread exiting"), 2u) << log;
    EXPECT_LT(first_end, log.rfind("streamer thread starting")) << log;
}

TEST_F(DxSession, DisconnectWithoutSessionStillReportsDisconnected) {
    Harness& h = start();
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    const auto events = h.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], kx_test::event("connection-status", connection(false, kNull, "Disconnected")));
    EXPECT_EQ(h.call("refresh"), ok(kNull));
    EXPECT_TRUE(h.take_events().empty());
    EXPECT_EQ(h.call("get_trading_state"), ok(OJson{{"account", kNull}, {"connected", false}, {"state", kNull}}));
    EXPECT_EQ(h.call("get_session_orders"), ok(OJson::array()));
}

// True once the program's standard error holds `text`; false after the test's patience.
bool logged(const Harness& h, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (h.stderr_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(DxSession, EndOfProgramEndsTheSession) {
    Harness& h = start();
    connect();
    // The connect answers before its streaming loop has a thread; a program that ends before then
    // never starts the loop, and this test is about ending one that runs.
    ASSERT_TRUE(logged(h, "[diag/stream] streamer thread starting")) << h.stderr_text();
    EXPECT_EQ(h.finish(), 0);
    const std::string log = h.stderr_text();
    EXPECT_EQ(count(log, "[diag/stream] streamer thread exiting"), 1u) << log;
    EXPECT_EQ(count(log, "unexpected broker disconnect"), 0u) << log;
}

TEST_F(DxSession, TunnelSettingIsIgnoredForDxTradeAndNeedsAKeyForIbkr) {
    Harness& h = start(false, false, "dxtrade", [](app::Kestrix2Config& c) { c.l2.broker_tunnel = true; });
    connect();
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], true);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));

    for (const char* service : {"kestrix2-l2", "talvern-depthscope-gui"}) {
        auto e = core::keyring::Entry::create(service, "api-key");
        ASSERT_TRUE(e.has_value());
        (void)e->delete_credential();
    }
    harness.reset();
    Harness& ib = start(false, false, "ibkr", [](app::Kestrix2Config& c) {
        c.l2.broker_tunnel = true;
        c.broker.broker_type = core::config::BrokerType::Ibkr;
    });
    EXPECT_EQ(ib.call("connect_broker"), err("API key required for broker tunnel"));
    EXPECT_TRUE(ib.take_events().empty());
    EXPECT_EQ(ib.call("get_trading_state"), ok(OJson{{"account", kNull}, {"connected", false}, {"state", kNull}}));
}

OJson order_args() {
    return OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}};
}

// The streaming loop of a session that has ended, still waiting on an order in flight when the next
// session is up, changes nothing of that session once it goes on: the account switch it was applying,
// the events after it and the end of its stream stay its own.
TEST_F(DxSession, ALoopOfAnEndedSessionChangesNothingOfTheNextOne) {
    Harness& h = start();
    // The first session's stream ends once its client sends a keepalive (turned on below).
    platform.script_next_ws({WsStep::await_client("X"), WsStep::close(1000, "done")});
    connect();
    // An order the platform holds keeps that session's loop waiting, mid-switch, for the order to end.
    platform.configure([](auto& s) { s.held_orders = 1; });
    h.send_raw(OJson{{"id", "held"}, {"cmd", "place_order"}, {"args", order_args()}, {"window", "main"}}.dump());
    ASSERT_TRUE(platform.await_requests("/api/orders/single", 1));
    platform.switch_unasked("PAPER-2");
    // The loop holds the account gate: it waits in the switch.
    const auto refused = err("Account switch in progress: cancel not sent");
    ASSERT_TRUE(kxtest::eventually([&] { return h.call("cancel_order", {{"orderChainId", "501"}}) == refused; }))
        << h.stderr_text();

    // The disconnect waits for that loop as long as it may, then ends the session without it.
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    connect();
    ASSERT_EQ(h.call("get_trading_state")["ok"]["account"], "PAPER-1");

    // The order ends and the old loop goes on; the old stream ends too.
    platform.release_orders();
    EXPECT_TRUE(h.call("dxtrade_set_keepalive_secs", {{"secs", 1}}).contains("ok"));
    std::vector<OJson> events;
    ASSERT_TRUE(kxtest::eventually([&] {
        (void)h.call("get_trading_state");  // reads what the program wrote meanwhile
        for (auto& e : h.take_events()) events.push_back(std::move(e));
        return count(h.stderr_text(), "streamer thread exiting") == 1;
    })) << h.stderr_text();
    for (const auto& e : events) {
        if (e["event"] != "connection-status") continue;
        EXPECT_EQ(e["payload"]["connected"], true) << e;
        EXPECT_EQ(e["payload"]["account"], "PAPER-1") << e;
    }
    const OJson state = h.call("get_trading_state")["ok"];
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["account"], "PAPER-1");
    EXPECT_EQ(count(h.stderr_text(), "unexpected broker disconnect"), 0u) << h.stderr_text();
    // Orders go to the second session's account.
    EXPECT_TRUE(h.call("place_order", order_args()).contains("ok"));
    EXPECT_EQ(OJson::parse(platform.requests_to("/api/orders/single").back().body)["accountId"], "PAPER-1");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// A connect that cannot read the login from a keyring that does not answer fails before it ends
// anything: the session that runs keeps running, the interface hears of no end, orders go through.
TEST_F(DxSession, AConnectThatCannotReadTheLoginLeavesTheRunningSessionAsItWas) {
    Harness& h = start(false, false, "run", {}, {{"KX_HARNESS_KEYRING_LIMIT_MS", "1000"}});
    connect();
    OJson answer;
    {
        kx_test::PausedKeyring paused;
        answer = h.call("connect_broker");
    }
    EXPECT_EQ(answer, err("Connection failed: config error: Failed to load credentials: keyring did not answer \u2014 "
                          "Check that your OS keyring service is running."));
    for (const auto& e : h.take_events()) EXPECT_NE(e["event"], "connection-status") << e;
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], true);
    EXPECT_TRUE(h.call("place_order", order_args()).contains("ok"));
    EXPECT_EQ(platform.ws_connections(), 1u);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// A hundred connects waiting on a keyring that has stopped hold no thread that orders need: an
// order answers at once, before any of them.
TEST_F(DxSession, ConnectsWaitingOnAStoppedKeyringHoldNoThreadOrdersNeed) {
    // Longer than the test waits: no connect answers while the keyring is stopped.
    Harness& h = start(false, false, "run", {}, {{"KX_HARNESS_KEYRING_LIMIT_MS", "600000"}});
    connect();
    kx_test::PausedKeyring paused;
    for (int i = 0; i < 100; ++i)
        h.send_raw(OJson{{"id", 5000 + i}, {"cmd", "connect_broker"}, {"args", OJson::object()}}.dump());
    // Well before the session bus gives up on the keyring's first call (25 s), which would free them.
    h.send_raw(OJson{{"id", 9000}, {"cmd", "place_order"}, {"args", order_args()}}.dump());
    const OJson placed = h.reply_by(9000, std::chrono::steady_clock::now() + std::chrono::seconds(15));
    EXPECT_TRUE(placed.contains("ok")) << placed;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(h.replied_at(5000 + i)) << "connect " << i << " answered first";
    // The connects end with the program, before the keyring goes on.
    harness.reset();
    paused.resume();
}

TEST_F(DxSession, FailedLoginLeavesNoSession) {
    store("password", "wrong");
    Harness& h = start();
    const auto r = h.call("connect_broker");
    ASSERT_TRUE(r.contains("err")) << r;
    EXPECT_EQ(r["err"].get<std::string>().rfind("Connection failed: login failed: ", 0), 0u) << r;
    EXPECT_TRUE(h.take_events().empty());
    EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

}  // namespace
