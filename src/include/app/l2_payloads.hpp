#pragma once
// The payloads of the market-data events, whichever source fed them. Keys are written in field
// order and a number that is not finite as null.
#include "depthscope/book.hpp"
#include "depthscope/metrics.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct CompanyInfoData;

// "depth-update".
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

    // The seven order-flow figures, one to one.
    void set_metrics(const depthscope::MetricsSnapshot& m);
    nlohmann::ordered_json to_json() const;
};

// "trade-update", and one element of "trades-batch".
struct TradeUpdatePayload {
    std::string time;
    double price = 0;
    double size = 0;
    std::string exchange;

    nlohmann::ordered_json to_json() const;
};

// "l2-connection-status"; without a level the key is left out.
struct L2ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::optional<std::string> protocol;
    std::optional<std::string> level;

    nlohmann::ordered_json to_json() const;
};

// "l2-feed-status": whether the session's source feeds it at the moment. A session starts as fed
// when it is announced; this tells of each loss and each return after that.
struct L2FeedStatusPayload {
    std::string symbol;
    bool live = false;

    nlohmann::ordered_json to_json() const;
};

// "luld-connection-status".
struct LuldConnectionStatusPayload {
    bool connected = false;

    nlohmann::ordered_json to_json() const;
};

// "luld-update"; the sources carry no indicator, so it is null.
struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0;
    double limit_down = 0;
    std::optional<std::string> indicator;

    nlohmann::ordered_json to_json() const;
};

// "company-info".
nlohmann::ordered_json company_info_json(const CompanyInfoData& info);
// "trades-batch": the trades oldest first.
nlohmann::ordered_json trades_batch_json(const std::vector<TradeUpdatePayload>& batch);
// "depth-status": the text as one JSON string.
nlohmann::ordered_json depth_status_json(std::string_view text);
// "depth-toggle": {"level": level}.
nlohmann::ordered_json depth_toggle_json(std::string_view level);
// "l2-connection-status" of a symbol whose market data could not be opened: level present, null.
nlohmann::ordered_json l2_unavailable_json(std::string_view symbol);

// The JSON text of a payload; text that is not valid UTF-8 is replaced, never refused.
std::string payload_text(const nlohmann::ordered_json& payload);

}  // namespace app
