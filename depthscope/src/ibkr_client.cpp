/*
 * Builds the session for one symbol: it connects, starts the streams, and returns their receivers
 * together with the client. Trades must start before RT Volume, which takes over the trades sender
 * and shares the live flag. The company lookup and the wait for shutdown are spawned, so subscribe
 * returns without waiting for either.
 */
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "depthscope/ibkr_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "module_log.hpp"
#include "runtime/task.hpp"

namespace depthscope::ibkr_client {

namespace asio = boost::asio;
using detail::log;
using spdlog::level::level_enum;

namespace {

constexpr std::string_view kTarget = "depthscope::ibkr_client";

asio::awaitable<void> contract_details_task(ibkr::ClientRef client, std::string symbol,
                                            rt::AsyncSender<ContractDetails> tx) {
    // An empty result is sent on as well, so the receiver hears that the lookup is over.
    auto info = co_await ibkr::fetch_company_info(client, symbol);
    const bool sent = co_await tx.send(std::move(info));
    (void)sent;  // nobody listening any more is fine
}

}  // namespace

asio::awaitable<void> keep_connection(std::string symbol, rt::WatchReceiver<bool> shutdown, SharedFlag depth_flag,
                                      ibkr::ClientRef client) {
    for (;;) {
        const bool changed = co_await shutdown.changed();
        // A change that leaves the value false is ignored and the wait goes on.
        if (!changed || shutdown.get()) break;  // true, or the sender is gone
    }
    depth_flag->store(false);
    // Gives up this task's own reference; the stream tasks and the returned session hold theirs
    // separately.
    client.reset();
    log(kTarget, level_enum::info, "IBKR direct connection released for {}", symbol);
}

asio::awaitable<std::expected<IbkrSession, std::string>> subscribe(const config::Args& args, std::string symbol,
                                                                   rt::WatchReceiver<bool> shutdown, bool l1_only) {
    auto connected = co_await ibkr::connect(args);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    ibkr::ClientRef client = std::move(*connected);
    auto ex = co_await asio::this_coro::executor;

    std::optional<rt::AsyncReceiver<DepthUpdate>> depth;
    SharedFlag depth_flag;
    if (!l1_only) {
        // The result is used without a check because subscribe_depth returns a value on every
        // path.
        auto started = co_await ibkr::subscribe_depth(client, symbol, args.rows);
        depth.emplace(std::move(started->first));
        depth_flag = std::move(started->second);
    } else {
        // Without depth, the session still gets a receiver and a flag, so its shape is the same in
        // both modes.
        depth.emplace(ended_depth_receiver());
        depth_flag = level1_depth_flag();
    }

    auto trades = co_await ibkr::subscribe_trades(client, symbol);
    // Only the sender is moved out of trades; its receiver is still needed for the session below.
    std::optional<ibkr::RtVolumeTrades> rt_trades(std::in_place, std::move(trades.sender), trades.tick_by_tick_live);
    auto rt_volume = co_await ibkr::subscribe_rtvolume(client, symbol, std::move(rt_trades));

    auto [details_tx, details_rx] = rt::channel<ContractDetails>(kContractDetailsCapacity);
    rt::spawn(ex, contract_details_task(client, symbol, std::move(details_tx)));
    rt::spawn(ex, keep_connection(symbol, std::move(shutdown), depth_flag, client));

    // Moving depth_flag and client is possible only now, after the tasks above have taken their
    // copies.
    co_return IbkrSession{std::move(*depth), std::move(trades.receiver), std::move(rt_volume), std::move(details_rx),
                          std::move(depth_flag), std::move(client)};
}

}  // namespace depthscope::ibkr_client
