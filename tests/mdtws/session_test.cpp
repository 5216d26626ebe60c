// The direct TWS market-data session against the fake TWS on loopback: connecting with the
// client-id rule, each stream reaching its channel, requesting again after failures and the
// end of a stream, the cancel sent when a stream lets go, and the tick-by-tick fallback.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "depthscope/book.hpp"
#include "depthscope/ibkr_client.hpp"
#include "fake_tws.hpp"
#include "runtime/task.hpp"
#include "tws/async.hpp"
#include "tws/tws_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/co_wait.hpp"
#include "support/io_run.hpp"
#include "support/patience.hpp"

namespace depthscope {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ibkr_client::IbkrSession;
using peers::FakeTws;
using peers::TwsFrame;
using peers::TwsSession;
using spdlog::level::level_enum;

// Short enough to see several repeats in one test. The log texts expected below still say "2s", as
// that wording does not follow the wait set here.
constexpr auto kDelay = 100ms;             // the re-subscription wait in these tests
constexpr long long kEvening = 1797286400;  // 2026-12-14 22:13:20 UTC
// Price 187.5, size 200 and VWAP 187.42, stamped a quarter of a second past kEvening. The fraction
// is dropped, so under the fixture's UTC zone the trade reads 22:13:20.
const std::string kRtReport = "187.50;200;" + std::to_string(kEvening * 1000 + 250) + ";1234567;187.42;true";

// Message ids of the TWS API.
constexpr int kReqMktData = 1, kCancelMktData = 2, kReqContractData = 9, kReqMktDepth = 10, kCancelMktDepth = 11,
              kReqTickByTick = 97, kCancelTickByTick = 98;

using kxtest::require;
using kxtest::wait_until;

// Takes the next value or throws, so a missing message fails the test with a name instead of
// hanging it. Test bodies are coroutines, where the plain return inside GoogleTest's ASSERT macros
// does not compile; that is why they use this function and require instead.
template <class T>
asio::awaitable<T> next(rt::AsyncReceiver<T>& rx, const char* what) {
    auto r = co_await rx.receive_for(kxtest::kPatience);
    if (!r)
        throw std::runtime_error(std::string("no ") + what +
                                 (r.error() == rt::RecvError::Closed ? " (channel ended)" : " in time"));
    co_return std::move(*r);
}

// A TWS that sends stream data only when a test scripts it.
FakeTws::Options scripted_streams() {
    FakeTws::Options o;
    // With the fake's own answers off, the first record on a channel is one the test sent, which
    // the exact comparisons rely on.
    o.stream_answers = false;
    return o;
}

// The request id of the first request of a kind, once TWS has it; where it stands in the
// message differs.

int req_id(const FakeTws& fake, int msg_id) {
    // This wait blocks its thread instead of suspending the coroutine. A timeout gives -1, which
    // callers check with require where a wrong id would be hard to recognise later.
    if (!fake.wait_frames(msg_id, 1, kxtest::kPatience)) return -1;
    // Field 0 is the message id. A tick-by-tick request carries its request id right behind it,
    // while the market data and depth requests have one more field in between. Only the first
    // frame is read, so the id of a repeated request must be taken from frames directly.
    return std::stoi(fake.frames(msg_id)[0].at(msg_id == kReqTickByTick ? 1 : 2));
}

// Both at and stoi throw on a short or non-numeric frame, so a malformed request is not read as
// request id 0.
int stoi_at(const TwsFrame& f, std::size_t i) { return std::stoi(f.at(i)); }

}  // namespace

// Readable failures.
void PrintTo(const TradeUpdate& t, std::ostream* os) {
    *os << "{" << t.time << ", " << t.price << ", " << t.size << ", " << t.exchange << "}";
}
// GoogleTest finds PrintTo through the namespace of the argument's type, and that lookup does not
// see into an unnamed namespace. This is why the unnamed namespace is closed before these
// overloads and opened again after them.
void PrintTo(const RtVolumeUpdate& r, std::ostream* os) { *os << "{" << r.total_volume << ", " << r.vwap << "}"; }
void PrintTo(const DepthUpdate& d, std::ostream* os) {
    *os << "{" << d.exchange << ", " << d.price << ", " << d.size << ", " << d.position << ", "
        << (d.side == DepthSide::Bid ? "Bid" : "Ask") << ", " << static_cast<int>(d.operation) << "}";
}

namespace {

// Gives a test a captured log, a short re-subscription delay, the UTC zone, an io_context and a
// shutdown channel. The first three are process-wide settings, so TearDown must undo whatever
// SetUp changes. A typical test builds a FakeTws, calls run with a body that opens a session,
// finishes the body with end_session, and then checks the log and the frames TWS received.
class IbkrSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<kxtest::CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        // The "receiver dropped" lines are logged at debug, which a new spdlog logger would filter
        // out at its default level of info.
        logger->set_level(level_enum::debug);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
        // Has to happen before a session is opened, because the stream tasks use this delay
        // between their requests.
        ibkr::set_resubscribe_delay(kDelay);
        // RT Volume times are local, so the zone is pinned to let them be compared with the UTC
        // times of tick-by-tick trades.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // GoogleTest runs this even after a failed assertion in the test, so the logger, the delay and
    // the zone do not leak into the next one.
    void TearDown() override {
        spdlog::set_default_logger(previous_);
        ibkr::set_resubscribe_delay(2000ms);
        if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

    template <class F>
    void run(F body) {
        // The closure itself is handed over, not a coroutine already started from it. A coroutine
        // lambda reaches its captures through the closure object, which therefore has to live
        // until the body has finished.
        kxtest::run_on_two_threads(ctx_, std::move(body), kxtest::kPatience);
    }

    // The client id stays at the default 1100, which the client-id tests count up from.
    static config::Args args_for(const FakeTws& fake) {
        auto a = config::Args::defaults();
        a.ibkr_host = "127.0.0.1";
        a.ibkr_port = fake.port();
        return a;
    }

    // Lines of the library at `level` containing `part`.
    std::size_t count(level_enum level, const std::string& part) { return sink_->count(level, part); }
    // Waits until at least n matching lines exist since the sink was last cleared. Earlier lines
    // count as well, so waiting for a repeat needs a larger n: after one match, n = 1 returns at
    // once and n = 2 waits for the next.
    asio::awaitable<void> wait_log(level_enum level, std::string_view part_view, std::size_t n = 1) {
        const std::string part(part_view);
        auto seen = [&] { return count(level, part) >= n; };
        const bool ok = co_await wait_until(seen);
        require(ok, "log line never came: " + part);
    }
    // Index of the first line containing `part`, or -1.
    long index_of(const std::string& part) {
        auto lines = sink_->lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find(part) != std::string::npos) return static_cast<long>(i);
        // A missing line gives -1, which sorts before every real index. An order check built on
        // this needs separate proof that the earlier line was logged.
        return -1;
    }

    // Subscribes to AAPL through the same entry point for depth and for level-one sessions. Both
    // share the fixture's shutdown channel, so one send on shutdown_tx_ reaches whichever session
    // is open.
    asio::awaitable<IbkrSession> open(const FakeTws& fake, bool l1_only = false) {
        auto args = args_for(fake);
        std::string symbol = "AAPL";
        auto s = co_await ibkr_client::subscribe(args, std::move(symbol), shutdown_rx_, l1_only);
        // The message is built even when subscribing worked, and calling error() on an expected
        // that holds a value is undefined, so it is read only on failure.
        require(s.has_value(), s ? "" : s.error());
        co_return std::move(*s);
    }

    // Lets go of everything the test holds, shuts the session down and makes TWS drop the
    // connection, then waits until every task of the session has let go of the client.
    asio::awaitable<void> end_session(FakeTws& fake, IbkrSession& session) {
        // The weak reference has to be taken first, because the next step empties session. From
        // then on it shows when the last task has let go, without keeping the client alive itself.
        std::weak_ptr<tws::Client> weak = session.client;
        { auto gone = std::move(session); }
        // Shutdown releases the task that keeps the connection, and closing the socket wakes the
        // streams that are waiting for a record. With their receivers already gone, they stop
        // instead of asking again.
        shutdown_tx_.send(true);
        fake.with_session([](TwsSession& s) { s.close(); });
        auto ended = [&] { return weak.expired(); };
        // Returning earlier would let tasks of the session run on while the test goes on to
        // destroy its fake TWS.
        const bool ok = co_await wait_until(ended);
        require(ok, "the session's tasks did not end");
    }

    asio::io_context ctx_;
    std::shared_ptr<kxtest::CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
    // Empty means that TZ was not set at all, which TearDown restores with unsetenv.
    std::optional<std::string> saved_tz_;
    // Only the sender half is kept, and the receiver below subscribes to it. Members are
    // initialised in the order of their declaration, so shutdown_tx_ must stay above shutdown_rx_.
    rt::WatchSender<bool> shutdown_tx_ = rt::watch(false).first;
    rt::WatchReceiver<bool> shutdown_rx_ = shutdown_tx_.subscribe();
};

// --- connecting ---

TEST_F(IbkrSessionTest, ClientIdRule) {
    // The rule under test: a taken id or a connection dropped in the handshake moves on to the
    // next id, up to ten attempts, while a refused connection gives up at once.
    struct Case {
        std::string name;
        FakeTws::Options options;
        bool refused;                 // nothing listens
        bool connects;
        std::vector<int> start_ids;   // client ids of the START_API messages TWS saw
        std::size_t attempts;         // "Connecting" lines
        std::size_t in_use_lines;
        std::string error_part;
    };
    FakeTws::Options plain, first_taken, all_taken, eof;
    first_taken.client_ids_in_use = {1100};
    // The taken ids reach past 1109, the last one that may be tried. An eleventh attempt would
    // therefore be refused as well and show up as an extra id and an extra log line.
    for (int id = 1100; id <= 1112; ++id) all_taken.client_ids_in_use.insert(id);
    eof.fault = FakeTws::Fault::CloseDuringHandshake;
    // Ten attempts give nine "in use" lines, since after the tenth there is no next id to
    // announce. A drop in the handshake comes before START_API, so TWS records no id, yet the
    // client counts on through the ids just the same.
    std::vector<Case> cases{
        {"plain", plain, false, true, {1100}, 1, 0, ""},
        {"first id taken", first_taken, false, true, {1100, 1101}, 2, 1, ""},
        {"every id taken", all_taken, false, false, {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109},
         10, 9, "326"},
        {"dropped in the handshake", eof, false, false, {}, 10, 9, "early eof"},
        {"nothing listens", plain, true, false, {}, 1, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        FakeTws fake(c.options);
        auto args = args_for(fake);
        // The fake still runs in this case but is bypassed, so it must have seen no client id.
        if (c.refused) args.ibkr_port = FakeTws::refused_port();
        // Starts as an error, so a run that ends before connect has returned shows as "not run"
        // and not as a success.
        std::expected<ibkr::ClientRef, std::string> r = std::unexpected(std::string("not run"));
        run([&]() -> asio::awaitable<void> { r = co_await ibkr::connect(args); });
        EXPECT_EQ(r.has_value(), c.connects) << (r ? "" : r.error());
        if (!r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
        // Compares the whole list in order, which catches a skipped or repeated id as well as a
        // wrong count.
        EXPECT_EQ(fake.client_ids(), c.start_ids);
        if (c.refused) {
            EXPECT_FALSE(r.error().empty());
        }
        EXPECT_EQ(count(level_enum::info, "Connecting to IBKR at 127.0.0.1:"), c.attempts);
        EXPECT_EQ(count(level_enum::warn, " in use, trying "), c.in_use_lines);
        if (c.attempts == 10) {
            EXPECT_EQ(count(level_enum::info, "(client_id=1109, retry 10/10)"), 1u);
        }
        // Success has two wordings: an info line when the first id worked, and a warning when a
        // later one did. The two checks together make sure that exactly the fitting one appears.
        EXPECT_EQ(count(level_enum::info, "Connected to IBKR at "), c.connects && c.attempts == 1 ? 1u : 0u);
        EXPECT_EQ(count(level_enum::warn, "Connected with alternate"), c.connects && c.attempts > 1 ? 1u : 0u);
        // An io_context that has run out of work stays stopped, and the next case's run would
        // return at once without this.
        ctx_.restart();
    }
}

// Fixes the exact text, level and order of the lines for one taken id. The first attempt carries
// no retry note; the second is already number 2 of 10.
TEST_F(IbkrSessionTest, TakenClientIdLogsEachStep) {
    FakeTws::Options o;
    o.client_ids_in_use = {1100};
    FakeTws fake(o);
    auto args = args_for(fake);
    run([&]() -> asio::awaitable<void> {
        auto r = co_await ibkr::connect(args);
        require(r.has_value(), "connect");
    });
    const std::string at = "127.0.0.1:" + std::to_string(fake.port());
    // Only want has an initialiser; got starts empty and is filled from the sink.
    std::vector<std::pair<level_enum, std::string>> got, want{
        {level_enum::info, "Connecting to IBKR at " + at + " (client_id=1100)"},
        {level_enum::warn, "Client ID 1100 in use, trying 1101"},
        {level_enum::info, "Connecting to IBKR at " + at + " (client_id=1101, retry 2/10)"},
        {level_enum::warn, "Connected with alternate client_id=1101 (original 1100 was in use)"},
    };
    for (const auto& l : sink_->lines()) {
        // With one target for every line, the comparison below needs only level and text.
        EXPECT_EQ(l.target, "depthscope::ibkr");
        got.emplace_back(l.level, l.text);
    }
    EXPECT_EQ(got, want);
}

// --- the streams ---

TEST_F(IbkrSessionTest, EachStreamReachesItsChannelAndTradesArriveOnce) {
    FakeTws fake;
    fake.set_contracts({tws_test::apple()});
    // Five messages, but only three rows. The notice 2152 and the error 317 arrive between rows to
    // show that they are logged without ending the stream or putting anything on the channel.
    // Sizes are cut and saturated on the way: 250.9 becomes 250 and 1e19 the largest int64.
    fake.on(kReqMktDepth, [](TwsSession& s, const TwsFrame& f) {
        const int req = stoi_at(f, 2);
        s.depth_l2(req, 0, "ARCA", 0, 1, 187.25, 300);
        s.depth(req, 1, 1, 0, 187.3, 250.9);
        s.error(req, 2152, "Exchanges - Depth: ARCA; Top: BYX");
        s.error(req, 317, "Market depth data has been RESET");
        s.depth(req, 2, 2, 0, 187.4, 1e19);
    });
    fake.on(kReqTickByTick, [](TwsSession& s, const TwsFrame& f) {
        s.tick_by_tick_last(stoi_at(f, 1), kEvening, 187.5, 200, "NASDAQ");
    });
    // Tick type 8 is the Volume tick. Its size comes out multiplied by 100, so 5 here is the
    // figure 500 expected below.
    fake.on(kReqMktData, [](TwsSession& s, const TwsFrame& f) { s.tick_size(stoi_at(f, 2), 8, 5); });
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        EXPECT_TRUE(session.depth_flag->load());

        std::vector<DepthUpdate> depth;
        for (int i = 0; i < 3; ++i) {
            auto row = co_await next(session.depth, "depth row");
            depth.push_back(std::move(row));
        }
        EXPECT_EQ(depth, (std::vector<DepthUpdate>{
                             {"ARCA", 187.25, 300, 0, DepthSide::Bid, DepthOperation::Insert},
                             {"", 187.3, 250, 1, DepthSide::Ask, DepthOperation::Update},
                             {"", 187.4, std::numeric_limits<std::int64_t>::max(), 2, DepthSide::Ask,
                              DepthOperation::Delete},
                         }));
        auto trade = co_await next(session.trades, "trade");
        EXPECT_EQ(trade, (TradeUpdate{"22:13:20", 187.5, 200, "NASDAQ"}));
        // The market-data request's own answer first: the fake notes a request before its handler
        // answers, so what the test writes waits until that answer is out.
        std::vector<RtVolumeUpdate> figures;
        figures.push_back(co_await next(session.rt_volume, "RT volume"));
        // Once the tick-by-tick trade is in: the RT Volume report of the same print, other
        // ticks, an error, and a last Volume tick that shows the report has been handled whole.
        const int md = req_id(fake, kReqMktData);
        // Of these five messages two must yield a figure: the report gives its VWAP and the last
        // tick 6 * 100 = 600. Had tick type 0 or 45 been passed on, an unexpected figure would
        // stand between them. Error 354 must not end the stream, as the 600 comes after it.
        fake.with_session([&](TwsSession& s) {
            s.tick_string(md, 48, kRtReport);
            s.tick_size(md, 0, 99);
            s.tick_string(md, 45, "1797286400");
            s.error(md, 354, "Requested market data is not subscribed");
            s.tick_size(md, 8, 6);
        });
        for (int i = 0; i < 2; ++i) {
            auto figure = co_await next(session.rt_volume, "RT volume");
            figures.push_back(figure);
        }
        // A Volume tick fills only the total and a report only the VWAP, with the other field left
        // at 0. A reader has to take 0 as "not in this update".
        EXPECT_EQ(figures, (std::vector<RtVolumeUpdate>{{500, 0}, {0, 187.42}, {600, 0}}));
        // The RT Volume copy of the print stays off the tape while tick-by-tick delivers.
        auto extra = session.trades.try_receive();
        // The check need not wait: the 600 figure was sent after the report, so the report's trade
        // would already be on the channel. Empty, as opposed to Closed, also shows that the trades
        // channel is still open.
        EXPECT_TRUE(!extra && extra.error() == rt::RecvError::Empty) << (extra ? "a second copy: " + extra->time : "");

        auto details = co_await next(session.contract_details, "contract details");
        EXPECT_EQ(details, std::make_tuple(std::string("APPLE INC"), std::string("Technology"),
                                           std::string("Computers")));
        auto end = co_await session.contract_details.receive();
        EXPECT_EQ(end, std::nullopt);  // one value, then the end

        // Waits for the line before the session is ended, as the log is examined only after the
        // run.
        co_await wait_log(level_enum::warn, "RT Volume tick error for AAPL: TWS error 354");
        co_await end_session(fake, session);
    });

    EXPECT_EQ(count(level_enum::info, "Subscribing to market depth for AAPL (10 rows, smart_depth=true)"), 1u);
    // Depth is announced first, then trades, then RT Volume. The count just above proves that the
    // depth line exists, so an index of -1 cannot slip through the first comparison.
    const long depth_line = index_of("Subscribing to market depth"), trades_line = index_of("Subscribing to tick"),
               rtv_line = index_of("Subscribing to RT Volume");
    EXPECT_LT(depth_line, trades_line);
    EXPECT_LT(trades_line, rtv_line);
    for (const char* active : {"Market depth subscription active for AAPL", "Trade tick subscription active for AAPL",
                               "RT Volume subscription active for AAPL"})
        EXPECT_EQ(count(level_enum::info, active), 1u) << active;
    // Code 2152 is worded as a notice without its number, and 317 as an error with it; both are
    // warnings.
    EXPECT_EQ(count(level_enum::warn, "Depth notice for AAPL: Exchanges - Depth: ARCA; Top: BYX"), 1u);
    EXPECT_EQ(count(level_enum::warn, "Depth error for AAPL: TWS error 317: Market depth data has been RESET"), 1u);
    EXPECT_EQ(count(level_enum::info, "AAPL: APPLE INC | Technology / Computers"), 1u);
    EXPECT_EQ(count(level_enum::info, "IBKR direct connection released for AAPL"), 1u);
    for (const auto& l : sink_->lines())
        EXPECT_TRUE(l.target == "depthscope::ibkr" || l.target == "depthscope::ibkr_client") << l.target;

    // What went out on the wire: one stock contract, smart-routed in dollars, three ways.
    auto depth_req = fake.frames(kReqMktDepth).at(0);
    // Fields are read with at, so a frame that is too short throws here. The row count in field 15
    // is the default of 10 from config::Args.
    EXPECT_EQ(depth_req.at(4), "AAPL");
    EXPECT_EQ(depth_req.at(5), "STK");
    EXPECT_EQ(depth_req.at(10), "SMART");
    EXPECT_EQ(depth_req.at(11), "");  // no primary exchange
    EXPECT_EQ(depth_req.at(12), "USD");
    EXPECT_EQ(depth_req.at(15), "10");  // rows
    EXPECT_EQ(depth_req.at(16), "1");   // smart depth
    auto tbt_req = fake.frames(kReqTickByTick).at(0);
    // The symbol stands one field earlier than in the other two requests, for the same reason that
    // req_id reads field 1 for this message.
    EXPECT_EQ(tbt_req.at(3), "AAPL");
    EXPECT_EQ(tbt_req.at(14), "AllLast");
    EXPECT_EQ(tbt_req.at(15), "0");
    EXPECT_EQ(tbt_req.at(16), "0");
    auto md_req = fake.frames(kReqMktData).at(0);
    EXPECT_EQ(md_req.at(4), "AAPL");
    // 233 is the generic tick that asks TWS for RT Volume. Without it the tick strings of type 48,
    // which feed the fallback tape, would not be sent.
    EXPECT_EQ(md_req.at(16), "233");
    EXPECT_EQ(md_req.at(17), "0");
    EXPECT_EQ(md_req.at(18), "0");
    EXPECT_EQ(fake.frames(kReqContractData).size(), 1u);
}

// Error 10189 means that tick-by-tick data will not come for this contract. The trades task then
// stops for good and cancels its request, while the RT Volume task puts its own trades on the same
// channel.
TEST_F(IbkrSessionTest, RefusedTickByTickHandsTheTapeToRtVolume) {
    FakeTws fake(scripted_streams());
    fake.on(kReqTickByTick, [](TwsSession& s, const TwsFrame& f) {
        s.error(stoi_at(f, 1), 10189, "Failed to request tick-by-tick data:No market data permissions");
    });
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        co_await wait_log(level_enum::warn, "Tick-by-tick not supported for AAPL — using RT Volume fallback for T&S");
        // The trades task let go of its subscription: TWS hears the cancel.
        require(fake.wait_frames(kCancelTickByTick, 1, kxtest::kPatience), "no tick-by-tick cancel");
        const int md = req_id(fake, kReqMktData);
        require(md >= 0, "no market data request");
        // The second report has no time, so its trade must arrive with an empty time and not be
        // dropped. Neither trade has an exchange, because a report does not carry one.
        fake.with_session([&](TwsSession& s) {
            s.tick_string(md, 48, kRtReport);
            s.tick_string(md, 48, "188;300;;1;187.5;false");
        });
        auto figure = co_await next(session.rt_volume, "RT volume");
        EXPECT_EQ(figure, (RtVolumeUpdate{0, 187.42}));
        auto first = co_await next(session.trades, "trade");
        EXPECT_EQ(first, (TradeUpdate{"22:13:20", 187.5, 200, ""}));
        auto second = co_await next(session.trades, "trade");
        EXPECT_EQ(second, (TradeUpdate{"", 188, 300, ""}));
        co_await end_session(fake, session);
    });
    // The fallback is announced once, not once per report, and the refusal is not logged a second
    // time as an ordinary trade error.
    EXPECT_EQ(count(level_enum::warn, "using RT Volume fallback"), 1u);
    EXPECT_EQ(count(level_enum::warn, "Trade tick error"), 0u);
    EXPECT_EQ(fake.frames(kReqTickByTick).size(), 1u);  // never asked again
    EXPECT_EQ(fake.frames(kCancelTickByTick).at(0).fields,
              (std::vector<std::string>{"98", std::to_string(req_id(fake, kReqTickByTick))}));
}

// The RT Volume copy of a print is held back only while tick-by-tick trades actually arrive:
// before the first trade (an accepted request may still be refused) and after any error on the
// tick-by-tick stream, it is the tape.
TEST_F(IbkrSessionTest, RtVolumePrintsFillTheTapeUnlessTickByTickTradesArrive) {
    enum class Kind { Trade, Error, Rt };
    struct Step {
        // One type serves for all three kinds of step: code matters only for errors and copied
        // only for RT Volume reports.
        Kind kind;
        int code = 0;         // Error: the TWS error code
        bool copied = false;  // Rt: whether the report's trade reaches the tape
    };
    const Step trade{Kind::Trade}, rt_copied{Kind::Rt, 0, true}, rt_held{Kind::Rt, 0, false};
    const Step refused{Kind::Error, 10189}, limit{Kind::Error, 10190}, not_found{Kind::Error, 200};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the second case the first trade makes tick-by-tick the source, so the next report is held
    // back. Error 10190 hands the tape back, and both later reports are copied. The last case
    // shows that a trade after an error switches the copying off again.
    const std::vector<Case> cases{
        {"before an answer, then refused", {rt_copied, refused, rt_copied}},
        {"trades, then the subscription limit", {trade, rt_held, limit, rt_copied, rt_copied}},
        {"the subscription limit at once", {limit, rt_copied}},
        {"trades again after an error", {not_found, rt_copied, trade, rt_held, rt_held}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        FakeTws fake(scripted_streams());
        run([&]() -> asio::awaitable<void> {
            auto session = co_await open(fake);
            // The request was accepted: only TWS's answers are still to come.
            co_await wait_log(level_enum::info, "Trade tick subscription active for AAPL");
            // The ids are read once and used for the whole case. An error such as 200 leaves the
            // request open, so a later trade still arrives under the same id.
            const int tbt = req_id(fake, kReqTickByTick), md = req_id(fake, kReqMktData);
            require(tbt >= 0 && md >= 0, "TWS did not see the requests");
            std::size_t errors = 0;
            double price = 100;
            for (const Step& step : c.steps) {
                // A new price per step, 101 then 102 and so on, ties a trade on the tape to the
                // step that sent it.
                price += 1;
                if (step.kind == Kind::Trade) {
                    fake.with_session([&](TwsSession& s) { s.tick_by_tick_last(tbt, kEvening, price, 100, "ARCA"); });
                    auto t = co_await next(session.trades, "tick-by-tick trade");
                    EXPECT_EQ(t, (TradeUpdate{"22:13:20", price, 100, "ARCA"}));
                } else if (step.kind == Kind::Error) {
                    fake.with_session([&](TwsSession& s) { s.error(tbt, step.code, "no ticks"); });
                    // Code 10189 has its own message. The other codes share one, and as wait_log
                    // counts from the last clear, the number expected has to grow with each such
                    // error.
                    if (step.code == 10189) {
                        co_await wait_log(level_enum::warn, "using RT Volume fallback for T&S");
                    } else {
                        co_await wait_log(level_enum::warn, "Trade tick error for AAPL: TWS error ", ++errors);
                    }
                } else {
                    // A Volume tick after the report: once its figure is in, the report was handled whole.
                    const std::string report = fmt::format("{};200;;1;187.42;true", price);
                    fake.with_session([&](TwsSession& s) {
                        s.tick_string(md, 48, report);
                        s.tick_size(md, 8, price);
                    });
                    auto vwap = co_await next(session.rt_volume, "RT volume figure");
                    EXPECT_EQ(vwap, (RtVolumeUpdate{0, 187.42}));
                    auto volume = co_await next(session.rt_volume, "volume figure");
                    // At price 101 the Volume tick yields 10100. Reading this figure first makes
                    // the check below final: the copy is on the channel by now or will not come.
                    EXPECT_EQ(volume, (RtVolumeUpdate{price * 100, 0}));
                    auto copy = session.trades.try_receive();
                    if (step.copied) {
                        EXPECT_TRUE(copy.has_value()) << "the print at " << price << " was lost";
                        if (copy) {
                            EXPECT_EQ(*copy, (TradeUpdate{"", price, 200, ""}));
                        }
                    } else {
                        // The print already came, or will come, by tick-by-tick; letting the
                        // report through as well would show one trade twice on the tape.
                        EXPECT_FALSE(copy.has_value()) << "a second copy of the print at " << price;
                    }
                }
            }
            co_await end_session(fake, session);
        });
        ctx_.restart();
    }
}

TEST_F(IbkrSessionTest, FailedRequestsRepeatAfterTheDelayUntilTheReceiverIsGone) {
    // Version 136 predates tick-by-tick data: the client cannot make that request.
    FakeTws::Options o = scripted_streams();
    // The request fails inside the client, before anything is sent, so the failure repeats while
    // the connection itself stays healthy.
    o.server_version = 136;
    FakeTws fake(o);
    const std::string failed = "Failed to subscribe to trades for AAPL: ";
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        // Three failures give two gaps to measure further down.
        co_await wait_log(level_enum::warn, failed, 3);
        // Meanwhile the RT Volume reports carry the tape.
        const int md = req_id(fake, kReqMktData);
        fake.with_session([&](TwsSession& s) { s.tick_string(md, 48, kRtReport); });
        auto trade = co_await next(session.trades, "trade");
        EXPECT_EQ(trade, (TradeUpdate{"22:13:20", 187.5, 200, ""}));

        { auto gone = std::move(session.trades); }
        // The loop notices the dropped receiver between two requests. Until that happens it would
        // go on asking, and would hold the client while doing so.
        co_await wait_log(level_enum::debug, "Trade receiver dropped for AAPL, stopping retry loop");
        co_await end_session(fake, session);
    });
    std::vector<spdlog::log_clock::time_point> at;
    long last_failed = -1, stopped = -1;
    auto lines = sink_->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find(failed) != std::string::npos) {
            EXPECT_EQ(lines[i].level, level_enum::warn);
            // The text names two seconds although the fixture has set 100 ms; the real gap is
            // measured from the timestamps below.
            EXPECT_NE(lines[i].text.find(", retrying in 2s..."), std::string::npos) << lines[i].text;
            at.push_back(lines[i].time);
            last_failed = static_cast<long>(i);
        }
        if (lines[i].text.find("Trade receiver dropped") != std::string::npos) stopped = static_cast<long>(i);
    }
    ASSERT_GE(at.size(), 3u);
    // Only a lower bound, so a slow machine cannot fail the test. The 2 ms leave room for small
    // differences between the timer and the log's timestamps.
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], kDelay - 2ms) << i;
    // If the stop line were missing, stopped would still be -1 and this would fail too.
    EXPECT_LT(last_failed, stopped);  // no request after the receiver was found gone
    EXPECT_EQ(count(level_enum::info, "Trade tick subscription active"), 0u);
}

TEST_F(IbkrSessionTest, StreamsRequestAgainAfterTheirEndAndStopWithTheirReceivers) {
    FakeTws fake;
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        co_await wait_log(level_enum::info, "Market depth subscription active for AAPL");
        co_await wait_log(level_enum::info, "Trade tick subscription active for AAPL");
        co_await wait_log(level_enum::info, "RT Volume subscription active for AAPL");
        EXPECT_TRUE(session.depth_flag->load());
        // Closing the socket ends the three streams together, though no receiver has gone. That is
        // the case in which a stream must ask again.
        fake.with_session([](TwsSession& s) { s.close(); });
        co_await wait_log(level_enum::warn, "Market depth stream ended for AAPL, re-subscribing in 2s...");
        co_await wait_log(level_enum::warn, "Trade tick stream ended for AAPL, re-subscribing in 2s...");
        co_await wait_log(level_enum::warn, "RT Volume stream ended for AAPL, re-subscribing in 2s...");
        // The connection is gone, so every new request fails, and is repeated.
        co_await wait_log(level_enum::warn, "Failed to subscribe to market depth for AAPL: ", 2);
        co_await wait_log(level_enum::warn, "Failed to subscribe to RT Volume for AAPL: ", 2);
        // The flag tells whether depth is being delivered. It goes down when the stream is lost,
        // in contrast to a stream that stops because its receiver was dropped, as the next test
        // shows.
        EXPECT_FALSE(session.depth_flag->load());
        co_await end_session(fake, session);
    });
    for (const char* stop : {"Depth receiver dropped for AAPL, stopping retry loop",
                             "Trade receiver dropped for AAPL, stopping retry loop",
                             "RtVolume receiver dropped for AAPL, stopping retry loop"})
        EXPECT_EQ(count(level_enum::debug, stop), 1u) << stop;
}

TEST_F(IbkrSessionTest, ReleasedStreamsCancelAtTwsAndTheLastReferenceCloses) {
    FakeTws fake(scripted_streams());
    // One row sent at once lets the test know that the depth stream is running before it takes the
    // receivers away.
    fake.on(kReqMktDepth, [](TwsSession& s, const TwsFrame& f) { s.depth(stoi_at(f, 2), 0, 0, 1, 10, 100); });
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        (void)co_await next(session.depth, "depth row");
        co_await wait_log(level_enum::info, "Trade tick subscription active for AAPL");
        co_await wait_log(level_enum::info, "RT Volume subscription active for AAPL");
        const int depth = req_id(fake, kReqMktDepth), tbt = req_id(fake, kReqTickByTick),
                  md = req_id(fake, kReqMktData);
        require(depth >= 0 && tbt >= 0 && md >= 0, "TWS did not see the three requests");
        {
            // Moving the receivers into a block destroys them at its end while session.client
            // stays. The connection is thus still open, and the cancels must come from the streams
            // themselves.
            auto d = std::move(session.depth);
            auto t = std::move(session.trades);
            auto v = std::move(session.rt_volume);
        }
        // Each stream finds its receiver gone at its next record.
        fake.with_session([&](TwsSession& s) {
            // A stream with nothing to deliver does not notice that its receiver is gone, so a
            // record is sent on each of the three to make a send fail.
            s.depth(depth, 1, 0, 1, 9.99, 100);
            s.tick_by_tick_last(tbt, kEvening, 10, 100, "ARCA");
            s.tick_string(md, 48, kRtReport);
        });
        require(fake.wait_frames(kCancelMktDepth, 1, kxtest::kPatience), "no depth cancel");
        require(fake.wait_frames(kCancelTickByTick, 1, kxtest::kPatience), "no tick-by-tick cancel");
        require(fake.wait_frames(kCancelMktData, 1, kxtest::kPatience), "no market data cancel");
        // The depth cancel repeats the smart-depth flag of its request as its last field; the
        // other two end with the request id.
        EXPECT_EQ(fake.frames(kCancelMktDepth)[0].fields,
                  (std::vector<std::string>{"11", "1", std::to_string(depth), "1"}));
        EXPECT_EQ(fake.frames(kCancelTickByTick)[0].fields, (std::vector<std::string>{"98", std::to_string(tbt)}));
        EXPECT_EQ(fake.frames(kCancelMktData)[0].fields, (std::vector<std::string>{"2", "2", std::to_string(md)}));
        EXPECT_TRUE(session.depth_flag->load());  // an ending by a failed send leaves the flag

        // The contract-details task has let go after its one send; the shutdown releases the
        // last task's reference, and dropping ours closes the connection.
        auto details = co_await next(session.contract_details, "contract details");
        // Two different empties: first a value was sent that holds no company data, then the
        // channel ended. A reader can therefore tell "no details" from "not answered yet".
        EXPECT_TRUE(details == std::nullopt);
        auto end = co_await session.contract_details.receive();
        EXPECT_EQ(end, std::nullopt);
        // A change to false goes out first, as a new value that is not a shutdown; true is the one
        // that asks for the release.
        shutdown_tx_.send(false);
        shutdown_tx_.send(true);
        co_await wait_log(level_enum::info, "IBKR direct connection released for AAPL");
        EXPECT_FALSE(session.depth_flag->load());
        // The release was logged, yet the socket is still open because the test's own reference
        // remains. This has to be checked before the reset below, which drops the last one.
        EXPECT_EQ(fake.closed_sessions(), 0);
        session.client.reset();
        require(fake.wait_closed_sessions(1, kxtest::kPatience), "the connection stayed open");
    });
    EXPECT_EQ(count(level_enum::debug, "Depth receiver dropped for AAPL"), 1u);
    EXPECT_EQ(count(level_enum::debug, "Trade receiver dropped for AAPL"), 1u);
    EXPECT_EQ(count(level_enum::debug, "RtVolume receiver dropped for AAPL"), 1u);
    EXPECT_EQ(count(level_enum::info, "IBKR direct connection released for AAPL"), 1u);
    // A receiver that goes away is not a stream that ended, so no re-subscription may be
    // announced.
    EXPECT_EQ(count(level_enum::warn, "stream ended"), 0u);
    // No stream asked again.
    EXPECT_EQ(fake.frames(kReqMktDepth).size(), 1u);
    EXPECT_EQ(fake.frames(kReqTickByTick).size(), 1u);
    EXPECT_EQ(fake.frames(kReqMktData).size(), 1u);
}

// A full channel must make the depth stream wait. Dropping rows would leave a book that is wrong
// without any sign of it.
TEST_F(IbkrSessionTest, AStalledReaderHoldsTheDepthStreamBackWithoutLoss) {
    constexpr int kRows = 2500;  // well past the channel's 1000
    FakeTws fake;
    std::atomic<bool> sent_all{false};
    fake.on(kReqMktDepth, [&](TwsSession& s, const TwsFrame& f) {
        // The size doubles as a sequence number, 0 to 2499, so a lost, doubled or reordered row
        // shows as soon as it is read.
        for (int i = 0; i < kRows; ++i) s.depth(stoi_at(f, 2), i % 10, 1, i % 2, 100 + i * 0.01, i);
        sent_all = true;
    });
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        // Nothing is read until TWS has sent every row, by when the channel is full.
        auto all_out = [&] { return sent_all.load(); };
        // Reading earlier would let the channel drain while TWS is still sending, and the full
        // channel would not be tested.
        const bool sent = co_await wait_until(all_out);
        require(sent, "TWS did not send the rows");
        for (int i = 0; i < kRows; ++i) {
            auto row = co_await next(session.depth, "depth row");
            if (row.size != i) {
                ADD_FAILURE() << "row " << i << " came as " << row.size;
                // After one gap the following rows would be out of step as well, so the loop stops
                // at the first and avoids thousands of failures.
                break;
            }
        }
        co_await end_session(fake, session);
    });
    EXPECT_EQ(count(level_enum::debug, "Depth receiver dropped"), 1u);  // only at the end
}

TEST_F(IbkrSessionTest, DepthSwitchedOnAgainOnTheSameClient) {
    FakeTws fake;
    fake.on(kReqMktDepth, [](TwsSession& s, const TwsFrame& f) { s.depth(stoi_at(f, 2), 0, 0, 1, 10, 100); });
    run([&]() -> asio::awaitable<void> {
        auto session = co_await open(fake);
        (void)co_await next(session.depth, "depth row");
        // Taken before the second request, to tell later whose cancel TWS received.
        const int first = req_id(fake, kReqMktDepth);
        { auto off = std::move(session.depth); }
        const std::string symbol = "AAPL";
        // The first stream is still subscribed at this point, since it finds its receiver gone
        // only at its next row. Two depth requests are therefore open on one client, and their
        // rows must not mix. The result pairs the new receiver with a flag of its own.
        auto again = co_await ibkr::subscribe_depth(session.client, symbol, 20);
        require(again.has_value(), "subscribe_depth failed");
        EXPECT_TRUE(again->second->load());
        auto row = co_await next(again->first, "depth row after switching on");
        EXPECT_EQ(row.size, 100);
        auto both = [&] { return fake.frames(kReqMktDepth).size() == 2; };
        const bool asked = co_await wait_until(both);
        require(asked, "no second depth request");
        EXPECT_EQ(fake.frames(kReqMktDepth)[1].at(15), "20");
        // The first stream stops at its next row, and only it is cancelled.
        fake.with_session([&](TwsSession& s) { s.depth(first, 1, 0, 1, 9.99, 100); });
        require(fake.wait_frames(kCancelMktDepth, 1, kxtest::kPatience), "no cancel of the first depth request");
        EXPECT_EQ(fake.frames(kCancelMktDepth)[0].at(2), std::to_string(first));
        { auto gone = std::move(again->first); }
        // The second receiver had to go before this call. end_session drops only what session
        // holds, and a depth task whose receiver still lives would keep asking and never let go of
        // the client.
        co_await end_session(fake, session);
    });
    EXPECT_EQ(count(level_enum::info, "Subscribing to market depth for AAPL (20 rows, smart_depth=true)"), 1u);
}

// A depth stream that ends while the connection stays (here TWS filled it past what the client
// holds for a reader that did not keep up) is asked for again: the book shown after the new
// answer holds that answer's rows alone, none of the ended stream's.
TEST_F(IbkrSessionTest, ADepthStreamAskedForAgainStartsFromAnEmptyBook) {
    // 1000 on the channel and 50 waiting in the client make 1050, so 1100 rows are enough to
    // overflow while nobody reads.
    constexpr int kFirstRows = 1100;  // past the depth channel's 1000 and the client's backlog of 50
    constexpr int kNewRows = 5;
    FakeTws fake(scripted_streams());
    std::atomic<int> answered{0};
    fake.on(kReqMktDepth, [&](TwsSession& s, const TwsFrame& f) {
        const int req = stoi_at(f, 2);
        // The counter tells the first request from the repeat. Rows 0 to 9 are inserts at 100.00
        // down to 99.91, and the remaining ones update the same ten places. The new answer has
        // size 200 instead of 100, which is how the reader below recognises it.
        if (answered++ == 0) {  // ten bid rows from 100.00 down, inserted and updated over and over
            for (int i = 0; i < kFirstRows; ++i) s.depth(req, i % 10, i < 10 ? 0 : 1, 1, 100.0 - (i % 10) * 0.01, 100);
        } else {  // five bid rows from 50.00 down
            for (int i = 0; i < kNewRows; ++i) s.depth(req, i, 0, 1, 50.0 - i * 0.01, 200);
        }
    });
    std::atomic<bool> overflowed{false};
    // The client's own log line is the sign that it cut the stream off. The flag is atomic because
    // the sink may be called on another thread than the one waiting for it.
    tws::set_log_sink([&](std::string_view line) {
        if (line.find("ended: its reader left") != std::string_view::npos) overflowed = true;
    });
    run([&]() -> asio::awaitable<void> {
        tws::ConnectOptions options;
        options.max_stream_backlog = 50;
        auto connected = co_await tws::async_connect(fake.address(), 7, options);
        require(connected.has_value(), "no TWS connection");
        std::weak_ptr<tws::Client> weak = *connected;
        const std::string symbol = "AAPL";
        auto depth = co_await ibkr::subscribe_depth(*connected, symbol, 10);
        require(depth.has_value(), "subscribe_depth failed");
        // From here on the depth task holds the client, so the weak reference can show at the end
        // of the test when it has let go.
        connected->reset();
        auto cut = [&] { return overflowed.load(); };
        const bool ended = co_await wait_until(cut);
        // Nothing may be read before this point: a reader that kept up would prevent the overflow.
        require(ended, "the first depth stream never ended");

        L2Book book("AAPL");
        int new_rows = 0;
        // Rows left from the first answer come out first and are applied too, as a real reader
        // would do. Without a clean start between the answers, old bids near 100 would still be in
        // the book beside the five new ones.
        while (new_rows < kNewRows) {
            auto row = co_await next(depth->first, "depth row");
            if (row.size == 200) ++new_rows;
            book.apply(std::move(row));
        }
        std::vector<std::pair<std::int32_t, double>> bids;
        for (const auto& r : book.bids) bids.emplace_back(r.position, r.level.price);
        // Sorted by position, so the comparison does not depend on the order in which the book
        // stores its rows.
        std::ranges::sort(bids);
        std::vector<std::pair<std::int32_t, double>> answer;
        for (int i = 0; i < kNewRows; ++i) answer.emplace_back(i, 50.0 - i * 0.01);
        EXPECT_EQ(bids, answer);
        EXPECT_EQ(book.best_bid(), std::optional<double>(50.0));
        EXPECT_EQ(fake.frames(kReqMktDepth).size(), 2u);

        { auto gone = std::move(depth->first); }
        // The receiver is already gone, so this end of the stream leads to no third request and
        // the task gives up the client.
        fake.with_session([](TwsSession& s) { s.close(); });
        auto released = [&] { return weak.expired(); };
        require(co_await wait_until(released), "the depth task did not let go of the client");
    });
    // The sink refers to a local variable of this test and must be removed before that goes out of
    // scope.
    tws::set_log_sink(nullptr);
    // One end comes from the overflow and the other from closing the connection.
    EXPECT_EQ(count(level_enum::warn, "Market depth stream ended for AAPL, re-subscribing in 2s..."), 2u);
}

TEST_F(IbkrSessionTest, TheConnectionIsReleasedWhenTheShutdownSenderIsGone) {
    // A channel of its own, because the fixture's sender lives as long as the test and could not
    // be dropped here.
    auto [tx, rx] = rt::watch(false);
    auto flag = std::make_shared<std::atomic<bool>>(true);
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const std::string symbol = "MSFT";
        // No client is needed, since the test looks only at when the task ends and what it does to
        // the flag. The sender is then destroyed without having sent anything; that has to count
        // as a shutdown, or the task would keep a connection that nobody can end.
        auto keeper = rt::spawn(ex, ibkr_client::keep_connection(symbol, std::move(rx), flag, nullptr));
        { auto gone = std::move(tx); }
        auto ended = co_await keeper.join();
        require(ended.has_value(), "keep_connection failed");
    });
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(count(level_enum::info, "IBKR direct connection released for MSFT"), 1u);
}

TEST_F(IbkrSessionTest, LevelOneRequestsNoDepth) {
    FakeTws fake(scripted_streams());
    fake.on(kReqTickByTick, [](TwsSession& s, const TwsFrame& f) {
        s.tick_by_tick_last(stoi_at(f, 1), 5, 10.5, 100, "ARCA");
    });
    run([&]() -> asio::awaitable<void> {
        // Level one leaves the depth channel in the session but already ended, so a reader gets
        // the end at once and does not wait. The flag is up all the same, so it does not prove
        // that depth was requested.
        auto session = co_await open(fake, true);
        auto end = co_await session.depth.receive();
        EXPECT_EQ(end, std::nullopt);
        EXPECT_TRUE(session.depth_flag->load());
        auto trade = co_await next(session.trades, "trade");
        // Five seconds after the epoch, sent by the handler above, reads as 00:00:05.
        EXPECT_EQ(trade, (TradeUpdate{"00:00:05", 10.5, 100, "ARCA"}));
        co_await wait_log(level_enum::info, "RT Volume subscription active for AAPL");
        co_await end_session(fake, session);
    });
    EXPECT_TRUE(fake.frames(kReqMktDepth).empty());
    EXPECT_EQ(count(level_enum::info, "Subscribing to market depth"), 0u);
    EXPECT_EQ(count(level_enum::info, "Subscribing to tick-by-tick trades for AAPL"), 1u);
}

TEST_F(IbkrSessionTest, CompanyInfoMissingOrRefused) {
    struct Case {
        std::string name;
        bool empty_answer;  // else TWS knows no such contract (error 200)
        std::string line;
    } cases[] = {
        {"empty", true, "No contract details found for AAPL"},
        {"error", false, "Failed to fetch contract details for AAPL: TWS error 200: No security definition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        FakeTws fake(scripted_streams());
        // An end message without any data is the empty answer. In the other case no handler is set
        // and the fake, which has been given no contracts, replies with error 200.
        if (c.empty_answer)
            fake.on(kReqContractData, [](TwsSession& s, const TwsFrame& f) { s.contract_data_end(stoi_at(f, 2)); });
        fake.on(kReqTickByTick, [](TwsSession& s, const TwsFrame& f) {
            s.tick_by_tick_last(stoi_at(f, 1), 5, 10.5, 100, "ARCA");
        });
        // end_session leaves true on the channel, so a case gets a new one that starts at false;
        // otherwise its session would begin with a shutdown already sent.
        auto [tx, rx] = rt::watch(false);
        shutdown_tx_ = std::move(tx);
        shutdown_rx_ = std::move(rx);
        run([&]() -> asio::awaitable<void> {
            auto session = co_await open(fake);
            // Both cases look the same to the reader, one empty value and then the end; the reason
            // is found only in the log.
            auto details = co_await next(session.contract_details, "contract details");
            EXPECT_TRUE(details == std::nullopt);
            auto end = co_await session.contract_details.receive();
            EXPECT_EQ(end, std::nullopt);
            // The streams go on.
            auto trade = co_await next(session.trades, "trade");
            EXPECT_EQ(trade.price, 10.5);
            co_await end_session(fake, session);
        });
        // Also makes sure that the lookup is not repeated, as a second try would log the line
        // again.
        EXPECT_EQ(count(level_enum::warn, c.line), 1u);
        ctx_.restart();
    }
}

}  // namespace
}  // namespace depthscope
