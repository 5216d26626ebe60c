#pragma once
// The payloads of "depth-update" and "trade-update", whichever source fed them.
#include "depthscope/book.hpp"
#include "depthscope/metrics.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

struct DepthUpdatePayload {
    std::vector<depthscope::AggregatedLevel> bids;
    std::vector<depthscope::AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 0;
    std::optional<double> pressure_z;
    double cum100 = 0;
    double cum20 = 0;
    double cum5 = 0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0;
    double vwap = 0;

    // Keys in field order; a number that is not finite is written as null.
    nlohmann::ordered_json to_json() const;
};

struct TradeUpdatePayload {
    std::string time;
    double price = 0;
    double size = 0;
    std::string exchange;

    nlohmann::ordered_json to_json() const;
};

}  // namespace app
