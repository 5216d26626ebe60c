/*
 * Builds the common ShortLocateRequest from two wire shapes: an order row with plain fields, and
 * an update body whose fields are optional. The two use different status words, so each has its
 * own mapping function, and both treat an unknown word as Pending. A quote is attached only when
 * the wire carries offer data, and a missing creation time is replaced by the current time.
 */
#include "core/dxtrade/short_locate.hpp"

#include <chrono>
#include <string_view>

namespace core::dxtrade::types {

using core::types::ShortLocateQuote;
using core::types::ShortLocateRequest;
using core::types::ShortLocateStatus;

namespace {

ShortLocateStatus status_from_order_state(std::string_view s) {
    if (s == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (s == "LOCATE_OFFER_ACCEPTED" || s == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (s == "REJECTED") return ShortLocateStatus::Failed;
    if (s == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and anything unknown
}

ShortLocateStatus status_from_update(std::string_view s) {
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    // Only a refusal by the user counts as Declined; plain "REJECTED" falls through to Failed
    // below.
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and anything unknown
}

}  // namespace

std::string utc_now_text() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return core::types::epoch_ms_to_iso(static_cast<std::int64_t>(ms));
}

ShortLocateRequest short_locate_from_order(ShortLocateOrderWire w) {
    ShortLocateRequest r;
    r.id = std::to_string(w.order_id);
    r.symbol = std::move(w.symbol);
    r.requested_quantity = w.requested_quantity;
    r.destination = std::move(w.provider);
    r.status = status_from_order_state(w.state);
    // An offer quantity of zero or less means there is no offer yet, so the quote stays unset and
    // the price fields are ignored. Within a quote, expires_in is converted as a point in time in
    // epoch milliseconds, not as a duration; zero or less leaves the expiry text empty.
    if (w.offer_quantity > 0) {
        r.quote = ShortLocateQuote{
            .available_quantity = w.offer_quantity,
            .rate_per_share = w.offer_price,
            .total_cost = w.total_price,
            .expires_at = w.expires_in > 0 ? core::types::epoch_ms_to_iso(w.expires_in) : std::string(),
        };
    }
    r.created_at = w.created_time > 0 ? core::types::epoch_ms_to_iso(w.created_time) : utc_now_text();
    return r;
}

// The id wins over request_id. With neither there is nothing to identify the request by, so the
// update gives nullopt.
std::optional<ShortLocateRequest> short_locate_from_update(ShortLocateUpdateBody b) {
    ShortLocateRequest r;
    if (b.id) r.id = std::move(*b.id);
    else if (b.request_id) r.id = std::move(*b.request_id);
    else return std::nullopt;
    r.symbol = b.symbol.value_or("");
    r.requested_quantity = b.requested_quantity ? *b.requested_quantity : b.quantity.value_or(0);
    r.destination = b.destination.value_or("");
    r.status = b.status ? status_from_update(*b.status) : ShortLocateStatus::Pending;
    // A total cost or an expiry alone does not make a quote; a quantity or a rate must be present.
    if (b.available_quantity || b.rate || b.rate_per_share) {
        ShortLocateQuote q;
        q.rate_per_share = b.rate_per_share ? *b.rate_per_share : b.rate.value_or(0.0);
        // Relies on requested_quantity having been filled in above.
        q.available_quantity = b.available_quantity.value_or(r.requested_quantity);
        // Computed when the wire gives no total: a rate of 0.02 with no available quantity and 500
        // requested gives 500 * 0.02 = 10.
        q.total_cost = b.total_cost ? *b.total_cost
                                    : static_cast<double>(q.available_quantity) * q.rate_per_share;
        if (b.expires_at) q.expires_at = std::move(*b.expires_at);
        else if (b.expiration_time) q.expires_at = core::types::epoch_ms_to_iso(*b.expiration_time);
        r.quote = std::move(q);
    }
    r.created_at = b.created_time ? core::types::epoch_ms_to_iso(*b.created_time) : utc_now_text();
    return r;
}

}  // namespace core::dxtrade::types
