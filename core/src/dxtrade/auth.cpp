#include "core/dxtrade/auth.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/wire.hpp"
#include "jsonbound/json_depth.hpp"

namespace core::dxtrade::auth {

namespace {

constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool is_set_cookie(std::string_view name) {
    static constexpr std::string_view kName = "set-cookie";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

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

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : cookies_) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

void CookieJar::merge_set_cookie_header(std::string_view value) {
    const auto pair = value.substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    cookies_.insert_or_assign(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
}

void merge_set_cookies(CookieJar& jar, const HeaderList& headers) {
    for (const auto& [name, value] : headers)
        if (is_set_cookie(name)) jar.merge_set_cookie_header(value);
}

std::string scrape_csrf_token(std::string_view page) {
    const auto name = page.find(R"(name="csrf")");
    if (name == std::string_view::npos) return {};
    static constexpr std::string_view kContent = R"(content=")";
    const auto content = page.find(kContent, name);
    if (content == std::string_view::npos) return {};
    const auto start = content + kContent.size();
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

std::expected<std::string, Error> preflight(const HttpAgent& agent, const std::string& base_url, CookieJar& jar) {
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
    if (auto e = request_error(r)) return std::unexpected(*e);
    auto consumed = ws::http_consume_logged(std::move(*r));
    merge_set_cookies(jar, consumed.headers);
    return scrape_csrf_token(consumed.body);
}

std::expected<void, Error> login(const HttpAgent& agent, const std::string& base_url, const std::string& username,
                                 const std::string& password, CookieJar& jar) {
    const std::string url = base_url + "/api/auth/login";
    // nlohmann objects keep keys in byte order, so "password" comes first.
    const nlohmann::json request = {{"username", username}, {"password", password}};
    const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto headers = xhr_headers(base_url, std::nullopt, jar.to_header_string());
    ws::log_http_tx("POST", url, headers, body);
    auto r = agent.send("POST", url, headers, body);
    if (auto e = request_error(r)) return std::unexpected(*e);
    auto consumed = ws::http_consume_logged(std::move(*r));
    merge_set_cookies(jar, consumed.headers);

    auto parsed = jsonbound::parse_bounded<nlohmann::json>(consumed.body);
    if (!parsed) return std::unexpected(Error::login(fmt::format("Failed to parse login response: {}", parsed.error())));
    const nlohmann::json& answer = *parsed;
    const auto ptr = nlohmann::json::json_pointer("/loginInfoTO/successful");
    if (answer.contains(ptr) && answer.at(ptr).is_boolean() && answer.at(ptr).get<bool>()) return {};
    return std::unexpected(Error::login(
        fmt::format("Login failed: {}", answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
}

std::expected<std::uint16_t, Error> switch_account(const HttpAgent& agent, const std::string& base_url,
                                          const std::string& csrf_token, const std::string& account_id,
                                          CookieJar& jar) {
    const std::string url = base_url + "/api/accounts/switch?accountId=" + form_encode(account_id);
    const auto headers = xhr_headers(base_url, csrf_token, jar.to_header_string());
    ws::log_http_tx("POST", url, headers, std::nullopt);
    auto r = agent.send("POST", url, headers, std::string_view{});
    if (!r) return std::unexpected(Error::http(r.error().text));
    auto consumed = ws::http_consume_logged(std::move(*r));
    merge_set_cookies(jar, consumed.headers);
    if (consumed.status >= 400)
        std::fputs(fmt::format("[auth] switch_account got {} for account {}: {}\n", consumed.status, account_id,
                               ws::shown_body(consumed.body, csrf_token))
                       .c_str(),
                   stderr);
    return consumed.status;
}

}  // namespace core::dxtrade::auth
