#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

// The one translation unit that includes Beast for the market-data client:
// it takes about a minute to compile.
#include "depthscope/ws_client.hpp"

#include "l2_dispatch.hpp"
#include "module_log.hpp"
#include "ws_text.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <span>
#include <type_traits>

namespace depthscope::ws_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::Flow;
using detail::log;
using spdlog::level::level_enum;

constexpr std::string_view kTarget = "depthscope::ws_client";
// How long a closing connection may wait for the server's close reply.
constexpr auto kCloseLinger = std::chrono::seconds(2);

std::mutex settings_mu;
Timing timing_setting;
std::vector<std::string> anchors_setting;

struct Task {
  Task(rt::WatchReceiver<bool> stop, L2SourceChannels channels)
      : shutdown(std::move(stop)), tx(std::move(channels)) {}

  std::string url;       // as configured: the only form that is logged
  std::string conn_url;  // with the API key
  std::string symbol;
  bool luld = false;
  bool l1 = false;
  rt::WatchReceiver<bool> shutdown;
  L2SourceChannels tx;
  Timing timing;
  std::vector<std::string> anchors;
  bool control_open = true;  // a closed control channel never reopens
};

// Compact JSON; nlohmann::json keeps its keys sorted, as the server expects.
std::string request(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// One connection's objects, shared with operations that may outlive the
// task's interest in them (a close sent in the background).
template <class Ws>
struct Conn {
  std::unique_ptr<ssl::context> tls;  // declared first: it outlives the stream
  tcp::resolver resolver;
  Ws ws;
  beast::flat_buffer buffer;
  asio::steady_timer linger;

  explicit Conn(const asio::any_io_executor& ex)
    requires std::is_same_v<Ws, PlainWs>
      : resolver(ex), ws(ex), linger(ex) {}
  Conn(const asio::any_io_executor& ex, std::unique_ptr<ssl::context> ctx)
    requires std::is_same_v<Ws, TlsWs>
      : tls(std::move(ctx)), resolver(ex), ws(ex, *tls), linger(ex) {}
};

std::unique_ptr<ssl::context> tls_context(const std::vector<std::string>& anchors) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  for (const auto& pem : anchors) ctx->add_certificate_authority(asio::buffer(pem), ec);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Name resolution, TCP, TLS with the host checked, the upgrade. Gives the
// error text, empty on success.
template <class Ws>
asio::awaitable<std::string> open(std::shared_ptr<Conn<Ws>> c, std::shared_ptr<const Endpoint> ep) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  auto found = co_await c->resolver.async_resolve(ep->host, ep->port, tok);
  if (ec) co_return fmt::format("cannot resolve '{}': {}", ep->host, ec.message());
  auto& sock = beast::get_lowest_layer(c->ws);
  co_await asio::async_connect(sock, found, tok);
  if (ec) co_return ec.message();
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* s = c->ws.next_layer().native_handle();
    error_code not_ip;
    (void)asio::ip::make_address(ep->host, not_ip);
    if (not_ip) {
      // SNI carries names only; an address is checked against the
      // certificate's IP entries instead.
      SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(ep->host.c_str()));
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(s, ep->host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), ep->host.c_str());
    }
    const auto role = ssl::stream_base::client;
    co_await c->ws.next_layer().async_handshake(role, tok);
    if (ec) co_return fmt::format("TLS handshake failed: {}", ec.message());
  }
  co_await c->ws.async_handshake(ep->host_header, ep->target, tok);
  if (ec) co_return ec.message();
  co_return std::string();
}

template <class Ws>
asio::awaitable<error_code> send_text(Ws& ws, const std::string& text) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  auto buf = asio::buffer(text);
  ws.text(true);
  co_await ws.async_write(buf, tok);
  co_return ec;
}

// A close frame without status code or reason; the task does not wait for
// the server's reply, and the connection is let go of after a short bound.
template <class Ws>
void close_in_background(std::shared_ptr<Conn<Ws>> c) {
  const websocket::close_reason none;
  c->ws.async_close(none, [c](error_code) { c->linger.cancel(); });
  c->linger.expires_after(kCloseLinger);
  c->linger.async_wait([c](error_code ec) {
    if (ec) return;
    error_code ignored;
    beast::get_lowest_layer(c->ws).close(ignored);
  });
}

// Ends of a streaming connection.
enum class Ended { Lost, Shutdown, Receivers };

template <class Ws>
asio::awaitable<void> on_text(Ws& ws, std::string_view text) {
  switch (classify_text(text)) {
    case TextFrame::NotJson:
      break;
    case TextFrame::Ping: {
      const std::string pong = request({{"action", "pong"}});
      co_await send_text(ws, pong);
      break;
    }
    case TextFrame::Status:
      log(kTarget, level_enum::debug, "L2 WS status message: {}", text);
      break;
    case TextFrame::Other:
      log(kTarget, level_enum::debug, "L2 WS unknown text message: {}", text);
      break;
  }
}

template <class Ws>
asio::awaitable<Ended> read_loop(Task& t, Conn<Ws>& c) {
  auto ex = co_await asio::this_coro::executor;
  // The read is started once and left in flight across waits: a cancelled
  // WebSocket read would leave the stream unusable.
  rt::Pending<error_code, std::size_t> frame;
  std::uint64_t last_seq = 0;
  L2Envelope env;
  std::string decode_error;
  for (;;) {
    if (!frame.armed()) c.ws.async_read(c.buffer, frame.arm(ex));
    rt::Deadline cap(ex, rt::Clock::now() + t.timing.read_wait);
    const std::size_t which =
        co_await rt::select(t.shutdown, t.control_open ? &t.tx.control : nullptr, frame, cap);
    if (which == 0) {
      const bool stop = t.shutdown.get_and_update();
      if (stop || t.shutdown.closed()) {
        log(kTarget, level_enum::info, "L2 WS task: shutdown signal for {}, closing", t.symbol);
        co_return Ended::Shutdown;
      }
      continue;
    }
    if (which == 1) {
      auto cmd = t.tx.control.try_receive();
      if (!cmd) {
        if (cmd.error() == rt::RecvError::Closed) {
          log(kTarget, level_enum::debug, "L2 WS: command channel closed for {}", t.symbol);
          t.control_open = false;
        }
        continue;
      }
      if (auto* sd = std::get_if<ControlCommand::SetDepth>(&cmd->command)) {
        const std::string req =
            request({{"action", "set_depth"}, {"depth", sd->depth}, {"symbol", t.symbol}});
        if (auto ec = co_await send_text(c.ws, req); !ec) {
          log(kTarget, level_enum::debug, "L2 WS: sent set_depth {} for {}", sd->depth, t.symbol);
        } else {
          log(kTarget, level_enum::warn, "L2 WS: failed to send set_depth: {}", ec.message());
        }
      }
      continue;
    }
    if (which == 3) continue;  // a quiet minute: the read goes on

    auto [ec, size] = frame.take();
    if (ec) {
      const bool ended = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == ssl::error::stream_truncated;
      if (!ended) log(kTarget, level_enum::err, "L2 WS error: {}", ec.message());
      co_return Ended::Lost;
    }
    const auto data = c.buffer.cdata();
    if (c.ws.got_text()) {
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      co_await on_text(c.ws, text);
    } else {
      const std::span bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
      if (!decode_envelope(bytes, env, decode_error)) {
        log(kTarget, level_enum::debug, "Failed to decode msgpack L2 message: {}", decode_error);
      } else {
        const std::uint64_t last = last_seq;
        if (auto missed = detail::sequence_gap(env.seq, last_seq)) {
          log(kTarget, level_enum::warn, "L2 seq gap: {} messages missed (last={}, got={})", *missed, last,
              env.seq);
        }
        if (co_await detail::dispatch_l2_message(env.message, t.tx) == Flow::Stop) {
          log(kTarget, level_enum::debug, "Receiver dropped, closing WS");
          co_return Ended::Receivers;
        }
      }
    }
    c.buffer.consume(c.buffer.size());
  }
}

// What the task does after a connection attempt.
enum class After { Reconnect, Retry, End };

template <class Ws>
asio::awaitable<After> session(Task& t, std::shared_ptr<const Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Conn<Ws>> c;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    try {
      c = std::make_shared<Conn<Ws>>(ex, tls_context(t.anchors));
    } catch (const std::exception& e) {
      log(kTarget, level_enum::warn, "L2 WS connect failed ({}): {}", t.url, e.what());
      co_return After::Reconnect;
    }
  } else {
    c = std::make_shared<Conn<Ws>>(ex);
  }

  // The attempt races the shutdown value; on a change its socket is closed,
  // and it is awaited to its end so that nothing of it outlives the task.
  rt::Pending<std::exception_ptr, std::string> attempt;
  asio::co_spawn(ex, open<Ws>(c, std::move(ep)), attempt.arm(ex));
  if (co_await rt::select(t.shutdown, attempt) == 0) {
    error_code ignored;
    c->resolver.cancel();
    beast::get_lowest_layer(c->ws).close(ignored);
    while (!attempt.ready()) co_await rt::select(attempt);
    log(kTarget, level_enum::info, "L2 WS task: shutdown during connect for {}", t.symbol);
    co_return After::End;
  }
  auto [failure, error] = attempt.take();
  if (failure) error = "connection attempt failed";
  if (!error.empty()) {
    log(kTarget, level_enum::warn, "L2 WS connect failed ({}): {}", t.url, error);
    co_return After::Reconnect;
  }

  // A server that stops answering (its machine or its network gone) would leave the read waiting
  // for good: pings keep a quiet server answering, and silence beyond the limit ends the read.
  const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(t.timing.silence_limit);
  c->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), silence, true});
  const std::string sub = request({{"action", t.l1 ? "subscribe_l1" : "subscribe"}, {"symbol", t.symbol}});
  if (auto ec = co_await send_text(c->ws, sub); ec) {
    log(kTarget, level_enum::warn, "L2 WS subscribe send failed: {}", ec.message());
    if (co_await rt::sleep_or_change(t.timing.reconnect_delay, t.shutdown) == rt::Woke::Changed) {
      co_return After::End;
    }
    co_return After::Retry;
  }
  if (t.luld) {
    const std::string luld = request({{"action", "subscribe_luld"}, {"symbol", t.symbol}});
    if (auto ec = co_await send_text(c->ws, luld); ec) {
      log(kTarget, level_enum::warn, "L2 WS LULD subscribe send failed: {}", ec.message());
    }
  }
  co_await detail::begin_connection(t.tx);
  t.tx.connected->store(true);
  log(kTarget, level_enum::info, "{} WS connected, subscribed to {}{}", t.l1 ? "L1" : "L2", t.symbol,
      t.luld ? " (with LULD)" : "");

  switch (co_await read_loop(t, *c)) {
    case Ended::Shutdown:
      close_in_background(std::move(c));
      t.tx.connected->store(false);
      co_return After::End;
    case Ended::Receivers:
      close_in_background(std::move(c));
      co_return After::End;
    case Ended::Lost:
      break;
  }
  t.tx.connected->store(false);
  co_return After::Reconnect;
}

asio::awaitable<void> client_task(std::shared_ptr<Task> t) {
  for (;;) {
    if (t->shutdown.get()) {
      log(kTarget, level_enum::info, "L2 WS task: shutdown before connect for {}", t->symbol);
      co_return;
    }
    After next = After::Reconnect;
    auto ep = parse_url(t->conn_url);
    if (!ep) {
      log(kTarget, level_enum::warn, "L2 WS connect failed ({}): {}", t->url, ep.error());
    } else {
      auto shared = std::make_shared<const Endpoint>(std::move(*ep));
      if (shared->tls) {
        next = co_await session<TlsWs>(*t, std::move(shared));
      } else {
        next = co_await session<PlainWs>(*t, std::move(shared));
      }
    }
    if (next == After::End) co_return;
    if (next == After::Retry) continue;
    log(kTarget, level_enum::info, "L2 WS disconnected for {}, reconnecting in 5s...", t->symbol);
    if (co_await rt::sleep_or_change(t->timing.reconnect_delay, t->shutdown) == rt::Woke::Changed) {
      co_return;
    }
  }
}

struct Launch {
  std::shared_ptr<Task> task;
  L2Subscription sub;
};

// One shared parameter: g++ 12 mishandles several by-value class parameters
// of a coroutine.
asio::awaitable<L2Subscription> launch(std::shared_ptr<Launch> l) {
  auto ex = co_await asio::this_coro::executor;
  // Nobody joins the task: it ends by itself on shutdown or once nobody
  // receives.
  asio::co_spawn(asio::make_strand(ex), client_task(std::move(l->task)), asio::detached);
  co_return std::move(l->sub);
}

}  // namespace

void set_timing(Timing timing) {
  std::lock_guard lk(settings_mu);
  timing_setting = timing;
}

void set_extra_trust_anchors(std::vector<std::string> pem) {
  std::lock_guard lk(settings_mu);
  anchors_setting = std::move(pem);
}

asio::awaitable<L2Subscription> subscribe(std::string url, std::string symbol,
                                          std::optional<std::string> api_key, bool luld, bool l1,
                                          rt::WatchReceiver<bool> shutdown) {
  auto [sub, tx] = make_l2_channels();
  auto task = std::make_shared<Task>(std::move(shutdown), std::move(tx));
  task->conn_url = connection_url(url, api_key);
  task->url = std::move(url);
  task->symbol = std::move(symbol);
  task->luld = luld;
  task->l1 = l1;
  {
    std::lock_guard lk(settings_mu);
    task->timing = timing_setting;
    task->anchors = anchors_setting;
  }
  return launch(std::make_shared<Launch>(Launch{std::move(task), std::move(sub)}));
}

}  // namespace depthscope::ws_client
