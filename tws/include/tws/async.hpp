#pragma once
// Our TWS API client, asynchronous face: the same Client as tws/client.hpp, driven from Asio
// coroutines. Nothing here blocks an executor thread: the connect runs on a helper thread of its
// own and hands the result back; stream items arrive through channels that the client's reader
// thread fills, each bounded (ConnectOptions): the reader serves every request of the connection
// and never waits for one, so a stream that outgrows its bound is ended instead.
//
//   auto c = co_await tws::async_connect("127.0.0.1:4001", 1100);
//   auto depth = tws::async_market_depth(*c, tws::stock_contract("AAPL"), 10, true);
//   while (auto item = co_await depth->next()) { ... }   // none once the stream ended
//
// A stream ends when the connection closes (the last Client reference released, or TWS gone).
// Releasing an AsyncSubscription sends TWS the matching cancel while the connection is up.
// An AsyncSubscription does not keep the connection open; hold the Client for that.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "tws/client.hpp"

namespace tws {

template <class T>
class AsyncSubscription {
public:
    AsyncSubscription(rt::AsyncReceiver<T> rx, std::function<void()> cancel)
        : rx_(std::move(rx)), cancel_(std::move(cancel)) {}
    AsyncSubscription(AsyncSubscription&& o) noexcept
        : rx_(std::move(o.rx_)), cancel_(std::exchange(o.cancel_, nullptr)) {}
    AsyncSubscription& operator=(AsyncSubscription&& o) noexcept {
        if (this != &o) {
            if (cancel_) std::exchange(cancel_, nullptr)();
            rx_ = std::move(o.rx_);
            cancel_ = std::exchange(o.cancel_, nullptr);
        }
        return *this;
    }
    ~AsyncSubscription() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

    // The next item; none once the stream has ended.
    boost::asio::awaitable<std::optional<T>> next() { return rx_.receive(); }
    // Without waiting: Empty while the stream runs, Closed once it has ended.
    std::expected<T, rt::RecvError> try_next() { return rx_.try_receive(); }

private:
    rt::AsyncReceiver<T> rx_;
    std::function<void()> cancel_;
};

// The synchronous connect (handshake, client id, time limits) without blocking the caller's
// executor. Errors carry the same texts: "326"/"already in use" when TWS refuses the client id,
// "early eof" when TWS closes the connection during the handshake.
boost::asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> async_connect(std::string address, int client_id,
                                                                                    ConnectOptions options = {});

// Market depth rows (DepthRow), 2100-2199 warnings (Notice) and other errors for the request
// (ItemError).
std::expected<AsyncSubscription<StreamItem>, Error> async_market_depth(Client& client, const Contract& contract,
                                                                       int rows, bool smart_depth);
// Tick-by-tick trades (TickTrade) for tick type "Last" or "AllLast", and ItemError / Notice.
std::expected<AsyncSubscription<StreamItem>, Error> async_tick_by_tick(Client& client, const Contract& contract,
                                                                       const std::string& tick_type,
                                                                       int number_of_ticks, bool ignore_size);
// Market data ticks (TickPrice, TickSize, TickString, TickGeneric), and ItemError / Notice.
std::expected<AsyncSubscription<StreamItem>, Error> async_market_data(Client& client, const Contract& contract,
                                                                      const std::string& generic_ticks, bool snapshot,
                                                                      bool regulatory_snapshot);
// Every contract-details record up to TWS's end marker, within the request time limit.
boost::asio::awaitable<std::expected<std::vector<ContractDetails>, Error>> async_contract_details(
    std::shared_ptr<Client> client, Contract contract);

}  // namespace tws
