// DXtrade wire records: strict kinds, defaults, required keys, the positional array form and the
// converters.
#include "core/dxtrade/types.hpp"
#include "core/json_write.hpp"

#include "dx_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

// Expected records are written with designated initializers naming only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace core::dxtrade::types;
using dxtest::check_reads;
using dxtest::ReadCase;
namespace jr = core::json_read;

// The id is the only key an account must have, and a null id counts as present. Unknown keys such
// as "x" are skipped, while a known key of the wrong kind fails the record. Errors inside a list
// name the element by its index.
TEST(DxWireRecords, AccountsAndTheirIds) {
    check_reads<DxTradeAccount>({
        {R"({"id":12345,"accountCode":"A1","paperMoney":true,"x":[{}]})",
         DxTradeAccount{.id = 12345, .account_code = "A1", .paper_money = true}},
        {R"({"id":null})", DxTradeAccount{.id = nullptr}},
        {R"({"accountCode":"A1"})", std::nullopt, R"(missing field "id")"},
        {R"({"id":"x","paperMoney":"true"})", std::nullopt, "expected flag"},
        {R"({"id":"x","tradeAssetTypes":["STOCK",1]})", std::nullopt, "$.tradeAssetTypes[1]"},
    });
    // A list may be left out, which reads as empty, but may not be null. The optional current
    // account accepts null. One bad account inside either field fails the whole body.
    check_reads<AccountsBody>({
        {"{}", AccountsBody{}},
        {R"({"currentAccount":null,"availableAccounts":[{"id":1},{"id":"b"}]})",
         AccountsBody{.current_account = std::nullopt, .available_accounts = {{.id = 1}, {.id = "b"}}}},
        {R"({"availableAccounts":null})", std::nullopt, "invalid type: null, expected list"},
        {R"({"availableAccounts":[{"id":1},{}]})", std::nullopt, R"(missing field "id")"},
        {R"({"currentAccount":{}})", std::nullopt, R"(missing field "id")"},
    });

    struct IdCase {
        Json id;
        std::string want;
    };
    // Null becomes the empty text, a string loses its quotes and any other kind keeps its compact
    // JSON form, so even an array id gives a usable text.
    for (const auto& c : std::vector<IdCase>{{nullptr, ""}, {12345, "12345"}, {"ACC-1", "ACC-1"}, {-3, "-3"},
                                             {1.5, "1.5"}, {Json::array({1, 2}), "[1,2]"}}) {
        // The id is copied from the table row, so moving the record away on the next line leaves
        // the row intact for the failure message.
        DxTradeAccount w{.id = c.id, .account_code = "C", .paper_money = false, .currency = "USD"};
        auto a = std::move(w).into_normalized();
        EXPECT_EQ(a.id, c.want);
        EXPECT_EQ(a.account_code, "C");
        EXPECT_EQ(a.paper_money, false);
        // Cash type was never set above, and it stays unset instead of turning into an empty text.
        EXPECT_EQ(a.cash_type, std::nullopt);
        EXPECT_EQ(a.currency, "USD");
    }
}

TEST(DxWireRecords, LadderDefaultsRequiredKeysAndIntegers) {
    // Both parts of the book symbol are required, and so is the symbol itself; bids and asks may
    // be absent. In the last case the bids are valid, nested market makers included, so the error
    // can only come from the null asks, as its path shows.
    check_reads<LadderBookWire>({
        {R"({"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"}})",
         LadderBookWire{.order_book_symbol = {"AAPL", "ORDER"}}},
        {R"({"orderBookSymbol":{"symbol":"AAPL"}})", std::nullopt, R"(missing field "modelFilter")"},
        {R"({"bids":[]})", std::nullopt, R"(missing field "orderBookSymbol")"},
        {R"({"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1.5,"size":100,)"
         R"("marketMakerTOs":[{"exchangeCode":"NSDQ","size":60},{"exchangeCode":"ARCA"}]}],"asks":null})",
         std::nullopt, "invalid type: null, expected list (array) at $.asks"},
    });
    // A price may be written as an integer, but a size must be one in form as well as in value:
    // 100.0 and 1e3 are refused though both are whole. 9223372036854775808 is one past the largest
    // 64-bit value and fails, while its negative is exactly INT64_MIN and fits. A market maker
    // without a size gets 0; a null size is an error.
    check_reads<LadderLevelWire>({
        {R"({"price":10,"size":100})", LadderLevelWire{.price = 10.0, .size = 100}},
        {R"({"price":1.5,"size":100,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":60},{"exchangeCode":"ARCA"}]})",
         LadderLevelWire{.price = 1.5, .size = 100, .market_maker_t_os = {{"NSDQ", 60}, {"ARCA", 0}}}},
        {R"({"price":1.5})", std::nullopt, R"(missing field "size")"},
        {R"({"price":1.5,"size":100.0})", std::nullopt, "floating-point number 100.0, expected integer"},
        {R"({"price":1.5,"size":1e3})", std::nullopt, "expected integer"},
        {R"({"price":1.5,"size":9223372036854775808})", std::nullopt, "invalid value"},
        {R"({"price":1.5,"size":-9223372036854775808})", LadderLevelWire{.price = 1.5, .size = INT64_MIN}},
        {R"({"price":"1.5","size":1})", std::nullopt, "expected number"},
        {R"({"price":1.5,"size":1,"marketMakerTOs":[{"exchangeCode":"X","size":null}]})", std::nullopt,
         "invalid type: null, expected integer"},
    });
}

TEST(DxWireRecords, TimeAndSalePrints) {
    // Size is a floating-point number here, so 2.5 is fine, unlike the whole sizes of a ladder
    // level. Time stays strict, and 1.0 is refused. A null exchange code reads the same as a
    // missing one.
    check_reads<TimeAndSaleEntryWire>({
        {R"({"time":1700000000000,"price":10.5,"size":100,"type":"REGULAR"})",
         TimeAndSaleEntryWire{.time = 1700000000000, .price = 10.5, .size = 100.0, .sale_type = "REGULAR"}},
        {R"({"time":1,"exchangeCode":null,"price":1,"size":2.5})",
         TimeAndSaleEntryWire{.time = 1, .price = 1.0, .size = 2.5}},
        {R"({"price":1,"size":1})", std::nullopt, R"(missing field "time")"},
        {R"({"time":1,"size":1})", std::nullopt, R"(missing field "price")"},
        {R"({"time":1,"price":1})", std::nullopt, R"(missing field "size")"},
        {R"({"time":1.0,"price":1,"size":1})", std::nullopt, "expected integer"},
    });
    // A symbol without prints has an empty list. A single incomplete print fails the entire reply,
    // and the path counts from zero: $[0].list[1] is the second print of the first symbol.
    check_reads<std::vector<TimeAndSaleSymbolWire>>({
        {R"([{"symbol":"A"},{"symbol":"B","list":[{"time":1,"price":2,"size":3}]}])",
         std::vector<TimeAndSaleSymbolWire>{{"A", {}}, {"B", {{.time = 1, .price = 2.0, .size = 3.0}}}}},
        {R"([{"symbol":"A","list":[{"time":1,"price":2,"size":3},{"time":1,"price":2}]}])", std::nullopt,
         "$[0].list[1]"},
    });
}

TEST(DxWireRecords, QuotesTradesAndSummaries) {
    // No key of a quote is required and null means unset, so a record holding only a null bid
    // equals an empty one. The text "NaN" is not accepted for a bid.
    check_reads<QuoteWire>({
        {R"({"symbol":"A","bid":1,"ask":1.5,"markPrice":1.25,"date":17})",
         QuoteWire{.symbol = "A", .bid = 1.0, .ask = 1.5, .mark_price = 1.25, .date = 17}},
        {R"({"bid":null})", QuoteWire{}},
        {R"({"symbol":"A","bid":"NaN"})", std::nullopt, "expected number"},
    });
    check_reads<TradeWire>({
        {R"({"symbol":"A","last":2,"volume":10,"quantity":5,"time":3,"lastDirection":-1})",
         TradeWire{.symbol = "A", .last = 2.0, .volume = 10, .quantity = 5, .time = 3, .last_direction = -1}},
        {R"({"symbol":"A","lastDirection":"UP"})", std::nullopt, "expected integer"},
    });

    // The flag is needed because an empty `want` is also a valid outcome: null and "NaN" read
    // successfully as no value. `error` is looked at only when `fails` is set.
    struct DayHigh {
        std::string json;
        std::optional<double> want;  // NaN stands for "a NaN value"
        std::string error = {};
        bool fails = false;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Only the spellings "NaN" and "nan" mean no value; "NAN" and "-nan" go through number parsing
    // and yield a real NaN. Numbers too large become infinity and those too small become 0:
    // "0.000001e-320" is 1e-326, below the smallest double of about 4.9e-324. Surrounding blanks,
    // hexadecimal and cut-off words are refused, so a plain strtod, which skips leading blanks and
    // reads 0x10, would not pass.
    const std::vector<DayHigh> cases = {
        {"12.5", 12.5},
        {"12", 12.0},
        {"null", std::nullopt},
        {R"("NaN")", std::nullopt},
        {R"("nan")", std::nullopt},
        {R"("NAN")", nan},
        {R"("-nan")", nan},
        {R"("12.5")", 12.5},
        {R"("+12.5")", 12.5},
        {R"("-0.5e2")", -50.0},
        {R"(".5")", 0.5},
        {R"("5.")", 5.0},
        {R"("1E3")", 1000.0},
        {R"("inf")", inf},
        {R"("-Infinity")", -inf},
        {R"("1e400")", inf},
        {R"("-1e400")", -inf},
        {R"("1e-400")", 0.0},
        {R"("0.000001e-320")", 0.0},
        {R"("abc")", std::nullopt, "invalid float literal", true},
        {R"(" 12")", std::nullopt, "invalid float literal", true},
        {R"("12 ")", std::nullopt, "invalid float literal", true},
        {R"("1e")", std::nullopt, "invalid float literal", true},
        {R"(".")", std::nullopt, "invalid float literal", true},
        {R"("+")", std::nullopt, "invalid float literal", true},
        {R"("0x10")", std::nullopt, "invalid float literal", true},
        {R"("infinit")", std::nullopt, "invalid float literal", true},
        {R"("")", std::nullopt, "cannot parse float from empty string", true},
        {"true", std::nullopt, R"(invalid type: boolean true, expected a float or the string "NaN")", true},
        {"[1]", std::nullopt, R"(invalid type: array, expected a float or the string "NaN")", true},
    };
    for (const auto& c : cases) {
        // Each value is spliced in as raw JSON, which is why the string cases carry their own
        // quotes: 12.5 gives {"symbol":"A","dayHigh":12.5}.
        auto s = jr::from_text<SummaryWire>(R"({"symbol":"A","dayHigh":)" + c.json + "}");
        if (c.fails) {
            ASSERT_FALSE(s) << c.json;
            // Only the start is compared, since reading through a record can add the place of the
            // value after the message.
            EXPECT_TRUE(s.error().starts_with(c.error)) << c.json << " -> " << s.error();
            continue;
        }
        ASSERT_TRUE(s) << c.json << " -> " << s.error();
        // NaN never equals itself, so the plain comparison below would fail even for a correct
        // result. It is tested for separately, after making sure that a value is there.
        if (c.want && std::isnan(*c.want)) {
            ASSERT_TRUE(s->day_high) << c.json;
            EXPECT_TRUE(std::isnan(*s->day_high)) << c.json;
        } else {
            EXPECT_EQ(s->day_high, c.want) << c.json;
        }
    }
    // The converter's own message is the whole error text.
    EXPECT_EQ(deserialize_nan_as_none(Json("abc")).error(), "invalid float literal");
    // Only the day prices take strings.
    EXPECT_FALSE(jr::from_text<SummaryWire>(R"({"openInterest":"5"})"));
}

TEST(DxWireRecords, ShortLocateBodies) {
    // Only the order id is required. Whether null is allowed depends on the field: the reject
    // reason takes it and reads as unset, while the account code and the offer price may be left
    // out but not sent as null.
    check_reads<ShortLocateOrderWire>({
        {R"({"orderId":-7})", ShortLocateOrderWire{.order_id = -7}},
        {R"({"orderId":9,"accountId":"a","accountCode":"c","createdTime":5,"state":"S","symbol":"X",)"
         R"("requestedQuantity":100,"offerQuantity":50,"filledQuantity":1,"offerPrice":0.5,"fillPrice":1,)"
         R"("totalPrice":25,"provider":"P","expiresIn":60000,"rejectReason":null})",
         ShortLocateOrderWire{.order_id = 9, .account_id = "a", .account_code = "c", .created_time = 5,
                              .state = "S", .symbol = "X", .requested_quantity = 100, .offer_quantity = 50,
                              .filled_quantity = 1, .offer_price = 0.5, .fill_price = 1.0, .total_price = 25.0,
                              .provider = "P", .expires_in = 60000}},
        {R"({"symbol":"X"})", std::nullopt, R"(missing field "orderId")"},
        {R"({"orderId":1,"accountCode":null})", std::nullopt, "invalid type: null, expected text"},
        {R"({"orderId":1,"offerPrice":null})", std::nullopt, "invalid type: null, expected number"},
        {R"({"orderId":"1"})", std::nullopt, "expected integer"},
    });
    // An update has no required keys, so even an empty object reads. That it lacks both ids is
    // noticed later, when short_locate_from_update returns nothing for it.
    check_reads<ShortLocateUpdateBody>({
        {"{}", ShortLocateUpdateBody{}},
        {R"({"requestId":"R1","quantity":300,"rate":0.02,"status":null})",
         ShortLocateUpdateBody{.request_id = "R1", .quantity = 300, .rate = 0.02}},
        {R"({"availableQuantity":1.5})", std::nullopt, "expected integer"},
    });
    // A null among the codes fails the list; it is not skipped.
    check_reads<ShortLocateDestinationsBody>({
        {"{}", ShortLocateDestinationsBody{}},
        {R"({"destinationCodes":["A","B"]})", ShortLocateDestinationsBody{{"A", "B"}}},
        {R"({"destinationCodes":["A",null]})", std::nullopt, "expected text"},
    });
}

TEST(DxWireRecords, SettingsRoutesAndSearch) {
    // The settings key must be there, though its map may be empty. Values have to be texts: the
    // number 1 is refused where "1" is accepted.
    check_reads<UserSettingsBody>({
        {R"({"settings":{}})", UserSettingsBody{}},
        {R"({"settings":{"a":"1","b":"x"}})", UserSettingsBody{{{"a", "1"}, {"b", "x"}}}},
        {"{}", std::nullopt, R"(missing field "settings")"},
        {R"({"settings":{"a":1}})", std::nullopt, "expected text"},
    });
    // The routes are a map of maps, so a route given directly under the account, without the inner
    // level, is an error.
    check_reads<DefaultRoutesBody>({
        {R"({"defaultRoutes":{"ACC":{"STOCK":"R1"}}})", DefaultRoutesBody{{{"ACC", {{"STOCK", "R1"}}}}}},
        {R"({"defaultRoutes":{"ACC":"R1"}})", std::nullopt, "expected map"},
        {R"({"other":1})", std::nullopt, R"(missing field "defaultRoutes")"},
    });
    // An empty object is a valid suggestion, and so is an empty root. The id keeps the JSON kind
    // it came with, here a number.
    check_reads<MultiAssetRoot>({
        {"{}", MultiAssetRoot{}},
        {R"({"suggests":[{}]})", MultiAssetRoot{{DxTradeSuggest{}}}},
        {R"({"suggests":[{"id":42,"name":"AAPL","type":"STOCK","tickSize":0.01}]})",
         MultiAssetRoot{{DxTradeSuggest{.id = 42, .name = "AAPL", .suggest_type = "STOCK", .tick_size = 0.01}}}},
        // Read straight from reply text, a repeated key fails the reply.
        {R"({"suggests":[{"name":"A","name":"B"}]})", std::nullopt, R"(duplicate field "name")"},
        {R"({"suggests":[],"suggests":[]})", std::nullopt, R"(duplicate field "suggests")"},
    });
}

TEST(DxWireRecords, PositionalArrayForm) {
    // In the array form values go to fields by position, so the order in which the fields are
    // declared is part of the format. Both fields are required here, which leaves two as the only
    // valid length: a shorter array fails and a surplus element is not ignored.
    check_reads<LadderSymbolWire>({
        {R"(["AAPL","ORDER"])", LadderSymbolWire{"AAPL", "ORDER"}},
        {R"(["AAPL"])", std::nullopt, "invalid length: array of 1, expected LadderSymbolWire with 2 elements"},
        {R"(["AAPL","ORDER","x"])", std::nullopt, "invalid length: array of 3"},
        {R"("AAPL")", std::nullopt, "invalid type: string \"AAPL\", expected LadderSymbolWire (object or array)"},
        {"null", std::nullopt, "invalid type: null"},
        {"7", std::nullopt, "invalid type: integer 7"},
    });
    // A defaulted field at the end may be dropped, hence the range of 1 to 2 elements. Dropping it
    // gives 0, but a null in its place is still an error, just as in the object form.
    check_reads<LadderExchangeWire>({
        {R"(["NSDQ"])", LadderExchangeWire{"NSDQ", 0}},
        {R"(["NSDQ",5])", LadderExchangeWire{"NSDQ", 5}},
        {R"(["NSDQ",null])", std::nullopt, "invalid type: null, expected integer at $[1]"},
        {"[]", std::nullopt, "expected LadderExchangeWire with 1 to 2 elements"},
    });
    // Null holds the place of an optional field that is skipped: in ["A",1,null,2] the ask stays
    // unset and 2 lands in the mark price. With no required field the empty array is valid too.
    check_reads<QuoteWire>({
        {"[]", QuoteWire{}},
        {R"(["A",1,null,2])", QuoteWire{.symbol = "A", .bid = 1.0, .mark_price = 2.0}},
        {R"(["A",1,2,3,4,5])", std::nullopt, "with 0 to 5 elements"},
    });
    // One element is enough because the order id comes first and everything after it has a
    // default.
    check_reads<ShortLocateOrderWire>({
        {"[5]", ShortLocateOrderWire{.order_id = 5}},
        {"[]", std::nullopt, "invalid length: array of 0"},
    });
    // Nested records and lists take the array form too.
    check_reads<LadderBookWire>({
        {R"([["A","ORDER"],[[1.5,10,[["NSDQ",10]]]]])",
         LadderBookWire{.order_book_symbol = {"A", "ORDER"}, .bids = {{1.5, 10, {{"NSDQ", 10}}}}}},
    });
}

TEST(DxWireRecords, ValueToString) {
    struct Case {
        std::string json;
        std::string want;
    };
    // The text is compact JSON, except that null becomes empty and a string loses its quotes.
    // 18446744073709551615 is the largest unsigned 64-bit value and must not turn negative or into
    // a float. 3.0 keeps its fraction, so it stays distinct from 3. Object keys come out sorted,
    // "a" before "b", whatever their order in the input, and non-ASCII characters are not escaped.
    const std::vector<Case> cases = {
        {"null", ""},
        {R"("abc")", "abc"},
        {R"("")", ""},
        {"12345", "12345"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {"3.0", "3.0"},
        {"1e21", "1e21"},
        {"true", "true"},
        {"false", "false"},
        {"[1, 2]", "[1,2]"},
        {R"({"b": 1, "a": [true, null]})", R"({"a":[true,null],"b":1})"},
        {R"({"k": "é"})", R"({"k":"é"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_string(Json::parse(c.json)), c.want) << c.json;
}

TEST(DxWireRecords, ClosePositionRequestLeavesOutNone) {
    // With every field set, the output also fixes the camel-case key names and their order, since
    // whole texts are compared.
    ClosePositionRequest full{.position_key = {.account_id = "A1", .position_code = "P1", .symbol = "MSFT"},
                              .request_id = "r-1"};
    EXPECT_EQ(core::json_write::text(full),
              R"({"positionKey":{"accountId":"A1","positionCode":"P1","symbol":"MSFT"},"requestId":"r-1"})");
    // An unset account id disappears from the output altogether; it is not written as null.
    ClosePositionRequest part{.position_key = {.position_code = "P1", .symbol = "MSFT"}, .request_id = "r-2"};
    EXPECT_EQ(core::json_write::text(part), R"({"positionKey":{"positionCode":"P1","symbol":"MSFT"},"requestId":"r-2"})");
    // Only unset optionals are dropped. The position key stays as an empty object and the request
    // id as an empty text.
    EXPECT_EQ(core::json_write::text(ClosePositionRequest{}), R"({"positionKey":{},"requestId":""})");
}

TEST(DxWireRecords, DebugFormNamesTypeAndFields) {
    // Texts are quoted and numbers are not, and the names are those of the C++ fields, not the
    // JSON keys.
    EXPECT_EQ(debug_string(LadderExchangeWire{"NSDQ", 5}), R"(LadderExchangeWire { exchange_code: "NSDQ", size: 5 })");
    // Unset fields are listed as None here, the opposite of the JSON writer, which leaves them
    // out.
    EXPECT_EQ(debug_string(DxTradeAccount{.id = 7}),
              "DxTradeAccount { id: 7, account_code: None, paper_money: None, cash_type: None, "
              "trade_asset_types: None, currency: None }");
}

}  // namespace
