// Broker records, their JSON readers and writers, and the three converters.
#include "core/json_write.hpp"
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using namespace core::types;
using core::json_read::from_text;
using core::json_read::from_value;
using core::json_write::text;
using Json = nlohmann::json;

// JSON has no number for NaN or infinity. The tests feed both to the writers and expect null, the
// same text an unset field gives.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- writers: golden JSON

struct GoldenCase {
    std::string name;
    // Holds finished text: the writer runs while the table is being built, so the test loop only
    // compares strings.
    std::string got;
    std::string want;
};

// Builds records with chosen fields set and pairs each one's written text with the exact JSON
// expected. A field added to a record, renamed or moved changes the text, so the matching literal
// here has to change with it.
std::vector<GoldenCase> golden_cases() {
    Order full_order;
    full_order.account = "ACC1";
    full_order.order_id = "77";
    full_order.order_code = "C-1";
    full_order.version = 3;
    full_order.client_order_id = "cl-9";
    full_order.action_code = "NEW";
    full_order.leg_count = 1;
    full_order.order_type = "LIMIT";
    full_order.instrument = "AAPL";
    full_order.status = "WORKING";
    full_order.final_status = false;
    full_order.side = "BUY";
    full_order.tif = "DAY";
    // The leg's last member, its average price, is left empty, so the nested object must still
    // carry "averagePrice":null instead of dropping the key.
    full_order.legs = std::vector<OrderLeg>{OrderLeg{"AAPL", "OPEN", 101.5, 1.0, 10.0, 0.0, 10.0, std::nullopt}};
    full_order.issue_time = "2024-01-02T03:04:05Z";
    full_order.transaction_time = "2024-01-02T03:04:06Z";
    full_order.order_chain_id = "chain-1";
    // An integer literal stored in a floating-point field: it is written as 10.0, while the
    // integer field version, set to 3, is written as 3. The expected text depends on that
    // difference.
    full_order.quantity = 10;
    full_order.limit_price = 101.5;
    // A NaN price sits in a set optional, yet the text must read "averagePrice":null, as if the
    // field were empty.
    full_order.average_price = kNaN;
    full_order.filled_quantity = 0;
    full_order.remaining_quantity = 10;
    full_order.reject_reason = std::nullopt;
    full_order.time_in_force = "DAY";
    // This field and the three times below are set on purpose although the expected text leaves
    // them out. Were they empty, the case could not tell a field that is skipped from one that has
    // no value.
    full_order.instruments = Json::array({1, 2});
    full_order.created_time = 5;
    full_order.modified_time = 6;
    full_order.last_fill_time = 7;

    Position pos;
    pos.uid = "u1";
    pos.account_id = "ACC1";
    pos.position_key = PositionKey{"3001", "AAPL"};
    pos.quantity = kNaN;
    pos.cost = -1500.25;
    pos.cost_basis = kInf;
    pos.open_cost = 12;
    pos.margin_rate = 0.25;
    pos.time = 1700000000000;
    pos.modified_time = -1;
    pos.user_login = "me";
    // The keys are given as z, then a, but come out as {"a":2,"z":1}: this JSON type stores object
    // keys sorted. Record fields, in contrast, are written in declaration order.
    pos.take_profit = Json{{"z", 1}, {"a", 2}};
    pos.stop_loss = std::nullopt;
    pos.symbol = "AAPL";

    Instrument ins;
    ins.id = "3001";
    ins.symbol = "AAPL";
    ins.description = "Apple \"Inc\"";
    ins.instrument_type = "STOCK";
    ins.subtype = "COMMON";
    ins.currency = "USD";
    ins.currency_precision = 2;
    ins.precision = 4;
    ins.pips_size = 0.01;
    ins.quantity_increment = 1;
    ins.quantity_precision = 0;
    ins.price_increment = 0.0001;
    ins.lot_size = 100;
    ins.multiplier = 1;
    ins.open = true;
    ins.trading_hours = "09:30-16:00";
    // Given as b, then a. std::map orders by key, so the text is {"a":"1","b":"2"} whatever the
    // order of insertion.
    ins.additional_fields = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};

    ShortLocateRequest slr;
    slr.id = "L1";
    slr.symbol = "GME";
    slr.requested_quantity = 500;
    slr.destination = "LOC";
    slr.status = ShortLocateStatus::Quoted;
    slr.created_at = "2024-01-02T03:04:05Z";
    // The copy is taken before the status changes and the quote is added, so the first request
    // stays QUOTED with a null quote and the two cases differ in just those two fields.
    ShortLocateRequest slr_quoted = slr;
    slr_quoted.status = ShortLocateStatus::Accepted;
    slr_quoted.quote = ShortLocateQuote{400, 0.015, 6.0, "2024-01-02T03:09:05Z"};

    AccountMetrics metrics;
    metrics.equity = 25000.5;
    metrics.day_open_pl = -12;
    // Set to NaN beside metrics that were never set. Both kinds must read null in the text, so a
    // reader of the JSON cannot tell them apart.
    metrics.open_pl = kNaN;

    return {
        {"Account full", text(Account{"A1", "CODE", true, "CASH", std::vector<std::string>{"STOCK", "OPTION"}, "USD"}),
         R"({"id":"A1","accountCode":"CODE","paperMoney":true,"cashType":"CASH","tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"})"},
        {"Account empty", text(Account{}),
         R"({"id":"","accountCode":null,"paperMoney":null,"cashType":null,"tradeAssetTypes":null,"currency":null})"},
        {"AccountMetrics", text(metrics),
         R"({"availableFunds":null,"openPl":null,"equity":25000.5,"initialMargin":null,"maintenanceMargin":null,)"
         R"("netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,)"
         R"("dayClosedPl":null,"dayNetPl":null,"dayOpenPl":-12.0})"},
        {"OrderLeg empty", text(OrderLeg{}),
         R"({"instrument":null,"positionEffect":null,"price":null,"legRatio":null,"quantity":null,)"
         R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null})"},
        {"Order full (last four not written)", text(full_order),
         R"({"account":"ACC1","orderId":"77","orderCode":"C-1","version":3,"clientOrderId":"cl-9",)"
         R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
         R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPEN",)"
         R"("price":101.5,"legRatio":1.0,"quantity":10.0,"filledQuantity":0.0,"remainingQuantity":10.0,)"
         R"("averagePrice":null}],"issueTime":"2024-01-02T03:04:05Z","transactionTime":"2024-01-02T03:04:06Z",)"
         R"("orderChainId":"chain-1","quantity":10.0,"limitPrice":101.5,"averagePrice":null,"filledQuantity":0.0,)"
         R"("remainingQuantity":10.0,"rejectReason":null,"timeInForce":"DAY"})"},
        {"PositionKey", text(PositionKey{"3001", std::nullopt}), R"({"instrumentId":"3001","positionCode":null})"},
        {"Position (NaN and inf as null, any value kept)", text(pos),
         R"({"uid":"u1","accountId":"ACC1","positionKey":{"instrumentId":"3001","positionCode":"AAPL"},)"
         R"("quantity":null,"cost":-1500.25,"costBasis":null,"openCost":12.0,"marginRate":0.25,)"
         R"("time":1700000000000,"modifiedTime":-1,"userLogin":"me","takeProfit":{"a":2,"z":1},)"
         R"("stopLoss":null,"symbol":"AAPL"})"},
        {"Position empty", text(Position{}),
         R"({"uid":null,"accountId":null,"positionKey":null,"quantity":null,"cost":null,"costBasis":null,)"
         R"("openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,)"
         R"("takeProfit":null,"stopLoss":null,"symbol":null})"},
        {"Instrument", text(ins),
         R"({"id":"3001","symbol":"AAPL","description":"Apple \"Inc\"","type":"STOCK","subtype":"COMMON",)"
         R"("currency":"USD","currencyPrecision":2,"precision":4,"pipsSize":0.01,"quantityIncrement":1.0,)"
         R"("quantityPrecision":0,"priceIncrement":0.0001,"lotSize":100.0,"multiplier":1.0,"open":true,)"
         R"("tradingHours":"09:30-16:00","additionalFields":{"a":"1","b":"2"}})"},
        {"PriceQuote", text(PriceQuote{"MSFT", 1.5, std::nullopt, kInf, 1700000000123, 42}),
         R"({"symbol":"MSFT","bid":1.5,"ask":null,"last":null,"timestamp":1700000000123,"volume":42})"},
        {"ShortLocateQuote", text(ShortLocateQuote{400, 0.015, 6.0, "2024-01-02T03:09:05Z"}),
         R"({"availableQuantity":400,"ratePerShare":0.015,"totalCost":6.0,"expiresAt":"2024-01-02T03:09:05Z"})"},
        {"ShortLocateRequest without quote", text(slr),
         R"({"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"QUOTED",)"
         R"("quote":null,"createdAt":"2024-01-02T03:04:05Z"})"},
        {"ShortLocateRequest with quote", text(slr_quoted),
         R"({"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"ACCEPTED",)"
         R"("quote":{"availableQuantity":400,"ratePerShare":0.015,"totalCost":6.0,"expiresAt":"2024-01-02T03:09:05Z"},)"
         R"("createdAt":"2024-01-02T03:04:05Z"})"},
        {"ShortLocateStatus list",
         text(std::vector<ShortLocateStatus>{ShortLocateStatus::Pending, ShortLocateStatus::Quoted,
                                             ShortLocateStatus::Accepted, ShortLocateStatus::Declined,
                                             ShortLocateStatus::Expired, ShortLocateStatus::Failed}),
         R"(["PENDING","QUOTED","ACCEPTED","DECLINED","EXPIRED","FAILED"])"},
    };
}

// Compares text and not parsed JSON, because parsing would hide a change in key order, spacing or
// number form such as 12 against 12.0. The case name in the message tells which record differs.
TEST(RecordWriters, GoldenJsonInDeclarationOrder) {
    for (const auto& c : golden_cases()) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordWriters, ValueFormKeepsOrderAndConvertsToSortedJson) {
    nlohmann::ordered_json j = PositionKey{"1", "P"};
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.begin().key(), "instrumentId");
    // The quote is declared as symbol, bid, ask, last, timestamp, volume. The sorted form must
    // list ask first and symbol fourth, with the values still attached to their own keys: ask
    // stays 2.0 and bid 1.0.
    nlohmann::json sorted = core::json_write::sorted(nlohmann::ordered_json(PriceQuote{"X", 1, 2, 3, 4, 5}));
    EXPECT_EQ(sorted.dump(), R"({"ask":2.0,"bid":1.0,"last":3.0,"symbol":"X","timestamp":4,"volume":5})");
}

TEST(RecordWriters, InvalidUtf8IsReplacedNotThrown) {
    // A lone 0xFF byte can't occur in UTF-8. The writer must put the replacement character U+FFFD
    // in its place, which is the three bytes EF BF BD looked for below, and keep the text before
    // it. The JSON library's default on such input is to throw.
    Account a{"bad\xff", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_NO_THROW({ EXPECT_NE(text(a).find("bad\xEF\xBF\xBD"), std::string::npos); });
}

// ---------------------------------------------------------------- the text writer against the tree

// What the tree form gives for a value: the reference the direct writer must match to the byte.
template <class T>
std::string tree_text(const T& v) {
    // The first argument, -1, asks for compact output, which makes the indent character
    // irrelevant. false leaves non-ASCII characters unescaped, and replace swaps invalid UTF-8 for
    // U+FFFD instead of throwing. The direct writer has to follow these same choices, so changing
    // one here changes what the tests below demand of it.
    return core::json_write::value(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(TextWriter, StringsMatchTheTreeByteForByte) {
    // Every string of one and two bytes, then random strings drawn from the bytes where escaping
    // and UTF-8 checking decide: controls, quote, backslash, DEL, continuation bytes, the lead bytes
    // at the edges of overlong, surrogate and out-of-range forms, and bytes never valid.
    std::size_t checked = 0;
    for (int a = 0; a < 256; ++a) {
        // Built by count and character, not from a C string, so that byte 0 gives a string of
        // length one instead of an empty one. The cast is needed because plain char may be signed.
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(text(one), tree_text(one)) << "byte " << a;
        for (int b = 0; b < 256; ++b) {
            // The braces make a string of exactly these two bytes, zeros included. Pairs matter
            // because a lead byte may be followed by a valid continuation, by another lead byte or
            // by plain text, and each needs a different decision.
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(text(two), tree_text(two)) << "bytes " << a << " " << b;
            ++checked;
        }
    }
    // The elements are single bytes, so sizeof pool is also their number and can serve as the
    // modulus below. With a wider element type the index would run past the end.
    const unsigned char pool[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, ' ',  '"',  '\\', '/',  'a',
                                  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
                                  0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    // The seed is fixed, so a failing string turns up again on the next run. The generator's
    // output is defined by the C++ standard, and using % in place of a library distribution keeps
    // the strings the same across platforms.
    std::mt19937 rng(45);
    for (int n = 0; n < 200'000; ++n) {
        // Lengths run from 0 to 8, so the empty string is drawn too, and there is room for a
        // four-byte character that is whole, cut short or followed by other bytes.
        std::string s(rng() % 9, '\0');
        for (auto& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
        ASSERT_EQ(text(s), tree_text(s)) << testing::PrintToString(s);
        ++checked;
    }
    // Whole characters of every length, in and between runs of plain text.
    const std::string mixed = "Ä€𝄞\u00e9 \"q\" \\ \t\n\r\b\f \x01\x7f \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 end";
    // Besides whole characters the text holds three broken ones: ED A0 80 encodes a surrogate, F4
    // 90 80 80 lies just above U+10FFFF, and E2 82 lacks its third byte and is followed by a
    // space. The number of replacement characters for each must agree with the tree, not just the
    // fact that something was replaced.
    EXPECT_EQ(text(mixed), tree_text(mixed));
    // Guards against loops that were cut down. The pairs give 256 * 256 = 65,536 and the random
    // strings 200,000, together 265,536. The single-byte strings are not counted.
    EXPECT_GT(checked, 265'000u);
}

TEST(TextWriter, NumbersMatchTheTreeByteForByte) {
    // Values where number printing tends to go wrong: signed zero, fractions with no exact binary
    // form, sizes around the change to exponent form, the smallest subnormal 5e-324, the smallest
    // normal and the largest finite double, and the values that have no JSON number at all.
    const double table[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            1.0 / 3,
                            100.0,
                            1e15,
                            1e16,
                            1e17,
                            1e21,
                            1e22,
                            1.5e-7,
                            1e-5,
                            0.0001,
                            123456789012345678.0,
                            5e-324,
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(),
                            kNaN,
                            -kNaN,
                            kInf,
                            -kInf};
    for (const double d : table) EXPECT_EQ(text(d), tree_text(d)) << d;
    std::mt19937_64 rng(45);
    for (int n = 0; n < 200'000; ++n) {
        // Random bit patterns spread over all exponents, where random values from a range would
        // cluster near its top. About one in 2,048 has the exponent bits all set, which means NaN
        // or infinity, so roughly a hundred of the 200,000 draws test the null path as well.
        const std::uint64_t bits = rng();
        double d;
        // Copying the bytes is the defined way to view an integer as a double; reading it through
        // a cast pointer would break the aliasing rules.
        std::memcpy(&d, &bits, sizeof d);
        // The message gives the bits and not the double, since a printed double may be rounded and
        // NaN would not show which pattern failed.
        ASSERT_EQ(text(d), tree_text(d)) << bits;
    }
    // The minimum is the hard one: its magnitude, 9223372036854775808, is one more than the type
    // can hold, so a writer that simply negates the value would overflow.
    for (const std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(text(i), tree_text(i));
    EXPECT_EQ(text(std::numeric_limits<std::int32_t>::min()), tree_text(std::numeric_limits<std::int32_t>::min()));
    // 18446744073709551615 does not fit a signed 64-bit integer. A writer that passed it through
    // one would print -1.
    EXPECT_EQ(text(std::numeric_limits<std::uint64_t>::max()), tree_text(std::numeric_limits<std::uint64_t>::max()));
}

TEST(TextWriter, ContainersAndEmbeddedValuesMatchTheTree) {
    const std::vector<std::optional<double>> numbers{1.5, std::nullopt, kNaN};
    // Map keys need the same treatment as string values: one is empty, one holds a quote and a
    // newline, and one is an invalid byte. The value \xc3 is a lead byte with nothing after it.
    const std::map<std::string, std::vector<std::string>> keyed{{"", {}}, {"k\"\n", {"a", ""}}, {"\xff", {"\xc3"}}};
    const Json embedded = Json::parse(R"({"z":[1,2.5,null,{"b":true,"a":"x\u0001"}],"a":{}})");
    const std::optional<std::vector<Account>> none;
    EXPECT_EQ(text(numbers), tree_text(numbers));
    EXPECT_EQ(text(keyed), tree_text(keyed));
    EXPECT_EQ(text(embedded), tree_text(embedded));
    // An absent list is null, while the empty list below is []. The two must stay distinct in the
    // text.
    EXPECT_EQ(text(none), "null");
    EXPECT_EQ(text(std::vector<Account>{}), "[]");
    EXPECT_EQ(text(std::map<std::string, int>{}), "{}");
    // Text appended after what the string already holds.
    std::string out = "prefix:";
    // The writer appends to the string it is given and does not clear it, so several pieces can be
    // written into one buffer.
    core::json_write::Writer(out).value(std::vector<int>{1, 2});
    EXPECT_EQ(out, "prefix:[1,2]");
}

// ---------------------------------------------------------------- readers: edge cases

TEST(RecordReaders, OrderWithOnlyOrderIdNumber) {
    auto o = from_text<Order>(R"({"orderId": 12345})");
    ASSERT_TRUE(o) << o.error();
    Order want;
    want.order_id = "12345";
    EXPECT_EQ(*o, want);
    const auto written = nlohmann::ordered_json(*o);
    // Unset fields are still written, as null, so the object has its full 24 keys although one was
    // read. An added field that is written has to raise this number; one that is kept but not
    // written must leave it alone.
    EXPECT_EQ(written.size(), 24u);
    for (const auto& [key, value] : written.items()) {
        if (key == "orderId") EXPECT_EQ(value, "12345");
        else EXPECT_TRUE(value.is_null()) << key;
    }
}

// An order's quantity is tolerant: anything but a JSON number reads as empty, even the string
// "12", and the rest of the record survives. This is a property of the field and not of numbers in
// general: the same string in a position's quantity fails the read, as the strict cases below
// show.
TEST(RecordReaders, NanTolerantQuantityOfOrder) {
    struct Case {
        std::string json;
        std::optional<double> quantity;
    };
    const std::vector<Case> cases = {
        {R"({"quantity":"NaN"})", std::nullopt}, {R"({"quantity":"12"})", std::nullopt},
        {R"({"quantity":12})", 12.0},            {R"({"quantity":-2.5})", -2.5},
        {R"({"quantity":null})", std::nullopt},  {R"({"quantity":true})", std::nullopt},
        {R"({"quantity":[1]})", std::nullopt},   {R"({"quantity":{"a":1}})", std::nullopt},
        {R"({"quantity":18446744073709551615})", 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        auto o = from_text<Order>(c.json);
        ASSERT_TRUE(o) << c.json << ": " << o.error();
        EXPECT_EQ(o->quantity, c.quantity) << c.json;
    }
}

// An id field takes any JSON kind and keeps it as text. A string is taken as it is, null means
// empty, and everything else becomes its compact JSON text. So 3.0 stays "3.0" and does not turn
// into "3", and an object comes out with its keys sorted.
TEST(RecordReaders, IdTextFields) {
    struct Case {
        std::string json;
        std::optional<std::string> chain;
    };
    const std::vector<Case> cases = {
        {R"({"orderChainId":1.5})", "1.5"},  {R"({"orderChainId":true})", "true"},
        {R"({"orderChainId":"x"})", "x"},    {R"({"orderChainId":-42})", "-42"},
        {R"({"orderChainId":3.0})", "3.0"},  {R"({"orderChainId":null})", std::nullopt},
        {R"({"orderChainId":[1,"a"]})", R"([1,"a"])"}, {R"({"orderChainId":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
    };
    for (const auto& c : cases) {
        auto o = from_text<Order>(c.json);
        ASSERT_TRUE(o) << c.json << ": " << o.error();
        EXPECT_EQ(o->order_chain_id, c.chain) << c.json;
    }
    auto p = from_text<PositionKey>(R"({"instrumentId": 3001, "positionCode": "P"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->instrument_id, "3001");
    auto i = from_text<Instrument>(R"({"id": 7})");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->id, "7");
    // An id read as a number comes back out as a string.
    EXPECT_EQ(text(*i).substr(0, 10), R"({"id":"7",)");
}

TEST(RecordReaders, OrderKeepsUnwrittenFields) {
    auto o = from_text<Order>(R"({"createdTime": 5, "modifiedTime": 6, "lastFillTime": 7, "instruments": [{"a": 1}]})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->created_time, 5);
    EXPECT_EQ(o->modified_time, 6);
    EXPECT_EQ(o->last_fill_time, 7);
    EXPECT_EQ(o->instruments, Json::parse(R"([{"a":1}])"));
    const auto written = text(*o);
    // The search is for bare names, so a key with a null value would be found too. The written
    // text does contain "instrument", but that lacks the final s and so does not match
    // "instruments".
    for (const char* key : {"createdTime", "modifiedTime", "lastFillTime", "instruments"}) {
        EXPECT_EQ(written.find(key), std::string::npos) << key;
    }
}

// The inputs must already be in the writer's own form, or text equality could not hold: keys in
// declaration order, floating-point fields with a decimal part such as 2.0, empty fields spelled
// out as null, and no spaces.
TEST(RecordReaders, FullRecordsReadAndRoundTrip) {
    const std::string order_text =
        R"({"account":"A","orderId":"9","orderCode":"c","version":2,"clientOrderId":"x","actionCode":"NEW",)"
        R"("legCount":1,"type":"MARKET","instrument":"AAPL","status":"FILLED","finalStatus":true,"side":"SELL",)"
        R"("tif":"GTC","legs":[{"instrument":"AAPL","positionEffect":"CLOSE","price":1.5,"legRatio":1.0,)"
        R"("quantity":2.0,"filledQuantity":2.0,"remainingQuantity":0.0,"averagePrice":1.5}],"issueTime":"t1",)"
        R"("transactionTime":"t2","orderChainId":"ch","quantity":2.0,"limitPrice":null,"averagePrice":1.5,)"
        R"("filledQuantity":2.0,"remainingQuantity":0.0,"rejectReason":"r","timeInForce":"GTC"})";
    auto o = from_text<Order>(order_text);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(text(*o), order_text);

    const std::string pos_text =
        R"({"uid":"u","accountId":"A","positionKey":{"instrumentId":"1","positionCode":"pc"},"quantity":-3.0,)"
        R"("cost":1.0,"costBasis":2.0,"openCost":3.0,"marginRate":0.5,"time":10,"modifiedTime":11,)"
        R"("userLogin":"me","takeProfit":{"price":1.0},"stopLoss":[1,2],"symbol":"S"})";
    // takeProfit and stopLoss accept any JSON value and keep its number kinds: 1.0 stays a float
    // and the list [1,2] stays integers. Neither is converted on the way through.
    auto p = from_text<Position>(pos_text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(text(*p), pos_text);

    const std::string ins_text =
        R"({"id":"1","symbol":"S","description":"d","type":"STOCK","subtype":"s","currency":"USD",)"
        R"("currencyPrecision":2,"precision":2,"pipsSize":0.01,"quantityIncrement":1.0,"quantityPrecision":0,)"
        R"("priceIncrement":0.01,"lotSize":1.0,"multiplier":1.0,"open":false,"tradingHours":"h",)"
        R"("additionalFields":{"a":"1"}})";
    auto i = from_text<Instrument>(ins_text);
    ASSERT_TRUE(i) << i.error();
    EXPECT_EQ(text(*i), ins_text);

    const std::string m_text =
        R"({"availableFunds":1.0,"openPl":2.0,"equity":3.0,"initialMargin":4.0,"maintenanceMargin":5.0,)"
        R"("netLiquidation":6.0,"cashWithoutLoan":7.0,"stockBuyingPower":8.0,"settledFunds":9.0,)"
        R"("dayClosedPl":10.0,"dayNetPl":11.0,"dayOpenPl":12.0})";
    auto m = from_text<AccountMetrics>(m_text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(text(*m), m_text);
}

TEST(RecordReaders, NumberKindAcceptsIntegersAndUnknownKeysAreSkipped) {
    auto p = from_text<Position>(R"({"quantity": 12, "cost": 18446744073709551615, "extra": {"x": [1, "y"]},)"
                                 R"( "positionKey": {"other": 1}})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->quantity, 12.0);
    // The integer 2^64 - 1 is beyond the exact range of a double. The literal on the right rounds
    // in the same way, to 2^64, so the two compare equal.
    EXPECT_EQ(p->cost, 18446744073709551615.0);
    // The key object holds just an unknown field, yet the result is a present PositionKey with
    // empty members. An empty optional would not equal PositionKey{}, so this also checks
    // presence.
    EXPECT_EQ(p->position_key, PositionKey{});
    // An unknown key is skipped whatever its value: "NaN" passes here, while the same string under
    // equity is an error. A null under a known key reads as empty.
    auto m = from_text<AccountMetrics>(R"({"equity": null, "unknown": "NaN"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, AccountMetrics{});
    auto i = from_text<Instrument>(R"({"additionalFields": {"a": "1"}})");
    ASSERT_TRUE(i) << i.error();
    EXPECT_EQ(i->additional_fields, (std::map<std::string, std::string>{{"a", "1"}}));
}

// ---------------------------------------------------------------- readers: strict kinds

struct StrictCase {
    std::string record;  // which reader
    std::string json;    // one record object
    // Looked for in the list's error, so a path given here starts at $[1], the place of the bad
    // record in the list.
    std::string error;   // a part of the error text
};

// Reads `text` as one record and as a list of that record (the bad one second).
std::pair<std::optional<std::string>, std::optional<std::string>> read_one_and_list(const std::string& record,
                                                                                  const std::string& text) {
    // Turns a result into its error text, or nothing when the read succeeded. It is generic
    // because the result type differs from record to record.
    auto as_error = [](const auto& r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error();
    };
    // The empty object reads as a valid record with nothing set, so the error must come from index
    // 1. This shows that one bad record fails the whole list and that its index gets into the
    // path.
    const std::string list = "[{}, " + text + "]";
    // The record type is a template argument, so the name has to be matched to it by hand. A new
    // record in the strict table needs a branch here.
    if (record == "Order") return {as_error(from_text<Order>(text)), as_error(from_text<std::vector<Order>>(list))};
    if (record == "OrderLeg")
        return {as_error(from_text<OrderLeg>(text)), as_error(from_text<std::vector<OrderLeg>>(list))};
    if (record == "Position")
        return {as_error(from_text<Position>(text)), as_error(from_text<std::vector<Position>>(list))};
    if (record == "PositionKey")
        return {as_error(from_text<PositionKey>(text)), as_error(from_text<std::vector<PositionKey>>(list))};
    if (record == "Instrument")
        return {as_error(from_text<Instrument>(text)), as_error(from_text<std::vector<Instrument>>(list))};
    if (record == "AccountMetrics")
        return {as_error(from_text<AccountMetrics>(text)), as_error(from_text<std::vector<AccountMetrics>>(list))};
    // Marks the test as failed and returns two empty results; the caller then stops at its first
    // check, so a mistyped record name can't pass as a case.
    ADD_FAILURE() << "unknown record " << record;
    return {};
}

TEST(RecordReaders, WrongKindFailsTheRecordAndItsList) {
    // Strict fields convert nothing. An integer field refuses 5.0 as well as 5.5, and 1e3 because
    // it parses as the float 1000.0. Range cases sit one step outside: 2147483648 for 32 bits,
    // 9223372036854775808 for 64. The error path follows the nesting, so a bad leg in the second
    // order gives $[1].legs[0].instrument. In the PositionKey case the repeated key also has a
    // wrong kind, and the duplicate is what gets reported.
    const std::vector<StrictCase> cases = {
        {"Position", R"({"quantity": "12"})", R"(invalid type: string "12", expected number at $)"},
        {"AccountMetrics", R"({"equity": "NaN"})", R"(invalid type: string "NaN", expected number)"},
        {"Order", R"({"version": 5.5})", "invalid type: floating-point number 5.5, expected integer"},
        {"Order", R"({"version": 5.0})", "invalid type: floating-point number 5.0, expected integer"},
        {"Order", R"({"legCount": 1e3})", "invalid type: floating-point number 1000.0, expected integer"},
        {"Order", R"({"version": "5"})", "expected integer"},
        {"Order", R"({"version": 9223372036854775808})", "invalid value: integer 9223372036854775808 out of range"},
        {"Order", R"({"createdTime": true})", "invalid type: boolean true, expected integer"},
        {"Order", R"({"account": 5})", "invalid type: integer 5, expected text"},
        {"Order", R"({"finalStatus": "true"})", "expected flag"},
        {"Order", R"({"finalStatus": 1})", "expected flag"},
        {"Order", R"({"legs": {}})", "invalid type: object, expected list"},
        {"Order", R"({"legs": [{"instrument": 1}]})", "expected text (string) at $[1].legs[0].instrument"},
        {"Order", R"({"legs": [5]})", "invalid type: integer 5, expected OrderLeg (object)"},
        {"OrderLeg", R"({"positionEffect": false})", "expected text"},
        {"Position", R"({"positionKey": "k"})", "expected PositionKey (object)"},
        {"Position", R"({"positionKey": {"positionCode": 1}})", "at $[1].positionKey.positionCode"},
        {"Position", R"({"time": 1.5})", "expected integer"},
        {"Position", R"({"symbol": ["AAPL"]})", "invalid type: array, expected text"},
        {"PositionKey", R"({"positionCode": null, "instrumentId": null, "x": 1, "positionCode": 2})",
         "duplicate field"},
        {"Instrument", R"({"additionalFields": {"a": 1}})", R"(expected text (string) at $[1].additionalFields.a)"},
        {"Instrument", R"({"additionalFields": ["a"]})", "expected map"},
        {"Instrument", R"({"precision": 2147483648})", "out of range, expected small integer (32-bit)"},
        {"Instrument", R"({"currencyPrecision": -2147483649})", "out of range, expected small integer"},
        {"Instrument", R"({"quantityPrecision": 2.0})", "expected small integer"},
        {"Instrument", R"({"open": "yes"})", "expected flag"},
        {"Instrument", R"({"lotSize": "100"})", "expected number"},
        {"AccountMetrics", R"([])", "invalid type: array, expected AccountMetrics (object)"},
    };
    for (const auto& c : cases) {
        auto [one, list] = read_one_and_list(c.record, c.json);
        ASSERT_TRUE(one.has_value()) << c.record << " " << c.json << " read without error";
        ASSERT_TRUE(list.has_value()) << c.record << " list with " << c.json << " read without error";
        // The text is compared for the list alone, as the single record's path has no [1]. For the
        // single read it is enough that there is an error.
        EXPECT_NE(list->find(c.error), std::string::npos) << c.json << "\n  got: " << *list;
    }
}

// The other side of the range cases above: the exact limits must be accepted. Together they catch
// a bound that is off by one in either direction, for 32-bit and 64-bit fields.
TEST(RecordReaders, SmallIntegerBounds) {
    auto lo = from_text<Instrument>(R"({"precision": -2147483648, "currencyPrecision": 2147483647})");
    ASSERT_TRUE(lo) << lo.error();
    EXPECT_EQ(lo->precision, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(lo->currency_precision, std::numeric_limits<std::int32_t>::max());
    auto hi = from_text<Order>(R"({"version": 9223372036854775807, "legCount": -9223372036854775808})");
    ASSERT_TRUE(hi) << hi.error();
    EXPECT_EQ(hi->version, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(hi->leg_count, std::numeric_limits<std::int64_t>::min());
}

TEST(RecordReaders, DuplicateTableKeysFailOnlyInText) {
    // Text: a key of the table given twice is an error, at any depth where a record is read.
    for (const std::string t : {R"({"orderId": 1, "orderId": 2})", R"({"legs": [{}, {"price": 1, "price": 2}]})",
                                R"({"status": "A", "side": "B", "status": "A"})"}) {
        // The third sample repeats a key with an equal value and another key in between. It fails
        // as well, so neither the values nor their being adjacent matters.
        auto o = from_text<Order>(t);
        ASSERT_FALSE(o) << t;
        EXPECT_NE(o.error().find("duplicate field"), std::string::npos) << o.error();
    }
    auto o = from_text<Order>(R"({"legs": [{}, {"price": 1, "price": 2}]})");
    // The path names the object that holds the repeated key, here the second leg at $.legs[1], and
    // the field name stands apart in the message.
    EXPECT_NE(o.error().find(R"(duplicate field "price" in OrderLeg at $.legs[1])"), std::string::npos) << o.error();
    // Keys outside the table, and keys of a text map or an any value, may repeat: the last counts.
    for (const std::string t : {R"({"zz": 1, "zz": 2, "orderId": 3})", R"({"instruments": {"a": 1, "a": 2}})"}) {
        EXPECT_TRUE(from_text<Order>(t)) << t;
    }
    auto i = from_text<Instrument>(R"({"additionalFields": {"a": "1", "a": "2"}})");
    ASSERT_TRUE(i) << i.error();
    EXPECT_EQ(i->additional_fields->at("a"), "2");
    // A parsed value holds each key once, with its last value.
    auto v = from_value<Order>(Json::parse(R"({"orderId": 1, "orderId": 2})"));
    ASSERT_TRUE(v) << v.error();
    // Parsing has already dropped the 1 before the reader sees the value, so no duplicate is left
    // to report. A caller that wants repeated keys refused has to read from text.
    EXPECT_EQ(v->order_id, "2");
}

TEST(RecordReaders, SyntaxErrorsAreErrorsNotExceptions) {
    for (const std::string t : {"", "{", R"({"orderId": })", "[1,]", R"({"a":1} x)", "\xff"}) {
        auto o = from_text<Order>(t);
        ASSERT_FALSE(o) << t;
        // rfind with position 0 can match only at the start, so this is a prefix test. The samples
        // cover empty input, input cut off, a missing value, a trailing comma, text after a
        // complete value and an invalid byte; each must come back as an error result and not
        // escape as the parser's exception.
        EXPECT_EQ(o.error().rfind("JSON syntax error: ", 0), 0u) << o.error();
    }
}

// ---------------------------------------------------------------- converters

TEST(Converters, NanAsNoneReading) {
    struct Case {
        // A null pointer stands for a key that is not in the object, which differs from a pointer
        // to a JSON null. Both must read as empty.
        const Json* value;
        std::optional<double> want;
    };
    // These need names because the table stores their addresses; they must outlive the loop that
    // reads through them. str_num holds the string "12", which is not converted to a number.
    const Json null_v, str_nan("NaN"), str_num("12"), int_v(-7), uint_v(18446744073709551615ull), flt(2.5),
        t(true), f(false), arr = Json::array({1}), obj = Json::object();
    const std::vector<Case> cases = {
        {nullptr, std::nullopt}, {&null_v, std::nullopt}, {&str_nan, std::nullopt}, {&str_num, std::nullopt},
        {&int_v, -7.0},          {&uint_v, 18446744073709551615.0}, {&flt, 2.5},  {&t, std::nullopt},
        {&f, std::nullopt},      {&arr, std::nullopt},     {&obj, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nan_as_none::read(c.value), c.want) << (c.value ? c.value->dump() : "absent");
    }
}

TEST(Converters, NanAsNoneWriting) {
    EXPECT_EQ(nan_as_none::write(1.5).dump(), "1.5");
    EXPECT_EQ(nan_as_none::write(3.0).dump(), "3.0");
    EXPECT_EQ(nan_as_none::write(std::nullopt).dump(), "null");
    EXPECT_EQ(nan_as_none::write(kNaN).dump(), "null");
    // Infinity of either sign becomes null along with NaN, so the converter covers every value
    // JSON can't express and not just the one in its name.
    EXPECT_EQ(nan_as_none::write(-kInf).dump(), "null");
}

TEST(Converters, StringOrNumberReading) {
    struct Case {
        std::string json;  // "absent" for no value
        std::optional<std::string> want;
    };
    // Integers keep their exact digits over the signed and unsigned 64-bit ranges. Floats are
    // printed in the shortest digits that read back the same, with .0 kept on whole values: 1e3
    // gives "1000.0" and -0.0 keeps its sign. Large and small sizes use an exponent without a plus
    // sign, so 123456789012345680000.0 gives "1.2345678901234568e20", while 0.00001 is still
    // written out.
    const std::vector<Case> cases = {
        {"absent", std::nullopt},
        {"null", std::nullopt},
        {R"("abc")", "abc"},
        {R"("")", ""},
        {"12345", "12345"},
        {"-12", "-12"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"3.0", "3.0"},
        {"1.5", "1.5"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"1e3", "1000.0"},
        {"1e21", "1e21"},
        {"1.5e300", "1.5e300"},
        {"0.00001", "0.00001"},
        {"1.5e-7", "1.5e-7"},
        {"123456789012345680000.0", "1.2345678901234568e20"},
        {"true", "true"},
        {"false", "false"},
        {R"([1,"a",null])", R"([1,"a",null])"},
        {R"({"b":1,"a":{"c":[]}})", R"({"a":{"c":[]},"b":1})"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> got;
        // The word "absent" is a marker and not JSON: parsing it would throw, so it has to be
        // caught first and passed on as a null pointer.
        if (c.json == "absent") got = string_or_number::read(nullptr);
        else got = string_or_number::read(Json::parse(c.json));
        EXPECT_EQ(got, c.want) << c.json;
    }
}

TEST(Converters, StringOrNumberWriting) {
    // Text made of digits stays a quoted string when written, so an id that came in as the number
    // 12 goes out as "12".
    EXPECT_EQ(string_or_number::write(std::string("12")).dump(), R"("12")");
    EXPECT_EQ(string_or_number::write(std::nullopt).dump(), "null");
}

// The result is in whole seconds, and input that can't be converted gives an empty string instead
// of an error. Callers have to treat empty text as "no time".
TEST(Converters, EpochMsToIso) {
    struct Case {
        std::int64_t ms;
        std::string want;
    };
    // Milliseconds after 1970 are cut off: 1700000000123 ends in :20Z. Before 1970 only whole
    // seconds convert, so -1000 works while -1, -999 and -1001 give "". Years 0000 to 9999 have
    // four digits and no sign; others carry one, as in +10000 and -0001. The last four dated rows
    // pin both ends of the range: one second past either end gives "".
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {1000, "1970-01-01T00:00:01Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1, ""},
        {-999, ""},
        {-1001, ""},
        {-86400000, "1969-12-31T00:00:00Z"},
        {1700000000123, "2023-11-14T22:13:20Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {253402300799000, "9999-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {-62135596800000, "0001-01-01T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219201000, "-0001-12-31T23:59:59Z"},
        {8210298412799000, "+262143-12-31T23:59:59Z"},
        {8210298412800000, ""},
        {-8334632851200000, "-262144-01-01T00:00:00Z"},
        {-8334632851201000, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_iso(c.ms), c.want) << c.ms;
}

// ---------------------------------------------------------------- debug form

TEST(RecordDebug, NamesTheRecordAndEveryField) {
    ShortLocateRequest r;
    r.id = "L\"1";
    r.status = ShortLocateStatus::Expired;
    // The debug form uses the C++ member names and not the JSON keys: requested_quantity, and
    // Expired where the JSON has EXPIRED. Required fields print bare, so an unset string shows as
    // "", while optional ones are wrapped as Some(...) or None. Quotes inside strings are escaped.
    EXPECT_EQ(debug_string(r),
              R"(ShortLocateRequest { id: "L\"1", symbol: "", requested_quantity: 0, destination: "", )"
              R"(status: Expired, quote: None, created_at: "" })");
    PositionKey k{"1", std::nullopt};
    EXPECT_EQ(debug_string(k), R"(PositionKey { instrument_id: Some("1"), position_code: None })");
    Position p;
    p.take_profit = Json{{"a", 1}};
    p.quantity = 1.5;
    // Only two parts are searched for, which leaves the other position fields free to change. The
    // embedded JSON appears as compact text inside Some(...), without being quoted as a string.
    const auto s = debug_string(p);
    EXPECT_NE(s.find(R"(take_profit: Some({"a":1}))"), std::string::npos) << s;
    EXPECT_NE(s.find("quantity: Some(1.5)"), std::string::npos) << s;
    // A record with nothing set must still list each field as None, so the output shows which
    // fields exist.
    EXPECT_EQ(debug_string(SymbolSuggest{}),
              "SymbolSuggest { id: None, symbol: None, description: None, instrument_type: None, exchange: None, "
              "tick_size: None }");
}

}  // namespace
