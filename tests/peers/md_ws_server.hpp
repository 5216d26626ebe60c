// A fake market-data server on loopback speaking the WebSocket protocol (ws
// or wss): it records every upgrade target and every text request, and tests
// push MessagePack binary frames, JSON text frames, pings and closes to the
// latest session still open. It runs on a thread of its own; every method is
// thread-safe, and pushes reach the session in the order they were made.
// Messages that queue up while a write is in flight go out in one write, as a
// busy server sends them.
#pragma once

#include "pki.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace peers {

class MdWsServer {
 public:
  struct Options {
    const Pki* tls = nullptr;    // wss with this certificate and key
    unsigned refuse_status = 0;  // answer every upgrade with this HTTP status instead
  };

  struct ClientClose {
    std::uint16_t code = 0;  // 0: the frame carried no status code
    std::string reason;
  };

  MdWsServer();
  explicit MdWsServer(Options opt);
  ~MdWsServer();
  MdWsServer(const MdWsServer&) = delete;
  MdWsServer& operator=(const MdWsServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:port" (wss with TLS) followed by `path`.
  std::string url(const std::string& path = "") const;

  // The request target of every upgrade request, in arrival order.
  std::vector<std::string> targets() const;
  // Every text frame received from a client, on any session, in arrival order.
  std::vector<std::string> requests() const;
  // The server name sent in each TLS handshake ("" without one).
  std::vector<std::string> server_names() const;
  // Sessions upgraded so far.
  std::size_t sessions() const;
  // Upgraded sessions whose connection has not ended yet.
  std::size_t open_sessions() const;
  std::vector<std::string> pongs() const;
  std::vector<ClientClose> client_closes() const;

  // To the latest session still open.
  void send_binary(std::vector<std::uint8_t> bytes);
  // Whole frames as they go on the wire (see binary_frame), written as they are in one hand-over to
  // the server's thread: a feed of many messages a millisecond then costs its sender and the
  // server no more than copying bytes, so the client is what a flood measures.
  void send_wire(std::string frames);
  // A server's binary frame (unmasked, final) carrying `payload`, as it goes on the wire.
  static std::string binary_frame(std::span<const std::uint8_t> payload);
  void send_text(std::string text);
  void ping(std::string payload);
  void close(std::uint16_t code = 1000);
  // Aborts the TCP connection without a close frame.
  void reset();
  // Stops the server whole, as a process that no longer runs: it reads, answers and accepts nothing
  // (the system still takes connections into its backlog) until thaw().
  void freeze();
  void thaw();
  // A binary frame written in two halves with a pause between them.
  void send_split(std::vector<std::uint8_t> bytes, std::chrono::milliseconds pause);
  // A binary frame written three bytes at a time, a pause after each (its header cut first): a
  // server that keeps bytes coming and, with a long enough payload, never a whole message. Pings
  // are answered only after it, as after any frame.
  void send_trickle(std::vector<std::uint8_t> bytes, std::chrono::milliseconds pause);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace peers
