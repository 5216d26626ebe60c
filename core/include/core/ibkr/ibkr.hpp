#pragma once
// The Interactive Brokers connector: a BrokerHandle and BrokerStreamer over one TWS API session.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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
// Orders are told apart by TWS's permanent id; a record without one goes by its client id and
// order id, since TWS order ids belong to the client that placed the order (orders of other
// clients, or placed before a restart, can carry the same id). Of two records of one order the
// one TWS sent later wins, whichever route brought each.
class OrderBook {
public:
    // Orders waiting for their open-order record (TWS may send a status first) beyond this many are
    // let go, oldest first: only orders that can be shown are kept for good.
    static constexpr std::size_t kMaxWaiting = 1024;

    // The session's client id; -1 (the default) for a list read on its own.
    void set_client_id(int id) { client_id_ = id; }
    int client_id() const { return client_id_; }
    // This session asks TWS to place `o` under its order id: notices for that id answer the request.
    void placed(const tws::OpenOrder& o);
    // The order `order_id` (placed) has left whole: it shows at once, PENDING, with words saying
    // TWS has not confirmed it, until TWS says anything of it. `changed` as for add().
    bool sent(int order_id);
    // The order `order_id` went out, and the connection ended before TWS said anything of it: it
    // shows as sent, since TWS may have taken it. `changed` as for add().
    bool answer_lost(int order_id);
    // Who may cancel the order that a cancel under `order_id` names. TWS takes a cancel only from
    // the client id that placed the order (TWS's own orders from client id 0), and takes the id as
    // that client's: this session can cancel its client id's orders, whichever run placed them.
    struct Canceller {
        bool ours = false;                 // this session's client id placed it
        std::optional<int> placed_under;   // else: the client id of a shown order of that id
    };
    Canceller canceller(int order_id) const;
    // The order TWS lists under `perm_id` is one shown before without its permanent id (its placing
    // lost its answer): it goes on showing without it, so it stays the one order it was.
    void keep_unnamed(long long perm_id);

    // True when the record changed how an order that can be shown (its open-order record is known)
    // shows; a record sent again as it was, or older than what the order holds, changes nothing.
    bool add(const tws::OpenOrder& o);
    bool add(const tws::OrderStatus& s);
    bool add(const tws::Client::OpenOrdersItem& item);
    // A fill as it happens (an execution report outside any request).
    bool add(const tws::ExecutionData& fill);
    // The end of an order TWS no longer lists as open, from its completed-orders answer; `avg_price`
    // from its fills when known.
    bool add(const tws::CompletedOrder& c, int order_id, std::optional<double> avg_price);
    // An order shown before (`c`: its terms as shown) that TWS reports nowhere: it shows as unknown
    // to TWS, with `why`, until TWS says anything of it.
    bool unknown(const tws::CompletedOrder& c, int order_id, std::string why);

    // A notice TWS sends under an order id bears only on an order this session placed under that id
    // (see types::notice_kind for which notices reject it). `changed` as for add().
    struct NoticeOutcome {
        bool ours = false;      // it answers this session's request
        bool rejected = false;  // the order now shows rejected, with TWS's text as the reason
        bool changed = false;
    };
    NoticeOutcome notice(const tws::Notice& n);

    // Every order whose open-order record is known, in the order those records first came.
    std::vector<core::types::Order> list() const;
    // The orders that changed since the last call, each once, as they show now; `id_shared` tells
    // whether any of them shares its order id with another order that can be shown.
    std::vector<core::types::Order> take_changed(bool& id_shared);
    // Orders kept, shown or waiting.
    std::size_t size() const { return entries_.size(); }

private:
    using Id = std::uint64_t;
    struct Entry {
        int order_id = 0;
        long long perm_id = 0;
        int client_id = -1;  // -1: not told
        std::optional<tws::OpenOrder> open;
        std::optional<tws::OrderStatus> status;
        std::optional<tws::ExecutionData> fill;  // the newest
        std::optional<std::string> rejection;  // TWS's reason, while no later record revives it
        std::uint64_t seq = 0;                 // the newest arrival applied
        bool taken = false;                    // TWS has said it took the order
        bool heard = false;                    // TWS has said anything of it (a record, a fill, a refusal)
        bool lost = false;                     // the connection ended before TWS answered its placing
        std::optional<std::string> told;       // what TWS said of it that left it going on, while unheard
        std::optional<std::string> unknown;    // TWS reports it nowhere: why, while unheard
        bool unnamed = false;                  // shown without its permanent id (see keep_unnamed)
        bool changed = false;                  // listed in changed_
    };
    static std::uint64_t key(int client_id, int order_id) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(client_id)) << 32) |
               static_cast<std::uint32_t>(order_id);
    }
    Entry* find(Id id);
    // The entry last seen under a client id and order id, if it is still kept.
    std::optional<Id> at_key(std::uint64_t k);
    // The entry a record of (order id, permanent id, client id) belongs to, made when there is none.
    std::pair<Id, Entry*> entry(int order_id, long long perm_id, int client_id);
    Id make(int order_id, long long perm_id, int client_id);
    // False (and nothing applied) for a record older than what the entry holds.
    static bool current(Entry& e, const tws::Arrival& a);
    std::optional<core::types::Order> shown(const Entry& e) const;
    void show(Id id, Entry& e, const tws::OpenOrder& o);
    bool note(Id id, Entry& e, const std::optional<core::types::Order>& before);
    // This session's request `order_id`, shown as sent unless TWS's own record of it is in.
    bool show_sent(int order_id, bool lost);

    int client_id_ = -1;
    Id next_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::vector<Id> shown_;  // entries with an open-order record, in the order it came
    std::vector<Id> changed_;
    std::deque<Id> waiting_;  // entries made without an open-order record, oldest first
    std::size_t waiting_count_ = 0;
    std::unordered_map<long long, Id> by_perm_;
    std::unordered_map<std::uint64_t, Id> by_key_;     // the newest entry of each client id and order id
    std::unordered_map<int, tws::OpenOrder> placed_;   // this session's requests, by order id
    std::unordered_map<int, int> shown_ids_;           // how many shown orders carry each order id
};

// The orders that belong to `account`; one that names no account is kept.
std::vector<core::types::Order> orders_of(std::vector<core::types::Order> orders, const std::string& account);

class IbkrHandle final : public BrokerHandle {
public:
    // Every order of the session, as the order stream keeps it. A refresh lists it too, so the
    // orders TWS no longer lists as open (filled, cancelled) stay in the list the page is sent.
    struct SessionOrders {
        std::mutex mu;
        OrderBook book;
        // A refresh has read TWS's list into the book: the order stream sends the whole list next,
        // in its place among the stream's events.
        bool list_due = false;
        // Orders on their way, until TWS's first word on each (or its loss) is in the book: the
        // order stream's last events wait for them, so an order whose answer the connection's end
        // took still reaches the stream.
        int placing = 0;
        std::condition_variable placed;
    };

    // `orders`: the book the connect filled; a new one when none is given.
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client, std::string account_id,
               bool allow_live, std::shared_ptr<SessionOrders> orders = nullptr);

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
    // The order stream sends what get_orders read, after the changes it sent before.
    bool streams_order_lists() const override { return true; }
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
    std::shared_ptr<SessionOrders> orders_;
};

class IbkrStreamer final : public BrokerStreamer {
public:
    // `pnl_account` is the account the P&L subscription was opened for, the one the connect primed
    // the snapshot with.
    IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates, tws::Subscription<tws::Pnl> pnl_updates,
                 std::string pnl_account, std::shared_ptr<IbkrHandle> handle,
                 std::shared_ptr<std::atomic<bool>> shutdown, Timings timings);

protected:
    Result<BrokerStream> start_threads() && override;

private:
    tws::Subscription<tws::OrderUpdate> order_updates_;
    tws::Subscription<tws::Pnl> pnl_updates_;
    std::string pnl_account_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    Timings timings_;
};

// Keeps every order it learns of in the handle's book and sends the current account's orders as
// Orders events: the orders that changed, or the whole list after an account switch or a refresh.
// Runs until the flag is set, a send fails or the subscription ends (the connection to TWS has
// closed; what changed before that still goes out, once the orders on their way have settled or
// `settle` has passed). `listed_for` is the account whose list the snapshot already holds; empty:
// the current one.
void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle, BrokerEventSender& tx,
                          const std::atomic<bool>& shutdown, std::chrono::milliseconds idle, std::string listed_for = {},
                          std::chrono::milliseconds settle = std::chrono::seconds(10));

// Whether this process has had a session under `client_id` (the earlier connects' ids).
bool connected_before(int client_id);

// Opens a trading session with TWS or IB Gateway and primes its snapshot. `last_known` are the
// orders the application last knew (the previous session's, the day's order log): each one still
// working there that TWS no longer lists as open gets its fate from TWS.
Result<BrokerSession> connect(const config::Config& config, const Timings& timings = {},
                              const std::vector<core::types::Order>& last_known = {});

}  // namespace core::ibkr
