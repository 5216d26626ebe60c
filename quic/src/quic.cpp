// GCC 12 reports false null dereferences inside inlined Asio strand and
// scheduler code.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace quic {

using detail::Conn;
using detail::udp;

// Stream

Stream::Stream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// The old stream is released before the new one is taken over, and the self-check keeps an
// assignment to itself from dropping its own stream. Afterwards the source holds two null
// pointers, so its destructor drops nothing.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// Both pointers are null after a move or an earlier release, which makes a repeated call harmless.
// The drop comes before the resets because it works on a reference to the state that state_ may be
// the last here to hold.
void Stream::release() {
  if (conn_ && state_) conn_->drop(*state_);
  conn_.reset();
  state_.reset();
}

std::int64_t Stream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(Error{"no stream"});
  // The coroutine frame holds its own references, so the handle may be moved from or destroyed
  // while the read is suspended. The connection gets the state only as a plain reference, so
  // something must keep it alive until the read returns.
  auto c = conn_;
  auto st = state_;
  co_return co_await c->read_some(*st, buf);
}

Result<std::optional<std::size_t>> Stream::try_read_some(std::span<std::uint8_t> buf) {
  if (!state_) return std::unexpected(Error{"no stream"});
  return conn_->try_read_some(*state_, buf);
}

// Repeats read_some until the buffer is full; an empty buffer succeeds at once, even without a
// stream. With 10 bytes wanted and reads of 4 and then 6, got goes 0, 4, 10. If the stream ends
// after the 4, the error says "4 of 10 bytes" and those bytes are already consumed. Each round
// goes through this handle again, so it must stay alive for the whole call, unlike in read_some.
asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      co_return std::unexpected(
          Error{fmt::format("stream ended after {} of {} bytes", got, buf.size())});
    }
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(Error{"no stream"});
  auto c = conn_;
  auto st = state_;
  co_return co_await c->write(*st, data, false);
}

// Differs from write only in the last argument, which ends our half of the stream along with the
// data, so no separate finish() is needed.
asio::awaitable<Result<void>> Stream::write_and_finish(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(Error{"no stream"});
  auto c = conn_;
  auto st = state_;
  co_return co_await c->write(*st, data, true);
}

namespace {
// A view of the same memory, not a copy: the text must outlive the write that uses it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

asio::awaitable<Result<void>> Stream::write(std::string_view data) {
  co_return co_await write(as_bytes(data));
}

asio::awaitable<Result<void>> Stream::write_and_finish(std::string_view data) {
  co_return co_await write_and_finish(as_bytes(data));
}

Result<void> Stream::finish() {
  if (!state_) return std::unexpected(Error{"no stream"});
  return conn_->finish(*state_);
}

// With no stream this does nothing, whereas finish() reports an error.
void Stream::reset(std::uint64_t code) {
  if (state_) conn_->reset(*state_, code);
}

// Connection

Connection::Connection(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

// Streams and waiting coroutines share the connection and can outlive this handle, so it is closed
// explicitly instead of being left to the last reference. The notify function is cleared first, so
// the close does not call back into an owner that is being torn down.
Connection::~Connection() {
  if (conn_) {
    conn_->set_notify({});
    conn_->close(0, "");
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(
    asio::any_io_executor ex, asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
    ClientConfig cfg) {
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is checked once at the end.
  sock->open(local.protocol(), ec);
  if (!ec) sock->bind(local, ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) co_return std::unexpected(Error{fmt::format("cannot open UDP socket: {}", ec.message())});
  // Asked for after the bind, because with port 0 in local the system picks the port, and the
  // connection needs the real one for its path.
  auto bound = sock->local_endpoint(ec);
  if (ec) co_return std::unexpected(Error{fmt::format("cannot open UDP socket: {}", ec.message())});
  detail::probe_path_mtu(*sock);
  if (cfg.transport.socket_receive_buffer > 0) {
    boost::system::error_code ignored;  // a smaller buffer only loses more of a burst
    sock->set_option(asio::socket_base::receive_buffer_size(static_cast<int>(cfg.transport.socket_receive_buffer)),
                     ignored);
  }

  // A client connection has a socket and a strand to itself; on a server all connections share
  // those of the listener.
  auto conn = std::make_shared<Conn>(ex, asio::make_strand(ex), sock, false, cfg.transport);
  if (auto r = conn->init_client(bound, remote, cfg); !r) co_return std::unexpected(r.error());
  // The receive loop is started before kick() sends the first flight, so the peer's answer already
  // has a reader.
  conn->start_receiving();
  conn->kick();
  auto hs = co_await conn->wait_handshake();
  if (!hs) {
    conn->close(0, "");  // still needed when the wait was cancelled
    co_return std::unexpected(hs.error());
  }
  co_return std::make_shared<Connection>(std::move(conn));
}

// Each keeps the connection alive while it waits, so dropping the handle
// meanwhile only ends the wait.
asio::awaitable<Result<Stream>> Connection::open_bidi() {
  auto c = conn_;
  co_return co_await c->open_stream(true);
}
asio::awaitable<Result<Stream>> Connection::open_uni() {
  auto c = conn_;
  co_return co_await c->open_stream(false);
}
asio::awaitable<Result<Stream>> Connection::accept_bidi() {
  auto c = conn_;
  co_return co_await c->accept_stream(true);
}
asio::awaitable<Result<Stream>> Connection::accept_uni() {
  auto c = conn_;
  co_return co_await c->accept_stream(false);
}
asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::recv_datagram() {
  auto c = conn_;
  co_return co_await c->recv_datagram();
}
// The try_ calls are plain functions that never suspend, so they need no extra reference to the
// connection.
Result<std::optional<Stream>> Connection::try_accept_uni() { return conn_->try_accept(false); }
Result<std::optional<Stream>> Connection::try_accept_bidi() { return conn_->try_accept(true); }
Result<std::optional<std::vector<std::uint8_t>>> Connection::try_recv_datagram() {
  return conn_->try_recv_datagram();
}
Result<void> Connection::try_recv_datagrams(Datagrams& into) { return conn_->try_recv_datagrams(into); }
Result<UniTaken> Connection::try_take_uni_messages(Datagrams& into, const UniMessages& how) {
  return conn_->try_take_uni_messages(into, how);
}
Result<std::size_t> Connection::try_send_uni(std::span<const std::vector<std::uint8_t>> msgs) {
  return conn_->try_send_uni(msgs);
}
asio::awaitable<Result<void>> Connection::send_uni(std::span<const std::vector<std::uint8_t>> msgs) {
  auto c = conn_;
  co_return co_await c->send_uni(msgs);
}
void Connection::set_notify(std::function<void()> fn) { conn_->set_notify(std::move(fn)); }
bool Connection::send_datagram(std::span<const std::uint8_t> data) {
  return conn_->send_datagram(data);
}
std::size_t Connection::max_datagram_size() const { return conn_->max_datagram_size(); }
std::uint64_t Connection::datagrams_dropped() const { return conn_->datagrams_dropped(); }
void Connection::close(std::uint64_t app_code, std::string_view reason) {
  conn_->close(app_code, reason);
}
bool Connection::is_closed() const { return conn_->is_closed(); }
std::optional<CloseInfo> Connection::close_info() const { return conn_->close_info(); }
asio::awaitable<CloseInfo> Connection::closed() {
  auto c = conn_;
  co_return co_await c->wait_closed();
}
asio::ip::udp::endpoint Connection::remote_endpoint() const { return conn_->remote_endpoint(); }
std::string Connection::alpn() const { return conn_->alpn(); }

// Server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, ServerConfig c)
      : ex(e), strand(asio::make_strand(e)), sock(std::make_shared<udp::socket>(e)),
        cfg(std::move(c)), ready_sig(e) {}
  ~Impl() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  asio::any_io_executor ex;
  // The receive loop runs on this strand and every accepted connection is built with it, so their
  // handlers never run at the same time.
  detail::Strand strand;
  std::shared_ptr<udp::socket> sock;
  ServerConfig cfg;
  gnutls_certificate_credentials_t cred = nullptr;
  udp::endpoint local;

  // Guards conns, ready and stopped, which are also used from outside the strand by accept() and
  // stop().
  std::mutex mu;
  // Datagrams are matched to a connection by the sender's address and port, so one remote endpoint
  // has at most one entry.
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;
  // Connections announced through on_ready and not yet handed out by accept(), oldest first.
  std::deque<std::shared_ptr<Conn>> ready;
  bool stopped = false;
  detail::Signal ready_sig;

  void start();
  void on_datagram(std::span<const std::uint8_t> data, const udp::endpoint& from);
};

// The coroutine holds a shared reference to the Impl, so the Impl lives until the loop ends, and
// the loop ends only once the socket is closed. stop() is what closes it.
void Server::Impl::start() {
  asio::co_spawn(
      strand,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        // Larger than any UDP payload, so no datagram is cut short.
        std::vector<std::uint8_t> buf(65536);
        udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await self->sock->async_receive_from(
              asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted || !self->sock->is_open()) co_return;
          if (ec) continue;  // e.g. an ICMP error for one peer
          // The rest of a burst is read at once: each connection then answers
          // it with one flush.
          for (int more = 0;; ++more) {
            // The span points into buf, which the next read overwrites, so the datagram must be
            // dealt with before this call returns.
            self->on_datagram({buf.data(), n}, from);
            // The first datagram came from the asynchronous read and up to 64 more follow, so one
            // wake-up handles at most 65. The loop then awaits again, which lets other work on the
            // strand run under a steady load.
            if (more == detail::kReadBurst) break;
            boost::system::error_code rec;
            n = self->sock->receive_from(asio::buffer(buf), from, 0, rec);
            // Usually this means that nothing is left to read: the socket is non-blocking, so an
            // empty queue gives an error instead of stalling the thread. Other errors also just
            // end the burst.
            if (rec) break;
          }
        }
      },
      asio::detached);
}

// Routes a datagram to its connection, or creates one if the packet can start it. The mutex is
// held only for the map accesses, not across on_packet(), because the on_ready hook locks it too
// and it is not recursive.
void Server::Impl::on_datagram(std::span<const std::uint8_t> data, const udp::endpoint& from) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    if (auto it = conns.find(from); it != conns.end()) conn = it->second;
  }
  if (!conn) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a fresh Initial
    conn = std::make_shared<Conn>(ex, strand, sock, true, cfg.transport);
    if (!conn->init_server(local, from, hd, cred, cfg.alpns)) return;
    // The Impl owns the connections through conns, so a shared reference inside their hooks would
    // form a cycle that is never freed.
    std::weak_ptr<Impl> weak = shared_from_this();
    conn->on_ready = [weak](std::shared_ptr<Conn> c) {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu);
        self->ready.push_back(std::move(c));
        self->ready_sig.notify();
      }
    };
    conn->on_gone = [weak](const udp::endpoint& ep) {
      if (auto self = weak.lock()) {
        // Erased on the strand: the connection may be inside on_packet now.
        asio::post(self->strand, [self, ep] {
          std::lock_guard lk(self->mu);
          self->conns.erase(ep);
        });
      }
    };
    // No other datagram can have added this endpoint since the lookup, as this method is called
    // only from the receive loop.
    std::lock_guard lk(mu);
    conns[from] = conn;
  }
  // A new connection gets its first packet here as well: ngtcp2_accept only examined the header.
  conn->on_packet(data);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::shared_ptr<Server>> Server::listen(asio::any_io_executor ex,
                                               asio::ip::udp::endpoint local, ServerConfig cfg) {
  auto impl = std::make_shared<Impl>(ex, std::move(cfg));
  if (int rv = gnutls_certificate_allocate_credentials(&impl->cred); rv != 0) {
    return std::unexpected(Error{gnutls_strerror(rv)});
  }
  auto datum = [](const std::string& s) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                          static_cast<unsigned>(s.size())};
  };
  // Both datums point into the strings held by impl->cfg, without a copy. The parameter cfg has
  // been moved from by now and must not be used.
  gnutls_datum_t cert = datum(impl->cfg.cert_chain_pem);
  gnutls_datum_t key = datum(impl->cfg.key_pem);
  if (int rv = gnutls_certificate_set_x509_key_mem(impl->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return std::unexpected(Error{fmt::format("invalid certificate or key: {}", gnutls_strerror(rv))});
  }
  if (impl->cfg.alpns.empty()) return std::unexpected(Error{"an ALPN protocol identifier is required"});
  boost::system::error_code ec;
  impl->sock->open(local.protocol(), ec);
  if (!ec) impl->sock->bind(local, ec);
  if (!ec) impl->sock->non_blocking(true, ec);
  // Set before start(), since the receive loop passes it to each new connection as the local end
  // of its path.
  if (!ec) impl->local = impl->sock->local_endpoint(ec);
  if (ec) return std::unexpected(Error{fmt::format("cannot open UDP socket: {}", ec.message())});
  detail::probe_path_mtu(*impl->sock);
  impl->start();
  return std::make_shared<Server>(std::move(impl));
}

asio::ip::udp::endpoint Server::local_endpoint() const { return impl_->local; }

// The queue is checked under the lock, and the wait happens after the lock is released. A wake-up
// only means looking again: it may come from a new connection or from stop(), which the next round
// reports as an error.
asio::awaitable<Result<std::shared_ptr<Connection>>> Server::accept() {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->stopped) co_return std::unexpected(Error{"server stopped"});
      if (!impl_->ready.empty()) {
        c = std::move(impl_->ready.front());
        impl_->ready.pop_front();
      }
    }
    if (c) co_return std::make_shared<Connection>(std::move(c));
    if (!co_await impl_->ready_sig.wait()) co_return std::unexpected(Error{"cancelled"});
  }
}

void Server::stop() {
  if (!impl_) return;
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Copied so that the connections are closed without holding mu, which their hooks also use.
    // The map includes those already handed out by accept(), so they are closed too.
    conns = impl_->conns;
    impl_->ready.clear();
  }
  impl_->ready_sig.notify();
  for (auto& [ep, c] : conns) c->close(0, "server stopping");
  // After the close packets, which are queued on the same strand.
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->sock->close(ec);
    std::lock_guard lk(impl->mu);
    impl->conns.clear();
  });
}

}  // namespace quic
