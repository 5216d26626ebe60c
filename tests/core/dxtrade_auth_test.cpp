/*
 * Drives the login-phase HTTP calls (page fetch, login, account switch) against a local fake peer
 * and checks both what goes over the wire and what comes back. One cookie jar is passed through
 * the calls by reference: each successful answer updates it and the next request sends its
 * contents, so the calls must run in that order, with the token from the page handed on to the
 * switch. The fixture's handler builds its replies from fields that a test changes between calls
 * to stage refusals, bad JSON or oversized bodies. The cookie parsing and token scraping are also
 * tested alone, without the peer.
 */
#include "core/dxtrade/auth.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"
#include "log_capture.hpp"
#include "support/patience.hpp"

namespace {

namespace auth = core::dxtrade::auth;
using core::Error;
using core::dxtrade::HeaderList;
using core::dxtrade::HttpAgent;
using namespace std::chrono_literals;

const std::string kUa(auth::kUserAgent);
const std::string kChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// A new agent is built for each call, so the tests show that the jar and the token alone are
// enough to carry a login from one request to the next.
HttpAgent agent() {
    core::dxtrade::HttpAgentOptions o;
    o.user_agent = kUa;
    o.timeout = kxtest::kPatience;
    return HttpAgent(o);
}

using peers::caller_part;
using peers::lower;

// Splits a Cookie header into a set, so that comparisons don't depend on the order in which the
// jar writes its pairs. "a=3; b=2" gives "a=3" from offset 0, then "b=2" from offset 5. With no
// further separator, end is npos and the huge count makes substr take the rest of the string. An
// empty header gives an empty set.
std::set<std::string> cookie_pairs(const std::string& header) {
    std::set<std::string> out;
    for (std::size_t start = 0; start < header.size();) {
        auto end = header.find("; ", start);
        out.insert(header.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

// Builds the headers expected on the two POST requests, in sending order. The token's place
// matters: it sits between X-Requested-With and Sec-CH-UA, and with no token the header is left
// out altogether rather than sent empty.
HeaderList xhr(const std::string& base, std::optional<std::string> csrf, const std::string& cookie) {
    HeaderList h = {{"Content-Type", "application/json; charset=UTF-8"},
                    {"Accept", "*/*"},
                    {"Accept-Language", "en-US,en;q=0.9"},
                    {"Accept-Encoding", "gzip, deflate, br, zstd"},
                    {"X-Requested-With", "XMLHttpRequest"}};
    if (csrf) h.emplace_back("X-CSRF-Token", *csrf);
    HeaderList tail = {{"Sec-CH-UA", kChUa},         {"Sec-CH-UA-Mobile", "?0"},     {"Sec-CH-UA-Platform", "\"Linux\""},
                       {"Sec-Fetch-Dest", "empty"},  {"Sec-Fetch-Mode", "cors"},     {"Sec-Fetch-Site", "same-origin"},
                       {"Origin", base},             {"Referer", base + "/"},        {"Cookie", cookie}};
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
}

TEST(CookieJar, MergeRules) {
    struct Case {
        std::string set_cookie;
        // Empty when the header must leave no cookie behind.
        std::optional<std::pair<std::string, std::string>> stored;
    };
    // What the rows pin: attributes after the first ";" are dropped, blanks around name and value
    // are trimmed, and the split is at the first "=", so "a=b=c" stores a with the value "b=c".
    // Max-Age=0 does not delete, it stores an empty value, and an empty name is kept. A first part
    // without "=" stores nothing, even when attributes follow.
    const std::vector<Case> cases = {
        {"lang=en; Path=/; HttpOnly", std::pair{"lang", "en"}},
        {" lang = en ;Path=/", std::pair{"lang", "en"}},
        {"a=b=c", std::pair{"a", "b=c"}},
        {"lang=; Max-Age=0", std::pair{"lang", ""}},
        {"=x", std::pair{"", "x"}},
        {"flag; Secure", std::nullopt},
        {"justtext", std::nullopt},
    };
    for (const auto& c : cases) {
        auth::CookieJar jar;
        jar.merge_set_cookie_header(c.set_cookie);
        if (c.stored) {
            ASSERT_EQ(jar.cookies().size(), 1u) << c.set_cookie;
            EXPECT_EQ(jar.cookies().begin()->first, c.stored->first) << c.set_cookie;
            EXPECT_EQ(jar.cookies().begin()->second, c.stored->second) << c.set_cookie;
            EXPECT_EQ(jar.to_header_string(), c.stored->first + "=" + c.stored->second);
        } else {
            EXPECT_TRUE(jar.cookies().empty()) << c.set_cookie;
        }
    }
    EXPECT_EQ(auth::CookieJar().to_header_string(), "");

    auth::CookieJar jar;
    // The header name matches in any letter case but must match whole, so Set-Cookie2 is ignored.
    // Headers are merged in order and a later value replaces an earlier one, which is why a ends
    // as 3 and not 1.
    auth::merge_set_cookies(jar, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2; Path=/"}, {"SET-COOKIE", "a=3"},
                                  {"Set-Cookie2", "c=4"}, {"X-Other", "d=5"}});
    EXPECT_EQ(cookie_pairs(jar.to_header_string()), (std::set<std::string>{"a=3", "b=2"}));
}

TEST(CookieJar, CsrfScrape) {
    // The scrape takes the first content value that follows name="csrf", and other attributes may
    // stand between them. It does not stop at the end of the tag: in the third row the content
    // stands before the name, so the next tag's "next" is returned. The name is case-sensitive,
    // and a missing content or closing quote gives an empty token.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(<meta name="csrf" content="abc-123">)", "abc-123"},
        {R"(<meta name="csrf" id="x" content="t1"><meta name="other" content="t2">)", "t1"},
        {R"(<meta content="first" name="csrf"><meta name="x" content="next">)", "next"},
        {R"(<meta name="CSRF" content="abc">)", ""},
        {R"(<meta name="csrf">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {"", ""},
    };
    for (const auto& [page, token] : cases) EXPECT_EQ(auth::scrape_csrf_token(page), token) << page;
}

class AuthAgainstPeer : public ::testing::Test {
protected:
    AuthAgainstPeer() {
        // The handler reads the fixture's fields when a request arrives, so a test can change them
        // after construction and the next call sees the new answer.
        peer.on_http([this](const peers::SeenRequest& r) -> peers::Reply {
            if (r.method == "GET" && r.target == "/")
                return {200, "OK", {{"Set-Cookie", "JSESSIONID=page1; Path=/"}, {"set-cookie", "lang=en"}},
                        R"(<html><meta name="csrf" content="CSRF-TOKEN-1"></html>)"};
            if (r.target == "/api/auth/login") {
                peers::Reply reply{200, "OK", {{"Set-Cookie", "JSESSIONID=sess2; HttpOnly"}}, login_answer};
                reply.status = login_status;
                return reply;
            }
            // Matched by prefix because the account id follows in the query. The cookie's value is
            // the status itself, so a test can tell from the jar that the cookies of this very
            // answer were merged, whether it was 200 or 403.
            if (r.target.starts_with("/api/accounts/switch"))
                return {switch_status, "X", {{"Set-Cookie", "acct=" + std::to_string(switch_status)}}, switch_body};
            if (r.target == "/broken") return {503, "Busy", {}, broken_page};
            return {404, "Not Found", {}, "missing"};
        });
    }
    peers::FakePeer peer;
    std::string login_answer = R"({"loginInfoTO":{"successful":true}})";
    unsigned login_status = 200;
    unsigned switch_status = 200;
    std::string switch_body = "switch body";
    std::string broken_page;
};

TEST_F(AuthAgainstPeer, FreshLoginSequenceSendsBrowserHeadersAndKeepsCookies) {
    testlog::LogCapture log;
    auth::CookieJar jar;
    const auto base = peer.http_url();
    auto token = auth::preflight(agent(), base, jar);
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(*token, "CSRF-TOKEN-1");
    EXPECT_EQ(cookie_pairs(jar.to_header_string()), (std::set<std::string>{"JSESSIONID=page1", "lang=en"}));
    // Copied now because the login replaces JSESSIONID in the jar. The login request must carry
    // page1 and the switch sess2, so each header has to be saved before the next call changes it.
    const std::string cookie_after_page = jar.to_header_string();

    ASSERT_TRUE(auth::login(agent(), base, "me", "hunter2", jar).has_value());
    EXPECT_EQ(cookie_pairs(jar.to_header_string()), (std::set<std::string>{"JSESSIONID=sess2", "lang=en"}));
    const std::string cookie_after_login = jar.to_header_string();

    ASSERT_TRUE(auth::switch_account(agent(), base, *token, "ACC 1/é", jar).has_value());
    EXPECT_TRUE(cookie_pairs(jar.to_header_string()).contains("acct=200"));

    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    const HeaderList page = {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", kChUa},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    EXPECT_EQ(seen[0].method, "GET");
    // No Cookie, Origin or Referer is expected here, as the jar is still empty when the page is
    // fetched.
    EXPECT_EQ(caller_part(seen[0]), page);
    EXPECT_EQ(seen[0].header("User-Agent"), kUa);
    // kUa is built from the constant the code itself sends, so the comparison above would still
    // hold if that constant were edited. The fixed lengths catch such an edit when it changes the
    // size.
    EXPECT_EQ(kChUa.size(), 65u);
    EXPECT_EQ(kUa.size(), 101u);

    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/api/auth/login");
    EXPECT_EQ(seen[1].body, R"({"password":"hunter2","username":"me"})");
    // The login request carries no token, although the page has already supplied one.
    EXPECT_EQ(caller_part(seen[1]), xhr(base, std::nullopt, cookie_after_page));

    EXPECT_EQ(seen[2].method, "POST");
    // The id is form-encoded: the space becomes "+", the slash %2F, and the two UTF-8 bytes of "é"
    // become %C3%A9.
    EXPECT_EQ(seen[2].target, "/api/accounts/switch?accountId=ACC+1%2F%C3%A9");
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(caller_part(seen[2]), xhr(base, "CSRF-TOKEN-1", cookie_after_login));

    // Three requests and three answers in the wire log, with no credential in it.
    EXPECT_EQ(log.with_prefix("[wire/http-tx]").size(), 3u);
    EXPECT_EQ(log.with_prefix("[wire/http-rx]").size(), 3u);
    for (const std::string secret : {"hunter2", "CSRF-TOKEN-1", "page1", "sess2"})
        EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
}

TEST_F(AuthAgainstPeer, LoginAnswersOtherThanBooleanTrueFail) {
    // Success needs the JSON boolean true, so the string "true", the number 1 and a missing
    // loginInfoTO all fail. The error repeats the whole answer, indented by two spaces and with
    // sorted keys, hence "error" before "z" in the third row.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"loginInfoTO":{"successful":"true"}})",
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
        {R"({"loginInfoTO":{"successful":1}})",
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": 1\n  }\n}"},
        {R"({"z":1,"error":"bad"})", "login failed: Login failed: {\n  \"error\": \"bad\",\n  \"z\": 1\n}"},
        {R"({"loginInfoTO":{"successful":false}})",
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
    };
    for (const auto& [answer, text] : cases) {
        login_answer = answer;
        auth::CookieJar jar;
        auto r = auth::login(agent(), peer.http_url(), "me", "pw", jar);
        ASSERT_FALSE(r.has_value()) << answer;
        EXPECT_EQ(r.error().kind(), Error::Kind::Login);
        EXPECT_EQ(r.error().to_string(), text);
        // Cookies of a refused login are kept all the same.
        EXPECT_EQ(jar.to_header_string(), "JSESSIONID=sess2");
    }
    login_answer = "<html>maintenance</html>";
    auth::CookieJar jar;
    auto r = auth::login(agent(), peer.http_url(), "me", "pw", jar);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Login);
    // Just the start is compared, since the rest is the JSON parser's own wording.
    EXPECT_TRUE(r.error().detail().starts_with("Failed to parse login response: ")) << r.error().detail();

    // "denied" is not JSON either, yet the result is an HTTP error and not a parse failure: the
    // status is checked before the body is parsed.
    login_status = 401;
    login_answer = "denied";
    r = auth::login(agent(), peer.http_url(), "me", "pw", jar);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "HTTP error: HTTP 401 from " + peer.http_url() + "/api/auth/login: denied");
}

TEST_F(AuthAgainstPeer, FailuresOfPageFetchAndRefusedSwitch) {
    testlog::LogCapture log;
    auth::CookieJar jar;
    // An error status: neither logged as an answer nor merged.
    auto token = auth::preflight(agent(), peer.http_url() + "/nowhere", jar);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().to_string(), "HTTP error: HTTP 404 from " + peer.http_url() + "/nowhere: missing");
    EXPECT_TRUE(log.with_prefix("[wire/http-rx]").empty());

    // Nothing is expected to listen on port 1, so the connection itself fails. That gives the same
    // Http kind as an error status.
    token = auth::preflight(agent(), "http://127.0.0.1:1", jar);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind(), Error::Kind::Http);
    EXPECT_TRUE(jar.cookies().empty());

    // A refused switch is a success that leaves a line on standard error; its cookies still count.
    switch_status = 403;
    ::testing::internal::CaptureStderr();
    auto r = auth::switch_account(agent(), peer.http_url(), "", "A-9", jar);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.has_value());
    EXPECT_NE(err.find("[auth] switch_account got 403 for account A-9: switch body\n"), std::string::npos) << err;
    EXPECT_EQ(jar.to_header_string(), "acct=403");
    const auto seen = peer.requests();
    // The header is present with an empty value: header() returns an optional, and an absent
    // header would not compare equal to "".
    EXPECT_EQ(seen.back().header("X-CSRF-Token"), "");

    // A switch that gets no answer at all is an error, unlike the 403 above.
    r = auth::switch_account(agent(), "http://127.0.0.1:1", "t", "A-9", jar);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
}

}  // namespace

namespace {

TEST_F(AuthAgainstPeer, BodiesInErrorsAreCappedWithTheTokenMasked) {
    const std::string tail(20000, 'x');
    broken_page = R"(<meta name="csrf" content="PAGE-TOKEN-7">)" + tail;
    auth::CookieJar jar;
    auto token = auth::preflight(agent(), peer.http_url() + "/broken", jar);
    ASSERT_FALSE(token.has_value());
    const std::string shown = token.error().to_string();
    // The token is masked first and the cap applied to the masked text. The masked tag has 39
    // bytes, so the whole is 20039 bytes long: 4096 are shown and "15943 more bytes" are reported.
    const std::string masked = R"(<meta name="csrf" content="<redacted>">)" + tail;
    EXPECT_EQ(shown, "HTTP error: HTTP 503 from " + peer.http_url() + "/broken: " + masked.substr(0, 4096) + "... (" +
                         std::to_string(masked.size() - 4096) + " more bytes)");

    // The token the switch sends is masked wherever the answer repeats it, and a character of
    // several bytes is never cut in half: here the cut falls inside the first "é".
    switch_status = 403;
    // The masked start has 16 bytes, and with 4079 times "y" that makes 4095. One byte is left
    // under the cap of 4096, too little for the two-byte "é", so the cut moves back to 4095.
    const std::string kept = "echo <redacted> " + std::string(4079, 'y');
    switch_body = "echo SWITCH-TOKEN-3 " + std::string(4079, 'y') + "\xc3\xa9\xc3\xa9" + tail;
    ::testing::internal::CaptureStderr();
    auto r = auth::switch_account(agent(), peer.http_url(), "SWITCH-TOKEN-3", "A-9", jar);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.has_value());
    const auto line = err.find("[auth] switch_account");
    ASSERT_NE(line, std::string::npos) << err.substr(0, 120);
    // The count refers to the masked body. Masking turns 14 characters into 10, hence the 4: 24103
    // - 4 - 4095 = 20004, which is both "é" and the 20000 bytes of tail.
    EXPECT_EQ(err.substr(line, err.find('\n', line) + 1 - line),
              "[auth] switch_account got 403 for account A-9: " + kept + "... (" +
                  std::to_string(switch_body.size() - 4 - kept.size()) + " more bytes)\n");
}

TEST_F(AuthAgainstPeer, ADeeplyNestedLoginAnswerIsAParseFailure) {
    // The brackets are never closed either, so the depth message shows that parsing stopped at the
    // limit and did not run on to the end of the input.
    login_answer = std::string(200000, '[');
    auth::CookieJar jar;
    auto r = auth::login(agent(), peer.http_url(), "me", "pw", jar);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), "Failed to parse login response: JSON nested deeper than 512 levels");
}

}  // namespace
