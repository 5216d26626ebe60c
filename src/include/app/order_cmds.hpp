#pragma once
// Orders, symbol search and quote subscription: the trading commands that pass one request to the
// connected broker and answer with its reply.
#include "app/app_handle.hpp"
#include "app/trading_cmds.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct CombinedState;

namespace trading_cmds {

struct PlaceOrderArgs {
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
    std::string tif;
    std::optional<std::string> account_id;  // the account the page shows, when it names one
};

// Each command below takes the account the page shows (`account_id`, none when the page names
// none): an order, cancel or close for it is refused, with nothing sent, once the account in use is
// another one.

// Sends the order with the symbol as typed; a sell against a long position (or a buy against a
// short one) of the first position in that symbol goes out as "CLOSING". Its quantity is a whole
// number of the instrument's quantity increment (else of 0.0001 share) and its prices of the
// instrument's price increment (else of the market's: a cent from $1, a hundredth of a cent below).
boost::asio::awaitable<Answer> place_order(AppHandle& app, CombinedState& st, PlaceOrderArgs args);
boost::asio::awaitable<Answer> cancel_order(AppHandle& app, CombinedState& st, std::string order_chain_id,
                                            std::optional<std::string> account_id = std::nullopt);
// An opposite order for `fraction` of the position (1 or more: all of it), at `price` as a limit
// order or at market: the position held under `position_code`, else the one position in the symbol
// (or held under the symbol as its code). One close of a position at a time: another is refused
// until the snapshot shows the first one's effect or it failed.
boost::asio::awaitable<Answer> close_symbol_position(AppHandle& app, CombinedState& st, std::string symbol,
                                                     double fraction, std::optional<double> price,
                                                     std::optional<std::string> position_code = std::nullopt,
                                                     std::optional<std::string> account_id = std::nullopt);
// Closes the current account's position with that code; a code the snapshot does not list for the
// account in use (another account's, after a switch) is refused.
boost::asio::awaitable<Answer> close_position(AppHandle& app, CombinedState& st, std::string position_code,
                                              std::string symbol, std::optional<std::string> account_id = std::nullopt);

// Why an order may not leave, naming the field; none when it may. Side and order type are exact,
// the quantity is above 0 and within a bound each connector carries as the very number, and every
// price the order type uses is a finite number above 0. Orders are also held to their instrument's
// steps once it is known (see place_order).
std::optional<std::string> order_refusal(const PlaceOrderArgs& order);
// Why a symbol (or another identifier named `field`) may not go to a broker: empty, too long for
// any instrument, or holding control or invisible format characters, which some wire formats use as
// separators and which make one symbol look like another.
std::optional<std::string> identifier_refusal(std::string_view field, const std::string& text);
// Why a symbol may not go to a broker or a market-data source: an identifier's refusal, or a
// character other than printable ASCII, or a space at either end.
std::optional<std::string> symbol_refusal(const std::string& text);

// How many shares close `fraction` of a position of signed size `quantity`: at least one share, at
// most the whole position, which a position under one share is. A fraction of 0 or below is refused.
std::expected<double, std::string> close_quantity(double fraction, double quantity);

// {"borrow_status", "description", "symbol"} from the snapshot, else the broker's search, else its
// instrument information; null when none knows the symbol.
boost::asio::awaitable<Answer> search_symbol(AppHandle& app, CombinedState& st, std::string query);
boost::asio::awaitable<Answer> subscribe_quotes(AppHandle& app, CombinedState& st, std::vector<std::string> symbols);

// "ETB" or "HTB" from the first field whose key contains "EASY_TO_BORROW"; none without one.
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields);

}  // namespace trading_cmds
}  // namespace app
