/*
 * Supplies the behaviour a broker handle falls back on when a broker adds nothing of its own.
 * Calls that can be left undone, such as subscriptions, succeed without doing anything, lists come
 * back empty and the yes-or-no questions answer false. Short locate requests fail instead. The
 * rest starts a streamer and names an event for display.
 */
#include "core/broker.hpp"

namespace core {

namespace {
constexpr const char* kNoShortLocate = "Short locate not supported";
}

// The first argument is dropped: the close becomes an ordinary place_order call with "DAY" and
// "CLOSING" filled in.
Result<std::string> BrokerHandle::place_closing_order(const std::string&, const std::string& symbol,
                                                      const std::string& side, double quantity,
                                                      const std::string& order_type, std::optional<double> price,
                                                      const std::optional<std::string>& instrument_id) {
    return place_order(symbol, side, quantity, order_type, price, std::nullopt, "DAY", std::string("CLOSING"),
                       instrument_id);
}
Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Status BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
Status BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
// An empty list here is a success, so it does not prove that the account is flat;
// lists_positions_and_orders() answers false alongside it.
Result<std::vector<types::Position>> BrokerHandle::get_positions() { return std::vector<types::Position>{}; }
Result<std::vector<types::Order>> BrokerHandle::get_orders() { return std::vector<types::Order>{}; }
bool BrokerHandle::lists_positions_and_orders() const { return false; }
bool BrokerHandle::streams_order_lists() const { return false; }
std::optional<std::string> BrokerHandle::current_account() const { return std::nullopt; }
void BrokerHandle::set_allow_live(bool) {}
void BrokerHandle::follow_account(const std::string&) {}
bool BrokerHandle::announces_account_switch() const { return false; }
Status BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
// Fails rather than quietly succeeding, so that a caller does not wait for a quote.
Status BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) {
    return std::unexpected(Error::http(kNoShortLocate));
}
Status BrokerHandle::accept_short_locate(const std::string&) { return std::unexpected(Error::http(kNoShortLocate)); }
Status BrokerHandle::decline_short_locate(const std::string&) { return std::unexpected(Error::http(kNoShortLocate)); }
void BrokerHandle::disconnect() {}

Result<BrokerStream> BrokerStreamer::start(std::unique_ptr<BrokerStreamer> streamer) {
    // A null pointer is taken to mean that an earlier call has already consumed the streamer.
    if (!streamer) return std::unexpected(Error::config("the broker stream was already started"));
    return std::move(*streamer).start_threads();
}

std::string_view event_kind_name(const BrokerEvent& e) {
    // Entries follow the order of the variant's alternatives. The assertion below checks only
    // their number, so a reordered variant needs the same reordering here.
    static constexpr std::string_view names[] = {
        "Accounts",          "AccountSwitched", "AccountMetrics",          "Orders",
        "Positions",         "Instruments",     "PriceUpdate",             "ShortLocateDestinations",
        "ShortLocateUpdate", "OrderRejection",  "Depth",                   "TimeAndSale",
        "DefaultRoutes",     "UserSettings",    "Heartbeat"};
    static_assert(std::size(names) == std::variant_size_v<BrokerEvent>);
    // A valueless variant has index variant_npos, which would read far outside the table.
    if (e.valueless_by_exception()) return "Valueless";
    return names[e.index()];
}

}  // namespace core
