/*
 * Answers diagnostic commands and reads or changes the DXtrade connector's settings, which live in
 * process-wide atomics. A change picks its setter from a table by enum value, applies it, logs it,
 * then copies the six atomics into the configuration and saves that. A failed save is only logged,
 * so the caller still gets its value as the answer.
 */
#include "app/diag_cmds.hpp"

#include "app/state.hpp"
#include "core/dxtrade/tunables.hpp"
#include "logtext/logtext.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

namespace app::diag_cmds {

namespace {

namespace asio = boost::asio;
namespace ws = core::dxtrade::ws;
using OJson = nlohmann::ordered_json;

// The configuration file holds signed 64-bit integers. Any larger interval is more than 292 billion
// years, as good as never, and is kept as 0 (never) so the file stays writable.
std::uint64_t file_secs(std::uint64_t secs) {
    // 2^63 - 1 is kept as it is; 2^63 and above become 0.
    return secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : secs;
}

asio::awaitable<void> persist_dx_debug_settings(CombinedState& st) {
    // The atomics are read under the config lock, so of two overlapping changes the one that saves
    // last writes both.
    auto cfg = co_await st.config.lock();
    DebugConfig& d = cfg->debug;
    d.dx_keepalive_secs = file_secs(ws::KEEPALIVE_SECS.load(std::memory_order_relaxed));
    d.dx_http_refresh_secs = file_secs(ws::HTTP_REFRESH_SECS.load(std::memory_order_relaxed));
    d.dx_periodic_log_secs = file_secs(ws::PERIODIC_LOG_SECS.load(std::memory_order_relaxed));
    d.dx_wire_log_enabled = ws::WIRE_LOG_ENABLED.load(std::memory_order_relaxed);
    d.dx_reuse_http_session = ws::REUSE_HTTP_SESSION.load(std::memory_order_relaxed);
    d.dx_reuse_tracking_id = ws::REUSE_TRACKING_ID.load(std::memory_order_relaxed);
    if (auto saved = cfg->save(); !saved) spdlog::warn("[diag/tunables] config save failed: {}", saved.error());
}

template <class V>
struct Tunable {
    void (*set)(V);
    std::string_view key;
};

// The connector's setter, the record, then all six values into the file; answers the value.
template <class V>
asio::awaitable<Answer> set_tunable(CombinedState& st, Tunable<V> slot, V value) {
    slot.set(value);
    spdlog::info("[diag/tunables] set {}={}", slot.key, value);
    co_await persist_dx_debug_settings(st);
    // Answers the value as asked for, even where the file gets 0 for an interval too large for it.
    co_return OJson(value);
}

}  // namespace

std::string js_line(std::string_view msg) {
    std::string out = "[JS] ";
    out += logtext::escape(msg);
    // Added after escaping, so the line end itself reaches the stream unescaped.
    out += '\n';
    return out;
}

void diag_log(std::string_view msg) {
    const std::string line = js_line(msg);
    // One write for the whole line, so stdio's stream lock keeps lines from different threads from
    // mixing.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Answer diag_get_window_label(const std::string& window) {
    spdlog::info("[diag/window] get_window_label -> {}", window);
    return OJson(window);
}

Answer diag_ping_locator(const std::string& window, std::uint64_t tick) {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const std::uint64_t ms =
        since.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
    spdlog::info("[diag/ping] from={} tick={} backend_ms={}", window, tick, ms);
    return OJson(ms);
}

Answer dxtrade_get_tunables() {
    // Each value is loaded once so that the log line and the answer agree. The six loads are
    // separate, so a change made meanwhile may show in part.
    const std::uint64_t keepalive = ws::KEEPALIVE_SECS.load(std::memory_order_relaxed);
    const std::uint64_t refresh = ws::HTTP_REFRESH_SECS.load(std::memory_order_relaxed);
    const std::uint64_t periodic = ws::PERIODIC_LOG_SECS.load(std::memory_order_relaxed);
    const bool wire = ws::WIRE_LOG_ENABLED.load(std::memory_order_relaxed);
    const bool reuse_http = ws::REUSE_HTTP_SESSION.load(std::memory_order_relaxed);
    const bool reuse_tracking = ws::REUSE_TRACKING_ID.load(std::memory_order_relaxed);
    spdlog::info(
        "[diag/tunables] get keepalive={} http_refresh={} periodic_log={} wire_log={} reuse_http={} reuse_tracking={}",
        keepalive, refresh, periodic, wire, reuse_http, reuse_tracking);
    return OJson{{"keepalive_secs", keepalive},         {"http_refresh_secs", refresh},
                 {"periodic_log_secs", periodic},       {"wire_log_enabled", wire},
                 {"reuse_http_session", reuse_http},    {"reuse_tracking_id", reuse_tracking}};
}

asio::awaitable<Answer> set_interval(CombinedState& st, Interval which, std::uint64_t secs) {
    static constexpr Tunable<std::uint64_t> kSlots[] = {{&ws::set_keepalive_secs, "keepalive_secs"},
                                                        {&ws::set_http_refresh_secs, "http_refresh_secs"},
                                                        {&ws::set_periodic_log_secs, "periodic_log_secs"}};
    // The enum value is the row number, unchecked: the rows must stay in the order of Interval's
    // enumerators.
    return set_tunable(st, kSlots[static_cast<std::size_t>(which)], secs);
}

asio::awaitable<Answer> set_switch(CombinedState& st, Switch which, bool enabled) {
    static constexpr Tunable<bool> kSlots[] = {{&ws::set_wire_log, "wire_log_enabled"},
                                               {&ws::set_reuse_http_session, "reuse_http_session"},
                                               {&ws::set_reuse_tracking_id, "reuse_tracking_id"}};
    // Same rule as for the intervals: reordering Switch without these rows would call the wrong
    // setter.
    return set_tunable(st, kSlots[static_cast<std::size_t>(which)], enabled);
}

}  // namespace app::diag_cmds
