/*
 * Serves HTTP and WebSocket to tests from a loopback port inside the test process, over TLS when
 * given a certificate. One thread accepts, and each connection gets a thread that reads requests
 * in a loop, records them, and then either writes the handler's reply or hands the connection to a
 * WebSocket script. Threads meet in one State under one mutex: handlers are copied out of it
 * before they run, and records and descriptors are kept in it. WakeStream lies under both
 * protocols, so that a blocked read can be interrupted to send pushed text and incoming bytes can
 * be tracked. Destruction stops the accepting first, then wakes and joins the connections.
 */
#include "fake_dxtrade.hpp"

#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace peers {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// window_bits also picks the wrapper: 15 gives a zlib header and checksum, 15 + 16 a gzip one. The
// output buffer starts at zlib's own upper bound, so a single Z_FINISH call can take the whole
// input, and total_out then trims the buffer to what was written.
std::string zlib_encode(const std::string& in, int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

// An encoding not listed here, the empty one included, returns the body unchanged. "deflate" is
// the zlib-wrapped form that HTTP means by the name, not a raw deflate stream.
std::string encode_body(const std::string& body, const std::string& encoding) {
    if (encoding == "gzip") return zlib_encode(body, 15 + 16);
    if (encoding == "deflate") return zlib_encode(body, 15);
    if (encoding == "br") {
        // n goes in as the room available and comes back as the compressed size, which the resize
        // below relies on.
        std::size_t n = BrotliEncoderMaxCompressedSize(body.size()) + 64;
        std::string out(n, '\0');
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                              reinterpret_cast<const uint8_t*>(body.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(n);
        return out;
    }
    if (encoding == "zstd") {
        std::string out(ZSTD_compressBound(body.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3));
        return out;
    }
    return body;
}

namespace {

// A plain TCP stream whose blocking read can be woken from another thread. While it waits for the
// client it runs the wake handler on its own thread, which may write whole frames to the socket:
// no other write is under way then.
class WakeStream {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    // The eventfd is non-blocking, so draining it in read_some cannot stall the connection's
    // thread.
    explicit WakeStream(tcp::socket sock) : sock_(std::move(sock)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeStream() {
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }
    WakeStream(const WakeStream&) = delete;
    WakeStream& operator=(const WakeStream&) = delete;

    executor_type get_executor() { return sock_.get_executor(); }
    tcp::socket& next_layer() { return sock_; }
    const tcp::socket& next_layer() const { return sock_; }
    lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

    void on_wake(std::function<void()> f) {
        // The lock covers only the exchange of the handler; read_some runs a copy of it outside
        // the lock.
        std::lock_guard lock(mutex_);
        on_wake_ = std::move(f);
    }
    // Run on the reading thread when bytes wait on the socket, before and after it takes them off.
    void around_reads(std::function<void()> before, std::function<void()> after) {
        // These two hooks have no lock, unlike on_wake_: they are set and called on the
        // connection's own thread, between reads.
        before_read_ = std::move(before);
        after_read_ = std::move(after);
    }
    // Any thread.
    void wake() {
        // An eventfd takes exactly eight bytes and adds them to its counter. Several wakes before
        // the reader looks become one, so the handler has to empty the queue rather than send a
        // single item.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    // Waits without a timeout on both the socket and the eventfd. A wake alone runs the handler
    // and goes back to waiting, so the caller sees a plain blocking read; it returns once the
    // socket has bytes, an end or an error to report.
    template <class Buffers>
    std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        for (;;) {
            pollfd fds[2] = {{sock_.native_handle(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ec = beast::error_code(errno, boost::system::system_category());
                return 0;
            }
            if (fds[1].revents & POLLIN) {
                // Reading sets the counter back to zero before the handler runs. A push made while
                // the handler is working then raises a new wake instead of being lost.
                std::uint64_t n = 0;
                (void)!::read(wake_fd_, &n, sizeof n);
                std::function<void()> f;
                {
                    std::lock_guard lock(mutex_);
                    f = on_wake_;
                }
                if (f) f();
            }
            // Any event counts, not only POLLIN: a hangup or an error goes to the socket's read as
            // well, which reports it through ec.
            if (fds[0].revents != 0) {
                if (before_read_) before_read_();
                const auto n = sock_.read_some(b, ec);
                if (after_read_) after_read_();
                return n;
            }
        }
    }
    // Asio's and Beast's synchronous streams need both forms of each call, the one that sets an
    // error code and the one that throws.
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        beast::error_code ec;
        const auto n = read_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        return sock_.write_some(b, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        return sock_.write_some(b);
    }

private:
    tcp::socket sock_;
    int wake_fd_;
    // Guards on_wake_ alone.
    std::mutex mutex_;
    std::function<void()> on_wake_;
    std::function<void()> before_read_;
    std::function<void()> after_read_;
};

// Beast looks this up by argument type when a WebSocket closes over a stream it does not know; it
// passes the work to the version for a TCP socket.
void teardown(beast::role_type role, WakeStream& s, beast::error_code& ec) {
    beast::websocket::teardown(role, s.next_layer(), ec);
}

// One unfragmented, unmasked text frame, as a server writes it.
std::string text_frame(const std::string& payload) {
    // 0x81 is the FIN bit with opcode 1, text. The length follows in its shortest form,
    // big-endian: 5 is one byte, while 300 is 126, 0x01, 0x2C. The mask bit stays clear in all
    // three forms.
    std::string f(1, static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    } else {
        f += static_cast<char>(127);
        // Widened to 64 bits first, because a shift by 56 is undefined on a 32-bit size_t.
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
    return f + payload;
}

}  // namespace

bool SeenRequest::has_header(const std::string& name) const { return header(name).has_value(); }

// Both names go through lower before they are compared; when a header is repeated, its first value
// is returned.
std::optional<std::string> SeenRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

// What the accept thread, the connection threads and the test share. The mutex guards the fields
// declared after it, except the condition variables. accept_thread and the connection threads hold
// plain pointers or references to this object, so they are joined before it goes.
struct FakePeer::State {
    const TestCa* tls = nullptr;
    std::optional<ssl::context> ctx;
    // Never run: all I/O here is synchronous, and the context only gives the sockets their
    // executor.
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    // Atomic because loops test it without the lock, yet the destructor sets it under the mutex so
    // that a thread about to wait in sleep cannot miss the notification.
    std::atomic<bool> stopping{false};
    std::thread accept_thread;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    std::vector<std::thread> conn_threads;
    // Open descriptors that the destructor may shut down to wake blocked threads.
    std::vector<int> conn_fds;
    std::vector<SeenRequest> seen;
    // Connections from their acceptance until they end or turn to WebSocket, by descriptor.
    struct Arrival {
        bool http = false;     // past the TLS handshake: what arrives is a request
        bool reading = false;  // a request's bytes have been taken off the socket; not yet recorded
    };
    std::map<int, Arrival> arriving;
    // Notified whenever the answer of request_arriving_locked may have changed: a request
    // recorded, bytes taken off a socket, a connection ended or turned to WebSocket.
    std::condition_variable recorded_cv;
    std::size_t connections = 0;
    std::size_t closed = 0;
    // Zero means no limit.
    std::chrono::milliseconds idle_close{0};
    bool idle_close_silent = false;
    HttpHandler http;
    UpgradeGate gate;
    WsScript ws;

    // Returns true after the full time and false as soon as the server stops, at once if it is
    // stopping already. Callers take false as the order to give up.
    bool sleep(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !stop_cv.wait_for(lock, d, [&] { return stopping.load(); });
    }

    // The poll ends every 50 ms so that stopping is noticed without a connection coming in. The
    // acceptor is non-blocking, so a client that vanishes between the poll and the accept gives an
    // error and not a hang.
    void accept_loop() {
        const int fd = acceptor.native_handle();
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            beast::error_code ec;
            tcp::socket sock(ioc);
            acceptor.accept(sock, ec);
            if (ec) continue;
            // Held until the thread has been started: the descriptor is in both lists before serve
            // can look it up or remove it.
            std::lock_guard lock(mutex);
            ++connections;
            conn_fds.push_back(sock.native_handle());
            arriving[sock.native_handle()] = {};
            conn_threads.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
        }
    }

    // A descriptor leaves the list before it is closed, so stopping never shuts down a reused number.
    void unregister(int fd) {
        std::lock_guard lock(mutex);
        std::erase(conn_fds, fd);
        // A connection that turned to WebSocket has already left this map, and then there is
        // nobody to notify.
        if (arriving.erase(fd) > 0) recorded_cv.notify_all();
    }
    // Has to be declared after the stream that owns the descriptor. Locals are destroyed in
    // reverse order, so the guard unregisters the number before the stream closes it.
    struct FdGuard {
        State* st;
        int fd;
        ~FdGuard() { st->unregister(fd); }
    };

    // Runs a connection from its acceptance to its end on its own thread. The descriptor is read
    // before the socket is moved away. Under TLS the WakeStream is the lower layer, so the
    // tracking hooks see encrypted bytes, and a failed handshake ends the connection with no
    // request recorded.
    void serve(tcp::socket sock) {
        beast::error_code ec;
        const int fd = sock.native_handle();
        if (ctx) {
            ssl::stream<WakeStream> stream(std::move(sock), *ctx);
            FdGuard guard{this, fd};
            track_arrivals(stream.next_layer(), fd);
            stream.handshake(ssl::stream_base::server, ec);
            if (!ec) serve_stream(stream, stream.next_layer());
        } else {
            WakeStream plain(std::move(sock));
            FdGuard guard{this, fd};
            track_arrivals(plain, fd);
            serve_stream(plain, plain);
        }
        // The stream has gone out of scope by now, so a connection is counted as closed only after
        // its socket is.
        std::lock_guard lock(mutex);
        ++closed;
    }

    // Whether a request began to arrive before the idle limit; without a limit, always. Past the
    // limit the connection is closed, or forgotten without a word.
    bool awaits_request(int fd) {
        std::chrono::milliseconds idle;
        bool silent = false;
        {
            std::lock_guard lock(mutex);
            idle = idle_close;
            silent = idle_close_silent;
        }
        if (idle.count() == 0) return true;
        pollfd p{fd, POLLIN, 0};
        // Zero is the timeout. Bytes, the client's close and a poll error all return true, and the
        // read that follows sorts them out.
        if (::poll(&p, 1, static_cast<int>(idle.count())) != 0) return true;
        if (silent) {
            // Whatever comes next stays unread, and the close resets the connection.
            while (!stopping && ::poll(&p, 1, 50) == 0) {
            }
            // Lingering switched on with zero seconds makes the close send a reset in place of an
            // orderly end.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            close_seen_by_client(fd);
        }
        return false;
    }

    // Sends the close and waits (bounded) until the client's side has acknowledged it: from then
    // on the client finds the connection closed before it sends anything on it.
    void close_seen_by_client(int fd) {
        ::shutdown(fd, SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            // After the shutdown the kernel keeps the socket in FIN_WAIT1 until the client's side
            // acknowledges the FIN, so any other state ends the wait. The state is asked for about
            // once a millisecond, and stopping ends the wait too.
            tcp_info info{};
            socklen_t len = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_FIN_WAIT1) return;
            if (std::chrono::steady_clock::now() > until || !sleep(std::chrono::milliseconds(1))) return;
        }
    }

    // The request is stored and its reading mark cleared under one lock, so arrived cannot look at
    // a moment when the request is neither on its way nor recorded.
    void record(const SeenRequest& r, int fd) {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        if (const auto it = arriving.find(fd); it != arriving.end()) it->second.reading = false;
        recorded_cv.notify_all();
    }

    void track_arrivals(WakeStream& socket, int fd) {
        socket.around_reads(
            [this, fd] {
                std::lock_guard lock(mutex);
                // The mark is set before the bytes leave the socket; otherwise the kernel's count
                // would fall to zero while the request was still being parsed. Handshake reads are
                // left out, since http is not yet set. A connection that ends mid-request loses
                // its mark when it is unregistered.
                if (const auto it = arriving.find(fd); it != arriving.end() && it->second.http) it->second.reading = true;
            },
            // Bytes left the socket: a wait on them looks again.
            [this] { recorded_cv.notify_all(); });
    }
    void serving_http(int fd) {
        std::lock_guard lock(mutex);
        if (const auto it = arriving.find(fd); it != arriving.end()) it->second.http = true;
    }
    // WebSocket frames are not requests: if they were still tracked, arrived would wait on them
    // for nothing.
    void stop_tracking(WakeStream& socket, int fd) {
        socket.around_reads({}, {});
        std::lock_guard lock(mutex);
        if (arriving.erase(fd) > 0) recorded_cv.notify_all();
    }

    // A request is on its way in: being read, or bytes waiting on a connection's socket.
    bool request_arriving_locked() const {
        // The caller holds the mutex, which keeps the listed descriptors open, as they are
        // unregistered before they are closed. FIONREAD counts the waiting bytes without taking
        // them, and they count even before the TLS handshake is over.
        for (const auto& [fd, a] : arriving) {
            int waiting = 0;
            if (a.reading || (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)) return true;
        }
        return false;
    }

    template <class Stream>
    void write_reply(Stream& stream, const Reply& reply) {
        // If the server stops during this delay, nothing at all is sent.
        if (reply.delay_headers.count() && !sleep(reply.delay_headers)) return;
        const std::string body = encode_body(reply.body, reply.encoding);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        bool has_length = false;
        for (const auto& [n, v] : reply.headers) {
            head += n + ": " + v + "\r\n";
            // A length given by the handler is kept as it is, so a reply can announce another size
            // than its body has.
            if (lower(n) == "content-length") has_length = true;
        }
        if (!reply.encoding.empty()) head += "Content-Encoding: " + reply.encoding + "\r\n";
        if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "\r\n";
        beast::error_code ec;
        // The head goes out by itself so that the client can see it before the body. This path
        // neither corks nor shuts down; a close is left to serve_stream.
        if (reply.delay_body.count()) {
            net::write(stream, net::buffer(head), ec);
            if (ec || !sleep(reply.delay_body)) return;
            net::write(stream, net::buffer(body), ec);
            return;
        }
        // One write, as a server sends a reply it has whole: written in two, the second part waits
        // for the client's delayed acknowledgement of the first on a kept connection.
        const int fd = beast::get_lowest_layer(stream).native_handle();
        const bool closing = closes(reply);
        const int cork = 1;
        // Corked, the close joins the reply's last segment instead of following it.
        if (closing) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        net::write(stream, net::buffer(head + body), ec);
        // Ends the corking as well: what is held back goes out together with the FIN.
        if (closing) ::shutdown(fd, SHUT_WR);
    }

    // Either the flag or a Connection header whose whole value is "close" will do. The flag alone
    // adds no header, so the client learns of the close only from the connection itself.
    static bool closes(const Reply& reply) {
        if (reply.close) return true;
        for (const auto& [n, v] : reply.headers)
            if (lower(n) == "connection" && lower(v) == "close") return true;
        return false;
    }

    // Handles requests one after another until the client, a reply, the idle limit or stopping
    // ends the connection, or an upgrade takes it over. Returning is what closes it.
    template <class Stream>
    void serve_stream(Stream& stream, WakeStream& socket) {
        // Outlives the single request, because a read can take in the start of the next one. Such
        // bytes no longer show on the socket, so the idle wait is skipped while any are left here.
        beast::flat_buffer buffer;
        const int fd = beast::get_lowest_layer(stream).native_handle();
        serving_http(fd);
        // Only a kept connection, one that has served a request, is closed for idling.
        for (bool kept = false; !stopping; kept = true) {
            if (kept && buffer.size() == 0 && !awaits_request(fd)) return;
            http::request_parser<http::string_body> parser;
            parser.body_limit(64u * 1024u * 1024u);
            beast::error_code ec;
            http::read(stream, buffer, parser, ec);
            if (ec) return;
            auto req = parser.release();
            SeenRequest seen_req;
            seen_req.method = std::string(req.method_string());
            seen_req.target = std::string(req.target());
            for (const auto& f : req) seen_req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            seen_req.body = req.body();
            // Recorded before any handler runs. A handler can then find its own request in the
            // list, and a call to arrived from inside it does not wait for the connection it is
            // serving.
            record(seen_req, fd);

            if (websocket::is_upgrade(req)) {
                UpgradeGate g;
                WsScript script;
                {
                    // Copied under the lock and called outside it, since a gate, script or handler
                    // may call methods of the peer that take the same mutex.
                    std::lock_guard lock(mutex);
                    g = gate;
                    script = ws;
                }
                if (g) {
                    // A reply from the gate refuses the upgrade, and the connection goes on as
                    // HTTP; an empty result lets it through.
                    if (auto r = g(seen_req)) {
                        write_reply(stream, *r);
                        continue;
                    }
                }
                stop_tracking(socket, fd);
                run_ws(stream, req, seen_req, script);
                return;
            }
            HttpHandler h;
            {
                std::lock_guard lock(mutex);
                h = http;
            }
            Reply reply = h ? h(seen_req) : Reply{404, "Not Found", {}, "no handler"};
            // Ends the connection without one byte of reply.
            if (reply.drop) return;
            write_reply(stream, reply);
            if (!req.keep_alive() || closes(reply)) return;
        }
    }

    // Only declared here, because its body needs WsConnImpl, which in turn needs State to be
    // complete.
    template <class Stream>
    void run_ws(Stream& stream, const http::request<http::string_body>& req, const SeenRequest& seen_req,
                const WsScript& script);
};

namespace {

// The script's view of one WebSocket. Text pushed from other threads is queued and goes out in two
// ways: on a plain connection the wake handler writes it even while a read is blocked, while under
// TLS it waits until the script next calls read.
template <class Stream>
class WsConnImpl final : public WsConn {
public:
    WsConnImpl(FakePeer::State& st, Stream& stream, SeenRequest up) : st_(st), ws_(stream), up_(std::move(up)) {
        // Beast calls this from within its reads, so pongs are collected only while the script is
        // reading or closing.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                std::lock_guard lock(m_);
                pongs_.emplace_back(payload);
            }
        });
        if constexpr (std::is_same_v<Stream, WakeStream>) {
            // Writes finished frames straight to the socket, beneath ws_, which is in the middle
            // of its own read at that moment. One wake may stand for several pushes, hence the
            // loop until the queue is empty.
            stream.on_wake([this, &stream] {
                for (auto text = take_pushed(); text; text = take_pushed()) {
                    beast::error_code ec;
                    net::write(stream.next_layer(), net::buffer(text_frame(*text)), ec);
                }
            });
        }
    }
    ~WsConnImpl() override {
        // The handler points at this object, while the stream lives on after it.
        if constexpr (std::is_same_v<Stream, WakeStream>) ws_.next_layer().on_wake({});
    }
    websocket::stream<Stream&>& ws() { return ws_; }

    const SeenRequest& upgrade() const override { return up_; }
    // The text is queued before the wake, so the woken thread is certain to find it.
    void push_text(std::string s) override {
        {
            std::lock_guard lock(m_);
            pushed_.push_back(std::move(s));
        }
        if constexpr (std::is_same_v<Stream, WakeStream>) ws_.next_layer().wake();
    }
    // Sends what was pushed meanwhile; on the connection's own thread, as it turns to read.
    bool send_pushed() {
        for (auto text = take_pushed(); text; text = take_pushed())
            if (!write_text(*text)) return false;
        return true;
    }
    bool send_text(const std::string& s) override { return write_text(s); }

private:
    // Takes one text in order of arrival and releases the lock before it is written, so a slow
    // client does not hold up those who push.
    std::optional<std::string> take_pushed() {
        std::lock_guard lock(m_);
        if (pushed_.empty()) return std::nullopt;
        std::string s = std::move(pushed_.front());
        pushed_.pop_front();
        return s;
    }
    bool write_text(const std::string& s) {
        beast::error_code ec;
        // Set for each message, because send_binary leaves the stream in binary mode.
        ws_.text(true);
        ws_.write(net::buffer(s), ec);
        return !ec;
    }

public:
    bool send_binary(const std::string& s) override {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(net::buffer(s), ec);
        return !ec;
    }
    bool ping(const std::string& payload) override {
        beast::error_code ec;
        // ping_data holds at most 125 bytes, the limit for a control frame.
        ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
        return !ec;
    }
    bool close(std::uint16_t code, const std::string& reason) override {
        // Nothing may follow the close frame, not even while the close waits for the client's.
        if constexpr (std::is_same_v<Stream, WakeStream>) ws_.next_layer().on_wake({});
        beast::error_code ec;
        websocket::close_reason r;
        // The code takes two of a control frame's 125 bytes, which leaves 123 for the reason.
        r.code = code;
        r.reason = websocket::reason_string(reason.data(), reason.size());
        ws_.close(r, ec);
        return !ec;
    }
    // Sends what was pushed before it blocks for one whole message; the flag in the pair is true
    // for text. An empty result means that the connection is over, whether by a close, an error or
    // a failed send.
    std::optional<std::pair<bool, std::string>> read() override {
        if (!send_pushed()) return std::nullopt;
        beast::flat_buffer b;
        beast::error_code ec;
        ws_.read(b, ec);
        if (ec) {
            // Reported only after a close handshake. A connection that simply breaks off leaves
            // client_close_ empty.
            if (ec == websocket::error::closed) {
                const auto& r = ws_.reason();
                client_close_ = std::pair{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
            }
            return std::nullopt;
        }
        return std::pair{ws_.got_text(), beast::buffers_to_string(b.data())};
    }
    std::optional<std::pair<std::uint16_t, std::string>> client_close() const override { return client_close_; }
    std::vector<std::string> pongs() const override {
        std::lock_guard lock(m_);
        return pongs_;
    }
    bool wait(std::chrono::milliseconds d) override { return st_.sleep(d); }
    // Drops the connection with a TCP reset and no close frame. The descriptor is unregistered
    // first, so the destructor cannot shut down a number that has since been reused.
    void reset() override {
        auto& sock = beast::get_lowest_layer(ws_);
        st_.unregister(sock.native_handle());
        beast::error_code ec;
        sock.set_option(net::socket_base::linger(true, 0), ec);
        sock.close(ec);
    }

private:
    FakePeer::State& st_;
    // Holds a reference: the stream belongs to serve and has to outlive this object.
    websocket::stream<Stream&> ws_;
    SeenRequest up_;
    mutable std::mutex m_;
    std::vector<std::string> pongs_;
    std::deque<std::string> pushed_;
    std::optional<std::pair<std::uint16_t, std::string>> client_close_;
};

}  // namespace

template <class Stream>
void FakePeer::State::run_ws(Stream& stream, const http::request<http::string_body>& req,
                             const SeenRequest& seen_req, const WsScript& script) {
    WsConnImpl<Stream> conn(*this, stream, seen_req);
    beast::error_code ec;
    // Answers the upgrade request that serve_stream has already parsed, so nothing is read from
    // the socket for it. When the script returns, or if there is none, the connection ends without
    // a close frame being sent.
    conn.ws().accept(req, ec);
    if (ec) return;
    if (script) script(conn);
}

// Listens before the thread starts, so clients can connect as soon as the constructor returns.
// Port 0 lets the system choose a free port, which is then read back for the URLs.
FakePeer::FakePeer(const TestCa* tls) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.tls = tls;
    if (tls) {
        s.ctx.emplace(ssl::context::tls_server);
        s.ctx->use_certificate_chain(net::buffer(tls->server_cert_pem));
        s.ctx->use_private_key(net::buffer(tls->server_key_pem), ssl::context::pem);
    }
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    s.acceptor.non_blocking(true);
    s.port = s.acceptor.local_endpoint().port();
    s.accept_thread = std::thread([&s] { s.accept_loop(); });
}

// The order matters. The accept thread is joined first, so no connection can be added after the
// descriptors are walked. Shutting those down wakes threads blocked in a read, and the joins
// happen without the lock because each ending thread needs it to unregister.
FakePeer::~FakePeer() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.stop_cv.notify_all();
    s.accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        for (int fd : s.conn_fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(s.conn_threads);
    }
    for (auto& t : threads) t.join();
}

// May be changed while connections are open: each request takes the handler that is set when its
// turn comes.
void FakePeer::on_http(HttpHandler h) {
    std::lock_guard lock(state_->mutex);
    state_->http = std::move(h);
}
void FakePeer::on_upgrade(UpgradeGate g) {
    std::lock_guard lock(state_->mutex);
    state_->gate = std::move(g);
}
void FakePeer::on_ws(WsScript s) {
    std::lock_guard lock(state_->mutex);
    state_->ws = std::move(s);
}
std::uint16_t FakePeer::port() const { return state_->port; }
std::string FakePeer::http_url() const {
    return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}
std::string FakePeer::ws_url() const {
    return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port);
}
std::vector<SeenRequest> FakePeer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}
// Waits, for a minute at most, until no request is on its way, and then searches those recorded.
// The match runs with the mutex held, so it must not call back into this peer.
bool FakePeer::arrived(const std::function<bool(const SeenRequest&)>& match) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.recorded_cv.wait_for(lock, std::chrono::minutes(1),
                           [&] { return s.stopping || !s.request_arriving_locked(); });
    // The latest first: what a handler looks for came shortly before its own request.
    return std::any_of(s.seen.rbegin(), s.seen.rend(), match);
}
// Counts accepted connections, including those whose TLS handshake fails later.
std::size_t FakePeer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}
std::size_t FakePeer::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}
// Shares its limit with drop_idle_after, so the later call wins, and zero turns the limit off. A
// wait already begun keeps the values it started with.
void FakePeer::close_idle_after(std::chrono::milliseconds idle) {
    std::lock_guard lock(state_->mutex);
    state_->idle_close = idle;
    state_->idle_close_silent = false;
}
void FakePeer::drop_idle_after(std::chrono::milliseconds idle) {
    std::lock_guard lock(state_->mutex);
    state_->idle_close = idle;
    state_->idle_close_silent = true;
}

}  // namespace peers
