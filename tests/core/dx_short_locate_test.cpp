// The two shapes of a DXtrade short locate, converted to ShortLocateRequest.
#include "core/dxtrade/short_locate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace core::dxtrade::types;
using core::types::ShortLocateQuote;
using core::types::ShortLocateRequest;
using core::types::ShortLocateStatus;

// A day in milliseconds, the unit of the wire times. Read as time since 1970 it is
// 1970-01-02T00:00:00Z, and twice it is 1970-01-03T00:00:00Z, so the expected texts can be worked
// out by hand.
constexpr std::int64_t kDay = 86'400'000;

// created_at of "now": a well-formed UTC time within the seconds the call took.
void expect_now(const std::string& text, const std::string& before, const std::string& after) {
    // The pattern has to cover the whole text, so fractions of a second or an offset other than Z
    // fail. Fixed width and zero padding are also what make the two string comparisons below
    // valid: in this format text order is time order.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
    // Both bounds are inclusive, because a fast conversion gives the same second in all three
    // texts.
    EXPECT_LE(before, text);
    EXPECT_LE(text, after);
}

// An order carrying nothing but its id still converts, and every gap has a defined result: empty
// texts, quantity 0, Pending, no quote and the current time.
TEST(DxShortLocate, FromOrderForm) {
    const auto before = utc_now_text();
    auto bare = short_locate_from_order(ShortLocateOrderWire{.order_id = -7});
    const auto after = utc_now_text();
    // The numeric id becomes decimal text with its sign.
    EXPECT_EQ(bare.id, "-7");
    EXPECT_EQ(bare.symbol, "");
    EXPECT_EQ(bare.destination, "");
    EXPECT_EQ(bare.requested_quantity, 0);
    EXPECT_EQ(bare.status, ShortLocateStatus::Pending);
    EXPECT_EQ(bare.quote, std::nullopt);
    expect_now(bare.created_at, before, after);

    // The expiry is a point in time like the creation time, not a span counted from it: 2 * kDay
    // gives 3 January, where adding it to the creation time would give 4 January. The provider
    // ends up as the destination. The account, the fill fields and the reject reason leave no
    // trace in the result.
    auto full = short_locate_from_order(ShortLocateOrderWire{
        .order_id = 42, .account_id = "acc", .created_time = kDay, .state = "LOCATE_OFFER_RECEIVED",
        .symbol = "GME", .requested_quantity = 500, .offer_quantity = 400, .filled_quantity = 3,
        .offer_price = 0.05, .fill_price = 9, .total_price = 20.0, .provider = "LOCATE-A", .expires_in = 2 * kDay,
        .reject_reason = "ignored"});
    EXPECT_EQ(full, (ShortLocateRequest{.id = "42", .symbol = "GME", .requested_quantity = 500,
                                        .destination = "LOCATE-A", .status = ShortLocateStatus::Quoted,
                                        .quote = ShortLocateQuote{400, 0.05, 20.0, "1970-01-03T00:00:00Z"},
                                        .created_at = "1970-01-02T00:00:00Z"}));

    // A quote needs an offered quantity; without an expiry it has an empty one.
    EXPECT_EQ(short_locate_from_order({.order_id = 1, .offer_quantity = 0, .offer_price = 0.5}).quote, std::nullopt);
    // Price and total were not sent, so they stay 0.0. The offered quantity alone is enough for a
    // quote.
    EXPECT_EQ(short_locate_from_order({.order_id = 1, .offer_quantity = 100, .expires_in = 0}).quote,
              (ShortLocateQuote{100, 0.0, 0.0, ""}));
    // A negative offer counts as no offer, just like 0.
    EXPECT_EQ(short_locate_from_order({.order_id = 1, .offer_quantity = -1}).quote, std::nullopt);

    struct StateCase {
        std::string state;
        ShortLocateStatus want;
    };
    // States match exactly and by case. One that is not recognised, which here includes CANCELLED
    // and the empty text, falls back to Pending. The status comes from the state alone:
    // LOCATE_OFFER_RECEIVED gives Quoted although these orders offer no quantity and so have no
    // quote.
    for (const auto& c : std::vector<StateCase>{{"PRICE_INQUIRED", ShortLocateStatus::Pending},
                                                {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
                                                {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
                                                {"LOCATE_FILLED", ShortLocateStatus::Accepted},
                                                {"REJECTED", ShortLocateStatus::Failed},
                                                {"EXPIRED", ShortLocateStatus::Expired},
                                                {"CANCELLED", ShortLocateStatus::Pending},
                                                {"locate_filled", ShortLocateStatus::Pending},
                                                {"", ShortLocateStatus::Pending}}) {
        EXPECT_EQ(short_locate_from_order({.order_id = 1, .state = c.state}).status, c.want) << c.state;
    }
}

TEST(DxShortLocate, FromUpdateForm) {
    // An update without an id of its own or a request id yields no request at all, even when it
    // names a symbol and a status.
    EXPECT_EQ(short_locate_from_update({}), std::nullopt);
    EXPECT_EQ(short_locate_from_update({.symbol = "X", .status = "QUOTED"}), std::nullopt);

    // A created time of 0 is present and is therefore converted to the start of 1970. The order
    // form would take 0 as "now".
    auto by_request = short_locate_from_update({.request_id = "R1", .created_time = 0});
    ASSERT_TRUE(by_request);
    EXPECT_EQ(*by_request, (ShortLocateRequest{.id = "R1", .created_at = "1970-01-01T00:00:00Z"}));
    // With both ids present the update's own id wins; the request id is only the fallback.
    EXPECT_EQ(short_locate_from_update({.id = "I1", .request_id = "R1"})->id, "I1");

    // Requested quantity: its own field, else "quantity", else 0.
    EXPECT_EQ(short_locate_from_update({.id = "a", .quantity = 300})->requested_quantity, 300);
    EXPECT_EQ(short_locate_from_update({.id = "a", .requested_quantity = 5, .quantity = 300})->requested_quantity, 5);
    EXPECT_EQ(short_locate_from_update({.id = "a"})->requested_quantity, 0);

    struct QuoteCase {
        const char* what;
        ShortLocateUpdateBody body;
        std::optional<ShortLocateQuote> want;
    };
    // An available quantity or a rate is enough for a quote, and whichever is absent counts as 0.
    // A cost that was not given is quantity times rate: 500 * 0.02 = 10.0, or 40 * 0.01 = 0.4 when
    // the quantity falls back to the requested one. A cost or an expiry alone makes no quote.
    const std::vector<QuoteCase> quotes = {
        {"rate and quantity: cost computed", {.id = "a", .available_quantity = 500, .rate = 0.02},
         ShortLocateQuote{500, 0.02, 10.0, ""}},
        {"rate per share wins over rate", {.id = "a", .available_quantity = 10, .rate = 9, .rate_per_share = 0.5},
         ShortLocateQuote{10, 0.5, 5.0, ""}},
        {"quantity from the request", {.id = "a", .quantity = 40, .rate_per_share = 0.01},
         ShortLocateQuote{40, 0.01, 0.4, ""}},
        {"given cost kept", {.id = "a", .available_quantity = 1, .rate = 1, .total_cost = 77},
         ShortLocateQuote{1, 1.0, 77.0, ""}},
        {"quantity alone", {.id = "a", .available_quantity = 3}, ShortLocateQuote{3, 0.0, 0.0, ""}},
        {"expiresAt kept as given", {.id = "a", .rate = 1, .expires_at = "soon", .expiration_time = kDay},
         ShortLocateQuote{0, 1.0, 0.0, "soon"}},
        {"expirationTime as time text", {.id = "a", .rate = 1, .expiration_time = kDay},
         ShortLocateQuote{0, 1.0, 0.0, "1970-01-02T00:00:00Z"}},
        {"no quote without quantity or rate", {.id = "a", .total_cost = 5, .expires_at = "x"}, std::nullopt},
    };
    // Each body carries the id "a", so the returned optional holds a request and may be
    // dereferenced unchecked. A new row needs an id too.
    for (const auto& c : quotes) EXPECT_EQ(short_locate_from_update(c.body)->quote, c.want) << c.what;

    struct StatusCase {
        std::optional<std::string> status;
        ShortLocateStatus want;
    };
    // Words are matched whole: REJECTED is Failed while REJECTED_BY_USER is Declined, so a prefix
    // match would mix them up. An absent status, an unknown word and lower case all give Pending.
    const std::vector<StatusCase> statuses = {
        {std::nullopt, ShortLocateStatus::Pending}, {"PENDING", ShortLocateStatus::Pending},
        {"SUBMITTED", ShortLocateStatus::Pending},  {"PROCESSING", ShortLocateStatus::Pending},
        {"QUOTED", ShortLocateStatus::Quoted},      {"OFFER", ShortLocateStatus::Quoted},
        {"AVAILABLE", ShortLocateStatus::Quoted},   {"ACCEPTED", ShortLocateStatus::Accepted},
        {"FILLED", ShortLocateStatus::Accepted},    {"CONFIRMED", ShortLocateStatus::Accepted},
        {"DECLINED", ShortLocateStatus::Declined},  {"REJECTED_BY_USER", ShortLocateStatus::Declined},
        {"EXPIRED", ShortLocateStatus::Expired},    {"TIMEOUT", ShortLocateStatus::Expired},
        {"FAILED", ShortLocateStatus::Failed},      {"REJECTED", ShortLocateStatus::Failed},
        {"ERROR", ShortLocateStatus::Failed},       {"accepted", ShortLocateStatus::Pending},
        {"", ShortLocateStatus::Pending},
    };
    for (const auto& c : statuses) {
        // The dash tells an absent status from an empty one in a failure message.
        EXPECT_EQ(short_locate_from_update({.id = "a", .status = c.status})->status, c.want) << c.status.value_or("-");
    }
}

TEST(DxShortLocate, TimesTruncateTowardZero) {
    // Present created times are converted whatever their sign; -1500 ms is not a whole second before
    // 1970 and gives the empty text, -2000 ms is exactly two seconds before.
    struct Case {
        std::int64_t ms;
        std::string want;
    };
    // kDay + 999 loses its 999 ms and stays on the same second. INT64_MAX milliseconds lies some
    // 292 million years ahead and gives the empty text, not a wrapped date.
    for (const auto& c : std::vector<Case>{{kDay, "1970-01-02T00:00:00Z"},
                                           {kDay + 999, "1970-01-02T00:00:00Z"},
                                           {-1500, ""},
                                           {-2000, "1969-12-31T23:59:58Z"},
                                           {INT64_MAX, ""}}) {
        EXPECT_EQ(short_locate_from_update({.id = "a", .created_time = c.ms})->created_at, c.want) << c.ms;
        // The rate is there only to bring a quote into being; without one there would be no expiry
        // to read.
        EXPECT_EQ(short_locate_from_update({.id = "a", .rate = 1, .expiration_time = c.ms})->quote->expires_at, c.want)
            << c.ms;
    }
    // The order form only converts positive times; anything else is "now" (created) or "" (expiry).
    const auto before = utc_now_text();
    // One offered share is needed so that the quote, and with it the expiry, exists.
    auto r = short_locate_from_order({.order_id = 1, .created_time = -2000, .offer_quantity = 1, .expires_in = -2000});
    expect_now(r.created_at, before, utc_now_text());
    EXPECT_EQ(r.quote->expires_at, "");
    EXPECT_EQ(short_locate_from_order({.order_id = 1, .created_time = 1000}).created_at, "1970-01-01T00:00:01Z");
}

}  // namespace
