#pragma once
// Interactive Brokers answers as broker-neutral records: accounts, orders, security types.
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "tws/messages.hpp"

namespace core::ibkr::types {

// An account id as an Account; ids beginning "DU" are paper accounts.
core::types::Account account_from_ibkr(const std::string& id);
// TWS order statuses in the platform's words ("Submitted" gives "WORKING"); others upper-cased.
std::string normalize_order_status(std::string_view status);
// One open order, with the newest status record of its id when there is one. Only an order this
// session placed (`own`) can be cancelled from it: only such an order carries an order chain id.
core::types::Order order_from_ibkr(const tws::OpenOrder& order, const std::optional<tws::OrderStatus>& status,
                                   bool own);
// "STK" gives "Stock", ...; an unknown code gives Other("CODE").
std::string sec_type_name(std::string_view code);
// Full upper-casing of UTF-8 text.
std::string to_upper(std::string_view s);

}  // namespace core::ibkr::types
