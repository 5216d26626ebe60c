// Market data: depth (with smart depth), tick-by-tick trades, and market data with generic ticks.
#include "connection.hpp"

namespace tws {

namespace detail {

// Turns market-data messages into StreamItems and opens the subscriptions that deliver them. A
// request builder writes a request and its matching cancel under one fresh id, and open_stream
// registers the route before sending the request. Messages for that id then pass through
// stream_item into the subscriber's channel, and releasing the Subscription sends the cancel. The
// builders must follow the server version field by field, because TWS reads a request by position.
std::expected<Incoming, std::string> decode_market_message(int id, wire::Reader& r, int version) {
    // Pairs an item with the request id it is routed by. The reader is checked here, after all
    // fields are read, so an item built from a failed read is discarded.
    auto keyed = [&](int req, StreamItem item) -> std::expected<Incoming, std::string> {
        if (!r.ok()) return std::unexpected(r.error());
        return Incoming(Keyed<StreamItem>{req, std::move(item)});
    };
    switch (id) {
    case in::kTickPrice: {
        r.skip(1, "version");
        const int req = r.i32("tickerId");
        TickPrice t;
        t.tick_type = r.i32("tickType");
        t.price = r.f64("price");
        t.size = r.f64("size");
        t.attributes = r.i32("attrMask");
        return keyed(req, t);
    }
    case in::kTickSize: {
        r.skip(1, "version");
        const int req = r.i32("tickerId");
        TickSize t;
        t.tick_type = r.i32("tickType");
        t.size = r.f64("size");
        return keyed(req, t);
    }
    case in::kTickString: {
        r.skip(1, "version");
        const int req = r.i32("tickerId");
        TickString t;
        t.tick_type = r.i32("tickType");
        t.value = r.str("value");
        return keyed(req, std::move(t));
    }
    case in::kTickGeneric: {
        r.skip(1, "version");
        const int req = r.i32("tickerId");
        TickGeneric t;
        t.tick_type = r.i32("tickType");
        t.value = r.f64("value");
        return keyed(req, t);
    }
    case in::kMarketDepth:
    // Both depth messages share one layout, except that L2 puts marketMaker between position and
    // operation and, from kSmartDepth on, adds a flag at the end. A plain row leaves those two
    // members at their defaults.
    case in::kMarketDepthL2: {
        r.skip(1, "version");
        const int req = r.i32("id");
        DepthRow d;
        d.position = r.i32("position");
        if (id == in::kMarketDepthL2) d.market_maker = r.str("marketMaker");
        d.operation = r.i32("operation");
        d.side = r.i32("side");
        d.price = r.f64("price");
        d.size = r.f64("size");
        if (id == in::kMarketDepthL2 && version >= ver::kSmartDepth) d.smart_depth = r.flag("isSmartDepth");
        return keyed(req, std::move(d));
    }
    case in::kTickByTick: {
        const int req = r.i32("reqId");
        const int type = r.i32("tickType");
        const long long time = r.i64("time");
        // Types 1 and 2 share the trade layout read below. For other types the rest of the message
        // is left unread, but a failure in the three fields already read is still reported.
        if (type != 1 && type != 2) {
            if (!r.ok()) return std::unexpected(r.error());
            return Incoming(Ignored{id});  // bid/ask and midpoint ticks are not used
        }
        TickTrade t;
        t.time = time;
        t.price = r.f64("price");
        t.size = r.f64("size");
        t.attributes = r.i32("mask");
        t.exchange = r.str("exchange");
        t.special_conditions = r.str("specialConditions");
        return keyed(req, std::move(t));
    }
    default:
        return Incoming(Ignored{id});
    }
}

namespace {

// Writes the contract fields that the three requests share. The primary exchange sits in the
// middle, so leaving it out shifts the later fields: 12 are written with it and 11 without. The
// flag must therefore match what the server version expects.
void add_contract(wire::Writer& w, const Contract& k, bool primary_exchange) {
    w.add(k.con_id).add(k.symbol).add(k.sec_type).add(k.last_trade_date).add(k.strike).add(k.right).add(k.multiplier);
    w.add(k.exchange);
    if (primary_exchange) w.add(k.primary_exchange);
    w.add(k.currency).add(k.local_symbol).add(k.trading_class);
}

}  // namespace

// Fails only when smart depth is asked of a server older than kSmartDepth, and does so before an
// id is drawn. With smart_depth false, the same old server still gets a valid plain request.
std::expected<StreamRequest, Error> depth_request(Connection& c, const Contract& k, int rows, bool smart_depth) {
    const int v = c.server_version();
    // Sent without the flag, the request would quietly become plain depth of one exchange.
    if (smart_depth && v < ver::kSmartDepth) return std::unexpected(unsupported(v, "market depth with smart depth"));
    StreamRequest s;
    s.req_id = c.next_request_id();
    s.request.add(out::kReqMktDepth).add(5).add(s.req_id);
    add_contract(s.request, k, v >= ver::kMktDepthPrimExchange);
    s.request.add(rows);
    // A server that knows the flag gets it even when it is false, because the options field after
    // it is read by position.
    if (v >= ver::kSmartDepth) s.request.add(smart_depth);
    s.request.add("");  // mktDepthOptions
    s.cancel.add(out::kCancelMktDepth).add(1).add(s.req_id);
    // The cancel repeats the flag with the same value and under the same version test as the
    // request. An older server gets three fields, a newer one four.
    if (v >= ver::kSmartDepth) s.cancel.add(smart_depth);
    return s;
}

// Unlike the depth and market-data requests, this one and its cancel carry no version number after
// the message code.
std::expected<StreamRequest, Error> tick_by_tick_request(Connection& c, const Contract& k, const std::string& tick_type,
                                                         int number_of_ticks, bool ignore_size) {
    const int v = c.server_version();
    if (v < ver::kTickByTick) return std::unexpected(unsupported(v, "tick-by-tick data"));
    StreamRequest s;
    s.req_id = c.next_request_id();
    s.request.add(out::kReqTickByTick).add(s.req_id);
    add_contract(s.request, k, true);
    s.request.add(tick_type);
    // Both fields are sent together or not at all; below this version the two arguments have no
    // effect on the request.
    if (v >= ver::kTickByTickIgnoreSize) s.request.add(number_of_ticks).add(ignore_size);
    s.cancel.add(out::kCancelTickByTick).add(s.req_id);
    return s;
}

// Has no failing path: for servers below kRegulatorySnapshot the regulatory flag is left out and
// the rest of the request stays the same.
std::expected<StreamRequest, Error> market_data_request(Connection& c, const Contract& k,
                                                        const std::string& generic_ticks, bool snapshot,
                                                        bool regulatory_snapshot) {
    const int v = c.server_version();
    StreamRequest s;
    s.req_id = c.next_request_id();
    s.request.add(out::kReqMktData).add(11).add(s.req_id);
    add_contract(s.request, k, true);
    s.request.add(false);  // no delta-neutral contract
    s.request.add(generic_ticks).add(snapshot);
    if (v >= ver::kRegulatorySnapshot) s.request.add(regulatory_snapshot);
    s.request.add("");  // mktDataOptions
    s.cancel.add(out::kCancelMktData).add(2).add(s.req_id);
    return s;
}

// An empty result means "nothing to deliver", not "end of stream". Warnings and errors both become
// items, so the subscriber sees them in order with the data, and an error does not by itself end
// the stream.
std::optional<StreamItem> stream_item(const Incoming& m) {
    if (auto* k = std::get_if<Keyed<StreamItem>>(&m)) return k->value;
    if (auto* n = std::get_if<Notice>(&m)) {
        if (n->is_warning()) return StreamItem(*n);
        return StreamItem(ItemError{*n});
    }
    return std::nullopt;  // undecodable rows were logged by the reader
}

namespace {

// Takes the builder's result as it comes, so a refused request is returned here before any route
// is added or anything is sent.
std::expected<Subscription<StreamItem>, Error> open_stream(const std::shared_ptr<Connection>& conn,
                                                           std::expected<StreamRequest, Error> req) {
    if (!req) return std::unexpected(req.error());
    // The request is only needed for this call, while the cancel is moved into the Subscription,
    // which keeps it until release.
    return open_request_stream<StreamItem>(conn, req->req_id, req->request, std::move(req->cancel),
                                           [](const Incoming& m, rt::Sender<StreamItem>& tx) {
                                               auto item = stream_item(m);
                                               // True keeps the route alive. A message without an
                                               // item must return true, or a single undecodable row
                                               // would end the subscription; otherwise the result
                                               // of the send decides.
                                               return !item || tx.send(std::move(*item));
                                           });
}

}  // namespace

}  // namespace detail

std::expected<Subscription<StreamItem>, Error> Client::market_depth(const Contract& contract, int rows,
                                                                    bool smart_depth) {
    return detail::open_stream(conn_, detail::depth_request(*conn_, contract, rows, smart_depth));
}

std::expected<Subscription<StreamItem>, Error> Client::tick_by_tick(const Contract& contract,
                                                                    const std::string& tick_type, int number_of_ticks,
                                                                    bool ignore_size) {
    return detail::open_stream(conn_,
                               detail::tick_by_tick_request(*conn_, contract, tick_type, number_of_ticks, ignore_size));
}

// A snapshot uses the same kind of subscription as streaming data. stream_item passes over an
// EndOf, so no end marker closes it and the caller still has to release it.
std::expected<Subscription<StreamItem>, Error> Client::market_data(const Contract& contract,
                                                                   const std::string& generic_ticks, bool snapshot,
                                                                   bool regulatory_snapshot) {
    return detail::open_stream(
        conn_, detail::market_data_request(*conn_, contract, generic_ticks, snapshot, regulatory_snapshot));
}

}  // namespace tws
