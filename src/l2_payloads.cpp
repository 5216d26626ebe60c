/*
 * Turns market-data payloads into ordered JSON and then into the text sent out as events. Each
 * to_json writes its keys in a fixed order, and the payloads' own doubles pass through number, so
 * a missing or non-finite one is sent as null. A background task fills a payload, calls to_json
 * and hands the tree to payload_text as the last step. Nothing here takes a lock or keeps state.
 */
#include "app/l2_payloads.hpp"

#include "app/state.hpp"

#include <cmath>

namespace app {

namespace {

using OJson = nlohmann::ordered_json;

// NaN and both infinities become null, as JSON has no number for them; zero is finite and stays a
// number.
OJson number(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }
OJson number(const std::optional<double>& v) { return v ? number(*v) : OJson(nullptr); }
OJson text_or_null(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

OJson levels_json(const std::vector<depthscope::AggregatedLevel>& levels) {
    OJson out = OJson::array();
    for (const auto& l : levels) {
        OJson j;
        to_json(j, l);
        // Written over what to_json put there so that a non-finite price becomes null; a key
        // already in an ordered object keeps its place.
        j["price"] = number(l.price);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

// Leaves total_volume and vwap alone: send_snapshot fills those from their own locked values after
// this call.
void DepthUpdatePayload::set_metrics(const depthscope::MetricsSnapshot& m) {
    pressure = m.pressure;
    pressure_z = m.pressure_z;
    cum100 = m.cum100;
    cum20 = m.cum20;
    cum5 = m.cum5;
    upticks = m.upticks;
    downticks = m.downticks;
}

OJson DepthUpdatePayload::to_json() const {
    return OJson{{"bids", levels_json(bids)},
                 {"asks", levels_json(asks)},
                 {"spread", number(spread)},
                 {"best_bid", number(best_bid)},
                 {"best_ask", number(best_ask)},
                 {"update_count", update_count},
                 {"pressure", number(pressure)},
                 {"pressure_z", number(pressure_z)},
                 {"cum100", number(cum100)},
                 {"cum20", number(cum20)},
                 {"cum5", number(cum5)},
                 {"upticks", upticks},
                 {"downticks", downticks},
                 {"total_volume", number(total_volume)},
                 {"vwap", number(vwap)}};
}

OJson TradeUpdatePayload::to_json() const {
    return OJson{{"time", time}, {"price", number(price)}, {"size", number(size)}, {"exchange", exchange}};
}

OJson L2ConnectionStatusPayload::to_json() const {
    OJson j{{"connected", connected}, {"symbol", text_or_null(symbol)}, {"protocol", text_or_null(protocol)}};
    // An absent level leaves the key out, whereas an absent symbol or protocol is still sent as
    // null.
    if (level) j["level"] = *level;
    return j;
}

OJson L2FeedStatusPayload::to_json() const { return OJson{{"symbol", symbol}, {"live", live}}; }

OJson LuldConnectionStatusPayload::to_json() const { return OJson{{"connected", connected}}; }

OJson LuldUpdatePayload::to_json() const {
    return OJson{{"symbol", symbol},
                 {"limit_up", number(limit_up)},
                 {"limit_down", number(limit_down)},
                 {"indicator", text_or_null(indicator)}};
}

OJson company_info_json(const CompanyInfoData& info) {
    return OJson{{"long_name", info.long_name}, {"industry", info.industry}, {"category", info.category}};
}

OJson trades_batch_json(const std::vector<TradeUpdatePayload>& batch) {
    OJson out = OJson::array();
    for (const auto& t : batch) out.push_back(t.to_json());
    return out;
}

OJson depth_status_json(std::string_view text) { return OJson(std::string(text)); }

OJson depth_toggle_json(std::string_view level) { return OJson{{"level", std::string(level)}}; }

OJson l2_unavailable_json(std::string_view symbol) {
    return OJson{{"connected", false}, {"symbol", std::string(symbol)}, {"protocol", nullptr}, {"level", nullptr}};
}

// Indent -1 gives one compact line, and false leaves non-ASCII text as UTF-8. With replace,
// invalid bytes become U+FFFD where the default handler would throw.
std::string payload_text(const OJson& payload) {
    return payload.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace app
