/*
 * Turns two sides of an order book and an optional reference price into rolling figures: the
 * bid/ask size ratio with its z-score, imbalance sums over three windows, and counts of up and
 * down ticks. Each update adds to histories kept in the tracker, so results depend on call order
 * and one tracker should follow one instrument. The snapshot is then written out as JSON.
 */
#include "depthscope/metrics.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace depthscope {
namespace {

// Sizes come from the wire: a sum past the 64-bit range stops at its limit instead of wrapping.
std::int64_t side_total(std::span<const AggregatedLevel> levels) noexcept {
    std::int64_t total = 0;
    for (const auto& lv : levels) {
        // Overflow needs both operands to share a sign, so the sign of the level's size tells
        // which limit was passed.
        if (__builtin_add_overflow(total, lv.total_size, &total))
            total = lv.total_size > 0 ? std::numeric_limits<std::int64_t>::max()
                                      : std::numeric_limits<std::int64_t>::min();
    }
    return total;
}

}  // namespace

MetricsSnapshot MetricsTracker::update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                                       std::optional<double> reference) noexcept {
    const std::int64_t b_total = side_total(bids);
    const std::int64_t a_total = side_total(asks);
    const auto b = static_cast<double>(b_total);
    const auto a = static_cast<double>(a_total);

    // Without ask size the ratio is the neutral 1.0, however large the bid side is.
    const double ratio = a_total > 0 ? b / a : 1.0;
    ratio_history.push_back(ratio);
    if (ratio_history.size() > 20) ratio_history.pop_front();

    std::optional<double> z;
    const std::size_t n = ratio_history.size();
    // Ratios 1, 1, 1, 1, 2 have mean 1.2 and population deviation 0.4, so the newest scores 2.0. A
    // flat history scores 0 instead of dividing by nearly nothing.
    if (n >= 5) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += ratio_history[k];
        const double mean = sum / static_cast<double>(n);
        double sq = 0.0;
        for (std::size_t k = 0; k < n; ++k) sq += (ratio_history[k] - mean) * (ratio_history[k] - mean);
        const double sd = std::sqrt(sq / static_cast<double>(n));
        z = sd > 1e-9 ? (ratio - mean) / sd : 0.0;
    }

    // Totals of 300 and 100 give 0.5. An empty book adds no sample, leaving the sums as they were.
    if (b + a > 0.0) {
        const double imbalance = (b - a) / (b + a);
        push_window(imbalance_5, sum_5, 5, imbalance);
        push_window(imbalance_20, sum_20, 20, imbalance);
        push_window(imbalance_100, sum_100, 100, imbalance);
    }

    if (reference) {
        const double p = *reference;
        if (last_price) {
            // Moves within the band leave no tick but still carry the reference along.
            if (p > *last_price + 0.00001) {
                tick_history.push_back(1);
            } else if (p < *last_price - 0.00001) {
                tick_history.push_back(-1);
            }
            if (tick_history.size() > 20) tick_history.pop_front();
        }
        last_price = p;
    }

    MetricsSnapshot out;
    out.pressure = ratio;
    out.pressure_z = z;
    out.cum100 = sum_100;
    out.cum20 = sum_20;
    out.cum5 = sum_5;
    for (std::size_t k = 0; k < tick_history.size(); ++k) {
        if (tick_history[k] > 0) ++out.upticks;
        if (tick_history[k] < 0) ++out.downticks;
    }
    return out;
}

void to_json(nlohmann::ordered_json& j, const MetricsSnapshot& m) {
    j = nlohmann::ordered_json::object();
    j["pressure"] = m.pressure;
    // The key stays present as null until five ratios exist.
    j["pressure_z"] = m.pressure_z ? nlohmann::ordered_json(*m.pressure_z) : nlohmann::ordered_json(nullptr);
    j["cum100"] = m.cum100;
    j["cum20"] = m.cum20;
    j["cum5"] = m.cum5;
    j["upticks"] = m.upticks;
    j["downticks"] = m.downticks;
}

}  // namespace depthscope
