#pragma once
// The broker session: connect and disconnect, the snapshot refresh, the account and snapshot
// commands, and the streaming loop that turns broker events into interface events.
#include "app/app_handle.hpp"
#include "core/broker.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace core::dxtrade {
struct SessionOptions;
}
namespace core::ibkr {
struct Timings;
}

namespace app {

struct CombinedState;
struct SessionMark;

namespace trading_cmds {

using Status = std::expected<void, std::string>;
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Ends a session that is still up, opens a new one with the configured broker (through the broker
// tunnel for Interactive Brokers when configured), tells the interface, starts the order log, the
// first refresh and the streaming loop.
boost::asio::awaitable<Status> connect_broker(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state);
// Always succeeds: every step runs whatever the earlier ones did.
boost::asio::awaitable<void> disconnect_broker(AppHandle& app, CombinedState& state);

// Positions, orders and the day's order history from the broker, then one "state-update". A broker
// that cannot list positions and orders keeps the snapshot's lists. Failures are only printed.
boost::asio::awaitable<void> do_refresh(AppHandle& app, CombinedState& state);

boost::asio::awaitable<Status> switch_account(AppHandle& app, CombinedState& state, std::string account_id);
// {"account", "connected", "state"}.
boost::asio::awaitable<nlohmann::ordered_json> get_trading_state(CombinedState& state);
// The orders logged today, newest first.
boost::asio::awaitable<Answer> get_session_orders(AppHandle& app);

// The waits of every later DXtrade connect; the program keeps the platform's defaults, a host that
// drives a loopback platform shortens them.
void set_dxtrade_session_options(const core::dxtrade::SessionOptions& options);
// The same for every later Interactive Brokers connect.
void set_ibkr_timings(const core::ibkr::Timings& timings);

// The order-history window of a refresh at `now`: from 00:00 of the New York day, to now, in epoch
// milliseconds. A midnight that does not exist there gives from = now - 18 h.
std::pair<std::int64_t, std::int64_t> refresh_window(std::chrono::system_clock::time_point now);

// "%H:%M:%S%.3f" New York wall-clock time of epoch milliseconds; empty when it cannot be formed.
std::string new_york_time_text(std::int64_t epoch_ms);

struct StreamOptions {
    std::chrono::milliseconds recv_timeout{5000};
};

// The session's one event consumer; runs on a blocking-pool thread until the stream ends or its
// session (`session`; none: the one in use when it starts) is ended. It acts for its own session
// only: once that is ended it changes nothing shared, whatever session has come since. Dropping the
// started stream (which joins its feeding thread) happens here.
void stream_broker_events(std::shared_ptr<CombinedState> state, std::shared_ptr<AppHandle> app,
                          std::unique_ptr<core::BrokerStreamer> streamer, StreamOptions options = {},
                          std::shared_ptr<SessionMark> session = nullptr);

// An event that may change the current account (AccountSwitched, Accounts): applied to the snapshot
// together with the handle's account once no order is in flight, or, for an account that is not a
// paper account while live accounts are not allowed, not applied: the session ends and the
// interface is told why. False for every other event, which is left alone. Nothing is applied or
// ended once `session` is ended. Blocking-pool threads only.
bool apply_account_change(core::BrokerEvent& event, CombinedState& state, AppHandle& app, SessionMark& session);

// At the end of the program, before the runtime stops: tells the streaming loop to end (it does
// within a moment) and disconnects the broker. Not on an async worker.
void end_session_at_exit(CombinedState& state);

// The broker's quotes, depth and prints for the active symbol: the session volume, one
// "depth-update" per depth event and one "trade-update" per print with the running VWAP.
// Blocking-pool threads only.
void forward_market_data(const core::BrokerEvent& event, CombinedState& state, AppHandle& app);

}  // namespace trading_cmds
}  // namespace app
