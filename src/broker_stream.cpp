#include "app/l2_payloads.hpp"
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "app/trading_events.hpp"
#include "core/debug_fmt.hpp"

#include <malloc.h>

#include <date/tz.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <type_traits>

namespace app {

namespace {

using OJson = nlohmann::ordered_json;

// How long a user's disconnect waits for the connector's threads to close the channel.
constexpr std::chrono::milliseconds kDisconnectGrace{2000};

template <class T>
T read(rt::AsyncMutex<T>& field) {
    auto guard = field.lock_blocking();
    return *guard;
}

bool is_active(CombinedState& st, const std::string& symbol) {
    auto active = read(st.active_symbol);
    return active && *active == symbol;
}

std::vector<depthscope::AggregatedLevel> as_levels(const std::vector<core::ev::DepthLevel>& side) {
    std::vector<depthscope::AggregatedLevel> out;
    out.reserve(side.size());
    for (const auto& l : side) {
        depthscope::AggregatedLevel a{l.price, l.size, {}};
        a.exchanges.reserve(l.exchanges.size());
        for (const auto& e : l.exchanges) a.exchanges.emplace_back(e.exchange, e.size);
        out.push_back(std::move(a));
    }
    return out;
}

void emit_depth(const core::ev::Depth& d, CombinedState& st, AppHandle& app) {
    DepthUpdatePayload p;
    if (!d.bids.empty()) p.best_bid = d.bids.front().price;
    if (!d.asks.empty()) p.best_ask = d.asks.front().price;
    p.bids = as_levels(d.bids);
    p.asks = as_levels(d.asks);
    depthscope::MetricsSnapshot m;
    {
        auto tracker = st.metrics.lock_blocking();
        m = tracker->update(p.bids, p.asks, p.best_bid);
    }
    if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
    p.update_count = 0;
    p.set_metrics(m);
    p.total_volume = read(st.total_volume);
    p.vwap = read(st.vwap);
    app.emit_to("main", "depth-update", payload_text(p.to_json()));
}

void emit_trade(const core::ev::TimeAndSale& t, CombinedState& st, AppHandle& app) {
    {
        auto notional = st.vwap_notional.lock_blocking();
        auto volume = st.vwap_volume.lock_blocking();
        *notional += t.price * t.size;
        *volume += t.size;
        if (*volume > 0) {
            auto vwap = st.vwap.lock_blocking();
            *vwap = *notional / *volume;
        }
    }
    TradeUpdatePayload p{trading_cmds::new_york_time_text(t.time), t.price, t.size, t.exchange};
    app.emit_to("main", "trade-update", payload_text(p.to_json()));
}

// Whether the event may have changed what the page shows (an account change shows itself). Each
// change of shared state is made under its lock only while the loop's session is not ended: the
// next session's snapshot, logger and handle are published only once the one before is marked.
bool handle_event(core::BrokerEvent event, CombinedState& st, AppHandle& app, SessionMark& session) {
    if (trading_cmds::apply_account_change(event, st, app, session)) return false;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, core::ev::Orders>) {
                auto logger = st.order_logger.lock_blocking();
                if (*logger && !session.user_disconnect) (*logger)->log_orders(e.account_id, e.orders);
            } else if constexpr (std::is_same_v<E, core::ev::ShortLocateUpdate>) {
                spdlog::info("[stream] ShortLocateUpdate: id={} symbol={} status={}", e.request.id, e.request.symbol,
                             core::types::member_name(e.request.status));
                diag_emit(app, "short-locate-update", e.request, "stream/locate-update");
            } else if constexpr (std::is_same_v<E, core::ev::ShortLocateDestinations>) {
                spdlog::info("[stream] ShortLocateDestinations: {}", core::dbg::format(e.destinations));
                diag_emit(app, "short-locate-destinations", e.destinations, "stream/locate-destinations");
            } else if constexpr (std::is_same_v<E, core::ev::PriceUpdate> || std::is_same_v<E, core::ev::Depth> ||
                                 std::is_same_v<E, core::ev::TimeAndSale>) {
                trading_cmds::forward_market_data(event, st, app);
            }
        },
        event);

    const auto* orders = std::get_if<core::ev::Orders>(&event);
    const bool order_list = orders != nullptr, whole = orders && !orders->changes_only;
    auto snapshot = st.app_state.lock_blocking();
    if (!*snapshot || session.user_disconnect) return false;
    const bool changed = (*snapshot)->apply(std::move(event));
    // Closes under way learn their fate from the platform's orders.
    if (order_list && changed) st.closes.observe(**snapshot, whole);
    return changed;
}

// The whole snapshot as it is now, written under its lock instead of copied first.
void emit_current_state(CombinedState& st, AppHandle& app, const SessionMark& session) {
    std::optional<std::string> text;
    {
        auto snapshot = st.app_state.lock_blocking();
        if (*snapshot && !session.user_disconnect) text = state_update_text(**snapshot);
    }
    if (text) app.emit_to("main", "state-update", std::move(*text));
}

// The page is sent the whole snapshot at most once a display frame: changes in between are
// gathered into the next one, and the newest state always goes out.
constexpr std::chrono::milliseconds kStateFrame{16};

class StateEmission {
public:
    using Clock = std::chrono::steady_clock;

    void changed(Clock::time_point now) {
        if (!due_) due_ = std::max(now, last_ + kStateFrame);
    }
    // How long a wait for events may last before the pending state is due.
    std::chrono::milliseconds wait(std::chrono::milliseconds longest, Clock::time_point now) const {
        if (!due_) return longest;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - now);
        return std::clamp(left, std::chrono::milliseconds(0), longest);
    }
    explicit StateEmission(const SessionMark& session) : session_(session) {}

    void send_if_due(CombinedState& st, AppHandle& app, Clock::time_point now) {
        if (due_ && now >= *due_) send(st, app);
    }
    void send_pending(CombinedState& st, AppHandle& app) {
        if (due_) send(st, app);
    }
    // Once the states of a burst are out and a while has passed quietly, the memory they took goes
    // back to the system: the allocator keeps freed blocks (big texts, trees of small nodes, in
    // one arena per thread) for reuse, so without this the process stays at its peak when idle.
    void release_if_quiet(Clock::time_point now) {
        if (!sent_since_release_ || due_ || now - last_ < kQuietRelease) return;
        sent_since_release_ = false;
        ::malloc_trim(0);
    }

private:
    void send(CombinedState& st, AppHandle& app) {
        due_.reset();
        try {
            emit_current_state(st, app, session_);
        } catch (const std::exception& e) {
            spdlog::warn("[diag/stream] state not sent: {}", e.what());
        }
        last_ = Clock::now();
        sent_since_release_ = true;
    }

    static constexpr std::chrono::seconds kQuietRelease{1};
    const SessionMark& session_;
    std::optional<Clock::time_point> due_;
    Clock::time_point last_{};
    bool sent_since_release_ = false;
};

}  // namespace

namespace trading_cmds {

std::string new_york_time_text(std::int64_t epoch_ms) {
    // Beyond the years 0001 to 9999 the calendar arithmetic would overflow.
    constexpr std::int64_t kLimit = 253'402'300'799'999;
    if (epoch_ms < -62'135'596'800'000 || epoch_ms > kLimit) return {};
    try {
        const std::int64_t secs = epoch_ms / 1000;  // truncating, as the remainder below
        const std::int64_t rest = epoch_ms % 1000;
        const auto instant = date::sys_seconds(std::chrono::seconds(secs)) + std::chrono::milliseconds(rest);
        const auto local = date::make_zoned("America/New_York", instant).get_local_time();
        const auto day = date::floor<date::days>(local);
        const date::hh_mm_ss<std::chrono::milliseconds> tod(
            std::chrono::duration_cast<std::chrono::milliseconds>(local - day));
        return fmt::format("{:02}:{:02}:{:02}.{:03}", tod.hours().count(), tod.minutes().count(),
                           tod.seconds().count(), tod.subseconds().count());
    } catch (const std::exception&) {
        return {};
    }
}

void forward_market_data(const core::BrokerEvent& event, CombinedState& st, AppHandle& app) {
    if (const auto* p = std::get_if<core::ev::PriceUpdate>(&event)) {
        if (!p->quote.volume || !is_active(st, p->quote.symbol)) return;
        auto total = st.total_volume.lock_blocking();
        *total = static_cast<double>(*p->quote.volume);
    } else if (const auto* d = std::get_if<core::ev::Depth>(&event)) {
        if (is_active(st, d->symbol)) emit_depth(*d, st, app);
    } else if (const auto* t = std::get_if<core::ev::TimeAndSale>(&event)) {
        if (is_active(st, t->symbol)) emit_trade(*t, st, app);
    }
}

void end_session_at_exit(CombinedState& st) {
    (*st.session_mark.lock_blocking())->user_disconnect = true;
    std::shared_ptr<core::BrokerHandle> handle = *st.broker.lock_blocking();
    if (handle) handle->disconnect();
}

void stream_broker_events(std::shared_ptr<CombinedState> state, std::shared_ptr<AppHandle> app,
                          std::unique_ptr<core::BrokerStreamer> streamer, StreamOptions options,
                          std::shared_ptr<SessionMark> own) {
    CombinedState& st = *state;
    const std::shared_ptr<SessionMark> mark = own ? std::move(own) : *st.session_mark.lock_blocking();
    SessionMark& session = *mark;
    const auto ended = [&] { return session.user_disconnect.load(); };
    spdlog::info("[diag/stream] streamer thread starting");
    std::uint64_t iter = 0, timeouts = 0;
    auto heartbeat = std::chrono::steady_clock::now();

    auto started = core::BrokerStreamer::start(std::move(streamer));
    std::optional<core::BrokerStream> stream;
    if (started) stream.emplace(std::move(*started));
    // The wait is cut into slices so a disconnect or the end of the program is seen at once; a
    // time-out is still a whole receive time-out of silence.
    const auto slice = std::min<std::chrono::milliseconds>(options.recv_timeout, std::chrono::milliseconds(200));
    std::chrono::milliseconds silent{0};
    StateEmission emission(session);
    while (stream) {
        const auto wait = emission.wait(slice, std::chrono::steady_clock::now());
        auto next = stream->events.recv_for(wait);
        if (!next && next.error() == rt::RecvError::Timeout) {
            silent += wait;
            // A disconnect resets what the page shows: a state gathered before it is not sent.
            if (!ended()) emission.send_if_due(st, *app, std::chrono::steady_clock::now());
            emission.release_if_quiet(std::chrono::steady_clock::now());
            if (silent < options.recv_timeout) {
                if (ended()) {
                    // A connector whose threads end on the disconnect closes the channel soon after;
                    // that end is recorded as the whole receive would have seen it, within its time-out.
                    const auto left = std::min(options.recv_timeout - silent, kDisconnectGrace);
                    // An event in that time is dropped, and the loop leaves quietly, as on any
                    // event after a disconnect.
                    auto last = stream->events.recv_for(left);
                    if (!last && last.error() == rt::RecvError::Closed)
                        spdlog::warn("[diag/stream] channel disconnected \u2014 server closed connection iter={} "
                                     "timeouts={}",
                                     iter, timeouts);
                    break;
                }
                continue;
            }
            silent = std::chrono::milliseconds(0);
            ++timeouts;
            if (timeouts == 1 || timeouts % 12 == 0)
                spdlog::info("[diag/stream] recv_timeout (no broker events for >=5s) iter={} timeouts={}", iter,
                             timeouts);
            if (ended()) break;
            continue;
        }
        if (!next) {
            spdlog::warn("[diag/stream] channel disconnected \u2014 server closed connection iter={} timeouts={}", iter,
                         timeouts);
            if (!ended()) emission.send_pending(st, *app);
            break;
        }
        silent = std::chrono::milliseconds(0);
        ++iter;
        const auto now = std::chrono::steady_clock::now();
        if (now - heartbeat >= std::chrono::seconds(30)) {
            spdlog::info("[diag/stream] heartbeat iter={} timeouts={}", iter, timeouts);
            heartbeat = now;
        }
        if (ended()) break;
        try {
            if (handle_event(std::move(*next), st, *app, session)) emission.changed(std::chrono::steady_clock::now());
            emission.send_if_due(st, *app, std::chrono::steady_clock::now());
        } catch (const std::exception& e) {
            // One event that could not be handled never ends the session.
            spdlog::warn("[diag/stream] event not handled: {}", e.what());
        }
    }

    // The receiver goes first, so the connector's next send fails and its thread ends; the join
    // (dropping the stream) comes last, after the interface has been told.
    if (stream) core::BrokerEventReceiver gone = std::move(stream->events);
    spdlog::info("[diag/stream] streamer thread exiting iter={} timeouts={}", iter, timeouts);
    // The session's end is this loop's to report only while nothing else has ended it: that is
    // seen, and the handle taken, in one hold of the broker's lock, which the next session is
    // published under only after this one was ended.
    std::shared_ptr<core::BrokerHandle> released;
    bool unexpected = false;
    {
        auto broker = st.broker.lock_blocking();
        if (!session.user_disconnect) {
            unexpected = true;
            released = std::move(*broker);
            broker->reset();
            *st.broker_connected.lock_blocking() = false;
        }
    }
    if (unexpected) {
        spdlog::warn("[diag/stream] unexpected broker disconnect \u2014 notifying frontend");
        if (auto feed = read(st.broker_feed))
            app->emit("l2-feed-status", payload_text(L2FeedStatusPayload{feed->symbol, false}.to_json()));
        released.reset();
        const bool reconnect = st.config.lock_blocking()->ui.auto_reconnect;
        const std::string status(reconnect ? kStatusReconnecting : kStatusServerClosed);
        diag_emit(*app, "connection-status", BrokerConnectionPayload{false, std::nullopt, status},
                  "stream/unexpected-disconnect");
        if (reconnect) emit_auto_reconnect(*app);
    }
    stream.reset();
}

}  // namespace trading_cmds
}  // namespace app
