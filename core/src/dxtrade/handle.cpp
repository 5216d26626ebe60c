#include "core/dxtrade/handle.hpp"

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/wire.hpp"

namespace core::dxtrade {

DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::optional<std::string> route, HttpAgent agent, SharedCookieJar cookie_jar,
                             SharedAccountId account_id)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      route_(std::move(route)),
      agent_(std::move(agent)),
      cookie_jar_(std::move(cookie_jar)),
      account_id_(std::move(account_id)) {}

std::expected<std::pair<std::uint16_t, std::string>, HttpError> DxTradeHandle::http_send_logged(
    std::string_view method, const std::string& url, std::string_view body) const {
    std::string cookie;
    {
        std::lock_guard lock(cookie_jar_->mutex);
        cookie = cookie_jar_->value.to_header_string();
    }
    const HeaderList headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", csrf_token_},
        {"X-Atmosphere-tracking-id", tracking_id_},
        {"Sec-CH-UA", std::string(auth::kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(auth::kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base_url_},
        {"Referer", base_url_ + "/"},
        {"Cookie", cookie},
    };
    std::optional<std::string_view> logged_body;
    if (!body.empty()) logged_body = body;
    ws::log_http_tx(method, url, headers, logged_body);

    const bool with_body = method == "POST" || method == "PUT";
    auto r = agent_.send(method, url, headers, with_body ? std::optional<std::string_view>(body) : std::nullopt);
    if (!r) return std::unexpected(std::move(r.error()));
    auto consumed = ws::http_consume_logged(std::move(*r));
    {
        std::lock_guard lock(cookie_jar_->mutex);
        auth::merge_set_cookies(cookie_jar_->value, consumed.headers);
    }
    return std::pair{consumed.status, std::move(consumed.body)};
}

void DxTradeHandle::log_cookie_keys(const auth::CookieJar& jar) {
    const std::string header = jar.to_header_string();
    // Splitting the empty text yields one empty name, as every split does.
    std::string names;
    for (std::size_t start = 0;;) {
        const auto end = header.find("; ", start);
        const auto piece = std::string_view(header).substr(start, end == std::string::npos ? end : end - start);
        if (start != 0) names += ", ";
        names += ws::quote_debug(piece.substr(0, piece.find('=')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    debug::write_line(fmt::format("[sls] Cookie keys: [{}] (len={})", names, header.size()));
}

}  // namespace core::dxtrade
