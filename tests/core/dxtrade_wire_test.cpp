/*
 * Checks the text that wire logging produces for HTTP and WebSocket traffic, and that secrets are
 * masked in it. The first tests call the rendering and masking helpers directly; the later ones
 * send traffic through the logging wrappers and compare captured lines. The wrappers hand callers
 * unmasked data and mask just the logged copy. They write only while the global WIRE_LOG_ENABLED
 * switch is on, and the last test relies on finding it on.
 */
#include "core/dxtrade/wire.hpp"

#include <gtest/gtest.h>

#include "core/dxtrade/tunables.hpp"
#include "fake_dxtrade.hpp"
#include "log_capture.hpp"
#include "support/patience.hpp"

namespace {

namespace ws = core::dxtrade::ws;
using core::dxtrade::HeaderList;
using core::dxtrade::HttpResponse;
using namespace std::chrono_literals;

// The name serves only to identify the failing row in the shared loop.
struct RenderCase {
    std::string name;
    std::string payload;
    std::string expected;
};

TEST(WireRender, PayloadFormsAndLimits) {
    const std::string multi = "\xC3\xA9";  // é, two bytes
    // Line breaks first become a backslash and a letter, then quoting doubles that backslash.
    // Bytes that are not valid UTF-8 switch the whole payload to hex. The limit of 16384 applies
    // after the replacement: 16383 letters and a line break count as 16385 bytes, and the cut
    // leaves a lone backslash that is printed doubled. When the cut would split a two-byte
    // character, the text stops one byte earlier, though the label still says 16384.
    const std::vector<RenderCase> cases = {
        {"empty", "", R"(text="")"},
        {"line break doubled backslash", "a\nb", R"(text="a\\nb")"},
        {"carriage return", "a\r\nb", R"(text="a\\r\\nb")"},
        {"quotes tab control", "q\"\\\t\x01", R"(text="q\"\\\t\u{1}")"},
        {"unicode kept", "caf\xC3\xA9", "text=\"caf\xC3\xA9\""},
        {"binary", std::string("\x00\xff\x10", 3), "hex=00ff10"},
        {"exactly limit", std::string(16384, 'a'), "text=\"" + std::string(16384, 'a') + "\""},
        {"one over", std::string(16385, 'a'), "text(truncated 16384/16385)=\"" + std::string(16384, 'a') + "\""},
        {"breaks count after replacement", std::string(16383, 'a') + "\n",
         "text(truncated 16384/16385)=\"" + std::string(16383, 'a') + "\\\\\""},
        {"cut on char boundary", std::string(16383, 'a') + multi + "z",
         "text(truncated 16384/16386)=\"" + std::string(16383, 'a') + "\""},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::render_payload(c.payload), c.expected) << c.name;

    std::string bin(20000, '\xAB');
    const auto r = ws::render_payload(bin);
    ASSERT_TRUE(r.starts_with("hex(truncated 16384/20000)="));
    const auto digits = r.substr(std::string("hex(truncated 16384/20000)=").size());
    // The limit counts payload bytes, not digits, so 16384 bytes print as 32768 hex digits.
    EXPECT_EQ(digits.size(), 32768u);
    EXPECT_EQ(digits.find_first_not_of("ab"), std::string::npos);
}

TEST(WireRender, MessagesAndCloseCodeNames) {
    // Codes with their own name print it bare; the rest print a range name with the number. 1016
    // to 2999 are Reserved, 3000 to 3999 Iana, 4000 to 4999 Library. 1004, 1014 and values outside
    // 1000 to 4999 are Bad.
    const std::vector<std::pair<std::uint16_t, std::string>> names = {
        {1000, "Normal"},  {1001, "Away"},          {1002, "Protocol"},       {1003, "Unsupported"},
        {1005, "Status"},  {1006, "Abnormal"},      {1007, "Invalid"},        {1008, "Policy"},
        {1009, "Size"},    {1010, "Extension"},     {1011, "Error"},          {1012, "Restart"},
        {1013, "Again"},   {1015, "Tls"},           {1004, "Bad(1004)"},      {1014, "Bad(1014)"},
        {1016, "Reserved(1016)"}, {2999, "Reserved(2999)"}, {3000, "Iana(3000)"}, {3999, "Iana(3999)"},
        {4000, "Library(4000)"},  {4999, "Library(4999)"},  {5000, "Bad(5000)"},  {999, "Bad(999)"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(ws::close_code_name(code), name) << code;

    using M = ws::Message;
    // A close frame becomes a readable code and quoted reason, and a close without a frame gives
    // an empty payload. A raw Frame also yields an empty payload, even though it holds data.
    const std::vector<std::tuple<M, std::string, std::string>> msgs = {
        {M::text("hi"), "Text", "hi"},
        {M::binary("\x01"), "Binary", "\x01"},
        {M::ping("p"), "Ping", "p"},
        {M::pong(""), "Pong", ""},
        {M::close_with(std::nullopt), "Close", ""},
        {M::close_with(ws::CloseFrame{4001, "bye \"x\""}), "Close", R"(code=Library(4001) reason="bye \"x\"")"},
        {M{M::Kind::Frame, "raw", {}}, "Frame", ""},
    };
    for (const auto& [m, op, payload] : msgs) {
        const auto [got_op, got_payload] = ws::ws_message_payload(m);
        EXPECT_EQ(got_op, op);
        EXPECT_EQ(got_payload, payload);
    }
}

TEST(WireMask, CredentialsNeverReachTheLog) {
    // Every name=value pair loses its value, while a part without an equals sign stays as it is.
    EXPECT_EQ(ws::mask_cookie_header("JSESSIONID=abc; lang=en; flag"), "JSESSIONID=<redacted>; lang=<redacted>; flag");
    EXPECT_EQ(ws::mask_cookie_header(""), "");
    // Only the first pair holds the cookie's value, so attributes such as Path remain readable.
    EXPECT_EQ(ws::mask_set_cookie_header("sid=s3cr3t; Path=/; HttpOnly"), "sid=<redacted>; Path=/; HttpOnly");
    // The escaped quote must not end the match early, or the tail of the password would stay in
    // the output.
    EXPECT_EQ(ws::mask_password_in_json(R"({"password":"p\"w","username":"u"})"),
              R"({"password":"<redacted>","username":"u"})");
    // A number is replaced by a quoted marker too, and the spacing around the colon is kept. The
    // word password as a value, not a key, changes nothing.
    EXPECT_EQ(ws::mask_password_in_json(R"({"a":{"password" : 1234},"b":"password"})"),
              R"({"a":{"password" : "<redacted>"},"b":"password"})");
    EXPECT_EQ(ws::mask_csrf_meta(R"(<meta name="csrf" content="tok123"><p>x</p>)"),
              R"(<meta name="csrf" content="<redacted>"><p>x</p>)");

    // The header name selects the masking: pair by pair for Cookie, the whole value for the token,
    // the first pair for set-cookie, none for Accept.
    const HeaderList headers = {{"Cookie", "a=1; b=2"}, {"X-CSRF-Token", "tok"}, {"set-cookie", "c=3; Path=/"},
                                {"Accept", "*/*"}};
    EXPECT_EQ(ws::render_headers(headers),
              R"(Cookie="a=<redacted>; b=<redacted>", X-CSRF-Token="<redacted>", set-cookie="c=<redacted>; Path=/", Accept="*/*")");
}

TEST(WireLog, HttpLinesAreMaskedAndWrittenOnlyWhileOn) {
    testlog::LogCapture log;
    ws::log_http_tx("POST", "https://p.test/api/auth/login", {{"Cookie", "sid=1"}, {"X-CSRF-Token", "t"}},
                    std::string_view(R"({"password":"hunter2","username":"me"})"));
    ws::log_http_tx("GET", "https://p.test/", {}, std::nullopt);
    // The trailing byte is not valid UTF-8. Both the returned body and the logged text carry the
    // replacement character U+FFFD in its place, but only the logged text has the token masked.
    HttpResponse resp{200, "https://p.test/", {{"set-cookie", "sid=abc; Path=/"}, {"set-cookie", "x=y"}},
                      std::string("<meta name=\"csrf\" content=\"TOKEN\">\xff")};
    const auto consumed = ws::http_consume_logged(resp);
    EXPECT_EQ(consumed.status, 200);
    EXPECT_EQ(consumed.headers, resp.headers);
    EXPECT_EQ(consumed.body, "<meta name=\"csrf\" content=\"TOKEN\">\xEF\xBF\xBD");
    // An unreadable body is the empty text.
    EXPECT_EQ(ws::http_consume_logged(HttpResponse{502, "u", {}, std::nullopt}).body, "");

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"([wire/http-tx] method=POST url=https://p.test/api/auth/login headers=[Cookie="sid=<redacted>", X-CSRF-Token="<redacted>"] text="{\"password\":\"<redacted>\",\"username\":\"me\"}")");
    // A request without a body is marked <no-body>, which keeps it apart from an empty one, shown
    // as text="".
    EXPECT_EQ(lines[1], "[wire/http-tx] method=GET url=https://p.test/ headers=[] <no-body>");
    EXPECT_EQ(lines[2], "[wire/http-rx] status=200 headers=[set-cookie=\"sid=<redacted>; Path=/\", set-cookie=\"x=<redacted>\"] "
                        "text=\"<meta name=\\\"csrf\\\" content=\\\"<redacted>\\\">\xEF\xBF\xBD\"");
    EXPECT_EQ(lines[3], R"([wire/http-rx] status=502 headers=[] text="")");
    EXPECT_EQ(log.all().find("hunter2"), std::string::npos);
    EXPECT_EQ(log.all().find("TOKEN"), std::string::npos);
    EXPECT_EQ(log.all().find("abc"), std::string::npos);

    log.clear();
    // The switch is stored directly because set_wire_log writes a line of its own, which would
    // break the check for an empty log.
    ws::WIRE_LOG_ENABLED.store(false);
    ws::log_http_tx("GET", "u", {}, std::nullopt);
    ws::http_consume_logged(HttpResponse{200, "u", {}, std::string("x")});
    ws::log_ws_close_local("reader_exit");
    EXPECT_TRUE(log.lines().empty());
    // Besides proving that lines return, this leaves the shared switch on for the test that
    // follows.
    ws::WIRE_LOG_ENABLED.store(true);
    ws::log_ws_close_local("reader_exit");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[wire/ws-tx] opcode=Close len=0 local_initiated reason=reader_exit"});
}

TEST(WireLog, WebSocketReadAndSendLines) {
    peers::FakePeer peer;
    // The peer sends a text and a ping, returns the client's message as binary, and then closes.
    peer.on_ws([](peers::WsConn& c) {
        c.send_text("a\nb");
        c.ping("pp");
        if (auto m = c.read()) c.send_binary(m->second);
        c.close(1000, "");
    });
    testlog::LogCapture log;
    auto r = ws::WebSocket::connect(peer.ws_url() + "/", {});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    auto& sock = r->first;
    // The limit turns a missing message into a failed read instead of a hang.
    ws::set_read_timeout(sock, kxtest::kPatience);
    EXPECT_EQ(ws::ws_read(sock).value(), ws::Message::text("a\nb"));
    EXPECT_EQ(ws::ws_read(sock).value(), ws::Message::ping("pp"));
    ASSERT_TRUE(ws::ws_send(sock, ws::Message::binary(std::string("\x01\xff", 2))).has_value());
    EXPECT_EQ(ws::ws_read(sock).value(), ws::Message::binary(std::string("\x01\xff", 2)));
    EXPECT_EQ(ws::ws_read(sock).value().kind, ws::Message::Kind::Close);
    EXPECT_FALSE(ws::ws_read(sock).has_value());  // errors are not logged here
    // The send fails on the closed connection, yet its line is among those expected: an outgoing
    // message is logged whatever the result.
    EXPECT_FALSE(ws::ws_send(sock, ws::Message::text("late")).has_value());

    // The len of the Close line is that of the description: code=Normal reason="" has 21
    // characters. The failed read leaves no line.
    const std::vector<std::string> expected = {
        R"([wire/ws-rx] opcode=Text len=3 text="a\\nb")",
        R"([wire/ws-rx] opcode=Ping len=2 text="pp")",
        "[wire/ws-tx] opcode=Binary len=2 hex=01ff",
        "[wire/ws-rx] opcode=Binary len=2 hex=01ff",
        R"([wire/ws-rx] opcode=Close len=21 text="code=Normal reason=\"\"")",
        R"([wire/ws-tx] opcode=Text len=4 text="late")",
    };
    EXPECT_EQ(log.with_prefix("[wire/"), expected);
}

}  // namespace
