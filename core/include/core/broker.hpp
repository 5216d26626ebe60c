#pragma once
// The broker-neutral contracts: the blocking operations of a connected broker, its event stream,
// and what a connect returns.
#include "core/broker_event.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "core/types.hpp"
#include "runtime/event_channel.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace core {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The operations of a connected broker. Shared between threads by std::shared_ptr; implementations
// are safe to call concurrently, and every operation blocks until the broker has answered.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    // side "BUY" or "SELL"; order_type "MARKET", "LIMIT", "STOP_MARKET" or "STOP_LIMIT".
    virtual Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                            const std::string& order_type, std::optional<double> price,
                                            std::optional<double> stop_price, const std::string& tif,
                                            const std::optional<std::string>& position_effect,
                                            const std::optional<std::string>& instrument_id) = 0;
    // A closing order ("DAY", no stop price) for the one position held under `position_code`, where
    // an account may hold several positions in one symbol. The default is a closing order in the
    // symbol, which is all a broker that keeps one position per symbol needs.
    virtual Result<std::string> place_closing_order(const std::string& position_code, const std::string& symbol,
                                                    const std::string& side, double quantity,
                                                    const std::string& order_type, std::optional<double> price,
                                                    const std::optional<std::string>& instrument_id);
    virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) = 0;
    virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
    virtual Result<std::vector<types::SymbolSuggest>> search_symbol(const std::string& text) = 0;
    virtual Result<types::Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual Status switch_account(const std::string& account_id) = 0;
    // The live-account setting as the application holds it now. A broker that guards its own
    // switches reads it there: a copy taken at connect time would outlive a change of the setting.
    virtual void set_allow_live(bool allow);
    // The snapshot now shows `account_id` as the current account. A handle whose own switch does
    // not move the account its orders go to moves it here, so both change in one step.
    virtual void follow_account(const std::string& account_id);
    virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
    virtual Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Status subscribe_timeandsale(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Result<std::vector<types::Position>> get_positions();
    virtual Result<std::vector<types::Order>> get_orders();
    // Whether get_positions and get_orders read the broker's own lists. A broker that keeps their
    // defaults reports positions and orders only through its stream: its empty lists say nothing.
    virtual bool lists_positions_and_orders() const;
    // Whether the broker's stream delivers the order list get_orders read, in its place among the
    // stream's events. The caller then applies none of it itself: a list applied apart from the
    // stream may be older than a change the stream has applied meanwhile.
    virtual bool streams_order_lists() const;
    // The account that get_positions and get_orders read, when the handle itself keeps one; none
    // leaves it to the snapshot. A refresh labels the lists with it, never with an account the
    // snapshot still shows while a switch is under way.
    virtual std::optional<std::string> current_account() const;
    // Whether the broker's stream announces an account switch (AccountSwitched): a switch then
    // holds only once the snapshot shows the new account.
    virtual bool announces_account_switch() const;
    virtual std::string_view broker_name() const = 0;
    virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms);
    virtual Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                        const std::string& destination);
    virtual Status accept_short_locate(const std::string& locate_id);
    virtual Status decline_short_locate(const std::string& locate_id);
    virtual void disconnect();

protected:
    BrokerHandle() = default;
    BrokerHandle(const BrokerHandle&) = default;
    BrokerHandle& operator=(const BrokerHandle&) = default;
};

using BrokerEventSender = rt::Sender<BrokerEvent>;
using BrokerEventReceiver = rt::Receiver<BrokerEvent>;
// The events a connector may have queued before its threads wait for the streaming loop.
inline constexpr std::size_t kBrokerEventCapacity = 1024;

// A started broker stream: the events, and the thread that feeds them. The thread is a
// std::jthread, so dropping or replacing a BrokerStream never terminates the process: the receiver
// goes first, the feeding thread's next send fails, it ends, and the join returns. Whoever keeps
// `thread` apart from `events` must drop the receiver first, or detach.
//
// Dropping or replacing one therefore BLOCKS until the feeding thread gets to its next send: as
// long as its longest blocking step, which for a connector is its read timeout. Never drop one on
// an Asio worker or on the main thread; move it into a blocking-pool job (rt::spawn_blocking) or a
// thread of its own and drop it there.
struct BrokerStream {
    std::jthread thread;         // declared first: destroyed after `events`
    BrokerEventReceiver events;

    BrokerStream(std::jthread t, BrokerEventReceiver e) : thread(std::move(t)), events(std::move(e)) {}
    BrokerStream(BrokerStream&&) noexcept = default;
    BrokerStream& operator=(BrokerStream&& o) noexcept {
        events = std::move(o.events);  // before the old thread is joined
        thread = std::move(o.thread);
        return *this;
    }
};

// Starts the connector's reading thread(s), once per session.
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;

    // Consumes the streamer: BrokerStreamer::start(std::move(session.streamer)).
    static Result<BrokerStream> start(std::unique_ptr<BrokerStreamer> streamer);

protected:
    BrokerStreamer() = default;
    // Called once, on a streamer that is destroyed right after.
    virtual Result<BrokerStream> start_threads() && = 0;
};

// What a connect returns: the primed snapshot, the shared handle, and the streamer to start once.
struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace core
