// The reducer's "[state]" trace. The switch is read once per process, so CTest runs each suite in a
// process of its own with KESTRIX_DEBUG set (empty) or unset; see CMakeLists.txt.
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace core;

// Returns a fresh vector on each call, because the tests move the events out as they apply them.
// The order is part of the test. Positions and orders for A come before Accounts makes A current,
// so they are buffered and replayed then. B's metrics come before the switch to B, so that switch
// finds them cached. Q is not in the account list, so its switch is refused.
std::vector<BrokerEvent> sequence() {
    types::Position p;
    p.position_key = types::PositionKey{"1", std::nullopt};
    types::Instrument i;
    i.id = "1";
    i.symbol = "AAPL";
    // The quote inside the value makes the trace show its escaping: v"q must come out as "v\"q".
    i.additional_fields = std::map<std::string, std::string>{{"k", "v\"q"}};
    types::Account a, b;
    a.id = "A";
    b.id = "B";
    ev::AccountMetrics mb{"B", {}};
    mb.metrics.equity = 2;
    ev::AccountMetrics ma{"A", {}};
    // Two metrics are set and the rest left empty, so the values line shows both forms: 1.5 as
    // Some(1.5), -3 as Some(-3.0), unset ones as None.
    ma.metrics.equity = 1.5;
    ma.metrics.day_closed_pl = -3;
    types::ShortLocateRequest r;
    r.id = "X";
    r.symbol = "GME";
    r.status = types::ShortLocateStatus::Quoted;
    return {
        ev::Positions{"A", {p}},
        ev::Orders{"A", {types::Order{}}},
        ev::Instruments{{i, types::Instrument{}}},
        ev::Accounts{a, {a, b}},
        mb,
        ma,
        ev::AccountSwitched{"B"},
        ev::AccountSwitched{"Q"},
        ev::PriceUpdate{types::PriceQuote{"AAPL", 1.0, std::nullopt, 3.0, std::nullopt, std::nullopt}},
        ev::ShortLocateDestinations{{"L1", "L2"}},
        ev::ShortLocateUpdate{r},
        ev::OrderRejection{"c", "s", "r"},
        ev::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}},
        ev::UserSettings{{{"k1", "v"}, {"k2", "v"}}},
        ev::Depth{},
        ev::TimeAndSale{},
        ev::Heartbeat{},
    };
}

// Must run in a process started with the variable set to an empty string: being set is what turns
// the trace on, not the value.
TEST(TraceOn, EmptyValueCountsAsSetAndEveryLineIsWritten) {
    const char* v = std::getenv("KESTRIX_DEBUG");
    ASSERT_NE(v, nullptr) << "run through CTest, which sets KESTRIX_DEBUG";
    ASSERT_STREQ(v, "");
    EXPECT_TRUE(state::debug_enabled());
    AppState s;
    testing::internal::CaptureStderr();
    for (auto& e : sequence()) s.apply(std::move(e));
    const std::string got = testing::internal::GetCapturedStderr();
    // The whole output is compared as one string, so an extra, missing or reordered line fails.
    // Depth, TimeAndSale and Heartbeat close the sequence and add no line.
    EXPECT_EQ(got,
              "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"k\": \"v\\\"q\"})\n"
              "[state] INSTRUMENT sym=None additionalFields=None\n"
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed — metrics_cached=false\n"
              "[state] Applying 1 buffered positions for account A\n"
              "[state] Applying 1 buffered orders for account A\n"
              "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n"
              "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
              "[state] Metrics values: equity=Some(1.5) bp=None openPl=None dayRpl=Some(-3.0)\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
              "[state] Switched to account B, same=false, metrics_cached=true\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Q\n"
              "[state] ACCOUNT_SWITCHED: account Q not found in accounts list\n"
              "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.0) ask=None last=Some(3.0)\n"
              "[state] SHORT_LOCATE_DESTINATIONS: [\"L1\", \"L2\"]\n"
              "[state] SHORT_LOCATE_UPDATE: id=X symbol=GME status=Quoted\n"
              "[state] ORDER_REJECTION: code=c symbol=s reason=r\n"
              "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"R\"}}\n"
              "[state] USER_SETTINGS: 2 keys\n");
}

TEST(TraceOff, UnsetAtFirstUseStaysOff) {
    ASSERT_EQ(std::getenv("KESTRIX_DEBUG"), nullptr) << "run through CTest, which unsets KESTRIX_DEBUG";
    AppState s;
    testing::internal::CaptureStderr();
    // This pass fixes the switch as off. One capture spans both passes, so the empty result covers
    // the events before and after setenv.
    for (auto& e : sequence()) s.apply(std::move(e));
    ::setenv("KESTRIX_DEBUG", "1", 1);  // too late: the switch was read at the first apply
    for (auto& e : sequence()) s.apply(std::move(e));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(state::debug_enabled());
}

TEST(TraceLatch, SwitchIsReadAtTheFirstEventEvenWhenItTracesNothing) {
    ASSERT_EQ(std::getenv("KESTRIX_DEBUG"), nullptr) << "run through CTest, which unsets KESTRIX_DEBUG";
    AppState s;
    // Has to come before setenv: this apply is what reads the switch, although a heartbeat prints
    // nothing.
    s.apply(ev::Heartbeat{});  // writes no trace line
    ::setenv("KESTRIX_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    for (auto& e : sequence()) s.apply(std::move(e));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(state::debug_enabled());
}

}  // namespace
