#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

// The one translation unit that includes Beast for the market-data client:
// it takes about a minute to compile.
#include "depthscope/ws_client.hpp"

#include "l2_dispatch.hpp"
#include "module_log.hpp"
#include "ws_frames.hpp"
#include "ws_text.hpp"
#include "ws_transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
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
// Messages taken one after another before the shutdown value and the control channel are looked
// at again (a read brings up to a few hundred).
constexpr std::size_t kMessagesPerTurn = 256;
// Binary messages handed to the decode task at a time, and batches that may wait for it.
constexpr std::size_t kBatchMessages = 1024;
constexpr std::size_t kBatchesQueued = 4;
// Up to this many messages of one read are decoded by the read task itself while the decode task
// is idle: a live feed's few messages per read would cost a thread's wake-up each otherwise.
constexpr std::size_t kInlineMessages = 32;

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

using PlainWs = websocket::stream<Transport<tcp::socket>>;
using TlsWs = websocket::stream<Transport<ssl::stream<tcp::socket>>>;

// One connection's objects, shared with operations that may outlive the
// task's interest in them (a close sent in the background).
template <class Ws>
struct Conn {
  std::unique_ptr<ssl::context> tls;  // declared first: it outlives the stream
  tcp::resolver resolver;
  Ws ws;
  // The read of the connection's bytes, started once and left in flight across waits (a TLS
  // read must not be given up half-way); it may outlive the task, which then no longer waits.
  rt::Pending<error_code, std::size_t> more;
  WsFrameReader frames;

  explicit Conn(const asio::any_io_executor& ex)
    requires std::is_same_v<Ws, PlainWs>
      : resolver(ex), ws(ex) {}
  Conn(const asio::any_io_executor& ex, std::unique_ptr<ssl::context> ctx)
    requires std::is_same_v<Ws, TlsWs>
      : tls(std::move(ctx)), resolver(ex), ws(ex, *tls) {}

  typename Ws::next_layer_type& io() { return ws.next_layer(); }
};

// Starts the read of more bytes; it keeps the connection until it ends, also when the task has let
// go of the connection meanwhile.
template <class Ws>
void read_more(const std::shared_ptr<Conn<Ws>>& c, const asio::any_io_executor& ex) {
  auto done = [keep = c, h = c->more.arm(ex)](error_code ec, std::size_t n) mutable { h(ec, n); };
  c->io().async_fill(asio::bind_executor(ex, std::move(done)));
}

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
    SSL* s = c->io().next_layer().native_handle();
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
    co_await c->io().next_layer().async_handshake(role, tok);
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

// A client's close frame (masked, as every frame a client sends), with the status code when it
// has one.
std::string close_frame(std::optional<std::uint16_t> code) {
  thread_local std::mt19937 mask_keys{std::random_device{}()};
  const std::uint32_t key = mask_keys();
  std::string f;
  f.push_back(static_cast<char>(0x88));
  f.push_back(static_cast<char>(0x80 | (code ? 2 : 0)));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((key >> shift) & 0xff));
  if (code) {
    const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(*code >> 8),
                                               static_cast<std::uint8_t>(*code & 0xff)};
    for (std::size_t i = 0; i < payload.size(); ++i)
      f.push_back(static_cast<char>(payload[i] ^ ((key >> (24 - 8 * i)) & 0xff)));
  }
  return f;
}

// The closing handshake as Beast's own close goes, with the frame beneath Beast (the frames are
// read here): the close frame, the server's close frame awaited when the server did not send it
// first (what comes before it is passed over), then the end of the connection beneath (for TLS its
// own closing exchange). At most kCloseLinger in all; after that the socket is closed outright.
template <class Ws>
asio::awaitable<void> linger_close(std::shared_ptr<Conn<Ws>> c, std::optional<std::uint16_t> code,
                                   bool server_closed) {
  auto ex = co_await asio::this_coro::executor;
  const std::string frame = close_frame(code);
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  auto buf = asio::buffer(frame);
  co_await asio::async_write(c->io().next_layer(), buf, tok);
  rt::Deadline until(ex, rt::Clock::now() + kCloseLinger);
  bool answered = server_closed;
  while (!ec && !answered) {
    for (;;) {
      std::size_t used = 0;
      const auto ev = c->frames.next(c->io().data(), used);
      c->io().consume(used);
      if (!ev || ev->kind == WsEvent::Kind::Error) break;
      if (ev->kind == WsEvent::Kind::Close) {
        answered = true;
        break;
      }
    }
    if (answered || c->frames.failed()) break;
    if (!c->more.armed()) read_more(c, ex);
    if (co_await rt::select(c->more, until) == 1) break;
    auto [read_ec, n] = c->more.take();
    ec = read_ec;
    c->io().commit(n);
  }
  if (answered && !c->more.armed()) {
    rt::Pending<error_code> down;
    using beast::async_teardown;  // TLS
    using beast::websocket::async_teardown;
    async_teardown(beast::role_type::client, c->io().next_layer(),
                   asio::bind_executor(ex, [keep = c, h = down.arm(ex)](error_code e) mutable { h(e); }));
    if (co_await rt::select(down, until) == 1) {
      error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
    }
    while (!down.ready()) co_await rt::select(down);
  }
  error_code ignored;
  beast::get_lowest_layer(c->ws).close(ignored);
  // A read still in flight ends with the socket; it keeps the connection until then.
}

// Ours without status code or reason, or the answer to the server's with its code.
template <class Ws>
void close_in_background(std::shared_ptr<Conn<Ws>> c,
                         std::optional<std::uint16_t> server_code = std::nullopt) {
  auto ex = c->ws.get_executor();
  asio::co_spawn(ex, linger_close(std::move(c), server_code, server_code.has_value()), asio::detached);
}

// Ends of a streaming connection. Closed: the server closed it, and is answered with `close_code`.
enum class Ended { Lost, Closed, Shutdown, Receivers };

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

// What one connection's messages have left behind.
struct Progress {
  std::uint16_t close_code = 0;  // the code of the server's close frame (1000 without one)
  // The shutdown came while what the connection had read was still being handed on: the task ends
  // once the connection is closed, without waiting to reconnect.
  bool stopped = false;
};

// The decode task's own state for one connection.
struct Decoding {
  std::uint64_t last_seq = 0;
  L2Envelope env;
  std::string decode_error;
};

// Binary messages, back to back, and where each ends; those before `first` were sent already.
struct Batch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::size_t first = 0;
};

// The read task frames the connection's bytes and hands the binary messages, up to a thousand at a
// time, to a decode task that decodes them and sends their records on. The two can run on two
// threads, so a fast feed is not held to one thread's share of a busy machine; the batches keep
// their order. Every wait for room in a channel is the decode task's: the read task waits only
// where it also sees the shutdown value, and the decode task is aborted on shutdown.
struct Decoder {
  std::optional<rt::AsyncSender<Batch>> batches;
  std::optional<rt::Task<void>> task;
  Batch pending;
  Decoding state;  // the decode task's while a batch is in flight, else the read task's
  std::atomic<std::size_t> in_flight{0};  // batches handed on and not yet done with
  // Set when the connection ends on shutdown or for want of receivers: nothing more of what the
  // decode task still holds is sent.
  std::atomic<bool> abandoned{false};
  std::atomic<bool> receivers_gone{false};  // the decode task found no receiver left
  // When the read task last stopped waiting for room in the decode task's queue: time spent there
  // is not the server's silence.
  rt::Clock::time_point held_until{};
};

// A binary message decoded and, when its channel has room, sent. Sent: its records went out (or
// were dropped for a gone receiver); Stop: no receiver is left; Decoded: it waits in st.env for
// dispatch_l2_message; Skipped: it did not decode.
enum class Handled { Sent, Stop, Decoded, Skipped };

Handled take_binary(Task& t, Decoding& st, std::span<const std::uint8_t> payload) {
  if (!decode_envelope(payload, st.env, st.decode_error)) {
    log(kTarget, level_enum::debug, "Failed to decode msgpack L2 message: {}", st.decode_error);
    return Handled::Skipped;
  }
  const std::uint64_t last = st.last_seq;
  if (auto missed = detail::sequence_gap(st.env.seq, st.last_seq)) {
    log(kTarget, level_enum::warn, "L2 seq gap: {} messages missed (last={}, got={})", *missed, last,
        st.env.seq);
  }
  const auto flow = detail::try_dispatch_l2_message(st.env.message, t.tx);
  if (!flow) return Handled::Decoded;
  return *flow == Flow::Stop ? Handled::Stop : Handled::Sent;
}

// Decodes the batch's messages from its first unsent one on, in order, and sends their records on.
// Without `wait` it stops at a message that would have to wait for room, having sent nothing of it.
// Gives how many messages of the batch are done with (all of them once the connection is given up),
// or nullopt when no receiver is left.
asio::awaitable<std::optional<std::size_t>> send_batch(Task& t, Decoder& dec, const Batch& batch, bool wait) {
  Decoding& st = dec.state;
  std::size_t begin = batch.first == 0 ? 0 : batch.ends[batch.first - 1];
  for (std::size_t i = batch.first; i < batch.ends.size(); ++i) {
    // A given-up connection's records go nowhere, also those that would not wait.
    if (dec.abandoned.load(std::memory_order_relaxed)) co_return batch.ends.size();
    const std::span<const std::uint8_t> payload(batch.bytes.data() + begin, batch.ends[i] - begin);
    begin = batch.ends[i];
    const Handled handled = take_binary(t, st, payload);
    if (handled == Handled::Sent || handled == Handled::Skipped) continue;
    if (handled == Handled::Decoded) {
      // Decoded again by the decode task: the sequence check passes a repeated number in silence.
      if (!wait) co_return i;
      if (co_await detail::dispatch_l2_message(st.env.message, t.tx) == Flow::Continue) continue;
    }
    log(kTarget, level_enum::debug, "Receiver dropped, closing WS");
    co_return std::nullopt;
  }
  co_return batch.ends.size();
}

// Ends after the last batch, once the connection is given up, or when no receiver is left (its
// end tells the read task so).
asio::awaitable<void> decode_task(Task& t, Decoder& dec, rt::AsyncReceiver<Batch> batches) {
  while (auto batch = co_await batches.receive()) {
    if (dec.abandoned.load()) co_return;
    const auto done = co_await send_batch(t, dec, *batch, true);
    if (!done) {
      dec.receivers_gone.store(true);
      co_return;
    }
    dec.in_flight.fetch_sub(1);
  }
}

// Reads a change of the shutdown value: true when it ends the task (true, or its sender gone).
bool shutdown_now(Task& t) {
  const bool stop = t.shutdown.get_and_update();
  return stop || t.shutdown.closed();
}

enum class HandOn { Done, Shutdown, Receivers };

// The messages gathered so far go on, in order after those handed on before. While the decode task
// is idle, a few are sent from here as far as their channels have room; the rest go to the decode
// task, whose queue is waited for beside the shutdown value.
asio::awaitable<HandOn> hand_on(Task& t, Decoder& dec) {
  Batch& batch = dec.pending;
  if (batch.ends.empty()) co_return HandOn::Done;
  if (batch.ends.size() <= kInlineMessages && dec.in_flight.load() == 0) {
    const auto done = co_await send_batch(t, dec, batch, false);
    if (!done) co_return HandOn::Receivers;
    batch.first = *done;
    if (batch.first == batch.ends.size()) {
      batch.bytes.clear();
      batch.ends.clear();
      batch.first = 0;
      co_return HandOn::Done;
    }
  }
  const std::size_t size = batch.bytes.size();
  dec.in_flight.fetch_add(1);
  for (;;) {
    switch (dec.batches->try_send(std::move(batch))) {
      case rt::TrySend::Sent:
        dec.pending = Batch{};
        dec.pending.bytes.reserve(size);
        dec.pending.ends.reserve(kBatchMessages);
        co_return HandOn::Done;
      case rt::TrySend::Closed:  // the decode task has ended: no receiver is left
        co_return HandOn::Receivers;
      case rt::TrySend::Full:
        break;
    }
    auto room = dec.batches->room();
    const std::size_t which = co_await rt::select(t.shutdown, room, *dec.task);
    dec.held_until = rt::Clock::now();
    if (which == 2) co_return HandOn::Receivers;
    if (which == 0 && shutdown_now(t)) co_return HandOn::Shutdown;
  }
}

// The executor beneath any strands: a task started on it runs beside this one, not after it.
asio::any_io_executor beneath_strands(asio::any_io_executor ex) {
  while (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) ex = s->get_inner_executor();
  return ex;
}

// One message or control frame of the server. nullopt: the connection goes on.
template <class Ws>
asio::awaitable<std::optional<Ended>> on_event(Conn<Ws>& c, Progress& st, const WsEvent& ev) {
  switch (ev.kind) {
    case WsEvent::Kind::Binary:  // taken by the read loop itself
      co_return std::nullopt;
    case WsEvent::Kind::Text: {
      const std::string_view text(reinterpret_cast<const char*>(ev.payload.data()), ev.payload.size());
      co_await on_text(c.ws, text);
      co_return std::nullopt;
    }
    case WsEvent::Kind::Ping: {
      const websocket::ping_data payload(reinterpret_cast<const char*>(ev.payload.data()), ev.payload.size());
      error_code ec;
      auto tok = asio::redirect_error(asio::use_awaitable, ec);
      co_await c.ws.async_pong(payload, tok);  // a failed write shows in the next read
      co_return std::nullopt;
    }
    case WsEvent::Kind::Pong:
      co_return std::nullopt;
    case WsEvent::Kind::Close:
      st.close_code = ev.close_code != 0 ? ev.close_code : 1000;
      co_return Ended::Closed;
    case WsEvent::Kind::Error:
      log(kTarget, level_enum::err, "L2 WS error: {}", ev.error);
      co_return Ended::Lost;
  }
  co_return std::nullopt;
}

// The end a hand-over brings to the connection, if any.
std::optional<Ended> ended_by(HandOn h) {
  if (h == HandOn::Receivers) return Ended::Receivers;
  if (h == HandOn::Shutdown) return Ended::Shutdown;
  return std::nullopt;
}

template <class Ws>
asio::awaitable<Ended> read_loop(Task& t, std::shared_ptr<Conn<Ws>> conn, Progress& st, Decoder& dec) {
  auto ex = co_await asio::this_coro::executor;
  Conn<Ws>& c = *conn;
  auto& io = c.io();
  // A server that stops answering (its machine or its network gone) would leave the read waiting
  // for good: a ping after half the silence limit keeps a quiet server answering, and silence
  // beyond the limit ends the connection as lost. Silence is the want of whole frames, not of
  // bytes: a server that keeps a few bytes coming and never finishes a frame is as gone as a mute
  // one. Only the server's silence counts: the clock runs from the last whole frame, or from the
  // end of a wait for room behind a slow consumer, whichever is later.
  const auto silence = t.timing.silence_limit;
  auto heard = rt::Clock::now();
  bool pinged = false;
  const auto lost_to_silence = [&] {
    log(kTarget, level_enum::err, "L2 WS error: {}", beast::error_code(beast::error::timeout).message());
    return Ended::Lost;
  };
  const auto stop = [&](std::optional<Ended> end) {
    if (end == Ended::Shutdown) log(kTarget, level_enum::info, "L2 WS task: shutdown signal for {}, closing", t.symbol);
    return *end;
  };
  for (;;) {
    // Every whole message that has arrived goes first, in order; the shutdown value and the
    // control channel are looked at between a few hundred.
    bool need_bytes = false;
    bool whole = false;
    for (std::size_t n = 0; n < kMessagesPerTurn; ++n) {
      std::size_t used = 0;
      const auto ev = c.frames.next(io.data(), used);
      io.consume(used);  // the event's bytes stay in place until the next read
      if (!ev) {
        need_bytes = true;
        break;
      }
      whole = true;
      if (ev->kind == WsEvent::Kind::Binary) {
        auto& b = dec.pending;
        b.bytes.insert(b.bytes.end(), ev->payload.begin(), ev->payload.end());
        b.ends.push_back(b.bytes.size());
        if (b.ends.size() >= kBatchMessages) {
          const HandOn handed = co_await hand_on(t, dec);
          if (auto end = ended_by(handed)) co_return stop(end);
        }
        continue;
      }
      if (auto end = co_await on_event(c, st, *ev)) co_return *end;
    }
    if (whole) {
      heard = rt::Clock::now();
      pinged = false;
    }
    std::size_t which = 2;
    if (need_bytes || t.shutdown.ready() || (t.control_open && t.tx.control.ready())) {
      // Nothing waits here while rows do.
      const HandOn handed = co_await hand_on(t, dec);
      if (auto end = ended_by(handed)) co_return stop(end);
      heard = std::max(heard, dec.held_until);
      if (need_bytes && !c.more.armed()) read_more(conn, ex);
      // Bytes that keep coming must not keep the silence from being noticed.
      if (need_bytes && rt::Clock::now() >= heard + silence) co_return lost_to_silence();
      const auto quiet = heard + (pinged ? silence : silence / 2);
      rt::Deadline cap(ex, std::min(rt::Clock::now() + t.timing.read_wait, quiet));
      which = co_await rt::select(t.shutdown, t.control_open ? &t.tx.control : nullptr,
                                  need_bytes ? &c.more : nullptr, cap, *dec.task);
    }
    if (which == 4) co_return Ended::Receivers;  // the decode task ends early only without receivers
    if (which == 0) {
      if (shutdown_now(t)) co_return stop(Ended::Shutdown);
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
    if (!need_bytes) continue;
    if (which == 3) {  // the read goes on, unless the server has been silent too long
      const auto now = rt::Clock::now();
      if (now >= heard + silence) co_return lost_to_silence();
      if (!pinged && now >= heard + silence / 2) {
        pinged = true;
        const websocket::ping_data none;
        error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        co_await c.ws.async_ping(none, tok);  // a failed write shows in the next read
      }
      continue;
    }

    auto [ec, size] = c.more.take();
    io.commit(size);
    if (ec && size == 0) {
      const bool ended = ec == asio::error::eof || ec == ssl::error::stream_truncated;
      if (!ended) log(kTarget, level_enum::err, "L2 WS error: {}", ec.message());
      co_return Ended::Lost;
    }
  }
}

// Waits for the decode task to deliver what it holds, beside the shutdown value: true once it has
// ended, false on shutdown.
asio::awaitable<bool> drained(Task& t, Decoder& dec) {
  for (;;) {
    const std::size_t which = co_await rt::select(t.shutdown, *dec.task);
    if (which != 0) co_return true;
    if (shutdown_now(t)) co_return false;
  }
}

// Reads the connection to its end beside its decode task, and waits for that task's end, also when
// the read fails: the task uses the channels and the decoder. On shutdown, or with no receiver left,
// the decode task is aborted where it waits for room, so nothing more is sent.
template <class Ws>
asio::awaitable<Ended> read_and_decode(Task& t, std::shared_ptr<Conn<Ws>> conn, Progress& st) {
  auto ex = co_await asio::this_coro::executor;
  Decoder dec;
  auto [batch_tx, batch_rx] = rt::channel<Batch>(kBatchesQueued);
  dec.batches.emplace(std::move(batch_tx));
  dec.task.emplace(rt::spawn(beneath_strands(ex), decode_task(t, dec, std::move(batch_rx))));
  Ended ended = Ended::Lost;
  std::exception_ptr failure;
  try {
    ended = co_await read_loop(t, std::move(conn), st, dec);
    // What was read before the server closed or the connection broke goes on, before anything of
    // a later connection, unless the shutdown comes first.
    if (ended == Ended::Closed || ended == Ended::Lost) {
      const HandOn h = co_await hand_on(t, dec);
      if (h == HandOn::Receivers) ended = Ended::Receivers;
      st.stopped = h == HandOn::Shutdown;
      dec.batches.reset();  // the decode task ends after the last batch
      if (h == HandOn::Done) {
        const bool delivered = co_await drained(t, dec);
        st.stopped = !delivered;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || st.stopped || ended == Ended::Shutdown || ended == Ended::Receivers) {
    dec.abandoned.store(true);
    dec.task->abort();
  }
  dec.batches.reset();
  auto joined = co_await dec.task->join();
  if (failure) std::rethrow_exception(failure);
  if (!joined && !joined.error().cancelled()) std::rethrow_exception(joined.error().error);
  if (dec.receivers_gone.load() && ended != Ended::Shutdown) ended = Ended::Receivers;
  co_return ended;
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

  Progress st;
  switch (co_await read_and_decode(t, c, st)) {
    case Ended::Shutdown:
      close_in_background(std::move(c));
      t.tx.connected->store(false);
      co_return After::End;
    case Ended::Receivers:
      close_in_background(std::move(c));
      co_return After::End;
    case Ended::Closed:
      close_in_background(std::move(c), st.close_code);
      break;
    case Ended::Lost: {
      // A server gone silent leaves the read in flight, holding the connection: closing the socket
      // ends it.
      error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
      break;
    }
  }
  t.tx.connected->store(false);
  co_return st.stopped ? After::End : After::Reconnect;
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
