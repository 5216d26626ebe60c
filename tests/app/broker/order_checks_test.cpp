// Orders that must never leave: through the windowless back end against both fake brokers, each
// bad order is answered with an error naming its field, and the broker hears nothing of it (the
// next good order still gets the first order id).
#include "dx_fixture.hpp"
#include "fake_tws.hpp"
#include "ibkr_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using kx_test::DxSession;
using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;

constexpr int kPlaceOrder = 3;  // the TWS message ids
constexpr int kCancelOrder = 4;
// Tail of the quantity errors. Each case puts "Invalid quantity " and the number as the check
// prints it in front, so 1e20 must be answered with "Invalid quantity 1e+20: must be a number
// above 0 and at most 100000000".
const std::string kQuantityRule = ": must be a number above 0 and at most 100000000";
const std::string kNotAscii = "Invalid symbol: only ASCII letters, digits and punctuation are allowed";

// The order that passes every check. The place_order cases start from it and spoil one field, so
// the error can only be about that field. It is also sent unchanged after the refusals, so it must
// stay acceptable to both brokers; 187.45 fits the 0.01 price increment.
OJson good_order() {
    return OJson{{"symbol", "AAPL"}, {"side", "BUY"},   {"orderType", "LIMIT"},
                 {"quantity", 10},   {"price", 187.45}, {"tif", "DAY"}};
}

// Returns a changed copy: the order is taken by value, so the caller's base order stays intact for
// the next case. A discarded value removes the key, while nullptr stores a JSON null; both forms
// of a missing price are tested.
OJson with(OJson order, const std::string& key, const OJson& value) {
    if (value.is_discarded()) order.erase(key);
    else order[key] = value;
    return order;
}
// Marks "remove this key" for with(). Discarded is a kind no real field value has, so it cannot be
// mistaken for a value under test.
const OJson kAbsent = OJson(OJson::value_t::discarded);

// One call and the complete error text it must return. The text is compared whole, so a changed
// wording in a check has to be changed here too.
struct Bad {
    std::string command;
    OJson args;
    std::string error;
};

// `held` is a symbol the broker's snapshot holds a position in.
std::vector<Bad> bad_orders(const std::string& held) {
    // Both base orders are valid, so each row below differs from a good order only in what it
    // sets.
    const OJson o = good_order();
    // Carries both a limit price (187.45) and a stop price (187). A case can spoil either one and
    // leave the other valid, which shows that the error names the right price.
    const OJson stop_limit = with(with(o, "orderType", "STOP_LIMIT"), "stopPrice", 187);
    // The rows also fix the order of the checks: a zero-width space is neither ASCII nor visible,
    // and must be reported as a control character, not as non-ASCII. The price increment depends
    // on the price: 187.405 and 10.005 are held to 0.01, but 0.45215 to 0.0001. Overlong text is
    // cut in the message, so a time in force of 100 letters is shown as its first 32 and "...".
    return {
        {"place_order", with(o, "quantity", -10), "Invalid quantity -10" + kQuantityRule},
        {"place_order", with(o, "quantity", 0), "Invalid quantity 0" + kQuantityRule},
        {"place_order", with(o, "quantity", 1e20), "Invalid quantity 1e+20" + kQuantityRule},
        {"place_order", with(o, "quantity", 1e308), "Invalid quantity 1e+308" + kQuantityRule},
        {"place_order", with(o, "side", "sell"), "Invalid side \"sell\": must be BUY or SELL"},
        {"place_order", with(o, "side", "HOLD"), "Invalid side \"HOLD\": must be BUY or SELL"},
        {"place_order", with(o, "orderType", "FOO"),
         "Invalid order type \"FOO\": must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT"},
        {"place_order", with(o, "tif", ""), "Invalid time in force \"\": must be DAY, GTC, GTX or IOC"},
        {"place_order", with(o, "tif", std::string(100, 'D')),
         "Invalid time in force \"" + std::string(32, 'D') + "...\": must be DAY, GTC, GTX or IOC"},
        {"place_order", with(o, "symbol", ""), "Invalid symbol: must not be empty"},
        {"place_order", with(o, "symbol", std::string(1 << 20, 'A')), "Invalid symbol: longer than 64 bytes"},
        {"place_order", with(o, "symbol", std::string("AA\0PL", 5)), "Invalid symbol: contains a control character"},
        // Invisible in a symbol field, yet a different symbol on the wire: C1 next line, zero-width
        // space, right-to-left override, byte-order mark, and the line separator.
        {"place_order", with(o, "symbol", "AA\u0085PL"), "Invalid symbol: contains a control character"},
        {"place_order", with(o, "symbol", "AAPL\u200B"), "Invalid symbol: contains a control character"},
        {"place_order", with(o, "symbol", "\u202ELPAA"), "Invalid symbol: contains a control character"},
        {"place_order", with(o, "symbol", "\uFEFFAAPL"), "Invalid symbol: contains a control character"},
        {"close_symbol_position", OJson{{"symbol", "AA\u2028PL"}, {"fraction", 1}},
         "Invalid symbol: contains a control character"},
        // Shown as a symbol, yet another one (or none) on the wire: a no-break space, full-width
        // letters, a Cyrillic A, an en space; and blanks a trader cannot see at either end.
        {"place_order", with(o, "symbol", "AA\u00A0PL"), kNotAscii},
        {"place_order", with(o, "symbol", "\uFF21\uFF21\uFF30\uFF2C"), kNotAscii},
        {"place_order", with(o, "symbol", "\u0410APL"), kNotAscii},
        {"place_order", with(o, "symbol", "AAPL\u2002"), kNotAscii},
        {"place_order", with(o, "symbol", "AAPL "), "Invalid symbol: starts or ends with a space"},
        {"close_symbol_position", OJson{{"symbol", held + "\u00A0"}, {"fraction", 1}}, kNotAscii},
        {"close_position", OJson{{"positionCode", "PC-1"}, {"symbol", "\uFF21APL"}}, kNotAscii},
        // Sizes and prices no broker could carry out as typed.
        {"place_order", with(o, "quantity", 1e-7), "Invalid quantity 1e-07: not a whole number of the quantity increment 0.0001"},
        {"place_order", with(o, "quantity", 9007199254740992.0), "Invalid quantity 9007199254740992" + kQuantityRule},
        {"place_order", with(o, "price", 1e-7), "Invalid limit price 1e-07: not a whole number of the price increment 0.0001"},
        {"place_order", with(o, "price", 187.405), "Invalid limit price 187.405: not a whole number of the price increment 0.01"},
        {"place_order", with(stop_limit, "stopPrice", 0.45215),
         "Invalid stop price 0.45215: not a whole number of the price increment 0.0001"},
        {"close_symbol_position", OJson{{"symbol", held}, {"fraction", 1}, {"price", 10.005}},
         "Invalid limit price 10.005: not a whole number of the price increment 0.01"},
        {"cancel_order", OJson{{"orderChainId", ""}}, "Invalid order ID: must not be empty"},
        {"cancel_order", OJson{{"orderChainId", "7\u200B"}}, "Invalid order ID: contains a control character"},
        {"place_order", with(o, "price", kAbsent), "Limit price required for LIMIT orders"},
        {"place_order", with(o, "price", nullptr), "Limit price required for LIMIT orders"},
        {"place_order", with(o, "price", 0), "Invalid limit price 0: must be a finite number above 0"},
        {"place_order", with(stop_limit, "price", -1), "Invalid limit price -1: must be a finite number above 0"},
        {"place_order", with(stop_limit, "stopPrice", kAbsent), "Stop price required for STOP_LIMIT orders"},
        {"place_order", with(with(o, "orderType", "STOP_MARKET"), "stopPrice", -0.01),
         "Invalid stop price -0.01: must be a finite number above 0"},
        {"close_symbol_position", OJson{{"symbol", held}, {"fraction", 1}, {"price", -1}},
         "Invalid limit price -1: must be a finite number above 0"},
        {"close_symbol_position", OJson{{"symbol", held}, {"fraction", 1}, {"price", 0}},
         "Invalid limit price 0: must be a finite number above 0"},
        {"close_symbol_position", OJson{{"symbol", std::string(65, 'A')}, {"fraction", 1}},
         "Invalid symbol: longer than 64 bytes"},
        {"close_position", OJson{{"positionCode", "PC-1"}, {"symbol", ""}}, "Invalid symbol: must not be empty"},
        {"close_position", OJson{{"positionCode", ""}, {"symbol", "AAPL"}}, "Invalid position code: must not be empty"},
    };
}

// Runs every bad order on the one live session it is given. The checks are EXPECT, so one wrong
// answer does not hide the rest of the table.
void expect_refused(Harness& h, const std::string& held) {
    for (const Bad& b : bad_orders(held)) {
        // Cut to 200 characters because one case carries a symbol of 1 << 20 letters, which would
        // flood the failure message.
        const std::string shown = b.args.dump().substr(0, 200);
        EXPECT_EQ(h.call(b.command, b.args), err(b.error)) << b.command << " " << shown;
    }
}

// Each broker has its own scope and goes through the same steps: connect, send all the bad orders,
// check that nothing arrived, then send one good order. The last step shows that the session was
// working all along, so the silence came from the checks and not from a dead connection.
TEST_F(DxSession, BadOrdersAreRefusedBeforeEitherBrokerHearsOfThem) {
    {
        SCOPED_TRACE("DXtrade");
        Harness& h = start();
        connect();
        // Adds up the requests seen so far on the four endpoints that place, preview, close or
        // cancel. A refusal that leaked through a preview or a cancel is counted as well as a
        // placed order.
        const auto order_requests = [&] {
            return platform.requests_to("/api/orders/single").size() +
                   platform.requests_to("/api/prospectiveMetrics").size() +
                   platform.requests_to("/api/positions/close").size() +
                   platform.requests_to("/api/orders/cancel").size();
        };
        // The primed position is held under its position code.
        expect_refused(h, "PC-1");
        // Must come before the good order, which adds requests of its own.
        EXPECT_EQ(order_requests(), 0u);
        EXPECT_EQ(h.call("place_order", good_order()), ok(R"({"orderId":"9001","status":"ACCEPTED"})"));
        // Exactly one, so none of the refused orders was held back and sent along with the good
        // one.
        EXPECT_EQ(platform.requests_to("/api/orders/single").size(), 1u);
        EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    }
    {
        SCOPED_TRACE("Interactive Brokers");
        peers::FakeTws::Options options;
        // The first order id the broker offers. If a refused order had used one up, the good order
        // below would get 42 or higher instead of 41.
        options.next_valid_id = 41;
        peers::FakeTws tws(options);
        // Gives the close cases a symbol the account really holds, so their refusal cannot be put
        // down to a missing position.
        tws.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}});
        const auto root = dir.path() / "ibkr";
        // Written before the harness is created on this root, and only after the fake is up,
        // because it needs the fake's address.
        kx_test::write_ibkr_config(root, tws.address());
        Harness h(root);
        // Stops here on failure: without a session the calls below would fail for another reason
        // and tell nothing about the checks.
        ASSERT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
        expect_refused(h, "AAPL");
        EXPECT_TRUE(tws.frames(kPlaceOrder).empty());
        EXPECT_TRUE(tws.frames(kCancelOrder).empty());
        // No order id went to a refused order.
        EXPECT_EQ(h.call("place_order", good_order()), ok("Order 41 submitted"));
        // The answer to the call does not prove that the fake has read the frame yet. Without this
        // wait, orders() could still be empty and at(0) would throw.
        ASSERT_TRUE(tws.wait_frames(kPlaceOrder, 1, kxtest::kPatience));
        EXPECT_EQ(tws.orders().at(0).order_id, 41);
        EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    }
}

}  // namespace
