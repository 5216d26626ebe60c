/*
 * Opens a platform session over HTTP: fetch the page, post the credentials, then select an
 * account. The cookie jar is the state the steps share: login and the switch send what it holds,
 * and each step merges the cookies of the answer it accepts. The page must come first, as it
 * supplies the first cookies and the CSRF token that the account switch has to send. Requests are
 * logged before they go out, and answers as they are consumed.
 */
#include "core/dxtrade/auth.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/answers.hpp"
#include "core/dxtrade/wire.hpp"
#include "logtext/logtext.hpp"

namespace core::dxtrade::auth {

namespace {

constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
// The server may choose any of these encodings, so a body must be decoded from each of them before
// it can be read as text.
constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";

// Headers of the login and the account switch; the switch adds its CSRF token.
HeaderList xhr_headers(const std::string& base_url, const std::optional<std::string>& csrf_token,
                       const std::string& cookie_header) {
    HeaderList h = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Accept-Encoding", std::string(kAcceptEncoding)},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    if (csrf_token) h.emplace_back("X-CSRF-Token", *csrf_token);
    // `base_url` must not end in a slash: Origin uses it bare, Referer adds the slash itself, and
    // the request paths are appended starting with one.
    h.insert(h.end(), {
                          {"Sec-CH-UA", std::string(kSecChUa)},
                          {"Sec-CH-UA-Mobile", "?0"},
                          {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
                          {"Sec-Fetch-Dest", "empty"},
                          {"Sec-Fetch-Mode", "cors"},
                          {"Sec-Fetch-Site", "same-origin"},
                          {"Origin", base_url},
                          {"Referer", base_url + "/"},
                          {"Cookie", cookie_header},
                      });
    return h;
}

// A failed request or an error status, as the login steps report it.
std::optional<Error> request_error(const std::expected<HttpResponse, HttpError>& r) {
    // An empty result guarantees that `r` holds a response with a status below 400, so callers may
    // dereference it right after this check.
    if (!r) return Error::http(r.error().text);
    if (r->status >= 400) {
        std::optional<std::string> body;
        if (r->body) body = ws::shown_body(ws::utf8_lossy(*r->body));
        return Error::http_status(r->status, r->url, body);
    }
    return std::nullopt;
}

std::string form_encode(std::string_view s) {
    std::string out;
    // Bytes are taken as unsigned so that those above 0x7F give two hex digits: "A 1/é" in UTF-8
    // becomes "A+1%2F%C3%A9".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::expected<std::string, Error> preflight(const HttpAgent& agent, const std::string& base_url, CookieJar& jar) {
    // These describe a page navigation, unlike the script-style headers of the other two requests.
    // There is no Cookie header: the jar is only filled here, not sent.
    const HeaderList headers = {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Accept-Encoding", std::string(kAcceptEncoding)},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    ws::log_http_tx("GET", base_url, headers, std::nullopt);
    auto r = agent.send("GET", base_url, headers, std::nullopt);
    // On an error status the function leaves before the merge, so the jar stays as it was.
    if (auto e = request_error(r)) return std::unexpected(*e);
    auto consumed = ws::http_consume_logged(std::move(*r));
    // The cookies are kept before the page is searched for the token, so they are in the jar
    // whatever the search yields.
    merge_set_cookies(jar, consumed.headers);
    return scrape_csrf_token(consumed.body);
}

std::expected<void, Error> login(const HttpAgent& agent, const std::string& base_url, const std::string& username,
                                 const std::string& password, CookieJar& jar) {
    const std::string url = base_url + "/api/auth/login";
    // nlohmann objects keep keys in byte order, so "password" comes first.
    const nlohmann::json request = {{"username", username}, {"password", password}};
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // On a connection beside the page's: the session starts with two open, and an order's
    // pre-check and the order, which go out at once, each find one.
    const HttpRequest post{.method = "POST",
                           .url = url,
                           .headers = xhr_headers(base_url, std::nullopt, jar.to_header_string()),
                           .body = body,
                           .timeout = std::nullopt,
                           .new_connection = true};
    ws::log_http_tx("POST", url, post.headers, body);
    auto r = agent.send(post);
    if (auto e = request_error(r)) return std::unexpected(*e);
    auto consumed = ws::http_consume_logged(std::move(*r));
    // The merge comes before the verdict, so a login refused in the body of a successful response
    // still updates the jar.
    merge_set_cookies(jar, consumed.headers);

    // A status below 400 does not prove the login worked; the body has the last word.
    return answers::login(consumed.body);
}

// Only a request that got no response is an Error here. An HTTP error status is returned as a
// value, so the caller must check it before treating the account as switched.
std::expected<std::uint16_t, Error> switch_account(const HttpAgent& agent, const std::string& base_url,
                                          const std::string& csrf_token, const std::string& account_id,
                                          CookieJar& jar) {
    // The id is encoded because it sits in the query string, where a raw "&" or "#" would cut it
    // short.
    const std::string url = base_url + "/api/accounts/switch?accountId=" + form_encode(account_id);
    const auto headers = xhr_headers(base_url, csrf_token, jar.to_header_string());
    ws::log_http_tx("POST", url, headers, std::nullopt);
    // The body is present but empty, where the page request passes none at all.
    auto r = agent.send("POST", url, headers, std::string_view{});
    if (!r) return std::unexpected(Error::http(r.error().text));
    auto consumed = ws::http_consume_logged(std::move(*r));
    // Cookies are merged even from an error answer, unlike in the two steps before.
    merge_set_cookies(jar, consumed.headers);
    if (consumed.status >= 400)
        logtext::stderr_line(fmt::format("[auth] switch_account got {} for account {}: {}", consumed.status,
                                         account_id, ws::shown_body(consumed.body, csrf_token)));
    return consumed.status;
}

}  // namespace core::dxtrade::auth
