// Lookups, account switch and market-data subscriptions of the DXtrade handle.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug.hpp"
#include "core/dxtrade/answers.hpp"
#include "core/dxtrade/handle.hpp"
#include "handle_util.hpp"

namespace core::dxtrade {

namespace {

using Reply = std::expected<std::pair<std::uint16_t, std::string>, HttpError>;

// A subscription only asks the platform to send; whatever came back is logged, nothing fails.
void log_subscription(const Reply& r, std::string_view tag, std::string_view what) {
    // The error branch covers only a request that brought no reply. An HTTP error status still
    // arrives as a value and is logged in the first branch with its code.
    if (r)
        debug::log(fmt::format("[{}] {} response ({}): {:.500}", tag, what, r->first, r->second));
    else
        debug::log(fmt::format("[{}] {} failed: {}", tag, what, r.error().text));
}

}  // namespace

Result<std::vector<core::types::SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& text) {
    // The instrumentTypes parameter is repeated on purpose, once per type, so the query names both
    // STOCK and ETF. The user's text goes through query_encode because it becomes part of the URL.
    const std::string url =
        fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                    base_url_, detail::query_encode(text));
    auto r = http_send_logged("GET", url, "");
    if (!r) return std::unexpected(Error::http(r.error().text));
    // The error carries the status and the full body, unlike the subscription logs, which cut the
    // body at 500 characters.
    if (r->first >= 400) return std::unexpected(Error::http(fmt::format("search_symbol HTTP {} {}", r->first, r->second)));

    return answers::suggestions(r->second);
}

// Works in the same three stages as search_symbol: transport error, status of 400 or above, then
// the parse, whose own result is returned unchanged.
Result<core::types::Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
    const std::string url = fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                        base_url_, detail::query_encode(symbol));
    auto r = http_send_logged("GET", url, "");
    if (!r) return std::unexpected(Error::http(r.error().text));
    if (r->first >= 400)
        return std::unexpected(Error::http(fmt::format("get_instrument_info HTTP {} {}", r->first, r->second)));
    return answers::instrument(r->second);
}

// Success means only that the request was answered with a status below 400. The handle's own
// account id is left as it was; follow_account is what changes it.
Status DxTradeHandle::switch_account(const std::string& account_id) {
    std::expected<std::uint16_t, Error> r;
    {
        // The cookie value is handed to the call itself, so the mutex stays locked until the call
        // returns. Other users of the jar wait for that whole time.
        std::lock_guard lock(cookie_jar_->mutex);
        r = auth::switch_account(agent_, base_url_, csrf_token_, account_id, cookie_jar_->value);
    }
    if (!r) return std::unexpected(r.error());
    if (*r >= 400) return std::unexpected(detail::switch_refused(*r));
    // Orders move only once the platform has announced the switch and the snapshot shows it.
    return {};
}

// Changes only the id held by this handle and sends nothing. The id has its own mutex, separate
// from the cookie jar's, so a switch in progress does not block this update.
void DxTradeHandle::follow_account(const std::string& account_id) {
    std::lock_guard lock(account_id_->mutex);
    account_id_->value = account_id;
}

// Sends two PUT requests in a row, first for the instruments and then for the quotes. The second
// goes out even when the first fails, and the result is success either way, so failures show up
// only in the debug log.
Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    const std::string instruments_url = base_url_ + "/api/instruments/subscribeInstrumentSymbols";
    // The inner pair of a string and a value makes nlohmann build an object, so ABC and XYZ become
    // {"instruments":["ABC","XYZ"]}.
    const std::string instruments_body = detail::compact(nlohmann::json{{"instruments", symbols}});
    debug::log(fmt::format("[instruments] PUT {} body={}", instruments_url, instruments_body));
    auto r = http_send_logged("PUT", instruments_url, instruments_body);
    if (r)
        debug::log(fmt::format("[instruments] subscribe response ({}): {:.500}", r->first, r->second));
    else
        debug::log(fmt::format("[instruments] subscribe failed: {}", r.error().text));

    const std::string quotes_url = base_url_ + "/api/marketdata";
    // This call only adds symbols. The removal list is still sent, as an explicit empty array.
    const std::string quotes_body =
        detail::compact(nlohmann::json{{"symbolsToAdd", symbols}, {"symbolsToRemove", nlohmann::json::array()}});
    debug::log(fmt::format("[quotes] PUT {} body={}", quotes_url, quotes_body));
    log_subscription(http_send_logged("PUT", quotes_url, quotes_body), "quotes", "marketdata subscribe");
    return {};
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    const auto items = [](const std::vector<std::string>& symbols) {
        // Starting from array() matters for an empty symbol list: a default json value would be
        // null and not [].
        auto list = nlohmann::json::array();
        for (const auto& s : symbols) {
            // Each symbol yields two entries, one per model filter, so adding three symbols and
            // removing one sends six entries and two. The same lambda builds both lists, which
            // keeps a removal in the same shape as the addition it undoes.
            list.push_back({{"modelFilter", "ORDER"}, {"symbol", s}});
            list.push_back({{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
        }
        return list;
    };
    const std::string url = base_url_ + "/api/marketdepth";
    const std::string body = detail::compact(nlohmann::json{{"symbolsToAdd", items(add)}, {"symbolsToRemove", items(remove)}});
    debug::log(fmt::format("[depth] PUT {} body={}", url, body));
    log_subscription(http_send_logged("PUT", url, body), "depth", "marketdepth subscribe");
    return {};
}

Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    const std::string url = base_url_ + "/api/timeandsale";
    // Here the symbols go out as plain names, with no filter objects as in the depth request.
    // Additions and removals share one request, and an empty vector becomes an empty array.
    const std::string body = detail::compact(nlohmann::json{{"symbolsToAdd", add}, {"symbolsToRemove", remove}});
    debug::log(fmt::format("[tas] PUT {} body={}", url, body));
    log_subscription(http_send_logged("PUT", url, body), "tas", "timeandsale subscribe");
    return {};
}

// Only asks for the history: the reply's body is not read and no orders are returned to the
// caller. Both bounds are put into the URL as given, without a check that from_ms comes before
// to_ms.
Status DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
    const std::string url = fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
    debug::log(fmt::format("[orders] POST {}", url));
    auto r = http_send_logged("POST", url, "");
    if (r)
        debug::log(fmt::format("[orders] historyToOrders request accepted (HTTP {})", r->first));
    else
        debug::log(fmt::format("[orders] historyToOrders failed: {}", r.error().text));
    return {};
}

}  // namespace core::dxtrade
