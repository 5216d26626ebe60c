#include "core/dxtrade/http.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"
#include "support/patience.hpp"

namespace {

// Loopback traffic must never be routed through a proxy named by the environment.
const bool kProxiesCleared = [] {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    return true;
}();

using core::dxtrade::HeaderList;
using core::dxtrade::HttpAgent;
using core::dxtrade::HttpAgentOptions;
using namespace std::chrono_literals;

HttpAgentOptions opts(std::string ca = {}) {
    HttpAgentOptions o;
    o.user_agent = "kx-test-agent/1";
    // A call that should succeed waits as long as the machine needs; the cases about limits set
    // their own.
    o.timeout = kxtest::kPatience;
    o.connect_timeout = kxtest::kPatience;
    o.extra_ca_pem = std::move(ca);
    return o;
}

using peers::caller_part;
using peers::lower;

TEST(HttpAgent, CallerHeadersReplaceOwnInCallerOrderAndEmptyValuesAreSent) {
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest&) { return peers::Reply{200, "OK", {}, "fine"}; });
    const HeaderList headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-CSRF-Token", ""},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Cookie", ""},
    };
    HttpAgent agent(opts());
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        auto r = agent.send(method, peer.http_url() + "/api/x?q=1", headers, std::string_view(R"({"a":1})"));
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "fine");
    }
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& req : seen) {
        EXPECT_EQ(req.target, "/api/x?q=1");
        EXPECT_EQ(caller_part(req), headers) << req.method;
        EXPECT_EQ(req.header("User-Agent"), "kx-test-agent/1");
        EXPECT_FALSE(req.has_header("Expect"));
    }
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, R"({"a":1})");
    EXPECT_EQ(seen[2].method, "PUT");
    EXPECT_EQ(seen[2].body, R"({"a":1})");
    EXPECT_EQ(seen[3].method, "DELETE");
    EXPECT_EQ(seen[3].body, "");
    EXPECT_FALSE(seen[3].has_header("Content-Length") && seen[3].header("Content-Length") != "0");
}

TEST(HttpAgent, EveryStatusIsAResponseWithHeadersInOrderAndLowerCase) {
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest& r) {
        if (r.target == "/404") return peers::Reply{404, "Not Found", {{"Set-Cookie", "a=1"}, {"SET-COOKIE", "b=2"}}, "nope"};
        return peers::Reply{500, "Internal Server Error", {{"X-Thing", "v"}}, ""};
    });
    HttpAgent agent(opts());
    auto r = agent.send("GET", peer.http_url() + "/404", {}, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "nope");
    EXPECT_EQ(r->url, peer.http_url() + "/404");
    const HeaderList cookies = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
    HeaderList got;
    for (const auto& h : r->headers)
        if (h.first == "set-cookie") got.push_back(h);
    EXPECT_EQ(got, cookies);

    r = agent.send("POST", peer.http_url() + "/500", {}, std::string_view{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), std::pair<std::string, std::string>{"x-thing", "v"}),
              r->headers.end());
}

TEST(HttpAgent, CompressedBodiesAreDecoded) {
    const std::string text(5000, 'z');
    peers::FakePeer peer;
    peer.on_http([&](const peers::SeenRequest& r) {
        peers::Reply reply{200, "OK", {}, text + r.target};
        reply.encoding = r.target.substr(1);
        return reply;
    });
    HttpAgent agent(opts());
    for (const std::string enc : {"gzip", "deflate", "br", "zstd"}) {
        auto r = agent.send("GET", peer.http_url() + "/" + enc, {{"Accept-Encoding", "gzip, deflate, br, zstd"}},
                            std::nullopt);
        ASSERT_TRUE(r.has_value()) << enc << ": " << r.error().text;
        EXPECT_EQ(r->body, text + "/" + enc) << enc;
    }
}

TEST(HttpAgent, RedirectsAreFollowedWithinLimitAndCredentialsStayHome) {
    peers::FakePeer home, other;
    other.on_http([](const peers::SeenRequest&) { return peers::Reply{200, "OK", {}, "elsewhere"}; });
    home.on_http([&](const peers::SeenRequest& r) {
        if (r.target == "/login") return peers::Reply{302, "Found", {{"Location", "/landing"}}, ""};
        if (r.target == "/landing") return peers::Reply{200, "OK", {}, "landed"};
        if (r.target == "/away") return peers::Reply{307, "Temporary Redirect", {{"Location", other.http_url() + "/x"}}, ""};
        if (r.target.starts_with("/loop")) {
            const int n = std::stoi(r.target.substr(5));
            return peers::Reply{301, "Moved", {{"Location", "/loop" + std::to_string(n + 1)}}, ""};
        }
        return peers::Reply{404, "Not Found", {}, ""};
    });
    HttpAgent agent(opts());
    const HeaderList creds = {{"Cookie", "sid=secret"}, {"X-CSRF-Token", "tok"}, {"Accept", "*/*"}};

    // A 302 after a POST continues as a GET without the body, like a browser.
    auto r = agent.send("POST", home.http_url() + "/login", creds, std::string_view("{}"));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(r->url, home.http_url() + "/landing");
    auto seen = home.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("Cookie"), "sid=secret");

    // Another origin gets the request but never the session's cookie or token.
    r = agent.send("POST", home.http_url() + "/away", creds, std::string_view("{}"));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "elsewhere");
    const auto away = other.requests();
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].method, "POST");  // 307 keeps method and body
    EXPECT_EQ(away[0].body, "{}");
    EXPECT_FALSE(away[0].has_header("Cookie"));
    EXPECT_FALSE(away[0].has_header("X-CSRF-Token"));
    EXPECT_EQ(away[0].header("Accept"), "*/*");

    // Five redirects are followed, the sixth is an error.
    r = agent.send("GET", home.http_url() + "/loop1", {}, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("redirect"), std::string::npos);
    seen = home.requests();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& q) { return q.target.starts_with("/loop"); }), 6);
}

TEST(HttpAgent, TransportFailuresAreErrorsAndBrokenBodiesAreEmpty) {
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest& r) {
        peers::Reply reply{200, "OK", {}, "late"};
        // Held until the peer stops: only the agent's limit ends these waits.
        if (r.target == "/slow-head") reply.delay_headers = 10min;
        if (r.target == "/slow-body") reply.delay_body = 10min;
        if (r.target == "/huge") reply.body.assign(core::dxtrade::kMaxBodyBytes + 1, 'h');
        if (r.target == "/limit") reply.body.assign(core::dxtrade::kMaxBodyBytes, 'h');
        if (r.target == "/drop") reply.drop = true;
        return reply;
    });
    HttpAgent agent(opts());

    auto r = agent.send("GET", peer.http_url() + "/slow-head", {}, std::nullopt, 500ms);
    EXPECT_FALSE(r.has_value());

    // The status arrived, the body did not: a response without a body. The limit must leave the
    // status ample time to arrive on a busy machine.
    r = agent.send("GET", peer.http_url() + "/slow-body", {}, std::nullopt, 5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->body.has_value());

    r = agent.send("GET", peer.http_url() + "/huge", {}, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->body.has_value());
    r = agent.send("GET", peer.http_url() + "/limit", {}, std::nullopt);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->body.has_value());
    EXPECT_EQ(r->body->size(), core::dxtrade::kMaxBodyBytes);

    r = agent.send("GET", peer.http_url() + "/drop", {}, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());

    // Nothing listens on port 1 of the loopback.
    r = agent.send("GET", "http://127.0.0.1:1/", {}, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
}

TEST(HttpAgent, HeaderValueWithLineBreakIsRefusedBeforeSending) {
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest&) { return peers::Reply{}; });
    HttpAgent agent(opts());
    for (const std::string bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
        auto r = agent.send("GET", peer.http_url() + "/", {{"X-Value", bad}}, std::nullopt);
        EXPECT_FALSE(r.has_value());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpAgent, TlsIsVerifiedAgainstTrustedRoots) {
    const auto ca = peers::make_test_ca();
    const auto stranger = peers::make_test_ca("another CA");
    peers::FakePeer peer(&ca);
    peer.on_http([](const peers::SeenRequest&) { return peers::Reply{200, "OK", {}, "secure"}; });

    auto r = HttpAgent(opts(ca.ca_pem)).send("GET", peer.http_url() + "/", {}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "secure");
    // localhost is named by the certificate as well.
    r = HttpAgent(opts(ca.ca_pem)).send("GET", "https://localhost:" + std::to_string(peer.port()) + "/", {},
                                        std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().text;

    for (const auto& o : {opts(), opts(stranger.ca_pem)}) {
        r = HttpAgent(o).send("GET", peer.http_url() + "/", {}, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().text.empty());
    }
}

}  // namespace
