// ibkr::connect and the three queries against the fake TWS.
#include <gtest/gtest.h>

#include "core/ibkr/types.hpp"
#include "ibkr_fixture.hpp"
#include "support/patience.hpp"

using namespace ibkr_test;
using peers::FakeTws;

namespace {

// Connects with the log lines swallowed. GoogleTest allows one stderr capture at a time, so a test
// that reads the log itself must call connect directly instead of going through here.
core::Result<core::BrokerSession> connect_quiet(const core::config::Config& c) {
    testing::internal::CaptureStderr();
    auto s = core::ibkr::connect(c, fast());
    testing::internal::GetCapturedStderr();
    return s;
}

}  // namespace

// The offset is shared by the whole process and moved by whichever tests ran earlier, so it is
// read first and the expected ids are counted from it. The three connects use 7, 8 and 9 plus that
// offset.
TEST(IbkrConnect, EveryConnectTakesTheNextClientIdFailuresIncluded) {
    FakeTws fake;
    const int offset = core::ibkr::CLIENT_ID_OFFSET.load();
    auto cfg = config_for(fake, std::nullopt, false, 7);
    ASSERT_TRUE(connect_quiet(cfg));
    auto bad = cfg;
    bad.broker.gateway_address = "127.0.0.1:" + std::to_string(FakeTws::refused_port());
    ASSERT_FALSE(connect_quiet(bad));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(core::ibkr::connect(cfg, fast()));
    const auto err = testing::internal::GetCapturedStderr();
    // The middle id is absent because that attempt went to a refused port and never reached the
    // fake, yet it was used up: with an offset of 0 the fake sees 7 and 9.
    EXPECT_EQ(fake.client_ids(), (std::vector<int>{7 + offset, 9 + offset}));
    EXPECT_NE(err.find("[ibkr] connecting to " + fake.address() + " with client_id=" + std::to_string(9 + offset)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[ibkr] connected successfully (server_version=176)"), std::string::npos) << err;
}

// Neither address nor client id is set here, so the line must show the built-in ones. The result
// of the connect is ignored, since a real gateway may or may not be running on the machine.
TEST(IbkrConnect, DefaultsNameTheUsualGatewayAndBaseId) {
    core::config::Config cfg;
    cfg.broker.broker_type = core::config::BrokerType::Ibkr;
    auto opts = fast();
    // Much shorter than the common patience, so an address that accepts nothing does not hold the
    // test up.
    opts.tws.connect_timeout = 300ms;
    const int offset = core::ibkr::CLIENT_ID_OFFSET.load();
    testing::internal::CaptureStderr();
    auto r = core::ibkr::connect(cfg, opts);  // whatever listens there, the line names it first
    const auto err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches at the start of the text or not at all, so this also proves
    // that nothing was logged before the line.
    EXPECT_EQ(
        err.rfind("[ibkr] connecting to 127.0.0.1:4002 with client_id=" + std::to_string(2001 + offset) + "\n", 0), 0u)
        << err;
    (void)r;
}

// Checks the error kind and wording for a dropped handshake, a refused port, a client id in use
// and a malformed address. The first is reported as a Config error with a hint, the refused port
// as a Connection error with a text of its own.
TEST(IbkrConnect, FailureTextsAndHints) {
    FakeTws::Options closing;
    closing.fault = FakeTws::Fault::CloseDuringHandshake;
    FakeTws eof(closing);
    FakeTws plain;
    const std::string refused = "127.0.0.1:" + std::to_string(FakeTws::refused_port());
    struct Case {
        std::string address;
        const char* tail;
    };
    const Case cases[] = {
        {eof.address(),
         " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
         "TWS "
         "is running and API connections are enabled."},
    };
    for (const auto& c : cases) {
        auto cfg = config_for(plain);
        cfg.broker.gateway_address = c.address;
        // Has to be computed before the connect, which moves the offset on. The 1 is the client id
        // config_for gives by default.
        const int id = 1 + core::ibkr::CLIENT_ID_OFFSET.load();
        auto r = connect_quiet(cfg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), core::Error::Kind::Config);
        const auto text = r.error().to_string();
        EXPECT_EQ(text.rfind("config error: Failed to connect to TWS/Gateway at " + c.address +
                                 " (client_id=" + std::to_string(id) + "): ",
                             0),
                  0u)
            << text;
        // Just the start and the end are compared; the client's own words between them are left
        // open.
        EXPECT_TRUE(text.ends_with(c.tail)) << text;
    }
    // Nothing listening is no setting at fault: the text says what answers nowhere and what must run there.
    {
        auto cfg = config_for(plain);
        cfg.broker.gateway_address = refused;
        auto r = connect_quiet(cfg);
        ASSERT_FALSE(r);
        // The kind differs from the handshake failure above, so callers can tell a gateway that is
        // not running from a setting to correct.
        EXPECT_EQ(r.error().kind(), core::Error::Kind::Connection);
        EXPECT_EQ(r.error().to_string(),
                  "Nothing answers at " + refused +
                      " \u2014 Connection refused (os error 111). TWS or IB Gateway must be running there with API "
                      "connections enabled; check the Gateway address in Settings.");
    }
    // A text no hint covers ends right after the client's own words.
    FakeTws::Options taken;
    // The id that the next connect will take. No connect may be added between this line and
    // connect_quiet below, or the fake would refuse the wrong id and the connect would succeed.
    taken.client_ids_in_use = {1 + core::ibkr::CLIENT_ID_OFFSET.load()};
    FakeTws busy(taken);
    auto in_use = connect_quiet(config_for(busy));
    ASSERT_FALSE(in_use);
    EXPECT_TRUE(in_use.error().detail().ends_with(
        "TWS error 326: Unable to connect as the client id is already in use. Retry with a unique client id."))
        << in_use.error().detail();
    // The address has no colon and port, so the text names what was given and the form expected.
    auto cfg = config_for(plain);
    cfg.broker.gateway_address = "not-an-address";
    auto r = connect_quiet(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().ends_with("invalid address 'not-an-address': expected host:port"))
        << r.error().detail();
}

// The base id is the largest 32-bit value, so adding any positive offset leaves the range. The
// connect must fail before the fake sees a client id.
TEST(IbkrConnect, ClientIdOverflowIsRefusedNotWrapped) {
    FakeTws fake;
    // With an offset of 0 the sum would still fit and the connect would be valid. Raising it here
    // makes the test hold when it is run alone.
    core::ibkr::CLIENT_ID_OFFSET.fetch_add(1);  // at least one connect has been made
    auto cfg = config_for(fake, std::nullopt, false, std::numeric_limits<std::int32_t>::max());
    auto r = connect_quiet(cfg);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find("32-bit range"), std::string::npos);
    EXPECT_TRUE(fake.client_ids().empty());
}

// DU222 is managed and gets picked. U999 is not managed, and the last case names no account, so
// both fall back to DU111, the first in the list TWS sent.
TEST(IbkrConnect, PicksTheConfiguredAccountWhenManaged) {
    FakeTws fake(accounts("DU111,DU222"));
    for (auto [configured, current] : {std::pair{std::optional<std::string>("DU222"), "DU222"},
                                       {std::optional<std::string>("U999"), "DU111"},
                                       {std::optional<std::string>(), "DU111"}}) {
        auto s = connect_quiet(config_for(fake, configured));
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(s->state.current_account_id(), current);
        ASSERT_EQ(s->state.accounts.size(), 2u);
        EXPECT_EQ(s->state.accounts[1].id, "DU222");
        // The cast is to a reference, so a handle of another type throws and fails the test. State
        // and handle must agree on the account, because the handle places orders under its own.
        EXPECT_EQ(dynamic_cast<core::ibkr::IbkrHandle&>(*s->handle).account_id(), current);
    }
}

TEST(IbkrConnect, LiveAccountGuardComesBeforeAnyQuery) {
    FakeTws fake(accounts("U123"));
    auto r = connect_quiet(config_for(fake));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::Error::Kind::LiveAccountGuard);
    EXPECT_EQ(r.error().account(), "U123");
    EXPECT_EQ(r.error().paper_money(), false);
    // These are the requests for positions, open orders, account summary and P&L. None may go out
    // for a live account that the config does not allow.
    for (int id : {61, 16, 62, 92}) EXPECT_TRUE(fake.frames(id).empty()) << id;
    EXPECT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));  // the failed session is closed
    // The same account connects once allow_live is set, so the guard was the sole reason for the
    // failure above.
    EXPECT_TRUE(connect_quiet(config_for(fake, std::nullopt, true)));
}

// First an account with nothing to report, where metrics stay absent rather than becoming zeros,
// then one whose rows are mixed with another account's.
TEST(IbkrConnect, PrimesPositionsOrdersAndMetricsOrLeavesThemOut) {
    FakeTws empty;
    auto bare = connect_quiet(config_for(empty));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->state.positions.empty());
    EXPECT_TRUE(bare->state.orders.empty());
    EXPECT_FALSE(bare->state.metrics.has_value());

    FakeTws fake(accounts("DU111,DU222"));
    // One row of three survives: ZERO has no quantity and the IBM row belongs to DU222, while the
    // current account is DU111.
    fake.set_positions({{"DU111", 265598, "AAPL", -200, 10.5}, {"DU111", 1, "ZERO", 0, 1}, {"DU222", 2, "IBM", 5, 1}});
    peers::FakeTwsOrder o;
    o.order_id = 3;
    o.account = "DU222";
    o.symbol = "MSFT";
    o.limit_price = 400;
    peers::FakeTwsOrder own = o;
    own.order_id = 4;
    own.account = "DU111";
    fake.set_open_orders({o, own});
    fake.set_summary({{"DU111", "NetLiquidation", "100000.5", "USD"}, {"DU222", "NetLiquidation", "1", "USD"}});
    auto s = connect_quiet(config_for(fake));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->state.positions.size(), 1u);
    const auto& p = s->state.positions[0];
    // The uid joins the account and the contract id, which keeps the same contract in two accounts
    // apart.
    EXPECT_EQ(p.uid, "DU111-265598");
    EXPECT_EQ(p.position_key->instrument_id, "265598");
    EXPECT_EQ(p.position_key->position_code, "AAPL");
    EXPECT_EQ(p.quantity, -200);
    EXPECT_EQ(p.cost_basis, 10.5);
    // The cost uses the size of the position without its sign: a short of 200 at 10.5 gives 2100,
    // while quantity keeps its minus.
    EXPECT_EQ(p.cost, 2100);
    ASSERT_EQ(s->state.orders.size(), 1u);  // another account's order is not shown as this one's
    EXPECT_EQ(s->state.orders[0].order_id, "4");
    ASSERT_TRUE(s->state.metrics);
    EXPECT_EQ(s->state.metrics->net_liquidation, 100000.5);
    // TWS sent no row for equity, so the field stays empty.
    EXPECT_FALSE(s->state.metrics->equity.has_value());
    // Priming fills the state but does not mark it connected.
    EXPECT_FALSE(s->state.connected);
    // The P&L stream is opened for the current account.
    ASSERT_TRUE(fake.wait_frames(92, 1, kxtest::kPatience));
    auto pnl = fake.frames(92);
    ASSERT_EQ(pnl.size(), 1u);
    EXPECT_EQ(pnl[0].at(2), "DU111");
}

// Server version 126 gets through the handshake but is too old for the P&L request, so the failure
// appears after the connection is up. It must fail the whole connect rather than leave a session
// without P&L.
TEST(IbkrConnect, PnlStreamThatCannotStartFailsTheConnect) {
    FakeTws fake(accounts("DU111", 126));
    auto r = connect_quiet(config_for(fake));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "Failed to start P&L stream: TWS server version 126 does not support P&L requests");
}

// Calls the summary query directly on a TWS client, with no session around it. The request covers
// every account, so the rows of other accounts have to be dropped as the answer is read.
TEST(IbkrQueries, AccountSummaryReadsOnlyTheAccountsNumbers) {
    struct Case {
        const char* name;
        std::vector<peers::FakeTwsSummaryRow> rows;
        std::optional<double> net, open_pl, closed;
        bool none;
    };
    // In the second case AccountType is not a number and the leading space makes " 5" fail to
    // parse, so there are no metrics at all. In the last, UnrealizedPnL arrives as 10 and then 12,
    // and the later 12 is kept.
    const Case cases[] = {
        {"other accounts only", {{"DU222", "NetLiquidation", "5", "USD"}}, {}, {}, {}, true},
        {"nothing parses",
         {{"DU111", "AccountType", "INDIVIDUAL", ""}, {"DU111", "NetLiquidation", " 5", "USD"}},
         {},
         {},
         {},
         true},
        {"one field", {{"DU111", "NetLiquidation", "5.5", "USD"}}, 5.5, {}, {}, false},
        {"ledger rows, the later wins",
         {{"DU111", "UnrealizedPnL", "10", "USD"},
          {"DU111", "UnrealizedPnL", "12", "BASE"},
          {"DU111", "RealizedPnL", "-3", "BASE"}},
         {},
         12.0,
         -3.0,
         false},
    };
    FakeTws fake;
    auto client = tws::connect(fake.address(), 50, fast().tws);
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.set_summary(c.rows);
        auto m = core::ibkr::fetch_account_summary(**client, "DU111");
        ASSERT_EQ(m.has_value(), !c.none);
        // A case that expects no metrics ends here, as there is nothing to dereference.
        if (!m) continue;
        EXPECT_EQ(m->net_liquidation, c.net);
        EXPECT_EQ(m->open_pl, c.open_pl);
        EXPECT_EQ(m->day_closed_pl, c.closed);
        EXPECT_FALSE(m->settled_funds.has_value());
    }
    // The first request stands for the rest. The tag list is one comma-separated field, so its
    // commas plus one give the number of tags, 30.
    auto req = fake.frames(62)[0];
    EXPECT_EQ(req.at(3), "All");
    EXPECT_EQ(std::count(req.at(4).begin(), req.at(4).end(), ',') + 1, 30);
    EXPECT_TRUE(req.at(4).starts_with("AccountType,NetLiquidation,"));
    EXPECT_TRUE(req.at(4).ends_with(",Leverage,$LEDGER:ALL"));
}

// TWS sends an order's status after its open-order record; orders placed outside this client
// session may share an order id (here 0), and only their permanent ids tell them apart.
TEST(IbkrQueries, OpenOrdersTakeEachOrdersOwnStatusWhicheverCameFirstAndFailuresGiveEmptyLists) {
    FakeTws fake;
    // Replaces the fake's own answer to the open-orders request with a scripted one, so the test
    // decides the order in which records and statuses arrive.
    fake.on(16, [](peers::TwsSession& s, const peers::TwsFrame&) {
        peers::FakeTwsOrder a;
        a.order_id = 1;
        a.account = "DU111";
        a.symbol = "AAPL";
        a.state = "PreSubmitted";
        // The status of order 2 comes before its record and has to be held until the record
        // arrives.
        s.order_status(2, {"Submitted", 5, 5, 101.5});
        s.open_order(a);
        // A warning about an order in the middle of the listing must not end the listing or drop
        // the order.
        s.error(1, 399, "Order message: warning");
        a.order_id = 2;
        s.open_order(a);
        s.order_status(1, {"Filled", 10, 0, 100});
        peers::FakeTwsOrder buy = a;
        buy.order_id = 0;
        buy.perm_id = 901;
        buy.quantity = 100;
        buy.state = "Submitted";
        peers::FakeTwsOrder sell = buy;
        sell.perm_id = 902;
        sell.symbol = "MSFT";
        sell.action = "SELL";
        sell.quantity = 30;
        s.open_order(buy);
        s.open_order(sell);
        // Both statuses carry order id 0; the last field is the permanent id. The 60 filled and 40
        // remaining belong to the buy of 100, the 0 and 30 to the sell.
        s.order_status(0, {"Submitted", 60, 40, 187.5, 901});
        s.order_status(0, {"Submitted", 0, 30, 0, 902});
        s.open_order_end();
    });
    auto client = tws::connect(fake.address(), 51, fast().tws);
    ASSERT_TRUE(client);
    auto orders = core::ibkr::fetch_open_orders(**client);
    ASSERT_EQ(orders.size(), 4u);
    struct Want {
        const char* id;
        const char* symbol;
        const char* status;
        double filled, remaining;
    };
    // Order 2's open-order record came after its status: its state is TWS's newer word, the
    // status's fills stay.
    const Want want[] = {{"1", "AAPL", "FILLED", 10, 0},
                         {"2", "AAPL", "PENDING", 5, 5},
                         {"0", "AAPL", "WORKING", 60, 40},
                         {"0", "MSFT", "WORKING", 0, 30}};
    // Results are compared by index: they come in the order of the open-order records, not of the
    // statuses.
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(orders[i].order_id, want[i].id);
        EXPECT_EQ(orders[i].instrument, want[i].symbol);
        EXPECT_EQ(orders[i].status, want[i].status);
        EXPECT_EQ(orders[i].filled_quantity, want[i].filled);
        EXPECT_EQ(orders[i].remaining_quantity, want[i].remaining);
    }
    EXPECT_EQ(orders[0].average_price, 100);
    EXPECT_EQ(orders[2].average_price, 187.5);

    // Resets the connection on the positions request. The open-orders query then runs on the same
    // broken client, so the two calls below must stay in this order. Each gives an empty list
    // instead of an error, and the log tells why.
    fake.on(61, [](peers::TwsSession& s, const peers::TwsFrame&) { s.reset(); });
    testing::internal::CaptureStderr();
    auto none = core::ibkr::fetch_positions(**client, "DU111");
    auto no_orders = core::ibkr::fetch_open_orders(**client);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(no_orders.empty());
    EXPECT_NE(err.find("[ibkr] failed to fetch open orders: "), std::string::npos) << err;
}
