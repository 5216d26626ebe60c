/*
 * Checks the figures that MetricsTracker::update returns against values worked out by hand or
 * recomputed the slow way. The tracker carries its histories, running sums and last price from one
 * update to the next, so the order of the calls within a test matters and each independent
 * scenario uses its own tracker or a reset. Besides the returned snapshot, the tests look at the
 * tracker's own containers to see that they stay within their bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>
#include <numeric>
#include <vector>

#include "depthscope/metrics.hpp"

namespace depthscope {
namespace {

// Builds one level per total, with a single exchange holding all of it. Prices only need to
// differ, 10.01, 10.02 and so on; the expected results come from the totals and from the price
// passed to update.
std::vector<AggregatedLevel> side(std::initializer_list<std::int64_t> totals) {
    std::vector<AggregatedLevel> out;
    double price = 10.0;
    for (auto t : totals) out.push_back(AggregatedLevel{price += 0.01, t, {{"X", t}}});
    return out;
}

TEST(Metrics, PressureAndImbalance) {
    MetricsTracker m;
    // Bids total 300 and asks 100: the ratio is 3 and the imbalance (300 - 100) / 400 = 0.5. With
    // one value so far, the three windows have the same sum.
    auto s = m.update(side({100, 200}), side({60, 40}), 10.0);
    EXPECT_EQ(s.pressure, 3.0);
    EXPECT_EQ(s.cum5, 0.5);
    EXPECT_EQ(s.cum20, 0.5);
    EXPECT_EQ(s.cum100, 0.5);

    // No asks: the ratio is 1.0 whatever the bids hold; the imbalance is still 1.
    s = m.update(side({500}), {}, 10.0);
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_EQ(s.cum5, 1.5);

    // Both sides empty: nothing appended, the sums repeat.
    s = m.update({}, {}, std::nullopt);
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_EQ(s.cum5, 1.5);
    EXPECT_EQ(s.cum20, 1.5);
    EXPECT_EQ(s.cum100, 1.5);
    EXPECT_EQ(m.imbalance_5.size(), 2u);
}

TEST(Metrics, ZScoreNeedsFiveRatiosAndUsesThePopulationDeviation) {
    MetricsTracker m;
    // Four ratios, 1 to 4, are too few, so the score must stay empty rather than be zero.
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(m.update(side({k * 100}), side({100}), 10.0).pressure_z, std::nullopt);
    auto s = m.update(side({500}), side({100}), 10.0);
    ASSERT_TRUE(s.pressure_z.has_value());
    // Ratios 1..5: mean 3, population deviation sqrt(2).
    EXPECT_DOUBLE_EQ(*s.pressure_z, 2.0 / std::sqrt(2.0));

    MetricsTracker flat;
    std::optional<double> z;
    // Five equal ratios have a deviation of 0; the score is then defined as 0 instead of dividing
    // by it.
    for (int k = 0; k < 5; ++k) z = flat.update(side({300}), side({100}), 10.0).pressure_z;
    EXPECT_EQ(z, std::optional<double>(0.0));
}

TEST(Metrics, RatioHistoryKeepsTheLastTwenty) {
    MetricsTracker m;
    // These five large ratios must have left the history after twenty more updates; a single
    // remaining 100 would shift the mean far from 2.
    for (int k = 0; k < 5; ++k) m.update(side({10000}), side({100}), std::nullopt);  // ratio 100
    MetricsSnapshot s;
    for (int k = 0; k < 20; ++k) s = m.update(side({k % 2 ? 300 : 100}), side({100}), std::nullopt);
    // Only the alternating 1, 3 remain: mean 2, deviation 1, last ratio 3.
    EXPECT_EQ(m.ratio_history.size(), 20u);
    ASSERT_TRUE(s.pressure_z.has_value());
    EXPECT_DOUBLE_EQ(*s.pressure_z, 1.0);
}

TEST(Metrics, ImbalanceWindowsAcrossTheirBounds) {
    MetricsTracker m;
    std::deque<double> seen;
    // Adds up the last n imbalances from the full record, as a plain reference for the tracker's
    // windows. The start index is 0 while fewer than n exist, since the unsigned subtraction would
    // wrap.
    auto last = [&](std::size_t n) {
        double sum = 0.0;
        for (std::size_t k = seen.size() > n ? seen.size() - n : 0; k < seen.size(); ++k) sum += seen[k];
        return sum;
    };
    for (int k = 0; k < 130; ++k) {
        // Gives 1 to 101 for bids and 1 to 89 for asks, so the divisor is never zero and the sign
        // varies: k = 1 yields 38 and 54, an imbalance of -16 / 92.
        const std::int64_t b = (k * 37) % 101 + 1;
        const std::int64_t a = (k * 53) % 89 + 1;
        seen.push_back((static_cast<double>(b) - static_cast<double>(a)) / static_cast<double>(b + a));
        auto s = m.update(side({b}), side({a}), std::nullopt);
        // Compared with a tolerance because sums formed in a different order of additions and
        // subtractions can differ in their last digits.
        ASSERT_NEAR(s.cum5, last(5), 1e-9) << k;
        ASSERT_NEAR(s.cum20, last(20), 1e-9) << k;
        ASSERT_NEAR(s.cum100, last(100), 1e-9) << k;
    }
    EXPECT_EQ(m.imbalance_5.size(), 5u);
    EXPECT_EQ(m.imbalance_20.size(), 20u);
    EXPECT_EQ(m.imbalance_100.size(), 100u);
}

TEST(Metrics, TickBandAndHistory) {
    MetricsTracker m;
    auto s = m.update({}, {}, 10.00);
    EXPECT_EQ(s.upticks + s.downticks, 0u);  // the first price only sets the reference
    // A rise of 0.000005 is too small for a tick, yet it still becomes the new reference price.
    s = m.update({}, {}, 10.000005);
    EXPECT_EQ(s.upticks, 0u);
    EXPECT_EQ(m.last_price, 10.000005);
    s = m.update({}, {}, 10.00002);  // 0.000015 above the moved reference
    EXPECT_EQ(s.upticks, 1u);
    s = m.update({}, {}, 10.0);
    EXPECT_EQ(s.downticks, 1u);
    // No reference price: nothing about ticks changes.
    s = m.update({}, {}, std::nullopt);
    EXPECT_EQ(s.upticks, 1u);
    EXPECT_EQ(s.downticks, 1u);
    EXPECT_EQ(m.last_price, 10.0);

    MetricsTracker up;
    // 26 prices give 25 rises, of which only the latest 20 are kept.
    for (int k = 0; k <= 25; ++k) s = up.update({}, {}, 10.0 + k * 0.01);
    EXPECT_EQ(s.upticks, 20u);
    EXPECT_EQ(s.downticks, 0u);
    // The first price falls from 10.25 to 9.0 and the next four by 0.01 each; these five falls
    // displace the five oldest rises.
    for (int k = 0; k < 5; ++k) s = up.update({}, {}, 9.0 - k * 0.01);
    EXPECT_EQ(s.upticks, 15u);
    EXPECT_EQ(s.downticks, 5u);
}

TEST(Metrics, ResetStartsOver) {
    MetricsTracker m;
    for (int k = 0; k < 30; ++k) m.update(side({300}), side({100}), 10.0 + k);
    m.reset();
    EXPECT_EQ(m.last_price, std::nullopt);
    EXPECT_TRUE(m.ratio_history.empty());
    EXPECT_TRUE(m.tick_history.empty());
    EXPECT_EQ(m.sum_100, 0.0);
    // The price before the reset was 39, so 11 would count as a downtick if the old reference had
    // survived.
    auto s = m.update(side({300}), side({100}), 11.0);
    EXPECT_EQ(s, (MetricsSnapshot{3.0, std::nullopt, 0.5, 0.5, 0.5, 0, 0}));
}

TEST(Metrics, SideTotalsSaturate) {
    MetricsTracker m;
    // The largest int64 plus 5 would overflow; the total stays at the maximum, and dividing by an
    // ask total of 1 shows it directly.
    auto s = m.update(side({std::numeric_limits<std::int64_t>::max(), 5}), side({1}), std::nullopt);
    EXPECT_EQ(s.pressure, static_cast<double>(std::numeric_limits<std::int64_t>::max()));
}

TEST(Metrics, PushWindowAndJsonForm) {
    RingQueue<double, 3> q;
    double sum = 0.0;
    // With a window of 2 the sum runs 1, 3, 6, 12: it drops each value that leaves, although the
    // queue itself has room for three.
    for (double v : {1.0, 2.0, 4.0, 8.0}) push_window(q, sum, 2, v);
    EXPECT_EQ(sum, 12.0);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], 4.0);

    // The comparison as text fixes the order of the keys as well as null for an empty score.
    nlohmann::ordered_json j = MetricsSnapshot{3.0, std::nullopt, 0.5, 0.25, 0.125, 2, 1};
    EXPECT_EQ(j.dump(),
              R"({"pressure":3.0,"pressure_z":null,"cum100":0.5,"cum20":0.25,"cum5":0.125,"upticks":2,"downticks":1})");
    j = MetricsSnapshot{1.0, 0.0, 0, 0, 0, 0, 0};
    // A score of 0.0 must stay a number, distinct from the null that means too few ratios.
    EXPECT_EQ(j["pressure_z"], 0.0);
}

}  // namespace
}  // namespace depthscope
