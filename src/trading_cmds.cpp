#include "app/trading_cmds.hpp"

#include "app/config.hpp"
#include "app/keyring_call.hpp"
#include "app/l2_cmds.hpp"
#include "app/l2_payloads.hpp"
#include "app/state.hpp"
#include "app/trading_events.hpp"
#include "cmd_support.hpp"
#include "core/debug_fmt.hpp"
#include "core/dxtrade/session.hpp"
#include "core/ibkr/ibkr.hpp"
#include "depthscope/tunnel_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

namespace app::trading_cmds {

namespace {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;
using core::config::BrokerType;

constexpr auto kLoopWait = std::chrono::seconds(10);

using cmd::on_pool;
using cmd::read;
using cmd::stderr_line;
using cmd::task_error;

// The streaming loop's task: the loop itself holds a blocking-pool thread for the whole session.
asio::awaitable<void> run_stream(std::shared_ptr<CombinedState> state, std::shared_ptr<AppHandle> app,
                                 std::unique_ptr<core::BrokerStreamer> streamer, std::shared_ptr<SessionMark> session) {
    rt::BlockingPool& pool = app->runtime().blocking_pool();
    auto loop = [state = std::move(state), app = std::move(app), streamer = std::move(streamer),
                 session = std::move(session)]() mutable {
        stream_broker_events(std::move(state), std::move(app), std::move(streamer), {}, std::move(session));
    };
    auto work = rt::spawn_blocking(pool, std::move(loop));
    co_await std::move(work);
}

core::config::Config core_config(const Kestrix2Config& c) {
    core::config::Config out;
    out.broker = c.broker;
    out.account = c.account;
    out.hotkeys = c.hotkeys;
    out.theme = c.theme;
    out.tui.refresh_ms = 100;
    out.tui.debug_log = std::nullopt;
    return out;
}

// Guards the connect options the test host may set, for both brokers.
std::mutex g_connect_options_mutex;
core::dxtrade::SessionOptions g_dx_options;
core::ibkr::Timings g_ibkr_timings;

using Login = std::expected<std::pair<std::string, std::string>, core::Error>;

// A DXtrade connect uses the login read beforehand, or reads it itself when there is none. An
// Interactive Brokers connect is given the orders last known, newest first.
core::Result<core::BrokerSession> connect_with(const core::config::Config& cfg, const std::optional<Login>& login,
                                               const std::vector<core::types::Order>& last_known) {
    core::dxtrade::SessionOptions options;
    core::ibkr::Timings timings;
    {
        std::lock_guard lock(g_connect_options_mutex);
        options = g_dx_options;
        timings = g_ibkr_timings;
    }
    if (cfg.broker.broker_type == BrokerType::Ibkr) return core::ibkr::connect(cfg, timings, last_known);
    if (!login) return core::dxtrade::connect(cfg, options);
    if (!*login) return std::unexpected(login->error());
    return core::dxtrade::connect_with_login(cfg, (*login)->first, (*login)->second, options);
}

// What a connect needs from the keyring depends on the broker and, for Interactive Brokers, on the
// broker tunnel.
struct ConnectKind {
    BrokerType type = BrokerType::DxTrade;
    bool tunnel = false;  // Interactive Brokers through the broker tunnel
    bool operator==(const ConnectKind&) const = default;
};

asio::awaitable<ConnectKind> connect_kind(CombinedState& st) {
    auto cfg = co_await st.config.lock();
    co_return ConnectKind{cfg->broker.broker_type,
                          cfg->l2.broker_tunnel && cfg->broker.broker_type == BrokerType::Ibkr};
}

// The broker tunnel's API key; the keyring is awaited without a thread of the pool, which orders need.
asio::awaitable<ApiKey> read_api_key() {
    KeyringCall<ApiKeyEntries> call(api_key_read(), read_api_key_entries);
    auto waiting = call.result();
    const auto read = co_await std::move(waiting);
    co_return api_key_of(read, false);
}

// What a connect of one kind needs from the keyring, read before it takes any lock.
struct KeyringReads {
    ConnectKind kind;
    std::optional<Login> login;     // DXtrade
    std::optional<ApiKey> api_key;  // through the broker tunnel
};

asio::awaitable<KeyringReads> read_keyring(CombinedState& st) {
    KeyringReads out;
    auto finding = connect_kind(st);
    out.kind = co_await std::move(finding);
    if (out.kind.type == BrokerType::DxTrade) {
        // Shared with the settings' read of the login that overlaps it.
        KeyringCall<core::config::LoginEntries> call(core::config::login_read(), core::config::read_login);
        auto waiting = call.result();
        const auto read = co_await std::move(waiting);
        out.login = core::config::login_of(read);
    } else if (out.kind.tunnel) {
        auto reading = read_api_key();
        out.api_key = co_await std::move(reading);
    }
    co_return out;
}

// Why what the keyring gave rules the connect out, before it ends anything; none when it may go on.
std::optional<std::string> unusable(const KeyringReads& r) {
    if (r.login && !*r.login) return fmt::format("Connection failed: {}", r.login->error().to_string());
    if (r.api_key && !*r.api_key) return r.api_key->error();
    if (r.api_key && !**r.api_key) return std::string("API key required for broker tunnel");
    return std::nullopt;
}

// A session is up while a handle is stored or its streaming loop still runs.
asio::awaitable<bool> session_up(CombinedState& st) {
    {
        auto broker = co_await st.broker.lock();
        if (*broker) co_return true;
    }
    auto task = co_await st.streamer_task.lock();
    co_return *task && !(*task)->is_finished();
}

// Everything disconnect_broker ends, without telling the interface.
// A market-data session the broker fed has lost its feed with the broker's session.
asio::awaitable<void> tell_broker_feed_lost(AppHandle& app, CombinedState& st) {
    std::optional<BrokerFeed> feed;
    {
        auto guard = co_await st.broker_feed.lock();
        feed = *guard;
    }
    if (feed) app.emit("l2-feed-status", payload_text(L2FeedStatusPayload{feed->symbol, false}.to_json()));
}

asio::awaitable<void> end_session(AppHandle& app, CombinedState& st) {
    {
        // First: from here on its streaming loop changes nothing, whatever comes after this session.
        auto guard = co_await st.session_mark.lock();
        (*guard)->user_disconnect = true;
    }
    {
        auto guard = co_await st.broker_connected.lock();
        *guard = false;
    }
    co_await tell_broker_feed_lost(app, st);
    auto handle = co_await read(st.broker);
    if (handle) {
        auto job = on_pool(app, [handle] { handle->disconnect(); });
        (void)co_await std::move(job);
    }
    handle.reset();
    // The last reference may go on the pool: a handle's destructor may block on its connection.
    {
        std::shared_ptr<core::BrokerHandle> released;
        {
            auto broker = co_await st.broker.lock();
            released = std::move(*broker);
            broker->reset();
        }
        if (released) {
            auto job = on_pool(app, [h = std::move(released)]() mutable { h.reset(); });
            (void)co_await std::move(job);
        }
    }
    {
        auto task = co_await st.streamer_task.lock();
        if (*task) {
            const std::chrono::steady_clock::duration wait = kLoopWait;
            auto ended = (*task)->wait_for(wait);
            (void)co_await std::move(ended);
            task->reset();
        }
    }
    {
        auto logger = co_await st.order_logger.lock();
        if (*logger) (*logger)->shutdown();
        logger->reset();
    }
    auto tunnel = co_await st.tunnel_shutdown.lock();
    if (*tunnel) (*tunnel)->send(true);
    tunnel->reset();
}

struct Fetched {
    std::optional<std::vector<core::types::Position>> positions;
    std::optional<std::vector<core::types::Order>> orders;
    std::optional<std::string> account;  // whose lists they are, when the broker says
};

Fetched fetch_lists(core::BrokerHandle& broker, std::pair<std::int64_t, std::int64_t> window) {
    Fetched f;
    if (broker.lists_positions_and_orders()) {
        f.account = broker.current_account();
        if (auto p = broker.get_positions()) f.positions = std::move(*p);
        else stderr_line(fmt::format("[refresh] get_positions failed: {}", p.error().to_string()));
        // A broker whose stream brings the list read it here, after the changes the stream sent before.
        if (auto o = broker.get_orders()) {
            if (!broker.streams_order_lists()) f.orders = std::move(*o);
        } else {
            stderr_line(fmt::format("[refresh] get_orders failed: {}", o.error().to_string()));
        }
        // A switch between the reads leaves lists of two accounts: the stream brings the new one's.
        if (broker.current_account() != f.account) {
            f.positions.reset();
            f.orders.reset();
        }
    }
    if (auto h = broker.request_order_history(window.first, window.second); !h)
        stderr_line(fmt::format("[refresh] request_order_history failed: {}", h.error().to_string()));
    return f;
}

asio::awaitable<std::optional<std::string>> current_account(CombinedState& st) {
    auto snapshot = co_await st.app_state.lock();
    if (!*snapshot) co_return std::nullopt;
    co_return (*snapshot)->current_account_id();
}

// Whether `broker` is still the session's handle: a session ended (and maybe another begun) since.
asio::awaitable<bool> same_session(CombinedState& st, const std::shared_ptr<core::BrokerHandle>& broker) {
    auto now = co_await st.broker.lock();
    co_return *now == broker;
}

// Waits (bounded) until the snapshot's current account is `id`; gives up early once the session of
// `broker` has ended.
asio::awaitable<bool> shows_account(CombinedState& st, const std::string& id,
                                    const std::shared_ptr<core::BrokerHandle>& broker) {
    constexpr auto kLimit = std::chrono::seconds(5);
    constexpr auto kPeriod = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
        if (!co_await same_session(st, broker)) co_return false;
        const auto now = co_await current_account(st);
        if (now == id) co_return true;
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await rt::sleep(kPeriod);
    }
}

}  // namespace

void set_dxtrade_session_options(const core::dxtrade::SessionOptions& options) {
    std::lock_guard lock(g_connect_options_mutex);
    g_dx_options = options;
}

void set_ibkr_timings(const core::ibkr::Timings& timings) {
    std::lock_guard lock(g_connect_options_mutex);
    g_ibkr_timings = timings;
}

std::pair<std::int64_t, std::int64_t> refresh_window(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto now_ms = date::floor<milliseconds>(now);
    const std::int64_t to = now_ms.time_since_epoch().count();
    const date::time_zone* zone = date::locate_zone("America/New_York");
    const auto local_day = date::floor<date::days>(zone->to_local(now));
    const date::local_info info = zone->get_info(date::local_seconds(local_day));
    // A midnight that falls twice counts from the earlier instant, the one of the first offset.
    if (info.result == date::local_info::unique || info.result == date::local_info::ambiguous)
        return {duration_cast<milliseconds>(date::local_seconds(local_day).time_since_epoch() - info.first.offset)
                    .count(),
                to};
    return {to - 64'800'000, to};
}

asio::awaitable<void> do_refresh(AppHandle& app, CombinedState& st) {
    auto broker = co_await read(st.broker);
    if (!broker) co_return;
    const auto window = refresh_window(std::chrono::system_clock::now());
    auto job = on_pool(app, [broker, window] { return fetch_lists(*broker, window); });
    auto fetched = co_await std::move(job);
    broker.reset();
    if (!fetched) {
        stderr_line(fmt::format("[refresh] task join error: {}", fetched.error()));
        co_return;
    }
    if (fetched->positions || fetched->orders) {
        std::string account = fetched->account.value_or("");
        if (!fetched->account) {
            auto snapshot = co_await st.app_state.lock();
            if (*snapshot) account = (*snapshot)->current_account_id().value_or("");
        }
        auto snapshot = co_await st.app_state.lock();
        if (*snapshot) {
            if (fetched->positions)
                (void)(*snapshot)->apply(core::ev::Positions{account, std::move(*fetched->positions)});
            if (fetched->orders) {
                {
                    auto logger = co_await st.order_logger.lock();
                    if (*logger) (*logger)->log_orders(account, *fetched->orders);
                }
                (void)(*snapshot)->apply(core::ev::Orders{account, std::move(*fetched->orders)});
            }
        }
    }
    auto copy = co_await read(st.app_state);
    if (copy) emit_state_update(app, *copy);
}

namespace {

// The connect up to a session in hand: the broker tunnel, then the connector's blocking connect.
asio::awaitable<std::expected<core::BrokerSession, std::string>> open_session(AppHandle& app, CombinedState& st,
                                                                              KeyringReads keyring) {
    std::optional<asio::ip::tcp::endpoint> gateway;
    bool tunnel;
    {
        auto cfg = co_await st.config.lock();
        tunnel = cfg->l2.broker_tunnel && cfg->broker.broker_type == BrokerType::Ibkr;
    }
    if (tunnel) {
        if (!keyring.api_key) {
            // The settings changed once more after this connect had its turn.
            auto reading = read_api_key();
            keyring.api_key = co_await std::move(reading);
        }
        if (!*keyring.api_key) co_return std::unexpected(std::move(keyring.api_key->error()));
        if (!**keyring.api_key) co_return std::unexpected(std::string("API key required for broker tunnel"));
        auto cfg = co_await st.config.lock();
        auto [sender, receiver] = rt::watch<bool>(false);
        const std::string url = cfg->l2.tunnel_quic_url;
        std::string api_key = std::move(***keyring.api_key);
        std::string service = "ibkr";
        auto started = depthscope::tunnel_client::start_tunnel(url, std::move(api_key), std::move(service),
                                                               std::move(receiver));
        auto local = co_await std::move(started);
        if (!local) co_return std::unexpected(fmt::format("Broker tunnel failed: {}", local.error()));
        spdlog::info("Broker tunnel started on {}:{} -> {}", local->address().to_string(), local->port(), url);
        {
            auto slot = co_await st.tunnel_shutdown.lock();
            if (*slot) (*slot)->send(true);
            *slot = std::move(sender);
        }
        gateway = *local;
    }

    core::config::Config cfg;
    {
        auto live = co_await st.config.lock();
        cfg = core_config(*live);
    }
    if (gateway) cfg.broker.gateway_address = fmt::format("{}:{}", gateway->address().to_string(), gateway->port());

    // What the last session showed and the day's order log hold: orders that ended while no session
    // watched them get their fate at the connect.
    std::vector<core::types::Order> last_known;
    if (cfg.broker.broker_type == BrokerType::Ibkr) {
        {
            auto snapshot = co_await st.app_state.lock();
            if (*snapshot) last_known = (*snapshot)->orders;
        }
        auto reading = on_pool(app, [] { return query_session_orders(); });
        auto logged = co_await std::move(reading);
        if (logged && *logged)
            last_known.insert(last_known.end(), (*logged)->begin(), (*logged)->end());
        else
            stderr_line(fmt::format("[connect] the day's order log could not be read: {}",
                                    logged ? logged->error() : logged.error()));
    }
    auto job = on_pool(app, [cfg, login = std::move(keyring.login), last_known = std::move(last_known)] {
        return connect_with(cfg, login, last_known);
    });
    auto connected = co_await std::move(job);
    if (!connected) co_return std::unexpected(task_error(connected.error()));
    if (!*connected) co_return std::unexpected(fmt::format("Connection failed: {}", connected->error().to_string()));
    co_return std::move(**connected);
}

}  // namespace

asio::awaitable<Status> connect_broker(std::shared_ptr<AppHandle> app_ptr, std::shared_ptr<CombinedState> state) {
    AppHandle& app = *app_ptr;
    CombinedState& st = *state;
    // The keyring is read before any lock is taken: a keyring slow to answer holds up no other
    // command.
    auto reading = read_keyring(st);
    KeyringReads keyring = co_await std::move(reading);

    // Two streaming loops must never feed one snapshot: connects take turns, and a session still up
    // ends first.
    auto turn = co_await st.broker_connect_lock.lock();
    auto finding = connect_kind(st);
    const ConnectKind kind = co_await std::move(finding);
    if (kind != keyring.kind) {
        // The settings changed while this connect waited for its turn.
        auto again = read_keyring(st);
        keyring = co_await std::move(again);
    }
    // A connect that cannot have what it needs from the keyring leaves the running session as it was.
    if (auto why = unusable(keyring)) co_return std::unexpected(std::move(*why));
    bool ended = false;
    if (co_await session_up(st)) {
        co_await end_session(app, st);
        ended = true;
    }

    auto opening = open_session(app, st, std::move(keyring));
    auto opened = co_await std::move(opening);
    if (!opened) {
        // The page still shows the session just ended as connected.
        if (ended)
            emit_connection_status(app, BrokerConnectionPayload{false, std::nullopt, std::string(kStatusDisconnected)});
        co_return std::unexpected(std::move(opened.error()));
    }
    core::BrokerSession session = std::move(*opened);

    // A switch still waiting in an earlier session holds nothing of this one.
    st.account_gate.renew();
    // The session's own mark, in place before anything of it is published: a streaming loop of an
    // earlier session, its own mark set, changes nothing of this one.
    auto mark = std::make_shared<SessionMark>();
    {
        auto guard = co_await st.session_mark.lock();
        *guard = mark;
    }
    {
        auto guard = co_await st.broker.lock();
        *guard = session.handle;
    }
    {
        auto guard = co_await st.app_state.lock();
        *guard = std::optional<core::AppState>(session.state);
    }
    {
        auto guard = co_await st.broker_connected.lock();
        *guard = true;
    }
    BrokerType type;
    std::optional<std::string> configured_account;
    {
        auto live = co_await st.config.lock();
        type = live->broker.broker_type;
        configured_account = live->account.id;
    }

    const core::AppState& snap = session.state;
    std::string status = connected_status(type);
    // TWS picks its first account in place of one it does not manage; the trader must see the swap.
    const auto current = snap.current_account_id();
    if (type == BrokerType::Ibkr && configured_account && !configured_account->empty() && current &&
        *current != *configured_account) {
        status = unmanaged_account_status(type, *configured_account, *current);
        spdlog::warn("{}", status);
    }
    diag_emit(app, "connection-status", BrokerConnectionPayload{true, current, status}, "connect_broker/post-connect");
    emit_state_update(app, snap);
    spdlog::info("Post-connect short locate state: {} destinations, {} requests", snap.short_locate_destinations.size(),
                 snap.short_locate_requests.size());
    if (!snap.short_locate_destinations.empty())
        spdlog::info("Short locate destinations: {}", core::dbg::format(snap.short_locate_destinations));
    for (const auto& request : snap.short_locate_requests)
        diag_emit(app, "short-locate-update", request, "connect_broker/replay");
    if (!snap.short_locate_destinations.empty())
        diag_emit(app, "short-locate-destinations", snap.short_locate_destinations, "connect_broker/replay");

    auto db = order_db_path();
    if (!db) co_return std::unexpected(std::string("Failed to determine DB path"));
    auto logger = OrderLogger::start_at(*db);
    if (!logger) co_return std::unexpected(fmt::format("Failed to start order logger: {}", logger.error()));
    {
        auto guard = co_await st.order_logger.lock();
        *guard = std::optional<OrderLogger>(std::move(*logger));
    }

    co_await do_refresh(app, st);

    auto loop = rt::spawn(app.runtime().executor(), run_stream(state, app_ptr, std::move(session.streamer), mark));
    {
        auto guard = co_await st.streamer_task.lock();
        *guard = std::optional<rt::Task<void>>(std::move(loop));
    }
    auto feeding = l2_cmds::broker_feed_back(app, st);
    co_await std::move(feeding);
    co_return Status{};
}

asio::awaitable<void> disconnect_broker(AppHandle& app, CombinedState& st) {
    co_await end_session(app, st);
    emit_connection_status(app, BrokerConnectionPayload{false, std::nullopt, std::string(kStatusDisconnected)});
}

asio::awaitable<Status> switch_account(AppHandle& app, CombinedState& st, std::string account_id) {
    bool allow_live = false;
    {
        auto cfg = co_await st.config.lock();
        allow_live = cfg->account.allow_live;
        if (!allow_live) {
            bool paper = false;
            {
                auto snapshot = co_await st.app_state.lock();
                if (*snapshot)
                    for (const auto& a : (*snapshot)->accounts)
                        if (a.id == account_id) paper = a.paper_money == true;
            }
            if (!paper)
                co_return std::unexpected(fmt::format(
                    "Blocked: {} is a live account (enable Allow Live in Settings)", account_id));
        }
    }
    auto broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string("Not connected"));
    // Orders, cancels and closes are refused until the switch has settled; those already on their
    // way go to the account they were sent for. The gate is this session's: when the session ends,
    // the next one's orders do not wait for this switch.
    const auto gate = st.account_gate.current();
    auto pass = gate->begin_switch();
    if (!pass) co_return std::unexpected(std::string("Switch failed: another account switch is in progress"));
    {
        auto drained = on_pool(app, [gate] { gate->drain(); });
        (void)co_await std::move(drained);
    }
    const std::optional<std::string> before = co_await current_account(st);
    auto job = on_pool(app, [broker, account_id, allow_live] {
        broker->set_allow_live(allow_live);
        return broker->switch_account(account_id);
    });
    auto switched = co_await std::move(job);
    if (!switched) co_return std::unexpected(task_error(switched.error()));
    if (!*switched) co_return std::unexpected(fmt::format("Switch failed: {}", switched->error().to_string()));
    // The broker's own switch event is on its way through the stream: the refresh below reads the
    // new account's lists, which a snapshot still on the old account would drop.
    const bool shown = co_await shows_account(st, account_id, broker);
    const bool announced = shown || !broker->announces_account_switch();
    // The session ended while the switch settled: nothing of it may reach the next session (an
    // undo would move the platform's account under it).
    const auto ended = [&] {
        return fmt::format("Switch failed: the session ended before the switch to {} had settled", account_id);
    };
    if (!co_await same_session(st, broker)) co_return std::unexpected(ended());
    if (!announced) {
        // The platform took the request but never said so: it may be on either account. Going back
        // makes it the one the snapshot shows; when that fails, no account is known to be the one
        // orders would reach, and the session ends.
        const auto now = co_await current_account(st);
        bool undone = false;
        if (before) {
            auto undo = on_pool(app, [broker, back = *before] { return broker->switch_account(back); });
            auto result = co_await std::move(undo);
            undone = result && *result;
            if (!undone)
                stderr_line(fmt::format("[switch] could not return to {}: {}", *before,
                                        !result ? result.error() : result->error().to_string()));
        }
        if (!undone) {
            // Ends this session only: a connect that began meanwhile owns whatever it finds.
            auto turn = co_await st.broker_connect_lock.lock();
            if (!co_await same_session(st, broker)) co_return std::unexpected(ended());
            broker.reset();
            co_await end_session(app, st);
            emit_connection_status(
                app, BrokerConnectionPayload{false, std::nullopt,
                                             fmt::format("Disconnected: the switch to {} could not be completed "
                                                         "or undone",
                                                         account_id)});
            co_return std::unexpected(fmt::format(
                "Switch failed: the platform did not announce account {} and the return to {} failed; the session "
                "was ended",
                account_id, before.value_or("none")));
        }
        co_return std::unexpected(fmt::format("Switch failed: the platform did not announce account {} (still on {})",
                                              account_id, now.value_or("none")));
    }
    pass.release();
    broker.reset();
    BrokerType type;
    {
        auto cfg = co_await st.config.lock();
        type = cfg->broker.broker_type;
    }
    // A switch the snapshot followed has been announced to every window with it.
    if (!shown || before == account_id)
        emit_connection_status(app, BrokerConnectionPayload{true, account_id, connected_status(type)});
    co_await do_refresh(app, st);
    co_return Status{};
}

namespace {

// Ends the session from the streaming loop's thread: the loop sees its session's mark and leaves
// quietly, and the interface hears why instead of the loss of the connection. The switch's hold is
// let go once no broker is left to send to and before the interface hears of the end: an order
// made on that news meets "Not connected", never a switch that is over. A session already ended
// otherwise is left to whoever ended it.
void end_from_stream(CombinedState& st, AppHandle& app, const std::string& status, AccountGate::Pass& hold,
                     SessionMark& session) {
    std::shared_ptr<core::BrokerHandle> released;
    {
        auto broker = st.broker.lock_blocking();
        if (session.user_disconnect.exchange(true)) return;
        *st.broker_connected.lock_blocking() = false;
        released = std::move(*broker);
        broker->reset();
    }
    spdlog::warn("[diag/stream] {}", status);
    hold.release();
    if (released) released->disconnect();
    released.reset();
    diag_emit(app, "connection-status", BrokerConnectionPayload{false, std::nullopt, status}, "stream/account-guard");
}

}  // namespace

namespace {

// The account an event makes current, when it names one other than the snapshot's, and whether
// that account is known to be a paper account.
struct AccountChange {
    std::string id;
    std::optional<bool> paper;
};

std::optional<AccountChange> account_change(const core::BrokerEvent& event, const core::AppState& s) {
    AccountChange c;
    if (const auto* switched = std::get_if<core::ev::AccountSwitched>(&event)) {
        c.id = switched->account_id;
        for (const auto& a : s.accounts)
            if (a.id == c.id) c.paper = a.paper_money;
    } else if (const auto* listed = std::get_if<core::ev::Accounts>(&event); listed && listed->current) {
        c.id = listed->current->id;
        c.paper = listed->current->paper_money;
    } else {
        return std::nullopt;
    }
    if (s.current_account_id() == c.id) return std::nullopt;
    return c;
}

}  // namespace

bool apply_account_change(core::BrokerEvent& event, CombinedState& st, AppHandle& app, SessionMark& session) {
    {
        auto snapshot = st.app_state.lock_blocking();
        if (!*snapshot || !account_change(event, **snapshot)) return false;
    }
    // A switch the broker made itself waits for orders in flight, like one the user asked for.
    const auto gate = st.account_gate.current();
    auto hold = gate->hold();
    gate->drain();
    bool allow_live = false;
    BrokerType type;
    {
        auto cfg = st.config.lock_blocking();
        allow_live = cfg->account.allow_live;
        type = cfg->broker.broker_type;
    }
    std::shared_ptr<core::BrokerHandle> broker = *st.broker.lock_blocking();
    std::optional<std::string> refused;
    std::optional<std::string> moved_to;
    bool changed = false;
    {
        auto snapshot = st.app_state.lock_blocking();
        // An ended session's snapshot may already be the next one's.
        if (!*snapshot || session.user_disconnect) return true;
        core::AppState& s = **snapshot;
        const auto change = account_change(event, s);
        if (change && !allow_live && change->paper != true) {
            refused = change->id;
        } else {
            const auto before = s.current_account_id();
            changed = s.apply(std::move(event));
            const auto now = s.current_account_id();
            if (now && broker) broker->follow_account(*now);
            if (now && now != before) moved_to = now;
        }
    }
    if (refused) {
        end_from_stream(st, app,
                        fmt::format("Disconnected: the broker switched to {}, which is not a paper account (enable "
                                    "Allow Live in Settings)",
                                    *refused),
                        hold, session);
        return true;
    }
    // Snapshot and handle name one account again: orders flow before the windows hear of it, as
    // after a switch the user asked for; one still naming the old account is refused by name.
    hold.release();
    // Every window's account choice follows the account orders now go to, before its orders arrive.
    if (moved_to)
        diag_emit(app, "connection-status", BrokerConnectionPayload{true, *moved_to, connected_status(type)},
                  "stream/account-switch");
    if (changed) {
        std::optional<core::AppState> copy = *st.app_state.lock_blocking();
        if (copy) emit_state_update(app, *copy);
    }
    return true;
}

asio::awaitable<OJson> get_trading_state(CombinedState& st) {
    const bool connected = co_await read(st.broker_connected);
    auto snapshot = co_await read(st.app_state);
    std::optional<std::string> account;
    if (snapshot) account = snapshot->current_account_id();
    co_return OJson{{"account", account ? OJson(*account) : OJson(nullptr)},
                    {"connected", connected},
                    {"state", snapshot ? snapshot->to_json() : OJson(nullptr)}};
}

asio::awaitable<Answer> get_session_orders(AppHandle& app) {
    auto job = on_pool(app, [] { return query_session_orders(); });
    auto orders = co_await std::move(job);
    if (!orders) co_return std::unexpected(task_error(orders.error()));
    if (!*orders) co_return std::unexpected(orders->error());
    OJson out = OJson::array();
    for (const auto& o : **orders) {
        OJson j;
        to_json(j, o);
        try {
            (void)j.dump(-1, ' ', false, OJson::error_handler_t::strict);
        } catch (const std::exception& e) {
            co_return std::unexpected(fmt::format("Serialize error: {}", e.what()));
        }
        out.push_back(std::move(j));
    }
    co_return out;
}

}  // namespace app::trading_cmds
