#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "quic_shared.hpp"

#include "depthscope/quic_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <mutex>

namespace depthscope {

namespace {

std::mutex anchors_mu;
std::vector<std::string> anchors;

// The messages of Rust's integer parser, which the server's users know.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(v);
}

// An IPv4 address and port, or a bracketed IPv6 address and port.
std::optional<boost::asio::ip::udp::endpoint> literal_socket_addr(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto addr = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec || addr.scope_id() != 0) return std::nullopt;
    const auto port_text = text.substr(close + 2);
    if (port_text.empty() || port_text.front() == '+') return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    return ip::udp::endpoint(addr, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return ip::udp::endpoint(addr, *port);
}

}  // namespace

void quic_client::set_extra_trust_anchors(std::vector<std::string> pem) {
  std::lock_guard lk(anchors_mu);
  anchors = std::move(pem);
}

namespace detail {

std::expected<QuicTarget, std::string> parse_quic_url(std::string_view url) {
  constexpr std::string_view scheme = "quic://";
  if (!url.starts_with(scheme)) return std::unexpected(std::string("QUIC URL must start with quic://"));
  const auto rest = url.substr(scheme.size());
  if (auto lit = literal_socket_addr(rest)) return QuicTarget{*lit, lit->address().to_string()};

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("QUIC URL must include port: {}", rest));
  }
  const auto port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(fmt::format("Invalid port '{}': {}", port_text, port.error()));
  const std::string host(rest.substr(0, colon));

  boost::asio::io_context io;
  boost::asio::ip::udp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(*port), ec);
  if (ec) return std::unexpected(fmt::format("DNS resolution failed for '{}': {}", host, ec.message()));
  if (results.empty()) return std::unexpected(fmt::format("No addresses found for '{}'", host));
  return QuicTarget{results.begin()->endpoint(), host};
}

quic::ClientConfig quic_client_config(std::string alpn, std::string server_name) {
  quic::ClientConfig cfg;
  cfg.alpn = std::move(alpn);
  cfg.server_name = std::move(server_name);
  {
    std::lock_guard lk(anchors_mu);
    cfg.extra_trust_pem = anchors;
  }
  // A server that stops answering is noticed within seconds, as a trader
  // needs to know the data have stopped: PINGs keep a quiet but live
  // connection answering. Streams may carry a whole 1,000,000-byte frame
  // before the reader has taken any of it. A burst of datagrams waits for a
  // busy reader in the socket and then in the connection (a few MiB each):
  // what does not fit is lost.
  cfg.transport.idle_timeout = kIdleTimeout;
  cfg.transport.keep_alive = kKeepAlive;
  cfg.transport.stream_window = 2 * 1024 * 1024;
  cfg.transport.connection_window = kConnectionWindow;
  cfg.transport.max_streams_uni = kMaxStreamsUni;
  cfg.transport.max_streams_bidi = 100;
  cfg.transport.max_datagram_frame_size = 65535;
  cfg.transport.socket_receive_buffer = 4 * 1024 * 1024;
  cfg.transport.datagram_queue = 65536;
  return cfg;
}

std::string request_line(const nlohmann::ordered_json& request) {
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string addr_text(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string addr_text(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace detail
}  // namespace depthscope
