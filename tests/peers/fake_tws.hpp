#pragma once
// A loopback TWS / IB Gateway: the TWS API socket protocol as TWS speaks it (the "API\0" greeting
// with a version range, the server version and connection time, START_API, then next valid id,
// managed accounts and the farm notices), with answers built from scripted data and shaped for
// the negotiated server version (100 to 176, every message written whole). Every request the
// system sends gets a plausible answer by default (market data, depth and tick-by-tick from
// FakeTwsMarket), so any TWS API client can run against it. It keeps every frame it receives,
// and can misbehave on demand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

// One message as received: its fields, the message id first.
struct TwsFrame {
    std::vector<std::string> fields;
    int session = 0;  // which connection sent it (1 for the first)
    int id() const;
    const std::string& at(std::size_t i) const;  // an empty text past the end
};

struct FakeTwsPosition {
    std::string account;
    int con_id = 0;
    std::string symbol;
    double position = 0;
    double avg_cost = 0;
};

struct FakeTwsOrderStatus {
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    long long perm_id = 0;  // 0: the order id's default (see FakeTwsOrder)
};

struct FakeTwsOrder {
    int order_id = 0;
    long long perm_id = 0;  // 0: 1716000000 plus the order id, so each order id has its own
    // The client that placed it; none: the session that lists it. Another client's order (or one
    // an earlier session placed) may carry any session's order id: give it a permanent id of its own.
    std::optional<int> client_id;
    std::string account;
    std::string symbol;
    std::string action = "BUY";
    double quantity = 0;
    std::string order_type = "LMT";
    std::optional<double> limit_price;  // none: TWS's "unset" value on the wire
    std::string tif = "DAY";
    std::string state = "Submitted";           // the order state inside the open-order message
    std::optional<FakeTwsOrderStatus> status;  // an order-status message after the open order
};

// A limit order for 10 that API client `client_id` placed (0: TWS itself), with its own permanent id.
inline FakeTwsOrder other_clients_order(int order_id, long long perm_id, int client_id, std::string symbol,
                                        double limit_price, std::string account = "DU111") {
    FakeTwsOrder o;
    o.order_id = order_id;
    o.perm_id = perm_id;
    o.client_id = client_id;
    o.account = std::move(account);
    o.symbol = std::move(symbol);
    o.quantity = 10;
    o.limit_price = limit_price;
    return o;
}

// An order TWS has done with today, as its completed-orders answer lists it.
struct FakeTwsCompleted {
    FakeTwsOrder order;  // its order id and client id are not on the wire
    std::string status = "Filled";
    double filled = 0;
    std::string completed_time = "20261214 10:00:00 America/New_York";
    std::string completed_status = "Filled Size: 0";
};

// One fill, as an execution report gives it.
struct FakeTwsExecution {
    int order_id = 0;
    long long perm_id = 0;  // 0: the order id's default
    int client_id = 0;
    std::string account = "DU111";
    std::string symbol = "AAPL";
    std::string side = "BOT";
    double shares = 100;
    double price = 150.25;
    double cum_qty = 100;
    double avg_price = 150.25;
    std::string exec_id = "0000e0d5.6571a5b1.01.01";
};

struct FakeTwsSummaryRow {
    std::string account, tag, value, currency;
};

struct FakeTwsSymbol {
    int con_id = 0;
    std::string symbol, sec_type = "STK", primary_exchange = "NASDAQ", currency = "USD", description;
};

struct FakeTwsContract {
    int con_id = 0;
    std::string symbol, sec_type = "STK", currency = "USD", multiplier, long_name, industry, category;
    double min_tick = 0.01;
    std::string trading_hours;
};

// The order fields of a PLACE_ORDER as received.
struct SeenOrder {
    int order_id = 0;
    std::string symbol, sec_type, exchange, currency, action, order_type, limit_price, tif, account;
    double quantity = 0;
};

// The figures the default answers to P&L and market-data requests are built from.
struct FakeTwsMarket {
    double daily_pnl = 125.5, unrealized_pnl = 80.25, realized_pnl = 45.25;
    double last = 187.45;      // bids and asks lie a cent apart around it
    double volume_lots = 123;  // the day's volume in hundreds
};

class FakeTws;

// The peer's side of one API session. Handlers run on the session's own thread; tests may use
// it from theirs as well (sends are serialised).
class TwsSession {
public:
    // A session without a socket that keeps every message it would send, built for `version`.
    static std::unique_ptr<TwsSession> recording(int version, int client_id = 0);
    std::vector<std::vector<std::string>> recorded() const;

    int server_version() const { return version_; }
    int client_id() const { return client_id_; }
    int number() const { return number_; }

    // Any message, fields as given (bytes unchanged: Latin-1 text goes out as it stands).
    bool send(const std::vector<std::string>& fields);
    // The answer to the API greeting: the session's version and TWS's connection time.
    bool hello();
    bool error(int id, int code, const std::string& message);
    bool next_valid_id(int id);
    bool managed_accounts(const std::string& text);
    bool open_order(const FakeTwsOrder& o);
    // The fields of that open-order message, as this session's version shapes them.
    std::vector<std::string> open_order_fields(const FakeTwsOrder& o) const;
    // `client_id`: the client that placed the order; none: this session.
    bool order_status(int order_id, const FakeTwsOrderStatus& s, std::optional<int> client_id = std::nullopt);
    bool open_order_end();
    bool position(const FakeTwsPosition& p);
    bool position_end();
    bool account_summary(int req, const FakeTwsSummaryRow& row);
    bool account_summary_end(int req);
    bool pnl(int req, double daily, double unrealized, double realized);
    bool symbol_samples(int req, const std::vector<FakeTwsSymbol>& list);
    bool contract_data(int req, const FakeTwsContract& c);
    bool contract_data_end(int req);
    bool depth_l2(int req, int position, const std::string& market_maker, int operation, int side, double price,
                  double size);
    bool depth(int req, int position, int operation, int side, double price, double size);
    bool tick_by_tick_last(int req, long long time, double price, double size, const std::string& exchange);
    bool tick_price(int req, int tick_type, double price, double size);
    bool tick_size(int req, int tick_type, double size);
    bool tick_string(int req, int tick_type, const std::string& value);
    bool execution(int req, int order_id);
    bool execution(int req, const FakeTwsExecution& e);
    bool execution_end(int req);
    // The commission of the fill `exec_id`, in USD, with no realized P&L or yield.
    bool commission_report(const std::string& exec_id, double commission);
    bool completed_order(const FakeTwsCompleted& c);
    bool completed_orders_end();
    // Aborts the connection (RST) / closes it (FIN).
    void reset();
    void close();

private:
    friend class FakeTws;
    std::string quantity(double v) const;
    bool recording_ = false;
    std::vector<std::vector<std::string>> recorded_;
    int fd_ = -1;  // changed under both locks: close() may not wait for a send that blocks
    int version_ = 0;
    int client_id_ = -1;
    int number_ = 0;
    std::mutex send_mu_;
    std::mutex fd_mu_;
};

class FakeTws {
public:
    enum class Fault {
        None,
        CloseDuringHandshake,  // reads the greeting, closes without a word
        ResetDuringHandshake,  // reads the greeting, aborts the connection
        SilentGreeting,        // reads the greeting, never answers
        SilentStart,           // answers the greeting, never sends next valid id and accounts
    };
    // Asked for every open order, the session stops reading and sends one kind of message, each
    // for a new order id, as fast as the socket takes them, until the client goes away; before
    // that it answers as usual.
    enum class Flood {
        None,
        OrderStatus,  // order statuses "Submitted"
        Notices,      // error notices 201 with 64 KiB texts
        BigFrames,    // error notices 201 whose texts fill frames of nearly 16 MiB
    };
    // The newest version whose every message this fake writes in full; a session never goes above.
    static constexpr int kMaxVersion = 176;
    static constexpr int kMinVersion = 100;
    struct Options {
        int server_version = kMaxVersion;  // the highest this server offers, capped at kMaxVersion
        std::string accounts = "DU111";  // the MANAGED_ACCTS text
        int next_valid_id = 1;
        Fault fault = Fault::None;
        std::set<int> client_ids_in_use;  // refused with error 326, then closed
        bool omit_end_markers = false;    // the default answers leave out their end markers
        // Off: P&L, depth, tick-by-tick and market-data requests get no answer unless scripted.
        bool stream_answers = true;
        Flood flood = Flood::None;
    };
    using Handler = std::function<void(TwsSession&, const TwsFrame&)>;

    FakeTws();
    explicit FakeTws(Options o);
    ~FakeTws();
    FakeTws(const FakeTws&) = delete;
    FakeTws& operator=(const FakeTws&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:port"
    // A loopback port where nothing listens.
    static std::uint16_t refused_port();

    // Scripted data for the default answers.
    void set_positions(std::vector<FakeTwsPosition> p);
    void set_open_orders(std::vector<FakeTwsOrder> o);
    // The day's orders TWS has done with, and the day's fills (each answered as every client's).
    void set_completed_orders(std::vector<FakeTwsCompleted> c);
    void set_executions(std::vector<FakeTwsExecution> e);
    void set_summary(std::vector<FakeTwsSummaryRow> rows);
    void set_symbols(std::vector<FakeTwsSymbol> s);
    void set_contracts(std::vector<FakeTwsContract> c);
    void set_market(FakeTwsMarket m);
    // Replaces the default answer to a message id.
    void on(int msg_id, Handler h);

    // Called with every frame received after the greeting, on the session's thread.
    void watch(std::function<void(const TwsFrame&)> f);

    // Every frame received after the greeting, all sessions, in arrival order.
    std::vector<TwsFrame> frames() const;
    std::vector<TwsFrame> frames(int msg_id) const;
    // Waits until `count` frames of the id have arrived.
    bool wait_frames(int msg_id, std::size_t count, std::chrono::milliseconds timeout) const;
    // The version range text of each greeting ("v100..176").
    std::vector<std::string> greetings() const;
    std::vector<SeenOrder> orders() const;
    // The client ids of the START_API messages, in order.
    std::vector<int> client_ids() const;
    // Runs `f` on the newest live session; false when there is none.
    bool with_session(const std::function<void(TwsSession&)>& f);
    // Sessions the client has closed.
    int closed_sessions() const;
    bool wait_closed_sessions(int n, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(std::shared_ptr<TwsSession> s);
    void answer(TwsSession& s, const TwsFrame& f);
    void flood(TwsSession& s);

    Options opt_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> sessions_threads_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<TwsSession>> live_;
    std::vector<TwsFrame> frames_;
    std::vector<std::string> greetings_;
    std::vector<SeenOrder> orders_;
    std::vector<int> client_ids_;
    std::map<int, Handler> handlers_;
    std::vector<FakeTwsPosition> positions_;
    std::vector<FakeTwsOrder> open_orders_;
    std::vector<FakeTwsCompleted> completed_;
    std::vector<FakeTwsExecution> executions_;
    std::vector<FakeTwsSummaryRow> summary_;
    std::vector<FakeTwsSymbol> symbols_;
    std::vector<FakeTwsContract> contracts_;
    FakeTwsMarket market_;
    std::function<void(const TwsFrame&)> watch_;
    int highest_order_id_ = 0;
    int sessions_ = 0;
    int closed_ = 0;
};

}  // namespace peers
