// Blocking WebSocket over async Beast on a private io_context: a read with a timeout stays pending
// across timeouts instead of being cancelled (cancelling a Beast read kills the stream).
#include "core/dxtrade/websocket.hpp"

// g++ 12 reports false null dereferences inside inlined Asio scheduler code.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <deque>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace core::dxtrade::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Longest wait for a text, binary, ping or pong write. When it runs out, send() closes the socket
// and the connection cannot be used again.
constexpr auto kWriteLimit = std::chrono::seconds(30);
// Beast's close completes only with the peer's answer; a peer that keeps silent gets this long
// before the connection is dropped.
constexpr auto kCloseAnswerLimit = std::chrono::seconds(1);

// Lowers ASCII letters only, independent of the locale. That is enough for schemes, host names and
// header names, which are compared without regard to case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Leaves the optional details empty; from_ec fills in io_kind and open() fills in http_status
// where they apply.
WsError err(WsError::Kind kind, std::string text) { return WsError{kind, std::move(text), std::nullopt, {}}; }

// The parts of a URL needed to connect. After a successful parse_url the host and port are not
// empty, and the target starts with '/' and has no fragment.
struct ParsedUrl {
    bool tls = false;
    std::string host;       // without brackets
    std::string port;
    std::string authority;  // as written, for Host
    std::string target;
};

// Splits the URL by hand into scheme, authority and target. The http and https schemes are
// accepted beside ws and wss, so a redirect to such a URL can be followed. The port is kept as
// text and is not checked to be a number here.
std::expected<ParsedUrl, WsError> parse_url(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return std::unexpected(err(WsError::Kind::Url, "URL has no scheme: " + url));
    const auto scheme = lower(url.substr(0, sep));
    ParsedUrl p;
    if (scheme == "wss" || scheme == "https")
        p.tls = true;
    else if (scheme != "ws" && scheme != "http")
        return std::unexpected(err(WsError::Kind::Url, "unsupported URL scheme: " + scheme));
    const auto rest = url.substr(sep + 3);
    // The authority ends at the first '/', '?' or '#'. If none is there, `end` is npos, substr
    // takes the whole rest and the target becomes "/".
    const auto end = rest.find_first_of("/?#");
    p.authority = rest.substr(0, end);
    p.target = end == std::string::npos ? "/" : rest.substr(end);
    // A query may follow the host directly: "h?x=1" gives the target "/?x=1". The fragment is cut
    // off next, as it is not sent to a server.
    if (p.target.front() != '/') p.target.insert(0, "/");
    if (const auto hash = p.target.find('#'); hash != std::string::npos) p.target.resize(hash);
    std::string hostport = p.authority.substr(p.authority.find('@') == std::string::npos ? 0 : p.authority.find('@') + 1);
    // An IPv6 host holds colons itself, so it has to stand in brackets and is split at the closing
    // one. "[x]:8080" gives host "x" and port "8080".
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string::npos) return std::unexpected(err(WsError::Kind::Url, "bad IPv6 host in " + url));
        p.host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size() && hostport[close + 1] == ':') p.port = hostport.substr(close + 2);
    } else {
        // Without brackets the last colon separates the port. With no colon, rfind returns npos
        // and the whole text is the host.
        const auto colon = hostport.rfind(':');
        p.host = hostport.substr(0, colon);
        if (colon != std::string::npos) p.port = hostport.substr(colon + 1);
    }
    if (p.host.empty()) return std::unexpected(err(WsError::Kind::Url, "URL has no host: " + url));
    // Covers both a missing port and a bare trailing colon, as in "h:".
    if (p.port.empty()) p.port = p.tls ? "443" : "80";
    return p;
}

// Location of a redirect, made absolute against the URL that answered.
std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    // The base has already passed parse_url, so the separator is known to be there. The search for
    // the path starts after it, or the slashes of the scheme would be found first.
    const auto sep = base.find("://");
    const auto path_start = base.find('/', sep + 3);
    const std::string origin = base.substr(0, path_start);
    // A location starting with two slashes names a new host and keeps only the scheme; sep + 1
    // includes the colon. It must be tested before the single slash, which would match as well.
    if (location.starts_with("//")) return base.substr(0, sep + 1) + location;
    if (location.starts_with("/")) return origin + location;
    // A relative location replaces the last part of the base path, without its query. With base
    // path "/a/b?q=1" and location "c", dir is first "/a/b", then "/a/", and the result ends in
    // "/a/c".
    std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start, base.find('?', path_start) - path_start);
    dir.resize(dir.rfind('/') + 1);
    return origin + dir + location;
}

// make_address only parses the text and does no lookup, so a host name simply yields an error
// code. open() uses this to decide whether to send the name in the TLS handshake.
bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    (void)net::ip::make_address(host, ec);
    return !ec;
}

// Maps error codes to fixed names, so callers can compare io_kind without depending on Asio's
// codes or on message texts that differ by platform. Anything not listed becomes "Other".
std::string io_kind_name(const beast::error_code& ec) {
    if (ec == net::error::connection_reset) return "ConnectionReset";
    if (ec == net::error::connection_aborted) return "ConnectionAborted";
    if (ec == net::error::broken_pipe) return "BrokenPipe";
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream) return "UnexpectedEof";
    if (ec == net::error::timed_out || ec == beast::error::timeout) return "TimedOut";
    if (ec == net::error::connection_refused) return "ConnectionRefused";
    return "Other";
}

// Sorts an error code into a WsError kind by its category. The closed code is tested first because
// it belongs to the same category as the protocol errors and would otherwise be reported as one.
// Only the Io kind gets an io_kind.
WsError from_ec(const beast::error_code& ec, std::string_view what) {
    if (ec == websocket::error::closed) return err(WsError::Kind::ConnectionClosed, "connection closed");
    if (ec.category() == net::error::get_ssl_category() || ec.category() == net::ssl::error::get_stream_category())
        return err(WsError::Kind::Tls, fmt::format("{}: {}", what, ec.message()));
    if (ec.category() == websocket::make_error_code(websocket::error::bad_opcode).category())
        return err(WsError::Kind::Protocol, fmt::format("{}: {}", what, ec.message()));
    WsError e = err(WsError::Kind::Io, fmt::format("{}: {}", what, ec.message()));
    e.io_kind = io_kind_name(ec);
    return e;
}

}  // namespace

// The blocking read and send logic, independent of the transport; StreamImpl supplies the
// operations. Handlers run only while a call drives `ioc`, so the flags need no lock as long as
// one thread at a time uses the object. One read may stay pending over several calls, and its
// handler may also run during send().
struct WebSocket::Impl {
    net::io_context ioc;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::deque<Message> control;  // pings and pongs seen while a read was pending
    beast::flat_buffer buffer;
    // True from the start of a read until read() takes its result, so it stays set after a
    // timeout. read_done says that the handler has run; both can be true at once.
    bool read_pending = false;
    bool read_done = false;
    beast::error_code read_ec;
    bool write_done = false;
    beast::error_code write_ec;
    // async_write refers to the payload without copying it, so the text must stay here unchanged
    // until write_done is set.
    std::string out;  // payload of the write in flight
    // The end state: read() then returns an error once the control queue is empty, and send()
    // refuses everything.
    bool finished = false;
    // Blocks further sends but not reads, so the peer's answer can still be collected.
    bool close_sent = false;

    virtual ~Impl() = default;
    virtual void start_read() = 0;
    virtual void start_write(const Message& m) = 0;
    virtual bool got_text() const = 0;
    virtual std::optional<CloseFrame> peer_close() const = 0;
    virtual void kill() = 0;

    // Runs handlers until `done` holds or the deadline passes; false on the deadline.
    template <class Pred>
    bool run_until(Pred done, std::optional<Clock::time_point> deadline) {
        while (!done()) {
            // A context that runs out of work stops itself, and run_one would then return 0 at
            // once even though new operations have been started.
            if (ioc.stopped()) ioc.restart();
            // Runs at most one handler per turn, so `done` is checked after each and no more
            // handlers run than needed. Without a deadline this blocks until a handler is ready.
            const std::size_t n = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
            if (n == 0) {
                if (done()) return true;
                if (ioc.stopped()) return false;  // no operation left that could finish
                if (!deadline || Clock::now() >= *deadline) return false;
            }
        }
        return true;
    }

    // Delivers queued pings and pongs first, then the result of the data read. A timeout is not
    // final: the read stays pending and the next call goes on waiting for it. A close is returned
    // once as a message; later calls report ConnectionClosed.
    std::expected<Message, WsError> read() {
        if (!control.empty()) return pop_control();
        if (finished) return std::unexpected(err(WsError::Kind::ConnectionClosed, "connection closed"));
        if (close_sent && write_done && !read_pending) {
            // Beast's close already read the peer's answer: hand it over as the closing message.
            finished = true;
            return Message::close_with(peer_close());
        }
        // Beast allows one read at a time on a stream, so a read left over from an earlier call is
        // waited for again instead of starting a second one.
        if (!read_pending) {
            read_pending = true;
            read_done = false;
            start_read();
        }
        std::optional<Clock::time_point> deadline;
        // Counted anew for each call, not from the start of the pending read. With no timeout set,
        // the wait has no limit.
        if (read_timeout) deadline = Clock::now() + *read_timeout;
        const bool ok = run_until([&] { return read_done || !control.empty(); }, deadline);
        // If a control message and the data read both arrived, the control message goes out first.
        // read_pending and read_done stay set, so the next call picks up the data without waiting.
        if (!control.empty()) return pop_control();
        if (!ok) return std::unexpected(err(WsError::Kind::TimedOut, "read timed out"));
        read_pending = false;
        read_done = false;
        // After our own close, a pending read may end as aborted rather than closed; both count as
        // the normal end and not as a failure.
        if (read_ec == websocket::error::closed || (close_sent && read_ec == net::error::operation_aborted)) {
            finished = true;
            return Message::close_with(peer_close());
        }
        if (read_ec) {
            finished = true;
            return std::unexpected(from_ec(read_ec, "read failed"));
        }
        Message m = got_text() ? Message::text(beast::buffers_to_string(buffer.data()))
                               : Message::binary(beast::buffers_to_string(buffer.data()));
        // The stream appends to this buffer, so without emptying it the next message would begin
        // with the text of this one.
        buffer.consume(buffer.size());
        return m;
    }

    // Writes one message and waits until it is done. Handlers of a pending read can run during
    // this wait; what they leave in the flags, the buffer and the control queue is kept for the
    // next read().
    std::expected<void, WsError> send(const Message& m) {
        if (finished || close_sent)
            return std::unexpected(err(WsError::Kind::AlreadyClosed, "trying to work with a closed connection"));
        // The protocol limits control frame payloads to 125 bytes, and Beast's ping_data has just
        // that capacity.
        if ((m.kind == Message::Kind::Ping || m.kind == Message::Kind::Pong) && m.data.size() > 125)
            return std::unexpected(err(WsError::Kind::Protocol, "control frame payload longer than 125 bytes"));
        // start_write begins no operation for this kind, so it is refused before write_done is
        // cleared; waiting would not see a write complete.
        if (m.kind == Message::Kind::Frame)
            return std::unexpected(err(WsError::Kind::Protocol, "raw frames cannot be sent"));
        const bool closing = m.kind == Message::Kind::Close;
        // Set before the write starts, so that a read ending during the close is recognised as
        // part of it.
        if (closing) close_sent = true;
        write_done = false;
        start_write(m);
        if (!run_until([&] { return write_done; }, Clock::now() + (closing ? kCloseAnswerLimit : kWriteLimit))) {
            // Closing the socket makes the outstanding operations complete with an error. The
            // second wait gives their handlers time to run, as they write to members of this
            // object.
            kill();
            run_until([&] { return write_done && (!read_pending || read_done); }, Clock::now() + std::chrono::seconds(2));
            finished = true;
            return std::unexpected(err(WsError::Kind::Io, closing ? "close not answered in time" : "write timed out"));
        }
        if (write_ec) {
            // When the peer has closed, `finished` stays false so that a later read() can still
            // hand over the closing message. Any other write error ends the connection.
            if (write_ec != websocket::error::closed) finished = true;
            return std::unexpected(from_ec(write_ec, "write failed"));
        }
        return {};
    }

    // The queue must not be empty; read() checks that before both calls. The oldest message goes
    // first.
    Message pop_control() {
        Message m = std::move(control.front());
        control.pop_front();
        return m;
    }
};

namespace {

// Supplies the Beast operations for one transport, plain TCP or TLS over TCP. The base class holds
// `ioc` and is therefore built before the stream and destroyed after it. tls_ctx is declared
// before `ws` for the same reason: the TLS stream is constructed from it.
template <class Next>
struct StreamImpl final : WebSocket::Impl {
    std::optional<ssl::context> tls_ctx;
    websocket::stream<Next> ws;

    // Takes the certificate argument only to match the TLS constructor, so connect() can create
    // both kinds the same way; the requires clauses pick the one that fits.
    explicit StreamImpl(const std::string& extra_ca_pem)
        requires std::is_same_v<Next, beast::tcp_stream>
        : ws(ioc) {
        (void)extra_ca_pem;
    }
    explicit StreamImpl(const std::string& extra_ca_pem)
        requires(!std::is_same_v<Next, beast::tcp_stream>)
        : tls_ctx(make_ctx(extra_ca_pem)), ws(ioc, *tls_ctx) {}

    // Adds the extra certificates to the system's default ones rather than replacing them.
    // verify_peer makes the handshake fail if the chain cannot be verified; the host name is
    // checked by the callback set in open().
    static ssl::context make_ctx(const std::string& extra_ca_pem) {
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_default_verify_paths();
        if (!extra_ca_pem.empty()) {
            beast::error_code ec;
            ctx.add_certificate_authority(net::buffer(extra_ca_pem), ec);
        }
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }

    ~StreamImpl() override {
        kill();
        // poll() runs nothing on a stopped context, so the context has to be restarted first.
        ioc.restart();
        ioc.poll();  // lets aborted handlers finish while the stream exists
    }

    // Closes the TCP socket directly, with no closing frame and no TLS shutdown. The error is
    // ignored, so it may be called on a socket that is already closed. Pending handlers do not run
    // here but the next time `ioc` is driven.
    void kill() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

    bool got_text() const override { return ws.got_text(); }

    // Gives the code and reason received from the peer, or nothing if there is no code. The reason
    // is copied, so the result does not depend on the stream.
    std::optional<CloseFrame> peer_close() const override {
        const auto& r = ws.reason();
        if (r.code == websocket::close_code::none) return std::nullopt;
        return CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
    }

    // Completes with a whole data message or an error. Pings and pongs do not complete it; they
    // reach `control` through the callback set in open(), which is why read() waits on both.
    void start_read() override {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            read_ec = ec;
            read_done = true;
        });
    }

    void start_write(const Message& m) override {
        // The extra parameters are swallowed because a write handler also receives a byte count,
        // while ping and pong handlers get only the error code.
        auto done = [this](beast::error_code ec, auto&&...) {
            write_ec = ec;
            write_done = true;
        };
        switch (m.kind) {
            case Message::Kind::Text:
            case Message::Kind::Binary:
                out = m.data;
                // Sets the type for the messages that follow, so it must be set again before each
                // write.
                ws.text(m.kind == Message::Kind::Text);
                ws.async_write(net::buffer(out), done);
                break;
            case Message::Kind::Ping: ws.async_ping(websocket::ping_data(m.data.data(), m.data.size()), done); break;
            case Message::Kind::Pong: ws.async_pong(websocket::ping_data(m.data.data(), m.data.size()), done); break;
            case Message::Kind::Close: {
                websocket::close_reason reason;
                if (m.close) {
                    reason.code = m.close->code;
                    // A control frame holds 125 bytes and the close code takes two, which leaves
                    // 123 for the reason; a longer one is cut to fit.
                    reason.reason = websocket::reason_string(m.close->reason.data(),
                                                             std::min<std::size_t>(m.close->reason.size(), 123));
                }
                ws.async_close(reason, [this](beast::error_code ec) {
                    write_ec = ec;
                    write_done = true;
                });
                break;
            }
            case Message::Kind::Frame: break;
        }
    }

    // Resolve, connect, TLS and upgrade, all bounded by the deadline.
    std::expected<HandshakeResponse, WsError> open(const ParsedUrl& u, const std::string& url,
                                                   const ConnectOptions& o, bool first_authority,
                                                   bool strip_credentials, websocket::response_type& res) {
        // One fixed point in time for all steps, so a slow lookup leaves less time for connecting
        // and for the handshakes.
        const auto deadline = Clock::now() + o.timeout;
        tcp::resolver resolver(ioc);
        tcp::resolver::results_type results;
        beast::error_code ec;
        bool done = false;
        resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
            ec = e;
            results = std::move(r);
            done = true;
        });
        if (!run_until([&] { return done; }, deadline)) {
            resolver.cancel();
            // The handler writes to local variables by reference, so open() must not return before
            // it has run, even when the result is no longer wanted.
            run_until([&] { return done; }, std::nullopt);
            return std::unexpected(err(WsError::Kind::Io, "name resolution timed out"));
        }
        if (ec) return std::unexpected(from_ec(ec, "failed to resolve " + u.host));

        auto& lowest = beast::get_lowest_layer(ws);
        // The stream's own timer ends the connect and TLS steps at the deadline with an error.
        // That is why the waits below can do without a deadline of their own.
        lowest.expires_at(deadline);
        done = false;
        lowest.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
            ec = e;
            done = true;
        });
        run_until([&] { return done; }, std::nullopt);
        if (ec) return std::unexpected(from_ec(ec, "failed to connect"));
        // Turns off the delay that gathers small packets. A failure here is not checked; `ec` is
        // overwritten by the next step.
        lowest.socket().set_option(tcp::no_delay(true), ec);

        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            SSL* native = ws.next_layer().native_handle();
            // The server name extension carries DNS names, not IP addresses, so it is left out for
            // a literal address. It lets a server with several names choose the right certificate.
            if (!is_ip_literal(u.host))
                SSL_ctrl(native, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(u.host.c_str()));
            ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
            done = false;
            ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
                ec = e;
                done = true;
            });
            run_until([&] { return done; }, std::nullopt);
            if (ec) return std::unexpected(err(WsError::Kind::Tls, "TLS handshake failed: " + ec.message()));
        }

        // Beast's own opening and closing handshakes are bounded as well.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = o.timeout;
        // Without an idle limit a quiet connection stays open; how long to wait is decided per
        // read() by read_timeout.
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        lowest.expires_never();

        // Rebuilds the upgrade request so that the caller's headers go out in the caller's order
        // and spelling. Of Beast's own fields only those in kProtocol are kept, and they are added
        // at the end unless the caller has named them.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            HeaderList own;
            for (const auto& f : req) own.emplace_back(std::string(f.name_string()), std::string(f.value()));
            auto own_value = [&](const std::string& lname) -> std::string {
                for (const auto& [n, v] : own)
                    if (lower(n) == lname) return v;
                return {};
            };
            static const std::set<std::string> kProtocol = {"host", "connection", "upgrade",
                                                            "sec-websocket-version", "sec-websocket-key"};
            HeaderList final_headers;
            std::set<std::string> named;
            for (const auto& [name, value] : o.headers) {
                const auto lname = lower(name);
                // On a redirect to another authority, cookies and authorization are withheld, as
                // they were meant for the first server.
                if (strip_credentials && (lname == "cookie" || lname == "authorization")) continue;
                named.insert(lname);
                // The caller's entry fixes only the position and spelling here; the value comes
                // from Beast. The key must be the one Beast generated, because it checks the
                // server's answer against it, and a Host given for the first server does not fit
                // another.
                if (lname == "sec-websocket-key" || (lname == "host" && !first_authority))
                    final_headers.emplace_back(name, own_value(lname));
                else
                    final_headers.emplace_back(name, value);
            }
            for (const auto& [n, v] : own)
                if (kProtocol.contains(lower(n)) && !named.contains(lower(n))) final_headers.emplace_back(n, v);
            for (auto it = req.begin(); it != req.end();) it = req.erase(it);
            // insert, unlike set, keeps several fields with the same name.
            for (const auto& [n, v] : final_headers) req.insert(n, v);
            if (o.on_request) o.on_request(url, final_headers);
        }));

        // Ties the upgrade to the common deadline, since handshake_timeout alone would count the
        // full time again from here.
        lowest.expires_at(deadline);
        done = false;
        ws.async_handshake(res, u.authority, u.target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        run_until([&] { return done; }, std::nullopt);
        // The timer would otherwise stay armed and break later reads and writes once the deadline
        // passed.
        lowest.expires_never();
        // The decorator above holds references to the arguments of open(), so it is replaced
        // before they go out of scope.
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
        // The server answered, but not with an upgrade. The response is in `res`, which connect()
        // searches for a redirect location.
        if (ec == websocket::error::upgrade_declined) {
            WsError e = err(WsError::Kind::Http, fmt::format("HTTP error: {} {}", res.result_int(),
                                                             std::string(res.reason())));
            e.http_status = static_cast<std::uint16_t>(res.result_int());
            return std::unexpected(e);
        }
        if (ec) return std::unexpected(from_ec(ec, "WebSocket upgrade failed"));

        // Beast calls this while a read is running. The payload view is valid only during the
        // call, so it is copied into the message.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) control.push_back(Message::ping(std::string(payload)));
            if (kind == websocket::frame_type::pong) control.push_back(Message::pong(std::string(payload)));
        });
        HandshakeResponse hr;
        hr.status = static_cast<std::uint16_t>(res.result_int());
        for (const auto& f : res) hr.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
        return hr;
    }
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

// Identifies a server for the redirect check: host "H" on 443 with TLS gives "h:443s". Default
// ports are already filled in, so a written and an implied 443 are equal, while plain and TLS on
// one port differ.
std::string authority_key(const ParsedUrl& u) { return lower(u.host) + ":" + u.port + (u.tls ? "s" : ""); }

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type; unique_ptr needs
// that to delete it.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// Checks the headers, then opens a new stream for each attempt until one is upgraded, a redirect
// cannot be followed or another error occurs.
std::expected<std::pair<WebSocket, HandshakeResponse>, WsError> WebSocket::connect(const std::string& url_in,
                                                                                  const ConnectOptions& options) {
    for (const auto& [name, value] : options.headers) {
        // Line breaks, colons and blanks would change how the request is split into fields, so
        // such names are refused before anything is sent.
        if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos)
            return std::unexpected(err(WsError::Kind::Protocol, "invalid header name"));
        if (value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(err(WsError::Kind::Protocol, "invalid value for header " + name));
    }
    std::string url = url_in;
    auto first = parse_url(url);
    if (!first) return std::unexpected(first.error());
    const std::string first_key = authority_key(*first);
    for (int redirects = 0;; ++redirects) {
        auto parsed = parse_url(url);
        if (!parsed) return std::unexpected(parsed.error());
        // Compared with the first URL, not the previous one: a redirect that leads back to the
        // first server gets the credentials and the caller's Host again.
        const bool same_authority = authority_key(*parsed) == first_key;
        std::unique_ptr<Impl> impl;
        websocket::response_type res;
        std::expected<HandshakeResponse, WsError> r;
        if (parsed->tls) {
            auto p = std::make_unique<TlsImpl>(options.extra_ca_pem);
            r = p->open(*parsed, url, options, same_authority, !same_authority, res);
            impl = std::move(p);
        } else {
            auto p = std::make_unique<PlainImpl>(options.extra_ca_pem);
            r = p->open(*parsed, url, options, same_authority, !same_authority, res);
            impl = std::move(p);
        }
        if (r) return std::pair{WebSocket(std::move(impl)), std::move(*r)};
        // Errors without an HTTP answer have no status; the 0 keeps them out of the redirect
        // branch, so they are returned as they are.
        const auto status = r.error().http_status.value_or(0);
        const auto location = res.find(beast::http::field::location);
        if (status >= 300 && status < 400 && location != res.end()) {
            // The counter starts at 0, so with max_redirects of 3 three redirects are followed and
            // a fourth gives the error.
            if (redirects >= options.max_redirects)
                return std::unexpected(err(WsError::Kind::Http, "too many redirects"));
            url = resolve_location(url, std::string(location->value()));
            continue;
        }
        return std::unexpected(r.error());
    }
}

// These calls use impl_ directly, so they must not be made on an object that has been moved from.
std::expected<Message, WsError> WebSocket::read() { return impl_->read(); }
std::expected<void, WsError> WebSocket::send(const Message& message) { return impl_->send(message); }
// Takes effect at the next read(), also for a read that is already pending; an empty value means
// waiting without a limit.
void WebSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) { impl_->read_timeout = timeout; }

}  // namespace core::dxtrade::ws
