/*
 * Gives coroutine and channel access to a session whose own calls block and whose messages arrive
 * on a reader thread. A streaming call registers a sink under its request id and then sends the
 * request; the reader thread pushes items through that sink into a bounded channel, which the
 * caller's subscription drains. Contract details take the same route but are collected inside the
 * coroutine until the end message. The route must exist before the request is sent, or the first
 * answers would find no one to take them.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 misreads Asio's coroutine frame delete
// The asynchronous face over the same session.
#include "tws/async.hpp"

#include <thread>

#include "connection.hpp"

namespace tws {

namespace asio = boost::asio;
using detail::Incoming;

// The address is taken by value because the coroutine frame must own it: the caller's string may
// be gone before the body runs.
asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> async_connect(std::string address, int client_id,
                                                                             ConnectOptions options) {
    using Result = std::expected<std::shared_ptr<Client>, Error>;
    auto [tx, rx] = rt::unbounded_channel<Result>();
    // The helper thread ends by itself within the connect and handshake time limits; when the
    // caller has gone by then, the session it made is dropped (and closed) with the result.
    std::thread([tx = std::move(tx), address = std::move(address), client_id, options]() mutable {
        tx.send(connect(address, client_id, options));
    }).detach();
    // The blocking connect runs on the helper thread, so the executor stays free for other work
    // while this waits.
    auto r = co_await rx.receive();
    if (!r) co_return std::unexpected(Error(Error::Kind::Connect, "connect to TWS was abandoned"));
    co_return std::move(*r);
}

namespace {

// The request brings its id, its opening message and its cancel message together. A request that
// could not be built passes straight through as the error, so the callers below need no check of
// their own.
std::expected<AsyncSubscription<StreamItem>, Error> open_async_stream(Client& client,
                                                                      std::expected<detail::StreamRequest, Error> req) {
    if (!req) return std::unexpected(req.error());
    const auto& conn = client.connection();
    const std::size_t bound = conn->options().max_stream_backlog;
    auto [tx, rx] = rt::channel<StreamItem>(bound);
    const int id = req->req_id;
    // Runs on the reader thread while the connection holds its routing lock, so it must not block:
    // try_send answers at once. Returning false makes the dispatcher erase the route.
    detail::Sink sink = [tx = std::move(tx), bound, id](const Incoming& m) mutable {
        auto item = detail::stream_item(m);
        // A message with no stream form is skipped, but a closed channel still ends the route
        // here.
        if (!item) return !tx.is_closed();
        switch (tx.try_send(std::move(*item))) {
            case rt::TrySend::Sent:
                return true;
            case rt::TrySend::Closed:
                return false;
            case rt::TrySend::Full:
                break;
        }
        // With a bound of 1000, the item that finds 1000 waiting ends the stream; dropping it
        // alone would leave a gap the reader could not see.
        log_line("stream of request " + std::to_string(id) + " ended: its reader left " + std::to_string(bound) +
                 " items waiting");
        return false;
    };
    if (!conn->add_request(id, std::move(sink)))
        return std::unexpected(Error(Error::Kind::Closed, "not connected to TWS"));
    if (auto s = conn->send(req->request); !s) {
        // Without this the sink would stay in the routing table until the connection ends.
        conn->remove_request(id);
        return std::unexpected(s.error());
    }
    // Held weakly so that a subscription outliving its client does not keep the connection alive;
    // the cancel step then does nothing.
    std::weak_ptr<detail::Connection> weak = conn;
    return AsyncSubscription<StreamItem>(std::move(rx), [weak, id, cancel = std::move(req->cancel)] {
        if (auto c = weak.lock()) {
            c->remove_request(id);
            if (c->is_open()) (void)c->send(cancel);
        }
    });
}

}  // namespace

// Success means the request was written to the socket, not that TWS accepted it.
std::expected<AsyncSubscription<StreamItem>, Error> async_market_depth(Client& client, const Contract& contract,
                                                                       int rows, bool smart_depth) {
    return open_async_stream(client, detail::depth_request(*client.connection(), contract, rows, smart_depth));
}

std::expected<AsyncSubscription<StreamItem>, Error> async_tick_by_tick(Client& client, const Contract& contract,
                                                                       const std::string& tick_type,
                                                                       int number_of_ticks, bool ignore_size) {
    return open_async_stream(
        client, detail::tick_by_tick_request(*client.connection(), contract, tick_type, number_of_ticks, ignore_size));
}

std::expected<AsyncSubscription<StreamItem>, Error> async_market_data(Client& client, const Contract& contract,
                                                                      const std::string& generic_ticks, bool snapshot,
                                                                      bool regulatory_snapshot) {
    return open_async_stream(client, detail::market_data_request(*client.connection(), contract, generic_ticks,
                                                                 snapshot, regulatory_snapshot));
}

// Holding the client by value keeps the session open while this waits, since the client's
// destructor closes the connection.
asio::awaitable<std::expected<std::vector<ContractDetails>, Error>> async_contract_details(
    std::shared_ptr<Client> client, Contract contract) {
    using Result = std::expected<std::vector<ContractDetails>, Error>;
    auto conn = client->connection();
    auto req = detail::contract_details_request(*conn, contract);
    if (!req) co_return std::unexpected(req.error());
    // Past the bound of one answer the route ends: the messages taken before it reach the limit below.
    auto [tx, rx] = rt::channel<Incoming>(conn->options().max_answer_messages);
    detail::Sink sink = [tx = std::move(tx)](const Incoming& m) mutable {
        return tx.try_send(Incoming(m)) == rt::TrySend::Sent;
    };
    const int id = req->req_id;
    if (!conn->add_request(id, std::move(sink)))
        co_return std::unexpected(Error(Error::Kind::Closed, "contract details: not connected to TWS"));
    // Takes the route off at each co_return after this point, and also when the coroutine is
    // destroyed while suspended.
    struct Unroute {
        std::shared_ptr<detail::Connection> c;
        int id;
        ~Unroute() { c->remove_request(id); }
    } unroute{conn, id};
    if (auto s = conn->send(req->request); !s) co_return std::unexpected(s.error());
    std::vector<ContractDetails> found;
    const auto deadline = std::chrono::steady_clock::now() + conn->options().request_timeout;
    const auto timed_out = [&] {
        return Result(std::unexpect, Error::Kind::Timeout,
                      "contract details: no complete answer from TWS within " +
                          std::to_string(conn->options().request_timeout.count()) + " ms");
    };
    // With a limit of 3, passes 0, 1 and 2 take one message each; if none of them ended the
    // answer, pass 3 gives up and closes the connection.
    for (std::size_t taken = 0;; ++taken) {
        // A peer that never lets the channel run dry must not hold the request past its limit.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return timed_out();
        if (taken >= conn->options().max_answer_messages)
            co_return std::unexpected(conn->too_long_answer("contract details"));
        auto m = co_await rx.receive_for(left);
        if (!m) {
            if (m.error() == rt::RecvError::Timeout) co_return timed_out();
            co_return Result(std::unexpect, Error::Kind::Closed, "contract details: the connection to TWS closed");
        }
        // Warnings match no branch and the wait goes on. Rows are returned only on the end
        // message, so a caller does not get a partial list.
        if (auto* k = std::get_if<detail::Keyed<ContractDetails>>(&*m))
            found.push_back(k->value);
        else if (auto* n = std::get_if<Notice>(&*m); n && !n->is_warning())
            co_return std::unexpected(Error::server(*n));
        else if (auto* f = std::get_if<detail::Failed>(&*m))
            co_return std::unexpected(detail::unreadable_contract_details(*f));
        else if (std::holds_alternative<detail::EndOf>(*m))
            co_return found;
    }
}

}  // namespace tws
