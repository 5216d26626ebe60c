#include "app/l2_depth_cmds.hpp"

#include "app/l2_cmds.hpp"
#include "app/l2_payloads.hpp"
#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "depthscope/book.hpp"
#include "depthscope/ibkr.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace app::l2_cmds {

namespace asio = boost::asio;

namespace {

using ControlSender = rt::AsyncSender<depthscope::ControlCommand>;

constexpr std::uint64_t kMaxLevels = 30;
constexpr std::uint64_t kMinLevels = 10;

void log_closed_control() { spdlog::info("Failed to send depth command (not connected?): {}", "channel closed"); }

// Delivers the latest pending change of one control channel, one change after the other, until
// none is left or the channel is gone. Runs without any lock of the shared state.
// Ends with the channel at the latest: the source's end drops its receiver. Once a newer channel
// has taken over the pending change, it belongs to that channel's forwarder: this one leaves it.
asio::awaitable<void> forward_pending(std::shared_ptr<CombinedState> st, ControlSender tx) {
    PendingDepth& p = st->pending_depth;
    const auto own = [&] { return p.channel && p.channel->same_channel(tx); };
    for (;;) {
        std::int32_t depth = 0;
        {
            std::lock_guard lk(p.mutex);
            if (!own()) co_return;
            if (!p.depth) {
                p.channel.reset();
                co_return;
            }
            depth = *std::exchange(p.depth, std::nullopt);
        }
        auto sending = tx.send(depthscope::ControlCommand::set_depth(depth));
        if (!co_await std::move(sending)) {
            log_closed_control();
            std::lock_guard lk(p.mutex);
            if (own()) {
                p.depth.reset();
                p.channel.reset();
            }
            co_return;
        }
    }
}

// Hands the depth to the source without waiting for room: a full channel keeps the change as the
// pending one (replacing an older pending change) for its forwarder.
void hand_to_source(AppHandle& app, CombinedState& st, ControlSender& tx, std::int32_t depth) {
    PendingDepth& p = st.pending_depth;
    std::lock_guard lk(p.mutex);
    if (p.channel && p.channel->same_channel(tx)) {
        p.depth = depth;  // sent after the change in flight, so the latest one wins
        return;
    }
    auto command = depthscope::ControlCommand::set_depth(depth);
    switch (tx.try_send(std::move(command))) {
        case rt::TrySend::Sent:
            return;
        case rt::TrySend::Closed:
            log_closed_control();
            return;
        case rt::TrySend::Full:
            break;
    }
    // The forwarder of a gone channel has ended or ends at its next send; this one takes over.
    p.channel = tx;
    p.depth = depth;
    auto owned = app.state();
    // A state the handle does not own (a test's) outlives the source, and so the forwarder.
    if (owned.get() != &st) owned = std::shared_ptr<CombinedState>(std::shared_ptr<void>(), &st);
    rt::spawn(app.runtime().executor(), forward_pending(std::move(owned), tx));
}

// With a connected broker, changes its depth subscription on the blocking pool and waits for the
// end; the outcome, a thrown one included, is ignored.
asio::awaitable<void> broker_depth(AppHandle& app, CombinedState& st, std::vector<std::string> add,
                                   std::vector<std::string> remove) {
    std::shared_ptr<core::BrokerHandle> broker;
    {
        auto connected = co_await st.broker_connected.lock();
        if (!*connected) co_return;
    }
    {
        auto handle = co_await st.broker.lock();
        broker = *handle;
    }
    if (!broker) co_return;
    try {
        auto work = rt::spawn_blocking(app.runtime().blocking_pool(),
                                       [broker, add = std::move(add), remove = std::move(remove)] {
                                           (void)broker->subscribe_depth(add, remove);
                                       });
        co_await std::move(work);
    } catch (const std::exception&) {
    }
}

// Aborts the task held in a slot and waits for its end, leaving the slot empty; the caller holds
// the slot's lock throughout.
asio::awaitable<void> end_task(std::optional<rt::Task<void>>& slot) {
    if (!slot) co_return;
    rt::Task<void> task = std::move(*slot);
    slot.reset();
    task.abort();
    auto joining = task.join();
    (void)co_await std::move(joining);
}

// A new depth subscription on the direct TWS session with its own depth task. The earlier depth
// task is stopped first: two tasks would feed one book from two TWS subscriptions.
asio::awaitable<std::expected<void, std::string>> direct_depth(AppHandle& app, CombinedState& st,
                                                               std::shared_ptr<tws::Client> client,
                                                               const std::string& symbol) {
    std::uint64_t n = 0;
    {
        auto depth = co_await st.l2_depth.lock();
        n = *depth;
    }
    const auto rows = static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
    auto subscribing = depthscope::ibkr::subscribe_depth(std::move(client), symbol, rows);
    auto sub = co_await std::move(subscribing);
    if (!sub) co_return std::unexpected(fmt::format("Failed to subscribe depth: {}", sub.error()));
    std::optional<rt::WatchReceiver<bool>> shutdown;
    {
        auto sender = co_await st.l2_shutdown.lock();
        if (*sender) shutdown = (*sender)->subscribe();
    }
    if (!shutdown) co_return std::unexpected(std::string(kNoShutdownChannel));
    auto owner = app.shared_from_this();
    auto owned = app.state();
    if (owned.get() != &st) owned = std::shared_ptr<CombinedState>(std::shared_ptr<void>(), &st);
    auto slot = co_await st.depth_task.lock();
    auto ending = end_task(*slot);
    co_await std::move(ending);
    *slot = rt::spawn(app.runtime().executor(), l2_tasks::depth_background(std::move(owner), std::move(owned),
                                                                            std::move(sub->first), std::move(*shutdown)));
    co_return std::expected<void, std::string>{};
}

// A session the broker feeds asks for depth again on the broker's next session only while it shows it.
asio::awaitable<void> feed_depth(CombinedState& st, bool on) {
    auto feed = co_await st.broker_feed.lock();
    if (*feed) (*feed)->depth = on;
}

asio::awaitable<std::string> market_data_source(CombinedState& st) {
    auto cfg = co_await st.config.lock();
    co_return cfg->l2.market_data_source;
}

asio::awaitable<std::optional<std::string>> active_symbol(CombinedState& st) {
    auto active = co_await st.active_symbol.lock();
    co_return *active;
}

// The book emptied for the symbol, the metrics started afresh and the ladder re-sent at the next
// tick.
asio::awaitable<void> restart_view(CombinedState& st, const std::optional<std::string>& symbol) {
    if (symbol) {
        auto book = co_await st.l2_book.lock();
        *book = depthscope::L2Book(*symbol);
    }
    {
        auto tracker = co_await st.metrics.lock();
        tracker->reset();
    }
    st.depth_dirty.store(true);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> set_l2_depth(AppHandle& app, CombinedState& st,
                                                               std::uint64_t depth) {
    if (depth > kMaxLevels) {
        app.emit("depth-status", payload_text(depth_status_json(kMaxDepth)));
        co_return std::unexpected(std::string(kMaxDepth));
    }
    const std::uint64_t d = std::max(depth, kMinLevels);
    {
        auto stored = co_await st.l2_depth.lock();
        *stored = d;
    }
    st.depth_dirty.store(true);

    std::optional<ControlSender> control;
    {
        // Copied out: waiting for room under this lock would hold up every connect behind it.
        auto slot = co_await st.l2_control.lock();
        control = *slot;
    }
    const bool handed = control.has_value();
    if (control) hand_to_source(app, st, *control, static_cast<std::int32_t>(d));
    control.reset();

    {
        auto cfg = co_await st.config.lock();
        cfg->l2.depth = d;
        (void)cfg->save();
    }
    if (handed) co_return std::expected<void, std::string>{};

    auto symbol = co_await active_symbol(st);
    bool connected = false;
    {
        auto flag = co_await st.l2_connected.lock();
        connected = *flag;
    }
    if (!symbol || !connected) co_return std::expected<void, std::string>{};
    spdlog::info("Reconnecting L2 for {} with new depth {}", *symbol, d);
    auto reconnect = connect_l2_inner(app, st, std::move(*symbol));
    co_return co_await std::move(reconnect);
}

asio::awaitable<std::expected<void, std::string>> toggle_depth_on(AppHandle& app, CombinedState& st) {
    auto symbol = co_await active_symbol(st);
    if (!symbol) co_return std::unexpected(std::string(kNoActiveSymbol));
    const std::string source = co_await market_data_source(st);
    if (source == "broker") {
        std::vector<std::string> add{*symbol};
        auto subscribing = broker_depth(app, st, std::move(add), {});
        co_await std::move(subscribing);
        co_await feed_depth(st, true);
    } else {
        // The session cannot change under this command: every command that changes it waits
        // for this one's turn to end.
        std::shared_ptr<tws::Client> client;
        {
            auto slot = co_await st.ibkr_client.lock();
            client = *slot;
        }
        if (client) {
            auto starting = direct_depth(app, st, std::move(client), *symbol);
            auto r = co_await std::move(starting);
            if (!r) co_return r;
        } else {
            spdlog::info("No direct IBKR client — reconnecting L2 for depth toggle on");
            auto reconnect = connect_l2_for_symbol(app, st, *symbol);
            auto r = co_await std::move(reconnect);
            if (!r) co_return r;
        }
    }
    auto restarting = restart_view(st, symbol);
    co_await std::move(restarting);
    spdlog::info("Depth toggled ON for {}", *symbol);
    app.emit("depth-toggle", payload_text(depth_toggle_json("l2")));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> toggle_depth_off(AppHandle& app, CombinedState& st) {
    auto symbol = co_await active_symbol(st);
    const std::string source = co_await market_data_source(st);
    if (source == "broker" && symbol) {
        std::vector<std::string> remove{*symbol};
        auto unsubscribing = broker_depth(app, st, {}, std::move(remove));
        co_await std::move(unsubscribing);
        co_await feed_depth(st, false);
    }
    {
        auto slot = co_await st.depth_task.lock();
        auto ending = end_task(*slot);
        co_await std::move(ending);
    }
    auto restarting = restart_view(st, symbol);
    co_await std::move(restarting);
    spdlog::info("Depth toggled OFF for {}", symbol ? fmt::format("Some(\"{}\")", *symbol) : std::string("None"));
    app.emit("depth-toggle", payload_text(depth_toggle_json("l1")));
}

}  // namespace app::l2_cmds
