// The QUIC tunnel between loopback TCP clients and the fake server, which
// relays service streams to a loopback echo service.
#include "support.hpp"

#include "depthscope/tunnel_client.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace {

using namespace mdtest;
using asio::ip::tcp;
namespace tunnel_client = depthscope::tunnel_client;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kDebug = spdlog::level::debug;
// Hands a failure back as the first element of the result instead of throwing it. The loops below
// end on an error code, and end of stream is an ordinary outcome here.
constexpr auto tuple_token = asio::as_tuple(asio::use_awaitable);

// Echoes every byte and ends its half when the client ends its own. Its
// coroutines share the state, so a connection accepted as the test ends
// never reaches a service that is gone.
class EchoService {
 public:
  // State binds and listens in its own constructor, before the accept loop is spawned, so
  // endpoint() is usable as soon as the service exists. The loop gets its own reference to the
  // state, not to this object.
  explicit EchoService(asio::io_context& ctx) : st_(std::make_shared<State>(ctx)) {
    asio::co_spawn(st_->acceptor.get_executor(), accept_loop(st_), asio::detached);
  }
  ~EchoService() { stop(); }
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  tcp::endpoint endpoint() const { return st_->at; }
  // Bytes read from clients, summed over all connections, whether or not the echo back succeeded.
  std::size_t received() const { return st_->received.load(); }
  // On the acceptor's strand: the accept loop may be using it right now.
  void stop() {
    // The handler holds its own reference to the state and not `this`, because the destructor also
    // comes through here and the handler may run after the object is gone. Tests call stop() and
    // then destroy the service, so the close happens twice; the error-code overload keeps the
    // second one from throwing. Connections already accepted are left to finish by themselves.
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
    });
  }

 private:
  struct State {
    // Port 0 lets the system pick a free port, which is then read back into `at`. Members are
    // initialised in declaration order, so `acceptor` has to stay declared before `at`.
    explicit State(asio::io_context& ctx)
        : acceptor(asio::make_strand(ctx), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          at(acceptor.local_endpoint()) {}
    tcp::acceptor acceptor;
    // A copy made once at construction, so endpoint() never touches the acceptor, which belongs to
    // its strand.
    tcp::endpoint at;
    // Written by the echo coroutines and read by the test, which may be on the other thread.
    std::atomic<std::size_t> received{0};
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(tuple_token);
      // Closing the acceptor in stop() completes the pending accept with an error, and that is how
      // the loop ends.
      if (ec) co_return;
      // An accepted socket takes the acceptor's executor, so the echo coroutines share one strand
      // with the accept loop.
      auto ex = sock.get_executor();
      asio::co_spawn(ex, echo(st, std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(std::shared_ptr<State> st, tcp::socket sock) {
    std::array<char, 16384> buf{};
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple_token);
      // A client that ends its sending half shows up here as end of file, after all of its bytes
      // have been read and echoed.
      if (ec) break;
      // Counted before the echo is written, so a byte that got this far is seen even if the reply
      // fails.
      st->received += n;
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), tuple_token);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Passes the end on to the other side; round_trip reads until it sees one. The peer may
    // already be gone, so a failure here does not matter.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<State> st_;
};

// Letters stepping by 7 modulo 26: a, h, o, v, c and so on. The sequence repeats every 26 bytes,
// so a lost or reordered piece changes the text unless the shift is a multiple of 26.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// Sends `data`, ends the sending half, and reads until the other end does.
// Takes a view: g++ 12 mishandles class temporaries passed to coroutines.
asio::awaitable<std::string> round_trip(tcp::endpoint at, std::string_view data) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(at, tuple_token);
  // A failed connect throws, while later errors merely end the exchange. An empty result therefore
  // means the connection was accepted and nothing came back.
  if (cec) throw std::runtime_error("connect: " + cec.message());
  // The far end may already have closed (a refused set-up): then nothing comes back.
  co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), tuple_token);
  boost::system::error_code ignored;
  // Ends just the sending half; the socket can still receive the reply.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  std::string got;
  std::array<char, 65536> buf{};
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple_token);
    got.append(buf.data(), n);
    // Any error counts as the end, a reset as well as a clean close, so callers judge the outcome
    // by the bytes returned.
    if (ec) break;
  }
  co_return got;
}

// Starts a tunnel with the test's fixed key and service and returns the local endpoint that TCP
// clients connect to. The strings are named locals, which live in the coroutine frame across the
// wait and avoid the class temporaries mentioned above.
asio::awaitable<tcp::endpoint> start(std::string_view url, rt::WatchReceiver<bool> stop) {
  const std::string key = "tunnel-key";
  const std::string service = "ibkr";
  const std::string u(url);
  auto r = co_await tunnel_client::start_tunnel(u, key, service, std::move(stop));
  if (!r) throw std::runtime_error("start_tunnel: " + r.error());
  co_return *r;
}

class TunnelTest : public MdFixture {
 protected:
  peers::MdServer::Options relay_to(const EchoService& echo) {
    peers::MdServer::Options opt;
    opt.service_target = echo.endpoint();
    return opt;
  }
};

// Both directions, half-close included, through one authenticated QUIC
// connection that later TCP connections share.
TEST_F(TunnelTest, RelaysBothWaysAndSharesOneConnection) {
  run([&]() -> asio::awaitable<void> {
    EchoService echo(ctx_);
    auto srv = server(relay_to(echo));
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const auto url = srv->url();
    const auto at = co_await start(url, stop_rx);
    EXPECT_EQ(at.address().to_string(), "127.0.0.1");
    EXPECT_NE(at.port(), 0);
    EXPECT_EQ(srv->connections("talvern-tunnel"), 0u) << "connected before any TCP client";

    // 3145745 bytes, 17 more than a multiple of both the 16384-byte echo buffer and the 65536-byte
    // client buffer, so the transfer spans many reads and does not divide evenly into them.
    const auto big = pattern(3 * 1024 * 1024 + 17);
    const auto got = co_await round_trip(at, big);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
    EXPECT_TRUE(got == big) << "relayed " << got.size() << " of " << big.size() << " bytes";
    const auto second = co_await round_trip(at, "second");
    EXPECT_EQ(second, "second");

    EXPECT_EQ(srv->connections("talvern-tunnel"), 1u);
    const auto lines = srv->lines();
    // One auth line for the shared connection plus one service line per TCP connection: 1 + 2. The
    // check comes before the indexing below, which needs all three.
    require(lines.size() == 3, "three request lines");
    EXPECT_EQ(lines[0], R"({"action":"auth","api_key":"tunnel-key"})");
    EXPECT_EQ(lines[1], R"({"service":"ibkr"})");
    EXPECT_EQ(lines[2], R"({"service":"ibkr"})");
    EXPECT_EQ(sink_->count(kInfo, "Tunnel listener bound on 127.0.0.1:"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "Tunnel connecting to " + url + " (127.0.0.1:"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "Tunnel QUIC connected to 127.0.0.1:"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "Tunnel authenticated with " + url), 1u);
    EXPECT_EQ(sink_->count(kDebug, "(service: ibkr)"), 2u);
    // The closing lines may be logged after the client has already seen its end of stream, so they
    // are waited for.
    auto closed = [&] { return sink_->count(kDebug, "Tunnel closed: 127.0.0.1:") == 2; };
    require(co_await wait_until(closed), "no closing lines");
    // The echo makes both directions equal, 3145745 each. The second connection carried 6 bytes
    // each way, so exactly one line matches.
    const std::string counts = "(tcp->quic: Ok(" + std::to_string(big.size()) + "), quic->tcp: Ok(" +
                               std::to_string(big.size()) + "))";
    EXPECT_EQ(sink_->count(kDebug, counts), 1u);
    // The API key must not show up in any captured line, whatever its level.
    for (const auto& l : sink_->lines()) EXPECT_EQ(l.text.find("tunnel-key"), std::string::npos);
    stop_tx.send(true);
    srv->stop();
    echo.stop();
  });
}

TEST_F(TunnelTest, SimultaneousFirstConnectionsMakeOneAttempt) {
  run([&]() -> asio::awaitable<void> {
    EchoService echo(ctx_);
    auto srv = server(relay_to(echo));
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    const auto at = co_await start(url, stop_rx);
    // The clients run directly on the context without a strand, so two may finish on different
    // threads at once.
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ctx_,
          [at, i, &done]() -> asio::awaitable<void> {
            const auto msg = "client " + std::to_string(i);
            const auto got = co_await round_trip(at, msg);
            // A wrong reply leaves the count short, and so does a failed connect, whose exception
            // the detached spawn drops. Both surface as the wait below failing.
            if (got == msg) ++done;
          },
          asio::detached);
    }
    auto all_done = [&] { return done.load() == 3; };
    require(co_await wait_until(all_done), "not every client was relayed");
    EXPECT_EQ(srv->connections("talvern-tunnel"), 1u);
    EXPECT_EQ(sink_->count(kInfo, "Tunnel connecting to "), 1u);

    // Once the server drops it, the next TCP connection makes a new one.
    srv->drop_all(0, "restart");
    // Gives the tunnel time to notice the loss, so that the next client is not handed the dead
    // connection.
    co_await sleep_for(100ms);
    const auto again = co_await round_trip(at, "again");
    EXPECT_EQ(again, "again");
    EXPECT_EQ(sink_->count(kInfo, "Tunnel QUIC connection lost, reconnecting..."), 1u);
    // The count includes the dropped connection: one before the drop, one after.
    EXPECT_EQ(srv->connections("talvern-tunnel"), 2u);
    stop_tx.send(true);
    srv->stop();
    echo.stop();
  });
}

// Set-up failures close the TCP connection before any of its bytes go anywhere.
TEST_F(TunnelTest, SetUpFailuresCloseTheTcpConnection) {
  // Each row breaks one stage of the set-up: the URL, the authentication or the service request.
  // An empty reply leaves the server's default in place, so the other stages behave normally.
  struct Case {
    std::string what;
    std::string url;  // empty: the fake server's
    std::string auth_reply;
    std::string service_reply;
    std::string expect;
  };
  const std::vector<Case> cases{
      {"bad URL", "tcp://127.0.0.1:1", "", "", "QUIC URL must start with quic://"},
      {"auth refused", "", "{\"status\":\"denied\"}\n", "", "Tunnel auth failed: {\"status\":\"denied\"}"},
      {"service refused", "", "", "{\"status\":\"unknown service\"}\n",
       "Tunnel handshake failed: {\"status\":\"unknown service\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's lines, so the counts below start from zero.
    sink_->clear();
    run([&]() -> asio::awaitable<void> {
      EchoService echo(ctx_);
      auto opt = relay_to(echo);
      if (!c.auth_reply.empty()) opt.auth_reply = c.auth_reply;
      if (!c.service_reply.empty()) opt.service_reply = c.service_reply;
      auto srv = server(opt);
      auto [stop_tx, stop_rx] = rt::watch<bool>(false);
      const std::string url = c.url.empty() ? srv->url() : c.url;
      // Starting succeeds even with the bad URL; that failure is expected per TCP connection, in
      // the session's warning.
      const auto at = co_await start(url, stop_rx);
      const auto got = co_await round_trip(at, "must not arrive");
      EXPECT_EQ(got, "");
      EXPECT_EQ(echo.received(), 0u);
      EXPECT_EQ(sink_->count(kWarn, "Tunnel session from 127.0.0.1:"), 1u);
      EXPECT_EQ(sink_->count(kWarn, "ended: " + c.expect), 1u);
      // Each TCP connection gets its own attempt.
      co_await round_trip(at, "again");
      EXPECT_EQ(sink_->count(kWarn, "ended: " + c.expect), 2u);
      stop_tx.send(true);
      srv->stop();
      echo.stop();
    });
    // A context that has run to its end stays stopped, and the next case could not run on it
    // without this.
    ctx_.restart();
  }
}

// Shutdown false changes nothing; true closes the shared connection with
// "shutdown", refuses new TCP connections and ends running relays' server
// side at once.
TEST_F(TunnelTest, ShutdownClosesTheConnectionAndTheListener) {
  run([&]() -> asio::awaitable<void> {
    EchoService echo(ctx_);
    auto srv = server(relay_to(echo));
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    const auto at = co_await start(url, stop_rx);
    stop_tx.send(false);
    const auto first = co_await round_trip(at, "first");
    EXPECT_EQ(first, "first");

    // Kept open without a half-close, so its relay is still running when the shutdown comes. The
    // ping and its echo prove the relay is established first.
    tcp::socket open(ctx_);
    co_await open.async_connect(at, asio::use_awaitable);
    const std::string ping = "ping";
    co_await asio::async_write(open, asio::buffer(ping), asio::use_awaitable);
    std::array<char, 4> pong{};
    // Waits for all four bytes; a single read may return fewer.
    co_await asio::async_read(open, asio::buffer(pong), asio::use_awaitable);
    EXPECT_EQ(std::string(pong.data(), 4), "ping");
    // Taken while the connection is live and held, so its close reason can be examined afterwards.
    auto conn = srv->latest("talvern-tunnel");
    require(conn != nullptr, "no tunnel connection");

    stop_tx.send(true);
    auto closed = [&] { return conn->is_closed(); };
    require(co_await wait_until(closed), "tunnel connection still open");
    EXPECT_EQ(conn->close_info()->reason, "shutdown");
    EXPECT_EQ(conn->close_info()->code, 0u);
    EXPECT_EQ(sink_->count(kInfo, "Tunnel accept loop shutting down"), 1u);

    // The running relay's server side ends at once.
    std::array<char, 16> rest{};
    auto [rec, n] = co_await open.async_read_some(asio::buffer(rest), tuple_token);
    // The client must see an orderly end of stream, not a reset.
    EXPECT_EQ(rec, asio::error::eof);
    // New connections are refused.
    tcp::socket late(ctx_);
    auto [lec] = co_await late.async_connect(at, tuple_token);
    EXPECT_TRUE(lec.failed());
    srv->stop();
    echo.stop();
  });
}

TEST_F(TunnelTest, TwoTunnelsAreIndependent) {
  run([&]() -> asio::awaitable<void> {
    EchoService echo(ctx_);
    auto srv = server(relay_to(echo));
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    const std::string url = srv->url();
    const auto a = co_await start(url, stop_rx);
    // Same URL and same stop signal as the first tunnel, yet a separate listener and a separate
    // QUIC connection: sharing stays within one tunnel. The receiver is copied into each start, so
    // one send reaches both.
    const auto b = co_await start(url, stop_rx);
    EXPECT_NE(a.port(), b.port());
    const auto ra = co_await round_trip(a, "to a");
    const auto rb = co_await round_trip(b, "to b");
    EXPECT_EQ(ra, "to a");
    EXPECT_EQ(rb, "to b");
    EXPECT_EQ(srv->connections("talvern-tunnel"), 2u);
    stop_tx.send(true);
    srv->stop();
    echo.stop();
  });
}

}  // namespace
