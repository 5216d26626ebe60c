// Orders, search and short locates through the windowless back end against the fake TWS: the
// orders as TWS receives them and the connector's refusals as the page sees them.
#include "../dispatch/harness_client.hpp"

#include "ibkr_config.hpp"
#include "fake_tws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include "support/patience.hpp"

namespace {

using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::TempDir;

constexpr int kPlaceOrder = 3;  // the TWS message id

class IbkrTrading : public ::testing::Test {
protected:
    IbkrTrading() {
        fake.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}, {"DU111", 76792991, "TSLA", -7, 250}});
        fake.set_symbols({{272093, "MSFTX", "STK", "NASDAQ", "USD", "Other"},
                          {272094, "MSFT", "STK", "NASDAQ", "USD", "Microsoft"}});
        kx_test::write_ibkr_config(dir.path(), fake.address());
        harness.emplace(dir.path(), std::map<std::string, std::string>{{"KESTRIX_DEBUG", "1"}});
        EXPECT_EQ(harness->call("connect_broker"), ok(kNull)) << harness->stderr_text();
    }

    TempDir dir;
    peers::FakeTws fake;
    std::optional<Harness> harness;
};

TEST_F(IbkrTrading, OrdersReachTwsAsSent) {
    Harness& h = *harness;
    struct Case {
        std::string command;
        OJson args;
        peers::SeenOrder seen;  // order id not compared
    };
    const std::vector<Case> cases = {
        {"place_order",
         {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 50}, {"price", 10.5},
          {"tif", "GTC"}},
         {0, "AAPL", "STK", "SMART", "USD", "SELL", "LMT", "10.5", "GTC", "DU111", 50}},
        {"place_order",
         {{"symbol", "NEWCO"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 3}, {"tif", "DAY"}},
         {0, "NEWCO", "STK", "SMART", "USD", "BUY", "MKT", "", "DAY", "DU111", 3}},
        {"place_order",
         {{"symbol", "msft"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 0.5}, {"price", 100},
          {"stopPrice", nullptr}, {"tif", "IOC"}},
         {0, "msft", "STK", "SMART", "USD", "BUY", "LMT", "100", "IOC", "DU111", 0.5}},
        {"close_symbol_position", {{"symbol", "aapl"}, {"fraction", 0.5}},
         {0, "AAPL", "STK", "SMART", "USD", "SELL", "MKT", "", "DAY", "DU111", 100}},
        {"close_symbol_position", {{"symbol", "TSLA"}, {"fraction", 1}, {"price", 249.5}},
         {0, "TSLA", "STK", "SMART", "USD", "BUY", "LMT", "249.5", "DAY", "DU111", 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const std::size_t before = fake.orders().size();
        const auto r = h.call(c.command, c.args);
        ASSERT_TRUE(r.contains("ok")) << r << h.stderr_text();
        EXPECT_TRUE(std::regex_match(r["ok"].get<std::string>(), std::regex("Order \\d+ submitted"))) << r;
        // The order goes out without an answer from TWS: the reply can come before TWS has read it.
        ASSERT_TRUE(fake.wait_frames(kPlaceOrder, before + 1, kxtest::kPatience));
        const auto orders = fake.orders();
        ASSERT_EQ(orders.size(), before + 1);
        const peers::SeenOrder& o = orders.back();
        EXPECT_EQ(o.symbol, c.seen.symbol);
        EXPECT_EQ(o.sec_type, c.seen.sec_type);
        EXPECT_EQ(o.action, c.seen.action);
        EXPECT_EQ(o.order_type, c.seen.order_type);
        EXPECT_EQ(o.limit_price, c.seen.limit_price);
        EXPECT_EQ(o.tif, c.seen.tif);
        EXPECT_EQ(o.account, c.seen.account);
        EXPECT_DOUBLE_EQ(o.quantity, c.seen.quantity);
    }
    // Each order as asked for, in the debug log, before anything else happens to it.
    const std::string debug_log = kx_test::slurp(dir.path() / "debug.log");
    for (const char* line :
         {"[order] place_order: symbol=AAPL side=SELL type=LIMIT qty=50 price=Some(10.5) stop=None tif=GTC\n",
          "[order] place_order: symbol=NEWCO side=BUY type=MARKET qty=3 price=None stop=None tif=DAY\n",
          "[order] place_order: symbol=msft side=BUY type=LIMIT qty=0.5 price=Some(100.0) stop=None tif=IOC\n"})
        EXPECT_NE(debug_log.find(line), std::string::npos) << line << debug_log;
}

TEST_F(IbkrTrading, RefusalsOfTheConnectorReachThePageUnchanged) {
    Harness& h = *harness;
    const std::size_t before = fake.orders().size();
    EXPECT_EQ(h.call("close_position", OJson{{"positionCode", "AAPL"}, {"symbol", "AAPL"}}),
              err("Use close_symbol_position for AAPL instead"));
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "abc"}}), err("Invalid order ID: abc"));
    EXPECT_EQ(h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "STOP_MARKET"},
                                          {"quantity", 1}, {"stopPrice", 9}, {"tif", "DAY"}}),
              err("Unsupported order type: STOP_MARKET"));
    EXPECT_EQ(fake.orders().size(), before);

    const OJson request{{"symbol", "GME"}, {"quantity", 100}, {"destination", "LOC"}};
    EXPECT_EQ(h.call("request_short_locate", request), err("HTTP error: Short locate not supported"));
    EXPECT_EQ(h.call("accept_short_locate", OJson{{"locateId", "1"}}), err("HTTP error: Short locate not supported"));
    EXPECT_EQ(h.call("decline_short_locate", OJson{{"locateId", "1"}}), err("HTTP error: Short locate not supported"));
    const std::string log = h.stderr_text();
    for (const char* command : {"request_short_locate", "accept_short_locate", "decline_short_locate"}) {
        const std::regex record(std::string("\\[diag/cmd\\] ") + command +
                                " BROKER_ERR lock_us=\\d+ broker_us=\\d+ total_us=\\d+ err=HTTP error: Short locate "
                                "not supported\\n");
        EXPECT_TRUE(std::regex_search(log, record)) << command << "\n" << log;
    }
}

// Another client's order listed at the connect carries the id this session's first order then gets:
// the page sees two orders with order id 503, told apart by their permanent ids, and only the
// session's own names the id a cancel sends.
TEST(IbkrOrderIdentity, OrdersSharingAnIdStayApartAndOnlyTheSessionsOwnCanBeCancelled) {
    TempDir dir;
    peers::FakeTws::Options options;
    options.next_valid_id = 503;
    peers::FakeTws fake(options);
    fake.set_open_orders({peers::other_clients_order(503, 88000503, 7, "ORCL", 150.5)});
    kx_test::write_ibkr_config(dir.path(), fake.address());
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "503"}}),
              err("Order 503 was placed by another API client (client id 7): TWS takes its cancel only from that "
                  "client; cancel it there or in TWS"));
    EXPECT_TRUE(fake.frames(4).empty()) << "nothing reaches TWS";

    ASSERT_EQ(h.call("place_order", OJson{{"symbol", "META"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                          {"quantity", 5}, {"price", 480.5}, {"tif", "DAY"}}),
              ok(OJson("Order 503 submitted")));
    std::optional<OJson> orders;
    while (auto e = h.await_event("state-update")) {
        const OJson& list = (*e)["payload"]["state"]["orders"];
        if (list.size() == 2) {
            orders = list;
            break;
        }
    }
    ASSERT_TRUE(orders) << h.stderr_text();
    std::map<std::string, OJson> by_symbol;
    for (const auto& o : *orders) by_symbol[o["instrument"].get<std::string>()] = o;
    ASSERT_EQ(by_symbol.size(), 2u) << *orders;
    EXPECT_EQ(by_symbol["ORCL"]["orderId"], "503");
    EXPECT_EQ(by_symbol["ORCL"]["orderChainId"], kNull);
    EXPECT_EQ(by_symbol["ORCL"]["permId"], "88000503");
    EXPECT_EQ(by_symbol["META"]["orderId"], "503");
    EXPECT_EQ(by_symbol["META"]["orderChainId"], "503");
    EXPECT_EQ(by_symbol["META"]["permId"], "1716000503");

    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "503"}}), ok(OJson("Order 503 cancelled")));
    ASSERT_EQ(fake.frames(4).size(), 1u);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

std::optional<OJson> shown_order(const OJson& state, const std::string& id) {
    for (const auto& o : state["orders"])
        if (o["orderId"] == id) return o;
    return std::nullopt;
}

// After a restart the program connects with the same client id, and TWS lists the order the earlier
// run placed under it: TWS takes its cancel from this session, so the page is offered Cancel and the
// cancel goes out.
TEST(IbkrOrderIdentity, TheEarlierRunsOrderUnderTheSameClientIdCanBeCancelled) {
    TempDir dir;
    peers::FakeTws fake;
    fake.set_open_orders({peers::other_clients_order(501, 88000501, 1, "AAPL", 150.5)});  // client id 1: this one
    kx_test::write_ibkr_config(dir.path(), fake.address());
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    ASSERT_EQ(fake.client_ids(), std::vector<int>{1});
    const auto listed = shown_order(h.call("get_trading_state")["ok"]["state"], "501");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["orderChainId"], "501");
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "501"}}), ok(OJson("Order 501 cancelled")));
    ASSERT_EQ(fake.frames(4).size(), 1u);
    EXPECT_EQ(fake.frames(4)[0].at(2), "501");
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// TWS reads an order and ends the connection before it answers. The order may be working: the reply
// says so, the screen and the order log show it as sent, and when the next session's open orders
// list it, it shows as that same order with its fate. Placed under the client id of the session
// before the reconnect, it can be cancelled only from that client, and the refusal says where to.
TEST(IbkrOrderIdentity, AnOrderWhoseAnswerWasLostStaysInViewAndGetsItsFate) {
    TempDir dir;
    peers::FakeTws::Options options;
    options.next_valid_id = 501;
    peers::FakeTws fake(options);
    fake.on(kPlaceOrder, [](peers::TwsSession& t, const peers::TwsFrame&) { t.close(); });
    kx_test::write_ibkr_config(dir.path(), fake.address());
    Harness h(dir.path());
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    h.take_events();
    EXPECT_EQ(h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                          {"quantity", 100}, {"price", 10}, {"tif", "DAY"}}),
              err("Order 501 sent, but its answer was lost (the connection to TWS closed before TWS answered): it "
                  "may be working. It shows in Orders once TWS reports it; check there before sending it again."));
    // The session is lost; the loss may have been told before the reply came.
    const auto told = h.take_events();
    const bool lost = std::ranges::any_of(told, [](const OJson& e) {
        return e["event"] == "connection-status" && e["payload"]["connected"] == false;
    });
    ASSERT_TRUE(lost || h.await_event("connection-status")) << h.stderr_text();
    const OJson shown = h.call("get_trading_state")["ok"]["state"];
    const auto sent = shown_order(shown, "501");
    ASSERT_TRUE(sent) << shown;
    EXPECT_EQ((*sent)["status"], "PENDING");
    EXPECT_EQ((*sent)["instrument"], "AAPL");
    const OJson logged = kx_test::logged_orders_until(h, "501");
    const auto row = shown_order(OJson{{"orders", logged["ok"]}}, "501");
    ASSERT_TRUE(row) << logged;
    EXPECT_EQ((*row)["status"], "PENDING");
    EXPECT_EQ((*row)["rejectReason"],
              "Sent; the connection to TWS closed before TWS confirmed it: it may be working");

    // TWS had taken it: the next session (client id 2) lists it under client id 1, part filled.
    auto listed = peers::other_clients_order(501, 95001, 1, "AAPL", 10);
    listed.quantity = 100;
    listed.status = peers::FakeTwsOrderStatus{"Submitted", 40, 60, 10.1};
    fake.set_open_orders({listed});
    ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    ASSERT_EQ(fake.client_ids(), (std::vector<int>{1, 2}));
    const auto fate = shown_order(h.call("get_trading_state")["ok"]["state"], "501");
    ASSERT_TRUE(fate);
    EXPECT_EQ((*fate)["status"], "WORKING");
    EXPECT_EQ((*fate)["filledQuantity"], 40);
    EXPECT_FALSE(fate->contains("permId")) << "the row the trader saw, not a second one: " << *fate;
    EXPECT_EQ((*fate)["orderChainId"], kNull);
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "501"}}),
              err("Order 501 was placed under client id 1 before the reconnect: TWS takes its cancel only from that "
                  "client; cancel it in TWS"));
    EXPECT_TRUE(fake.frames(4).empty());
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

TEST_F(IbkrTrading, SearchPrefersTheExactHitOfTheBrokersSymbols) {
    Harness& h = *harness;
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "msft"}}),
              ok(OJson{{"borrow_status", kNull}, {"description", "Microsoft"}, {"symbol", "MSFT"}}));
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

}  // namespace
