// IbkrHandle operations as TWS receives them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ibkr_fixture.hpp"
#include "support/patience.hpp"

using namespace ibkr_test;
using peers::FakeTws;

namespace {

// A connected session reduced to its handle. Unlike start() in the fixture it starts no streams,
// and the rest of the connect result goes when the constructor returns. A failed connect leaves
// handle null, so tests assert on it before use.
struct IbkrSession {
    explicit IbkrSession(FakeTws& fake, bool allow_live = false) {
        testing::internal::CaptureStderr();
        auto s = core::ibkr::connect(config_for(fake, std::nullopt, allow_live), fast());
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s) << s.error().to_string();
        if (s) handle = std::dynamic_pointer_cast<core::ibkr::IbkrHandle>(s->handle);
    }
    std::shared_ptr<core::ibkr::IbkrHandle> handle;
};

// Places an order for 100 AAPL and leaves the optional arguments empty, so the cases vary just
// side, type, price and time in force.
core::Result<std::string> place(core::ibkr::IbkrHandle& h, const std::string& side, const std::string& type,
                                std::optional<double> price, const std::string& tif) {
    return h.place_order("AAPL", side, 100, type, price, std::nullopt, tif, std::nullopt, std::nullopt);
}

}  // namespace

// Orders are checked as the fake received them, field by field, along with the id in the reply.
// Ids start at the one TWS handed out and go up by one: 500 to 503.
TEST(IbkrHandle, PlacesMarketAndLimitOrdersWithConsecutiveIds) {
    FakeTws::Options o;
    o.next_valid_id = 500;
    FakeTws fake(o);
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    struct Case {
        const char* side;
        const char* type;
        std::optional<double> price;
        const char* tif;
        const char* action;
        const char* tws_type;
        const char* limit;
        const char* tws_tif;
    };
    // The third case gives a price with a market order, and the price must not be sent. The fourth
    // has to go out as 0.0000001, because an exponent form such as 1e-07 would not match.
    const Case cases[] = {
        {"BUY", "MARKET", std::nullopt, "DAY", "BUY", "MKT", "", "DAY"},
        {"SELL", "LIMIT", 187.25, "GTC", "SELL", "LMT", "187.25", "GTC"},
        {"SELL", "MARKET", 5.0, "IOC", "SELL", "MKT", "", "IOC"},
        {"BUY", "LIMIT", 0.0000001, "DAY", "BUY", "LMT", "0.0000001", "DAY"},
    };
    int expected_id = 500;
    for (const auto& c : cases) {
        auto r = place(*s.handle, c.side, c.type, c.price, c.tif);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, "Order " + std::to_string(expected_id++) + " submitted");
    }
    // The fake receives on its own side of the connection, so the frames are waited for before
    // they are read.
    ASSERT_TRUE(fake.wait_frames(3, 4, kxtest::kPatience));
    auto seen = fake.orders();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].order_id, 500 + static_cast<int>(i));
        EXPECT_EQ(seen[i].symbol, "AAPL");
        EXPECT_EQ(seen[i].sec_type, "STK");
        EXPECT_EQ(seen[i].exchange, "SMART");
        EXPECT_EQ(seen[i].currency, "USD");
        EXPECT_EQ(seen[i].action, cases[i].action);
        EXPECT_EQ(seen[i].order_type, cases[i].tws_type);
        EXPECT_EQ(seen[i].limit_price, cases[i].limit);
        EXPECT_EQ(seen[i].tif, cases[i].tws_tif);
        EXPECT_EQ(seen[i].quantity, 100);
        EXPECT_EQ(seen[i].account, "DU111");
    }
}

// Checks that validation comes before an id is taken and before anything is written to TWS.
TEST(IbkrHandle, RefusedOrdersSendNothingAndTakeNoId) {
    FakeTws fake;
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    struct Case {
        const char* side;
        const char* type;
        std::optional<double> price;
        const char* tif;
        const char* error;
    };
    // Names are matched exactly, so the lower-case buy and day are refused. The stop orders carry
    // a price, so it is their type that is refused and not a missing price.
    const Case cases[] = {
        {"BUY", "LIMIT", std::nullopt, "DAY", "Limit price required for LIMIT orders"},
        {"BUY", "STOP_MARKET", 1.0, "DAY", "Unsupported order type: STOP_MARKET"},
        {"BUY", "STOP_LIMIT", 1.0, "DAY", "Unsupported order type: STOP_LIMIT"},
        {"buy", "MARKET", std::nullopt, "DAY", "Invalid order side: buy (expected BUY or SELL)"},
        {"SHORT", "MARKET", std::nullopt, "DAY", "Invalid order side: SHORT (expected BUY or SELL)"},
        {"BUY", "LIMIT", 1.5, "GTX",
         "Time in force GTX is not available with Interactive Brokers (use DAY, GTC or IOC)"},
        {"BUY", "MARKET", std::nullopt, "GTD",
         "Time in force GTD is not available with Interactive Brokers (use DAY, GTC or IOC)"},
        {"BUY", "MARKET", std::nullopt, "day",
         "Time in force day is not available with Interactive Brokers (use DAY, GTC or IOC)"},
    };
    for (const auto& c : cases) {
        auto r = place(*s.handle, c.side, c.type, c.price, c.tif);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // After eight refusals the first accepted order still gets id 1. Had a refusal used up an id,
    // this one would be higher.
    auto ok = place(*s.handle, "BUY", "MARKET", std::nullopt, "DAY");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "Order 1 submitted");  // the first id TWS handed out
    ASSERT_TRUE(fake.wait_frames(3, 1, kxtest::kPatience));
    EXPECT_EQ(fake.frames(3).size(), 1u);
}

// Covers ids that do not parse, a cancel that TWS confirms and one that it rejects. The reply
// depends on what TWS answers, not on the request having been sent.
TEST(IbkrHandle, CancelParsesTheIdAndWaitsForTheOutcome) {
    FakeTws::Options o;
    o.next_valid_id = 42;
    FakeTws fake(o);
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    // The whole text must be one number within range: blanks, a second sign, trailing letters and
    // 99999999999 are refused, and the message repeats the text as given.
    for (const char* bad : {"abc", "", "99999999999", " 42", "4 2", "+-42", "42x"}) {
        auto r = s.handle->cancel_order("DU111", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), std::string("Invalid order ID: ") + bad);
    }
    EXPECT_TRUE(fake.frames(4).empty());
    // Both ids must belong to orders of this session, or the cancels below would be refused as
    // unknown before reaching the fake.
    ASSERT_TRUE(place(*s.handle, "BUY", "LIMIT", 187.25, "DAY"));  // 42
    ASSERT_TRUE(place(*s.handle, "BUY", "LIMIT", 187.25, "DAY"));  // 43

    // The fake answers with PendingCancel and then Cancelled, so the call sees an intermediate
    // status before the final one. Field 2 of a cancel frame is the order id.
    fake.on(4, [](peers::TwsSession& t, const peers::TwsFrame& f) {
        const int id = std::stoi(f.at(2));
        t.order_status(id, {"PendingCancel", 0, 100, 0});
        t.order_status(id, {"Cancelled", 0, 100, 0});
    });
    // A single plus sign is accepted and the id goes out as 42. The account argument matches no
    // account here and makes no difference.
    auto r = s.handle->cancel_order("ignored", "+42");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "Order 42 cancelled");
    EXPECT_EQ(fake.frames(4)[0].at(2), "42");

    // This handler takes the place of the one above and answers with an error under the order's
    // id, which must come back as the failure of this call.
    fake.on(4, [](peers::TwsSession& t, const peers::TwsFrame& f) {
        t.error(std::stoi(f.at(2)), 10148, "OrderId 43 that needs to be cancelled cannot be cancelled, state: Filled.");
    });
    auto refused = s.handle->cancel_order("DU111", "43");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Failed to cancel order: TWS error 10148: OrderId 43 that needs to be cancelled cannot be cancelled, "
              "state: Filled.");
}

// TWS takes a cancel only from the client id that placed the order, and takes the id as that
// client's own order of that id. The session cancels every order of its client id, one an earlier
// run placed under it included; any other order is refused before anything is sent, with where it
// can be cancelled.
TEST(IbkrHandle, OrdersOfTheSessionsClientIdAreCancelledAndOthersRefusedWithWhereTo) {
    // The next id equals the id of another client's order, so that the session's own 503 will
    // later stand beside a foreign one.
    FakeTws::Options o;
    o.next_valid_id = 503;
    FakeTws fake(o);
    auto earlier_run = tws_order(502);  // placed under this client id before a restart
    fake.set_open_orders({earlier_run, peers::other_clients_order(503, 88000503, 99999, "ORCL", 150.5),
                          peers::other_clients_order(-6, 88000006, 0, "IBM", 120.25)});
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    // Read back from the fake, because the id depends on how many connects the process has made
    // before.
    const int client_id = fake.client_ids().back();
    // There is a text for each reason: 503 belongs to client 99999, -6 has client id 0 and so came
    // from TWS itself, and 7 has not been reported. The -6 also shows that a negative id parses.
    const std::pair<const char*, std::string> refused[] = {
        {"503", "Order 503 was placed by another API client (client id 99999): TWS takes its cancel only from "
                "that client; cancel it there or in TWS"},
        {"-6", "Order -6 was placed in TWS itself: TWS takes its cancel only there or from API client id 0; "
               "cancel it in TWS"},
        {"7", "Order 7 is not among the orders TWS has reported to this session"},
    };
    for (const auto& [id, text] : refused) {
        auto r = s.handle->cancel_order("DU111", id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().to_string(), text);
    }
    // The refusals come from what the session knows about its orders; no cancel frame has gone
    // out.
    EXPECT_TRUE(fake.frames(4).empty());

    auto mine = s.handle->cancel_order("DU111", "502");
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(*mine, "Order 502 cancelled");
    // The session's own 503 is cancelled by its id, though another client's order carries it too.
    ASSERT_EQ(*place(*s.handle, "BUY", "LIMIT", 480.5, "DAY"), "Order 503 submitted");
    // The same text was refused above. Now that the session has an order 503 of its own, the id
    // must resolve to that one and not to the foreign order.
    auto r = s.handle->cancel_order("DU111", "503");
    ASSERT_TRUE(r) << r.error().to_string();
    // No wait is needed for these frames, because each cancel returned after the fake had answered
    // it.
    ASSERT_EQ(fake.frames(4).size(), 2u);
    EXPECT_EQ(fake.frames(4)[0].at(2), "502");
    EXPECT_EQ(fake.frames(4)[1].at(2), "503");
    s.handle->disconnect();

    // After a reconnect the session has the next client id: the order placed under the first one is
    // refused with that id, and nothing is sent.
    earlier_run.client_id = client_id;
    // The fake now lists 502 under the first session's client id, while the new session connects
    // with a later one.
    fake.set_open_orders({earlier_run});
    IbkrSession next(fake);
    ASSERT_TRUE(next.handle);
    ASSERT_NE(fake.client_ids().back(), client_id);
    auto before = next.handle->cancel_order("DU111", "502");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().to_string(),
              fmt::format("Order 502 was placed under client id {} before the reconnect: TWS takes its cancel only "
                          "from that client; cancel it in TWS",
                          client_id));
    // Still the two cancels of the first session.
    EXPECT_EQ(fake.frames(4).size(), 2u);
}

// Only an order of the session's client id offers a cancel: only it carries an order chain id.
TEST(IbkrHandle, OnlyOrdersOfTheSessionsClientIdCarryAChainId) {
    FakeTws fake;
    fake.set_open_orders({tws_order(502), peers::other_clients_order(503, 88000503, 7, "ORCL", 150.5),
                          peers::other_clients_order(0, 88000000, 0, "IBM", 120.25)});
    // Uses the session with streams and reads the state as the connect primed it.
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    // Stops the test if an order is missing, since find() would return null and be dereferenced
    // below.
    ASSERT_EQ(s.state.orders.size(), 3u);
    EXPECT_EQ(find(s.state.orders, "502")->order_chain_id, "502");
    EXPECT_FALSE(find(s.state.orders, "503")->order_chain_id.has_value());
    EXPECT_FALSE(find(s.state.orders, "0")->order_chain_id.has_value());
    s.handle->disconnect();
}

// After a switch, positions and new orders must follow the new account. The other half is the live
// guard, tried with the setting changed on a running session and with it given at connect.
TEST(IbkrHandle, SwitchAccountFollowsOrdersAndPositionsUnderTheLiveGuard) {
    FakeTws fake(accounts("DU111,DU222,U333"));
    fake.set_positions({{"DU111", 1, "AAPL", 1, 1}, {"DU222", 2, "IBM", 3, 4}});
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    ASSERT_TRUE(s.handle->switch_account("DU222"));
    auto p = s.handle->get_positions();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].symbol, "IBM");
    ASSERT_TRUE(place(*s.handle, "BUY", "MARKET", std::nullopt, "DAY"));
    ASSERT_TRUE(fake.wait_frames(3, 1, kxtest::kPatience));
    // The order carries DU222 although the session connected under DU111.
    EXPECT_EQ(fake.orders()[0].account, "DU222");

    auto live = s.handle->switch_account("U333");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().kind(), core::Error::Kind::LiveAccountGuard);
    // A refused switch must leave the account as it was, or later orders would go to the wrong
    // one.
    EXPECT_EQ(s.handle->account_id(), "DU222");  // unchanged
    // Takes effect on the open session: the same switch that was just refused now succeeds,
    // without a reconnect.
    s.handle->set_allow_live(true);  // the setting as saved since the connect
    EXPECT_TRUE(s.handle->switch_account("U333"));

    FakeTws other(accounts("DU111,U333"));
    IbkrSession allowed(other, true);
    ASSERT_TRUE(allowed.handle);
    EXPECT_TRUE(allowed.handle->switch_account("U333"));
}

// The answer is the same with and without allow_live, so an unmanaged id is reported as such and
// not as a live account.
TEST(IbkrHandle, SwitchToAnAccountTwsDoesNotManageIsRefusedWhateverLiveAllows) {
    for (const bool allow_live : {false, true}) {
        SCOPED_TRACE(allow_live);
        FakeTws fake(accounts("DU111,DU222"));
        IbkrSession s(fake, allow_live);
        ASSERT_TRUE(s.handle);
        // The match is exact: du222 differs in case, DU22 is merely the start of a managed id, and
        // the empty id is refused like the others.
        for (const char* id : {"U999", "DU999", "du222", "DU22", ""}) {
            SCOPED_TRACE(id);
            auto r = s.handle->switch_account(id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      fmt::format("Account {} is not among the accounts TWS manages (DU111, DU222)", id));
            EXPECT_EQ(s.handle->account_id(), "DU111");
        }
        // An order sent after the refusals still goes out under DU111, which checks the account in
        // use and not just the one reported.
        ASSERT_TRUE(place(*s.handle, "BUY", "MARKET", std::nullopt, "DAY"));
        ASSERT_TRUE(fake.wait_frames(3, 1, kxtest::kPatience));
        EXPECT_EQ(fake.orders().back().account, "DU111");
    }
}

// Checks how TWS contract data is turned into the common instrument types, and above all that
// missing or unusable values become empty optionals rather than zeros or empty strings.
TEST(IbkrHandle, SymbolSearchAndInstrumentInfo) {
    FakeTws fake;
    // The second row has no exchange and no name, so both must be absent in the result.
    fake.set_symbols({{265598, "AAPL", "STK", "NASDAQ", "USD", "APPLE INC"}, {9, "AAPL", "CFD", "", "USD", ""}});
    peers::FakeTwsContract c;
    c.con_id = 265598;
    c.symbol = "AAPL";
    c.long_name = "APPLE INC";
    c.min_tick = 0.01;
    c.multiplier = "100";
    c.trading_hours = "20261214:0400-20261214:2000;20261215:CLOSED";
    peers::FakeTwsContract bare;
    bare.con_id = 1;
    bare.symbol = "BARE";
    // A tick of 0 and a multiplier that is not a number are both treated as not given.
    bare.min_tick = 0;
    bare.multiplier = "x";
    fake.set_contracts({c, bare});
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    auto hits = s.handle->search_symbol("AAP");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, "265598");
    EXPECT_EQ((*hits)[0].description, "APPLE INC");
    EXPECT_EQ((*hits)[0].instrument_type, "Stock");
    EXPECT_EQ((*hits)[0].exchange, "NASDAQ");
    EXPECT_FALSE((*hits)[0].tick_size.has_value());
    EXPECT_FALSE((*hits)[1].description.has_value());
    EXPECT_FALSE((*hits)[1].exchange.has_value());
    EXPECT_EQ((*hits)[1].instrument_type, "CFD");

    auto i = s.handle->get_instrument_info("AAPL");
    ASSERT_TRUE(i) << i.error().to_string();
    EXPECT_EQ(i->id, "265598");
    EXPECT_EQ(i->description, "APPLE INC");
    EXPECT_EQ(i->instrument_type, "Stock");
    EXPECT_EQ(i->currency, "USD");
    EXPECT_EQ(i->price_increment, 0.01);
    EXPECT_EQ(i->multiplier, 100);
    // The sessions arrive separated by a bare semicolon and are shown with a space after it.
    EXPECT_EQ(i->trading_hours, "20261214:0400-20261214:2000; 20261215:CLOSED");
    EXPECT_FALSE(i->lot_size.has_value());
    auto b = s.handle->get_instrument_info("BARE");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->price_increment.has_value());
    EXPECT_FALSE(b->multiplier.has_value());
    EXPECT_FALSE(b->trading_hours.has_value());

    // There are two ways to find nothing. TWS may answer with an error, which is passed on with
    // its text, or it may end the list without a contract, which gets a message of its own.
    auto unknown = s.handle->get_instrument_info("ZZZZ");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().detail(),
              "Contract details failed: TWS error 200: No security definition has been found for the request");
    // The request id is field 2 in this frame but field 1 in the symbol search frame below. An
    // answer under another id would not belong to the call that is waiting.
    fake.on(9, [](peers::TwsSession& t, const peers::TwsFrame& f) { t.contract_data_end(std::stoi(f.at(2))); });
    auto empty = s.handle->get_instrument_info("NONE");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().detail(), "No contract found for NONE");
    fake.on(81, [](peers::TwsSession& t, const peers::TwsFrame& f) { t.error(std::stoi(f.at(1)), 321, "bad"); });
    EXPECT_EQ(s.handle->search_symbol("X").error().detail(), "Symbol search failed: TWS error 321: bad");
}

// Disconnecting twice must be harmless: the second call sets the flag again, finds the client gone
// and says so.
TEST(IbkrHandle, DisconnectEmptiesTheSlotOnce) {
    FakeTws fake;
    IbkrSession s(fake);
    ASSERT_TRUE(s.handle);
    testing::internal::CaptureStderr();
    s.handle->disconnect();
    s.handle->disconnect();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client dropped, subscriptions will unblock\n"
        "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client already gone\n");
    EXPECT_TRUE(s.handle->shutdown_flag()->load());
    // Each of these calls returns an error once the client is gone instead of using it.
    const std::string gone = "IBKR client disconnected";
    EXPECT_EQ(place(*s.handle, "BUY", "MARKET", std::nullopt, "DAY").error().to_string(), gone);
    EXPECT_EQ(s.handle->cancel_order("a", "1").error().to_string(), gone);
    EXPECT_EQ(s.handle->search_symbol("A").error().to_string(), gone);
    EXPECT_EQ(s.handle->get_instrument_info("A").error().to_string(), gone);
    EXPECT_EQ(s.handle->get_positions().error().to_string(), gone);
    EXPECT_EQ(s.handle->get_orders().error().to_string(), gone);
    EXPECT_EQ(s.handle->broker_name(), "ibkr");
    // This refusal does not depend on the connection: it points to closing by symbol, even after
    // the disconnect.
    EXPECT_EQ(s.handle->close_position("x", "AAPL").error().to_string(), "Use close_symbol_position for AAPL instead");
    // The fake sees the session close while the handle still exists, so the handle must not keep
    // the client alive.
    EXPECT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));  // the last reference went with the slot
}
