#pragma once
// Short locates: the three actions passed to the broker, each timed in its console records, and the
// two getters that answer the snapshot's lists and replay them to every window.
#include "app/app_handle.hpp"
#include "app/trading_cmds.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace app {

struct CombinedState;

namespace trading_cmds {

boost::asio::awaitable<Answer> request_short_locate(AppHandle& app, CombinedState& st, std::string symbol,
                                                    std::int64_t quantity, std::string destination);
boost::asio::awaitable<Answer> accept_short_locate(AppHandle& app, CombinedState& st, std::string locate_id);
boost::asio::awaitable<Answer> decline_short_locate(AppHandle& app, CombinedState& st, std::string locate_id);

// The last snapshot's lists (empty before the first connect), also sent as "short-locate-update"
// (one per request) and "short-locate-destinations" events.
boost::asio::awaitable<Answer> get_short_locate_requests(AppHandle& app, CombinedState& st);
boost::asio::awaitable<Answer> get_short_locate_destinations(AppHandle& app, CombinedState& st);

}  // namespace trading_cmds
}  // namespace app
