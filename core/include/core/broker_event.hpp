#pragma once
// What a broker reports: one of fifteen kinds, moved from a connector's thread into the snapshot
// reducer and the application's streaming loop.
#include "core/types.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core {

namespace ev {

struct Accounts {
    std::optional<types::Account> current;
    std::vector<types::Account> available;
    bool operator==(const Accounts&) const = default;
};
struct AccountSwitched {
    std::string account_id;
    bool operator==(const AccountSwitched&) const = default;
};
struct AccountMetrics {
    std::string account_id;
    types::AccountMetrics metrics;
    bool operator==(const AccountMetrics&) const = default;
};
struct Orders {
    std::string account_id;
    std::vector<types::Order> orders;
    // Only the orders that changed, each taking the place of the shown order with its order id (a
    // new one goes last), so one change costs that order, not the whole list. Orders that changed
    // this way must carry order ids unique in the account's list.
    bool changes_only = false;
    bool operator==(const Orders&) const = default;
};
struct Positions {
    std::string account_id;
    std::vector<types::Position> positions;
    bool operator==(const Positions&) const = default;
};
struct Instruments {
    std::vector<types::Instrument> instruments;
    bool operator==(const Instruments&) const = default;
};
struct PriceUpdate {
    types::PriceQuote quote;
    bool operator==(const PriceUpdate&) const = default;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;  // destination codes
    bool operator==(const ShortLocateDestinations&) const = default;
};
struct ShortLocateUpdate {
    types::ShortLocateRequest request;
    bool operator==(const ShortLocateUpdate&) const = default;
};
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
};

// One exchange's share of a depth level.
struct ExchangeSize {
    std::string exchange;
    std::int64_t size = 0;
    bool operator==(const ExchangeSize&) const = default;
};
// A depth level: price, total size, and the per-exchange parts.
struct DepthLevel {
    double price = 0;
    std::int64_t size = 0;
    std::vector<ExchangeSize> exchanges;
    bool operator==(const DepthLevel&) const = default;
};
struct Depth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
    bool operator==(const Depth&) const = default;
};
struct TimeAndSale {
    std::string symbol;
    std::string exchange;  // empty when the platform named none
    std::int64_t time = 0;  // epoch ms
    double price = 0;
    double size = 0;
    bool operator==(const TimeAndSale&) const = default;
};
struct DefaultRoutes {
    // account id -> asset type -> route code
    std::map<std::string, std::map<std::string, std::string>> routes;
    bool operator==(const DefaultRoutes&) const = default;
};
struct UserSettings {
    std::map<std::string, std::string> settings;
    bool operator==(const UserSettings&) const = default;
};
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};

}  // namespace ev

using BrokerEvent =
    std::variant<ev::Accounts, ev::AccountSwitched, ev::AccountMetrics, ev::Orders, ev::Positions, ev::Instruments,
                 ev::PriceUpdate, ev::ShortLocateDestinations, ev::ShortLocateUpdate, ev::OrderRejection, ev::Depth,
                 ev::TimeAndSale, ev::DefaultRoutes, ev::UserSettings, ev::Heartbeat>;

// The kind's name ("Accounts", "PriceUpdate", ...), for diagnostics.
std::string_view event_kind_name(const BrokerEvent& e);

}  // namespace core
