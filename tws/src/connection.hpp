#pragma once
// The session under a Client: the socket, the handshake, the reader thread and the routing of
// every decoded message to whoever waits for it (by request id, by order id, or by kind).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/event_channel.hpp"
#include "tws/client.hpp"
#include "tws/error.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tws::detail {

template <class T>
struct Keyed {
    int req_id = -1;
    T value;
};
struct EndOf {
    int msg_id = 0;
    int req_id = -1;  // -1 for the end markers that carry none
};
struct NextValidId {
    int order_id = 0;
};
struct ManagedAccounts {
    std::vector<std::string> accounts;
};
struct Ignored {
    int msg_id = 0;
};
struct Failed {
    Undecodable what;
    int req_id = -1;  // when the message's request could still be told
};

using Incoming =
    std::variant<Notice, OrderStatus, OpenOrder, CompletedOrder, ExecutionData, CommissionReport, NextValidId,
                 ManagedAccounts,
                 PositionRow, Keyed<AccountSummaryRow>, Keyed<Pnl>, Keyed<std::vector<ContractDescription>>,
                 Keyed<ContractDetails>, Keyed<StreamItem>, EndOf, Ignored, Failed>;

// Decodes one message (its fields, the id first) as the given server version sends it.
Incoming decode(const std::vector<std::string>& fields, int server_version);

// Per-area decoders, each given the fields after the message id.
std::expected<Incoming, std::string> decode_account_message(int id, wire::Reader& r, int version);
std::expected<Incoming, std::string> decode_order_message(int id, wire::Reader& r, int version);
std::expected<Incoming, std::string> decode_contract_message(int id, wire::Reader& r, int version);
std::expected<Incoming, std::string> decode_market_message(int id, wire::Reader& r, int version);
std::expected<Incoming, std::string> decode_notice(wire::Reader& r, int version);

// The end marker of a request's answer: the message version, then the request id.
std::expected<Incoming, std::string> request_end(int msg_id, wire::Reader& r);

// The contract head that position, open-order and execution messages share.
Contract read_contract(wire::Reader& r, bool with_multiplier, bool with_trading_class);

// A route's receiver of messages; false once nobody listens any more (the route is dropped).
using Sink = std::function<bool(const Incoming&)>;

enum class Stream { OrderUpdates, Positions, OpenOrders, CompletedOrders };
inline constexpr int kStreams = 4;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, int server_version, ConnectOptions options);
    ~Connection();

    int server_version() const { return server_version_; }
    const ConnectOptions& options() const { return options_; }
    bool is_open() const { return !closed_.load(); }

    std::vector<std::string> managed_accounts() const;
    void set_managed_accounts(std::vector<std::string> a);
    int next_order_id() { return next_order_id_.fetch_add(1); }
    void seed_order_id(int id);
    // True for an order id this client has handed out: only those can name its own orders.
    bool handed_out(int id) const { return id >= first_order_id_.load() && id < next_order_id_.load(); }
    int next_request_id() { return next_request_id_.fetch_add(1); }

    std::expected<void, Error> send(const wire::Writer& w);

    // Routes; each returns false when the connection is already closed.
    bool add_request(int req_id, Sink s);
    void remove_request(int req_id);
    // Every waiter of an order id hears its messages (two cancels of one order both see the outcome).
    std::optional<std::uint64_t> add_order_waiter(int order_id, Sink s);
    void remove_order_waiter(int order_id, std::uint64_t token);
    std::optional<std::uint64_t> add_stream(Stream k, Sink s);
    void remove_stream(Stream k, std::uint64_t token);

    // Starts the reader thread once the handshake is done.
    void start_reader();
    // Shuts the socket, joins the reader and ends every route. Idempotent.
    void close();

    // Ends the session without waiting for the reader: the socket is shut, the reader then ends
    // and every route reports the end. Logged with `why`.
    void cut_off(std::string_view why);

    // The error of an answer that outgrew the bound; the connection is cut off.
    Error too_long_answer(std::string_view what);

    // The whole answer to one request, gathered by `take` until it reports the end; ends with
    // Error::Timeout after the request time limit (however much TWS sends meanwhile), with the
    // rows read so far when the connection closes first (when `partial_on_close`), and cuts the
    // connection off when TWS sends more than the bound of one answer.
    // `take` returns true at the end of the answer; it may store an error in `err`.
    using Take = std::function<bool(const Incoming&, std::optional<Error>& err)>;
    std::expected<void, Error> gather(rt::Receiver<Incoming>& rx, const Take& take, bool partial_on_close,
                                      std::string_view what);

    // Serialises the kind-routed queries (positions, open and completed orders): TWS cannot tell
    // two apart.
    std::mutex positions_query;
    std::mutex open_orders_query;
    std::mutex completed_orders_query;

private:
    void reader_loop();
    void dispatch(Incoming&& m);
    void end_routes();

    int fd_;
    int server_version_;
    ConnectOptions options_;
    std::atomic<bool> closed_{false};
    std::mutex send_mu_;
    std::mutex close_mu_;
    std::thread reader_;

    mutable std::mutex mu_;
    std::vector<std::string> accounts_;
    std::unordered_map<int, Sink> by_request_;
    std::unordered_map<int, std::vector<std::pair<std::uint64_t, Sink>>> by_order_;
    std::vector<std::pair<std::uint64_t, Sink>> streams_[kStreams];
    std::uint64_t next_token_ = 1;
    std::uint64_t arrivals_ = 0;  // order records dispatched so far

    std::atomic<int> next_order_id_{0};
    std::atomic<int> first_order_id_{std::numeric_limits<int>::max()};
    std::atomic<int> next_request_id_{kFirstRequestId};

public:
    // Request ids start far above any order id TWS hands out.
    static constexpr int kFirstRequestId = 1 << 30;
};

// Opens the TCP connection (with its time limit); the fd or the error.
std::expected<int, Error> tcp_connect(std::string_view address, std::chrono::milliseconds timeout);
// Reads one frame's fields before `deadline`.
std::expected<std::vector<std::string>, Error> read_frame_until(int fd, std::chrono::steady_clock::time_point deadline,
                                                                std::string_view stage);

// A channel whose sender forwards every Incoming: the usual Sink for gathering one answer.
std::pair<Sink, rt::Receiver<Incoming>> forwarding_sink();

}  // namespace tws::detail

namespace tws::detail {

// Opens a stream routed by request id: `convert` turns each message into items on `tx` and
// returns false to end the stream. Releasing the Subscription sends `cancel`.
template <class T, class Convert>
std::expected<Subscription<T>, Error> open_request_stream(const std::shared_ptr<Connection>& conn, int req_id,
                                                          const wire::Writer& request, wire::Writer cancel,
                                                          Convert convert) {
    auto [tx, rx] = rt::event_channel<T>();
    Sink sink = [tx = std::move(tx), convert = std::move(convert)](const Incoming& m) mutable {
        return convert(m, tx) && tx.is_open();
    };
    if (!conn->add_request(req_id, std::move(sink)))
        return std::unexpected(Error(Error::Kind::Closed, "not connected to TWS"));
    if (auto s = conn->send(request); !s) {
        conn->remove_request(req_id);
        return std::unexpected(s.error());
    }
    std::weak_ptr<Connection> weak = conn;
    return Subscription<T>(std::move(rx), [weak, req_id, cancel = std::move(cancel)] {
        if (auto c = weak.lock()) {
            c->remove_request(req_id);
            if (c->is_open()) (void)c->send(cancel);
        }
    });
}

// One request's whole answer, routed by request id (see Connection::gather); the route is
// removed afterwards and, when given, `cancel` is sent while the connection is up.
std::expected<void, Error> gather_request(const std::shared_ptr<Connection>& conn, int req_id,
                                          const wire::Writer& request, const wire::Writer* cancel,
                                          const Connection::Take& take, bool partial_on_close, std::string_view what);

Error unsupported(int version, std::string_view what);

}  // namespace tws::detail

namespace tws::detail {

// A streaming request and the message that ends it at TWS.
struct StreamRequest {
    int req_id = 0;
    wire::Writer request;
    wire::Writer cancel;
};
std::expected<StreamRequest, Error> depth_request(Connection& c, const Contract& k, int rows, bool smart_depth);
std::expected<StreamRequest, Error> tick_by_tick_request(Connection& c, const Contract& k, const std::string& tick_type,
                                                         int number_of_ticks, bool ignore_size);
std::expected<StreamRequest, Error> market_data_request(Connection& c, const Contract& k,
                                                        const std::string& generic_ticks, bool snapshot,
                                                        bool regulatory_snapshot);
std::expected<StreamRequest, Error> contract_details_request(Connection& c, const Contract& k);
Error unreadable_contract_details(const Failed& f);
// One message of a market-data stream as its item; none for what the stream passes over.
std::optional<StreamItem> stream_item(const Incoming& m);

}  // namespace tws::detail
