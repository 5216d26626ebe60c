// The QUIC driver against itself on loopback, with a CA made for each run.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "support/io_run.hpp"
#include "support/patience.hpp"
#include "pki.hpp"
#include "quic/quic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

const peers::Pki& pki() {
  static const peers::Pki p = peers::make_pki({"localhost"}, {"127.0.0.1", "::1"});
  return p;
}

void require(bool cond, const std::string& what) {
  if (!cond) throw std::runtime_error(what);
}

template <class T>
T take(quic::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

void take(quic::Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Everything the peer sends on the stream, up to its end.
asio::awaitable<std::string> read_to_end(quic::Stream& s, const char* what) {
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = take(co_await s.read_some(buf), what);
    if (n == 0) co_return text;
    text.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Two threads drive one io_context, as the application's runtime does.
class QuicTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body, std::chrono::seconds limit = kxtest::kPatience) {
    kxtest::run_on_two_threads(ctx_, std::move(body), limit);
  }

  std::shared_ptr<quic::Server> listen(udp::endpoint ep, std::vector<std::string> alpns = {"talvern-l2"},
                                       quic::TransportConfig t = {}) {
    return listen_on(ctx_.get_executor(), ep, std::move(alpns), t);
  }

  static std::shared_ptr<quic::Server> listen_on(asio::any_io_executor ex, udp::endpoint ep,
                                                 std::vector<std::string> alpns = {"talvern-l2"},
                                                 quic::TransportConfig t = {}) {
    quic::ServerConfig cfg;
    cfg.alpns = std::move(alpns);
    cfg.cert_chain_pem = pki().cert_pem;
    cfg.key_pem = pki().key_pem;
    cfg.transport = t;
    auto s = quic::Server::listen(ex, ep, std::move(cfg));
    if (!s) throw std::runtime_error(s.error().message);
    return *s;
  }

  // A client that lets the server open only `n` streams at a time.
  static quic::ClientConfig uni_limited(std::uint64_t n) {
    auto cfg = client_cfg("localhost");
    cfg.transport.max_streams_uni = n;
    return cfg;
  }

  static quic::ClientConfig client_cfg(std::string name, std::string alpn = "talvern-l2") {
    quic::ClientConfig cfg;
    cfg.alpn = std::move(alpn);
    cfg.server_name = std::move(name);
    cfg.extra_trust_pem = {pki().ca_pem};
    return cfg;
  }

  asio::awaitable<quic::Result<std::shared_ptr<quic::Connection>>> dial(
      const std::shared_ptr<quic::Server>& server, quic::ClientConfig cfg) {
    const auto remote = server->local_endpoint();
    const udp::endpoint local(remote.address().is_v4() ? udp::v4() : udp::v6(), 0);
    co_return co_await quic::Connection::connect(ctx_.get_executor(), local, remote, std::move(cfg));
  }

  asio::io_context ctx_;
};

const udp::endpoint kV4(asio::ip::make_address("127.0.0.1"), 0);
const udp::endpoint kV6(asio::ip::make_address("::1"), 0);

// Handshake and a stream echo, over both address families and with both kinds
// of server name.
TEST_F(QuicTest, HandshakeAndBidiEchoOnLoopback) {
  struct Case {
    udp::endpoint ep;
    const char* name;
  };
  for (const Case& c : {Case{kV4, "localhost"}, Case{kV4, "127.0.0.1"}, Case{kV6, "::1"},
                        Case{kV6, "localhost"}}) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto server = listen(c.ep);
      asio::co_spawn(
          ctx_,
          [server]() -> asio::awaitable<void> {
            auto conn = take(co_await server->accept(), "accept");
            auto s = take(co_await conn->accept_bidi(), "accept_bidi");
            std::array<std::uint8_t, 1024> buf{};
            for (;;) {
              auto n = take(co_await s.read_some(buf), "server read");
              if (n == 0) break;
              take(co_await s.write(std::span<const std::uint8_t>(buf.data(), n)), "echo");
            }
            take(s.finish(), "finish");
            co_await conn->closed();
          },
          asio::detached);

      auto conn = take(co_await dial(server, client_cfg(c.name)), "connect");
      require(conn->alpn() == "talvern-l2", "alpn");
      auto s = take(co_await conn->open_bidi(), "open");
      const std::string msg(100000, 'x');
      take(co_await s.write(msg), "write");
      take(s.finish(), "finish");
      const auto got = co_await read_to_end(s, "read");
      EXPECT_EQ(got, msg);
      conn->close(0, "done");
      server->stop();
    });
    ctx_.restart();
  }
}

// The certificate must chain to a trusted root and name the server; the
// server must select our ALPN. No connection comes up in any of these.
TEST_F(QuicTest, HandshakeRefusals) {
  const auto other = peers::make_pki({"localhost"}, {"127.0.0.1"});
  struct Case {
    const char* what;
    quic::ClientConfig cfg;
    const char* expect;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong name", client_cfg("other.example"), "certificate verification failed"});
  cases.push_back({"wrong address", client_cfg("127.0.0.2"), "certificate verification failed"});
  auto unknown = client_cfg("localhost");
  unknown.extra_trust_pem = {other.ca_pem};
  cases.push_back({"unknown CA", unknown, "certificate verification failed"});
  auto system_only = client_cfg("localhost");
  system_only.extra_trust_pem.clear();
  cases.push_back({"system store only", system_only, "certificate verification failed"});
  cases.push_back({"wrong ALPN", client_cfg("localhost", "talvern-tunnel"), "application protocol"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      auto server = listen(kV4);
      std::atomic<bool> accepted{false};
      asio::co_spawn(
          ctx_,
          [server, &accepted]() -> asio::awaitable<void> {
            auto conn = co_await server->accept();
            if (conn) accepted = true;
          },
          asio::detached);
      auto r = co_await dial(server, c.cfg);
      require(!r.has_value(), "connection should have failed");
      EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
      co_await sleep_for(50ms);
      EXPECT_FALSE(accepted.load());
      server->stop();
    });
    ctx_.restart();
  }
}

TEST_F(QuicTest, HandshakeTimesOutAgainstASilentPeer) {
  run([&]() -> asio::awaitable<void> {
    udp::socket silent(ctx_, kV4);
    auto cfg = client_cfg("localhost");
    cfg.transport.handshake_timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await quic::Connection::connect(ctx_.get_executor(), udp::endpoint(udp::v4(), 0),
                                                silent.local_endpoint(), cfg);
    require(!r.has_value(), "should fail");
    EXPECT_EQ(r.error().message, "handshake timed out");
    // A connect that ignored its own limit would run into the default one; the short limit leaves
    // the rest of it for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quic::TransportConfig{}.handshake_timeout);
  });
}

// The largest datagram the connection reports goes whole, and one byte more is refused. Path MTU
// Discovery raises the path's limit while the test runs (it never lowers it), so a refusal at the
// path's limit holds only while the limit stays where it was read; the peer's frame size is fixed.
TEST_F(QuicTest, DatagramsBothWaysAndSizeLimit) {
  struct Case {
    const char* name;
    std::uint64_t client_frame_size;  // the largest DATAGRAM frame the client takes
  };
  std::string server_failure;  // outlives a server coroutine still waiting when its run ends
  for (const Case& c : {Case{"the path's limit", quic::TransportConfig{}.max_datagram_frame_size},
                        Case{"the peer's frame size", 1024}}) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto server = listen(kV4);
      std::atomic<bool> server_got{false};
      asio::co_spawn(
          ctx_,
          [server, &server_got]() -> asio::awaitable<void> {
            auto conn = take(co_await server->accept(), "accept");
            auto hello = take(co_await conn->recv_datagram(), "server dgram");
            server_got = std::string(hello.begin(), hello.end()) == "ping";
            for (int i = 0; i < 100; ++i) {
              const std::string d = "dgram-" + std::to_string(i);
              while (!conn->send_datagram(as_bytes(d))) co_await sleep_for(1ms);
            }
            const std::vector<std::uint8_t> big(conn->max_datagram_size(), 0xab);
            require(conn->send_datagram(big), "largest datagram refused");
            const std::size_t limit = conn->max_datagram_size();
            std::vector<std::uint8_t> too_big(limit + 1, 0xab);
            require(!conn->send_datagram(too_big) || conn->max_datagram_size() > limit,
                    "oversized datagram accepted");
            co_await conn->closed();
          },
          // The client's view of a failure here is only the connection's close.
          [&server_failure](std::exception_ptr e) {
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              server_failure = x.what();
            }
          });

      auto cfg = client_cfg("localhost");
      cfg.transport.max_datagram_frame_size = c.client_frame_size;
      auto conn = take(co_await dial(server, cfg), "connect");
      require(conn->send_datagram(as_bytes("ping")), "send ping");
      for (int i = 0; i < 100; ++i) {
        auto d = take(co_await conn->recv_datagram(), "recv");
        EXPECT_EQ(std::string(d.begin(), d.end()), "dgram-" + std::to_string(i));
      }
      auto big = take(co_await conn->recv_datagram(), "recv big");
      EXPECT_GT(big.size(), 1000u);
      EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](std::uint8_t b) { return b == 0xab; }));
      EXPECT_TRUE(server_got.load());
      EXPECT_EQ(conn->datagrams_dropped(), 0u);
      conn->close(0, "");
      server->stop();
    });
    EXPECT_EQ(server_failure, "");
    ctx_.restart();
  }
}

// Datagrams that nobody reads are kept up to the queue's bound, in number or in bytes; later ones
// are dropped and counted, and the earliest ones survive intact and in order, whether they are
// taken one at a time, all at once, or both.
TEST_F(QuicTest, ReceivedDatagramQueueIsBounded) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t bytes;
    int singly;  // taken one at a time before the rest are taken at once
  };
  // Every datagram is two bytes: "00" to "49".
  for (const Case& c : {Case{"by count, one at a time", 8, 1 << 20, 8}, Case{"by count, at once", 8, 1 << 20, 0},
                        Case{"by bytes, both ways", 4096, 16, 3}}) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto server = listen(kV4);
      asio::co_spawn(
          ctx_,
          [server]() -> asio::awaitable<void> {
            auto conn = take(co_await server->accept(), "accept");
            for (int i = 0; i < 50; ++i) {
              const std::string d = fmt::format("{:02}", i);
              while (!conn->send_datagram(as_bytes(d))) co_await sleep_for(1ms);
            }
            co_await conn->closed();
          },
          asio::detached);
      auto cfg = client_cfg("localhost");
      cfg.transport.datagram_queue = c.count;
      cfg.transport.datagram_queue_bytes = c.bytes;
      auto conn = take(co_await dial(server, cfg), "connect");
      const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
      while (conn->datagrams_dropped() < 42 && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(5ms);
      }
      EXPECT_EQ(conn->datagrams_dropped(), 42u);
      std::vector<std::string> got;
      for (int i = 0; i < c.singly; ++i) {
        auto d = take(conn->try_recv_datagram(), "try_recv");
        require(d.has_value(), "queued datagram missing");
        got.emplace_back(d->begin(), d->end());
      }
      quic::Datagrams rest;
      rest.bytes.assign(5, 0xff);  // what the batch held before is not kept
      rest.ends = {5};
      take(conn->try_recv_datagrams(rest), "try_recv_datagrams");
      for (std::size_t i = 0; i < rest.size(); ++i) got.emplace_back(rest.at(i).begin(), rest.at(i).end());
      EXPECT_EQ(got, (std::vector<std::string>{"00", "01", "02", "03", "04", "05", "06", "07"}));
      EXPECT_FALSE(take(conn->try_recv_datagram(), "try_recv").has_value());
      take(conn->try_recv_datagrams(rest), "try_recv_datagrams");
      EXPECT_EQ(rest.size(), 0u);
      conn->close(0, "");
      server->stop();
    });
    ctx_.restart();
  }
}

// Packets grow to what the path carries (loopback carries 64 KiB datagrams), so a burst of small
// messages costs few packets; a datagram far larger than an Ethernet frame then goes whole.
TEST_F(QuicTest, PathMtuDiscoveryFindsLoopbacksLargePackets) {
  run([&]() -> asio::awaitable<void> {
    auto server = listen(kV4);
    std::atomic<std::size_t> server_got{0};
    asio::co_spawn(
        ctx_,
        [server, &server_got]() -> asio::awaitable<void> {
          auto conn = take(co_await server->accept(), "accept");
          auto d = take(co_await conn->recv_datagram(), "server dgram");
          server_got = d.size();
          co_await conn->closed();
        },
        asio::detached);
    auto conn = take(co_await dial(server, client_cfg("localhost")), "connect");
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (conn->max_datagram_size() < 30000 && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(5ms);
    }
    require(conn->max_datagram_size() >= 30000,
            "packets stayed at " + std::to_string(conn->max_datagram_size()) + " bytes of datagram");
    const std::vector<std::uint8_t> big(30000, 0x5a);
    require(conn->send_datagram(big), "large datagram refused");
    while (server_got.load() == 0 && std::chrono::steady_clock::now() < deadline) co_await sleep_for(5ms);
    EXPECT_EQ(server_got.load(), big.size());
    conn->close(0, "");
    server->stop();
  });
}

// Far more server-opened unidirectional streams than the initial limit: the
// limit must be handed back as each stream is finished with.
TEST_F(QuicTest, ManyServerUniStreamsPastTheStreamLimit) {
  constexpr int kStreams = 400;
  run([&]() -> asio::awaitable<void> {
    auto server = listen(kV4);
    asio::co_spawn(
        ctx_,
        [server]() -> asio::awaitable<void> {
          auto conn = take(co_await server->accept(), "accept");
          for (int i = 0; i < kStreams; ++i) {
            auto s = take(co_await conn->open_uni(), "open_uni");
            take(co_await s.write("message " + std::to_string(i)), "write");
            take(s.finish(), "finish");
          }
          co_await conn->closed();
        },
        asio::detached);
    auto conn = take(co_await dial(server, uni_limited(10)), "connect");
    // Streams are independent: a lost packet can make a later one arrive first.
    std::set<std::string> got;
    for (int i = 0; i < kStreams; ++i) {
      auto s = take(co_await conn->accept_uni(), "accept_uni");
      auto text = co_await read_to_end(s, "read");
      got.insert(std::move(text));
    }
    std::set<std::string> want;
    for (int i = 0; i < kStreams; ++i) want.insert("message " + std::to_string(i));
    EXPECT_EQ(got, want);
    conn->close(0, "");
    server->stop();
  });
}

// A feed's way: the server sends a stream per message without handles, the client takes those that
// have arrived whole in bursts of at most its limit, the large one too once it is whole. Far more
// than the client's stream limit: every stream taken gives its credit back. Each message comes
// once, whole, and nothing else.
TEST_F(QuicTest, StreamsSentAndTakenWholeInBursts) {
  constexpr int kStreams = 400;
  constexpr std::size_t kBurst = 16;
  std::vector<std::vector<std::uint8_t>> msgs;
  for (int i = 0; i < kStreams; ++i) {
    const std::string text = i == 7 ? std::string() : i == 100 ? std::string(200'000, 'L') : "message " + std::to_string(i);
    msgs.emplace_back(text.begin(), text.end());
  }
  run([&]() -> asio::awaitable<void> {
    auto server = listen(kV4);
    asio::co_spawn(
        ctx_,
        [server, &msgs]() -> asio::awaitable<void> {
          auto conn = take(co_await server->accept(), "accept");
          take(co_await conn->send_uni(msgs), "send_uni");
          co_await conn->closed();
        },
        asio::detached);
    auto conn = take(co_await dial(server, uni_limited(10)), "connect");
    std::multiset<std::string> got;
    std::size_t largest_burst = 0;
    quic::Datagrams bodies;
    quic::UniMessages how;
    how.max = kBurst;
    while (got.size() < msgs.size()) {
      const auto taken = take(conn->try_take_uni_messages(bodies, how), "take");
      EXPECT_EQ(taken.given_up, 0u);
      largest_burst = std::max(largest_burst, bodies.size());
      for (std::size_t i = 0; i < bodies.size(); ++i) got.emplace(bodies.at(i).begin(), bodies.at(i).end());
      if (bodies.size() == 0) co_await sleep_for(std::chrono::milliseconds(1));
    }
    std::multiset<std::string> want;
    for (const auto& m : msgs) want.emplace(m.begin(), m.end());
    EXPECT_TRUE(got == want);
    EXPECT_LE(largest_burst, kBurst);
    EXPECT_GT(largest_burst, 1u);
    conn->close(0, "");
    server->stop();
  });
}

// Far more client-opened bidirectional streams (one per relayed connection, as
// the tunnel opens them) than the server's initial limit.
TEST_F(QuicTest, ManyClientBidiStreamsPastTheStreamLimit) {
  constexpr int kStreams = 300;
  run([&]() -> asio::awaitable<void> {
    quic::TransportConfig t;
    t.max_streams_bidi = 10;
    auto server = listen(kV4, {"talvern-l2"}, t);
    asio::co_spawn(
        ctx_,
        [server]() -> asio::awaitable<void> {
          auto conn = take(co_await server->accept(), "accept");
          for (int i = 0; i < kStreams; ++i) {
            auto s = take(co_await conn->accept_bidi(), "accept_bidi");
            const auto text = co_await read_to_end(s, "server read");
            take(co_await s.write_and_finish(text), "echo");
          }
          co_await conn->closed();
        },
        asio::detached);
    auto conn = take(co_await dial(server, client_cfg("localhost")), "connect");
    for (int i = 0; i < kStreams; ++i) {
      auto s = take(co_await conn->open_bidi(), "open_bidi");
      const std::string msg = "request " + std::to_string(i);
      take(co_await s.write_and_finish(msg), "write");
      const auto text = co_await read_to_end(s, "read");
      require(text == msg, "echo of " + msg + ": " + text);
    }
    conn->close(0, "");
    server->stop();
  });
}

// The writer may run ahead of the reader only by the receive window and its
// own send buffer; everything arrives once the reader catches up.
TEST_F(QuicTest, FlowControlHoldsBackAWriterUntilTheReaderReads) {
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  run([&]() -> asio::awaitable<void> {
    quic::TransportConfig st;
    st.stream_send_buffer = 64 * 1024;
    auto server = listen(kV4, {"talvern-l2"}, st);
    std::atomic<std::size_t> written{0};
    asio::co_spawn(
        ctx_,
        [server, &written]() -> asio::awaitable<void> {
          auto conn = take(co_await server->accept(), "accept");
          auto s = take(co_await conn->open_uni(), "open_uni");
          std::vector<std::uint8_t> chunk(16384);
          for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
              chunk[i] = static_cast<std::uint8_t>((off + i) * 7 % 251);
            }
            take(co_await s.write(chunk), "write");
            written = off + chunk.size();
          }
          take(s.finish(), "finish");
          co_await conn->closed();
        },
        asio::detached);
    auto cfg = client_cfg("localhost");
    cfg.transport.stream_window = 128 * 1024;
    cfg.transport.connection_window = 256 * 1024;
    auto conn = take(co_await dial(server, cfg), "connect");
    auto s = take(co_await conn->accept_uni(), "accept_uni");
    co_await sleep_for(300ms);
    const auto ahead = written.load();
    EXPECT_GT(ahead, 0u);
    EXPECT_LE(ahead, 128u * 1024 + 64 * 1024 + 16384) << "writer was not held back";
    std::vector<std::uint8_t> buf(20000);
    std::size_t got = 0;
    bool intact = true;
    for (;;) {
      auto n = take(co_await s.read_some(buf), "read");
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        intact = intact && buf[i] == static_cast<std::uint8_t>((got + i) * 7 % 251);
      }
      got += n;
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(intact);
    conn->close(0, "");
    server->stop();
  });
}

// Application close codes and reasons reach the other side, both ways, and
// waiting operations end with the close.
TEST_F(QuicTest, CloseCodesAndReasonsReachThePeer) {
  run([&]() -> asio::awaitable<void> {
    auto server = listen(kV4);
    std::shared_ptr<quic::Connection> first;
    asio::co_spawn(
        ctx_,
        [server, &first]() -> asio::awaitable<void> {
          first = take(co_await server->accept(), "accept");
          co_await sleep_for(50ms);
          first->close(42, "going away");
        },
        asio::detached);
    auto conn = take(co_await dial(server, client_cfg("localhost")), "connect");
    auto waiting = co_await conn->accept_uni();
    require(!waiting.has_value(), "accept should end with the close");
    EXPECT_NE(waiting.error().message.find("code 42: going away"), std::string::npos)
        << waiting.error().message;
    auto info = conn->close_info();
    require(info.has_value(), "close info");
    EXPECT_EQ(info->origin, quic::CloseInfo::Origin::Peer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 42u);
    EXPECT_EQ(info->reason, "going away");

    // And the other way round.
    std::optional<quic::CloseInfo> seen;
    std::atomic<bool> accepted{false};
    asio::co_spawn(
        ctx_,
        [server, &seen, &accepted]() -> asio::awaitable<void> {
          auto c = take(co_await server->accept(), "accept");
          accepted = true;
          seen = co_await c->closed();
        },
        asio::detached);
    auto second = take(co_await dial(server, client_cfg("localhost")), "connect again");
    while (!accepted) co_await sleep_for(5ms);
    second->close(0, "shutdown");
    EXPECT_TRUE(second->is_closed());
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (!seen && std::chrono::steady_clock::now() < deadline) co_await sleep_for(5ms);
    require(seen.has_value(), "server saw no close");
    EXPECT_EQ(seen->origin, quic::CloseInfo::Origin::Peer);
    EXPECT_EQ(seen->code, 0u);
    EXPECT_EQ(seen->reason, "shutdown");
    server->stop();
  });
}

// A reader that lets go of a stream stops the writer instead of letting it
// fill the window forever; the connection carries on.
TEST_F(QuicTest, DroppedStreamStopsThePeerWriter) {
  run([&]() -> asio::awaitable<void> {
    auto server = listen(kV4);
    std::optional<quic::Error> write_error;
    std::atomic<bool> finished{false};
    asio::co_spawn(
        ctx_,
        [server, &write_error, &finished]() -> asio::awaitable<void> {
          auto conn = take(co_await server->accept(), "accept");
          auto s = take(co_await conn->open_uni(), "open_uni");
          std::vector<std::uint8_t> chunk(16384, 1);
          for (int i = 0; i < 1000; ++i) {
            auto r = co_await s.write(chunk);
            if (!r) {
              write_error = r.error();
              break;
            }
          }
          finished = true;
          auto t = take(co_await conn->open_uni(), "second stream");
          take(co_await t.write("still here"), "write");
          take(t.finish(), "finish");
          co_await conn->closed();
        },
        asio::detached);
    auto cfg = client_cfg("localhost");
    cfg.transport.stream_window = 64 * 1024;
    auto conn = take(co_await dial(server, cfg), "connect");
    {
      auto s = take(co_await conn->accept_uni(), "accept");
      std::array<std::uint8_t, 4> len{};
      take(co_await s.read_exact(len), "read 4");
    }  // dropped here
    auto t = take(co_await conn->accept_uni(), "accept second");
    std::array<std::uint8_t, 10> buf{};
    take(co_await t.read_exact(buf), "read second");
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "still here");
    EXPECT_TRUE(finished.load());
    require(write_error.has_value(), "writer was not stopped");
    EXPECT_NE(write_error->message.find("stopped"), std::string::npos) << write_error->message;
    conn->close(0, "");
    server->stop();
  });
}

// A context that stops while coroutines wait on a connection, open or closing,
// frees both ends of it and everything they held.
TEST_F(QuicTest, ConnectionsAreFreedWhenTheContextStopsUnderWaiters) {
  enum class Wait { PeerStream, StreamData, Datagram, Close };
  const std::pair<Wait, const char*> waits[] = {{Wait::PeerStream, "peer stream"},
                                                {Wait::StreamData, "stream data"},
                                                {Wait::Datagram, "datagram"},
                                                {Wait::Close, "close"}};
  for (const auto& [wait, what] : waits) {
    for (const bool closing : {false, true}) {
      SCOPED_TRACE(std::string(what) + (closing ? ", closing" : ", open"));
      std::weak_ptr<quic::Connection> client, served;
      std::weak_ptr<quic::Server> server_left;
      std::atomic<int> parked{0};
      {
        asio::io_context ctx;
        auto server = listen_on(ctx.get_executor(), kV4);
        server_left = server;
        const auto remote = server->local_endpoint();
        // The server's side waits for a stream that never comes.
        asio::co_spawn(
            ctx,
            [server, &served, &parked]() -> asio::awaitable<void> {
              auto conn = take(co_await server->accept(), "accept");
              served = conn;
              ++parked;
              (void)co_await conn->accept_uni();
            },
            asio::detached);
        server.reset();
        asio::co_spawn(
            ctx,
            [&ctx, remote, &client, &parked, wait]() -> asio::awaitable<void> {
              auto conn = take(co_await quic::Connection::connect(ctx.get_executor(), udp::endpoint(udp::v4(), 0),
                                                                  remote, client_cfg("localhost")),
                               "connect");
              client = conn;
              if (wait == Wait::StreamData) {
                auto s = take(co_await conn->open_bidi(), "open");
                std::array<std::uint8_t, 1> b{};
                ++parked;
                (void)co_await s.read_some(b);
              }
              ++parked;
              if (wait == Wait::PeerStream) (void)co_await conn->accept_uni();
              if (wait == Wait::Datagram) (void)co_await conn->recv_datagram();
              if (wait == Wait::Close) (void)co_await conn->closed();
            },
            asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
        while (parked.load() < 2 && std::chrono::steady_clock::now() < deadline) ctx.run_for(5ms);
        ASSERT_GE(parked.load(), 2) << "no connection";
        ctx.run_for(20ms);  // both ends settle into their waits
        // Closing: the close is under way, its wake-ups queued but not yet run.
        if (closing) {
          if (auto c = client.lock()) c->close(5, "closing");
        }
        ASSERT_FALSE(client.expired());
        ASSERT_FALSE(served.expired());
        ctx.stop();
      }
      EXPECT_TRUE(client.expired());
      EXPECT_TRUE(served.expired());
      EXPECT_TRUE(server_left.expired());
    }
  }
}

}  // namespace
