#pragma once
// The market-data session of the active symbol: connect by source, task start, tear-down, and the
// commands around them. Whatever changes the session runs while its caller holds l2_connect_lock,
// which the dispatcher hands to the market-data commands one at a time, in the order they were
// sent: nothing else changes the session under them.
#include "app/app_handle.hpp"
#include "core/keyring.hpp"
#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"
#include "depthscope/luld.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::l2_cmds {

using Status = std::expected<void, std::string>;

inline constexpr const char* kSymbolEmpty = "Symbol cannot be empty";
inline constexpr const char* kApiKeyRequired = "API key is required for quic-tunnel mode";
inline constexpr const char* kTunnelHostRequired = "Tunnel IBKR Host is required for quic-tunnel mode";
// The broker source answers this instead of announcing a session no broker can feed.
inline constexpr const char* kNoBrokerFeed = "Broker market data needs a connected broker";

// A connect answers this when a later market-data command arrived while its read of the API key
// waited for a person at the keyring's unlock prompt: it gave up and changed nothing.
inline constexpr std::string_view kGivenUpHead = "Connect to ";
inline constexpr std::string_view kGivenUpTail =
    " was given up: a later command came while the keyring waited to be unlocked";
std::string given_up_error(std::string_view symbol);

// A connect answers this when the market-data API key could not be read (the keyring did not
// answer): it ended nothing, and the session before it runs on.
std::string key_unread_error(std::string_view symbol, std::string_view why);

// Whether a connect failed with one of the errors above, having changed nothing.
bool changed_nothing(std::string_view error);

// A keyring call made in a market-data command's turn by a caller ready to wait for a person at the
// keyring's unlock prompt: `person` and `asked` go into the call's options; `person_waits` says
// whether the call waits on the person now. `asked` is when the command was sent: its wait for the
// keyring counts from there.
struct TurnWait {
    std::shared_ptr<core::keyring::PersonWait> person;
    rt::WatchReceiver<bool> person_waits;
    std::optional<std::chrono::steady_clock::time_point> asked;
};
TurnWait turn_wait(CombinedState& state);

// Waits for `work`, which awaits such a call, in the command's turn. While the call waits on the
// person, the status bar says so, and what for (`purpose`, as "to connect X"); the first market-data
// command sent after this one makes it give way: the caller stops waiting at once (the call itself
// stays with the keyring for whoever shares it) and `work` ends. True when the call ended, false
// when it gave way.
boost::asio::awaitable<bool> wait_in_turn(AppHandle& app, CombinedState& state, TurnWait& turn, rt::Task<void> work,
                                          std::string purpose);

// Surrounding Unicode white space removed, the rest upper-cased; none when nothing is left.
std::optional<std::string> normalize_symbol(std::string_view raw);

// Tears the running session down and opens a Level 2 (depth included) or a Level 1 session for
// the symbol (already normalised) from the configured source.
boost::asio::awaitable<Status> connect_l2_inner(AppHandle& app, CombinedState& state, std::string symbol);
boost::asio::awaitable<Status> connect_l1_inner(AppHandle& app, CombinedState& state, std::string symbol);

// Normalises the symbol, raises the stored depth to at least 10 and opens Level 2.
boost::asio::awaitable<Status> connect_l2_for_symbol(AppHandle& app, CombinedState& state, std::string symbol);

// Marks the session connected, announces it and starts its tasks (Level 2 with the depth task,
// Level 1 without). `fed` says whether the source feeds the session at the moment.
boost::asio::awaitable<void> finish_connect(std::string symbol, std::string protocol, AppHandle& app,
                                            CombinedState& state, rt::WatchReceiver<bool> shutdown,
                                            std::function<bool()> fed,
                                            rt::AsyncReceiver<depthscope::DepthUpdate> depth,
                                            rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                            rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                            rt::AsyncReceiver<depthscope::ContractDetails> details,
                                            rt::AsyncReceiver<std::string> status,
                                            rt::AsyncReceiver<depthscope::LuldUpdate> luld);
boost::asio::awaitable<void> finish_connect_l1(std::string symbol, std::string protocol, AppHandle& app,
                                               CombinedState& state, rt::WatchReceiver<bool> shutdown,
                                               std::function<bool()> fed,
                                               rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                               rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                               rt::AsyncReceiver<depthscope::ContractDetails> details,
                                               rt::AsyncReceiver<std::string> status,
                                               rt::AsyncReceiver<depthscope::LuldUpdate> luld);

// Ends whatever session exists; when it returns no task of that session runs or emits any more.
// Leaves the symbol, the book, the metrics and the company information as they are.
boost::asio::awaitable<void> disconnect_l2_inner(AppHandle& app, CombinedState& state);

// A session the broker fed lost its feed with the broker's last session: once a new one is up, the
// symbol is subscribed there again and every window is told the feed is back ("l2-feed-status").
boost::asio::awaitable<void> broker_feed_back(AppHandle& app, CombinedState& state);

// With a connected broker, subscribes its quotes for the symbol and waits for the answer, which
// is ignored; without one it does nothing.
boost::asio::awaitable<void> subscribe_broker_quotes(AppHandle& app, CombinedState& state, std::string symbol);

// The commands: null on success, else the error text.
boost::asio::awaitable<Status> connect_l1(AppHandle& app, CombinedState& state, std::string symbol);
boost::asio::awaitable<Status> connect_l2(AppHandle& app, CombinedState& state, std::string symbol,
                                          std::uint64_t depth);
boost::asio::awaitable<void> disconnect_l2(AppHandle& app, CombinedState& state);

}  // namespace app::l2_cmds
