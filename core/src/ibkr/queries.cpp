// Account summary, positions and open orders, read from TWS and converted.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <variant>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"
#include "tws/wire.hpp"

namespace core::ibkr {

const char* const kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

std::optional<core::types::AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account) {
    auto rows = client.account_summary("All", kSummaryTags);
    if (!rows) return std::nullopt;
    std::unordered_map<std::string, double> values;
    for (const auto& row : *rows) {
        if (row.account != account) continue;
        // The whole text must be a number ("AccountType" and the like are skipped); a tag sent
        // once per currency keeps the last value that reads.
        if (auto v = tws::wire::parse_f64(row.value)) values[row.tag] = *v;
    }
    if (values.empty()) return std::nullopt;
    auto get = [&](const char* tag) -> std::optional<double> {
        auto it = values.find(tag);
        return it == values.end() ? std::nullopt : std::optional<double>(it->second);
    };
    core::types::AccountMetrics m;
    m.available_funds = get("AvailableFunds");
    m.open_pl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initial_margin = get("InitMarginReq");
    m.maintenance_margin = get("MaintMarginReq");
    m.net_liquidation = get("NetLiquidation");
    m.cash_without_loan = get("TotalCashValue");
    m.stock_buying_power = get("BuyingPower");
    m.day_closed_pl = get("RealizedPnL");
    return m;
}

std::vector<core::types::Position> fetch_positions(tws::Client& client, const std::string& account) {
    auto rows = client.positions();
    if (!rows) {
        fmt::print(stderr, "[ibkr] failed to fetch positions: {}\n", rows.error().text());
        return {};
    }
    std::vector<core::types::Position> out;
    for (const auto& row : *rows) {
        if (row.account != account || row.position == 0) continue;
        const std::string con_id = std::to_string(row.contract.con_id);
        core::types::Position p;
        p.uid = fmt::format("{}-{}", row.account, con_id);
        p.account_id = row.account;
        p.symbol = row.contract.symbol;
        p.position_key = core::types::PositionKey{con_id, row.contract.symbol};
        p.quantity = row.position;
        p.cost_basis = row.avg_cost;
        p.cost = std::abs(row.position) * row.avg_cost;
        out.push_back(std::move(p));
    }
    return out;
}

std::expected<std::vector<tws::Client::OpenOrdersItem>, tws::Error> read_open_orders(tws::Client& client) {
    auto items = client.all_open_orders();
    if (!items) fmt::print(stderr, "[ibkr] failed to fetch open orders: {}\n", items.error().text());
    return items;
}

OrderBook::Entry& OrderBook::entry(int order_id, long long perm_id) {
    auto add_entry = [&] {
        Entry& e = entries_.emplace_back();
        e.order_id = order_id;
        e.perm_id = perm_id;
        return entries_.size() - 1;
    };
    std::size_t i = 0;
    if (perm_id != 0) {
        if (auto it = by_perm_.find(perm_id); it != by_perm_.end()) {
            i = it->second;
        } else if (auto same = by_id_.find(order_id); same != by_id_.end() && entries_[same->second].perm_id == 0) {
            i = same->second;  // the order's earlier records came without its permanent id
            entries_[i].perm_id = perm_id;
        } else {
            i = add_entry();
        }
        by_perm_[perm_id] = i;
    } else if (auto it = by_id_.find(order_id); it != by_id_.end()) {
        i = it->second;
    } else {
        i = add_entry();
    }
    by_id_[order_id] = i;
    entries_[i].order_id = order_id;
    return entries_[i];
}

namespace {

// A rejected order stays rejected through the statuses TWS gives a refused order; any other
// status means it lives on.
bool ends_rejected(std::string_view status) {
    return status == "Inactive" || status == "Cancelled" || status == "ApiCancelled";
}

}  // namespace

std::optional<core::types::Order> OrderBook::shown(const Entry& e) const {
    if (!e.open) return std::nullopt;
    auto out = types::order_from_ibkr(*e.open, e.status, placed_.contains({e.open->client_id, e.open->order_id}));
    if (e.rejection) {
        out.status = "REJECTED";
        out.reject_reason = *e.rejection;
    }
    return out;
}

void OrderBook::show(Entry& e, const tws::OpenOrder& o) {
    if (!e.open) shown_.push_back(static_cast<std::size_t>(&e - entries_.data()));
    else if (--shown_ids_[e.open->order_id] == 0) shown_ids_.erase(e.open->order_id);
    ++shown_ids_[o.order_id];
    e.open = o;
}

bool OrderBook::note(Entry& e, const std::optional<core::types::Order>& before) {
    if (!e.open) return false;
    if (before && *before == *shown(e)) return false;
    if (!e.changed) {
        e.changed = true;
        changed_.push_back(static_cast<std::size_t>(&e - entries_.data()));
    }
    return true;
}

bool OrderBook::add(const tws::OpenOrder& o) {
    Entry& e = entry(o.order_id, o.perm_id);
    const bool revives = !ends_rejected(o.status) && e.rejection;
    if (e.open == o && !revives) return false;  // TWS sends every open order again on a refresh
    const auto before = shown(e);
    show(e, o);
    if (!ends_rejected(o.status)) e.rejection.reset();
    return note(e, before);
}

bool OrderBook::add(const tws::OrderStatus& s) {
    Entry& e = entry(s.order_id, s.perm_id);
    const bool revives = !ends_rejected(s.status) && e.rejection;
    if (e.status == s && !revives) return false;
    const auto before = shown(e);
    e.status = s;
    if (!ends_rejected(s.status)) e.rejection.reset();
    return note(e, before);
}

bool OrderBook::reject(const tws::Notice& n, const std::optional<tws::OpenOrder>& placed) {
    // 399 and 404 say how TWS goes on handling the order (a warning, a hold for a locate).
    if (n.is_warning() || n.answers_cancel() || n.code == 399 || n.code == 404) return false;
    Entry* e = nullptr;
    if (auto it = by_id_.find(n.id); it != by_id_.end())
        e = &entries_[it->second];
    else if (placed)
        e = &entry(n.id, 0);
    if (!e) return false;
    const auto before = shown(*e);
    if (!e->open && placed) show(*e, *placed);
    e->rejection = n.message;
    return note(*e, before);
}

bool OrderBook::add(const tws::Client::OpenOrdersItem& item) {
    return std::visit([&](const auto& v) { return add(v); }, item);
}

std::vector<core::types::Order> OrderBook::list() const {
    std::vector<core::types::Order> out;
    out.reserve(shown_.size());
    for (std::size_t i : shown_) out.push_back(*shown(entries_[i]));
    return out;
}

std::vector<core::types::Order> OrderBook::take_changed(bool& id_shared) {
    id_shared = false;
    std::vector<core::types::Order> out;
    out.reserve(changed_.size());
    for (std::size_t i : changed_) {
        Entry& e = entries_[i];
        e.changed = false;
        id_shared = id_shared || shown_ids_[e.open->order_id] > 1;
        out.push_back(*shown(e));
    }
    changed_.clear();
    return out;
}

// TWS sends an order's status after its open-order record, so the whole answer is read first.
std::vector<core::types::Order> orders_from_items(const std::vector<tws::Client::OpenOrdersItem>& items) {
    OrderBook book;
    for (const auto& item : items) book.add(item);
    return book.list();
}

std::vector<core::types::Order> fetch_open_orders(tws::Client& client) {
    auto items = read_open_orders(client);
    return items ? orders_from_items(*items) : std::vector<core::types::Order>{};
}

std::vector<core::types::Order> orders_of(std::vector<core::types::Order> orders, const std::string& account) {
    std::erase_if(orders, [&](const core::types::Order& o) {
        return o.account && !o.account->empty() && *o.account != account;
    });
    return orders;
}

}  // namespace core::ibkr
