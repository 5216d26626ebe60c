// Orders: placing and cancelling, all open orders, and the order-update stream.
#include "connection.hpp"

#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace tws {

namespace detail {

// Statuses of orders whose open-order record has not come yet: TWS may send a status first. Each
// waits for that record and goes out just before it; at most Client::kMaxWaitingStatuses wait, the
// oldest let go first, so statuses of orders TWS never opens cannot pile up.
class StatusHold {
public:
    // Passes `s` on when its order's record has come, else keeps it; false when passing on fails.
    template <class Emit>
    bool status(const OrderStatus& s, Emit&& emit) {
        const auto k = key(s.client_id, s.order_id);
        if (opened_.contains(k)) return emit(s);
        if (held_.size() >= Client::kMaxWaitingStatuses) {
            if (auto it = held_of_.find(key(held_.front().client_id, held_.front().order_id));
                it != held_of_.end() && --it->second == 0)
                held_of_.erase(it);
            held_.pop_front();
        }
        held_.push_back(s);
        ++held_of_[k];
        return true;
    }
    // Passes on what waited for `o`, in the order TWS sent it, then `o`.
    template <class Emit>
    bool open_order(const OpenOrder& o, Emit&& emit) {
        const auto k = key(o.client_id, o.order_id);
        opened_.insert(k);
        if (held_of_.erase(k) > 0) {
            for (auto it = held_.begin(); it != held_.end();) {
                if (key(it->client_id, it->order_id) != k) {
                    ++it;
                    continue;
                }
                if (!emit(*it)) return false;
                it = held_.erase(it);
            }
        }
        return emit(o);
    }

private:
    static std::uint64_t key(int client_id, int order_id) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(client_id)) << 32) |
               static_cast<std::uint32_t>(order_id);
    }
    std::unordered_set<std::uint64_t> opened_;
    std::deque<OrderStatus> held_;
    std::unordered_map<std::uint64_t, std::size_t> held_of_;
};

namespace {

// The order's fields from its action to its order reference, as open and completed orders send them.
Order read_order_head(wire::Reader& r) {
    Order ord;
    ord.action = r.str("action");
    ord.total_quantity = r.f64("totalQuantity");
    ord.order_type = r.str("orderType");
    ord.limit_price = r.opt_f64("lmtPrice");
    ord.aux_price = r.opt_f64("auxPrice");
    ord.tif = r.str("tif");
    r.skip(1, "ocaGroup");
    ord.account = r.str("account");
    r.skip(3, "openClose, origin, orderRef");
    return ord;
}

// The open-order message up to the order state's status; what follows (margins, commissions,
// later additions) is not read.
std::expected<Incoming, std::string> decode_open_order(wire::Reader& r, int server_version) {
    const int v = server_version >= ver::kOrderContainer ? server_version : r.i32("version");
    OpenOrder o;
    o.order_id = r.i32("orderId");
    o.contract = read_contract(r, v >= 32, v >= 32);
    o.order = read_order_head(r);
    o.client_id = r.i32("clientId");
    o.perm_id = r.i64("permId");
    // outsideRth, hidden, discretionaryAmt, goodAfterTime, sharesAllocation, faGroup, faMethod,
    // faPercentage, faProfile
    r.skip(9, "order attributes");
    if (server_version >= ver::kModelsSupport) r.skip(1, "modelCode");
    // goodTillDate, rule80A, percentOffset, settlingFirm, shortSaleSlot, designatedLocation
    r.skip(6, "order attributes");
    if (v >= 23) r.skip(1, "exemptCode");
    // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper,
    // displaySize, blockOrder, sweepToFill, allOrNone, minQty, ocaType, eTradeOnly,
    // firmQuoteOnly, nbboPriceCap, parentId, triggerMethod, volatility, volatilityType
    r.skip(19, "order attributes");
    const std::string dn_type = r.str("deltaNeutralOrderType");
    r.skip(1, "deltaNeutralAuxPrice");
    if (v >= 27 && !dn_type.empty()) r.skip(4, "delta-neutral clearing");
    if (v >= 31 && !dn_type.empty()) r.skip(4, "delta-neutral short sale");
    r.skip(2, "continuousUpdate, referencePriceType");
    r.skip(1, "trailStopPrice");
    if (v >= 30) r.skip(1, "trailingPercent");
    r.skip(2, "basisPoints");
    r.skip(1, "comboLegsDescrip");
    if (v >= 29) {
        const int legs = r.count("comboLegsCount", 8);
        r.skip(static_cast<std::size_t>(legs) * 8, "combo legs");
        const int order_legs = r.count("orderComboLegsCount", 1);
        r.skip(static_cast<std::size_t>(order_legs), "order combo legs");
    }
    if (v >= 26) {
        const int params = r.count("smartComboRoutingParamsCount", 2);
        r.skip(static_cast<std::size_t>(params) * 2, "smart combo routing params");
    }
    if (v >= 20)
        r.skip(2, "scale level sizes");
    else
        r.skip(2, "scale components");
    const auto increment = r.opt_f64("scalePriceIncrement");
    if (v >= 28 && increment && *increment > 0.0) r.skip(7, "scale attributes");
    if (v >= 24) {
        const std::string hedge = r.str("hedgeType");
        if (!hedge.empty()) r.skip(1, "hedgeParam");
    }
    if (v >= 25) r.skip(1, "optOutSmartRouting");
    r.skip(2, "clearing");
    if (v >= 22) r.skip(1, "notHeld");
    if (v >= 20 && r.flag("deltaNeutralContractPresent")) r.skip(3, "delta-neutral contract");
    if (v >= 21) {
        const std::string algo = r.str("algoStrategy");
        if (!algo.empty()) {
            const int params = r.count("algoParamsCount", 2);
            r.skip(static_cast<std::size_t>(params) * 2, "algo params");
        }
    }
    if (v >= 33) r.skip(1, "solicited");
    r.skip(1, "whatIf");
    o.status = r.str("status");
    if (!r.ok()) return std::unexpected(r.error());
    return Incoming(std::move(o));
}

// The fields an order condition carries after its type, by type: price 1, execution 2, time 3,
// margin 4, volume 6, percent change 7.
std::optional<std::size_t> condition_fields(int type) {
    switch (type) {
    case 1: return 6;  // conjunction, isMore, conId, exchange, price, triggerMethod
    case 2: return 4;  // conjunction, secType, exchange, symbol
    case 3: return 3;  // conjunction, isMore, time
    case 4: return 3;  // conjunction, isMore, percent
    case 6:
    case 7: return 5;  // conjunction, isMore, conId, exchange, volume or percent
    default: return std::nullopt;
    }
}

// A completed order: the open-order fields without the order id, client id and the open-order
// attributes, then how and when it ended.
std::expected<Incoming, std::string> decode_completed_order(wire::Reader& r, int server_version) {
    if (server_version < ver::kCompletedOrders) return std::unexpected(std::string("completed order before version 150"));
    CompletedOrder c;
    c.contract = read_contract(r, true, true);
    c.order = read_order_head(r);
    const Order& ord = c.order;
    c.perm_id = r.i64("permId");
    // outsideRth, hidden, discretionaryAmt, goodAfterTime, faGroup, faMethod, faPercentage,
    // faProfile, modelCode, goodTillDate, rule80A, percentOffset, settlingFirm, shortSaleSlot,
    // designatedLocation, exemptCode, startingPrice, stockRefPrice, delta, stockRangeLower,
    // stockRangeUpper, displaySize, sweepToFill, allOrNone, minQty, ocaType, triggerMethod,
    // volatility, volatilityType
    r.skip(29, "order attributes");
    const std::string dn_type = r.str("deltaNeutralOrderType");
    r.skip(1, "deltaNeutralAuxPrice");
    if (!dn_type.empty()) r.skip(4, "delta-neutral conId and short sale");
    // continuousUpdate, referencePriceType, trailStopPrice, trailingPercent, comboLegsDescrip
    r.skip(5, "order attributes");
    const int legs = r.count("comboLegsCount", 8);
    r.skip(static_cast<std::size_t>(legs) * 8, "combo legs");
    const int order_legs = r.count("orderComboLegsCount", 1);
    r.skip(static_cast<std::size_t>(order_legs), "order combo legs");
    const int params = r.count("smartComboRoutingParamsCount", 2);
    r.skip(static_cast<std::size_t>(params) * 2, "smart combo routing params");
    r.skip(2, "scale level sizes");
    const auto increment = r.opt_f64("scalePriceIncrement");
    if (increment && *increment > 0.0) r.skip(7, "scale attributes");
    if (!r.str("hedgeType").empty()) r.skip(1, "hedgeParam");
    r.skip(3, "clearingAccount, clearingIntent, notHeld");
    if (r.flag("deltaNeutralContractPresent")) r.skip(3, "delta-neutral contract");
    if (!r.str("algoStrategy").empty()) {
        const int n = r.count("algoParamsCount", 2);
        r.skip(static_cast<std::size_t>(n) * 2, "algo params");
    }
    r.skip(1, "solicited");
    c.status = r.str("status");
    r.skip(2, "randomizeSize, randomizePrice");
    if (ord.order_type == "PEG BENCH") r.skip(5, "pegged-to-benchmark attributes");
    const int conditions = r.count("conditionsCount", 1);
    for (int k = 0; k < conditions && r.ok(); ++k) {
        const int type = r.i32("conditionType");
        const auto n = condition_fields(type);
        if (!n) return std::unexpected("an order condition of unknown type " + std::to_string(type));
        r.skip(*n, "order condition");
    }
    if (conditions > 0) r.skip(2, "conditionsIgnoreRth, conditionsCancelOrder");
    r.skip(2, "trailStopPrice, lmtPriceOffset");
    if (server_version >= ver::kCashQty) r.skip(1, "cashQty");
    if (server_version >= ver::kAutoPriceForHedge) r.skip(1, "dontUseAutoPriceForHedge");
    if (server_version >= ver::kOrderContainer) r.skip(1, "isOmsContainer");
    r.skip(1, "autoCancelDate");
    c.filled_quantity = r.f64("filledQuantity");
    // refFuturesConId, autoCancelParent, shareholder, imbalanceOnly, routeMarketableToBbo,
    // parentPermId
    r.skip(6, "order attributes");
    c.completed_time = r.str("completedTime");
    c.completed_status = r.str("completedStatus");
    if (!r.ok()) return std::unexpected(r.error());
    return Incoming(std::move(c));
}

}  // namespace

std::expected<Incoming, std::string> decode_order_message(int id, wire::Reader& r, int version) {
    auto done = [&](Incoming m) -> std::expected<Incoming, std::string> {
        if (!r.ok()) return std::unexpected(r.error());
        return m;
    };
    switch (id) {
    case in::kOrderStatus: {
        if (version < ver::kMarketCapPrice) r.skip(1, "version");
        OrderStatus s;
        s.order_id = r.i32("orderId");
        s.status = r.str("status");
        s.filled = r.f64("filled");
        s.remaining = r.f64("remaining");
        s.avg_fill_price = r.f64("avgFillPrice");
        s.perm_id = r.i64("permId");
        s.parent_id = r.i32("parentId");
        s.last_fill_price = r.f64("lastFillPrice");
        s.client_id = r.i32("clientId");
        s.why_held = r.str("whyHeld");
        return done(std::move(s));
    }
    case in::kOpenOrder:
        return decode_open_order(r, version);
    case in::kOpenOrderEnd:
        return done(EndOf{id, -1});
    case in::kExecutionData: {
        const int v = version >= ver::kLastLiquidity ? version : r.i32("version");
        ExecutionData e;
        if (v >= 7) e.req_id = r.i32("reqId");
        e.order_id = r.i32("orderId");
        e.contract = read_contract(r, v >= 9, v >= 10);
        e.exec_id = r.str("execId");
        e.time = r.str("time");
        e.account = r.str("acctNumber");
        r.skip(1, "exchange");
        e.side = r.str("side");
        e.shares = r.f64("shares");
        e.price = r.f64("price");
        e.perm_id = r.i64("permId");
        e.client_id = r.i32("clientId");
        r.skip(1, "liquidation");
        if (v >= 6) {
            e.cum_qty = r.f64("cumQty");
            e.avg_price = r.f64("avgPrice");
        }
        return done(std::move(e));
    }
    case in::kExecutionDataEnd:
        return request_end(id, r);
    case in::kCompletedOrder:
        return decode_completed_order(r, version);
    case in::kCompletedOrdersEnd:
        return done(EndOf{id, -1});
    case in::kCommissionReport: {
        r.skip(1, "version");
        CommissionReport c;
        c.exec_id = r.str("execId");
        return done(std::move(c));
    }
    default:
        return Incoming(Ignored{id});
    }
}

}  // namespace detail

using detail::EndOf;
using detail::Incoming;

namespace {

void add_contract_head(wire::Writer& w, const Contract& c) {
    w.add(c.con_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date).add(c.strike).add(c.right).add(c.multiplier);
}

}  // namespace

std::expected<void, Error> Client::place_order(int order_id, const Contract& c, const Order& o) {
    const int v = server_version();
    // Older servers take whole shares only; cutting a fraction off would send another order.
    if (v < ver::kFractionalPositions &&
        !(std::trunc(o.total_quantity) == o.total_quantity && std::abs(o.total_quantity) < 1e15))
        return std::unexpected(detail::unsupported(v, "fractional order quantities"));
    wire::Writer w;
    w.add(out::kPlaceOrder);
    if (v < ver::kOrderContainer) w.add(45);  // the message version of every server from 44 on
    w.add(order_id);
    add_contract_head(w, c);
    w.add(c.exchange).add(c.primary_exchange).add(c.currency).add(c.local_symbol).add(c.trading_class);
    w.add("").add("");  // secIdType, secId
    w.add(o.action);
    if (v >= ver::kFractionalPositions)
        w.add(o.total_quantity);
    else
        w.add(static_cast<long long>(o.total_quantity));
    w.add(o.order_type).add(o.limit_price).add(o.aux_price);
    w.add(o.tif).add("").add(o.account);  // ocaGroup
    // openClose, origin (customer), orderRef, transmit, parentId, blockOrder, sweepToFill,
    // displaySize, triggerMethod, outsideRth, hidden
    w.add("").add(0).add("").add(1).add(0).add(0).add(0).add(0).add(0).add(0).add(0);
    // sharesAllocation, discretionaryAmt, goodAfterTime, goodTillDate, faGroup, faMethod,
    // faPercentage, faProfile
    w.add("").add(0).add("").add("").add("").add("").add("").add("");
    if (v >= ver::kModelsSupport) w.add("");
    w.add(0).add("").add(-1);  // shortSaleSlot, designatedLocation, exemptCode
    // ocaType, rule80A, settlingFirm, allOrNone, minQty, percentOffset, eTradeOnly,
    // firmQuoteOnly, nbboPriceCap, auctionStrategy, startingPrice, stockRefPrice, delta,
    // stockRangeLower, stockRangeUpper, overridePercentageConstraints, volatility,
    // volatilityType, deltaNeutralOrderType, deltaNeutralAuxPrice
    w.add(0).add("").add("").add(0).add_unset().add_unset().add(0).add(0).add_unset().add(0);
    w.add_unset().add_unset().add_unset().add_unset().add_unset().add(0).add_unset().add_unset().add("").add_unset();
    // continuousUpdate, referencePriceType, trailStopPrice, trailingPercent
    w.add(0).add_unset().add_unset().add_unset();
    // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement, scaleTable,
    // activeStartTime, activeStopTime
    w.add_unset().add_unset().add_unset().add("").add("").add("");
    // hedgeType, optOutSmartRouting, clearingAccount, clearingIntent, notHeld,
    // deltaNeutralContract (absent), algoStrategy, algoId, whatIf, orderMiscOptions,
    // solicited, randomizeSize, randomizePrice
    w.add("").add(0).add("").add("").add(0).add(0).add("").add("").add(0).add("").add(0).add(0).add(0);
    // conditions (none), adjustedOrderType, triggerPrice, lmtPriceOffset,
    // adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount, adjustableTrailingUnit
    if (v >= ver::kPeggedToBenchmark)
        w.add(0).add("").add_unset().add_unset().add_unset().add_unset().add_unset().add(0);
    if (v >= ver::kExtOperator) w.add("");
    if (v >= ver::kSoftDollarTier) w.add("").add("");
    if (v >= ver::kCashQty) w.add_unset();
    if (v >= ver::kDecisionMaker) w.add("").add("");
    if (v >= ver::kMifidExecution) w.add("").add("");
    if (v >= ver::kAutoPriceForHedge) w.add(0);
    if (v >= ver::kOrderContainer) w.add(0);
    if (v >= ver::kDPegOrders) w.add(0);
    if (v >= ver::kPriceMgmtAlgo) w.add_unset();
    if (v >= ver::kDuration) w.add_unset();
    if (v >= ver::kPostToAts) w.add_unset();
    if (v >= ver::kAutoCancelParent) w.add(0);
    if (v >= ver::kAdvancedOrderReject) w.add("");
    if (v >= ver::kManualOrderTime) w.add("");
    // Pegged-best and pegged-mid offsets go only with those order types or the ATS exchange.
    return conn_->send(w);
}

std::expected<Client::PlaceAnswer, Error> Client::place_order_and_wait(int order_id, const Contract& contract,
                                                                       const Order& order,
                                                                       const std::function<bool(const Notice&)>& goes_on,
                                                                       const std::function<void()>& sent_whole) {
    auto [sink, rx] = detail::forwarding_sink();
    const auto waiter = conn_->add_order_waiter(order_id, std::move(sink));
    if (!waiter) return std::unexpected(Error(Error::Kind::Closed, "not connected to TWS"));
    auto r = place_order(order_id, contract, order);
    const bool sent = r.has_value();
    if (sent && sent_whole) sent_whole();
    PlaceAnswer answer;
    if (r)
        r = conn_->gather(
            rx,
            [&](const Incoming& m, std::optional<Error>&) {
                // Another client's order may carry the same id: only this client's records answer.
                if (auto* s = std::get_if<OrderStatus>(&m); s && s->client_id == client_id_) {
                    answer.kind = PlaceAnswer::Kind::Record;
                    answer.status = s->status;
                    return true;
                }
                if (auto* o = std::get_if<OpenOrder>(&m); o && o->client_id == client_id_) {
                    answer.kind = PlaceAnswer::Kind::Record;
                    answer.status = o->status;
                    return true;
                }
                auto* n = std::get_if<Notice>(&m);
                if (!n) return false;
                answer.notice = *n;
                if (goes_on && goes_on(*n)) return false;
                answer.kind = PlaceAnswer::Kind::Refused;
                return true;
            },
            false, "order " + std::to_string(order_id));
    conn_->remove_order_waiter(order_id, *waiter);
    if (r) return answer;
    if (sent && r.error().kind() == Error::Kind::Timeout) {
        answer.kind = PlaceAnswer::Kind::Unanswered;
        return answer;
    }
    if (sent && r.error().kind() == Error::Kind::Closed)
        return std::unexpected(Error(Error::Kind::AnswerLost, "the connection to TWS closed before TWS answered"));
    return std::unexpected(r.error());
}

std::expected<CancelOutcome, Error> Client::cancel_order(int order_id) {
    auto [sink, rx] = detail::forwarding_sink();
    const auto waiter = conn_->add_order_waiter(order_id, std::move(sink));
    if (!waiter) return std::unexpected(Error(Error::Kind::Closed, "not connected to TWS"));
    wire::Writer w;
    w.add(out::kCancelOrder).add(1).add(order_id);
    if (server_version() >= ver::kManualOrderTime) w.add("");
    auto r = conn_->send(w);
    if (r)
        r = conn_->gather(
            rx,
            [&](const Incoming& m, std::optional<Error>& err) {
                if (auto* s = std::get_if<OrderStatus>(&m))
                    return s->status == "Cancelled" || s->status == "ApiCancelled";
                if (auto* n = std::get_if<Notice>(&m)) {
                    if (n->code == 202) return true;  // "Order Canceled": TWS's own confirmation
                    if (n->is_warning() || n->code == 399) return false;
                    err = Error::server(*n);
                }
                return false;
            },
            false, "cancel order " + std::to_string(order_id));

    conn_->remove_order_waiter(order_id, *waiter);
    if (!r) return std::unexpected(r.error());
    return CancelOutcome::Cancelled;
}

std::expected<std::vector<Client::OpenOrdersItem>, Error> Client::all_open_orders() {
    std::lock_guard one_at_a_time(conn_->open_orders_query);
    auto [sink, rx] = detail::forwarding_sink();
    auto token = conn_->add_stream(detail::Stream::OpenOrders, std::move(sink));
    if (!token) return std::unexpected(Error(Error::Kind::Closed, "open orders: not connected to TWS"));
    wire::Writer w;
    w.add(out::kReqAllOpenOrders).add(1);
    std::vector<OpenOrdersItem> items;
    detail::StatusHold hold;
    const auto keep = [&](const auto& record) {
        items.emplace_back(record);
        return true;
    };
    auto r = conn_->send(w);
    if (r)
        r = conn_->gather(
            rx,
            [&](const Incoming& m, std::optional<Error>&) {
                if (auto* o = std::get_if<OpenOrder>(&m))
                    hold.open_order(*o, keep);
                else if (auto* s = std::get_if<OrderStatus>(&m))
                    hold.status(*s, keep);
                return std::holds_alternative<EndOf>(m);
            },
            true, "open orders");

    conn_->remove_stream(detail::Stream::OpenOrders, *token);
    if (!r) return std::unexpected(r.error());
    return items;
}

std::expected<std::vector<CompletedOrder>, Error> Client::completed_orders(bool api_only) {
    if (server_version() < ver::kCompletedOrders) return std::unexpected(detail::unsupported(server_version(), "completed orders"));
    std::lock_guard one_at_a_time(conn_->completed_orders_query);
    auto [sink, rx] = detail::forwarding_sink();
    auto token = conn_->add_stream(detail::Stream::CompletedOrders, std::move(sink));
    if (!token) return std::unexpected(Error(Error::Kind::Closed, "completed orders: not connected to TWS"));
    wire::Writer w;
    w.add(out::kReqCompletedOrders).add(api_only);
    std::vector<CompletedOrder> orders;
    auto r = conn_->send(w);
    if (r)
        r = conn_->gather(
            rx,
            [&](const Incoming& m, std::optional<Error>&) {
                if (auto* c = std::get_if<CompletedOrder>(&m)) orders.push_back(*c);
                return std::holds_alternative<EndOf>(m);
            },
            false, "completed orders");
    conn_->remove_stream(detail::Stream::CompletedOrders, *token);
    if (!r) return std::unexpected(r.error());
    return orders;
}

std::expected<std::vector<ExecutionData>, Error> Client::executions(const ExecutionFilter& f) {
    const int req = next_request_id();
    wire::Writer w;
    w.add(out::kReqExecutions).add(3).add(req);
    w.add(f.client_id).add(f.account).add(f.time).add(f.symbol).add(f.sec_type).add(f.exchange).add(f.side);
    std::vector<ExecutionData> fills;
    auto r = detail::gather_request(
        conn_, req, w, nullptr,
        [&](const Incoming& m, std::optional<Error>& err) {
            if (auto* e = std::get_if<ExecutionData>(&m)) {
                fills.push_back(*e);
            } else if (auto* n = std::get_if<Notice>(&m)) {
                if (n->is_warning()) return false;
                err = Error::server(*n);
                return true;
            }
            return std::holds_alternative<EndOf>(m);
        },
        false, "executions");
    if (!r) return std::unexpected(r.error());
    return fills;
}

namespace {

// The order-update stream's side of the reader: statuses of orders whose open-order record has not
// come wait here, bounded, instead of in the stream's queue, which nobody may take from for a while
// (the connect reads everything else first). While an order's last item still waits in that queue,
// a newer one of the same kind takes its place, so a flood keeps the newest word of each order.
class OrderFeed {
public:
    explicit OrderFeed(rt::Sender<OrderUpdate> tx) : tx_(std::move(tx)) {}

    // False once nobody listens.
    bool status(const OrderStatus& s) { return hold_.status(s, Emit{*this}) && tx_.is_open(); }
    bool open_order(const OpenOrder& o) { return hold_.open_order(o, Emit{*this}); }
    bool send(OrderUpdate u) { return push(std::move(u)); }
    bool is_open() const { return tx_.is_open(); }

private:
    struct Emit {
        OrderFeed& feed;
        bool operator()(const auto& record) const { return feed.push(OrderUpdate(record)); }
    };
    // Where an order's last item waits in the queue (counted from the stream's first), and its kind.
    struct Last {
        std::uint64_t at = 0;
        std::size_t kind = 0;
    };
    static long long perm_of(const OrderUpdate& u) {
        return std::visit(
            []<class T>(const T& v) -> long long {
                if constexpr (std::is_same_v<T, OrderStatus> || std::is_same_v<T, OpenOrder> ||
                              std::is_same_v<T, ExecutionData>)
                    return v.perm_id;
                else
                    return 0;
            },
            u);
    }
    // Whether `u` says more than `queued`, the same order's last waiting item of the same kind: TWS's
    // newer record does, and of two fills the one that counts the most shares.
    static bool supersedes(const OrderUpdate& u, const OrderUpdate& queued) {
        if (const auto* x = std::get_if<ExecutionData>(&u)) return x->cum_qty >= std::get<ExecutionData>(queued).cum_qty;
        return true;
    }
    bool push(OrderUpdate u) {
        const long long perm = perm_of(u);
        return tx_.edit([&](std::deque<OrderUpdate>& q) {
            const std::uint64_t front = pushed_ - q.size();  // only the receiver takes, from the front
            if (perm != 0) {
                // Nothing of the order follows its last item, so what replaces it keeps TWS's order.
                if (auto it = last_.find(perm); it != last_.end() && it->second.at >= front &&
                                                it->second.kind == u.index()) {
                    OrderUpdate& queued = q[it->second.at - front];
                    if (supersedes(u, queued)) queued = std::move(u);
                    return;
                }
                if (last_.size() >= 2 * q.size() + 4096) std::erase_if(last_, [&](const auto& e) { return e.second.at < front; });
                last_[perm] = {pushed_, u.index()};
            }
            q.push_back(std::move(u));
            ++pushed_;
        });
    }
    rt::Sender<OrderUpdate> tx_;
    detail::StatusHold hold_;
    std::uint64_t pushed_ = 0;
    std::unordered_map<long long, Last> last_;
};

}  // namespace

std::expected<Subscription<OrderUpdate>, Error> Client::order_updates() {
    auto [tx, rx] = rt::event_channel<OrderUpdate>();
    // The sink lives inside the connection, so the connection outlives every call of it.
    detail::Sink sink = [feed = std::make_shared<OrderFeed>(std::move(tx)), conn = conn_.get(),
                         me = client_id_](const Incoming& m) {
        return std::visit(
            [&]<class T>(const T& v) {
                if constexpr (std::is_same_v<T, Notice>)
                    // TWS answers a client's own requests only: a notice under an id this client
                    // never handed out is about no order of this session, and a stream of them
                    // must not pile up here.
                    return conn->handed_out(v.id) ? feed->send(OrderUpdate(v)) : feed->is_open();
                else if constexpr (std::is_same_v<T, OrderStatus>)
                    // An order this session placed is known before TWS's open-order record of it,
                    // which TWS may never send (an order cancelled before TWS took it).
                    return v.client_id == me && conn->handed_out(v.order_id) ? feed->send(OrderUpdate(v))
                                                                             : feed->status(v);
                else if constexpr (std::is_same_v<T, OpenOrder>)
                    return feed->open_order(v);
                else if constexpr (std::is_same_v<T, ExecutionData>)
                    // A fill an execution request asked for answers that request alone.
                    return v.req_id < 0 ? feed->send(OrderUpdate(v)) : feed->is_open();
                else if constexpr (std::is_same_v<T, CommissionReport>)
                    return feed->is_open();  // no order changes by one
                else if constexpr (std::is_same_v<T, detail::Failed>)
                    return feed->send(OrderUpdate(v.what));
                else
                    return feed->is_open();
            },
            m);
    };
    auto token = conn_->add_stream(detail::Stream::OrderUpdates, std::move(sink));
    if (!token) return std::unexpected(Error(Error::Kind::Closed, "not connected to TWS"));
    std::weak_ptr<detail::Connection> weak = conn_;
    return Subscription<OrderUpdate>(std::move(rx), [weak, t = *token] {
        if (auto c = weak.lock()) c->remove_stream(detail::Stream::OrderUpdates, t);
    });
}

}  // namespace tws
