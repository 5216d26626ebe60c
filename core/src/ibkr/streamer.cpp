// IbkrStreamer: the position-polling, order-stream and P&L threads of a session.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <thread>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"
#include "logtext/logtext.hpp"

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

namespace {

void apply_update(OrderBook& book, const tws::OrderUpdate& u) {
    if (auto* s = std::get_if<tws::OrderStatus>(&u)) {
        (void)book.add(*s);
    } else if (auto* o = std::get_if<tws::OpenOrder>(&u)) {
        (void)book.add(*o);
    } else if (auto* n = std::get_if<tws::Notice>(&u)) {
        const auto outcome = book.notice(*n);
        if (outcome.rejected && outcome.changed)
            logtext::stderr_line(fmt::format("[ibkr] order {} rejected: {}", n->id, n->text()));
        else if (outcome.ours && !outcome.rejected)
            logtext::stderr_line(fmt::format("[ibkr] order {}: {}", n->id, n->text()));  // the order goes on
    } else if (auto* x = std::get_if<tws::ExecutionData>(&u); x && x->req_id == -1) {
        // TWS may report a fill with no order status after it: the fill is news of its own.
        (void)book.add(*x);
    }
    // commissions change no order
}

}  // namespace

// The messages taken in one turn at most: the open-order list TWS sends again on a refresh goes
// out as one list, and the first of a long run is not held back by the rest.
constexpr int kMaxBatch = 4096;

void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle, BrokerEventSender& tx,
                          const std::atomic<bool>& shutdown, std::chrono::milliseconds idle, std::string listed_for,
                          std::chrono::milliseconds settle) {
    auto& orders = handle.orders();
    bool id_shared = false;
    if (listed_for.empty()) listed_for = handle.account_id();
    // Set when the last list did not reach the snapshot: the next one goes out whole.
    bool whole_due = false;
    for (bool closed = false; !closed && !shutdown.load();) {
        const std::string account = handle.account_id();
        bool took = false;
        // Everything already waiting is taken before anything is sent: each message of a list TWS
        // sends again would otherwise send a list of its own.
        std::unique_lock lk(orders.mu);
        for (int n = 0; n < kMaxBatch; ++n) {
            auto next = updates.try_next();
            if (!next) {
                closed = next.error() == rt::RecvError::Closed;
                break;
            }
            took = true;
            if (std::holds_alternative<tws::Undecodable>(*next)) continue;  // the client has logged it
            apply_update(orders.book, *next);
        }
        // The client ends the stream when TWS closes or resets the connection. What came before
        // the end still goes out, with every order whose placing the end cut short.
        if (closed) orders.placed.wait_for(lk, settle, [&] { return orders.placing == 0; });
        // After a switch the new account's list goes out whole, changed or not, and so does the
        // list a refresh read.
        const bool whole = account != listed_for || whole_due || std::exchange(orders.list_due, false);
        auto changed = orders.book.take_changed(id_shared);
        if (!whole && changed.empty()) {
            lk.unlock();
            if (!took && !closed) std::this_thread::sleep_for(idle);
            continue;
        }
        // A change goes out as the changed orders alone; the snapshot finds each by its order id,
        // so orders sharing one (placed outside this session) go out with the whole list.
        ev::Orders event{account, {}};
        if (whole || id_shared) {
            event.orders = orders_of(orders.book.list(), account);
        } else {
            event.orders = orders_of(std::move(changed), account);
            event.changes_only = true;
            if (event.orders.empty()) continue;  // another account's orders
        }
        lk.unlock();
        // A list read for an account that is no longer current is not sent; the next turn sends
        // the current account's.
        const auto delivery = handle.send_for(account, std::move(event), tx);
        if (delivery == IbkrHandle::Delivery::Closed) return;
        listed_for = account;
        whole_due = delivery != IbkrHandle::Delivery::Sent;
    }
}

namespace {

// False once the client slot is emptied or TWS has ended the connection.
bool session_open(const IbkrHandle& handle) {
    auto client = handle.client();
    return client && (*client)->is_connected();
}

// The last of the three threads to end takes the handle's sender with it, so the channel closes.
class ThreadCount {
public:
    ThreadCount(std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<int>> live)
        : handle_(std::move(handle)), live_(std::move(live)) {}
    ThreadCount(ThreadCount&&) noexcept = default;
    ThreadCount& operator=(ThreadCount&&) = delete;
    ~ThreadCount() {
        if (live_ && live_->fetch_sub(1) == 1) handle_->detach_events();
    }

private:
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<int>> live_;
};

void run_order_stream(BrokerEventSender tx, tws::Subscription<tws::OrderUpdate> updates,
                      std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
                      std::chrono::milliseconds idle, std::chrono::milliseconds settle, std::string listed_for,
                      [[maybe_unused]] ThreadCount count) {
    stream_order_updates(updates, *handle, tx, *shutdown, idle, std::move(listed_for), settle);
    std::fputs("[ibkr] order stream thread exited\n", stderr);
}

core::types::AccountMetrics pnl_metrics(const std::optional<core::types::AccountMetrics>& summary,
                                        const tws::Pnl& update) {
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
    m.open_pl = update.unrealized;
    m.day_closed_pl = update.realized.value_or(0.0);
    m.day_net_pl = update.daily;
    return m;
}

// The P&L subscription is for one account: after a switch it is closed and one for the new account
// opened, and the new account's summary goes out at once, as the connect shows it.
void run_pnl_stream(BrokerEventSender tx, tws::Subscription<tws::Pnl> pnl, std::string account,
                    std::shared_ptr<IbkrHandle> handle, std::chrono::milliseconds wake,
                    [[maybe_unused]] ThreadCount count) {
    for (;;) {
        if (const std::string now = handle->account_id(); now != account) {
            auto client = handle->client();
            if (!client) break;
            auto moved = (*client)->pnl(now, "");
            if (!moved) {
                logtext::stderr_line(
                    fmt::format("[ibkr] failed to move the P&L stream to {}: {}", now, moved.error().text()));
                break;
            }
            pnl = std::move(*moved);  // releasing the old subscription cancels it at TWS
            account = now;
            auto summary = fetch_account_summary(**client, account);
            client->reset();
            if (summary &&
                handle->send_for(account, ev::AccountMetrics{account, *summary}, tx) == IbkrHandle::Delivery::Closed)
                break;
            continue;
        }
        auto update = pnl.next_for(wake);
        if (!update) {
            if (update.error() == rt::RecvError::Timeout) continue;
            break;
        }
        auto client = handle->client();
        if (!client) break;
        auto summary = fetch_account_summary(**client, account);
        client->reset();
        // An update for the account left behind by a switch is not sent.
        if (handle->send_for(account, ev::AccountMetrics{account, pnl_metrics(summary, *update)}, tx) ==
            IbkrHandle::Delivery::Closed)
            break;
    }
    pnl = tws::Subscription<tws::Pnl>();
    std::fputs("[ibkr] P&L stream thread exited\n", stderr);
}

void poll_positions(BrokerEventSender tx, tws::Subscription<tws::OrderUpdate> updates, tws::Subscription<tws::Pnl> pnl,
                    std::string connect_account, std::shared_ptr<IbkrHandle> handle,
                    std::shared_ptr<std::atomic<bool>> shutdown, Timings t) {
    auto live = std::make_shared<std::atomic<int>>(3);
    ThreadCount count{handle, live};
    std::thread(run_order_stream, tx, std::move(updates), handle, shutdown, t.order_idle, t.tws.request_timeout,
                connect_account, ThreadCount{handle, live})
        .detach();
    std::thread(run_pnl_stream, tx, std::move(pnl), connect_account, handle, t.poll_step, ThreadCount{handle, live})
        .detach();
    std::string polled_for = connect_account;
    for (bool stop = false; !stop;) {
        for (int i = 0; i < t.poll_steps; ++i) {
            if (shutdown->load() || !session_open(*handle)) {
                stop = true;
                break;
            }
            if (handle->account_id() != polled_for) break;  // a switch: the new account's positions now
            std::this_thread::sleep_for(t.poll_step);
        }
        if (stop) break;
        auto client = handle->client();
        if (!client) break;
        const std::string account = handle->account_id();
        auto positions = fetch_positions(**client, account);
        // A read cut short by the connection's end is not the account's positions.
        const bool open = (*client)->is_connected();
        client->reset();
        if (!open) break;
        if (handle->send_for(account, ev::Positions{account, std::move(positions)}, tx) == IbkrHandle::Delivery::Closed)
            break;
        polled_for = account;
    }
    std::fputs("[ibkr] position polling thread exited\n", stderr);
}

}  // namespace

Result<BrokerStream> IbkrStreamer::start_threads() && {
    auto [tx, rx] = rt::event_channel<BrokerEvent>(kBrokerEventCapacity);
    handle_->attach_events(tx, pnl_account_);
    std::jthread polling(poll_positions, std::move(tx), std::move(order_updates_), std::move(pnl_updates_),
                         std::move(pnl_account_), std::move(handle_), std::move(shutdown_), timings_);
    return BrokerStream(std::move(polling), std::move(rx));
}

}  // namespace core::ibkr
