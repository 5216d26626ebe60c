/*
 * Forwards UDP datagrams between a client-facing socket and one connected to the server, on a
 * single background thread that polls both. The constructor sets up the sockets and port before
 * starting that thread; afterwards the test's thread and the relay share only atomics for cutting,
 * stopping and counting.
 */
#include "udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace peers {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("udp relay: socket");
  return fd;
}

}  // namespace

UdpRelay::UdpRelay(std::uint16_t server_port) {
  front_ = udp_socket();
  back_ = udp_socket();
  sockaddr_in any = loopback(0);
  if (::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("udp relay: bind");
  // Binding to port 0 let the system choose a free port; this reads back which one.
  socklen_t len = sizeof any;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&any), &len);
  port_ = ntohs(any.sin_port);
  sockaddr_in server = loopback(server_port);
  if (::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    throw std::runtime_error("udp relay: connect");
  thread_ = std::thread([this] { run(); });
}

// The thread sees the flag within about one 50 ms poll. It is joined before the sockets close, so
// it never uses a closed descriptor.
UdpRelay::~UdpRelay() {
  stop_.store(true);
  thread_.join();
  ::close(front_);
  ::close(back_);
}

std::string UdpRelay::url() const { return "quic://127.0.0.1:" + std::to_string(port_); }

void UdpRelay::run() {
  std::array<std::uint8_t, 65536> buf{};
  sockaddr_in client{};
  // Until a client has sent something there is no address to reply to, and datagrams from the
  // server are dropped.
  bool known = false;
  while (!stop_.load()) {
    std::array<pollfd, 2> fds{{{front_, POLLIN, 0}, {back_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Datagrams are read even while cut, so they are discarded and do not arrive late after
      // mend().
      if (n >= 0 && !cut_.load()) {
        // Replies go to whoever sent last, so the relay serves one client at a time.
        client = from;
        known = true;
        if (::send(back_, buf.data(), static_cast<std::size_t>(n), 0) >= 0) relayed_.fetch_add(1);
      }
    }
    if (fds[1].revents & POLLIN) {
      const auto n = ::recv(back_, buf.data(), buf.size(), 0);
      if (n >= 0 && known && !cut_.load() &&
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                   sizeof client) >= 0)
        relayed_.fetch_add(1);
    }
  }
}

}  // namespace peers
