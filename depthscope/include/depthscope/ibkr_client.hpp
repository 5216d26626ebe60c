#pragma once
// The direct TWS market-data session for one symbol: connect, then start the depth (Level 2
// only), trades and RT-volume streams, the contract-details look-up and the task that holds
// the connection until the session's shutdown value turns true.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "depthscope/config.hpp"
#include "depthscope/ibkr.hpp"
#include "runtime/watch.hpp"

namespace depthscope::ibkr_client {

using IbkrSession = IbkrL2Subscription<tws::Client>;

// Returns once every task is started; the only error is the connect's. With `l1_only` no
// depth is requested: the depth receiver ends on its first read.
boost::asio::awaitable<std::expected<IbkrSession, std::string>> subscribe(const config::Args& args,
                                                                          std::string symbol,
                                                                          rt::WatchReceiver<bool> shutdown,
                                                                          bool l1_only);

// Holds a client reference until the shutdown value turns true or its sender is gone, then
// leaves the depth flag false.
boost::asio::awaitable<void> keep_connection(std::string symbol, rt::WatchReceiver<bool> shutdown,
                                             SharedFlag depth_flag, ibkr::ClientRef client);

}  // namespace depthscope::ibkr_client
