#pragma once
// The DXtrade broker handle: what every REST call of a session needs, and the one sender they share.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/http.hpp"

namespace core::dxtrade {

template <class T>
struct Locked {
    std::mutex mutex;
    T value;
};
using SharedCookieJar = std::shared_ptr<Locked<auth::CookieJar>>;
using SharedAccountId = std::shared_ptr<Locked<std::optional<std::string>>>;

class DxTradeHandle {
public:
    DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                  std::optional<std::string> route, HttpAgent agent, SharedCookieJar cookie_jar,
                  SharedAccountId account_id);

    // Sends one REST request as the platform's own page would; any status is a result.
    std::expected<std::pair<std::uint16_t, std::string>, HttpError> http_send_logged(std::string_view method,
                                                                                   const std::string& url,
                                                                                   std::string_view body) const;
    // Logs the names (never the values) of the cookies the next request sends; caller holds the jar lock.
    static void log_cookie_keys(const auth::CookieJar& jar);

private:
    std::string base_url_;
    std::string csrf_token_;
    std::string tracking_id_;
    std::optional<std::string> route_;
    HttpAgent agent_;
    SharedCookieJar cookie_jar_;
    SharedAccountId account_id_;
};

}  // namespace core::dxtrade
