#pragma once
// The background tasks of a market-data session from the server or the direct TWS session. Each
// waits on a fixed priority: its shutdown value first, then its channel, then its 100 ms tick.
#include "app/app_handle.hpp"
#include "app/l2_payloads.hpp"
#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"
#include "depthscope/luld.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace app {

struct CombinedState;

namespace l2_tasks {

using Shutdown = rt::WatchReceiver<bool>;
using AppPtr = std::shared_ptr<AppHandle>;
using StatePtr = std::shared_ptr<CombinedState>;

inline constexpr std::size_t kTradesBatchMax = 512;

// Whether the session's source feeds it at the moment (a subscribed server connection, a TWS
// session still connected).
using FeedProbe = std::function<bool()>;

// The ladder of the book cut to n levels per side: the book's part of a "depth-update" (no
// metrics, volume or VWAP). Asks at or below the best bid are left out.
DepthUpdatePayload ladder_of(const depthscope::L2Book& book, std::size_t n);

// Applies row changes to the shared book; on each tick where the book changed or a re-render was
// asked for, sends the ladder cut to the stored depth as "depth-update" to the main window.
boost::asio::awaitable<void> depth_background(AppPtr app, StatePtr state,
                                              rt::AsyncReceiver<depthscope::DepthUpdate> depth, Shutdown shutdown);
// Sends prints to the main window as "trades-batch": when 512 are collected, else on the tick.
boost::asio::awaitable<void> trades_background(AppPtr app, rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                               Shutdown shutdown);
// Keeps the session volume and VWAP; only positive figures are stored.
boost::asio::awaitable<void> rtvolume_background(StatePtr state,
                                                 rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                                 Shutdown shutdown);
// Keeps and announces the company information; an item without details ends it.
boost::asio::awaitable<void> info_background(AppPtr app, StatePtr state,
                                             rt::AsyncReceiver<depthscope::ContractDetails> details,
                                             Shutdown shutdown);
// Passes the source's status texts on as "depth-status".
boost::asio::awaitable<void> status_background(AppPtr app, rt::AsyncReceiver<std::string> status,
                                               Shutdown shutdown);
// Tells every window ("l2-feed-status") each time the source stops feeding the session and each
// time it feeds it again, so a book that no longer moves is never shown as live. The session starts
// as fed, as its connect announced it; a loss counts once it has lasted a second, so a connection
// still being made as the session opens does not show as lost.
boost::asio::awaitable<void> feed_background(AppPtr app, std::string symbol, FeedProbe fed, Shutdown shutdown);
// Reports whether LULD bands are received and forwards each band for the symbol.
boost::asio::awaitable<void> luld_background(AppPtr app, StatePtr state, std::string symbol,
                                             rt::AsyncReceiver<depthscope::LuldUpdate> luld, Shutdown shutdown);

}  // namespace l2_tasks
}  // namespace app
