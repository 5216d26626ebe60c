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
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>

namespace quic::detail {

namespace {

constexpr std::uint64_t kMs = 1'000'000;  // ngtcp2 durations are nanoseconds
constexpr std::uint32_t kQuicV1 = 1;
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxPacket = 1500;  // a close packet's buffer
// The largest UDP payload over IPv4. Packets grow to what the path is found to carry: a feed of
// small messages then costs a system call and a trip through the network stack per packet, not
// per few messages (loopback and jumbo-frame networks carry far more than 1500 bytes).
constexpr std::size_t kMaxUdpPayload = 65507;
// The sizes Path MTU Discovery tries, smallest first; a probe the path does not carry is lost, and
// packets stay at the largest that came through.
constexpr std::array<std::uint16_t, 6> kProbes{1452, 1472, 8972, 16384, 32768, kMaxUdpPayload};
// TLS 1.3 alone, since QUIC works with nothing older, and without the middlebox compatibility
// mode, which QUIC does not allow.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// The user data is the `this` that init_client and init_server hand to ngtcp2, so a Conn has to
// stay at one address for as long as its conn_ lives.
Conn* self_of(void* user_data) { return static_cast<Conn*>(user_data); }

const ngtcp2_sockaddr* sa(const udp::endpoint& ep) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(ep.data());
}

ngtcp2_socklen sa_len(const udp::endpoint& ep) { return static_cast<ngtcp2_socklen>(ep.size()); }

// ngtcp2_vec and gnutls_datum_t hold non-const pointers even for input; the const is cast away for
// them alone, and the bytes are still meant to be read only.
std::uint8_t* bytes(const char* p) {
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(p));
}

// These C functions forward ngtcp2's events to the Conn. They run inside calls such as
// ngtcp2_conn_read_pkt, whose caller already holds the lock, so the cb_ methods take none
// themselves and leave calls to the application to after_event().
int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->cb_stream_open(id); }

// A stream's state rides along as its stream user data, so the callbacks skip the map.
StreamState* state_of(void* sud) { return static_cast<StreamState*>(sud); }

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  return self_of(ud)->cb_recv_stream_data(flags, id, state_of(sud), data, len);
}

int on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud,
             void* sud) {
  return self_of(ud)->cb_acked(state_of(sud), offset, len);
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* ud,
                    void* sud) {
  return self_of(ud)->cb_stream_close(id, state_of(sud), code);
}

int on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* ud,
                    void* sud) {
  return self_of(ud)->cb_stream_reset(state_of(sud), code);
}

int on_extend_stream(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* sud) {
  // The peer has raised this stream's limit, so next_sender() may choose it again, even within the
  // current run of write_packets().
  if (auto* s = state_of(sud)) s->blocked = false;
  return 0;
}

int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) { return self_of(ud)->cb_extend_streams(); }

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
  return self_of(ud)->cb_recv_datagram(data, len);
}

int on_handshake_completed(ngtcp2_conn*, void* ud) { return self_of(ud)->cb_handshake_completed(); }

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// Nothing to undo: on_new_cid enters the IDs in no table, as connections are told apart by the
// peer's address.
int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid*, void*) { return 0; }

// ngtcp2's TLS helpers know only the GnuTLS session; they come from there to the connection
// through conn_ref_, which init_tls_common() attaches to the session.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->raw();
}

}  // namespace

// The one clock behind every time given to ngtcp2, so its expiry times can be compared with this
// value. try_take_uni_messages() also turns such a count straight back into a steady_clock time
// point.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (std::size_t i = 0; i < len; ++i) dest[i] = static_cast<std::uint8_t>(gen());
  }
}

// The registry is a service of the execution context, so the signals of one context park their
// waiters in one place, where the context's shutdown can reach them.
Signal::Signal(const asio::any_io_executor& ex)
    : Signal(asio::use_service<SignalRegistry>(asio::query(ex, asio::execution::context))) {}

Signal::Signal(SignalRegistry& registry) : registry_(&registry) { prepare(); }

// Leaves st_ empty until prepare(), so a signal nobody waits on costs no allocation.
Signal::Signal(SignalRegistry& registry, Lazy) : registry_(&registry) {}

// Has to come before wait(), which uses the state without a check. For a lazy signal, call it
// under the lock that guards the awaited condition, as try_read_some() and write() do: a notify()
// after that lock is released then finds a state and is remembered.
void Signal::prepare() {
  if (st_) return;
  st_ = std::make_shared<State>();
  st_->registry = registry_;
}

// While a coroutine waits, the registry shares ownership of its state. The address serves as the
// key, so unpark() needs no more than the pointer.
void SignalRegistry::park(const std::shared_ptr<Signal::State>& st) {
  std::lock_guard lk(mu_);
  parked_[st.get()] = st;
}

void SignalRegistry::unpark(const Signal::State* st) {
  std::shared_ptr<Signal::State> keep;  // released after the lock
  std::lock_guard lk(mu_);
  if (auto it = parked_.find(st); it != parked_.end()) {
    keep = std::move(it->second);
    parked_.erase(it);
  }
}

// Takes the whole map first, so that unpark() calls made by the coroutines destroyed further down
// find it empty and do not disturb the loop over it.
void SignalRegistry::shutdown() {
  std::map<const Signal::State*, std::shared_ptr<Signal::State>> parked;
  {
    std::lock_guard lk(mu_);
    parked.swap(parked_);
  }
  // Destroyed without being called, outside every lock: the coroutines they
  // free may release connections whose signals come back here.
  std::vector<std::function<void(boost::system::error_code)>> waiters;
  for (auto& [p, st] : parked) {
    std::lock_guard lk(st->mu);
    if (st->waiter) waiters.push_back(std::exchange(st->waiter, nullptr));
  }
  waiters.clear();
}

// Wakes the waiter or, when there is none, leaves one mark for the next wait(). Several calls
// without a waiter merge into that one mark, so a waiter has to check its condition again in a
// loop, as the callers in this file do.
void Signal::notify() {
  if (!st_) return;  // never prepared: nobody waits
  std::function<void(boost::system::error_code)> w;
  {
    std::lock_guard lk(st_->mu);
    if (st_->waiter) {
      w = std::exchange(st_->waiter, nullptr);
      // Under the lock: a waiter parking next must stay registered.
      st_->registry->unpark(st_.get());
    } else {
      st_->pending = true;
    }
  }
  // Called with the state's lock released. The function only posts the completion, so the woken
  // coroutine does not run under a lock that the caller of notify() holds, such as mu_.
  if (w) w(boost::system::error_code{});
}

// Suspends until notify() or cancellation; false means cancelled. The state has room for a single
// waiter, so only one coroutine at a time may wait on a signal.
asio::awaitable<bool> Signal::wait() {
  auto st = st_;
  // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
  auto initiation = [st](auto handler) {
    using Handler = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(st->mu);
    // A notify() that fell between the caller's check of its condition and this point left the
    // mark; using it up here completes the wait instead of losing the wake-up.
    if (st->pending) {
      st->pending = false;
      lk.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    // Completions are always posted, never run inside notify().
    auto h = std::make_shared<Handler>(std::move(handler));
    // Numbers this wait. A cancellation that arrives once the wait is over and another has begun
    // on the same state finds a different number and leaves the new waiter alone.
    const auto id = ++st->waiter_id;
    // std::function needs a target it can copy, while the handler can only be moved; hence the
    // shared_ptr around it.
    st->waiter = [h, ex](boost::system::error_code e) {
      asio::post(ex, [h, e] { std::move(*h)(e); });
    };
    // Lock order: the state's mutex, then the registry's, as in notify(). shutdown() lets go of
    // the registry's mutex before it locks a state, so the two orders cannot deadlock.
    st->registry->park(st);
    if (slot.is_connected()) {
      slot.assign([st, id](asio::cancellation_type) {
        std::function<void(boost::system::error_code)> w;
        {
          std::lock_guard l(st->mu);
          if (st->waiter && st->waiter_id == id) {
            w = std::exchange(st->waiter, nullptr);
            st->registry->unpark(st.get());
          }
        }
        if (w) w(asio::error::operation_aborted);
      });
    }
  };
  // With as_tuple a cancellation comes back as an error code, to be turned into false, rather than
  // as an exception.
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      initiation, token);
  co_return !ec;
}

// Only the shell of a connection: conn_ and session_ are filled in by init_client() or
// init_server(), which is why many methods test conn_ for null. txbuf_ holds one packet of the
// largest size and is used again for each packet write_packets() builds.
Conn::Conn(asio::any_io_executor ex, Strand strand, std::shared_ptr<udp::socket> socket,
           bool server, TransportConfig transport)
    : ex_(ex),
      strand_(std::move(strand)),
      socket_(std::move(socket)),
      server_(server),
      transport_(transport),
      timer_(strand_),
      txbuf_(kMaxUdpPayload),
      registry_(asio::use_service<SignalRegistry>(asio::query(ex_, asio::execution::context))),
      handshake_sig_(registry_),
      uni_sig_(registry_),
      bidi_sig_(registry_),
      dgram_sig_(registry_),
      credit_sig_(registry_),
      closed_sig_(registry_) {}

Conn::~Conn() {
  // The order follows who refers to whom: the QUIC connection holds the TLS session, and the
  // session its credentials. A server's credentials are passed to init_server() and are not freed
  // here.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (client_cred_ != nullptr) gnutls_certificate_free_credentials(client_cred_);
}

// Handshake and packet cryptography goes to ngtcp2's ready-made helpers; stream, datagram and
// credit events go to the cb_ methods. The two roles differ only in how the first Initial packet
// is handled and in the client's answer to a Retry.
void Conn::setup_callbacks(ngtcp2_callbacks& cb) const {
  cb = {};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_stream;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.recv_datagram = on_recv_datagram;
}

// These are the limits this side announces to the peer, so they bound what may arrive here. What
// may be sent is bounded by the peer's own parameters.
void Conn::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  // "local" and "remote" tell which side opened the stream. The three stream kinds have separate
  // parameters, and one left out would keep its default and let no data in.
  p.initial_max_stream_data_bidi_local = transport_.stream_window;
  p.initial_max_stream_data_bidi_remote = transport_.stream_window;
  p.initial_max_stream_data_uni = transport_.stream_window;
  p.initial_max_data = transport_.connection_window;
  p.initial_max_streams_bidi = transport_.max_streams_bidi;
  p.initial_max_streams_uni = transport_.max_streams_uni;
  p.max_idle_timeout = static_cast<std::uint64_t>(transport_.idle_timeout.count()) * kMs;
  p.max_datagram_frame_size = transport_.max_datagram_frame_size;
  // Connections are told apart by the peer's address, so it must not move.
  if (server_) p.disable_active_migration = 1;
}

// Needs conn_, so both init methods call it after creating the connection.
void Conn::set_keep_alive() {
  if (transport_.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<std::uint64_t>(transport_.keep_alive.count()) * kMs);
}

void Conn::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.handshake_timeout = static_cast<std::uint64_t>(transport_.handshake_timeout.count()) * kMs;
  // Windows grow only by what the reader consumed, never by auto-tuning.
  s.max_window = transport_.connection_window;
  s.max_stream_window = transport_.stream_window;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.pmtud_probes = kProbes.data();
  s.pmtud_probeslen = kProbes.size();
}

void probe_path_mtu(udp::socket& sock) {
  // Don't fragment, whatever the kernel last learned of the path: a probe too large for the path
  // must be lost, not split.
  const int fd = sock.native_handle();
  int v4 = IP_PMTUDISC_PROBE;
  int v6 = IPV6_PMTUDISC_PROBE;
  if (sock.local_endpoint().address().is_v6()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  }
}

// The TLS steps both roles share. The caller has already created session_ and sets the credentials
// afterwards.
Result<void> Conn::init_tls_common(const std::vector<std::string>& alpns, bool server) {
  if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv != 0) {
    return std::unexpected(Error{fmt::format("TLS priority: {}", gnutls_strerror(rv))});
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                  : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return std::unexpected(Error{"cannot configure the TLS session for QUIC"});
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  // The session keeps a bare pointer to conn_ref_. As a member it lives as long as the Conn, whose
  // destructor body frees the session.
  gnutls_session_set_ptr(session_, &conn_ref_);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    // ALPN carries an identifier behind a one-byte length, so 1 to 255 bytes are possible.
    if (a.empty() || a.size() > 255) return std::unexpected(Error{"invalid ALPN protocol identifier"});
    protos.push_back({bytes(a.data()), static_cast<unsigned>(a.size())});
  }
  if (protos.empty()) return std::unexpected(Error{"an ALPN protocol identifier is required"});
  // With GNUTLS_ALPN_MANDATORY a handshake without a common protocol is refused. The client checks
  // the server's choice once more in cb_handshake_completed().
  rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return std::unexpected(Error{fmt::format("ALPN: {}", gnutls_strerror(rv))});
  return {};
}

// Builds the TLS session first, then the QUIC connection, then ties them together; no packet is
// sent yet. When a step fails, what was allocated before stays in the members for the destructor
// to free.
Result<void> Conn::init_client(const udp::endpoint& local, const udp::endpoint& remote,
                               const ClientConfig& cfg) {
  local_ = local;
  remote_ = remote;
  expected_alpn_ = cfg.alpn;
  server_name_ = cfg.server_name;
  if (server_name_.empty()) return std::unexpected(Error{"a server name is required"});

  if (int rv = gnutls_certificate_allocate_credentials(&client_cred_); rv != 0) {
    return std::unexpected(Error{gnutls_strerror(rv)});
  }
  // A result of zero or more is the number of certificates loaded, so only a negative one is an
  // error; an empty system store passes, and extra anchors can still be added.
  if (int rv = gnutls_certificate_set_x509_system_trust(client_cred_); rv < 0) {
    return std::unexpected(
        Error{fmt::format("cannot load the system trust store: {}", gnutls_strerror(rv))});
  }
  for (const auto& pem : cfg.extra_trust_pem) {
    gnutls_datum_t d{bytes(pem.data()), static_cast<unsigned>(pem.size())};
    // The same kind of count, but here zero means the given PEM held no usable certificate, which
    // is an error for an anchor the caller asked for.
    if (gnutls_certificate_set_x509_trust_mem(client_cred_, &d, GNUTLS_X509_FMT_PEM) <= 0) {
      return std::unexpected(Error{"invalid trust anchor certificate"});
    }
  }
  // TLS over QUIC has no EndOfEarlyData message, so GnuTLS is told not to use one.
  if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return std::unexpected(Error{gnutls_strerror(rv)});
  }
  if (auto r = init_tls_common({cfg.alpn}, false); !r) return r;
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, client_cred_); rv != 0) {
    return std::unexpected(Error{gnutls_strerror(rv)});
  }
  boost::system::error_code ec;
  // Parsed only to learn whether the name is a literal address; the resulting address is not used.
  asio::ip::make_address(server_name_, ec);
  if (ec) {  // a DNS name: SNI carries it; literal addresses are never sent as SNI
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
  }
  // The certificate chain and the name (or IP address) are checked during the
  // handshake; a failure aborts it.
  gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);

  // scid is this side's own connection ID. dcid is a random placeholder for the first packets,
  // until the server answers with the ID it chose; QUIC wants that first one to be at least 8
  // bytes long.
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  // ps_ keeps its own copy of both addresses. on_packet() hands each packet to ngtcp2 with this
  // same path.
  ngtcp2_path_storage_init(&ps_, sa(local_), sa_len(local_), sa(remote_), sa_len(remote_), nullptr);
  ngtcp2_callbacks cb;
  setup_callbacks(cb);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, kQuicV1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(Error{ngtcp2_strerror(rv)});
  // Has to happen before anything is written or read, because the handshake messages come from the
  // TLS session.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  set_keep_alive();
  return {};
}

// `hd` is the decoded header of the client's first packet. It supplies the connection IDs and the
// version, while `cred` stays the caller's and has to outlive this session.
Result<void> Conn::init_server(const udp::endpoint& local, const udp::endpoint& remote,
                               const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred,
                               const std::vector<std::string>& alpns) {
  local_ = local;
  remote_ = remote;
  if (int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return std::unexpected(Error{gnutls_strerror(rv)});
  }
  if (auto r = init_tls_common(alpns, true); !r) return r;
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred); rv != 0) {
    return std::unexpected(Error{gnutls_strerror(rv)});
  }
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path_storage_init(&ps_, sa(local_), sa_len(local_), sa(remote_), sa_len(remote_), nullptr);
  ngtcp2_callbacks cb;
  setup_callbacks(cb);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  // The client checks that the server repeats the destination ID of its very first packet; without
  // this parameter it would reject the handshake.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  // The client's source ID becomes the destination of the packets sent from here, and the version
  // is the one its packet used.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(Error{ngtcp2_strerror(rv)});
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  set_keep_alive();
  return {};
}

// Reads the socket in a coroutine on the strand. The coroutine holds a share of the Conn, which
// therefore lives on at least until a receive completes after closing; for a client, mark_closed()
// brings that about by closing the socket.
void Conn::start_receiving() {
  asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        // Larger than the largest UDP payload, so no packet is cut off.
        std::vector<std::uint8_t> buf(65536);
        udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await self->socket_->async_receive_from(
              asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
          // Tested before `ec`: once the connection is closed, a failed receive is merely the
          // closing of the socket and is no new reason to report.
          if (self->is_closed()) co_return;
          if (ec) {
            Lock lk(self->mu_);
            if (!self->closed_) {
              CloseInfo info;
              info.message = fmt::format("UDP receive failed: {}", ec.message());
              self->mark_closed(lk, std::move(info));
            }
            self->after_event(lk);
            co_return;
          }
          // Whatever else the socket holds is read now, so one flush (one
          // round of ACKs and replies) answers the whole burst.
          for (int more = 0;; ++more) {
            // Packets from another address than the peer's are passed over.
            if (from == self->remote_) self->on_packet({buf.data(), n});
            // Bounds the burst to kReadBurst + 1 packets, counting the awaited one. The strand
            // then gets to its other work, the flush among it, before more is read.
            if (more == kReadBurst) break;
            boost::system::error_code rec;
            // Relies on the socket being in non-blocking mode: when it is empty this returns an
            // error at once instead of holding up the strand.
            n = self->socket_->receive_from(asio::buffer(buf), from, 0, rec);
            if (rec) break;  // nothing more now; a failure shows on the next wait
          }
        }
      },
      asio::detached);
}

// For a caller without the lock; the packets themselves are written later, on the strand.
void Conn::kick() {
  Lock lk(mu_);
  request_flush_locked();
}

// Feeds one packet to ngtcp2, whose callbacks fill buffers and signal waiters during
// ngtcp2_conn_read_pkt. An answer is then written at once or with the next flush, and
// after_event() makes the calls that need the lock released.
void Conn::on_packet(std::span<const std::uint8_t> data) {
  Lock lk(mu_);
  if (closed_ || conn_ == nullptr) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &ps_.path, &pi, data.data(), data.size(), now_ns());
  if (rv != 0) {
    fail(lk, rv);
  } else if (credit_due()) {
    // The peer may be waiting for these streams' credit: it goes back now, not after the rest of
    // the burst, so the peer sends on while this side reads.
    write_packets(lk);
  } else {
    request_flush_locked();  // after the rest of the burst
  }
  after_event(lk);
}

// Whether enough stream credit has been freed to be worth a packet of its own: an eighth of the
// limit. With a limit of 100 that is 12 streams; with a limit below 8 the division gives 0, and a
// single freed stream is enough.
bool Conn::credit_due() const {
  const auto due = [](std::uint64_t freed, std::uint64_t limit) { return freed > 0 && freed >= limit / 8; };
  return due(freed_uni_, transport_.max_streams_uni) || due(freed_bidi_, transport_.max_streams_bidi);
}

// However many requests come in, one flush is posted, so writes made close together share packets.
void Conn::request_flush_locked() {
  if (flush_pending_ || closed_) return;
  flush_pending_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    Lock lk(self->mu_);
    // Cleared before writing, because write_packets() itself asks for another flush when it stops
    // at its packet limit.
    self->flush_pending_ = false;
    self->write_packets(lk);
    self->after_event(lk);
  });
}

// Sends packets until ngtcp2 has no more to give, the congestion window is full or 256 have gone.
// Each round offers one datagram or one stream's bytes. With the MORE flags ngtcp2 keeps filling
// the same packet and answers NGTCP2_ERR_WRITE_MORE; the next call must then pass the same buffer,
// untouched. Datagrams go ahead of stream data.
void Conn::write_packets(Lock& lk) {
  if (closed_ || conn_ == nullptr) return;
  auto& buf = txbuf_;
  const std::size_t destlen = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const auto ts = now_ns();
  ngtcp2_pkt_info pi{};
  // A `blocked` mark from an earlier run is out of date. Within this run it keeps next_sender()
  // from returning a stream that cannot move.
  for (auto& s : sendq_) s->blocked = false;
  freed_uni_ = freed_bidi_ = 0;  // any packet carries the credit
  int dgram_misses = 0;
  std::size_t packets = 0;

  // Books what ngtcp2 took. The end counts as sent only when it was offered and no byte is left
  // over: with 100 bytes queued and 60 taken, `sent` becomes 60 and the end goes with a later
  // packet.
  auto consume = [](StreamState& s, ngtcp2_ssize n, std::uint32_t flags) {
    if (n > 0) s.sent += static_cast<std::uint64_t>(n);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s.sent == s.queued) s.fin_sent = true;
  };

  for (;;) {
    if (handshake_done_ && !tx_dgrams_.empty()) {
      int accepted = 0;
      auto& d = tx_dgrams_.front();
      ngtcp2_vec v{d.data(), d.size()};
      auto n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, buf.data(), destlen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++dgram_seq_, &v, 1, ts);
      // `accepted` can be set although the packet is not finished, so the datagram is removed
      // before `n` is looked at. `d` refers to nothing after that; the size test further down
      // reads it only when `accepted` is 0.
      if (accepted != 0) {
        tx_dgrams_.pop_front();
        dgram_misses = 0;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer takes
          // Removed, or the same refusal would come back in each round.
          tx_dgrams_.pop_front();
          continue;
        }
        fail(lk, static_cast<int>(n));
        return;
      }
      if (n == 0) break;  // congestion window full
      send_packet(buf.data(), static_cast<std::size_t>(n));
      // A packet may go without the datagram: a Path MTU probe, or one full of other frames. A
      // datagram larger than the path now takes would never leave; a few misses in a row are
      // the bound for anything else that keeps it out.
      if (accepted == 0 && (d.size() > max_datagram_locked() || ++dgram_misses > 8)) {
        tx_dgrams_.pop_front();
        dgram_misses = 0;
      }
      if (send_failed(lk)) return;
      if (++packets >= 256) break;
      continue;
    }

    StreamState* s = next_sender();
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Without a stream to send, the call still goes out with ID -1 and no data: ngtcp2 then writes
    // acknowledgements and credit, and completes a packet begun with the MORE flag.
    std::int64_t sid = -1;
    if (s != nullptr) {
      sid = s->id;
      // Finds the unsent bytes among the chunks, which also hold sent ones still to be
      // acknowledged. With chunk_base 0, chunks of 10 and 20 bytes and `sent` 12, the first chunk
      // is passed over and the second gives its last 18 bytes, so `covered` is 30.
      std::uint64_t off = s->chunk_base;
      std::uint64_t covered = s->sent;
      for (auto& c : s->chunks) {
        const std::uint64_t end = off + c.size();
        if (end > s->sent && nvec < vec.size()) {
          const std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
          vec[nvec++] = {bytes(c.data()) + skip, c.size() - skip};
          covered = end;
        }
        off = end;
      }
      // The end may be offered only when the pieces reach the last queued byte. If more than 16
      // unsent chunks are waiting, it is left for a later round.
      if (s->fin_requested && covered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf.data(), destlen, &ndatalen, flags,
                                       sid, vec.data(), nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Flow control holds this stream back; the mark sends the next round to another stream.
        if (s != nullptr) s->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s != nullptr) {  // reset by us or the peer: nothing more will go out
          // A stop code makes later calls of write() and finish() fail. If the end was already
          // requested, the application has nothing more to write and no code is needed.
          if (!s->fin_requested && !s->stop_code) s->stop_code = 0;
          // Booked as if everything had gone, so that the stream is not offered again.
          s->sent = s->queued;
          s->fin_sent = true;
          s->writable.notify();
        }
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s != nullptr) consume(*s, ndatalen, flags);
        continue;
      }
      fail(lk, static_cast<int>(n));
      return;
    }
    // -1 means the packet has no frame of this stream, so neither bytes nor the end may be booked.
    if (s != nullptr && ndatalen >= 0) consume(*s, ndatalen, flags);
    // Nothing to send, or not allowed yet; an incoming packet or the timer brings the next run.
    if (n == 0) break;
    send_packet(buf.data(), static_cast<std::size_t>(n));
    if (send_failed(lk)) return;
    if (++packets >= 256) {
      // Let received packets (and their ACKs) in before writing more.
      request_flush_locked();
      break;
    }
  }
  // Tells ngtcp2's pacing when this batch went out. It comes before arm_timer(), as the next
  // expiry depends on it.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void Conn::send_packet(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  socket_->send_to(asio::buffer(data, len), remote_, 0, ec);
  // A full socket buffer is loss, and so is a packet larger than the path (a probe); QUIC recovers
  // from both.
  if (ec && ec != asio::error::would_block && ec != asio::error::no_buffer_space &&
      ec != asio::error::message_size) {
    // Only noted here. write_packets() asks send_failed() after each packet and closes the
    // connection; fail() and close() send their last packet without asking, as they are closing it
    // already.
    send_error_ = ec;
  }
}

bool Conn::send_failed(Lock& lk) {
  if (!send_error_) return false;
  CloseInfo info;
  info.message = fmt::format("UDP send failed: {}", send_error_.message());
  mark_closed(lk, std::move(info));
  return true;
}

// Round-robin, so one busy stream cannot starve the others.
StreamState* Conn::next_sender() {
  // Looks at each entry once at most, so a queue of blocked streams ends with null instead of
  // going round for ever. A stream that still has data moves to the back before it is returned,
  // and the queue's share keeps the returned pointer valid.
  for (std::size_t tries = sendq_.size(); tries > 0; --tries) {
    auto st = std::move(sendq_.front());
    sendq_.pop_front();
    if (st->stop_code || !st->has_unsent()) {
      // Out of the queue; want_send() may put it back when new bytes or an end are queued.
      st->in_sendq = false;
      continue;
    }
    StreamState* p = st.get();
    sendq_.push_back(std::move(st));
    if (!p->blocked) return p;
  }
  return nullptr;
}

// The in_sendq flag keeps a stream from standing in the queue twice, which would give it a double
// turn. A stream no longer in streams_ is not queued.
void Conn::want_send(StreamState& s) {
  if (s.in_sendq) return;
  if (auto sp = find(s.id)) {
    s.in_sendq = true;
    sendq_.push_back(std::move(sp));
  }
}

// Re-arming a timer is a system call; with a packet written every few
// microseconds it is only moved to a clearly earlier time, so it may fire up
// to that slack late. A timer that fires early finds nothing due and is
// armed again.
void Conn::arm_timer() {
  constexpr std::uint64_t kSlack = kMs / 2;
  constexpr std::uint64_t kNear = kMs / 5;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 has nothing scheduled.
  if (expiry == UINT64_MAX) return;
  const auto now = now_ns();
  // Due within microseconds (the pacer's next send while data flows): handled
  // from the strand's queue, without a timer.
  if (expiry <= now + kNear) {
    // One posted call at a time is enough; on_timer() clears the flag.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] { self->on_timer(true); });
    }
    return;
  }
  // With the timer set for 10.0 ms, an expiry of 9.7 ms leaves it alone and one of 9.4 ms moves
  // it. A later expiry also leaves it alone. When no timer runs, timer_at_ is UINT64_MAX and any
  // real expiry arms it.
  if (expiry + kSlack >= timer_at_) return;
  timer_at_ = expiry;
  const auto delay = expiry - now;
  // Setting a new time cancels the wait before it, whose handler then gets an error and leaves
  // timer_at_ alone.
  timer_.expires_after(std::chrono::nanoseconds(delay));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->on_timer(false);
  });
}

// Called for a fired timer or for the posted shortcut; each clears only its own mark, so that
// arm_timer() can schedule again.
void Conn::on_timer(bool posted) {
  Lock lk(mu_);
  if (posted) {
    expiry_posted_ = false;
  } else {
    timer_at_ = UINT64_MAX;
  }
  if (closed_ || conn_ == nullptr) return;
  // Handling the expiry only updates ngtcp2's state. Retransmissions and probes leave through
  // write_packets(), so that has to follow. An idle or handshake time-out comes back as an error
  // and ends in fail().
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv != 0) {
    fail(lk, rv);
  } else {
    write_packets(lk);
  }
  after_event(lk);
}

// The most telling source comes first: the ALPN mismatch noted by cb_handshake_completed(), then
// the certificate check, then the TLS alert, and last ngtcp2's own error text.
std::string Conn::tls_failure_text(int liberr) const {
  if (!handshake_failure_.empty()) return handshake_failure_;
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": ";
      text.append(reinterpret_cast<const char*>(out.data), out.size);
      // GnuTLS allocated the text, so its own free function has to release it.
      gnutls_free(out.data);
    }
    return text;
  }
  const auto alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS handshake failed: {}", name != nullptr ? name : "alert");
  }
  return fmt::format("TLS handshake failed: {}", ngtcp2_strerror(liberr));
}

// Turns an ngtcp2 error into the reason the connection ended. When the peer has closed, a time-out
// has struck or the connection is to be dropped, no packet goes out; any other error is told to
// the peer in a close packet first.
void Conn::fail(Lock& lk, int liberr) {
  CloseInfo info;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(conn_);
      info.origin = CloseInfo::Origin::Peer;
      info.application = cc.type == NGTCP2_CCERR_TYPE_APPLICATION;
      info.code = cc.error_code;
      if (cc.reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      if (info.application) {
        info.message = info.reason.empty()
                           ? fmt::format("connection closed by peer with code {}", info.code)
                           : fmt::format("connection closed by peer with code {}: {}", info.code,
                                         info.reason);
      } else if (info.code >= 0x100 && info.code <= 0x1ff) {
        // QUIC carries TLS alerts as 0x100 plus the alert number: 0x128 is alert 40,
        // handshake_failure.
        const char* name = gnutls_alert_get_name(
            static_cast<gnutls_alert_description_t>(info.code - 0x100));
        info.message = fmt::format("peer refused the TLS handshake: {}",
                                   name != nullptr ? name : "alert");
      } else {
        info.message = fmt::format("connection closed by peer: transport error {:#x}{}{}",
                                   info.code, info.reason.empty() ? "" : ": ", info.reason);
      }
      break;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      info.message = "idle timeout";
      break;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      info.message = "handshake timed out";
      break;
    case NGTCP2_ERR_DROP_CONN:
      info.message = "connection dropped";
      break;
    default: {
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_default(&cc);
      // A refused ALPN also comes through here, since cb_handshake_completed() reports it as a
      // callback failure.
      if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
        info.message = tls_failure_text(liberr);
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        if (alert == 0) alert = 40;  // handshake_failure
        ngtcp2_ccerr_set_tls_alert(&cc, alert, nullptr, 0);
        // Once the handshake is done, "TLS handshake failed" would mislead, so the library's text
        // takes its place unless our own callback noted a failure.
        if (handshake_done_ && handshake_failure_.empty()) info.message = ngtcp2_strerror(liberr);
      } else {
        info.message = ngtcp2_strerror(liberr);
        ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
      }
      std::array<std::uint8_t, kMaxPacket> buf{};
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &cc,
                                                  now_ns());
      // When no close packet could be built, the connection is closed without one.
      if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  mark_closed(lk, std::move(info));
}

// The first reason stands and later ones are ignored. Everyone who may be waiting is woken and
// then finds closed_ set. The unnamed Lock parameter shows that the caller has to hold mu_.
void Conn::mark_closed(Lock&, CloseInfo info) {
  if (closed_) return;
  closed_ = std::move(info);
  handshake_sig_.notify();
  uni_sig_.notify();
  bidi_sig_.notify();
  dgram_sig_.notify();
  credit_sig_.notify();
  closed_sig_.notify();
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
  notify_pending_ = true;
  // Timer and socket are used on the strand, so they are shut down there. A server's connections
  // share their socket, so only a client closes it.
  asio::post(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    if (!self->server_) {
      boost::system::error_code ec;
      self->socket_->close(ec);
    }
  });
}

// Makes the outward calls of the step just finished. The lock is released for them because they
// may call back into this Conn; the flags are taken beforehand, so on_ready and on_gone each run
// once at most. State can change meanwhile, so callers must rely on nothing they read before.
void Conn::after_event(Lock& lk) {
  const bool ready = server_ && handshake_done_ && !closed_ && !ready_announced_;
  if (ready) ready_announced_ = true;
  const bool gone = server_ && closed_ && !gone_announced_;
  if (gone) gone_announced_ = true;
  const bool wake = notify_pending_;
  notify_pending_ = false;
  auto fn = wake ? notify_ : std::function<void()>{};
  lk.unlock();
  if (ready && on_ready) on_ready(shared_from_this());
  if (fn) fn();
  if (gone && on_gone) on_gone(remote_);
  lk.lock();
}

std::shared_ptr<StreamState> Conn::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Makes a spare state as good as new for another stream. A field added to StreamState has to be
// reset here too, or its old value leaks into the next stream. clear() keeps the buffer's room,
// which is what makes a spare worth having.
void StreamState::reuse(std::int64_t stream_id) {
  id = stream_id;
  rbuf.clear();
  roff = 0;
  fin_received = false;
  reset_code.reset();
  chunks.clear();
  chunk_base = sent = queued = 0;
  fin_requested = fin_sent = blocked = in_sendq = false;
  stop_code.reset();
  closed = dropped = unclaimed = false;
  unfinished_since = 0;
  readable.forget();
  writable.forget();
}

std::shared_ptr<StreamState> Conn::add_stream(std::int64_t id) {
  std::shared_ptr<StreamState> s;
  // The oldest spare first: a handle that was letting go of it has most likely done so by now.
  // Held by nobody else, it cannot be reached by anyone but us. One still held goes to the back.
  if (!spare_.empty()) {
    auto oldest = std::move(spare_.front());
    spare_.pop_front();
    if (oldest.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);  // after the last holder's use of it
      s = std::move(oldest);
      s->reuse(id);
    } else {
      spare_.push_back(std::move(oldest));
    }
  }
  if (!s) s = std::make_shared<StreamState>(registry_, id);
  streams_[id] = s;
  // ngtcp2 gets a bare pointer. streams_ keeps the state alive behind it until the stream has
  // closed, or until forget_if_done() takes the pointer back.
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

// Lets the peer open one more stream of this kind. The new limit travels with the next packet; the
// counters tell credit_due() how much is waiting to be announced.
void Conn::give_stream_credit(std::int64_t id) {
  if (ngtcp2_is_bidi_stream(id) != 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    ++freed_bidi_;
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    ++freed_uni_;
  }
}

// Removes a stream once two things have happened, in either order: the application has let go, and
// the stream or the whole connection is over. cb_stream_close(), drop() and let_go_locked() all
// end here. Afterwards the state may be a spare or gone, so a caller without a share of its own
// must not touch it.
void Conn::forget_if_done(const StreamState& s) {
  if (!s.dropped || !(s.closed || closed_)) return;
  auto it = streams_.find(s.id);
  // Already removed by an earlier call; going on would give the credit back twice.
  if (it == streams_.end()) return;
  // ngtcp2 gives a peer's stream its credit back only when asked to: here, once the stream is over
  // and the application has let go of it, so that the streams waiting for the application are
  // bounded by the credit granted, however small they are.
  if (s.closed && !closed_ && conn_ != nullptr && ngtcp2_conn_is_local_stream(conn_, s.id) == 0)
    give_stream_credit(s.id);
  // Still known to ngtcp2 only when the connection is over; its callbacks must not see the state.
  if (!s.closed && conn_ != nullptr) ngtcp2_conn_set_stream_user_data(conn_, s.id, nullptr);
  // As many as the streams a feed keeps in flight (the client grants a thousand), so a burst of
  // them is met from spares.
  constexpr std::size_t kSpares = 1024;
  if (!closed_ && spare_.size() < kSpares) {
    // A spare keeps the room of a small message only: a thousand of them hold a few MiB at most.
    auto& rbuf = it->second->rbuf;
    if (rbuf.capacity() > 16384) std::vector<std::uint8_t>().swap(rbuf);
    spare_.push_back(std::move(it->second));
  }
  streams_.erase(it);
}

// Takes the chunks before `last` off a stream, for use by later writes. Splicing moves a list node
// with its string, so nothing is copied or allocated. Call it only for bytes ngtcp2 needs no more:
// acknowledged ones, or those of a closed stream.
void Conn::recycle_chunks(std::list<std::string>& chunks, std::list<std::string>::iterator last) {
  constexpr std::size_t kSpareChunks = 1024;
  constexpr std::size_t kLargest = 16384;
  while (chunks.begin() != last) {
    const auto c = chunks.begin();
    if (spare_chunks_.size() < kSpareChunks && c->capacity() <= kLargest) {
      spare_chunks_.splice(spare_chunks_.end(), chunks, c);
    } else {
      chunks.erase(c);
    }
  }
}

// ngtcp2 keeps pointers to sent bytes for retransmission, so a chunk must not move before it is
// acknowledged. A std::list leaves its elements in place when others come and go.
void Conn::add_chunk(StreamState& s, const char* data, std::size_t len) {
  if (spare_chunks_.empty()) {
    s.chunks.emplace_back(data, len);
    return;
  }
  s.chunks.splice(s.chunks.end(), spare_chunks_, spare_chunks_.begin());
  s.chunks.back().assign(data, len);
}

Error Conn::closed_error() const {
  return Error{closed_ ? closed_->message : std::string("connection closed")};
}

// ngtcp2 callbacks, lock held.

int Conn::cb_stream_open(std::int64_t id) {
  auto s = add_stream(id);
  s->unclaimed = true;
  if (ngtcp2_is_bidi_stream(id) != 0) {
    incoming_bidi_.push_back(s);
    bidi_sig_.notify();
  } else {
    incoming_uni_.push_back(s);
    uni_sig_.notify();
  }
  notify_pending_ = true;
  return 0;
}

int Conn::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, StreamState* s,
                              const std::uint8_t* data, std::size_t len) {
  if (s == nullptr) return 0;
  if (s->dropped) {
    // Nobody will read it: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  // Cannot outgrow the stream window: more credit for the stream is given only as try_read_some()
  // hands bytes out.
  s->rbuf.insert(s->rbuf.end(), data, data + len);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
  s->readable.notify();
  // A stream nobody has taken yet may now hold its whole message.
  if (s->unclaimed) notify_pending_ = true;
  return 0;
}

// Lets go of the chunks that are acknowledged in full. With chunks of 10 and 20 bytes from offset
// 0, an acknowledgement up to 15 frees the first and moves chunk_base to 10; the second stays
// until 30 is reached.
int Conn::cb_acked(StreamState* s, std::uint64_t offset, std::uint64_t len) {
  if (s == nullptr) return 0;
  const std::uint64_t end = offset + len;
  auto acked = s->chunks.begin();
  while (acked != s->chunks.end() && s->chunk_base + acked->size() <= end) {
    s->chunk_base += acked->size();
    ++acked;
  }
  recycle_chunks(s->chunks, acked);
  // A writer waiting in write() checks again whether there is room.
  s->writable.notify();
  return 0;
}

int Conn::cb_stream_close(std::int64_t id, StreamState* s, std::uint64_t code) {
  // A peer's stream that nobody holds (its state already forgotten) gives its credit back now.
  if (s == nullptr) {
    if (ngtcp2_conn_is_local_stream(conn_, id) == 0) give_stream_credit(id);
    return 0;
  }
  s->closed = true;
  // Closed with neither an end nor a reset seen: the code is kept as a reset, so that a reader
  // gets an error instead of waiting for more.
  if (!s->fin_received && !s->reset_code) s->reset_code = code;
  // Closed before our FIN went out: the peer sent STOP_SENDING, which ngtcp2
  // answers with a reset of its own.
  if (!s->fin_sent && !s->stop_code) s->stop_code = code;
  // ngtcp2 retransmits nothing on a closed stream, so unacknowledged chunks can go too.
  recycle_chunks(s->chunks, s->chunks.end());
  s->chunk_base = s->queued;
  s->readable.notify();
  s->writable.notify();
  // Comes last, as the state may be handed on from here.
  forget_if_done(*s);
  return 0;
}

// Bytes that arrived before the reset stay readable; try_read_some() reports the reset once they
// are used up.
int Conn::cb_stream_reset(StreamState* s, std::uint64_t code) {
  if (s != nullptr) {
    s->reset_code = code;
    s->readable.notify();
  }
  return 0;
}

// One signal serves both stream kinds, so a woken opener may find no credit of its own kind and
// waits again.
int Conn::cb_extend_streams() {
  credit_sig_.notify();
  return 0;
}

int Conn::cb_recv_datagram(const std::uint8_t* data, std::size_t len) {
  // The first rx_taken_ datagrams were already handed out one by one and must not count against
  // the limits. With `ends` 10, 30, 60 and two taken, one datagram of 30 bytes is waiting.
  const std::size_t taken_bytes = rx_taken_ == 0 ? 0 : rx_dgrams_.ends[rx_taken_ - 1];
  if (rx_dgrams_.size() - rx_taken_ >= transport_.datagram_queue ||
      rx_dgrams_.bytes.size() - taken_bytes + len > transport_.datagram_queue_bytes) {
    ++dgrams_dropped_;
    return 0;
  }
  rx_dgrams_.bytes.insert(rx_dgrams_.bytes.end(), data, data + len);
  rx_dgrams_.ends.push_back(rx_dgrams_.bytes.size());
  dgram_sig_.notify();
  notify_pending_ = true;
  return 0;
}

int Conn::cb_handshake_completed() {
  if (!server_) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != expected_alpn_) {
      handshake_failure_ = fmt::format("server did not select ALPN \"{}\"", expected_alpn_);
      // Makes the running ngtcp2_conn_read_pkt fail, which leads to fail() and a close packet; the
      // text noted above becomes the close message.
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  handshake_done_ = true;
  handshake_sig_.notify();
  notify_pending_ = true;
  return 0;
}

// Public face.

asio::awaitable<Result<void>> Conn::wait_handshake() {
  // Checks under the lock and waits without it; a completion in between is remembered by the
  // signal. The handshake is tested first, so a connection that completed it and then closed still
  // counts as connected here.
  for (;;) {
    {
      Lock lk(mu_);
      if (handshake_done_) co_return Result<void>{};
      if (closed_) co_return std::unexpected(closed_error());
    }
    if (!co_await handshake_sig_.wait()) co_return std::unexpected(Error{"cancelled"});
  }
}

asio::awaitable<Result<Stream>> Conn::open_stream(bool bidi) {
  for (;;) {
    std::shared_ptr<StreamState> s;
    {
      Lock lk(mu_);
      if (closed_) co_return std::unexpected(closed_error());
      std::int64_t id = -1;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                    : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      // A lack of stream credit is the one failure worth waiting for: `s` stays null and the loop
      // tries again once the peer grants more.
      if (rv == 0) {
        s = add_stream(id);
      } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(Error{ngtcp2_strerror(rv)});
      }
    }
    if (s) co_return Stream(shared_from_this(), std::move(s));
    if (!co_await credit_sig_.wait()) co_return std::unexpected(Error{"cancelled"});
  }
}

// Streams that were queued before the connection closed are still handed out; the error comes when
// none is left.
Result<std::optional<Stream>> Conn::try_accept(bool bidi) {
  std::shared_ptr<StreamState> s;
  {
    Lock lk(mu_);
    auto& q = bidi ? incoming_bidi_ : incoming_uni_;
    if (!q.empty()) {
      s = std::move(q.front());
      q.pop_front();
      s->unclaimed = false;
    } else if (closed_) {
      return std::unexpected(closed_error());
    }
  }
  if (!s) return std::optional<Stream>{};
  return std::optional<Stream>{Stream(shared_from_this(), std::move(s))};
}

asio::awaitable<Result<Stream>> Conn::accept_stream(bool bidi) {
  for (;;) {
    auto r = try_accept(bidi);
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return std::move(**r);
    if (!co_await (bidi ? bidi_sig_ : uni_sig_).wait()) co_return std::unexpected(Error{"cancelled"});
  }
}

// Copies one datagram out and moves the index past it. Taking it off the front of the packed bytes
// would shift all the rest each time; instead everything is cleared once the last is taken.
Result<std::optional<std::vector<std::uint8_t>>> Conn::try_recv_datagram() {
  Lock lk(mu_);
  if (rx_taken_ < rx_dgrams_.size()) {
    const auto d = rx_dgrams_.at(rx_taken_++);
    std::vector<std::uint8_t> out(d.begin(), d.end());
    if (rx_taken_ == rx_dgrams_.size()) {
      rx_dgrams_.clear();
      rx_taken_ = 0;
    }
    return std::optional<std::vector<std::uint8_t>>{std::move(out)};
  }
  if (closed_) return std::unexpected(closed_error());
  return std::optional<std::vector<std::uint8_t>>{};
}

Result<void> Conn::try_recv_datagrams(Datagrams& into) {
  // Cleared before the swap below, or the caller's old datagrams would land in the queue as new
  // ones.
  into.clear();
  Lock lk(mu_);
  if (rx_taken_ == 0) {
    // The usual case costs no copy, and the caller's emptied buffers become the next queue with
    // their room kept. When some were already taken singly, only the rest is copied.
    std::swap(into, rx_dgrams_);
  } else {
    for (std::size_t i = rx_taken_; i < rx_dgrams_.size(); ++i) {
      const auto d = rx_dgrams_.at(i);
      into.bytes.insert(into.bytes.end(), d.begin(), d.end());
      into.ends.push_back(into.bytes.size());
    }
    rx_dgrams_.clear();
    rx_taken_ = 0;
  }
  if (into.size() == 0 && closed_) return std::unexpected(closed_error());
  return {};
}

// Goes through incoming_uni_ once and packs it in place. Streams that give a message, were reset
// or ran out of patience leave the queue; unfinished ones move to the front in their order. The
// bounds on unfinished streams are applied next, then the next deadline is worked out, and last
// the gaps are closed.
Result<UniTaken> Conn::try_take_uni_messages(Datagrams& into, const UniMessages& how) {
  into.clear();
  UniTaken out;
  Lock lk(mu_);
  const auto patience = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(how.patience).count());
  std::uint64_t now = 0;  // read once, and only when some stream lacks its message
  auto& q = incoming_uni_;
  std::size_t kept = 0;  // the streams still unfinished, moved to the front in their order
  std::size_t next = 0;
  std::size_t unfinished_bytes = 0;
  std::size_t let_go = 0;
  for (; next < q.size() && into.size() < how.max; ++next) {
    // The share is moved out of the queue and held here, so the state survives let_go_locked()
    // until the end of the round; the slot is left null.
    auto s = std::move(q[next]);
    const std::span<const std::uint8_t> head(s->rbuf.data() + s->roff, s->rbuf.size() - s->roff);
    // Counted as let go in advance and taken back below for a stream that stays.
    ++let_go;
    if (s->reset_code) {  // the peer gave it up: no message will come
      let_go_locked(*s);
      continue;
    }
    // Without a size function SIZE_MAX can never be reached, so the stream is taken at its end.
    const std::size_t want = how.message_size != nullptr ? how.message_size(head) : SIZE_MAX;
    if (head.size() >= want || s->fin_received) {
      // A stream that ends early gives what it holds: 40 bytes when 100 were asked for. Bytes
      // beyond `want` are dropped with the stream.
      const auto message = head.first(std::min(head.size(), want));
      into.bytes.insert(into.bytes.end(), message.begin(), message.end());
      into.ends.push_back(into.bytes.size());
      let_go_locked(*s);
      continue;
    }
    if (now == 0) now = now_ns();
    // Zero means not yet found unfinished; patience counts from this first sight, not from the
    // opening of the stream.
    if (s->unfinished_since == 0) s->unfinished_since = now;
    if (now - s->unfinished_since >= patience) {
      ++out.given_up;
      let_go_locked(*s);
      continue;
    }
    --let_go;
    unfinished_bytes += head.size();
    // `kept` never runs ahead of `next`, so no stream still to be looked at is overwritten.
    q[kept++] = std::move(s);
  }
  // Beyond the bounds, the oldest of the unfinished go first: the likeliest to be stuck.
  std::size_t oldest = 0;
  // With 300 kept and a bound of 256, the oldest 44 go, and more if the rest still hold too many
  // bytes.
  while (oldest < kept && (kept - oldest > how.max_unfinished || unfinished_bytes > how.max_unfinished_bytes)) {
    auto& s = *q[oldest++];
    // Subtracted first, since let_go_locked() empties the buffer.
    unfinished_bytes -= s.rbuf.size() - s.roff;
    ++out.given_up;
    ++let_go;
    let_go_locked(s);
  }
  std::uint64_t due = UINT64_MAX;
  // The inner min caps the sum at UINT64_MAX, so a very long patience cannot wrap round to a time
  // in the past.
  for (std::size_t i = oldest; i < kept; ++i)
    due = std::min(due, q[i]->unfinished_since + std::min(patience, UINT64_MAX - q[i]->unfinished_since));
  if (oldest < kept) {
    const auto at = std::chrono::nanoseconds(due);
    out.next_give_up = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(at));
  }
  // With 10 entries, oldest 2, kept 5 and next 8, entries 2 to 4 move to the front, 8 and 9
  // follow, and the queue shrinks to 5 without null slots.
  std::size_t to = 0;
  for (std::size_t i = oldest; i < kept; ++i) q[to++] = std::move(q[i]);
  for (; next < q.size(); ++next) q[to++] = std::move(q[next]);
  q.resize(to);
  // Credit and stop requests made above leave only with a packet.
  if (let_go > 0 && conn_ != nullptr && !closed_) request_flush_locked();
  if (into.size() == 0 && closed_) return std::unexpected(closed_error());
  return out;
}

// The counterpart of drop() for a peer's stream that never got a handle, called with the lock
// held. Setting `dropped` also makes cb_recv_stream_data() return the credit of anything that
// still arrives.
void Conn::let_go_locked(StreamState& s) {
  s.unclaimed = false;
  s.dropped = true;
  if (conn_ != nullptr && !closed_) {
    // Unread bytes hold connection credit, also on a stream ngtcp2 has closed.
    const std::size_t unread = s.rbuf.size() - s.roff;
    if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
    // Asks the peer to stop sending; needless when it has already finished or reset the stream.
    if (!s.closed && !s.fin_received && !s.reset_code) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, 0);
  }
  s.rbuf.clear();
  s.roff = 0;
  forget_if_done(s);
}

// Each message becomes a stream with its bytes and its end queued together; the count tells how
// many of the leading messages were taken. The bytes are copied, so the caller may release those
// messages afterwards.
Result<std::size_t> Conn::try_send_uni(std::span<const std::vector<std::uint8_t>> msgs) {
  Lock lk(mu_);
  if (closed_) return std::unexpected(closed_error());
  std::size_t n = 0;
  for (; n < msgs.size(); ++n) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      // Messages already queued have to be reported, so the error is held back; a call that queues
      // none returns it.
      if (n > 0) break;
      return std::unexpected(Error{ngtcp2_strerror(rv)});
    }
    auto s = add_stream(id);
    const auto& m = msgs[n];
    if (!m.empty()) add_chunk(*s, reinterpret_cast<const char*>(m.data()), m.size());
    // An empty message queues no chunk, and the stream carries only its end.
    s->queued = m.size();
    s->fin_requested = true;
    s->dropped = true;  // no handle: forgotten once closed
    s->in_sendq = true;
    sendq_.push_back(std::move(s));
  }
  if (n > 0) request_flush_locked();
  return n;
}

// Sends the messages in order and waits only when a pass opened no stream at all. The caller's
// messages must stay in place until this completes, as `msgs` only refers to them.
asio::awaitable<Result<void>> Conn::send_uni(std::span<const std::vector<std::uint8_t>> msgs) {
  while (!msgs.empty()) {
    auto n = try_send_uni(msgs);
    if (!n) co_return std::unexpected(n.error());
    msgs = msgs.subspan(*n);
    if (*n == 0 && !co_await credit_sig_.wait()) co_return std::unexpected(Error{"cancelled"});
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Conn::recv_datagram() {
  for (;;) {
    auto r = try_recv_datagram();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return std::move(**r);
    if (!co_await dgram_sig_.wait()) co_return std::unexpected(Error{"cancelled"});
  }
}

void Conn::set_notify(std::function<void()> fn) {
  Lock lk(mu_);
  notify_ = std::move(fn);
}

std::size_t Conn::max_datagram_locked() const {
  if (conn_ == nullptr || !handshake_done_) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  // A limit below 8 counts as no datagram support, which also keeps the subtraction below from
  // wrapping.
  if (rp == nullptr || rp->max_datagram_frame_size < 8) return 0;
  // Frame type and length, then the packet's header and AEAD tag.
  const std::size_t by_frame = static_cast<std::size_t>(rp->max_datagram_frame_size) - 5;
  // The smaller bound decides: a frame limit of 65535 allows 65530 bytes, but a path of 1452
  // leaves 1388. The answer can change as the path's size is learned.
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t by_packet = path > 64 ? path - 64 : 0;
  return std::min(by_frame, by_packet);
}

std::size_t Conn::max_datagram_size() const {
  Lock lk(mu_);
  return max_datagram_locked();
}

// True means queued, not delivered: a datagram can still be lost on the way, or dropped by
// write_packets() if the path no longer carries it.
bool Conn::send_datagram(std::span<const std::uint8_t> data) {
  Lock lk(mu_);
  if (closed_ || !handshake_done_) return false;
  if (data.size() > max_datagram_locked()) return false;
  if (tx_dgrams_.size() >= transport_.datagram_send_queue) return false;
  tx_dgrams_.emplace_back(data.begin(), data.end());
  request_flush_locked();
  return true;
}

std::uint64_t Conn::datagrams_dropped() const {
  Lock lk(mu_);
  return dgrams_dropped_;
}

void Conn::close(std::uint64_t app_code, std::string_view reason) {
  Lock lk(mu_);
  if (closed_ || conn_ == nullptr) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  std::vector<std::uint8_t> pkt(kMaxPacket);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, pkt.data(), pkt.size(), &cc,
                                              now_ns());
  if (n > 0) {
    pkt.resize(static_cast<std::size_t>(n));
    // Posted ahead of the socket's closing, which mark_closed() posts to the same strand; they run
    // in that order, so the packet leaves while the socket is open. The packet has its own buffer
    // because txbuf_ may be used again before then.
    asio::post(strand_, [self = shared_from_this(), pkt = std::move(pkt)] {
      self->send_packet(pkt.data(), pkt.size());
    });
  }
  CloseInfo info;
  info.origin = CloseInfo::Origin::Local;
  info.application = true;
  info.code = app_code;
  info.reason = std::string(reason);
  info.message = fmt::format("connection closed locally with code {}", app_code);
  mark_closed(lk, std::move(info));
  after_event(lk);
}

bool Conn::is_closed() const {
  Lock lk(mu_);
  return closed_.has_value();
}

std::optional<CloseInfo> Conn::close_info() const {
  Lock lk(mu_);
  return closed_;
}

// A cancelled wait gives a CloseInfo with the message "cancelled"; the connection itself may still
// be open then.
asio::awaitable<CloseInfo> Conn::wait_closed() {
  for (;;) {
    {
      Lock lk(mu_);
      if (closed_) co_return *closed_;
    }
    if (!co_await closed_sig_.wait()) {
      CloseInfo info;
      info.message = "cancelled";
      co_return info;
    }
  }
}

std::string Conn::alpn() const {
  Lock lk(mu_);
  gnutls_datum_t proto{};
  if (session_ == nullptr || gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// Stream face.

Result<std::optional<std::size_t>> Conn::try_read_some(StreamState& s, std::span<std::uint8_t> buf) {
  Lock lk(mu_);
  const std::size_t avail = s.rbuf.size() - s.roff;
  if (avail > 0 && !buf.empty()) {
    const std::size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), s.rbuf.data() + s.roff, n);
    s.roff += n;
    if (s.roff == s.rbuf.size()) {
      s.rbuf.clear();
      s.roff = 0;
    } else if (s.roff >= 65536 && s.roff * 2 >= s.rbuf.size()) {
      // The read part is cut off only once it reaches 64 KiB and half the buffer, so no more bytes
      // are moved than were read. At 65536 of 100000, the remaining 34464 move to the front.
      s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.roff));
      s.roff = 0;
    }
    // The peer may send more only as we consume: this is the back-pressure.
    // A stream whose last byte arrived is closed in ngtcp2, but what we read
    // of it still returns connection credit.
    if (conn_ != nullptr && !closed_) {
      if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      request_flush_locked();
    }
    return std::optional<std::size_t>{n};
  }
  if (s.fin_received && avail == 0) {
    return std::optional<std::size_t>{0};
  }
  if (s.reset_code) {
    return std::unexpected(Error{fmt::format("stream reset by peer with code {}", *s.reset_code)});
  }
  if (closed_) return std::unexpected(closed_error());
  // Nothing can be put into an empty buffer, so waiting for data would serve no one.
  if (buf.empty()) return std::optional<std::size_t>{0};
  s.readable.prepare();  // the caller may wait for more
  return std::optional<std::size_t>{};
}

asio::awaitable<Result<std::size_t>> Conn::read_some(StreamState& s, std::span<std::uint8_t> buf) {
  for (;;) {
    auto r = try_read_some(s, buf);
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return **r;
    if (!co_await s.readable.wait()) co_return std::unexpected(Error{"cancelled"});
  }
}

asio::awaitable<Result<void>> Conn::write(StreamState& s, std::span<const std::uint8_t> data,
                                          bool fin) {
  // Without bytes the loop below would not run and the end would not be queued.
  if (data.empty() && fin) co_return finish(s);
  std::size_t done = 0;
  while (done < data.size()) {
    bool wait = false;
    {
      Lock lk(mu_);
      if (closed_) co_return std::unexpected(closed_error());
      if (s.stop_code) {
        co_return std::unexpected(Error{fmt::format("peer stopped the stream with code {}", *s.stop_code)});
      }
      if (s.fin_requested) co_return std::unexpected(Error{"stream already finished"});
      const std::size_t limit = transport_.stream_send_buffer;
      const auto held = static_cast<std::size_t>(s.unacked());
      if (held >= limit) {
        wait = true;
        // Made ready under the lock, so that an acknowledgement arriving before the wait begins is
        // not missed.
        s.writable.prepare();
      } else {
        // Room is at least 16 KiB even when less is left, which spares tiny chunks: with a limit
        // of 1048576 and 1048000 held, up to 16384 bytes go in. The limit can thus be passed by a
        // little under 16 KiB.
        const std::size_t room = std::max<std::size_t>(limit - held, 16384);
        const std::size_t n = std::min(data.size() - done, room);
        const char* p = reinterpret_cast<const char*>(data.data() + done);
        // Small writes join the last chunk while none of it went out yet.
        if (!s.chunks.empty() && s.chunks.back().size() < 16384 &&
            s.queued - s.chunks.back().size() >= s.sent) {
          // Appending may move the string's bytes. That is allowed here because none of them has
          // been handed to ngtcp2: with 100 queued, a last chunk of 20 and 80 sent, the chunk is
          // still untouched.
          s.chunks.back().append(p, n);
        } else {
          add_chunk(s, p, n);
        }
        s.queued += n;
        done += n;
        // The end goes with the last bytes, under the same lock: a reader that
        // stops the stream once it has the bytes cannot make the end fail.
        if (fin && done == data.size()) s.fin_requested = true;
        want_send(s);
        request_flush_locked();
      }
    }
    if (wait && !co_await s.writable.wait()) co_return std::unexpected(Error{"cancelled"});
  }
  co_return Result<void>{};
}

// Finishing twice is no error; the second call changes nothing.
Result<void> Conn::finish(StreamState& s) {
  Lock lk(mu_);
  if (closed_) return std::unexpected(closed_error());
  if (s.stop_code) return std::unexpected(Error{"peer stopped the stream"});
  if (!s.fin_requested) {
    s.fin_requested = true;
    want_send(s);
    request_flush_locked();
  }
  return {};
}

void Conn::reset(StreamState& s, std::uint64_t code) {
  Lock lk(mu_);
  if (closed_ || conn_ == nullptr || s.closed) return;
  ngtcp2_conn_shutdown_stream(conn_, 0, s.id, code);
  // The sending half is booked as complete, so queued bytes are not offered any more and later
  // writes are refused. The chunks stay until cb_stream_close() recycles them.
  s.fin_requested = true;
  s.fin_sent = true;
  s.sent = s.queued;
  request_flush_locked();
}

void Conn::drop(StreamState& s) {
  Lock lk(mu_);
  // Set before anything else, so that data still on its way is not stored but has its credit
  // returned.
  s.dropped = true;
  if (conn_ != nullptr && !closed_) {
    // Unread bytes hold connection credit, also on a stream ngtcp2 has closed.
    const std::size_t unread = s.rbuf.size() - s.roff;
    if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
    s.rbuf.clear();
    s.roff = 0;
    if (!s.closed) {
      const bool local = ngtcp2_conn_is_local_stream(conn_, s.id) != 0;
      const bool bidi = ngtcp2_is_bidi_stream(s.id) != 0;
      // A reading half exists on a bidirectional stream or one the peer opened; the peer is asked
      // to stop unless it has already finished or reset it.
      if ((bidi || !local) && !s.fin_received && !s.reset_code) {
        ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, 0);
      }
      // A writing half exists on a bidirectional stream or one of our own. After finish() it is
      // left alone, so bytes already queued still go out with their end.
      if ((bidi || local) && !s.fin_requested) {
        ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, 0);
        s.fin_requested = true;
        s.fin_sent = true;
      }
    }
    request_flush_locked();
  }
  // A stream still open stays in streams_ for now; cb_stream_close() removes it later.
  forget_if_done(s);
}

}  // namespace quic::detail
