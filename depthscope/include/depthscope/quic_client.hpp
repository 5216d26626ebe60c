// The QUIC market-data client: one symbol's data from the market-data server
// into the channels of an L2Subscription, reconnecting 3 s after a
// connection ends, until the shutdown value turns true.
#pragma once

#include "depthscope/subscription.hpp"
#include "quic/quic.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace depthscope::quic_client {

// Starts the client task on the caller's runtime and returns at once, before
// any network activity.
boost::asio::awaitable<L2Subscription> subscribe(std::string url, std::string symbol,
                                                 std::optional<std::string> api_key, bool luld,
                                                 bool l1, rt::WatchReceiver<bool> shutdown);

// The next line of a stream, without its line feed; at most 4096 bytes.
boost::asio::awaitable<std::expected<std::string, std::string>> read_line(quic::Stream& stream);

// Logs a gap in the server's message numbers and remembers the latest one.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

// CA certificates (PEM) trusted besides the system store by every later QUIC
// connection of the market-data clients and the tunnel; for tests.
void set_extra_trust_anchors(std::vector<std::string> pem);

}  // namespace depthscope::quic_client
