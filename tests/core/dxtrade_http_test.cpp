#include "core/dxtrade/http.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Kept connections stay young however slow the machine; the cases about their age set their own.
    o.reuse_idle_limit = kxtest::kPatience;
    o.extra_ca_pem = std::move(ca);
    return o;
}

using peers::caller_part;
using peers::lower;

// The first request's result, which may come after its call has returned, on the agent's thread.
class Told {
public:
    std::function<void(core::dxtrade::HttpResult)> callback() const {
        return [p = promise_](core::dxtrade::HttpResult r) { p->set_value(std::move(r)); };
    }
    // None when it did not come within the common patience.
    std::optional<core::dxtrade::HttpResult> get() {
        if (future_.wait_for(kxtest::kPatience) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<core::dxtrade::HttpResult>> promise_ =
        std::make_shared<std::promise<core::dxtrade::HttpResult>>();
    std::future<core::dxtrade::HttpResult> future_ = promise_->get_future();
};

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

// Requests after the first go out on the connection the first one opened, each with its own
// headers only: nothing of an earlier request (its headers, the server's cookies) rides along.
TEST(HttpAgent, AKeptConnectionCarriesEachRequestWithOnlyItsOwnHeaders) {
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest& r) {
        return peers::Reply{200, "OK", {{"Set-Cookie", "SERVER=" + r.method}}, r.method + " " + r.body};
    });
    struct Step {
        std::string method;
        HeaderList headers;
        std::string body;
    };
    // Each names the headers the client would otherwise add itself, so what arrives is the caller's only.
    const auto with = [](HeaderList own) {
        HeaderList h = {{"Content-Type", "application/json; charset=UTF-8"}, {"Accept", "*/*"}, {"Accept-Encoding", "gzip"}};
        h.insert(h.end(), own.begin(), own.end());
        return h;
    };
    const std::vector<Step> steps = {
        {"POST", with({{"Cookie", "SESSION=a; lang=en"}, {"X-CSRF-Token", "tok-1"}, {"X-Extra", "1"}}), R"({"n":1})"},
        {"GET", with({{"Cookie", ""}}), ""},
        {"PUT", with({{"X-CSRF-Token", "tok-2"}}), R"({"n":3})"},
        {"DELETE", with({{"Cookie", "SESSION=b"}}), ""},
        {"POST", with({}), ""},
    };
    HttpAgent agent(opts());
    for (const auto& step : steps) {
        auto r = agent.send(step.method, peer.http_url() + "/api/x", step.headers,
                            step.body.empty() ? std::nullopt : std::optional<std::string_view>(step.body));
        ASSERT_TRUE(r.has_value()) << step.method << ": " << r.error().text;
        EXPECT_EQ(r->body, step.method + " " + step.body);
    }
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].method, steps[i].method);
        EXPECT_EQ(seen[i].body, steps[i].body);
        EXPECT_EQ(caller_part(seen[i]), steps[i].headers);
    }
    EXPECT_EQ(peer.connections(), 1u);
}

// The platform may close a kept connection at any time; the next request then opens another and
// neither fails nor goes out twice.
TEST(HttpAgent, AConnectionThePeerClosedIsOpenedAgainWithoutFailingTheRequest) {
    enum class How { AfterTheReply, AfterAReplySayingSo, OnceIdle };
    for (const How how : {How::AfterTheReply, How::AfterAReplySayingSo, How::OnceIdle}) {
        SCOPED_TRACE(static_cast<int>(how));
        peers::FakePeer peer;
        peer.on_http([how](const peers::SeenRequest& r) {
            peers::Reply reply{200, "OK", {}, "took " + r.body};
            if (how == How::AfterTheReply) reply.close = true;
            if (how == How::AfterAReplySayingSo) reply.headers = {{"Connection", "close"}};
            return reply;
        });
        if (how == How::OnceIdle) peer.close_idle_after(50ms);
        HttpAgent agent(opts());
        constexpr int kRequestCount = 3;
        for (int i = 1; i <= kRequestCount; ++i) {
            const std::string body = R"({"order":)" + std::to_string(i) + "}";
            auto r = agent.send("POST", peer.http_url() + "/api/orders/single", {}, std::string_view(body));
            ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text;
            EXPECT_EQ(r->body, "took " + body);
            // The close has reached this side before the next request: this is not the race of a
            // request meeting a close on the way.
            ASSERT_TRUE(kxtest::eventually([&] { return peer.closed() == static_cast<std::size_t>(i); }));
        }
        const auto seen = peer.requests();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequestCount));
        for (int i = 0; i < kRequestCount; ++i) EXPECT_EQ(seen[i].body, R"({"order":)" + std::to_string(i + 1) + "}");
        EXPECT_EQ(peer.connections(), static_cast<std::size_t>(kRequestCount));
    }
}

// A kept connection that closes after the request left, with no answer: the server may have read
// the request and acted on it. Only a GET is asked again; anything else fails, saying it left.
TEST(HttpAgent, OnlyAGetIsSentAgainWhenAKeptConnectionDiesUnderIt) {
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        peers::FakePeer peer;
        std::atomic<int> dropped{0};
        peer.on_http([&](const peers::SeenRequest& r) {
            peers::Reply reply{200, "OK", {}, "done " + r.method};
            if (r.target == "/api/act" && dropped.fetch_add(1) == 0) reply.drop = true;
            return reply;
        });
        HttpAgent agent(opts());
        ASSERT_TRUE(agent.send("GET", peer.http_url() + "/api/warm", {}, std::nullopt).has_value());
        auto r = agent.send(method, peer.http_url() + "/api/act", {}, std::string_view("{}"));
        const auto acts = [&] {
            const auto seen = peer.requests();
            return std::count_if(seen.begin(), seen.end(), [](const auto& q) { return q.target == "/api/act"; });
        };
        if (method == "GET") {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(r->body, "done GET");
            EXPECT_EQ(acts(), 2);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().sent);
            EXPECT_EQ(acts(), 1);
            // The agent goes on with a new connection.
            r = agent.send(method, peer.http_url() + "/api/act", {}, std::string_view("{}"));
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(acts(), 2);
        }
        EXPECT_EQ(peer.connections(), 2u);
    }
}

// Callers on several threads share the agent's connections, never a request: each gets the answer
// to its own, and no more connections are opened than requests were under way at once.
TEST(HttpAgent, CallersOnSeveralThreadsEachGetTheirOwnAnswer) {
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest& r) { return peers::Reply{200, "OK", {}, "re " + r.body}; });
    HttpAgent agent(opts());
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string body = std::to_string(t) + "/" + std::to_string(i);
                auto r = agent.send("POST", peer.http_url() + "/api/orders/single", {{"X-Caller", body}},
                                    std::string_view(body));
                if (!r || r->body != "re " + body) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& q : seen) EXPECT_EQ(q.header("X-Caller"), q.body);
    EXPECT_LE(peer.connections(), static_cast<std::size_t>(kThreads));
}

// Two requests in order: the second goes out on a connection of its own once the whole of the
// first has been written, without waiting for the first's answer. The server holds each first
// answer until the second has arrived; the first's caller still gets that answer, whatever it is.
// A request on a new connection leaves two open, and the pairs go out on those two.
TEST(HttpAgent, TheSecondOfTwoRequestsFollowsTheFirstWithoutWaitingForItsAnswer) {
    using core::dxtrade::HttpRequest;
    using core::dxtrade::HttpResult;
    struct Case {
        std::string what;
        peers::Reply first;
        std::string told;  // the first's body, or its error's start
    };
    peers::Reply dropped;
    dropped.drop = true;
    const std::vector<Case> cases = {
        {"answered", {200, "OK", {}, "first done"}, "first done"},
        {"refused", {503, "Busy", {}, "not now"}, "not now"},
        {"answer lost", dropped, "the connection closed before the answer came"},
    };
    peers::FakePeer peer;
    std::atomic<std::size_t> at{0};
    std::atomic<int> held{0}, followed{0};
    peer.on_http([&](const peers::SeenRequest& r) {
        const auto to = [](const std::string& target) {
            return [target](const peers::SeenRequest& q) { return q.target == target; };
        };
        const std::string n = r.target.substr(r.target.rfind('/') + 1);
        if (r.target.starts_with("/first/")) {
            held += kxtest::eventually([&] { return peer.arrived(to("/second/" + n)); });
            return cases[at.load()].first;
        }
        followed += peer.arrived(to("/first/" + n));
        return peers::Reply{200, "OK", {}, "second " + r.body};
    });
    HttpAgent agent(opts());
    ASSERT_TRUE(agent.send("GET", peer.http_url() + "/warm", {}, std::nullopt));
    ASSERT_TRUE(agent.send(HttpRequest{.method = "GET", .url = peer.http_url() + "/warm", .headers = {},
                                       .body = std::nullopt, .timeout = std::nullopt, .new_connection = true}));
    ASSERT_EQ(peer.connections(), 2u);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        at = i;
        const std::string n = std::to_string(i);
        Told first_told;
        const HttpRequest first{.method = "POST", .url = peer.http_url() + "/first/" + n, .headers = {},
                                .body = "check " + n, .timeout = std::nullopt, .new_connection = false};
        const HttpRequest second{.method = "POST", .url = peer.http_url() + "/second/" + n, .headers = {},
                                 .body = "act " + n, .timeout = std::nullopt, .new_connection = false};
        auto r = agent.send_in_order(first, first_told.callback(), second);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, "second act " + n);
        const auto told = first_told.get();
        ASSERT_TRUE(told);
        if (cases[i].first.drop) {
            ASSERT_FALSE(*told);
            EXPECT_EQ(told->error().text, cases[i].told);
            EXPECT_TRUE(told->error().sent);
        } else {
            ASSERT_TRUE(*told) << told->error().text;
            EXPECT_EQ((*told)->status, cases[i].first.status);
            EXPECT_EQ((*told)->body, cases[i].told);
        }
        EXPECT_EQ(held.load(), static_cast<int>(i) + 1) << "the second waited for the first's answer";
        EXPECT_EQ(followed.load(), static_cast<int>(i) + 1) << "the second reached the server first";
    }
    // Every pair went out on the two connections already open.
    EXPECT_EQ(peer.connections(), 2u);
}

// A first request that cannot go out at all holds nothing up: its caller hears why, and the second
// goes out alone.
TEST(HttpAgent, TheSecondOfTwoRequestsGoesOutWhenTheFirstCannot) {
    using core::dxtrade::HttpRequest;
    using core::dxtrade::HttpResult;
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest& r) { return peers::Reply{200, "OK", {}, "took " + r.body}; });
    HttpAgent agent(opts());
    Told first_told;
    const HttpRequest nowhere{.method = "POST", .url = "http://127.0.0.1:1/check", .headers = {}, .body = "c",
                              .timeout = std::nullopt, .new_connection = false};
    const HttpRequest order{.method = "POST", .url = peer.http_url() + "/act", .headers = {}, .body = "o",
                            .timeout = std::nullopt, .new_connection = false};
    auto r = agent.send_in_order(nowhere, first_told.callback(), order);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "took o");
    const auto told = first_told.get();
    ASSERT_TRUE(told);
    ASSERT_FALSE(*told);
    EXPECT_FALSE(told->error().sent);
    EXPECT_EQ(peer.requests().size(), 1u);
}

// The second request's connection is ready at once and the first's is not: the second still waits
// until the whole of the first has been written, and holding it back closes no connection: it goes
// out on the one it had. The first's server keeps its accept queue full (a listen backlog of 0 and a
// connection it has not taken), so the kernel drops the client's connection attempts until the
// server frees the queue; it does so only once the second has arrived, or after two seconds.
TEST(HttpAgent, TheSecondWaitsForTheFirstWhoseConnectionIsSlowToOpen) {
    using core::dxtrade::HttpRequest;
    using core::dxtrade::HttpResult;
    const auto loopback = [](std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    };
    enum class Warm { ByAnEarlierPair, ByOneRequest };
    for (const Warm warm_by : {Warm::ByAnEarlierPair, Warm::ByOneRequest}) {
        SCOPED_TRACE(static_cast<int>(warm_by));
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in at = loopback(0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        socklen_t len = sizeof at;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
        const std::uint16_t slow_port = ntohs(at.sin_port);
        const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = loopback(slow_port);
        ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

        std::atomic<bool> freed{false}, second_arrived{false}, second_ahead{false};
        peers::FakePeer peer;
        peer.on_http([&](const peers::SeenRequest& r) {
            if (r.target == "/second") {
                second_ahead = !freed;
                second_arrived = true;
            }
            return peers::Reply{200, "OK", {}, "took " + r.body};
        });
        HttpAgent agent(opts());
        // An earlier pair, with bodies longer than these, counts as neither of these being written.
        const HttpRequest warm{.method = "POST", .url = peer.http_url() + "/warm", .headers = {},
                               .body = "an earlier, longer body", .timeout = std::nullopt, .new_connection = false};
        if (warm_by == Warm::ByAnEarlierPair) {
            Told warm_told;
            ASSERT_TRUE(agent.send_in_order(warm, warm_told.callback(), warm));
            ASSERT_TRUE(warm_told.get());  // its lane is free again
        } else {
            ASSERT_TRUE(agent.send(warm));
        }
        const std::size_t warm_connections = peer.connections();

        std::thread slow([&] {
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!second_arrived && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            freed = true;  // before the queue has room: nothing can reach this server until then
            ::close(::accept(listener, nullptr, nullptr));
            ::close(filler);
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (got.find("check") == std::string::npos) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nchecked";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        });
        Told first_told;
        const HttpRequest first{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(slow_port) + "/first",
                                .headers = {}, .body = "check", .timeout = std::nullopt, .new_connection = false};
        const HttpRequest second{.method = "POST", .url = peer.http_url() + "/second", .headers = {}, .body = "act",
                                 .timeout = std::nullopt, .new_connection = false};
        std::optional<bool> left_once_freed;
        auto r = agent.send_in_order(
            first, first_told.callback(), second, [&] { left_once_freed = freed.load(); });
        const auto told = first_told.get();
        slow.join();
        ::close(listener);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, "took act");
        ASSERT_TRUE(told && *told);
        EXPECT_EQ((*told)->body, "checked");
        EXPECT_FALSE(second_ahead.load()) << "the second was written before the first";
        EXPECT_EQ(left_once_freed, std::optional<bool>(true)) << "the second was told written before it could be";
        // Held back before any of its bytes left, the second went out once, never twice, on a
        // connection already open. With one warm connection none was closed; with two, the lane
        // keeps two and may let one of them go once the first's third has been opened.
        EXPECT_EQ(std::ranges::count(peer.requests(), std::string("/second"), &peers::SeenRequest::target), 1);
        EXPECT_EQ(peer.connections(), warm_connections);
        if (warm_by == Warm::ByOneRequest) {
            EXPECT_EQ(peer.closed(), 0u);
        }
    }
}

// A result callback that throws leaves the agent as it was: every request after it is sent and
// answered, on the lanes the agent keeps.
TEST(HttpAgent, ACallbackThatThrowsLeavesEveryLaneUsable) {
    using core::dxtrade::HttpRequest;
    using core::dxtrade::HttpResult;
    peers::FakePeer peer;
    peer.on_http([](const peers::SeenRequest& r) { return peers::Reply{200, "OK", {}, "took " + r.body}; });
    HttpAgent agent(opts());
    struct Thrown {};
    const auto post = [&](const std::string& path, const std::string& body) {
        return HttpRequest{.method = "POST", .url = peer.http_url() + path, .headers = {}, .body = body,
                           .timeout = std::nullopt, .new_connection = false};
    };
    // Several lanes at once, each spoilt in turn by one of the two callbacks. The first's may run
    // after the call, on the agent's thread, where its throw goes nowhere.
    constexpr int kThreads = 3;
    for (const bool in_first_done : {true, false}) {
        std::vector<std::thread> threads;
        auto threw = std::make_shared<std::atomic<int>>(0);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                try {
                    (void)agent.send_in_order(
                        post("/check", "c"),
                        [threw, in_first_done](HttpResult) {
                            if (!in_first_done) return;
                            ++*threw;
                            throw Thrown{};
                        },
                        post("/act", "a"),
                        [&] {
                            if (in_first_done) return;
                            ++*threw;
                            throw Thrown{};
                        });
                } catch (const Thrown&) {
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(kxtest::eventually([&] { return threw->load() == kThreads; }));
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string n = std::to_string(t) + "/" + std::to_string(i);
                Told first_told;
                auto r = agent.send_in_order(post("/check", "c" + n), first_told.callback(), post("/act", "a" + n));
                const auto told = first_told.get();
                if (!r || r->body != "took a" + n || !told || !*told || (*told)->body != "took c" + n) ++wrong;
                auto one = agent.send(post("/one", "o" + n));
                if (!one || one->body != "took o" + n) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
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
