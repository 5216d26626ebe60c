#pragma once
// Market-data session connects, as the settings commands use them.
#include "app/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace app::l2_cmds {

// Trims and upper-cases the symbol ("Symbol cannot be empty" when nothing is left), raises the
// stored depth to at least 10 and starts a level-2 session for the symbol with connect_l2_inner.
boost::asio::awaitable<std::expected<void, std::string>> connect_l2_for_symbol(AppHandle& app, CombinedState& state,
                                                                              std::string symbol);

// Tears down the running market-data session and starts a level-2 one for the symbol from the
// stored settings. The market-data sources are not wired into the application yet: until they
// are, this fails with kL2ConnectUnavailable and changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> connect_l2_inner(AppHandle& app, CombinedState& state,
                                                                         std::string symbol);

inline constexpr const char* kL2ConnectUnavailable = "Level 2 connect is not available in this build";

}  // namespace app::l2_cmds
