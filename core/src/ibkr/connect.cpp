// ibkr::connect: a fresh client id, the session, and a primed snapshot.
#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "core/ibkr/ibkr.hpp"
#include "core/ibkr/types.hpp"

namespace core::ibkr {

std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

std::string connect_hint(const std::string& text) {
    if (text.find("fill whole buffer") != std::string::npos || text.find("connection reset") != std::string::npos)
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    if (text.find("Connection refused") != std::string::npos || text.find("No connection") != std::string::npos)
        return " \u2014 is TWS/Gateway running and accepting API connections?";
    return "";
}

}  // namespace

Result<BrokerSession> connect(const config::Config& config, const Timings& timings) {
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
    fmt::print(stderr, "[ibkr] connecting to {} with client_id={}\n", address, client_id);

    auto client = tws::connect(address, client_id, timings.tws);
    if (!client) {
        const std::string& text = client.error().text();
        return std::unexpected(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                                         address, client_id, text, connect_hint(text))));
    }
    fmt::print(stderr, "[ibkr] connected successfully (server_version={})\n", (*client)->server_version());

    const auto managed = (*client)->managed_accounts();
    if (managed.empty()) return std::unexpected(Error::config("No managed accounts returned by TWS"));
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

    auto positions = fetch_positions(**client, current);
    if (!positions.empty()) state.apply(ev::Positions{current, std::move(positions)});
    // The order stream starts from what this answer holds, so its lists keep these orders too.
    const bool was_up = (*client)->is_connected();
    auto read = read_open_orders(**client);
    // A read that ended the connection (an answer TWS would not end, a send cut short) says why;
    // the steps after it only meet "not connected", so its reason is what the connect reports.
    std::optional<tws::Error> lost;
    if (!read && read.error().kind() == tws::Error::Kind::Closed && was_up) lost = read.error();
    auto open_orders = read ? std::move(*read) : std::vector<tws::Client::OpenOrdersItem>{};
    auto orders = orders_of(orders_from_items(open_orders), current);
    if (!orders.empty()) state.apply(ev::Orders{current, std::move(orders)});
    if (auto metrics = fetch_account_summary(**client, current)) state.apply(ev::AccountMetrics{current, *metrics});

    auto order_updates = (*client)->order_updates();
    if (!order_updates) {
        const tws::Error& why =
            lost && order_updates.error().kind() == tws::Error::Kind::Closed ? *lost : order_updates.error();
        return std::unexpected(Error::config(fmt::format("Failed to start order update stream: {}", why.text())));
    }
    auto pnl = (*client)->pnl(current, "");
    if (!pnl) return std::unexpected(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().text())));

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(*client), current, config.account.allow_live);
    {
        // A refresh before the stream starts lists these too.
        auto& session_orders = handle->orders();
        std::lock_guard lk(session_orders.mu);
        for (const auto& item : open_orders) session_orders.book.add(item);
    }
    auto streamer =
        std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), current, handle, shutdown, timings,
                                       std::move(open_orders));
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace core::ibkr
