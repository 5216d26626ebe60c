// The QUIC market-data client against the fake server on loopback.
#include "support.hpp"
#include "udp_relay.hpp"
#include "runtime/timer.hpp"

#include "depthscope/book.hpp"
#include "depthscope/luld.hpp"
#include "quic/quic.hpp"
#include "runtime/watch.hpp"
#include "support/patience.hpp"

#include <set>

namespace {

using namespace mdtest;
using depthscope::ControlCommand;
using depthscope::DepthOperation;
using depthscope::DepthSide;
using depthscope::DepthUpdate;
using depthscope::TradeUpdate;
using nlohmann::json;
namespace quic_client = depthscope::quic_client;

using QuicClientTest = MdFixture;

TEST_F(QuicClientTest, SubscribesAndDeliversEveryMessageKind) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "secret-key", true, false, stop_rx);
    require(co_await wait_until([&] { return srv->lines().size() >= 3 && sub.connected->load(); }),
            "subscription");
    const auto lines = srv->lines();
    EXPECT_EQ(lines[0], R"({"action":"auth","api_key":"secret-key"})");
    EXPECT_EQ(lines[1], R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(lines[2], R"({"action":"subscribe_luld","symbol":"AAPL"})");
    EXPECT_EQ(sink_->count(kInfo, "L2 QUIC: connected to 127.0.0.1:"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "L2 QUIC: authenticated and subscribed to AAPL (with LULD)"), 1u);

    // A datagram and then each kind on its own framed stream; symbols are
    // not compared with ours.
    require(srv->send_datagram(msgpack({{"seq", 1},
                                        {"type", "depth"},
                                        {"symbol", "AAPL"},
                                        {"position", 3},
                                        {"operation", 2},
                                        {"side", "bid"},
                                        {"price", 101.25},
                                        {"size", 300},
                                        {"exchange", "NSDQ"}})),
            "datagram");
    {
      auto awaited = co_await next(sub.depth, "depth");
      EXPECT_EQ(awaited,
                row("NSDQ", 101.25, 300, 3, DepthSide::Bid, DepthOperation::Delete));
    }

    const auto msg1 = msgpack({{"seq", 2},
                                      {"type", "trade"},
                                      {"symbol", "MSFT"},
                                      {"time", "09:30:01"},
                                      {"price", 10.5},
                                      {"size", 7}});
    co_await frame(*srv, msg1);
    {
      auto awaited = co_await next(sub.trades, "trades");
      EXPECT_EQ(awaited, (TradeUpdate{"09:30:01", 10.5, 7, ""}));
    }

    const auto msg2 = msgpack(
        {{"seq", 3}, {"type", "rt_volume"}, {"symbol", "AAPL"}, {"total_volume", 1e6}, {"vwap", 100.5}});
    co_await frame(*srv, msg2);
    {
      auto awaited = co_await next(sub.rt_volume, "rt_volume");
      EXPECT_EQ(awaited, (depthscope::RtVolumeUpdate{1e6, 100.5}));
    }

    const auto msg3 = msgpack({{"seq", 4},
                                      {"type", "contract_info"},
                                      {"symbol", "AAPL"},
                                      {"long_name", "Apple Inc"},
                                      {"industry", "Technology"},
                                      {"category", "Computers"}});
    co_await frame(*srv, msg3);
    auto details = co_await next(sub.contract_details, "contract details");
    require(details.has_value(), "details");
    EXPECT_EQ(std::get<0>(*details), "Apple Inc");
    EXPECT_EQ(std::get<2>(*details), "Computers");

    const auto limited = msgpack(status_msg(5, "Depth limited to 10 rows"));
    co_await frame(*srv, limited);
    {
      auto awaited = co_await next(sub.status, "status");
      EXPECT_EQ(awaited, "Depth limited to 10 rows");
    }

    const auto msg4 = msgpack({{"seq", 6},
                                      {"type", "luld"},
                                      {"symbol", "AAPL"},
                                      {"limit_up", 110.0},
                                      {"limit_down", 90.0},
                                      {"indicator", nullptr}});
    co_await frame(*srv, msg4);
    {
      auto awaited = co_await next(sub.luld, "luld");
      EXPECT_EQ(awaited, (depthscope::LuldUpdate{110.0, 90.0}));
    }

    // Bids first, each entry's own side text deciding its side.
    const auto msg5 = msgpack(
        {{"seq", 7},
         {"type", "snapshot"},
         {"symbol", "AAPL"},
         {"bids", json::array({json::array({0, "bid", 100.0, 10, "A"}), json::array({1, "ask", 99.0, 20}),
                               json::array({2, "bid", 98.0, 30, "C"})})},
         {"asks", json::array({{{"position", 0}, {"side", "ask"}, {"price", 101.0}, {"size", 5}},
                               {{"position", 1}, {"side", "ask"}, {"price", 102.0}, {"size", 6}}})}});
    co_await frame(*srv, msg5);
    const std::vector<DepthUpdate> want{
        row("A", 100.0, 10, 0, DepthSide::Bid, DepthOperation::Insert),
        row("", 99.0, 20, 1, DepthSide::Ask, DepthOperation::Insert),
        row("C", 98.0, 30, 2, DepthSide::Bid, DepthOperation::Insert),
        row("", 101.0, 5, 0, DepthSide::Ask, DepthOperation::Insert),
        row("", 102.0, 6, 1, DepthSide::Ask, DepthOperation::Insert)};
    for (const auto& w : want) {
      auto awaited = co_await next(sub.depth, "snapshot row");
      EXPECT_EQ(awaited, w);
    }

    // A depth change goes out with its keys in a fixed order.
    require(co_await sub.control.send(ControlCommand::set_depth(15)), "control");
    require(co_await wait_until([&] { return srv->lines().size() >= 4; }), "set_depth line");
    EXPECT_EQ(srv->lines()[3], R"({"action":"set_depth","symbol":"AAPL","depth":15})");
    EXPECT_EQ(sink_->count(kDebug, "L2 QUIC: sent set_depth 15 for AAPL"), 1u);
    EXPECT_EQ(sink_->count(kWarn, "seq gap"), 0u);

    // Shutdown: the server sees code 0 and "shutdown", every channel ends.
    auto session = srv->session();
    stop_tx.send(true);
    {
      auto awaited = co_await sub.depth.receive();
      EXPECT_FALSE(awaited.has_value());
    }
    {
      auto awaited = co_await sub.trades.receive();
      EXPECT_FALSE(awaited.has_value());
    }
    EXPECT_FALSE(sub.connected->load());
    {
      auto awaited = co_await sub.control.send(ControlCommand::set_depth(5));
      EXPECT_FALSE(awaited);
    }
    require(co_await wait_until([&] { return session->is_closed(); }), "server saw no close");
    EXPECT_EQ(session->close_info()->code, 0u);
    EXPECT_EQ(session->close_info()->reason, "shutdown");
    EXPECT_EQ(sink_->count(kInfo, "L2 QUIC: shutdown signal for AAPL"), 1u);
    for (const auto& l : sink_->lines()) {
      EXPECT_EQ(l.text.find("secret-key"), std::string::npos) << l.text;
      EXPECT_EQ(l.target.rfind("depthscope::", 0), 0u) << l.target;
    }
  });
}

// Level 1 without a key; the control sender dropped at once, as the
// application does for Level 1: the client notes it and keeps serving.
TEST_F(QuicClientTest, LevelOneWithoutKeyOutlivesItsControlChannel) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "MSFT", std::nullopt, false, true, stop_rx);
    { auto drop = std::move(sub.control); }
    require(co_await wait_until([&] { return sub.connected->load() && srv->lines().size() >= 2; }),
            "subscription");
    const auto lines = srv->lines();
    require(lines.size() == 2, "two request lines");
    EXPECT_EQ(lines[0], R"({"action":"auth","api_key":""})");
    EXPECT_EQ(lines[1], R"({"action":"subscribe_l1","symbol":"MSFT"})");
    EXPECT_EQ(sink_->count(kInfo, "L1 QUIC: authenticated and subscribed to MSFT"), 1u);
    auto cond1 = [&] { return sink_->count(kDebug, "command channel closed for MSFT") == 1; };
    require(co_await wait_until(cond1),
            "closed control channel not noticed");
    datagram(*srv, msgpack(status_msg(1, "still served")));
    {
      auto awaited = co_await next(sub.status, "status");
      EXPECT_EQ(awaited, "still served");
    }
    co_await sleep_for(50ms);
    EXPECT_EQ(sink_->count(kDebug, "command channel closed"), 1u);
    stop_tx.send(true);
    {
      auto awaited = co_await sub.status.receive();
      EXPECT_FALSE(awaited.has_value());
    }
  });
}

// What a connection attempt can fail on, each logged and retried.
TEST_F(QuicClientTest, ConnectionErrorsAreLoggedAndRetried) {
  struct Case {
    std::string what;
    std::string url;  // empty: the fake server's
    std::string reply;
    bool finish;
    std::string expect;  // the error text, or empty when the attempt succeeds
  };
  const std::string long_ok = "\"ok\"" + std::string(4092, 'x');
  const std::vector<Case> cases{
      {"scheme in capitals", "QUIC://127.0.0.1:1", "", false, "QUIC URL must start with quic://"},
      {"no port", "quic://localhost", "", false, "QUIC URL must include port: localhost"},
      {"port too large", "quic://localhost:65536", "", false,
       "Invalid port '65536': number too large to fit in target type"},
      {"path after port", "quic://localhost:4433/feed", "", false,
       "Invalid port '4433/feed': invalid digit found in string"},
      {"refused", "", "{\"status\":\"error\"}\n", false, "QUIC auth failed: {\"status\":\"error\"}"},
      {"ok in capitals", "", "{\"status\":\"OK\"}\n", false, "QUIC auth failed: {\"status\":\"OK\"}"},
      {"ok unquoted", "", "status ok\n", false, "QUIC auth failed: status ok"},
      {"4096 bytes", "", long_ok + "\n", false, ""},
      {"4097 bytes", "", long_ok + "y\n", false, "Response too large"},
      {"no line feed", "", "{\"status\":\"ok\"}", true, "read_line failed: "},
      {"bad UTF-8", "", "\xff\"ok\"\n", false, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_->clear();
    run([&]() -> asio::awaitable<void> {
      peers::MdServer::Options opt;
      opt.auth_reply = c.reply.empty() ? opt.auth_reply : c.reply;
      opt.finish_after_auth_reply = c.finish;
      auto srv = server(opt);
      auto [stop_tx, stop_rx] = rt::watch<bool>(false);
      // Named: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
      const std::string url = c.url.empty() ? srv->url() : c.url;
      auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
      if (c.expect.empty()) {
        require(co_await wait_until([&] { return sub.connected->load(); }), "not connected");
      } else {
        // The "disconnected" line follows the error line and the cleared flag, from another thread.
        auto cond2 = [&] { return sink_->count(kInfo, "L2 QUIC disconnected for AAPL") > 0; };
        require(co_await wait_until(cond2), "no disconnected line");
        EXPECT_EQ(sink_->count(kWarn, "L2 QUIC connection error for AAPL: " + c.expect), 1u);
        EXPECT_EQ(sink_->count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 1u);
        EXPECT_FALSE(sub.connected->load());
      }
      // Shutdown ends the reconnect wait at once. The wait begins after its log line, so a task
      // that sat it out would end no sooner than 3 s after that line; up to then is load's share.
      std::optional<spdlog::log_clock::time_point> paused;
      for (const auto& l : sink_->lines())
        if (l.text.find("reconnecting in 3s") != std::string::npos) paused = l.time;
      const auto t0 = std::chrono::steady_clock::now();
      stop_tx.send(true);
      {
        auto awaited = co_await sub.depth.receive();
        EXPECT_FALSE(awaited.has_value());
      }
      if (paused) {
        EXPECT_LT(spdlog::log_clock::now() - *paused, 3s);
      } else {
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kxtest::kPatience / 2);  // nothing else ends it
      }
      srv->stop();
    });
    ctx_.restart();
  }
}

TEST_F(QuicClientTest, UntrustedServerCertificateIsRefused) {
  quic_client::set_extra_trust_anchors({peers::make_pki({"localhost"}, {"127.0.0.1"}).ca_pem});
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    auto cond3 = [&] { return sink_->count(kWarn, "L2 QUIC connection error for AAPL") > 0; };
    require(co_await wait_until(cond3),
            "no error line");
    EXPECT_EQ(sink_->count(kWarn, "certificate verification failed"), 1u);
    EXPECT_EQ(srv->auths(), 0u);
    stop_tx.send(true);
    {
      auto awaited = co_await sub.depth.receive();
      EXPECT_FALSE(awaited.has_value());
    }
  });
}

// Frames at and over the size limit, truncated frames and undecodable
// messages: each is dealt with alone and the connection carries on.
TEST_F(QuicClientTest, BadFramesAndMessagesAreDroppedAndTheConnectionGoesOn) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");

    // Exactly 1,000,000 bytes of message: read and delivered.
    json big = status_msg(1, "");
    const auto overhead = msgpack(big).size();
    big["message"] = std::string(1'000'000 - overhead - 4, 'm');  // str32 header grows by 4
    auto big_bytes = msgpack(big);
    require(big_bytes.size() == 1'000'000, "size " + std::to_string(big_bytes.size()));
    co_await frame(*srv, big_bytes);
    {
      auto awaited = co_await next(sub.status, "big");
      EXPECT_EQ(awaited.size(), big["message"].get<std::string>().size());
    }

    // One byte more: dropped with a warning.
    big["message"] = big["message"].get<std::string>() + "m";
    const auto too_big = msgpack(big);
    co_await frame(*srv, too_big);
    auto cond4 = [&] {
      return sink_->count(kWarn, "QUIC reliable stream payload too large: 1000001 bytes") == 1;
    };
    require(co_await wait_until(cond4),
            "no too-large warning");

    // Truncated frames: silently dropped.
    const std::vector<std::uint8_t> truncated{0, 0, 0, 50, 1, 2, 3};
    const std::vector<std::uint8_t> short_length{0, 0};
    co_await raw_stream(*srv, truncated);
    co_await raw_stream(*srv, short_length);
    // Undecodable, both ways: logged at debug.
    datagram(*srv, msgpack(json::array({1, 2})));
    const auto msg6 = msgpack({{"type", "depth_status"}, {"symbol", "A"}, {"message", "no seq"}});
    co_await frame(*srv, msg6);
    auto cond5 = [&] {
      return sink_->count(kDebug, "Failed to decode QUIC datagram: ") == 1 &&
             sink_->count(kDebug, "Failed to decode QUIC stream payload: ") == 1;
    };
    require(co_await wait_until(cond5),
            "no decode lines");

    const auto after = msgpack(status_msg(2, "after"));
    co_await frame(*srv, after);
    {
      auto awaited = co_await next(sub.status, "after");
      EXPECT_EQ(awaited, "after");
    }
    EXPECT_EQ(srv->connections("talvern-l2"), 1u);
    EXPECT_EQ(sink_->count(kWarn, "L2 QUIC connection error"), 0u);
    stop_tx.send(true);
    {
      auto awaited = co_await sub.status.receive();
      EXPECT_FALSE(awaited.has_value());
    }
  });
}

// A server whose packets stop (its machine or its network gone) sends no close: the client's own
// PINGs go unanswered, the connection counts as lost within seconds rather than at the 30 s idle
// time-out it had, and the client is back once the server answers again.
TEST_F(QuicClientTest, AServerThatFallsSilentIsNoticedWithinSecondsAndRejoined) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    peers::UdpRelay path(srv->endpoint().port());
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await quic_client::subscribe(path.url(), "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");
    // Quiet but live: the client's PINGs and their answers cross the path, and the connection
    // outlasts its idle time-out.
    const auto before = path.relayed();
    co_await rt::sleep(std::chrono::seconds(7));
    EXPECT_TRUE(sub.connected->load()) << "a quiet server was dropped";
    EXPECT_EQ(srv->auths(), 1u);
    EXPECT_GE(path.relayed() - before, 8u) << "no PINGs on a quiet connection";

    // The last word from the server, then nothing.
    datagram(*srv, msgpack(status_msg(1, "last")));
    {
      auto awaited = co_await next(sub.status, "status");
      EXPECT_EQ(awaited, "last");
    }
    const auto t0 = std::chrono::steady_clock::now();
    path.cut();
    require(co_await wait_until([&] { return !sub.connected->load(); }), "still connected");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quic::TransportConfig{}.idle_timeout);
    path.mend();
    require(co_await wait_until([&] { return srv->auths() == 2 && sub.connected->load(); }), "no reconnect");
    stop_tx.send(true);
  });
}

// Sequence numbers 0, 5, 9, 4, 5 warn once; after the server drops the
// connection the client is back 3 s later and starts counting afresh.
TEST_F(QuicClientTest, SequenceGapsAndReconnectAfterThreeSeconds) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");
    for (std::uint64_t seq : {0, 5, 9, 4, 5}) {
      datagram(*srv, msgpack(status_msg(seq, std::to_string(seq))));
      {
        auto awaited = co_await next(sub.status, "status");
        EXPECT_EQ(awaited, std::to_string(seq));
      }
    }
    EXPECT_EQ(sink_->count(kWarn, "L2 QUIC seq gap: "), 1u);
    EXPECT_EQ(sink_->count(kWarn, "L2 QUIC seq gap: 3 messages missed (last=5, got=9)"), 1u);

    const auto t0 = std::chrono::steady_clock::now();
    srv->drop_session(7, "maintenance");
    require(co_await wait_until([&] { return !sub.connected->load(); }), "still connected");
    require(co_await wait_until([&] { return srv->auths() == 2 && sub.connected->load(); }), "no reconnect");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2900ms);
    // A client that missed the peer's close would learn of it only at the 30 s idle time-out.
    EXPECT_LT(took, quic::TransportConfig{}.idle_timeout);
    EXPECT_EQ(sink_->count(kError, "QUIC datagram read error: connection closed by peer with code 7: maintenance"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "L2 QUIC disconnected for AAPL, reconnecting in 3s..."), 1u);
    // The first connection left nothing on depth; the second one starts the book afresh.
    {
      auto clear = sub.depth.try_receive();
      require(clear.has_value(), "no clear");
      EXPECT_EQ(clear->operation, DepthOperation::Clear);
      EXPECT_FALSE(sub.depth.try_receive().has_value());
    }

    datagram(*srv, msgpack(status_msg(100, "fresh")));
    {
      auto awaited = co_await next(sub.status, "fresh");
      EXPECT_EQ(awaited, "fresh");
    }
    EXPECT_EQ(sink_->count(kWarn, "L2 QUIC seq gap: "), 1u);
    stop_tx.send(true);
    {
      auto awaited = co_await sub.status.receive();
      EXPECT_FALSE(awaited.has_value());
    }
  });
}

// A consumer that stops reading holds the client back; nothing is lost.
TEST_F(QuicClientTest, SlowConsumerLosesNothing) {
  constexpr int kRows = 3000;
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");
    std::atomic<int> sent{0};
    std::mutex failure_mu;
    std::string failure;
    asio::co_spawn(
        ctx_,
        [srv, &sent, &failure_mu, &failure]() -> asio::awaitable<void> {
          for (int i = 0; i < kRows; ++i) {
            const auto msg = msgpack(depth_msg(static_cast<std::uint64_t>(i + 1), i));
            auto r = co_await srv->send_frame(msg);
            if (!r) {
              std::lock_guard lk(failure_mu);
              failure = "frame " + std::to_string(i) + " not sent: " + r.error().message;
              co_return;
            }
            sent = i + 1;
          }
        },
        asio::detached);
    auto sender_failure = [&] {
      std::lock_guard lk(failure_mu);
      return failure;
    };
    co_await sleep_for(500ms);
    std::vector<bool> seen(kRows, false);
    int got = 0;
    while (got < kRows) {
      auto r = co_await sub.depth.receive_for(kxtest::kPatience);
      if (!r.has_value()) {
        std::string log;
        for (const auto& l : sink_->lines()) log += "\n  " + l.text;
        require(false, "depth stopped after " + std::to_string(got) + "; sender: " +
                           sender_failure() + "; log:" + log);
      }
      require(r->position >= 0 && r->position < kRows && !seen[static_cast<std::size_t>(r->position)],
              "bad or repeated row");
      seen[static_cast<std::size_t>(r->position)] = true;
      ++got;
    }
    EXPECT_EQ(sender_failure(), "");
    EXPECT_EQ(sent.load(), kRows);
    EXPECT_EQ(srv->connections("talvern-l2"), 1u);
    stop_tx.send(true);
  });
}

// A server that opens a stream and leaves it inside its frame: the messages of every other stream
// and every datagram still come at once, the connection is kept, and the stuck stream is given up
// within seconds (its sender told to stop).
TEST_F(QuicClientTest, AStreamStuckInsideItsFrameHoldsUpNothingElseAndIsGivenUp) {
  constexpr int kEach = 10;
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");
    auto session = srv->session();
    auto opened = co_await session->open_uni();
    require(opened.has_value(), "no stream for the stuck frame");
    quic::Stream stuck = std::move(*opened);
    const std::vector<std::uint8_t> half_frame{0, 0, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    require((co_await stuck.write(half_frame)).has_value(), "the stuck stream's bytes were not sent");

    std::set<std::string> want, got;
    for (int i = 0; i < kEach; ++i) {
      const std::string on_stream = "stream " + std::to_string(i), as_datagram = "datagram " + std::to_string(i);
      co_await frame(*srv, msgpack(status_msg(static_cast<std::uint64_t>(2 * i + 1), on_stream)));
      datagram(*srv, msgpack(status_msg(static_cast<std::uint64_t>(2 * i + 2), as_datagram)));
      want.insert(on_stream);
      want.insert(as_datagram);
    }
    while (got.size() < want.size()) got.insert(co_await next(sub.status, "message behind the stuck stream"));
    EXPECT_EQ(got, want);

    require(co_await wait_until([&] {
              return sink_->count(kWarn, "QUIC reliable streams dropped without a whole frame: 1") == 1;
            }),
            "the stuck stream was never given up");
    // The sender hears that nobody reads it any more.
    const std::vector<std::uint8_t> more{11};
    const auto until = std::chrono::steady_clock::now() + kxtest::kPatience;
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() < until) {
      stopped = !(co_await stuck.write(more)).has_value();
      if (!stopped) co_await sleep_for(10ms);
    }
    EXPECT_TRUE(stopped) << "the stuck stream's sender was never stopped";
    EXPECT_TRUE(sub.connected->load());
    EXPECT_EQ(srv->connections("talvern-l2"), 1u);
    EXPECT_EQ(sink_->count(kWarn, "L2 QUIC connection error"), 0u);
    co_await frame(*srv, msgpack(status_msg(100, "after")));
    {
      auto awaited = co_await next(sub.status, "after");
      EXPECT_EQ(awaited, "after");
    }
    stop_tx.send(true);
  });
}

// Streams that carry nothing, opened as fast as the client's credit allows while its reading loop
// is held behind a consumer that takes nothing: they wait only as far as the credit the client
// grants (a thousand), since credit goes back only as streams are taken, not as they arrive.
// Once the consumer takes its rows, the flood goes on to its end over the same connection.
TEST_F(QuicClientTest, EmptyStreamsWaitingForAHeldReaderAreBoundedByItsCredit) {
  constexpr int kRows = static_cast<int>(depthscope::kDepthCapacity) + 1;
  constexpr std::size_t kFlood = 20'000;
  constexpr std::size_t kCredit = 1000;  // the client's grant of unidirectional streams
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");
    for (int i = 0; i < kRows; ++i) co_await frame(*srv, msgpack(depth_msg(static_cast<std::uint64_t>(i + 1), i)));
    const auto full = sub.depth.backlog(depthscope::kDepthCapacity);
    require(co_await wait_until([&] { return full.ready(); }), "the depth channel never filled");

    // The flood, from a task of its own, as far as the credit goes at each turn.
    auto session = srv->session();
    auto opened = std::make_shared<std::atomic<std::size_t>>(0);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ctx_,
        [session, opened, failed]() -> asio::awaitable<void> {
          const std::vector<std::vector<std::uint8_t>> empties(256);
          while (opened->load() < kFlood) {
            const std::size_t left = kFlood - opened->load();
            auto n = session->try_send_uni(std::span(empties).first(std::min(left, empties.size())));
            if (!n) {
              failed->store(true);
              co_return;
            }
            *opened += *n;
            if (*n == 0) co_await sleep_for(1ms);
          }
        },
        asio::detached);
    require(co_await wait_until([&] { return opened->load() >= kCredit || failed->load(); }),
            "the flood never used the credit");
    // However long the reader is held, no credit comes back. The burst the client took last, with
    // the row it is held on, may have held some of the flood: at most its 63 others.
    co_await sleep_for(1s);
    EXPECT_LE(opened->load(), kCredit + 63);

    for (int i = 0; i < kRows; ++i) (void)co_await next(sub.depth, "row");
    require(co_await wait_until([&] { return opened->load() == kFlood || failed->load(); }),
            "the flood stopped after the reader went on");
    EXPECT_FALSE(failed->load());
    EXPECT_TRUE(sub.connected->load());
    EXPECT_EQ(srv->connections("talvern-l2"), 1u);
    co_await frame(*srv, msgpack(status_msg(kRows + 1, "after the flood")));
    {
      auto awaited = co_await next(sub.status, "after the flood");
      EXPECT_EQ(awaited, "after the flood");
    }
    stop_tx.send(true);
  });
}

// A shutdown while rows wait for room behind a consumer that takes none, be they messages of one row
// or the rows of one snapshot: the connection is closed at once with "shutdown", and nothing is
// sent after it: the consumer finds what the depth channel held, then the end.
TEST_F(QuicClientTest, AShutdownBehindAStalledConsumerClosesTheConnectionAndSendsNothingMore) {
  constexpr int kRows = static_cast<int>(depthscope::kDepthCapacity) + 1;
  json snapshot{{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", json::array()}, {"asks", json::array()}};
  for (int i = 0; i < kRows; ++i) snapshot["bids"].push_back(json::array({i, "bid", 100.0, 10}));
  std::vector<std::vector<std::uint8_t>> one_row_each;
  for (int i = 0; i < kRows; ++i) one_row_each.push_back(msgpack(depth_msg(static_cast<std::uint64_t>(i + 1), i)));
  const std::vector<std::pair<std::string, std::vector<std::vector<std::uint8_t>>>> cases{
      {"one row per message", one_row_each}, {"one snapshot", {msgpack(snapshot)}}};
  run([&]() -> asio::awaitable<void> {
    for (const auto& [name, messages] : cases) {
      sink_->clear();
      auto srv = server();
      auto [stop_tx, stop_rx] = rt::watch<bool>(false);
      const std::string url = srv->url();
      auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
      require(co_await wait_until([&] { return sub.connected->load(); }), name + ": connected");
      auto session = srv->session();
      auto sent = std::make_shared<std::atomic<std::size_t>>(0);
      asio::co_spawn(
          ctx_,
          [srv, &messages, sent]() -> asio::awaitable<void> {
            for (const auto& m : messages) {
              if (!co_await srv->send_frame(m)) co_return;
              ++*sent;
            }
          },
          asio::detached);
      // Every message out and the depth channel full: the client waits for room.
      const auto full = sub.depth.backlog(depthscope::kDepthCapacity);
      require(co_await wait_until([&] { return sent->load() == messages.size() && full.ready(); }),
              name + ": the depth channel never filled");
      stop_tx.send(true);
      require(co_await wait_until([&] { return session->is_closed(); }), name + ": the connection stayed open");
      EXPECT_EQ(session->close_info()->code, 0u) << name;
      EXPECT_EQ(session->close_info()->reason, "shutdown") << name;
      // Streams need not arrive in the order they were opened: each row once, whatever the order.
      std::set<std::int32_t> after;
      while (auto r = co_await sub.depth.receive()) {
        EXPECT_TRUE(r->position >= 0 && r->position < kRows && after.insert(r->position).second)
            << name << ": bad or repeated row " << r->position;
      }
      EXPECT_EQ(after.size(), depthscope::kDepthCapacity) << name;
      EXPECT_FALSE(sub.connected->load()) << name;
      EXPECT_EQ(sink_->count(kInfo, "L2 QUIC: shutdown signal for AAPL"), 1u) << name;
      EXPECT_EQ(sink_->count(kInfo, "disconnected"), 0u) << name;
    }
  });
}

// With the depth receiver gone (depth switched off) the connection stays and
// the other kinds keep flowing; once no receiver is left it ends cleanly.
TEST_F(QuicClientTest, GoneDepthReceiverKeepsTheConnection) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server();
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    require(co_await wait_until([&] { return sub.connected->load(); }), "connected");
    { auto gone = std::move(sub.depth); }
    datagram(*srv, msgpack(depth_msg(1, 0)));
    datagram(*srv, msgpack({{"seq", 2}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "t"}, {"price", 1.0}, {"size", 1}}));
    {
      auto awaited = co_await next(sub.trades, "trade");
      EXPECT_EQ(awaited.time, "t");
    }
    EXPECT_TRUE(sub.connected->load());
    EXPECT_EQ(sink_->count(kInfo, "clean disconnect"), 0u);

    { auto a = std::move(sub.trades); auto b = std::move(sub.rt_volume); auto c = std::move(sub.contract_details);
      auto d = std::move(sub.status); auto e = std::move(sub.luld); }
    datagram(*srv, msgpack(depth_msg(3, 1)));
    auto cond6 = [&] { return sink_->count(kInfo, "L2 QUIC: clean disconnect for AAPL") == 1; };
    require(co_await wait_until(cond6),
            "no clean disconnect");
    stop_tx.send(true);
  });
}

// Shutdown before the first attempt, and a shutdown that catches the client
// inside a handshake with a server that never answers.
TEST_F(QuicClientTest, ShutdownBeforeConnectAndDuringTheHandshake) {
  run([&]() -> asio::awaitable<void> {
    {
      auto [stop_tx, stop_rx] = rt::watch<bool>(true);
      const std::string unused_url = "quic://127.0.0.1:9";
      auto sub = co_await quic_client::subscribe(unused_url, "AAPL", "k", false, false, stop_rx);
      {
        auto awaited = co_await sub.depth.receive();
        EXPECT_FALSE(awaited.has_value());
      }
      {
        auto awaited = co_await sub.luld.receive();
        EXPECT_FALSE(awaited.has_value());
      }
      {
        auto awaited = co_await sub.control.send(ControlCommand::set_depth(1));
        EXPECT_FALSE(awaited);
      }
      EXPECT_EQ(sink_->count(kInfo, "L2 QUIC task: shutdown before connect for AAPL"), 1u);
    }
    asio::ip::udp::socket silent(ctx_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto url = "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const auto t0 = std::chrono::steady_clock::now();
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    co_await sleep_for(200ms);
    stop_tx.send(true);
    {
      auto awaited = co_await sub.depth.receive();
      EXPECT_FALSE(awaited.has_value());
    }
    // The silent peer ends the attempt only at the handshake limit, counted from the start.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quic::TransportConfig{}.handshake_timeout);
    EXPECT_EQ(sink_->count(kWarn, "L2 QUIC connection error"), 0u);
  });
}

// A shutdown value set back to false during the handshake is only a change:
// the attempt goes on and the task stays, with no reconnect wait cut short.
TEST_F(QuicClientTest, ShutdownFalseDuringTheHandshakeKeepsTheAttempt) {
  run([&]() -> asio::awaitable<void> {
    // The port first belongs to a socket that swallows the client's first
    // flights; the server takes it over while the client is still retrying.
    auto silent = std::make_unique<asio::ip::udp::socket>(
        ctx_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port_ep = silent->local_endpoint();
    const auto url = "quic://127.0.0.1:" + std::to_string(port_ep.port());
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    auto sub = co_await quic_client::subscribe(url, "AAPL", "k", false, false, stop_rx);
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    (void)co_await silent->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    stop_tx.send(false);
    co_await sleep_for(20ms);
    silent.reset();
    peers::MdServer::Options opt;
    opt.bind = port_ep;
    auto srv = server(opt);
    require(co_await wait_until([&] { return sub.connected->load(); }), "the attempt did not go on");
    datagram(*srv, msgpack(status_msg(1, "served")));
    {
      auto awaited = co_await next(sub.status, "status");
      EXPECT_EQ(awaited, "served");
    }
    EXPECT_EQ(sink_->count(kInfo, "reconnecting in 3s"), 0u);
    EXPECT_EQ(srv->connections("talvern-l2"), 1u);
    stop_tx.send(true);
    {
      auto awaited = co_await sub.status.receive();
      EXPECT_FALSE(awaited.has_value());
    }
  });
}

}  // namespace
