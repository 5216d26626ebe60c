#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "depthscope/quic_client.hpp"

#include "depthscope/book.hpp"
#include "depthscope/luld.hpp"
#include "l2_dispatch.hpp"
#include "quic_shared.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <vector>

namespace depthscope::quic_client {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::log;
using spdlog::level::level_enum;

constexpr std::string_view kTarget = "depthscope::quic_client";
constexpr std::uint32_t kMaxFrame = 1'000'000;
constexpr auto kReconnect = std::chrono::seconds(3);
constexpr int kDatagramBurst = 64;
// How long a stream may stay inside its frame: a whole 1,000,000-byte frame is long in by then.
constexpr auto kUnfinishedPatience = std::chrono::seconds(5);

struct Inputs {
  std::string url;
  std::string symbol;
  std::optional<std::string> api_key;
  bool luld = false;
  bool l1 = false;
  rt::WatchReceiver<bool> shutdown;
};

using Senders = L2SourceChannels;
using detail::Flow;

// Rust's wording for invalid UTF-8, which the server's operators know.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) len = 3;
    else if (c >= 0xf0 && c <= 0xf4) len = 4;
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char cc = p[i + k];
      bool ok = (cc & 0xc0) == 0x80;
      if (k == 1) {  // overlong, surrogate and out-of-range forms
        if (c == 0xe0) ok = ok && cc >= 0xa0;
        if (c == 0xed) ok = ok && cc <= 0x9f;
        if (c == 0xf0) ok = ok && cc >= 0x90;
        if (c == 0xf4) ok = ok && cc <= 0x8f;
      }
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

// The frame a stream was taken with.
struct WholeFrame {
  enum class Kind { Dropped, TooLarge, Payload } kind = Kind::Dropped;  // Dropped: the stream ended early
  std::uint32_t length = 0;
  std::span<const std::uint8_t> payload;
};

std::uint32_t frame_length(std::span<const std::uint8_t> body) {
  return (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) | (std::uint32_t{body[2]} << 8) |
         std::uint32_t{body[3]};
}

// How many of a stream's first bytes make its frame: the length prefix, then what it announces. A
// length past the limit needs nothing more to be refused.
std::size_t frame_size(std::span<const std::uint8_t> head) {
  if (head.size() < 4) return 4;
  const std::uint32_t length = frame_length(head);
  return length > kMaxFrame ? 4 : 4 + std::size_t{length};
}

WholeFrame whole_frame(std::span<const std::uint8_t> body) {
  WholeFrame f;
  if (body.size() < 4) return f;
  f.length = frame_length(body);
  if (f.length > kMaxFrame) {
    f.kind = WholeFrame::Kind::TooLarge;
  } else if (body.size() - 4 >= f.length) {
    f.kind = WholeFrame::Kind::Payload;
    f.payload = body.subspan(4, f.length);
  }
  return f;
}

using RunResult = std::expected<void, std::string>;

// A change of the shutdown value seen during a wait: true when it ends the connection (left unseen
// for the reading loop, which acts on it first), else it is marked seen and the wait goes on.
bool shutdown_due(Inputs& in) {
  if (in.shutdown.get() || in.shutdown.closed()) return true;
  in.shutdown.get_and_update();
  return false;
}

enum class Handed { Continue, Stop, Shutdown };

Handed handed(Flow f) { return f == Flow::Stop ? Handed::Stop : Handed::Continue; }

// Sends a message's records as their channels make room. Every wait for room also watches the
// shutdown value, so a shutdown behind a stalled consumer ends the connection at once and nothing
// more of the message is sent.
asio::awaitable<Handed> hand_on(Inputs& in, Senders& tx, L2Message& msg) {
  for (;;) {
    if (auto flow = detail::try_dispatch_l2_message(msg, tx)) co_return handed(*flow);
    auto which = co_await detail::select_room(msg, tx, in.shutdown);
    if (!which) break;
    if (*which == 0 && shutdown_due(in)) co_return Handed::Shutdown;
  }
  // A snapshot's rows go out from a task of their own, aborted where it waits.
  auto ex = co_await asio::this_coro::executor;
  auto job = rt::spawn(ex, detail::dispatch_l2_message(msg, tx));
  while (co_await rt::select(in.shutdown, job) == 0) {
    if (shutdown_due(in)) {
      job.abort();
      break;
    }
  }
  auto done = co_await job.join();
  if (done) co_return handed(*done);
  if (done.error().cancelled()) co_return Handed::Shutdown;
  std::rethrow_exception(done.error().error);
}

// What the reading loop keeps of a connection's messages.
struct Reading {
  std::uint64_t last_seq = 0;
  L2Envelope env;
  std::string decode_error;
};

enum class Via { Datagram, Stream };

// One message decoded and its records handed on; one that does not decode is dropped (Continue).
asio::awaitable<Handed> on_message(Inputs& in, Senders& tx, Reading& r, std::span<const std::uint8_t> payload,
                                   Via via) {
  if (!decode_envelope(payload, r.env, r.decode_error)) {
    if (via == Via::Datagram) {
      log(kTarget, level_enum::debug, "Failed to decode QUIC datagram: {}", r.decode_error);
    } else {
      log(kTarget, level_enum::debug, "Failed to decode QUIC stream payload: {}", r.decode_error);
    }
    co_return Handed::Continue;
  }
  track_sequence(r.env.seq, r.last_seq);
  co_return co_await hand_on(in, tx, r.env.message);
}

asio::awaitable<RunResult> write_request(quic::Stream& s, const nlohmann::ordered_json& req) {
  const std::string line = detail::request_line(req);
  auto r = co_await s.write(line);
  if (!r) co_return std::unexpected(r.error().message);
  co_return RunResult{};
}

asio::awaitable<RunResult> connect_and_run(Inputs& in, Senders& tx) {
  std::atomic<bool>& connected = *tx.connected;
  rt::AsyncReceiver<ControlCommand>& control = tx.control;
  auto target = detail::parse_quic_url(in.url);
  if (!target) co_return std::unexpected(target.error());
  auto ex = co_await asio::this_coro::executor;
  auto cfg = detail::quic_client_config("talvern-l2", target->server_name);

  // The handshake races the shutdown value; a change to true ends the attempt,
  // any other change is marked seen and the handshake goes on. The attempt is
  // cancelled through a signal of ours and always awaited to its end, so the
  // signal outlives it.
  const udp::endpoint local(udp::v4(), 0);
  asio::cancellation_signal cancel;
  rt::Pending<std::exception_ptr, quic::Result<std::shared_ptr<quic::Connection>>> attempt;
  asio::co_spawn(ex, quic::Connection::connect(ex, local, target->address, std::move(cfg)),
                 asio::bind_cancellation_slot(cancel.slot(), attempt.arm(ex)));
  while (co_await rt::select(in.shutdown, attempt) == 0) {
    if (shutdown_due(in)) {
      cancel.emit(asio::cancellation_type::terminal);
      while (!attempt.ready()) co_await rt::select(attempt);
      co_return RunResult{};
    }
  }
  auto [failure, made] = attempt.take();
  if (failure) co_return std::unexpected(std::string("connection attempt failed"));
  if (!made) co_return std::unexpected(made.error().message);
  std::shared_ptr<quic::Connection> conn = std::move(*made);
  log(kTarget, level_enum::info, "L2 QUIC: connected to {}", detail::addr_text(conn->remote_endpoint()));

  auto opened = co_await conn->open_bidi();
  if (!opened) co_return std::unexpected(opened.error().message);
  quic::Stream req = std::move(*opened);

  nlohmann::ordered_json auth;
  auth["action"] = "auth";
  auth["api_key"] = in.api_key.value_or("");
  if (auto w = co_await write_request(req, auth); !w) co_return w;
  auto reply = co_await read_line(req);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->find("\"ok\"") == std::string::npos) {
    co_return std::unexpected(fmt::format("QUIC auth failed: {}", *reply));
  }

  nlohmann::ordered_json sub;
  sub["action"] = in.l1 ? "subscribe_l1" : "subscribe";
  sub["symbol"] = in.symbol;
  if (auto w = co_await write_request(req, sub); !w) co_return w;
  if (in.luld) {
    nlohmann::ordered_json l;
    l["action"] = "subscribe_luld";
    l["symbol"] = in.symbol;
    if (auto w = co_await write_request(req, l); !w) co_return w;
  }
  co_await detail::begin_connection(tx);
  connected.store(true);
  log(kTarget, level_enum::info, "{} QUIC: authenticated and subscribed to {}{}", in.l1 ? "L1" : "L2",
      in.symbol, in.luld ? " (with LULD)" : "");
  Reading reading;

  // Datagrams, peer streams and the close wake us through the driver's notice.
  rt::Pending<> wake;
  auto wake_handler = wake.arm(ex);
  conn->set_notify([wake_handler]() mutable { wake_handler(); });
  struct Unhook {
    std::shared_ptr<quic::Connection> c;
    ~Unhook() { c->set_notify({}); }
  } unhook{conn};

  bool control_open = true;
  quic::Datagrams dgrams;  // taken from the connection, handled from dgram_next on
  std::size_t dgram_next = 0;
  quic::Datagrams bodies;  // frames of streams taken, handled from body_next on
  std::size_t body_next = 0;
  // A stream stuck inside its frame costs only itself: it holds up no other, and within seconds,
  // or once the unfinished hold a share of the credit the others need, it is given up.
  quic::UniMessages streams;
  streams.max = kDatagramBurst;
  streams.message_size = frame_size;
  streams.patience = kUnfinishedPatience;
  streams.max_unfinished = detail::kMaxStreamsUni / 4;
  streams.max_unfinished_bytes = detail::kConnectionWindow / 2;
  std::optional<rt::Clock::time_point> give_up_at;  // of the oldest stream still unfinished
  for (;;) {
    if (wake.ready()) wake.take();

    // Fixed priority: shutdown, control, datagrams, streams.
    if (in.shutdown.ready()) {
      const bool stop = in.shutdown.get_and_update();
      if (stop) log(kTarget, level_enum::info, "L2 QUIC: shutdown signal for {}", in.symbol);
      if (stop || in.shutdown.closed()) {  // a lost sender can never say true
        conn->close(0, "shutdown");
        co_return RunResult{};
      }
      continue;
    }

    if (control_open && control.ready()) {
      auto cmd = control.try_receive();
      if (!cmd) {
        if (cmd.error() == rt::RecvError::Closed) {
          log(kTarget, level_enum::debug, "L2 QUIC: command channel closed for {}", in.symbol);
          control_open = false;
        }
        continue;
      }
      if (auto* sd = std::get_if<ControlCommand::SetDepth>(&cmd->command)) {
        nlohmann::ordered_json j;
        j["action"] = "set_depth";
        j["symbol"] = in.symbol;
        j["depth"] = sd->depth;
        if (auto w = co_await write_request(req, j); w) {
          log(kTarget, level_enum::debug, "L2 QUIC: sent set_depth {} for {}", sd->depth, in.symbol);
        } else {
          log(kTarget, level_enum::warn, "L2 QUIC: failed to send set_depth: {}", w.error());
        }
      }
      continue;
    }

    // Datagrams come in bursts: all that have arrived are taken at once, and up to kDatagramBurst
    // are handled before shutdown and control are looked at again.
    if (dgram_next == dgrams.size()) {
      dgram_next = 0;
      if (auto got = conn->try_recv_datagrams(dgrams); !got) {
        log(kTarget, level_enum::err, "QUIC datagram read error: {}", got.error().message);
        co_return std::unexpected(fmt::format("QUIC datagram read error: {}", got.error().message));
      }
    }
    bool took = false;
    for (int i = 0; i < kDatagramBurst && dgram_next < dgrams.size(); ++i) {
      took = true;
      const Handed h = co_await on_message(in, tx, reading, dgrams.at(dgram_next++), Via::Datagram);
      if (h == Handed::Shutdown) break;  // acted on at the top
      if (h == Handed::Stop) {
        conn->close(0, "");
        co_return RunResult{};
      }
    }
    if (took) continue;

    // Streams whose frame has arrived whole come a burst at a time too, oldest first. One still
    // arriving holds up none behind it; one that stays unfinished is given up (`streams`).
    if (body_next == bodies.size()) {
      body_next = 0;
      auto got = conn->try_take_uni_messages(bodies, streams);
      if (!got) {
        log(kTarget, level_enum::err, "QUIC uni stream accept error: {}", got.error().message);
        co_return std::unexpected(fmt::format("QUIC uni stream accept error: {}", got.error().message));
      }
      if (got->given_up > 0)
        log(kTarget, level_enum::warn, "QUIC reliable streams dropped without a whole frame: {}", got->given_up);
      give_up_at = got->next_give_up;
    }
    took = false;
    while (body_next < bodies.size()) {
      took = true;
      const WholeFrame f = whole_frame(bodies.at(body_next++));
      if (f.kind == WholeFrame::Kind::Dropped) continue;
      if (f.kind == WholeFrame::Kind::TooLarge) {
        log(kTarget, level_enum::warn, "QUIC reliable stream payload too large: {} bytes", f.length);
        continue;
      }
      const Handed h = co_await on_message(in, tx, reading, f.payload, Via::Stream);
      if (h == Handed::Shutdown) break;  // acted on at the top
      if (h == Handed::Stop) {
        conn->close(0, "");
        co_return RunResult{};
      }
    }
    if (took) continue;

    if (give_up_at) {
      rt::Deadline unfinished(ex, *give_up_at);
      co_await rt::select(in.shutdown, control_open ? &control : nullptr, wake, unfinished);
      continue;
    }
    co_await rt::select(in.shutdown, control_open ? &control : nullptr, wake);
  }
}

asio::awaitable<void> client_task(Inputs in, Senders tx) {
  for (;;) {
    if (in.shutdown.get()) {
      log(kTarget, level_enum::info, "L2 QUIC task: shutdown before connect for {}", in.symbol);
      co_return;
    }
    auto r = co_await connect_and_run(in, tx);
    if (r) {
      log(kTarget, level_enum::info, "L2 QUIC: clean disconnect for {}", in.symbol);
    } else {
      log(kTarget, level_enum::warn, "L2 QUIC connection error for {}: {}", in.symbol, r.error());
    }
    tx.connected->store(false);
    if (in.shutdown.get()) co_return;
    log(kTarget, level_enum::info, "L2 QUIC disconnected for {}, reconnecting in 3s...", in.symbol);
    if (co_await rt::sleep_or_change(kReconnect, in.shutdown) == rt::Woke::Changed) co_return;
  }
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> read_line(quic::Stream& stream) {
  std::string line;
  line.reserve(256);
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    auto r = co_await stream.read_exact(byte);
    if (!r) co_return std::unexpected(fmt::format("read_line failed: {}", r.error().message));
    if (byte[0] == '\n') {
      if (auto bad = utf8_error(line)) co_return std::unexpected(*bad);
      co_return line;
    }
    line.push_back(static_cast<char>(byte[0]));
    if (line.size() > 4096) co_return std::unexpected(std::string("Response too large"));
  }
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq) {
  const std::uint64_t last = last_seq;
  if (auto missed = detail::sequence_gap(seq, last_seq)) {
    log(kTarget, level_enum::warn, "L2 QUIC seq gap: {} messages missed (last={}, got={})", *missed,
        last, seq);
  }
}

asio::awaitable<L2Subscription> subscribe(std::string url, std::string symbol,
                                          std::optional<std::string> api_key, bool luld, bool l1,
                                          rt::WatchReceiver<bool> shutdown) {
  auto [sub, tx] = make_l2_channels();
  Inputs in{std::move(url), std::move(symbol), std::move(api_key), luld, l1, std::move(shutdown)};
  auto ex = co_await asio::this_coro::executor;
  // Nobody joins the task: it ends by itself on shutdown.
  asio::co_spawn(asio::make_strand(ex), client_task(std::move(in), std::move(tx)), asio::detached);
  co_return std::move(sub);
}

}  // namespace depthscope::quic_client
