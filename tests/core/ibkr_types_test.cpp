// Interactive Brokers answers as broker records.
#include <gtest/gtest.h>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"

namespace conv = core::ibkr::types;

TEST(IbkrTypes, AccountsArePaperOnlyWithTheExactPrefix) {
    for (auto [id, paper] : {std::pair{"DU1234567", true}, {"U1234567", false}, {"du1234567", false}, {"", false}}) {
        auto a = conv::account_from_ibkr(id);
        EXPECT_EQ(a.id, id);
        EXPECT_EQ(a.account_code, id);
        EXPECT_EQ(a.paper_money, paper) << id;
        EXPECT_EQ(a.currency, "USD");
        EXPECT_FALSE(a.cash_type.has_value());
    }
}

TEST(IbkrTypes, StatusesInThePlatformsWords) {
    const std::pair<const char*, const char*> cases[] = {{"ApiPending", "PENDING"},
                                                         {"PendingSubmit", "PENDING"},
                                                         {"PreSubmitted", "PENDING"},
                                                         {"Submitted", "WORKING"},
                                                         {"Filled", "FILLED"},
                                                         {"Cancelled", "CANCELLED"},
                                                         {"ApiCancelled", "CANCELLED"},
                                                         {"Inactive", "REJECTED"},
                                                         {"PendingCancel", "PENDINGCANCEL"},
                                                         {"", ""},
                                                         {"filled", "FILLED"},
                                                         {"stra\xc3\x9f"
                                                          "e",
                                                          "STRASSE"},
                                                         {"\xc3\xa9tat", "\xc3\x89TAT"}};
    for (auto [in, out] : cases) EXPECT_EQ(conv::normalize_order_status(in), out) << in;
}

TEST(IbkrTypes, OpenOrdersBecomeOrders) {
    tws::OpenOrder o;
    o.order_id = 42;
    o.contract.symbol = "AAPL";
    o.order = {"SSHORT", 200, "TRAIL", std::nullopt, 1.5, "FOK", "DU111"};
    o.status = "PreSubmitted";
    auto a = conv::order_from_ibkr(o, std::nullopt, true);
    EXPECT_EQ(a.account, "DU111");
    EXPECT_EQ(a.order_id, "42");
    EXPECT_EQ(a.order_chain_id, "42");
    EXPECT_EQ(a.instrument, "AAPL");
    EXPECT_EQ(a.order_type, "TRAIL");
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.tif, "DAY");
    EXPECT_EQ(a.time_in_force, "DAY");
    EXPECT_EQ(a.status, "PENDING");
    EXPECT_EQ(a.quantity, 200);
    EXPECT_FALSE(a.limit_price.has_value());
    EXPECT_FALSE(a.filled_quantity.has_value());
    EXPECT_FALSE(a.average_price.has_value());

    const std::tuple<const char*, const char*, const char*, const char*> types[] = {
        {"MKT", "MARKET", "BUY", "BUY"},
        {"LMT", "LIMIT", "SELL", "SELL"},
        {"STP", "STOP", "SLONG", "SELL"},
        {"STP LMT", "STOP_LIMIT", "buy", "SELL"}};
    for (auto [tws_type, type, action, side] : types) {
        o.order.order_type = tws_type;
        o.order.action = action;
        auto b = conv::order_from_ibkr(o, std::nullopt, true);
        EXPECT_EQ(b.order_type, type);
        EXPECT_EQ(b.side, side);
    }
    for (auto [tif, out] : {std::pair{"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"OPG", "DAY"}, {"AUC", "DAY"}}) {
        o.order.tif = tif;
        EXPECT_EQ(conv::order_from_ibkr(o, std::nullopt, true).tif, out);
    }

    tws::OrderStatus s;
    s.order_id = 42;
    s.status = "Filled";
    s.filled = 150;
    s.remaining = 50;
    s.avg_fill_price = 0;
    auto c = conv::order_from_ibkr(o, s, true);
    EXPECT_EQ(c.status, "FILLED");  // the status record wins over the order state
    EXPECT_EQ(c.filled_quantity, 150);
    EXPECT_EQ(c.remaining_quantity, 50);
    EXPECT_FALSE(c.average_price.has_value());
    s.avg_fill_price = 187.25;
    EXPECT_EQ(conv::order_from_ibkr(o, s, true).average_price, 187.25);
    // Orders placed in TWS itself carry negative ids; each keeps its own, signed.
    for (auto [id, text] : {std::pair{-7, "-7"}, {-8, "-8"}, {-2147483647 - 1, "-2147483648"}}) {
        o.order_id = id;
        auto n = conv::order_from_ibkr(o, s, true);
        EXPECT_EQ(n.order_id, text);
        EXPECT_EQ(n.order_chain_id, text);
    }
}

TEST(IbkrTypes, SecurityTypeNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"STK", "Stock"},       {"OPT", "Option"}, {"FOP", "FuturesOption"},  {"CASH", "ForexPair"}, {"BAG", "Spread"},
        {"FUND", "MutualFund"}, {"CFD", "CFD"},    {"XYZ", "Other(\"XYZ\")"}, {"", "Other(\"\")"}};
    for (auto [code, name] : cases) EXPECT_EQ(conv::sec_type_name(code), name);
}

namespace {

tws::OpenOrder open_order(int id, long long perm, const char* symbol) {
    tws::OpenOrder o;
    o.order_id = id;
    o.perm_id = perm;
    o.contract.symbol = symbol;
    o.order = {"BUY", 100, "LMT", 10.0, std::nullopt, "DAY", "DU111"};
    o.status = "PreSubmitted";
    return o;
}

tws::OrderStatus status(int id, long long perm, double filled) {
    tws::OrderStatus s;
    s.order_id = id;
    s.perm_id = perm;
    s.status = "Submitted";
    s.filled = filled;
    s.remaining = 100 - filled;
    return s;
}

}  // namespace

// Records that lack the permanent id, or carry it only later, still find their order.
TEST(IbkrOrderBook, RecordsFindTheirOrderWithOrWithoutAPermanentId) {
    struct Case {
        const char* name;
        std::vector<tws::Client::OpenOrdersItem> items;
        std::vector<std::pair<std::string, std::optional<double>>> want;  // order id, filled
    };
    const Case cases[] = {
        {"status without a permanent id", {open_order(5, 55, "AAPL"), status(5, 0, 20)}, {{"5", 20}}},
        {"permanent id known only later", {open_order(5, 0, "AAPL"), status(5, 55, 20)}, {{"5", 20}}},
        {"order resent under a new id", {open_order(0, 55, "AAPL"), open_order(-3, 55, "AAPL")}, {{"-3", std::nullopt}}},
        {"status alone shows nothing", {status(7, 77, 20)}, {}},
        {"same id, two orders", {open_order(0, 1, "AAPL"), status(0, 2, 30), open_order(0, 2, "MSFT")},
         {{"0", std::nullopt}, {"0", 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto orders = core::ibkr::orders_from_items(c.items);
        ASSERT_EQ(orders.size(), c.want.size());
        for (std::size_t i = 0; i < orders.size(); ++i) {
            EXPECT_EQ(orders[i].order_id, c.want[i].first);
            EXPECT_EQ(orders[i].filled_quantity, c.want[i].second);
        }
    }
}

// Order ids belong to the client that placed them: another client's order, or one an earlier session
// of this program placed (under the same client id after a restart), may share an id with an order
// this session placed. Each keeps its permanent id; only the orders of the session's client id, the
// earlier session's included, carry the id a cancel can name: TWS takes their cancels from it.
TEST(IbkrOrderBook, OnlyOrdersOfTheSessionsClientIdCarryAChainIdAndEachItsPermanentId) {
    auto own = open_order(503, 9001, "META");
    own.client_id = 2001;
    auto other_client = open_order(503, 9002, "ORCL");
    other_client.client_id = 7;
    auto earlier_session = open_order(3, 9003, "IBM");
    earlier_session.client_id = 2001;
    auto unknown_perm = open_order(4, 0, "AMD");
    unknown_perm.client_id = 2001;
    core::ibkr::OrderBook book;
    book.set_client_id(2001);
    book.placed(own);
    book.placed(unknown_perm);
    for (const auto& o : {own, other_client, earlier_session, unknown_perm}) book.add(o);
    const auto orders = book.list();
    ASSERT_EQ(orders.size(), 4u);
    struct Want {
        const char* symbol;
        std::optional<std::string> chain, perm;
    };
    const Want want[] = {{"META", "503", "9001"},
                         {"ORCL", std::nullopt, "9002"},
                         {"IBM", "3", "9003"},
                         {"AMD", "4", std::nullopt}};
    for (std::size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE(want[i].symbol);
        EXPECT_EQ(orders[i].instrument, want[i].symbol);
        EXPECT_EQ(orders[i].order_chain_id, want[i].chain);
        EXPECT_EQ(orders[i].perm_id, want[i].perm);
        // The permanent id is written only where there is one.
        nlohmann::ordered_json j;
        to_json(j, orders[i]);
        EXPECT_EQ(j.contains("permId"), want[i].perm.has_value()) << j;
        if (want[i].perm) {
            EXPECT_EQ(j["permId"], *want[i].perm);
        }
    }
}

// A refresh's answer is read while the order stream goes on, and both carry the same records: of
// the records of one order the one TWS sent last wins, whichever route brings it first, so a fill
// after the answer is never overwritten by the answer's older status, and a rejection is not
// revived by a record TWS sent before it.
TEST(IbkrOrderBook, AnOlderRecordNeverMovesAnOrderBack) {
    auto open = open_order(5, 55, "AAPL");
    open.arrival.seq = 1;
    auto working = status(5, 55, 0);
    working.arrival.seq = 2;
    auto filled = status(5, 55, 100);
    filled.status = "Filled";
    filled.arrival.seq = 4;
    core::ibkr::OrderBook book;
    for (const tws::Client::OpenOrdersItem& streamed : {tws::Client::OpenOrdersItem(open), {working}, {filled}})
        book.add(streamed);
    EXPECT_FALSE(book.add(open));  // the answer's copies, applied after the stream's
    EXPECT_FALSE(book.add(working));
    ASSERT_EQ(book.list().size(), 1u);
    EXPECT_EQ(book.list()[0].status, "FILLED");
    EXPECT_EQ(book.list()[0].filled_quantity, 100);

    // This session's order 6, refused after TWS listed it as pending.
    core::ibkr::OrderBook own;
    own.set_client_id(1);
    auto placed = open_order(6, 0, "MSFT");
    placed.client_id = 1;
    own.placed(placed);
    auto pending = open_order(6, 66, "MSFT");
    pending.client_id = 1;
    pending.status = "PendingSubmit";
    pending.arrival.seq = 10;
    own.add(pending);
    tws::Notice refused{6, 201, "Order rejected - reason:no", ""};
    refused.arrival.seq = 11;
    EXPECT_TRUE(own.notice(refused).rejected);
    EXPECT_FALSE(own.add(pending));  // sent again by an answer read meanwhile
    ASSERT_EQ(own.list().size(), 1u);
    EXPECT_EQ(own.list()[0].status, "REJECTED");
}
