/*
 * Listens on a loopback TCP port and carries each accepted connection over its own stream of one
 * shared, authenticated QUIC connection. start_tunnel binds the port and leaves accept_loop
 * running; the loop starts a handle_tcp_connection task per client, which gets its stream from
 * open_service and then copies bytes both ways. The QUIC connection is made when a client first
 * needs it and made again when a later client finds it closed. It lives in a slot behind an async
 * mutex, which the sessions and the shutdown path take in turn.
 */
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "depthscope/tunnel_client.hpp"

#include "depthscope/quic_client.hpp"
#include "quic_shared.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace depthscope::tunnel_client {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using detail::log;
using spdlog::level::level_enum;

constexpr std::string_view kTarget = "depthscope::tunnel_client";

// A connection and its authentication stream, which stays open (untouched)
// for as long as the connection is in use.
struct Held {
  // Shared, so that a session can still open its stream on it after the slot is unlocked or
  // refilled.
  std::shared_ptr<quic::Connection> conn;
  quic::Stream auth;
};

// Read and changed only under the slot's lock.
struct SlotState {
  std::optional<Held> held;
  bool shut = false;  // the tunnel is shutting down: make no new connection
};

// Kept alive by the accept loop and its sessions together. The strings are set before the loop
// starts and never change, so they are read without the lock.
struct Tunnel {
  std::string url;
  std::string api_key;
  std::string service;
  rt::AsyncMutex<SlotState> slot;
};

template <class T>
using Res = std::expected<T, std::string>;

// Gives a connection only once the server has accepted the API key; an earlier failure returns its
// error text and drops what was opened. A host name is resolved anew on each attempt, and that
// blocks the thread.
asio::awaitable<Res<Held>> connect_and_auth(std::string url, std::string api_key) {
  auto target = detail::parse_quic_url(url);
  if (!target) co_return std::unexpected(target.error());
  auto ex = co_await asio::this_coro::executor;
  auto cfg = detail::quic_client_config("talvern-tunnel", target->server_name);
  log(kTarget, level_enum::info, "Tunnel connecting to {} ({})", url, detail::addr_text(target->address));
  const udp::endpoint local(udp::v4(), 0);
  auto conn = co_await quic::Connection::connect(ex, local, target->address, std::move(cfg));
  if (!conn) co_return std::unexpected(conn.error().message);
  log(kTarget, level_enum::info, "Tunnel QUIC connected to {}", detail::addr_text(target->address));

  auto stream = co_await (*conn)->open_bidi();
  if (!stream) co_return std::unexpected(stream.error().message);
  nlohmann::ordered_json auth;
  auth["action"] = "auth";
  auth["api_key"] = api_key;
  const std::string auth_line = detail::request_line(auth);
  if (auto w = co_await stream->write(auth_line); !w) {
    co_return std::unexpected(w.error().message);
  }
  auto reply = co_await quic_client::read_line(*stream);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->find("\"ok\"") == std::string::npos) {
    co_return std::unexpected(fmt::format("Tunnel auth failed: {}", *reply));
  }
  log(kTarget, level_enum::info, "Tunnel authenticated with {}", url);
  // The authentication stream goes along unfinished: letting it end here would break the rule that
  // it stays open.
  co_return Held{std::move(*conn), std::move(*stream)};
}

// Holds the slot while connecting, so connections arriving meanwhile share the
// attempt's result. The attempt gives way to shutdown, which needs the slot.
asio::awaitable<Res<std::shared_ptr<quic::Connection>>> ensure_connection(
    Tunnel& t, rt::WatchReceiver<bool>& shutdown) {
  // The caller must keep the tunnel alive throughout, as it is held by reference across waits. A
  // connection that is still open is returned at once, without a new attempt.
  auto guard = co_await t.slot.lock();
  if (guard->shut) co_return std::unexpected(std::string("Tunnel is shutting down"));
  if (guard->held && !guard->held->conn->is_closed()) co_return guard->held->conn;
  if (guard->held) log(kTarget, level_enum::info, "Tunnel QUIC connection lost, reconnecting...");

  // Cancelled through a signal of ours and awaited to its end, so the signal
  // outlives the attempt.
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  rt::Pending<std::exception_ptr, Res<Held>> attempt;
  asio::co_spawn(ex, connect_and_auth(t.url, t.api_key),
                 asio::bind_cancellation_slot(cancel.slot(), attempt.arm(ex)));
  bool stopping = false;
  // Index 0 is a change of the shutdown value, index 1 the end of the attempt. A change that does
  // not mean stop leaves the attempt running.
  while (co_await rt::select(shutdown, attempt) == 0) {
    if (shutdown.get() || shutdown.closed()) {
      if (!stopping) cancel.emit(asio::cancellation_type::terminal);
      stopping = true;
      while (!attempt.ready()) co_await rt::select(attempt);
      break;
    }
    // Marks the change as seen, so that the next select waits for a new one.
    shutdown.get_and_update();
  }
  auto [failure, joined] = attempt.take();
  // Looked at before the result: an attempt that succeeded just as the shutdown came is dropped,
  // and the slot gets no connection.
  if (stopping) co_return std::unexpected(std::string("Tunnel is shutting down"));
  if (failure) co_return std::unexpected(std::string("connection attempt failed"));
  if (!joined) co_return std::unexpected(joined.error());
  guard->held = std::move(*joined);  // releases the previous connection's stream
  co_return guard->held->conn;
}

// For the closing log line: 1024 bytes give Ok(1024), a failure gives Err with its text.
std::string debug_form(const Res<std::uint64_t>& r) {
  return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error());
}

// Copies until the client ends its sending side, then finishes the stream so that the server sees
// the end too. The stream is finished after an error as well. The count is given only on success.
asio::awaitable<Res<std::uint64_t>> tcp_to_quic(tcp::socket& sock, quic::Stream& stream) {
  std::array<std::uint8_t, 65536> buf{};
  std::uint64_t total = 0;
  // Starts as a success holding 0, so it tests true below unless an error was stored.
  Res<std::uint64_t> result;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The client may only have closed its sending half; the other direction goes on delivering the
    // reply.
    if (ec == asio::error::eof) break;
    if (ec) {
      result = std::unexpected(ec.message());
      break;
    }
    if (auto w = co_await stream.write(std::span<const std::uint8_t>(buf.data(), n)); !w) {
      result = std::unexpected(w.error().message);
      break;
    }
    total += n;
  }
  (void)stream.finish();
  if (result) result = total;
  co_return result;
}

// The counterpart of tcp_to_quic: a read of 0 bytes is the end of the stream, and each piece is
// written whole before the next is read.
asio::awaitable<Res<std::uint64_t>> quic_to_tcp(quic::Stream& stream, tcp::socket& sock) {
  std::array<std::uint8_t, 65536> buf{};
  std::uint64_t total = 0;
  Res<std::uint64_t> result;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      result = std::unexpected(n.error().message);
      break;
    }
    if (*n == 0) break;
    auto [ec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result = std::unexpected(ec.message());
      break;
    }
    total += *n;
  }
  boost::system::error_code ignored;
  // Only the sending half is closed, as tcp_to_quic may still be reading from this socket. An
  // error is of no use here: the client may be gone already.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  if (result) result = total;
  co_return result;
}

// Opens a stream and names the service on it. The client's own bytes wait in its TCP socket until
// the server has answered, so the request line comes first on the stream.
asio::awaitable<Res<quic::Stream>> open_service(Tunnel& t, rt::WatchReceiver<bool>& shutdown) {
  auto conn = co_await ensure_connection(t, shutdown);
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await (*conn)->open_bidi();
  if (!stream) co_return std::unexpected(std::string("Failed to open tunnel stream"));
  nlohmann::ordered_json req;
  req["service"] = t.service;
  const std::string line = detail::request_line(req);
  if (!co_await stream->write(line)) {
    co_return std::unexpected(std::string("Failed to send service request"));
  }
  auto reply = co_await quic_client::read_line(*stream);
  if (!reply) co_return std::unexpected(reply.error());
  // The reply is searched, not parsed, and the quotes count: {"status":"connected"} passes, while
  // {"error":"not connected"} does not and is quoted whole in the error.
  if (reply->find("\"connected\"") == std::string::npos) {
    co_return std::unexpected(fmt::format("Tunnel handshake failed: {}", *reply));
  }
  co_return std::move(*stream);
}

// Runs one client from handshake to end. A failed handshake is not retried: the client's socket
// closes, and the next client makes its own try. Once bytes flow, the shutdown value is no longer
// watched here; the accept loop's close of the QUIC connection ends the stream.
asio::awaitable<void> handle_tcp_connection(std::shared_ptr<Tunnel> t, tcp::socket sock,
                                            tcp::endpoint peer, rt::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const auto peer_text = detail::addr_text(peer);
  auto stream = co_await open_service(*t, shutdown);
  if (!stream) {
    log(kTarget, level_enum::warn, "Tunnel session from {} ended: {}", peer_text, stream.error());
    co_return;  // the socket closes with the task
  }
  log(kTarget, level_enum::debug, "Tunnel established: {} -> {} (service: {})", peer_text, t->url,
      t->service);
  // Waits for both directions. They return errors as values and do not throw them, so a failure in
  // one does not cancel the other.
  auto [up, down] = co_await (tcp_to_quic(sock, *stream) && quic_to_tcp(*stream, sock));
  log(kTarget, level_enum::debug, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer_text,
      debug_form(up), debug_form(down));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Tunnel> t, tcp::acceptor acceptor,
                                  rt::WatchReceiver<bool> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  // Outlives the loop's turns: an accept still in flight is kept when the shutdown value changes
  // without meaning stop, and is not started twice.
  rt::Pending<boost::system::error_code, tcp::socket> accepted;
  for (;;) {
    if (!accepted.armed()) acceptor.async_accept(accepted.arm(ex));
    if (co_await rt::select(shutdown, accepted) == 0) {
      const bool stop = shutdown.get_and_update();
      // A lost sender can never say true: stop as on shutdown rather than spin.
      if (stop || shutdown.closed()) {
        log(kTarget, level_enum::info, "Tunnel accept loop shutting down");
        std::optional<Held> held;
        {
          // An attempt in progress holds this lock but watches the shutdown value itself, so the
          // wait ends. Setting the flag and emptying the slot under one lock keeps a late session
          // from connecting again.
          auto guard = co_await t->slot.lock();
          guard->shut = true;
          held = std::exchange(guard->held, std::nullopt);
        }
        if (held) held->conn->close(0, "shutdown");
        boost::system::error_code ignored;
        acceptor.close(ignored);
        co_return;
      }
      continue;
    }
    auto [ec, sock] = accepted.take();
    if (ec) {
      log(kTarget, level_enum::warn, "Tunnel accept error: {}", ec.message());
      co_return;
    }
    boost::system::error_code pec;
    // On failure this is a default endpoint, which does no harm as the peer is only logged.
    const auto peer = sock.remote_endpoint(pec);
    log(kTarget, level_enum::debug, "Tunnel accepted TCP from {}", detail::addr_text(peer));
    // A task of its own, so that a slow handshake does not hold up the next accept. It gets its
    // own copy of the receiver and sees the shutdown independently.
    asio::co_spawn(asio::make_strand(ex), handle_tcp_connection(t, std::move(sock), peer, shutdown),
                   asio::detached);
  }
}

}  // namespace

// Returns once the port is listening, before any contact with the server: a bad URL or API key
// shows only in the log when a client connects.
asio::awaitable<std::expected<tcp::endpoint, std::string>> start_tunnel(
    std::string url, std::string api_key, std::string service, rt::WatchReceiver<bool> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port; local_endpoint below tells which, and the caller
  // gets it as the result.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), ec);
  // The first error stops the later steps and is the one reported.
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(fmt::format("Failed to bind tunnel listener: {}", ec.message()));
  const auto addr = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());
  log(kTarget, level_enum::info, "Tunnel listener bound on {}", detail::addr_text(addr));

  auto t = std::make_shared<Tunnel>();
  t->url = std::move(url);
  t->api_key = std::move(api_key);
  t->service = std::move(service);
  // Detached: it ends by itself on shutdown.
  asio::co_spawn(asio::make_strand(ex), accept_loop(std::move(t), std::move(acceptor), std::move(shutdown)),
                 asio::detached);
  co_return addr;
}

}  // namespace depthscope::tunnel_client
