// Order operations of the DXtrade handle: new single-leg orders (after a buying-power pre-check),
// cancels and position closes.
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/answers.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/types.hpp"
#include "core/dxtrade/wire.hpp"
#include "core/json_write.hpp"
#include "handle_util.hpp"

namespace core::dxtrade {

namespace {

using detail::stderr_line;

// "+12", "-3", "42" within the signed 64-bit range; anything else is no id.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Read the magnitude as unsigned so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// The quantity with the side's sign: a whole number when it is one (saturated to 64 bits), else
// the float; NaN is null.
void signed_quantity(json_write::Writer& out, const std::string& side, double quantity) {
    const double value = side == "SELL" ? -std::fabs(quantity) : std::fabs(quantity);
    if (value != 0 && value == std::floor(value)) {
        constexpr double kTop = 9223372036854775808.0;  // 2^63
        if (value >= kTop)
            out.value(std::numeric_limits<std::int64_t>::max());
        else if (value < -kTop)
            out.value(std::numeric_limits<std::int64_t>::min());
        else
            out.value(static_cast<std::int64_t>(value));
        return;
    }
    out.number(value);
}

void report_precheck(const std::expected<std::pair<std::uint16_t, std::string>, HttpError>& r) {
    if (!r) {
        stderr_line(fmt::format("[order] pre-check failed (continuing): {}", r.error().text));
        return;
    }
    stderr_line(answers::precheck_line(r->first, r->second));
}

// The reply text of a request whose error status is a rejection.
Result<std::string> reply_or_rejection(std::expected<std::pair<std::uint16_t, std::string>, HttpError> r,
                                       std::string_view what) {
    if (!r && r.error().sent) return std::unexpected(Error::http(answers::lost_answer(what, r.error().text)));
    if (!r) return std::unexpected(Error::http(r.error().text));
    return answers::reply_or_rejection(r->first, std::move(r->second), what);
}

}  // namespace

std::string DxTradeHandle::order_body(const std::string& symbol, const std::string& side, double quantity,
                                      const std::string& order_type, std::optional<double> price,
                                      std::optional<double> stop_price, const std::string& tif,
                                      const std::optional<std::string>& position_effect,
                                      const std::optional<std::string>& instrument_id,
                                      const std::optional<std::string>& position_code) {
    // Written straight to text, without a JSON tree: building the tree was the largest part of the
    // order's own time before its bytes leave. Keys in byte order, as the platform's page sends them.
    std::string text;
    text.reserve(512);
    json_write::Writer out(text);
    json_write::ObjectWriter body(out);
    body.put("accountId", account_id().value_or(""));
    if (route_) {
        body.key("additionalParameters");
        json_write::ObjectWriter(out).put("DXBRO_ROUTING", *route_).end();
    }
    body.key("legs").raw("[");
    json_write::ObjectWriter leg(out);
    if (auto id = whole_number(instrument_id)) leg.put("instrumentId", *id);
    leg.put_present("positionCode", position_code);
    leg.put("positionEffect", position_effect.value_or("OPENING"));
    leg.put("ratioQuantity", 1);
    leg.put("symbol", symbol);
    leg.end();
    out.raw("]");
    if (price && (order_type == "LIMIT" || order_type == "STOP_LIMIT")) body.put("limitPrice", *price);
    body.put("orderSide", side);
    body.put("orderType", order_type);
    signed_quantity(body.key("quantity"), side, quantity);
    body.put("requestId", fmt::format("gwt-uid-{}-{}", next_request_number(), tracking_id_));
    if (stop_price && (order_type == "STOP_MARKET" || order_type == "STOP_LIMIT"))
        body.put("stopPrice", *stop_price);
    body.put("timeInForce", tif);
    body.end();
    return text;
}

Result<std::string> DxTradeHandle::place_order(const std::string& symbol, const std::string& side, double quantity,
                                               const std::string& order_type, std::optional<double> price,
                                               std::optional<double> stop_price, const std::string& tif,
                                               const std::optional<std::string>& position_effect,
                                               const std::optional<std::string>& instrument_id) {
    return send_order(
        order_body(symbol, side, quantity, order_type, price, stop_price, tif, position_effect, instrument_id));
}

Result<std::string> DxTradeHandle::place_closing_order(const std::string& position_code, const std::string& symbol,
                                                       const std::string& side, double quantity,
                                                       const std::string& order_type, std::optional<double> price,
                                                       const std::optional<std::string>& instrument_id) {
    return send_order(order_body(symbol, side, quantity, order_type, price, std::nullopt, "DAY",
                                 std::string("CLOSING"), instrument_id, position_code));
}

Result<std::string> DxTradeHandle::send_order(const std::string& body) {
    HttpRequest precheck =
        request_for("POST", base_url_ + "/api/prospectiveMetrics/orders/single", body, precheck_timeout_);
    const HttpRequest order = request_for("POST", base_url_ + "/api/orders/single", body);
    const std::string precheck_url = precheck.url;  // the request itself goes to the agent
    // The order's lines are written once its bytes have left (or it has ended unsent), so that
    // writing them does not hold the order back; the pre-check's answer is reported after them.
    bool told = false;
    const auto tell = [&] {
        if (std::exchange(told, true)) return;
        stderr_line(fmt::format("[order] payload: {}", body));
        stderr_line(fmt::format("[order] POST {} (pre-check)", precheck_url));
        ws::log_http_tx("POST", precheck_url, order.headers, body);  // the same headers as the order's
        stderr_line(fmt::format("[order] POST {} (order)", order.url));
        log_request(order, body);
    };
    // The pre-check only reports: the order follows it onto the wire at once instead of waiting
    // for its answer, and its own answer goes back to the trader when it comes. The pre-check's
    // answer is reported whenever it comes, after this call if need be.
    const std::function<void()> left = tell;
    auto answer = agent_.send_in_order(
        std::move(precheck),
        [jar = cookie_jar_](HttpResult r) { report_precheck(answer_of(std::move(r), *jar)); }, order, left);
    tell();
    return reply_or_rejection(answer_of(std::move(answer)), "Order");
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_chain_id) {
    const std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_,
                                        detail::query_encode(account_id), detail::query_encode(order_chain_id));
    return reply_or_rejection(http_send_logged("DELETE", url, ""), "Cancel");
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) {
    types::ClosePositionRequest request;
    request.position_key.account_id = account_id();
    request.position_key.position_code = position_code;
    request.position_key.symbol = symbol;
    request.request_id = fmt::format("gwt-uid-{}-{}", next_request_number(), detail::uuid_v4());
    types::OJson j;
    to_json(j, request);
    const std::string url = base_url_ + "/api/positions/close";
    return reply_or_rejection(http_send_logged("POST", url, detail::compact(j)), "Close");
}

}  // namespace core::dxtrade
