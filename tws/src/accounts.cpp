// Accounts: managed accounts, the account summary, positions and daily P&L.
#include "connection.hpp"

namespace tws {

namespace detail {

// Decodes TWS account messages into typed records and runs the blocking calls that request them.
// The decoder reads fields straight through and checks the reader once at the end; the Client
// calls then pick their own records out of the Incoming values they are handed. Summary and P&L
// traffic is matched by request id, while positions carry none and use one stream per session.
// Summary and positions collect rows up to an end marker; P&L hands back a live Subscription.
std::expected<Incoming, std::string> decode_account_message(int id, wire::Reader& r, int version) {
    // A read that failed earlier left empty values in the record, so the reader's error takes
    // precedence and the half-filled record is dropped.
    auto done = [&](Incoming m) -> std::expected<Incoming, std::string> {
        if (!r.ok()) return std::unexpected(r.error());
        return m;
    };
    switch (id) {
    case in::kManagedAccts: {
        r.skip(1, "version");
        const std::string list = r.str("accounts");
        ManagedAccounts m;
        std::size_t start = 0;
        // With "A1,,B2," start goes 0, 3, 4, 7: A1 and B2 are kept and the two empty pieces
        // dropped. The last piece takes the list's size as its comma, which moves start past the
        // size and ends the loop, also for an empty list.
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            if (comma > start) m.accounts.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
        return done(std::move(m));
    }
    case in::kPositionData: {
        // This is the message's own version, not the server's; below 3 no average cost is read and
        // it stays 0.
        const int v = r.i32("version");
        PositionRow row;
        row.account = r.str("account");
        row.contract = read_contract(r, true, v >= 2);
        row.position = r.f64("position");
        if (v >= 3) row.avg_cost = r.f64("avgCost");
        return done(std::move(row));
    }
    case in::kPositionEnd:
        return done(EndOf{id, -1});
    case in::kAccountSummary: {
        Keyed<AccountSummaryRow> k;
        r.skip(1, "version");
        k.req_id = r.i32("reqId");
        k.value.account = r.str("account");
        k.value.tag = r.str("tag");
        k.value.value = r.str("value");
        k.value.currency = r.str("currency");
        return done(std::move(k));
    }
    case in::kAccountSummaryEnd:
        return request_end(id, r);
    case in::kPnl: {
        Keyed<Pnl> k;
        k.req_id = r.i32("reqId");
        k.value.daily = r.f64("dailyPnL");
        // Here the server version decides: at 130, unrealized is read and realized stays none.
        // None can also mean TWS sent the value as unset.
        if (version >= ver::kUnrealizedPnl) k.value.unrealized = r.opt_f64("unrealizedPnL");
        if (version >= ver::kRealizedPnl) k.value.realized = r.opt_f64("realizedPnL");
        return done(std::move(k));
    }
    default:
        return Incoming(Ignored{id});
    }
}

}  // namespace detail

using detail::EndOf;
using detail::Incoming;
using detail::Keyed;

std::expected<std::vector<AccountSummaryRow>, Error> Client::account_summary(const std::string& group,
                                                                             const std::string& tags) {
    const int req = next_request_id();
    wire::Writer request, cancel;
    request.add(out::kReqAccountSummary).add(1).add(req).add(group).add(tags);
    cancel.add(out::kCancelAccountSummary).add(1).add(req);
    std::vector<AccountSummaryRow> rows;
    auto r = detail::gather_request(
        conn_, req, request, &cancel,
        [&](const Incoming& m, std::optional<Error>& err) {
            if (auto* row = std::get_if<Keyed<AccountSummaryRow>>(&m))
                rows.push_back(row->value);
            else if (auto* n = std::get_if<Notice>(&m); n && !n->is_warning())
                err = Error::server(*n);
            return std::holds_alternative<EndOf>(m);
        },
        true, "account summary");
    if (!r) return std::unexpected(r.error());
    return rows;
}

std::expected<std::vector<PositionRow>, Error> Client::positions() {
    // Without request ids, two overlapping queries could not tell their rows or end markers apart,
    // and one's cancel would cut off the other. The lock is therefore held until the cancel is
    // sent.
    std::lock_guard one_at_a_time(conn_->positions_query);
    auto [sink, rx] = detail::forwarding_sink();
    // Registered before the request goes out, so that the first rows already have somewhere to go.
    auto token = conn_->add_stream(detail::Stream::Positions, std::move(sink));
    if (!token) return std::unexpected(Error(Error::Kind::Closed, "positions: not connected to TWS"));
    wire::Writer request;
    request.add(out::kReqPositions).add(1);
    std::vector<PositionRow> rows;
    auto r = conn_->send(request);
    if (r)
        r = conn_->gather(
            rx,
            [&](const Incoming& m, std::optional<Error>&) {
                if (auto* row = std::get_if<PositionRow>(&m)) rows.push_back(*row);
                return std::holds_alternative<EndOf>(m);
            },
            true, "positions");

    // Reached after a failed send or gather too; r is examined only after this cleanup, so the
    // stream never stays registered.
    conn_->remove_stream(detail::Stream::Positions, *token);
    if (conn_->is_open()) {
        wire::Writer cancel;
        cancel.add(out::kCancelPositions).add(1);
        (void)conn_->send(cancel);
    }
    if (!r) return std::unexpected(r.error());
    return rows;
}

std::expected<Subscription<Pnl>, Error> Client::pnl(const std::string& account, const std::string& model_code) {
    if (server_version() < ver::kPnl) return std::unexpected(detail::unsupported(server_version(), "P&L requests"));
    const int req = next_request_id();
    wire::Writer request, cancel;
    request.add(out::kReqPnl).add(req).add(account).add(model_code);
    cancel.add(out::kCancelPnl).add(req);
    return detail::open_request_stream<Pnl>(conn_, req, request, std::move(cancel),
                                            [](const Incoming& m, rt::Sender<Pnl>& tx) {
                                                if (auto* p = std::get_if<Keyed<Pnl>>(&m)) return tx.send(p->value);
                                                if (auto* n = std::get_if<Notice>(&m)) {
                                                    if (n->is_warning()) return true;
                                                    // The subscription carries only Pnl values, so the
                                                    // reason goes to the log and the reader sees just
                                                    // the end.
                                                    log_line("P&L stream ended by " + n->text());
                                                    return false;
                                                }
                                                // A P&L message that cannot be read ends the stream.
                                                return !std::holds_alternative<detail::Failed>(m);
                                            });
}

}  // namespace tws
