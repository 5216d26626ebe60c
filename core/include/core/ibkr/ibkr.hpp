#pragma once
// The Interactive Brokers connector: a BrokerHandle and BrokerStreamer over one TWS API session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "tws/client.hpp"

namespace core::ibkr {

// Added to the configured client id; every connect takes the next value, failures included.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

inline constexpr const char* kDefaultGateway = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;

// The 30 account-summary tags, joined as TWS takes them.
extern const char* const kSummaryTags;

// The session's pacing; tests shorten it.
struct Timings {
    std::chrono::milliseconds poll_step{1000};  // the polling thread sleeps this ...
    int poll_steps = 10;                        // ... this many times between position polls
    std::chrono::milliseconds order_idle{100};  // the order stream's nap when nothing is pending
    tws::ConnectOptions tws;                    // connect, handshake and request time limits
};

// --- queries and conversions ---
std::optional<core::types::AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);
std::vector<core::types::Position> fetch_positions(tws::Client& client, const std::string& account);
std::vector<core::types::Order> fetch_open_orders(tws::Client& client);
// TWS's open-order answer as read (a failure is also reported on standard error), and its
// orders converted, each with its newest status.
std::expected<std::vector<tws::Client::OpenOrdersItem>, tws::Error> read_open_orders(tws::Client& client);
std::vector<core::types::Order> orders_from_items(const std::vector<tws::Client::OpenOrdersItem>& items);
// The orders TWS has reported, each with its newest open-order record and its newest status.
// Orders are told apart by TWS's permanent id: order ids repeat across client sessions (orders
// placed elsewhere may all carry 0), permanent ids never do. A record without one goes by its
// order id.
class OrderBook {
public:
    // An order this session placed: the one order of that client and id it can cancel.
    void placed(int client_id, int order_id) { placed_.insert({client_id, order_id}); }
    // True when the record changed how an order that can be shown (its open-order record is known)
    // shows; a record sent again as it was changes nothing.
    bool add(const tws::OpenOrder& o);
    bool add(const tws::OrderStatus& s);
    bool add(const tws::Client::OpenOrdersItem& item);
    // An error TWS reports for a known order is that order's fate: it shows as rejected with TWS's
    // text as the reason (warnings and answers to a cancel are not). `placed` stands for the
    // open-order record of an order this session placed, should TWS refuse it before sending one.
    // True when it changed an order that can be shown.
    bool reject(const tws::Notice& n, const std::optional<tws::OpenOrder>& placed);
    // Every order whose open-order record is known, in the order those records first came.
    std::vector<core::types::Order> list() const;
    // The orders that changed since the last call, each once, as they show now; `id_shared` tells
    // whether any of them shares its order id with another order that can be shown.
    std::vector<core::types::Order> take_changed(bool& id_shared);

private:
    struct Entry {
        int order_id = 0;
        long long perm_id = 0;
        std::optional<tws::OpenOrder> open;
        std::optional<tws::OrderStatus> status;
        std::optional<std::string> rejection;  // TWS's reason, while no later record revives it
        bool changed = false;                  // listed in changed_
    };
    Entry& entry(int order_id, long long perm_id);
    std::optional<core::types::Order> shown(const Entry& e) const;
    void show(Entry& e, const tws::OpenOrder& o);
    // Notes the entry as changed when it shows differently from `before`.
    bool note(Entry& e, const std::optional<core::types::Order>& before);
    std::vector<Entry> entries_;
    std::vector<std::size_t> shown_;  // entries with an open-order record, in the order it came
    std::vector<std::size_t> changed_;
    std::unordered_map<long long, std::size_t> by_perm_;
    std::unordered_map<int, std::size_t> by_id_;  // the newest entry of each order id
    std::unordered_map<int, int> shown_ids_;      // how many shown orders carry each order id
    std::set<std::pair<int, int>> placed_;        // client id and order id of this session's orders
};

// The orders that belong to `account`; one that names no account is kept.
std::vector<core::types::Order> orders_of(std::vector<core::types::Order> orders, const std::string& account);

class IbkrHandle final : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client, std::string account_id,
               bool allow_live);

    // Every order of the session, as the order stream keeps it. A refresh lists it too, so the
    // orders TWS no longer lists as open (filled, cancelled) stay in the list the page is sent.
    struct SessionOrders {
        std::mutex mu;
        OrderBook book;
    };
    SessionOrders& orders() const { return *orders_; }

    // The session's client; "IBKR client disconnected" once disconnect has run.
    Result<std::shared_ptr<tws::Client>> client() const;
    std::string account_id() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

    // The session's event channel, while the streamer's threads run: a switch is announced there.
    // `connect_account` is the account the connect primed the snapshot with; a switch made before
    // the threads started is announced at once.
    void attach_events(BrokerEventSender tx, const std::string& connect_account);
    void detach_events();
    // What this session sent for the order id, as an open-order record; none for other orders.
    std::optional<tws::OpenOrder> placed_order(int order_id) const;
    enum class Delivery { Sent, Stale, Closed };
    // Sends `event`, which carries `account`'s data, only while `account` is still the current one.
    // Every event of an account therefore follows that account's switch announcement on the
    // channel and precedes the next one, so the snapshot never shows it as another account's.
    Delivery send_for(const std::string& account, BrokerEvent event, BrokerEventSender& tx) const;

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> price,
                                    std::optional<double> stop_price, const std::string& tif,
                                    const std::optional<std::string>& position_effect,
                                    const std::optional<std::string>& instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<core::types::SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<core::types::Instrument> get_instrument_info(const std::string& symbol) override;
    Status switch_account(const std::string& account_id) override;
    Result<std::vector<core::types::Position>> get_positions() override;
    Result<std::vector<core::types::Order>> get_orders() override;
    bool lists_positions_and_orders() const override { return true; }
    std::optional<std::string> current_account() const override { return account_id(); }
    // A switch reaches the snapshot through the session's stream.
    bool announces_account_switch() const override { return true; }
    void set_allow_live(bool allow) override { allow_live_.store(allow); }
    std::string_view broker_name() const override { return "ibkr"; }
    void disconnect() override;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    mutable std::mutex client_mu_;
    std::shared_ptr<tws::Client> client_slot_;
    // Guards the account and the event sender together: a switch and its announcement are one step.
    mutable std::shared_mutex account_mu_;
    std::string account_id_;
    std::optional<BrokerEventSender> events_;
    std::atomic<bool> allow_live_;
    mutable std::mutex placed_mu_;
    std::unordered_map<int, tws::OpenOrder> placed_;
    std::shared_ptr<SessionOrders> orders_ = std::make_shared<SessionOrders>();
};

class IbkrStreamer final : public BrokerStreamer {
public:
    // `pnl_account` is the account the P&L subscription was opened for, the one the connect primed
    // the snapshot with; `known_orders` is the open-order answer the connect read.
    IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl_updates,
                 std::string pnl_account, std::shared_ptr<IbkrHandle> handle,
                 std::shared_ptr<std::atomic<bool>> shutdown, Timings timings,
                 std::vector<tws::Client::OpenOrdersItem> known_orders = {});

protected:
    Result<BrokerStream> start_threads() && override;

private:
    tws::Subscription<tws::OrderUpdate> order_updates_;
    tws::Subscription<tws::Pnl> pnl_updates_;
    std::string pnl_account_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    Timings timings_;
    std::vector<tws::Client::OpenOrdersItem> known_orders_;
};

// Keeps every order it learns of (from `known` and the updates) and sends the current account's
// orders as Orders events: the orders that changed, or the whole list after an account switch.
// Runs until the flag is set, a send fails or the subscription ends (the connection to TWS has
// closed). `listed_for` is the account whose list the snapshot already holds; empty: the current one.
void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle, BrokerEventSender& tx,
                          const std::atomic<bool>& shutdown, std::chrono::milliseconds idle,
                          std::vector<tws::Client::OpenOrdersItem> known = {}, std::string listed_for = {});

// Opens a trading session with TWS or IB Gateway and primes its snapshot.
Result<BrokerSession> connect(const config::Config& config, const Timings& timings = {});

}  // namespace core::ibkr
