#pragma once
// Login and cookies of a DXtrade session: the connector keeps its own cookie jar and sends it by hand.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/dxtrade/http.hpp"
#include "core/error.hpp"

namespace core::dxtrade::auth {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kSecChUaPlatform = R"("Linux")";

class CookieJar {
public:
    CookieJar() = default;
    static CookieJar create() { return {}; }

    // "name=value; name2=value2" in the map's order; empty for an empty jar.
    std::string to_header_string() const;
    // Merges one Set-Cookie value: the first "name=value" pair, attributes ignored.
    void merge_set_cookie_header(std::string_view value);

    const std::unordered_map<std::string, std::string>& cookies() const noexcept { return cookies_; }
    bool operator==(const CookieJar&) const = default;

private:
    std::unordered_map<std::string, std::string> cookies_;
};

// Merges every set-cookie header (name compared without ASCII case) in list order.
void merge_set_cookies(CookieJar& jar, const HeaderList& headers);

// Fetches the start page as a browser navigation; returns the CSRF token (possibly empty).
std::expected<std::string, Error> preflight(const HttpAgent& agent, const std::string& base_url, CookieJar& jar);

std::expected<void, Error> login(const HttpAgent& agent, const std::string& base_url, const std::string& username,
                                 const std::string& password, CookieJar& jar);

// A refusal by status is logged and its status returned; only a failed connection is an error.
std::expected<std::uint16_t, Error> switch_account(const HttpAgent& agent, const std::string& base_url,
                                          const std::string& csrf_token, const std::string& account_id,
                                          CookieJar& jar);

// The CSRF token of a login page: content of the first element with name="csrf"; empty when absent.
std::string scrape_csrf_token(std::string_view page);

}  // namespace core::dxtrade::auth
