// ibkr::connect: a fresh client id, the session, and a primed snapshot.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"
#include "tws/wire.hpp"
#include "logtext/logtext.hpp"

namespace core::ibkr {

std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

std::mutex g_sessions_mu;
std::unordered_set<int> g_session_ids;  // client ids this process has had a session under


std::string connect_hint(const std::string& text) {
    if (text.find("fill whole buffer") != std::string::npos || text.find("connection reset") != std::string::npos)
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    return "";
}

bool still_working(const core::types::Order& o) {
    return o.status && *o.status != "FILLED" && *o.status != "CANCELLED" && *o.status != "REJECTED";
}

std::optional<long long> perm_of(const core::types::Order& o) {
    if (!o.perm_id) return std::nullopt;
    auto v = tws::wire::parse_i64(*o.perm_id);
    return v && *v > 0 ? v : std::nullopt;
}

int order_id_of(const core::types::Order& o) {
    auto v = o.order_id ? tws::wire::parse_i64(*o.order_id) : std::nullopt;
    return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
}

// TWS's order type for the platform's word, as order_from_ibkr maps it.
std::string tws_order_type(const std::string& type) {
    if (type == "MARKET") return "MKT";
    if (type == "LIMIT") return "LMT";
    if (type == "STOP") return "STP";
    if (type == "STOP_LIMIT") return "STP LMT";
    return type;
}

struct Fills {
    double cum_qty = 0;
    double avg_price = 0;
    tws::Arrival arrival;
};

// The day's fills of each order, by permanent id: the report with the most shares so far.
std::unordered_map<long long, Fills> fills_by_perm(const std::vector<tws::ExecutionData>& fills) {
    std::unordered_map<long long, Fills> out;
    for (const auto& e : fills) {
        Fills& f = out[e.perm_id];
        if (e.cum_qty >= f.cum_qty) f = {e.cum_qty, e.avg_price, e.arrival};
    }
    return out;
}

// What an order shown before was sent as, in TWS's words for its terms.
bool same_terms(const core::types::Order& known, const tws::Contract& contract, const tws::Order& o) {
    const std::string side = o.action == "BUY" ? "BUY" : "SELL";
    const std::string tif = (o.tif == "GTC" || o.tif == "IOC" || o.tif == "GTD") ? o.tif : "DAY";
    return known.account == o.account && known.instrument == contract.symbol && known.side == side &&
           known.quantity == o.total_quantity && tws_order_type(known.order_type.value_or("")) == o.order_type &&
           known.limit_price == o.limit_price && known.tif == tif;
}

// The open order TWS lists that an order shown before without a permanent id (its placing lost
// its answer, or TWS had not confirmed it) is: the one of its order id and terms.
const tws::OpenOrder* listed_as(const core::types::Order& known, int id,
                                const std::vector<tws::Client::OpenOrdersItem>& listed) {
    for (const auto& item : listed) {
        const auto* open = std::get_if<tws::OpenOrder>(&item);
        if (open && open->order_id == id && open->perm_id != 0 && same_terms(known, open->contract, open->order))
            return open;
    }
    return nullptr;
}

// The order as TWS would list it, from what the last session showed of it.
tws::CompletedOrder as_shown(const core::types::Order& known, long long perm) {
    tws::CompletedOrder c;
    c.perm_id = perm;
    c.contract = tws::stock_contract(known.instrument.value_or(""));
    c.order.action = known.side.value_or("");
    c.order.total_quantity = known.quantity.value_or(0);
    c.order.order_type = tws_order_type(known.order_type.value_or(""));
    c.order.limit_price = known.limit_price;
    c.order.tif = known.tif.value_or("DAY");
    c.order.account = known.account.value_or("");
    return c;
}

// The one permanent id among `perms`; 0 for none, -1 when there are several.
long long only(const std::set<long long>& perms) {
    if (perms.empty()) return 0;
    return perms.size() == 1 ? *perms.begin() : -1;
}

// The permanent id TWS gave an order the last session showed without one, from the day's fills
// (they name its order id and the client id that placed it) or, failing that, its completed orders
// (they name neither: the one of its terms). 0 when none tells, -1 when several could be it.
long long perm_of_unnamed(const core::types::Order& known, int id, const std::vector<tws::ExecutionData>& fills,
                          const std::vector<tws::CompletedOrder>& completed,
                          const std::unordered_set<long long>& claimed) {
    const std::string side = known.side == "BUY" ? "BOT" : "SLD";
    std::set<long long> ours, any;
    for (const auto& e : fills) {
        if (e.order_id != id || e.perm_id == 0 || e.account != known.account || e.contract.symbol != known.instrument ||
            e.side != side)
            continue;
        // Order ids belong to the client that placed the order: one of this process's sessions
        // is the likelier, and after a restart any client's is all there is.
        (connected_before(e.client_id) ? ours : any).insert(e.perm_id);
    }
    if (const long long p = only(ours)) return p;
    if (const long long p = only(any)) return p;
    std::set<long long> by_terms;
    for (const auto& c : completed)
        if (!claimed.contains(c.perm_id) && same_terms(known, c.contract, c.order)) by_terms.insert(c.perm_id);
    return only(by_terms);
}

// Each order `last_known` last showed working (its newest record first) that TWS no longer lists
// as open ended while no session watched it, or never reached TWS: TWS tells how, from its
// completed orders where the server has them, else from the day's fills. An order found nowhere
// shows as unknown to TWS, once TWS has answered every question. Its end goes into the book.
void add_fates(tws::Client& client, OrderBook& book, const std::vector<core::types::Order>& last_known,
               const std::vector<tws::Client::OpenOrdersItem>& listed, const std::vector<std::string>& managed) {
    std::unordered_set<long long> open, seen;
    for (const auto& item : listed)
        if (auto* o = std::get_if<tws::OpenOrder>(&item)) open.insert(o->perm_id);
    std::set<std::pair<std::string, int>> seen_unnamed;
    struct Gone {
        const core::types::Order* known;
        long long perm;  // 0: shown without one
    };
    std::vector<Gone> gone;
    for (const auto& o : last_known) {
        if (!o.account || std::ranges::find(managed, *o.account) == managed.end()) continue;
        if (const auto perm = perm_of(o)) {
            if (!seen.insert(*perm).second) continue;  // only an order's newest record counts
            if (still_working(o) && !open.contains(*perm)) gone.push_back({&o, *perm});
            continue;
        }
        const auto v = o.order_id ? tws::wire::parse_i64(*o.order_id) : std::nullopt;
        if (!v || *v < INT32_MIN || *v > INT32_MAX) continue;
        const int id = static_cast<int>(*v);
        if (!seen_unnamed.emplace(*o.account, id).second || !still_working(o)) continue;
        if (!listed_as(o, id, listed)) gone.push_back({&o, 0});
    }
    if (gone.empty()) return;
    // An order is unknown to TWS only when TWS has answered every question about it.
    bool answered = true;
    std::vector<tws::ExecutionData> fills;
    if (auto read = client.executions({})) {
        fills = std::move(*read);
    } else {
        answered = false;
        logtext::stderr_line(fmt::format("[ibkr] failed to read the day's executions: {}", read.error().text()));
    }
    const auto fill_of = fills_by_perm(fills);
    std::vector<tws::CompletedOrder> done;
    const bool lists_completed = client.server_version() >= tws::ver::kCompletedOrders;
    if (lists_completed) {
        if (auto read = client.completed_orders(false)) {
            done = std::move(*read);
        } else {
            answered = false;
            logtext::stderr_line(
                fmt::format("[ibkr] failed to read the day's completed orders: {}", read.error().text()));
        }
    }
    std::unordered_map<long long, const tws::CompletedOrder*> completed;
    for (const auto& c : done) completed[c.perm_id] = &c;
    std::unordered_set<long long> claimed = open;
    for (const auto& g : gone)
        if (g.perm) claimed.insert(g.perm);
    for (const auto& [known, named] : gone) {
        const int id = order_id_of(*known);
        long long perm = named;
        if (!perm) {
            perm = perm_of_unnamed(*known, id, fills, done, claimed);
            if (perm < 0) {
                logtext::stderr_line(fmt::format("[ibkr] order {}: several orders TWS reports could be it",
                                                 known->order_id.value_or("?")));
                continue;
            }
            if (perm) claimed.insert(perm);
        }
        const auto fill = perm ? fill_of.find(perm) : fill_of.end();
        const std::optional<double> avg =
            fill != fill_of.end() && fill->second.avg_price > 0 ? std::optional(fill->second.avg_price) : std::nullopt;
        if (auto listed_done = perm ? completed.find(perm) : completed.end(); listed_done != completed.end()) {
            (void)book.add(*listed_done->second, id, avg);
        } else if (fill != fill_of.end()) {
            // Without completed orders the fills tell it: all of it filled, or it ended with what filled.
            auto c = as_shown(*known, perm);
            c.filled_quantity = fill->second.cum_qty;
            c.status = fill->second.cum_qty >= c.order.total_quantity ? "Filled" : "Cancelled";
            c.arrival = fill->second.arrival;
            (void)book.add(c, id, avg);
        } else {
            if (!answered) continue;  // what TWS could not tell, it may still know
            logtext::stderr_line(fmt::format("[ibkr] order {} is no longer open and TWS reports nothing of it",
                                             known->order_id.value_or("?")));
            (void)book.unknown(as_shown(*known, perm), id,
                               lists_completed ? "Unknown to TWS: not among its open or completed orders, and no fills "
                                                 "today"
                                               : "Unknown to TWS: not among its open orders, and no fills today");
        }
        // Shown before without its permanent id, it stays the one order the trader saw.
        if (!named && perm) book.keep_unnamed(perm);
    }
}

// An order the last session showed without a permanent id went out while TWS's answer to it was
// lost or not yet in. When TWS lists an order of that id and those terms, it is that order: it goes
// on showing as the one the trader saw (without its permanent id), now with what TWS says of it.
void name_lost(OrderBook& book, const std::vector<core::types::Order>& last_known,
               const std::vector<tws::Client::OpenOrdersItem>& listed, const std::vector<std::string>& managed) {
    std::set<std::pair<std::string, int>> seen;
    for (const auto& o : last_known) {
        if (o.perm_id || !o.account || std::ranges::find(managed, *o.account) == managed.end()) continue;
        const auto v = o.order_id ? tws::wire::parse_i64(*o.order_id) : std::nullopt;
        if (!v || *v < INT32_MIN || *v > INT32_MAX) continue;
        const int id = static_cast<int>(*v);
        if (!seen.emplace(*o.account, id).second || !still_working(o)) continue;  // its newest record only
        if (const auto* open = listed_as(o, id, listed)) book.keep_unnamed(open->perm_id);
    }
}

}  // namespace

bool connected_before(int client_id) {
    std::lock_guard lk(g_sessions_mu);
    return g_session_ids.contains(client_id);
}

Result<BrokerSession> connect(const config::Config& config, const Timings& timings,
                              const std::vector<core::types::Order>& last_known) {
    const std::string address = config.broker.gateway_address.value_or(kDefaultGateway);
    const std::int32_t base = config.broker.client_id.value_or(kDefaultClientId);
    const std::int32_t offset = CLIENT_ID_OFFSET.fetch_add(1);
    // A base near the top of the range would wrap into another client's id.
    const auto sum = static_cast<std::int64_t>(base) + offset;
    if (sum > std::numeric_limits<std::int32_t>::max() || sum < std::numeric_limits<std::int32_t>::min())
        return std::unexpected(Error::config(fmt::format(
            "Client id {} + {} connects made so far is outside the 32-bit range; configure a smaller client_id", base,
            offset)));
    const auto client_id = static_cast<std::int32_t>(sum);
    logtext::stderr_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

    auto client = tws::connect(address, client_id, timings.tws);
    if (!client) {
        const std::string& text = client.error().text();
        if (client.error().kind() == tws::Error::Kind::Connect && !text.starts_with("cannot resolve")) {
            // The client's words repeat the address; the system's reason alone is what the trader needs.
            const std::string lead = "connect to " + address + " failed: ";
            const std::string why = text.starts_with(lead) ? text.substr(lead.size()) : text;
            return std::unexpected(Error::connection(fmt::format(
                "Nothing answers at {} \u2014 {}. TWS or IB Gateway must be running there with API connections "
                "enabled; check the Gateway address in Settings.",
                address, why)));
        }
        return std::unexpected(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                                         address, client_id, text, connect_hint(text))));
    }
    logtext::stderr_line(
        fmt::format("[ibkr] connected successfully (server_version={})", (*client)->server_version()));

    const auto managed = (*client)->managed_accounts();
    if (managed.empty()) return std::unexpected(Error::broker("No managed accounts returned by TWS"));
    std::string current = managed.front();
    if (config.account.id)
        for (const auto& a : managed)
            if (a == *config.account.id) current = a;

    AppState state;
    ev::Accounts accounts;
    accounts.current = types::account_from_ibkr(current);
    for (const auto& a : managed) accounts.available.push_back(types::account_from_ibkr(a));
    state.apply(std::move(accounts));
    const auto& acct = state.current_account;
    if (!config.account.allow_live && !(acct && acct->paper_money == true))
        return std::unexpected(Error::live_account_guard(current, acct ? acct->paper_money : std::nullopt));

    // The order stream is subscribed before anything is read: whatever TWS reports about an order
    // while the connect reads (a fill among them) waits there for the session's order stream.
    auto order_updates = (*client)->order_updates();
    if (!order_updates)
        return std::unexpected(
            Error::broker(fmt::format("Failed to start order update stream: {}", order_updates.error().text())));

    auto positions = fetch_positions(**client, current);
    if (!positions.empty()) state.apply(ev::Positions{current, std::move(positions)});
    const bool was_up = (*client)->is_connected();
    auto read = read_open_orders(**client);
    // A read that ended the connection (an answer TWS would not end, a send cut short) says why;
    // the steps after it only meet "not connected", so its reason is what the connect reports.
    std::optional<tws::Error> lost;
    if (!read && read.error().kind() == tws::Error::Kind::Closed && was_up) lost = read.error();
    const auto open_orders = read ? std::move(*read) : std::vector<tws::Client::OpenOrdersItem>{};
    // The session's book starts from this answer, so the order stream's lists keep these orders too.
    auto session_orders = std::make_shared<IbkrHandle::SessionOrders>();
    OrderBook& book = session_orders->book;
    book.set_client_id((*client)->client_id());
    for (const auto& item : open_orders) book.add(item);
    name_lost(book, last_known, open_orders, managed);
    if ((*client)->is_connected()) add_fates(**client, book, last_known, open_orders, managed);
    bool id_shared = false;
    (void)book.take_changed(id_shared);  // the snapshot below shows them
    auto orders = orders_of(book.list(), current);
    if (!orders.empty()) state.apply(ev::Orders{current, std::move(orders)});
    if (auto metrics = fetch_account_summary(**client, current)) state.apply(ev::AccountMetrics{current, *metrics});

    // The order stream ends with the connection: a session whose connection the reads lost is none.
    if (!(*client)->is_connected())
        return std::unexpected(Error::broker(fmt::format("Failed to start order update stream: {}",
                                                         lost ? lost->text() : std::string("not connected to TWS"))));
    auto pnl = (*client)->pnl(current, "");
    if (!pnl) return std::unexpected(Error::broker(fmt::format("Failed to start P&L stream: {}", pnl.error().text())));

    {
        std::lock_guard lk(g_sessions_mu);
        g_session_ids.insert(client_id);
    }
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(*client), current, config.account.allow_live,
                                               std::move(session_orders));
    auto streamer = std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), current, handle,
                                                   shutdown, timings);
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace core::ibkr

