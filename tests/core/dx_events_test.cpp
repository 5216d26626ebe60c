// DXtrade messages to broker events, and whole frame sequences through to the trading snapshot.
#include "core/dxtrade/framing.hpp"
#include "core/state.hpp"

#include "dx_test_util.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace core::dxtrade::types;
using Msg = DxTradeMessage;
using core::BrokerEvent;
namespace ev = core::ev;
using dxtest::debug_lines_of;
using dxtest::prefixed;

// Builds the envelope straight from JSON text and so leaves framing out of these tests. `account`
// is JSON too, not a bare id: "17" is the number 17, and the default means that the message names
// no account.
std::vector<BrokerEvent> events_of(std::string type, const std::string& body, const std::string& account = "null") {
    return WsEnvelope{std::move(type), Json::parse(account), Json::parse(body)}.into_message().into_broker_events();
}

// Keeps order and repeats, so comparing with a list checks the count and the sequence of the
// events together.
std::vector<std::string> event_kinds(const std::vector<BrokerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(core::event_kind_name(e));
    return out;
}

TEST(DxEvents, OneEventPerMessageOrPerItem) {
    struct Case {
        std::string type;
        std::string body;
        std::vector<std::string> kinds;
    };
    // An empty `kinds` means the message is accepted but yields nothing. The second QUOTE has
    // three items and gives two events, because the one without a symbol is passed over; SUMMARY
    // gives none even with a symbol, and TIME_AND_SALE gives none for an item without a "list".
    const std::vector<Case> cases = {
        {"ACCOUNT_SWITCHED", R"({"accountId":"B"})", {"AccountSwitched"}},
        {"ACCOUNT_METRICS", R"({"allMetrics":{}})", {"AccountMetrics"}},
        {"ORDERS", "[]", {"Orders"}},
        {"POSITIONS", "[]", {"Positions"}},
        {"INSTRUMENTS", "[]", {"Instruments"}},
        {"QUOTE", "[]", {}},
        {"QUOTE", R"([{"symbol":"A"},{"bid":1},{"symbol":"B"}])", {"PriceUpdate", "PriceUpdate"}},
        {"TRADE", R"([{"symbol":"A","last":1}])", {"PriceUpdate"}},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":1}])", {}},
        {"SHORT_LOCATE_DESTINATIONS", "{}", {"ShortLocateDestinations"}},
        {"SHORT_LOCATE_UPDATE", R"({"id":"1"})", {"ShortLocateUpdate"}},
        {"SHORT_LOCATE_ORDER", R"([{"orderId":3},{"orderId":1},{"orderId":2}])",
         {"ShortLocateUpdate", "ShortLocateUpdate", "ShortLocateUpdate"}},
        {"SHORT_LOCATE_ORDER", "[]", {}},
        {"ZIRO_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})", {"DefaultRoutes"}},
        {"USER_SETTINGS", R"({"settings":{}})", {"UserSettings"}},
        {"LADDER", "[]", {}},
        {"TIME_AND_SALE", R"([{"symbol":"A"}])", {}},
        {"HEARTBEAT", "{}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(event_kinds(events_of(c.type, c.body)), c.kinds) << c.type << " " << c.body;

    // The ids are deliberately out of order: the events must follow the message and not a sorted
    // order. The numeric orderId comes out as text.
    auto locates = events_of("SHORT_LOCATE_ORDER", R"([{"orderId":3},{"orderId":1},{"orderId":2}])");
    std::vector<std::string> ids;
    for (const auto& e : locates) ids.push_back(std::get<ev::ShortLocateUpdate>(e).request.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"3", "1", "2"}));

    // The first item identifies its order by orderCode. The second has no such key, so its
    // orderKey "k2" takes that place in the event.
    auto rejections = events_of("MESSAGE", R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r1","symbol":"A","orderCode":"c1"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r2","symbol":"B","orderKey":"k2"}}])");
    // Stops the test here if the count is wrong, as the lines below index into the vector.
    ASSERT_EQ(rejections.size(), 2u);
    EXPECT_EQ(std::get<ev::OrderRejection>(rejections[0]), (ev::OrderRejection{"c1", "A", "r1"}));
    EXPECT_EQ(std::get<ev::OrderRejection>(rejections[1]), (ev::OrderRejection{"k2", "B", "r2"}));

    // The account comes from the envelope, not from the body, and its number 17 becomes the text
    // "17". Comparing whole events also requires the metrics that were not sent to keep their
    // defaults.
    auto metrics = events_of("ACCOUNT_METRICS", R"({"allMetrics":{"equity":5}})", "17");
    EXPECT_EQ(std::get<ev::AccountMetrics>(metrics.at(0)), (ev::AccountMetrics{"17", {.equity = 5.0}}));
}

TEST(DxEvents, AccountsAreNormalized) {
    // Ids arrive as a number, a string and null. They become "101", "X" and "", and the account
    // with a null id stays in the list instead of being dropped.
    auto with_current = events_of("ACCOUNTS", R"({"currentAccount":{"id":101,"paperMoney":true},)"
                                              R"("availableAccounts":[{"id":101,"paperMoney":true},{"id":"X","currency":"USD"},{"id":null}]})");
    ASSERT_EQ(with_current.size(), 1u);
    const auto& a = std::get<ev::Accounts>(with_current[0]);
    ASSERT_TRUE(a.current);
    EXPECT_EQ(a.current->id, "101");
    EXPECT_EQ(a.current->paper_money, true);
    ASSERT_EQ(a.available.size(), 3u);
    // Comparing the whole account also checks that the fields absent from the JSON stay at their
    // defaults.
    EXPECT_EQ(a.available[1], (core::types::Account{.id = "X", .currency = "USD"}));
    EXPECT_EQ(a.available[2].id, "");

    // Without "currentAccount" the current account stays unset; the sole available one is not
    // promoted to it.
    auto without = events_of("ACCOUNTS", R"({"availableAccounts":[{"id":"A"}]})");
    const auto& b = std::get<ev::Accounts>(without.at(0));
    EXPECT_FALSE(b.current);
    EXPECT_EQ(b.available.size(), 1u);
}

TEST(DxEvents, OnlyOrderModelBooksBecomeDepth) {
    // Four books, of which two count. The filter has to be exactly "ORDER": COMPOSITE_REGIONAL is
    // refused, and so is the lower-case "order" of MSFT. The ARCA entry lacks a size and is
    // expected as 0.
    const std::string body = R"([
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"COMPOSITE_REGIONAL"},"bids":[{"price":9,"size":1}]},
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
         "bids":[{"price":10.0,"size":0},{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA"}]}],
         "asks":[{"price":11,"size":100}]},
        {"orderBookSymbol":{"symbol":"MSFT","modelFilter":"order"},"bids":[{"price":1,"size":1}]},
        {"orderBookSymbol":{"symbol":"IBM","modelFilter":"ORDER"}}
    ])";
    auto events = events_of("LADDER", body);
    ASSERT_EQ(events.size(), 2u);
    // Levels come as received: no sorting, no merging, zero sizes kept.
    EXPECT_EQ(std::get<ev::Depth>(events[0]),
              (ev::Depth{"AAPL",
                         {{10.0, 0, {}}, {10.5, 300, {{"NSDQ", 200}, {"ARCA", 0}}}},
                         {{11.0, 100, {}}}}));
    // A book with neither "bids" nor "asks" still gives an event, with both sides empty, so a
    // missing list is not taken as a reason to skip the symbol.
    EXPECT_EQ(std::get<ev::Depth>(events[1]), (ev::Depth{"IBM", {}, {}}));
}

TEST(DxEvents, TimeAndSaleFlattensToOnePerPrint) {
    // Two prints for AAPL and three for MSFT make five events, in the order of the lists. The
    // symbol stands once on the outer item and has to be copied onto each of its prints.
    const std::string body = R"([
        {"symbol":"AAPL","list":[{"time":1,"price":10,"size":100,"exchangeCode":"Q","type":"X"},{"time":2,"price":10.5,"size":5.5}]},
        {"symbol":"MSFT","list":[{"time":3,"price":1,"size":1},{"time":4,"price":2,"size":2},{"time":5,"price":3,"size":3}]}
    ])";
    auto events = events_of("TIME_AND_SALE", body);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::get<ev::TimeAndSale>(events[0]), (ev::TimeAndSale{"AAPL", "Q", 1, 10.0, 100.0}));
    // This print has no exchangeCode, which gives an empty string and does not drop the print. Its
    // size of 5.5 keeps the fraction.
    EXPECT_EQ(std::get<ev::TimeAndSale>(events[1]), (ev::TimeAndSale{"AAPL", "", 2, 10.5, 5.5}));
    // The three MSFT prints sit at indexes 2 to 4 and carry the times 3 to 5, hence i + 1.
    for (std::size_t i = 2; i < 5; ++i) {
        const auto& t = std::get<ev::TimeAndSale>(events[i]);
        EXPECT_EQ(t.symbol, "MSFT");
        EXPECT_EQ(t.time, static_cast<std::int64_t>(i + 1));
    }
}

TEST(DxEvents, UnknownWritesOneLineCutAt200Characters) {
    // One character of two bytes in UTF-8, which makes a limit counted in characters differ from
    // one counted in bytes.
    const std::string two_byte = "\xc3\xa9";
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += two_byte;
    std::vector<std::string> lines;
    lines = debug_lines_of([&] {
        // At over 300 characters this body must be cut, whereas the one below is short and must be
        // logged whole. That second message has a known type, but its null metrics make it
        // unusable, so it is reported as unhandled too.
        EXPECT_TRUE(events_of("HEARTBEAT", R"({"t":")" + long_text + R"("})").empty());
        EXPECT_TRUE(events_of("ACCOUNT_METRICS", R"({"allMetrics":null})").empty());
    });
    ASSERT_EQ(lines.size(), 2u);
    // {"t":" is 6 characters; the cut keeps 194 more, each two bytes.
    std::string want = R"({"t":")";
    // 6 + 194 = 200 characters, which is 6 + 388 = 394 bytes. A limit of 200 bytes would stop
    // after 97 of the two-byte characters.
    for (int i = 0; i < 194; ++i) want += two_byte;
    EXPECT_EQ(lines[0], "[ws] Unhandled message type=HEARTBEAT body=" + want);
    EXPECT_EQ(lines[1], R"([ws] Unhandled message type=ACCOUNT_METRICS body={"allMetrics":null})");
    // Debug logging off: no line at all.
    ::testing::internal::CaptureStderr();
    events_of("HEARTBEAT", "{}");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Frames of a session, through one framer, the events applied to a fresh snapshot.
struct Session {
    // Holds the unfinished tail of a frame until the next feed, so all frames of one session must
    // go through the same framer, in order.
    AtmosphereFramer framer;
    core::AppState state;
    std::vector<std::string> kinds;
    // Keeps the last id received; a frame without one leaves it as it is.
    std::optional<std::string> tracking_id;

    // Runs one frame the whole way: the framer returns the messages completed by it, each message
    // turns into events, and the events are applied in that order. A frame that ends inside a
    // message adds nothing for that message until the rest arrives.
    void feed(const std::string& frame) {
        auto parsed = framer.feed(frame);
        if (parsed.tracking_id) tracking_id = parsed.tracking_id;
        for (auto& m : parsed.messages) {
            for (auto& e : std::move(m).into_broker_events()) {
                // The name has to be noted before apply, because the event is moved from on the
                // next line.
                kinds.emplace_back(core::event_kind_name(e));
                state.apply(std::move(e));
            }
        }
    }
};

TEST(DxEvents, FrameSequenceBuildsTheSnapshot) {
    const std::string tracking = "5b0e7a4c-93d1-4e2f-8c6a-1f2e3d4c5b6a";
    const std::string accounts =
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"ACC1","paperMoney":true},)"
        R"("availableAccounts":[{"id":"ACC1","paperMoney":true},{"id":"ACC2"}]}})";
    // The position below names its instrument just by the id 501, so this list has to be applied
    // first for its symbol to be found.
    const std::string instruments =
        R"({"type":"INSTRUMENTS","body":[{"id":501,"symbol":"AAPL"},{"id":502,"symbol":"MSFT"}]})";
    // A "|" inside the reject reason, and the message split across two frames in the middle of it.
    const std::string orders =
        R"({"type":"ORDERS","accountId":"ACC1","body":[)"
        R"({"orderId":9001,"orderChainId":9000,"status":"REJECTED","quantity":-50,"limitPrice":187.5,)"
        R"("rejectReason":"Route A|B closed","instruments":{"AAPL":{}},"createdTime":1700000000000},)"
        R"({"orderId":9002,"status":"WORKING","side":"BUY","instrument":"MSFT","quantity":10,"timeInForce":"DAY"}]})";
    // Carries no symbol, only instrumentId 501.
    const std::string positions =
        R"({"type":"POSITIONS","accountId":"ACC1","body":[{"uid":"p1","accountId":"ACC1","quantity":-50,)"
        R"("positionKey":{"instrumentId":501,"positionCode":"PC1"}}]})";
    // Sent after the list for ACC1 and naming another account, so a reducer that ignored the
    // account would end up with p9 in place of p1.
    const std::string other_account = R"({"type":"POSITIONS","accountId":"ACC2","body":[{"uid":"p9"}]})";
    const std::string quote = R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":187.1,"ask":187.2,"markPrice":187.15,"date":7}]})";
    const std::string trade = R"({"type":"TRADE","body":[{"symbol":"AAPL","last":187.3,"volume":1200,"time":8}]})";
    const std::string metrics = R"({"type":"ACCOUNT_METRICS","accountId":"ACC1","body":{"allMetrics":{"equity":25000.5}}})";

    const std::string second = prefixed(orders) + prefixed(positions) + prefixed(other_account);
    // `find` gives the position of the "A", so adding 2 steps over "A" and "|". The first part
    // then ends with a bar that looks like the framing separator but belongs to the text.
    const std::size_t cut = second.find("A|B") + 2;  // right after the "|" inside the string

    Session s;
    // 36 is the length of the tracking id that follows it.
    s.feed("36|" + tracking + "|" + prefixed(accounts));
    s.feed(prefixed(instruments) + second.substr(0, cut));
    // The framer has already consumed the length prefix of the split message, so it carries just
    // the start of the body. The length has three digits here, and with the bar that makes 4 bytes
    // fewer than `cut`.
    EXPECT_EQ(s.framer.carried_bytes(), cut - std::to_string(orders.size()).size() - 1);
    s.feed(second.substr(cut));
    // These two messages are joined by an extra "|", unlike the ones above that follow each other
    // directly; the framer has to read both forms.
    s.feed(prefixed(quote) + "|" + prefixed(trade));
    s.feed(prefixed(metrics) + prefixed(R"({"type":"HEARTBEAT"})"));

    EXPECT_EQ(s.tracking_id, tracking);
    // Orders appears once, after the second half has arrived. Both Positions messages give an
    // event, as the choice between accounts is made later, when the state applies them. The
    // HEARTBEAT leaves no entry.
    EXPECT_EQ(s.kinds, (std::vector<std::string>{"Accounts", "Instruments", "Orders", "Positions", "Positions",
                                                 "PriceUpdate", "PriceUpdate", "AccountMetrics"}));
    const auto& st = s.state;
    ASSERT_TRUE(st.current_account);
    EXPECT_EQ(st.current_account->id, "ACC1");
    EXPECT_EQ(st.accounts.size(), 2u);

    ASSERT_EQ(st.orders.size(), 2u);
    const auto& rejected = st.orders[0];
    EXPECT_EQ(rejected.order_id, "9001");
    EXPECT_EQ(rejected.order_chain_id, "9000");
    // The order itself names no account; it takes the one from the envelope.
    EXPECT_EQ(rejected.account, "ACC1");
    // Taken from the key of the "instruments" object, since this order has no "instrument" field.
    // The second order uses that plain field instead.
    EXPECT_EQ(rejected.instrument, "AAPL");
    // No side was sent: the quantity of -50 is what makes it a SELL.
    EXPECT_EQ(rejected.side, "SELL");
    EXPECT_EQ(rejected.reject_reason, "Route A|B closed");
    // 1700000000000 is in milliseconds, so it stands for 1700000000 seconds after the epoch.
    EXPECT_EQ(rejected.issue_time, "2023-11-14T22:13:20Z");
    EXPECT_EQ(st.orders[1].tif, "DAY");

    ASSERT_EQ(st.positions.size(), 1u);  // ACC2's list does not replace the current account's
    EXPECT_EQ(st.positions[0].uid, "p1");
    EXPECT_EQ(st.positions[0].symbol, "AAPL");  // filled from the instruments by the reducer

    ASSERT_TRUE(st.prices.contains("AAPL"));
    // One quote built from two messages: bid and ask come from QUOTE, last and volume from TRADE,
    // and the time is 8 from the later TRADE, not 7.
    EXPECT_EQ(st.prices.at("AAPL"), (core::types::PriceQuote{"AAPL", 187.1, 187.2, 187.3, 8, 1200}));
    ASSERT_TRUE(st.metrics);
    EXPECT_EQ(st.metrics->equity, 25000.5);

    // The same frames each read on their own lose the split ORDERS message and keep stale orders.
    core::AppState alone;
    for (const auto& frame : {"36|" + tracking + "|" + prefixed(accounts), prefixed(instruments) + second.substr(0, cut),
                              second.substr(cut)}) {
        // The free function keeps nothing between calls, so neither half of the split message can
        // be completed.
        for (auto& m : parse_atmosphere_frame(frame).messages) {
            for (auto& e : std::move(m).into_broker_events()) alone.apply(std::move(e));
        }
    }
    EXPECT_TRUE(alone.orders.empty());
}

TEST(DxEvents, ShortLocatesAndRejectionsReachTheSnapshot) {
    Session s;
    s.feed(prefixed(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A"},"availableAccounts":[{"id":"A"}]}})"));
    // The order is rejected but has no reason yet. Its code C1 is what ties it to the rejection
    // sent further down.
    s.feed(prefixed(R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1,"orderCode":"C1","status":"REJECTED","instrument":"X"}]})"));
    s.feed(prefixed(R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":77,"symbol":"GME","requestedQuantity":100,)"
                    R"("state":"PRICE_INQUIRED","createdTime":1000}]})"));
    // The id is the text "77" here and the number 77 in the message above; both must lead to one
    // request, or the quote would be added as a second one.
    s.feed(prefixed(R"({"type":"SHORT_LOCATE_QUOTE","body":{"id":"77","symbol":"GME","status":"QUOTED",)"
                    R"("availableQuantity":100,"rate":0.03,"createdTime":1000}})"));
    s.feed(prefixed(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOC1","LOC2"]}})"));
    ::testing::internal::CaptureStderr();  // the rejection's plain line
    s.feed(prefixed(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
                    R"({"orderStatus":"REJECTED","rejectReason":"Not shortable","orderCode":"C1","symbol":"X"}}]})"));
    // An exact comparison: the rejection is printed without a stamp, and nothing else may reach
    // standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ws] ORDER REJECTED: symbol=X reason=Not shortable\n");

    const auto& st = s.state;
    ASSERT_EQ(st.short_locate_requests.size(), 1u);  // the quote updated the same request
    const auto& r = st.short_locate_requests[0];
    EXPECT_EQ(r.id, "77");
    EXPECT_EQ(r.status, core::types::ShortLocateStatus::Quoted);
    ASSERT_TRUE(r.quote);
    // 0.03 per share for 100 shares is 3.0. Requested and available quantity are both 100, so this
    // case does not tell which of them is multiplied.
    EXPECT_DOUBLE_EQ(r.quote->total_cost, 3.0);
    // 1000 milliseconds after the epoch is one second past midnight.
    EXPECT_EQ(r.created_at, "1970-01-01T00:00:01Z");
    EXPECT_EQ(st.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
    ASSERT_EQ(st.orders.size(), 1u);
    // The order list came without a reason, so this text can only have been filled in from the
    // later MESSAGE.
    EXPECT_EQ(st.orders[0].reject_reason, "Not shortable");
}

}  // namespace
