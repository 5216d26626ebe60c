#pragma once
#include <cctype>
// A loopback DXtrade-like peer: HTTP/1.1 and WebSocket on one port, plain or TLS. Tests script its
// answers; it records every request as received (header names and order untouched).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_ca.hpp"

namespace peers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
    std::string method;
    std::string target;
    Headers headers;  // as received
    std::string body;
    bool has_header(const std::string& name) const;
    std::optional<std::string> header(const std::string& name) const;  // first, name without case
};

struct Reply {
    Reply(unsigned status_ = 200, std::string reason_ = "OK", Headers headers_ = {}, std::string body_ = {})
        : status(status_), reason(std::move(reason_)), headers(std::move(headers_)), body(std::move(body_)) {}
    unsigned status = 200;
    std::string reason = "OK";
    Headers headers;
    std::string body;
    std::string encoding;  // "", "gzip", "deflate", "br" or "zstd": body compressed, Content-Encoding set
    std::chrono::milliseconds delay_headers{0};
    std::chrono::milliseconds delay_body{0};  // after the header block, before the body
    bool drop = false;                        // close the connection without answering
    // Close the connection right after the reply, as a server does after "Connection: close" (a
    // reply with that header closes too): the close travels with the reply's last bytes.
    bool close = false;
};

// The peer's side of one WebSocket; the script runs on the connection's own thread.
class WsConn {
public:
    virtual ~WsConn() = default;
    virtual const SeenRequest& upgrade() const = 0;
    virtual bool send_text(const std::string& s) = 0;
    virtual bool send_binary(const std::string& s) = 0;
    virtual bool ping(const std::string& payload) = 0;
    virtual bool close(std::uint16_t code, const std::string& reason) = 0;
    // The next data message (true for text); none on close or error.
    virtual std::optional<std::pair<bool, std::string>> read() = 0;
    // The client's close frame, once read() has returned none because of it.
    virtual std::optional<std::pair<std::uint16_t, std::string>> client_close() const = 0;
    virtual std::vector<std::string> pongs() const = 0;
    // Sleeps; false when the peer is stopping.
    virtual bool wait(std::chrono::milliseconds d) = 0;
    // Aborts the TCP connection (RST).
    virtual void reset() = 0;
    // Queues a text message from any thread. It goes out whenever the connection waits for the
    // client (never between scripted steps, which may split an envelope on purpose); a plain
    // connection also sends it in the middle of such a wait.
    virtual void push_text(std::string s) = 0;
};

class FakePeer {
public:
    using HttpHandler = std::function<Reply(const SeenRequest&)>;
    // Answers an upgrade request with a plain reply instead of switching protocols.
    using UpgradeGate = std::function<std::optional<Reply>(const SeenRequest&)>;
    using WsScript = std::function<void(WsConn&)>;

    explicit FakePeer(const TestCa* tls = nullptr);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void on_http(HttpHandler h);
    void on_upgrade(UpgradeGate g);
    void on_ws(WsScript s);

    std::uint16_t port() const;
    std::string http_url() const;  // "http://127.0.0.1:port" (https with TLS)
    std::string ws_url() const;    // "ws://127.0.0.1:port" (wss with TLS)
    // In the order they were read whole; requests on different connections are read by threads of
    // their own, in whichever order those run.
    std::vector<SeenRequest> requests() const;
    // Whether a request that `match` accepts had reached the platform: read, or on its way in on
    // an HTTP connection (being read, or waiting on its socket), which is then read first (waits
    // at most a minute). From a handler: whether such a request came before this one.
    bool arrived(const std::function<bool(const SeenRequest&)>& match) const;
    std::size_t connections() const;  // accepted so far
    std::size_t closed() const;       // of those, ended by either side
    // Closes a connection that waited this long for its next request, as servers do with kept
    // connections; it counts as closed once the client's side has seen the close. Zero: never.
    void close_idle_after(std::chrono::milliseconds idle);
    // Forgets such a connection without a word instead, as a server whose close has not reached the
    // client yet: the client sees nothing until it writes, and what it writes is reset unread.
    void drop_idle_after(std::chrono::milliseconds idle);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Body encoders for compressed answers.
std::string encode_body(const std::string& body, const std::string& encoding);

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The request's headers without the ones the client adds by itself.
inline Headers caller_part(const SeenRequest& r) {
    Headers out;
    for (const auto& [n, v] : r.headers) {
        const auto l = lower(n);
        if (l != "host" && l != "user-agent" && l != "content-length") out.emplace_back(n, v);
    }
    return out;
}

}  // namespace peers
