// The New York day behind a refresh's order-history window and the wall-clock text of a print.
#include "app/trading_cmds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using app::trading_cmds::new_york_time_text;
using app::trading_cmds::refresh_window;

// The date goes through the calendar types as UTC, so neither the host's time zone nor its zone
// database affects the expected values. The time of day is at most 86,399 seconds as an int and is
// widened by 1000LL before it is scaled.
std::int64_t utc_ms(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
    using namespace std::chrono;
    const sys_days date = year_month_day(year(y), month(m), day(d));
    return duration_cast<milliseconds>(date.time_since_epoch()).count() +
           ((hh * 60 + mm) * 60 + ss) * 1000LL + ms;
}

std::chrono::system_clock::time_point at(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(RefreshWindow, StartsAtNewYorkMidnightInEverySeason) {
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t from;
    };
    // On the two change days the offset at midnight differs from the one in the afternoon. At
    // 18:00 UTC on 8 March New York is already at UTC-4, but its midnight was at UTC-5, hence
    // 05:00 UTC. On 1 November it is the reverse, hence 04:00.
    const Case cases[] = {
        {"winter 10:00 New York", utc_ms(2026, 1, 15, 15, 0, 0), utc_ms(2026, 1, 15, 5, 0, 0)},
        {"summer 21:00 New York, UTC already on the next day", utc_ms(2026, 7, 16, 1, 0, 0),
         utc_ms(2026, 7, 15, 4, 0, 0)},
        {"last millisecond of a winter New York day", utc_ms(2026, 1, 16, 4, 59, 59, 999), utc_ms(2026, 1, 15, 5, 0, 0)},
        {"New York midnight itself", utc_ms(2026, 1, 16, 5, 0, 0), utc_ms(2026, 1, 16, 5, 0, 0)},
        {"day the clocks go forward, afternoon", utc_ms(2026, 3, 8, 18, 0, 0), utc_ms(2026, 3, 8, 5, 0, 0)},
        {"day the clocks go back, afternoon", utc_ms(2026, 11, 1, 18, 0, 0), utc_ms(2026, 11, 1, 4, 0, 0)},
    };
    for (const Case& c : cases) {
        const auto [from, to] = refresh_window(at(c.now));
        EXPECT_EQ(from, c.from) << c.what;
        EXPECT_EQ(to, c.now) << c.what;
    }
}

TEST(NewYorkTimeText, WallClockWithMillisecondsOrEmpty) {
    struct Case {
        std::int64_t ms;
        std::string text;
    };
    // Zero is midnight UTC, which is 19:00 of the evening before in New York. One millisecond
    // earlier must round down to 18:59:59 with .999, not toward zero. The two extremes give empty
    // text.
    const Case cases[] = {
        {utc_ms(2023, 11, 14, 22, 13, 20, 123), "17:13:20.123"},  // standard time
        {utc_ms(2024, 7, 3, 9, 46, 40, 999), "05:46:40.999"},     // daylight time
        {0, "19:00:00.000"},
        {-1, "18:59:59.999"},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(new_york_time_text(c.ms), c.text) << c.ms;
}

}  // namespace
