/*
 * Turns one decoded DXtrade message into broker events. into_broker_events visits the message's
 * variant with ToEvents, and the overload for the alternative it holds appends to a shared output
 * vector. The message is used up on the way: strings and lists are moved out of it, so its
 * contents must not be relied on afterwards. Depending on its type and contents, a message yields
 * no event, a single one, or one per quote, request, book, print or rejection.
 */
#include "core/dxtrade/messages.hpp"

#include "types_log.hpp"

#include <type_traits>

namespace core::dxtrade::types {

namespace ev = core::ev;
using Msg = DxTradeMessage;
using Events = std::vector<core::BrokerEvent>;

namespace {

// Levels stay in wire order; nothing is sorted or merged here. The parameter is a mutable
// reference because the exchange codes are moved out of the levels.
std::vector<ev::DepthLevel> depth_levels(std::vector<LadderLevelWire>& levels) {
    std::vector<ev::DepthLevel> out;
    out.reserve(levels.size());
    for (auto& l : levels) {
        ev::DepthLevel d{.price = l.price, .size = l.size, .exchanges = {}};
        d.exchanges.reserve(l.market_maker_t_os.size());
        for (auto& x : l.market_maker_t_os) d.exchanges.push_back({std::move(x.exchange_code), x.size});
        out.push_back(std::move(d));
    }
    return out;
}

// Holds only a reference, so the vector must outlive the visitor. Overloads append and never clear
// it, which keeps events in the order of the message's own lists.
struct ToEvents {
    Events& out;

    void operator()(Msg::Accounts& m) {
        ev::Accounts e;
        if (m.body.current_account) e.current = std::move(*m.body.current_account).into_normalized();
        e.available.reserve(m.body.available_accounts.size());
        for (auto& a : m.body.available_accounts) e.available.push_back(std::move(a).into_normalized());
        out.emplace_back(std::move(e));
    }
    void operator()(Msg::AccountSwitched& m) { out.emplace_back(ev::AccountSwitched{std::move(m.account_id)}); }
    void operator()(Msg::AccountMetrics& m) {
        out.emplace_back(ev::AccountMetrics{std::move(m.account_id), std::move(m.metrics)});
    }
    void operator()(Msg::Orders& m) { out.emplace_back(ev::Orders{std::move(m.account_id), std::move(m.orders)}); }
    void operator()(Msg::Positions& m) {
        out.emplace_back(ev::Positions{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(Msg::Instruments& m) { out.emplace_back(ev::Instruments{std::move(m.instruments)}); }
    // Shared by quotes, trades and summaries: all three become PriceUpdate events, and the event
    // does not record which kind of message it came from.
    void prices(std::vector<core::types::PriceQuote>& quotes) {
        out.reserve(out.size() + quotes.size());
        for (auto& q : quotes) out.emplace_back(ev::PriceUpdate{std::move(q)});
    }
    void operator()(Msg::Quotes& m) { prices(m.quotes); }
    void operator()(Msg::Trades& m) { prices(m.quotes); }
    void operator()(Msg::Summaries& m) { prices(m.quotes); }
    void operator()(Msg::ShortLocateDestinations& m) {
        out.emplace_back(ev::ShortLocateDestinations{std::move(m.destinations)});
    }
    void operator()(Msg::ShortLocateUpdate& m) { out.emplace_back(ev::ShortLocateUpdate{std::move(m.request)}); }
    // Yields the same event type as a single ShortLocateUpdate, one per request, so an empty list
    // produces nothing.
    void operator()(Msg::ShortLocateOrders& m) {
        out.reserve(out.size() + m.requests.size());
        for (auto& r : m.requests) out.emplace_back(ev::ShortLocateUpdate{std::move(r)});
    }
    void operator()(Msg::DefaultRoutes& m) { out.emplace_back(ev::DefaultRoutes{std::move(m.routes)}); }
    void operator()(Msg::UserSettings& m) { out.emplace_back(ev::UserSettings{std::move(m.settings)}); }
    void operator()(Msg::Ladder& m) {
        // The platform sends several depth models per symbol; only the order-by-order one is depth.
        for (auto& book : m.books) {
            if (book.order_book_symbol.model_filter != "ORDER") continue;
            // A book with an empty side is still sent, with an empty level list for that side.
            out.emplace_back(ev::Depth{std::move(book.order_book_symbol.symbol), depth_levels(book.bids),
                                       depth_levels(book.asks)});
        }
    }
    void operator()(Msg::TimeAndSale& m) {
        for (auto& group : m.groups) {
            for (auto& print : group.list) {
                // The symbol is copied, not moved, because the following prints of the group need
                // it too. A print without an exchange code gets empty text.
                out.emplace_back(ev::TimeAndSale{group.symbol, print.exchange_code.value_or(""), print.time,
                                                 print.price, print.size});
            }
        }
    }
    void operator()(Msg::OrderRejectReasons& m) {
        for (auto& r : m.rejections) {
            out.emplace_back(ev::OrderRejection{std::move(r.order_code), std::move(r.symbol), std::move(r.reason)});
        }
    }
    void operator()(Msg::Unknown& m) {
        // Leaves before the dump, so unhandled messages cost no JSON serialisation while debug
        // output is off.
        if (!detail::debug_on()) return;
        // With the default handler dump throws on invalid UTF-8; replace substitutes those bytes,
        // so a malformed message cannot end the visit with an exception.
        const std::string body = m.raw.dump(-1, ' ', false, Json::error_handler_t::replace);
        detail::dlog("[ws] Unhandled message type={} body={}", m.msg_type, detail::cut_chars(body, 200));
    }
};

}  // namespace

Events DxTradeMessage::into_broker_events() && {
    Events out;
    // std::visit would throw std::bad_variant_access on a valueless variant; such a message gives
    // no events instead.
    if (value.valueless_by_exception()) return out;
    std::visit(ToEvents{out}, value);
    return out;
}

}  // namespace core::dxtrade::types
