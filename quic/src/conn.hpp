// The connection core shared by the client and the server side.
#pragma once

#include "quic/quic.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <memory_resource>
#include <mutex>

namespace quic::detail {

using udp = asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

class SignalRegistry;

// A wake-up with room for one pending notice: waiters check their condition
// under the lock first, so a notice is never needed twice and never lost.
// Our own rather than an Asio channel: a channel must not be touched once its
// io_context has shut down, and destructors that close connections run then.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex);
  explicit Signal(SignalRegistry& registry);
  // A signal whose state is made only by prepare(). A stream has two, and most streams are never
  // waited on: a message stream is read from what has already arrived.
  struct Lazy {};
  Signal(SignalRegistry& registry, Lazy);
  // Before a wait on a lazy signal, under the lock that every notify() of it is called under: a
  // notice given before it was prepared is not needed, as the waiter checked its condition under
  // that lock.
  void prepare();
  // Lets go of the state: the signal is lazy again. Only while nobody waits.
  void forget() { st_.reset(); }
  void notify();
  // False when the wait was cancelled.
  asio::awaitable<bool> wait();

  struct State {
    std::mutex mu;
    bool pending = false;
    std::uint64_t waiter_id = 0;
    std::function<void(boost::system::error_code)> waiter;
    SignalRegistry* registry = nullptr;
  };

 private:
  SignalRegistry* registry_;
  std::shared_ptr<State> st_;
};

// Signals with a parked waiter, per execution context. A waiting coroutine
// usually holds the connection that owns the signal; when the context shuts
// down with it still parked, that cycle would never be freed. The context's
// shutdown destroys the parked waiters instead, as it does its own handlers.
class SignalRegistry : public asio::execution_context::service {
 public:
  using key_type = SignalRegistry;
  static inline asio::execution_context::id id;
  explicit SignalRegistry(asio::execution_context& ctx) : service(ctx) {}

  void park(const std::shared_ptr<Signal::State>& st);
  void unpark(const Signal::State* st);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::map<const Signal::State*, std::shared_ptr<Signal::State>> parked_;
};

struct StreamState {
  StreamState(SignalRegistry& registry, std::int64_t stream_id)
      : id(stream_id), readable(registry, Signal::Lazy{}), writable(registry, Signal::Lazy{}) {}
  std::int64_t id;

  std::vector<std::uint8_t> rbuf;
  std::size_t roff = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;

  // Sent bytes stay here until the peer acknowledges them: ngtcp2 keeps only
  // pointers for retransmission. A list, as a deque allocates even while empty.
  std::list<std::string> chunks;
  std::uint64_t chunk_base = 0;  // stream offset of chunks.front()
  std::uint64_t sent = 0;        // handed to ngtcp2
  std::uint64_t queued = 0;      // end of the queued bytes
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;  // no credit in this write round
  bool in_sendq = false;
  std::optional<std::uint64_t> stop_code;  // the peer stopped (or reset) our half

  bool closed = false;   // ngtcp2 is done with it
  bool dropped = false;  // no handle left
  bool unclaimed = false;  // a peer's stream not yet accepted or taken
  // When a take of messages first found it without its whole message (steady clock, ns); 0: not yet.
  std::uint64_t unfinished_since = 0;

  Signal readable;
  Signal writable;

  std::uint64_t unacked() const { return queued - chunk_base; }
  bool has_unsent() const { return sent < queued || (fin_requested && !fin_sent); }
  // As new, for another stream; the read buffer keeps its room, which a spare holds small.
  void reuse(std::int64_t stream_id);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, Strand strand, std::shared_ptr<udp::socket> socket,
       bool server, TransportConfig transport);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<void> init_client(const udp::endpoint& local, const udp::endpoint& remote,
                           const ClientConfig& cfg);
  Result<void> init_server(const udp::endpoint& local, const udp::endpoint& remote,
                           const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred,
                           const std::vector<std::string>& alpns);

  // Client only: the receive loop on the connection's own socket.
  void start_receiving();
  // Runs on the strand.
  void on_packet(std::span<const std::uint8_t> data);

  asio::awaitable<Result<void>> wait_handshake();
  // Sends whatever is due (the first flight, for a client).
  void kick();

  // Public face.
  asio::awaitable<Result<Stream>> open_stream(bool bidi);
  asio::awaitable<Result<Stream>> accept_stream(bool bidi);
  Result<std::optional<Stream>> try_accept(bool bidi);
  asio::awaitable<Result<std::vector<std::uint8_t>>> recv_datagram();
  Result<std::optional<std::vector<std::uint8_t>>> try_recv_datagram();
  Result<void> try_recv_datagrams(Datagrams& into);
  Result<UniTaken> try_take_uni_messages(Datagrams& into, const UniMessages& how);
  Result<std::size_t> try_send_uni(std::span<const std::vector<std::uint8_t>> msgs);
  asio::awaitable<Result<void>> send_uni(std::span<const std::vector<std::uint8_t>> msgs);
  void set_notify(std::function<void()> fn);
  bool send_datagram(std::span<const std::uint8_t> data);
  std::size_t max_datagram_size() const;
  std::uint64_t datagrams_dropped() const;
  void close(std::uint64_t app_code, std::string_view reason);
  bool is_closed() const;
  std::optional<CloseInfo> close_info() const;
  asio::awaitable<CloseInfo> wait_closed();
  udp::endpoint remote_endpoint() const { return remote_; }
  std::string alpn() const;

  // Stream face.
  asio::awaitable<Result<std::size_t>> read_some(StreamState& s, std::span<std::uint8_t> buf);
  Result<std::optional<std::size_t>> try_read_some(StreamState& s, std::span<std::uint8_t> buf);
  asio::awaitable<Result<void>> write(StreamState& s, std::span<const std::uint8_t> data, bool fin);
  Result<void> finish(StreamState& s);
  void reset(StreamState& s, std::uint64_t code);
  void drop(StreamState& s);

  // Server hooks, called without the connection's lock.
  std::function<void(std::shared_ptr<Conn>)> on_ready;
  std::function<void(const udp::endpoint&)> on_gone;

  // ngtcp2 callbacks (lock held by the caller of ngtcp2).
  int cb_stream_open(std::int64_t id);
  int cb_recv_stream_data(std::uint32_t flags, std::int64_t id, StreamState* s,
                          const std::uint8_t* data, std::size_t len);
  int cb_acked(StreamState* s, std::uint64_t offset, std::uint64_t len);
  int cb_stream_close(std::int64_t id, StreamState* s, std::uint64_t code);
  int cb_stream_reset(StreamState* s, std::uint64_t code);
  int cb_extend_streams();
  int cb_recv_datagram(const std::uint8_t* data, std::size_t len);
  int cb_handshake_completed();

  ngtcp2_conn* raw() { return conn_; }

 private:
  using Lock = std::unique_lock<std::mutex>;

  void setup_callbacks(ngtcp2_callbacks& cb) const;
  void fill_params(ngtcp2_transport_params& p) const;
  void fill_settings(ngtcp2_settings& s) const;
  // PINGs after this long without sending, so a live peer keeps answering and a dead one is
  // noticed by the idle time-out.
  void set_keep_alive();
  Result<void> init_tls_common(const std::vector<std::string>& alpns, bool server);
  void request_flush_locked();
  // Enough of the peer's streams have closed since packets were last written that their credit
  // should go back at once.
  bool credit_due() const;
  void write_packets(Lock& lk);
  void send_packet(const std::uint8_t* data, std::size_t len);
  bool send_failed(Lock& lk);
  void arm_timer();
  void want_send(StreamState& s);
  StreamState* next_sender();
  // From the timer, or posted for an expiry that is nearly due.
  void on_timer(bool posted);
  void fail(Lock& lk, int liberr);
  void mark_closed(Lock& lk, CloseInfo info);
  // Runs the hooks and the notify function with the lock released.
  void after_event(Lock& lk);
  std::size_t max_datagram_locked() const;
  std::shared_ptr<StreamState> find(std::int64_t id);
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  void forget_if_done(const StreamState& s);
  // Lets go of a peer's stream that nobody reads any more: its unread bytes' credit goes back, and
  // its sender is told to stop when its end has not come.
  void let_go_locked(StreamState& s);
  void give_stream_credit(std::int64_t id);
  // Sent bytes are kept in chunks until acknowledged; a chunk done with serves a later one, so a
  // stream per message does not cost two allocations and two frees each.
  void recycle_chunks(std::list<std::string>& chunks, std::list<std::string>::iterator last);
  void add_chunk(StreamState& s, const char* data, std::size_t len);
  std::string tls_failure_text(int liberr) const;
  Error closed_error() const;

  asio::any_io_executor ex_;
  Strand strand_;
  std::shared_ptr<udp::socket> socket_;
  bool server_;
  TransportConfig transport_;
  asio::steady_timer timer_;
  std::vector<std::uint8_t> txbuf_;  // packets are written here, one at a time
  SignalRegistry& registry_;  // looked up once: a lookup takes the context's lock
  udp::endpoint local_, remote_;

  mutable std::mutex mu_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage ps_{};
  std::string expected_alpn_;
  std::string server_name_;
  std::string handshake_failure_;

  bool handshake_done_ = false;
  std::optional<CloseInfo> closed_;
  bool flush_pending_ = false;
  std::uint64_t freed_uni_ = 0, freed_bidi_ = 0;  // peer streams closed since packets were written
  bool notify_pending_ = false;
  bool ready_announced_ = false;
  bool gone_announced_ = false;
  boost::system::error_code send_error_;

  // A stream per message is the feed's way: the nodes and states of streams that are done with
  // serve the next ones, without an allocation that another thread would free.
  // Hashed: a feed keeps a thousand streams in flight, each looked up on every packet that touches
  // it.
  std::pmr::unsynchronized_pool_resource stream_nodes_;
  std::pmr::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_{&stream_nodes_};
  std::deque<std::shared_ptr<StreamState>> spare_;
  std::list<std::string> spare_chunks_;
  std::deque<std::shared_ptr<StreamState>> incoming_uni_, incoming_bidi_;
  Datagrams rx_dgrams_;
  std::size_t rx_taken_ = 0;  // of rx_dgrams_, taken one at a time
  std::deque<std::vector<std::uint8_t>> tx_dgrams_;
  std::uint64_t dgrams_dropped_ = 0;
  std::uint64_t dgram_seq_ = 0;
  // Streams with something to send, in round-robin order; a stream leaves
  // when it has sent everything, so a packet never looks at idle streams.
  std::deque<std::shared_ptr<StreamState>> sendq_;
  // When the armed timer fires; it is moved only to an earlier time.
  std::uint64_t timer_at_ = UINT64_MAX;
  bool expiry_posted_ = false;
  std::function<void()> notify_;

  Signal handshake_sig_, uni_sig_, bidi_sig_, dgram_sig_, credit_sig_, closed_sig_;
};

// Marks the socket's packets as not to be fragmented, so that Path MTU Discovery's probes find what
// the path really carries.
void probe_path_mtu(udp::socket& sock);

// Packets read from a socket in one go after a wake-up.
constexpr int kReadBurst = 64;

std::uint64_t now_ns();
void random_bytes(std::uint8_t* dest, std::size_t len);

}  // namespace quic::detail
