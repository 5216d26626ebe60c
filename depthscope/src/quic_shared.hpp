// What the QUIC market-data client and the QUIC tunnel share: the URL rules,
// the TLS settings, request lines, reply lines and logging.
#pragma once

#include "quic/quic.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <nlohmann/json.hpp>
#include "module_log.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace depthscope::detail {

struct QuicTarget {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;  // host name, or the address text for a literal address
};

// "quic://host:port": a literal address is used as it stands, a host name is
// resolved with the system resolver (blocking).
std::expected<QuicTarget, std::string> parse_quic_url(std::string_view url);

// How long a server may stay silent before its connection counts as lost, and
// how long our side stays silent before it PINGs.
inline constexpr std::chrono::seconds kIdleTimeout{5};
inline constexpr std::chrono::seconds kKeepAlive{1};
// The server's credit: streams open at once, and bytes in flight on all of them.
inline constexpr std::uint64_t kMaxStreamsUni = 1000;
inline constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;

// TLS 1.3, the one ALPN identifier, the system trust store (plus any anchors
// set for tests) and the server name to verify.
quic::ClientConfig quic_client_config(std::string alpn, std::string server_name);

// A request: compact JSON, keys in the order given, one line feed.
std::string request_line(const nlohmann::ordered_json& request);

// Rust-style socket address text: 127.0.0.1:4433, [::1]:4433.
std::string addr_text(const boost::asio::ip::udp::endpoint& ep);
std::string addr_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace depthscope::detail
