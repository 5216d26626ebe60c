/*
 * Routes each message to the channel of its kind, moving its texts into the update.
 * dispatch_l2_message waits for room, while try_dispatch_l2_message does not wait and returns
 * nullopt, with the message still whole, when the waiting form is needed. Flow::Stop can come only
 * from depth, trade and RT volume records, and only once every receiver is gone. begin_connection
 * and sequence_gap carry state from call to call, for clearing the book on a reconnect and for
 * counting skipped messages.
 */
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "l2_dispatch.hpp"

#include "depthscope/book.hpp"
#include "depthscope/luld.hpp"
#include "runtime/channel.hpp"

#include <tuple>
#include <utility>

namespace depthscope::detail {

namespace {

namespace asio = boost::asio;

bool all_gone(const L2SourceChannels& tx) {
  return tx.depth.is_closed() && tx.trades.is_closed() && tx.rt_volume.is_closed() &&
         tx.contract_details.is_closed() && tx.status.is_closed() && tx.luld.is_closed();
}

// A record whose receiver is gone is dropped; the source stops only once
// nobody is left to receive anything. (Stopping on the first such record
// would lose the other kinds, e.g. trades while the user has depth off.)
template <class T>
asio::awaitable<Flow> deliver(rt::AsyncSender<T>& tx, T value, const L2SourceChannels& all) {
  const bool sent = co_await tx.send(std::move(value));
  // With trades closed but depth still open, for example, a trade is lost and the source carries
  // on.
  if (sent || !all_gone(all)) co_return Flow::Continue;
  co_return Flow::Stop;
}

// Sent without waiting, or nullopt with `value` untouched when the channel is full.
template <class T>
std::optional<Flow> offer(rt::AsyncSender<T>& tx, T& value, const L2SourceChannels& all) {
  // std::move only offers the value here. The callers rely on it being intact after Full, since
  // they move its texts back into the message.
  switch (tx.try_send(std::move(value))) {
    case rt::TrySend::Sent:
      return Flow::Continue;
    case rt::TrySend::Closed:
      return all_gone(all) ? Flow::Stop : Flow::Continue;
    case rt::TrySend::Full:
      break;
  }
  return std::nullopt;
}

DepthUpdate depth_row(std::string exchange, double price, std::int64_t size, std::int32_t position,
                      std::string_view side, DepthOperation op) {
  DepthUpdate u;
  u.exchange = std::move(exchange);
  u.price = price;
  u.size = size;
  u.position = position;
  // Any text other than exactly "bid", an empty one included, counts as the ask side.
  u.side = side == "bid" ? DepthSide::Bid : DepthSide::Ask;
  u.operation = op;
  return u;
}

// Takes the print's texts; try_dispatch_l2_message gives them back when the channel is full.
TradeUpdate trade_of(L2Message::Trade& m) {
  TradeUpdate t;
  t.time = std::move(m.time);
  t.price = m.price;
  t.size = m.size;
  t.exchange = std::move(m.exchange);
  return t;
}

}  // namespace

asio::awaitable<Flow> dispatch_l2_message(L2Message& msg, L2SourceChannels& tx) {
  if (auto* m = std::get_if<L2Message::Depth>(&msg.body)) {
    // The message's text is moved out, so the message is used up after this call.
    auto row = depth_row(std::move(m->exchange), m->price, m->size, m->position, m->side,
                         depth_operation_from_code(m->operation));
    co_return co_await deliver(tx.depth, std::move(row), tx);
  }
  if (auto* m = std::get_if<L2Message::Trade>(&msg.body)) {
    co_return co_await deliver(tx.trades, trade_of(*m), tx);
  }
  if (auto* m = std::get_if<L2Message::RtVolume>(&msg.body)) {
    co_return co_await deliver(tx.rt_volume, RtVolumeUpdate{m->total_volume, m->vwap}, tx);
  }
  if (auto* m = std::get_if<L2Message::ContractInfo>(&msg.body)) {
    ContractDetails details = std::make_tuple(std::move(m->long_name), std::move(m->industry),
                                              std::move(m->category));
    // The result is not looked at: losing this receiver alone must not stop the source, and a
    // later depth, trade or volume record will notice when all are gone.
    co_await tx.contract_details.send(std::move(details));
    co_return Flow::Continue;
  }
  if (auto* m = std::get_if<L2Message::Snapshot>(&msg.body)) {
    // A snapshot adds rows, bids first; each entry's own side text decides.
    for (auto* list : {&m->bids, &m->asks}) {
      for (auto& e : *list) {
        auto row = depth_row(std::move(e.exchange), e.price, e.size, e.position, e.side,
                             DepthOperation::Insert);
        // The first failed send drops the rest of the snapshot, as the remaining rows would go to
        // the same closed channel. The source continues even then.
        if (!co_await tx.depth.send(std::move(row))) co_return Flow::Continue;
      }
    }
    co_return Flow::Continue;
  }
  if (auto* m = std::get_if<L2Message::DepthStatus>(&msg.body)) {
    co_await tx.status.send(std::move(m->message));
    co_return Flow::Continue;
  }
  if (auto* m = std::get_if<L2Message::Luld>(&msg.body)) {
    co_await tx.luld.send(LuldUpdate{m->limit_up, m->limit_down});
    co_return Flow::Continue;
  }
  co_return Flow::Continue;
}

std::optional<Flow> try_dispatch_l2_message(L2Message& msg, L2SourceChannels& tx) {
  if (auto* m = std::get_if<L2Message::Depth>(&msg.body)) {
    auto row = depth_row(std::move(m->exchange), m->price, m->size, m->position, m->side,
                         depth_operation_from_code(m->operation));
    auto flow = offer(tx.depth, row, tx);
    // No flow means nothing was sent, so the exchange goes back for the caller's next try. The
    // other fields were only copied and need no repair.
    if (!flow) m->exchange = std::move(row.exchange);
    return flow;
  }
  if (auto* m = std::get_if<L2Message::Trade>(&msg.body)) {
    TradeUpdate t = trade_of(*m);
    auto flow = offer(tx.trades, t, tx);
    if (!flow) {
      m->time = std::move(t.time);
      m->exchange = std::move(t.exchange);
    }
    return flow;
  }
  if (auto* m = std::get_if<L2Message::RtVolume>(&msg.body)) {
    // Only numbers are copied here, so a full channel leaves nothing to give back.
    RtVolumeUpdate v{m->total_volume, m->vwap};
    return offer(tx.rt_volume, v, tx);
  }
  // The kinds that never stop the source: a gone receiver drops them.
  if (auto* m = std::get_if<L2Message::ContractInfo>(&msg.body)) {
    ContractDetails details = std::make_tuple(std::move(m->long_name), std::move(m->industry),
                                              std::move(m->category));
    if (tx.contract_details.try_send(std::move(details)) != rt::TrySend::Full) return Flow::Continue;
    // Reached only when the channel was full, so details still holds its three texts and can be
    // opened without a check.
    auto& [long_name, industry, category] = *details;
    m->long_name = std::move(long_name);
    m->industry = std::move(industry);
    m->category = std::move(category);
    return std::nullopt;
  }
  if (auto* m = std::get_if<L2Message::DepthStatus>(&msg.body)) {
    // The text is offered straight from the message with no update in between, so after Full it is
    // still in its place.
    if (tx.status.try_send(std::move(m->message)) != rt::TrySend::Full) return Flow::Continue;
    return std::nullopt;
  }
  if (auto* m = std::get_if<L2Message::Luld>(&msg.body)) {
    if (tx.luld.try_send(LuldUpdate{m->limit_up, m->limit_down}) != rt::TrySend::Full) return Flow::Continue;
    return std::nullopt;
  }
  // Snapshots end up here untried. They are many rows, and a channel filling up halfway would
  // leave one partly sent, with no record of where to resume.
  return std::nullopt;
}

asio::awaitable<void> begin_connection(L2SourceChannels& tx) {
  // Reads the mark and sets it in one step: the first connection sends nothing, and each later one
  // clears the book. It has to run before the new connection's messages are dispatched, or the
  // clear would wipe fresh rows.
  if (std::exchange(tx.subscribed_before, true)) {
    DepthUpdate clear;
    clear.operation = DepthOperation::Clear;
    co_await tx.depth.send(std::move(clear));  // a gone receiver has no book to clear
  }
}

// Returns how many numbers were skipped: after 5, a 9 gives 9 - 5 - 1 = 3, for 6, 7 and 8. A
// last_seq of 0 means nothing was seen yet, so the first number reports no gap.
std::optional<std::uint64_t> sequence_gap(std::uint64_t seq, std::uint64_t& last_seq) {
  std::optional<std::uint64_t> missed;
  if (last_seq != 0 && seq > last_seq + 1) missed = seq - last_seq - 1;
  // Taken over even when the number repeats or goes back, so counting restarts from there: after
  // 9, a 4 reports nothing, and a following 5 is no gap either.
  last_seq = seq;
  return missed;
}

}  // namespace depthscope::detail
