/*
 * Builds, logs and sends the REST requests of a connected session, and holds the small text
 * helpers that the connect code uses as well. A request takes its cookies from the shared jar,
 * goes out through the agent, and its answer's cookies are merged back into that jar, so the next
 * request carries them. The jar and the account id are shared with other owners and are read or
 * changed under their mutex. The base URL, CSRF token and tracking id are given at construction
 * and go into the headers of each request.
 */
#include "core/dxtrade/handle.hpp"

#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/wire.hpp"
#include "core/json_read.hpp"
#include "handle_util.hpp"
#include "logtext/logtext.hpp"

namespace core::dxtrade {

namespace {

// The range has 9000 values, the same as the modulus in next_request_number, so a new handle may
// start anywhere in its cycle.
unsigned random_request_start() {
    std::random_device rd;
    return std::uniform_int_distribution<unsigned>(0, 8999)(rd);
}

}  // namespace

namespace detail {

// Writes one line without indentation. The replace handler substitutes invalid UTF-8, where the
// default handler would throw.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string compact(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reports a parse failure as a discarded value instead of an exception or an error, so callers
// have to check is_discarded before reading from it.
nlohmann::json parse_or_discarded(std::string_view text) {
    json_read::DuplicateKeys dups;
    auto parsed = json_read::parse(text, dups);
    return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

std::string query_encode(std::string_view s) {
    std::string out;
    // The bytes are read as unsigned so that those above 127 format as two hex digits: byte 0xE9
    // becomes %E9, and a space becomes %20.
    for (const unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string uuid_v4() {
    // One generator per thread, so no lock is needed and the random device is read only when a
    // thread first gets here.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uint64_t hi = gen();
    std::uint64_t lo = gen();
    // Bits 12 to 15 of hi are the 13th hex digit of the text, which therefore is always 4. The
    // next line sets the top two bits of lo to 10, so the 17th digit is 8, 9, a or b.
    hi = (hi & ~std::uint64_t{0xF000}) | 0x4000;                              // version 4
    lo = (lo & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);  // RFC 4122 variant
    const std::string h = fmt::format("{:016x}{:016x}", hi, lo);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Lists the names of a Cookie header for the log and leaves the values out: "a=1; b=2" yields the
// quoted names a and b in brackets.
std::string cookie_names(const std::string& header) {
    // Splitting the empty text yields one empty name, as every split does.
    std::string names;
    for (std::size_t start = 0;;) {
        const auto end = header.find("; ", start);
        const auto piece = std::string_view(header).substr(start, end == std::string::npos ? end : end - start);
        // start is 0 only for the first piece, since each later one begins after a "; ", so it
        // doubles as the test for the comma.
        if (start != 0) names += ", ";
        names += ws::quote_debug(piece.substr(0, piece.find('=')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return "[" + names + "]";
}

Error switch_refused(std::uint16_t status) { return Error::http(fmt::format("Account switch refused: HTTP {}", status)); }

Error switch_not_applied(const std::string& target, const std::optional<std::string>& current) {
    return Error::http(fmt::format("Account switch not applied: the platform reports account {} instead of {}",
                                   current.value_or("none"), target));
}

void stderr_line(const std::string& line) { logtext::stderr_line(line); }

}  // namespace detail

DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::optional<std::string> route, HttpAgent agent, SharedCookieJar cookie_jar,
                             SharedAccountId account_id, std::chrono::milliseconds precheck_timeout)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      route_(std::move(route)),
      agent_(std::move(agent)),
      cookie_jar_(std::move(cookie_jar)),
      account_id_(std::move(account_id)),
      precheck_timeout_(precheck_timeout),
      request_counter_(random_request_start()) {}

// Returns a copy made under the lock, so the caller can keep it while the shared value changes.
std::optional<std::string> DxTradeHandle::account_id() const {
    std::lock_guard lock(account_id_->mutex);
    return account_id_->value;
}

// Gives numbers from 1000 to 9999, always four digits: a counter at 8999 gives 9999 and the next
// one gives 1000 again. Relaxed order is enough because the atomic increment alone gives each
// concurrent caller its own count.
unsigned DxTradeHandle::next_request_number() {
    return 1000 + request_counter_.fetch_add(1, std::memory_order_relaxed) % 9000;
}

std::expected<std::pair<std::uint16_t, std::string>, HttpError> DxTradeHandle::http_send_logged(
    std::string_view method, const std::string& url, std::string_view body,
    std::optional<std::chrono::milliseconds> timeout) const {
    // Blocks until the agent answers. An HTTP error status comes back as a normal pair; only a
    // failure of the transport becomes an HttpError.
    return answer_of(agent_.send(logged_request(method, url, body, timeout)));
}

HttpRequest DxTradeHandle::logged_request(std::string_view method, const std::string& url, std::string_view body,
                                          std::optional<std::chrono::milliseconds> timeout) const {
    HttpRequest request = request_for(method, url, body, timeout);
    log_request(request, body);
    return request;
}

void DxTradeHandle::log_request(const HttpRequest& request, std::string_view body) {
    std::optional<std::string_view> logged_body;
    // An empty body is logged as no body at all.
    if (!body.empty()) logged_body = body;
    ws::log_http_tx(request.method, request.url, request.headers, logged_body);
}

HttpRequest DxTradeHandle::request_for(std::string_view method, const std::string& url, std::string_view body,
                                       std::optional<std::chrono::milliseconds> timeout) const {
    std::string cookie;
    {
        // The lock covers only the building of the header text and is released before the request
        // is sent, so a slow call doesn't block other users of the jar.
        std::lock_guard lock(cookie_jar_->mutex);
        cookie = cookie_jar_->value.to_header_string();
    }
    HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.timeout = timeout;
    request.headers = {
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
    // POST and PUT set a body even when it is empty; for other methods the body argument doesn't
    // reach the request.
    if (method == "POST" || method == "PUT") request.body = std::string(body);
    return request;
}

std::expected<std::pair<std::uint16_t, std::string>, HttpError> DxTradeHandle::answer_of(HttpResult r) const {
    return answer_of(std::move(r), *cookie_jar_);
}

// Needs only a jar and no handle, so an answer can be processed by code that holds just the shared
// jar.
std::expected<std::pair<std::uint16_t, std::string>, HttpError> DxTradeHandle::answer_of(
    HttpResult r, Locked<auth::CookieJar>& jar) {
    if (!r) return std::unexpected(std::move(r.error()));
    auto consumed = ws::http_consume_logged(std::move(*r));
    {
        std::lock_guard lock(jar.mutex);
        // Cookies are merged whatever the status, so a refused request can still renew them. The
        // answer is consumed before the lock is taken.
        auth::merge_set_cookies(jar.value, consumed.headers);
    }
    return std::pair{consumed.status, std::move(consumed.body)};
}

// Does no locking of its own, as it gets the bare jar. Logs the names and the header's total
// length, never the values.
void DxTradeHandle::log_cookie_keys(const auth::CookieJar& jar) {
    const std::string header = jar.to_header_string();
    debug::write_line(fmt::format("[sls] Cookie keys: {} (len={})", detail::cookie_names(header), header.size()));
}

}  // namespace core::dxtrade
