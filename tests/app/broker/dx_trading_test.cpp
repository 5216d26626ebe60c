// Orders, symbol search and short locates through the windowless back end against the fake DXtrade
// platform: what the platform receives for each command, and the answers and texts the page gets.
#include "contract_records.hpp"
#include "dx_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using kx_test::count;
using kx_test::DxSession;
using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::names;
using kx_test::ok;
using kx_test::OJson;
using peers::WsStep;

// Calls answer with the platform's body as one JSON string, not as a parsed object, so spacing and
// key order in this text have to match exactly.
constexpr const char* kOrderReply = R"({"orderId":"9001","status":"ACCEPTED"})";

// Instruments AAPL before AA; positions in AAPL (first long 300, then short 40, then three more long
// 300, as a hedging account holds them), TSLA short 7, FRAC 0.6, one held only under the position
// code XYZ, and ZERO flat.
std::string book_frames() {
    // AAPL stands before AA so that the search for "aa" tells an exact match from the first prefix
    // match. The borrow fields are chosen for the expected answers: "EASY_TO_BORROW":"true" reads
    // as ETB, while a longer key that contains that name counts too, but its upper-case "TRUE"
    // reads as HTB. TSLA has no such field, and its borrow status is null.
    const std::string instruments = peers::prefixed(peers::envelope("INSTRUMENTS", R"([
        {"id":7,"symbol":"AAPL","description":"Apple Inc","additionalFields":{"EASY_TO_BORROW":"true"}},
        {"id":8,"symbol":"AA","description":"Alcoa","additionalFields":{"X_EASY_TO_BORROW_Y":"TRUE"}},
        {"id":11,"symbol":"TSLA"},
        {"id":12,"symbol":"FRAC"},
        {"id":13,"symbol":"ZERO"},
        {"id":14,"symbol":"\u00c9COLE"},
        {"id":15,"symbol":"STRASSE"}])"));
    // Several tests lean on these numbers. There are nine entries, the flat ZERO included, and
    // start_with_book waits for that count. Five of them are AAPL, which the refusal of an
    // ambiguous close spells out. Instrument 99 is absent from the list above, so p4 can be found
    // by its position code alone. The order of the AAPL rows matters as well, because place_order
    // judges by the first one.
    const std::string positions = peers::prefixed(peers::envelope("POSITIONS", R"([
        {"uid":"p1","quantity":300,"positionKey":{"instrumentId":7,"positionCode":"PC-1"}},
        {"uid":"p2","quantity":-7,"positionKey":{"instrumentId":11,"positionCode":"PC-2"}},
        {"uid":"p3","quantity":0.6,"positionKey":{"instrumentId":12,"positionCode":"PC-3"}},
        {"uid":"p4","quantity":50,"positionKey":{"instrumentId":99,"positionCode":"XYZ"}},
        {"uid":"p5","quantity":0,"positionKey":{"instrumentId":13,"positionCode":"PC-5"}},
        {"uid":"p6","quantity":-40,"positionKey":{"instrumentId":7,"positionCode":"PC-6"}},
        {"uid":"p7","quantity":300,"positionKey":{"instrumentId":7,"positionCode":"PC-7"}},
        {"uid":"p8","quantity":300,"positionKey":{"instrumentId":7,"positionCode":"PC-8"}},
        {"uid":"p9","quantity":300,"positionKey":{"instrumentId":7,"positionCode":"PC-9"}}])",
                                                                   "PAPER-1"));
    return instruments + positions;
}

// Fixture for a platform whose stream is scripted by hand. Orders get a canned answer and the
// positions do not react to them, so a test sees what a command sends without the book moving
// under it. Tests that need fills and cancels use DxHedging.
class DxTrading : public DxSession {
protected:
    // Connects and waits until the streamed positions are in the snapshot.
    Harness& start_with_book(std::vector<WsStep> after = {}) {
        // The script stops at the hold until the platform is released, so the book goes out after
        // connect() has returned. Steps in `after` follow the book. If they begin with a hold of
        // their own, they need a second release: with {hold, send, send} the first release
        // delivers the book and the next one the two later frames.
        std::vector<WsStep> steps = {WsStep::hold(), WsStep::send(book_frames())};
        steps.insert(steps.end(), after.begin(), after.end());
        // The script belongs to the next stream that is opened, so it has to be in place before
        // connect().
        platform.script_next_ws(std::move(steps));
        Harness& h = start();
        connect();
        platform.release();
        // Snapshots from before the positions arrived are skipped. When no further event comes,
        // the wait yields nothing and the loop ends with a recorded failure instead of hanging.
        // ADD_FAILURE is used because an ASSERT macro needs a function that returns void.
        for (;;) {
            const auto update = h.await_event("state-update");
            if (!update) {
                ADD_FAILURE() << "the positions never arrived: " << h.stderr_text();
                break;
            }
            // Nine is the number of entries in the positions of book_frames(); change both
            // together.
            if ((*update)["payload"]["state"]["positions"].size() == 9) break;
        }
        // Empties the queue, so that a test can later claim that a command raised no events of its
        // own.
        h.take_events();
        return h;
    }

    // The body of the latest order the platform received, after `before` earlier ones.
    std::optional<OJson> order_after(std::size_t before) {
        // Requests add up over the whole test, so the caller reads orders_seen() before the
        // command and passes it in. Exactly one more is required: a command that sent nothing and
        // one that sent twice both fail here. The empty result lets the caller skip the checks of
        // the body and go on with its next case.
        const auto seen = platform.requests_to("/api/orders/single");
        if (seen.size() != before + 1) {
            ADD_FAILURE() << "orders received: " << seen.size() << ", expected " << before + 1;
            return std::nullopt;
        }
        return OJson::parse(seen.back().body);
    }
    std::size_t orders_seen() const { return platform.requests_to("/api/orders/single").size(); }
};

// What the platform must find in an order.
struct Sent {
    std::string symbol;
    std::string side;
    std::string type;
    double quantity;  // signed as the platform reads it
    // OPENING or CLOSING, as found in the order's one leg.
    std::string effect;
    // Empty means that the key must be absent from the leg; a null in its place would fail. The
    // limit and stop prices below follow the same rule for the order's body.
    std::optional<std::int64_t> instrument;
    std::optional<double> limit;
    std::optional<double> stop;
    std::string tif;
};

void expect_order(const OJson& body, const Sent& s) {
    // Guards the access to legs[0] below. A failure leaves this function but not the test that
    // called it, so a loop over cases goes on.
    ASSERT_EQ(body["legs"].size(), 1u) << body;
    const OJson& leg = body["legs"][0];
    EXPECT_EQ(leg["symbol"], s.symbol) << body;
    EXPECT_EQ(leg["positionEffect"], s.effect) << body;
    if (s.instrument) EXPECT_EQ(leg["instrumentId"], *s.instrument) << body;
    else EXPECT_FALSE(leg.contains("instrumentId")) << body;
    EXPECT_EQ(body["orderSide"], s.side) << body;
    EXPECT_EQ(body["orderType"], s.type) << body;
    // get<double>() accepts the quantity whether it was written as 50 or as 50.0, and the
    // comparison allows for the last bits of a fraction.
    EXPECT_DOUBLE_EQ(body["quantity"].get<double>(), s.quantity) << body;
    EXPECT_EQ(body["timeInForce"], s.tif) << body;
    if (s.limit) EXPECT_EQ(body["limitPrice"], *s.limit) << body;
    else EXPECT_FALSE(body.contains("limitPrice")) << body;
    if (s.stop) EXPECT_EQ(body["stopPrice"], *s.stop) << body;
    else EXPECT_FALSE(body.contains("stopPrice")) << body;
}

// The symbol goes out as typed, while the look-up in the snapshot ignores case. An order against
// the side of the symbol's first position is CLOSING; the same side, a flat position or no
// position gives OPENING. Selling is shown by a negative quantity. So "aapl" SELL 50 against long
// 300 leaves as "aapl", -50, CLOSING, instrument 7.
TEST_F(DxTrading, PlaceOrderSendsWhatWasTypedWithTheSnapshotsEffectAndInstrument) {
    Harness& h = start_with_book();
    struct Case {
        const char* what;
        OJson args;
        Sent sent;
    };
    // Without an effect the connector sends its own default, "OPENING".
    const std::vector<Case> cases = {
        {"lower-case symbol selling a long position",
         {{"symbol", "aapl"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 50}, {"price", 10.5},
          {"stopPrice", nullptr}, {"tif", "DAY"}},
         {"aapl", "SELL", "LIMIT", -50, "CLOSING", 7, 10.5, std::nullopt, "DAY"}},
        {"adding to the first AAPL position, the later short one does not count",
         {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 10}, {"tif", "IOC"}},
         {"AAPL", "BUY", "MARKET", 10, "OPENING", 7, std::nullopt, std::nullopt, "IOC"}},
        {"buying back a short position with a stop limit",
         {{"symbol", "TSLA"}, {"side", "BUY"}, {"orderType", "STOP_LIMIT"}, {"quantity", 7}, {"price", 250.25},
          {"stopPrice", 251}, {"tif", "GTC"}},
         {"TSLA", "BUY", "STOP_LIMIT", 7, "CLOSING", 11, 250.25, 251.0, "GTC"}},
        {"unknown symbol",
         {{"symbol", "NEWCO"}, {"side", "SELL"}, {"orderType", "STOP_MARKET"}, {"quantity", 0.5}, {"stopPrice", 3},
          {"tif", "DAY"}},
         {"NEWCO", "SELL", "STOP_MARKET", -0.5, "OPENING", std::nullopt, std::nullopt, 3.0, "DAY"}},
        {"flat position",
         {{"symbol", "ZERO"}, {"side", "SELL"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}},
         {"ZERO", "SELL", "MARKET", -1, "OPENING", 13, std::nullopt, std::nullopt, "DAY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = orders_seen();
        EXPECT_EQ(h.call("place_order", c.args), ok(kOrderReply));
        // A wrong number of orders has already been recorded by order_after, so the case is
        // dropped here without a second failure.
        if (auto body = order_after(before)) expect_order(*body, c.sent);
    }
    EXPECT_TRUE(h.take_events().empty()) << "orders change no state by themselves";
}

// The size is the held quantity times the fraction, in whole shares, at least 1 and at most what
// is held; the side is the opposite of the position's sign. A price makes it a LIMIT order, none a
// MARKET order, and the duration is DAY. Unlike place_order, the order carries the symbol as the
// snapshot spells it: "aapl" goes out as "AAPL".
TEST_F(DxTrading, CloseSymbolPositionSizesTheOppositeOrder) {
    Harness& h = start_with_book();
    struct Case {
        std::string symbol;
        std::optional<std::string> code;
        double fraction;
        std::optional<double> price;
        Sent sent;
    };
    // Each closes a position of its own: a position stays held while its close is under way, and
    // this platform reports none of them.
    const std::vector<Case> cases = {
        {"AAPL", "PC-1", 1, std::nullopt,
         {"AAPL", "SELL", "MARKET", -300, "CLOSING", 7, std::nullopt, std::nullopt, "DAY"}},
        {"aapl", "PC-7", 0.5, 10.25, {"AAPL", "SELL", "LIMIT", -150, "CLOSING", 7, 10.25, std::nullopt, "DAY"}},
        {"AAPL", "PC-6", 1, std::nullopt, {"AAPL", "BUY", "MARKET", 40, "CLOSING", 7, std::nullopt, std::nullopt, "DAY"}},
        {"TSLA", std::nullopt, 0.5, std::nullopt,
         {"TSLA", "BUY", "MARKET", 4, "CLOSING", 11, std::nullopt, std::nullopt, "DAY"}},
        {"AAPL", "PC-8", 0.001, std::nullopt,
         {"AAPL", "SELL", "MARKET", -1, "CLOSING", 7, std::nullopt, std::nullopt, "DAY"}},
        {"AAPL", "PC-9", 2, std::nullopt,
         {"AAPL", "SELL", "MARKET", -300, "CLOSING", 7, std::nullopt, std::nullopt, "DAY"}},
        {"FRAC", std::nullopt, 0.5, std::nullopt,
         {"FRAC", "SELL", "MARKET", -0.6, "CLOSING", 12, std::nullopt, std::nullopt, "DAY"}},
        // Found by its position code; no instrument carries that symbol.
        {"xyz", std::nullopt, 1, std::nullopt,
         {"XYZ", "SELL", "MARKET", -50, "CLOSING", std::nullopt, std::nullopt, std::nullopt, "DAY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + " " + c.code.value_or("-") + " " + std::to_string(c.fraction));
        const std::size_t before = orders_seen();
        OJson args{{"symbol", c.symbol}, {"fraction", c.fraction}};
        // Optional arguments are left out rather than sent as null, so the cases without a price
        // or code test the missing key.
        if (c.price) args["price"] = *c.price;
        if (c.code) args["positionCode"] = *c.code;
        EXPECT_EQ(h.call("close_symbol_position", args), ok(kOrderReply));
        auto body = order_after(before);
        if (!body) continue;
        expect_order(*body, c.sent);
        // The platform learns which of the symbol's positions the order closes.
        if (c.code) EXPECT_EQ((*body)["legs"][0]["positionCode"], *c.code) << *body;
        else EXPECT_FALSE((*body)["legs"][0].contains("positionCode")) << *body;
    }

    // Refusals send nothing.
    const std::size_t before = orders_seen();
    // A command that must fail, with the exact text the page gets. The text repeats the symbol as
    // it was typed, "zero" and not "ZERO".
    struct Refusal {
        OJson args;
        std::string text;
    };
    // The order of the checks shows here. TSLA and the five AAPL positions still have closes under
    // way from the loop above, yet the answers speak of the fraction, the code or the ambiguity,
    // so those are tested before a pending close is. PC-2 exists but belongs to TSLA, and is
    // refused just like PC-42, which nobody holds. The zero-width space is invisible on screen, so
    // a code that contains it is turned down by name.
    for (const Refusal& r : std::vector<Refusal>{
             {{{"symbol", "TSLA"}, {"fraction", 0}}, "Invalid fraction 0: must be greater than 0"},
             {{{"symbol", "TSLA"}, {"fraction", -0.5}, {"price", 10}}, "Invalid fraction -0.5: must be greater than 0"},
             {{{"symbol", "msft"}, {"fraction", 1}}, "No position found for msft"},
             {{{"symbol", "zero"}, {"fraction", 1}}, "Position for zero has zero quantity"},
             // Which of five?
             {{{"symbol", "aapl"}, {"fraction", 1}},
              "aapl is held in 5 positions: name the one to close by its position code"},
             // A code of another symbol, or one the account does not hold.
             {{{"symbol", "AAPL"}, {"fraction", 1}, {"positionCode", "PC-2"}}, "No position found for AAPL (PC-2)"},
             {{{"symbol", "AAPL"}, {"fraction", 1}, {"positionCode", "PC-42"}}, "No position found for AAPL (PC-42)"},
             {{{"symbol", "AAPL"}, {"fraction", 1}, {"positionCode", "PC-1\u200B"}},
              "Invalid position code: contains a control character"},
         }) {
        EXPECT_EQ(h.call("close_symbol_position", r.args), err(r.text)) << r.args;
    }
    EXPECT_EQ(orders_seen(), before);
}

// A hedging account on the platform's own order flow: AAPL long 100 under PC-A and short 50 under
// PC-B, orders filled or left working as the platform does.
class DxHedging : public DxSession {
protected:
    // The settings are laid over what the base class prepares, and before the test starts and
    // connects, so that the first positions the back end sees are these two. One symbol with a
    // long and a short side is what makes a close without a code ambiguous.
    void SetUp() override {
        DxSession::SetUp();
        platform.configure([](auto& s) {
            s.stream_orders = true;
            s.hedging = true;
            s.orders["PAPER-1"] = "[]";
            s.positions["PAPER-1"] = R"([
                {"uid":"a","symbol":"AAPL","quantity":100,"costBasis":180,"positionKey":{"instrumentId":7,"positionCode":"PC-A"}},
                {"uid":"b","symbol":"AAPL","quantity":-50,"costBasis":190,"positionKey":{"instrumentId":7,"positionCode":"PC-B"}}])";
        });
    }

    // A snapshot the back end has streamed that satisfies `want`: among those seen during calls
    // (the newest first), else the next one to come.
    OJson await_state(const std::function<bool(const OJson&)>& want) {
        // Takes the whole queue, including events that do not match. A state passed over here
        // cannot be found by a later call, so a test has to wait for states in the order in which
        // they come about.
        const auto seen = harness->take_events();
        for (auto e = seen.rbegin(); e != seen.rend(); ++e)
            if ((*e)["event"] == "state-update" && want((*e)["payload"]["state"])) return (*e)["payload"]["state"];
        // Nothing suitable was queued, so each new snapshot is tried as it arrives. The loop ends
        // when the wait for the next one gives up; the caller then gets a JSON null along with the
        // recorded failure.
        while (auto e = harness->await_event("state-update"))
            if (want((*e)["payload"]["state"])) return (*e)["payload"]["state"];
        ADD_FAILURE() << "no such state: " << harness->stderr_text();
        return nullptr;
    }

    // Position codes with their signed quantities, so that one comparison settles both what is
    // still held and that nothing else is. The account of this fixture starts as {"PC-A": 100,
    // "PC-B": -50}.
    static std::map<std::string, double> held(const OJson& state) {
        std::map<std::string, double> out;
        for (const auto& p : state["positions"]) out[p["positionKey"]["positionCode"]] = p["quantity"].get<double>();
        return out;
    }

    // Closes are counted along with plain orders, because close_symbol_position sends to the same
    // path as place_order.
    std::size_t orders_seen() const { return platform.requests_to("/api/orders/single").size(); }
};

// Arguments for closing a whole AAPL position. With a price the close is a limit order, which this
// platform leaves working; without one it is a market order, which it fills.
OJson close_of(const std::string& code, std::optional<double> price = std::nullopt) {
    OJson args{{"symbol", "AAPL"}, {"fraction", 1}, {"positionCode", code}};
    if (price) args["price"] = *price;
    return args;
}

// The code in the command has to travel through to the order's leg, since symbol and instrument
// are the same for both positions. Closing PC-B, short 50, must buy 50 and leave PC-A at 100.
TEST_F(DxHedging, AClosingOrderClosesThePositionItsRowNamesAndNoOther) {
    Harness& h = start();
    harness->take_events();
    EXPECT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    // Closes are worked out from the snapshot, so both positions have to be in it before the first
    // command; otherwise the refusal below would not speak of 2 positions.
    await_state([](const OJson& s) { return s["positions"].size() == 2; });
    // A close that names no position could take either.
    EXPECT_EQ(h.call("close_symbol_position", OJson{{"symbol", "AAPL"}, {"fraction", 1}}),
              err("AAPL is held in 2 positions: name the one to close by its position code"));
    // The refusal was made by the back end itself, with nothing sent.
    EXPECT_EQ(orders_seen(), 0u);

    // The platform gives this order an id of its own, so the answer is checked for success and not
    // for its text.
    EXPECT_TRUE(h.call("close_symbol_position", close_of("PC-B")).contains("ok"));
    ASSERT_EQ(orders_seen(), 1u);
    const OJson body = OJson::parse(platform.requests_to("/api/orders/single")[0].body);
    EXPECT_EQ(body["orderSide"], "BUY") << body;
    EXPECT_EQ(body["quantity"], 50) << body;
    EXPECT_EQ(body["orderType"], "MARKET") << body;
    EXPECT_EQ(body["legs"][0]["positionEffect"], "CLOSING") << body;
    EXPECT_EQ(body["legs"][0]["positionCode"], "PC-B") << body;
    // The short is closed, the long untouched.
    const OJson after = await_state([](const OJson& s) { return s["positions"].size() == 1; });
    // Comparing the whole map also proves that the remaining quantity is still the full 100, and
    // not 50 as it would be had the two sides been netted.
    EXPECT_EQ(held(after), (std::map<std::string, double>{{"PC-A", 100}}));
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// Follows one position through two simultaneous closes, a working close, its cancellation and a
// fill. At each stage either the next close is refused without an order, or exactly one more order
// reaches the platform. The last part shows that a close refused outright leaves no mark on its
// position.
TEST_F(DxHedging, APositionBeingClosedTakesNoSecondCloseUntilThePlatformShowsTheFirstOnesEffect) {
    Harness& h = start();
    harness->take_events();
    EXPECT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    await_state([](const OJson& s) { return s["positions"].size() == 2; });

    // Two clicks: both commands in flight at once; a limit close stays working.
    h.send_raw(OJson{{"id", "first"}, {"cmd", "close_symbol_position"}, {"args", close_of("PC-A", 190)}, {"window", "main"}}
                   .dump());
    // send_raw does not wait for an answer as call() does, so this command goes out while the
    // first may still be running.
    h.send_raw(OJson{{"id", "second"}, {"cmd", "close_symbol_position"}, {"args", close_of("PC-A", 190)}, {"window", "main"}}
                   .dump());
    // Replies are fetched by id, so it does not matter which of the two is answered first.
    const OJson answers[] = {h.reply("first"), h.reply("second")};
    const std::string under_way = "A close of AAPL (PC-A) is already under way: nothing more is sent until the platform reports it";
    // One of the two must be refused, but which one is left open, since the two commands race.
    EXPECT_EQ(std::ranges::count(answers, err(under_way)), 1) << answers[0] << answers[1];
    ASSERT_EQ(orders_seen(), 1u);
    const OJson& placed = answers[0].contains("ok") ? answers[0] : answers[1];
    // The id in the order's answer is the one under which the stream later lists the order as its
    // orderChainId. The waits and the cancel below depend on that link.
    const std::string chain = OJson::parse(placed["ok"].get<std::string>())["orderId"];
    // Waiting until the order is listed moves the test to the next stage: from here the refusal
    // has to hold for a close the platform has reported as working, not just for one that was sent
    // a moment ago.
    await_state([&](const OJson& s) {
        return std::ranges::any_of(s["orders"], [&](const OJson& o) { return o["orderChainId"] == chain; });
    });
    // The close is working: a market close of that position (a hotkey) waits for it too.
    EXPECT_EQ(h.call("close_symbol_position", close_of("PC-A")), err(under_way));
    EXPECT_EQ(orders_seen(), 1u);

    // Cancelled, it has ended without moving the position: the next close goes out, and fills.
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", chain}}), ok(R"({"status":"OK"})"));
    // The answer to the cancel is not enough to go on. The position is expected to be free once
    // the snapshot shows the order as CANCELLED, so a close sent before that could still be
    // refused.
    await_state([&](const OJson& s) {
        return std::ranges::any_of(s["orders"], [&](const OJson& o) {
            return o["orderChainId"] == chain && o["status"] == "CANCELLED";
        });
    });
    EXPECT_TRUE(h.call("close_symbol_position", close_of("PC-A")).contains("ok"));
    EXPECT_EQ(orders_seen(), 2u);
    // The refusal below changes its wording with this state: until the position has left the
    // snapshot, the answer could still be that a close is under way.
    await_state([](const OJson& s) { return !held(s).contains("PC-A"); });
    EXPECT_EQ(h.call("close_symbol_position", close_of("PC-A")), err("No position found for AAPL (PC-A)"));

    // A close the platform refuses holds nothing back; the other position was never held.
    platform.reply("/api/orders/single", peers::Reply{400, "Bad Request", {}, "market closed"});
    // The second round is the real check. Had the refused order left its mark, the answer would be
    // "already under way" instead of the platform's words again.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(h.call("close_symbol_position", close_of("PC-B")),
                  err("HTTP error: Order rejected: market closed"));
    // The two closes of PC-A plus the two refused ones of PC-B, which did reach the platform.
    EXPECT_EQ(orders_seen(), 4u);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// A close stays the one close of its position until the platform tells its fate: a lost answer,
// a part fill and a rejection the platform then drops from its list.
TEST_F(DxHedging, AClosePartFilledLostOrDroppedStaysOneCloseUntilItsFateIsKnown) {
    Harness& h = start();
    harness->take_events();
    EXPECT_EQ(h.call("connect_broker"), ok(kNull)) << h.stderr_text();
    await_state([](const OJson& s) { return s["positions"].size() == 2; });
    // Builds the expected refusal for a position code; the whole answer is compared, so the
    // wording has to match the back end's.
    const auto under_way = [](const std::string& named) {
        return err("A close of AAPL (" + named + ") is already under way: nothing more is sent until the platform reports it");
    };

    // The answer is lost, the platform took the close all the same and fills it later.
    platform.configure([](auto& s) { s.lost_answers = 1; });
    const OJson lost = h.call("close_symbol_position", close_of("PC-B"));
    ASSERT_TRUE(lost.contains("err")) << lost;
    // The start of the text is what matters here: the page is told that the order was sent, which
    // is different from a plain failure that invites another try.
    EXPECT_TRUE(lost["err"].get<std::string>().starts_with("HTTP error: Order sent, but its answer was lost")) << lost;
    // A lost answer is not taken for a refusal. The platform may hold the order, so a second close
    // could sell or buy the position twice.
    EXPECT_EQ(h.call("close_symbol_position", close_of("PC-B")), under_way("PC-B"));
    platform.release_orders();
    await_state([](const OJson& s) { return !held(s).contains("PC-B"); });
    EXPECT_EQ(h.call("close_symbol_position", close_of("PC-B")), err("No position found for AAPL (PC-B)"));
    // Still one: the second attempt was stopped in the back end, and the last one found no
    // position.
    EXPECT_EQ(orders_seen(), 1u);

    // Rejected, then left out of the platform's list: the position is free again.
    platform.configure([](auto& s) {
        s.rejected_orders = 1;
        s.part_fill = 0.4;
    });
    // The platform accepts this close in its answer and rejects it afterwards, so "ok" here does
    // not mean that the position will be closed.
    EXPECT_TRUE(h.call("close_symbol_position", close_of("PC-A")).contains("ok"));
    // Tries again until the rejected order no longer holds the position. Meanwhile the one other
    // answer allowed is "under way", and anything else fails at once. The attempt that succeeds is
    // itself the next close, the one that fills in part, so it must not be repeated after the
    // loop.
    ASSERT_TRUE(kxtest::eventually([&] {
        const OJson answer = h.call("close_symbol_position", close_of("PC-A"));
        EXPECT_TRUE(answer.contains("ok") || answer == under_way("PC-A")) << answer;
        return answer.contains("ok");
    })) << h.stderr_text();
    // One close of PC-B, the rejected close of PC-A and the one that got through. However many
    // attempts the loop made, the refused ones sent nothing.
    EXPECT_EQ(orders_seen(), 3u);

    // That close filled 40 of 100 and works on: the 60 left are its own, not another close's.
    await_state([](const OJson& s) { return held(s) == std::map<std::string, double>{{"PC-A", 60}}; });
    // A smaller quantity alone does not free the position. Another full close now would be for 60
    // while the first still has 60 to fill, 120 against the 60 held.
    EXPECT_EQ(h.call("close_symbol_position", close_of("PC-A")), under_way("PC-A"));
    EXPECT_EQ(orders_seen(), 3u);
    platform.fill_rest();
    // PC-B was closed earlier, so filling the remaining 60 leaves the account empty.
    await_state([](const OJson& s) { return s["positions"].empty(); });
    EXPECT_EQ(h.call("close_symbol_position", close_of("PC-A")), err("No position found for AAPL (PC-A)"));
    EXPECT_EQ(orders_seen(), 3u);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

// Covers the commands that go to the platform without sizing anything from the book, the errors
// before and after a connection, and how the platform's refusals are put into words: plain text is
// repeated, the "error" member of a JSON body is taken out, and an empty body leaves the HTTP
// status.
TEST_F(DxTrading, CancelAndCloseGoToTheCurrentAccount) {
    Harness& h = start();
    // Before a connect: no broker, no snapshot.
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "777"}}), err("Not connected"));
    EXPECT_EQ(h.call("close_symbol_position", OJson{{"symbol", "AAPL"}, {"fraction", 1}}), err("Not connected"));
    EXPECT_EQ(h.call("close_position", OJson{{"positionCode", "PC-1"}, {"symbol", "AAPL"}}), err("Not connected"));
    EXPECT_EQ(h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                          {"quantity", 1}, {"tif", "DAY"}}),
              err("Not connected"));
    connect();

    // The slash in the id checks that it arrives as one whole query value and does not break up
    // the address.
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "777/a"}}), ok(R"({"status":"OK"})"));
    const auto cancels = platform.requests_to("/api/orders/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].method, "DELETE");
    // The command carries no account; it is filled in from the connected session.
    EXPECT_EQ(peers::query_value(cancels[0].target, "accountId"), "PAPER-1");
    EXPECT_EQ(peers::query_value(cancels[0].target, "orderChainId"), "777/a");

    // The symbol stays in lower case on its way to the platform, because this command passes on
    // what it is given; close_symbol_position would send the snapshot's spelling. It also has a
    // path of its own and places no order.
    EXPECT_EQ(h.call("close_position", OJson{{"positionCode", "PC-1"}, {"symbol", "aapl"}}), ok(R"({"status":"OK"})"));
    const auto closes = platform.requests_to("/api/positions/close");
    ASSERT_EQ(closes.size(), 1u);
    const OJson close = OJson::parse(closes[0].body);
    EXPECT_EQ(close["positionKey"]["positionCode"], "PC-1") << close;
    EXPECT_EQ(close["positionKey"]["symbol"], "aapl") << close;

    // A refusal of the platform comes back as the connector's error text, in the platform's words.
    platform.reply("/api/orders/cancel", peers::Reply{404, "Not Found", {}, "no such order"});
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "1"}}), err("HTTP error: Cancel rejected: no such order"));
    platform.reply("/api/orders/single",
                   peers::Reply{409, "Conflict", {}, R"({"error":"Short sale not allowed: no locate"})"});
    EXPECT_EQ(h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                          {"quantity", 1}, {"tif", "DAY"}}),
              err("HTTP error: Order rejected: Short sale not allowed: no locate"));
    platform.reply("/api/positions/close", peers::Reply{409, "Conflict", {}, ""});
    EXPECT_EQ(h.call("close_position", OJson{{"positionCode", "PC-1"}, {"symbol", "AAPL"}}),
              err("HTTP error: Close rejected: HTTP 409"));

    // Arguments of the wrong kind are refused before anything is sent.
    const auto wrong = h.call("place_order", OJson{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                                   {"quantity", "1"}, {"tif", "DAY"}});
    ASSERT_TRUE(wrong.contains("err")) << wrong;
    // The text has to name the offending argument in backquotes; the rest of the wording is left
    // open.
    EXPECT_NE(wrong["err"].get<std::string>().find("`quantity`"), std::string::npos) << wrong;
    // The one order is the one the platform refused with 409. Neither the attempt before the
    // connection nor the one with a quantity given as text got this far.
    EXPECT_EQ(platform.requests_to("/api/orders/single").size(), 1u);
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    EXPECT_EQ(h.call("cancel_order", OJson{{"orderChainId", "777"}}), err("Not connected"));
}

// The answer of a successful search. `borrow` is "ETB", "HTB" or null when the instrument's fields
// say nothing about borrowing.
OJson found(const OJson& borrow, const std::string& description, const std::string& symbol) {
    return ok(OJson{{"borrow_status", borrow}, {"description", description}, {"symbol", symbol}});
}

// A reply of the search service, with the symbols in the given order. Each entry has the same id,
// which is harmless since the answers under test do not show it. "MSFT" gets the description "MSFT
// Corp", which tells later which entry was picked.
std::string suggests(const std::vector<std::string>& symbols) {
    // Set up as an array explicitly: without symbols the reply must hold an empty list, where a
    // default-constructed value would be written as null.
    OJson list = OJson::array();
    for (const auto& s : symbols) list.push_back(OJson{{"id", 1}, {"name", s}, {"description", s + " Corp"}});
    return OJson{{"root", {{"suggests", list}}}}.dump();
}

// Each source is asked when the one before it has no answer, and the request counts in between
// prove that the later ones were left alone. The query is upper-cased before it is compared or
// sent, so "msft" is searched as "MSFT".
TEST_F(DxTrading, SearchAnswersFromTheSnapshotThenTheSearchThenTheInstrumentInformation) {
    Harness& h = start_with_book();
    // The snapshot: exact match first, then the first prefix match; nothing asked of the platform.
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "aa"}}), found("HTB", "Alcoa", "AA"));
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "aap"}}), found("ETB", "Apple Inc", "AAPL"));
    // An empty query is a prefix of any symbol, so the first instrument in the list wins.
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", ""}}), found("ETB", "Apple Inc", "AAPL"));
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "tsl"}}), found(kNull, "", "TSLA"));
    // Upper-casing is Unicode's, not only ASCII's.
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "\u00e9cole"}}), found(kNull, "", "\u00c9COLE"));
    // Upper-casing can lengthen the text: the single letter in the middle becomes "SS", which a
    // conversion character by character would miss.
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "stra\u00dfe"}}), found(kNull, "", "STRASSE"));
    EXPECT_TRUE(platform.requests_to("/api/suggest").empty());

    const auto json_reply = [](const std::string& body) {
        return peers::Reply{200, "OK", {{"Content-Type", "application/json"}}, body};
    };
    // The exact symbol is put second on purpose: taking the first suggestion would give MSFTX.
    // With MSFTX and MSFTY further down there is no exact match, and the first one is right.
    platform.reply("/api/suggest/multiasset", json_reply(suggests({"MSFTX", "MSFT"})));
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "msft"}}), found(kNull, "MSFT Corp", "MSFT"));
    const auto searched = platform.requests_to("/api/suggest/multiasset");
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(peers::query_value(searched[0].target, "text"), "MSFT") << "searched upper-cased";
    platform.reply("/api/suggest/multiasset", json_reply(suggests({"MSFTX", "MSFTY"})));
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "msft"}}), found(kNull, "MSFTX Corp", "MSFTX"));
    EXPECT_TRUE(platform.requests_to("/api/instruments/info").empty());

    // A failed or empty search falls back on the instrument information.
    struct Info {
        // "down" keeps the failing search reply set before the loop; "empty" replaces it with a
        // successful reply that has no suggestions. The cases therefore have to keep their order,
        // with "empty" last.
        std::string search_reply;
        std::string info;
        OJson borrow;
    };
    platform.reply("/api/suggest/multiasset", peers::Reply{500, "Server Error", {}, "down"});
    for (const Info& c : std::vector<Info>{
             {"down", R"({"id":5,"symbol":"GME","description":"GameStop","additionalFields":{"EASY_TO_BORROW":"true"}})", "ETB"},
             {"down", R"({"id":5,"symbol":"GME","description":"GameStop","additionalFields":{"EASY_TO_BORROW":"false"}})", "HTB"},
             {"empty", R"({"id":5,"symbol":"GME","description":"GameStop","additionalFields":{"OTHER":"true"}})", kNull},
         }) {
        SCOPED_TRACE(c.info);
        if (c.search_reply == "empty") platform.reply("/api/suggest/multiasset", json_reply(suggests({})));
        platform.reply("/api/instruments/info", json_reply(c.info));
        EXPECT_EQ(h.call("search_symbol", OJson{{"query", "gme"}}), found(c.borrow, "GameStop", "GME"));
    }
    // The instrument information is asked for with the upper-cased symbol too.
    EXPECT_EQ(peers::query_value(platform.requests_to("/api/instruments/info").back().target, "symbol"), "GME");
    // Nobody knows the symbol: null, not an error.
    platform.reply("/api/suggest/multiasset", peers::Reply{500, "Server Error", {}, "down"});
    platform.reply("/api/instruments/info", peers::Reply{404, "Not Found", {}, "unknown"});
    const OJson nobody = h.call("search_symbol", OJson{{"query", "nope"}});
    EXPECT_EQ(nobody, ok(kNull));
    // `nobody` is const, and reading a missing key of a const JSON object is undefined, so the key
    // is checked before it is used below.
    ASSERT_TRUE(nobody.contains("ok"));
    // The answer the page's store is tested with.
    EXPECT_EQ(nobody["ok"].dump(), kx_contract::contract("commands/search_symbol").at("not found").dump());

    // Quotes are asked for with the symbols as given.
    const auto before = platform.requests_to("/api/marketdata").size();
    EXPECT_EQ(h.call("subscribe_quotes", OJson{{"symbols", {"aapl", "Msft"}}}), ok(kNull));
    const auto quotes = platform.requests_to("/api/marketdata");
    ASSERT_EQ(quotes.size(), before + 1);
    // The quotation marks are part of the searched text, so the symbol must appear as a whole JSON
    // string and in this very case.
    EXPECT_NE(quotes.back().body.find("\"aapl\""), std::string::npos) << quotes.back().body;
    EXPECT_NE(quotes.back().body.find("\"Msft\""), std::string::npos) << quotes.back().body;

    // After a disconnect the kept snapshot still answers; the platform is no longer asked.
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "AAPL"}}), found("ETB", "Apple Inc", "AAPL"));
    // A symbol outside the snapshot needs the platform, so without a connection it is an error.
    // That differs from the null above, which means that the platform was asked and knew nothing.
    EXPECT_EQ(h.call("search_symbol", OJson{{"query", "ZZZZ"}}), err("Not connected"));
    EXPECT_EQ(h.call("subscribe_quotes", OJson{{"symbols", {"AAPL"}}}), err("Not connected"));
}

// The three durations of a record, in microseconds.
struct Durations {
    std::uint64_t lock = 0, broker = 0, total = 0;
};
// Finds the first OK record of the command in the log, or nothing when it has none, for instance
// because it failed. The command's name becomes part of the pattern unescaped, so it must not
// contain characters with a meaning in regular expressions.
std::optional<Durations> ok_record(const std::string& log, const std::string& command) {
    const std::regex re("\\[diag/cmd\\] " + command + " OK lock_us=(\\d+) broker_us=(\\d+) total_us=(\\d+)");
    std::smatch m;
    if (!std::regex_search(log, m, re)) return std::nullopt;
    return Durations{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}

// Follows one locate through request, price inquiry, quote and acceptance, then reads back the
// stored lists and the log. The frames are scripted, so the request itself does not cause the
// quote: the test releases it at the right moment.
TEST_F(DxTrading, ShortLocateIsRequestedQuotedAndAccepted) {
    // The order has 77 as a number and the quote below has it as text. Both must end up as one
    // locate with the id "77".
    const std::string order = peers::prefixed(peers::envelope(
        "SHORT_LOCATE_ORDER",
        R"([{"orderId":77,"symbol":"GME","requestedQuantity":100,"state":"PRICE_INQUIRED","createdTime":1000}])"));
    const std::string quote = peers::prefixed(peers::envelope(
        "SHORT_LOCATE_QUOTE",
        R"({"id":"77","symbol":"GME","status":"QUOTED","availableQuantity":100,"rate":0.03,"createdTime":1000})"));
    // The hold in front keeps both locate frames back until the second release, after the request
    // has been made.
    Harness& h = start_with_book({WsStep::hold(), WsStep::send(order), WsStep::send(quote)});

    EXPECT_EQ(h.call("request_short_locate", OJson{{"symbol", "GME"}, {"quantity", 100}, {"destination", "LOCATE-A"}}),
              ok(kNull));
    const auto issued = platform.requests_to("/api/shortlocate/issue");
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(peers::query_value(issued[0].target, "symbol"), "GME");
    EXPECT_EQ(peers::query_value(issued[0].target, "quantity"), "100");
    EXPECT_EQ(peers::query_value(issued[0].target, "accountId"), "PAPER-1");

    // The platform answers on its stream: pending, then quoted.
    platform.release();
    std::optional<OJson> quoted;
    // One event for the order and one for the quote; the loop keeps the later one. Stopping after
    // the first would leave the locate still waiting for its price.
    for (int i = 0; i < 2; ++i) quoted = h.await_event("short-locate-update");
    ASSERT_TRUE(quoted) << h.stderr_text();
    EXPECT_EQ((*quoted)["payload"]["id"], "77");
    EXPECT_EQ((*quoted)["payload"]["status"], "QUOTED");

    EXPECT_EQ(h.call("accept_short_locate", OJson{{"locateId", "77"}}), ok(kNull));
    const auto accepted = platform.requests_to("/api/shortlocate/accept");
    ASSERT_EQ(accepted.size(), 1u);
    // The same argument, locateId, reaches the platform under two names: shortLocateOrderId when
    // accepting and locateId when declining.
    EXPECT_EQ(peers::query_value(accepted[0].target, "shortLocateOrderId"), "77");
    // No locate 78 was ever streamed. The command is passed on and succeeds all the same, so ids
    // are not checked against the snapshot.
    EXPECT_EQ(h.call("decline_short_locate", OJson{{"locateId", "78"}}), ok(kNull));
    EXPECT_EQ(peers::query_value(platform.requests_to("/api/shortlocate/decline").at(0).target, "locateId"), "78");

    const std::string log = h.stderr_text();
    for (const char* command : {"request_short_locate", "accept_short_locate", "decline_short_locate"}) {
        SCOPED_TRACE(command);
        const auto d = ok_record(log, command);
        ASSERT_TRUE(d) << log;
        // Both times are parts of the total. Equality is allowed because short times may come out
        // as the same number of microseconds.
        EXPECT_LE(d->broker, d->total);
        EXPECT_LE(d->lock, d->total);
    }
    EXPECT_NE(log.find("[diag/cmd] request_short_locate ENTER symbol=GME qty=100 dest=LOCATE-A"), std::string::npos);
    EXPECT_NE(log.find("[diag/cmd] accept_short_locate ENTER id=77"), std::string::npos);

    // The getters answer the snapshot's lists and replay them as the live events. The stream's
    // snapshot goes to the page on the next frame, so it may land among them: only the getters'
    // own events are counted.
    const auto own_events = [&] {
        auto events = h.take_events();
        std::erase_if(events, [](const OJson& e) { return e["event"] == "state-update"; });
        return events;
    };
    h.take_events();
    const auto requests = h.call("get_short_locate_requests");
    ASSERT_TRUE(requests.contains("ok")) << requests;
    // Two frames but one entry: the quote updated the order with the same id instead of adding a
    // second locate.
    ASSERT_EQ(requests["ok"].size(), 1u);
    EXPECT_EQ(requests["ok"][0], (*quoted)["payload"]);
    const auto replayed = own_events();
    ASSERT_EQ(names(replayed), std::vector<std::string>{"short-locate-update"});
    EXPECT_EQ(replayed[0]["payload"], (*quoted)["payload"]);
    EXPECT_EQ(h.call("get_short_locate_destinations"), ok(OJson::array({"LOCATE-A"})));
    const auto destinations = own_events();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations[0], kx_test::event("short-locate-destinations", OJson::array({"LOCATE-A"})));
    // Read again, since `log` was taken before the getters ran and cannot contain their lines.
    const std::string after = h.stderr_text();
    EXPECT_NE(after.find("site=get_short_locate_requests/replay event=short-locate-update"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        after, std::regex(R"(\[diag/cmd\] get_short_locate_destinations -> 1 items lock_us=\d+ \["LOCATE-A"\])")))
        << after;

    // After a disconnect the actions have no broker; the getters still answer the last lists.
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
    // Disconnecting keeps the snapshot, so the getter works without a broker; accepting needs one
    // and is refused.
    EXPECT_EQ(h.call("get_short_locate_requests")["ok"].size(), 1u);
    EXPECT_EQ(h.call("accept_short_locate", OJson{{"locateId", "77"}}), err("Not connected"));
}

// Goes through the same commands without a connection and then with a platform that refuses,
// checking the page's text and the log record together.
TEST_F(DxTrading, ShortLocateRefusalsAndMissingConnection) {
    Harness& h = start();
    // Before any connect: empty lists, one destinations event even so, and no broker.
    EXPECT_EQ(h.call("get_short_locate_requests"), ok(OJson::array()));
    // Requests are replayed one event per entry, so an empty list raises none. Destinations go out
    // as one event that carries the whole list, which is why the empty list below still produces
    // an event.
    EXPECT_TRUE(h.take_events().empty());
    EXPECT_EQ(h.call("get_short_locate_destinations"), ok(OJson::array()));
    EXPECT_EQ(h.take_events(), std::vector<OJson>{kx_test::event("short-locate-destinations", OJson::array())});
    EXPECT_NE(h.stderr_text().find("get_short_locate_destinations -> 0 items lock_us="), std::string::npos);
    EXPECT_NE(h.stderr_text().find(" []"), std::string::npos);
    const OJson request{{"symbol", "GME"}, {"quantity", 100}, {"destination", "LOCATE-A"}};
    EXPECT_EQ(h.call("request_short_locate", request), err("Not connected"));
    EXPECT_EQ(h.call("accept_short_locate", OJson{{"locateId", "1"}}), err("Not connected"));
    EXPECT_EQ(h.call("decline_short_locate", OJson{{"locateId", "1"}}), err("Not connected"));
    const std::string log = h.stderr_text();
    EXPECT_EQ(count(log, "[diag/cmd] request_short_locate REJECTED: not connected"), 1u) << log;
    // Counted over the whole log: the request writes the one REJECTED line, although all three
    // commands were refused.
    EXPECT_EQ(count(log, "REJECTED"), 1u) << "accept and decline write only their entry: " << log;
    EXPECT_EQ(count(log, "[diag/cmd] decline_short_locate ENTER id=1"), 1u) << log;

    connect();
    // A fraction is refused before the body runs; zero and negative quantities reach the platform.
    const auto fraction = h.call("request_short_locate", OJson{{"symbol", "GME"}, {"quantity", 100.5}, {"destination", "X"}});
    ASSERT_TRUE(fraction.contains("err")) << fraction;
    EXPECT_NE(fraction["err"].get<std::string>().find("`quantity`"), std::string::npos) << fraction;
    // Whole numbers pass the argument check whatever their sign; judging them is left to the
    // platform, which receives "0" and "-5" unchanged.
    for (int q : {0, -5}) {
        EXPECT_EQ(h.call("request_short_locate", OJson{{"symbol", "GME"}, {"quantity", q}, {"destination", "X"}}),
                  ok(kNull));
        EXPECT_EQ(peers::query_value(platform.requests_to("/api/shortlocate/issue").back().target, "quantity"),
                  std::to_string(q));
    }
    // The two whole quantities; the request for 100.5 was not sent.
    EXPECT_EQ(platform.requests_to("/api/shortlocate/issue").size(), 2u);

    struct Refusal {
        std::string path;
        peers::Reply reply;
        std::string command;
        OJson args;
        std::string text;
    };
    const OJson accept{{"locateId", "77"}};
    // A reply with HTTP 200 can still be a refusal when its status says FAILED or ERROR. A refused
    // request names the symbol and puts the reason in brackets. The failed decline reports just
    // the HTTP status and drops the body "busy", unlike a refused cancel, where plain text is
    // repeated.
    for (const Refusal& r : std::vector<Refusal>{
             {"/api/shortlocate/issue", {200, "OK", {}, R"({"status":"FAILED","message":"No shares"})"},
              "request_short_locate", request, "HTTP error: REJECTED: Short locate for GME rejected by broker (No shares)"},
             {"/api/shortlocate/issue", {400, "Bad Request", {}, R"({"message":"Symbol halted"})"},
              "request_short_locate", request, "HTTP error: REJECTED: Short locate for GME rejected by broker (Symbol halted)"},
             {"/api/shortlocate/accept", {200, "OK", {}, R"({"status":"ERROR","message":"Quote expired"})"},
              "accept_short_locate", accept, "HTTP error: Short locate accept rejected: Quote expired"},
             {"/api/shortlocate/decline", {503, "Unavailable", {}, "busy"},
              "decline_short_locate", accept, "HTTP error: Short locate decline failed: HTTP 503"},
         }) {
        SCOPED_TRACE(r.text);
        platform.reply(r.path, r.reply);
        EXPECT_EQ(h.call(r.command, r.args), err(r.text));
        // The expected text becomes part of a pattern, so its brackets are escaped first: "(No
        // shares)" turns into "\(No shares\)". Other special characters are not escaped, so a new
        // case whose text holds a dot or a plus sign needs them added to the set.
        const std::regex record("\\[diag/cmd\\] " + r.command +
                                " BROKER_ERR lock_us=\\d+ broker_us=\\d+ total_us=\\d+ err=" +
                                std::regex_replace(r.text, std::regex(R"([()\[\]])"), R"(\$&)"));
        // The log keeps growing over the loop, but the four texts differ, so a record from an
        // earlier case cannot satisfy a later one.
        EXPECT_TRUE(std::regex_search(h.stderr_text(), record)) << h.stderr_text();
    }
    EXPECT_EQ(h.call("disconnect_broker"), ok(kNull));
}

}  // namespace
