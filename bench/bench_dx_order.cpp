// How long a DXtrade order takes to reach the platform: from the call of place_order (its pre-check,
// and the order behind it) to the moment the loopback platform has read the order. Beside it, with
// the same request lines, headers and body on bare libcurl handles kept warm:
//   - one POST of the order;
//   - the pre-check, its answer, then the order, on one connection: what waiting for the
//     pre-check's answer costs;
//   - the pre-check, then the order on a second connection as soon as the whole pre-check has been
//     written, its answer read after;
//   - the pre-check and the order started together, the pre-check first, as place_order sends
//     them: on warm connections libcurl writes both in one pass, the order right behind the
//     pre-check. This is as fast as the order can follow its pre-check.
// The five alternate, sample by sample, in one run, so all see the same machine; the figures are
// the medians and tails of each, their ratios, and the connections the platform accepted while the
// samples ran.
//
//   bench_dx_order [rounds] [answer delay ms]   (default 400 rounds, no delay)
//
// On loopback an answer comes back about as fast as the client can send its next request. A delay
// holds each of the platform's answers that long, as a platform a network away would: what waiting
// for the pre-check's answer costs there.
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

// The order's requests on libcurl handles of their own, options set once: one handle that sends
// either request, and a pair in a multi handle, each on a connection of its own.
class Bare {
public:
    Bare(const std::string& base, const std::string& body) : body_size_(static_cast<curl_off_t>(body.size())) {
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
        for (CURL* h : {single_, pair_precheck_, pair_order_}) {
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_USERAGENT, dx::auth::kUserAgent.data());
            curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body_size_);
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
        }
        curl_easy_setopt(pair_precheck_, CURLOPT_URL, precheck_url_.c_str());
        curl_easy_setopt(pair_order_, CURLOPT_URL, order_url_.c_str());
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 2L);
    }
    ~Bare() {
        curl_multi_cleanup(multi_);
        for (CURL* h : {single_, pair_precheck_, pair_order_}) curl_easy_cleanup(h);
        curl_slist_free_all(headers_);
    }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    bool order() { return post(order_url_); }
    bool precheck_answered_then_order() { return post(precheck_url_) && post(order_url_); }

    // The pre-check, and the order once the whole pre-check has been written.
    bool precheck_then_order() { return pair(false); }
    // Both added at once, the pre-check first, as place_order sends them: on warm connections
    // libcurl writes the pre-check and then the order in one pass.
    bool precheck_with_order() { return pair(true); }

private:
    bool pair(bool at_once) {
        curl_multi_add_handle(multi_, pair_precheck_);
        if (at_once) curl_multi_add_handle(multi_, pair_order_);
        bool order_added = at_once, ok = true;
        for (int done = 0; done < 2;) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                ok = ok && m->data.result == CURLE_OK;
                curl_multi_remove_handle(multi_, m->easy_handle);
                ++done;
            }
            curl_off_t sent = 0;
            curl_easy_getinfo(pair_precheck_, CURLINFO_SIZE_UPLOAD_T, &sent);
            if (!order_added && (sent >= body_size_ || done > 0)) {
                order_added = true;
                curl_multi_add_handle(multi_, pair_order_);
                continue;
            }
            if (done < 2) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        return ok;
    }

    bool post(const std::string& url) {
        curl_easy_setopt(single_, CURLOPT_URL, url.c_str());
        return curl_easy_perform(single_) == CURLE_OK;
    }
    const curl_off_t body_size_;
    CURL* single_ = curl_easy_init();
    CURL* pair_precheck_ = curl_easy_init();
    CURL* pair_order_ = curl_easy_init();
    CURLM* multi_ = curl_multi_init();
    curl_slist* headers_ = nullptr;
    std::string precheck_url_, order_url_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const std::chrono::milliseconds delay(argc > 2 ? std::max(0, std::atoi(argv[2])) : 0);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    dx::ws::WIRE_LOG_ENABLED.store(false);  // the program's default

    std::atomic<Clock::rep> order_seen{0};
    peers::FakePeer platform;
    platform.on_http([&](const peers::SeenRequest& r) {
        const bool order = r.target == "/api/orders/single";
        if (order) order_seen.store(Clock::now().time_since_epoch().count());
        peers::Reply reply{200, "OK", {}, order ? kOrderAnswer : kPrecheckAnswer};
        reply.delay_headers = delay;
        return reply;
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
    Bare bare(base, handle.order_body("AAPL", "BUY", 100, "LIMIT", 187.5, {}, "DAY", {}, "12345"));

    // Every path once, so that each has its connections open before the samples.
    if (!place() || !bare.order() || !bare.precheck_then_order()) {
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
    std::vector<double> placed, posted, answered, followed, together;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        failures += !sample(place, placed);
        failures += !sample([&] { return bare.order(); }, posted);
        failures += !sample([&] { return bare.precheck_answered_then_order(); }, answered);
        failures += !sample([&] { return bare.precheck_then_order(); }, followed);
        failures += !sample([&] { return bare.precheck_with_order(); }, together);
    }
    const std::size_t opened = platform.connections() - connections_before;
    if (placed.empty() || posted.empty() || answered.empty() || followed.empty() || together.empty()) {
        std::fprintf(stdout, "no sample completed (%d failures)\n", failures);
        return 1;
    }

    const auto a = figures(placed);
    const auto b = figures(posted);
    const auto c = figures(answered);
    const auto d = figures(followed);
    const auto e = figures(together);
    std::fprintf(stdout, "%-46s %9s %9s %9s\n", "to the order's bytes at the platform (us)", "median", "p90", "p99");
    const auto row = [](const char* what, const Figures& f) {
        std::fprintf(stdout, "%-46s %9.1f %9.1f %9.1f\n", what, f.median, f.p90, f.p99);
    };
    row("place_order (pre-check, the order behind it)", a);
    row("bare POST of the order, warm", b);
    row("bare pre-check answered, then the order", c);
    row("bare pre-check, the order once it has left", d);
    row("bare pre-check and order in one pass", e);
    // One POST is no yardstick for an order that must follow its pre-check: the pair in one pass is.
    std::fprintf(stdout,
                 "place_order / bare pair in one pass %.2f, / bare pre-check then order %.2f, / bare pre-check "
                 "answered then order %.2f; %zu rounds, answers held %lld ms, %d failures, %zu connections opened "
                 "while sampling\n",
                 a.median / e.median, a.median / d.median, a.median / c.median, placed.size(),
                 static_cast<long long>(delay.count()), failures, opened);
    return 0;
}
