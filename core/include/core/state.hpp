#pragma once
// The trading snapshot of one broker session, and its reducer.
//
// The owner keeps it under its own lock (or alone, during a connect) and changes it only through
// apply(); apply() answers whether the part the interface shows may have changed. Copies are deep.
#include "core/broker_event.hpp"
#include "core/json_write.hpp"
#include "core/types.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

// Where each order id first stands in a list of orders, so that a changed order finds its place
// without a search through the list. Orders without an id share one entry.
class OrderPlaces {
public:
    void rebuild(const std::vector<types::Order>& list);
    void clear();
    std::optional<std::size_t> find(const std::optional<std::string>& id) const;
    // An order appended at `place`; an id already placed keeps its first place.
    void add(const std::optional<std::string>& id, std::size_t place);
    bool operator==(const OrderPlaces&) const = default;

private:
    std::unordered_map<std::string, std::size_t> by_id_;
    std::optional<std::size_t> without_id_;
};

struct AppState {
    std::optional<types::Account> current_account;
    std::vector<types::Account> accounts;  // in the broker's order
    std::optional<types::AccountMetrics> metrics;  // of the current account
    std::vector<types::Position> positions;        // of the current account
    std::vector<types::Order> orders;              // of the current account
    std::vector<types::Instrument> instruments;    // at most one per symbol
    std::map<std::string, types::PriceQuote> prices;  // by symbol
    bool connected = false;                // set by the application
    std::string status = "Disconnected";  // set by the application
    std::vector<std::string> short_locate_destinations;  // not written
    std::vector<types::ShortLocateRequest> short_locate_requests;  // at most one per id
    // From a change to another account until that account's list arrives: the list is written as
    // null, so that a list not yet known never reads as an account holding nothing.
    bool positions_pending = false;
    bool orders_pending = false;
    // Internal, not written:
    std::map<std::string, types::AccountMetrics> metrics_by_account;  // last metrics per account
    std::map<std::string, std::map<std::string, std::string>> default_routes;  // account -> asset type -> route
    std::map<std::string, std::string> user_settings;
    std::map<std::string, std::vector<types::Position>> buffered_positions;  // received while no account was current
    std::map<std::string, std::vector<types::Order>> buffered_orders;
    OrderPlaces order_places;  // of `orders`

    bool operator==(const AppState&) const = default;

    std::optional<std::string> current_account_id() const;
    // True for any id while no account is current; otherwise only for the current id itself.
    bool is_current_account(std::string_view account_id) const;
    // Whether the user settings already hold a default stock route for the current account.
    bool has_user_route() const;

    // The reducer: true when the written form may have changed.
    bool apply(BrokerEvent event);

    // The interface's form, keys in a fixed order.
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;
    // The state query's form: every object's keys sorted by name.
    nlohmann::json to_sorted_json() const;
};

void to_json(nlohmann::ordered_json& j, const AppState& s);
// The same text as to_json's, written straight into a string (the big payload of every state sent).
void write_json(json_write::Writer& w, const AppState& s);

namespace state {
// Whether the reducer's "[state]" trace is on: KESTRIX_DEBUG set (to any valid text, empty included)
// when first asked; kept for the life of the process.
bool debug_enabled();
}  // namespace state

}  // namespace core
