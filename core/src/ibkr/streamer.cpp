// IbkrStreamer: the position-polling, order-stream and P&L threads of a session.
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"

namespace core::ibkr {

IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl_updates,
                           std::string pnl_account, std::shared_ptr<IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown, Timings timings)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      pnl_account_(std::move(pnl_account)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle, BrokerEventSender& tx,
                          const std::atomic<bool>& shutdown, std::chrono::milliseconds idle) {
    std::unordered_map<int, tws::OpenOrder> open_orders;
    std::unordered_map<int, tws::OrderStatus> order_statuses;
    while (!shutdown.load()) {
        auto next = updates.try_next();
        if (!next) {  // nothing pending, or the stream has ended
            std::this_thread::sleep_for(idle);
            continue;
        }
        std::optional<core::types::Order> changed;
        if (auto* s = std::get_if<tws::OrderStatus>(&*next)) {
            order_statuses[s->order_id] = *s;
            if (auto it = open_orders.find(s->order_id); it != open_orders.end())
                changed = types::order_from_ibkr(it->second, *s);
        } else if (auto* o = std::get_if<tws::OpenOrder>(&*next)) {
            open_orders[o->order_id] = *o;
            auto st = order_statuses.find(o->order_id);
            changed = types::order_from_ibkr(
                *o, st == order_statuses.end() ? std::nullopt : std::optional<tws::OrderStatus>(st->second));
        } else if (std::holds_alternative<tws::Undecodable>(*next)) {
            std::this_thread::sleep_for(idle);  // the client has logged it
            continue;
        }
        if (!changed) continue;  // executions, commissions, notices
        if (!tx.send(ev::Orders{handle.account_id(), {std::move(*changed)}})) return;
    }
}

namespace {

void run_order_stream(BrokerEventSender tx, tws::Subscription<tws::OrderUpdate> updates,
                      std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
                      std::chrono::milliseconds idle) {
    stream_order_updates(updates, *handle, tx, *shutdown, idle);
    std::fputs("[ibkr] order stream thread exited\n", stderr);
}

// The account is the one the subscription was opened for: a switch made before this thread
// first runs must not relabel that account's figures.
void run_pnl_stream(BrokerEventSender tx, tws::Subscription<tws::Pnl> pnl, std::string account,
                    std::shared_ptr<IbkrHandle> handle) {
    for (;;) {
        auto update = pnl.next();
        if (!update) break;
        auto client = handle->client();
        if (!client) break;
        auto summary = fetch_account_summary(**client, account);
        client->reset();
        core::types::AccountMetrics m;
        if (summary) {
            m.available_funds = summary->available_funds;
            m.equity = summary->equity;
            m.initial_margin = summary->initial_margin;
            m.maintenance_margin = summary->maintenance_margin;
            m.net_liquidation = summary->net_liquidation;
            m.cash_without_loan = summary->cash_without_loan;
            m.stock_buying_power = summary->stock_buying_power;
        }
        m.open_pl = update->unrealized;
        m.day_closed_pl = update->realized.value_or(0.0);
        m.day_net_pl = update->daily;
        if (!tx.send(ev::AccountMetrics{account, m})) break;
    }
    pnl = tws::Subscription<tws::Pnl>();
    std::fputs("[ibkr] P&L stream thread exited\n", stderr);
}

void poll_positions(BrokerEventSender tx, tws::Subscription<tws::OrderUpdate> updates, tws::Subscription<tws::Pnl> pnl,
                    std::string pnl_account, std::shared_ptr<IbkrHandle> handle,
                    std::shared_ptr<std::atomic<bool>> shutdown, Timings t) {
    std::thread(run_order_stream, tx, std::move(updates), handle, shutdown, t.order_idle).detach();
    std::thread(run_pnl_stream, tx, std::move(pnl), std::move(pnl_account), handle).detach();
    for (bool stop = false; !stop;) {
        for (int i = 0; i < t.poll_steps; ++i) {
            if (shutdown->load()) {
                stop = true;
                break;
            }
            std::this_thread::sleep_for(t.poll_step);
        }
        if (stop) break;
        auto client = handle->client();
        if (!client) break;
        const std::string account = handle->account_id();
        auto positions = fetch_positions(**client, account);
        client->reset();
        if (!tx.send(ev::Positions{account, std::move(positions)})) break;
    }
    std::fputs("[ibkr] position polling thread exited\n", stderr);
}

}  // namespace

Result<BrokerStream> IbkrStreamer::start_threads() && {
    auto [tx, rx] = rt::event_channel<BrokerEvent>();
    std::jthread polling(poll_positions, std::move(tx), std::move(order_updates_), std::move(pnl_updates_),
                         std::move(pnl_account_), std::move(handle_), std::move(shutdown_), timings_);
    return BrokerStream(std::move(polling), std::move(rx));
}

}  // namespace core::ibkr
