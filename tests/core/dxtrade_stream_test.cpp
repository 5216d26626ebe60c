// The DXtrade reader thread against the fake platform: events into the snapshot, an envelope split
// over the connect's last read and the reader's first, keepalive and session refresh as the platform
// sees them, and every way the reader ends.
#include <future>

#include "dx_session_support.hpp"
#include "support/patience.hpp"

namespace {

using namespace dxsession;
using peers::WsStep;
namespace ev = core::ev;

// Common shape of the tests below: start() scripts the platform's socket, connects and hands back
// a running stream, after which the test releases held steps and reads events or log lines. The
// snapshot in state changes only when the test itself applies an event through apply_until, so it
// can be read without locking against the reader thread.
struct Stream : PlatformTest {
    // A route in the settings keeps the connect from writing to the stream.
    Stream() {
        // The setting's key carries the account name, so it has to match the "PAPER-1" that
        // start() connects with.
        platform.configure([](auto& s) { s.user_settings = {{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK", "ARCA"}}; });
    }
    // The script is queued before the connect, because the connect opens the socket that plays it.
    // Steps before a hold can already be read during the connect; those after it wait for
    // platform.release(). Failures abort, since gtest's ASSERT macros need a function returning
    // void and this one returns the stream.
    core::BrokerStream start(std::vector<WsStep> steps) {
        platform.script_next_ws(std::move(steps));
        auto s = connect(config("PAPER-1"));
        EXPECT_TRUE(s) << s.error().to_string();
        if (!s) std::abort();
        state = std::move(s->state);
        handle = s->handle;
        auto started = core::BrokerStreamer::start(std::move(s->streamer));
        if (!started) std::abort();
        return std::move(*started);
    }
    // Applies events until one of kind E arrives; bounded.
    template <class E>
    std::optional<E> apply_until(core::BrokerStream& st, std::chrono::milliseconds limit = kxtest::kPatience) {
        // The deadline covers the whole search, not a single receive. Each receive waits at most
        // 50ms, so a quiet channel still gets back to the deadline check; a closed channel gives
        // up at once with nullopt.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto e = st.events.recv_for(50ms);
            if (!e) {
                if (e.error() == rt::RecvError::Closed) return std::nullopt;
                continue;
            }
            if (auto* hit = std::get_if<E>(&*e)) {
                // The copy is taken before apply, because the event is moved away there and the
                // pointer would then refer to a moved-from value. Events of other kinds are
                // applied as they pass, so on return the snapshot holds everything up to and
                // including the hit. Later events stay queued for the next call.
                E copy = *hit;
                state.apply(std::move(*e));
                return copy;
            }
            state.apply(std::move(*e));
        }
        return std::nullopt;
    }
    // Waits until the reader has ended and the channel is closed; false after `limit`.
    static bool ended(core::BrokerStream& st, std::chrono::milliseconds limit = kxtest::kPatience) {
        // Events that arrive meanwhile are taken off the channel and thrown away without reaching
        // the snapshot, so a test that checks state must use apply_until first.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until)
            if (auto e = st.events.recv_for(50ms); !e && e.error() == rt::RecvError::Closed) return true;
        return false;
    }
    core::AppState state;
    std::shared_ptr<core::BrokerHandle> handle;
};

TEST_F(Stream, EnvelopeSplitOverTheHandoverIsCompleted) {
    // The "|" inside the reason must not end the envelope; the cut falls inside that text.
    const std::string orders = peers::envelope(
        "ORDERS", R"([{"orderId":777,"status":"REJECTED","instrument":"MSFT","quantity":5,"rejectReason":"Route A|B closed"}])",
        "PAPER-1");
    const std::string frame = peers::prefixed(orders);
    // find gives the offset of "A", and adding 2 puts the "|" into the first piece: it ends in
    // "Route A|" and the second begins with "B closed". The first piece thus ends on a character
    // that could be mistaken for the envelope's end.
    const auto cut = frame.find("A|B") + 2;
    // The first piece stands before the hold, so it is there for the connect to read; the rest
    // leaves the platform only after release(), when the reader already runs. The order can be
    // complete only if the reader receives the bytes the connect had left over.
    auto st = start({WsStep::send(frame.substr(0, cut)), WsStep::hold(), WsStep::send(frame.substr(cut))});
    platform.release();
    const auto got = apply_until<ev::Orders>(st);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->orders.size(), 1u);
    EXPECT_EQ(got->orders[0].reject_reason, "Route A|B closed");
    ASSERT_EQ(state.orders.size(), 1u);
    // The platform sends the order id as the number 777; the snapshot keeps it as text.
    EXPECT_EQ(state.orders[0].order_id, "777");
}

TEST_F(Stream, PushedMessagesReachTheSnapshot) {
    // The hold keeps all of this out of the connect's reads. The binary message and the text that
    // is no frame sit between valid ones, so the later events arrive only if the reader gets past
    // both. Trade and ladder share one message, which therefore has to yield two events.
    auto st = start({
        WsStep::hold(),
        WsStep::send(peers::prefixed(peers::envelope(
            "QUOTE", R"([{"symbol":"AAPL","bid":187.1,"ask":187.2,"markPrice":187.15,"date":7}])"))),
        WsStep::binary("\x01\x02"),
        WsStep::send("not a frame at all"),
        WsStep::send(peers::prefixed(peers::envelope("TRADE", R"([{"symbol":"AAPL","last":187.3,"volume":1200,"time":8}])")) +
                     peers::prefixed(peers::envelope(
                         "LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":187.1,"size":300}],"asks":[]}])"))),
        WsStep::send(peers::prefixed(peers::envelope(
            "TIME_AND_SALE", R"([{"symbol":"AAPL","list":[{"time":9,"price":187.3,"size":100,"exchangeCode":"Q"}]}])"))),
        WsStep::send(peers::prefixed(peers::envelope(
            "POSITIONS", R"([{"uid":"pos-2","quantity":-20,"positionKey":{"instrumentId":9,"positionCode":"PC-2"}}])", "PAPER-1"))),
        WsStep::send(peers::prefixed(peers::envelope("INSTRUMENTS", R"([{"id":501,"symbol":"AAPL"}])"))),
        WsStep::send(peers::prefixed(peers::envelope(
            "SHORT_LOCATE_ORDER",
            R"([{"orderId":77,"symbol":"GME","requestedQuantity":100,"state":"PRICE_INQUIRED","createdTime":1000}])"))),
        WsStep::send(peers::prefixed(peers::envelope(
            "SHORT_LOCATE_QUOTE",
            R"({"id":"77","symbol":"GME","status":"QUOTED","availableQuantity":100,"rate":0.03,"createdTime":1000})"))),
        WsStep::send(peers::prefixed(peers::envelope(
            "MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Not shortable","orderCode":"C1","symbol":"GME"}}])"))),
        WsStep::send(peers::prefixed(peers::envelope("ACCOUNT_SWITCHED", R"({"accountId":"LIVE-1"})"))),
    });
    platform.release();
    // These calls must follow the order of the script, because each one consumes what comes before
    // its hit. This one passes over the quote and the trade and applies them on its way.
    const auto depth = apply_until<ev::Depth>(st);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->symbol, "AAPL");
    ASSERT_EQ(depth->bids.size(), 1u);
    ASSERT_TRUE(apply_until<ev::TimeAndSale>(st));
    // The search runs through the position, instrument and short locate messages, which puts them
    // into the snapshot for the checks at the end.
    const auto rejection = apply_until<ev::OrderRejection>(st);
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->reason, "Not shortable");
    // This is the script's last message, so once it is applied the snapshot reflects all of the
    // earlier ones and can be checked.
    ASSERT_TRUE(apply_until<ev::AccountSwitched>(st));
    ASSERT_EQ(state.instruments.size(), 1u);
    ASSERT_EQ(state.short_locate_requests.size(), 1u);
    // The order names its id as the number 77 and the quote as the text "77". Both must land in
    // one request, whose status then moves on from the inquiry to Quoted.
    EXPECT_EQ(state.short_locate_requests[0].status, core::types::ShortLocateStatus::Quoted);
    ASSERT_TRUE(state.prices.contains("AAPL"));
    EXPECT_EQ(state.prices.at("AAPL").bid, 187.1);
    // The trade carries no bid, so finding 187.1 and 187.3 together shows that a later message
    // fills in its own fields and leaves the quote's in place.
    EXPECT_EQ(state.prices.at("AAPL").last, 187.3);
    EXPECT_EQ(state.current_account_id(), "LIVE-1");
}

TEST_F(Stream, KeepaliveAndSessionRefreshReachThePlatform) {
    // These intervals are process-wide and are set before start(), so the reader has them from its
    // first turn; the START line checked below repeats them. One second keeps the waits short.
    dx::ws::KEEPALIVE_SECS.store(1);
    dx::ws::HTTP_REFRESH_SECS.store(1);
    dx::ws::PERIODIC_LOG_SECS.store(1);
    auto st = start({});
    // The first refresh comes at the reader's first turn, the next one interval later.
    ASSERT_TRUE(platform.await_requests("/api/users/settings", 2));
    // They go out on the connections the page fetch and the login opened; the stream has the only
    // other one.
    EXPECT_EQ(platform.peer().connections(), 3u);
    ASSERT_TRUE(platform.await_frame("X"));
    // Looks for a text frame whose whole content is "X"; a binary frame or a longer text
    // containing the letter does not count.
    bool exact_x = false;
    for (const auto& f : platform.client_frames()) exact_x = exact_x || (f.text && f.data == "X");
    EXPECT_TRUE(exact_x);

    // At least two requests are in this list, because the wait above asked for two; that makes the
    // indexes 0 and 1 below valid.
    const auto refreshes = platform.requests_to("/api/users/settings");
    const auto s = platform.settings();
    const auto sent = chosen_headers(refreshes[0]);
    const std::vector<std::string> names = {"Accept", "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                                            "Cookie", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site"};
    // The sizes are asserted first, so the loop cannot run past the end of sent. Names are
    // compared by position, which makes the order of the headers part of the check.
    ASSERT_EQ(sent.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(sent[i].first, names[i]);
    EXPECT_EQ(refreshes[0].method, "GET");
    EXPECT_EQ(*refreshes[0].header("X-CSRF-Token"), s.csrf_token);
    EXPECT_EQ(*refreshes[0].header("X-Atmosphere-tracking-id"), s.tracking_id);
    // The cookie the first refresh got back goes out with the second, and with the handle's requests.
    EXPECT_EQ(refreshes[0].header("Cookie")->find("REFRESH="), std::string::npos);
    EXPECT_NE(refreshes[1].header("Cookie")->find("REFRESH=r1"), std::string::npos);
    (void)handle->search_symbol("AA");
    // Just the start of the value is compared here, because refreshes go on every second and may
    // have replaced r1 by the time of this request.
    EXPECT_NE(platform.requests_to("/api/suggest").at(0).header("Cookie")->find("REFRESH=r"), std::string::npos);

    const auto start_line = log.with_prefix("[ws/diag] stream START ");
    ASSERT_EQ(start_line.size(), 1u);
    EXPECT_EQ(start_line[0], "[ws/diag] stream START keepalive_secs=1 http_refresh_secs=1 periodic_log_secs=1");
    // This line is waited for, since nothing earlier in the test shows that the first periodic
    // interval has passed.
    EXPECT_TRUE(await_log(log, "[ws/diag] PERIODIC session_age="));
    EXPECT_FALSE(log.with_prefix("[ws/diag] keepalive X sent ").empty());
    EXPECT_FALSE(log.with_prefix("[ws/diag] http_refresh complete ").empty());
}

TEST_F(Stream, FailedRefreshesAreLoggedAndTheSessionGoesOn) {
    struct Case {
        std::string what;
        peers::Reply reply;
        std::string line;
    };
    // The headers are held back for 2s against the refresh timeout of 300ms set below, so the
    // request runs out of time before any status arrives.
    peers::Reply slow{200, "OK", {}, "{}"};
    slow.delay_headers = 2s;
    // A refused refresh can still change the session: the 500 brings a Set-Cookie and is logged
    // with "cookies updated: true", the 403 brings none and is logged with false. The last case
    // has no status to name, so its line is given only up to the colon and its ending is checked
    // separately.
    const std::vector<Case> cases = {
        {"refused with a cookie", {500, "Server Error", {{"Set-Cookie", "REFRESH=late"}}, "no"},
         "[ws] HTTP session refresh FAILED: HTTP 500 (cookies updated: true)"},
        {"refused without cookies", {403, "Forbidden", {}, "no"},
         "[ws] HTTP session refresh FAILED: HTTP 403 (cookies updated: false)"},
        {"no answer in time", slow, "[ws] HTTP session refresh FAILED: "},
    };
    options.timings.refresh_timeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_process_settings();
        platform.configure([](auto& s) { s.user_settings = {{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK", "ARCA"}}; });
        // The reply has to be in place before start(), because the first refresh goes out on the
        // reader's first turn.
        platform.reply("/api/users/settings", c.reply);
        dx::ws::HTTP_REFRESH_SECS.store(1);
        // The previous case's stream was destroyed at the end of its iteration. Clearing the log
        // now makes failed[0] the first failure of this case.
        log.clear();
        auto st = start({});
        // The refresh runs on the reader's first turn; its last line says it is over.
        ASSERT_TRUE(await_log(log, "[ws/diag] http_refresh complete "));
        // Later refreshes (one a second) may have failed too by now; the first one is the one checked.
        const auto failed = log.with_prefix("[ws] HTTP session refresh FAILED: ");
        ASSERT_FALSE(failed.empty()) << log.all();
        EXPECT_TRUE(failed[0].starts_with(c.line)) << failed[0];
        if (c.what == "no answer in time") {
            EXPECT_TRUE(failed[0].ends_with(" (connection/timeout error)")) << failed[0];
        }
        // The reader is still alive: heartbeats keep coming.
        auto next = st.events.recv_for(kxtest::kPatience);
        ASSERT_TRUE(next);
    }
}

TEST_F(Stream, EveryExitEndsTheReaderWithItsLines) {
    struct Case {
        std::string what;
        std::vector<WsStep> steps;
        // Chooses which side ends the stream: true drops the event receiver in the test, false
        // leaves the ending to the platform's script.
        bool drop_receiver;
        std::vector<std::string> lines;  // prefixes, in this order
        // A prefix no log line may have; an empty string skips the check.
        std::string absent;
        // Long enough that no heartbeat can come before the pushed message.
        std::chrono::milliseconds read_timeout = 100ms;
    };
    // When the socket ends the stream, the reader writes a cause, a statistics line, an EXIT line
    // and a Close whose reason repeats the exit's. When the receiver is gone it writes only a
    // statistics line and the Close. The two receiver cases differ in how the loss is noticed: on
    // a read timeout after 100ms of silence, or on trying to pass on a message, where the long
    // read timeout keeps the first way from coming in between.
    const std::vector<Case> cases = {
        {"server close",
         {WsStep::hold(), WsStep::close(1000, "bye")},
         false,
         {"[ws/diag] DISCONNECT_CAUSE=server_close_frame code=Normal reason=\"bye\"",
          "[ws/diag] DISCONNECT_SERVER_CLOSE ", "[ws/diag] stream EXIT reason=server_close_frame",
          "[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/server_close_frame"},
         ""},
        {"reset",
         {WsStep::hold(), WsStep::reset()},
         false,
         {"[ws/diag] DISCONNECT_CAUSE=read_error category=Io/ConnectionReset", "[ws/diag] DISCONNECT_READ_ERR ",
          "[ws/diag] stream EXIT reason=read_error", "[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/read_error"},
         ""},
        {"receiver dropped on a quiet socket",
         {WsStep::silence()},
         true,
         {"[ws/diag] CHANNEL_DISCONNECTED_ON_TIMEOUT ",
          "[wire/ws-tx] opcode=Close len=0 local_initiated reason=channel_disconnected_on_timeout"},
         "[ws/diag] stream EXIT"},
        {"receiver dropped, then a message",
         {WsStep::hold(), WsStep::send(peers::prefixed(peers::envelope("QUOTE", R"([{"symbol":"AAPL","bid":1}])")))},
         true,
         {"[ws/diag] CHANNEL_DISCONNECTED ", "[wire/ws-tx] opcode=Close len=0 local_initiated reason=channel_disconnected"},
         "[ws/diag] stream EXIT",
         kxtest::kPatience},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_process_settings();
        platform.configure([](auto& s) { s.user_settings = {{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK", "ARCA"}}; });
        options.timings.stream_read_timeout = c.read_timeout;
        auto st = start(c.steps);
        // Drops the connect's own lines. No ending can be lost by this: the scripts that end the
        // socket are still held, and the receiver has not been dropped yet.
        log.clear();
        if (c.drop_receiver) {
            // Assigning an empty receiver destroys the old one while the thread handle stays in
            // st, so the test can still join the reader.
            st.events = core::BrokerEventReceiver{};
            if (c.steps.front().kind == WsStep::Kind::Hold) platform.release();
            // Joining before the log is read ensures that the reader has written its last line.
            st.thread.join();
        } else {
            platform.release();
            ASSERT_TRUE(ended(st));
            st.thread.join();
        }
        std::vector<std::string> seen;
        // Collects the matched prefixes in the order of the log, so the comparison fails on a
        // missing line, a repeated one or a swapped pair. The space ending "CHANNEL_DISCONNECTED "
        // keeps it from matching the ON_TIMEOUT line.
        for (const auto& line : log.lines())
            for (const auto& want : c.lines)
                if (line.starts_with(want)) seen.push_back(want);
        EXPECT_EQ(seen, c.lines) << log.all();
        if (!c.absent.empty()) {
            EXPECT_TRUE(log.with_prefix(c.absent).empty());
        }
    }
}

TEST_F(Stream, PingsAreAnsweredOnceAndCounted) {
    // Taken before start() opens the socket, so the number is that of the connection about to be
    // made.
    const auto connection = platform.ws_connections() + 1;
    auto st = start({WsStep::hold(), WsStep::ping("p1"), WsStep::ping("p2"), WsStep::silence()});
    platform.release();
    ASSERT_TRUE(await_log(log, "[ws/diag] WS_PING received ping#2 "));
    EXPECT_EQ(log.with_prefix("[ws/diag] WS_PING received ping#1 ").size(), 1u);
    // Dropping the stream ends the reader; the platform has then seen every pong there will be.
    { auto dropped = std::move(st); }
    const auto pongs = platform.pongs_of(connection);
    ASSERT_TRUE(pongs);
    // Comparing the whole list checks payload, order and count at once; a second answer to either
    // ping would make it longer.
    EXPECT_EQ(*pongs, (std::vector<std::string>{"p1", "p2"}));
    // Without a space at its end the prefix matches both receiver-gone lines, with or without
    // ON_TIMEOUT, so the test does not depend on which way the reader noticed the drop.
    const auto stats = log.with_prefix("[ws/diag] CHANNEL_DISCONNECTED");
    ASSERT_EQ(stats.size(), 1u) << log.all();
    // The spaces around the field stop a count such as 20 from matching.
    EXPECT_NE(stats[0].find(" pings=2 "), std::string::npos) << stats[0];
}

TEST_F(Stream, AFloodOfUnknownMessageTypesIsCountedWithinABound) {
    std::string frame;
    // One message carries 100 envelopes, each with a type of its own from INVENTED_0 to
    // INVENTED_99, so every type is counted once.
    for (int i = 0; i < 100; ++i) frame += peers::prefixed(peers::envelope("INVENTED_" + std::to_string(i), "{}"));
    auto st = start({WsStep::hold(), WsStep::send(frame), WsStep::close(1000, "done")});
    platform.release();
    ASSERT_TRUE(ended(st));
    st.thread.join();
    const auto stats = log.with_prefix("[ws/diag] DISCONNECT_SERVER_CLOSE ");
    ASSERT_EQ(stats.size(), 1u) << log.all();
    // Types beyond the bound are counted together under "(other)". If the bound were 10, for
    // example, that entry would read 90 and, having the highest count, stand first. The comma in
    // the searched text ends the number, so 90 cannot match 900.
    const auto others = 100 - dx::ws::SessionStats::kMaxUnknownTypes;
    EXPECT_NE(stats[0].find(" top_types=[(other)=" + std::to_string(others) + ","), std::string::npos) << stats[0];
}

TEST_F(Stream, DroppingTheStreamEndsTheReaderWhilePingsKeepComing) {
    // Pings far more often than the read timeout: no read ever times out, and a ping sends no event.
    options.timings.stream_read_timeout = 5s;
    std::vector<WsStep> pings;
    // Each round adds a ping and a 50ms wait, and the rounds add up to twice kPatience. The pings
    // therefore outlast the bounded waits below, and the reader cannot end just because the script
    // ran out.
    for (auto sent = 0ms; sent < 2 * kxtest::kPatience; sent += 50ms) {  // longer than the test waits
        pings.push_back(WsStep::ping("p"));
        pings.push_back(WsStep::wait(50ms));
    }
    pings.insert(pings.begin(), WsStep::hold());
    auto st = start(std::move(pings));
    platform.release();
    ASSERT_TRUE(await_log(log, "[ws/diag] WS_PING received ping#3 "));
    // Dropping the stream blocks until the reader has ended, so it runs on another thread where
    // wait_for can put a limit on it. The stream is moved into a local inside the task so that its
    // destruction happens there.
    auto dropping = std::async(std::launch::async, [s = std::move(st)]() mutable { auto dropped = std::move(s); });
    ASSERT_EQ(dropping.wait_for(kxtest::kPatience), std::future_status::ready) << "the reader still runs";
    // The space at the end excludes the ON_TIMEOUT line: the reader must have noticed the missing
    // receiver between pings, not through a read that timed out.
    EXPECT_EQ(log.with_prefix("[ws/diag] CHANNEL_DISCONNECTED ").size(), 1u) << log.all();
    EXPECT_EQ(log.with_prefix("[wire/ws-tx] opcode=Close len=0 local_initiated reason=channel_disconnected").size(), 1u);
}

}  // namespace
