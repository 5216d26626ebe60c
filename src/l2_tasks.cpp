#include "app/l2_tasks.hpp"

#include "app/l2_payloads.hpp"
#include "app/state.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace app::l2_tasks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 100ms;
// The source's state is read this often; this many readings in a row that find it not feeding the
// session make a loss.
constexpr auto kFeedPoll = 250ms;
constexpr int kFeedReadingsToLoss = 4;
// Rows wake the depth task once this many wait, else the tick does: only the tick shows the book, and
// a task woken for every row spent far more on the wake-up than on the row. Well below the channel's
// capacity, so the source rarely has to wait for room while the task comes.
constexpr std::size_t kRowsPerWake = 256;
// Rows taken before a tick that has come due is served: a source that keeps the channel full cannot
// hold the ladder back, and the rows queued when the tick came are in the book it shows.
constexpr std::size_t kRowsPerTurn = 1024;
// Rows applied under one hold of the book; a change of the shutdown value is looked at between.
constexpr std::size_t kRowsPerLock = 64;

// A change of the shutdown value: true (or a sender gone, which would otherwise stay ready
// forever) ends the task; false lets it wait again.
bool stop_requested(Shutdown& shutdown) { return shutdown.get_and_update() || shutdown.closed(); }

enum class End { Shutdown, Closed };

// The common loop of the tick-less tasks: each item goes to `on_item`, which may end the loop
// early by answering false (counted as the channel's end).
template <class T, class OnItem>
asio::awaitable<End> drain(Shutdown& shutdown, rt::AsyncReceiver<T>& rx, OnItem on_item) {
    for (;;) {
        const std::size_t which = co_await rt::select(shutdown, rx);
        if (which == 0) {
            if (stop_requested(shutdown)) co_return End::Shutdown;
            continue;
        }
        auto item = rx.try_receive();
        if (!item) {
            if (item.error() == rt::RecvError::Closed) co_return End::Closed;
            continue;
        }
        auto handled = on_item(std::move(*item));
        if (!co_await std::move(handled)) co_return End::Closed;
    }
}

void emit_all(AppHandle& app, const char* event, const nlohmann::ordered_json& payload) {
    app.emit(event, payload_text(payload));
}

asio::awaitable<void> send_snapshot(AppHandle& app, CombinedState& st) {
    std::size_t n = 0;
    {
        auto depth = co_await st.l2_depth.lock();
        n = static_cast<std::size_t>(*depth);
    }
    DepthUpdatePayload p;
    {
        auto book = co_await st.l2_book.lock();
        p = ladder_of(*book, n);
    }
    depthscope::MetricsSnapshot m;
    {
        auto tracker = co_await st.metrics.lock();
        m = tracker->update(p.bids, p.asks, p.best_bid);
    }
    p.set_metrics(m);
    {
        auto total = co_await st.total_volume.lock();
        p.total_volume = *total;
    }
    {
        auto vwap = co_await st.vwap.lock();
        p.vwap = *vwap;
    }
    app.emit_to("main", "depth-update", payload_text(p.to_json()));
}

}  // namespace

DepthUpdatePayload ladder_of(const depthscope::L2Book& book, std::size_t n) {
    DepthUpdatePayload p;
    p.bids = depthscope::L2Book::aggregate(book.bids, n, true);
    const double b = book.best_bid().value_or(0.0);
    auto asks = depthscope::L2Book::aggregate(book.asks, std::numeric_limits<std::size_t>::max(), false);
    // Levels at or below the best bid are hidden from the ladder; the best ask and spread below
    // still describe the book as it is, crossed or not.
    if (b > 0) std::erase_if(asks, [b](const depthscope::AggregatedLevel& l) { return !(l.price > b); });
    if (asks.size() > n) asks.resize(n);
    p.asks = std::move(asks);
    p.best_bid = book.best_bid();
    p.best_ask = book.best_ask();
    if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
    p.update_count = book.update_count;
    return p;
}

asio::awaitable<void> depth_background(AppPtr app, StatePtr state, rt::AsyncReceiver<depthscope::DepthUpdate> depth,
                                       Shutdown shutdown) {
    CombinedState& st = *state;
    rt::Interval tick(co_await asio::this_coro::executor, kTick);
    bool changed = false;
    std::vector<depthscope::DepthUpdate> rows;
    rows.reserve(kRowsPerLock);
    for (;;) {
        auto rows_waiting = depth.backlog(kRowsPerWake);
        const std::size_t which = co_await rt::select(shutdown, rows_waiting, tick);
        if (which == 0) {
            if (!stop_requested(shutdown)) continue;
            spdlog::info("L2 depth background task shutting down");
            co_return;
        }
        // Queued rows go in first, in order, a few under each hold of the book; a change of the
        // shutdown value still comes before the next few.
        bool ended = false;
        for (std::size_t taken = 0; taken < kRowsPerTurn && !shutdown.ready();) {
            rows.clear();
            const auto got = depth.try_receive_many(rows, kRowsPerLock);
            if (!got) {
                ended = got.error() == rt::RecvError::Closed;
                break;
            }
            auto book = co_await st.l2_book.lock();
            for (auto& r : rows) book->apply(std::move(r));
            changed = true;
            taken += *got;
        }
        if (ended) {
            spdlog::info("L2 depth stream ended");
            {
                auto connected = co_await st.l2_connected.lock();
                *connected = false;
            }
            L2ConnectionStatusPayload status;
            {
                auto active = co_await st.active_symbol.lock();
                status.symbol = *active;
            }
            emit_all(*app, "l2-connection-status", status.to_json());
            co_return;
        }
        if (shutdown.ready() || !tick.try_tick()) continue;
        const bool dirty = st.depth_dirty.exchange(false);
        if (!dirty && !changed) continue;
        auto sending = send_snapshot(*app, st);
        co_await std::move(sending);
        changed = false;
    }
}

asio::awaitable<void> trades_background(AppPtr app, rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                        Shutdown shutdown) {
    rt::Interval tick(co_await asio::this_coro::executor, kTick);
    std::vector<TradeUpdatePayload> batch;
    batch.reserve(64);
    const auto flush = [&] {
        app->emit_to("main", "trades-batch", payload_text(trades_batch_json(batch)));
        batch.clear();
    };
    for (;;) {
        // Prints leave only on the tick or as a full batch, so the task wakes for those alone (the
        // print that fills the batch included) and takes what has queued meanwhile: woken for
        // every print, it cost more than the prints themselves.
        auto fills_batch = trades.backlog(kTradesBatchMax - batch.size());
        const std::size_t which = co_await rt::select(shutdown, fills_batch, tick);
        if (which == 0) {
            if (stop_requested(shutdown)) co_return;
            continue;
        }
        // Queued prints go first, as each would have on its own; a change of the shutdown value
        // still comes before the next.
        while (!shutdown.ready()) {
            auto t = trades.try_receive();
            if (!t) {
                if (t.error() == rt::RecvError::Closed) co_return;
                break;
            }
            batch.push_back(TradeUpdatePayload{std::move(t->time), t->price, static_cast<double>(t->size),
                                               std::move(t->exchange)});
            if (batch.size() >= kTradesBatchMax) flush();
        }
        if (shutdown.ready() || !tick.try_tick()) continue;
        if (!batch.empty()) flush();
    }
}

asio::awaitable<void> rtvolume_background(StatePtr state, rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                          Shutdown shutdown) {
    CombinedState& st = *state;
    auto store = [&st](depthscope::RtVolumeUpdate u) -> asio::awaitable<bool> {
        // Not greater than zero (NaN included): the stored figure stays.
        if (u.total_volume > 0) {
            auto total = co_await st.total_volume.lock();
            *total = u.total_volume;
        }
        if (u.vwap > 0) {
            auto vwap = co_await st.vwap.lock();
            *vwap = u.vwap;
        }
        co_return true;
    };
    auto loop = drain(shutdown, rt_volume, std::move(store));
    co_await std::move(loop);
}

asio::awaitable<void> info_background(AppPtr app, StatePtr state,
                                      rt::AsyncReceiver<depthscope::ContractDetails> details, Shutdown shutdown) {
    CombinedState& st = *state;
    AppHandle& out = *app;
    auto keep = [&st, &out](depthscope::ContractDetails d) -> asio::awaitable<bool> {
        if (!d) co_return false;
        CompanyInfoData info{std::get<0>(*d), std::get<1>(*d), std::get<2>(*d)};
        {
            auto stored = co_await st.company_info.lock();
            *stored = info;
        }
        emit_all(out, "company-info", company_info_json(info));
        co_return true;
    };
    auto loop = drain(shutdown, details, std::move(keep));
    co_await std::move(loop);
}

asio::awaitable<void> status_background(AppPtr app, rt::AsyncReceiver<std::string> status, Shutdown shutdown) {
    AppHandle& out = *app;
    auto pass = [&out](std::string text) -> asio::awaitable<bool> {
        emit_all(out, "depth-status", depth_status_json(text));
        co_return true;
    };
    auto loop = drain(shutdown, status, std::move(pass));
    co_await std::move(loop);
}

asio::awaitable<void> feed_background(AppPtr app, std::string symbol, FeedProbe fed, Shutdown shutdown) {
    rt::Interval tick(co_await asio::this_coro::executor, kFeedPoll);
    bool live = true;
    int misses = 0;
    for (;;) {
        if (co_await rt::select(shutdown, tick) == 0) {
            if (stop_requested(shutdown)) co_return;
            continue;
        }
        tick.try_tick();
        if (fed()) {
            misses = 0;
            if (live) continue;
            live = true;
        } else {
            if (!live || ++misses < kFeedReadingsToLoss) continue;
            live = false;
        }
        emit_all(*app, "l2-feed-status", L2FeedStatusPayload{symbol, live}.to_json());
    }
}

asio::awaitable<void> luld_background(AppPtr app, StatePtr state, std::string symbol,
                                      rt::AsyncReceiver<depthscope::LuldUpdate> luld, Shutdown shutdown) {
    CombinedState& st = *state;
    AppHandle& out = *app;
    bool enabled = false;
    {
        auto cfg = co_await st.config.lock();
        enabled = cfg->l2.luld_enabled;
    }
    if (enabled) {
        {
            auto connected = co_await st.luld_connected.lock();
            *connected = true;
        }
        emit_all(out, "luld-connection-status", LuldConnectionStatusPayload{true}.to_json());
    }
    auto forward = [&out, &symbol](depthscope::LuldUpdate u) -> asio::awaitable<bool> {
        emit_all(out, "luld-update", LuldUpdatePayload{symbol, u.limit_up, u.limit_down, std::nullopt}.to_json());
        co_return true;
    };
    auto loop = drain(shutdown, luld, std::move(forward));
    co_await std::move(loop);
    {
        auto connected = co_await st.luld_connected.lock();
        *connected = false;
    }
    emit_all(out, "luld-connection-status", LuldConnectionStatusPayload{false}.to_json());
}

}  // namespace app::l2_tasks
