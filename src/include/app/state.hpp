#pragma once
// The one shared state of the running application. Every field has its own async lock (the depth
// re-render flag is atomic). Lock order where two are held: l2_connect_lock and broker_connect_lock
// first, config before tunnel_shutdown and app_state, app_state before order_logger, broker before
// broker_connected, vwap_notional and vwap_volume before vwap; config stays locked while the file is
// written.
#include "app/account_gate.hpp"
#include "app/close_guard.hpp"
#include "app/config.hpp"
#include "app/order_logger.hpp"
#include "core/broker.hpp"
#include "core/state.hpp"
#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"
#include "depthscope/metrics.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "shell/shell.hpp"
#include "tws/client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace app {

// Company information of the active symbol.
struct CompanyInfoData {
    std::string long_name;
    std::string industry;
    std::string category;
};

// A depth change that found the control channel full. The latest change waits here for the one
// forwarder of that channel, so no command waits for room while it holds l2_control.
struct PendingDepth {
    std::mutex mutex;
    std::optional<rt::AsyncSender<depthscope::ControlCommand>> channel;  // whose forwarder runs
    std::optional<std::int32_t> depth;
};

// One broker session as its streaming loop knows it. Marked when the session is ended on purpose (a
// disconnect, a connect that replaces it, the account guard, the end of the program); a loop acts
// only for a session not so marked, so nothing of an ended session reaches the one after it.
struct SessionMark {
    std::atomic<bool> user_disconnect{false};
};

// A market-data session fed by the broker's own stream: what it subscribed there.
struct BrokerFeed {
    std::string symbol;
    bool depth = false;
};

template <class T>
using Locked = rt::AsyncMutex<T>;
using TaskSlot = Locked<std::optional<rt::Task<void>>>;
using ShutdownSlot = Locked<std::optional<rt::WatchSender<bool>>>;

struct CombinedState {
    explicit CombinedState(Kestrix2Config cfg);

    // Broker session.
    Locked<std::shared_ptr<core::BrokerHandle>> broker;
    Locked<std::optional<core::AppState>> app_state;
    TaskSlot streamer_task;
    Locked<std::optional<OrderLogger>> order_logger;
    ShutdownSlot tunnel_shutdown;
    Locked<bool> broker_connected{false};
    // The mark of the session in use (or of the last one); each session gets one of its own.
    Locked<std::shared_ptr<SessionMark>> session_mark{std::make_shared<SessionMark>()};
    Locked<void> broker_connect_lock;  // held by a broker connect from start to end
    AccountGateSlot account_gate;  // renewed for every broker session
    CloseGuard closes;

    // Market-data session. Every command that changes it holds l2_connect_lock for its whole body,
    // in the order the commands were sent: the dispatcher takes each one's place on arrival.
    Locked<void> l2_connect_lock;
    // Told each time a command takes its place in that line: a turn that waits on a person gives
    // way to the commands behind it.
    rt::WatchSender<std::monostate> l2_arrival;
    // When the command whose turn it is was sent (none between turns): its wait for the keyring
    // counts from there, so a keyring that does not answer holds up no command behind it for longer.
    std::atomic<std::chrono::steady_clock::time_point> l2_turn_sent{};
    Locked<std::optional<std::string>> active_symbol;
    Locked<bool> l2_connected{false};
    Locked<std::optional<BrokerFeed>> broker_feed;  // set while the broker feeds the session
    ShutdownSlot l2_shutdown;
    Locked<std::optional<rt::AsyncSender<depthscope::ControlCommand>>> l2_control;
    PendingDepth pending_depth;
    Locked<std::shared_ptr<tws::Client>> ibkr_client;  // the direct TWS session of the "quic-tunnel" mode
    TaskSlot depth_task, trades_task, rtvolume_task, info_task, status_task, luld_task, feed_task;
    ShutdownSlot luld_shutdown;
    Locked<bool> luld_connected{false};

    // Level 2 view.
    Locked<depthscope::L2Book> l2_book;
    Locked<depthscope::MetricsTracker> metrics;
    Locked<std::uint64_t> l2_depth;
    std::atomic<bool> depth_dirty{false};
    Locked<std::optional<CompanyInfoData>> company_info;
    Locked<double> total_volume{0.0};
    Locked<double> vwap{0.0};
    Locked<double> vwap_notional{0.0};
    Locked<double> vwap_volume{0.0};

    // Configuration.
    Locked<Kestrix2Config> config;
    // The broker login's keyring calls reach the keyring in the order their commands were sent:
    // get_config and save_config take a place here as they arrive and keep it only while they hand
    // their call over. save_config's changes reach the file in that order too.
    Locked<void> login_turn;
    Locked<void> login_apply;
};

// Creates the shared state from the loaded configuration, registers it with the shell (a state
// already registered stays) and makes closing the window "main" end the application.
void setup_app(shell::App& app, Kestrix2Config cfg);

}  // namespace app
