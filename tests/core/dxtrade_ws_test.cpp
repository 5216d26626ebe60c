/*
 * Runs the WebSocket client against a scripted local peer. The parameterised tests repeat each
 * scenario over plain TCP and over TLS and cover message exchange, timeouts, pings and both
 * directions of closing; the remaining tests cover failed upgrades, redirects and certificate
 * trust. Peer handlers run concurrently with the test body, so results they record are read only
 * after a flag or under a mutex. A timeout leaves a connection usable, whereas a close is reported
 * once as a message and as an error from then on.
 */
#include "core/dxtrade/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"
#include "support/patience.hpp"

namespace {

using core::dxtrade::HeaderList;
using core::dxtrade::ws::CloseFrame;
using core::dxtrade::ws::ConnectOptions;
using core::dxtrade::ws::Message;
using core::dxtrade::ws::WebSocket;
using core::dxtrade::ws::WsError;
using namespace std::chrono_literals;

// With no CA given, the extra trust anchor stays empty, which suits plain connections and the test
// that expects TLS to be refused.
ConnectOptions options(std::string ca = {}) {
    ConnectOptions o;
    o.extra_ca_pem = std::move(ca);
    o.timeout = kxtest::kPatience;
    return o;
}

// Hands back only the socket; tests that need the upgrade response call connect themselves.
WebSocket connect_ok(const std::string& url, const ConnectOptions& o) {
    auto r = WebSocket::connect(url, o);
    if (!r) ADD_FAILURE() << r.error().text;
    return std::move(r->first);
}

// Echoes every data message back until the client closes.
void echo(peers::WsConn& c) {
    while (auto m = c.read()) {
        // The first member tells text from binary, so the reply has the same kind as the message.
        if (m->first)
            c.send_text(m->second);
        else
            c.send_binary(m->second);
    }
}

// The parameter selects the transport: true gives the peer a CA and so TLS, false a null pointer
// and plain TCP.
class WsBothTransports : public ::testing::TestWithParam<bool> {
protected:
    WsBothTransports() : ca_(peers::make_test_ca()), peer_(GetParam() ? &ca_ : nullptr) {}
    ConnectOptions opts() const { return options(GetParam() ? ca_.ca_pem : std::string()); }
    // Must stay declared before peer_: members are initialised in declaration order, and peer_ is
    // constructed with the address of ca_.
    peers::TestCa ca_;
    peers::FakePeer peer_;
};

TEST_P(WsBothTransports, ExchangesMessagesAndSendsHeadersInGivenOrder) {
    peer_.on_ws(echo);
    auto o = opts();
    // These are all the headers of the upgrade request, down to Host and Upgrade; the checks below
    // allow the client to add none and to change only the key.
    o.headers = {{"Host", "127.0.0.1:" + std::to_string(peer_.port())},
                 {"Cookie", "a=1; b=2"},
                 {"Origin", "https://platform.test"},
                 {"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "placeholder"}};
    HeaderList sent;
    // The callback receives the final list, with the generated key in place of the placeholder, as
    // the comparison with the peer's view shows.
    o.on_request = [&](const std::string&, const HeaderList& h) { sent = h; };
    auto r = WebSocket::connect(peer_.ws_url() + "/client/connector?X-Atmosphere-tracking-id=0&a=b", o);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    auto& [socket, response] = *r;
    EXPECT_EQ(response.status, 101);
    EXPECT_TRUE(std::any_of(response.headers.begin(), response.headers.end(),
                            [](auto& h) { return h.first == "sec-websocket-accept"; }));

    ASSERT_TRUE(socket.send(Message::text("hello")).has_value());
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // string.
    ASSERT_TRUE(socket.send(Message::binary(std::string("\x00\xff", 2))).has_value());
    EXPECT_EQ(socket.read().value(), Message::text("hello"));
    EXPECT_EQ(socket.read().value(), Message::binary(std::string("\x00\xff", 2)));

    const auto seen = peer_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/client/connector?X-Atmosphere-tracking-id=0&a=b");
    ASSERT_EQ(seen[0].headers.size(), 7u);
    // The key is the client's own, everything else as given and in order.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[0].headers[i], o.headers[i]);
    EXPECT_EQ(seen[0].headers[6].first, "Sec-WebSocket-Key");
    // A WebSocket key is 16 bytes in Base64, which makes 24 characters.
    EXPECT_EQ(seen[0].headers[6].second.size(), 24u);
    EXPECT_EQ(sent, seen[0].headers);
}

TEST_P(WsBothTransports, ReadTimeoutLeavesTheConnectionUsable) {
    // The peer stays silent until the client has timed out twice, however slowly either side runs.
    auto speak = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured by value as a shared pointer: peer_ belongs to the fixture and outlives
    // the locals of this body, so the handler may still be running when they are gone.
    peer_.on_ws([speak](peers::WsConn& c) {
        while (!*speak)
            if (!c.wait(5ms)) return;
        c.send_text("after silence");
        echo(c);
    });
    auto socket = connect_ok(peer_.ws_url() + "/", opts());
    socket.set_read_timeout(150ms);
    int timeouts = 0;
    std::optional<Message> got;
    const auto t0 = std::chrono::steady_clock::now();
    // The first timeout leaves the flag false, the second sets it, and a later read gets the text.
    // The overall limit ends the loop if the peer never speaks, and an error other than a timeout
    // fails at once.
    while (!got && std::chrono::steady_clock::now() - t0 < kxtest::kPatience) {
        auto m = socket.read();
        if (m)
            got = *m;
        else if (m.error().is_timeout())
            *speak = ++timeouts >= 2;
        else
            FAIL() << m.error().text;
    }
    EXPECT_GE(timeouts, 2);
    EXPECT_EQ(got, Message::text("after silence"));
    // A write between timed-out reads, then more reads: the stream is intact.
    ASSERT_TRUE(socket.send(Message::text("still there?")).has_value());
    // The echo shows that the timed-out reads lost no bytes and did not shift the frame
    // boundaries.
    auto m = socket.read();
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(*m, Message::text("still there?"));
}

TEST_P(WsBothTransports, PingsAreReportedAndAnsweredThenCloseArrivesOnce) {
    std::vector<std::string> pongs;
    std::optional<std::pair<std::uint16_t, std::string>> client_close;
    std::atomic<bool> done{false};
    peer_.on_ws([&](peers::WsConn& c) {
        c.ping("p1");
        c.send_text("x");
        // Reading makes the peer see the client's pong.
        c.read();  // returns on the client's text
        pongs = c.pongs();
        c.close(4001, "bye now");
        // Set after pongs is filled, so once the test sees the flag it can read the vector without
        // a lock.
        done = true;
    });
    auto socket = connect_ok(peer_.ws_url() + "/", opts());
    socket.set_read_timeout(kxtest::kPatience);
    // The ping is handed to the caller as well as answered; the test sends no pong itself, yet the
    // peer records one with the same payload.
    EXPECT_EQ(socket.read().value(), Message::ping("p1"));
    EXPECT_EQ(socket.read().value(), Message::text("x"));
    ASSERT_TRUE(socket.send(Message::text("ack")).has_value());
    auto m = socket.read();
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(*m, Message::close_with(CloseFrame{4001, "bye now"}));
    auto after = socket.read();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, WsError::Kind::ConnectionClosed);
    // After the close, sending reports AlreadyClosed while reading reports ConnectionClosed.
    EXPECT_EQ(socket.send(Message::text("late")).error().kind, WsError::Kind::AlreadyClosed);
    ASSERT_TRUE(kxtest::eventually([&] { return done.load(); }));
    EXPECT_EQ(pongs, std::vector<std::string>{"p1"});
}

TEST_P(WsBothTransports, ClientCloseIsAnsweredAndResetIsAnError) {
    // Guards closes, which the peer's handlers fill while the test body polls it.
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, std::string>> closes;
    // One handler serves the three connections below: the text "reset me" makes it drop the
    // connection, while a read that ends in a client close records the code and reason.
    peer_.on_ws([&](peers::WsConn& c) {
        auto m = c.read();
        if (m && m->second == "reset me") {
            c.reset();
            return;
        }
        if (!m && c.client_close()) {
            std::lock_guard lock(mutex);
            closes.push_back(*c.client_close());
        }
    });
    {
        auto socket = connect_ok(peer_.ws_url() + "/", opts());
        socket.set_read_timeout(kxtest::kPatience);
        // The client starts the closing handshake here; the peer's answer arrives as a Close
        // message, and the read after it fails.
        ASSERT_TRUE(socket.send(Message::close_with(CloseFrame{1000, "done"})).has_value());
        auto m = socket.read();
        ASSERT_TRUE(m.has_value()) << m.error().text;
        EXPECT_EQ(m->kind, Message::Kind::Close);
        EXPECT_FALSE(socket.read().has_value());
    }
    {
        // Closing while a timed-out read is still pending.
        auto socket = connect_ok(peer_.ws_url() + "/", opts());
        // Short enough for the first read to time out against a silent peer, so the close is sent
        // with an unfinished read behind it.
        socket.set_read_timeout(100ms);
        auto m = socket.read();
        ASSERT_FALSE(m.has_value());
        ASSERT_TRUE(m.error().is_timeout());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(socket.send(Message::close_with(CloseFrame{1001, "going"})).has_value());
        m = socket.read();
        ASSERT_TRUE(m.has_value()) << m.error().text;
        EXPECT_EQ(m->kind, Message::Kind::Close);
        // The round trip hangs on nothing but the peer's answer.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kxtest::kPatience / 2);
        EXPECT_EQ(socket.read().error().kind, WsError::Kind::ConnectionClosed);
    }
    {
        auto socket = connect_ok(peer_.ws_url() + "/", opts());
        socket.set_read_timeout(kxtest::kPatience);
        ASSERT_TRUE(socket.send(Message::text("reset me")).has_value());
        auto m = socket.read();
        ASSERT_FALSE(m.has_value());
        // A reset must not look like a timeout, since callers may retry after a timeout but this
        // connection is finished.
        EXPECT_FALSE(m.error().is_timeout());
        EXPECT_FALSE(socket.read().has_value());
    }
    // The peer saw both closing handshakes with their codes and reasons.
    kxtest::eventually([&] {
        // The lock is taken for each poll and released between polls, so the handlers can still
        // add their entries.
        std::lock_guard lock(mutex);
        return closes.size() >= 2;
    });
    std::lock_guard lock(mutex);
    EXPECT_EQ(closes, (std::vector<std::pair<std::uint16_t, std::string>>{{1000, "done"}, {1001, "going"}}));
}

TEST_P(WsBothTransports, CloseWithoutCodeArrivesWithoutFrame) {
    // Code 0 makes the peer send a close without a status, which must arrive as an absent frame
    // rather than as a frame with code 0.
    peer_.on_ws([](peers::WsConn& c) { c.close(0, ""); });
    auto socket = connect_ok(peer_.ws_url() + "/", opts());
    socket.set_read_timeout(kxtest::kPatience);
    auto m = socket.read();
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(*m, Message::close_with(std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsBothTransports, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Tls" : "Plain"; });

TEST(WebSocketClient, UpgradeRefusalsRedirectsAndBadUrls) {
    peers::FakePeer peer;
    // A returned reply replaces the upgrade, while nullopt lets it proceed. /hop0 leads through
    // /hop1 and /hop2 to /hop3, which is accepted after three redirects.
    peer.on_upgrade([&](const peers::SeenRequest& r) -> std::optional<peers::Reply> {
        if (r.target == "/forbidden") return peers::Reply{403, "Forbidden", {}, "no"};
        if (r.target.starts_with("/hop")) {
            const int n = std::stoi(r.target.substr(4));
            if (n < 3) return peers::Reply{302, "Found", {{"Location", "/hop" + std::to_string(n + 1)}}, ""};
            return std::nullopt;
        }
        if (r.target == "/forever") return peers::Reply{302, "Found", {{"Location", "/forever"}}, ""};
        return std::nullopt;
    });
    peer.on_ws(echo);

    auto r = WebSocket::connect(peer.ws_url() + "/forbidden", options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WsError::Kind::Http);
    EXPECT_EQ(r.error().http_status, 403);
    EXPECT_NE(r.error().text.find("403"), std::string::npos);

    // Three redirects are followed.
    r = WebSocket::connect(peer.ws_url() + "/hop0", options());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    r = WebSocket::connect(peer.ws_url() + "/forever", options());
    ASSERT_FALSE(r.has_value());
    auto seen = peer.requests();
    // The first request plus three followed redirects makes four; the next redirect ends in an
    // error.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& q) { return q.target == "/forever"; }), 4);

    // The three fail for different reasons: no scheme, a scheme that is not WebSocket, and a port
    // where no peer was started.
    for (const std::string bad : {"nonsense", "ftp://127.0.0.1/", "ws://127.0.0.1:1/"}) {
        r = WebSocket::connect(bad, options());
        EXPECT_FALSE(r.has_value()) << bad;
    }
    auto o = options();
    // A line break inside a value would start a new header line, so the connection attempt must
    // fail.
    o.headers = {{"Cookie", "a\r\nInjected: 1"}};
    EXPECT_FALSE(WebSocket::connect(peer.ws_url() + "/", o).has_value());
}

TEST(WebSocketClient, TlsPeerMustBeTrusted) {
    const auto ca = peers::make_test_ca();
    const auto stranger = peers::make_test_ca("another CA");
    peers::FakePeer peer(&ca);
    peer.on_ws(echo);
    // Neither no extra CA nor an unrelated one may be enough, and both must be reported as Tls,
    // not as a general connection error.
    for (const auto& o : {options(), options(stranger.ca_pem)}) {
        auto r = WebSocket::connect(peer.ws_url() + "/", o);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, WsError::Kind::Tls) << r.error().text;
    }
    // With the right CA the same peer is accepted, here under the name localhost, which its
    // certificate therefore has to cover.
    EXPECT_TRUE(WebSocket::connect("wss://localhost:" + std::to_string(peer.port()) + "/", options(ca.ca_pem)));
}

}  // namespace
