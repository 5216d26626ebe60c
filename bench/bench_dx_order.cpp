// How long a DXtrade order takes to reach the platform: from the call of place_order (its pre-check,
// answered, then the order) to the moment the loopback platform has read the order. Beside it, with
// the same request line, headers and body on a bare libcurl handle kept warm: one POST of the order,
// and the pre-check then the order as place_order sends them, which is as fast as that order of the
// two can be. The three alternate, sample by sample, in one run, so all see the same machine; the
// figures are the medians and tails of each, their ratios, and the connections the platform
// accepted while the samples ran.
//
//   bench_dx_order [rounds]   (default 400)
//
// The order path's "[order]" lines go to standard error, as in the program: send it to /dev/null
// so that a terminal's speed stays out of the figures.
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/tunables.hpp"
#include "fake_dxtrade.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace dx = core::dxtrade;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrecheckAnswer =
    R"({"resultingBP":12345.678,"estimatedBPEffect":-1000.5,"metrics":{"potentialDayTrader":false}})";
constexpr const char* kOrderAnswer = R"({"orderId":"9001","status":"ACCEPTED"})";
constexpr const char* kTracking = "5c1d2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Figures {
    double median = 0, p90 = 0, p99 = 0;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.5), at(0.9), at(0.99)};
}

// The order's request on a libcurl handle of its own, options set once; only the URL changes.
class BarePost {
public:
    BarePost(const std::string& base, const std::string& body) {
        const std::vector<std::string> lines = {
            "Content-Type: application/json; charset=UTF-8", "Accept: */*", "Accept-Language: en-US,en;q=0.9",
            "Accept-Encoding: gzip, deflate, br, zstd", "X-Requested-With: XMLHttpRequest", "X-CSRF-Token: csrf-7f3a",
            std::string("X-Atmosphere-tracking-id: ") + kTracking, "Sec-CH-UA: " + std::string(dx::auth::kSecChUa),
            "Sec-CH-UA-Mobile: ?0", "Sec-CH-UA-Platform: " + std::string(dx::auth::kSecChUaPlatform),
            "Sec-Fetch-Dest: empty", "Sec-Fetch-Mode: cors", "Sec-Fetch-Site: same-origin", "Origin: " + base,
            "Referer: " + base + "/", "Cookie: SESSION=sess-9; lang=en", "Expect:"};
        for (const auto& h : lines) headers_ = curl_slist_append(headers_, h.c_str());
        precheck_url_ = base + "/api/prospectiveMetrics/orders/single";
        order_url_ = base + "/api/orders/single";
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, dx::auth::kUserAgent.data());
        curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
    }
    ~BarePost() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }
    BarePost(const BarePost&) = delete;
    BarePost& operator=(const BarePost&) = delete;

    bool order() { return post(order_url_); }
    bool precheck() { return post(precheck_url_); }

private:
    bool post(const std::string& url) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        return curl_easy_perform(easy_) == CURLE_OK;
    }
    CURL* easy_ = curl_easy_init();
    curl_slist* headers_ = nullptr;
    std::string precheck_url_, order_url_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    dx::ws::WIRE_LOG_ENABLED.store(false);  // the program's default

    std::atomic<Clock::rep> order_seen{0};
    peers::FakePeer platform;
    platform.on_http([&](const peers::SeenRequest& r) {
        if (r.target == "/api/orders/single") {
            order_seen.store(Clock::now().time_since_epoch().count());
            return peers::Reply{200, "OK", {}, kOrderAnswer};
        }
        return peers::Reply{200, "OK", {}, kPrecheckAnswer};
    });
    const std::string base = platform.http_url();

    dx::HttpAgentOptions options;
    options.user_agent = std::string(dx::auth::kUserAgent);
    auto jar = std::make_shared<dx::Locked<dx::auth::CookieJar>>();
    jar->value.merge_set_cookie_header("SESSION=sess-9");
    jar->value.merge_set_cookie_header("lang=en");
    auto account = std::make_shared<dx::Locked<std::optional<std::string>>>();
    account->value = "PAPER-1";
    dx::DxTradeHandle handle(base, "csrf-7f3a", kTracking, std::string("ARCA"), dx::HttpAgent(options), jar,
                             account);
    const auto place = [&] {
        return handle.place_order("AAPL", "BUY", 100, "LIMIT", 187.5, {}, "DAY", {}, "12345").has_value();
    };
    BarePost bare(base, handle.order_body("AAPL", "BUY", 100, "LIMIT", 187.5, {}, "DAY", {}, "12345"));
    const auto both = [&] { return bare.precheck() && bare.order(); };

    if (!place() || !bare.order()) {
        std::fprintf(stdout, "the loopback platform did not answer the warm-up\n");
        return 1;
    }
    const std::size_t connections_before = platform.connections();

    // Microseconds from `start` to the platform's read of the order; none when the call failed.
    const auto sample = [&](const auto& call, std::vector<double>& into) {
        const auto start = Clock::now();
        if (!call()) return false;
        into.push_back(std::chrono::duration<double, std::micro>(Clock::duration(order_seen.load()) -
                                                                 start.time_since_epoch())
                           .count());
        return true;
    };
    std::vector<double> placed, posted, sequenced;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        failures += !sample(place, placed);
        failures += !sample([&] { return bare.order(); }, posted);
        failures += !sample(both, sequenced);
    }
    const std::size_t opened = platform.connections() - connections_before;
    if (placed.empty() || posted.empty() || sequenced.empty()) {
        std::fprintf(stdout, "no sample completed (%d failures)\n", failures);
        return 1;
    }

    const auto a = figures(placed);
    const auto b = figures(posted);
    const auto c = figures(sequenced);
    std::fprintf(stdout, "%-40s %9s %9s %9s\n", "to the order's bytes at the platform (us)", "median", "p90", "p99");
    std::fprintf(stdout, "%-40s %9.1f %9.1f %9.1f\n", "place_order (pre-check, then order)", a.median, a.p90, a.p99);
    std::fprintf(stdout, "%-40s %9.1f %9.1f %9.1f\n", "bare libcurl POST of the order, warm", b.median, b.p90, b.p99);
    std::fprintf(stdout, "%-40s %9.1f %9.1f %9.1f\n", "bare pre-check, then the order, warm", c.median, c.p90, c.p99);
    std::fprintf(stdout,
                 "place_order / bare POST %.2f, / bare pre-check then order %.2f; %zu rounds, %d failures, "
                 "%zu connections opened while sampling\n",
                 a.median / b.median, a.median / c.median, placed.size(), failures, opened);
    return 0;
}
