// What the direct TWS session makes of TWS's depth rows, trades and RT Volume reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "depthscope/config.hpp"
#include "depthscope/ibkr.hpp"

namespace depthscope::ibkr {
namespace {

// Declared as int64 limits, so the saturation rows below compare integers. As a double, 2^63 - 1
// rounds up to 2^63, which no longer fits the type.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// 2026-12-14 22:13:20 UTC.
constexpr long long kEvening = 1797286400;

// Holds the process in one time zone for a scope. TZ belongs to the whole process, so code on
// other threads sees the change too.
class LocalZone {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive the change. Without tzset the C library could go on using the zone it had already
    // read.
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again, not set to an empty string.
    ~LocalZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(IbkrConvert, SizesAreCutTowardZeroAndSaturated) {
    // The rows around 2^63 pin the upper edge: 9223372036854774784 still fits and passes
    // unchanged, while 2^63 saturates. Casting an out-of-range double or a NaN to an integer is
    // undefined behaviour, so the function has to sort these out before it casts.
    struct Case {
        double in;
        std::int64_t out;
    } cases[] = {
        {250.9, 250},
        {-0.5, 0},
        {-250.9, -250},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e19, kMax},
        {9223372036854775808.0, kMax},  // 2^63, one past the top
        {9223372036854774784.0, 9223372036854774784},  // the largest double below it
        {-1e19, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(size_from_f64(c.in), c.out) << c.in;
}

TEST(IbkrConvert, DepthRows) {
    // A row without a market maker gets an empty exchange, and its size 300.7 is cut to 300 just
    // as size_from_f64 does.
    tws::DepthRow plain{3, std::nullopt, 1, 0, 187.5, 300.7, false};
    EXPECT_EQ(depth_update(plain), (DepthUpdate{"", 187.5, 300, 3, DepthSide::Ask, DepthOperation::Update}));

    // The last two rows cover codes beyond the known ones: operation 7 becomes Update and side 5
    // becomes Ask, so a row with an odd code is still passed on.
    struct Case {
        int operation, side;
        DepthSide want_side;
        DepthOperation want_op;
    } cases[] = {
        {0, 1, DepthSide::Bid, DepthOperation::Insert},
        {2, 1, DepthSide::Bid, DepthOperation::Delete},
        {7, 0, DepthSide::Ask, DepthOperation::Update},
        {1, 5, DepthSide::Ask, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        tws::DepthRow row{0, std::string("ARCA"), c.operation, c.side, 10.0, 100, true};
        auto u = depth_update(row);
        EXPECT_EQ(u.exchange, "ARCA");
        EXPECT_EQ(u.side, c.want_side) << c.side;
        EXPECT_EQ(u.operation, c.want_op) << c.operation;
    }
}

TEST(IbkrConvert, TickByTickTimesAreUtcWhateverTheLocalZone) {
    // EST5 is five hours behind UTC, so a conversion that used local time would give 17:13:20 here
    // and fail.
    LocalZone zone("EST5");
    EXPECT_EQ(trade_update(tws::TickTrade{kEvening, 187.5, 100.9, 0, "NASDAQ", ""}),
              (TradeUpdate{"22:13:20", 187.5, 100, "NASDAQ"}));
    EXPECT_EQ(utc_time_of_day(5), "00:00:05");
    // One second before the epoch belongs to the previous day. A plain remainder would be -1, so
    // the result has to be wrapped into the range 0 to 86399.
    EXPECT_EQ(utc_time_of_day(-1), "23:59:59");
    EXPECT_EQ(utc_time_of_day(86399), "23:59:59");
}

TEST(IbkrConvert, RtVolumeReports) {
    // RT Volume times are turned into local time, so the zone is fixed to make the expected
    // strings hold on every machine.
    LocalZone zone("UTC");
    const std::string ms = std::to_string(kEvening * 1000 + 123);
    // Fields run price, size, time in milliseconds, total volume, VWAP and a flag. Five are
    // enough, four are not. The total volume is not taken over: the expected figure stays 0.0 even
    // for 1234567.
    struct Case {
        std::string text;
        std::optional<RtVolumeReport> want;
    } cases[] = {
        {"187.50;200;" + ms + ";1234567;187.42;true",
         RtVolumeReport{{0.0, 187.42}, {"22:13:20", 187.5, 200, ""}}},
        // A VWAP-only report has no price: nothing at all.
        {";0;" + ms + ";1234567;187.42;true", std::nullopt},
        // No time: the trade has none either.
        {"187.50;200;;1234567;187.42;true", RtVolumeReport{{0.0, 187.42}, {"", 187.5, 200, ""}}},
        {"187.50;200;12.5;1;187.42", RtVolumeReport{{0.0, 187.42}, {"", 187.5, 200, ""}}},
        {"187.50;200;" + ms + ";1234567", std::nullopt},  // four fields
        {"187.50;2x0;" + ms + ";1;187.42", std::nullopt},
        {"187.50;200;" + ms + ";1; 187.42", std::nullopt},
        {"1.5e2;+2.5E1;+0;1;.5", RtVolumeReport{{0.0, 0.5}, {"00:00:00", 150.0, 25, ""}}},
        {"5.;200;0;1;1", RtVolumeReport{{0.0, 1.0}, {"00:00:00", 5.0, 200, ""}}},
        {".;200;0;1;1", std::nullopt},
        {"1e;200;0;1;1", std::nullopt},
        {"--1;200;0;1;1", std::nullopt},
        {"0x10;200;0;1;1", std::nullopt},
        {"nan(1);200;0;1;1", std::nullopt},
        {"INF;1e30;0;1;-Infinity",
         RtVolumeReport{{0.0, -std::numeric_limits<double>::infinity()},
                        {"00:00:00", std::numeric_limits<double>::infinity(), kMax, ""}}},
        {"1e999;200;0;1;1e-999",
         RtVolumeReport{{0.0, 0.0}, {"00:00:00", std::numeric_limits<double>::infinity(), 200, ""}}},
        // The time must be a 64-bit integer, else it is empty; one out of the date range drops the tick.
        {"1;1;9223372036854775808;1;1", RtVolumeReport{{0.0, 1.0}, {"", 1.0, 1, ""}}},
        {"1;1;-1000;1;1", RtVolumeReport{{0.0, 1.0}, {"23:59:59", 1.0, 1, ""}}},
        {"1;1;9223372036854775807;1;1", std::nullopt},
        {"1;1;-9223372036854775808;1;1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rt_volume(c.text), c.want) << c.text;

    // NaN never equals itself, so this report cannot be a row of the table above and its two
    // values are checked with isnan.
    auto nan = parse_rt_volume("nan;1;0;1;NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->trade.price));
    EXPECT_TRUE(std::isnan(nan->figures.vwap));
}

TEST(IbkrConvert, RtVolumeTimesAreLocal) {
    // This is the opposite rule to tick-by-tick trades: the same instant, 22:13:20 UTC, must come
    // out five hours earlier.
    LocalZone zone("EST5");
    auto r = parse_rt_volume("187.50;200;" + std::to_string(kEvening * 1000) + ";1;187.42;true");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->trade.time, "17:13:20");
}

TEST(IbkrConvert, SettingsDefaults) {
    auto a = config::Args::defaults();
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.rows, 10);
    EXPECT_EQ(a.transport, "quic");
    EXPECT_EQ(a.host_or_default(), "127.0.0.1");
    EXPECT_EQ(a.tunnel_url, a.quic_url);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(a.quic_url.rfind("quic://", 0), 0u);
    EXPECT_NE(a.quic_url.find(":4433"), std::string::npos);
    EXPECT_EQ(a.ws_url.rfind("wss://", 0), 0u);
    EXPECT_NE(a.ws_url.find("/api/ws/l2"), std::string::npos);
    // A host that was set to an empty string counts as set; the loopback default replaces only a
    // host that was never given.
    a.ibkr_host = "";
    EXPECT_EQ(a.host_or_default(), "");
    // The session fixture shortens this delay and sets 2000 ms again in its TearDown, so the two
    // values must stay equal.
    EXPECT_EQ(resubscribe_delay(), std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace depthscope::ibkr
