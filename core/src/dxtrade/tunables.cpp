/*
 * Holds the process-wide settings of the stream as atomics, with setters that store a value and
 * log it, and implements the statistics of one stream session. The reader loads the three
 * intervals on each pass, so their setters act on a running stream. SessionStats is fed by
 * record_recv and record_unknown_recv, while dump_line formats the counters and dump writes them.
 * Its methods take no lock, so an instance belongs to one thread.
 */
#include "core/dxtrade/tunables.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/debug.hpp"

namespace core::dxtrade::ws {

std::atomic<std::uint64_t> KEEPALIVE_SECS{kNever};
std::atomic<std::uint64_t> HTTP_REFRESH_SECS{kNever};
std::atomic<std::uint64_t> PERIODIC_LOG_SECS{30};
std::atomic<bool> WIRE_LOG_ENABLED{true};
std::atomic<bool> REUSE_HTTP_SESSION{false};
std::atomic<bool> REUSE_TRACKING_ID{false};
PersistedSlot PERSISTED_SESSION;

namespace {

// Relaxed order is enough because the setting stands alone: no other data is published through it.
void set_secs(std::atomic<std::uint64_t>& slot, std::string_view name, std::uint64_t secs) {
    slot.store(secs, std::memory_order_relaxed);
    debug::write_line(fmt::format("[ws/diag] tunable updated: {}={}", name, secs));
}

void set_flag(std::atomic<bool>& slot, std::string_view name, bool on) {
    slot.store(on, std::memory_order_relaxed);
    debug::write_line(fmt::format("[ws/diag] tunable updated: {}={}", name, on));
}

// -1 stands for an event that has not happened yet, which keeps it apart from an age of 0 s.
long long age_or_minus_one(const std::optional<SessionStats::Clock::time_point>& at,
                           SessionStats::Clock::time_point now) {
    if (!at) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
}

}  // namespace

void set_keepalive_secs(std::uint64_t secs) { set_secs(KEEPALIVE_SECS, "keepalive_secs", secs); }
void set_http_refresh_secs(std::uint64_t secs) { set_secs(HTTP_REFRESH_SECS, "http_refresh_secs", secs); }
void set_periodic_log_secs(std::uint64_t secs) { set_secs(PERIODIC_LOG_SECS, "periodic_log_secs", secs); }

void set_wire_log(bool on) {
    WIRE_LOG_ENABLED.store(on, std::memory_order_relaxed);
    debug::write_line(fmt::format("[wire/cfg] wire_log_enabled={}", on));
}

void set_reuse_tracking_id(bool on) { set_flag(REUSE_TRACKING_ID, "reuse_tracking_id", on); }

// Switching reuse off also drops the stored session, so switching it on again later cannot bring
// back the old one.
void set_reuse_http_session(bool on) {
    set_flag(REUSE_HTTP_SESSION, "reuse_http_session", on);
    if (!on) clear_persisted_session();
}

void clear_persisted_session() {
    std::lock_guard lock(PERSISTED_SESSION.mutex);
    PERSISTED_SESSION.session.reset();
    debug::write_line("[ws/diag] persisted session cleared");
}

// The first message has no predecessor, so the gap counts add up to one less than msgs. Messages
// from the same frame are recorded one by one and add very short gaps.
void SessionStats::record_recv(std::optional<std::string_view> type_name, std::uint64_t byte_count,
                               Clock::time_point now) {
    if (last_recv_at) {
        const double gap = std::chrono::duration<double>(now - *last_recv_at).count();
        static constexpr double bounds[] = {1, 5, 15, 30, 60};
        // Index 5 takes whatever no bound catches, that is 60 s and more. Bounds are exclusive: a
        // gap of 4.9 s goes to bucket 1, one of exactly 5 s to bucket 2.
        std::size_t bucket = 5;
        for (std::size_t i = 0; i < 5; ++i) {
            if (gap < bounds[i]) {
                bucket = i;
                break;
            }
        }
        ++gaps[bucket];
    }
    last_recv_at = now;
    ++msgs;
    bytes += byte_count;
    if (type_name) ++type_counts[std::string(*type_name)];
}

// Unknown type names come from the platform, so the number of distinct ones kept is capped;
// otherwise type_counts could grow without limit over a long session.
void SessionStats::record_unknown_recv(std::string_view msg_type, std::uint64_t byte_count, Clock::time_point now) {
    std::string_view name = msg_type;
    // A name that already has a counter keeps it even after the cap is reached. Only a new name
    // uses up a place, and one that is too long or comes too late is counted under kOtherTypes.
    if (!type_counts.contains(std::string(msg_type))) {
        if (unknown_types < kMaxUnknownTypes && msg_type.size() <= kMaxTypeNameBytes) ++unknown_types;
        else name = kOtherTypes;
    }
    record_recv(name, byte_count, now);
}

std::uint64_t SessionStats::session_age_secs(Clock::time_point now) const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count());
}

std::string SessionStats::dump_line(std::string_view label, Clock::time_point now) const {
    std::vector<std::pair<std::string, std::uint64_t>> top(type_counts.begin(), type_counts.end());
    // Highest counts first; the stable sort leaves equal counts in the map's own order. Types
    // beyond the first eight are left out of the line but remain in msgs and bytes.
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > 8) top.resize(8);
    std::string types;
    for (const auto& [name, count] : top) {
        if (!types.empty()) types += ',';
        types += fmt::format("{}={}", name, count);
    }
    return fmt::format(
        "[ws/diag] {} session_age={}s last_recv_age={}s last_send_age={}s last_X_age={}s msgs={} bytes={} "
        "pings={} X_sent={} X_fail={} gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[{}, {}, {}, {}, {}, {}] "
        "top_types=[{}]",
        label, session_age_secs(now), age_or_minus_one(last_recv_at, now), age_or_minus_one(last_send_at, now),
        age_or_minus_one(last_x_at, now), msgs, bytes, pings, x_sent, x_fail, gaps[0], gaps[1], gaps[2], gaps[3],
        gaps[4], gaps[5], types);
}

void SessionStats::dump(std::string_view label, Clock::time_point now) const {
    debug::write_line(dump_line(label, now));
}

}  // namespace core::dxtrade::ws
