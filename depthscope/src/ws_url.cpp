#include "depthscope/ws_client.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace depthscope::ws_client {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // As unsigned, a byte above 0x7F shifts to an index from 0 to 15, where a negative char would
    // fall outside kHex: 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Stricter than std::stoul, which also takes spaces and a sign; empty text is no number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string connection_url(std::string_view url, const std::optional<std::string>& api_key) {
  // No key leaves the URL as it is; a key that is present but empty still adds the parameter.
  if (!api_key) return std::string(url);
  // The key belongs to the query: after a fragment it would never reach the server.
  const std::string_view fragment = url.substr(std::min(url.find('#'), url.size()));
  const std::string_view base = url.substr(0, url.size() - fragment.size());
  std::string out(base);
  out += base.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  out += percent_encode(*api_key);
  out += fragment;
  return out;
}

std::expected<Endpoint, std::string> parse_url(std::string_view url) {
  Endpoint ep;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    ep.tls = true;
    rest = url.substr(6);
  } else {
    return std::unexpected(std::string("WebSocket URL must start with ws:// or wss://"));
  }
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("WebSocket URL must not carry user information"));
  }
  // Taken before brackets and port are split off, so the header keeps both.
  ep.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  // Inside brackets colons belong to the address, so a port is looked for only after the ']'.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("WebSocket URL has an unclosed '['"));
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("WebSocket URL has text after ']'"));
      port = after.substr(1);
      if (port.empty()) return std::unexpected(std::string("WebSocket URL has an empty port"));
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::unexpected(std::string("WebSocket URL has an empty port"));
  }
  if (host.empty()) return std::unexpected(std::string("WebSocket URL has no host"));
  // The order matters: at most five digits reach std::stoul, so it cannot throw, and "99999" then
  // fails the range check.
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return std::unexpected(fmt::format("Invalid port '{}'", port));
  }
  ep.host = std::string(host);
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  // A request target starts with a slash: "?x=1" becomes "/?x=1", and an empty tail "/".
  ep.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return ep;
}

}  // namespace depthscope::ws_client
