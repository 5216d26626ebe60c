/*
 * Drives DxTradeHandle against an in-process fake peer and checks what reaches the wire, what
 * comes back and what is logged. The fixture owns the peer, a cookie jar and an account id; the
 * handles it makes share that jar, so a test can look into it directly after a call. Answers flow
 * back through the jar: a Set-Cookie in one reply shows up in the Cookie header of the next
 * request. The cookie-key logging test stands apart and needs no peer.
 */
#include "core/dxtrade/handle.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"
#include "log_capture.hpp"
#include "support/patience.hpp"

namespace {

namespace dx = core::dxtrade;
using dx::HeaderList;
using namespace std::chrono_literals;

using peers::caller_part;
using peers::lower;

// Member order matters: the peer's handler captures this and waits on slow_gate, so the gate and
// its promise are declared before peer and outlive it.
struct HandleFixture : ::testing::Test {
    HandleFixture() {
        peer.on_http([this](const peers::SeenRequest& r) -> peers::Reply {
            if (r.target == "/api/missing")
                return {404, "Not Found", {{"Set-Cookie", "a=404"}, {"SET-COOKIE", "b=x"}, {"set-cookie", "b=y"}}, "nope"};
            if (r.target == "/api/fail") return {500, "Server Error", {}, "boom"};
            if (r.target == "/api/slow") {
                // Held until the test lets it go, so whatever else is answered meanwhile did not wait for it.
                slow_gate.wait_for(kxtest::kPatience);
                return {200, "OK", {}, "slow"};
            }
            // The cookie records the method of the last request that got this far; the special
            // targets above return earlier and leave it alone.
            return {200, "OK", {{"Set-Cookie", "seen=" + r.method}}, "ok:" + r.body};
        });
        jar->value.merge_set_cookie_header("JSESSIONID=s1");
    }
    // Runs before the members are destroyed, so a handler still waiting on the gate is let go
    // before peer is torn down.
    ~HandleFixture() override { release_slow(); }
    void release_slow() {
        // The exchange lets one caller through. A second set_value would throw, and from the
        // destructor that would end the process.
        if (!slow_released.exchange(true)) slow_release.set_value();
    }
    // Each handle gets an agent of its own but the fixture's jar and account. The two literals
    // come back as the X-CSRF-Token and X-Atmosphere-tracking-id values.
    dx::DxTradeHandle make(const std::string& base) const {
        dx::HttpAgentOptions o;
        o.user_agent = std::string(dx::auth::kUserAgent);
        o.timeout = kxtest::kPatience;
        return dx::DxTradeHandle(base, "CSRF-1", "track-9", std::nullopt, dx::HttpAgent(o), jar, account);
    }
    std::promise<void> slow_release;
    std::shared_future<void> slow_gate = slow_release.get_future().share();
    std::atomic<bool> slow_released{false};
    peers::FakePeer peer;
    dx::SharedCookieJar jar = std::make_shared<dx::Locked<dx::auth::CookieJar>>();
    dx::SharedAccountId account = std::make_shared<dx::Locked<std::optional<std::string>>>();
};

TEST_F(HandleFixture, SendsTheSixteenBrowserHeadersAndReturnsEveryStatus) {
    const auto base = peer.http_url();
    const auto handle = make(base);
    auto r = handle.http_send_logged("POST", base + "/api/orders/single", R"({"q":1})");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, (std::pair<std::uint16_t, std::string>{200, R"(ok:{"q":1})"}));

    // Compared as a whole list, so order counts and an extra or missing header fails. Cookie holds
    // the value the fixture's constructor put in the jar.
    const HeaderList expected = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", "CSRF-1"},
        {"X-Atmosphere-tracking-id", "track-9"},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base},
        {"Referer", base + "/"},
        {"Cookie", "JSESSIONID=s1"},
    };
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(caller_part(seen[0]), expected);
    EXPECT_EQ(seen[0].header("User-Agent"), std::string(dx::auth::kUserAgent));

    // Error statuses are results, and their cookies count; the later of two values wins.
    r = handle.http_send_logged("GET", base + "/api/missing", "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::pair<std::uint16_t, std::string>{404, "nope"}));
    r = handle.http_send_logged("PUT", base + "/api/fail", "{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 500);
    {
        // The block gives up the lock before the next send, which uses the same jar.
        std::lock_guard lock(jar->mutex);
        const auto& c = jar->value.cookies();
        EXPECT_EQ(c.at("a"), "404");
        EXPECT_EQ(c.at("b"), "y");
        // Still POST: the GET and PUT since then went to /api/missing and /api/fail, whose replies
        // do not set this cookie.
        EXPECT_EQ(c.at("seen"), "POST");
        EXPECT_EQ(c.at("JSESSIONID"), "s1");
    }
    // The next request carries the merged jar.
    ASSERT_TRUE(handle.http_send_logged("GET", base + "/api/x", ""));
    seen = peer.requests();
    EXPECT_NE(seen.back().header("Cookie")->find("a=404"), std::string::npos);
}

// GET and DELETE send no body even when given one, while an empty POST still states its length as
// 0.
TEST_F(HandleFixture, BodiesByMethodAndTheirWireLines) {
    testlog::LogCapture log;
    const auto base = peer.http_url();
    const auto handle = make(base);
    ASSERT_TRUE(handle.http_send_logged("GET", base + "/api/g", "ignored"));
    ASSERT_TRUE(handle.http_send_logged("DELETE", base + "/api/d", "ignored"));
    ASSERT_TRUE(handle.http_send_logged("POST", base + "/api/p", ""));
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[2].header("Content-Length"), "0");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json; charset=UTF-8");

    const auto tx = log.with_prefix("[wire/http-tx]");
    ASSERT_EQ(tx.size(), 3u);
    // The log shows the text the caller passed, although the GET went out without it.
    EXPECT_TRUE(tx[0].ends_with(R"(] text="ignored")")) << tx[0];
    EXPECT_TRUE(tx[1].starts_with("[wire/http-tx] method=DELETE url=" + base + "/api/d headers=[Content-Type="));
    EXPECT_TRUE(tx[2].ends_with("] <no-body>")) << tx[2];
    EXPECT_NE(tx[0].find(R"(X-CSRF-Token="<redacted>")"), std::string::npos);
    // The cookie's name stays readable and its value is masked; the token is masked whole.
    EXPECT_NE(tx[0].find(R"(Cookie="JSESSIONID=<redacted>")"), std::string::npos);
    EXPECT_EQ(log.all().find("CSRF-1"), std::string::npos);
    EXPECT_EQ(log.with_prefix("[wire/http-rx] status=200").size(), 3u);
}

TEST_F(HandleFixture, TransportErrorLeavesJarAloneAndSlowCallsDoNotBlockOthers) {
    const auto dead = make("http://127.0.0.1:1");
    auto r = dead.http_send_logged("GET", "http://127.0.0.1:1/api/x", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
    {
        std::lock_guard lock(jar->mutex);
        EXPECT_EQ(jar->value.to_header_string(), "JSESSIONID=s1");
    }

    const auto base = peer.http_url();
    const auto handle = make(base);
    // launch::async is required: a deferred call would not start until get(), and the peer would
    // never see it.
    auto slow = std::async(std::launch::async, [&] { return handle.http_send_logged("GET", base + "/api/slow", ""); });
    const auto slow_arrived = [&] {
        const auto seen = peer.requests();
        return std::any_of(seen.begin(), seen.end(), [](const auto& q) { return q.target == "/api/slow"; });
    };
    // The fast request must not go out before the slow one is held at the peer, or the test would
    // prove nothing; the deadline keeps a lost request from hanging it.
    const auto until = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (!slow_arrived() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(slow_arrived());
    ASSERT_TRUE(handle.http_send_logged("GET", base + "/api/fast", ""));
    // A zero wait only polls: timeout means the slow call is still under way after the fast one
    // has returned.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow call ended before it was answered";
    release_slow();
    EXPECT_EQ(slow.get().value().second, "slow");
}

TEST(DxTradeHandle, LogCookieKeysNamesWithoutValues) {
    testlog::LogCapture log;
    dx::auth::CookieJar empty;
    dx::DxTradeHandle::log_cookie_keys(empty);
    dx::auth::CookieJar one;
    one.merge_set_cookie_header("JSESSIONID=secretvalue");
    dx::DxTradeHandle::log_cookie_keys(one);
    dx::auth::CookieJar two;
    two.merge_set_cookie_header("a=1");
    two.merge_set_cookie_header("bb=22");
    dx::DxTradeHandle::log_cookie_keys(two);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // An empty jar is logged as one empty name, not as an empty list.
    EXPECT_EQ(lines[0], R"([sls] Cookie keys: [""] (len=0))");
    // len counts the whole cookie string, values included: 10 for the name, 1 for the equals sign,
    // 11 for the value.
    EXPECT_EQ(lines[1], R"([sls] Cookie keys: ["JSESSIONID"] (len=22))");
    // Either order of names is accepted. The length is the same both ways: "a=1" is 3, "; " is 2
    // and "bb=22" is 5, which makes 10.
    EXPECT_TRUE(lines[2] == R"([sls] Cookie keys: ["a", "bb"] (len=10))" ||
                lines[2] == R"([sls] Cookie keys: ["bb", "a"] (len=10))")
        << lines[2];
    EXPECT_EQ(log.all().find("secretvalue"), std::string::npos);
}

}  // namespace
