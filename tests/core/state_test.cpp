// The trading snapshot and its reducer.
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>

namespace {

using namespace core;
using types::Account;
using types::Instrument;
using types::Order;
using types::Position;
using Json = nlohmann::json;

Account acct(std::string id) {
    Account a;
    a.id = std::move(id);
    return a;
}

// Without an instrument id the position has no key at all, rather than a key with an empty id. The
// symbol is left out by default so that a scenario can see it filled in from the instruments.
Position pos(std::string account, std::optional<std::string> instrument_id, std::optional<std::string> symbol = {},
             double qty = 1) {
    Position p;
    p.account_id = std::move(account);
    if (instrument_id) p.position_key = types::PositionKey{std::move(instrument_id), std::nullopt};
    p.symbol = std::move(symbol);
    p.quantity = qty;
    return p;
}

// An empty code or symbol leaves its field unset instead of holding an empty text, so order("1")
// has no code a rejection could match. The status is set in either case and is WORKING unless
// given.
Order order(std::string id, std::string code = "", std::string symbol = "", std::string status = "WORKING") {
    Order o;
    o.order_id = std::move(id);
    if (!code.empty()) o.order_code = std::move(code);
    if (!symbol.empty()) o.instrument = std::move(symbol);
    o.status = std::move(status);
    return o;
}

// The id and the symbol may each be none; an instrument without a symbol is a case of its own when
// instruments are matched. An empty description leaves that field as constructed.
Instrument ins(std::optional<std::string> id, std::optional<std::string> symbol, std::string description = "") {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    if (!description.empty()) i.description = std::move(description);
    return i;
}

// The current account is not added to the available ones, so a caller names it in both places:
// accounts("A", {"A", "B"}). With none as the first argument the event says that no account is
// current, whatever the list holds.
ev::Accounts accounts(std::optional<std::string> current, std::vector<std::string> ids) {
    ev::Accounts e;
    if (current) e.current = acct(*current);
    for (auto& id : ids) e.available.push_back(acct(id));
    return e;
}

// Equity alone is set. It serves as a marker that tells whose metrics, and which of several
// updates, ended up in the snapshot.
ev::AccountMetrics metrics_for(std::string account, double equity) {
    ev::AccountMetrics e;
    e.account_id = std::move(account);
    e.metrics.equity = equity;
    return e;
}

// A none here means that the update carries no value for that field, and the merge then keeps the
// earlier one. It does not ask for the field to be emptied.
ev::PriceUpdate price(std::string symbol, std::optional<double> bid, std::optional<double> ask,
                      std::optional<double> last, std::optional<std::int64_t> ts = {},
                      std::optional<std::int64_t> volume = {}) {
    return ev::PriceUpdate{types::PriceQuote{std::move(symbol), bid, ask, last, ts, volume}};
}

types::ShortLocateRequest locate(std::string id, types::ShortLocateStatus st) {
    types::ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = "GME";
    r.status = st;
    return r;
}

// The written form of one part of the snapshot.
std::string part(const AppState& s, const char* key) { return s.to_json()[key].dump(); }

// An order without an id shows as "?", so the result has one entry per order and the places still
// line up with s.orders.
std::vector<std::string> order_ids(const AppState& s) {
    std::vector<std::string> out;
    for (const auto& o : s.orders) out.push_back(o.order_id.value_or("?"));
    return out;
}

// One event and the value apply must return for it.
struct Step {
    BrokerEvent event;
    bool changed;
};

// The steps run in order on one state, and check sees only the state after the last of them.
struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::function<void(const AppState&)> check;
};

// A table of event runs, worked through by the loop at the end. A false from apply means that the
// written form is the same as before; fields that are not written, such as the buffered lists, may
// still have moved. A true does not promise a visible difference: an empty instrument list and a
// switch to the account already in use both report one.
TEST(SnapshotReducer, EventSequences) {
    const std::vector<Scenario> scenarios = {
        {"positions before any account are buffered, shown with symbols once the account is current",
         {{ev::Positions{"A", {pos("A", "1"), pos("A", "2"), pos("A", "1", "KEEP")}}, false},
          {ev::Instruments{{ins("1", "AAPL"), ins("2", std::nullopt)}}, true},
          {accounts("A", {"A", "B"}), true}},
         [](const AppState& s) {
             // The instruments came before the account, so the symbols are looked up when the
             // buffered list is brought in. The first position finds AAPL through id 1. The third
             // has the same id but brought its own symbol, which is not overwritten.
             ASSERT_EQ(s.positions.size(), 3u);
             EXPECT_EQ(s.positions[0].symbol, "AAPL");
             EXPECT_EQ(s.positions[1].symbol, std::nullopt);  // the instrument has no symbol
             EXPECT_EQ(s.positions[2].symbol, "KEEP");
             EXPECT_TRUE(s.buffered_positions.empty());
         }},
        {"orders buffered for B stay until B is current",
         {{ev::Orders{"B", {order("b1"), order("b2")}}, false},
          {ev::Orders{"A", {order("a1")}}, false},
          {accounts("A", {"A", "B"}), true},
          {ev::Orders{"B", {order("b3")}}, false}},
         [](const AppState& s) {
             EXPECT_EQ(order_ids(s), (std::vector<std::string>{"a1"}));
             // B's first list stays buffered; its late list, sent while A is current, was dropped.
             ASSERT_EQ(s.buffered_orders.count("B"), 1u);
             // Two orders show that b3 was not stored: a whole list replaces a held one, so taking
             // it in would have left one order here.
             EXPECT_EQ(s.buffered_orders.at("B").size(), 2u);
             // Once applied, A's held list is removed, so it cannot be applied a second time on a
             // later switch back to A.
             EXPECT_EQ(s.buffered_orders.count("A"), 0u);
         }},
        {"changed orders take the place of the orders with their ids; a new one goes last",
         {{accounts("A", {"A", "B"}), true},
          {ev::Orders{"A", {order("1"), order("2"), order("3")}}, true},
          {ev::Orders{"A", {order("2", "", "", "FILLED"), order("4")}, true}, true},
          {ev::Orders{"B", {order("1", "", "", "CANCELLED")}, true}, false},
          {ev::Orders{"A", {order("3", "", "", "CANCELLED")}, true}, true}},
         [](const AppState& s) {
             // The first change list holds 2 and 4: order 2 is replaced at its own place and 4,
             // not listed before, goes to the end. Orders 1 and 3, which that list does not name,
             // stay.
             EXPECT_EQ(order_ids(s), (std::vector<std::string>{"1", "2", "3", "4"}));
             std::vector<std::optional<std::string>> statuses;
             for (const auto& o : s.orders) statuses.push_back(o.status);
             // The first WORKING also shows that B's cancelled order 1 did not reach A's order
             // with the same id.
             EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"WORKING", "FILLED", "CANCELLED",
                                                                           "WORKING"}));
         }},
        {"changed orders before any account join that account's buffered list",
         {{ev::Orders{"A", {order("1"), order("2")}}, false},
          {ev::Orders{"A", {order("1", "", "", "FILLED")}, true}, false},
          {accounts("A", {"A"}), true}},
         [](const AppState& s) {
             // Order 2 survives because the second event holds changes only and is merged into the
             // held list. A whole list in its place would have left order 1 alone.
             EXPECT_EQ(order_ids(s), (std::vector<std::string>{"1", "2"}));
             EXPECT_EQ(s.orders[0].status, "FILLED");
         }},
        {"a buffered list is replaced by a later one and applied on the account change",
         {{ev::Orders{"B", {order("b1"), order("b2")}}, false},
          {ev::Orders{"B", {order("b9")}}, false},
          {accounts("A", {"A", "B"}), true},
          {accounts("B", {"A", "B"}), true}},
         [](const AppState& s) {
             // The second list for B took the place of the first while both were waiting. A
             // becoming current in between left B's held list alone, and only B's own turn used it
             // up.
             EXPECT_EQ(order_ids(s), (std::vector<std::string>{"b9"}));
             EXPECT_TRUE(s.buffered_orders.empty());
         }},
        {"with A current, lists for B or the empty id change nothing; A's replace the whole list",
         {{accounts("A", {"A", "B"}), true},
          {ev::Orders{"A", {order("1"), order("2")}}, true},
          {ev::Orders{"B", {order("x")}}, false},
          {ev::Orders{"", {order("y")}}, false},
          {ev::Positions{"B", {pos("B", "1")}}, false},
          {ev::Orders{"A", {order("3")}}, true}},
         [](const AppState& s) {
             EXPECT_EQ(order_ids(s), (std::vector<std::string>{"3"}));
             EXPECT_TRUE(s.positions.empty());
             // Lists are held only while no account is current. With A current, a list for B is
             // dropped and will not be there on a later switch to B.
             EXPECT_TRUE(s.buffered_orders.empty());
         }},
        {"an empty list for the current account empties the shown list",
         {{accounts("A", {"A"}), true}, {ev::Orders{"A", {order("1")}}, true}, {ev::Orders{"A", {}}, true}},
         [](const AppState& s) { EXPECT_TRUE(s.orders.empty()); }},
        {"with no account current, the empty id is shown; metrics of any id are shown, stored when named",
         {{ev::Orders{"", {order("e1")}}, true},
          {metrics_for("", 5), true},
          {metrics_for("Z", 7), true}},
         [](const AppState& s) {
             // With no account current, a list under the empty id is shown at once, while a list
             // under a named account is held back until that account is current.
             EXPECT_EQ(order_ids(s), (std::vector<std::string>{"e1"}));
             EXPECT_EQ(s.metrics->equity, 7);
             // Metrics under the empty id were shown but not stored, since there is no account to
             // find them by later. Only Z has an entry.
             EXPECT_EQ(s.metrics_by_account.size(), 1u);
             EXPECT_EQ(s.metrics_by_account.at("Z").equity, 7);
         }},
        {"metrics of another account are cached and shown on the switch to it",
         {{accounts("A", {"A", "B"}), true},
          {metrics_for("A", 1), true},
          {metrics_for("B", 2), false},
          {ev::Orders{"A", {order("1")}}, true},
          {ev::AccountSwitched{"B"}, true}},
         [](const AppState& s) {
             EXPECT_EQ(s.current_account_id(), "B");
             ASSERT_TRUE(s.metrics);
             // B's metrics came while A was current and changed nothing on view. The switch takes
             // them from the store, so 2 replaces A's 1 without a new event from the broker.
             EXPECT_EQ(s.metrics->equity, 2);
             EXPECT_TRUE(s.orders.empty());  // another account: lists emptied
         }},
        {"a switch to the current account keeps its lists; to an unknown one changes nothing",
         {{accounts("A", {"A", "B"}), true},
          {ev::Orders{"A", {order("1")}}, true},
          {ev::Positions{"A", {pos("A", "9")}}, true},
          {ev::AccountSwitched{"A"}, true},
          {ev::AccountSwitched{"Q"}, false}},
         [](const AppState& s) {
             // Q is not among the accounts of the last accounts event, so the switch is refused
             // and A stays current with its lists.
             EXPECT_EQ(s.current_account_id(), "A");
             EXPECT_EQ(s.orders.size(), 1u);
             EXPECT_EQ(s.positions.size(), 1u);
             EXPECT_FALSE(s.metrics);  // nothing cached for A
         }},
        {"an accounts event naming a new current account empties lists and takes cached metrics",
         {{accounts("A", {"A", "B"}), true},
          {metrics_for("B", 3), false},
          {ev::Orders{"A", {order("1")}}, true},
          {accounts("A", {"A", "B", "C"}), true},
          {accounts("B", {"B"}), true}},
         [](const AppState& s) {
             EXPECT_TRUE(s.orders.empty());
             // The 3 arrived while A was current and was kept under B. An accounts event that
             // names B brings it out in the same way as a switch does.
             EXPECT_EQ(s.metrics->equity, 3);
             // The account list is replaced whole: after A, B and C, an event listing only B
             // leaves one account.
             EXPECT_EQ(s.accounts.size(), 1u);
         }},
        {"the same current account keeps its lists across accounts events",
         {{accounts("A", {"A"}), true}, {ev::Orders{"A", {order("1")}}, true}, {accounts("A", {"A", "B"}), true}},
         [](const AppState& s) { EXPECT_EQ(order_ids(s), (std::vector<std::string>{"1"})); }},
        {"losing the current account clears lists and metrics",
         {{accounts("A", {"A"}), true},
          {metrics_for("A", 1), true},
          {ev::Orders{"A", {order("1")}}, true},
          {accounts(std::nullopt, {"A"}), true}},
         [](const AppState& s) {
             // A is still available here, but availability does not make an account current. Only
             // the event's own current field counts.
             EXPECT_FALSE(s.current_account);
             EXPECT_FALSE(s.metrics);
             EXPECT_TRUE(s.orders.empty());
         }},
        {"instruments are upserted by symbol, none matching none; an empty list still reports a change",
         {{ev::Instruments{{ins("1", "AAPL", "first"), ins("2", "MSFT")}}, true},
          {ev::Instruments{{ins("3", "AAPL", "second"), ins("4", std::nullopt), ins("5", std::nullopt)}}, true},
          {ev::Instruments{{}}, true}},
         [](const AppState& s) {
             // Id 3 takes the place of id 1 because both have the symbol AAPL; the ids play no
             // part in the match. Ids 4 and 5 have no symbol and count as equal, so 4 is added and
             // 5 then replaces it. That makes three records, not four.
             ASSERT_EQ(s.instruments.size(), 3u);
             EXPECT_EQ(s.instruments[0].id, "3");
             EXPECT_EQ(s.instruments[0].description, "second");
             EXPECT_EQ(s.instruments[1].symbol, "MSFT");
             EXPECT_EQ(s.instruments[2].id, "5");
         }},
        {"price updates merge the present values",
         {{price("AAPL", 1.0, 2.0, std::nullopt, 100, 5), true},
          {price("AAPL", std::nullopt, std::nullopt, 3.0), true},
          {price("MSFT", std::nullopt, std::nullopt, std::nullopt), true},
          {price("AAPL", 1.5, std::nullopt, std::nullopt, 200), true}},
         [](const AppState& s) {
             // Traced for AAPL: the bid goes from 1.0 to 1.5 and the timestamp from 100 to 200,
             // while ask 2.0 and volume 5 stay from the first update and last 3.0 comes from the
             // second. MSFT had no values at all and still gets an entry, with every value null.
             EXPECT_EQ(part(s, "prices"),
                       R"({"AAPL":{"symbol":"AAPL","bid":1.5,"ask":2.0,"last":3.0,"timestamp":200,"volume":5},)"
                       R"("MSFT":{"symbol":"MSFT","bid":null,"ask":null,"last":null,"timestamp":null,"volume":null}})");
         }},
        {"short locates: destinations are internal, requests are upserted by id",
         {{ev::ShortLocateDestinations{{"LOC1", "LOC2"}}, false},
          {ev::ShortLocateUpdate{locate("L1", types::ShortLocateStatus::Pending)}, true},
          {ev::ShortLocateUpdate{locate("L2", types::ShortLocateStatus::Pending)}, true},
          {ev::ShortLocateUpdate{locate("L1", types::ShortLocateStatus::Quoted)}, true}},
         [](const AppState& s) {
             // The list is stored although its event reported no change, because destinations are
             // not in the written form.
             EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
             ASSERT_EQ(s.short_locate_requests.size(), 2u);
             // The second update for L1 replaced the first at its place instead of adding a third
             // request.
             EXPECT_EQ(s.short_locate_requests[0].status, types::ShortLocateStatus::Quoted);
             EXPECT_EQ(s.short_locate_requests[1].id, "L2");
         }},
        {"order rejections by code or id, and by symbol only for rejected orders",
         {{accounts("A", {"A"}), true},
          {ev::Orders{"A",
                      {order("11", "C1", "AAPL"), order("C1", "", "MSFT"), order("13", "C3", "MSFT", "REJECTED"),
                       order("14", "", "MSFT", "REJECTED"), order("15", "", "MSFT", "WORKING")}},
           true},
          {ev::OrderRejection{"C1", "", "by code"}, true},
          {ev::OrderRejection{"", "MSFT", "by symbol"}, true},
          {ev::OrderRejection{"", "AAPL", "nothing rejected"}, false},
          {ev::OrderRejection{"", "", "empty"}, false},
          {ev::OrderRejection{"NOPE", "TSLA", "no order"}, false}},
         [](const AppState& s) {
             // C1 is the code of order 11 and the id of the second order, so both get "by code".
             // MSFT then reaches only the two REJECTED orders; the second order is MSFT too, but
             // it is WORKING and keeps its earlier reason. AAPL matches order 11 by symbol, which
             // is WORKING, so that event changes nothing.
             std::vector<std::optional<std::string>> reasons;
             for (const auto& o : s.orders) reasons.push_back(o.reject_reason);
             EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{"by code", "by code", "by symbol",
                                                                          "by symbol", std::nullopt}));
             EXPECT_EQ(s.orders[0].status, "WORKING");  // the status stays as the broker reported it
         }},
        {"a rejection that names its order gives its reason to that order alone, not to its symbol's",
         {{accounts("A", {"A"}), true},
          {ev::Orders{"A", {order("61", "OC-61", "AAPL", "REJECTED"), order("62", "OC-62", "AAPL", "REJECTED")}}, true},
          {ev::OrderRejection{"OC-61", "AAPL", "Insufficient buying power"}, true},
          {ev::OrderRejection{"62", "AAPL", "Short sale not allowed: no locate"}, true},
          {ev::OrderRejection{"OC-99", "AAPL", "an order not listed"}, false}},
         [](const AppState& s) {
             // Both orders are rejected AAPL orders, so a match by symbol would have given each
             // reason to both. The first is found by code, the second by id. OC-99 matches
             // neither, and the symbol is not used as a fallback: that event reports no change.
             EXPECT_EQ(s.orders[0].reject_reason, "Insufficient buying power");
             EXPECT_EQ(s.orders[1].reject_reason, "Short sale not allowed: no locate");
         }},
        {"market data, routes, settings and heartbeats never report a change",
         {{ev::Depth{"AAPL", {{1.0, 100, {{"NSDQ", 100}}}}, {}}, false},
          {ev::TimeAndSale{"AAPL", "", 1, 1.0, 100}, false},
          {ev::DefaultRoutes{{{"A", {{"STOCK", "SMART"}}}}}, false},
          {ev::UserSettings{{{"k1", "v1"}, {"k2", "v2"}}}, false},
          {ev::UserSettings{{{"k3", "v3"}}}, false},
          {ev::Heartbeat{}, false}},
         [](const AppState& s) {
             // Routes and settings are kept for other code to read although no step here reports a
             // change.
             EXPECT_EQ(s.default_routes.at("A").at("STOCK"), "SMART");
             EXPECT_EQ(s.user_settings, (std::map<std::string, std::string>{{"k3", "v3"}}));  // replaced whole
             // Depth and trades for AAPL do not make a price entry; in these scenarios only price
             // updates do.
             EXPECT_TRUE(s.prices.empty());
         }},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        AppState s;
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            // Taken before apply, which changes the state in place. The text is compared rather
            // than the state, since an unreported step may alter fields that are not written.
            const std::string before = s.to_json_text();
            const bool changed = s.apply(sc.steps[i].event);
            EXPECT_EQ(changed, sc.steps[i].changed) << "step " << i;
            // A step that reports no change leaves the written form as it was.
            if (!changed) {
                EXPECT_EQ(s.to_json_text(), before) << "step " << i;
            }
            // No event in the table moves the connection fields. They keep their starting values
            // after each step and are set from outside the reducer.
            EXPECT_EQ(s.connected, false);
            EXPECT_EQ(s.status, "Disconnected");
        }
        sc.check(s);
    }
}

// The place search the index stands in for: each change replaces the first order with its id, or
// goes last.
std::vector<Order> searched_merge(std::vector<Order> list, const std::vector<Order>& changes) {
    // Changes are applied one at a time, so a later one sees what an earlier one did. With {1, 2,
    // 2} a change of 2 replaces only the first 2. Two changes with a new id 7 append one order,
    // and the second then overwrites it. A missing id equals another missing id, so such orders
    // replace each other as well.
    for (const auto& c : changes) {
        auto it = std::find_if(list.begin(), list.end(), [&](const Order& o) { return o.order_id == c.order_id; });
        if (it != list.end()) *it = c;
        else list.push_back(c);
    }
    return list;
}

// After a change from one account to another the new account's lists are on their way: they are
// written as null until each arrives, never as an empty list that says the account holds nothing.
TEST(SnapshotReducer, ListsOfANewAccountAreNullUntilTheyArrive) {
    // The positions text is compared whole. The orders text is compared only as far as it goes, so
    // a case need not spell out every field of an order.
    struct Case {
        std::string name;
        std::vector<BrokerEvent> events;
        std::string positions, orders;  // as written after the events
    };
    // A list of changes also ends the wait. With none of B's orders in yet, b9 alone turns the
    // orders from null into a list of one.
    ev::Orders changes{"B", {order("b9")}};
    changes.changes_only = true;
    // Null needs one account before and a different one after. The first account of a session, a
    // switch to the account in use and the loss of the current account all write []. The two lists
    // wait separately: an empty positions list for B turns positions into [] while orders stay
    // null. Late lists for A do not end B's wait.
    const std::vector<Case> cases = {
        {"the first account of a session", {accounts("A", {"A", "B"})}, "[]", "[]"},
        {"switched", {accounts("A", {"A", "B"}), ev::AccountSwitched{"B"}}, "null", "null"},
        {"switched, positions in",
         {accounts("A", {"A", "B"}), ev::AccountSwitched{"B"}, ev::Positions{"B", {}}},
         "[]",
         "null"},
        {"switched, orders in",
         {accounts("A", {"A", "B"}), ev::AccountSwitched{"B"}, ev::Orders{"B", {order("b1")}}},
         "null",
         R"([{"account":null,"orderId":"b1")"},
        {"switched, a change of one order in",
         {accounts("A", {"A", "B"}), ev::AccountSwitched{"B"}, changes},
         "null",
         R"([{"account":null,"orderId":"b9")"},
        {"switched, the old account's lists come late",
         {accounts("A", {"A", "B"}), ev::AccountSwitched{"B"}, ev::Positions{"A", {pos("A", "1")}},
          ev::Orders{"A", {order("a1")}}},
         "null",
         "null"},
        {"switched to the account in use", {accounts("A", {"A", "B"}), ev::AccountSwitched{"A"}}, "[]", "[]"},
        {"another account named current in a new account list",
         {accounts("A", {"A", "B"}), accounts("B", {"A", "B"})},
         "null",
         "null"},
        {"no account current any more", {accounts("A", {"A", "B"}), accounts(std::nullopt, {"A", "B"})}, "[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState s;
        for (const auto& e : c.events) s.apply(e);
        const std::string text = s.to_json_text();
        // The text writer and the tree are separate ways to the same form, so both have to know
        // which lists are still awaited.
        EXPECT_EQ(text, s.to_json().dump());
        EXPECT_EQ(part(s, "positions"), c.positions);
        // Cutting to the wanted length is exact enough for null and [], since JSON text that
        // begins with either is complete there.
        EXPECT_EQ(part(s, "orders").substr(0, c.orders.size()), c.orders);
        EXPECT_EQ(s.to_sorted_json()["positions"].dump(), c.positions);
    }
}

// Runs random events through apply and checks each list of changes against searched_merge, the
// plain and slow way to the same result. Only the changes are checked. The other events are there
// to put the state, and whatever it keeps for finding orders, into many different shapes first.
TEST(OrderChanges, EachChangeLandsWhereASearchWouldPutIt) {
    // Random runs of whole lists (ids shared, missing, moved), changes, switches, account lists
    // with and without a current account (held lists), checked after every change against the
    // search over the list as it stood.
    std::mt19937 rng(45);
    // The small set makes repeated ids common. A list of seven orders drawn from these six values
    // must hold at least one repeat, which is where replacing the first match and replacing some
    // other match differ.
    const std::vector<std::optional<std::string>> ids{"1", "2", "3", "4", "5", std::nullopt};
    std::uint32_t serial = 0;
    auto some_orders = [&](std::size_t most) {
        // Gives 0 to most orders, both ends included, so empty lists and empty changes occur too.
        std::vector<Order> list(rng() % (most + 1));
        for (auto& o : list) {
            o.order_id = ids[rng() % ids.size()];
            o.status = "S" + std::to_string(++serial);  // tells each record apart
        }
        return list;
    };
    auto account = [&] { return std::string(rng() % 2 ? "A" : "B"); };
    std::size_t changes_checked = 0, held_checked = 0;
    for (int run = 0; run < 200; ++run) {
        AppState s;
        for (int step = 0; step < 60; ++step) {
            // Values 3, 4 and 5 all fall to the default, so about half of the steps are changes
            // and the rest are split between whole lists, switches and account lists.
            switch (rng() % 6) {
                case 0: s.apply(ev::Orders{account(), some_orders(7)}); break;
                case 1: s.apply(ev::AccountSwitched{account()}); break;
                case 2: {
                    // One account list in four names no current account. This brings the state
                    // back to holding lists, which would otherwise happen only at the start of a
                    // run.
                    const auto pick = rng() % 4;
                    s.apply(accounts(pick == 0 ? std::nullopt : std::optional<std::string>(account()), {"A", "B"}));
                    break;
                }
                default: {
                    ev::Orders change{account(), some_orders(3), true};
                    // The event is moved into apply below, so its orders and account id have to be
                    // copied out first.
                    const auto changes = change.orders;
                    const std::string id = change.account_id;
                    // A full copy, because the expected result depends on the lists and the
                    // current account as they were before the change.
                    const AppState before = s;
                    s.apply(std::move(change));
                    if (!before.current_account) {
                        const auto held = before.buffered_orders.contains(id) ? before.buffered_orders.at(id)
                                                                               : std::vector<Order>{};
                        // at() throws when there is no entry, so this also expects a held list to
                        // exist after an empty change for an account that had none.
                        ASSERT_EQ(s.buffered_orders.at(id), searched_merge(held, changes)) << run << "/" << step;
                        ++held_checked;
                    } else if (before.current_account->id == id) {
                        // Whole records are compared, and each status is unique, so a right id
                        // holding the wrong record or standing at the wrong place fails.
                        ASSERT_EQ(s.orders, searched_merge(before.orders, changes)) << run << "/" << step;
                        ++changes_checked;
                    } else {
                        // The change was for the account not in use: it must leave the shown
                        // orders alone.
                        ASSERT_EQ(s.orders, before.orders);
                    }
                }
            }
        }
    }
    // Guards against a run that checks next to nothing. 200 runs of 60 steps make 12000 steps,
    // about 6000 of them changes, and the fixed seed keeps the counts the same from run to run.
    EXPECT_GT(changes_checked, 2000u);
    EXPECT_GT(held_checked, 200u);
}

// A snapshot holding every written field, with texts that need escaping or replacing and numbers
// that are not finite.
AppState full_snapshot() {
    // The text ends in three kinds of broken UTF-8: a byte that UTF-8 does not use (ff), a lead
    // byte with no continuation after it (c3), and a three-byte character cut after two (e2 82).
    // The last one stands at the very end, so the writer runs out of input in the middle of a
    // character.
    const std::string odd = "q\"b\\s/ t\t n\n c\x01\x1f del\x7f \u00e9\u20ac\U0001D11E bad\xff\xc3 cut\xe2\x82";
    AppState s;
    Account a{"A1", odd, true, "CASH", std::vector<std::string>{"STOCK", ""}, "USD"};
    // A1 must be current before the metrics, positions and orders below, or they would not be
    // shown. The second account has an empty list of asset types, which has to come out as [] and
    // not as the null of an unset one.
    s.apply(ev::Accounts{a, {a, Account{"A2\n", {}, false, {}, std::vector<std::string>{}, {}}}});
    types::AccountMetrics m;
    // The values cover the forms a number can take: large and small exponents, a negative zero, a
    // fraction with no exact binary form, and the largest double. NaN and the infinities have no
    // JSON form, and the library writes them as null.
    m.available_funds = 1e21;
    m.open_pl = std::numeric_limits<double>::quiet_NaN();
    m.equity = -0.0;
    m.initial_margin = std::numeric_limits<double>::infinity();
    m.maintenance_margin = 1.5e-7;
    m.net_liquidation = 0.1;
    m.day_net_pl = std::numeric_limits<double>::max();
    s.apply(ev::AccountMetrics{"A1", m});
    Position p = pos("A1", "9", odd, -5);
    p.uid = "u";
    // Json sorts object keys, so this is held as a before z although it is parsed the other way
    // round. The text writer has to follow the held order and also escape the control character
    // inside the nested value.
    p.take_profit = Json::parse(R"({"z":[1,2.5,null],"a":"x\u0002"})");
    p.cost = std::numeric_limits<double>::denorm_min();
    p.time = std::numeric_limits<std::int64_t>::min();
    // The second position has nothing set, which checks the written form of every unset field
    // beside the filled one.
    s.apply(ev::Positions{"A1", {p, Position{}}});
    Order full = order("7", odd, "AAPL", odd);
    full.account = "A1";
    full.version = std::numeric_limits<std::int64_t>::max();
    // A false must be written as false; only an unset value becomes null.
    full.final_status = false;
    // One leg is filled and one is left empty, so nested records meet the same unset fields as the
    // outer ones.
    full.legs = std::vector<types::OrderLeg>{{odd, "OPEN", 1.0 / 3, 1, 10, 0, 10, std::nullopt}, {}};
    full.quantity = 1e300;
    full.limit_price = -std::numeric_limits<double>::infinity();
    full.reject_reason = odd;
    full.instruments = Json::array({1});  // never written
    s.apply(ev::Orders{"A1", {full, Order{}, order("8")}});
    Instrument i = ins("9", "AAPL", odd);
    i.currency_precision = std::numeric_limits<std::int32_t>::min();
    i.pips_size = std::numeric_limits<double>::quiet_NaN();
    i.open = true;
    i.additional_fields = std::map<std::string, std::string>{{odd, odd}, {"", ""}};
    s.apply(ev::Instruments{{i, ins(std::nullopt, "EMPTY")}});
    // The symbol is also the key of the entry in prices, so keys go through the same escaping and
    // replacing as values. A volume of 0 is a present value and must not turn into null.
    s.apply(price(odd, 1.25, std::numeric_limits<double>::infinity(), std::nullopt, 1700000000123, 0));
    s.apply(price("MSFT", std::nullopt, std::nullopt, std::nullopt));
    auto quoted = locate("L2", types::ShortLocateStatus::Quoted);
    quoted.quote = types::ShortLocateQuote{400, std::numeric_limits<double>::quiet_NaN(), 6, odd};
    s.apply(ev::ShortLocateUpdate{quoted});
    s.apply(ev::ShortLocateUpdate{locate("L1", types::ShortLocateStatus::Failed)});
    // Set by hand, since no event applied above touches the connection fields.
    s.connected = true;
    s.status = odd;
    return s;
}

TEST(Snapshot, TextIsTheTreesTextToTheByte) {
    const auto tree_text = [](const AppState& s) {
        // An indent of -1 gives the compact form, and false lets non-ASCII text through unescaped.
        // The replace handler is needed because dump throws on broken UTF-8 by default, and the
        // snapshot holds such text on purpose.
        return s.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    const AppState full = full_snapshot();
    // Makes sure that the lists really were taken in. Had they been dropped or held back, both
    // writers would agree on an almost empty snapshot and the comparison would show little.
    ASSERT_EQ(full.orders.size(), 3u);
    ASSERT_EQ(full.positions.size(), 2u);
    EXPECT_EQ(full.to_json_text(), tree_text(full));
    // Non-ASCII text goes out as itself; bytes that are not UTF-8 as U+FFFD, one per broken piece.
    EXPECT_NE(full.to_json_text().find(R"(\u0001\u001f del)" "\x7f \u00e9\u20ac\U0001D11E bad\uFFFD\uFFFD cut\uFFFD\""),
              std::string::npos);
    const AppState empty;
    EXPECT_EQ(empty.to_json_text(), tree_text(empty));
}

// Compares with literal text, so a mistake that the text writer and the tree have in common is
// caught as well.
TEST(Snapshot, NewIsEmptyAndWritesTenKeysInOrder) {
    const AppState s;
    EXPECT_EQ(s.to_json_text(),
              R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],)"
              R"("prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]})");
    EXPECT_EQ(s.to_sorted_json().dump(),
              R"({"accounts":[],"connected":false,"current_account":null,"instruments":[],"metrics":null,)"
              R"("orders":[],"positions":[],"prices":{},"short_locate_requests":[],"status":"Disconnected"})");
}

// Destinations and user settings are filled in first, so their absence from the keys shows that
// they are left out and not merely empty.
TEST(Snapshot, WrittenFormsCarryRecordsAndLeaveInternalsOut) {
    AppState s;
    s.apply(accounts("A1", {"A1"}));
    s.apply(metrics_for("A1", 10));
    s.apply(ev::ShortLocateDestinations{{"LOC"}});
    s.apply(ev::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 STOCK", "X"}}});
    s.apply(ev::ShortLocateUpdate{locate("L1", types::ShortLocateStatus::Declined)});
    s.connected = true;
    s.status = "Connected";
    const auto j = s.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"current_account", "accounts", "metrics", "positions", "orders",
                                              "instruments", "prices", "connected", "status",
                                              "short_locate_requests"}));
    // Unset fields are written as null and not dropped, so a reader finds the same keys in every
    // account.
    EXPECT_EQ(j["current_account"].dump(),
              R"({"id":"A1","accountCode":null,"paperMoney":null,"cashType":null,"tradeAssetTypes":null,"currency":null})");
    EXPECT_EQ(j["metrics"]["equity"], 10.0);
    EXPECT_EQ(j["short_locate_requests"][0]["status"], "DECLINED");
    EXPECT_EQ(j["connected"], true);
    // The query form sorts the nested records' keys too.
    const auto sorted = s.to_sorted_json();
    // In the other form the account begins with id, as checked above; here accountCode comes
    // first.
    EXPECT_EQ(sorted["current_account"].begin().key(), "accountCode");
    EXPECT_EQ(sorted["short_locate_requests"][0].begin().key(), "createdAt");
}

TEST(Snapshot, CurrentAccountQueries) {
    AppState none;
    // With no account current, every id counts as current. This is looser than the reducer, which
    // still holds back lists that name an account.
    EXPECT_TRUE(none.is_current_account(""));
    EXPECT_TRUE(none.is_current_account("X"));
    EXPECT_EQ(none.current_account_id(), std::nullopt);
    EXPECT_FALSE(none.has_user_route());
    none.user_settings["DEFAULT_ORDER_ROUTE_A1 STOCK"] = "R";
    EXPECT_FALSE(none.has_user_route());  // no current account, even with the key

    AppState a1;
    a1.current_account = acct("A1");
    // Once an account is current, the empty id no longer matches, and the comparison is exact down
    // to letter case.
    EXPECT_FALSE(a1.is_current_account(""));
    EXPECT_TRUE(a1.is_current_account("A1"));
    EXPECT_FALSE(a1.is_current_account("a1"));
    EXPECT_FALSE(a1.has_user_route());
    // The presence of the key decides, not its value: an empty route counts as one.
    a1.user_settings["DEFAULT_ORDER_ROUTE_A1 STOCK"] = "";
    EXPECT_TRUE(a1.has_user_route());
    // The key must match exactly. Two spaces before STOCK, or a route for OPTION, do not count as
    // the user's route.
    a1.user_settings = {{"DEFAULT_ORDER_ROUTE_A1  STOCK", "R"}, {"DEFAULT_ORDER_ROUTE_A1 OPTION", "R"}};
    EXPECT_FALSE(a1.has_user_route());

    AppState empty_id;
    empty_id.current_account = acct("");
    // An account whose id is empty is still a current account, so the result is an empty text and
    // not none. Even then the empty id does not match in the query below.
    EXPECT_EQ(empty_id.current_account_id(), std::optional<std::string>(""));
    EXPECT_FALSE(empty_id.is_current_account(""));
}

TEST(Snapshot, CopiesAreIndependent) {
    AppState s;
    s.apply(accounts("A", {"A"}));
    s.apply(ev::Orders{"A", {order("1")}});
    s.apply(ev::Positions{"B", {pos("B", "1")}});
    s.metrics_by_account["B"].equity = 1;
    // A second copy, taken before the first is altered, to compare s with afterwards. Comparing s
    // with itself would not show that a change to the copy had leaked into it.
    const AppState original = s;
    AppState copy = s;
    // The changes reach into a record inside a list, into a map and through apply, since shared
    // storage at any of these levels would show up in s.
    copy.orders[0].status = "CHANGED";
    copy.accounts.push_back(acct("Z"));
    copy.metrics_by_account["B"].equity = 2;
    copy.user_settings["k"] = "v";
    copy.apply(price("AAPL", 1, 2, 3));
    EXPECT_EQ(s, original);
    EXPECT_NE(copy, original);
}

}  // namespace
