// OrderBook: every order TWS reports in a session, each told apart by its own identity.
#include <algorithm>
#include <variant>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"

namespace core::ibkr {

namespace {

// A rejected order stays rejected through the statuses TWS gives a refused order; any other
// status means it lives on.
bool ends_rejected(std::string_view status) {
    return status == "Inactive" || status == "Cancelled" || status == "ApiCancelled";
}

// A completed order as an open-order record of `order_id`, of no client known.
tws::OpenOrder record_of(const tws::CompletedOrder& c, int order_id) {
    tws::OpenOrder o;
    o.order_id = order_id;
    o.perm_id = c.perm_id;
    o.client_id = -1;
    o.contract = c.contract;
    o.order = c.order;
    o.status = c.status;
    o.arrival = c.arrival;
    return o;
}

}  // namespace

OrderBook::Entry* OrderBook::find(Id id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

OrderBook::Id OrderBook::make(int order_id, long long perm_id, int client_id) {
    // The oldest orders still waiting for their open-order record go first: a status for an order
    // TWS never opens must not stay for the session.
    while (waiting_count_ >= kMaxWaiting && !waiting_.empty()) {
        const Id old = waiting_.front();
        waiting_.pop_front();
        Entry* e = find(old);
        if (!e || e->open) continue;  // shown since, or gone
        if (auto p = by_perm_.find(e->perm_id); p != by_perm_.end() && p->second == old) by_perm_.erase(p);
        if (auto k = by_key_.find(key(e->client_id, e->order_id)); k != by_key_.end() && k->second == old)
            by_key_.erase(k);
        entries_.erase(old);
        --waiting_count_;
    }
    const Id id = next_++;
    Entry& e = entries_[id];
    e.order_id = order_id;
    e.perm_id = perm_id;
    e.client_id = client_id;
    waiting_.push_back(id);
    ++waiting_count_;
    return id;
}

std::optional<OrderBook::Id> OrderBook::at_key(std::uint64_t k) {
    auto it = by_key_.find(k);
    if (it == by_key_.end()) return std::nullopt;
    if (!find(it->second)) {  // let go while waiting, under another of its keys
        by_key_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

std::pair<OrderBook::Id, OrderBook::Entry*> OrderBook::entry(int order_id, long long perm_id, int client_id) {
    const auto k = key(client_id, order_id);
    Id id = 0;
    if (perm_id != 0) {
        if (auto it = by_perm_.find(perm_id); it != by_perm_.end()) {
            id = it->second;
        } else if (auto same = at_key(k); same && find(*same)->perm_id == 0) {
            id = *same;  // the order's earlier records came without its permanent id
            find(id)->perm_id = perm_id;
        } else {
            id = make(order_id, perm_id, client_id);
        }
        by_perm_[perm_id] = id;
    } else if (auto same = at_key(k)) {
        id = *same;
    } else {
        id = make(order_id, 0, client_id);
    }
    by_key_[k] = id;
    Entry* e = find(id);
    e->order_id = order_id;
    e->client_id = client_id;
    return {id, e};
}

bool OrderBook::current(Entry& e, const tws::Arrival& a) {
    if (a.seq == 0) return true;
    // What TWS sent at or before the order's newest word is no news, whichever route brings it.
    if (a.seq <= e.seq) return false;
    e.seq = a.seq;
    return true;
}

std::optional<core::types::Order> OrderBook::shown(const Entry& e) const {
    if (!e.open) return std::nullopt;
    // Order id 0 is an order TWS has not bound to any client: none can cancel it by id.
    const bool ours = client_id_ != -1 && e.open->client_id == client_id_ && e.open->order_id != 0;
    auto out = types::order_from_ibkr(*e.open, types::newest_word(*e.open, e.status, e.fill), ours);
    if (e.unnamed) out.perm_id.reset();
    if (e.rejection) {
        out.status = "REJECTED";
        out.reject_reason = *e.rejection;
    } else if (e.unknown && !e.heard) {
        out.status = "UNKNOWN";
        out.reject_reason = *e.unknown;
    } else if (!e.heard) {
        // The order went out and TWS has said nothing of it yet (it may hold an order for long).
        out.reject_reason = e.lost ? "Sent; the connection to TWS closed before TWS confirmed it: it may be working"
                                   : "Sent; TWS has not confirmed it yet";
        if (e.told) *out.reject_reason += " (" + *e.told + ")";
    }
    return out;
}

void OrderBook::show(Id id, Entry& e, const tws::OpenOrder& o) {
    if (!e.open) {
        shown_.push_back(id);
        --waiting_count_;
    } else if (--shown_ids_[e.open->order_id] == 0) {
        shown_ids_.erase(e.open->order_id);
    }
    ++shown_ids_[o.order_id];
    e.open = o;
}

bool OrderBook::note(Id id, Entry& e, const std::optional<core::types::Order>& before) {
    if (!e.open) return false;
    if (before && *before == *shown(e)) return false;
    if (!e.changed) {
        e.changed = true;
        changed_.push_back(id);
    }
    return true;
}

void OrderBook::placed(const tws::OpenOrder& o) { placed_[o.order_id] = o; }

bool OrderBook::show_sent(int order_id, bool lost) {
    const auto request = placed_.find(order_id);
    if (request == placed_.end()) return false;
    const auto k = key(client_id_, order_id);
    const auto known = at_key(k);
    const Id id = known ? *known : make(order_id, 0, client_id_);
    by_key_[k] = id;
    Entry* e = find(id);
    const auto before = shown(*e);
    e->lost = e->lost || lost;
    // TWS's own record of it is in by then: it shows as TWS says.
    if (!e->open) show(id, *e, request->second);
    return note(id, *e, before);
}

bool OrderBook::sent(int order_id) { return show_sent(order_id, false); }

bool OrderBook::answer_lost(int order_id) { return show_sent(order_id, true); }

OrderBook::Canceller OrderBook::canceller(int order_id) const {
    Canceller out;
    if (placed_.contains(order_id)) {
        out.ours = true;
        return out;
    }
    for (Id id : shown_) {
        const tws::OpenOrder& o = *entries_.at(id).open;
        if (o.order_id != order_id || o.client_id < 0) continue;
        if (o.client_id == client_id_ && order_id != 0) {
            out.ours = true;
            return out;
        }
        if (!out.placed_under) out.placed_under = o.client_id;
    }
    return out;
}

void OrderBook::keep_unnamed(long long perm_id) {
    if (auto it = by_perm_.find(perm_id); it != by_perm_.end())
        if (Entry* e = find(it->second)) e->unnamed = true;
}

bool OrderBook::add(const tws::OpenOrder& o) {
    auto [id, e] = entry(o.order_id, o.perm_id, o.client_id);
    if (!current(*e, o.arrival)) return false;
    const bool lives = !ends_rejected(o.status);
    // A record TWS sends again as it was (every open order, on a refresh) still counts as its newest
    // word; it changes nothing shown unless it is newer than a status that said otherwise.
    const auto before = shown(*e);
    show(id, *e, o);
    e->heard = true;
    e->taken = e->taken || types::taken(o.status);
    if (lives) e->rejection.reset();
    return note(id, *e, before);
}

bool OrderBook::add(const tws::OrderStatus& s) {
    auto [id, e] = entry(s.order_id, s.perm_id, s.client_id);
    if (!current(*e, s.arrival)) return false;
    const bool lives = !ends_rejected(s.status);
    const auto before = shown(*e);
    e->status = s;
    e->heard = true;
    e->taken = e->taken || types::taken(s.status) || s.filled > 0;
    if (lives) e->rejection.reset();
    return note(id, *e, before);
}

bool OrderBook::add(const tws::ExecutionData& fill) {
    auto [id, e] = entry(fill.order_id, fill.perm_id, fill.client_id);
    if (!current(*e, fill.arrival)) return false;
    if (e->fill && e->fill->cum_qty > fill.cum_qty) return false;
    const auto before = shown(*e);
    e->fill = fill;
    e->heard = true;
    e->taken = true;
    e->rejection.reset();  // a filled order lives
    return note(id, *e, before);
}

bool OrderBook::add(const tws::Client::OpenOrdersItem& item) {
    return std::visit([&](const auto& v) { return add(v); }, item);
}

bool OrderBook::add(const tws::CompletedOrder& c, int order_id, std::optional<double> avg_price) {
    // The answer names no client: the order's entry is found by its permanent id.
    auto [id, e] = entry(order_id, c.perm_id, -1);
    if (!current(*e, c.arrival)) return false;
    const tws::OpenOrder o = record_of(c, order_id);
    tws::OrderStatus s;
    s.order_id = order_id;
    s.status = c.status;
    s.filled = c.filled_quantity;
    s.remaining = std::max(0.0, c.order.total_quantity - c.filled_quantity);
    s.avg_fill_price = avg_price.value_or(0);
    s.perm_id = c.perm_id;
    s.client_id = -1;
    s.arrival = c.arrival;
    const auto before = shown(*e);
    show(id, *e, o);
    e->status = s;
    e->heard = true;
    e->taken = true;
    e->rejection.reset();
    return note(id, *e, before);
}

bool OrderBook::unknown(const tws::CompletedOrder& c, int order_id, std::string why) {
    auto [id, e] = entry(order_id, c.perm_id, -1);
    if (e->heard) return false;
    const auto before = shown(*e);
    show(id, *e, record_of(c, order_id));
    e->unknown = std::move(why);
    return note(id, *e, before);
}

OrderBook::NoticeOutcome OrderBook::notice(const tws::Notice& n) {
    NoticeOutcome out;
    // TWS order ids belong to the client that placed the order: a notice under an id answers a
    // request this session made, never another client's order of the same id.
    const auto request = placed_.find(n.id);
    if (request == placed_.end()) return out;
    out.ours = true;
    const auto kind = types::notice_kind(n.code);
    const auto k = key(client_id_, n.id);
    if (kind == types::NoticeKind::Info) {
        // While TWS has said nothing else of the order, its words are what the order shows with.
        const auto known = at_key(k);
        Entry* e = known ? find(*known) : nullptr;
        if (!e || e->heard || !e->open || !current(*e, n.arrival)) return out;
        const auto before = shown(*e);
        e->told = n.text();
        out.changed = note(*known, *e, before);
        return out;
    }
    const auto known = at_key(k);
    const Id id = known ? *known : make(n.id, 0, client_id_);
    by_key_[k] = id;
    Entry* e = find(id);
    // Once TWS has taken the order, a refusal answers something else (a modify, a second placing of
    // the id) and the order goes on.
    if (kind == types::NoticeKind::Refusal && e->taken) return out;
    if (!current(*e, n.arrival)) return out;
    const auto before = shown(*e);
    if (!e->open) show(id, *e, request->second);
    e->heard = true;
    e->rejection = n.message;
    out.rejected = true;
    out.changed = note(id, *e, before);
    return out;
}

std::vector<core::types::Order> OrderBook::list() const {
    std::vector<core::types::Order> out;
    out.reserve(shown_.size());
    for (Id id : shown_) out.push_back(*shown(entries_.at(id)));
    return out;
}

std::vector<core::types::Order> OrderBook::take_changed(bool& id_shared) {
    id_shared = false;
    std::vector<core::types::Order> out;
    out.reserve(changed_.size());
    for (Id id : changed_) {
        Entry& e = entries_.at(id);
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

}  // namespace core::ibkr
