// A small QUIC transport over ngtcp2 and GnuTLS, driven by Boost.Asio.
//
// Every object here is safe to use from any thread of the io_context that
// drives it. The awaitable operations are single-consumer: one reader and one
// writer per stream, one acceptor per stream kind, one datagram reader. They
// must not be raced against each other with awaitable operators (a loser
// that had already taken its item would lose it); to wait on several sources,
// use the try_* calls with set_notify().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quic {

namespace asio = boost::asio;

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// ngtcp2 leaves nearly every transport parameter at zero, so each one is set
// here on purpose.
struct TransportConfig {
  // Receive credit per stream; it is extended only as the reader takes data.
  std::uint64_t stream_window = 2 * 1024 * 1024;
  std::uint64_t connection_window = 16 * 1024 * 1024;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  std::uint64_t max_datagram_frame_size = 65535;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  // A PING after this long without anything sent, so the peer's answers keep the connection from
  // its idle time-out. Zero: no PINGs of our own.
  std::chrono::milliseconds keep_alive{0};
  // Received datagrams wait here for the reader, up to this many and this many bytes in all;
  // beyond either they are dropped.
  std::size_t datagram_queue = 4096;
  std::size_t datagram_queue_bytes = 8 * 1024 * 1024;
  // Datagrams waiting to be sent; send_datagram() refuses beyond it.
  std::size_t datagram_send_queue = 4096;
  // Bytes a stream may hold unacknowledged before write() waits.
  std::size_t stream_send_buffer = 1024 * 1024;
  // The UDP socket's receive buffer, in bytes (as far as the system allows); 0: the system's own.
  // What arrives while it is full is lost.
  std::size_t socket_receive_buffer = 0;
};

struct ClientConfig {
  std::string alpn;  // required; the server must select it
  // Host name or literal address the certificate must be issued for. A DNS
  // name is also sent as SNI; an address is not.
  std::string server_name;
  // CA certificates (PEM) trusted besides the system store.
  std::vector<std::string> extra_trust_pem;
  TransportConfig transport;
};

struct ServerConfig {
  std::vector<std::string> alpns;  // the client must offer one of them
  std::string cert_chain_pem;
  std::string key_pem;
  TransportConfig transport;
};

// Datagrams back to back, in the order they came.
struct Datagrams {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each one ends in bytes

  std::size_t size() const { return ends.size(); }
  std::span<const std::uint8_t> at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {bytes.data() + begin, ends[i] - begin};
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// How try_take_uni_messages takes peer unidirectional streams, one message each.
struct UniMessages {
  // Streams taken per call at most.
  std::size_t max = 64;
  // How many bytes from a stream's start make its message, told from the bytes that have arrived
  // (it may ask for more than there are): the stream is taken once they have all arrived, or with
  // what it holds once its end has. Null: a stream is its message, taken at its end. A message must
  // fit in the stream window, as nothing of it is read before it is whole.
  std::size_t (*message_size)(std::span<const std::uint8_t> head) = nullptr;
  // A stream that still lacks its message this long after a call first found it so, or beyond the
  // oldest this many such streams, or holding bytes beyond this many in all such streams, is given
  // up (its sender told to stop): a peer that leaves streams unfinished cannot hold the credit that
  // the others need. Streams still arriving hold up none of those behind them.
  std::chrono::steady_clock::duration patience = std::chrono::seconds(5);
  std::size_t max_unfinished = 256;
  std::size_t max_unfinished_bytes = 4 * 1024 * 1024;
};

struct UniTaken {
  std::size_t given_up = 0;  // streams given up by this call
  // When the oldest stream still unfinished will be given up, if it is still so then.
  std::optional<std::chrono::steady_clock::time_point> next_give_up;
};

// How a connection ended.
struct CloseInfo {
  enum class Origin { Local, Peer, Transport };
  Origin origin = Origin::Transport;
  bool application = false;  // an application close code, not a transport one
  std::uint64_t code = 0;
  std::string reason;
  std::string message;  // readable summary, also the text of Error
};

namespace detail {
class Conn;
struct StreamState;
}  // namespace detail

class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> state);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Dropping a stream stops reading it; a sending half that was never
  // finished is reset.
  ~Stream();

  bool valid() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Up to buf.size() bytes; 0 once the peer has finished its half.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // What is already buffered, without waiting: nullopt when nothing is,
  // 0 once the peer has finished its half.
  Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> buf);
  // Exactly buf.size() bytes, or an error (the half ending early is one).
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf);
  // Queues the bytes, waiting while the stream's send buffer is full.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data);
  asio::awaitable<Result<void>> write(std::string_view data);
  // Queues the bytes and the end of the sending half together, so the peer
  // gets both in one frame; the way to send a stream that carries one message.
  asio::awaitable<Result<void>> write_and_finish(std::span<const std::uint8_t> data);
  asio::awaitable<Result<void>> write_and_finish(std::string_view data);
  // Ends the sending half after the queued bytes.
  Result<void> finish();
  // Abandons both halves with an application error code.
  void reset(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

class Server;

class Connection {
 public:
  // Opens a UDP socket on `local`, connects to `remote` and waits for the
  // handshake, the certificate checked against the system trust store (and
  // any extra anchors) for cfg.server_name.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      asio::any_io_executor ex, asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
      ClientConfig cfg);

  explicit Connection(std::shared_ptr<detail::Conn> conn);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes with code 0 when still open.
  ~Connection();

  // Waits for stream credit from the peer.
  asio::awaitable<Result<Stream>> open_bidi();
  asio::awaitable<Result<Stream>> open_uni();
  asio::awaitable<Result<Stream>> accept_bidi();
  asio::awaitable<Result<Stream>> accept_uni();
  asio::awaitable<Result<std::vector<std::uint8_t>>> recv_datagram();

  // Non-blocking forms; an error means the connection has closed and nothing
  // more will come.
  Result<std::optional<Stream>> try_accept_uni();
  Result<std::optional<Stream>> try_accept_bidi();
  Result<std::optional<std::vector<std::uint8_t>>> try_recv_datagram();
  // Every datagram that has arrived, in place of what `into` held (its room is kept for the next
  // ones): a burst costs one call, not one per datagram. None is not an error.
  Result<void> try_recv_datagrams(Datagrams& into);
  // The first message of each peer unidirectional stream that holds one whole, oldest first, in
  // place of what `into` held (see UniMessages). Every stream taken is let go of at once, and what
  // follows its message is never read: a feed of one message per stream costs one call per burst,
  // not a handle, a read and a drop per stream.
  Result<UniTaken> try_take_uni_messages(Datagrams& into, const UniMessages& how);
  // Called (from the driver's thread, without locks held) whenever a
  // datagram or a peer stream arrives, or the connection closes. Keep it
  // short: it only wakes someone.
  void set_notify(std::function<void()> fn);

  // Queues one datagram; false when it is too large for the peer, the send
  // queue is full or the connection is closed.
  bool send_datagram(std::span<const std::uint8_t> data);
  // One unidirectional stream of our own per message, each carrying the message and its end,
  // opened as far as the peer's stream credit goes; how many. No handle is kept: a stream is let
  // go of once the peer has all of it.
  Result<std::size_t> try_send_uni(std::span<const std::vector<std::uint8_t>> msgs);
  // The same for all of them, waiting for credit whenever it runs out.
  asio::awaitable<Result<void>> send_uni(std::span<const std::vector<std::uint8_t>> msgs);
  std::size_t max_datagram_size() const;
  std::uint64_t datagrams_dropped() const;

  void close(std::uint64_t app_code, std::string_view reason);
  bool is_closed() const;
  std::optional<CloseInfo> close_info() const;
  // Waits until the connection has closed, for whatever reason.
  asio::awaitable<CloseInfo> closed();

  asio::ip::udp::endpoint remote_endpoint() const;
  std::string alpn() const;

 private:
  friend class Server;
  std::shared_ptr<detail::Conn> conn_;
};

class Server {
 public:
  static Result<std::shared_ptr<Server>> listen(asio::any_io_executor ex,
                                                asio::ip::udp::endpoint local, ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::udp::endpoint local_endpoint() const;
  // Connections whose handshake has completed, in order.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept();
  // Stops accepting and closes the socket; open connections go with it.
  void stop();

  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quic
