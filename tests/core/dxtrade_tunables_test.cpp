/*
 * Drives the process-wide stream settings and the per-connection statistics, then compares stored
 * values, counters and log text exactly. Setters write shared atomics and log each change;
 * switching session reuse off also drops the persisted session. The statistics take their
 * timestamps as arguments, so the tests advance time by arithmetic instead of sleeping.
 */
#include "core/dxtrade/tunables.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace {

namespace ws = core::dxtrade::ws;
using namespace std::chrono_literals;

TEST(StreamTunables, SettersStoreAndLogEvenWithDebugOff) {
    testlog::LogCapture log;
    ws::set_keepalive_secs(0);
    // kNever is the largest 64-bit value. Like 0 it makes an interval inactive, while 1 already
    // counts as active.
    ws::set_http_refresh_secs(ws::kNever);
    ws::set_periodic_log_secs(45);
    ws::set_wire_log(false);
    ws::set_reuse_tracking_id(true);
    EXPECT_EQ(ws::KEEPALIVE_SECS.load(), 0u);
    EXPECT_EQ(ws::HTTP_REFRESH_SECS.load(), 18446744073709551615u);
    EXPECT_EQ(ws::PERIODIC_LOG_SECS.load(), 45u);
    EXPECT_FALSE(ws::WIRE_LOG_ENABLED.load());
    EXPECT_TRUE(ws::REUSE_TRACKING_ID.load());
    EXPECT_FALSE(ws::interval_active(0));
    EXPECT_FALSE(ws::interval_active(ws::kNever));
    EXPECT_TRUE(ws::interval_active(1));

    {
        // The block releases the mutex before the setters run, so a setter that locks it cannot
        // deadlock here.
        std::lock_guard lock(ws::PERSISTED_SESSION.mutex);
        ws::PERSISTED_SESSION.session = ws::PersistedSession{"t1", "csrf", {}};
    }
    ws::set_reuse_http_session(true);
    EXPECT_TRUE(ws::PERSISTED_SESSION.session.has_value());
    // Only switching off clears the session; switching on left it in place. This one call logs two
    // lines, the new value and then the clearing.
    ws::set_reuse_http_session(false);
    EXPECT_FALSE(ws::PERSISTED_SESSION.session.has_value());
    ws::set_wire_log(true);

    const std::vector<std::string> expected = {
        "[ws/diag] tunable updated: keepalive_secs=0",
        "[ws/diag] tunable updated: http_refresh_secs=18446744073709551615",
        "[ws/diag] tunable updated: periodic_log_secs=45",
        "[wire/cfg] wire_log_enabled=false",
        "[ws/diag] tunable updated: reuse_tracking_id=true",
        "[ws/diag] tunable updated: reuse_http_session=true",
        "[ws/diag] tunable updated: reuse_http_session=false",
        "[ws/diag] persisted session cleared",
        "[wire/cfg] wire_log_enabled=true",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(SessionStats, GapBucketsAndCounts) {
    ws::SessionStats s;
    const auto t0 = s.started_at;
    s.record_recv("QUOTE", 10, t0);  // first receive: no gap
    // Each lower bound belongs to the higher bucket: 4999ms still falls in bucket 1, 5000ms in
    // bucket 2. The last bucket has no upper end.
    const std::vector<std::pair<std::chrono::milliseconds, std::size_t>> steps = {
        {500ms, 0}, {1000ms, 1}, {4999ms, 1}, {5000ms, 2}, {14999ms, 2}, {15s, 3}, {30s, 4}, {59999ms, 4},
        {60s, 5},   {75s, 5},
    };
    auto t = t0;
    std::array<std::uint64_t, 6> expected{};
    for (const auto& [gap, bucket] : steps) {
        t += gap;
        // Without a type name the message adds to msgs, bytes and gaps but not to type_counts, so
        // QUOTE stays the sole entry.
        s.record_recv(std::nullopt, 1, t);
        ++expected[bucket];
    }
    EXPECT_EQ(s.gaps, expected);
    // One first receive plus ten steps gives 11 messages; 10 bytes plus ten times 1 gives 20.
    EXPECT_EQ(s.msgs, 11u);
    EXPECT_EQ(s.bytes, 20u);
    EXPECT_EQ(s.type_counts, (std::map<std::string, std::uint64_t>{{"QUOTE", 1}}));
    EXPECT_EQ(s.last_recv_at, t);
}

TEST(SessionStats, UnknownTypesAreCountedWithinABound) {
    ws::SessionStats s;
    const auto t = s.started_at;
    const std::size_t cap = ws::SessionStats::kMaxUnknownTypes;
    // The first cap names get their own entries and the remaining 10 share one. The overlong name
    // below raises that shared count to 11.
    for (std::size_t i = 0; i < cap + 10; ++i) s.record_unknown_recv("NEW_TYPE_" + std::to_string(i), 1, t);
    // Names the server invents later, long or new, share one count; known kinds and unknown names
    // already counted keep their own.
    s.record_unknown_recv(std::string(ws::SessionStats::kMaxTypeNameBytes + 1, 'L'), 1, t);
    s.record_unknown_recv("NEW_TYPE_0", 1, t);
    s.record_recv("Orders", 1, t);
    // The entries are cap unknown names, the shared one and Orders, which is still added although
    // the unknown names are at their bound.
    EXPECT_EQ(s.type_counts.size(), cap + 2);
    EXPECT_EQ(s.type_counts.at(std::string(ws::SessionStats::kOtherTypes)), 11u);
    EXPECT_EQ(s.type_counts.at("NEW_TYPE_0"), 2u);
    EXPECT_EQ(s.type_counts.at("Orders"), 1u);
    EXPECT_FALSE(s.type_counts.contains("NEW_TYPE_" + std::to_string(cap)));
    EXPECT_EQ(s.msgs, cap + 13);

    // A name that is not too long still gets its own count while there is room.
    ws::SessionStats roomy;
    const std::string longest(ws::SessionStats::kMaxTypeNameBytes, 'L');
    roomy.record_unknown_recv(longest, 1, t);
    EXPECT_EQ(roomy.type_counts, (std::map<std::string, std::uint64_t>{{longest, 1}}));
}

TEST(SessionStats, DumpLine) {
    ws::SessionStats s;
    const auto t0 = s.started_at;
    // Ages are cut to whole seconds, so 2500ms prints as 2s, and -1s marks an event that has not
    // happened yet.
    EXPECT_EQ(s.dump_line("PERIODIC", t0 + 2500ms),
              "[ws/diag] PERIODIC session_age=2s last_recv_age=-1s last_send_age=-1s last_X_age=-1s msgs=0 bytes=0 "
              "pings=0 X_sent=0 X_fail=0 gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[0, 0, 0, 0, 0, 0] top_types=[]");

    // Twelve types: T0 seen once ... T11 seen twelve times; only the eight busiest are listed.
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k <= i; ++k) s.record_recv("T" + std::to_string(i), 2, t0 + 100ms);
    s.pings = 3;
    s.x_sent = 4;
    s.x_fail = 1;
    s.last_send_at = t0 + 1s;
    s.last_x_at = t0 + 2s;
    testlog::LogCapture log;
    s.dump("FINAL", t0 + 10s);
    // 1+2+...+12 makes 78 messages of 2 bytes. All share one timestamp, so the 77 gaps are zero,
    // and the last receive, 9.9s ago, prints as 9s.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[ws/diag] FINAL session_age=10s last_recv_age=9s last_send_age=9s last_X_age=8s "
                               "msgs=78 bytes=156 pings=3 X_sent=4 X_fail=1 "
                               "gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[77, 0, 0, 0, 0, 0] "
                               "top_types=[T11=12,T10=11,T9=10,T8=9,T7=8,T6=7,T5=6,T4=5]"});
}

}  // namespace
