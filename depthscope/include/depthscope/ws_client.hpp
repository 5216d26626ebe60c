// The WebSocket market-data client: one symbol's data from the market-data
// server, over ws:// or wss://, into the channels of an L2Subscription,
// reconnecting 5 s after a connection ends, until the shutdown value turns
// true.
#pragma once

#include "depthscope/subscription.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthscope::ws_client {

// Starts the client task on the caller's runtime and returns at once, before
// any network activity. Never fails: later errors are logged and retried.
boost::asio::awaitable<L2Subscription> subscribe(std::string url, std::string symbol,
                                                 std::optional<std::string> api_key, bool luld,
                                                 bool l1, rt::WatchReceiver<bool> shutdown);

// The server URL with the API key as the query parameter "api_key",
// percent-encoded so that no key can change the rest of the URL, and placed
// before any "#fragment".
std::string connection_url(std::string_view url, const std::optional<std::string>& api_key);

// Where a connection URL leads.
struct Endpoint {
  bool tls = false;          // wss://
  std::string host;          // without brackets for an IPv6 literal
  std::string port;          // as written, or 80 / 443
  std::string host_header;   // the authority as written
  std::string target;        // path and query, "/" at least
};

// Reads a ws:// or wss:// URL. Error texts never quote the query.
std::expected<Endpoint, std::string> parse_url(std::string_view url);

// Pacing of a client, taken when it is subscribed; tests shorten it.
struct Timing {
  // Bound of one wait for the next frame; the read itself goes on.
  std::chrono::steady_clock::duration read_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
  // A server that sends nothing for half this is pinged; one that still has said nothing when it
  // has passed counts as gone, and its connection ends as lost.
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(5);
};
void set_timing(Timing timing);

// CA certificates (PEM) trusted besides the system store by clients
// subscribed later; for tests.
void set_extra_trust_anchors(std::vector<std::string> pem);

}  // namespace depthscope::ws_client
