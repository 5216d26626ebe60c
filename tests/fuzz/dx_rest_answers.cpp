// libFuzzer target: the DXtrade platform's REST answers through the connector's readers. The first
// byte picks the request the answer belongs to, the next two its status; the rest is its body (and,
// for the requests that set cookies, also its Set-Cookie values, one a line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dxtrade/answers.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/json_write.hpp"

namespace answers = core::dxtrade::answers;
namespace auth = core::dxtrade::auth;

namespace {

// The body's lines as Set-Cookie headers (and one of another name), then the jar's header text.
void merge_cookies(std::string_view body) {
    core::dxtrade::HeaderList headers;
    std::size_t start = 0;
    while (start <= body.size()) {
        const auto end = body.find('\n', start);
        const auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        headers.emplace_back(headers.size() % 2 ? "set-cookie" : "Set-Cookie", std::string(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    headers.emplace_back("Content-Type", std::string(body.substr(0, 16)));
    auth::CookieJar jar;
    auth::merge_set_cookies(jar, headers);
    volatile std::size_t n = jar.to_header_string().size();
    (void)n;
}

// What was read, as the interface receives it.
template <class T>
void show(const T& value) {
    volatile std::size_t n = core::json_write::text(value).size();
    (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int kind = data[0] % 7;
    const auto status = static_cast<std::uint16_t>((data[1] << 8 | data[2]) % 600);
    const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);
    switch (kind) {
        case 0: {  // the start page, then the login
            volatile std::size_t n = auth::scrape_csrf_token(body).size();
            (void)n;
            merge_cookies(body);
            (void)answers::login(body);
            break;
        }
        case 1:  // the account switch: only its status and cookies are read
            merge_cookies(body);
            break;
        case 2: {  // an order's pre-check, then the order (or a cancel or close) itself
            volatile std::size_t n = answers::precheck_line(status, body).size();
            (void)n;
            (void)answers::reply_or_rejection(status, std::string(body), "Order");
            break;
        }
        case 3:
            (void)answers::suggestions(body);
            break;
        case 4:
            if (auto found = answers::instrument(body)) show(*found);
            break;
        case 5:
            (void)answers::locate_refusal(body, "Short locate for AAPL");
            break;
        default:
            (void)answers::locate_rejection(body);
            break;
    }
    return 0;
}
