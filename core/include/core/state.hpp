#pragma once
// The trading snapshot of one broker session.
#include "core/broker_event.hpp"
#include "core/types.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct AppState {
    std::optional<types::Account> current_account;
    std::vector<types::Account> accounts;
    std::optional<types::AccountMetrics> metrics;
    std::vector<types::Position> positions;
    std::vector<types::Order> orders;
    std::vector<types::Instrument> instruments;
    std::map<std::string, types::PriceQuote> prices;  // by symbol
    bool connected = false;
    std::string status = "Disconnected";
    std::vector<std::string> short_locate_destinations;  // not written
    std::vector<types::ShortLocateRequest> short_locate_requests;
    // Internal, not written:
    std::map<std::string, types::AccountMetrics> metrics_by_account;
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    std::map<std::string, std::vector<types::Position>> buffered_positions;  // while no account is current
    std::map<std::string, std::vector<types::Order>> buffered_orders;

    bool operator==(const AppState&) const = default;
};

}  // namespace core
