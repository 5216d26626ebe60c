// Handshake, connect failures, request and order ids, and the end of a session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <mutex>
#include <thread>

#include "tws/wire.hpp"
#include "tws_fixture.hpp"
#include "support/patience.hpp"

using namespace tws_test;
using peers::FakeTws;

// Connects to fakes of several versions and checks what both sides saw. The client works at the
// lower of its own maximum and the server's version, so a server at 190 gives 176 while one at 151
// gives 151.
TEST(TwsHandshake, OffersTheVersionRangeStartsTheApiAndTakesIdsAndAccounts) {
    struct Case {
        int server;
        int expected;
    };
    for (Case c : {Case{100, 100}, Case{151, 151}, Case{176, 176}, Case{190, 176}}) {
        SCOPED_TRACE(c.server);
        auto o = version(c.server);
        // The doubled and the trailing comma produce empty parts, which must not turn into
        // accounts: four parts go in and two names come out.
        o.accounts = "DU111,,DU222,";
        o.next_valid_id = 41;
        FakeTws fake(o);
        auto client = connect_ok(fake, 2001);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->server_version(), c.expected);
        // The greeting is the same for each server version, since the client sends its range
        // before it knows what the server speaks.
        EXPECT_EQ(fake.greetings(), std::vector<std::string>{"v100..176"});
        auto start = fake.frames(71);
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0].fields, (std::vector<std::string>{"71", "2", "2001", ""}));
        EXPECT_EQ(client->managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
        // Order ids count up from TWS's next valid id; request ids never meet them.
        EXPECT_EQ(client->next_order_id(), 41);
        EXPECT_EQ(client->next_order_id(), 42);
        // The declarators of one declaration are evaluated from left to right, so r1 is taken
        // before r2 and the difference of one is well defined.
        const int r1 = client->next_request_id(), r2 = client->next_request_id();
        EXPECT_EQ(r2, r1 + 1);
        // Request ids start above 536870912 while order ids here start at 41, which keeps the two
        // ranges apart in messages where an id may mean either.
        EXPECT_GT(r1, 1 << 29);
    }
}

TEST(TwsHandshake, FailuresCarryTheirCauseInTheText) {
    struct Case {
        const char* name;
        FakeTws::Fault fault;
        tws::Error::Kind kind;
        std::vector<const char*> texts;
    };
    // Each row ties one fault to the error kind and to texts that must all occur. A dropped
    // connection is a Handshake error and silence is a Timeout. "onnection reset" leaves out its
    // first letter so that either case matches.
    const Case cases[] = {
        {"close",
         FakeTws::Fault::CloseDuringHandshake,
         tws::Error::Kind::Handshake,
         {"early eof", "fill whole buffer"}},
        {"reset", FakeTws::Fault::ResetDuringHandshake, tws::Error::Kind::Handshake, {"onnection reset"}},
        {"silent greeting", FakeTws::Fault::SilentGreeting, tws::Error::Kind::Timeout, {"timed out"}},
        {"silent start", FakeTws::Fault::SilentStart, tws::Error::Kind::Timeout, {"timed out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTws::Options o;
        o.fault = c.fault;
        FakeTws fake(o);
        auto opts = quick();
        // The short limit applies to the handshake alone. The elapsed time checked below shows
        // that the silent cases end by this limit and not by a longer one from the other options.
        opts.handshake_timeout = 300ms;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = tws::connect(fake.address(), 5, opts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
        for (auto* t : c.texts) EXPECT_NE(r.error().text().find(t), std::string::npos) << r.error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kxtest::kPatience / 2);  // the handshake limit, not the rest
    }
}

TEST(TwsHandshake, ClientIdInUseAndRefusedPortAndBadAddress) {
    FakeTws::Options o;
    o.client_ids_in_use = {1100};
    FakeTws fake(o);
    auto r = tws::connect(fake.address(), 1100, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 326);
    EXPECT_NE(r.error().text().find("326"), std::string::npos);
    EXPECT_NE(r.error().text().find("already in use"), std::string::npos);
    // Another id on the same fake must still connect, so the refusal concerns the id and not the
    // address.
    EXPECT_TRUE(tws::connect(fake.address(), 1101, quick()));

    auto refused = tws::connect("127.0.0.1:" + std::to_string(FakeTws::refused_port()), 1, quick());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), tws::Error::Kind::Connect);
    EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();

    // One case for each way to be malformed: no port, an empty port, a port above 65535, an empty
    // host and an unclosed bracket. All must be reported as Address, apart from the Connect kind
    // of the refused port above.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:99999", ":4002", "[::1"}) {
        auto a = tws::connect(bad, 1, quick());
        ASSERT_FALSE(a) << bad;
        EXPECT_EQ(a.error().kind(), tws::Error::Kind::Address) << bad;
    }
}

TEST(TwsHandshake, SecondSessionWithTheSameClientIdIsRefusedWhileTheFirstLives) {
    FakeTws fake;
    auto first = connect_ok(fake, 9);
    auto second = tws::connect(fake.address(), 9, quick());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), 326);
    first.reset();
    // Two sessions have to close: the refused second one and the released first one. The wait is
    // needed before connecting again, because the id stays taken until the fake has seen the first
    // session end.
    ASSERT_TRUE(fake.wait_closed_sessions(2, kxtest::kPatience));
    EXPECT_TRUE(tws::connect(fake.address(), 9, quick()));
}

TEST(TwsSession, ReleasingTheLastReferenceClosesAndEndsEverything) {
    FakeTws fake(scripted_streams());
    auto client = connect_ok(fake);
    auto updates = std::move(*client->order_updates());
    auto pnl = client->pnl("DU111", "");
    ASSERT_TRUE(pnl);
    // The client is shared, so resetting one reference must change nothing while the copy lives.
    // Only the reset of the copy closes the session.
    auto copy = client;
    client.reset();
    // Another reference keeps the session.
    EXPECT_EQ(fake.closed_sessions(), 0);
    // Empty means open with nothing queued. Closed at this point would mean that the first reset
    // had already ended the streams.
    EXPECT_EQ(updates.try_next().error(), rt::RecvError::Empty);
    copy.reset();
    ASSERT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));
    EXPECT_FALSE(pnl->next().has_value());
    EXPECT_FALSE(updates.next().has_value());
}

TEST(TwsSession, CallsWaitingWhenTwsGoesAwayEndWithClosed) {
    FakeTws fake;
    // The fake answers the positions request by resetting the connection, so the loss meets a call
    // that is already waiting for its answer.
    fake.on(61, [](peers::TwsSession& s, const peers::TwsFrame&) { s.reset(); });
    fake.on(4, [](peers::TwsSession& s, const peers::TwsFrame&) { s.close(); });
    auto client = connect_ok(fake);
    // Positions read up to the end of the stream: none arrived, the list is empty.
    auto rows = client->positions();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_FALSE(client->is_connected());
    // A request made after the loss fails with Closed, unlike the positions call that was under
    // way and returned what it had. The two stream calls below must refuse to open for the same
    // reason.
    auto again = client->account_summary("All", "NetLiquidation");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), tws::Error::Kind::Closed);
    EXPECT_FALSE(client->order_updates());
    EXPECT_FALSE(client->pnl("DU111", ""));
}

TEST(TwsSession, AFrameSentOnlyInPartClosesTheSession) {
    FakeTws fake;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // While it holds the P&L request the fake reads nothing more, as a stalled TWS would.
    fake.on(92, [&](peers::TwsSession&, const peers::TwsFrame&) {
        // Blocking inside the handler keeps the fake from reading on, so the client's next large
        // frame fills the socket buffers and cannot be sent whole.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
    });
    auto opts = quick();
    opts.request_timeout = 300ms;
    auto client = connect_ok(fake, 7, opts);
    auto pnl = client->pnl("DU111", "");
    ASSERT_TRUE(pnl);
    // The fake must hold the P&L request before the large frame goes out; otherwise it might read
    // part of that frame and the send could succeed.
    ASSERT_TRUE(fake.wait_frames(92, 1, kxtest::kPatience));
    // Far more than the socket buffers hold: the send times out part-way.
    auto big = client->contract_details(tws::stock_contract(std::string(15u << 20, 'A')));
    {
        // The handler is let go before the first ASSERT. An early return would leave it waiting on
        // a condition variable that is destroyed with this test's locals.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(big);
    // The kind is Closed and not Timeout, although a time limit caused it. Frames are
    // length-prefixed, so after half a frame the peer would take the next request for the rest of
    // it, and the connection cannot be used again.
    EXPECT_EQ(big.error().kind(), tws::Error::Kind::Closed) << big.error().text();
    EXPECT_FALSE(client->is_connected());
    auto end = pnl->next_for(kxtest::kPatience);  // the loss reaches every stream
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), rt::RecvError::Closed);
    EXPECT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));
    auto after = client->positions();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), tws::Error::Kind::Closed);
}

TEST(TwsSession, OversizedOrGarbledFramesNeverCrashTheReader) {
    FakeTws fake;
    fake.on(61, [](peers::TwsSession& s, const peers::TwsFrame&) {
        // Three unreadable messages come first and one good row last. The reader must skip the bad
        // ones and carry on, so the result holds just the AAPL row.
        s.send({"61", "3", "DU111", "notanumber"});  // a position row that cannot be read
        s.send({"x"});                               // no message id
        s.send({});                                  // an empty message
        s.position({"DU111", 1, "AAPL", 5, 10});
        s.position_end();
    });
    std::vector<std::string> logged;
    std::mutex mu;
    // The sink writes to locals of this test under a mutex, since it may run on the client's
    // reader thread. It is removed before the checks, so no later log line can reach the locals
    // after they are gone.
    tws::set_log_sink([&](std::string_view l) {
        std::lock_guard lk(mu);
        logged.emplace_back(l);
    });
    auto client = connect_ok(fake);
    auto rows = client->positions();
    tws::set_log_sink(nullptr);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].contract.symbol, "AAPL");
    std::lock_guard lk(mu);
    ASSERT_GE(logged.size(), 2u);
    // The first bad row has text where the contract id belongs, directly after the account, so the
    // log line has to name that field.
    EXPECT_NE(logged[0].find("conId"), std::string::npos) << logged[0];
}

// A TWS that floods once the session is up: an answer that outgrows its bound ends the session
// with a clear error instead of filling memory, and a request whose answer never ends returns at
// its time limit however fast the messages come.
TEST(TwsSession, AFloodingTwsNeitherFillsMemoryNorHoldsARequest) {
    // Each case leaves one limit to do the work. The first has a bound of 20000 messages and ample
    // time; the second has the largest possible bound and 300 ms, so only the clock can end it.
    struct Case {
        const char* what;
        FakeTws::Flood flood;
        std::size_t bound;
        std::chrono::milliseconds limit;
        std::function<std::optional<tws::Error>(tws::Client&)> call;
        tws::Error::Kind kind;
        std::string text;
    };
    // Turns the result of any call, whatever its value type, into an optional error, so that calls
    // with different results fit one function type. An empty optional means the call succeeded.
    const auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<tws::Error>(r.error()); };
    const std::vector<Case> cases = {
        {"order statuses for new orders during the open-order list", FakeTws::Flood::OrderStatus, 20000,
         kxtest::kPatience, [&](tws::Client& c) { return error_of(c.all_open_orders()); }, tws::Error::Kind::Closed,
         "open orders: TWS sent more than 20000 messages without ending the answer; the connection was closed"},
        {"warnings for the request that never end it", FakeTws::Flood::None, std::numeric_limits<std::size_t>::max(),
         300ms, [&](tws::Client& c) { return error_of(c.account_summary("All", "NetLiquidation")); },
         tws::Error::Kind::Timeout, "account summary: no complete answer from TWS within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = FakeTws::Options{};
        o.flood = c.flood;
        // The fake sits in an optional so that it can be destroyed in the middle of the test if
        // the request hangs.
        std::optional<FakeTws> fake(std::in_place, o);
        fake->on(62, [](peers::TwsSession& s, const peers::TwsFrame& f) {
            const int req = std::stoi(f.at(2));
            // Sends until the call reports failure, which happens once the session is gone.
            // Without that the handler would never return.
            while (s.error(req, 2104, "Market data farm connection is OK:usfarm")) {
            }
        });
        auto opts = quick();
        opts.max_answer_messages = c.bound;
        opts.request_timeout = c.limit;
        auto client = connect_ok(*fake, 7, opts);
        ASSERT_TRUE(client);
        // The request runs on its own thread so that a hang can be noticed. The future of
        // std::async waits in its destructor, so ending the session before the ASSERT is what lets
        // a failing test return at all.
        auto call = std::async(std::launch::async, [&] { return c.call(*client); });
        const bool returned = call.wait_for(kxtest::kPatience) == std::future_status::ready;
        if (!returned) fake.reset();  // ends the session, so the call comes back
        ASSERT_TRUE(returned) << "the request did not end";
        const auto err = call.get();
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind(), c.kind) << err->text();
        EXPECT_EQ(err->text(), c.text);
        // Only an answer that outgrew its bound costs the connection. For the timeout the test
        // checks just the error.
        if (c.kind == tws::Error::Kind::Closed) {
            EXPECT_FALSE(client->is_connected());
            EXPECT_TRUE(fake->wait_closed_sessions(1, kxtest::kPatience));
        }
    }
}

TEST(TwsWire, TextIsCleanedToUtf8WithoutLosingBytes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"Soci\xe9t\xe9 G\xe9n\xe9rale", "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale"},  // Latin-1
        {"caf\xc3\xa9", "caf\xc3\xa9"},                                                    // already UTF-8
        {"\xe2\x82", "\xc3\xa2\xc2\x82"},                                                  // cut sequence
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},                                      // surrogate
        {"\xf0\x9f\x93\x88", "\xf0\x9f\x93\x88"},
    };
    // A byte that is not part of valid UTF-8 is taken as a Latin-1 character of its own: E9
    // becomes C3 A9, and the cut sequence E2 82 becomes two characters, not one replacement mark.
    // Valid sequences pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(tws::wire::clean_utf8(c.in), c.out) << c.in;
}

TEST(TwsWire, ReaderStopsAtTheFirstBadFieldAndNamesIt) {
    std::vector<std::string> f{"12", "x", "1.5"};
    tws::wire::Reader r(f);
    EXPECT_EQ(r.i32("a"), 12);
    EXPECT_EQ(r.i32("b"), 0);
    // "1.5" would parse, yet the result is 0: after the first failure later reads give zero
    // values, so callers can read all fields and check ok() once at the end.
    EXPECT_EQ(r.f64("c"), 0.0);  // not read: the reader stopped at b
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("b"), std::string::npos);
}

TEST(TwsWire, ItemCountsAreBoundedByTheFieldsLeft) {
    struct Case {
        const char* count;
        std::size_t per_item;
        bool ok;
    };
    const Case cases[] = {
        {"2", 1, true},
        {"1", 2, true},
        {"3", 1, false},
        {"2", 2, false},
        {"1000000", 1, false},
        {"-1", 1, false},
        {"2305843009213693952", 8, false},   // 2^61 items of 8 fields: the product wraps to 0
        {"6148914691236517206", 3, false},   // wraps to 2, the fields left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // The count is itself the first field, so two fields are left for items. Two items of one
        // field fit, as does one item of two; two items of two would need four and are refused.
        std::vector<std::string> f{c.count, "a", "b"};
        tws::wire::Reader r(f);
        const int n = r.count("n", c.per_item);
        EXPECT_EQ(r.ok(), c.ok);
        // The expected value is converted only for accepted counts. std::stoi would throw on the
        // two huge ones, which do not fit an int.
        EXPECT_EQ(n, c.ok ? std::stoi(c.count) : 0);
    }
}
