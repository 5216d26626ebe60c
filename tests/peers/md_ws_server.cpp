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

#include <condition_variable>
#include <deque>
#include <mutex>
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
  enum class Kind { Text, Binary, Ping, Close, Reset, Split, Wire } kind;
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

bool is_data(const Out& o) { return o.kind == Out::Kind::Binary || o.kind == Out::Kind::Text; }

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

template <class Stream>
struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
  explicit Session(Stream s) : ws(std::move(s)), timer(ws.get_executor()) {}

  websocket::stream<Stream> ws;
  asio::steady_timer timer;
  std::deque<Out> queue;
  bool writing = false;
  bool done = false;

  void enqueue(Out o) override {
    queue.push_back(std::move(o));
    pump();
  }
  bool open() const override { return !done; }

  // One write at a time, in order; a failed write ends the session's output.
  void pump() {
    if (writing || done || queue.empty()) return;
    writing = true;
    auto self = this->shared_from_this();
    auto next = [self](error_code ec, auto...) {
      self->writing = false;
      if (ec) {
        self->done = true;
        return;
      }
      self->pump();
    };
    if (queue.size() > 1 && is_data(queue.front()) && is_data(queue[1])) {
      // Messages that queued up go out together, as a server under load writes them: whole frames
      // beneath the WebSocket layer, which has no write of its own in flight meanwhile.
      auto frames = std::make_shared<std::string>();
      for (std::size_t n = 0; n < kFramesPerWrite && !queue.empty() && is_data(queue.front()); ++n) {
        append_frame(*frames, queue.front().data, queue.front().kind == Out::Kind::Text);
        queue.pop_front();
      }
      asio::async_write(ws.next_layer(), asio::buffer(*frames),
                        [frames, next](error_code ec, std::size_t n) { next(ec, n); });
      return;
    }
    Out o = std::move(queue.front());
    queue.pop_front();
    auto data = std::make_shared<std::string>(std::move(o.data));
    auto keep = [data, next](error_code ec, auto... rest) { next(ec, rest...); };
    switch (o.kind) {
      case Out::Kind::Text:
        ws.text(true);
        ws.async_write(asio::buffer(*data), keep);
        break;
      case Out::Kind::Binary:
        ws.binary(true);
        ws.async_write(asio::buffer(*data), keep);
        break;
      case Out::Kind::Ping:
        ws.async_ping(websocket::ping_data(data->data(), data->size()), keep);
        break;
      case Out::Kind::Close:
        ws.async_close(websocket::close_reason(o.code), keep);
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
        asio::async_write(ws.next_layer(), asio::buffer(*data), keep);
        break;
      case Out::Kind::Split: {
        // Beneath the WebSocket layer, which writes nothing meanwhile.
        auto frame = std::make_shared<std::string>();
        append_frame(*frame, *data);
        const std::size_t half = frame->size() / 2;
        const auto pause = o.pause;
        asio::async_write(ws.next_layer(), asio::buffer(frame->data(), half),
                          [self, frame, half, pause, next](error_code ec, std::size_t) {
                            if (ec) return next(ec);
                            self->timer.expires_after(pause);
                            self->timer.async_wait([self, frame, half, next](error_code) {
                              // The frame must outlive the write: the handler holds it.
                              asio::async_write(self->ws.next_layer(),
                                                asio::buffer(frame->data() + half, frame->size() - half),
                                                [frame, next](error_code e, std::size_t n) { next(e, n); });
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
  s->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) locked([&] { pongs.emplace_back(payload); });
  });
  co_await s->ws.async_accept(req, tok);
  if (ec) co_return;
  upgraded.push_back(s);
  for (; !waiting.empty(); waiting.pop_front()) s->enqueue(std::move(waiting.front()));
  locked([&] {
    ++sessions;
    ++open_sessions;
  });

  beast::flat_buffer frame;
  for (;;) {
    co_await s->ws.async_read(frame, tok);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& r = s->ws.reason();
        locked([&] {
          closes.push_back({static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())});
        });
      }
      s->done = true;
      locked([&] { --open_sessions; });
      co_return;
    }
    if (s->ws.got_text()) locked([&] { requests.push_back(beast::buffers_to_string(frame.data())); });
    frame.consume(frame.size());
  }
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

}  // namespace peers
