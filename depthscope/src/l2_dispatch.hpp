// How a decoded server message becomes records on a subscription's channels;
// shared by the QUIC and WebSocket clients.
#pragma once

#include "depthscope/l2_types.hpp"
#include "depthscope/subscription.hpp"
#include "runtime/select.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace depthscope::detail {

enum class Flow { Continue, Stop };

template <class T, class Source>
boost::asio::awaitable<std::size_t> select_room_of(rt::AsyncSender<T>& tx, Source& other) {
  auto room = tx.room();
  co_return co_await rt::select(other, room);
}

// Sends the message's records, each send waiting for room. Stop only once no
// receiver of any data channel is left.
boost::asio::awaitable<Flow> dispatch_l2_message(L2Message& msg, L2SourceChannels& tx);

// The same for a message of one record whose channel has room, without waiting; nullopt for a
// snapshot or a full channel, with the message left as it was for dispatch_l2_message. A flood of
// rows goes this way: a wait of its own for each row cost more than the row.
std::optional<Flow> try_dispatch_l2_message(L2Message& msg, L2SourceChannels& tx);

// For a message of one record that try_dispatch_l2_message found no room for: waits until its
// channel has room or `other` is ready, and gives 0 for `other`, 1 for room. A snapshot has no one
// channel to wait on: nullopt at once.
template <class Source>
boost::asio::awaitable<std::optional<std::size_t>> select_room(const L2Message& msg, L2SourceChannels& tx,
                                                               Source& other) {
  if (std::holds_alternative<L2Message::Depth>(msg.body)) co_return co_await select_room_of(tx.depth, other);
  if (std::holds_alternative<L2Message::Trade>(msg.body)) co_return co_await select_room_of(tx.trades, other);
  if (std::holds_alternative<L2Message::RtVolume>(msg.body)) co_return co_await select_room_of(tx.rt_volume, other);
  if (std::holds_alternative<L2Message::ContractInfo>(msg.body))
    co_return co_await select_room_of(tx.contract_details, other);
  if (std::holds_alternative<L2Message::DepthStatus>(msg.body)) co_return co_await select_room_of(tx.status, other);
  if (std::holds_alternative<L2Message::Luld>(msg.body)) co_return co_await select_room_of(tx.luld, other);
  co_return std::nullopt;
}

// Called when a connection has subscribed. From the second connection on, tells the depth
// receiver to drop the rows of the one before, which the new snapshot would otherwise only add to.
boost::asio::awaitable<void> begin_connection(L2SourceChannels& tx);

// Remembers `seq` as the latest number; gives how many messages were missed
// when it jumps ahead of an armed (non-zero) `last_seq`.
std::optional<std::uint64_t> sequence_gap(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace depthscope::detail
