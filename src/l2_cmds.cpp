/*
 * Opens, replaces and ends the one market-data session, at Level 1 or Level 2. A connect trims the
 * symbol, reads settings and key, tears the old session down, resets the view and then takes one
 * of three sources: the broker's own stream, a server over QUIC or WebSocket, or a TWS session
 * through a tunnel. The last two hand their receivers to start_tasks, which runs one background
 * task per stream; the broker source starts none. Sources and tasks share the shutdown value kept
 * in l2_shutdown, while LULD has its own. The steps span many awaits on shared fields, so callers
 * hold l2_connect_lock throughout.
 */
#include "app/l2_cmds.hpp"

#include "app/config.hpp"
#include "app/keyring_call.hpp"
#include "app/l2_payloads.hpp"
#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "core/keyring.hpp"
#include "depthscope/config.hpp"
#include "depthscope/ibkr_client.hpp"
#include "depthscope/quic_client.hpp"
#include "depthscope/subscription.hpp"
#include "depthscope/tunnel_client.hpp"
#include "depthscope/ws_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace app::l2_cmds {

namespace asio = boost::asio;

namespace {

// Level 1 runs without the ladder: no depth task, no control channel and no depth request to the
// broker. Prints, volume, company information, status and LULD are handled alike at both levels.
enum class Level { L1, L2 };

// This form goes into the status payload that the page reads, while log_prefix below serves the
// log lines only.
const char* level_name(Level l) { return l == Level::L1 ? "l1" : "l2"; }
const char* log_prefix(Level l) { return l == Level::L1 ? "L1" : "L2"; }

// The length of a Unicode white-space character at the front (or the back) of `s`, 0 for none.
std::size_t space_at_front(std::string_view s) {
    // Each entry is two or three bytes long, and space_at_back tries just these lengths: a longer
    // entry would be trimmed at the front but not at the back.
    static constexpr std::array<std::string_view, 19> kMulti{
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return 0;
    const char c = s.front();
    // Tab, line feed, vertical tab, form feed and carriage return have the consecutive codes 9 to
    // 13, so one range covers them.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto m : kMulti)
        if (s.starts_with(m)) return m.size();
    return 0;
}
std::size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // The match must fill the whole suffix. With the three bytes C2 A0 58 at the end, the front
    // test finds a space of length 2, which is not 3, so the final letter X is not cut off with
    // it.
    for (std::size_t n : {2u, 3u})
        if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

template <class T>
asio::awaitable<T> read(rt::AsyncMutex<T>& field) {
    // The value is copied under the lock, which is released when the coroutine ends. The caller
    // gets a snapshot that another task may already have outdated.
    auto guard = co_await field.lock();
    co_return *guard;
}

template <class T, class V>
asio::awaitable<void> write(rt::AsyncMutex<T>& field, V value) {
    // The new value lives in the coroutine's frame while it waits for the lock, so a caller may
    // pass a temporary; the field itself is a reference and has to outlive the wait.
    auto guard = co_await field.lock();
    *guard = std::move(value);
}

// A blocking broker call whose outcome, a thrown one included, does not matter to the caller.
template <class F>
asio::awaitable<void> on_pool_ignored(AppHandle& app, F f) {
    // The call runs on the blocking pool so that it does not hold up an async worker, yet it is
    // awaited: an unsubscribe of the old symbol has finished before the next connect step asks for
    // the new one. Exceptions derived from std::exception end here.
    try {
        auto work = rt::spawn_blocking(app.runtime().blocking_pool(), std::move(f));
        co_await std::move(work);
    } catch (const std::exception&) {
    }
}

// The connected broker's handle, none without one.
asio::awaitable<std::shared_ptr<core::BrokerHandle>> connected_broker(CombinedState& st) {
    // The two locks are taken one after the other, never together, so reading broker_connected
    // first does not break the lock order set for these fields. The handle may still be null,
    // which callers treat like no connection.
    auto reading = read(st.broker_connected);
    const bool connected = co_await std::move(reading);
    if (!connected) co_return nullptr;
    auto handle = read(st.broker);
    co_return co_await std::move(handle);
}

// What the broker is asked for a session it feeds.
auto subscribe_at(std::shared_ptr<core::BrokerHandle> broker, BrokerFeed feed) {
    // The callable owns the handle and the feed, since it runs later on a pool thread. The calls'
    // results are dropped, so a refused depth request does not keep prints and quotes from being
    // asked for. The first connect and broker_feed_back both use it and thus ask for the same
    // streams.
    return [broker = std::move(broker), feed = std::move(feed)] {
        const std::vector<std::string> add{feed.symbol};
        if (feed.depth) (void)broker->subscribe_depth(add, {});
        (void)broker->subscribe_timeandsale(add, {});
        (void)broker->subscribe_quotes(add);
    };
}

void emit_status(AppHandle& app, const L2ConnectionStatusPayload& p) {
    app.emit("l2-connection-status", payload_text(p.to_json()));
}

// The tasks need a shared pointer where the commands hold a reference. If the handle owns this
// state, they share its ownership; otherwise the aliasing constructor with an empty owner gives a
// pointer that neither extends the state's life nor deletes it.
std::shared_ptr<CombinedState> shared_state(AppHandle& app, CombinedState& st) {
    auto owned = app.state();
    if (owned.get() == &st) return owned;
    // A state the handle does not own outlives its tasks: the tear-down awaits them all.
    return std::shared_ptr<CombinedState>(std::shared_ptr<void>(), &st);
}

// What a connect reads of the settings and the keyring.
struct Settings {
    std::string market_data_source, protocol, remote, quic_url, tunnel_quic_url, tunnel_ibkr_host;
    // None when the keyring answered that it holds no key. A server connect goes on without one;
    // the tunnel refuses.
    std::optional<std::string> api_key;
    // Not part of copy_sources: connect_inner fills it later, just before a server or tunnel
    // source starts.
    bool luld_enabled = false;

    // Copies the texts so that the config lock can be released before the long waits on keyring
    // and network.
    void copy_sources(const L2Config& l2) {
        protocol = l2.protocol;
        remote = l2.remote;
        quic_url = l2.quic_url;
        tunnel_quic_url = l2.tunnel_quic_url;
        tunnel_ibkr_host = l2.tunnel_ibkr_host;
    }
};

// Runs after the teardown, so its error leaves no session behind. No background task and no
// shutdown value are made here: the broker session's own streaming loop carries the data.
asio::awaitable<Status> broker_source(Level level, AppHandle& app, CombinedState& st, const std::string& symbol) {
    spdlog::info("{}: using broker depth + T&S for {}", log_prefix(level), symbol);
    auto finding = connected_broker(st);
    auto broker = co_await std::move(finding);
    // Without a broker the session would be announced and never fed; the page connects again once
    // the broker is up.
    if (!broker) co_return std::unexpected(std::string(kNoBrokerFeed));
    {
        // Marked as connected before the broker is asked, so the state is already in place when
        // the first events come in.
        auto setting = write(st.l2_connected, true);
        co_await std::move(setting);
    }
    // Level 1 shows no ladder, so the broker's depth is not asked for.
    BrokerFeed feed{symbol, level == Level::L2};
    {
        // Kept beyond this connect: broker_feed_back reads it to subscribe again when the broker
        // returns, and the teardown clears it.
        auto setting = write(st.broker_feed, std::optional(feed));
        co_await std::move(setting);
    }
    auto work = on_pool_ignored(app, subscribe_at(std::move(broker), std::move(feed)));
    co_await std::move(work);
    // Announced once the subscribe calls have returned. Their outcome is ignored, so this says
    // that the session is open, not that the broker accepted each request.
    emit_status(app, L2ConnectionStatusPayload{true, symbol, std::string("broker"), std::string(level_name(level))});
    co_return Status{};
}

asio::awaitable<Status> server_source(Level level, AppHandle& app, CombinedState& st, const std::string& symbol,
                                      const Settings& s, rt::WatchReceiver<bool> shutdown) {
    // Every protocol other than "quic" means WebSocket here; "quic-tunnel" has been sent to
    // tunnel_source before.
    const bool quic = s.protocol == "quic";
    const std::string& url = quic ? s.quic_url : s.remote;
    spdlog::info("{}: connecting via {} to {} for {}", log_prefix(level), quic ? "QUIC" : "WS", url, symbol);
    const bool l1 = level == Level::L1;
    auto subscribing = quic ? depthscope::quic_client::subscribe(url, symbol, s.api_key, s.luld_enabled, l1, shutdown)
                            : depthscope::ws_client::subscribe(url, symbol, s.api_key, s.luld_enabled, l1, shutdown);
    // The client reports no connect error at this point, so this source answers with success even
    // while the server is still out of reach. Later losses and returns show through the probe,
    // which feed_background watches.
    depthscope::L2Subscription sub = co_await std::move(subscribing);
    // Fed while the client holds a subscribed connection to the server.
    l2_tasks::FeedProbe fed = [flag = sub.connected] { return flag->load(); };
    // At Level 1 the subscription's depth receiver and control sender are not handed on; they go
    // away with `sub` when this function ends.
    if (l1) {
        auto finishing = finish_connect_l1(symbol, s.protocol, app, st, std::move(shutdown), std::move(fed), std::move(sub.trades),
                                           std::move(sub.rt_volume), std::move(sub.contract_details),
                                           std::move(sub.status), std::move(sub.luld));
        co_await std::move(finishing);
    } else {
        {
            // Stored before finish_connect announces the session, so a depth change that the page
            // sends in reply to the announcement finds the channel.
            auto setting = write(st.l2_control, std::optional(std::move(sub.control)));
            co_await std::move(setting);
        }
        auto finishing = finish_connect(symbol, s.protocol, app, st, std::move(shutdown), std::move(fed),
                                        std::move(sub.depth), std::move(sub.trades), std::move(sub.rt_volume),
                                        std::move(sub.contract_details), std::move(sub.status), std::move(sub.luld));
        co_await std::move(finishing);
    }
    co_return Status{};
}

asio::awaitable<Status> tunnel_source(Level level, AppHandle& app, CombinedState& st, const std::string& symbol,
                                      const Settings& s, rt::WatchReceiver<bool> shutdown) {
    // A missing key and an empty one count alike. Both this and the host are checked before
    // anything is started, so these two errors leave nothing to stop.
    const std::string key = s.api_key.value_or(std::string());
    if (key.empty()) co_return std::unexpected(std::string(kApiKeyRequired));
    if (s.tunnel_ibkr_host.empty()) co_return std::unexpected(std::string(kTunnelHostRequired));
    const std::string service = "ibkr";
    // The tunnel holds the session's shutdown value; the true sent by the teardown is what ends
    // it, as it has no task slot of its own.
    auto starting = depthscope::tunnel_client::start_tunnel(s.tunnel_quic_url, key, service, shutdown);
    auto local = co_await std::move(starting);
    if (!local) co_return std::unexpected(fmt::format("Failed to start tunnel: {}", local.error()));
    const std::string host = local->address().to_string();
    spdlog::info("{}: tunnel started on {}:{} -> {} -> {}", log_prefix(level), host, local->port(), s.tunnel_quic_url,
                 s.tunnel_ibkr_host);

    depthscope::config::Args args = depthscope::config::Args::defaults();
    // The TWS client connects to the tunnel's local end, not to the remote host: the tunnel
    // carries the bytes on from there.
    args.ibkr_host = host;
    args.ibkr_port = local->port();
    const bool l1 = level == Level::L1;
    if (!l1) {
        auto reading = read(st.l2_depth);
        const std::uint64_t rows = co_await std::move(reading);
        // The stored depth is 64 bits wide and the row count 32, so it is capped first: 10 stays
        // 10, while 5000000000 becomes 2147483647 instead of wrapping to another number. Level 1
        // keeps the default row count.
        args.rows = static_cast<std::int32_t>(std::min<std::uint64_t>(rows, std::numeric_limits<std::int32_t>::max()));
    }
    auto subscribing = depthscope::ibkr_client::subscribe(args, symbol, shutdown, l1);
    auto session = co_await std::move(subscribing);
    if (!session) {
        // The text is chosen at run time, so its placeholders are not checked at compile time:
        // each variant must keep exactly one, for the error.
        const char* what = l1 ? "IBKR L1 connect via tunnel failed: {}" : "IBKR connect via tunnel failed: {}";
        co_return std::unexpected(fmt::format(fmt::runtime(what), session.error()));
    }
    {
        // The state's reference keeps the client alive until disconnect_l2_inner resets it. The
        // probe below holds a weak one, so the feed task does not prolong the client's life and
        // reads a client that is gone as not fed.
        auto setting = write(st.ibkr_client, session->client);
        co_await std::move(setting);
    }
    // Fed while the TWS session lives: its streams end with it, and it is not opened again.
    l2_tasks::FeedProbe fed = [client = std::weak_ptr<tws::Client>(session->client)] {
        auto c = client.lock();
        return c && c->is_connected();
    };
    // The direct session has no status and no LULD stream: channels that end as soon as this
    // returns stand in for them.
    auto [status_tx, status_rx] = rt::channel<std::string>(1);
    auto [luld_tx, luld_rx] = rt::channel<depthscope::LuldUpdate>(1);
    if (l1) {
        auto finishing = finish_connect_l1(symbol, s.protocol, app, st, std::move(shutdown), std::move(fed),
                                           std::move(session->trades),
                                           std::move(session->rt_volume), std::move(session->contract_details),
                                           std::move(status_rx), std::move(luld_rx));
        co_await std::move(finishing);
    } else {
        auto finishing = finish_connect(symbol, s.protocol, app, st, std::move(shutdown), std::move(fed),
                                        std::move(session->depth), std::move(session->trades), std::move(session->rt_volume),
                                        std::move(session->contract_details), std::move(status_rx),
                                        std::move(luld_rx));
        co_await std::move(finishing);
    }
    co_return Status{};
}

// The key, read in this command's turn: a later command waits for it, and a key saved by an
// earlier one is the key read. None when it gave way to a later command at the unlock prompt; the
// prompt stays open, and a later connect's read shares it.
asio::awaitable<std::optional<ApiKey>> read_api_key_in_turn(AppHandle& app, CombinedState& st,
                                                            const std::string& symbol) {
    // The turn links three parties: the keyring call reports through `person` whether it waits on
    // a prompt, wait_in_turn watches that report, and `asked` makes the call's time limit count
    // from when the command was sent.
    TurnWait turn = turn_wait(st);
    core::keyring::CallOptions read = api_key_read();
    read.person = turn.person;
    read.asked = turn.asked;
    auto call = std::make_shared<KeyringCall<ApiKeyEntries>>(std::move(read), read_api_key_entries);
    // Shared between this coroutine and the spawned task, which fills it. It is read only after
    // wait_in_turn has returned true, when the task has ended and been joined.
    auto outcome = std::make_shared<std::optional<core::keyring::Outcome<ApiKeyEntries>>>();
    rt::Task<void> work = rt::spawn(app.runtime().executor(), await_into(call, outcome));
    auto waiting = wait_in_turn(app, st, turn, std::move(work), fmt::format("to connect {}", symbol));
    if (!co_await std::move(waiting)) {
        spdlog::info("Connect to {} given up at the keyring's unlock prompt for a later command", symbol);
        co_return std::nullopt;
    }
    co_return api_key_of(**outcome, false);
}

// The teardown is the dividing line. Errors before it, from the key read, leave the earlier
// session running and have the texts that changed_nothing recognizes; errors after it mean that
// the earlier session is gone and none has replaced it.
asio::awaitable<Status> connect_inner(Level level, AppHandle& app, CombinedState& st, std::string symbol) {
    // The settings and the key come first: a connect that gives way to a later command while the
    // key waits on a person has then changed nothing.
    Settings s;
    {
        // The lock ends with this block. Held across the key read, it would block every other use
        // of the configuration for as long as a person takes at the prompt.
        auto cfg = co_await st.config.lock();
        s.market_data_source = cfg->l2.market_data_source;
        s.copy_sources(cfg->l2);
    }
    std::optional<ApiKey> key;
    // The broker source needs no key, so it does not touch the keyring and cannot be held up by
    // its prompt.
    if (s.market_data_source != "broker") {
        auto reading = read_api_key_in_turn(app, st, symbol);
        auto read = co_await std::move(reading);
        if (!read) co_return std::unexpected(given_up_error(symbol));
        // A keyring that did not answer is not one without a key: the session before runs on.
        if (!*read) co_return std::unexpected(key_unread_error(symbol, read->error()));
        key = std::move(*read);
    }

    auto teardown = disconnect_l2_inner(app, st);
    co_await std::move(teardown);
    // Cleared only now that the old depth task has ended: a re-render asked for in the old session
    // would otherwise make the new one send a ladder without a change in its book.
    st.depth_dirty.store(false);
    {
        auto setting = write(st.l2_book, depthscope::L2Book(symbol));
        co_await std::move(setting);
    }
    {
        auto tracker = co_await st.metrics.lock();
        tracker->reset();
    }
    {
        // Set after the teardown, which reads the old value to know which symbol to unsubscribe at
        // the broker.
        auto setting = write(st.active_symbol, std::optional(symbol));
        co_await std::move(setting);
    }
    {
        // Emptied so that the previous company's details do not stand beside the new symbol until
        // its own arrive.
        auto setting = write(st.company_info, std::optional<CompanyInfoData>());
        co_await std::move(setting);
    }

    if (s.market_data_source == "broker") {
        auto broker = broker_source(level, app, st, symbol);
        co_return co_await std::move(broker);
    }
    // The outer value is present here, because the branch above filled it for every source but the
    // broker's, which has returned. What it holds may still be no key.
    s.api_key = std::move(**key);

    // One sender serves the whole session; the source's client and each task except LULD get a
    // receiver of it.
    auto [sender, shutdown] = rt::watch(false);
    {
        auto slot = co_await st.l2_shutdown.lock();
        // A sender replaced without its true would leave its tunnel and client running.
        if (*slot) (*slot)->send(true);
        *slot = std::move(sender);
    }
    {
        // Read now rather than with the other settings, so a change saved while the key was being
        // waited for already counts.
        auto cfg = co_await st.config.lock();
        s.luld_enabled = cfg->l2.luld_enabled;
    }

    if (s.protocol == "quic-tunnel") {
        auto tunnel = tunnel_source(level, app, st, symbol, s, std::move(shutdown));
        co_return co_await std::move(tunnel);
    }
    auto server = server_source(level, app, st, symbol, s, std::move(shutdown));
    co_return co_await std::move(server);
}

// Expects an empty slot: the teardown at the start of a connect has taken out and joined the task
// that was there.
asio::awaitable<void> store_task(TaskSlot& slot, rt::Task<void> task) {
    auto guard = co_await slot.lock();
    *guard = std::move(task);
}

// Does nothing on an empty slot, so stopping twice is harmless. The slot's lock is held until the
// task has really ended, so nobody can store a successor while the old one still runs. How the
// task ended, by abort or with an error, is ignored.
asio::awaitable<void> stop_task(TaskSlot& slot) {
    auto guard = co_await slot.lock();
    if (!*guard) co_return;
    rt::Task<void> task = std::move(**guard);
    guard->reset();
    task.abort();
    auto joining = task.join();
    (void)co_await std::move(joining);
}

// LULD can be stopped without ending the session. Its shutdown value is sent first, then the task
// is aborted and joined.
asio::awaitable<void> stop_luld_task(CombinedState& st) {
    {
        auto slot = co_await st.luld_shutdown.lock();
        if (*slot) {
            (*slot)->send(true);
            slot->reset();
        }
    }
    auto stopping = stop_task(st.luld_task);
    co_await std::move(stopping);
    {
        // Written last: once the task has been joined, it can no longer set the flag again.
        auto setting = write(st.luld_connected, false);
        co_await std::move(setting);
    }
}

// The tasks of both levels after the depth task; `depth` is the Level 2 one.
asio::awaitable<void> start_tasks(Level level, std::string symbol, std::string protocol, AppHandle& app,
                                  CombinedState& st, rt::WatchReceiver<bool> shutdown, l2_tasks::FeedProbe fed,
                                  std::optional<rt::AsyncReceiver<depthscope::DepthUpdate>> depth,
                                  rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                  rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                  rt::AsyncReceiver<depthscope::ContractDetails> details,
                                  rt::AsyncReceiver<std::string> status,
                                  rt::AsyncReceiver<depthscope::LuldUpdate> luld) {
    {
        auto setting = write(st.l2_connected, true);
        co_await std::move(setting);
    }
    // Sent before the first task is spawned, so the page hears of the session before depth, prints
    // or status texts from it.
    emit_status(app, L2ConnectionStatusPayload{true, symbol, protocol, std::string(level_name(level))});
    auto ex = app.runtime().executor();
    // Each task that gets this shares ownership of the handle, so the handle outlives the command
    // that started the task.
    auto owner = app.shared_from_this();
    auto state = shared_state(app, st);
    // Given at Level 2 only; at Level 1 the depth slot stays empty and the teardown passes over
    // it.
    if (depth) {
        auto task = rt::spawn(ex, l2_tasks::depth_background(owner, state, std::move(*depth), shutdown));
        co_await store_task(st.depth_task, std::move(task));
    }
    {
        auto task = rt::spawn(ex, l2_tasks::trades_background(owner, std::move(trades), shutdown));
        co_await store_task(st.trades_task, std::move(task));
    }
    {
        auto task = rt::spawn(ex, l2_tasks::rtvolume_background(state, std::move(rt_volume), shutdown));
        co_await store_task(st.rtvolume_task, std::move(task));
    }
    {
        auto task = rt::spawn(ex, l2_tasks::info_background(owner, state, std::move(details), shutdown));
        co_await store_task(st.info_task, std::move(task));
    }
    {
        auto task = rt::spawn(ex, l2_tasks::status_background(owner, std::move(status), shutdown));
        co_await store_task(st.status_task, std::move(task));
    }
    {
        // The symbol is copied here, since the LULD task below still needs it; that last use may
        // move it.
        auto task = rt::spawn(ex, l2_tasks::feed_background(owner, symbol, std::move(fed), shutdown));
        co_await store_task(st.feed_task, std::move(task));
    }
    // A shutdown value of its own lets stop_luld_task end this stream while the others run on. The
    // session's value does not reach the LULD task, so the teardown has to stop it separately.
    auto [luld_sender, luld_shutdown] = rt::watch(false);
    {
        auto setting = write(st.luld_shutdown, std::optional(std::move(luld_sender)));
        co_await std::move(setting);
    }
    auto task = rt::spawn(ex, l2_tasks::luld_background(owner, state, std::move(symbol), std::move(luld),
                                                        std::move(luld_shutdown)));
    co_await store_task(st.luld_task, std::move(task));
}

}  // namespace

TurnWait turn_wait(CombinedState& st) {
    // The keyring's callback becomes a watched value, which wait_in_turn can await together with
    // the work and new arrivals. The sender is shared so that the callback can be copied.
    auto [told, person_waits] = rt::watch(false);
    auto tell = std::make_shared<rt::WatchSender<bool>>(std::move(told));
    auto person = std::make_shared<core::keyring::PersonWait>([tell](bool waiting) { tell->send(waiting); });
    const auto sent = st.l2_turn_sent.load();
    std::optional<std::chrono::steady_clock::time_point> asked;
    // The clock's zero point stands for "no turn running"; `asked` then stays empty instead of
    // passing on a moment long past.
    if (sent != std::chrono::steady_clock::time_point{}) asked = sent;
    return TurnWait{std::move(person), std::move(person_waits), asked};
}

// True when the work ran to its end, false when it was given up for a later command. A person's
// prompt alone is no reason to give up, nor is a queue alone: with nobody behind it the command
// waits on, and with no prompt open it finishes its work first.
asio::awaitable<bool> wait_in_turn(AppHandle& app, CombinedState& st, TurnWait& turn, rt::Task<void> work,
                                   std::string purpose) {
    // Subscribed before the first look at the queue, so a command that arrives between that look
    // and the select still wakes the loop.
    auto arrivals = st.l2_arrival.subscribe();
    std::string shown;
    // Sends a text only when it differs from the last one, so repeated wake-ups do not repeat the
    // notice. An empty text takes the notice away; without an earlier notice, show(false) sends
    // nothing.
    auto show = [&](bool on) {
        std::string notice;
        if (on) {
            // A keyring never set up is being made, and its new password is asked for.
            notice = core::keyring::lane_state().prompt == core::keyring::Prompt::Create
                         ? fmt::format("Keyring being created: choose its password at the desktop's prompt {}", purpose)
                         : fmt::format("Keyring locked: unlock it at the desktop's prompt {}", purpose);
        }
        if (notice == shown) return;
        shown = std::move(notice);
        app.emit("depth-status", payload_text(depth_status_json(shown)));
    };
    bool ended = true;
    for (;;) {
        // Every waiter of the connect lock came after this command.
        if (turn.person_waits.get() && st.l2_connect_lock.waiting() > 0) {
            // Answered at once: `work` ends without waiting for the person.
            turn.person->give_up();
            ended = false;
            break;
        }
        show(turn.person_waits.get());
        // Index 0 is the work's end, 1 a change of the person's wait, 2 a new arrival. The last
        // two only lead back to the checks at the top of the loop.
        const std::size_t ready = co_await rt::select(work, turn.person_waits, arrivals);
        if (ready == 0) break;
        // Marks the change as seen; an unseen one would make the next select return at once, and
        // the loop would spin.
        if (ready == 1) turn.person_waits.get_and_update();
        else arrivals.get_and_update();
    }
    show(false);
    // Joined after giving up as well, so the work no longer runs when the next command gets its
    // turn. An exception thrown in the work comes out here, in the caller.
    auto joining = work.join();
    auto joined = co_await std::move(joining);
    if (!joined) std::rethrow_exception(joined.error().error);
    co_return ended;
}

// The fixed head and tail are more than wording: changed_nothing recognizes this error by them.
std::string given_up_error(std::string_view symbol) {
    return fmt::format("{}{}{}", kGivenUpHead, symbol, kGivenUpTail);
}

namespace {
// Also serves as the mark that changed_nothing looks for, so both uses must keep the same text.
constexpr std::string_view kKeyUnread = " was not made: the market-data API key could not be read: ";
}

std::string key_unread_error(std::string_view symbol, std::string_view why) {
    return fmt::format("{}{}{}{}", kGivenUpHead, symbol, kKeyUnread, why);
}

// Tells by its text whether a failed connect left the earlier session running. The tail must stand
// at the very end, but the unread-key text is followed by a free reason and is therefore searched
// for anywhere. A new error raised before the teardown needs a form matched here.
bool changed_nothing(std::string_view error) {
    if (!error.starts_with(kGivenUpHead)) return false;
    return error.ends_with(kGivenUpTail) || error.find(kKeyUnread) != std::string_view::npos;
}

std::optional<std::string> normalize_symbol(std::string_view raw) {
    while (std::size_t n = space_at_front(raw)) raw.remove_prefix(n);
    while (std::size_t n = space_at_back(raw)) raw.remove_suffix(n);
    // Reached with nothing left when the input was empty or all white space; the connect commands
    // then answer that the symbol is empty. Space inside a symbol is kept.
    if (raw.empty()) return std::nullopt;
    std::string out(raw);
    // Only a to z are changed, whatever the locale, so the bytes of other UTF-8 characters stay
    // whole: " brk.b\n" becomes "BRK.B".
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

// Takes the symbol as it is and leaves the stored depth alone; connect_l2 does the trimming and
// stores the depth before it calls this.
asio::awaitable<Status> connect_l2_inner(AppHandle& app, CombinedState& state, std::string symbol) {
    auto connect = connect_inner(Level::L2, app, state, std::move(symbol));
    co_return co_await std::move(connect);
}

asio::awaitable<Status> connect_l1_inner(AppHandle& app, CombinedState& state, std::string symbol) {
    auto connect = connect_inner(Level::L1, app, state, std::move(symbol));
    co_return co_await std::move(connect);
}

asio::awaitable<Status> connect_l2_for_symbol(AppHandle& app, CombinedState& state, std::string symbol) {
    // The lock is released again before connect_l2 writes the same field.
    auto reading = read(state.l2_depth);
    const std::uint64_t depth = co_await std::move(reading);
    // The stored depth, raised to at least 10, as the Level 2 command stores a given one.
    auto connect = connect_l2(app, state, std::move(symbol), depth);
    co_return co_await std::move(connect);
}

// For sources that deliver receivers. It stores no control sender: server_source does that
// beforehand, and a tunnel session runs without one.
asio::awaitable<void> finish_connect(std::string symbol, std::string protocol, AppHandle& app, CombinedState& state,
                                     rt::WatchReceiver<bool> shutdown, l2_tasks::FeedProbe fed,
                                     rt::AsyncReceiver<depthscope::DepthUpdate> depth,
                                     rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                     rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                     rt::AsyncReceiver<depthscope::ContractDetails> details,
                                     rt::AsyncReceiver<std::string> status,
                                     rt::AsyncReceiver<depthscope::LuldUpdate> luld) {
    auto starting = start_tasks(Level::L2, std::move(symbol), std::move(protocol), app, state, std::move(shutdown),
                                std::move(fed), std::optional(std::move(depth)), std::move(trades), std::move(rt_volume),
                                std::move(details), std::move(status), std::move(luld));
    co_await std::move(starting);
}

asio::awaitable<void> finish_connect_l1(std::string symbol, std::string protocol, AppHandle& app,
                                        CombinedState& state, rt::WatchReceiver<bool> shutdown,
                                        l2_tasks::FeedProbe fed, rt::AsyncReceiver<depthscope::TradeUpdate> trades,
                                        rt::AsyncReceiver<depthscope::RtVolumeUpdate> rt_volume,
                                        rt::AsyncReceiver<depthscope::ContractDetails> details,
                                        rt::AsyncReceiver<std::string> status,
                                        rt::AsyncReceiver<depthscope::LuldUpdate> luld) {
    // The empty depth argument is what keeps the ladder task from starting.
    auto starting = start_tasks(Level::L1, std::move(symbol), std::move(protocol), app, state, std::move(shutdown),
                                std::move(fed), std::nullopt, std::move(trades), std::move(rt_volume), std::move(details),
                                std::move(status), std::move(luld));
    co_await std::move(starting);
}

// The order matters: unsubscribe at the broker, tell the sources to stop, join the tasks, and only
// then clear the figures. Each step copes with a field already empty, so it also runs before the
// first connect. Book, metrics and company information stay as they are; a connect replaces them.
asio::awaitable<void> disconnect_l2_inner(AppHandle& app, CombinedState& st) {
    {
        auto active = co_await st.active_symbol.lock();
        // Asked whatever source fed the session, if a broker is connected. Depth and prints are
        // dropped, while the quote subscription stays. The symbol stays set, for disconnect_l2 to
        // name it.
        if (*active) {
            auto finding = connected_broker(st);
            if (auto broker = co_await std::move(finding)) {
                auto unsubscribe = [broker, symbol = **active] {
                    const std::vector<std::string> remove{symbol};
                    (void)broker->subscribe_depth({}, remove);
                    (void)broker->subscribe_timeandsale({}, remove);
                };
                auto work = on_pool_ignored(app, std::move(unsubscribe));
                co_await std::move(work);
            }
        }
    }
    {
        // Without the stored sender, no later depth change can be addressed to the session that is
        // ending.
        auto setting = write(st.l2_control, std::optional<rt::AsyncSender<depthscope::ControlCommand>>());
        co_await std::move(setting);
    }
    {
        auto setting = write(st.broker_feed, std::optional<BrokerFeed>());
        co_await std::move(setting);
    }
    {
        // Sent before the tasks are aborted: the server client and the tunnel have no slot in the
        // list below and end through this value alone.
        auto slot = co_await st.l2_shutdown.lock();
        if (*slot) {
            (*slot)->send(true);
            slot->reset();
        }
    }
    for (TaskSlot* slot :
         {&st.depth_task, &st.trades_task, &st.rtvolume_task, &st.info_task, &st.status_task, &st.feed_task}) {
        auto stopping = stop_task(*slot);
        co_await std::move(stopping);
    }
    auto luld = stop_luld_task(st);
    co_await std::move(luld);
    {
        // Released after the tasks that read its streams have ended.
        auto client = co_await st.ibkr_client.lock();
        client->reset();
    }
    {
        auto setting = write(st.l2_connected, false);
        co_await std::move(setting);
    }
    {
        // This total and the VWAP figures are zeroed after the volume task has been joined; done
        // earlier, a last item from the old symbol could put its numbers back.
        auto setting = write(st.total_volume, 0.0);
        co_await std::move(setting);
    }
    {
        auto setting = write(st.vwap, 0.0);
        co_await std::move(setting);
    }
    {
        auto setting = write(st.vwap_notional, 0.0);
        co_await std::move(setting);
    }
    {
        auto setting = write(st.vwap_volume, 0.0);
        co_await std::move(setting);
    }
}

// Restores the streams of a session fed by the broker once a broker is connected again. Without
// such a session, or without a broker, it does nothing and announces nothing.
asio::awaitable<void> broker_feed_back(AppHandle& app, CombinedState& state) {
    auto reading = read(state.broker_feed);
    std::optional<BrokerFeed> feed = co_await std::move(reading);
    if (!feed) co_return;
    auto finding = connected_broker(state);
    auto broker = co_await std::move(finding);
    if (!broker) co_return;
    // Copied out because the feed is moved into the pool call below, while the event afterwards
    // still needs the symbol.
    const std::string symbol = feed->symbol;
    auto work = on_pool_ignored(app, subscribe_at(std::move(broker), std::move(*feed)));
    co_await std::move(work);
    app.emit("l2-feed-status", payload_text(L2FeedStatusPayload{symbol, true}.to_json()));
}

// Asks for quotes alone and does not set broker_feed, so the session's source stays what it was.
// Without a connected broker it ends silently.
asio::awaitable<void> subscribe_broker_quotes(AppHandle& app, CombinedState& state, std::string symbol) {
    auto finding = connected_broker(state);
    auto broker = co_await std::move(finding);
    if (!broker) co_return;
    auto subscribe = [broker, symbol = std::move(symbol)] {
        const std::vector<std::string> add{symbol};
        (void)broker->subscribe_quotes(add);
    };
    auto work = on_pool_ignored(app, std::move(subscribe));
    co_await std::move(work);
}

asio::awaitable<Status> connect_l1(AppHandle& app, CombinedState& state, std::string symbol) {
    auto sym = normalize_symbol(symbol);
    // Refused before any shared field is touched, so the running session goes on.
    if (!sym) co_return std::unexpected(std::string(kSymbolEmpty));
    auto connect = connect_l1_inner(app, state, std::move(*sym));
    co_return co_await std::move(connect);
}

asio::awaitable<Status> connect_l2(AppHandle& app, CombinedState& state, std::string symbol, std::uint64_t depth) {
    auto sym = normalize_symbol(symbol);
    if (!sym) co_return std::unexpected(std::string(kSymbolEmpty));
    {
        // Stored before the connect, because a tunnel session takes its row count from this field.
        // A depth of 3 becomes 10, and 25 stays 25.
        auto setting = write(state.l2_depth, std::max<std::uint64_t>(depth, 10));
        co_await std::move(setting);
    }
    auto connect = connect_l2_inner(app, state, std::move(*sym));
    co_return co_await std::move(connect);
}

asio::awaitable<void> disconnect_l2(AppHandle& app, CombinedState& state) {
    auto teardown = disconnect_l2_inner(app, state);
    co_await std::move(teardown);
    L2ConnectionStatusPayload p;
    // The teardown leaves active_symbol set, so the status names the session just ended; before
    // the first connect it carries no symbol.
    auto reading = read(state.active_symbol);
    p.symbol = co_await std::move(reading);
    emit_status(app, p);
}

}  // namespace app::l2_cmds
