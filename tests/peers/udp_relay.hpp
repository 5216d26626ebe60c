// A UDP path on loopback between a QUIC client and a server, which a test can cut: while cut,
// every datagram either way is dropped, as when the server's machine is gone or its network is.
// Nothing is answered or refused, so each side learns of it only from its own time-outs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace peers {

class UdpRelay {
 public:
  // Relays between its own loopback port and the server's.
  explicit UdpRelay(std::uint16_t server_port);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "quic://127.0.0.1:port".
  std::string url() const;

  void cut() { cut_.store(true); }
  void mend() { cut_.store(false); }
  // Datagrams relayed so far, either way.
  std::uint64_t relayed() const { return relayed_.load(); }

 private:
  void run();

  int front_ = -1;  // the client's side
  int back_ = -1;   // connected to the server
  std::uint16_t port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> relayed_{0};
  std::thread thread_;
};

}  // namespace peers
