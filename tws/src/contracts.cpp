// Contracts: matching symbols and contract details.
#include "connection.hpp"

namespace tws {

namespace detail {

// Decodes contract-lookup answers and runs the two Client queries that wait for them. Each query
// writes its request under a fresh request id and passes gather_request a callback, which copies
// decoded messages into a local vector until it reports the end of the answer. Fields carry no
// names on the wire, so the decoder and the request builder depend on exact field order and on the
// server version to know which fields exist.
std::expected<Incoming, std::string> decode_contract_message(int id, wire::Reader& r, int version) {
    // The reader is checked once, after the fields have been read, so a message with an unreadable
    // field becomes an error and never a half-filled value.
    auto done = [&](Incoming m) -> std::expected<Incoming, std::string> {
        if (!r.ok()) return std::unexpected(r.error());
        return m;
    };
    switch (id) {
    case in::kContractData: {
        // From kSizeRules on the message has no version field, and reading one would swallow the
        // request id. The assumed 8 passes every `v >=` test below, so all the optional groups are
        // read.
        const int v = version < ver::kSizeRules ? r.i32("version") : 8;
        Keyed<ContractDetails> k;
        // An older message has no request id, and req_id then keeps its default of -1.
        if (v >= 3) k.req_id = r.i32("reqId");
        ContractDetails& d = k.value;
        Contract& c = d.contract;
        c.symbol = r.str("symbol");
        c.sec_type = r.str("secType");
        c.last_trade_date = r.str("lastTradeDate");
        c.strike = r.f64("strike");
        c.right = r.str("right");
        c.exchange = r.str("exchange");
        c.currency = r.str("currency");
        c.local_symbol = r.str("localSymbol");
        d.market_name = r.str("marketName");
        c.trading_class = r.str("tradingClass");
        c.con_id = r.i32("conId");
        d.min_tick = r.f64("minTick");
        // This field exists only between the two versions, the upper one excluded. It is skipped
        // to keep multiplier and everything after it in place.
        if (version >= ver::kMdSizeMultiplier && version < ver::kSizeRules) r.skip(1, "mdSizeMultiplier");
        c.multiplier = r.str("multiplier");
        d.order_types = r.str("orderTypes");
        d.valid_exchanges = r.str("validExchanges");
        r.skip(1, "priceMagnifier");
        if (v >= 4) r.skip(1, "underConId");
        if (v >= 5) {
            d.long_name = r.str("longName");
            if (version >= ver::kEncodeMsgAscii7) d.long_name = wire::decode_unicode_escapes(d.long_name);
            c.primary_exchange = r.str("primaryExchange");
        }
        if (v >= 6) {
            r.skip(1, "contractMonth");
            d.industry = r.str("industry");
            d.category = r.str("category");
            d.subcategory = r.str("subcategory");
            d.time_zone_id = r.str("timeZoneId");
            d.trading_hours = r.str("tradingHours");
            d.liquid_hours = r.str("liquidHours");
        }
        return done(std::move(k));
    }
    case in::kContractDataEnd:
        return request_end(id, r);
    case in::kSymbolSamples: {
        Keyed<std::vector<ContractDescription>> k;
        k.req_id = r.i32("reqId");
        // Six is the fewest fields one description takes: five contract fields and the derivative
        // count, which may be 0.
        const int n = r.count("contract descriptions", 6);
        // Testing the reader on each pass stops the loop at the first bad field, instead of
        // appending empty entries up to n; `done` then returns the error.
        for (int i = 0; i < n && r.ok(); ++i) {
            ContractDescription cd;
            cd.contract.con_id = r.i32("conId");
            cd.contract.symbol = r.str("symbol");
            cd.contract.sec_type = r.str("secType");
            cd.contract.primary_exchange = r.str("primaryExchange");
            cd.contract.currency = r.str("currency");
            const int derivs = r.count("derivativeSecTypes", 1);
            for (int j = 0; j < derivs && r.ok(); ++j) cd.derivative_sec_types.push_back(r.str("derivativeSecType"));
            // These two fields belong to each description, so they are consumed inside the loop.
            // Left unread, the description text would be taken for the next entry's conId.
            if (version >= ver::kBondIssuerId) {
                cd.contract.description = r.str("description");
                r.skip(1, "issuerId");
            }
            k.value.push_back(std::move(cd));
        }
        return done(std::move(k));
    }
    default:
        return Incoming(Ignored{id});
    }
}

// Draws the request id and fills in the request. `cancel` stays empty, since contract_details
// gathers a finite answer and passes no cancel. Every path returns a value, which contract_details
// relies on when it uses the result directly.
std::expected<StreamRequest, Error> contract_details_request(Connection& conn, const Contract& c) {
    StreamRequest s;
    s.req_id = conn.next_request_id();
    wire::Writer& w = s.request;
    w.add(out::kReqContractData).add(8).add(s.req_id);
    w.add(c.con_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date).add(c.strike).add(c.right).add(c.multiplier);
    w.add(c.exchange).add(c.primary_exchange).add(c.currency).add(c.local_symbol).add(c.trading_class);
    w.add(0).add("").add("");                                    // includeExpired, secIdType, secId
    if (conn.server_version() >= ver::kBondIssuerId) w.add("");  // issuerId
    return s;
}

Error unreadable_contract_details(const Failed& f) {
    // Dropping the entry would report the symbol as unknown; the caller must see why instead.
    return Error(Error::Kind::Server, "unreadable contract-details answer: " + f.what.reason);
}

}  // namespace detail

using detail::EndOf;
using detail::Incoming;
using detail::Keyed;

// The whole answer is one message, so the first decoded list ends the gathering without an end
// marker. No match gives an empty vector, not an error. A server that is too old is refused before
// a request id is drawn.
std::expected<std::vector<ContractDescription>, Error> Client::matching_symbols(const std::string& pattern) {
    if (server_version() < ver::kMatchingSymbols)
        return std::unexpected(detail::unsupported(server_version(), "matching symbols requests"));
    const int req = next_request_id();
    wire::Writer w;
    w.add(out::kReqMatchingSymbols).add(req).add(pattern);
    std::vector<ContractDescription> found;
    auto r = detail::gather_request(
        conn_, req, w, nullptr,
        [&](const Incoming& m, std::optional<Error>& err) {
            if (auto* k = std::get_if<Keyed<std::vector<ContractDescription>>>(&m)) {
                found = k->value;
                return true;
            }
            // Warnings are passed over and the wait goes on. An error notice or an undecodable
            // answer is handed over through `err`, while the false returned below says only that
            // this message was not the end.
            if (auto* n = std::get_if<Notice>(&m); n && !n->is_warning()) err = Error::server(*n);
            if (auto* f = std::get_if<detail::Failed>(&m))
                err = Error(Error::Kind::Server, "unreadable matching-symbols answer: " + f->what.reason);
            return false;
        },
        false, "matching symbols");
    if (!r) return std::unexpected(r.error());
    return found;
}

// Each matching contract arrives as its own message, and an EndOf closes the list: for three
// matches the callback appends three times and returns true on the fourth message.
std::expected<std::vector<ContractDetails>, Error> Client::contract_details(const Contract& c) {
    auto req = detail::contract_details_request(*conn_, c);
    std::vector<ContractDetails> found;
    auto r = detail::gather_request(
        conn_, req->req_id, req->request, nullptr,
        [&](const Incoming& m, std::optional<Error>& err) {
            if (auto* k = std::get_if<Keyed<ContractDetails>>(&m))
                found.push_back(k->value);
            else if (auto* n = std::get_if<Notice>(&m); n && !n->is_warning())
                err = Error::server(*n);
            else if (auto* f = std::get_if<detail::Failed>(&m))
                err = unreadable_contract_details(*f);
            return std::holds_alternative<EndOf>(m);
        },
        false, "contract details");
    // Rows gathered before a failure are dropped with `found`, so the caller gets either the
    // complete list or an error.
    if (!r) return std::unexpected(r.error());
    return found;
}

}  // namespace tws
