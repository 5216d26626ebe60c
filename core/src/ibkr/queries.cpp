// Account summary, positions and open orders, read from TWS and converted.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <variant>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"
#include "tws/wire.hpp"
#include "logtext/logtext.hpp"

namespace core::ibkr {

// Tags for one account summary request, joined by commas, so each string piece but the last must
// end in one. UnrealizedPnL and RealizedPnL, which fetch_account_summary looks up, are not named
// here: they come with the $LEDGER:ALL rows.
const char* const kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// Empty both when the request fails and when no row of this account holds a number. Otherwise a
// metric whose tag did not arrive stays empty by itself.
std::optional<core::types::AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account) {
    // "All" asks for every account the login can see, so the loop has to drop the rows of the
    // others.
    auto rows = client.account_summary("All", kSummaryTags);
    if (!rows) return std::nullopt;
    std::unordered_map<std::string, double> values;
    for (const auto& row : *rows) {
        if (row.account != account) continue;
        // The whole text must be a number ("AccountType" and the like are skipped); a tag sent
        // once per currency keeps the last value that reads.
        if (auto v = tws::wire::parse_f64(row.value)) values[row.tag] = *v;
    }
    if (values.empty()) return std::nullopt;
    // Keeps a tag that never came (nullopt) apart from one reported as 0.
    auto get = [&](const char* tag) -> std::optional<double> {
        auto it = values.find(tag);
        return it == values.end() ? std::nullopt : std::optional<double>(it->second);
    };
    core::types::AccountMetrics m;
    m.available_funds = get("AvailableFunds");
    m.open_pl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initial_margin = get("InitMarginReq");
    m.maintenance_margin = get("MaintMarginReq");
    m.net_liquidation = get("NetLiquidation");
    m.cash_without_loan = get("TotalCashValue");
    m.stock_buying_power = get("BuyingPower");
    m.day_closed_pl = get("RealizedPnL");
    return m;
}

// A failed read is logged and gives the same empty list as an account without positions, so a
// caller that must tell them apart needs another sign, as poll_positions has in is_connected.
std::vector<core::types::Position> fetch_positions(tws::Client& client, const std::string& account) {
    auto rows = client.positions();
    if (!rows) {
        logtext::stderr_line(fmt::format("[ibkr] failed to fetch positions: {}", rows.error().text()));
        return {};
    }
    std::vector<core::types::Position> out;
    for (const auto& row : *rows) {
        // TWS can still report a closed position, with quantity 0; it is not a holding.
        if (row.account != account || row.position == 0) continue;
        const std::string con_id = std::to_string(row.contract.con_id);
        core::types::Position p;
        // The account is part of the uid, so one contract held in two accounts gives two uids.
        p.uid = fmt::format("{}-{}", row.account, con_id);
        p.account_id = row.account;
        p.symbol = row.contract.symbol;
        p.position_key = core::types::PositionKey{con_id, row.contract.symbol};
        p.quantity = row.position;
        p.cost_basis = row.avg_cost;
        // Quantity keeps its sign but cost does not: -100 at an average cost of 50 gives a cost of
        // 5000.
        p.cost = std::abs(row.position) * row.avg_cost;
        out.push_back(std::move(p));
    }
    return out;
}

// Logs a failure and still hands the error on, so the caller can tell it from an empty list.
std::expected<std::vector<tws::Client::OpenOrdersItem>, tws::Error> read_open_orders(tws::Client& client) {
    auto items = client.all_open_orders();
    if (!items) logtext::stderr_line(fmt::format("[ibkr] failed to fetch open orders: {}", items.error().text()));
    return items;
}

std::vector<core::types::Order> fetch_open_orders(tws::Client& client) {
    auto items = read_open_orders(client);
    return items ? orders_from_items(*items) : std::vector<core::types::Order>{};
}

// Filters its own copy of the list. An order with no account, or an empty one, is kept for
// whichever account is asked for.
std::vector<core::types::Order> orders_of(std::vector<core::types::Order> orders, const std::string& account) {
    std::erase_if(orders, [&](const core::types::Order& o) {
        return o.account && !o.account->empty() && *o.account != account;
    });
    return orders;
}

}  // namespace core::ibkr
