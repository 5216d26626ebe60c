#pragma once
// Changing the depth of the running market-data session: the number of levels per side, and depth
// on or off, each asked of the source in the cheapest way it offers. Each runs while its caller
// holds l2_connect_lock, as the connects do (l2_cmds.hpp).
#include "app/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace app::l2_cmds {

inline constexpr const char* kMaxDepth = "Maximum depth is 30 levels";
inline constexpr const char* kNoActiveSymbol = "No active symbol";
inline constexpr const char* kNoShutdownChannel = "No active shutdown channel";

// Stores the depth (at least 10), hands it to the server source or reconnects Level 2 where no
// control channel exists, and saves it in the configuration. Above 30 it fails and nothing changes.
boost::asio::awaitable<std::expected<void, std::string>> set_l2_depth(AppHandle& app, CombinedState& state,
                                                                      std::uint64_t depth);
// Depth back on for the active symbol: at the broker, with a new depth subscription on the direct
// TWS session, else through a Level 2 reconnect.
boost::asio::awaitable<std::expected<void, std::string>> toggle_depth_on(AppHandle& app, CombinedState& state);
// Depth off: the depth task stops (and the broker's depth subscription), the book is emptied.
boost::asio::awaitable<void> toggle_depth_off(AppHandle& app, CombinedState& state);

}  // namespace app::l2_cmds
