// DXtrade server messages: the envelope, the catalogue of types, the fill-ins and the Unknown cases.
#include "core/dxtrade/messages.hpp"

#include "dx_test_util.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace core::dxtrade::types;
using Msg = DxTradeMessage;
using core::types::PriceQuote;
using core::types::ShortLocateStatus;
using dxtest::debug_lines_of;

// Calls into_message on a hand-built envelope, so neither parse_envelope nor the framing code runs
// and no "Got message" line is written. The account argument is JSON text: 42 is a number, while a
// text account needs its own quotes, as in R"("A-1")".
Msg decode(std::string type, const std::string& body, const std::string& account = "null") {
    return WsEnvelope{std::move(type), Json::parse(account), Json::parse(body)}.into_message();
}

// The payload of the expected kind; a message of another kind fails the test.
template <class T>
const T& as(const Msg& m) {
    // std::get throws when the message holds another kind, which ends the test at once. The
    // reference points into the message, so a result taken from a temporary decode(...) may be
    // used only within the same statement.
    return std::get<T>(m.value);
}

// Checks that an undecoded message keeps its type and its body. The raw member is compared as
// parsed JSON, so spacing in the test's text makes no difference.
void expect_unknown(const Msg& m, const std::string& type, const std::string& body) {
    const auto* u = m.get_if<Msg::Unknown>();
    // A failed ASSERT leaves this helper only, before the null pointer is read; the calling test
    // goes on.
    ASSERT_TRUE(u) << type << " gave " << m.kind_name();
    EXPECT_EQ(u->msg_type, type);
    EXPECT_EQ(u->raw, Json::parse(body));
}

// Covers the step before decode: text to envelope, with an error text in place of an exception
// when the text is refused.
TEST(DxEnvelope, ReadsObjectOrArrayAndRefusesRepeats) {
    // Blanks around the object and the unlisted member "extra" are both accepted. A repeated
    // member is tolerated only inside the body; repeats of the envelope's own members are among
    // the refused cases below.
    auto e = parse_envelope(R"( {"type":"ORDERS","accountId":42,"body":[{"a":1,"a":2}],"extra":{}} )");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->msg_type, "ORDERS");
    EXPECT_EQ(e->account_id, Json(42));
    EXPECT_EQ(e->body, Json::parse(R"([{"a":2}])"));  // inside the body the last repeat wins

    // The array form is positional: type, then account, then body.
    auto a = parse_envelope(R"(["QUOTE", "acc", []])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->msg_type, "QUOTE");
    EXPECT_EQ(a->account_id, Json("acc"));
    // Only the type is required; an absent accountId or body reads as null, the same as one
    // written out as null.
    auto bare = parse_envelope(R"({"type":"X"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->account_id.is_null());
    EXPECT_TRUE(bare->body.is_null());

    struct Bad {
        std::string text;
        std::string error;
    };
    // Each text breaks one rule. The 600 brackets are balanced, so it is their depth that is
    // refused and not their syntax, and a second object after a newline counts as trailing text.
    for (const auto& c : std::vector<Bad>{
             {R"({"type":"A","type":"B"})", R"(duplicate field "type")"},
             {R"({"type":"A","body":1,"body":2})", R"(duplicate field "body")"},
             {R"({"accountId":1})", R"(missing field "type")"},
             {R"({"type":null})", "invalid type: null, expected text"},
             {R"({"type":5})", "expected text"},
             {R"([])", "invalid length"},
             {R"(["A",1,2,3])", "invalid length"},
             {R"("ORDERS")", "invalid type: string"},
             {R"({"type":"A"} x)", "JSON syntax error"},
             {R"({"type":"A"})" "\n{}", "JSON syntax error"},
             {"", "JSON syntax error"},
             {std::string(600, '[') + std::string(600, ']'), "nested deeper"},
         }) {
        auto r = parse_envelope(c.text);
        ASSERT_FALSE(r) << c.text;
        // Looks for the fragment anywhere in the error, so position details around it may change
        // without breaking the test.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

// Type names match exactly: lower case, a trailing blank or a bare prefix of known names such as
// SHORT_LOCATE all end as Unknown. Unlike a known type with a bad body, they write nothing to the
// log.
TEST(DxMessages, TypesOutsideTheCatalogueAreUnknownWithoutALine) {
    for (const char* type : {"HEARTBEAT", "orders", "ORDERS ", "", "SHORT_LOCATE"}) {
        std::vector<std::string> lines;
        lines = debug_lines_of([&] { expect_unknown(decode(type, R"({"x":1})"), type, R"({"x":1})"); });
        EXPECT_TRUE(lines.empty()) << type;
    }
}

// Fields the server left out are derived from others in the same order or from the envelope, and a
// value that is present is never replaced.
TEST(DxMessages, OrdersFillInsAndAccountText) {
    const std::string body = R"([
        {"orderId":1,"quantity":-5,"timeInForce":"DAY","createdTime":86400000,"lastFillTime":172800000,
         "modifiedTime":259200000,"instruments":{"MSFT":{},"AAPL":{}}},
        {"orderId":2,"quantity":0,"account":"own","side":"X","tif":"GTC","timeInForce":"DAY","instrument":"IBM",
         "issueTime":"t0","transactionTime":"t1","createdTime":1,"modifiedTime":2,"instruments":{"MSFT":{}}},
        {"orderId":3,"modifiedTime":86400000,"instruments":{}},
        {"orderId":4,"quantity":"NaN","instruments":[1]}
    ])";
    // The envelope's account is the number 42 here and comes out as the text "42", in the message
    // and in each order that names no account.
    auto m = decode("ORDERS", body, "42");
    const auto* o = m.get_if<Msg::Orders>();
    ASSERT_TRUE(o) << m.kind_name();
    EXPECT_EQ(o->account_id, "42");
    ASSERT_EQ(o->orders.size(), 4u);
    const auto& a = o->orders[0];
    EXPECT_EQ(a.account, "42");
    EXPECT_EQ(a.instrument, "AAPL");  // first name in byte order
    // The side comes from the sign of the quantity: -5 gives SELL.
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.tif, "DAY");
    // Times are milliseconds since 1970: createdTime 86400000 is one day, hence January 2.
    EXPECT_EQ(a.issue_time, "1970-01-02T00:00:00Z");
    // The fill at 172800000 is two days, January 3; the modification at 259200000 would have given
    // January 4.
    EXPECT_EQ(a.transaction_time, "1970-01-03T00:00:00Z");  // the last fill beats the modification
    const auto& b = o->orders[1];  // everything present stays as it was
    EXPECT_EQ(b.account, "own");
    EXPECT_EQ(b.instrument, "IBM");
    // The quantity of 0 would have given BUY, so X shows that the sent side is kept.
    EXPECT_EQ(b.side, "X");
    EXPECT_EQ(b.tif, "GTC");
    EXPECT_EQ(b.issue_time, "t0");
    EXPECT_EQ(b.transaction_time, "t1");
    const auto& c = o->orders[2];
    EXPECT_EQ(c.instrument, std::nullopt);  // an empty instruments object fills nothing
    EXPECT_EQ(c.side, std::nullopt);        // no quantity, no side
    EXPECT_EQ(c.tif, std::nullopt);
    EXPECT_EQ(c.issue_time, std::nullopt);
    // With no fill time the modification time is used. It does not stand in for the creation time,
    // so issue_time above stays unset.
    EXPECT_EQ(c.transaction_time, "1970-01-02T00:00:00Z");
    const auto& d = o->orders[3];
    // The text "NaN" reads as no quantity instead of failing the body, and so gives no side
    // either. An instruments value that is a list fills nothing.
    EXPECT_EQ(d.quantity, std::nullopt);
    EXPECT_EQ(d.side, std::nullopt);
    EXPECT_EQ(d.instrument, std::nullopt);

    // Zero counts as a buy; of the quantities tried here only the negative one gives SELL.
    EXPECT_EQ(as<Msg::Orders>(decode("ORDERS", R"([{"orderId":1,"quantity":0}])")).orders[0].side, "BUY");
    auto no_account = decode("ORDERS", R"([{"orderId":1}])");
    // A null account becomes empty text on the message but leaves the order's own account unset,
    // so an order never gets an empty account filled in.
    EXPECT_EQ(as<Msg::Orders>(no_account).account_id, "");
    EXPECT_EQ(as<Msg::Orders>(no_account).orders[0].account, std::nullopt);
    EXPECT_EQ(as<Msg::Orders>(decode("ORDERS", "[]", R"("A-1")")).account_id, "A-1");
}

// A known type with a body that cannot be read must not throw or vanish: it comes back as Unknown
// with the body intact, after the log lines listed for it.
TEST(DxMessages, BodiesThatFailBecomeUnknownAfterTheirLines) {
    struct Case {
        std::string type;
        std::string body;
        std::vector<std::string> lines;  // each line must start with its text
    };
    // One bad element refuses the whole list, as with the valid order 1 beside version 1.5.
    // Orders, positions and the short locate order, quote and status types log the raw body first,
    // so those cases expect two lines. "NaN" is refused for equity, though an order's quantity
    // accepts it.
    const std::vector<Case> cases = {
        {"ORDERS", "null",
         {"[ws] ORDERS raw body: null", "[ws] Failed to parse ORDERS body: invalid type: null, expected list"}},
        {"ORDERS", R"([{"orderId":1},{"version":1.5}])",
         {"[ws] ORDERS raw body: [{\"orderId\":1},{\"version\":1.5}]", "[ws] Failed to parse ORDERS body: "}},
        {"POSITIONS", R"([{"quantity":"12"}])",
         {"[ws] POSITIONS raw body: [{\"quantity\":\"12\"}]", "[ws] Failed to parse POSITIONS body: invalid type"}},
        {"ACCOUNTS", R"({"availableAccounts":[{}]})",
         {"[ws] Failed to parse ACCOUNTS body: missing field \"id\""}},
        {"ACCOUNT_METRICS", R"("x")", {"[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string"}},
        {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"NaN"}})",
         {"[ws] Failed to parse ACCOUNT_METRICS body: invalid type"}},
        {"QUOTE", R"({"symbol":"A"})", {"[ws] Failed to parse QUOTE body: invalid type: object, expected list"}},
        {"TRADE", R"([{"symbol":"A","lastDirection":"UP"}])", {"[ws] Failed to parse TRADE body: "}},
        {"SUMMARY", R"({"symbol":"A"})", {"[ws] Failed to parse SUMMARY body: invalid type: object"}},
        {"SUMMARY", R"([{"dayHigh":"abc"}])", {"[ws] Failed to parse SUMMARY body: invalid float literal"}},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})",
         {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: "}},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1},{"symbol":"X"}])",
         {"[ws] SHORT_LOCATE_ORDER raw body: ", "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field"}},
        {"SHORT_LOCATE_QUOTE", "5",
         {"[ws] SHORT_LOCATE_QUOTE raw body: 5", "[ws] Failed to parse SHORT_LOCATE_QUOTE body: "}},
        {"SHORT_LOCATE_STATUS", R"({"status":"QUOTED"})",
         {"[ws] SHORT_LOCATE_STATUS raw body: {\"status\":\"QUOTED\"}",
          "[ws] Failed to convert SHORT_LOCATE_STATUS body to ShortLocateRequest"}},
        {"INSTRUMENTS", R"([{"additionalFields":{"a":1}}])", {"[ws] Failed to parse INSTRUMENTS body: "}},
        {"ZIRO_DEFAULT_BROKERAGE_ROUTING", "{}",
         {"[ws] Failed to parse ZIRO_DEFAULT_BROKERAGE_ROUTING: missing field \"defaultRoutes\""}},
        {"USER_SETTINGS", R"({"settings":{"a":true}})", {"[ws] Failed to parse USER_SETTINGS: invalid type"}},
        {"LADDER", R"([{"bids":[]},{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}}])",
         {"[ws] Failed to parse LADDER body: missing field \"orderBookSymbol\""}},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2}]}])",
         {"[ws] Failed to parse TIME_AND_SALE body: missing field \"size\""}},
        // Unknown for a reason of the decoder's own, without a line.
        {"ACCOUNT_METRICS", R"({"allMetrics":null})", {}},
        {"ACCOUNT_METRICS", "{}", {}},
        {"MESSAGE", R"({"messageCategory":"TRADE_LOG"})", {}},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED"}}])", {}},
    };
    for (const auto& c : cases) {
        auto lines = debug_lines_of([&] { expect_unknown(decode(c.type, c.body), c.type, c.body); });
        // The count must match exactly, so an extra line fails too, and stopping here keeps the
        // loop below from indexing past the shorter list.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.type << " " << c.body;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Compares the start only, since the reader's own detail may follow the wanted text.
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i] << "\n  wanted: " << c.lines[i];
        }
    }
}

// One good body for each kind of result, with the conversions that are easy to break: numbers
// taken as ids, renamed fields, and empty input that is still a valid message.
TEST(DxMessages, CatalogueResults) {
    auto accounts = decode("ACCOUNTS", R"({"currentAccount":{"id":7},"availableAccounts":[{"id":7},{"id":"B"}]})");
    ASSERT_TRUE(accounts.get_if<Msg::Accounts>());
    // Account 7 is both current and available, and the list still holds just the two entries sent.
    // Ids may be numbers or text.
    EXPECT_EQ(as<Msg::Accounts>(accounts).body.available_accounts.size(), 2u);

    // The switched-to account comes from the body's string member only, never from the envelope.
    struct Switch {
        std::string body;
        std::string want;
    };
    // A numeric accountId gives empty text here, not "123", unlike the envelope's account, which
    // is turned into text.
    for (const auto& c : std::vector<Switch>{{R"({"accountId":"B"})", "B"}, {R"({"accountId":123})", ""},
                                             {R"({"accountId":null})", ""}, {"{}", ""}, {R"(["B"])", ""}, {"null", ""}}) {
        auto lines = debug_lines_of([&] {
            auto m = decode("ACCOUNT_SWITCHED", c.body, R"("ENV")");
            // Inside the lambda a failed ASSERT leaves only the lambda, so the log line is still
            // checked afterwards.
            ASSERT_TRUE(m.get_if<Msg::AccountSwitched>()) << c.body;
            EXPECT_EQ(as<Msg::AccountSwitched>(m).account_id, c.want);
        });
        EXPECT_EQ(lines, std::vector<std::string>{"[ws] ACCOUNT_SWITCHED to " + c.want});
    }

    auto metrics = decode("ACCOUNT_METRICS", R"({"allMetrics":{"equity":100.5,"openPl":null}})", "9");
    ASSERT_TRUE(metrics.get_if<Msg::AccountMetrics>());
    // The whole struct is compared, so a null openPl must stay unset and no other metric may be
    // filled.
    EXPECT_EQ(as<Msg::AccountMetrics>(metrics), (Msg::AccountMetrics{"9", {.equity = 100.5}}));

    auto positions = decode("POSITIONS", R"([{"uid":"u1","quantity":-3,"positionKey":{"instrumentId":5}}])", R"("A")");
    ASSERT_TRUE(positions.get_if<Msg::Positions>());
    EXPECT_EQ(as<Msg::Positions>(positions).account_id, "A");
    // The nested instrumentId 5 is a number in the body and text in the result.
    EXPECT_EQ(as<Msg::Positions>(positions).positions[0].position_key->instrument_id, "5");

    auto instruments = decode("INSTRUMENTS", R"([{"id":3,"symbol":"AAPL"}])");
    ASSERT_TRUE(instruments.get_if<Msg::Instruments>());
    EXPECT_EQ(as<Msg::Instruments>(instruments).instruments[0].id, "3");

    // Three entries give two quotes: the one with a bid but no symbol is skipped without failing
    // the list, and ["B"] is an entry in positional form with just its symbol.
    auto quotes = decode("QUOTE", R"([{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":9},{"bid":3},["B"]])");
    ASSERT_TRUE(quotes.get_if<Msg::Quotes>());
    EXPECT_EQ(as<Msg::Quotes>(quotes).quotes,
              (std::vector<PriceQuote>{{"A", 1.0, 2.0, 1.5, 9, std::nullopt}, {"B"}}));
    // An empty list is a valid message without quotes, not Unknown.
    EXPECT_EQ(decode("QUOTE", "[]"), Msg{Msg::Quotes{}});

    // Trades become the same PriceQuote type: last goes where a quote's markPrice goes and time
    // where its date goes. The volume of 100 is kept, the trade's own quantity of 7 is not, and
    // bid and ask stay unset.
    auto trades = decode("TRADE", R"([{"symbol":"A","last":5,"volume":100,"quantity":7,"time":11,"lastDirection":1}])");
    ASSERT_TRUE(trades.get_if<Msg::Trades>());
    EXPECT_EQ(as<Msg::Trades>(trades).quotes,
              (std::vector<PriceQuote>{{"A", std::nullopt, std::nullopt, 5.0, 11, 100}}));

    // The body is still read, and a dayHigh of "abc" makes it Unknown, but the values do not reach
    // the message: it equals an empty Summaries. Numbers written as text are accepted.
    EXPECT_EQ(decode("SUMMARY", R"([{"symbol":"A","dayHigh":"12.5","dayLow":3}])"), Msg{Msg::Summaries{}});

    EXPECT_EQ(decode("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["X","Y"]})"),
              (Msg{Msg::ShortLocateDestinations{{"X", "Y"}}}));
    // A missing list means no destinations, whereas an explicit null is refused as a failed body.
    EXPECT_EQ(decode("SHORT_LOCATE_DESTINATIONS", "{}"), Msg{Msg::ShortLocateDestinations{}});

    // Both orders share one createdTime and both must survive, in order. The status comes from
    // state and the destination from provider.
    auto slo = decode("SHORT_LOCATE_ORDER", R"([{"orderId":1,"createdTime":1000},{"orderId":2,"createdTime":1000,)"
                                            R"("state":"EXPIRED","provider":"P"}])");
    ASSERT_TRUE(slo.get_if<Msg::ShortLocateOrders>());
    const auto& reqs = as<Msg::ShortLocateOrders>(slo).requests;
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].id, "1");
    EXPECT_EQ(reqs[1].status, ShortLocateStatus::Expired);
    EXPECT_EQ(reqs[1].destination, "P");

    // The four update types convert the same way.
    for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"}) {
        // OFFER is read as Quoted, and the total cost is worked out from the rate and the
        // quantity: 0.1 * 10 = 1.0.
        auto m = decode(type, R"({"requestId":"R1","status":"OFFER","createdTime":0,"rate":0.1,"quantity":10})");
        ASSERT_TRUE(m.get_if<Msg::ShortLocateUpdate>()) << type;
        const auto& r = as<Msg::ShortLocateUpdate>(m).request;
        EXPECT_EQ(r.id, "R1");
        EXPECT_EQ(r.status, ShortLocateStatus::Quoted);
        EXPECT_EQ(r.quote->total_cost, 1.0);
    }

    // Routes come out sorted by key, so OPTION precedes STOCK in the log line although the body
    // has them the other way round.
    auto routes_lines = debug_lines_of([] {
        EXPECT_EQ(decode("ZIRO_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"R1","OPTION":"R2"}}})"),
                  (Msg{Msg::DefaultRoutes{{{"A1", {{"OPTION", "R2"}, {"STOCK", "R1"}}}}}}));
    });
    EXPECT_EQ(routes_lines, std::vector<std::string>{R"([ws] DEFAULT_ROUTES: {"A1": {"OPTION": "R2", "STOCK": "R1"}})"});

    auto settings_lines = debug_lines_of([] {
        EXPECT_EQ(decode("USER_SETTINGS", R"({"settings":{}})"), Msg{Msg::UserSettings{}});
        EXPECT_EQ(decode("USER_SETTINGS", R"({"settings":{"a":"1","b":"2"}})"),
                  (Msg{Msg::UserSettings{{{"a", "1"}, {"b", "2"}}}}));
    });
    // The line gives the number of settings only, not their names or values, and is written for an
    // empty set too.
    EXPECT_EQ(settings_lines, (std::vector<std::string>{"[ws] USER_SETTINGS: 0 keys", "[ws] USER_SETTINGS: 2 keys"}));

    auto ladder = decode("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"}}])");
    ASSERT_TRUE(ladder.get_if<Msg::Ladder>());  // filtering by model happens later
    EXPECT_EQ(as<Msg::Ladder>(ladder).books.size(), 1u);

    // The body's "type" member arrives as sale_type.
    auto tas = decode("TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2,"size":3,"type":"T"}]}])");
    ASSERT_TRUE(tas.get_if<Msg::TimeAndSale>());
    EXPECT_EQ(as<Msg::TimeAndSale>(tas).groups[0].list[0].sale_type, "T");
}

// Rejections are picked out of a mixed list of notices. An item counts only if it is a TRADE_LOG
// notice whose parameters are an object with status REJECTED and a reason that is not empty; the
// others are skipped without spoiling the list. When none counts, the message is Unknown, as the
// failing bodies above show.
TEST(DxMessages, OrderRejectionsFromTradeLogNotices) {
    const std::string body = R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"No funds",
         "symbol":"AAPL","orderKey":"K1","orderCode":"C1"}},
        {"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG"},
        {"messageCategory":"TRADE_LOG","parametersTO":"REJECTED"},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":""}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted",
         "symbol":7,"orderKey":12,"orderCode":"A1"}},
        "noise", 5, null
    ])";
    std::vector<std::string> lines;
    lines = debug_lines_of([&] {
        auto m = decode("MESSAGE", body);
        ASSERT_TRUE(m.get_if<Msg::OrderRejectReasons>()) << m.kind_name();
        // K1 wins over C1 because orderKey is preferred. In the second, orderKey 12 is not text,
        // so orderCode A1 is used, and the symbol 7 becomes empty text.
        EXPECT_EQ(as<Msg::OrderRejectReasons>(m).rejections,
                  (std::vector<OrderRejection>{{"K1", "AAPL", "No funds"}, {"A1", "", "Halted"}}));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"[ws] ORDER REJECTED: symbol=AAPL reason=No funds",
                                               "[ws] ORDER REJECTED: symbol= reason=Halted"}));
    // Plain lines, written with debug logging off too.
    ASSERT_FALSE(core::debug::DEBUG_ENABLED.load());
    ::testing::internal::CaptureStderr();
    decode("MESSAGE", body);
    // Equality on the whole output also shows that nothing else is printed while debug logging is
    // off.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ws] ORDER REJECTED: symbol=AAPL reason=No funds\n[ws] ORDER REJECTED: symbol= reason=Halted\n");
}

// These names are compared as text by the framing tests too, so renaming one breaks those
// expectations.
TEST(DxMessages, KindNames) {
    EXPECT_EQ(Msg{Msg::Accounts{}}.kind_name(), "Accounts");
    EXPECT_EQ(Msg{Msg::OrderRejectReasons{}}.kind_name(), "OrderRejectReasons");
    EXPECT_EQ(Msg{Msg::ShortLocateDestinations{}}.kind_name(), "ShortLocateDestinations");
    // The name is that of the kind alone; the server's type for such a message is in msg_type.
    EXPECT_EQ(Msg{Msg::Unknown{}}.kind_name(), "Unknown");
}

}  // namespace
