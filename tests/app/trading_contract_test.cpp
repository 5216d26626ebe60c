// The broker session's events and the trading command answers against the contract files in
// tests/contract that the front end's tests feed into its store. Each case comes out of the real
// emitters and command bodies (a windowless handle catches the events); the records inside are read
// from the files with the core's readers. KX_WRITE_CONTRACTS=1 rewrites the files from the cases.
#include "app/app_handle.hpp"
#include "app/config.hpp"
#include "app/locate_cmds.hpp"
#include "app/order_cmds.hpp"
#include "app/order_logger.hpp"
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "app/trading_events.hpp"
#include "contract_records.hpp"
#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"
#include "runtime/runtime.hpp"
#include "support/patience.hpp"
#include "test_support.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kx_contract;
using namespace std::chrono_literals;
using app::BrokerConnectionPayload;
using BrokerType = core::config::BrokerType;

// The text each event carried, as the page receives it.
class EventLog final : public app::AppHandle {
public:
    // Keeps only a reference to the runtime, which must therefore outlive this object; the state
    // is shared.
    EventLog(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    // A plain emit is stored with an empty target, which is how the tests tell it from an event
    // sent to one window by label.
    void emit(std::string event, std::string payload) override { record("", std::move(event), std::move(payload)); }
    void emit_to(std::string label, std::string event, std::string payload) override {
        record(std::move(label), std::move(event), std::move(payload));
    }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

    struct Sent {
        std::string to, event, payload;
    };
    // Hands over what was sent since the last call and leaves the log empty, so each step of a
    // test sees its own events only if the step before took its own.
    std::vector<Sent> take() {
        std::lock_guard lk(mutex_);
        return std::exchange(sent_, {});
    }

private:
    // Command bodies run on the runtime's executor while the test's thread waits, so the list is
    // guarded against use from both sides.
    void record(std::string to, std::string event, std::string payload) {
        std::lock_guard lk(mutex_);
        sent_.push_back({std::move(to), std::move(event), std::move(payload)});
    }
    std::mutex mutex_;
    std::vector<Sent> sent_;
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
};

// The golden text of one case: the file's value written compactly with its key order kept.
std::string compact(const OJson& v) { return v.dump(); }

// Fixture for the cases: a step sets the shared state, runs a real emitter or command, and
// collects the text from the event log or the answer. The collected pairs of case name and text
// then go to check() in one call per contract file.
class TradingContract : public ::testing::Test {
protected:
    TradingContract()
        : state_(std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults())),
          app_(std::make_shared<EventLog>(runtime_, state_)) {}

    // Starts the coroutine on the runtime and blocks the test's thread for its result. An
    // exception thrown in the body comes out of get() here. Don't call it from a coroutine on the
    // same runtime, as it would block the thread it runs on.
    template <class T>
    T run(boost::asio::awaitable<T> body) {
        auto done = boost::asio::co_spawn(runtime_.executor(), std::move(body), boost::asio::use_future);
        EXPECT_EQ(done.wait_for(kxtest::kPatience), std::future_status::ready) << "the command did not answer";
        return done.get();
    }

    // No snapshot at all and an empty snapshot are different states: nullopt stands for a session
    // that never connected, a default AppState for one that did and has nothing now.
    void set_snapshot(std::optional<core::AppState> snap, bool connected) {
        // The values are passed as arguments, which the coroutine frame keeps, and not as
        // captures, which live only as long as the lambda object.
        run([](std::shared_ptr<app::CombinedState> st, std::optional<core::AppState> s,
               bool up) -> boost::asio::awaitable<void> {
            {
                // The inner block releases this lock before the next one is taken, so the two are
                // never held together.
                auto g = co_await st->app_state.lock();
                *g = std::move(s);
            }
            auto c = co_await st->broker_connected.lock();
            *c = up;
        }(state_, std::move(snap), connected));
    }

    // The one event the last step sent, by name and target.
    std::string only(const std::string& event, const std::string& to = "") {
        // Takes everything, so an event left over from an earlier step makes the count 2 and fails
        // here.
        const auto sent = app_->take();
        EXPECT_EQ(sent.size(), 1u) << event;
        // Returns an empty text rather than reading an element that may not exist; the failure is
        // already recorded.
        if (sent.size() != 1) return {};
        EXPECT_EQ(sent[0].event, event);
        EXPECT_EQ(sent[0].to, to) << event;
        return sent[0].payload;
    }

    // Compares every case with the file, or writes them into it under KX_WRITE_CONTRACTS. The keys in
    // `elsewhere` are cases another test produces.
    static void check(const std::string& name, const std::vector<std::pair<std::string, std::string>>& cases,
                      const std::vector<std::string>& elsewhere = {}) {
        // Only the variable's presence counts, so KX_WRITE_CONTRACTS=0 writes as well. In this
        // mode nothing is compared.
        if (std::getenv("KX_WRITE_CONTRACTS")) {
            // Starts from the existing file, so cases produced by other tests survive the rewrite.
            // For the same reason a case that is no longer built stays in the file until it is
            // removed by hand.
            OJson file = std::filesystem::exists(contract_path(name)) ? contract(name) : OJson::object();
            for (const auto& [key, text] : cases) file[key] = OJson::parse(text);
            kx_test::spit(contract_path(name), file.dump(2) + "\n");
            return;
        }
        // The file is parsed and written out again compactly before comparing, so its indentation
        // doesn't matter but its key order does.
        const OJson golden = contract(name);
        std::vector<std::string> golden_keys, built_keys;
        for (const auto& [key, v] : golden.items())
            if (std::ranges::find(elsewhere, key) == elsewhere.end()) golden_keys.push_back(key);
        for (const auto& [key, text] : cases) built_keys.push_back(key);
        // Compares the names as ordered lists: cases must be pushed in the order the file has
        // them, and a case missing on either side fails. The check goes on afterwards, so wrong
        // values are reported in the same run.
        EXPECT_EQ(built_keys, golden_keys) << name;
        for (const auto& [key, text] : cases) {
            // As text: a key out of order fails as well as a wrong value or type.
            if (golden.contains(key)) {
                EXPECT_EQ(text, compact(golden[key])) << name << ": " << key;
            }
        }
    }

    // Declared first because members are destroyed in reverse order: the event log refers to the
    // runtime and has to go before it.
    rt::Runtime runtime_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<EventLog> app_;
};

TEST_F(TradingContract, ConnectionStatusAndAutoReconnectAsEmitted) {
    struct Case {
        const char* name;
        BrokerConnectionPayload payload;
        bool timed;  // through the recording emitter, else the plain one
    };
    // Both emitters are expected to send the same kind of event, one per call and to no particular
    // window, so the cases are free to mix them.
    const Case cases[] = {
        {"dxtrade connected", {true, "ACC-1", app::connected_status(BrokerType::DxTrade)}, true},
        {"ibkr connected without account", {true, std::nullopt, app::connected_status(BrokerType::Ibkr)}, false},
        {"disconnected", {false, std::nullopt, std::string(app::kStatusDisconnected)}, false},
        {"reconnecting", {false, std::nullopt, std::string(app::kStatusReconnecting)}, true},
        {"server closed", {false, std::nullopt, std::string(app::kStatusServerClosed)}, true},
    };
    std::vector<std::pair<std::string, std::string>> status;
    for (const Case& c : cases) {
        if (c.timed)
            app::diag_emit(*app_, "connection-status", c.payload, "test");
        else
            app::emit_connection_status(*app_, c.payload);
        status.emplace_back(c.name, only("connection-status"));
    }
    check("connection-status", status);

    app::emit_auto_reconnect(*app_);
    const std::string empty = only("auto-reconnect");
    // Checked against a literal too, because check() compares nothing when it is writing the
    // files.
    EXPECT_EQ(empty, "{}");
    check("auto-reconnect", {{"empty", empty}});
}

// As the Interactive Brokers connector shows them: another client's order carries order id 503 as
// well as the one this session placed.
core::AppState orders_sharing_an_id() {
    // Every order made here has id 503; only the client, the permanent id and the symbol differ.
    auto open = [](int client, long long perm, const char* symbol) {
        return tws::OpenOrder{.order_id = 503,
                              .perm_id = perm,
                              .client_id = client,
                              .contract = tws::stock_contract(symbol),
                              .order = {"BUY", 10, "LMT", 150.5, std::nullopt, "DAY", "DU111"},
                              .status = "Submitted"};
    };
    core::ibkr::OrderBook book;
    // The sequence matters: the session (client 2001) places 503 while its permanent id is still
    // 0, client 7's order with the same number comes in, then the session's own is reported with
    // permanent id 1716000503. The golden case fixes what list() makes of these three calls.
    book.set_client_id(2001);
    book.placed(open(2001, 0, "META"));
    book.add(open(7, 88000503, "ORCL"));
    book.add(open(2001, 1716000503, "META"));
    core::AppState s;
    core::ev::Accounts accounts;
    accounts.current = core::ibkr::types::account_from_ibkr("DU111");
    // Copied from `current` before the whole event is moved into the state.
    accounts.available = {*accounts.current};
    s.apply(std::move(accounts));
    s.apply(core::ev::Orders{"DU111", book.list()});
    return s;
}

// Moved from ACC-1 to ACC-2, whose positions and orders have not come yet.
core::AppState switched_before_its_lists() {
    core::AppState s;
    core::ev::Accounts accounts;
    for (const char* id : {"ACC-1", "ACC-2"}) {
        core::types::Account a;
        a.id = id;
        a.paper_money = true;
        accounts.available.push_back(a);
    }
    accounts.current = accounts.available[0];
    s.apply(std::move(accounts));
    // ACC-1 gets its order list, though an empty one, before the switch; ACC-2 gets none. The case
    // depends on this order of events.
    s.apply(core::ev::Orders{"ACC-1", {}});
    s.apply(core::ev::AccountSwitched{"ACC-2"});
    return s;
}

TEST_F(TradingContract, StateUpdateWrapsTheWholeSnapshotForMain) {
    // The file supplies the input as well as the expected output: its snapshot is read into a
    // record and must come back as the same text. Rewriting the files therefore still needs this
    // case to be present.
    const OJson golden = contract("state-update");
    std::vector<std::pair<std::string, std::string>> cases;
    app::emit_state_update(*app_, snapshot_from(golden.at("snapshot").at("state"), "snapshot"));
    // Unlike the status events, this one must be addressed to the window labelled "main".
    cases.emplace_back("snapshot", only("state-update", "main"));
    // Before anything arrives the snapshot is the empty one.
    app::emit_state_update(*app_, core::AppState{});
    cases.emplace_back("empty", only("state-update", "main"));
    app::emit_state_update(*app_, orders_sharing_an_id());
    cases.emplace_back("orders sharing an order id", only("state-update", "main"));
    app::emit_state_update(*app_, switched_before_its_lists());
    cases.emplace_back("another account, its lists still on their way", only("state-update", "main"));
    check("state-update", cases);
}

TEST_F(TradingContract, TradingStateBeforeAndAfterAConnect) {
    std::vector<std::pair<std::string, std::string>> cases;
    const OJson golden = contract("commands/get_trading_state");
    // Read from the golden file, so this case checks a round trip; the two after it are built
    // here.
    set_snapshot(snapshot_from(golden.at("connected").at("state"), "connected"), true);
    cases.emplace_back("connected", run(app::trading_cmds::get_trading_state(*state_)).dump());
    set_snapshot(core::AppState{}, false);
    cases.emplace_back("disconnected", run(app::trading_cmds::get_trading_state(*state_)).dump());
    set_snapshot(std::nullopt, false);
    cases.emplace_back("never connected", run(app::trading_cmds::get_trading_state(*state_)).dump());
    check("commands/get_trading_state", cases);
    // The log hasn't been taken since the test began, so this covers all three calls.
    EXPECT_TRUE(app_->take().empty()) << "asking for the state sends nothing";
}

TEST_F(TradingContract, ShortLocateGettersAnswerAndReplayTheSameRecords) {
    const OJson events = contract("short-locate-update");
    const OJson listed = contract("commands/get_short_locate_requests");

    // The replay sends one event per request, in the snapshot's order.
    core::AppState snap;
    // Filled in step with the requests, so the event at index i belongs to the case name at index
    // i.
    std::vector<std::string> event_keys;
    for (const auto& [key, request] : events.items()) {
        snap.short_locate_requests.push_back(locate(request));
        event_keys.push_back(key);
    }
    set_snapshot(snap, true);
    auto replayed = run(app::trading_cmds::get_short_locate_requests(*app_, *state_));
    ASSERT_TRUE(replayed.has_value()) << replayed.error();
    const auto sent = app_->take();
    // Stops the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(sent.size(), event_keys.size());
    std::vector<std::pair<std::string, std::string>> update_cases;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].event, "short-locate-update");
        EXPECT_EQ(sent[i].to, "");
        update_cases.emplace_back(event_keys[i], sent[i].payload);
    }
    check("short-locate-update", update_cases);

    std::vector<std::pair<std::string, std::string>> request_cases;
    snap.short_locate_requests = locates(listed.at("requests"));
    set_snapshot(snap, true);
    auto requests = run(app::trading_cmds::get_short_locate_requests(*app_, *state_));
    ASSERT_TRUE(requests.has_value()) << requests.error();
    // The getter does two things, answering with the list and sending one event per request.
    // Taking the events here also clears the log for the next step.
    EXPECT_EQ(app_->take().size(), snap.short_locate_requests.size());
    request_cases.emplace_back("requests", requests->dump());
    // With no snapshot the command still succeeds; it answers with its "none" case and sends
    // nothing.
    set_snapshot(std::nullopt, false);
    auto none = run(app::trading_cmds::get_short_locate_requests(*app_, *state_));
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(app_->take().empty());
    request_cases.emplace_back("none", none->dump());
    check("commands/get_short_locate_requests", request_cases);

    // Destinations: the answer and the event carry the same list, an empty one too.
    std::vector<std::pair<std::string, std::string>> answers, emitted;
    const OJson destinations = contract("commands/get_short_locate_destinations");
    // Runs over whatever cases the file holds, so one added there is tested without a change here.
    // The same names go into both checks, so the event file needs the same keys in the same order.
    for (const auto& [key, codes] : destinations.items()) {
        core::AppState with;
        with.short_locate_destinations = codes.get<std::vector<std::string>>();
        set_snapshot(with, true);
        auto answer = run(app::trading_cmds::get_short_locate_destinations(*app_, *state_));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        answers.emplace_back(key, answer->dump());
        emitted.emplace_back(key, only("short-locate-destinations"));
    }
    check("commands/get_short_locate_destinations", answers);
    check("short-locate-destinations", emitted);
}

TEST_F(TradingContract, SearchAnswersFromTheSnapshot) {
    // The not-found answer needs a broker; the session tests against the fake platform check it.
    core::AppState snap;
    // One instrument carries the EASY_TO_BORROW field and the other has no additional fields,
    // which gives the known and the unknown borrow status.
    types::Instrument abc;
    abc.id = "501";
    abc.symbol = "ABC";
    abc.description = "ABC Inc";
    abc.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    types::Instrument msft;
    msft.id = "502";
    msft.symbol = "MSFT";
    snap.instruments = {abc, msft};
    set_snapshot(snap, false);
    std::vector<std::pair<std::string, std::string>> cases;
    // Neither query equals a stored symbol: "abc" differs in case, and "msf" is also shorter than
    // MSFT.
    for (const auto& [key, query] : std::vector<std::pair<std::string, std::string>>{
             {"easy to borrow", "abc"}, {"unknown borrow status", "msf"}}) {
        auto answer = run(app::trading_cmds::search_symbol(*app_, *state_, query));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        cases.emplace_back(key, answer->dump());
    }
    // Naming the case here keeps it out of the comparison of names, though it stays in the file.
    check("commands/search_symbol", cases, {"not found"});
}

TEST_F(TradingContract, SessionOrdersFromTheRealOrderLog) {
    // Declared before the guard, so the old XDG_CONFIG_HOME is back before the directory is
    // removed.
    kx_test::TempDir dir;
    const kx_test::ScopedConfigHome home(dir.path());
    std::vector<std::pair<std::string, std::string>> cases;
    // Asked before any log is started in this fresh directory; the answer is kept and pushed
    // later, because the file lists "session" first.
    auto none = run(app::trading_cmds::get_session_orders(*app_));
    ASSERT_TRUE(none.has_value()) << none.error();

    const OJson golden = contract("commands/get_session_orders");
    auto orders = read<std::vector<types::Order>>(golden.at("session"), "session");
    ASSERT_EQ(orders.size(), 2u);
    auto path = app::order_db_path();
    ASSERT_TRUE(path.has_value());
    auto logger = app::OrderLogger::start_at(*path);
    ASSERT_TRUE(logger.has_value()) << logger.error();
    // Written in reverse: the answer puts the last written first, so logging orders[1] and then
    // orders[0] gives back the file's order.
    logger->log_orders("ACC-1", {orders[1]});
    logger->log_orders("ACC-1", {orders[0]});
    // The log is shut down before it is read, so the answer doesn't depend on how far the writing
    // has got.
    ASSERT_TRUE(logger->shutdown_and_wait(kxtest::kPatience));
    auto session = run(app::trading_cmds::get_session_orders(*app_));
    ASSERT_TRUE(session.has_value()) << session.error();
    cases.emplace_back("session", session->dump());
    cases.emplace_back("none", none->dump());
    {
        // One Interactive Brokers order (no version, no times) working, partly filled and filled
        // within one second: the answer holds its states as they were written, the last first.
        kx_test::TempDir other;
        // Nested in the first guard: until the block ends order_db_path() leads to a separate log,
        // so the two orders above don't show up in this case.
        const kx_test::ScopedConfigHome other_home(other.path());
        auto ibkr = app::OrderLogger::start_at(*app::order_db_path());
        ASSERT_TRUE(ibkr.has_value()) << ibkr.error();
        types::Order o;
        o.account = "DU111";
        o.order_id = o.order_chain_id = "7";
        o.perm_id = "1888000007";
        o.order_type = "LIMIT";
        o.instrument = "AAPL";
        o.side = "BUY";
        o.tif = o.time_in_force = "DAY";
        o.quantity = 100;
        o.limit_price = 187.45;
        // The same record is changed and logged three times, with remaining quantities of 100, 60
        // and 0. The average price is set only on the last pass.
        for (const auto& [status, filled] : {std::pair{"WORKING", 0.0}, {"WORKING", 40.0}, {"FILLED", 100.0}}) {
            o.status = status;
            o.filled_quantity = filled;
            o.remaining_quantity = 100 - filled;
            if (filled == 100) o.average_price = 187.44;
            ibkr->log_orders("DU111", {o});
        }
        ASSERT_TRUE(ibkr->shutdown_and_wait(kxtest::kPatience));
        SQLite::Database db(app::order_db_path()->string(), SQLite::OPEN_READWRITE);
        // Gives all rows the same time, which SQLite's datetime writes in whole seconds, so the
        // time can't decide their order in the answer. The count of 3 also shows that each state
        // has a row of its own and none was overwritten.
        EXPECT_EQ(db.exec("UPDATE orders SET logged_at = datetime('now')"), 3);
        auto states = run(app::trading_cmds::get_session_orders(*app_));
        ASSERT_TRUE(states.has_value()) << states.error();
        cases.emplace_back("one_second", states->dump());
    }
    check("commands/get_session_orders", cases);
}

}  // namespace
