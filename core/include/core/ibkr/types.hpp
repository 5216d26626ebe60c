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
// session's client id placed (`own`) can be cancelled from it: only such an order carries an order
// chain id.
core::types::Order order_from_ibkr(const tws::OpenOrder& order, const std::optional<tws::OrderStatus>& status,
                                   bool own);
// What TWS last said of an order's state and fills, as one status record: TWS does not send an
// order status for every change (a fill may come as an open-order record in state Filled and an
// execution alone), so the state is that of the newer of the status record and the open-order
// record, and the fills those of the record that counted the most shares; fills of the whole
// quantity make it Filled. None while TWS has sent nothing but the open-order record.
std::optional<tws::OrderStatus> newest_word(const tws::OpenOrder& order, const std::optional<tws::OrderStatus>& status,
                                            const std::optional<tws::ExecutionData>& fill);
// How a notice TWS sends under an order id (its error message) bears on that order, by code:
// - Info: TWS goes on with the order as it was. Warnings (2100-2199); order messages that say how
//   it goes on (131 sweep-to-fill ignored, 399 order message, 404 held for a locate, 10349 time in
//   force set by a preset); answers to a cancel (202 cancelled, whose status follows; 135, 136,
//   137, 161, 10147, 10148 refused) or to a modify (104, 105, 134, 329, 440 refused).
// - Rejection: 201, TWS's own word that it rejected the order.
// - Refusal: every other code refuses the request it answers: it rejects the order while TWS has
//   not taken it, and is an Info once TWS has (103 duplicate order id, for one).
enum class NoticeKind { Info, Rejection, Refusal };
NoticeKind notice_kind(int code);
// True for a status saying TWS has taken the order (any status but PendingSubmit, ApiPending,
// Inactive, or none).
bool taken(std::string_view status);
// "STK" gives "Stock", ...; an unknown code gives Other("CODE").
std::string sec_type_name(std::string_view code);
// Full upper-casing of UTF-8 text.
std::string to_upper(std::string_view s);

}  // namespace core::ibkr::types
