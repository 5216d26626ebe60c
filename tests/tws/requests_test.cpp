// Account, order and contract requests against the fake TWS, as sent and as answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tws/wire.hpp"
#include "tws_fixture.hpp"
#include "support/patience.hpp"

using namespace tws_test;
using peers::FakeTws;

namespace {

// The tests that decode open orders and contract details run once per entry. Neighbouring pairs
// sit on either side of a change in the layout: for instance, contract data carries a message
// version at 163 and drops it from 164, so a reader that switched one version early or late would
// fail on one of the two.
const std::vector<int> kVersions = {100, 128, 130, 144, 145, 163, 164, 176};

// Only these three fields are set. The rest keep the defaults of FakeTwsOrder, and tests rely on
// some of them: an order built here reads back as type LMT and status Submitted unless the test
// changes it.
peers::FakeTwsOrder order(int id, std::string account, std::string symbol) {
    peers::FakeTwsOrder o;
    o.order_id = id;
    o.account = std::move(account);
    o.symbol = std::move(symbol);
    return o;
}

}  // namespace

// The fake answers with the rows set beforehand and then an end marker, which lets the call return
// the whole list at once. Both the request (62) and its cancel (63) are then read back from what
// the fake received.
TEST(TwsAccounts, SummaryIsRequestedForTheGroupAndTagsAndCancelledAtItsEnd) {
    FakeTws fake;
    fake.set_summary({{"DU111", "NetLiquidation", "1000.5", "USD"}, {"DU222", "AccountType", "INDIVIDUAL", ""}});
    auto client = connect_ok(fake);
    auto rows = client->account_summary("All", "NetLiquidation,AccountType");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].value, "1000.5");
    EXPECT_EQ((*rows)[1].tag, "AccountType");
    // Frames are kept by message id, which is field 0. In this request field 2 is the request id,
    // so the group and the tags come at 3 and 4.
    auto req = fake.frames(62);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].at(3), "All");
    EXPECT_EQ(req[0].at(4), "NetLiquidation,AccountType");
    // The call may return before the fake has read the cancel, so the test waits for the frame.
    // Indexing frames(63) without that wait could reach into an empty list.
    ASSERT_TRUE(fake.wait_frames(63, 1, kxtest::kPatience));
    EXPECT_EQ(fake.frames(63)[0].at(2), req[0].at(2));  // the cancel names the same request
}

// Rows without an end marker are not an answer: the caller gets a Timeout error instead of a list
// that may be incomplete. An error notice under the request's own id ends the wait at once with
// the code TWS gave.
TEST(TwsAccounts, MissingEndMarkersAndErrorNoticesEndTheWait) {
    FakeTws::Options o;
    o.omit_end_markers = true;
    FakeTws fake(o);
    fake.set_summary({{"DU111", "NetLiquidation", "1", "USD"}});
    auto opts = quick();
    // Two requests below run out this limit in full, so a short one keeps the test quick.
    opts.request_timeout = 300ms;
    auto client = connect_ok(fake, 7, opts);
    auto summary = client->account_summary("All", "NetLiquidation");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), tws::Error::Kind::Timeout);
    auto positions = client->positions();
    ASSERT_FALSE(positions);
    EXPECT_EQ(positions.error().kind(), tws::Error::Kind::Timeout);

    // This handler takes the place of the fake's own answer to summary requests. The notice must
    // carry the id from field 2, since that is how the client knows which request was refused. The
    // same client is used after its two timeouts, so those must not have spoiled the session.
    fake.on(62, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        s.error(std::stoi(f.at(2)), 321, "Error validating request: group name");
    });
    auto refused = client->account_summary("All", "NetLiquidation");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), 321);
    EXPECT_EQ(refused.error().text(), "TWS error 321: Error validating request: group name");
}

TEST(TwsAccounts, PositionsOfEveryAccountUntilTheEndMarker) {
    FakeTws fake;
    // A short position and a fractional one: -200 must keep its sign and 0.5 must not be rounded
    // to whole shares.
    fake.set_positions({{"DU111", 265598, "AAPL", -200, 10.5}, {"DU222", 8314, "IBM", 0.5, 120}});
    auto client = connect_ok(fake);
    auto rows = client->positions();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].account, "DU111");
    EXPECT_EQ((*rows)[0].contract.con_id, 265598);
    EXPECT_EQ((*rows)[0].position, -200);
    EXPECT_EQ((*rows)[0].avg_cost, 10.5);
    EXPECT_EQ((*rows)[1].position, 0.5);
    // Unlike the summary's, this cancel is checked only for having been sent.
    EXPECT_TRUE(fake.wait_frames(64, 1, kxtest::kPatience));  // the positions subscription is cancelled
}

// The daily figure is there in each case, the unrealized one from the 130 case on and the realized
// one only at 176. A figure the server does not send must read as absent, not as zero, which would
// look like a real result.
TEST(TwsAccounts, PnlFieldsFollowTheServerVersion) {
    struct Case {
        int v;
        bool unrealized, realized;
    };
    for (Case c : {Case{128, false, false}, Case{130, true, false}, Case{176, true, true}}) {
        SCOPED_TRACE(c.v);
        FakeTws fake(version(c.v));
        // The handler hands over all three figures whatever the version, so the differences
        // checked below come from the session's version alone. This request has its id in field 1,
        // not in field 2 as the summary request does.
        fake.on(92, [](peers::TwsSession& s, const peers::TwsFrame& f) { s.pnl(std::stoi(f.at(1)), -12.5, 40, 7); });
        auto client = connect_ok(fake);
        auto sub = client->pnl("DU111", "");
        ASSERT_TRUE(sub);
        auto p = sub->next_for(kxtest::kPatience);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->daily, -12.5);
        EXPECT_EQ(p->unrealized.has_value(), c.unrealized);
        EXPECT_EQ(p->realized.has_value(), c.realized);
        auto req = fake.frames(92);
        EXPECT_EQ(req[0].at(2), "DU111");
        EXPECT_EQ(req[0].at(3), "");
    }
    // At 126 the subscription itself is refused as Unsupported, so the caller learns of it at once
    // and does not wait on a stream that stays silent.
    FakeTws old(version(126));
    auto client = connect_ok(old);
    auto sub = client->pnl("DU111", "");
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().kind(), tws::Error::Kind::Unsupported);
}

TEST(TwsAccounts, AnUnreadablePnlEndsItsStreamAndReleasingItCancels) {
    FakeTws fake;
    // A good message, an unreadable one, then a good one again. The third shows that the stream
    // really ends at the failure: were the bad message merely skipped, the second next() below
    // would return the daily value 4.
    fake.on(92, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        s.pnl(std::stoi(f.at(1)), 1, 2, 3);
        s.send({"94", f.at(1), "garbage"});
        s.pnl(std::stoi(f.at(1)), 4, 5, 6);
    });
    // The decode failure is logged, so a sink that drops lines keeps the test output quiet.
    // Setting it back to null returns logging to standard error, which the TwsLog test depends on.
    tws::set_log_sink([](std::string_view) {});
    auto client = connect_ok(fake);
    auto sub = client->pnl("DU111", "");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->next().has_value());
    EXPECT_FALSE(sub->next().has_value());
    tws::set_log_sink(nullptr);
    *sub = tws::Subscription<tws::Pnl>();
    // Assigning an empty subscription over the old one destroys it, and that sends the cancel,
    // even though the stream has already ended. The cancel has to name the id of the original
    // request.
    ASSERT_TRUE(fake.wait_frames(93, 1, kxtest::kPatience));
    EXPECT_EQ(fake.frames(93)[0].at(1), fake.frames(92)[0].at(1));
}

// Two orders give three items: order 5 brings its open-order record and a separate status message,
// order 6 only its record. The items come back in the order TWS sent them.
TEST(TwsOrders, OpenOrdersDecodeAtEveryServerVersion) {
    for (int v : kVersions) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        auto a = order(5, "DU111", "AAPL");
        a.action = "SSHORT";
        a.quantity = 150;
        a.limit_price = 187.25;
        a.tif = "OPG";
        // The state travels inside the open-order record, while the status set next is a message
        // of its own. They differ on purpose, PreSubmitted against Submitted, so a decoder that
        // mixed up the two would be caught.
        a.state = "PreSubmitted";
        a.status = peers::FakeTwsOrderStatus{"Submitted", 50, 100, 187.2};
        auto b = order(6, "DU222", "IBM");
        b.order_type = "MKT";
        // A market order has no limit price. It must come back as an empty optional, since a price
        // of 0 would be a value someone could act on.
        b.limit_price.reset();
        fake.set_open_orders({a, b});
        auto client = connect_ok(fake);
        auto items = client->all_open_orders();
        ASSERT_TRUE(items) << items.error().text();
        ASSERT_EQ(items->size(), 3u);
        auto* first = std::get_if<tws::OpenOrder>(&(*items)[0]);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->order_id, 5);
        EXPECT_EQ(first->contract.symbol, "AAPL");
        EXPECT_EQ(first->order.action, "SSHORT");
        EXPECT_EQ(first->order.total_quantity, 150);
        EXPECT_EQ(first->order.order_type, "LMT");
        EXPECT_EQ(first->order.limit_price, 187.25);
        EXPECT_EQ(first->order.tif, "OPG");
        EXPECT_EQ(first->order.account, "DU111");
        EXPECT_EQ(first->status, "PreSubmitted");
        // The quantities agree with the order: 50 filled and 100 remaining make the 150 ordered.
        // The null check has to be an ASSERT, because the lines after it read through the pointer.
        auto* st = std::get_if<tws::OrderStatus>(&(*items)[1]);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->status, "Submitted");
        EXPECT_EQ(st->filled, 50);
        EXPECT_EQ(st->remaining, 100);
        EXPECT_EQ(st->avg_fill_price, 187.2);
        auto* second = std::get_if<tws::OpenOrder>(&(*items)[2]);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->order.account, "DU222");
        EXPECT_FALSE(second->order.limit_price.has_value());
        EXPECT_EQ(second->status, "Submitted");
    }
}

TEST(TwsOrders, PlaceOrderAsReceivedByTws) {
    for (int v : {144, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        auto client = connect_ok(fake);
        tws::Order lmt{"BUY", 100, "LMT", 12.5, std::nullopt, "GTC", "DU111"};
        tws::Order mkt{"SELL", 3, "MKT", std::nullopt, std::nullopt, "DAY", "DU222"};
        // Each order takes a fresh id from the client. On this new session the ids are 1 and 2,
        // which the checks below rely on to tell the two orders apart.
        ASSERT_TRUE(client->place_order(client->next_order_id(), tws::stock_contract("AAPL"), lmt));
        ASSERT_TRUE(client->place_order(client->next_order_id(), tws::stock_contract("MSFT"), mkt));
        // Success from place_order does not show that the fake has read the message, so the test
        // waits for both frames before it looks at the orders.
        ASSERT_TRUE(fake.wait_frames(3, 2, kxtest::kPatience));
        auto seen = fake.orders();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].order_id, 1);
        EXPECT_EQ(seen[0].symbol, "AAPL");
        EXPECT_EQ(seen[0].sec_type, "STK");
        EXPECT_EQ(seen[0].exchange, "SMART");
        EXPECT_EQ(seen[0].currency, "USD");
        EXPECT_EQ(seen[0].action, "BUY");
        EXPECT_EQ(seen[0].quantity, 100);
        EXPECT_EQ(seen[0].order_type, "LMT");
        EXPECT_EQ(seen[0].limit_price, "12.5");
        EXPECT_EQ(seen[0].tif, "GTC");
        EXPECT_EQ(seen[0].account, "DU111");
        EXPECT_EQ(seen[1].order_id, 2);
        EXPECT_EQ(seen[1].order_type, "MKT");
        // An absent limit price goes out as an empty field. Writing 0 instead would state a price.
        EXPECT_EQ(seen[1].limit_price, "");
        EXPECT_EQ(seen[1].account, "DU222");
        // Counted by hand from the protocol: 115 fields at 176; at 144 the message version
        // comes back and the eight fields of 145 to 169 are left out.
        auto frame = fake.frames(3)[0];
        // From the 115 fields at 176, taking away the eight later ones leaves 107, and the message
        // version adds one back, which makes 108. A field added or dropped anywhere shifts all
        // those after it, and the count catches that even where no value is checked.
        EXPECT_EQ(frame.fields.size(), v == 176 ? 115u : 108u);
    }
}

// Quantities and prices go out as plain decimals, never with an exponent, and read back exactly.
TEST(TwsOrders, NumbersGoOutAsPlainDecimals) {
    FakeTws fake;
    auto client = connect_ok(fake);
    struct Case {
        double quantity, price;
        const char* quantity_text;
        const char* price_text;
    };
    // Each row strains one side of the formatting. 0.0000001 and 1e21 are values that usual
    // shortest formatting would write with an exponent. 0.1 + 0.2 is not the double nearest 0.3,
    // so it needs all 17 significant digits to read back as the same number.
    const Case cases[] = {
        {100000, 0.0000001, "100000", "0.0000001"},
        {1.5, 187.25, "1.5", "187.25"},
        {1e21, 123456789.125, "1000000000000000000000", "123456789.125"},
        {0.1 + 0.2, 0.00012345, "0.30000000000000004", "0.00012345"},
    };
    for (const auto& c : cases) {
        tws::Order o{"BUY", c.quantity, "LMT", c.price, std::nullopt, "DAY", "DU111"};
        ASSERT_TRUE(client->place_order(client->next_order_id(), tws::stock_contract("AAPL"), o));
    }
    // The frames are compared by index with the cases, so all four must be in first. One session
    // sends them in the order they were placed.
    ASSERT_TRUE(fake.wait_frames(3, std::size(cases), kxtest::kPatience));
    const auto frames = fake.frames(3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].at(17), cases[i].quantity_text);  // totalQuantity, then orderType, lmtPrice
        EXPECT_EQ(frames[i].at(19), cases[i].price_text);
    }
}

TEST(TwsOrders, CancelEndsOnItsOutcome) {
    FakeTws fake;
    auto client = connect_ok(fake, 7);
    // Only the cancel that TWS never answers runs into the limit, so only it gets a short one.
    auto hasty_opts = quick();
    hasty_opts.request_timeout = 400ms;
    // A second client id gives a session of its own beside the first, so the short limit applies
    // to the one case that needs it and the other cancels keep the normal patience.
    auto hasty = connect_ok(fake, 8, hasty_opts);
    // TWS's own answer: 202 and the Cancelled status.
    EXPECT_TRUE(client->cancel_order(42));
    auto sent = fake.frames(4);
    ASSERT_EQ(sent.size(), 1u);
    // The order id stands in field 2, where the handlers below read it. The trailing empty field
    // is part of the message and must be sent too.
    EXPECT_EQ(sent[0].fields, (std::vector<std::string>{"4", "1", "42", ""}));

    // Each case scripts what TWS says after the cancel and names the kind of error the caller
    // should get. No kind means the cancel counts as a success.
    struct Case {
        const char* name;
        std::function<void(peers::TwsSession&, int)> answer;
        std::optional<tws::Error::Kind> error;
    };
    const Case cases[] = {
        {"pending then cancelled",
         [](peers::TwsSession& s, int id) {
             // Neither of the first two messages settles the cancel. PendingCancel only says it is
             // under way, and 2109 is a warning, though it arrives as an error under this order's
             // id. The wait must last until ApiCancelled; taking the warning for a refusal would
             // report failure for an order that is in fact cancelled.
             s.order_status(id, {"PendingCancel", 0, 1, 0});
             s.error(id, 2109, "Order Event Warning");
             s.order_status(id, {"ApiCancelled", 0, 1, 0});
         },
         std::nullopt},
        {"already filled",
         [](peers::TwsSession& s, int id) {
             s.error(id, 10148, "OrderId " + std::to_string(id) + " that needs to be cancelled cannot be cancelled");
         },
         tws::Error::Kind::Server},
        {"silence", [](peers::TwsSession&, int) {}, tws::Error::Kind::Timeout},
        {"connection lost", [](peers::TwsSession& s, int) { s.reset(); }, tws::Error::Kind::Closed},
    };
    // The order of the cases matters at the end: the lost connection breaks the session of the
    // client that the earlier cases share, so it has to come last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass replaces the handler for message 4, so the fake answers with the script of the
        // current case only.
        fake.on(4, [&](peers::TwsSession& s, const peers::TwsFrame& f) { c.answer(s, std::stoi(f.at(2))); });
        const bool unanswered = c.error == tws::Error::Kind::Timeout;
        auto r = (unanswered ? hasty : client)->cancel_order(43);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error) << r.error().text();
        }
    }
}

// The answers carry just the order id, so nothing in them says which of the two cancels is meant.
// The order did end up cancelled, so both callers must hear success, even though a refusal (161)
// follows under the same id.
TEST(TwsOrders, TwoCancelsOfOneOrderBothHearTheOutcome) {
    FakeTws fake;
    // TWS answers once both cancels are in: the first is confirmed, the second refused as too late.
    std::atomic<int> seen{0};
    fake.on(4, [&seen](peers::TwsSession& s, const peers::TwsFrame& f) {
        const int id = std::stoi(f.at(2));
        // The first cancel gets no answer until the second is in, so both calls are waiting when
        // the outcome arrives. Answering at once would let the first call finish alone and the
        // shared wait would go untested.
        if (++seen < 2) return;
        s.error(id, 202, "Order Canceled - reason:");
        s.order_status(id, {"Cancelled", 0, 100, 0});
        s.error(id, 161, "Cancel attempted when order is not in a cancellable state.  Order permId = 1716000001");
    });
    auto client = connect_ok(fake);
    // The result starts as an error, so a thread that never stored an outcome could not pass for a
    // success.
    std::expected<tws::CancelOutcome, tws::Error> first = std::unexpected(tws::Error(tws::Error::Kind::Invalid, ""));
    std::thread t([&] { first = client->cancel_order(42); });
    // The second cancel is sent only after the first has reached the fake. This fixes their order
    // and makes sure the thread is already in its call.
    ASSERT_TRUE(fake.wait_frames(4, 1, kxtest::kPatience));
    auto second = client->cancel_order(42);
    // The thread writes first, so it may be read only after the join.
    t.join();
    EXPECT_TRUE(first) << first.error().text();
    EXPECT_TRUE(second) << second.error().text();
}

// Notices reach the stream only under order ids this client handed out: TWS answers a client's own
// requests, so a notice under any other id is about nothing of this session, and a flood of them
// is not kept.
TEST(TwsOrders, UpdateStreamCarriesOrderMessagesAndNoticesForIds) {
    FakeTws fake(version(130));
    auto client = connect_ok(fake);
    // The stream is opened before the fake sends anything, so no message can be missed. The
    // subscription is moved out of the temporary result and lives as long as the test.
    auto updates = std::move(*client->order_updates());
    const int own = client->next_order_id();
    tws::set_log_sink([](std::string_view) {});
    ASSERT_TRUE(fake.with_session([&](peers::TwsSession& s) {
        // The status of order 8 comes before its open-order record, yet it is delivered, and still
        // ahead of the record.
        s.order_status(8, {"Submitted", 0, 10, 0});
        // The symbol goes out with single Latin-1 bytes: \xe9 for é. The client hands on UTF-8, so
        // the check below expects the two bytes \xc3\xa9 in each place.
        s.open_order(order(8, "DU111", "Soci\xe9t\xe9"));
        // The request id -1 marks a fill TWS reports on its own, not in answer to an execution
        // request, and such fills belong in the stream.
        s.execution(-1, 8);
        s.error(-1, 2104, "Market data farm connection is OK");
        for (int id = 1000; id < 1100; ++id) s.error(id, 201, "Order rejected");  // never handed out
        s.error(own, 201, "Order rejected");
        // An open-order message cut short. The stream does not end here, as a PnL stream would: it
        // delivers an item that names the message id, so the reader knows something about an order
        // was lost.
        s.send({"5", "34", "9", "bad"});
    }));
    std::vector<tws::OrderUpdate> got;
    for (int i = 0; i < 5; ++i) {
        auto u = updates.next_for(kxtest::kPatience);
        ASSERT_TRUE(u) << i;
        got.push_back(*u);
    }
    tws::set_log_sink(nullptr);
    EXPECT_EQ(std::get<tws::OrderStatus>(got[0]).order_id, 8);
    EXPECT_EQ(std::get<tws::OpenOrder>(got[1]).contract.symbol, "Soci\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(std::get<tws::ExecutionData>(got[2]).order_id, 8);
    EXPECT_EQ(std::get<tws::Notice>(got[3]).id, own);  // the id -1 notice is not delivered either
    EXPECT_EQ(std::get<tws::Undecodable>(got[4]).msg_id, 5);
    // Exactly five items came out of more than a hundred messages. Empty, as opposed to an end of
    // the stream, also shows that the bad message left it open.
    EXPECT_EQ(updates.try_next().error(), rt::RecvError::Empty);
}

// A status of an order whose open-order record has not come waits for that record and comes just
// before it; statuses of orders TWS never opens wait bounded, oldest let go first, so a flood of them
// does not pile up in the stream while nobody takes from it (as while the connect reads).
TEST(TwsOrders, StatusesOfOrdersNotYetOpenedWaitBoundedForTheirRecord) {
    FakeTws fake;
    auto client = connect_ok(fake);
    auto updates = std::move(*client->order_updates());
    constexpr int kFlood = 20000;  // far beyond the 1,024 that may wait
    ASSERT_TRUE(fake.with_session([&](peers::TwsSession& s) {
        // Order 4's status is the oldest one waiting, so the 20,000 that follow push it out and
        // its record later arrives alone. Order 5's status is the newest when its record comes, so
        // it survives and is delivered just before it.
        s.order_status(4, {"Submitted", 10, 90, 10.5});  // let go: the flood comes before its record
        for (int id = 1'000'000; id < 1'000'000 + kFlood; ++id) s.order_status(id, {"Submitted", 0, 100, 0});
        s.order_status(5, {"Submitted", 40, 60, 10.25});
        s.open_order(order(4, "DU111", "IBM"));
        s.open_order(order(5, "DU111", "AAPL"));
        s.order_status(5, {"Filled", 100, 0, 10.5});  // its record is in: straight through
    }));
    std::vector<std::string> got;
    // The loop stops at the four items expected. The check for Empty after it then shows that none
    // of the flood's statuses came through.
    while (got.size() < 4) {
        auto u = updates.next_for(kxtest::kPatience);
        ASSERT_TRUE(u) << got.size();
        std::visit(
            [&]<class T>(const T& r) {
                if constexpr (std::is_same_v<T, tws::OrderStatus>)
                    got.push_back("status " + std::to_string(r.order_id) + " " + r.status);
                else if constexpr (std::is_same_v<T, tws::OpenOrder>)
                    got.push_back("open " + std::to_string(r.order_id));
                else
                    got.push_back("other");
            },
            *u);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"open 4", "status 5 Submitted", "open 5", "status 5 Filled"}));
    EXPECT_EQ(updates.try_next().error(), rt::RecvError::Empty);

    // The open-order answer keeps what can be placed the same way: a status whose record never
    // comes is left out.
    fake.on(16, [&](peers::TwsSession& s, const peers::TwsFrame&) {
        for (int id = 2'000'000; id < 2'000'000 + kFlood; ++id) s.order_status(id, {"Submitted", 0, 100, 0});
        s.order_status(6, {"Submitted", 1, 99, 10.5});
        s.open_order(order(6, "DU111", "MSFT"));
        s.open_order_end();
    });
    auto items = client->all_open_orders();
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(std::get<tws::OrderStatus>((*items)[0]).order_id, 6);
    EXPECT_EQ(std::get<tws::OpenOrder>((*items)[1]).order_id, 6);
}

// While nobody takes from the order stream (as while the connect reads), a flood of an opened
// order's statuses, of its fills and of commission reports keeps the newest word of each order, in
// TWS's order, with the fill that counts the most shares; a fill an execution request asked for
// does not reach it.
TEST(TwsOrders, AFloodWhileNobodyTakesKeepsTheNewestWordOfEachOrder) {
    FakeTws fake;
    auto client = connect_ok(fake);
    auto updates = std::move(*client->order_updates());
    constexpr int kFlood = 20000;
    ASSERT_TRUE(fake.with_session([&](peers::TwsSession& s) {
        s.open_order(order(4, "DU111", "IBM"));
        for (int i = 0; i < kFlood; ++i) s.order_status(4, {"Submitted", 0, 100, 0});
        s.order_status(4, {"Submitted", 10, 90, 10.5});
        for (int i = 1; i <= kFlood; ++i) {
            const std::string exec = "0001." + std::to_string(i);
            // The running total climbs from 10.0045 at the first fill to 100 at the last: 10
            // shares already filled, then 20,000 fills of 0.0045 each, which add 90. The largest
            // total is therefore also the newest.
            const double cum = 10 + 90.0 * i / kFlood;
            s.execution(-1, {4, 0, s.client_id(), "DU111", "IBM", "BOT", 90.0 / kFlood, 10.5, cum, 10.5, exec});
            s.commission_report(exec, 0.01);
        }
        // This fill has a request id other than -1, so it counts as the answer to an execution
        // request. Its total of 1 share for order 4 would be a step backwards from 100 if it got
        // into the stream.
        s.execution(1 << 29, {4, 0, s.client_id(), "DU111", "IBM", "BOT", 1, 10.5, 1, 10.5, "0001.0"});
        s.open_order(order(5, "DU111", "AAPL"));
        s.order_status(5, {"Submitted", 0, 10, 0});
    }));
    // Its answer comes after the flood: by then the reader has handed all of it to the stream.
    ASSERT_TRUE(client->positions());
    std::vector<std::string> got;
    // No waiting is needed here, as what the stream holds is already settled. The loop ends at the
    // first empty read.
    while (auto u = updates.try_next()) {
        std::visit(
            [&]<class T>(const T& r) {
                if constexpr (std::is_same_v<T, tws::OrderStatus>)
                    got.push_back("status " + std::to_string(r.order_id) + " " + std::to_string(r.filled));
                else if constexpr (std::is_same_v<T, tws::OpenOrder>)
                    got.push_back("open " + std::to_string(r.order_id));
                else if constexpr (std::is_same_v<T, tws::ExecutionData>)
                    got.push_back("fill " + std::to_string(r.order_id) + " " + std::to_string(r.cum_qty));
                else
                    got.push_back("other");
            },
            *u);
    }
    // std::to_string writes a double with six decimals, hence 10.000000. More than 60,000 messages
    // come down to five items, and any commission report left in the stream would show up as
    // "other".
    EXPECT_EQ(got, (std::vector<std::string>{"open 4", "status 4 10.000000", "fill 4 100.000000", "open 5",
                                             "status 5 0.000000"}));
}

// The day's completed orders (from version 150) and fills read whole, each with the permanent id
// that tells its order; a filter narrows the fills as TWS does.
TEST(TwsOrders, CompletedOrdersAndTheDaysFills) {
    // 149 and 150 lie on either side of the version that brought completed orders. Fills are
    // checked at all four versions, as they do not depend on that request.
    for (int v : {149, 150, 170, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        auto filled = order(7, "DU111", "AAPL");
        filled.quantity = 10;
        filled.limit_price = 10.5;
        filled.perm_id = 707;
        auto bench = order(8, "DU222", "IBM");
        bench.order_type = "PEG BENCH";
        bench.perm_id = 808;
        // No status is set for this one, so the expected "Filled" is the fake's default. The
        // cancelled order sets its own.
        peers::FakeTwsCompleted done;
        done.order = filled;
        done.filled = 10;
        done.completed_status = "Filled Size: 10";
        peers::FakeTwsCompleted cancelled;
        cancelled.order = bench;
        cancelled.status = "Cancelled";
        fake.set_completed_orders({done, cancelled});
        // The two fills of order 7 fit together: 4 at 10.5 and 6 at 10.6 cost 42 + 63.6 = 105.6,
        // and over 10 shares that is the average of 10.56. The third fill has another order,
        // account and client id, so a filter has something to separate.
        fake.set_executions({{7, 707, 3, "DU111", "AAPL", "BOT", 4, 10.5, 4, 10.5, "e1"},
                             {7, 707, 3, "DU111", "AAPL", "BOT", 6, 10.6, 10, 10.56, "e2"},
                             {9, 909, 5, "DU222", "IBM", "SLD", 1, 120, 1, 120, "e3"}});
        auto client = connect_ok(fake);
        ASSERT_TRUE(client);
        auto completed = client->completed_orders(false);
        if (v < 150) {
            ASSERT_FALSE(completed);
            EXPECT_EQ(completed.error().kind(), tws::Error::Kind::Unsupported);
            // The refusal is made by the client alone: an older TWS must not be sent a request it
            // does not know.
            EXPECT_TRUE(fake.frames(99).empty());
        } else {
            ASSERT_TRUE(completed) << completed.error().text();
            ASSERT_EQ(completed->size(), 2u);
            const auto& c = (*completed)[0];
            EXPECT_EQ(c.perm_id, 707);
            EXPECT_EQ(c.contract.symbol, "AAPL");
            EXPECT_EQ(c.order.account, "DU111");
            EXPECT_EQ(c.order.total_quantity, 10);
            EXPECT_EQ(c.order.limit_price, 10.5);
            EXPECT_EQ(c.status, "Filled");
            EXPECT_EQ(c.filled_quantity, 10);
            EXPECT_EQ(c.completed_status, "Filled Size: 10");
            EXPECT_EQ((*completed)[1].perm_id, 808);
            EXPECT_EQ((*completed)[1].status, "Cancelled");
            EXPECT_EQ(fake.frames(99).at(0).fields, (std::vector<std::string>{"99", "0"}));
        }
        auto fills = client->executions({});
        ASSERT_TRUE(fills) << fills.error().text();
        ASSERT_EQ(fills->size(), 3u);
        // The second fill is the one worth checking, because its 6 shares differ from the running
        // total of 10. In the first fill both are 4, and swapping the two fields would go
        // unnoticed.
        const auto& last = (*fills)[1];
        EXPECT_EQ(last.order_id, 7);
        EXPECT_EQ(last.perm_id, 707);
        EXPECT_EQ(last.client_id, 3);
        EXPECT_EQ(last.account, "DU111");
        EXPECT_EQ(last.contract.symbol, "AAPL");
        EXPECT_EQ(last.side, "BOT");
        EXPECT_EQ(last.shares, 6);
        EXPECT_EQ(last.cum_qty, 10);
        EXPECT_EQ(last.avg_price, 10.56);
        tws::ExecutionFilter ibm;
        ibm.client_id = 5;
        auto narrowed = client->executions(ibm);
        ASSERT_TRUE(narrowed) << narrowed.error().text();
        ASSERT_EQ(narrowed->size(), 1u);
        EXPECT_EQ((*narrowed)[0].perm_id, 909);
        const auto sent = fake.frames(7);
        // The first request was the unfiltered one, so the filter is looked for in the second.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].at(3), "5");  // the filter's client id, after the version and request id
    }
}

// Each record of an order carries where it stood in the session's messages: the copy an answer
// brings and the copy the order stream brings are one record, and what came later stands later.
TEST(TwsOrders, RecordsOnBothRoutesTellWhichCameLater) {
    FakeTws fake;
    auto client = connect_ok(fake);
    auto updates = std::move(*client->order_updates());
    // The Filled status is sent after the end marker, so it is no part of the answer and reaches
    // the stream only. The two messages before the marker go to both, which gives the test records
    // to compare across the routes.
    fake.on(16, [](peers::TwsSession& s, const peers::TwsFrame&) {
        s.open_order(order(5, "DU111", "AAPL"));
        s.order_status(5, {"Submitted", 0, 100, 0});
        s.open_order_end();
        s.order_status(5, {"Filled", 100, 0, 10.5});
    });
    auto items = client->all_open_orders();
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 2u);
    // A status still waiting in the stream gives its place to the next one: the stream ends with
    // the Filled status, and any status before it is the one the answer holds.
    std::vector<std::uint64_t> streamed;
    for (bool filled = false; !filled;) {
        auto u = updates.next_for(kxtest::kPatience);
        ASSERT_TRUE(u) << streamed.size();
        std::visit(
            [&]<class T>(const T& r) {
                if constexpr (std::is_same_v<T, tws::OpenOrder> || std::is_same_v<T, tws::OrderStatus>)
                    streamed.push_back(r.arrival.seq);
                if constexpr (std::is_same_v<T, tws::OrderStatus>) filled = r.status == "Filled";
            },
            *u);
    }
    // Two records if Filled took the place of a Submitted status still waiting, three if the test
    // had already taken that one. Which of these happens depends on timing, so both must be
    // accepted.
    ASSERT_GE(streamed.size(), 2u);
    ASSERT_LE(streamed.size(), 3u);
    EXPECT_EQ(std::get<tws::OpenOrder>((*items)[0]).arrival.seq, streamed[0]);
    if (streamed.size() == 3) {
        EXPECT_EQ(std::get<tws::OrderStatus>((*items)[1]).arrival.seq, streamed[1]);
    }
    // This is what a caller holding both copies relies on: the Submitted status in the answer has
    // the lower number, so it must not overwrite the Filled one from the stream, whichever is
    // looked at first.
    EXPECT_LT(std::get<tws::OrderStatus>((*items)[1]).arrival.seq, streamed.back());
    EXPECT_LT(streamed[0], streamed.back());
}

TEST(TwsContracts, MatchingSymbolsCarryDescriptionsFromVersion176) {
    for (int v : {175, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        // The second symbol has no exchange and no description, so empty fields in the middle of
        // the list must not shift what follows. The derivative types checked below are not set
        // here; the fake supplies them.
        fake.set_symbols({{265598, "AAPL", "STK", "NASDAQ", "USD", "APPLE INC"}, {1, "AAPB", "STK", "", "USD", ""}});
        auto client = connect_ok(fake);
        auto hits = client->matching_symbols("AAP");
        ASSERT_TRUE(hits) << hits.error().text();
        ASSERT_EQ(hits->size(), 2u);
        EXPECT_EQ((*hits)[0].contract.con_id, 265598);
        EXPECT_EQ((*hits)[0].contract.primary_exchange, "NASDAQ");
        EXPECT_EQ((*hits)[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
        // Below 176 the name is left empty and the rest of the entry still reads in full.
        EXPECT_EQ((*hits)[0].contract.description, v >= 176 ? "APPLE INC" : "");
        EXPECT_EQ(fake.frames(81)[0].at(2), "AAP");
    }
    FakeTws old(version(107));
    auto client = connect_ok(old);
    EXPECT_EQ(client->matching_symbols("A").error().kind(), tws::Error::Kind::Unsupported);
}

TEST(TwsContracts, DetailsDecodeAtEveryVersionAndUnknownSymbolsAreServerErrors) {
    for (int v : kVersions) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        const auto c = apple();
        fake.set_contracts({c});
        auto client = connect_ok(fake);
        auto d = client->contract_details(tws::stock_contract("AAPL"));
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_EQ(d->size(), 1u);
        const auto& got = (*d)[0];
        EXPECT_EQ(got.contract.con_id, 265598);
        EXPECT_EQ(got.contract.currency, "USD");
        EXPECT_EQ(got.min_tick, 0.01);
        EXPECT_EQ(got.long_name, "APPLE INC");
        EXPECT_EQ(got.industry, "Technology");
        EXPECT_EQ(got.category, "Computers");
        EXPECT_EQ(got.trading_hours, c.trading_hours);
        // Frame 0 is the AAPL request. These positions hold at all the versions in the list,
        // although the layout of the answer changes among them.
        auto req = fake.frames(9)[0];
        EXPECT_EQ(req.at(4), "AAPL");
        EXPECT_EQ(req.at(5), "STK");
        EXPECT_EQ(req.at(10), "SMART");
        EXPECT_EQ(req.at(12), "USD");

        // An unknown symbol is the server's error 200, not an empty list, so callers can tell it
        // from a successful answer.
        auto unknown = client->contract_details(tws::stock_contract("ZZZZ"));
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().code(), 200);
    }
}

// From version 153 TWS writes non-ASCII characters of error texts and long names as \uXXXX.
TEST(TwsContracts, EscapedTextReadsAsUtf8FromTheVersionThatEscapes) {
    const std::string escaped = "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale";
    for (int v : {152, 153, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        fake.on(9, [&](peers::TwsSession& s, const peers::TwsFrame& f) {
            const int req = std::stoi(f.at(2));
            // One handler serves both places where escapes occur: any symbol but GLE gets an error
            // text, GLE gets a contract with a long name.
            if (f.at(4) != "GLE") {
                s.error(req, 200, "No security definition: " + escaped);
                return;
            }
            peers::FakeTwsContract c;
            c.con_id = 12087817;
            c.symbol = "GLE";
            c.currency = "EUR";
            c.long_name = escaped;
            s.contract_data(req, c);
            s.contract_data_end(req);
        });
        auto client = connect_ok(fake);
        // At 152 the same characters must come through untouched, since a server of that version
        // does not escape and a backslash there is just text.
        const std::string want = v >= 153 ? "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale" : escaped;
        auto d = client->contract_details(tws::stock_contract("GLE"));
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_EQ(d->size(), 1u);
        EXPECT_EQ((*d)[0].long_name, want);
        auto unknown = client->contract_details(tws::stock_contract("ZZZZ"));
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().text(), "TWS error 200: No security definition: " + want);
    }
}

TEST(TwsWire, UnicodeEscapesDecodeWholeOrStayAsSent) {
    const std::pair<const char*, const char*> cases[] = {
        {"G\\u00e9n\\u00C9", "G\xc3\xa9n\xc3\x89"},
        {"\\u20ac 5", "\xe2\x82\xac 5"},
        {"\\ud83d\\ude00!", "\xf0\x9f\x98\x80!"},  // a surrogate pair is one character
        {"\\ud83d!", "\\ud83d!"},                        // a lone surrogate stays
        {"\\ude00\\ud83d", "\\ude00\\ud83d"},
        {"\\u00e", "\\u00e"},
        {"\\u00zz", "\\u00zz"},
        {"\\U00e9 \\x", "\\U00e9 \\x"},
        {"plain", "plain"},
        {"", ""},
        // A control or format character would reach the logs and the page raw: a line feed forging
        // the next line, an escape sequence, a reason read backwards. Each stays as TWS wrote it.
        {"a\\u000aFORGED \\u001b[2J \\u0000 \\u202emargin \\u2028 \\u0085",
         "a\\u000aFORGED \\u001b[2J \\u0000 \\u202emargin \\u2028 \\u0085"},
        {"\\udb40\\udc01tag \\u00e9", "\\udb40\\udc01tag \xc3\xa9"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(tws::wire::decode_unicode_escapes(in), out) << in;
}

// Without a sink, a line goes to standard error escaped and bounded: nothing TWS sends (a field
// quoted in a decode failure) can forge a line or drive the terminal.
TEST(TwsLog, LinesOnStandardErrorAreOneLineEach) {
    // The lines reach standard error only while no sink is set, so this test needs the tests that
    // silence the log to have put the sink back to null.
    testing::internal::CaptureStderr();
    tws::log_line("cannot decode message 5: bad order id 'x\nFORGED [IBKR] ORDER 1 FILLED\x1b[2J'");
    // One mebibyte in a single message, to test the bound on length.
    tws::log_line("cannot decode message 9: " + std::string(1 << 20, 'y'));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        err.starts_with("[tws] cannot decode message 5: bad order id 'x\\nFORGED [IBKR] ORDER 1 FILLED\\u{1b}[2J'\n"))
        << err.substr(0, 200);
    // One line break per call: the one inside the first message was written out as a backslash and
    // an n. The size limit just below covers both lines together, far less than the mebibyte
    // handed in.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_LT(err.size(), 70u * 1024);
}

TEST(TwsContracts, AnUnreadableDetailsAnswerIsTheRequestsError) {
    for (int v : {163, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        // The entry breaks off after the security type. Up to 163 a message version stands before
        // the request id; leaving it out there would make the client read the wrong field as the
        // id, and the failure would not reach this request.
        fake.on(9, [v](peers::TwsSession& s, const peers::TwsFrame& f) {
            const std::string req = f.at(2);
            if (v < 164)
                s.send({"10", "8", req, "AAPL", "STK"});
            else
                s.send({"10", req, "AAPL", "STK"});
            // The end marker still follows, as from a real TWS. Without the failure being
            // remembered, the request would now finish with an empty list.
            s.contract_data_end(std::stoi(req));
        });
        tws::set_log_sink([](std::string_view) {});
        auto client = connect_ok(fake);
        auto d = client->contract_details(tws::stock_contract("AAPL"));
        tws::set_log_sink(nullptr);
        ASSERT_FALSE(d) << "an unreadable entry must not read as no contract";
        EXPECT_EQ(d.error().kind(), tws::Error::Kind::Server);
        EXPECT_NE(d.error().text().find("unreadable contract-details answer"), std::string::npos) << d.error().text();
    }
}

TEST(TwsOrders, EveryTruncationOfAnOpenOrderIsRefusedWithoutHarm) {
    for (int v : {130, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        auto client = connect_ok(fake);
        auto updates = std::move(*client->order_updates());
        tws::set_log_sink([](std::string_view) {});
        auto o = order(11, "DU111", "AAPL");
        std::size_t cut = 0;
        ASSERT_TRUE(fake.with_session([&](peers::TwsSession& s) {
            // The fake's own field list is cut at each length from 1 up to one field short of the
            // whole, so the complete record is never sent. The cuts share one session, and one
            // that upset the reader would spoil those after it.
            const auto full = s.open_order_fields(o);
            cut = full.size();
            for (std::size_t k = 1; k < full.size(); ++k)
                s.send(std::vector<std::string>(full.begin(), full.begin() + static_cast<long>(k)));
            // The status serves as the end mark: it is sent after the last cut, and the loop below
            // runs until it arrives. That it arrives at all shows the connection outlived the bad
            // messages.
            s.order_status(11, {"Filled", 1, 0, 2});
        }));
        std::size_t refused = 0, decoded = 0;
        for (;;) {
            auto u = updates.next_for(kxtest::kPatience);
            ASSERT_TRUE(u);
            if (std::holds_alternative<tws::OrderStatus>(*u)) break;
            if (std::holds_alternative<tws::Undecodable>(*u)) {
                ++refused;
            } else {
                // Cut after the order state: everything the client reads is there.
                const auto& got = std::get<tws::OpenOrder>(*u);
                EXPECT_EQ(got.order_id, 11);
                EXPECT_EQ(got.status, "Submitted");
                ++decoded;
            }
        }
        tws::set_log_sink(nullptr);
        // The records that decode are one order's: one still waiting gives its place to the next.
        EXPECT_LE(refused + decoded, cut - 1);
        // Both outcomes must occur. Many refusals show that short records are not filled up with
        // defaults, and at least one decoded record shows that the client does not insist on
        // trailing fields it has no use for.
        EXPECT_GT(refused, 80u);
        EXPECT_GT(decoded, 0u);
    }
}
