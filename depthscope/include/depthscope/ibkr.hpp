#pragma once
// The direct TWS market-data session's parts: the connection with its client-id rule, the
// depth, trades and RT-volume streams, and the company-information look-up.
//
// Each stream is a detached task that requests its TWS subscription, turns what arrives into
// the records of the subscription channels, requests again a short while after a failed
// request or the end of its stream, and ends once the receiving end of its channel is gone.
// Releasing a subscription sends TWS its cancel.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "depthscope/config.hpp"
#include "depthscope/subscription.hpp"
#include "tws/client.hpp"

namespace depthscope::ibkr {

using ClientRef = std::shared_ptr<tws::Client>;

// Connects with `client_id`, and with the next ids (ten attempts in all) while TWS says the
// id is in use or drops the session during the handshake. The error is the client's text.
boost::asio::awaitable<std::expected<ClientRef, std::string>> connect(const config::Args& args);

// Starts the depth task on the caller's executor without waiting for TWS. Never fails.
boost::asio::awaitable<std::expected<std::pair<rt::AsyncReceiver<DepthUpdate>, SharedFlag>, std::string>>
subscribe_depth(const ClientRef& client, const std::string& symbol, std::int32_t rows);

// The trades channel as the trades task starts it. `tick_by_tick_live` is true while tick-by-tick
// trades arrive: from the first trade of a request until an error or the end of its stream. The
// RT-volume task then keeps its own copies of the same prints off the channel; before the first
// trade and after an error it puts them on, so that no print is lost.
struct TradesStart {
    rt::AsyncSender<TradeUpdate> sender;
    rt::AsyncReceiver<TradeUpdate> receiver;
    SharedFlag tick_by_tick_live;
};
boost::asio::awaitable<TradesStart> subscribe_trades(const ClientRef& client, const std::string& symbol);

// Where the RT-volume task puts the trades of RT Volume reports, and when.
struct RtVolumeTrades {
    rt::AsyncSender<TradeUpdate> sender;
    SharedFlag tick_by_tick_live;
};
boost::asio::awaitable<rt::AsyncReceiver<RtVolumeUpdate>> subscribe_rtvolume(const ClientRef& client,
                                                                             const std::string& symbol,
                                                                             std::optional<RtVolumeTrades> trades);

// Long name, industry and category of the first contract-details record; none on an empty
// answer or an error (both logged).
boost::asio::awaitable<ContractDetails> fetch_company_info(const ClientRef& client, const std::string& symbol);

// The wait before a stream requests again (2 s); tests shorten it.
void set_resubscribe_delay(std::chrono::milliseconds delay);
std::chrono::milliseconds resubscribe_delay();

// --- conversions of what TWS sends ---

// Cut toward zero, saturated at the 64-bit limits; NaN gives 0.
std::int64_t size_from_f64(double size) noexcept;
DepthUpdate depth_update(const tws::DepthRow& row);
// Seconds since the epoch as the UTC time of day, "HH:MM:SS".
std::string utc_time_of_day(long long epoch_seconds);
TradeUpdate trade_update(const tws::TickTrade& trade);

// An RT Volume report ("price;size;time ms;total volume;VWAP;single-trade flag"): the VWAP
// figure and the trade it reports, or none when it does not parse. The trade time is the
// local time of day, empty when the time field is no integer.
struct RtVolumeReport {
    RtVolumeUpdate figures;
    TradeUpdate trade;
    bool operator==(const RtVolumeReport&) const = default;
};
std::optional<RtVolumeReport> parse_rt_volume(std::string_view text);

}  // namespace depthscope::ibkr
