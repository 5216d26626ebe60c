// IbkrHandle: the broker operations over the session's TWS API client.
#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <cstdio>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"
#include "logtext/logtext.hpp"
#include "tws/wire.hpp"

namespace core::ibkr {

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
                       std::string account_id, bool allow_live, std::shared_ptr<SessionOrders> orders)
    : shutdown_(std::move(shutdown)),
      client_slot_(std::move(client)),
      account_id_(std::move(account_id)),
      allow_live_(allow_live),
      orders_(orders ? std::move(orders) : std::make_shared<SessionOrders>()) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lk(client_mu_);
    if (!client_slot_) return std::unexpected(Error::broker("IBKR client disconnected"));
    return client_slot_;
}

std::string IbkrHandle::account_id() const {
    std::shared_lock lk(account_mu_);
    return account_id_;
}

void IbkrHandle::attach_events(BrokerEventSender tx, const std::string& connect_account) {
    std::unique_lock lk(account_mu_);
    if (account_id_ != connect_account) tx.send(ev::AccountSwitched{account_id_});
    events_ = std::move(tx);
}

void IbkrHandle::detach_events() {
    std::optional<BrokerEventSender> gone;
    std::unique_lock lk(account_mu_);
    gone.swap(events_);
}

IbkrHandle::Delivery IbkrHandle::send_for(const std::string& account, BrokerEvent event, BrokerEventSender& tx) const {
    std::shared_lock lk(account_mu_);
    if (account_id_ != account) return Delivery::Stale;
    return tx.send(std::move(event)) ? Delivery::Sent : Delivery::Closed;
}

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> price,
                                            std::optional<double>, const std::string& tif,
                                            const std::optional<std::string>&, const std::optional<std::string>&) {
    // A side that is neither would otherwise go out as a sell.
    if (side != "BUY" && side != "SELL")
        return std::unexpected(Error::broker(fmt::format("Invalid order side: {} (expected BUY or SELL)", side)));
    tws::Order order;
    order.action = side;
    order.total_quantity = quantity;
    if (order_type == "MARKET") {
        order.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!price) return std::unexpected(Error::broker("Limit price required for LIMIT orders"));
        order.order_type = "LMT";
        order.limit_price = price;
    } else {
        return std::unexpected(Error::broker(fmt::format("Unsupported order type: {}", order_type)));
    }
    // Any other time in force would need fields this order does not carry (GTD its date); it is
    // refused rather than sent as another.
    if (tif != "DAY" && tif != "GTC" && tif != "IOC")
        return std::unexpected(Error::broker(
            fmt::format("Time in force {} is not available with Interactive Brokers (use DAY, GTC or IOC)", tif)));
    order.tif = tif;
    order.account = account_id();
    auto c = client();
    if (!c) return std::unexpected(c.error());
    const int id = (*c)->next_order_id();
    tws::OpenOrder sent;
    sent.order_id = id;
    sent.client_id = (*c)->client_id();
    sent.contract = tws::stock_contract(symbol);
    sent.order = order;
    sent.status = "PendingSubmit";
    {
        // Known before it goes out: TWS may refuse it before the call returns.
        std::lock_guard lk(orders_->mu);
        orders_->book.placed(sent);
        ++orders_->placing;
    }
    // However the wait ends (an exception included), the order stream's last events wait no longer
    // for this order; one whose answer was lost is in the book by then.
    struct Settled {
        SessionOrders& orders;
        int id;
        bool lost = false;
        ~Settled() {
            {
                std::lock_guard lk(orders.mu);
                if (lost) (void)orders.book.answer_lost(id);
                --orders.placing;
            }
            orders.placed.notify_all();
        }
    } settled{*orders_, id};
    // A notice that leaves the order going on (a warning, an order message) is no answer: the wait
    // goes on for TWS's record or refusal.
    const auto goes_on = [](const tws::Notice& n) { return types::notice_kind(n.code) == types::NoticeKind::Info; };
    // From the moment its bytes have left, the order shows and is logged, whatever TWS says first.
    const auto left = [&] {
        std::lock_guard lk(orders_->mu);
        (void)orders_->book.sent(id);
    };
    const auto r = (*c)->place_order_and_wait(id, sent.contract, order, goes_on, left);
    if (r) {
        using Kind = tws::Client::PlaceAnswer::Kind;
        if (r->kind == Kind::Record) {
            // TWS's first word may already be its end (a cancel sent before TWS confirmed the order).
            const auto state = types::normalize_order_status(r->status);
            if (state == "CANCELLED") return fmt::format("Order {} submitted, then cancelled", id);
            if (state == "REJECTED")
                return std::unexpected(
                    Error::broker(fmt::format("Order {} rejected: TWS reports it {}", id, r->status)));
            return fmt::format("Order {} submitted", id);
        }
        if (r->kind == Kind::Refused)
            return std::unexpected(Error::broker(fmt::format("Order {} rejected: {}", id, r->notice->text())));
        // TWS may hold an order for long (its order-precaution dialog) and still place it.
        const auto limit = std::chrono::duration<double>((*c)->options().request_timeout).count();
        logtext::stderr_line(fmt::format("[ibkr] order {}: sent, no answer from TWS within {:g} s", id, limit));
        // Worded as a lost answer: its fate is as unknown, and callers keep such an order in view.
        return std::unexpected(Error::broker(fmt::format(
            "Order {} sent, but its answer was lost (TWS has not confirmed it within {:g} s{}): it may be working. "
            "It shows in Orders as PENDING until TWS reports it; check there before sending it again.",
            id, limit, r->notice ? "; " + r->notice->text() : std::string())));
    }
    if (r.error().kind() != tws::Error::Kind::AnswerLost)
        return std::unexpected(Error::broker(fmt::format("Failed to place order: {}", r.error().text())));
    settled.lost = true;
    logtext::stderr_line(fmt::format("[ibkr] order {}: sent, then {}", id, r.error().text()));
    return std::unexpected(Error::broker(fmt::format(
        "Order {} sent, but its answer was lost ({}): it may be working. It shows in Orders once TWS reports it; "
        "check there before sending it again.",
        id, r.error().text())));
}

namespace {

// Why this session may not cancel order `id`, and where it can be cancelled.
std::string not_ours(int id, std::optional<int> placed_under) {
    if (!placed_under)
        return fmt::format("Order {} is not among the orders TWS has reported to this session", id);
    if (*placed_under == 0)
        return fmt::format(
            "Order {} was placed in TWS itself: TWS takes its cancel only there or from API client id 0; cancel it "
            "in TWS",
            id);
    if (connected_before(*placed_under))
        return fmt::format(
            "Order {} was placed under client id {} before the reconnect: TWS takes its cancel only from that "
            "client; cancel it in TWS",
            id, *placed_under);
    return fmt::format(
        "Order {} was placed by another API client (client id {}): TWS takes its cancel only from that client; "
        "cancel it there or in TWS",
        id, *placed_under);
}

}  // namespace

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_chain_id) {
    // An optional sign, then digits only, within 32 bits.
    const std::string& t = order_chain_id;
    const std::size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    std::int32_t id = 0;
    const char* from = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
    const bool ok = digits < t.size() && t.find_first_not_of("0123456789", digits) == std::string::npos &&
                    std::from_chars(from, t.data() + t.size(), id).ec == std::errc{};
    if (!ok) return std::unexpected(Error::broker(fmt::format("Invalid order ID: {}", order_chain_id)));
    auto c = client();
    if (!c) return std::unexpected(c.error());
    // TWS takes a cancel only from the client id that placed the order, and takes the id as that
    // client's own order of that id, whichever order was meant.
    OrderBook::Canceller who;
    {
        std::lock_guard lk(orders_->mu);
        who = orders_->book.canceller(id);
    }
    if (!who.ours) return std::unexpected(Error::broker(not_ours(id, who.placed_under)));
    // The wait ends on TWS's confirmation, on its refusal (already filled, another client's or
    // a manual order), on the connection's end, or at the request time limit.
    if (auto r = (*c)->cancel_order(id); !r)
        return std::unexpected(Error::broker(fmt::format("Failed to cancel order: {}", r.error().text())));
    return fmt::format("Order {} cancelled", id);
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
    return std::unexpected(Error::broker(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<core::types::SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    auto hits = (*c)->matching_symbols(text);
    if (!hits) return std::unexpected(Error::broker(fmt::format("Symbol search failed: {}", hits.error().text())));
    std::vector<core::types::SymbolSuggest> out;
    for (const auto& d : *hits) {
        core::types::SymbolSuggest s;
        s.id = std::to_string(d.contract.con_id);
        s.symbol = d.contract.symbol;
        if (!d.contract.description.empty()) s.description = d.contract.description;
        s.instrument_type = types::sec_type_name(d.contract.sec_type);
        // The answer names only the primary exchange, never the routing one.
        if (!d.contract.primary_exchange.empty()) s.exchange = d.contract.primary_exchange;
        out.push_back(std::move(s));
    }
    return out;
}

Result<core::types::Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    auto details = (*c)->contract_details(tws::stock_contract(symbol));
    if (!details)
        return std::unexpected(Error::broker(fmt::format("Contract details failed: {}", details.error().text())));
    if (details->empty()) return std::unexpected(Error::broker(fmt::format("No contract found for {}", symbol)));
    const auto& d = details->front();
    core::types::Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    i.description = d.contract.description.empty() ? d.long_name : d.contract.description;
    i.instrument_type = types::sec_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    if (d.min_tick > 0) i.price_increment = d.min_tick;
    if (auto m = tws::wire::parse_f64(d.contract.multiplier); m && !std::isnan(*m)) i.multiplier = *m;
    std::string hours;
    std::size_t start = 0;
    const std::string& th = d.trading_hours;
    while (start < th.size()) {
        auto end = th.find(';', start);
        if (end == std::string::npos) end = th.size();
        if (end > start) hours += (hours.empty() ? "" : "; ") + th.substr(start, end - start);
        start = end + 1;
    }
    if (!hours.empty()) i.trading_hours = hours;
    return i;
}

Status IbkrHandle::switch_account(const std::string& account_id) {
    // Orders for an account TWS does not manage would be refused there, while the snapshot, which
    // lists only managed accounts, could never show it.
    auto c = client();
    if (!c) return std::unexpected(c.error());
    const auto managed = (*c)->managed_accounts();
    if (std::ranges::find(managed, account_id) == managed.end())
        return std::unexpected(Error::broker(fmt::format("Account {} is not among the accounts TWS manages ({})",
                                                         account_id, fmt::join(managed, ", "))));
    // The guard that the connect applies holds for every later switch as well, with the setting
    // as it stands now.
    auto acct = types::account_from_ibkr(account_id);
    if (!allow_live_.load() && acct.paper_money != true)
        return std::unexpected(Error::live_account_guard(account_id, acct.paper_money));
    std::unique_lock lk(account_mu_);
    account_id_ = account_id;
    // The snapshot follows through the stream, as with a platform's own switch message.
    if (events_) events_->send(ev::AccountSwitched{account_id});
    return {};
}

Result<std::vector<core::types::Position>> IbkrHandle::get_positions() {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    return fetch_positions(**c, account_id());
}

Result<std::vector<core::types::Order>> IbkrHandle::get_orders() {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    const std::string account = account_id();
    const auto items = read_open_orders(**c);
    std::lock_guard lk(orders_->mu);
    if (items)
        for (const auto& item : *items) orders_->book.add(item);
    orders_->list_due = true;
    return orders_of(orders_->book.list(), account);
}

void IbkrHandle::disconnect() {
    std::fputs("[ibkr] disconnect: setting shutdown flag\n", stderr);
    shutdown_->store(true);
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lk(client_mu_);
        dropped.swap(client_slot_);
    }
    if (dropped) {
        dropped.reset();
        std::fputs("[ibkr] disconnect: client dropped, subscriptions will unblock\n", stderr);
    } else {
        std::fputs("[ibkr] disconnect: client already gone\n", stderr);
    }
}

}  // namespace core::ibkr
