#pragma once
// The DXtrade broker handle: what every REST call of a session needs, and the one sender they share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker.hpp"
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

// The pre-check only reports the order's effect on buying power: it must not hold a market order up.
inline constexpr std::chrono::milliseconds kPrecheckTimeout{1000};

class DxTradeHandle final : public BrokerHandle {
public:
    DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                  std::optional<std::string> route, HttpAgent agent, SharedCookieJar cookie_jar,
                  SharedAccountId account_id, std::chrono::milliseconds precheck_timeout = kPrecheckTimeout);

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> price,
                                    std::optional<double> stop_price, const std::string& tif,
                                    const std::optional<std::string>& position_effect,
                                    const std::optional<std::string>& instrument_id) override;
    // The order's leg names the position it closes.
    Result<std::string> place_closing_order(const std::string& position_code, const std::string& symbol,
                                            const std::string& side, double quantity, const std::string& order_type,
                                            std::optional<double> price,
                                            const std::optional<std::string>& instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<core::types::SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<core::types::Instrument> get_instrument_info(const std::string& symbol) override;
    // Asks the platform to switch; orders keep their account until the switch is followed.
    Status switch_account(const std::string& account_id) override;
    void follow_account(const std::string& account_id) override;
    Status subscribe_quotes(const std::vector<std::string>& symbols) override;
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    Status subscribe_timeandsale(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    std::string_view broker_name() const override { return "dxtrade"; }
    bool announces_account_switch() const override { return true; }
    Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
    Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                const std::string& destination) override;
    Status accept_short_locate(const std::string& locate_id) override;
    Status decline_short_locate(const std::string& locate_id) override;

    // The refusal text of a short-locate answer with an error status; none when the body gives no reason.
    static std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label);

    // The order body's JSON text, as place_order sends it; a closing order of one position names
    // its code in the leg.
    std::string order_body(const std::string& symbol, const std::string& side, double quantity,
                           const std::string& order_type, std::optional<double> price,
                           std::optional<double> stop_price, const std::string& tif,
                           const std::optional<std::string>& position_effect,
                           const std::optional<std::string>& instrument_id,
                           const std::optional<std::string>& position_code = std::nullopt);

    std::optional<std::string> account_id() const;
    const std::string& base_url() const noexcept { return base_url_; }
    const std::optional<std::string>& route() const noexcept { return route_; }

    // Sends one REST request as the platform's own page would; any status is a result.
    std::expected<std::pair<std::uint16_t, std::string>, HttpError> http_send_logged(std::string_view method,
                                                                                   const std::string& url,
                                                                                   std::string_view body,
                                                                                   std::optional<std::chrono::milliseconds> timeout = {}) const;
    // The request http_send_logged sends, written to the wire log as it is built.
    HttpRequest logged_request(std::string_view method, const std::string& url, std::string_view body,
                               std::optional<std::chrono::milliseconds> timeout = {}) const;
    // The same request, not yet written to the wire log; log_request writes it there.
    HttpRequest request_for(std::string_view method, const std::string& url, std::string_view body,
                            std::optional<std::chrono::milliseconds> timeout = {}) const;
    static void log_request(const HttpRequest& request, std::string_view body);
    // A request's status and body, read through the wire log; the jar takes the answer's cookies.
    std::expected<std::pair<std::uint16_t, std::string>, HttpError> answer_of(HttpResult r) const;
    static std::expected<std::pair<std::uint16_t, std::string>, HttpError> answer_of(HttpResult r,
                                                                                   Locked<auth::CookieJar>& jar);
    // Logs the names (never the values) of the cookies the next request sends; caller holds the jar lock.
    static void log_cookie_keys(const auth::CookieJar& jar);

private:
    // Pre-checks and posts an order body.
    Result<std::string> send_order(const std::string& body);
    // The four-digit number of a request id: random per session, then counting up, so no two
    // requests of a session share one until 9000 have been sent.
    unsigned next_request_number();
    struct LocateStep;
    Status short_locate_step(const LocateStep& step);

    std::string base_url_;
    std::string csrf_token_;
    std::string tracking_id_;
    std::optional<std::string> route_;
    HttpAgent agent_;
    SharedCookieJar cookie_jar_;
    SharedAccountId account_id_;
    std::chrono::milliseconds precheck_timeout_;
    std::atomic<unsigned> request_counter_;
};

}  // namespace core::dxtrade
