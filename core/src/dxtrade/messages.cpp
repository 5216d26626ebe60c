/*
 * Turns the text of one platform message into a typed DxTradeMessage in two stages. parse_envelope
 * reads the outer object and leaves the body as raw JSON; into_message then looks up the type
 * text, reads the body into the matching structure and wraps it in a variant alternative. A type
 * that is not in the catalogue, or a body that cannot be read, becomes Unknown with its type and
 * body kept, so the second stage reports trouble through the message and not through an error. On
 * the way, orders get absent fields filled from related ones, and order rejections are picked out
 * of general notices.
 */
#include "core/dxtrade/messages.hpp"

#include "core/debug_fmt.hpp"
#include "core/dxtrade/short_locate.hpp"
#include "types_log.hpp"
#include "logtext/logtext.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace core::dxtrade::types {

using detail::dlog;
namespace k = json_read::kind;
using json_read::compact;
using Msg = DxTradeMessage;

std::string_view DxTradeMessage::kind_name() const {
    // The names are indexed by the variant's position, so they must stand in the same order as the
    // alternatives of Variant. Index 6, for example, gives "Quotes".
    static constexpr std::string_view names[] = {
        "Accounts",  "AccountSwitched",         "AccountMetrics",    "Orders",
        "Positions", "Instruments",             "Quotes",            "Trades",
        "Summaries", "ShortLocateDestinations", "ShortLocateUpdate", "ShortLocateOrders",
        "DefaultRoutes", "UserSettings",        "Ladder",            "TimeAndSale",
        "OrderRejectReasons", "Unknown"};
    // Catches a name that was forgotten or added, but not two names in the wrong order, since only
    // the counts are compared.
    static_assert(std::size(names) == std::variant_size_v<Variant>);
    // A valueless variant has the index variant_npos, which would read far outside the array, so
    // it is answered before the lookup.
    return value.valueless_by_exception() ? std::string_view("Unknown") : names[value.index()];
}

jr::Result<WsEnvelope> read_record(const Json& v, const jr::Ctx& c, std::type_identity<WsEnvelope>) {
    using R = WsEnvelope;
    // The account id and body are taken as they come, whatever their JSON type. The body's shape
    // depends on the type text, so reading it waits until into_message.
    static constexpr auto table =
        jr::fields(jr::field<&R::msg_type, k::Text>("type", true), jr::field<&R::account_id, k::Any>("accountId"),
                   jr::field<&R::body, k::Any>("body"));
    return jr::read_fields(v, c, "WsEnvelope", table);
}

// Failures come back as error text, whether the parser returns one or throws. The explain_failure
// flag is passed straight to the parser.
jr::Result<WsEnvelope> parse_envelope(std::string_view text, bool explain_failure) {
    // Only the envelope's own keys are checked for repeats: inside the body a repeated key keeps its
    // last value, as it does for every parsed body.
    json_read::DuplicateKeys dups;
    bool seen_type = false, seen_account = false, seen_body = false;
    auto on_event = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        // Keys of the outermost object are reported at depth 1. In
        // {"type":"QUOTE","body":{"type":1}} the inner "type" is at depth 2 and does not count as
        // a repeat.
        if (ev == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            // Keys other than these three map to a null pointer and may repeat without being
            // recorded.
            bool* seen = key == "type" ? &seen_type : key == "accountId" ? &seen_account : key == "body" ? &seen_body
                                                                                                           : nullptr;
            if (seen) {
                // The first sighting only sets the flag and each later one is recorded, so a key
                // that appears three times is listed twice.
                if (*seen) dups[""].push_back(key);
                *seen = true;
            }
        }
    };
    Json v;
    try {
        auto parsed = jsonbound::parse_bounded<Json>(text, on_event, explain_failure);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        v = std::move(*parsed);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("JSON read failed: {}", e.what()));
    }
    // The context gets a pointer to the local dups, which lives until read_record has returned.
    // With no repeats it gets null.
    return read_record(v, jr::Ctx(dups.empty() ? nullptr : &dups), std::type_identity<WsEnvelope>{});
}

namespace {

// The catalogue, in lookup order.
enum class Type {
    Accounts,
    AccountSwitched,
    AccountMetrics,
    Orders,
    Positions,
    Quote,
    Trade,
    Summary,
    ShortLocateDestinations,
    ShortLocateOrder,
    ShortLocateUpdate,  // also _QUOTE, _STATUS, _REQUEST
    Instruments,
    DefaultRouting,
    UserSettings,
    Ladder,
    TimeAndSale,
    Message,
    // The answer of lookup for a name outside the catalogue; into_message turns it into Unknown.
    None,
};

// Compares the whole name exactly, including case, and takes the first match. A new message type
// needs an enumerator, an entry here and a case in into_message.
Type lookup(std::string_view t) {
    struct Entry {
        std::string_view name;
        Type type;
    };
    static constexpr Entry catalogue[] = {
        {"ACCOUNTS", Type::Accounts},
        {"ACCOUNT_SWITCHED", Type::AccountSwitched},
        {"ACCOUNT_METRICS", Type::AccountMetrics},
        {"ORDERS", Type::Orders},
        {"POSITIONS", Type::Positions},
        {"QUOTE", Type::Quote},
        {"TRADE", Type::Trade},
        {"SUMMARY", Type::Summary},
        {"SHORT_LOCATE_DESTINATIONS", Type::ShortLocateDestinations},
        {"SHORT_LOCATE_ORDER", Type::ShortLocateOrder},
        {"SHORT_LOCATE_UPDATE", Type::ShortLocateUpdate},
        {"SHORT_LOCATE_QUOTE", Type::ShortLocateUpdate},
        {"SHORT_LOCATE_STATUS", Type::ShortLocateUpdate},
        {"SHORT_LOCATE_REQUEST", Type::ShortLocateUpdate},
        {"INSTRUMENTS", Type::Instruments},
        {"ZIRO_DEFAULT_BROKERAGE_ROUTING", Type::DefaultRouting},
        {"USER_SETTINGS", Type::UserSettings},
        {"LADDER", Type::Ladder},
        {"TIME_AND_SALE", Type::TimeAndSale},
        {"MESSAGE", Type::Message},
    };
    for (const auto& e : catalogue) {
        if (e.name == t) return e.type;
    }
    return Type::None;
}

// A member read as text: its string when present and a string, else the empty text.
std::string_view member_text(const Json& obj, const char* key) {
    // Arrays, null and other non-objects give the empty text, so callers can pass a value without
    // checking its kind first.
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    // The view points into the string stored in obj, so it is valid only while that value lives
    // unchanged. A copy made with get<std::string>() would be gone by the time the caller used the
    // view.
    return it->get_ref<const std::string&>();
}

// Fills only fields that are absent; a value the platform sent is never replaced.
void fill_in(core::types::Order& o, const std::string& account) {
    if (!o.account && !account.empty()) o.account = account;
    // The check for an empty object is needed because begin() has no key to give there.
    if (!o.instrument && o.instruments && o.instruments->is_object() && !o.instruments->empty()) {
        o.instrument = o.instruments->begin().key();  // std::map: the first name in byte order
    }
    // The sign of the quantity decides: -100 gives SELL, while 100 and 0 give BUY. NaN is not less
    // than zero in any comparison, so it is tested separately and counts as SELL.
    if (!o.side && o.quantity) o.side = (*o.quantity < 0 || std::isnan(*o.quantity)) ? "SELL" : "BUY";
    if (!o.tif) o.tif = o.time_in_force;
    if (!o.issue_time && o.created_time) o.issue_time = core::types::epoch_ms_to_iso(*o.created_time);
    // The last fill takes precedence over the modification time: with a fill at 2000 and a change
    // at 3000, the text is made from 2000. With neither, the field stays absent.
    if (!o.transaction_time && (o.last_fill_time || o.modified_time)) {
        o.transaction_time = core::types::epoch_ms_to_iso(o.last_fill_time ? *o.last_fill_time : *o.modified_time);
    }
}

// Order rejections inside a MESSAGE body: trade-log notices whose parameters say REJECTED with a reason.
std::vector<OrderRejection> find_rejections(const Json& body) {
    std::vector<OrderRejection> out;
    // get_ref throws when the body is not an array, so the caller must check that first.
    for (const auto& el : body.get_ref<const Json::array_t&>()) {
        if (member_text(el, "messageCategory") != "TRADE_LOG") continue;
        auto p = el.find("parametersTO");  // el is an object: member_text above found a member
        if (p == el.end()) continue;
        // A parametersTO that is not an object yields the empty text and is skipped here, so the
        // lookups below work on an object.
        if (member_text(*p, "orderStatus") != "REJECTED") continue;
        OrderRejection r;
        r.reason = member_text(*p, "rejectReason");
        r.symbol = member_text(*p, "symbol");
        // A string orderKey is preferred. When it is missing or has another type, orderCode is
        // used, and the code is left empty if that is missing too.
        auto key = p->find("orderKey");
        r.order_code = (key != p->end() && key->is_string()) ? key->get<std::string>()
                                                              : std::string(member_text(*p, "orderCode"));
        // A rejection without a reason is dropped, while one without a symbol or order code is
        // kept.
        if (r.reason.empty()) continue;
        logtext::stderr_line(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", r.symbol, r.reason));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// Callable only on an envelope that is being given up, because the type text and body may be moved
// into the result. The envelope should not be read afterwards.
DxTradeMessage WsEnvelope::into_message() && {
    const std::string account = value_to_string(account_id);
    const Type type = lookup(msg_type);
    // Empties msg_type and body, so it may run only once and must be the last use of either. That
    // is why failed writes its log line before calling it.
    auto unknown = [&] { return Msg{Msg::Unknown{std::move(msg_type), std::move(body)}}; };
    auto raw_line = [&] {
        // The debug check comes first so that a large body is not turned into text when nothing
        // would be logged.
        if (detail::debug_on()) dlog("[ws] {} raw body: {}", msg_type, compact(body));
    };
    auto failed = [&](const std::string& error) {
        dlog("[ws] Failed to parse {} body: {}", msg_type, error);
        return unknown();
    };

    switch (type) {
        case Type::None: return unknown();
        case Type::Accounts: {
            auto r = jr::from_value<AccountsBody>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::Accounts{std::move(*r)}};
        }
        case Type::AccountSwitched: {
            // The new account is taken from the body, not from the envelope's accountId. If it is
            // missing or not a string, the message still goes out with an empty id.
            std::string id(member_text(body, "accountId"));
            dlog("[ws] ACCOUNT_SWITCHED to {}", id);
            return Msg{Msg::AccountSwitched{std::move(id)}};
        }
        case Type::AccountMetrics: {
            auto r = jr::from_value<AccountMetricsBody>(body);
            if (!r) return failed(r.error());
            // A body that reads well but has no metrics is passed on as Unknown, so an
            // AccountMetrics message always carries a set of metrics.
            if (!r->all_metrics) return unknown();
            return Msg{Msg::AccountMetrics{account, std::move(*r->all_metrics)}};
        }
        case Type::Orders: {
            raw_line();
            auto r = jr::from_value<std::vector<core::types::Order>>(body);
            if (!r) return failed(r.error());
            // The envelope's account serves as the fallback for orders that name none, so this
            // runs before the orders are moved into the message.
            for (auto& o : *r) fill_in(o, account);
            return Msg{Msg::Orders{account, std::move(*r)}};
        }
        case Type::Positions: {
            raw_line();
            auto r = jr::from_value<std::vector<core::types::Position>>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::Positions{account, std::move(*r)}};
        }
        case Type::Quote: {
            auto r = jr::from_value<std::vector<QuoteWire>>(body);
            if (!r) return failed(r.error());
            Msg::Quotes m;
            m.quotes.reserve(r->size());
            for (auto& q : *r) {
                // An entry without a symbol cannot be assigned to an instrument and is skipped, so
                // three entries with one unnamed give two quotes. The order of the rest is kept.
                if (!q.symbol) continue;
                // The mark price is delivered as the last price, and the volume is left absent
                // because it is not taken from this body.
                m.quotes.push_back({.symbol = std::move(*q.symbol), .bid = q.bid, .ask = q.ask, .last = q.mark_price,
                                    .timestamp = q.date, .volume = std::nullopt});
            }
            return Msg{std::move(m)};
        }
        case Type::Trade: {
            auto r = jr::from_value<std::vector<TradeWire>>(body);
            if (!r) return failed(r.error());
            Msg::Trades m;
            m.quotes.reserve(r->size());
            for (auto& t : *r) {
                if (!t.symbol) continue;
                // Trades use the same quote structure with bid and ask absent, not zero, so a
                // reader can tell "not reported" from a price of zero.
                m.quotes.push_back({.symbol = std::move(*t.symbol), .bid = std::nullopt, .ask = std::nullopt,
                                    .last = t.last, .timestamp = t.time, .volume = t.volume});
            }
            return Msg{std::move(m)};
        }
        case Type::Summary: {
            // Read in full so a malformed summary shows up, then dropped: it never changes a price.
            auto r = jr::from_value<std::vector<SummaryWire>>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::Summaries{}};
        }
        case Type::ShortLocateDestinations: {
            auto r = jr::from_value<ShortLocateDestinationsBody>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::ShortLocateDestinations{std::move(r->destination_codes)}};
        }
        case Type::ShortLocateOrder: {
            raw_line();
            auto r = jr::from_value<std::vector<ShortLocateOrderWire>>(body);
            if (!r) return failed(r.error());
            Msg::ShortLocateOrders m;
            m.requests.reserve(r->size());
            // Every order entry gives exactly one request, in the same order. Unlike the update
            // below, this conversion has no failure result to check.
            for (auto& w : *r) m.requests.push_back(short_locate_from_order(std::move(w)));
            return Msg{std::move(m)};
        }
        case Type::ShortLocateUpdate: {
            raw_line();
            auto r = jr::from_value<ShortLocateUpdateBody>(body);
            if (!r) return failed(r.error());
            auto req = short_locate_from_update(std::move(*r));
            // The body can be read and still not convert to a request. The update then becomes
            // Unknown, with its original JSON still in place because it was passed to the reader
            // without a move.
            if (!req) {
                dlog("[ws] Failed to convert {} body to ShortLocateRequest", msg_type);
                return unknown();
            }
            return Msg{Msg::ShortLocateUpdate{std::move(*req)}};
        }
        case Type::Instruments: {
            auto r = jr::from_value<std::vector<core::types::Instrument>>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::Instruments{std::move(*r)}};
        }
        case Type::DefaultRouting: {
            auto r = jr::from_value<DefaultRoutesBody>(body);
            if (!r) {
                dlog("[ws] Failed to parse ZIRO_DEFAULT_BROKERAGE_ROUTING: {}", r.error());
                return unknown();
            }
            if (detail::debug_on()) dlog("[ws] DEFAULT_ROUTES: {}", dbg::format(r->default_routes));
            return Msg{Msg::DefaultRoutes{std::move(r->default_routes)}};
        }
        case Type::UserSettings: {
            auto r = jr::from_value<UserSettingsBody>(body);
            if (!r) {
                dlog("[ws] Failed to parse USER_SETTINGS: {}", r.error());
                return unknown();
            }
            dlog("[ws] USER_SETTINGS: {} keys", r->settings.size());
            return Msg{Msg::UserSettings{std::move(r->settings)}};
        }
        case Type::Ladder: {
            auto r = jr::from_value<std::vector<LadderBookWire>>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::Ladder{std::move(*r)}};
        }
        case Type::TimeAndSale: {
            auto r = jr::from_value<std::vector<TimeAndSaleSymbolWire>>(body);
            if (!r) return failed(r.error());
            return Msg{Msg::TimeAndSale{std::move(*r)}};
        }
        case Type::Message: {
            // Guards find_rejections, which throws on anything but an array.
            if (!body.is_array()) return unknown();
            auto found = find_rejections(body);
            // Notices without a usable rejection stay Unknown with their whole body. When at least
            // one is found, only the rejections are passed on and the other notices in the array
            // are left out.
            if (found.empty()) return unknown();
            return Msg{Msg::OrderRejectReasons{std::move(found)}};
        }
    }
    // Each case above returns, so this is reached only for a value outside the enumerators.
    return unknown();
}

}  // namespace core::dxtrade::types
