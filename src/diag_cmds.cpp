#include "app/diag_cmds.hpp"

#include "app/state.hpp"
#include "core/dxtrade/tunables.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace app::diag_cmds {

namespace {

namespace asio = boost::asio;
namespace ws = core::dxtrade::ws;
using OJson = nlohmann::ordered_json;

// The configuration file holds signed 64-bit integers. Any larger interval is more than 292 billion
// years, as good as never, and is kept as 0 (never) so the file stays writable.
std::uint64_t file_secs(std::uint64_t secs) {
    return secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : secs;
}

asio::awaitable<void> persist_dx_debug_settings(CombinedState& st) {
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
    co_return OJson(value);
}

bool is_c1_lead(unsigned char c, unsigned char next) { return c == 0xC2 && next >= 0x80 && next <= 0x9F; }

// Characters that end a line in some viewers (U+2028, U+2029) or reorder what follows (the bidi
// marks, embeddings, overrides and isolates): a page line could forge or hide another with them.
bool breaks_or_reorders(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The code point of the well-formed two- or three-byte UTF-8 sequence at `i`, with its length.
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    if ((b(0) & 0xE0) == 0xC0 && cont(1)) return std::pair{char32_t((b(0) & 0x1F) << 6 | (b(1) & 0x3F)), std::size_t{2}};
    if ((b(0) & 0xF0) == 0xE0 && cont(1) && cont(2))
        return std::pair{char32_t((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), std::size_t{3}};
    return std::nullopt;
}

}  // namespace

std::string js_line(std::string_view msg) {
    std::string out = "[JS] ";
    out.reserve(out.size() + msg.size() + 1);
    for (std::size_t i = 0; i < msg.size(); ++i) {
        const auto c = static_cast<unsigned char>(msg[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (i + 1 < msg.size() && is_c1_lead(c, static_cast<unsigned char>(msg[i + 1]))) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(msg[++i]));
        } else if (auto cp = c >= 0xC0 ? utf8_at(msg, i) : std::nullopt; cp && breaks_or_reorders(cp->first)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp->first));
            i += cp->second - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\n';
    return out;
}

void diag_log(std::string_view msg) {
    const std::string line = js_line(msg);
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
    return set_tunable(st, kSlots[static_cast<std::size_t>(which)], secs);
}

asio::awaitable<Answer> set_switch(CombinedState& st, Switch which, bool enabled) {
    static constexpr Tunable<bool> kSlots[] = {{&ws::set_wire_log, "wire_log_enabled"},
                                               {&ws::set_reuse_http_session, "reuse_http_session"},
                                               {&ws::set_reuse_tracking_id, "reuse_tracking_id"}};
    return set_tunable(st, kSlots[static_cast<std::size_t>(which)], enabled);
}

}  // namespace app::diag_cmds
