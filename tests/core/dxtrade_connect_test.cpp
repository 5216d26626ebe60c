// The DXtrade connect end to end against the fake platform: login, the upgrade as sent, priming,
// session reuse and its fall-back, the account step, the live-account guard and the stock route.
#include <algorithm>
#include <future>
#include <regex>

#include "core/dxtrade/wire.hpp"
#include "dx_session_support.hpp"

namespace {

using namespace dxsession;
using peers::WsStep;

// The part of the upgrade query that stays the same for each connect. It begins with "&" because
// the tracking id always comes first. The content type is form-encoded: "; " turns into %3B+ and
// "=" into %3D.
const std::string kQuery =
    "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// Cuts off the long upgrade query but leaves other queries, such as accountId, in place. Without a
// match find returns npos, and substr then keeps the whole target.
std::vector<std::string> targets(const std::vector<peers::SeenRequest>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.method + " " + r.target.substr(0, r.target.find("?X-Atmosphere")));
    return out;
}

// Full upgrade targets in the platform's request order, accumulated over all connects of a test.
// The tests therefore pick entries by position or from the back.
std::vector<std::string> upgrades(const peers::FakeDxTrade& p) {
    std::vector<std::string> out;
    for (const auto& r : p.requests_to("/client/connector")) out.push_back(r.target);
    return out;
}

// The cast to a reference throws std::bad_cast if the session holds another kind of handle, so a
// test can't go on with the wrong object.
dx::DxTradeHandle& dx_handle(core::BrokerSession& s) { return dynamic_cast<dx::DxTradeHandle&>(*s.handle); }

TEST(DxUpgradeUrl, SchemesAndPortsCarryOver) {
    // https becomes wss and http becomes ws, and a port is carried over when the URL has one. The
    // id "0" stands for a stream that offers no earlier tracking id.
    EXPECT_EQ(dx::ws::upgrade_url("https://trade.example.com", "0"),
              "wss://trade.example.com/client/connector?X-Atmosphere-tracking-id=0" + kQuery);
    EXPECT_EQ(dx::ws::upgrade_url("http://127.0.0.1:8080", "abc"),
              "ws://127.0.0.1:8080/client/connector?X-Atmosphere-tracking-id=abc" + kQuery);
}

using Connect = PlatformTest;

TEST_F(Connect, FreshLoginPrimesTheSnapshotAndSelectsTheAccount) {
    testing::internal::CaptureStderr();
    auto s = connect(config("PAPER-1"));
    // The capture is ended before the first assertion, so that a failing assertion can't return
    // with standard error still redirected. GoogleTest allows one such capture at a time.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().to_string();

    // The trailing slash of the configured URL is gone from every request.
    EXPECT_EQ(targets(platform.requests()),
              (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector",
                                        "POST /api/accounts/switch?accountId=PAPER-1"}));
    const auto up = platform.requests_to("/client/connector").at(0);
    const auto base = platform.base_url();
    EXPECT_EQ(up.target, "/client/connector?X-Atmosphere-tracking-id=0" + kQuery);
    // The exact count makes sure that no header beyond the seven named ones is sent. Their order
    // is fixed, while the letter case of the names is left open.
    ASSERT_EQ(up.headers.size(), 7u);
    const std::vector<std::string> names = {"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                            "Sec-WebSocket-Version", "Sec-WebSocket-Key"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(peers::lower(up.headers[i].first) == peers::lower(names[i])) << i;
    EXPECT_EQ(up.header("Host"), base.substr(7));
    EXPECT_EQ(up.header("Origin"), base);
    // A key of 16 bytes is 24 characters long in base64.
    EXPECT_EQ(up.header("Sec-WebSocket-Key")->size(), 24u);
    const auto cookie = *up.header("Cookie");
    // Both the login's cookie and the page's cookie must be there, in whichever order the jar
    // writes them.
    EXPECT_NE(cookie.find("SESSION=sess-1"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("DXCOOKIE=page"), std::string::npos) << cookie;

    const auto& st = s->state;
    // All of this must already be in place when connect returns, because priming reads the pushed
    // snapshot before the session is handed out.
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.status, "Connected");
    EXPECT_EQ(st.current_account_id(), "PAPER-1");
    EXPECT_EQ(st.accounts.size(), 2u);
    ASSERT_TRUE(st.metrics);
    EXPECT_EQ(st.metrics->equity, 25000.5);
    EXPECT_EQ(st.positions.size(), 1u);
    EXPECT_EQ(st.orders.size(), 1u);
    EXPECT_EQ(st.short_locate_destinations, std::vector<std::string>{"LOCATE-A"});

    // Same account: one stream only, the route from the platform's defaults.
    EXPECT_EQ(platform.ws_connections(), 1u);
    EXPECT_EQ(dx_handle(*s).route(), "ARCA");
    EXPECT_EQ(dx_handle(*s).account_id(), "PAPER-1");
    // Target and current account are equal, so needs_new_ws is false and the primed stream is
    // kept. That agrees with the single stream counted above.
    EXPECT_NE(err.find("[connect] Account switch: target=PAPER-1, current=Some(\"PAPER-1\"), needs_new_ws=false"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[connect] Final short locate: 1 destinations, 0 requests"), std::string::npos) << err;

    // The persisted session belongs to the whole process and is guarded by its own mutex, so it is
    // read under the lock here and in the tests below.
    std::lock_guard lock(dx::ws::PERSISTED_SESSION.mutex);
    ASSERT_TRUE(dx::ws::PERSISTED_SESSION.session);
    EXPECT_EQ(dx::ws::PERSISTED_SESSION.session->tracking_id, platform.settings().tracking_id);
    EXPECT_EQ(dx::ws::PERSISTED_SESSION.session->csrf_token, platform.settings().csrf_token);
}

TEST_F(Connect, HandshakeLogLinesMaskCookiesAndShowBinaryValues) {
    core::config::Config c = config("PAPER-1");
    ASSERT_TRUE(connect(c));
    const auto tx = log.with_prefix("[wire/ws-handshake-tx] ");
    ASSERT_EQ(tx.size(), 1u);
    // The cookie header must still be named in the line while its value is hidden. Headers that
    // hold no credential, such as the version, are shown in full.
    EXPECT_NE(tx[0].find("cookie="), std::string::npos) << tx[0];
    EXPECT_EQ(tx[0].find("sess-1"), std::string::npos) << tx[0];
    EXPECT_NE(tx[0].find("sec-websocket-version=\"13\""), std::string::npos) << tx[0];
    ASSERT_EQ(log.with_prefix("[wire/ws-handshake] status=101 ").size(), 1u);

    // A cookie value with a byte outside visible ASCII is shown as "<binary>", never raw.
    const std::string rendered = dx::ws::render_headers({{"cookie", "a=\x01\xff"}, {"origin", "x"}}, true);
    EXPECT_EQ(rendered, "cookie=\"<binary>\", origin=\"x\"");
}

TEST_F(Connect, WrongLoginAndRefusedUpgradeEndTheConnect) {
    auto c = config();
    // Calls connect_with_login directly in order to pass a password the platform doesn't know. The
    // connect must end at the login, before any upgrade is tried.
    auto bad = dx::connect_with_login(c, "trader", "wrong", options);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), core::Error::Kind::Login);
    EXPECT_TRUE(upgrades(platform).empty());

    // The login works this time and the refusal comes at the upgrade, so the kind changes from
    // Login to WebSocket while the status stays in the text.
    platform.configure([](auto& s) { s.upgrade_status = 403; });
    auto refused = connect(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::Error::Kind::WebSocket);
    EXPECT_NE(refused.error().to_string().find("403"), std::string::npos) << refused.error().to_string();
}

TEST_F(Connect, ReusedSessionSkipsTheLoginAndOffersTheTrackingId) {
    // This first connect leaves the persisted session behind that the second one picks up. Both
    // reuse switches are turned on after it, so it still logs in itself.
    ASSERT_TRUE(connect(config("PAPER-1")));
    dx::ws::REUSE_HTTP_SESSION.store(true);
    dx::ws::REUSE_TRACKING_ID.store(true);
    log.clear();
    auto again = connect(config("PAPER-1"));
    ASSERT_TRUE(again) << again.error().to_string();
    // The platform's request list covers both connects, so one login and one page fetch in total
    // mean that the second connect made neither.
    EXPECT_EQ(platform.requests_to("/api/auth/login").size(), 1u);
    EXPECT_EQ(std::ranges::count(targets(platform.requests()), std::string("GET /")), 1);
    const auto ups = upgrades(platform);
    ASSERT_EQ(ups.size(), 2u);
    // The "&" after the id makes sure that the id is complete and not just the start of a longer
    // one.
    EXPECT_TRUE(ups[1].starts_with("/client/connector?X-Atmosphere-tracking-id=" + platform.settings().tracking_id + "&"));
    EXPECT_EQ(log.with_prefix("[connect] reusing persisted HTTP session").size(), 1u);
    EXPECT_EQ(log.with_prefix("[ws/diag] handshake reusing tracking-id=" + platform.settings().tracking_id).size(), 1u);
}

TEST_F(Connect, ExpiredReusedSessionFallsBackToOneFreshLogin) {
    ASSERT_TRUE(connect(config("PAPER-1")));
    dx::ws::REUSE_HTTP_SESSION.store(true);
    dx::ws::REUSE_TRACKING_ID.store(true);
    // The platform still upgrades the old cookies, then closes at once: no accounts arrive.
    platform.expire_sessions();
    log.clear();
    auto again = connect(config("PAPER-1"));
    ASSERT_TRUE(again) << again.error().to_string();
    // One login belongs to the first connect and one to the fall-back. The three upgrades below
    // are the first connect, the reuse attempt that got no accounts, and the one after the fresh
    // login.
    EXPECT_EQ(platform.requests_to("/api/auth/login").size(), 2u);
    const auto ups = upgrades(platform);
    ASSERT_EQ(ups.size(), 3u);
    EXPECT_TRUE(ups[1].starts_with("/client/connector?X-Atmosphere-tracking-id=" + platform.settings().tracking_id));
    // The fall-back offers no tracking id.
    EXPECT_TRUE(ups[2].starts_with("/client/connector?X-Atmosphere-tracking-id=0&"));
    EXPECT_EQ(again->state.current_account_id(), "PAPER-1");
    const auto failed = log.with_prefix("[connect] reused-session handshake FAILED: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("no ACCOUNTS during priming — falling back to fresh login"), std::string::npos) << failed[0];
    std::lock_guard lock(dx::ws::PERSISTED_SESSION.mutex);
    ASSERT_TRUE(dx::ws::PERSISTED_SESSION.session);
    // The fall-back must replace the expired session. If the old cookies stayed, the next connect
    // with reuse on would fail in the same way again.
    EXPECT_NE(dx::ws::PERSISTED_SESSION.session->cookies.to_header_string().find("SESSION=sess-2"), std::string::npos);
}

TEST_F(Connect, AccountChangeOpensASecondStreamAndKeepsItsLocates) {
    for (const bool reuse_tracking : {true, false}) {
        SCOPED_TRACE(reuse_tracking);
        // The reuse switches and the persisted session outlive a connect, so both passes start
        // from a reset.
        reset_process_settings();
        platform.configure([](auto& s) {
            // No destinations of the platform's own, so that the scripted OLD-DEST is the one that
            // can show up. The current account is set back to PAPER-1 because the first pass ends
            // on LIVE-1, and without a change of account no second stream would be opened.
            s.locate_destinations = {};
            s.current_account = "PAPER-1";
        });
        // The first stream pushes destinations; the second (after the switch) pushes none.
        platform.script_next_ws({WsStep::send(peers::prefixed(peers::envelope(
            "SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["OLD-DEST"]})")))});
        dx::ws::REUSE_TRACKING_ID.store(reuse_tracking);
        // The connection count runs on over both passes, so the number of the stream about to be
        // opened is worked out before connecting.
        const auto first_stream = platform.ws_connections() + 1;
        log.clear();
        testing::internal::CaptureStderr();
        // Live accounts are allowed here, otherwise the guard would refuse LIVE-1 and end the
        // connect.
        auto s = connect(config("LIVE-1", true));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(platform.ws_connections(), first_stream + 1);
        EXPECT_EQ(s->state.current_account_id(), "LIVE-1");
        // The second stream pushes no destinations, so this value can have come from the first one
        // alone: it was saved before the switch and merged afterwards.
        EXPECT_EQ(s->state.short_locate_destinations, std::vector<std::string>{"OLD-DEST"});
        EXPECT_EQ(dx_handle(*s).account_id(), "LIVE-1");
        // The route follows the account: NSDQ is the default for LIVE-1, where PAPER-1 has ARCA.
        EXPECT_EQ(dx_handle(*s).route(), "NSDQ");
        // The second upgrade offers the first stream's tracking id only while that reuse is on;
        // the session keeps the id of the stream it ends with.
        const auto first_id = platform.tracking_id_of(first_stream);
        const auto ups = upgrades(platform);
        const std::string offered = reuse_tracking ? first_id : "0";
        EXPECT_TRUE(ups.back().starts_with("/client/connector?X-Atmosphere-tracking-id=" + offered + "&")) << ups.back();
        {
            std::lock_guard lock(dx::ws::PERSISTED_SESSION.mutex);
            ASSERT_TRUE(dx::ws::PERSISTED_SESSION.session);
            EXPECT_EQ(dx::ws::PERSISTED_SESSION.session->tracking_id,
                      reuse_tracking ? first_id : platform.tracking_id_of(first_stream + 1));
        }
        EXPECT_NE(err.find("needs_new_ws=true"), std::string::npos) << err;
        // The old stream is closed by the client, once, with an empty close frame. The reason
        // appears in the log line and not in the frame, as len=0 shows.
        EXPECT_EQ(log.with_prefix("[wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch").size(), 1u);
        EXPECT_EQ(log.with_prefix("[connect] Merging 1 saved short locate destinations from pre-switch WS").size(), 1u);
    }
}

TEST_F(Connect, AnOldStreamThatNeverAnswersTheCloseDoesNotHoldUpTheSwitch) {
    // Beast's closing handshake would wait this long for the answer: far longer than the test waits.
    options.timings.connect_timeout = 3 * kxtest::kPatience;
    platform.configure([](auto& s) { s.current_account = "PAPER-1"; });
    // The first stream reads nothing more: the client's close is never answered.
    platform.script_next_ws({WsStep::hold()});
    const auto first_stream = platform.ws_connections() + 1;
    // Runs on a thread of its own because connect blocks, and the test needs to stop waiting for
    // it after a bounded time.
    auto connecting = std::async(std::launch::async, [&] { return connect(config("LIVE-1", true)); });
    const bool done = connecting.wait_for(kxtest::kPatience) == std::future_status::ready;
    // The held stream is released before the assertion. A future from std::async blocks in its
    // destructor until the task is done, so returning early with the stream still held would leave
    // the test waiting on the stuck connect.
    platform.release();
    ASSERT_TRUE(done) << "the connect waited for the old stream's close answer";
    auto s = connecting.get();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(platform.ws_connections(), first_stream + 1);
    EXPECT_EQ(s->state.current_account_id(), "LIVE-1");
}

TEST_F(Connect, LiveAccountGuard) {
    struct Case {
        std::string what;
        std::optional<std::string> account;
        bool allow_live;
        std::vector<peers::PlatformAccount> accounts;
        std::string current;
        std::optional<std::string> guard_account;  // none: the connect succeeds
        // Stays empty when the platform did not say whether the account is a paper account.
        std::optional<bool> guard_paper;
    };
    // An account passes when live accounts are allowed or when it is marked as paper. A missing
    // mark counts as not paper, so ODD-1 is refused, and with no current account the refusal names
    // "unknown". LIVE-1 is named in the second row although the platform starts on PAPER-1: the
    // configured account is what counts.
    const std::vector<Case> cases = {
        {"paper account", "PAPER-1", false, {{"PAPER-1", true}, {"LIVE-1", false}}, "PAPER-1", std::nullopt, std::nullopt},
        {"live account refused", "LIVE-1", false, {{"PAPER-1", true}, {"LIVE-1", false}}, "PAPER-1", "LIVE-1", false},
        {"live account allowed", "LIVE-1", true, {{"PAPER-1", true}, {"LIVE-1", false}}, "PAPER-1", std::nullopt,
         std::nullopt},
        {"paperMoney absent", std::nullopt, false, {{"ODD-1", std::nullopt}}, "ODD-1", "ODD-1", std::nullopt},
        {"no current account", std::nullopt, false, {{"PAPER-1", true}}, "NONE", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A successful connect, such as the first case, leaves a persisted session. Without the
        // reset, the check at the end of a refused case would find that one and fail.
        reset_process_settings();
        platform.configure([&](auto& s) {
            s.accounts = c.accounts;
            s.current_account = c.current;
        });
        auto s = connect(config(c.account, c.allow_live));
        if (!c.guard_account) {
            ASSERT_TRUE(s) << s.error().to_string();
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), core::Error::Kind::LiveAccountGuard);
        EXPECT_EQ(s.error().account(), *c.guard_account);
        EXPECT_EQ(s.error().paper_money(), c.guard_paper);
        // A refused connect is not remembered.
        std::lock_guard lock(dx::ws::PERSISTED_SESSION.mutex);
        EXPECT_FALSE(dx::ws::PERSISTED_SESSION.session);
    }
}

TEST_F(Connect, NoAccountAnywhereSkipsTheSwitchAndTheRepair) {
    platform.configure([](auto& s) { s.current_account = "NONE"; });
    // Live accounts have to be allowed, since the guard refuses a connect without a known account.
    // With no id there is nothing to switch to and no settings key to write, so neither request
    // nor text frame may go out.
    auto s = connect(config(std::nullopt, true));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(platform.requests_to("/api/accounts/switch").empty());
    EXPECT_EQ(dx_handle(*s).account_id(), std::nullopt);
    EXPECT_EQ(dx_handle(*s).route(), std::nullopt);
    EXPECT_TRUE(log.with_prefix("[ws] Writing user settings").empty());
    EXPECT_TRUE(log.with_prefix("[wire/ws-tx] opcode=Text").empty());
}

TEST_F(Connect, ASwitchThePlatformRefusesOrNeverMakesEndsTheConnect) {
    struct Case {
        std::string what;
        bool refuse;  // else answered 200 while the platform stays on PAPER-1
        bool allow_live;
        std::string error;
    };
    // Expected whether or not live accounts are allowed. The connect compares the reported account
    // with the configured one before the guard can let PAPER-1 through.
    const std::string stayed = "HTTP error: Account switch not applied: the platform reports account PAPER-1 instead of LIVE-1";
    for (const Case& c : std::vector<Case>{
             {"refused", true, true, "HTTP error: Account switch refused: HTTP 403"},
             // The paper account the platform stayed on would pass the guard while orders named LIVE-1.
             {"accepted, not made, live accounts off", false, false, stayed},
             {"accepted, not made, live accounts on", false, true, stayed},
         }) {
        SCOPED_TRACE(c.what);
        platform.configure([&](auto& s) {
            s.current_account = "PAPER-1";
            s.refuse_switch_to = c.refuse ? std::set<std::string>{"LIVE-1"} : std::set<std::string>{};
            // Where nothing is refused, the platform answers 200 but stays where it was. Both
            // fields are set in each pass, so no case inherits the previous one's behaviour.
            s.apply_switch = c.refuse;
        });
        auto s = connect(config("LIVE-1", c.allow_live));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().to_string(), c.error);
        std::lock_guard lock(dx::ws::PERSISTED_SESSION.mutex);
        // As with the guard, a connect that fails at the switch must leave no session for a later
        // connect to reuse.
        EXPECT_FALSE(dx::ws::PERSISTED_SESSION.session);
    }
}

TEST_F(Connect, MissingStockRouteIsWrittenOverTheStream) {
    struct Case {
        std::string what;
        // Default routes by account and then by asset class, such as PAPER-1, STOCK, ARCA.
        std::map<std::string, std::map<std::string, std::string>> routes;
        std::map<std::string, std::string> settings;
        std::optional<std::string> written;  // the route the client writes, none: no write
        std::optional<std::string> handle_route;
    };
    // The client writes when the user settings hold no stock route, taking the platform's default
    // or, without one, "SMART". A route that is already set is left alone and is not what the
    // handle uses: with EDGX set, the handle still has the default ARCA, and with no default it
    // has none.
    const std::vector<Case> cases = {
        {"default route repaired", {{"PAPER-1", {{"STOCK", "ARCA"}}}}, {}, "ARCA", "ARCA"},
        {"no default routes", {}, {}, "SMART", "SMART"},
        {"route already set", {{"PAPER-1", {{"STOCK", "ARCA"}}}}, {{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK", "EDGX"}},
         std::nullopt, "ARCA"},
        {"set, no default", {}, {{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK", "EDGX"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both maps are replaced in each pass, so that a route written in an earlier case doesn't
        // make the setting look present in the next one.
        platform.configure([&](auto& s) {
            s.default_routes = c.routes;
            s.user_settings = c.settings;
        });
        // The checks for "no write" look at the whole log, so lines from earlier cases have to go
        // first.
        log.clear();
        auto s = connect(config("PAPER-1"));
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(dx_handle(*s).route(), c.handle_route);
        if (c.written) {
            const std::string want = R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK":")" + *c.written +
                                     R"("}},"type":"SAVE_USER_SETTINGS"})";
            // The connect may return before the platform has read the frame, so the test waits for
            // it. The text is compared exactly, including the order of the keys.
            ASSERT_TRUE(platform.await_frame(want)) << want;
        } else {
            // The wire log holds every message the client sent: none was a settings write.
            EXPECT_TRUE(log.with_prefix("[ws] Writing user settings").empty());
            EXPECT_TRUE(log.with_prefix("[wire/ws-tx] opcode=Text").empty());
        }
    }
    // While the stream is up the repair must not touch the REST route in any of the cases.
    EXPECT_TRUE(platform.requests_to("/api/users/settings").empty());
}

TEST_F(Connect, StockRouteFallsBackToRestWhenTheStreamIsGone) {
    // The order of the passes matters: the scripted 500 reply stays installed once set, so the
    // pass in which REST works has to come first.
    for (const bool rest_fails : {false, true}) {
        SCOPED_TRACE(rest_fails);
        // The first pass stores the route on the platform. Without clearing it, the second would
        // find the setting present and have nothing to repair.
        platform.configure([](auto& s) { s.user_settings.clear(); });
        // The platform closes the stream right after priming: the stream write fails.
        platform.script_next_ws({WsStep::close(1000, "bye")});
        if (rest_fails) platform.reply("/api/users/settings", peers::Reply{500, "Server Error", {}, "settings down"});
        testing::internal::CaptureStderr();
        auto s = connect(config("PAPER-1"));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s) << s.error().to_string();
        // The handle gets its route even when neither write succeeds. A failed repair costs a
        // warning and does not end the connect.
        EXPECT_EQ(dx_handle(*s).route(), "ARCA");
        const auto puts = platform.requests_to("/api/users/settings");
        // Requests add up over the passes: one PUT after the first and two after the second, so
        // the last entry is always the current one.
        ASSERT_EQ(puts.size(), rest_fails ? 2u : 1u);
        const auto& put = puts.back();
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.body, R"({"settings":{"DEFAULT_ORDER_ROUTE_PAPER-1 STOCK":"ARCA"}})");
        const auto sent = chosen_headers(put);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"Content-Type", "application/json; charset=UTF-8"}));
        EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"X-CSRF-Token", platform.settings().csrf_token}));
        EXPECT_EQ(sent[2].first, "Cookie");
        if (rest_fails) {
            EXPECT_NE(err.find("[connect] WARNING: userSettings REST 500 settings down"), std::string::npos) << err;
        } else {
            EXPECT_EQ(platform.settings().user_settings.at("DEFAULT_ORDER_ROUTE_PAPER-1 STOCK"), "ARCA");
            // The log isn't cleared between passes, so a count of one is right in this branch
            // because it runs in the first pass.
            EXPECT_EQ(log.with_prefix("[connect] WS settings write failed: WebSocket error: ").size(), 1u);
        }
    }
}

TEST_F(Connect, TlsPlatform) {
    const auto ca = peers::make_test_ca();
    peers::FakeDxTrade tls(&ca);
    auto c = config("PAPER-1");
    // The session talks to this second platform, whose certificate comes from the test CA, and not
    // to the fixture's plain one. Adding that CA to the options is what lets the client accept it.
    c.broker.base_url = tls.base_url();
    options.extra_ca_pem = ca.ca_pem;
    const auto s = tls.settings();
    auto session = dx::connect_with_login(c, s.username, s.password, options);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->state.current_account_id(), "PAPER-1");
    // The Origin must keep both the https scheme and the explicit port of the configured URL.
    EXPECT_TRUE(std::regex_match(tls.requests_to("/client/connector").at(0).header("Origin").value_or(""),
                                 std::regex("https://127\\.0\\.0\\.1:[0-9]+")));

    // Without the test CA the platform's certificate is refused before anything is sent.
    options.extra_ca_pem.clear();
    auto untrusted = dx::connect_with_login(c, s.username, s.password, options);
    ASSERT_FALSE(untrusted);
    // The page fetch is the first to open a connection, so the refused certificate shows up as an
    // Http error and not as a WebSocket one.
    EXPECT_EQ(untrusted.error().kind(), core::Error::Kind::Http);
}

// Once connected, orders, cancels and closes go out on the connections the page fetch and the login
// opened: no new connection, and over TLS no new handshake, each going out once, every pre-check
// before its order.
TEST_F(Connect, OrdersCancelsAndClosesOpenNoConnection) {
    const auto ca = peers::make_test_ca();
    peers::FakeDxTrade tls(&ca);
    for (peers::FakeDxTrade* p : {&platform, &tls}) {
        SCOPED_TRACE(p->base_url());
        p->configure([](auto& s) {
            s.stream_orders = true;
            // Two open positions, one for each close in the loop below: PC-1 is closed at i = 9
            // and PC-2 at i = 19.
            s.positions["PAPER-1"] = R"([{"uid":"pos-1","quantity":100,"positionKey":{"instrumentId":7,"positionCode":"PC-1"}},)"
                                     R"({"uid":"pos-2","quantity":-50,"positionKey":{"instrumentId":8,"positionCode":"PC-2"}}])";
        });
        auto c = config("PAPER-1");
        c.broker.base_url = p->base_url();
        options.extra_ca_pem = p == &tls ? ca.ca_pem : "";
        // However long the connect and a busy machine take, the kept connections count as young.
        options.timings.reuse_idle = kxtest::kPatience;
        const auto login = p->settings();
        const StderrTail tail;
        auto s = dx::connect_with_login(c, login.username, login.password, options);
        ASSERT_TRUE(s) << s.error().to_string();
        // Both baselines are taken after the connect, so that its own connections and its login
        // and switch requests don't count as part of the order traffic.
        const std::size_t connected = p->peer().connections();
        const std::size_t before = p->requests_to("/api/").size();

        constexpr int kOrderCount = 20;
        for (int i = 0; i < kOrderCount; ++i) {
            auto placed = s->handle->place_order("AAPL", i % 2 ? "SELL" : "BUY", 10, "LIMIT", 187.5, {}, "DAY", {}, "7");
            ASSERT_TRUE(placed) << placed.error().to_string();
            // Its pre-check may answer after it; then its connections are free again.
            tail.await("[order] pre-check (", static_cast<std::size_t>(i) + 1);
            // True for i = 1, 5, 9, 13 and 17, so five of the twenty orders are cancelled. The id
            // comes from the answer to the order just placed.
            if (i % 4 == 1) {
                const auto id = nlohmann::json::parse(*placed).at("orderId").get<std::string>();
                auto cancelled = s->handle->cancel_order("PAPER-1", id);
                ASSERT_TRUE(cancelled) << cancelled.error().to_string();
            }
            if (i % 10 == 9) {
                auto closed = s->handle->close_position(i == 9 ? "PC-1" : "PC-2", "AAPL");
                ASSERT_TRUE(closed) << closed.error().to_string();
            }
        }
        // No connection may have been added by 20 orders with their pre-checks, 5 cancels and 2
        // closes, 47 requests in all.
        EXPECT_EQ(p->peer().connections(), connected);

        auto sent = p->requests_to("/api/");
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> want;
        // Repeats the conditions of the sending loop in the same order. At i = 9 both apply, and
        // the cancel comes before the close.
        for (int i = 0; i < kOrderCount; ++i) {
            want.push_back("POST /api/prospectiveMetrics/orders/single");
            want.push_back("POST /api/orders/single");
            if (i % 4 == 1) want.push_back("DELETE /api/orders/cancel");
            if (i % 10 == 9) want.push_back("POST /api/positions/close");
        }
        std::vector<std::string> got;
        for (const auto& r : sent) got.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
        // An order and its pre-check reach the platform on connections of their own, each read by a
        // thread of its own in whichever order those run; the platform counts orders that came
        // ahead of their pre-check.
        for (std::size_t i = 0; i + 1 < got.size(); ++i) {
            // want[0] is the pre-check and want[1] the order, so a pair that arrived the other way
            // round is turned back before the comparison.
            if (got[i] == want[1] && got[i + 1] == want[0]) std::swap(got[i], got[i + 1]);
            // Steps over the second half of a pair. Without it, the order of one pair and the
            // pre-check of the next would look like a reversed pair and be swapped, which would
            // spoil a correct sequence.
            if (got[i] == want[0]) ++i;  // the pair's second
        }
        EXPECT_EQ(got, want);
        // The swapping above hides which of the two came first, so the platform's own counter has
        // to carry that check.
        EXPECT_EQ(p->orders_ahead_of_precheck(), 0u);
    }
}

TEST_F(Connect, PrimingTakesTheLatestTrackingIdAndEndsOnItsOwn) {
    // Each id has 32 hex digits and 4 hyphens, which is the 36 written in front of it in the
    // frames below.
    const std::string id1 = "11111111-1111-4111-8111-111111111111";
    const std::string id2 = "22222222-2222-4222-8222-222222222222";
    const std::string id3 = "33333333-3333-4333-8333-333333333333";
    const std::string accounts =
        peers::prefixed(peers::envelope("ACCOUNTS", R"({"currentAccount":{"id":"A"},"availableAccounts":[{"id":"A"}]})"));
    struct Case {
        std::string what;
        std::vector<WsStep> steps;
        std::string tracking_id;
        // Tells whether priming saw an accounts message. The handshake succeeds either way, so a
        // caller has to look at this flag to notice a stream that brought no accounts.
        bool accounts_seen;
    };
    const std::vector<Case> cases = {
        // Before the accounts the latest id wins; after them one is taken only while none is held.
        {"ids before and after the accounts",
         {WsStep::send("36|" + id1 + "|"), WsStep::send("36|" + id2 + "|"), WsStep::send(accounts),
          WsStep::send("36|" + id3 + "|")},
         id2, true},
        {"first id after the accounts", {WsStep::send(accounts), WsStep::send("36|" + id3 + "|")}, id3, true},
        // Frames without accounts: priming ends at its deadline, and the handshake still succeeds.
        {"no accounts ever", {WsStep::send("36|" + id1 + "|"), WsStep::silence()}, id1, false},
        {"close during priming", {WsStep::close(1000, "bye")}, "", false},
    };
    platform.configure([](auto& s) {
        // The platform must not push its own snapshot, or its accounts would mix with the scripted
        // frames. No login comes before these handshakes, so closing streams without a valid
        // session is turned off as well.
        s.prime = false;
        s.stale_session_closes = false;
    });
    // Keeps the case without accounts short, since there priming runs until its deadline.
    options.timings.priming = 400ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.script_next_ws(c.steps);
        const auto started = std::chrono::steady_clock::now();
        // Calls the handshake directly, without page fetch, login or account switch, so that the
        // result shows what priming alone collected.
        auto p = dx::ws::handshake(platform.base_url(), "", std::nullopt, options);
        ASSERT_TRUE(p) << p.error().to_string();
        // Each phase ends by its deadline at the latest; one that ignored the 400 ms would take the
        // default 12 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Stays empty when the stream brought no id, as in the case that closes at once.
        EXPECT_EQ(p->tracking_id, c.tracking_id);
        EXPECT_EQ(p->accounts_seen, c.accounts_seen);
        EXPECT_EQ(p->state.current_account_id().has_value(), c.accounts_seen);
        // Holds in the closing case too: the upgrade was accepted, and a close during priming does
        // not turn the handshake into a failure.
        EXPECT_TRUE(p->state.connected);
        EXPECT_EQ(p->state.status, "Connected");
    }
    // A URL that is no URL fails before anything is sent.
    auto bad = dx::ws::handshake("ftp://x", "", std::nullopt, options);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("WebSocket error: Failed to build WS request: ")) << bad.error().to_string();
}

}  // namespace
