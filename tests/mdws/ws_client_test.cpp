// The WebSocket market-data client against the fake server on loopback, over
// ws and wss.
#include "support/io_run.hpp"
#include "support/md_capture.hpp"

#include "depthscope/luld.hpp"
#include "depthscope/subscription.hpp"
#include "depthscope/ws_client.hpp"
#include "md_ws_server.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "ws_frames.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace mdtest;
using depthscope::ControlCommand;
using depthscope::DepthOperation;
using depthscope::DepthSide;
using depthscope::DepthUpdate;
using depthscope::TradeUpdate;
using nlohmann::json;
namespace ws_client = depthscope::ws_client;
constexpr const char* kKey = "secret-key";

// A client is started in two steps (`subscribe`, then `co_await` its result),
// so that no argument lives across a suspension: g++ 12 mishandles those.

json trade_msg(std::uint64_t seq, const std::string& time) {
  return {{"seq", seq}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", time}, {"price", 10.5}, {"size", 7}};
}

class WsClientTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // A short read wait keeps reads in flight across many waits in every test.
    ws_client::set_timing({20ms, 200ms});
    ws_client::set_extra_trust_anchors({pki().ca_pem});
  }
  void TearDown() override {
    for (const auto& l : sink_->lines()) {
      EXPECT_EQ(l.text.find(kKey), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("api_key"), std::string::npos) << l.text;
      EXPECT_EQ(l.target, "depthscope::ws_client") << l.text;
    }
    ws_client::set_timing({});
    ws_client::set_extra_trust_anchors({});
    ClientFixture::TearDown();
  }

  // Connected and its line logged (the flag is set just before the line).
  asio::awaitable<void> until_connected(const depthscope::L2Subscription& sub, std::size_t times = 1) {
    auto up = [&] { return sub.connected->load() && sink_->count(kInfo, "WS connected, subscribed to") >= times; };
    require(co_await wait_until(up), "not connected");
  }

  // A Level 2 client of the server's URL for AAPL with the key, connected.
  asio::awaitable<depthscope::L2Subscription> connect_aapl(const peers::MdWsServer& srv,
                                                         const rt::WatchReceiver<bool>& stop) {
    auto starting = ws_client::subscribe(srv.url(), "AAPL", kKey, false, false, stop);
    auto sub = co_await std::move(starting);
    co_await until_connected(sub);
    co_return sub;
  }

  // Shutdown ends the client: its channels report their end.
  asio::awaitable<void> stop_client(rt::WatchSender<bool>& stop, depthscope::L2Subscription& sub) {
    stop.send(true);
    auto end = co_await sub.status.receive();
    EXPECT_FALSE(end.has_value());
  }
};

TEST_F(WsClientTest, ConnectionUrlCarriesTheKeyWithoutRewritingTheUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> key;
    std::string want;
  };
  const std::vector<Case> cases{
      {"ws://h:1/feed", std::nullopt, "ws://h:1/feed"},
      {"ws://h:1/feed", "abcDEF123", "ws://h:1/feed?api_key=abcDEF123"},
      {"ws://h:1/feed?region=us", "k", "ws://h:1/feed?region=us&api_key=k"},
      {"ws://h:1/feed", "", "ws://h:1/feed?api_key="},
      {"ws://h:1", "Ab9-._~", "ws://h:1?api_key=Ab9-._~"},
      {"ws://h:1/", "a&b#c d+\xc3\xa9/=?", "ws://h:1/?api_key=a%26b%23c%20d%2B%C3%A9%2F%3D%3F"},
      // A fragment stays last: the key goes into the query before it.
      {"ws://h:1/feed#top", "k", "ws://h:1/feed?api_key=k#top"},
      {"ws://h:1/feed?region=us#top", "k", "ws://h:1/feed?region=us&api_key=k#top"},
      {"ws://h:1/feed#a?b", "k", "ws://h:1/feed?api_key=k#a?b"},
      {"ws://h:1#", "k", "ws://h:1?api_key=k#"},
      {"ws://h:1/feed#top", std::nullopt, "ws://h:1/feed#top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_client::connection_url(c.url, c.key), c.want) << c.url;
  }
  // A key with "#" and "&" stays whole in the request target.
  auto ep = ws_client::parse_url(ws_client::connection_url("wss://md.example/feed?x=1", "a#b&c"));
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->target, "/feed?x=1&api_key=a%23b%26c");
  // With a fragment the key still reaches the server in the request target.
  ep = ws_client::parse_url(ws_client::connection_url("ws://md.example/feed#live", "k"));
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->target, "/feed?api_key=k");
}

TEST_F(WsClientTest, UrlsAreReadOrRefused) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
  };
  const std::vector<Case> good{
      {"wss://md.example/feed?x=1", true, "md.example", "443", "md.example", "/feed?x=1"},
      {"ws://127.0.0.1:9001", false, "127.0.0.1", "9001", "127.0.0.1:9001", "/"},
      {"ws://[::1]:9001/x", false, "::1", "9001", "[::1]:9001", "/x"},
      {"ws://h:1?q", false, "h", "1", "h:1", "/?q"},
      {"ws://h/a#frag", false, "h", "80", "h", "/a"},
  };
  for (const auto& c : good) {
    auto ep = ws_client::parse_url(c.url);
    ASSERT_TRUE(ep.has_value()) << c.url << ": " << ep.error();
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
  const std::vector<std::pair<std::string, std::string>> bad{
      {"http://h:1/", "WebSocket URL must start with ws:// or wss://"},
      {"WS://h:1/", "WebSocket URL must start with ws:// or wss://"},
      {"ws://h:99999/", "Invalid port '99999'"},
      {"ws://h:8x/?api_key=k", "Invalid port '8x'"},
      {"ws://:80/", "WebSocket URL has no host"},
      {"ws://h:/", "WebSocket URL has an empty port"},
      {"ws://[::1/", "WebSocket URL has an unclosed '['"},
      {"ws://user@h/", "WebSocket URL must not carry user information"},
  };
  for (const auto& [url, want] : bad) {
    auto ep = ws_client::parse_url(url);
    ASSERT_FALSE(ep.has_value()) << url;
    EXPECT_EQ(ep.error(), want) << url;
  }
}

// The same flows over ws and wss.
class WsClientTransportTest : public WsClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<peers::MdWsServer> server() {
    peers::MdWsServer::Options opt;
    if (GetParam()) opt.tls = &pki();
    return std::make_unique<peers::MdWsServer>(opt);
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, WsClientTransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "wss" : "ws"; });

TEST_P(WsClientTransportTest, SubscribesAndDeliversEveryMessageKind) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto starting = ws_client::subscribe(srv->url("/v1/stream"), "AAPL", kKey, true, false, stop_rx);
    auto sub = co_await std::move(starting);
    co_await until_connected(sub);
    auto subscribed = [&] { return srv->requests().size() >= 2; };
    require(co_await wait_until(subscribed), "subscription");
    EXPECT_EQ(srv->targets(), std::vector<std::string>{"/v1/stream?api_key=secret-key"});
    EXPECT_EQ(srv->requests(), (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                         R"({"action":"subscribe_luld","symbol":"AAPL"})"}));
    EXPECT_EQ(sink_->count(kInfo, "L2 WS connected, subscribed to AAPL (with LULD)"), 1u);
    if (GetParam()) {
      EXPECT_EQ(srv->server_names(), std::vector<std::string>{""});  // no SNI for an address
    }

    // Every kind to its channel; symbols are not compared with ours.
    srv->send_binary(msgpack({{"seq", 1},
                              {"type", "depth"},
                              {"symbol", "AAPL"},
                              {"position", 3},
                              {"operation", 2},
                              {"side", "bid"},
                              {"price", 101.25},
                              {"size", 300},
                              {"exchange", "NSDQ"}}));
    auto depth = co_await next(sub.depth, "depth");
    EXPECT_EQ(depth, row("NSDQ", 101.25, 300, 3, DepthSide::Bid, DepthOperation::Delete));
    auto other = trade_msg(2, "09:30:01");
    other["symbol"] = "MSFT";
    srv->send_binary(msgpack(other));
    auto trade = co_await next(sub.trades, "trades");
    EXPECT_EQ(trade, (TradeUpdate{"09:30:01", 10.5, 7, ""}));
    srv->send_binary(
        msgpack({{"seq", 3}, {"type", "rt_volume"}, {"symbol", "AAPL"}, {"total_volume", 1e6}, {"vwap", 100.5}}));
    auto volume = co_await next(sub.rt_volume, "rt_volume");
    EXPECT_EQ(volume, (depthscope::RtVolumeUpdate{1e6, 100.5}));
    srv->send_binary(msgpack({{"seq", 4},
                              {"type", "contract_info"},
                              {"symbol", "AAPL"},
                              {"long_name", "Apple Inc"},
                              {"industry", "Technology"},
                              {"category", "Computers"}}));
    auto details = co_await next(sub.contract_details, "contract details");
    EXPECT_EQ(details, std::make_optional(std::make_tuple(std::string("Apple Inc"), std::string("Technology"),
                                                          std::string("Computers"))));
    srv->send_binary(msgpack(status_msg(5, "Depth limited to 10 rows")));
    auto status = co_await next(sub.status, "status");
    EXPECT_EQ(status, "Depth limited to 10 rows");
    srv->send_binary(msgpack(
        {{"seq", 6}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 110.0}, {"limit_down", 90.0}, {"indicator", "A"}}));
    auto luld = co_await next(sub.luld, "luld");
    EXPECT_EQ(luld, (depthscope::LuldUpdate{110.0, 90.0}));
    // Bids first, each entry's own side text deciding its side.
    srv->send_binary(msgpack(
        {{"seq", 7},
         {"type", "snapshot"},
         {"symbol", "AAPL"},
         {"bids", json::array({json::array({0, "bid", 100.0, 10, "A"}), json::array({1, "ask", 99.0, 20})})},
         {"asks", json::array({{{"position", 0}, {"side", "ask"}, {"price", 101.0}, {"size", 5}}})}}));
    const std::vector<DepthUpdate> want{row("A", 100.0, 10, 0, DepthSide::Bid, DepthOperation::Insert),
                                        row("", 99.0, 20, 1, DepthSide::Ask, DepthOperation::Insert),
                                        row("", 101.0, 5, 0, DepthSide::Ask, DepthOperation::Insert)};
    for (const auto& w : want) {
      auto got = co_await next(sub.depth, "snapshot row");
      EXPECT_EQ(got, w);
    }

    // Depth changes, in order, keys alphabetical.
    require(co_await sub.control.send(ControlCommand::set_depth(20)), "control");
    require(co_await sub.control.send(ControlCommand::set_depth(5)), "control");
    auto both_sent = [&] {
      return srv->requests().size() >= 4 && sink_->count(kDebug, "L2 WS: sent set_depth 5 for AAPL") > 0;
    };
    require(co_await wait_until(both_sent), "set_depth requests");
    EXPECT_EQ(srv->requests()[2], R"({"action":"set_depth","depth":20,"symbol":"AAPL"})");
    EXPECT_EQ(srv->requests()[3], R"({"action":"set_depth","depth":5,"symbol":"AAPL"})");
    EXPECT_EQ(sink_->count(kDebug, "L2 WS: sent set_depth 20 for AAPL"), 1u);
    EXPECT_EQ(sink_->count(kWarn, "seq gap"), 0u);

    // Shutdown: a close frame without a status code, every channel ends.
    stop_tx.send(true);
    auto end = co_await sub.depth.receive();
    EXPECT_FALSE(end.has_value());
    auto trades_end = co_await sub.trades.receive();
    EXPECT_FALSE(trades_end.has_value());
    EXPECT_FALSE(sub.connected->load());
    const bool sent_after = co_await sub.control.send(ControlCommand::set_depth(1));
    EXPECT_FALSE(sent_after);
    auto closed = [&] { return !srv->client_closes().empty(); };
    require(co_await wait_until(closed), "server saw no close frame");
    EXPECT_EQ(srv->client_closes()[0].code, 0u);
    EXPECT_EQ(srv->client_closes()[0].reason, "");
    EXPECT_EQ(sink_->count(kInfo, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
    EXPECT_EQ(srv->sessions(), 1u);
  });
}

// A frame that arrives in two halves far apart, across many read waits, and
// a long silence: the read is never given up, nothing is recorded.
TEST_P(WsClientTransportTest, QuietConnectionAndSlowFramesKeepTheRead) {
  ws_client::set_timing({10ms, 200ms});
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto starting = ws_client::subscribe(srv->url(), "AAPL", kKey, false, false, stop_rx);
    auto sub = co_await std::move(starting);
    co_await until_connected(sub);
    const std::size_t before = sink_->lines().size();
    const std::string long_text(100'000, 'x');
    srv->send_split(msgpack(status_msg(1, long_text)), 300ms);
    auto slow = co_await next(sub.status, "split frame");
    EXPECT_EQ(slow, long_text);
    co_await sleep_for(300ms);
    srv->send_binary(msgpack(status_msg(2, "after the silence")));
    auto after = co_await next(sub.status, "after");
    EXPECT_EQ(after, "after the silence");
    EXPECT_EQ(sink_->lines().size(), before);
    EXPECT_EQ(srv->sessions(), 1u);
    EXPECT_TRUE(sub.connected->load());
    co_await stop_client(stop_tx, sub);
  });
}

// Level 1 without a key; the control sender dropped at once, as the
// application does for Level 1: noted once, and serving goes on.
TEST_F(WsClientTest, LevelOneWithoutKeyOutlivesItsControlChannel) {
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto starting = ws_client::subscribe(srv.url("/feed"), "MSFT", std::nullopt, false, true, stop_rx);
    auto sub = co_await std::move(starting);
    { auto drop = std::move(sub.control); }
    co_await until_connected(sub);
    auto subscribed = [&] { return !srv.requests().empty(); };
    require(co_await wait_until(subscribed), "subscription");
    EXPECT_EQ(srv.targets(), std::vector<std::string>{"/feed"});
    EXPECT_EQ(srv.requests(), std::vector<std::string>{R"({"action":"subscribe_l1","symbol":"MSFT"})"});
    EXPECT_EQ(sink_->count(kInfo, "L1 WS connected, subscribed to MSFT"), 1u);
    auto noted = [&] { return sink_->count(kDebug, "L2 WS: command channel closed for MSFT") > 0; };
    require(co_await wait_until(noted), "closed control channel not noticed");
    co_await sleep_for(100ms);  // several read waits pass
    srv.send_binary(msgpack(status_msg(1, "still served")));
    auto status = co_await next(sub.status, "status");
    EXPECT_EQ(status, "still served");
    EXPECT_EQ(sink_->count(kDebug, "L2 WS: command channel closed for MSFT"), 1u);
    co_await stop_client(stop_tx, sub);
  });
}

// JSON pings, status notes, unknown and broken text, WebSocket pings and
// undecodable binary frames: each handled alone, the connection goes on.
TEST_F(WsClientTest, TextAndControlFrames) {
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    const std::string status_note = R"({"type":"Status","message":"feed delayed"})";
    srv.send_text(R"({"type":"Ping"})");
    srv.send_text(R"({"type":"ping"})");
    srv.send_text("not json {");
    srv.send_text(status_note);
    srv.send_text(R"(["type","Ping"])");
    srv.send_text(R"({"type":7})");
    srv.ping("hb-1");
    srv.send_binary(msgpack(json::array({1, 2})));
    srv.send_binary(msgpack({{"type", "depth_status"}, {"symbol", "A"}, {"message", "no seq"}}));
    // Frames are handled in order: once this arrives, all of the above were.
    srv.send_binary(msgpack(status_msg(1, "binary status")));
    auto status = co_await next(sub.status, "status");
    EXPECT_EQ(status, "binary status");

    auto pong_read = [&] { return srv.requests().size() >= 2; };
    require(co_await wait_until(pong_read), "no pong request");
    EXPECT_EQ(srv.requests(), (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                        R"({"action":"pong"})"}));
    EXPECT_EQ(sink_->count(kDebug, "L2 WS status message: " + status_note), 1u);
    EXPECT_EQ(sink_->count(kDebug, R"(L2 WS unknown text message: {"type":"ping"})"), 1u);
    EXPECT_EQ(sink_->count(kDebug, R"(L2 WS unknown text message: ["type","Ping"])"), 1u);
    EXPECT_EQ(sink_->count(kDebug, R"(L2 WS unknown text message: {"type":7})"), 1u);
    EXPECT_EQ(sink_->count(kDebug, "not json"), 0u);
    EXPECT_EQ(sink_->count(kDebug, "Failed to decode msgpack L2 message: "), 2u);
    auto ponged = [&] { return !srv.pongs().empty(); };
    require(co_await wait_until(ponged), "no pong frame");
    EXPECT_EQ(srv.pongs()[0], "hb-1");
    EXPECT_EQ(srv.sessions(), 1u);
    EXPECT_EQ(sink_->count(kError, ""), 0u);
    co_await stop_client(stop_tx, sub);
  });
}

// The peak resident size of this process in KiB, from now on when `reset`.
long peak_rss_kib(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A text frame of brackets nested millions deep is passed over like text
// that is no JSON: no record quotes it, the memory it takes stays near the
// frame's own size, and the connection goes on.
TEST_F(WsClientTest, DeeplyNestedTextIsPassedOverWithoutBuildingIt) {
  constexpr std::size_t kLevels = 3'000'000;
  std::string deep(kLevels, '[');
  deep.append(kLevels, ']');
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    const long before = peak_rss_kib(true);
    require(before > 0, "no peak size in /proc/self/status");
    srv.send_text(deep);
    srv.send_text(R"([[{"type":"Ping"}]])");
    srv.send_binary(msgpack(status_msg(1, "after the deep frame")));
    auto status = co_await next(sub.status, "status");
    EXPECT_EQ(status, "after the deep frame");
    // The frame passes through the server, the socket and the read buffer:
    // a few copies of 6 MB. Built as a value it would take some 250 MB more.
    const long grown = peak_rss_kib(false) - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB";
    EXPECT_EQ(sink_->count(kDebug, "L2 WS unknown text message: [[[["), 0u);
    EXPECT_EQ(sink_->count(kDebug, R"(L2 WS unknown text message: [[{"type":"Ping"}]])"), 1u);
    EXPECT_EQ(srv.sessions(), 1u);
    EXPECT_EQ(sink_->count(kError, ""), 0u);
    co_await stop_client(stop_tx, sub);
  });
}

// Sequence numbers: 0 leaves the check unarmed, 3 then 7 is a gap of 3, a
// smaller or repeated number passes; a new connection counts afresh.
TEST_F(WsClientTest, SequenceGapsAreReportedPerConnection) {
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    for (std::uint64_t seq : {0, 2, 3, 7, 5, 6, 6}) {
      srv.send_binary(msgpack(status_msg(seq, std::to_string(seq))));
      auto got = co_await next(sub.status, "status");
      EXPECT_EQ(got, std::to_string(seq));
    }
    EXPECT_EQ(sink_->count(kWarn, "seq gap"), 1u);
    EXPECT_EQ(sink_->count(kWarn, "L2 seq gap: 3 messages missed (last=3, got=7)"), 1u);

    srv.close(1001);
    co_await until_connected(sub, 2);
    auto resubscribed = [&] { return srv.sessions() == 2 && srv.requests().size() == 2; };
    require(co_await wait_until(resubscribed), "no reconnect");
    srv.send_binary(msgpack(status_msg(100, "fresh")));
    auto fresh = co_await next(sub.status, "fresh");
    EXPECT_EQ(fresh, "fresh");
    EXPECT_EQ(sink_->count(kWarn, "seq gap"), 1u);
    co_await stop_client(stop_tx, sub);
  });
}

// The shipped pause: 5 s after the server closes, the client is back with
// only its subscribe request, followed by the depth asked for while it waited.
TEST_F(WsClientTest, ReconnectsFiveSecondsAfterTheServerCloses) {
  ws_client::set_timing({});
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    require(co_await sub.control.send(ControlCommand::set_depth(10)), "control");
    auto first_depth = [&] { return srv.requests().size() == 2; };
    require(co_await wait_until(first_depth), "set_depth");

    const auto t0 = std::chrono::steady_clock::now();
    srv.close(1001);
    auto dropped = [&] { return !sub.connected->load(); };
    require(co_await wait_until(dropped), "still connected");
    require(co_await sub.control.send(ControlCommand::set_depth(30)), "control");
    auto back = [&] { return srv.requests().size() == 4; };
    require(co_await wait_until(back), "no reconnect");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9900ms);  // one pause, not two; the rest is headroom for a busy machine
    EXPECT_EQ(srv.requests(), (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                        R"({"action":"set_depth","depth":10,"symbol":"AAPL"})",
                                                        R"({"action":"subscribe","symbol":"AAPL"})",
                                                        R"({"action":"set_depth","depth":30,"symbol":"AAPL"})"}));
    EXPECT_EQ(sink_->count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
    EXPECT_EQ(sink_->count(kError, ""), 0u);
    // Shutdown ends a reconnect wait at once.
    srv.close(1001);
    require(co_await wait_until(dropped), "still connected");
    const auto t1 = std::chrono::steady_clock::now();
    stop_tx.send(true);
    auto clear = co_await sub.depth.receive();  // left by the second connection
    require(clear.has_value(), "no clear");
    EXPECT_EQ(clear->operation, DepthOperation::Clear);
    auto end = co_await sub.depth.receive();
    EXPECT_FALSE(end.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 4s);  // well inside the 5 s pause
  });
}

// A server that stops answering (frozen, its machine gone) sends no close: the client's pings go
// unanswered and the connection ends as lost once the silence has lasted its limit; a quiet server
// that answers them keeps its connection however long it says nothing.
TEST_F(WsClientTest, AServerThatStopsAnsweringIsLeftAndAQuietOneKept) {
  ws_client::set_timing({20ms, 200ms, 600ms});
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    co_await sleep_for(2s);
    EXPECT_TRUE(sub.connected->load()) << "a quiet server was left";
    EXPECT_EQ(srv.sessions(), 1u);

    srv.freeze();
    require(co_await wait_until([&] { return !sub.connected->load(); }), "still connected");
    srv.thaw();
    co_await until_connected(sub, 2);
    // The client is up once the server's handshake answer is out, which can be before the server counts it.
    require(co_await wait_until([&] { return srv.sessions() >= 2; }), "no second session");
    EXPECT_EQ(srv.sessions(), 2u);
    EXPECT_EQ(sink_->count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
    co_await stop_client(stop_tx, sub);
  });
}

// A server that keeps a few bytes coming and never a whole message is not a live feed: the
// connection is lost once the silence limit has passed without a whole frame, said so, and made
// again, and the new connection's messages come.
TEST_F(WsClientTest, AServerTricklingBytesWithoutAWholeMessageIsLeft) {
  ws_client::set_timing({20ms, 200ms, 600ms});
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    // Three bytes every 50 ms: a 64 KiB message would take minutes.
    srv.send_trickle(std::vector<std::uint8_t>(64 * 1024, 7), 50ms);
    require(co_await wait_until([&] { return !sub.connected->load(); }), "a trickle kept the feed connected");
    EXPECT_EQ(sink_->count(kError, "L2 WS error: "), 1u);
    co_await until_connected(sub, 2);
    EXPECT_EQ(sink_->count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
    srv.send_binary(msgpack(status_msg(1, "fresh")));
    auto fresh = co_await next(sub.status, "the new connection's message");
    EXPECT_EQ(fresh, "fresh");
    co_await stop_client(stop_tx, sub);
  });
}

json one_bid_snapshot(std::uint64_t seq, double price) {
  return {{"seq", seq},
          {"type", "snapshot"},
          {"symbol", "AAPL"},
          {"bids", json::array({json::array({0, "bid", price, 10, "A"})})},
          {"asks", json::array()}};
}

// How the server ends a connection decides whether it is an error; either way
// the client reconnects and subscribes again, and the rows of the new
// connection follow one Clear, so the old connection's rows leave the book.
TEST_F(WsClientTest, ServerEndingTheConnection) {
  struct Case {
    std::string what;
    bool reset;
    std::size_t errors;
  };
  for (const Case& c : {Case{"close frame", false, 0}, Case{"connection reset", true, 1}}) {
    SCOPED_TRACE(c.what);
    sink_->clear();
    run([&]() -> asio::awaitable<void> {
      peers::MdWsServer srv;
      auto [stop_tx, stop_rx] = rt::watch<bool>(false);
      auto sub = co_await connect_aapl(srv, stop_rx);
      srv.send_binary(msgpack(one_bid_snapshot(1, 100.0)));
      auto first = co_await next(sub.depth, "first snapshot");
      EXPECT_EQ(first, row("A", 100.0, 10, 0, DepthSide::Bid, DepthOperation::Insert));
      if (c.reset) {
        srv.reset();
      } else {
        srv.close(1000);
      }
      co_await until_connected(sub, 2);
      auto back = [&] { return srv.sessions() == 2 && srv.requests().size() == 2; };
      require(co_await wait_until(back), "no reconnect");
      EXPECT_EQ(sink_->count(kError, "L2 WS error: "), c.errors);
      EXPECT_EQ(sink_->count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
      srv.send_binary(msgpack(status_msg(1, "second")));
      auto second = co_await next(sub.status, "second connection");
      EXPECT_EQ(second, "second");
      srv.send_binary(msgpack(one_bid_snapshot(2, 99.0)));
      auto clear = co_await next(sub.depth, "clear");
      EXPECT_EQ(clear.operation, DepthOperation::Clear);
      auto fresh = co_await next(sub.depth, "second snapshot");
      EXPECT_EQ(fresh, row("A", 99.0, 10, 0, DepthSide::Bid, DepthOperation::Insert));
      co_await stop_client(stop_tx, sub);
    });
    ctx_.restart();
  }
}

// What a connection attempt can fail on: each logged with the configured URL
// (never the key) and retried.
TEST_F(WsClientTest, ConnectFailuresAreLoggedAndRetried) {
  static const peers::Pki stranger = peers::make_pki({"localhost"}, {"127.0.0.1"});
  static const peers::Pki other_name = peers::make_pki({"md.example"}, {});
  ws_client::set_extra_trust_anchors({pki().ca_pem, other_name.ca_pem});
  struct Case {
    std::string what;
    const peers::Pki* tls;
    unsigned refuse;
    std::string url;  // empty: the server's, with "/feed"
    std::string error;
  };
  const std::vector<Case> cases{
      {"connection refused", nullptr, 0, "closed", "Connection refused"},
      {"bad scheme", nullptr, 0, "http://127.0.0.1:1/feed", "WebSocket URL must start with ws:// or wss://"},
      {"upgrade refused", nullptr, 403, "", "declined"},
      {"untrusted certificate", &stranger, 0, "", "TLS handshake failed: certificate verify failed"},
      {"certificate for another name", &other_name, 0, "", "TLS handshake failed: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_->clear();
    run([&]() -> asio::awaitable<void> {
      peers::MdWsServer::Options opt;
      opt.tls = c.tls;
      opt.refuse_status = c.refuse;
      peers::MdWsServer srv(opt);
      std::string url = c.url.empty() ? srv.url("/feed") : c.url;
      if (c.url == "closed") {
        asio::ip::tcp::acceptor probe(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
        url = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/feed";
      }
      auto [stop_tx, stop_rx] = rt::watch<bool>(false);
        auto starting = ws_client::subscribe(url, "AAPL", kKey, false, false, stop_rx);
      auto sub = co_await std::move(starting);
      // The "disconnected" line follows each failure's own line.
      auto twice = [&] { return sink_->count(kInfo, "L2 WS disconnected for AAPL") >= 2; };
      require(co_await wait_until(twice), "not retried");
      EXPECT_GE(sink_->count(kWarn, "L2 WS connect failed (" + url + "): "), 2u);
      EXPECT_GE(sink_->count(kWarn, c.error), 2u);
      EXPECT_GE(sink_->count(kInfo, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 2u);
      EXPECT_FALSE(sub.connected->load());
      EXPECT_EQ(srv.sessions(), 0u);
      if (c.refuse) {
        EXPECT_EQ(srv.targets()[0], "/feed?api_key=secret-key");
      }
      stop_tx.send(true);
      auto end = co_await sub.depth.receive();
      EXPECT_FALSE(end.has_value());
    });
    ctx_.restart();
  }
}

// A host name is sent as SNI and checked against the certificate's names.
TEST_F(WsClientTest, HostNameIsSentAndVerified) {
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer::Options opt;
    opt.tls = &pki();
    peers::MdWsServer srv(opt);
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = "wss://localhost:" + std::to_string(srv.port()) + "/feed";
    auto starting = ws_client::subscribe(url, "AAPL", kKey, false, false, stop_rx);
    auto sub = co_await std::move(starting);
    co_await until_connected(sub);
    EXPECT_EQ(srv.server_names(), std::vector<std::string>{"localhost"});
    stop_tx.send(true);
    auto end = co_await sub.depth.receive();
    EXPECT_FALSE(end.has_value());
  });
}

// Shutdown before the first attempt, and any change of the shutdown value
// while a server accepts the connection but never answers the upgrade.
TEST_F(WsClientTest, ShutdownBeforeAndDuringConnect) {
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(true);
    auto starting = ws_client::subscribe(srv.url(), "AAPL", kKey, false, false, stop_rx);
    auto sub = co_await std::move(starting);
    auto end = co_await sub.depth.receive();
    EXPECT_FALSE(end.has_value());
    auto luld_end = co_await sub.luld.receive();
    EXPECT_FALSE(luld_end.has_value());
    const bool sent = co_await sub.control.send(ControlCommand::set_depth(1));
    EXPECT_FALSE(sent);
    EXPECT_EQ(sink_->count(kInfo, "L2 WS task: shutdown before connect for AAPL"), 1u);
    EXPECT_TRUE(srv.targets().empty());
  });
  ctx_.restart();

  enum class Change { True, False, SenderGone };
  for (Change change : {Change::True, Change::False, Change::SenderGone}) {
    SCOPED_TRACE(static_cast<int>(change));
    sink_->clear();
    run([&]() -> asio::awaitable<void> {
      asio::ip::tcp::acceptor silent(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
      const auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/feed";
      auto [stop_tx, stop_rx] = rt::watch<bool>(false);
      auto stop = std::make_unique<rt::WatchSender<bool>>(std::move(stop_tx));
        auto starting = ws_client::subscribe(url, "AAPL", kKey, false, false, stop_rx);
      auto sub = co_await std::move(starting);
      // Once the connection is taken, the client waits inside its attempt.
      auto held = co_await silent.async_accept(asio::use_awaitable);
      const auto t0 = std::chrono::steady_clock::now();
      if (change == Change::SenderGone) {
        stop.reset();
      } else {
        stop->send(change == Change::True);
      }
      auto end = co_await sub.depth.receive();
      EXPECT_FALSE(end.has_value());
      // The silent server never ends the attempt: only the shutdown can.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, kxtest::kPatience / 2);
      EXPECT_EQ(sink_->count(kInfo, "L2 WS task: shutdown during connect for AAPL"), 1u);
      EXPECT_EQ(sink_->count(kWarn, ""), 0u);
    });
    ctx_.restart();
  }
}

// With the depth receiver gone (depth switched off) the other kinds keep
// flowing on the same connection; once no receiver is left the client closes
// and ends for good.
TEST_F(WsClientTest, GoneReceivers) {
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto starting = ws_client::subscribe(srv.url(), "AAPL", kKey, true, false, stop_rx);
    auto sub = co_await std::move(starting);
    co_await until_connected(sub);
    { auto gone = std::move(sub.depth); }
    { auto gone = std::move(sub.luld); }
    srv.send_binary(msgpack(depth_msg(1, 0)));
    srv.send_binary(msgpack(
        {{"seq", 2}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 1.0}, {"limit_down", 0.5}}));
    srv.send_binary(msgpack(trade_msg(3, "t")));
    auto trade = co_await next(sub.trades, "trade");
    EXPECT_EQ(trade.time, "t");
    EXPECT_TRUE(sub.connected->load());
    EXPECT_EQ(sink_->count(kDebug, "Receiver dropped"), 0u);

    {
      auto a = std::move(sub.trades);
      auto b = std::move(sub.rt_volume);
      auto c = std::move(sub.contract_details);
      auto d = std::move(sub.status);
    }
    srv.send_binary(msgpack(depth_msg(4, 1)));
    auto closed = [&] { return !srv.client_closes().empty(); };
    require(co_await wait_until(closed), "no close frame");
    EXPECT_EQ(srv.client_closes()[0].code, 0u);
    EXPECT_EQ(sink_->count(kDebug, "Receiver dropped, closing WS"), 1u);
    auto ended = [&] { return sub.control.is_closed(); };
    require(co_await wait_until(ended), "task still running");
    co_await sleep_for(400ms);  // two reconnect pauses
    EXPECT_EQ(srv.sessions(), 1u);
    EXPECT_EQ(sink_->count(kInfo, "disconnected"), 0u);
  });
}

// The answer to a WebSocket upgrade request of key `key` (RFC 6455, 4.2.2).
std::string accept_of(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return {reinterpret_cast<char*>(out), static_cast<std::size_t>(n)};
}

// Reads an upgrade request from `sock` and answers it, followed by `extra` in the same write.
bool upgrade_by_hand(asio::ip::tcp::socket& sock, const std::string& extra = {}) {
  boost::system::error_code ec;
  asio::streambuf req;
  const std::size_t head = asio::read_until(sock, req, "\r\n\r\n", ec);
  if (ec) return false;
  const std::string text(asio::buffers_begin(req.data()), asio::buffers_begin(req.data()) + static_cast<long>(head));
  const auto at = text.find("Sec-WebSocket-Key: ");
  const std::string key = text.substr(at + 19, text.find("\r\n", at) - at - 19);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept_of(key) + "\r\n\r\n" + extra;
  asio::write(sock, asio::buffer(reply), ec);
  return !ec;
}

// A server that answers the upgrade and sends its first frames in the same write, then a frame no
// server may send (masked); it takes one more connection and keeps it until the test ends.
class RawUpgradeServer {
 public:
  explicit RawUpgradeServer(std::vector<std::uint8_t> frames, std::vector<std::uint8_t> broken)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, frames = std::move(frames), broken = std::move(broken)] {
      boost::system::error_code ec;
      for (int n = 0; n < 2 && !ec; ++n) {
        auto& sock = socks_[static_cast<std::size_t>(n)];
        acceptor_.accept(sock, ec);
        if (ec || !upgrade_by_hand(sock, n == 0 ? std::string(frames.begin(), frames.end()) : std::string())) break;
        ++upgraded;
        if (n == 0) {
          while (!send_broken.load()) std::this_thread::sleep_for(5ms);
          asio::write(sock, asio::buffer(broken), ec);
        }
      }
    });
  }
  ~RawUpgradeServer() {
    send_broken = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : socks_) s.close(ignored);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  std::atomic<bool> send_broken{false};
  std::atomic<int> upgraded{0};

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::array<asio::ip::tcp::socket, 2> socks_{asio::ip::tcp::socket(ioc_), asio::ip::tcp::socket(ioc_)};
  std::thread thread_;
};

// A server frame (unmasked unless `masked`) of one binary message.
std::vector<std::uint8_t> binary_frame(const std::vector<std::uint8_t>& payload, bool masked = false) {
  std::vector<std::uint8_t> f{0x82, static_cast<std::uint8_t>((masked ? 0x80 : 0) | 126),
                              static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  if (masked) f.insert(f.end(), {0, 0, 0, 0});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Frames that come in the same read as the end of the upgrade answer are the client's first
// messages, none lost to the upgrade; a frame no server may send ends the connection with an error,
// and the client connects again.
TEST_F(WsClientTest, FramesBehindTheUpgradeAnswerAndAFrameNoServerSends) {
  auto first = binary_frame(msgpack(status_msg(1, "right behind the upgrade")));
  const auto second = binary_frame(msgpack(depth_msg(2, 4)));
  first.insert(first.end(), second.begin(), second.end());
  RawUpgradeServer srv(first, binary_frame(msgpack(status_msg(3, "masked")), true));
  run([&]() -> asio::awaitable<void> {
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto starting = ws_client::subscribe(srv.url(), "AAPL", kKey, false, false, stop_rx);
    auto sub = co_await std::move(starting);
    auto status = co_await next(sub.status, "status");
    EXPECT_EQ(status, "right behind the upgrade");
    auto depth = co_await next(sub.depth, "depth");
    EXPECT_EQ(depth.position, 4);
    srv.send_broken = true;
    auto again = [&] { return srv.upgraded.load() == 2; };
    require(co_await wait_until(again), "no second connection");
    EXPECT_EQ(sink_->count(kError, "L2 WS error: masked frame from the server"), 1u);
    EXPECT_FALSE(sub.status.try_receive().has_value());  // the masked frame's status never came
    co_await stop_client(stop_tx, sub);
  });
}

// A consumer that stops reading holds the client back; nothing is lost and
// the order stays.
TEST_F(WsClientTest, SlowConsumerLosesNothing) {
  constexpr int kRows = 3000;
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    for (int i = 0; i < kRows; ++i) srv.send_binary(msgpack(depth_msg(static_cast<std::uint64_t>(i + 1), i)));
    co_await sleep_for(300ms);
    for (int i = 0; i < kRows; ++i) {
      auto r = co_await next(sub.depth, "depth row");
      require(r.position == i, "row " + std::to_string(r.position) + " where " + std::to_string(i) + " was due");
    }
    EXPECT_EQ(srv.sessions(), 1u);
    EXPECT_EQ(sink_->count(kWarn, "seq gap"), 0u);
    stop_tx.send(true);
  });
}

// A server that closes behind a flood the consumer has not read yet: every row of the old
// connection comes, in order, before the Clear that opens the next one.
TEST_F(WsClientTest, AClosedConnectionsBacklogComesWholeBeforeTheNextConnectionsClear) {
  constexpr int kRows = 6000;  // several hand-overs of the reader, more than the depth channel holds
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    std::string wire;
    for (int i = 0; i < kRows; ++i)
      wire += peers::MdWsServer::binary_frame(msgpack(depth_msg(static_cast<std::uint64_t>(i + 1), i)));
    srv.send_wire(std::move(wire));
    srv.close(1000);
    for (int i = 0; i < kRows; ++i) {
      auto r = co_await next(sub.depth, "depth row");
      require(r.operation == DepthOperation::Insert && r.position == i,
              "row " + std::to_string(r.position) + " where " + std::to_string(i) + " was due");
    }
    auto clear = co_await next(sub.depth, "clear");
    EXPECT_EQ(clear.operation, DepthOperation::Clear);
    co_await until_connected(sub, 2);
    require(co_await wait_until([&] { return srv.sessions() == 2; }), "no second session");
    srv.send_binary(msgpack(one_bid_snapshot(1, 99.0)));
    auto fresh = co_await next(sub.depth, "second connection's row");
    EXPECT_EQ(fresh, row("A", 99.0, 10, 0, DepthSide::Bid, DepthOperation::Insert));
    co_await stop_client(stop_tx, sub);
  });
}

// Depth rows as the server sends them, positions 0 on and sequence numbers 1 on. One message is
// encoded and its two numbers are written in place (both as 32-bit integers), so that a burst of
// 200,000 costs little more than copying.
class DepthRows {
 public:
  DepthRows() : payload_(msgpack(depth_msg(0xffffffffu, 0x7fffffff))) {
    const auto at = [&](std::uint8_t second) {
      const std::uint8_t mark[] = {0xce, second, 0xff, 0xff, 0xff};
      const auto it = std::search(payload_.begin(), payload_.end(), std::begin(mark), std::end(mark));
      EXPECT_NE(it, payload_.end());
      return static_cast<std::size_t>(it - payload_.begin()) + 1;
    };
    seq_at_ = at(0xff);
    position_at_ = at(0x7f);
  }
  std::vector<std::uint8_t> message(int i) const {
    auto m = payload_;
    put(m, seq_at_, static_cast<std::uint32_t>(i) + 1);
    put(m, position_at_, static_cast<std::uint32_t>(i));
    return m;
  }
  // Rows [0, n) framed, in writes of `per_write` rows.
  std::vector<std::string> writes(int n, int per_write) const {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      if (i % per_write == 0) out.emplace_back();
      out.back() += peers::MdWsServer::binary_frame(message(i));
    }
    return out;
  }

 private:
  static void put(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) m[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  }
  std::vector<std::uint8_t> payload_;
  std::size_t seq_at_ = 0, position_at_ = 0;
};

// How a consumer takes rows: one with a wait and then up to 4,096 at once; or in bulk once 64
// wait, or at a tick, as the application's depth task does.
enum class Taking { OneThenMany, Backlog };

// The next rows as `how` takes them; none at a tick with nothing waiting, or once the channel ended.
asio::awaitable<std::vector<DepthUpdate>> take_rows(rt::AsyncReceiver<DepthUpdate>& rx, Taking how) {
  std::vector<DepthUpdate> rows;
  if (how == Taking::OneThenMany) {
    auto first = co_await rx.receive();
    if (!first) co_return rows;
    rows.push_back(std::move(*first));
  } else {
    rt::Deadline tick(co_await asio::this_coro::executor, rt::Deadline::clock::now() + 100ms);
    auto waiting = rx.backlog(64);
    co_await rt::select(waiting, tick);
  }
  (void)rx.try_receive_many(rows, 4096);
  co_return rows;
}

// A burst of 200,000 rows in writes of `per_write`, and how its consumer takes them.
struct Burst {
  int per_write;
  Taking taking;
};

class WsClientBurstTest : public WsClientTest, public ::testing::WithParamInterface<Burst> {};

INSTANTIATE_TEST_SUITE_P(Bursts, WsClientBurstTest,
                         ::testing::Values(Burst{10'000, Taking::OneThenMany}, Burst{40'000, Taking::OneThenMany},
                                           Burst{10'000, Taking::Backlog}, Burst{40'000, Taking::Backlog}),
                         [](const ::testing::TestParamInfo<Burst>& p) {
                           return std::to_string(200'000 / p.param.per_write) + "_writes_" +
                                  (p.param.taking == Taking::OneThenMany ? "one_then_many" : "backlog");
                         });

// A burst far beyond the room of the channels, in a few large writes, comes whole and in order on
// its one connection however the consumer takes rows, also when the consumer stalls for longer than
// the silence limit while the server still has bytes to send: the client's own pause behind a full
// channel is not the server's silence.
TEST_P(WsClientBurstTest, ComesWholeAndInOrderOnItsConnection) {
  constexpr int kRows = 200'000;
  constexpr auto kSilence = 400ms;
  ws_client::set_timing({20ms, 200ms, kSilence});
  auto writes = DepthRows().writes(kRows, GetParam().per_write);
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    for (auto& w : writes) srv.send_wire(std::move(w));
    int due = 0;
    bool stalled = false;
    while (due < kRows) {
      auto got = co_await take_rows(sub.depth, GetParam().taking);
      require(!got.empty() || !sub.depth.closed(), "the depth channel ended");
      for (const auto& r : got) {
        require(r.operation == DepthOperation::Insert && r.position == due,
                "row " + std::to_string(r.position) + " where " + std::to_string(due) + " was due");
        ++due;
      }
      if (!stalled && due > 0) {
        stalled = true;
        co_await sleep_for(3 * kSilence);
      }
    }
    EXPECT_EQ(srv.sessions(), 1u);
    EXPECT_EQ(sink_->count(kError, ""), 0u);
    EXPECT_EQ(sink_->count(kWarn, ""), 0u);
    co_await stop_client(stop_tx, sub);
  });
}

// A shutdown while rows wait for room behind a consumer that takes none: the connection is closed
// at once, and nothing is sent after it: the consumer finds at most what the depth channel held,
// then the end.
TEST_F(WsClientTest, AShutdownBehindAStalledConsumerClosesTheConnectionAndSendsNothingMore) {
  const DepthRows rows;
  auto writes = rows.writes(20'000, 20'000);
  run([&]() -> asio::awaitable<void> {
    peers::MdWsServer srv;
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await connect_aapl(srv, stop_rx);
    srv.send_wire(std::move(writes[0]));
    // A full depth channel: the decode task waits for room, the read task behind it.
    const auto full = sub.depth.backlog(depthscope::kDepthCapacity);
    require(co_await wait_until([&] { return full.ready(); }), "the depth channel never filled");
    stop_tx.send(true);
    require(co_await wait_until([&] { return srv.open_sessions() == 0; }), "the connection stayed open");
    EXPECT_EQ(srv.client_closes().size(), 1u);
    std::size_t after = 0;
    while (auto r = co_await sub.depth.receive()) {
      EXPECT_EQ(r->position, static_cast<std::int32_t>(after));
      ++after;
    }
    EXPECT_EQ(after, depthscope::kDepthCapacity);
    EXPECT_FALSE(sub.connected->load());
    EXPECT_EQ(sink_->count(kInfo, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "disconnected"), 0u);
  });
}

// A frame as a server writes it: the first byte (FIN, opcode) as given, the length in its shortest form.
std::string server_frame(std::uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f += payload;
  return f;
}

std::string bytes_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Frames of every kind and length form, a message in fragments with a ping between them, cut at
// every byte: each is read as it was written. A marker message and the frames up to the cut go in
// one write, the rest once the marker has come, so the client holds the cut frame in between.
TEST_F(WsClientTest, FramesCutAtEveryByteAreReadAsWritten) {
  asio::ip::tcp::acceptor acceptor(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  run([&]() -> asio::awaitable<void> {
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto starting = ws_client::subscribe(url, "AAPL", kKey, false, false, stop_rx);
    auto sub = co_await std::move(starting);
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    peer.set_option(asio::ip::tcp::no_delay(true));
    require(upgrade_by_hand(peer), "no upgrade");  // the client's side runs on the other thread
    co_await until_connected(sub);
    std::uint64_t seq = 0;
    // A new marker and `body` up to `cut` in one write; the marker's text.
    const auto round = [&](const std::string& body, std::size_t cut) {
      const std::string marker = "cut at " + std::to_string(cut);
      const std::string first = server_frame(0x82, bytes_of(msgpack(status_msg(++seq, marker)))) + body.substr(0, cut);
      asio::write(peer, asio::buffer(first));
      return marker;
    };
    // Kinds and the 7- and 16-bit length forms, every cut.
    for (std::size_t cut = 1;; ++cut) {
      const std::string wide(300, 'w');
      const std::string fragmented = bytes_of(msgpack(status_msg(seq + 4, "in fragments " + std::string(200, 'f'))));
      const std::string body = server_frame(0x82, bytes_of(msgpack(depth_msg(seq + 2, static_cast<int>(cut))))) +
                               server_frame(0x81, R"({"type":"Status"})") + server_frame(0x89, "p") +
                               server_frame(0x82, bytes_of(msgpack(status_msg(seq + 3, wide)))) +
                               server_frame(0x02, fragmented.substr(0, 100)) + server_frame(0x89, "q") +
                               server_frame(0x80, fragmented.substr(100));
      if (cut >= body.size()) break;
      const std::string marker = round(body, cut);
      auto got_marker = co_await next(sub.status, "marker");
      require(got_marker == marker, got_marker + " where " + marker + " was due");
      asio::write(peer, asio::buffer(body.substr(cut)));
      seq += 3;
      auto depth = co_await next(sub.depth, "depth");
      require(depth.position == static_cast<std::int32_t>(cut), "a wrong row at cut " + std::to_string(cut));
      auto w = co_await next(sub.status, "16-bit frame");
      require(w == wide, "a wrong 16-bit frame at cut " + std::to_string(cut));
      auto f = co_await next(sub.status, "fragments");
      require(f == "in fragments " + std::string(200, 'f'), "a wrong message in fragments at cut " + std::to_string(cut));
    }
    // The 64-bit length form, cut in and around its header and its last bytes.
    const std::string big(70'000, 'b');
    for (std::size_t cut : {1, 2, 3, 5, 9, 10, 11, 12, 40, 35'000, 70'000, 70'009, 70'010, 70'011, 70'020}) {
      const std::string body = server_frame(0x82, bytes_of(msgpack(status_msg(seq + 2, big))));
      require(cut < body.size(), "a cut past the frame");
      const std::string marker = round(body, cut);
      auto got_marker = co_await next(sub.status, "marker");
      require(got_marker == marker, got_marker + " where " + marker + " was due");
      asio::write(peer, asio::buffer(body.substr(cut)));
      ++seq;
      auto b = co_await next(sub.status, "64-bit frame");
      require(b == big, "a wrong 64-bit frame at cut " + std::to_string(cut));
    }
    EXPECT_EQ(sink_->count(kError, ""), 0u);
    EXPECT_EQ(sink_->count(kWarn, ""), 0u);
    EXPECT_EQ(sink_->count(kDebug, "Failed to decode"), 0u);
    EXPECT_EQ(sink_->count(kInfo, "disconnected"), 0u);
    stop_tx.send(true);
    auto end = co_await sub.status.receive();
    EXPECT_FALSE(end.has_value());
  });
}

// The fake server answers a client's pings between two frames, never inside one, however much it
// is writing beneath the WebSocket layer: its answers and its messages leave through one queue.
TEST(FakeWsServer, AnswersPingsBetweenFramesNeverInsideOne) {
  constexpr int kRows = 100'000;
  constexpr int kPings = 200;
  const DepthRows rows;
  peers::MdWsServer srv;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(sock, asio::buffer(upgrade));
  asio::streambuf answer;
  const std::size_t head = asio::read_until(sock, answer, "\r\n\r\n");
  ASSERT_EQ(std::string(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + 12), "HTTP/1.1 101");
  answer.consume(head);
  ASSERT_EQ(answer.size(), 0u);
  for (auto& w : rows.writes(kRows, 10'000)) srv.send_wire(std::move(w));

  using depthscope::ws_client::WsEvent;
  depthscope::ws_client::WsFrameReader reader;
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 16 * 1024> chunk;
  int messages = 0, pings = 0, pongs = 0;
  while (messages < kRows || pongs < pings) {
    if (pings < kPings) {  // a masked ping, its number as the payload, after every read
      const std::string n = std::to_string(pings++);
      std::string ping{static_cast<char>(0x89), static_cast<char>(0x80 | n.size()), 0, 0, 0, 0};
      asio::write(sock, asio::buffer(ping + n));  // a zero mask leaves the payload as it is
    }
    pollfd arrived{sock.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(kxtest::kPatience.count() * 1000)), 1) << "the server went silent";
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(sock.read_some(asio::buffer(chunk))));
    std::size_t taken = 0;
    for (;;) {
      std::size_t used = 0;
      const auto ev = reader.next(std::span(bytes).subspan(taken), used);
      taken += used;
      if (!ev) break;
      ASSERT_NE(ev->kind, WsEvent::Kind::Error) << ev->error << " after " << messages << " messages";
      if (ev->kind == WsEvent::Kind::Pong) {
        ASSERT_EQ(std::string(ev->payload.begin(), ev->payload.end()), std::to_string(pongs++));
        continue;
      }
      ASSERT_EQ(ev->kind, WsEvent::Kind::Binary);
      ASSERT_TRUE(std::ranges::equal(ev->payload, rows.message(messages))) << "message " << messages;
      ++messages;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(taken));
  }
  EXPECT_EQ(pongs, kPings);
}

}  // namespace
