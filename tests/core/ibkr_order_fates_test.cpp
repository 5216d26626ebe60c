// Each order's fate is its own and no fill is lost: TWS's notices answer this session's own
// requests, only refusals of an order TWS never took reject it, fills that come while the connect
// reads or while no session watched reach the orders, and statuses of orders TWS never opens do
// not pile up.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>

#include "ibkr_fixture.hpp"
#include "support/patience.hpp"

using namespace ibkr_test;
using peers::FakeTws;
using Orders = std::vector<core::types::Order>;

namespace {

const core::types::Order* shown(const Orders& orders, const std::string& id, const std::string& symbol) {
    for (const auto& o : orders)
        if (o.order_id == id && o.instrument == symbol) return &o;
    return nullptr;
}

// The session's Orders events applied as the snapshot applies them, with every status each order
// (by order id and symbol) showed on the way.
struct Screen {
    core::AppState state;
    std::map<std::string, std::vector<std::string>> history;

    // Applies events until `done` holds for the snapshot's orders; false when the patience ran out.
    bool until(core::BrokerStream& s, const std::function<bool(const Orders&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
        while (!done(state.orders)) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            auto e = s.events.recv_for(left);
            if (!e) return false;
            auto* orders = std::get_if<core::ev::Orders>(&*e);
            if (!orders) continue;
            for (const auto& o : orders->orders)
                history[o.order_id.value_or("?") + " " + o.instrument.value_or("?")].push_back(o.status.value_or(""));
            state.apply(*orders);
        }
        return true;
    }
    bool ever(const std::string& id, const std::string& symbol, const std::string& status) const {
        auto it = history.find(id + " " + symbol);
        return it != history.end() && std::ranges::find(it->second, status) != it->second.end();
    }
};

core::Result<std::string> buy(core::ibkr::IbkrHandle& h, const std::string& symbol) {
    return h.place_order(symbol, "BUY", 100, "LIMIT", 10.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
}

}  // namespace

// Another client's orders carry the ids this session is handed: TWS's refusal of this session's
// order shows on that order alone, never on the other client's working or filled order of the same
// id, and a refresh that lists another client's order under a refused order's id keeps both.
TEST(IbkrOrderFates, AnErrorAnswersThisSessionsOwnRequestOnly) {
    auto options = accounts("DU111");
    options.next_valid_id = 500;
    FakeTws fake(options);
    const auto msft = peers::other_clients_order(500, 9500, 7, "MSFT", 10);
    auto ibm = peers::other_clients_order(501, 9501, 7, "IBM", 10);
    ibm.state = "Filled";
    ibm.status = peers::FakeTwsOrderStatus{"Filled", 10, 0, 10};
    fake.set_open_orders({msft, ibm});
    const std::string why = "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. INSUFFICIENT BUYING POWER";
    fake.on(3, [&](peers::TwsSession& t, const peers::TwsFrame& f) { t.error(std::stoi(f.at(1)), 201, why); });
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    Screen screen{s.state, {}};
    int next_id = 500;
    for (const char* symbol : {"AAPL", "AMD", "ORCL"}) {
        const auto placed = buy(*s.handle, symbol);
        ASSERT_FALSE(placed) << *placed;
        EXPECT_EQ(placed.error().detail(), "Order " + std::to_string(next_id++) + " rejected: TWS error 201: " + why);
    }
    const auto refused = [](const Orders& orders, const char* id, const char* symbol) {
        const auto* o = shown(orders, id, symbol);
        return o && o->status == "REJECTED";
    };
    ASSERT_TRUE(screen.until(*s.stream, [&](const Orders& orders) {
        return refused(orders, "500", "AAPL") && refused(orders, "501", "AMD") && refused(orders, "502", "ORCL");
    }));
    EXPECT_EQ(shown(screen.state.orders, "500", "AAPL")->reject_reason, why);
    EXPECT_FALSE(screen.ever("500", "MSFT", "REJECTED"));
    EXPECT_FALSE(screen.ever("501", "IBM", "REJECTED"));

    fake.set_open_orders({msft, peers::other_clients_order(502, 9502, 7, "INTC", 10)});  // IBM filled: no longer listed
    auto listed = s.handle->get_orders();
    ASSERT_TRUE(listed) << listed.error().to_string();
    struct Want {
        const char* id;
        const char* symbol;
        const char* status;
        bool refused;
    };
    for (const Want w : {Want{"500", "MSFT", "WORKING", false}, Want{"501", "IBM", "FILLED", false},
                         Want{"500", "AAPL", "REJECTED", true}, Want{"501", "AMD", "REJECTED", true},
                         Want{"502", "ORCL", "REJECTED", true}, Want{"502", "INTC", "WORKING", false}}) {
        SCOPED_TRACE(std::string(w.id) + " " + w.symbol);
        const auto* o = shown(*listed, w.id, w.symbol);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->status, w.status);
        EXPECT_EQ(o->reject_reason.has_value(), w.refused);
    }
    EXPECT_EQ(listed->size(), 6u);
    s.handle->disconnect();
}

// TWS's codes for orders that go on (warnings, a time in force set by a preset, answers refusing a
// cancel, a refusal of an order it has already taken) leave the order as it was, never REJECTED, not
// even for a moment, and the console calls them no rejection; a refusal of an order TWS never took,
// and TWS's own rejection, reject it with TWS's text as the reason, even an order TWS refused before
// sending any record of it, and the statuses TWS gives a refused order keep it rejected.
TEST(IbkrOrderFates, OnlyARefusalOfAnOrderTwsNeverTookRejectsIt) {
    FakeTws fake;
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    Screen screen{s.state, {}};
    enum class Step { Open, Notice, Inactive, Cancelled, Marker };
    const char* why = "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. INSUFFICIENT BUYING POWER";
    struct Case {
        const char* name;
        std::vector<Step> script;
        int code;
        const char* text;
        const char* status;  // as it ends
    };
    const Case cases[] = {
        {"10349 after Submitted", {Step::Open, Step::Notice, Step::Marker}, 10349,
         "Order TIF was set to DAY based on order preset.", "WORKING"},
        {"10349 before the first record", {Step::Notice, Step::Open, Step::Marker}, 10349,
         "Order TIF was set to DAY based on order preset.", "WORKING"},
        {"135 to a cancel", {Step::Open, Step::Notice, Step::Marker}, 135, "Can't find order with ID =", "WORKING"},
        {"136 to a cancel", {Step::Open, Step::Notice, Step::Marker}, 136, "This order cannot be cancelled.", "WORKING"},
        {"137 to a cancel", {Step::Open, Step::Notice, Step::Marker}, 137,
         "VWAP orders can only be cancelled up to three minutes before the start time.", "WORKING"},
        {"103 once TWS took it", {Step::Open, Step::Notice, Step::Marker}, 103, "Duplicate order id", "WORKING"},
        {"103 before TWS took it", {Step::Notice}, 103, "Duplicate order id", "REJECTED"},
        {"201 before any record", {Step::Notice}, 201, why, "REJECTED"},
        {"201 once TWS took it, then cancelled", {Step::Open, Step::Notice, Step::Cancelled}, 201, why, "REJECTED"},
        {"inactive, then 201", {Step::Open, Step::Inactive, Step::Notice}, 201, why, "REJECTED"},
        {"a warning, then cancelled", {Step::Open, Step::Notice, Step::Cancelled}, 399,
         "Order Message: Warning: your order will not be placed", "CANCELLED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on(3, [&](peers::TwsSession& t, const peers::TwsFrame& f) {
            const int id = std::stoi(f.at(1));
            for (Step step : c.script) {
                if (step == Step::Open) t.open_order(tws_order(id));
                if (step == Step::Notice) t.error(id, c.code, c.text);
                if (step == Step::Inactive) t.order_status(id, {"Inactive", 0, 100, 0});
                if (step == Step::Cancelled) t.order_status(id, {"Cancelled", 0, 100, 0});
                if (step == Step::Marker) t.order_status(id, {"Submitted", 1, 99, 10});  // the last word
            }
        });
        testing::internal::CaptureStderr();
        auto placed = buy(*s.handle, "AAPL");
        // TWS's first word answers the placing: a refusal before any record is an error.
        const bool refused_first = c.script.front() == Step::Notice && std::string(c.status) == "REJECTED";
        EXPECT_EQ(placed.has_value(), !refused_first);
        const std::string reply = placed ? *placed : placed.error().detail();
        const std::string id = reply.substr(6, reply.find(' ', 6) - 6);  // "Order N ..."
        if (refused_first) {
            EXPECT_EQ(reply, "Order " + id + " rejected: TWS error " + std::to_string(c.code) + ": " + c.text);
        }
        const bool marked = std::ranges::find(c.script, Step::Marker) != c.script.end();
        const bool ended = screen.until(*s.stream, [&](const Orders& orders) {
            const auto* o = find(orders, id);
            return o && o->status == c.status && (!marked || o->filled_quantity == 1);
        });
        const std::string console = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << "order " << id << " never showed " << c.status;
        const auto* o = find(screen.state.orders, id);
        EXPECT_EQ(o->instrument, "AAPL");
        EXPECT_EQ(o->side, "BUY");
        EXPECT_EQ(o->quantity, 100);
        const bool rejects = std::string(c.status) == "REJECTED";
        EXPECT_EQ(o->reject_reason, rejects ? std::optional<std::string>(c.text) : std::nullopt);
        EXPECT_EQ(screen.ever(id, "AAPL", "REJECTED"), rejects);
        EXPECT_EQ(console.find("[ibkr] order " + id + " rejected") != std::string::npos, rejects) << console;
        if (!rejects) {
            EXPECT_NE(console.find("[ibkr] order " + id + ": TWS error " + std::to_string(c.code)), std::string::npos)
                << console;
        }
    }

    // A cancel TWS refuses fails with TWS's text and leaves the order working.
    fake.on(3, [](peers::TwsSession& t, const peers::TwsFrame& f) { t.open_order(tws_order(std::stoi(f.at(1)))); });
    fake.on(4, [](peers::TwsSession& t, const peers::TwsFrame& f) {
        const int id = std::stoi(f.at(2));
        t.error(id, 136, "This order cannot be cancelled.");
        t.order_status(id, {"Submitted", 1, 99, 10});
    });
    auto placed = buy(*s.handle, "AAPL");
    ASSERT_TRUE(placed);
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    testing::internal::CaptureStderr();
    const auto cancelled = s.handle->cancel_order("DU111", id);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().detail(), "Failed to cancel order: TWS error 136: This order cannot be cancelled.");
    const bool marked = screen.until(*s.stream, [&](const Orders& orders) {
        const auto* o = find(orders, id);
        return o && o->filled_quantity == 1;
    });
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(marked);
    EXPECT_EQ(find(screen.state.orders, id)->status, "WORKING");
    EXPECT_FALSE(screen.ever(id, "AAPL", "REJECTED"));
    s.handle->disconnect();
}

// TWS reports a fill while the connect is still reading the account summary: the order stream has
// it, and the order shows filled.
TEST(IbkrOrderFates, AFillWhileTheConnectReadsIsKept) {
    FakeTws fake;
    auto working = tws_order(7);
    working.status = peers::FakeTwsOrderStatus{"Submitted", 0, 100, 0};
    fake.set_open_orders({working});
    std::atomic<bool> filled{false};
    fake.on(62, [&](peers::TwsSession& t, const peers::TwsFrame& f) {
        const int req = std::stoi(f.at(2));
        if (!filled.exchange(true)) t.order_status(7, {"Filled", 100, 0, 10.25});
        t.account_summary(req, {"DU111", "NetLiquidation", "1000", "USD"});
        t.account_summary_end(req);
    });
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    ASSERT_TRUE(filled.load());
    Screen screen{s.state, {}};
    ASSERT_TRUE(screen.until(*s.stream, [](const Orders& orders) {
        const auto* o = find(orders, "7");
        return o && o->status == "FILLED";
    }));
    const auto* o = find(screen.state.orders, "7");
    EXPECT_EQ(o->filled_quantity, 100);
    EXPECT_EQ(o->average_price, 10.25);
    s.handle->disconnect();
}

// An order the last session showed working, partly filled, that TWS no longer lists as open after a
// reconnect gets its fate from TWS: from its completed orders where the server has them (version
// 150 on), else from the day's fills. One it still lists keeps what TWS lists, and an order of an
// account TWS does not manage is not asked about.
TEST(IbkrOrderFates, AnOrderThatEndedWhileNoSessionWatchedGetsItsFate) {
    struct Case {
        const char* name;
        int version;
        bool still_open;
        std::optional<peers::FakeTwsCompleted> completed;
        std::vector<peers::FakeTwsExecution> fills;
        const char* status;
        double filled;
        std::optional<double> average;
    };
    auto order = tws_order(7);
    order.quantity = 10;
    order.status = peers::FakeTwsOrderStatus{"Submitted", 3, 7, 10.5};
    const long long perm = 1716000007;  // the fake's permanent id of order 7
    const auto done = [&](const char* status, double filled) {
        peers::FakeTwsCompleted c;
        c.order = order;
        c.status = status;
        c.filled = filled;
        return c;
    };
    const auto fill = [&](double shares, double price, double cum, double avg) {
        return peers::FakeTwsExecution{7, perm, 1, "DU111", "AAPL", "BOT", shares, price, cum, avg, "e"};
    };
    const std::vector<peers::FakeTwsExecution> all = {fill(3, 10.5, 3, 10.5), fill(7, 10.6, 10, 10.57)};
    const Case cases[] = {
        {"filled, from completed orders", 176, false, done("Filled", 10), all, "FILLED", 10, 10.57},
        {"filled, from the fills alone", 149, false, std::nullopt, all, "FILLED", 10, 10.57},
        {"part filled, then cancelled", 150, false, done("Cancelled", 3), {all[0]}, "CANCELLED", 3, 10.5},
        {"part filled, then cancelled, fills alone", 149, false, std::nullopt, {all[0]}, "CANCELLED", 3, 10.5},
        {"still open", 176, true, std::nullopt, all, "WORKING", 3, 10.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws fake(accounts("DU111", c.version));
        fake.set_open_orders({order});
        testing::internal::CaptureStderr();
        auto first = core::ibkr::connect(config_for(fake), fast());
        ASSERT_TRUE(first) << first.error().to_string();
        auto last_known = first->state.orders;
        ASSERT_EQ(last_known.size(), 1u);
        EXPECT_EQ(last_known[0].perm_id, std::to_string(perm));
        auto elsewhere = last_known[0];
        elsewhere.account = "DU999";
        elsewhere.perm_id = "42";
        last_known.push_back(elsewhere);
        first->handle->disconnect();

        fake.set_open_orders(c.still_open ? std::vector{order} : std::vector<peers::FakeTwsOrder>{});
        fake.set_completed_orders(c.completed ? std::vector{*c.completed} : std::vector<peers::FakeTwsCompleted>{});
        fake.set_executions(c.fills);
        auto second = core::ibkr::connect(config_for(fake), fast(), last_known);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(second) << second.error().to_string();
        ASSERT_EQ(second->state.orders.size(), 1u);
        const auto& o = second->state.orders[0];
        EXPECT_EQ(o.order_id, "7");
        EXPECT_EQ(o.perm_id, std::to_string(perm));
        EXPECT_EQ(o.instrument, "AAPL");
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.filled_quantity, c.filled);
        EXPECT_EQ(o.average_price, c.average);
        // An order TWS still lists needs no asking; the other account's was never asked about.
        EXPECT_EQ(fake.frames(7).size(), c.still_open ? 0u : 1u);
        EXPECT_EQ(fake.frames(99).size(), !c.still_open && c.version >= 150 ? 1u : 0u);
    }
}

// A flood of statuses for orders TWS never opens keeps no more of them than the book's bound, while
// the order that can be shown gets its last word.
TEST(IbkrOrderFates, StatusesOfOrdersNeverOpenedDoNotPileUp) {
    FakeTws fake;
    fake.set_open_orders({tws_order(1)});
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    constexpr int kFlood = 20000;
    ASSERT_TRUE(fake.with_session([&](peers::TwsSession& t) {
        for (int id = 1'000'000; id < 1'000'000 + kFlood; ++id) t.order_status(id, {"Submitted", 0, 100, 0});
        t.order_status(2, {"Submitted", 40, 60, 10.5});  // before its open-order record, as TWS may send it
        t.open_order(tws_order(2));
    }));
    Screen screen{s.state, {}};
    ASSERT_TRUE(screen.until(*s.stream, [](const Orders& orders) { return find(orders, "2") != nullptr; }));
    EXPECT_EQ(find(screen.state.orders, "2")->filled_quantity, 40);
    std::lock_guard lk(s.handle->orders().mu);
    EXPECT_LT(s.handle->orders().book.size(), kFlood / 4);
    EXPECT_LE(s.handle->orders().book.size(), core::ibkr::OrderBook::kMaxWaiting + 2);
    EXPECT_EQ(s.handle->orders().book.list().size(), 2u);
    s.handle->disconnect();
}

// TWS does not send an order status for every change: a fill may come as an open-order record in
// state Filled and an execution, with no status after them. The newest word counts, whichever
// message brought it: the state of the newer of the status and the open-order record, the fills
// of the record that counted the most shares.
TEST(IbkrOrderFates, TheNewestWordCountsWhicheverMessageBroughtIt) {
    using Script = std::function<void(peers::TwsSession&)>;
    const auto fill = [](double cum, double avg) {
        return [=](peers::TwsSession& t) {
            peers::FakeTwsExecution x;
            x.order_id = 7;
            x.client_id = t.client_id();
            x.shares = cum;
            x.price = avg;
            x.cum_qty = cum;
            x.avg_price = avg;
            t.execution(-1, x);
        };
    };
    const auto filled_record = [](peers::TwsSession& t) {
        auto o = tws_order(7);
        o.state = "Filled";
        t.open_order(o);
    };
    struct Case {
        const char* name;
        std::vector<Script> script;
        const char* status;
        double filled;
        double remaining;
        std::optional<double> average;
    };
    const Case cases[] = {
        {"an open-order record in state Filled and its fill", {filled_record, fill(100, 10.5)}, "FILLED", 100, 0, 10.5},
        {"a part fill alone", {fill(40, 10.25)}, "WORKING", 40, 60, 10.25},
        {"fills of the whole quantity alone", {fill(40, 10.25), fill(100, 10.4)}, "FILLED", 100, 0, 10.4},
        {"an open-order record in state Filled alone", {filled_record}, "FILLED", 100, 0, std::nullopt},
        {"a status after a fill",
         {fill(40, 10.25), [](peers::TwsSession& t) { t.order_status(7, {"Submitted", 60, 40, 10.3}); }},
         "WORKING", 60, 40, 10.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws fake;
        auto working = tws_order(7);
        working.status = peers::FakeTwsOrderStatus{"Submitted", 0, 100, 0};
        fake.set_open_orders({working});
        auto s = start(fake);
        ASSERT_TRUE(s.stream);
        ASSERT_EQ(find(s.state.orders, "7")->status, "WORKING");
        ASSERT_TRUE(fake.with_session([&](peers::TwsSession& t) {
            for (const auto& step : c.script) step(t);
            t.open_order(tws_order(8));  // comes after the script: once it shows, the script has been read
        }));
        Screen screen{s.state, {}};
        ASSERT_TRUE(screen.until(*s.stream, [](const Orders& orders) { return find(orders, "8") != nullptr; }));
        const auto* o = find(screen.state.orders, "7");
        ASSERT_TRUE(o);
        EXPECT_EQ(o->status, c.status);
        EXPECT_EQ(o->filled_quantity, c.filled);
        EXPECT_EQ(o->remaining_quantity, c.remaining);
        EXPECT_EQ(o->average_price, c.average);
        // A refresh in which TWS no longer lists the order leaves it as its newest word said.
        fake.set_open_orders({});
        auto listed = s.handle->get_orders();
        ASSERT_TRUE(listed);
        ASSERT_TRUE(find(*listed, "7"));
        EXPECT_EQ(find(*listed, "7")->status, c.status);
        s.handle->disconnect();
    }
}

// TWS takes an order and the connection ends before it answers: the order may be working, so the
// reply says it was sent and its answer lost, the session's last event shows it as sent, and when
// the next session's open orders list it (under the client id it went out with), it is that same
// order, now with what TWS says of it.
TEST(IbkrOrderFates, AnOrderWhoseAnswerTheConnectionsEndTookShowsAndGetsItsFate) {
    auto options = accounts("DU111");
    options.next_valid_id = 501;
    FakeTws fake(options);
    fake.on(3, [](peers::TwsSession& t, const peers::TwsFrame&) { t.close(); });  // read, never answered
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    const int client_id = fake.client_ids().back();
    testing::internal::CaptureStderr();
    auto placed = buy(*s.handle, "AAPL");
    ASSERT_FALSE(placed) << *placed;
    EXPECT_EQ(placed.error().to_string(),
              "Order 501 sent, but its answer was lost (the connection to TWS closed before TWS answered): it may be "
              "working. It shows in Orders once TWS reports it; check there before sending it again.");
    EXPECT_EQ(fake.orders().size(), 1u);

    // The stream's last events carry it before the channel closes.
    std::optional<core::types::Order> sent;
    for (;;) {
        auto e = s.stream->events.recv_for(kxtest::kPatience);
        if (!e) {
            ASSERT_EQ(e.error(), rt::RecvError::Closed);
            break;
        }
        if (auto* orders = std::get_if<core::ev::Orders>(&*e))
            if (const auto* o = find(*orders, "501")) sent = *o;
    }
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("[ibkr] order 501: sent, then the connection to TWS closed before TWS answered"),
              std::string::npos)
        << console;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, "PENDING");
    EXPECT_EQ(sent->instrument, "AAPL");
    EXPECT_EQ(sent->quantity, 100);
    EXPECT_EQ(sent->account, "DU111");
    EXPECT_FALSE(sent->perm_id.has_value());
    s.handle->disconnect();

    // TWS had taken it: the next session lists it, part filled, with its permanent id, beside
    // another client's order of the same id and other terms.
    FakeTws again(accounts("DU111"));
    auto listed = tws_order(501);
    listed.client_id = client_id;
    listed.perm_id = 95001;
    listed.quantity = 100;
    listed.limit_price = 10;
    listed.status = peers::FakeTwsOrderStatus{"Submitted", 40, 60, 10.1};
    auto other = peers::other_clients_order(501, 77501, 7, "AAPL", 10);
    fake.set_open_orders({});
    again.set_open_orders({listed, other});
    testing::internal::CaptureStderr();
    auto next = core::ibkr::connect(config_for(again), fast(), {*sent});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next) << next.error().to_string();
    ASSERT_EQ(next->state.orders.size(), 2u);
    const auto& same = next->state.orders[0];
    EXPECT_EQ(same.order_id, "501");
    EXPECT_FALSE(same.perm_id.has_value()) << "shown as the order the trader saw, not as another";
    EXPECT_EQ(same.status, "WORKING");
    EXPECT_EQ(same.filled_quantity, 40);
    EXPECT_EQ(next->state.orders[1].perm_id, "77501");
    next->handle->disconnect();
}

namespace {

// Applies the session's last events until its channel closes; false when the patience ran out.
bool to_the_end(Screen& screen, core::BrokerStream& s) {
    for (;;) {
        auto e = s.events.recv_for(kxtest::kPatience);
        if (!e) return e.error() == rt::RecvError::Closed;
        if (auto* orders = std::get_if<core::ev::Orders>(&*e)) screen.state.apply(*orders);
    }
}

bool shows(const Orders& orders, const std::string& id, const std::string& status,
           const std::optional<std::string>& note) {
    const auto* o = find(orders, id);
    return o && o->status == status && o->reject_reason == note;
}

const std::string kWarning = "Order Message:\nBUY 100 AAPL NASDAQ.NMS\nWarning: your order will not be placed at the exchange until 2026-12-18 09:30:00 US/Eastern";
const std::string kUnconfirmed = "Sent; TWS has not confirmed it yet";
const std::string kLost = "Sent; the connection to TWS closed before TWS confirmed it: it may be working";

}  // namespace

// TWS may hold an order for long and say nothing of it: from the moment its bytes have left, the
// order shows (and so is logged) PENDING, saying TWS has not confirmed it, while the placing still
// waits; a warning alone is no confirmation, and a status without an open-order record is one. The
// connection's end leaves it shown as it was last told.
TEST(IbkrOrderFates, AnOrderShowsFromTheMomentItLeavesWhateverTwsSaysFirst) {
    struct Case {
        const char* name;
        std::function<void(peers::TwsSession&, int)> first;  // TWS's only word, if any
        std::optional<std::string> note_before, note_after;  // PENDING throughout
        bool confirmed;
    };
    const Case cases[] = {
        {"silence", [](peers::TwsSession&, int) {}, kUnconfirmed, kLost, false},
        {"a warning only", [](peers::TwsSession& t, int id) { t.error(id, 399, kWarning); },
         kUnconfirmed + " (TWS error 399: " + kWarning + ")", kLost + " (TWS error 399: " + kWarning + ")", false},
        {"a status only",
         [](peers::TwsSession& t, int id) { t.order_status(id, {"PreSubmitted", 0, 100, 0}); }, std::nullopt,
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = accounts("DU111");
        options.next_valid_id = 500;
        FakeTws fake(options);
        fake.on(3, [&](peers::TwsSession& t, const peers::TwsFrame& f) { c.first(t, std::stoi(f.at(1))); });
        auto s = start(fake);
        ASSERT_TRUE(s.stream);
        Screen screen{s.state, {}};
        testing::internal::CaptureStderr();
        auto placing = std::async(std::launch::async, [&] { return buy(*s.handle, "AAPL"); });
        const bool seen = screen.until(*s.stream, [&](const Orders& o) { return shows(o, "500", "PENDING", c.note_before); });
        if (c.confirmed) {
            EXPECT_EQ(placing.get(), "Order 500 submitted");
        }
        ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) { t.close(); }));
        if (!c.confirmed) {
            const auto reply = placing.get();
            ASSERT_FALSE(reply) << *reply;
            EXPECT_EQ(reply.error().detail(),
                      "Order 500 sent, but its answer was lost (the connection to TWS closed before TWS answered): it "
                      "may be working. It shows in Orders once TWS reports it; check there before sending it again.");
        }
        ASSERT_TRUE(to_the_end(screen, *s.stream));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(seen) << "order 500 never showed as sent while TWS said nothing more";
        EXPECT_TRUE(shows(screen.state.orders, "500", "PENDING", c.note_after));
        const auto* o = find(screen.state.orders, "500");
        ASSERT_TRUE(o);
        EXPECT_EQ(o->instrument, "AAPL");
        EXPECT_EQ(o->quantity, 100);
        EXPECT_EQ(o->account, "DU111");
        s.handle->disconnect();
    }
}

// place_order answers with what TWS said first, naming the order: its record is a placing, its
// refusal an error with TWS's text, and silence past the time limit says the order was sent and TWS
// has not confirmed it. The order shows as TWS said.
TEST(IbkrOrderFates, ThePlacingsReplySaysWhatTwsSaidFirst) {
    const std::string why = "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. INSUFFICIENT BUYING POWER";
    const std::string price = "The price does not conform to the minimum price variation for this contract.";
    const std::string unconfirmed =
        "): it may be working. It shows in Orders as PENDING until TWS reports it; check there before sending it "
        "again.";
    struct Case {
        const char* name;
        std::function<void(peers::TwsSession&, int)> answer;
        bool ok;
        std::string reply;
        const char* status;
    };
    const auto open = [](peers::TwsSession& t, int id) {
        auto o = tws_order(id);
        o.state = "PreSubmitted";
        t.open_order(o);
        t.order_status(id, {"PreSubmitted", 0, 100, 0});
    };
    const Case cases[] = {
        {"its record", open, true, "Order 500 submitted", "PENDING"},
        {"a refusal", [&](peers::TwsSession& t, int id) { t.error(id, 201, why); }, false,
         "Order 501 rejected: TWS error 201: " + why, "REJECTED"},
        {"a price TWS refuses", [&](peers::TwsSession& t, int id) { t.error(id, 110, price); }, false,
         "Order 502 rejected: TWS error 110: " + price, "REJECTED"},
        {"silence", [](peers::TwsSession&, int) {}, false,
         "Order 503 sent, but its answer was lost (TWS has not confirmed it within 3 s" + unconfirmed, "PENDING"},
        {"a warning, then silence", [](peers::TwsSession& t, int id) { t.error(id, 399, kWarning); }, false,
         "Order 504 sent, but its answer was lost (TWS has not confirmed it within 3 s; TWS error 399: " + kWarning +
             unconfirmed,
         "PENDING"},
        {"a warning, then its record",
         [&](peers::TwsSession& t, int id) {
             t.error(id, 399, kWarning);
             open(t, id);
         },
         true, "Order 505 submitted", "PENDING"},
        {"cancelled before any record",
         [](peers::TwsSession& t, int id) {
             t.error(id, 202, "Order Canceled - reason:");
             t.order_status(id, {"Cancelled", 0, 100, 0});
         },
         true, "Order 506 submitted, then cancelled", "CANCELLED"},
    };
    auto options = accounts("DU111");
    options.next_valid_id = 500;
    FakeTws fake(options);
    auto t = fast();
    // The limit only the silent cases reach: TWS answers everything else at once.
    t.tws.request_timeout = std::chrono::seconds(3);
    auto s = start(fake, t);
    ASSERT_TRUE(s.stream);
    Screen screen{s.state, {}};
    int id = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on(3, [&](peers::TwsSession& session, const peers::TwsFrame& f) { c.answer(session, std::stoi(f.at(1))); });
        testing::internal::CaptureStderr();
        const auto reply = buy(*s.handle, "AAPL");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply.has_value(), c.ok);
        EXPECT_EQ(reply ? *reply : reply.error().detail(), c.reply);
        const std::string shown_id = std::to_string(id++);
        EXPECT_TRUE(screen.until(*s.stream, [&](const Orders& o) {
            const auto* order = find(o, shown_id);
            return order && order->status == c.status;
        }));
    }
    s.handle->disconnect();
}

// The trader cancels an order TWS has said nothing of yet; TWS confirms the cancel and sends a
// Cancelled status, never an open-order record: the order shows cancelled.
TEST(IbkrOrderFates, AnOrderCancelledBeforeTwsFirstWordShowsCancelled) {
    auto options = accounts("DU111");
    options.next_valid_id = 500;
    FakeTws fake(options);
    fake.on(3, [](peers::TwsSession&, const peers::TwsFrame&) {});  // held: no word until the cancel
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    Screen screen{s.state, {}};
    auto placing = std::async(std::launch::async, [&] { return buy(*s.handle, "AAPL"); });
    ASSERT_TRUE(screen.until(*s.stream, [](const Orders& o) { return shows(o, "500", "PENDING", kUnconfirmed); }));
    const auto cancelled = s.handle->cancel_order("DU111", "500");  // TWS: 202, then Cancelled
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    EXPECT_EQ(*cancelled, "Order 500 cancelled");
    EXPECT_EQ(placing.get(), "Order 500 submitted, then cancelled");
    EXPECT_TRUE(screen.until(*s.stream, [](const Orders& o) { return shows(o, "500", "CANCELLED", std::nullopt); }));
    s.handle->disconnect();
}

// An order the last session showed as sent, never confirmed (its answer lost), that the next
// session's open orders no longer list is looked up in all TWS offers: its fills (by its order id
// under the client id that placed it) and its completed orders (by its terms). It stays the one
// order the trader saw; one TWS reports nowhere shows as unknown to TWS, never as maybe working.
TEST(IbkrOrderFates, AnUnconfirmedOrderIsLookedUpEverywhereAfterAReconnect) {
    auto options = accounts("DU111");
    options.next_valid_id = 500;
    FakeTws fake(options);
    fake.on(3, [](peers::TwsSession& t, const peers::TwsFrame&) { t.close(); });
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    const int placed_by = fake.client_ids().back();
    testing::internal::CaptureStderr();
    ASSERT_FALSE(buy(*s.handle, "AAPL"));
    Screen screen{s.state, {}};
    ASSERT_TRUE(to_the_end(screen, *s.stream));
    testing::internal::GetCapturedStderr();
    s.handle->disconnect();
    const auto last_known = screen.state.orders;
    ASSERT_TRUE(shows(last_known, "500", "PENDING", kLost));

    const long long perm = 1716000500;  // the fake's permanent id of order 500
    const auto fill = [&](int client, const char* symbol) {
        return peers::FakeTwsExecution{500, perm, client, "DU111", symbol, "BOT", 100, 10, 100, 10, "e1"};
    };
    peers::FakeTwsCompleted done;
    done.order = tws_order(500);
    done.status = "Filled";
    done.filled = 100;
    struct Case {
        const char* name;
        int version;
        std::vector<peers::FakeTwsCompleted> completed;
        std::vector<peers::FakeTwsExecution> fills;
        const char* status;
        std::optional<double> filled;
        std::optional<std::string> note;
    };
    const std::string unknown = "Unknown to TWS: not among its open or completed orders, and no fills today";
    const Case cases[] = {
        {"filled: its fills and its completed order", 176, {done}, {fill(placed_by, "AAPL")}, "FILLED", 100,
         std::nullopt},
        {"filled: its completed order alone", 176, {done}, {}, "FILLED", 100, std::nullopt},
        {"filled: its fills alone, no completed orders", 149, {}, {fill(placed_by, "AAPL")}, "FILLED", 100,
         std::nullopt},
        {"another client's fill of that id and other terms", 176, {}, {fill(7, "MSFT")}, "UNKNOWN", std::nullopt,
         unknown},
        {"never reached TWS", 176, {}, {}, "UNKNOWN", std::nullopt, unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws again(accounts("DU111", c.version));
        again.set_completed_orders(c.completed);
        again.set_executions(c.fills);
        testing::internal::CaptureStderr();
        auto next = core::ibkr::connect(config_for(again), fast(), last_known);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(next) << next.error().to_string();
        ASSERT_EQ(next->state.orders.size(), 1u);
        const auto& o = next->state.orders[0];
        EXPECT_EQ(o.order_id, "500");
        EXPECT_FALSE(o.perm_id.has_value()) << "shown as the order the trader saw, not as another";
        EXPECT_EQ(o.instrument, "AAPL");
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.filled_quantity, c.filled);
        EXPECT_EQ(o.reject_reason, c.note);
        next->handle->disconnect();
    }
}
