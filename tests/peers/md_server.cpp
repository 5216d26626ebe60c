/*
 * Accepts QUIC connections and hands each one, by its negotiated protocol, to a coroutine for a
 * request-line session or for a tunnel. Received lines, connection counts and connection pointers
 * are kept under mu_, so a test thread can read them while the executor runs the coroutines. The
 * send methods act on session_, which serve_l2 sets, and fail while it is empty. Objects must come
 * from start(), because the coroutines call shared_from_this() and need the server they copy from
 * server_.
 */
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "md_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <map>

namespace peers {

namespace {

using tcp = asio::ip::tcp;

}  // namespace

// Reads one byte at a time so that nothing past the line feed is consumed: in serve_service the
// bytes after the request line belong to the relay. A partial line cut off by the end of the
// stream is dropped.
asio::awaitable<std::optional<std::string>> read_request_line(quic::Stream& s) {
  std::string line;
  std::array<std::uint8_t, 1> b{};
  for (;;) {
    auto n = co_await s.read_some(b);
    if (!n || *n == 0) co_return std::nullopt;
    if (b[0] == '\n') co_return line;
    line.push_back(static_cast<char>(b[0]));
  }
}

std::shared_ptr<MdServer> MdServer::start(asio::any_io_executor ex, const Pki& pki, Options opt) {
  quic::ServerConfig cfg;
  cfg.alpns = {"talvern-l2", "talvern-tunnel"};
  cfg.cert_chain_pem = pki.cert_pem;
  cfg.key_pem = pki.key_pem;
  // Copied here because opt is moved from on the next line.
  cfg.transport = opt.transport;
  auto self = std::make_shared<MdServer>(ex, std::move(opt));
  auto server = quic::Server::listen(ex, self->opt_.bind, std::move(cfg));
  if (!server) throw std::runtime_error("fake market-data server: " + server.error().message);
  self->server_ = *server;
  // Spawned here and not in the constructor, since shared_from_this() needs an owning shared_ptr.
  // The loop then holds its own reference, so the server lives on after the caller's pointer goes,
  // until accept() fails.
  asio::co_spawn(ex, self->accept_loop(), asio::detached);
  return self;
}

MdServer::MdServer(asio::any_io_executor ex, Options opt) : ex_(std::move(ex)), opt_(std::move(opt)) {}

MdServer::~MdServer() { stop(); }

void MdServer::stop() {
  drop_all(0, "server stopping");
  // server_ is still null when listen() failed and start() threw, which destroys the object.
  if (server_) server_->stop();
}

std::string MdServer::url() const {
  const auto ep = endpoint();
  if (ep.address().is_v6()) return "quic://[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return "quic://" + ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::ip::udp::endpoint MdServer::endpoint() const { return server_->local_endpoint(); }

std::vector<std::string> MdServer::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::size_t MdServer::connections(const std::string& alpn) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(alpn);
  return it == counts_.end() ? 0 : it->second;
}

// Affects later authentications only; the serving coroutines copy the reply under the same lock.
void MdServer::set_auth_reply(std::string reply) {
  std::lock_guard lk(mu_);
  opt_.auth_reply = std::move(reply);
}

std::shared_ptr<quic::Connection> MdServer::latest(const std::string& alpn) const {
  std::lock_guard lk(mu_);
  auto it = latest_.find(alpn);
  return it == latest_.end() ? nullptr : it->second;
}

std::shared_ptr<quic::Connection> MdServer::session() const {
  std::lock_guard lk(mu_);
  return session_;
}

void MdServer::record(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

bool MdServer::send_datagram(std::span<const std::uint8_t> msg) {
  auto s = session();
  return s && s->send_datagram(msg);
}

asio::awaitable<quic::Result<void>> MdServer::send_frame(std::span<const std::uint8_t> payload) {
  // The length goes first, most significant byte first: 300 payload bytes give 00 00 01 2C. The
  // buffer lives in this coroutine's frame, so it outlasts the awaited write; the caller's payload
  // must stay valid until the copy is made.
  std::vector<std::uint8_t> framed(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  framed[0] = static_cast<std::uint8_t>(n >> 24);
  framed[1] = static_cast<std::uint8_t>(n >> 16);
  framed[2] = static_cast<std::uint8_t>(n >> 8);
  framed[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), framed.begin() + 4);
  co_return co_await send_raw_stream(framed);
}

asio::awaitable<quic::Result<void>> MdServer::send_raw_stream(std::span<const std::uint8_t> bytes) {
  auto conn = session();
  if (!conn) co_return std::unexpected(quic::Error{"no authenticated session"});
  auto s = co_await conn->open_uni();
  if (!s) co_return std::unexpected(quic::Error{"open_uni: " + s.error().message});
  // Data and end together: the client stops the stream once it has the message.
  auto w = co_await s->write_and_finish(bytes);
  if (!w) co_return std::unexpected(quic::Error{"write: " + w.error().message});
  co_return quic::Result<void>{};
}

asio::awaitable<quic::Result<void>> MdServer::send_raw_streams(std::span<const std::vector<std::uint8_t>> items) {
  auto conn = session();
  if (!conn) co_return std::unexpected(quic::Error{"no authenticated session"});
  co_return co_await conn->send_uni(items);
}

void MdServer::drop_session(std::uint64_t code, const std::string& reason) {
  std::shared_ptr<quic::Connection> s;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and closed after it is released, so a second call finds nothing to
    // close. latest() still returns this connection.
    s = std::exchange(session_, nullptr);
  }
  if (s) s->close(code, reason);
}

void MdServer::drop_all(std::uint64_t code, const std::string& reason) {
  std::vector<std::weak_ptr<quic::Connection>> all;
  {
    std::lock_guard lk(mu_);
    // Swapping empties the list in one step, so connections accepted afterwards collect in a fresh
    // one. The entries are weak and do not keep finished connections alive; expired ones are
    // skipped below.
    all.swap(all_);
    session_.reset();
    latest_.clear();
  }
  for (auto& w : all) {
    if (auto c = w.lock()) c->close(code, reason);
  }
}

asio::awaitable<void> MdServer::accept_loop() {
  auto self = shared_from_this();
  auto server = server_;
  for (;;) {
    auto conn = co_await server->accept();
    if (!conn) co_return;
    const auto alpn = (*conn)->alpn();
    {
      // Recorded before the serving coroutine starts, so a connection that has sent a line is
      // already counted.
      std::lock_guard lk(mu_);
      ++counts_[alpn];
      all_.push_back(*conn);
      latest_[alpn] = *conn;
    }
    if (alpn == "talvern-l2") {
      asio::co_spawn(ex_, serve_l2(*conn), asio::detached);
    } else {
      asio::co_spawn(ex_, serve_tunnel(*conn), asio::detached);
    }
  }
}

asio::awaitable<void> MdServer::serve_l2(std::shared_ptr<quic::Connection> conn) {
  auto self = shared_from_this();
  auto req = co_await conn->accept_bidi();
  if (!req) co_return;
  auto auth = co_await read_request_line(*req);
  if (!auth) co_return;
  record(*auth);
  std::string reply;
  bool finish = false;
  {
    // Copied in a closed scope because the mutex must not be held across a co_await. session_ is
    // set before the reply is written, so a client that has read the reply can be sent data at
    // once.
    std::lock_guard lk(mu_);
    reply = opt_.auth_reply;
    finish = opt_.finish_after_auth_reply;
    session_ = conn;
  }
  ++auths_;
  auto wrote = finish ? co_await req->write_and_finish(reply) : co_await req->write(reply);
  if (!wrote) co_return;
  while (auto line = co_await read_request_line(*req)) record(*line);
  // Keep the connection (and its streams) until the peer or a test ends it.
  co_await conn->closed();
}

asio::awaitable<void> MdServer::serve_tunnel(std::shared_ptr<quic::Connection> conn) {
  auto self = shared_from_this();
  auto auth_stream = co_await conn->accept_bidi();
  if (!auth_stream) co_return;
  auto auth = co_await read_request_line(*auth_stream);
  if (!auth) co_return;
  record(*auth);
  std::string reply;
  {
    // session_ is left alone here: tunnel connections never become the target of the send methods.
    std::lock_guard lk(mu_);
    reply = opt_.auth_reply;
  }
  ++auths_;
  if (!co_await auth_stream->write(reply)) co_return;
  for (;;) {
    auto s = co_await conn->accept_bidi();
    if (!s) co_return;
    // Each service stream gets its own coroutine, so a long relay does not hold up the next
    // accept.
    asio::co_spawn(ex_, serve_service(conn, std::move(*s)), asio::detached);
  }
}

// `conn` keeps the connection open for as long as the relay runs.
asio::awaitable<void> MdServer::serve_service([[maybe_unused]] std::shared_ptr<quic::Connection> conn,
                                              quic::Stream s) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto line = co_await read_request_line(s);
  if (!line) co_return;
  record(*line);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line tests.
  const auto req = nlohmann::json::parse(*line, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("service")) co_return;
  if (!co_await s.write(opt_.service_reply)) co_return;

  if (!opt_.service_target) {  // echo
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await s.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    (void)s.finish();
    co_return;
  }

  tcp::socket sock(ex_);
  auto [ec] = co_await sock.async_connect(*opt_.service_target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The service reply has already gone out by now, so a failed connect shows up to the client as
    // a stream reset.
    s.reset(1);
    co_return;
  }
  // Both lambdas are named variables because a coroutine lambda reaches its captures through the
  // closure object, which must outlive it.
  auto up = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n || *n == 0) break;
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Shuts down only the sending side: the target sees the end of input and can still send the
    // rest of its answer through down().
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec || n == 0) break;
      if (!co_await s.write(std::span<const std::uint8_t>(buf.data(), n))) break;
    }
    (void)s.finish();
  };
  // Waits for both directions, which keeps s and sock alive for the references the lambdas hold. A
  // direction that ends returns normally, so it does not cancel the other.
  co_await (up() && down());
}

}  // namespace peers
