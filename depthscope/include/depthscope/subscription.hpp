#pragma once
// The channels a market-data source hands to the application: the receiving ends (and the
// control sender) here, the sending ends in the source's task. Kept apart from the records so
// that the async runtime's headers stay out of code that only needs the records.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"
#include "depthscope/luld.hpp"
#include "runtime/channel.hpp"

namespace depthscope {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradesCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kContractDetailsCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;
inline constexpr std::size_t kControlCapacity = 16;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the QUIC and WebSocket clients return for one symbol.
struct L2Subscription {
    rt::AsyncReceiver<DepthUpdate> depth;
    rt::AsyncReceiver<TradeUpdate> trades;
    rt::AsyncReceiver<RtVolumeUpdate> rt_volume;
    rt::AsyncReceiver<ContractDetails> contract_details;
    rt::AsyncReceiver<std::string> status;
    rt::AsyncReceiver<LuldUpdate> luld;
    SharedFlag connected;  // set while the source has a subscribed server session
    rt::AsyncSender<ControlCommand> control;
};

// The source's ends of an L2Subscription; its task owns them, and their end ends every channel.
struct L2SourceChannels {
    rt::AsyncSender<DepthUpdate> depth;
    rt::AsyncSender<TradeUpdate> trades;
    rt::AsyncSender<RtVolumeUpdate> rt_volume;
    rt::AsyncSender<ContractDetails> contract_details;
    rt::AsyncSender<std::string> status;
    rt::AsyncSender<LuldUpdate> luld;
    SharedFlag connected;
    rt::AsyncReceiver<ControlCommand> control;
    // Set once a connection has subscribed: the rows of a later connection replace its book.
    bool subscribed_before = false;
};

// Creates the seven channels, in the order depth, trades, RT volume, contract details, status,
// LULD, control, and the `connected` flag (false).
std::pair<L2Subscription, L2SourceChannels> make_l2_channels();

// What the direct TWS session returns for one symbol. `Client` is the session's shared TWS API
// client, which this library does not name.
template <class Client>
struct IbkrL2Subscription {
    rt::AsyncReceiver<DepthUpdate> depth;
    rt::AsyncReceiver<TradeUpdate> trades;
    rt::AsyncReceiver<RtVolumeUpdate> rt_volume;
    rt::AsyncReceiver<ContractDetails> contract_details;
    SharedFlag depth_flag;  // whether the depth stream's request is currently active
    std::shared_ptr<Client> client;
};

// For a Level 1 session, which runs no depth stream: a receiver that reports the end on its
// first read, and the depth flag as such a session starts it (true).
rt::AsyncReceiver<DepthUpdate> ended_depth_receiver();
inline SharedFlag level1_depth_flag() { return std::make_shared<std::atomic<bool>>(true); }

}  // namespace depthscope
