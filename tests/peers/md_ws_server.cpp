#include "md_ws_server.hpp"

#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace peers {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct Out {
  enum class Kind { Text, Binary, Ping, Close, Reset, Split, Trickle, Wire } kind;
  std::string data;
  std::uint16_t code = 0;
  std::chrono::milliseconds pause{0};
};

// A server frame (unmasked, final, binary or text) as it goes on the wire, added to `f`.
void append_frame(std::string& f, std::string_view payload, bool text = false) {
  f.push_back(static_cast<char>(text ? 0x81 : 0x82));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f += payload;
}

// A server control frame (close, ping, pong) with a payload of at most 125 bytes, added to `f`.
void append_control(std::string& f, std::uint8_t opcode, std::string_view payload) {
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(payload.size()));
  f += payload;
}

// A close frame's payload: the code, when there is one, then no reason.
std::string close_payload(std::uint16_t code) {
  if (code == 0) return {};
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

bool is_data(const Out& o) { return o.kind == Out::Kind::Binary || o.kind == Out::Kind::Text; }

// One frame of a client, unmasked.
struct ClientFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

// The next whole frame at the front of `in`, taken from it; nullopt while it has not all arrived.
// A client's frames are masked; an error text for one that is not, or that no client may send.
std::optional<ClientFrame> take_client_frame(std::string& in, std::string& error) {
  if (in.size() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in[0]);
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  std::size_t at = 2;
  std::uint64_t n = b1 & 0x7f;
  if (n >= 126) {
    const std::size_t width = n == 126 ? 2 : 8;
    if (in.size() < at + width) return std::nullopt;
    n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<std::uint8_t>(in[at + i]);
    at += width;
  }
  if ((b1 & 0x80) == 0 || (b0 & 0x70) != 0 || n > (1u << 20)) {
    error = "a frame no client sends";
    return std::nullopt;
  }
  if (in.size() < at + 4 + n) return std::nullopt;
  const std::string key = in.substr(at, 4);
  ClientFrame f{(b0 & 0x80) != 0, static_cast<std::uint8_t>(b0 & 0x0f), in.substr(at + 4, n)};
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  in.erase(0, at + 4 + n);
  return f;
}

// Queued messages written together at most (about 100 bytes each for a book row).
constexpr std::size_t kFramesPerWrite = 512;

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Out o) = 0;
  virtual bool open() const = 0;
};

}  // namespace

struct MdWsServer::State {
  Options opt;
  // Before the io_context: sessions still pending when it is destroyed use it.
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable thawed;
  bool frozen = false;
  std::vector<std::string> targets;
  std::vector<std::string> requests;
  std::vector<std::string> server_names;
  std::vector<std::string> pongs;
  std::vector<ClientClose> closes;
  std::size_t sessions = 0;
  std::size_t open_sessions = 0;

  // Peer thread only: every session upgraded, in order.
  std::vector<std::weak_ptr<SessionBase>> upgraded;
  // What the test sends while no session is open waits for the next one: the client can see its
  // handshake done before this thread has taken the session up.
  std::deque<Out> waiting;

  template <class F>
  void locked(F f) {
    std::lock_guard lk(mu);
    f();
  }

  void push(Out o) {
    std::vector<Out> one;
    one.push_back(std::move(o));
    push(std::move(one));
  }
  void push(std::vector<Out> outs) {
    asio::post(ioc, [this, outs = std::move(outs)]() mutable {
      // A client that gave up during its handshake may have been upgraded after the live one.
      for (auto it = upgraded.rbegin(); it != upgraded.rend(); ++it) {
        if (auto s = it->lock(); s && s->open()) {
          for (auto& o : outs) s->enqueue(std::move(o));
          return;
        }
      }
      for (auto& o : outs) waiting.push_back(std::move(o));
    });
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket sock);
  template <class Stream>
  asio::awaitable<void> upgrade(Stream stream);
};

namespace {

// After the upgrade a session reads and writes every frame itself, beneath the WebSocket layer,
// whose reads would answer a client's ping or close with a frame of their own, written in the
// middle of whatever the session is writing beneath them. Here an answer waits for the write in
// flight and goes before the messages still queued, as a server's WebSocket layer sends its own.
template <class Stream>
struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
  explicit Session(Stream s) : ws(std::move(s)), timer(ws.get_executor()) {}

  websocket::stream<Stream> ws;  // for the upgrade
  asio::steady_timer timer;
  std::deque<std::string> answers;  // control frames that answer the client, written first
  std::deque<Out> queue;
  bool writing = false;
  bool done = false;        // nothing more is written
  bool close_sent = false;  // our close frame is out: only the client's answer is awaited
  bool close_got = false;   // the client's close frame came: nothing more is read

  void enqueue(Out o) override {
    if (close_sent) return;
    queue.push_back(std::move(o));
    pump();
  }
  bool open() const override { return !done; }

  // A control frame that answers the client: after the answers before it, before the queued
  // messages. The close answer ends what the session writes.
  void answer(std::uint8_t opcode, std::string_view payload) {
    if (close_sent || done) return;
    answers.emplace_back();
    append_control(answers.back(), opcode, payload);
    if (opcode == 0x8) queue.clear();
    pump();
  }

  // Once both close frames have passed, the connection is taken down as the WebSocket layer does.
  void finish_if_closed() {
    if (!close_sent || !close_got || writing || done) return;
    done = true;
    using beast::async_teardown;  // TLS
    using beast::websocket::async_teardown;
    async_teardown(beast::role_type::server, ws.next_layer(), [self = this->shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->ws).close(ignored);
    });
  }

  // The rest of a frame from `at` on, three bytes a write, a pause after each; `next` once it is
  // all out or a write failed.
  template <class Next>
  void trickle(std::shared_ptr<std::string> frame, std::size_t at, std::chrono::milliseconds pause, Next next) {
    if (at == frame->size()) return next(error_code{});
    const std::size_t n = std::min<std::size_t>(3, frame->size() - at);
    asio::async_write(ws.next_layer(), asio::buffer(frame->data() + at, n),
                      [self = this->shared_from_this(), frame, at, n, pause, next](error_code ec, std::size_t) {
                        if (ec) return next(ec);
                        self->timer.expires_after(pause);
                        self->timer.async_wait([self, frame, at, n, pause, next](error_code) {
                          self->trickle(frame, at + n, pause, next);
                        });
                      });
  }

  // One write at a time, in order; a failed write ends the session's output.
  void pump() {
    if (writing || done || (answers.empty() && queue.empty())) return;
    writing = true;
    auto self = this->shared_from_this();
    auto next = [self](error_code ec, auto...) {
      self->writing = false;
      if (ec) {
        self->done = true;
        return;
      }
      self->finish_if_closed();
      self->pump();
    };
    auto write = [this, next](std::shared_ptr<std::string> bytes) {
      asio::async_write(ws.next_layer(), asio::buffer(*bytes), [bytes, next](error_code ec, std::size_t n) { next(ec, n); });
    };
    if (!answers.empty()) {
      auto frame = std::make_shared<std::string>(std::move(answers.front()));
      answers.pop_front();
      if (static_cast<std::uint8_t>((*frame)[0]) == 0x88) {
        close_sent = true;
        queue.clear();
      }
      write(std::move(frame));
      return;
    }
    if (queue.size() > 1 && is_data(queue.front()) && is_data(queue[1])) {
      // Messages that queued up go out together, as a server under load writes them.
      auto frames = std::make_shared<std::string>();
      for (std::size_t n = 0; n < kFramesPerWrite && !queue.empty() && is_data(queue.front()); ++n) {
        append_frame(*frames, queue.front().data, queue.front().kind == Out::Kind::Text);
        queue.pop_front();
      }
      write(std::move(frames));
      return;
    }
    Out o = std::move(queue.front());
    queue.pop_front();
    auto data = std::make_shared<std::string>();
    switch (o.kind) {
      case Out::Kind::Text:
      case Out::Kind::Binary:
        append_frame(*data, o.data, o.kind == Out::Kind::Text);
        write(std::move(data));
        break;
      case Out::Kind::Ping:
        append_control(*data, 0x9, o.data);
        write(std::move(data));
        break;
      case Out::Kind::Close:
        append_control(*data, 0x8, close_payload(o.code));
        close_sent = true;
        queue.clear();
        write(std::move(data));
        break;
      case Out::Kind::Reset: {
        auto& sock = beast::get_lowest_layer(ws);
        error_code ignored;
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        done = true;
        writing = false;
        break;
      }
      case Out::Kind::Wire:
        *data = std::move(o.data);
        write(std::move(data));
        break;
      case Out::Kind::Trickle:
        append_frame(*data, o.data);
        trickle(std::move(data), 0, o.pause, next);
        break;
      case Out::Kind::Split: {
        append_frame(*data, o.data);
        const std::size_t half = data->size() / 2;
        const auto pause = o.pause;
        asio::async_write(ws.next_layer(), asio::buffer(data->data(), half),
                          [self, data, half, pause, next](error_code ec, std::size_t) {
                            if (ec) return next(ec);
                            self->timer.expires_after(pause);
                            self->timer.async_wait([self, data, half, next](error_code) {
                              // The frame must outlive the write: the handler holds it.
                              asio::async_write(self->ws.next_layer(),
                                                asio::buffer(data->data() + half, data->size() - half),
                                                [data, next](error_code e, std::size_t n) { next(e, n); });
                            });
                          });
        break;
      }
    }
  }
};

}  // namespace

asio::awaitable<void> MdWsServer::State::accept_loop() {
  for (;;) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    tcp::socket sock = co_await acceptor.async_accept(tok);
    if (ec) co_return;
    asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> MdWsServer::State::serve(tcp::socket sock) {
  if (!tls) {
    co_await upgrade(std::move(sock));
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(sock), *tls);
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  const auto role = ssl::stream_base::server;
  co_await stream.async_handshake(role, tok);
  if (ec) co_return;
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  locked([&] { server_names.emplace_back(name ? name : ""); });
  co_await upgrade(std::move(stream));
}

template <class Stream>
asio::awaitable<void> MdWsServer::State::upgrade(Stream stream) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buf, req, tok);
  if (ec) co_return;
  locked([&] { targets.emplace_back(req.target()); });
  if (opt.refuse_status != 0) {
    http::response<http::string_body> res{static_cast<http::status>(opt.refuse_status), 11};
    res.body() = "refused";
    res.prepare_payload();
    co_await http::async_write(stream, res, tok);
    co_return;
  }

  auto s = std::make_shared<Session<Stream>>(std::move(stream));
  co_await s->ws.async_accept(req, tok);
  if (ec) co_return;
  upgraded.push_back(s);
  for (; !waiting.empty(); waiting.pop_front()) s->enqueue(std::move(waiting.front()));
  locked([&] {
    ++sessions;
    ++open_sessions;
  });

  // The client's frames until its close frame, the end of the connection or an error.
  std::string in(static_cast<const char*>(buf.data().data()), buf.size());
  std::string message;  // a message in fragments so far
  bool text = false;
  std::string error;
  std::array<char, 16 * 1024> chunk;
  const auto room = asio::buffer(chunk);
  while (!s->close_got && error.empty()) {
    auto f = take_client_frame(in, error);
    if (!f) {
      if (!error.empty()) break;
      const std::size_t n = co_await s->ws.next_layer().async_read_some(room, tok);
      if (ec) break;
      in.append(chunk.data(), n);
      continue;
    }
    switch (f->opcode) {
      case 0x0:
      case 0x1:
      case 0x2:  // binary messages from a client are passed over
        if (f->opcode != 0x0) text = f->opcode == 0x1;
        message += f->payload;
        if (f->fin) {
          if (text) locked([&] { requests.push_back(std::move(message)); });
          message.clear();
        }
        break;
      case 0x9:
        s->answer(0xA, f->payload);
        break;
      case 0xA:
        locked([&] { pongs.push_back(std::move(f->payload)); });
        break;
      case 0x8: {
        ClientClose c;
        if (f->payload.size() >= 2) {
          c.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f->payload[0]) << 8) |
                                              static_cast<std::uint8_t>(f->payload[1]));
          c.reason = f->payload.substr(2);
        }
        locked([&] { closes.push_back(c); });
        s->close_got = true;
        s->answer(0x8, close_payload(c.code));  // nothing once ours is out
        s->finish_if_closed();
        break;
      }
      default:
        break;
    }
  }
  if (!s->close_got) {  // the connection broke or the client sent what no client may
    s->done = true;
    error_code ignored;
    beast::get_lowest_layer(s->ws).close(ignored);
  }
  locked([&] { --open_sessions; });
}

MdWsServer::MdWsServer(Options opt) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.opt = opt;
  if (opt.tls) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(opt.tls->cert_pem));
    s.tls->use_private_key(asio::buffer(opt.tls->key_pem), ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
}

MdWsServer::MdWsServer() : MdWsServer(Options{}) {}

MdWsServer::~MdWsServer() {
  thaw();
  state_->ioc.stop();
  state_->thread.join();
}

void MdWsServer::freeze() {
  auto& s = *state_;
  {
    std::lock_guard lk(s.mu);
    s.frozen = true;
  }
  // The server's one thread waits here; everything else it would do waits behind it.
  asio::post(s.ioc, [&s] {
    std::unique_lock lk(s.mu);
    s.thawed.wait(lk, [&s] { return !s.frozen; });
  });
}

void MdWsServer::thaw() {
  auto& s = *state_;
  {
    std::lock_guard lk(s.mu);
    s.frozen = false;
  }
  s.thawed.notify_all();
}

std::uint16_t MdWsServer::port() const { return state_->port; }

std::string MdWsServer::url(const std::string& path) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) + path;
}

std::vector<std::string> MdWsServer::targets() const {
  std::lock_guard lk(state_->mu);
  return state_->targets;
}
std::vector<std::string> MdWsServer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}
std::vector<std::string> MdWsServer::server_names() const {
  std::lock_guard lk(state_->mu);
  return state_->server_names;
}
std::size_t MdWsServer::sessions() const {
  std::lock_guard lk(state_->mu);
  return state_->sessions;
}
std::size_t MdWsServer::open_sessions() const {
  std::lock_guard lk(state_->mu);
  return state_->open_sessions;
}
std::vector<std::string> MdWsServer::pongs() const {
  std::lock_guard lk(state_->mu);
  return state_->pongs;
}
std::vector<MdWsServer::ClientClose> MdWsServer::client_closes() const {
  std::lock_guard lk(state_->mu);
  return state_->closes;
}

void MdWsServer::send_binary(std::vector<std::uint8_t> bytes) {
  state_->push({Out::Kind::Binary, std::string(bytes.begin(), bytes.end())});
}
void MdWsServer::send_wire(std::string frames) { state_->push({Out::Kind::Wire, std::move(frames)}); }
std::string MdWsServer::binary_frame(std::span<const std::uint8_t> payload) {
  std::string f;
  append_frame(f, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  return f;
}
void MdWsServer::send_text(std::string text) { state_->push({Out::Kind::Text, std::move(text)}); }
void MdWsServer::ping(std::string payload) { state_->push({Out::Kind::Ping, std::move(payload)}); }
void MdWsServer::close(std::uint16_t code) { state_->push({Out::Kind::Close, {}, code}); }
void MdWsServer::reset() { state_->push({Out::Kind::Reset, {}}); }
void MdWsServer::send_split(std::vector<std::uint8_t> bytes, std::chrono::milliseconds pause) {
  state_->push({Out::Kind::Split, std::string(bytes.begin(), bytes.end()), 0, pause});
}
void MdWsServer::send_trickle(std::vector<std::uint8_t> bytes, std::chrono::milliseconds pause) {
  state_->push({Out::Kind::Trickle, std::string(bytes.begin(), bytes.end()), 0, pause});
}

}  // namespace peers
