// A fake market-data server on loopback, speaking the real QUIC protocols:
// "talvern-l2" (request lines, reply line, datagrams and framed
// unidirectional streams) and "talvern-tunnel" (authenticated connection,
// one service stream per relayed TCP connection). Tests script it.
#pragma once

#include "pki.hpp"
#include "quic/quic.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peers {

namespace asio = boost::asio;

class MdServer : public std::enable_shared_from_this<MdServer> {
 public:
  struct Options {
    asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
    // Sent verbatim after the authentication line (include the line feed).
    std::string auth_reply = "{\"status\":\"ok\"}\n";
    // Ends the request stream right after the reply.
    bool finish_after_auth_reply = false;
    // Sent verbatim after a tunnel service request.
    std::string service_reply = "{\"status\":\"connected\"}\n";
    // Where service streams go; without it the server echoes them back.
    std::optional<asio::ip::tcp::endpoint> service_target;
    quic::TransportConfig transport;
  };

  static std::shared_ptr<MdServer> start(asio::any_io_executor ex, const Pki& pki, Options opt);
  static std::shared_ptr<MdServer> start(asio::any_io_executor ex, const Pki& pki) {
    return start(std::move(ex), pki, Options{});
  }
  MdServer(asio::any_io_executor ex, Options opt);
  ~MdServer();

  std::string url() const;
  asio::ip::udp::endpoint endpoint() const;

  // Every request line received, on any connection, in arrival order.
  std::vector<std::string> lines() const;
  // Connections whose handshake completed, per protocol.
  std::size_t connections(const std::string& alpn) const;
  // Authentication lines answered with the configured reply.
  std::size_t auths() const { return auths_.load(); }
  void set_auth_reply(std::string reply);

  // The latest connection of a protocol, whatever its state.
  std::shared_ptr<quic::Connection> latest(const std::string& alpn) const;
  // The latest "talvern-l2" connection that authenticated.
  std::shared_ptr<quic::Connection> session() const;
  bool send_datagram(std::span<const std::uint8_t> msg);
  // One message on its own unidirectional stream, behind its 4-byte length.
  // The error says why it was not sent; callers check it.
  asio::awaitable<quic::Result<void>> send_frame(std::span<const std::uint8_t> payload);
  // Arbitrary bytes on a unidirectional stream, with its end.
  asio::awaitable<quic::Result<void>> send_raw_stream(std::span<const std::uint8_t> bytes);
  // Each item on a unidirectional stream of its own, with its end, as fast as the client's stream
  // credit allows: what a server streaming a feed does.
  asio::awaitable<quic::Result<void>> send_raw_streams(std::span<const std::vector<std::uint8_t>> items);
  void drop_session(std::uint64_t code, const std::string& reason);
  // Closes every connection of either protocol.
  void drop_all(std::uint64_t code, const std::string& reason);

  void stop();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_l2(std::shared_ptr<quic::Connection> conn);
  asio::awaitable<void> serve_tunnel(std::shared_ptr<quic::Connection> conn);
  asio::awaitable<void> serve_service(std::shared_ptr<quic::Connection> conn, quic::Stream s);
  void record(std::string line);

  asio::any_io_executor ex_;
  Options opt_;
  std::shared_ptr<quic::Server> server_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, std::size_t> counts_;
  std::vector<std::weak_ptr<quic::Connection>> all_;
  std::shared_ptr<quic::Connection> session_;
  std::map<std::string, std::shared_ptr<quic::Connection>> latest_;
  std::atomic<std::size_t> auths_{0};
};

// Reads one line (without its line feed) from a stream; nullopt at its end.
asio::awaitable<std::optional<std::string>> read_request_line(quic::Stream& s);

}  // namespace peers
