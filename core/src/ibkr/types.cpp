#include "core/ibkr/types.hpp"

#include <algorithm>
#include <locale>

#include "tws/wire.hpp"

namespace core::ibkr::types {

core::types::Account account_from_ibkr(const std::string& id) {
    core::types::Account a;
    a.id = id;
    a.account_code = id;
    a.paper_money = id.starts_with("DU");
    a.currency = "USD";
    return a;
}

namespace {

const std::ctype<wchar_t>* utf8_ctype() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return facet;
}

}  // namespace

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* ct = utf8_ctype();
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (c >= 0x80 && (n == 0 || i + n >= s.size())) {
            out.push_back(s[i++]);  // not UTF-8: kept as it is
            continue;
        }
        char32_t cp = n == 0 ? c : (c & (0x3Fu >> n));
        for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        i += n + 1;
        if (cp == U'\u00DF') {  // sharp s has no single capital
            out += "SS";
            continue;
        }
        char32_t up = cp;
        if (cp >= 'a' && cp <= 'z')
            up = cp - 32;
        else if (cp >= 0x80 && ct)
            up = static_cast<char32_t>(ct->toupper(static_cast<wchar_t>(cp)));
        tws::wire::append_utf8(out, up);
    }
    return out;
}

std::string normalize_order_status(std::string_view status) {
    if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
    if (status == "Submitted") return "WORKING";
    if (status == "Filled") return "FILLED";
    if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
    if (status == "Inactive") return "REJECTED";
    return to_upper(status);
}

core::types::Order order_from_ibkr(const tws::OpenOrder& o, const std::optional<tws::OrderStatus>& status,
                                   bool own) {
    core::types::Order r;
    r.account = o.order.account;
    // Signed: TWS gives orders placed outside the API negative ids, and each must stay its own.
    const std::string id = std::to_string(o.order_id);
    r.order_id = id;
    // TWS cancels by order id within the client that placed it: another client's order, or one this
    // program placed in an earlier session, would be mistaken for this session's order of that id.
    if (own) r.order_chain_id = id;
    // Order ids repeat across clients and sessions; the permanent id tells such orders apart.
    const long long perm = o.perm_id != 0 ? o.perm_id : status ? status->perm_id : 0;
    if (perm != 0) r.perm_id = std::to_string(perm);
    r.instrument = o.contract.symbol;
    const std::string& t = o.order.order_type;
    r.order_type = t == "MKT"       ? "MARKET"
                   : t == "LMT"     ? "LIMIT"
                   : t == "STP"     ? "STOP"
                   : t == "STP LMT" ? "STOP_LIMIT"
                                    : t;
    r.side = o.order.action == "BUY" ? "BUY" : "SELL";
    const std::string& tif = o.order.tif;
    r.tif = (tif == "GTC" || tif == "IOC" || tif == "GTD") ? tif : "DAY";
    r.time_in_force = r.tif;
    r.status = normalize_order_status(status ? std::string_view(status->status) : std::string_view(o.status));
    r.quantity = o.order.total_quantity;
    r.limit_price = o.order.limit_price;
    if (status) {
        r.filled_quantity = status->filled;
        r.remaining_quantity = status->remaining;
        if (status->avg_fill_price > 0) r.average_price = status->avg_fill_price;
    }
    return r;
}

std::optional<tws::OrderStatus> newest_word(const tws::OpenOrder& o, const std::optional<tws::OrderStatus>& status,
                                            const std::optional<tws::ExecutionData>& fill) {
    if (!status && !fill) return std::nullopt;
    tws::OrderStatus w;
    if (status) w = *status;
    w.order_id = o.order_id;
    if (w.perm_id == 0) w.perm_id = o.perm_id;
    w.client_id = o.client_id;
    if (!status || o.arrival.seq > status->arrival.seq) w.status = o.status;
    const double total = o.order.total_quantity;
    bool counted = status.has_value();  // remaining as TWS counted it
    if (fill && (!status || fill->cum_qty > status->filled ||
                 (fill->cum_qty == status->filled && fill->arrival.seq > status->arrival.seq))) {
        w.filled = fill->cum_qty;
        w.avg_fill_price = fill->avg_price;
        counted = false;
    }
    // Executions are the record of fills: all of the quantity filled is a filled order, whatever
    // status TWS last sent (it does not send one for every change).
    if (total > 0 && w.filled >= total) w.status = "Filled";
    if (w.status == "Filled" && w.filled < total) {
        // All of it filled, though no record says at what average.
        w.filled = total;
        w.avg_fill_price = 0;
        counted = false;
    }
    if (w.status == "Filled") w.remaining = 0;
    else if (!counted) w.remaining = std::max(0.0, total - w.filled);
    return w;
}

NoticeKind notice_kind(int code) {
    if (code >= 2100 && code < 2200) return NoticeKind::Info;
    switch (code) {
    case 131:
    case 399:
    case 404:
    case 10349:
    case 202:
    case 135:
    case 136:
    case 137:
    case 161:
    case 10147:
    case 10148:
    case 104:
    case 105:
    case 134:
    case 329:
    case 440:
        return NoticeKind::Info;
    case 201:
        return NoticeKind::Rejection;
    default:
        return NoticeKind::Refusal;
    }
}

bool taken(std::string_view status) {
    return !(status.empty() || status == "PendingSubmit" || status == "ApiPending" || status == "Inactive");
}

std::string sec_type_name(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
        {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
        {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"}};
    for (const auto& [k, v] : names)
        if (k == code) return std::string(v);
    return "Other(\"" + std::string(code) + "\")";
}

}  // namespace core::ibkr::types
