/*
 * Builds the channel ends that join a market-data source to its consumer, and a depth receiver
 * that is at its end from the start.
 */
#include "depthscope/subscription.hpp"

namespace depthscope {

// Data flow from source to consumer and control commands the other way, so the consumer gets six
// receivers and one sender. Both sides share one connected flag, which starts false.
std::pair<L2Subscription, L2SourceChannels> make_l2_channels() {
    auto [depth_tx, depth_rx] = rt::channel<DepthUpdate>(kDepthCapacity);
    auto [trades_tx, trades_rx] = rt::channel<TradeUpdate>(kTradesCapacity);
    auto [rt_volume_tx, rt_volume_rx] = rt::channel<RtVolumeUpdate>(kRtVolumeCapacity);
    auto [details_tx, details_rx] = rt::channel<ContractDetails>(kContractDetailsCapacity);
    auto [status_tx, status_rx] = rt::channel<std::string>(kStatusCapacity);
    auto [luld_tx, luld_rx] = rt::channel<LuldUpdate>(kLuldCapacity);
    auto [control_tx, control_rx] = rt::channel<ControlCommand>(kControlCapacity);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    return {
        L2Subscription{std::move(depth_rx), std::move(trades_rx), std::move(rt_volume_rx), std::move(details_rx),
                       std::move(status_rx), std::move(luld_rx), connected, std::move(control_tx)},
        L2SourceChannels{std::move(depth_tx), std::move(trades_tx), std::move(rt_volume_tx), std::move(details_tx),
                         std::move(status_tx), std::move(luld_tx), connected, std::move(control_rx)},
    };
}

rt::AsyncReceiver<DepthUpdate> ended_depth_receiver() {
    auto [tx, rx] = rt::channel<DepthUpdate>(1);
    // Moved explicitly: a name from a structured binding is not moved on return by itself.
    return std::move(rx);  // the sender drops here
}

}  // namespace depthscope
