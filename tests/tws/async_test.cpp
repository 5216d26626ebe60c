// The asynchronous face: connect, the three market-data streams and contract details.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tws/async.hpp"
#include "tws_fixture.hpp"
#include "support/patience.hpp"

using namespace tws_test;
using peers::FakeTws;
namespace asio = boost::asio;

namespace {

// Runs one coroutine to its end on an io_context of its own and hands back its result, so a plain
// test body can call the awaitable API. run_for returns as soon as the context has no work left,
// with kPatience as the upper limit. An exception that leaves the coroutine comes out of f.get().
template <class T>
T run(asio::awaitable<T> body) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, std::move(body), asio::use_future);
    ctx.run_for(kxtest::kPatience);
    return f.get();
}

}  // namespace

TEST(TwsAsync, ConnectReportsClientIdInUseAndEarlyEof) {
    FakeTws::Options o;
    // The fake refuses this one id, so the same fake serves both halves: 1100 must fail with 326
    // in its text, and 1101 must then connect, which shows that a refusal leaves the listener
    // usable.
    o.client_ids_in_use = {1100};
    FakeTws fake(o);
    auto in_use = run(tws::async_connect(fake.address(), 1100, quick()));
    ASSERT_FALSE(in_use);
    EXPECT_NE(in_use.error().text().find("326"), std::string::npos);
    auto ok = run(tws::async_connect(fake.address(), 1101, quick()));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)->server_version(), 176);

    FakeTws::Options closing;
    closing.fault = FakeTws::Fault::CloseDuringHandshake;
    FakeTws eof(closing);
    auto r = run(tws::async_connect(eof.address(), 1100, quick()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("early eof"), std::string::npos);
}

TEST(TwsAsync, DepthRowsNoticesAndErrorsThenCancelOnRelease) {
    // 145 and 176 lie on either side of the three thresholds that matter here: 145 for fields
    // without smart depth, and 176 for smart depth (from 146) and the moved primary exchange (from
    // 149).
    for (int v : {145, 176}) {
        SCOPED_TRACE(v);
        FakeTws fake(version(v));
        fake.on(10, [](peers::TwsSession& s, const peers::TwsFrame& f) {
            const int req = std::stoi(f.at(2));
            // The four answers go out in the order the test reads them: a row with a market maker,
            // a row without one, then two messages of the same error type that differ only in
            // their code.
            s.depth_l2(req, 0, "ARCA", 0, 1, 187.25, 300);
            s.depth(req, 1, 1, 0, 187.3, 250.9);
            s.error(req, 2152, "Exchanges - Depth: ARCA; Top: BYX");
            s.error(req, 317, "Market depth data has been RESET");
        });
        auto client = connect_ok(fake);
        // The lambda is a temporary of this whole statement, so its reference captures stay valid
        // until run returns. The coroutine reads them through the closure, so keeping the
        // awaitable and running it in a later statement would leave it with a dead closure.
        auto items = run([&]() -> asio::awaitable<std::vector<tws::StreamItem>> {
            // Smart depth exists from 146 on; older servers are asked for plain depth.
            auto sub = tws::async_market_depth(*client, tws::stock_contract("AAPL"), 10, v >= 146);
            // The subscription is a local of the coroutine, while the items are returned by value.
            // It is therefore released when the coroutine finishes, and that release sends the
            // cancel checked at the end of the loop body.
            std::vector<tws::StreamItem> got;
            if (!sub) co_return got;
            for (int i = 0; i < 4; ++i) {
                auto item = co_await sub->next();
                if (!item) break;
                got.push_back(*item);
            }
            co_return got;
        }());
        ASSERT_EQ(items.size(), 4u);
        auto l2 = std::get<tws::DepthRow>(items[0]);
        EXPECT_EQ(l2.market_maker, "ARCA");
        EXPECT_EQ(l2.side, 1);
        EXPECT_EQ(l2.price, 187.25);
        EXPECT_EQ(l2.smart_depth, v >= 146);
        auto plain = std::get<tws::DepthRow>(items[1]);
        EXPECT_FALSE(plain.market_maker.has_value());
        EXPECT_EQ(plain.size, 250.9);
        // Both came through the same error call. Code 2152 must surface as a Notice and 317 as an
        // ItemError, so the code decides which alternative the reader gets.
        EXPECT_EQ(std::get<tws::Notice>(items[2]).code, 2152);
        EXPECT_EQ(std::get<tws::ItemError>(items[3]).notice.code, 317);
        auto req = fake.frames(10)[0];
        // Smart depth rides after the row count from version 146, the primary exchange
        // before the currency from 149.
        const std::size_t rows_at = v >= 149 ? 15 : 14;
        // At 145 the row count is field 14 and the field after it is empty. At 176 the extra
        // contract field pushes the count to 15, and field 16 holds the smart-depth flag.
        EXPECT_EQ(req.at(rows_at), "10");
        EXPECT_EQ(req.at(rows_at + 1), v >= 146 ? "1" : "");
        ASSERT_TRUE(fake.wait_frames(11, 1, kxtest::kPatience));  // released: CANCEL_MKT_DEPTH
        std::vector<std::string> cancel{"11", "1", req.at(2)};
        // The cancel has to repeat the smart-depth flag from 146 on; at 145 the frame ends after
        // the request id.
        if (v >= 146) cancel.push_back("1");
        EXPECT_EQ(fake.frames(11)[0].fields, cancel);
    }
}

TEST(TwsAsync, TickByTickTradesAndTheNoDataError) {
    FakeTws fake;
    fake.on(97, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        // This request carries its id in field 1, whereas the market-data and depth requests have
        // it in field 2.
        const int req = std::stoi(f.at(1));
        s.tick_by_tick_last(req, 1765704605, 187.5, 100, "NASDAQ");
        s.error(req, 10189, "Failed to request tick-by-tick data");
    });
    auto client = connect_ok(fake);
    auto items = run([&]() -> asio::awaitable<std::vector<tws::StreamItem>> {
        auto sub = tws::async_tick_by_tick(*client, tws::stock_contract("AAPL"), "AllLast", 0, false);
        std::vector<tws::StreamItem> got;
        // A failed subscription skips the loop, so it shows up as a wrong item count below instead
        // of a dereference of an empty result. The loop stops at two because the handler scripts
        // no third item to wait for.
        for (int i = 0; sub && i < 2; ++i)
            if (auto item = co_await sub->next()) got.push_back(*item);
        co_return got;
    }());
    ASSERT_EQ(items.size(), 2u);
    auto t = std::get<tws::TickTrade>(items[0]);
    EXPECT_EQ(t.time, 1765704605);
    EXPECT_EQ(t.price, 187.5);
    EXPECT_EQ(t.exchange, "NASDAQ");
    EXPECT_NE(std::get<tws::ItemError>(items[1]).text().find("10189"), std::string::npos);
    auto req = fake.frames(97)[0];
    EXPECT_EQ(req.at(14), "AllLast");
    EXPECT_EQ(req.at(15), "0");
    EXPECT_EQ(req.at(16), "0");
}

TEST(TwsAsync, MarketDataWithGenericTicksAndContractDetails) {
    FakeTws fake;
    fake.on(1, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        const int req = std::stoi(f.at(2));
        s.tick_size(req, 8, 1234);
        s.tick_string(req, 48, "187.5;100;1765704605123;1234567;187.41;true");
    });
    // Only this contract is known to the fake, so the lookup of NOPE further down has to come back
    // as error 200 and not as an empty list.
    fake.set_contracts({apple()});
    auto client = connect_ok(fake);
    auto items = run([&]() -> asio::awaitable<std::vector<tws::StreamItem>> {
        auto sub = tws::async_market_data(*client, tws::stock_contract("AAPL"), "233", false, false);
        std::vector<tws::StreamItem> got;
        for (int i = 0; sub && i < 2; ++i)
            if (auto item = co_await sub->next()) got.push_back(*item);
        co_return got;
    }());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<tws::TickSize>(items[0]).size, 1234);
    EXPECT_EQ(std::get<tws::TickString>(items[1]).tick_type, 48);
    auto req = fake.frames(1)[0];
    EXPECT_EQ(req.at(16), "233");  // after the contract and the delta-neutral flag
    EXPECT_EQ(req.at(17), "0");
    EXPECT_EQ(req.at(18), "0");

    auto details = run(tws::async_contract_details(client, tws::stock_contract("AAPL")));
    ASSERT_TRUE(details);
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].long_name, "APPLE INC");
    auto none = run(tws::async_contract_details(client, tws::stock_contract("NOPE")));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), 200);

    // An entry that cannot be read is the request's error, not an empty answer.
    fake.on(9, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        // The entry breaks off after the security type, and the end marker still follows. The
        // request is thus complete from the protocol's view, and only the unreadable entry can
        // make it fail.
        s.send({"10", f.at(2), "AAPL", "STK"});
        s.contract_data_end(std::stoi(f.at(2)));
    });
    tws::set_log_sink([](std::string_view) {});
    auto unreadable = run(tws::async_contract_details(client, tws::stock_contract("AAPL")));
    // The sink is taken out before the first ASSERT, since a failing ASSERT returns at once and
    // would leave it installed for later tests.
    tws::set_log_sink(nullptr);
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().text().find("unreadable contract-details answer"), std::string::npos)
        << unreadable.error().text();
}

TEST(TwsAsync, StreamsEndWhenTheClientIsReleased) {
    FakeTws fake(scripted_streams());
    auto client = connect_ok(fake);
    auto sub = tws::async_market_depth(*client, tws::stock_contract("AAPL"), 5, true);
    ASSERT_TRUE(sub);
    // The subscription outlives the client here. It must not keep the session open, which the wait
    // for the closed session proves, and its next read must report the end.
    client.reset();
    ASSERT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));
    auto end = run([&]() -> asio::awaitable<bool> { co_return !(co_await sub->next()).has_value(); }());
    EXPECT_TRUE(end);
}

// A stream that TWS fills faster than its reader takes holds at most its bound: past it the stream
// ends (its reader takes what came, then sees the end), while the connection and its other
// requests go on. An answer to one request is bounded the same way.
TEST(TwsAsync, AStreamHoldsAtMostItsBoundForAReaderThatDoesNotTake) {
    constexpr int kBound = 100;
    constexpr int kFlood = 1000;
    FakeTws fake;
    fake.on(10, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        const int req = std::stoi(f.at(2));
        // The row position is the loop index, so the reader below can tell which rows were kept
        // and in what order.
        for (int i = 0; i < kFlood; ++i) s.depth(req, i, 0, 1, 100.0 + i, 10);
    });
    fake.on(1, [](peers::TwsSession& s, const peers::TwsFrame& f) { s.tick_size(std::stoi(f.at(2)), 8, 7); });
    fake.on(9, [](peers::TwsSession& s, const peers::TwsFrame& f) {
        const int req = std::stoi(f.at(2));
        for (int i = 0; i < kFlood; ++i) s.contract_data(req, apple());
        s.contract_data_end(req);
    });
    auto options = quick();
    // Both bounds are set to 100 against floods of 1000, so each is passed by a wide margin. The
    // first limits what a stream holds for its reader, the second how many messages one answer may
    // have.
    options.max_stream_backlog = kBound;
    options.max_answer_messages = kBound;
    auto client = connect_ok(fake, 7, options);
    tws::set_log_sink([](std::string_view) {});
    auto depth = tws::async_market_depth(*client, tws::stock_contract("AAPL"), 10, true);
    ASSERT_TRUE(depth);
    // Messages are routed in the order they come: once a later request's answer is here, the
    // flood has been through the reader.
    auto later = tws::async_market_data(*client, tws::stock_contract("AAPL"), "233", false, false);
    ASSERT_TRUE(later);
    auto tick = run([&]() -> asio::awaitable<std::optional<tws::StreamItem>> { co_return co_await later->next(); }());
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(std::get<tws::TickSize>(*tick).size, 7);
    int rows = 0;
    for (;;) {
        // try_next does not wait, and its error tells a drained but open stream (Empty) from an
        // ended one (Closed). Only Closed is right here, because the flood has already passed the
        // bound.
        auto item = depth->try_next();
        if (!item) {
            EXPECT_EQ(item.error(), rt::RecvError::Closed) << "the stream goes on past its bound";
            break;
        }
        // Counting along with the positions proves that the rows kept are the first ones, 0 to 99,
        // without a gap. Dropping old rows to make room for new ones would fail on the first item.
        EXPECT_EQ(std::get<tws::DepthRow>(*item).position, rows++);
    }
    EXPECT_EQ(rows, kBound);

    // This request runs on the same client after the depth stream was cut off, so it also needs
    // the connection to be alive. Its own 1000 entries then pass the answer bound, and the error
    // names the limit of 100.
    auto details = run(tws::async_contract_details(client, tws::stock_contract("AAPL")));
    tws::set_log_sink(nullptr);
    ASSERT_FALSE(details);
    EXPECT_NE(details.error().text().find("more than 100 messages"), std::string::npos) << details.error().text();
}
