/*
 * Checks the channel bundles that join a market-data source to its subscriber. make_l2_channels
 * returns a pair: updates travel from the source half to the subscriber half, control commands
 * travel the other way, and both halves share one connected flag. The tests cover capacity,
 * waiting on a full channel, closing, and a Level 1 subscription built by hand. Coroutines run on
 * a local io_context that the test drives itself, so it decides when they advance.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "depthscope/subscription.hpp"

namespace depthscope {
namespace {

namespace asio = boost::asio;

// Sends copies until the channel refuses one and returns how many it took, which is its capacity
// when it starts empty and nobody receives. The limit of 5000 lies above every capacity expected
// here and ends the loop if a channel never refuses.
template <class Tx, class T>
std::size_t fill(Tx& tx, const T& value) {
    std::size_t n = 0;
    while (n < 5000 && tx.try_send(T(value)) == rt::TrySend::Sent) ++n;
    return n;
}

TEST(L2Channels, FixedCapacitiesAndASharedConnectedFlag) {
    auto channels = make_l2_channels();
    auto& sub = channels.first;
    auto& src = channels.second;
    EXPECT_EQ(fill(src.depth, DepthUpdate{}), 1000u);
    EXPECT_EQ(fill(src.trades, TradeUpdate{}), 1000u);
    EXPECT_EQ(fill(src.rt_volume, RtVolumeUpdate{}), 200u);
    EXPECT_EQ(fill(src.contract_details, ContractDetails{}), 4u);
    EXPECT_EQ(fill(src.status, std::string("s")), 16u);
    EXPECT_EQ(fill(src.luld, LuldUpdate{}), 50u);
    EXPECT_EQ(fill(sub.control, ControlCommand::set_depth(5)), 16u);

    EXPECT_FALSE(sub.connected->load());
    src.connected->store(true);
    EXPECT_TRUE(sub.connected->load());
}

TEST(L2Channels, AFullDepthChannelHoldsTheSourceBackAndLosesNothing) {
    asio::io_context io;
    auto channels = make_l2_channels();
    auto& sub = channels.first;
    auto& src = channels.second;
    int sent = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int k = 0; k < 1500; ++k) {
                DepthUpdate u;
                u.position = k;
                if (!co_await src.depth.send(std::move(u))) co_return;
                ++sent;
            }
        },
        asio::detached);
    // poll runs what is ready without blocking: the 1001st send suspends the coroutine, so sent
    // stops at 1000.
    io.poll();
    EXPECT_EQ(sent, 1000);  // the source waits for room

    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (got.size() < 1500) {
                auto u = co_await sub.depth.receive();
                if (!u) co_return;
                got.push_back(u->position);
            }
        },
        asio::detached);
    // Sender and receiver take turns as room and rows appear; the limit of 100 turns a stall into
    // a failed check rather than a hang.
    for (int k = 0; k < 100 && got.size() < 1500; ++k) io.poll();
    EXPECT_EQ(sent, 1500);
    ASSERT_EQ(got.size(), 1500u);
    for (int k = 0; k < 1500; ++k) ASSERT_EQ(got[static_cast<std::size_t>(k)], k);
}

TEST(L2Channels, TheSourceEndingEndsEveryChannel) {
    auto channels = make_l2_channels();
    auto& sub = channels.first;
    {
        // Moved into this block so that the source's ends are destroyed at its closing brace,
        // while sub lives on.
        L2SourceChannels src = std::move(channels.second);
        ASSERT_EQ(src.status.try_send(std::string("Depth unavailable")), rt::TrySend::Sent);
        ASSERT_EQ(sub.control.try_send(ControlCommand::set_depth(20)), rt::TrySend::Sent);
        auto cmd = src.control.try_receive();
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(*cmd, ControlCommand::set_depth(20));
    }
    // What was queued is still delivered, then the end.
    EXPECT_EQ(sub.status.try_receive().value(), "Depth unavailable");
    EXPECT_EQ(sub.status.try_receive().error(), rt::RecvError::Closed);
    EXPECT_EQ(sub.depth.try_receive().error(), rt::RecvError::Closed);
    EXPECT_EQ(sub.trades.try_receive().error(), rt::RecvError::Closed);
    EXPECT_EQ(sub.rt_volume.try_receive().error(), rt::RecvError::Closed);
    EXPECT_EQ(sub.contract_details.try_receive().error(), rt::RecvError::Closed);
    EXPECT_EQ(sub.luld.try_receive().error(), rt::RecvError::Closed);
    // A control send that fails tells the application the source is not running.
    EXPECT_EQ(sub.control.try_send(ControlCommand::set_depth(30)), rt::TrySend::Closed);
}

struct FakeClient {
    int id = 7;
};

TEST(IbkrChannels, Level1SessionHasAnEndedDepthStream) {
    auto [trades_tx, trades_rx] = rt::channel<TradeUpdate>(kTradesCapacity);
    auto [rtv_tx, rtv_rx] = rt::channel<RtVolumeUpdate>(kRtVolumeCapacity);
    auto [cd_tx, cd_rx] = rt::channel<ContractDetails>(kContractDetailsCapacity);
    IbkrL2Subscription<FakeClient> sub{ended_depth_receiver(), std::move(trades_rx), std::move(rtv_rx),
                                       std::move(cd_rx), level1_depth_flag(), std::make_shared<FakeClient>()};
    EXPECT_TRUE(sub.depth_flag->load());
    EXPECT_EQ(sub.client->id, 7);

    asio::io_context io;
    // The outer optional tells whether receive returned at all; the inner one holds its result,
    // where nullopt is the end of the stream.
    std::optional<std::optional<DepthUpdate>> first_depth;
    std::optional<TradeUpdate> trade;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            first_depth = co_await sub.depth.receive();
            // Reached only once the depth read has returned, so a depth stream that merely stayed
            // silent would leave trade empty too.
            trade = co_await sub.trades.receive();
        },
        asio::detached);
    // Queued before run, so the coroutine finds the trade waiting.
    ASSERT_EQ(trades_tx.try_send(TradeUpdate{"09:30:00", 10.5, 100, "ARCA"}), rt::TrySend::Sent);
    io.run();
    ASSERT_TRUE(first_depth.has_value());
    EXPECT_EQ(*first_depth, std::nullopt);  // the end, on the first read
    EXPECT_EQ(trade, (TradeUpdate{"09:30:00", 10.5, 100, "ARCA"}));
}

}  // namespace
}  // namespace depthscope
