// The QUIC tunnel: a loopback TCP port whose connections are carried, each on
// its own stream of one shared authenticated QUIC connection, to a named
// service behind the market-data server.
#pragma once

#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace depthscope::tunnel_client {

// Binds 127.0.0.1 with a system-chosen port and starts accepting; the server
// is first contacted when a TCP connection arrives. Accepting stops once the
// shutdown value turns true (or its sender is gone).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, std::string>> start_tunnel(
    std::string url, std::string api_key, std::string service, rt::WatchReceiver<bool> shutdown);

}  // namespace depthscope::tunnel_client
