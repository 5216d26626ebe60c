#pragma once
// Our TWS API client, synchronous face. One Client is one API session with TWS or IB Gateway:
//
//   auto c = tws::connect("127.0.0.1:4002", 2001);          // blocks until the session is up
//   auto rows = (*c)->positions();                            // blocks until the answer is complete
//   auto stream = (*c)->order_updates();                      // a Subscription<OrderUpdate>
//
// A Client is shared by std::shared_ptr and safe to use from many threads at once. Releasing
// the last reference closes the connection: every subscription then reports its end, and
// every call still waiting returns Error::Closed. Subscriptions and calls in flight do not keep
// the connection open. A message that could be sent only in part ends the session the same way. The asynchronous face (tws/async.hpp) works on the same Client.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/event_channel.hpp"
#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws {

namespace detail {
class Connection;
}

struct ConnectOptions {
    // TWS may hold a new connection behind its "accept incoming connection" dialog.
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds handshake_timeout{10000};
    // Every request that waits for an answer gives up after this, however much TWS sends meanwhile.
    std::chrono::milliseconds request_timeout{10000};
    // The most messages one answer may hold (a list of open orders is two per order). A TWS that
    // sends more without ending the answer is cut off: the request fails and the connection closes.
    std::size_t max_answer_messages = 100000;
    // The most items an asynchronous stream holds for a reader that does not take them. A stream
    // that TWS fills past it is ended: its reader takes what came, then sees the end.
    std::size_t max_stream_backlog = 100000;
};

// Where the client's own diagnostics go (decoding errors, ignored messages); standard error by
// default, one line each, beginning "[tws] ".
void set_log_sink(std::function<void(std::string_view)> sink);
void log_line(std::string_view line);

// A stream of items from TWS. Releasing it ends the request at TWS (its cancel message is sent
// while the connection is still up). After the connection closes, it reports its end.
template <class T>
class Subscription {
public:
    Subscription() = default;
    Subscription(rt::Receiver<T> rx, std::function<void()> cancel) : rx_(std::move(rx)), cancel_(std::move(cancel)) {}
    Subscription(Subscription&& o) noexcept : rx_(std::move(o.rx_)), cancel_(std::exchange(o.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            end();
            rx_ = std::move(o.rx_);
            cancel_ = std::exchange(o.cancel_, nullptr);
        }
        return *this;
    }
    ~Subscription() { end(); }

    // Waits for the next item; none once the stream has ended.
    std::optional<T> next() { return rx_.recv(); }
    // Waits at most `d`.
    template <class Rep, class Period>
    std::expected<T, rt::RecvError> next_for(std::chrono::duration<Rep, Period> d) {
        return rx_.recv_for(d);
    }
    // Takes the next item without waiting.
    std::expected<T, rt::RecvError> try_next() { return rx_.try_recv(); }

private:
    void end() {
        rx_ = rt::Receiver<T>();
        if (cancel_) std::exchange(cancel_, nullptr)();
    }
    rt::Receiver<T> rx_;
    std::function<void()> cancel_;
};

// How a cancel request ended.
enum class CancelOutcome { Cancelled };

class Client {
public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    // The client id this session started with; the orders it places are this id's.
    int client_id() const { return client_id_; }
    // The accounts TWS reported when the session started, in its order, empty pieces dropped.
    std::vector<std::string> managed_accounts() const;
    const ConnectOptions& options() const;
    bool is_connected() const;

    // Order ids: the client's own counter, seeded by TWS's next valid id. Request ids come
    // from a separate range, so an error notice names one or the other, never both.
    int next_order_id();
    int next_request_id();

    // --- accounts ---
    // The whole summary for `group` and the comma-joined `tags`; the request is cancelled at the
    // end marker. A connection that ends before the marker gives the rows read so far.
    std::expected<std::vector<AccountSummaryRow>, Error> account_summary(const std::string& group,
                                                                         const std::string& tags);
    // Every position of every account, up to the end marker (the subscription is cancelled).
    std::expected<std::vector<PositionRow>, Error> positions();
    // Daily P&L updates for the account and model code.
    std::expected<Subscription<Pnl>, Error> pnl(const std::string& account, const std::string& model_code);

    // --- orders ---
    // Every open order of every account: open-order and order-status records in arrival order,
    // up to TWS's end marker; notices are left out. A status whose open-order record comes later
    // comes just before it; one whose record never comes is left out (see order_updates).
    using OpenOrdersItem = std::variant<OpenOrder, OrderStatus>;
    std::expected<std::vector<OpenOrdersItem>, Error> all_open_orders();
    // The orders TWS has done with today (filled, cancelled, refused), of every client, or of API
    // clients only; up to TWS's end marker. Servers from version 150 on.
    std::expected<std::vector<CompletedOrder>, Error> completed_orders(bool api_only);
    // The day's fills that match the filter, up to TWS's end marker.
    std::expected<std::vector<ExecutionData>, Error> executions(const ExecutionFilter& filter);
    // Submits without waiting for TWS's acknowledgement (that comes on the order-update stream).
    // A fractional quantity on a server before 101 is refused (Unsupported), never rounded.
    std::expected<void, Error> place_order(int order_id, const Contract& contract, const Order& order);
    // Submits and waits for TWS's first word on the order: a record of it under this client's id, or
    // a notice under its id that answers it. A notice for which `goes_on` holds (TWS goes on with the
    // order as it was: a warning, an order message) is no answer; the wait goes on. `sent` runs once
    // the whole order has left, before the wait. Error::Kind::AnswerLost when the order went out whole
    // and the connection ended before TWS answered: TWS may have taken it.
    struct PlaceAnswer {
        enum class Kind {
            Record,      // an open-order record or status of it; `status` is the state it names
            Refused,     // a notice that answers it; `notice` holds it
            Unanswered,  // the request time limit passed with the connection up; `notice`: the last
                         // notice that left the order going on, if any
        };
        Kind kind = Kind::Unanswered;
        std::string status;
        std::optional<Notice> notice;
    };
    std::expected<PlaceAnswer, Error> place_order_and_wait(int order_id, const Contract& contract, const Order& order,
                                                           const std::function<bool(const Notice&)>& goes_on = {},
                                                           const std::function<void()>& sent = {});
    // Sends the cancel and waits for its outcome: an order status "Cancelled" or "ApiCancelled",
    // or TWS's 202 notice, is success; any other error notice for the order, the connection's
    // end and the time limit are failures. Cancels of one order may wait at once; each hears the outcome.
    std::expected<CancelOutcome, Error> cancel_order(int order_id);
    // Everything TWS reports about orders for the rest of the session (notices only under order ids
    // this client has handed out; no commission report, which changes no order, and no fill an
    // execution request asked for); Error::Closed when the connection is already gone. While an
    // order's last item still waits to be taken, TWS's next record of that order of the same kind
    // takes its place (of two fills, the one counting the most shares), so a flood of them while
    // nobody takes from the stream keeps the newest word of each order. A status of
    // an order whose open-order record has not come yet waits for that record and is handed over
    // just before it (one of an order this session placed comes at once); beyond kMaxWaitingStatuses of them the oldest are let go, so statuses of orders TWS
    // never opens cannot pile up while nobody takes from the stream.
    static constexpr std::size_t kMaxWaitingStatuses = 1024;
    std::expected<Subscription<OrderUpdate>, Error> order_updates();

    // --- contracts ---
    std::expected<std::vector<ContractDescription>, Error> matching_symbols(const std::string& pattern);
    std::expected<std::vector<ContractDetails>, Error> contract_details(const Contract& contract);

    // --- market data (blocking counterparts of the asynchronous requests) ---
    std::expected<Subscription<StreamItem>, Error> market_depth(const Contract& contract, int rows, bool smart_depth);
    std::expected<Subscription<StreamItem>, Error> tick_by_tick(const Contract& contract, const std::string& tick_type,
                                                                int number_of_ticks, bool ignore_size);
    std::expected<Subscription<StreamItem>, Error> market_data(const Contract& contract,
                                                               const std::string& generic_ticks, bool snapshot,
                                                               bool regulatory_snapshot);

    // The session's internals, for the asynchronous face.
    const std::shared_ptr<detail::Connection>& connection() const { return conn_; }

private:
    friend std::expected<std::shared_ptr<Client>, Error> connect(std::string_view, int, ConnectOptions);
    Client(std::shared_ptr<detail::Connection> c, int client_id) : conn_(std::move(c)), client_id_(client_id) {}
    std::shared_ptr<detail::Connection> conn_;
    int client_id_ = 0;
};

// Opens a session: TCP connect, the "API\0" handshake offering versions 100 to 176, START_API
// with the client id, then waits for TWS's next valid order id and managed accounts.
std::expected<std::shared_ptr<Client>, Error> connect(std::string_view address, int client_id,
                                                      ConnectOptions options = {});

}  // namespace tws
