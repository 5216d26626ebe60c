#pragma once
// Process-wide stream settings of the DXtrade connector, the saved session and the reader's statistics.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/dxtrade/auth.hpp"

namespace core::dxtrade::ws {

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// 0 and kNever both switch an interval off.
extern std::atomic<std::uint64_t> KEEPALIVE_SECS;
extern std::atomic<std::uint64_t> HTTP_REFRESH_SECS;
extern std::atomic<std::uint64_t> PERIODIC_LOG_SECS;
extern std::atomic<bool> WIRE_LOG_ENABLED;
extern std::atomic<bool> REUSE_HTTP_SESSION;
extern std::atomic<bool> REUSE_TRACKING_ID;

inline bool interval_active(std::uint64_t secs) { return secs != 0 && secs != kNever; }

struct PersistedSession {
    std::string tracking_id;
    std::string csrf_token;
    auth::CookieJar cookies;
};

struct PersistedSlot {
    std::mutex mutex;
    std::optional<PersistedSession> session;
};
extern PersistedSlot PERSISTED_SESSION;

void set_keepalive_secs(std::uint64_t secs);
void set_http_refresh_secs(std::uint64_t secs);
void set_periodic_log_secs(std::uint64_t secs);
void set_wire_log(bool on);
void set_reuse_tracking_id(bool on);
void set_reuse_http_session(bool on);
void clear_persisted_session();

struct SessionStats {
    using Clock = std::chrono::steady_clock;

    std::array<std::uint64_t, 6> gaps{};  // <1s, 1-5, 5-15, 15-30, 30-60, >=60s
    std::map<std::string, std::uint64_t> type_counts;
    std::uint64_t msgs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pings = 0;
    std::uint64_t x_sent = 0;
    std::uint64_t x_fail = 0;
    Clock::time_point started_at = Clock::now();
    std::optional<Clock::time_point> last_recv_at;
    std::optional<Clock::time_point> last_send_at;
    std::optional<Clock::time_point> last_x_at;
    std::size_t unknown_types = 0;  // unknown type names with counts of their own

    static constexpr std::size_t kMaxUnknownTypes = 32;
    static constexpr std::size_t kMaxTypeNameBytes = 64;
    static constexpr std::string_view kOtherTypes = "(other)";

    void record_recv(std::optional<std::string_view> type_name, std::uint64_t byte_count) {
        record_recv(type_name, byte_count, Clock::now());
    }
    void record_recv(std::optional<std::string_view> type_name, std::uint64_t byte_count, Clock::time_point now);
    // A receive of a message type the connector does not know. The server can invent such names
    // without end: the first kMaxUnknownTypes of them (none longer than kMaxTypeNameBytes) keep
    // counts of their own, every other one counts under kOtherTypes.
    void record_unknown_recv(std::string_view msg_type, std::uint64_t byte_count) {
        record_unknown_recv(msg_type, byte_count, Clock::now());
    }
    void record_unknown_recv(std::string_view msg_type, std::uint64_t byte_count, Clock::time_point now);
    std::uint64_t session_age_secs() const { return session_age_secs(Clock::now()); }
    std::uint64_t session_age_secs(Clock::time_point now) const;
    void dump(std::string_view label) const { dump(label, Clock::now()); }
    void dump(std::string_view label, Clock::time_point now) const;
    std::string dump_line(std::string_view label, Clock::time_point now) const;
};

}  // namespace core::dxtrade::ws
