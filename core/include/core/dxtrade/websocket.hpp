#pragma once
// The blocking WebSocket client of the DXtrade connector (RFC 6455 over TCP or TLS). Reads can time
// out without harming the connection; pings are answered by the client and still reported.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/dxtrade/http.hpp"

namespace core::dxtrade::ws {

struct CloseFrame {
    std::uint16_t code = 1000;
    std::string reason;
    bool operator==(const CloseFrame&) const = default;
};

struct Message {
    enum class Kind { Text, Binary, Ping, Pong, Close, Frame };
    Kind kind = Kind::Text;
    std::string data;                 // text, binary, ping or pong payload
    std::optional<CloseFrame> close;  // Close only; none when the close frame carried no code

    static Message text(std::string s) { return {Kind::Text, std::move(s), {}}; }
    static Message binary(std::string s) { return {Kind::Binary, std::move(s), {}}; }
    static Message ping(std::string s) { return {Kind::Ping, std::move(s), {}}; }
    static Message pong(std::string s) { return {Kind::Pong, std::move(s), {}}; }
    static Message close_with(std::optional<CloseFrame> f) { return {Kind::Close, {}, std::move(f)}; }
    bool operator==(const Message&) const = default;
};

struct WsError {
    enum class Kind {
        TimedOut,          // the read timeout passed; the connection stays usable
        ConnectionClosed,  // the closing handshake finished earlier
        AlreadyClosed,     // a send after a close
        Io,                // the connection broke
        Protocol,
        Tls,
        Http,  // the upgrade was answered by a status other than 101
        Url,
    };
    Kind kind = Kind::Io;
    std::string text;
    std::optional<std::uint16_t> http_status;
    std::string io_kind;  // Io only: "ConnectionReset", "BrokenPipe", "UnexpectedEof", ... or "Other"

    bool is_timeout() const noexcept { return kind == Kind::TimedOut; }
};

struct HandshakeResponse {
    std::uint16_t status = 0;
    HeaderList headers;  // names in lower case
};

struct ConnectOptions {
    // Upgrade request headers in sending order. "Sec-WebSocket-Key" always carries the client's own key
    // (the accept check depends on it); "Host" takes the client's value after a redirect to another
    // authority; "Host", "Connection", "Upgrade", "Sec-WebSocket-Version" or the key left out are appended.
    HeaderList headers;
    std::string extra_ca_pem;  // trusted in addition to the system's roots
    std::chrono::milliseconds timeout{30000};  // resolve, connect, TLS and upgrade, per attempt
    int max_redirects = 3;
    // Called with the URL and the exact header list just before each upgrade request is written.
    std::function<void(const std::string& url, const HeaderList& headers)> on_request;
};

class WebSocket {
public:
    struct Impl;

    static std::expected<std::pair<WebSocket, HandshakeResponse>, WsError> connect(const std::string& url,
                                                                                  const ConnectOptions& options);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // The next message; a close from the peer comes back once as a Close message, later reads fail.
    std::expected<Message, WsError> read();
    // A Close message starts the closing handshake; the peer's answer arrives through read(). A peer
    // that does not answer within a second loses the connection: the close never waits longer.
    std::expected<void, WsError> send(const Message& message);
    // None waits for ever.
    void set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace core::dxtrade::ws
