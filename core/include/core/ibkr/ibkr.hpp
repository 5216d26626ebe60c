#pragma once
// The Interactive Brokers connector: a BrokerHandle and BrokerStreamer over one TWS API session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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

class IbkrHandle final : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client, std::string account_id,
               bool allow_live);

    // The session's client; "IBKR client disconnected" once disconnect has run.
    Result<std::shared_ptr<tws::Client>> client() const;
    std::string account_id() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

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
    std::string_view broker_name() const override { return "ibkr"; }
    void disconnect() override;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    mutable std::mutex client_mu_;
    std::shared_ptr<tws::Client> client_slot_;
    mutable std::shared_mutex account_mu_;
    std::string account_id_;
    bool allow_live_;
};

class IbkrStreamer final : public BrokerStreamer {
public:
    // `pnl_account` is the account the P&L subscription was opened for.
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

// Turns order updates into single-order Orders events until the flag is set or a send fails.
void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle, BrokerEventSender& tx,
                          const std::atomic<bool>& shutdown, std::chrono::milliseconds idle);

// Opens a trading session with TWS or IB Gateway and primes its snapshot.
Result<BrokerSession> connect(const config::Config& config, const Timings& timings = {});

}  // namespace core::ibkr
