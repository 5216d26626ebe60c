/*
 * Folds broker events into one AppState and writes that state as JSON. apply() visits an event
 * with a Reducer, which edits the state in place, moves data out of the event, and returns false
 * when nothing that put_fields writes has changed. Lists that name an account while none is
 * current wait in buffers until an account event makes that account current. order_places maps
 * order ids to indexes in orders, so whatever replaces or clears orders must update it in the same
 * step. The pending flags separate a list still on its way, written as null, from one that is
 * empty.
 */
#include "core/state.hpp"

#include "core/debug_fmt.hpp"
#include "core/json_write.hpp"
#include "logtext/logtext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace core {

using types::Instrument;
using types::Order;
using types::Position;

namespace state {


// The environment is read once, at the first call, and the answer is kept for the life of the
// process. The value is tested for being UTF-8 and compared with nothing, so "0" does not mean
// off.
bool debug_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("KESTRIX_DEBUG");
        return v != nullptr && logtext::is_utf8(v);
    }();
    return on;
}

}  // namespace state

namespace {

// fmt::format_string checks the format against the argument types at compile time, so a mismatch
// in a trace fails the build.
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
    logtext::stderr_line(fmt::format(f, std::forward<Args>(args)...));
}

// The arguments are evaluated only when tracing is on, which spares the dbg::format calls
// otherwise. They must therefore have no side effects the reducer relies on. The do/while makes
// the macro one statement, usable under an if without braces.
#define STATE_TRACE(...)                                 \
    do {                                                 \
        if (state::debug_enabled()) trace(__VA_ARGS__);  \
    } while (false)

// Gives nullopt for no id and for an account without stored metrics. Callers assign the result as
// it is, so the previous account's figures disappear instead of staying under the new account.
std::optional<types::AccountMetrics> cached_metrics(const AppState& s, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    auto it = s.metrics_by_account.find(*id);
    if (it == s.metrics_by_account.end()) return std::nullopt;
    return it->second;
}

// Looks up each missing symbol among the instruments known at the time of the call. A position
// that already has a symbol, or has no instrument id, is left alone, and so is one whose
// instrument is not found.
void fill_symbols(const AppState& s, std::vector<Position>& positions) {
    for (auto& p : positions) {
        if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
        const auto& want = *p.position_key->instrument_id;
        auto it = std::find_if(s.instruments.begin(), s.instruments.end(),
                               [&](const Instrument& i) { return i.id && *i.id == want; });
        if (it != s.instruments.end()) p.symbol = it->symbol;
    }
}

// A list for account `account_id`: buffered while no account is current, shown when it is the
// current account's, dropped otherwise.
template <class T>
bool route(AppState& s, std::string account_id, std::vector<T> list,
           std::map<std::string, std::vector<T>>& buffered, std::vector<T>& shown) {
    // A list without an account id is not buffered: with no current account, is_current_account
    // accepts the empty id and the list is shown directly.
    if (!s.current_account && !account_id.empty()) {
        // A full list replaces what was held for the account; it is not merged with it.
        buffered[std::move(account_id)] = std::move(list);
        return false;
    }
    if (!s.is_current_account(account_id)) return false;
    // This must come before the move below, while list still holds the positions. Orders skip it
    // at compile time, as fill_symbols takes positions.
    if constexpr (std::is_same_v<T, Position>) fill_symbols(s, list);
    shown = std::move(list);
    return true;
}

// Each changed order takes the place of the listed order with its id (the first, when orders share
// it); one not listed goes last.
void merge_orders(std::vector<Order>& list, OrderPlaces& places, std::vector<Order> changes) {
    // places must describe list on entry, and is kept in step as orders are appended. When one
    // batch holds a new id twice, the second entry finds the first and replaces it.
    for (auto& c : changes) {
        if (const auto at = places.find(c.order_id)) {
            // The whole order is replaced, so a field the change leaves unset is unset afterwards.
            list[*at] = std::move(c);
        } else {
            // This comes before push_back because the size is then the index of the new order:
            // with three orders listed, the place is 3. It also reads the id before c is moved
            // from.
            places.add(c.order_id, list.size());
            list.push_back(std::move(c));
        }
    }
}

// std::visit needs a call operator for each alternative of the event, so a new event type without
// one does not compile. The events are taken by non-const reference so that their contents can be
// moved into the state.
struct Reducer {
    AppState& s;

    bool operator()(ev::Accounts& e) {
        // This is a copy of the id, so it stays valid when current_account is overwritten below.
        const auto old_id = s.current_account_id();
        std::optional<std::string> new_id;
        if (e.current) new_id = e.current->id;
        STATE_TRACE("[state] ACCOUNTS: old_current={} new_current={} available={}", dbg::format(old_id),
                    dbg::format(new_id), e.available.size());
        // The same account arriving again keeps its lists and metrics. A change to or from no
        // account counts as a change and clears them.
        if (old_id != new_id) {
            s.metrics = cached_metrics(s, new_id);
            // Orders and their index are cleared together; a leftover place would point past the
            // end of the empty list.
            s.positions.clear();
            s.orders.clear();
            s.order_places.clear();
            // From one account to another: the new one's lists are still on their way.
            s.positions_pending = s.orders_pending = old_id && new_id;
            STATE_TRACE("[state] Account changed — metrics_cached={}", s.metrics.has_value());
        }
        s.current_account = std::move(e.current);
        s.accounts = std::move(e.available);
        if (s.current_account) {
            const std::string& id = s.current_account->id;
            // Lists that came before the account was known are applied now, after the clearing
            // above, which would otherwise wipe them. Each is moved out before its entry is
            // erased, so it is applied once; lists held for other accounts stay.
            if (auto it = s.buffered_positions.find(id); it != s.buffered_positions.end()) {
                auto list = std::move(it->second);
                s.buffered_positions.erase(it);
                fill_symbols(s, list);
                STATE_TRACE("[state] Applying {} buffered positions for account {}", list.size(), id);
                s.positions = std::move(list);
                s.positions_pending = false;
            }
            if (auto it = s.buffered_orders.find(id); it != s.buffered_orders.end()) {
                auto list = std::move(it->second);
                s.buffered_orders.erase(it);
                STATE_TRACE("[state] Applying {} buffered orders for account {}", list.size(), id);
                s.orders = std::move(list);
                // The index still describes the earlier list until this rebuild.
                s.order_places.rebuild(s.orders);
                s.orders_pending = false;
            }
        }
        return true;
    }

    // The event carries just an id, so the account itself comes from the list of an earlier
    // Accounts event. An unknown id leaves the state untouched.
    bool operator()(ev::AccountSwitched& e) {
        const auto old_id = s.current_account_id();
        STATE_TRACE("[state] ACCOUNT_SWITCHED: old={} new={}", dbg::format(old_id), e.account_id);
        auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                               [&](const types::Account& a) { return a.id == e.account_id; });
        if (it == s.accounts.end()) {
            STATE_TRACE("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
            return false;
        }
        // A switch to the account already current refreshes its record and metrics but keeps its
        // positions and orders.
        const bool same = old_id && *old_id == e.account_id;
        s.current_account = *it;
        s.metrics = cached_metrics(s, e.account_id);
        if (!same) {
            s.positions.clear();
            s.orders.clear();
            s.order_places.clear();
            // Coming from another account, both lists are awaited; coming from none, they count as
            // empty.
            s.positions_pending = s.orders_pending = old_id.has_value();
        }
        STATE_TRACE("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                    s.metrics.has_value());
        return true;
    }

    bool operator()(ev::AccountMetrics& e) {
        const bool matches = s.is_current_account(e.account_id);
        STATE_TRACE("[state] ACCOUNT_METRICS accountId={} current={} matches={}", dbg::format(e.account_id),
                    dbg::format(s.current_account_id()), matches);
        // Metrics are kept for accounts that are not current too, so a later switch can show them
        // at once. This has to copy, since e.metrics is read again below.
        if (!e.account_id.empty()) s.metrics_by_account[e.account_id] = e.metrics;
        if (!matches) return false;
        STATE_TRACE("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}", dbg::format(e.metrics.equity),
                    dbg::format(e.metrics.stock_buying_power), dbg::format(e.metrics.open_pl),
                    dbg::format(e.metrics.day_closed_pl));
        s.metrics = std::move(e.metrics);
        return true;
    }

    bool operator()(ev::Orders& e) {
        if (e.changes_only) {
            // Changes for a named account are merged into its held list, which starts empty, when
            // no account is current yet.
            if (!s.current_account && !e.account_id.empty()) {
                // Held only until the first account list: placed afresh each time.
                auto& held = s.buffered_orders[e.account_id];
                OrderPlaces places;
                places.rebuild(held);
                merge_orders(held, places, std::move(e.orders));
                return false;
            }
            if (!s.is_current_account(e.account_id)) return false;
            merge_orders(s.orders, s.order_places, std::move(e.orders));
            // A batch of changes is enough to end the wait, even without a full list before it.
            s.orders_pending = false;
            return true;
        }
        const bool shown = route(s, std::move(e.account_id), std::move(e.orders), s.buffered_orders, s.orders);
        if (shown) {
            // route replaces s.orders without knowing of the index, so the index is rebuilt here.
            s.order_places.rebuild(s.orders);
            s.orders_pending = false;
        }
        return shown;
    }

    bool operator()(ev::Positions& e) {
        const bool shown = route(s, std::move(e.account_id), std::move(e.positions), s.buffered_positions, s.positions);
        if (shown) s.positions_pending = false;
        return shown;
    }

    // Instruments are matched by symbol. One that is known is replaced whole, a new one is
    // appended, and those the event does not mention stay.
    bool operator()(ev::Instruments& e) {
        for (auto& inc : e.instruments) {
            STATE_TRACE("[state] INSTRUMENT sym={} additionalFields={}", dbg::format(inc.symbol),
                        dbg::format(inc.additional_fields));
            auto it = std::find_if(s.instruments.begin(), s.instruments.end(),
                                   [&](const Instrument& i) { return i.symbol == inc.symbol; });
            if (it != s.instruments.end()) *it = std::move(inc);
            else s.instruments.push_back(std::move(inc));
        }
        return true;
    }

    // Quotes arrive in parts. With bid 10.00 and ask 10.02 stored, an update carrying just ask
    // 10.03 leaves the bid at 10.00.
    bool operator()(ev::PriceUpdate& e) {
        auto& q = e.quote;
        STATE_TRACE("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, dbg::format(q.bid),
                    dbg::format(q.ask), dbg::format(q.last));
        auto it = s.prices.find(q.symbol);
        if (it == s.prices.end()) {
            types::PriceQuote fresh;
            fresh.symbol = q.symbol;
            it = s.prices.emplace(q.symbol, std::move(fresh)).first;
        }
        auto& stored = it->second;
        if (q.bid) stored.bid = q.bid;
        if (q.ask) stored.ask = q.ask;
        if (q.last) stored.last = q.last;
        if (q.timestamp) stored.timestamp = q.timestamp;
        if (q.volume) stored.volume = q.volume;
        return true;
    }

    bool operator()(ev::ShortLocateDestinations& e) {
        STATE_TRACE("[state] SHORT_LOCATE_DESTINATIONS: {}", dbg::format(e.destinations));
        s.short_locate_destinations = std::move(e.destinations);
        return false;
    }

    // A known request is replaced whole by its id, so the latest update stands.
    bool operator()(ev::ShortLocateUpdate& e) {
        auto& r = e.request;
        STATE_TRACE("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                    types::member_name(r.status));
        auto it = std::find_if(s.short_locate_requests.begin(), s.short_locate_requests.end(),
                               [&](const types::ShortLocateRequest& x) { return x.id == r.id; });
        if (it != s.short_locate_requests.end()) *it = std::move(r);
        else s.short_locate_requests.push_back(std::move(r));
        return true;
    }

    bool operator()(ev::OrderRejection& e) {
        STATE_TRACE("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code, e.symbol, e.reason);
        bool any = false;
        // A notice that names its order is about that order alone: another rejected order of the
        // same symbol has a reason of its own. Only an unnamed notice goes by symbol.
        const bool named = !e.order_code.empty();
        for (auto& o : s.orders) {
            // The code in a notice may match an order's code or its id.
            const bool by_code = named && (o.order_code == e.order_code || o.order_id == e.order_code);
            // The status test keeps the reason off orders of the same symbol that were not
            // rejected. Every order that matches gets it.
            const bool by_symbol = !named && !e.symbol.empty() && o.instrument == e.symbol && o.status == "REJECTED";
            if (by_code || by_symbol) {
                o.reject_reason = e.reason;
                any = true;
            }
        }
        return any;
    }

    bool operator()(ev::Depth&) { return false; }
    bool operator()(ev::TimeAndSale&) { return false; }

    bool operator()(ev::DefaultRoutes& e) {
        STATE_TRACE("[state] DEFAULT_ROUTES: {}", dbg::format(e.routes));
        s.default_routes = std::move(e.routes);
        return false;
    }

    // The trace gives the number of keys and leaves out their values.
    bool operator()(ev::UserSettings& e) {
        STATE_TRACE("[state] USER_SETTINGS: {} keys", e.settings.size());
        s.user_settings = std::move(e.settings);
        return false;
    }

    bool operator()(ev::Heartbeat&) { return false; }
};

}  // namespace

// For ids A, B, A the result is A at 0 and B at 1, because add keeps the first place.
void OrderPlaces::rebuild(const std::vector<Order>& list) {
    clear();
    by_id_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) add(list[i].order_id, i);
}

void OrderPlaces::clear() {
    by_id_.clear();
    without_id_.reset();
}

// Orders without an id share one slot, so a change without an id replaces the first such order.
std::optional<std::size_t> OrderPlaces::find(const std::optional<std::string>& id) const {
    if (!id) return without_id_;
    const auto it = by_id_.find(*id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
}

void OrderPlaces::add(const std::optional<std::string>& id, std::size_t place) {
    if (!id) {
        if (!without_id_) without_id_ = place;
    } else {
        by_id_.try_emplace(*id, place);
    }
}

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// With no current account, any id is accepted, the empty one included. With one, an empty id is
// refused.
bool AppState::is_current_account(std::string_view account_id) const {
    if (!current_account) return true;
    if (account_id.empty()) return false;
    return current_account->id == account_id;
}

// For account A1 the key is "DEFAULT_ORDER_ROUTE_A1 STOCK". Its presence decides; the value is not
// read.
bool AppState::has_user_route() const {
    if (!current_account) return false;
    return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

bool AppState::apply(BrokerEvent event) {
    // The switch is latched here, at the first event, not at the first line some event traces.
    (void)state::debug_enabled();
    // std::visit would throw on a variant left without a value.
    if (event.valueless_by_exception()) return false;
    return std::visit(Reducer{*this}, event);
}

namespace {

// A list of the current account, or null while it is still on its way.
template <class T>
struct Listed {
    // A reference, so a Listed must not outlive the state it was made from.
    const std::vector<T>& list;
    bool pending;
};

template <class T>
void to_json(nlohmann::ordered_json& j, const Listed<T>& l) {
    j = l.pending ? nlohmann::ordered_json(nullptr) : json_write::value(l.list);
}

// Must agree with to_json above, or the text and tree forms would differ for a pending list.
template <class T>
void write_json(json_write::Writer& w, const Listed<T>& l) {
    if (l.pending) w.null();
    else w.value(l.list);
}

}  // namespace

// Both JSON forms run through this list, so a key added here appears in both. Buffers, cached
// metrics, routes, settings and locate destinations are left out.
template <class O>
void put_fields(O& o, const AppState& s) {
    o.put("current_account", s.current_account)
        .put("accounts", s.accounts)
        .put("metrics", s.metrics)
        .put("positions", Listed<Position>{s.positions, s.positions_pending})
        .put("orders", Listed<Order>{s.orders, s.orders_pending})
        .put("instruments", s.instruments)
        .put("prices", s.prices)
        .put("connected", s.connected)
        .put("status", s.status)
        .put("short_locate_requests", s.short_locate_requests);
}

// The 10 equals the number of put calls above and has to change with them.
void to_json(nlohmann::ordered_json& j, const AppState& s) { j = json_write::fields_tree(s, 10); }

void write_json(json_write::Writer& w, const AppState& s) { json_write::fields_text(w, s); }

nlohmann::ordered_json AppState::to_json() const { return json_write::value(*this); }

std::string AppState::to_json_text() const { return json_write::text(*this); }

nlohmann::json AppState::to_sorted_json() const { return json_write::sorted(to_json()); }

}  // namespace core

#undef STATE_TRACE
