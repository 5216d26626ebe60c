// The DXtrade handle's operations against the fake platform: each request exactly as the platform
// received it, and each answer turned into a result or the error the trader sees.
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "dx_session_support.hpp"
#include "support/patience.hpp"

namespace {

using namespace dxsession;
using nlohmann::json;
using kxtest::kPatience;

// Drives a real handle against an in-process fake platform and checks both ends of each operation:
// the request the platform recorded and the result or error text that came back. A test first
// scripts replies on the platform or on a peer of its own, then calls the handle, and last
// compares bodies, targets, headers and log lines. The platform keeps its replies and recorded
// requests for the whole test, so later cases count from an earlier total or read the latest
// entry. Pre-check reports can arrive after the order call has returned, so tests await the stderr
// line before asserting on it.
struct Operations : ::testing::Test {
    // Settings are process-wide, so they are reset both before and after a test; otherwise a value
    // left by one test would change the next one's outcome.
    Operations() { reset_process_settings(); }
    ~Operations() override { reset_process_settings(); }

    // With no base the handle talks to the fixture's platform. With no account the shared id stays
    // empty, which is how tests reach the bodies that lack an account. Both time limits default to
    // the full patience, so neither the pre-check limit nor idle reuse interferes unless a test
    // shortens it.
    std::shared_ptr<dx::DxTradeHandle> make(std::optional<std::string> account = "PAPER-1",
                                            std::optional<std::string> route = "ARCA",
                                            std::optional<std::string> base = std::nullopt,
                                            std::chrono::milliseconds precheck_limit = kPatience,
                                            std::chrono::milliseconds reuse_idle = kPatience) {
        dx::HttpAgentOptions o;
        o.user_agent = std::string(dx::auth::kUserAgent);
        // This bounds a whole request. The pre-check has its own limit, passed separately, and the
        // hung pre-check test depends on the two being different.
        o.timeout = kPatience;
        o.reuse_idle_limit = reuse_idle;
        auto jar = std::make_shared<dx::Locked<dx::auth::CookieJar>>();
        // This is the one cookie a fresh handle sends. Its text is 14 characters long (8 for the
        // name and equals sign, 6 for the value), and the short locate test expects exactly that
        // length in the log.
        jar->value.merge_set_cookie_header("SESSION=sess-9");
        auto id = std::make_shared<dx::Locked<std::optional<std::string>>>();
        id->value = std::move(account);
        // The CSRF token comes from the platform's own settings, so the header check compares
        // against the same source. The tracking id is the fixed "track-1", which also ends every
        // order request id these handles build.
        return std::make_shared<dx::DxTradeHandle>(base.value_or(platform.base_url()), platform.settings().csrf_token,
                                                   "track-1", std::move(route), dx::HttpAgent(o), jar, id,
                                                   precheck_limit);
    }

    // Members are destroyed in reverse order, so the capture is still in place while the platform
    // shuts down.
    testlog::LogCapture log;
    peers::FakeDxTrade platform;
};

// The order body without its request id, which is checked apart.
std::string without_request_id(const std::string& body, const std::string& tracking) {
    // Parsing and dumping again sorts the keys and drops any difference in spacing, so this
    // comparison covers content only. The exact text is covered by the byte-for-byte test. A body
    // that is not JSON throws here and fails the test.
    auto j = json::parse(body);
    // The random part has four digits and no leading zero, so it runs from 1000 to 9999 and leaves
    // 9000 possible ids per tracking id.
    const std::regex id("gwt-uid-[1-9][0-9]{3}-" + tracking);
    EXPECT_TRUE(std::regex_match(j.at("requestId").get<std::string>(), id)) << body;
    j.erase("requestId");
    return j.dump();
}

TEST_F(Operations, OrderBodies) {
    struct Case {
        std::string what;
        std::string side;
        double quantity;
        std::string type;
        std::optional<double> price;
        std::optional<double> stop;
        std::optional<std::string> effect;
        std::optional<std::string> instrument;
        std::string want;  // JSON without "requestId"; account PAPER-1, route ARCA, tif DAY, symbol AAPL
    };
    const std::string head = R"({"accountId":"PAPER-1","additionalParameters":{"DXBRO_ROUTING":"ARCA"},"legs":[{)";
    // The optional instrument id goes in front because dumped keys are in alphabetical order and
    // "instrumentId" sorts before "positionEffect". The piece also closes the legs array, so what
    // follows continues at the top level of the order.
    const auto leg = [](const std::string& extra, const std::string& effect = "OPENING") {
        return extra + R"("positionEffect":")" + effect + R"(","ratioQuantity":1,"symbol":"AAPL"}],)";
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The sign comes from the side alone: SELL 100 gives -100, while BUY -5 gives 5. A limit price
    // survives only for LIMIT and STOP_LIMIT, a stop price only for STOP_MARKET and STOP_LIMIT. An
    // instrument id that is not a whole 64-bit number, such as "12a" or twenty nines, is left out
    // and the order is still built.
    const std::vector<Case> cases = {
        {"sell is negative", "SELL", 100, "MARKET", 5.0, 4.0, {}, {},
         head + leg("") + R"("orderSide":"SELL","orderType":"MARKET","quantity":-100,"timeInForce":"DAY"})"},
        {"buy is positive", "BUY", -5, "LIMIT", 10.25, 9.0, {}, "12345",
         head + leg(R"("instrumentId":12345,)") +
             R"("limitPrice":10.25,"orderSide":"BUY","orderType":"LIMIT","quantity":5,"timeInForce":"DAY"})"},
        {"lower-case sell is another side", "sell", 10, "MARKET", {}, {}, "CLOSING", "+42",
         head + leg(R"("instrumentId":42,)", "CLOSING") + R"("orderSide":"sell","orderType":"MARKET","quantity":10,"timeInForce":"DAY"})"},
        {"fraction stays a float", "BUY", 0.5, "STOP_MARKET", 3.0, 2.5, {}, "-7",
         head + leg(R"("instrumentId":-7,)") +
             R"("orderSide":"BUY","orderType":"STOP_MARKET","quantity":0.5,"stopPrice":2.5,"timeInForce":"DAY"})"},
        {"zero is a float, both prices", "BUY", 0, "STOP_LIMIT", 3.0, 2.5, {}, "12a",
         head + leg("") +
             R"("limitPrice":3.0,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":0.0,"stopPrice":2.5,"timeInForce":"DAY"})"},
        {"infinite quantity saturates, NaN price is null", "SELL", inf, "LIMIT", std::nan(""), {}, {},
         "99999999999999999999",
         head + leg("") +
             R"("limitPrice":null,"orderSide":"SELL","orderType":"LIMIT","quantity":-9223372036854775808,"timeInForce":"DAY"})"},
        {"NaN quantity is null, lone sign is no id", "BUY", std::nan(""), "MARKET", {}, {}, {}, "-",
         head + leg("") + R"("orderSide":"BUY","orderType":"MARKET","quantity":null,"timeInForce":"DAY"})"},
    };
    auto handle = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument, the position code, is left to its default here, so no "positionCode"
        // may appear in the leg.
        const auto body = handle->order_body("AAPL", c.side, c.quantity, c.type, c.price, c.stop, "DAY", c.effect,
                                             c.instrument);
        EXPECT_EQ(without_request_id(body, "track-1"), c.want);
    }
    // No account and no route: an empty account id, no routing parameters.
    const auto bare = make(std::nullopt, std::nullopt)->order_body("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
    // The account key stays with an empty value when there is no account, but the routing object
    // disappears entirely when there is no route. The two absences are deliberately not treated
    // alike.
    EXPECT_EQ(without_request_id(bare, "track-1"),
              R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
              R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"timeInForce":"DAY"})");
}

// The body as a JSON tree dumps it: what the platform has always been sent.
std::string tree_body(const std::optional<std::string>& account, const std::optional<std::string>& route,
                      const std::string& request_id, const std::string& symbol, const std::string& side,
                      double quantity, const std::string& type, std::optional<double> price,
                      std::optional<double> stop, const std::string& tif, const std::optional<std::string>& effect,
                      const std::optional<std::string>& instrument, const std::optional<std::string>& code) {
    // JSON has no text for infinity or NaN, so a price of that kind is written as null.
    const auto number = [](double v) -> json { return std::isfinite(v) ? json(v) : json(nullptr); };
    json leg = {{"positionEffect", effect.value_or("OPENING")}, {"ratioQuantity", 1}, {"symbol", symbol}};
    // The emptiness test must come first, because the sign check below reads the first character.
    if (instrument && !instrument->empty()) {
        // The reader of a whole number, as strict as the handle's: sign, digits, 64-bit range.
        const std::string_view t = *instrument;
        // Only one sign is stripped, so "+-5" leaves "-5" and fails the digit check, while a lone
        // "-" leaves nothing and fails the emptiness check.
        const auto digits = t.substr(t[0] == '+' || t[0] == '-' ? 1 : 0);
        // Digits are checked before converting because strtoll skips leading blanks and stops
        // quietly at the first odd character: " 1" would otherwise pass as 1. Leading zeros are
        // fine, so "007" becomes 7.
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            // strtoll sets errno on overflow but does not clear it on success, so a stale value
            // would throw away a good id.
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(instrument->c_str(), &end, 10);
            // 9223372036854775807 is kept, while one more sets errno and the id is left out. On
            // the negative side -9223372036854775808 is still kept.
            if (errno == 0 && *end == 0) leg["instrumentId"] = static_cast<std::int64_t>(v);
        }
    }
    if (code) leg["positionCode"] = *code;
    // The null stands when the quantity is NaN, since the block below is skipped.
    json q = nullptr;
    if (!std::isnan(quantity)) {
        const double v = side == "SELL" ? -std::fabs(quantity) : std::fabs(quantity);
        // Whole values become JSON integers, so 100 prints as 100 and not 100.0. Zero is kept out
        // and stays a float: BUY 0 prints 0.0 and SELL 0 prints -0.0. Infinity equals its own
        // floor, so it takes the integer path and meets the range checks there.
        if (v != 0 && v == std::floor(v)) {
            // The bound is 2 to the power 63, which a double holds exactly but a signed 64-bit
            // integer does not, hence "at least" here. The negative bound does fit, hence strictly
            // "less than" below. Without these checks the cast would be undefined for large
            // values.
            if (v >= 9223372036854775808.0)
                q = std::numeric_limits<std::int64_t>::max();
            else if (v < -9223372036854775808.0)
                q = std::numeric_limits<std::int64_t>::min();
            else
                q = static_cast<std::int64_t>(v);
        } else {
            q = v;
        }
    }
    // The insertion order does not matter, because the object keeps its keys sorted and the dump
    // follows that order. The explicit array call keeps the single leg wrapped in a list.
    json body = {{"accountId", account.value_or("")}, {"legs", json::array({leg})}, {"orderSide", side},
                 {"orderType", type}, {"quantity", q}, {"requestId", request_id}, {"timeInForce", tif}};
    // A route that is present but empty still produces the routing object with an empty value;
    // only an absent route leaves it out.
    if (route) body["additionalParameters"] = {{"DXBRO_ROUTING", *route}};
    if (price && (type == "LIMIT" || type == "STOP_LIMIT")) body["limitPrice"] = number(*price);
    if (stop && (type == "STOP_MARKET" || type == "STOP_LIMIT")) body["stopPrice"] = number(*stop);
    // Invalid UTF-8 is replaced by U+FFFD; with the default handler the dump would throw on it.
    // Valid non-ASCII text stays as raw bytes, since escaping to ASCII is off.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The body's text byte for byte against the tree's dump, over odd texts (quotes, control bytes,
// broken UTF-8), odd numbers (negative zero, tiny, huge, not finite) and every optional part.
TEST_F(Operations, OrderBodiesAreTheTreesTextByteForByte) {
    // The length is given for the text with a NUL inside, because a plain literal would end at
    // that byte. Words such as BUY and LIMIT are in the pool too, so they also turn up as symbols,
    // effects or codes.
    const std::vector<std::string> texts = {
        "AAPL", "", "BRK.B", "a\"b", "back\\slash", "tab\tnew\nline\r", std::string("nul\0in", 6), "\x01\x1f",
        "\x7f", "caf\xc3\xa9", "\xff\xfe bad", "cut \xc3", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "/</script>",
        "BUY", "SELL", "sell", "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT", "DAY", "GTC", "OPENING", "CLOSING"};
    // Pairs around both ends of the 64-bit range sit next to signs, blanks and doubled signs, so
    // both the range check and the strict digit check are exercised from each side.
    const std::vector<std::string> ids = {"12345", "+42", "-7", "", "-", "+", "12a", "0", "-0", "007",
                                          "99999999999999999999", "9223372036854775807", "-9223372036854775808",
                                          "9223372036854775808", "-9223372036854775809", " 1", "1 ", "+-5", "--5"};
    const double inf = std::numeric_limits<double>::infinity();
    // Some literals change on the way in: 9007199254740993.0 has no exact double and is stored as
    // 9007199254740992. The two values at 2 to the power 63 touch the points where integer
    // quantities start to saturate.
    std::vector<double> numbers = {0.0, -0.0, 0.5, 1, 100, -5, 187.5, 0.1, 1.0 / 3, 1e21, 1e-7, 123456789.125,
                                   9007199254740993.0, 9223372036854775808.0, -9223372036854775808.0,
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::denorm_min(), inf, -inf, std::nan("")};
    // The fixed seed repeats the same draws on every run, so a reported mismatch can be
    // reproduced. Adding, removing or reordering a draw below changes every case after it.
    std::mt19937_64 rng(72);
    for (int i = 0; i < 40; ++i) {
        // Random bits taken as a double reach very large and very small exponents that a uniform
        // range would hardly ever produce, and can also give NaN.
        const double d = std::bit_cast<double>(rng());
        numbers.push_back(d);
        // The rounded partner adds whole numbers to the pool: 3.7 gives 4 and anything tiny gives
        // zero, while NaN stays NaN. Whole and fractional quantities take different paths, so both
        // kinds are needed.
        numbers.push_back(std::round(d * 1e-300 * 1e300));
    }
    const std::vector<std::string> order_types = {"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"};
    // The pool must not be empty, since its size is the divisor.
    const auto pick = [&](const auto& pool) { return pool[rng() % pool.size()]; };
    // About one draw in three gives no value, so optional fields are missing and present in many
    // combinations.
    const auto maybe = [&](const auto& pool) {
        return rng() % 3 == 0 ? std::nullopt : std::optional(pick(pool));
    };

    struct Account {
        std::optional<std::string> id, route;
    };
    // The second and fourth accounts tell "none" from "empty": both give an empty account id, but
    // only the one with an empty route still writes the routing object.
    const std::vector<Account> accounts = {
        {"PAPER-1", "ARCA"}, {std::nullopt, std::nullopt}, {"we\"ird\x01", "r\xffoute"}, {"", ""}};
    std::string first_mismatch;
    int compared = 0, mismatched = 0;
    for (const auto& a : accounts) {
        auto handle = make(a.id, a.route);
        for (int i = 0; i < 3000; ++i) {
            const auto symbol = pick(texts);
            // Half the draws take any text and the other half a proper side. From the text pool
            // alone SELL would be rare, and the negative quantities with it.
            const auto side = rng() % 2 ? pick(texts) : std::string(rng() % 2 ? "BUY" : "SELL");
            const auto type = rng() % 2 ? pick(texts) : pick(order_types);
            const auto tif = pick(texts);
            const double quantity = pick(numbers);
            const auto price = maybe(numbers), stop = maybe(numbers);
            const auto effect = maybe(texts), instrument = maybe(ids), code = maybe(texts);
            const auto body =
                handle->order_body(symbol, side, quantity, type, price, stop, tif, effect, instrument, code);
            // Parsing without exceptions turns a malformed body into a discarded value, which
            // fails the object test. The run then counts it as a mismatch and carries on.
            const auto parsed = json::parse(body, nullptr, false);
            const bool readable = parsed.is_object() && parsed.contains("requestId") && parsed["requestId"].is_string();
            // The request id is random, so it is read from the body and handed to the tree, and
            // everything else must then match. An unreadable body gets a placeholder id, so its
            // comparison fails and shows the raw text.
            const auto request_id = readable ? parsed["requestId"].get<std::string>() : std::string("(unreadable)");
            const auto want = tree_body(a.id, a.route, request_id, symbol, side, quantity, type, price, stop, tif,
                                        effect, instrument, code);
            ++compared;
            // Only the first mismatch is stored while all are counted, so a broad failure does not
            // flood the report.
            if (body != want && mismatched++ == 0) first_mismatch = "got  " + body + "\nwant " + want;
        }
    }
    // Four accounts with 3000 draws each make 12000. This catches a loop that ended early and
    // would otherwise pass with nothing compared.
    EXPECT_EQ(compared, 12000);
    EXPECT_EQ(mismatched, 0) << "the first:\n" << first_mismatch;
}

TEST_F(Operations, RequestIdsAreNeverReusedWithinASession) {
    // Drawn at random, 300 ids out of 9000 would almost surely repeat one.
    auto handle = make();
    std::set<std::string> ids;
    for (int i = 0; i < 300; ++i)
        ids.insert(json::parse(handle->order_body("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}))["requestId"]);
    // The set drops repeats, so a full size means no id came twice. Random drawing would give 300
    // * 299 / 2 = 44850 pairs over 9000 values, or about five expected repeats.
    EXPECT_EQ(ids.size(), 300u);
}

TEST_F(Operations, PlaceOrderPrechecksThenSends) {
    auto handle = make();
    // The tail must exist before the order is placed, or the lines written during the call would
    // be missed.
    const StderrTail tail;
    auto r = handle->place_order("AAPL", "BUY", 10, "LIMIT", 187.5, {}, "DAY", {}, "7");
    // The pre-check's report is not tied to the return of place_order, so the test waits for it
    // here. The request counts below also rely on this wait.
    const std::string err = tail.await("[order] pre-check (");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, R"({"orderId":"9001","status":"ACCEPTED"})");
    // Exactly two requests in total: a retry or an extra call to another path would show up here
    // even if the two counts below were right.
    ASSERT_EQ(platform.requests_to("/api/").size(), 2u);
    const auto prechecks = platform.requests_to("/api/prospectiveMetrics/orders/single");
    const auto orders = platform.requests_to("/api/orders/single");
    ASSERT_EQ(prechecks.size(), 1u);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(prechecks[0].method, "POST");
    EXPECT_EQ(orders[0].method, "POST");
    // The bodies match to the byte, request id included, so the pre-check asks about the very
    // order that is sent. Building the body twice would draw a second id and break this.
    EXPECT_EQ(prechecks[0].body, orders[0].body);
    EXPECT_EQ(platform.orders_ahead_of_precheck(), 0u);
    EXPECT_EQ(*orders[0].header("X-CSRF-Token"), platform.settings().csrf_token);
    EXPECT_EQ(*orders[0].header("X-Atmosphere-tracking-id"), "track-1");
    EXPECT_NE(err.find("[order] payload: " + orders[0].body + "\n"), std::string::npos) << err;
    // The resulting figure is printed with two decimals and the estimated effect with four,
    // whatever precision the platform's numbers have.
    EXPECT_NE(err.find("[order] pre-check (200): resultingBP=12345.68, estimatedBPEffect=-1000.5000, PDT=false\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[order] POST " + platform.base_url() + "/api/orders/single (order)\n"), std::string::npos);
}

// The pre-check reaches the platform first and the order follows it without waiting for its
// answer: the platform holds each pre-check's answer until the order has arrived, then answers it
// or drops it. The pre-check's outcome is reported as it comes, after the order's POST line.
TEST_F(Operations, TheOrderFollowsItsPrecheckWithoutWaitingForItsAnswer) {
    struct Case {
        std::string what;
        peers::Reply precheck;
        std::string line;
    };
    peers::Reply dropped;
    dropped.drop = true;
    const std::vector<Case> cases = {
        {"answered", {200, "OK", {}, R"({"resultingBP":2000,"estimatedBPEffect":-5,"metrics":{"potentialDayTrader":true}})"},
         "[order] pre-check (200): resultingBP=2000.00, estimatedBPEffect=-5.0000, PDT=true\n"},
        {"refused", {503, "Busy", {}, "later"}, "[order] pre-check response (503): later\n"},
        {"answer lost", dropped, "[order] pre-check failed (continuing): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers::FakePeer held;
        // The handler runs outside the test's thread, so its findings are atomics. They start at
        // -1, which separates "the handler did not run" from a false result of 0.
        std::atomic<int> answer_held{-1}, precheck_first{-1};
        held.on_http([&](const peers::SeenRequest& r) {
            // The inner lambda copies the target because the reference parameter may point at a
            // temporary that is gone by the time the predicate runs.
            const auto to = [](const std::string& target) {
                return [target](const peers::SeenRequest& q) { return q.target == target; };
            };
            if (r.target == "/api/prospectiveMetrics/orders/single") {
                // This holds the pre-check's answer until the order arrives or patience runs out.
                // It stores 1 only in the first case, so a handle that waited for the answer would
                // leave 0 here.
                answer_held = kxtest::eventually([&] { return held.arrived(to("/api/orders/single")); });
                return c.precheck;
            }
            // This is read while the order is being handled, so it records whether the pre-check
            // had already arrived at that moment.
            precheck_first = held.arrived(to("/api/prospectiveMetrics/orders/single"));
            return peers::Reply{200, "OK", {}, R"({"orderId":"77","status":"ACCEPTED"})"};
        });
        // The pre-check's own limit outlasts the platform's hold: only the order can end that.
        auto handle = make("PAPER-1", "ARCA", held.http_url(), 2 * kPatience);
        const StderrTail tail;
        auto r = handle->place_order("AAPL", "BUY", 10, "LIMIT", 187.5, {}, "DAY", {}, "7");
        const std::string err = tail.await(c.line);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, R"({"orderId":"77","status":"ACCEPTED"})");
        // Each case waits out the platform's patience when the order waits: stop at the first.
        ASSERT_EQ(answer_held.load(), 1) << "the order waited for the pre-check's answer";
        EXPECT_EQ(precheck_first.load(), 1) << "the order reached the platform before its pre-check";
        const auto precheck_post = err.find("/api/prospectiveMetrics/orders/single (pre-check)\n");
        const auto order_post = err.find("/api/orders/single (order)\n");
        const auto outcome = err.find(c.line);
        // The outcome has to be found first: a missing line gives npos, the largest value, and the
        // last order comparison would pass by accident. A missing POST line needs no such guard,
        // because npos on the left side of a comparison fails it.
        ASSERT_NE(outcome, std::string::npos) << err;
        EXPECT_LT(precheck_post, order_post) << err;
        EXPECT_LT(order_post, outcome) << err;
    }
}

TEST_F(Operations, PrecheckNeitherStopsNorHoldsTheOrder) {
    struct Case {
        std::string what;
        peers::Reply precheck;
        std::string line;
    };
    // The hung answer stays away until the platform stops; only the pre-check's own limit can end
    // that wait, and the order must still go out.
    peers::Reply hung{200, "OK", {}, R"({"resultingBP":1})"};
    // Far longer than any limit in the test, so this answer cannot arrive in time to end the wait.
    hung.delay_headers = 10min;
    // None of these outcomes yields figures. An error status, a text where the number should be
    // and nesting too deep to read are all reported with the raw answer, while a missing answer is
    // reported as a failure; the order goes out in each case.
    const std::vector<Case> cases = {
        {"error status", {500, "Server Error", {}, "pre-check down"}, "[order] pre-check response (500): pre-check down"},
        {"no resultingBP", {200, "OK", {}, R"({"resultingBP":"x"})"}, R"([order] pre-check response (200): {"resultingBP":"x"})"},
        {"hung pre-check", hung, "[order] pre-check failed (continuing): "},
        {"nesting too deep to read", {200, "OK", {}, std::string(200000, '[') + std::string(200000, ']')},
         "[order] pre-check response (200): [[[["},
    };
    // The short limit applies only where no answer comes; an answer is waited for as long as it takes.
    auto patient = make();
    // With 300 ms the hung case ends quickly. The other cases use the patient handle, because a
    // slow machine could otherwise turn a real answer into a timeout and change the expected line.
    auto hasty = make("PAPER-1", "ARCA", std::nullopt, 300ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.reply("/api/prospectiveMetrics/orders/single", c.precheck);
        const bool hangs = c.precheck.delay_headers.count() > 0;
        // Requests pile up across the cases, so each one compares with the count taken just before
        // it.
        const auto orders_before = platform.requests_to("/api/orders/single").size();
        const StderrTail tail;
        const auto started = std::chrono::steady_clock::now();
        auto r = (hangs ? hasty : patient)->place_order("AAPL", "SELL", 1, "MARKET", {}, {}, "DAY", {}, {});
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string err = tail.await(c.line);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(platform.requests_to("/api/orders/single").size(), orders_before + 1);
        // Without its own limit the pre-check would wait out the whole request limit.
        if (hangs) {
            // The whole request limit equals the full patience, so finishing within half of it
            // shows that the shorter pre-check limit applied, with room left for a slow machine.
            EXPECT_LT(took, kPatience / 2);
        }
    }
}

// The pre-check only reports: the order's answer reaches the trader as soon as the platform gives
// it, while the platform still holds the pre-check's, and that one is reported when it comes. The
// pre-check's connection stays open for the next order: none is opened per order.
TEST_F(Operations, TheOrdersAnswerComesWhateverItsPrecheckDoes) {
    peers::FakePeer held;
    std::atomic<bool> answered{false};
    std::atomic<int> outlasted{0};
    held.on_http([&](const peers::SeenRequest& r) {
        if (r.target == "/api/prospectiveMetrics/orders/single") {
            // The wait gives 1 when the test signals that the order call has returned, and 0 when
            // patience runs out first. The sum therefore counts the pre-checks that were still
            // held when their order was answered.
            outlasted += kxtest::eventually([&] { return answered.load(); });
            return peers::Reply{200, "OK", {}, R"({"resultingBP":1})"};
        }
        return peers::Reply{200, "OK", {}, R"({"orderId":"5","status":"ACCEPTED"})"};
    });
    // Only the platform ends the pre-check's wait; its own limit would outlast the test.
    auto handle = make("PAPER-1", "ARCA", held.http_url(), 2 * kPatience);
    const StderrTail tail;
    constexpr int kPlaced = 4;
    for (int i = 0; i < kPlaced; ++i) {
        SCOPED_TRACE(i);
        auto r = handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
        // The flag is raised before the assertions, since it is what releases the held pre-check.
        answered = true;
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, R"({"orderId":"5","status":"ACCEPTED"})");
        // The tail keeps the lines of earlier rounds, so the wait asks for occurrence i + 1 and
        // not just any match.
        const std::string err = tail.await("[order] pre-check (200): resultingBP=1.00", i + 1);
        ASSERT_EQ(outlasted.load(), i + 1) << "the order's answer waited for its pre-check's\n" << err;
        // It is lowered only after this round's report has been seen. Any earlier and the handler
        // could miss the signal; left up, it would release the next pre-check at once and prove
        // nothing.
        answered = false;
        // One connection carries the held pre-check and one the order. Opening a new one per order
        // would pass this limit by the second or third round.
        EXPECT_LE(held.connections(), 2u);
    }
    EXPECT_EQ(held.closed(), 0u);
}

// A refusal says what the platform said; the status only where it gave no words of its own.
TEST_F(Operations, RejectionsCarryThePlatformsOwnWordsElseTheStatus) {
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
        std::optional<std::string> error;  // none: success with the body
    };
    const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    // Status 399 still counts as success and returns its body, so refusals start at 400. A filled
    // "message" wins over "error", and "description" is used too; an empty message gives way to
    // the status. Plain text is trimmed and a JSON string loses its quotes, but an HTML page or an
    // array is not quoted to the trader.
    const std::vector<Case> cases = {
        {"/api/orders/single", 399, "no-go", std::nullopt},
        {"/api/orders/single", 409, R"({"error":"Short sale not allowed: no locate","code":17})",
         "HTTP error: Order rejected: Short sale not allowed: no locate"},
        {"/api/orders/single", 400, R"({"message":"Insufficient buying power","error":"Bad Request"})",
         "HTTP error: Order rejected: Insufficient buying power"},
        {"/api/orders/single", 422, R"({"errorCode":"3","description":"Price is not a multiple of the tick"})",
         "HTTP error: Order rejected: Price is not a multiple of the tick"},
        {"/api/orders/single", 400, R"({"message":"","code":17})", "HTTP error: Order rejected: HTTP 400"},
        {"/api/orders/single", 502, page, "HTTP error: Order rejected: HTTP 502"},
        {"/api/orders/cancel", 404, " no such order\r\n", "HTTP error: Cancel rejected: no such order"},
        {"/api/orders/cancel", 409, R"("the order is no longer working")",
         "HTTP error: Cancel rejected: the order is no longer working"},
        {"/api/orders/cancel", 200, "no-go", std::nullopt},
        {"/api/positions/close", 500, "", "HTTP error: Close rejected: HTTP 500"},
        {"/api/positions/close", 503, "[1,2]", "HTTP error: Close rejected: HTTP 503"},
    };
    auto handle = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.status) + " " + c.body);
        platform.reply(c.path, peers::Reply{c.status, "X", {}, c.body});
        core::Result<std::string> r;
        // Exactly one of the three branches matches a case's path. A new path in the table needs
        // its own branch, or the default result would be checked instead.
        if (c.path == "/api/orders/single") r = handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
        if (c.path == "/api/orders/cancel") r = handle->cancel_order("PAPER-1", "chain-1");
        if (c.path == "/api/positions/close") r = handle->close_position("PC-1", "AAPL");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.body);
        }
    }
}

// A request that reached the platform and lost its answer may have been carried out: the trader is
// told so and where it will show, never a bare transport error that reads like a refusal.
TEST_F(Operations, AnAnswerLostAfterTheRequestLeftLeavesItsFateOpen) {
    struct Case {
        std::string path;
        std::string starts;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"/api/orders/single", "HTTP error: Order sent, but its answer was lost (", "shows in Orders"},
        {"/api/orders/cancel", "HTTP error: Cancel sent, but its answer was lost (", "Orders shows which"},
        {"/api/positions/close", "HTTP error: Close sent, but its answer was lost (", "Positions and Orders"},
    };
    auto handle = make();
    peers::Reply killed;
    // The platform reads the request and then closes without answering, so the client cannot tell
    // whether it was carried out.
    killed.drop = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        platform.reply(c.path, killed);
        // Each goes out on a kept connection, where the client could send it again on a new one.
        ASSERT_TRUE(handle->get_instrument_info("AAPL"));
        core::Result<std::string> r;
        if (c.path == "/api/orders/single") r = handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
        if (c.path == "/api/orders/cancel") r = handle->cancel_order("PAPER-1", "chain-1");
        if (c.path == "/api/positions/close") r = handle->close_position("PC-1", "AAPL");
        ASSERT_FALSE(r);
        // One arrival shows that nothing was sent again. For an order a repeat could mean a second
        // position, so the unclear outcome is reported instead.
        EXPECT_EQ(platform.requests_to(c.path).size(), 1u);
        const std::string text = r.error().to_string();
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    }
    // Nothing left: the plain reason stands, without a word of a possible order.
    auto unreachable = make("PAPER-1", "ARCA", "http://127.0.0.1:1");
    auto r = unreachable->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
    ASSERT_FALSE(r);
    // When the connection itself fails, nothing has left, and a word like "sent" would send the
    // trader looking for an order that cannot exist.
    EXPECT_EQ(r.error().to_string().find("sent"), std::string::npos) << r.error().to_string();
}

// The platform forgets kept connections that idled past its keep-alive, its close not yet at the
// session: an order, a cancel or a close written on one would be lost unread, and an order could
// reach the platform ahead of its pre-check. None goes out on such a connection.
TEST_F(Operations, NothingIsWrittenOnAConnectionThePlatformMayHaveClosed) {
    // Taken from the default options, so the test follows the shipped limit if that changes.
    const auto young = dx::HttpAgentOptions{}.reuse_idle_limit;
    // The platform drops connections 100 ms after the handle has stopped reusing them. That gap is
    // the rule under test: the handle's idle limit has to be the shorter one.
    const auto keep_alive = young + 100ms;
    platform.peer().drop_idle_after(keep_alive);
    auto handle = make("PAPER-1", "ARCA", std::nullopt, kPatience, young);
    ASSERT_TRUE(handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
    // Sleeping 100 ms past the platform's keep-alive, so 200 ms past the handle's own limit, makes
    // every kept connection stale before the next call.
    const auto idle = [&] { std::this_thread::sleep_for(keep_alive + 100ms); };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        idle();
        auto placed = handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
        ASSERT_TRUE(placed) << placed.error().to_string();
        idle();
        auto cancelled = handle->cancel_order("PAPER-1", "chain-1");
        ASSERT_TRUE(cancelled) << cancelled.error().to_string();
        idle();
        auto closed = handle->close_position("PC-1", "AAPL");
        ASSERT_TRUE(closed) << closed.error().to_string();
    }
    // One opening order and one in each of the two rounds make three. Fewer would mean a lost
    // request, more a repeated one.
    EXPECT_EQ(platform.requests_to("/api/prospectiveMetrics/orders/single").size(), 3u);
    EXPECT_EQ(platform.requests_to("/api/orders/single").size(), 3u);
    EXPECT_EQ(platform.orders_ahead_of_precheck(), 0u);
}

TEST_F(Operations, CancelAndCloseRequests) {
    auto handle = make();
    // The characters that would break a query are encoded: the space becomes %20, the slash %2F
    // and the ampersand %26. The account is the one passed in, not the handle's own PAPER-1.
    ASSERT_TRUE(handle->cancel_order("ACC 1/2", "chain&9"));
    ASSERT_TRUE(handle->close_position("PC-1", "AAPL"));
    // Without an account the key is left out of the position, whereas an order body would carry an
    // empty account id.
    ASSERT_TRUE(make(std::nullopt)->close_position("PC-2", "MSFT"));
    const auto sent = platform.requests_to("/api/");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "DELETE /api/orders/cancel?accountId=ACC%201%2F2&orderChainId=chain%269");
    EXPECT_TRUE(sent[0].body.empty());
    // A close request id ends in a random version 4 UUID, marked by the 4 and by the 8, 9, a or b
    // that opens the next group. Order ids end in the tracking id instead.
    const std::regex close_id("gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(sent[i].method + " " + sent[i].target, "POST /api/positions/close");
        auto body = json::parse(sent[i].body);
        EXPECT_TRUE(std::regex_match(body["requestId"].get<std::string>(), close_id)) << sent[i].body;
    }
    // Only the beginning is compared, since the random request id follows. This also fixes the key
    // order, which the parsed check above would not notice.
    EXPECT_TRUE(sent[1].body.starts_with(R"({"positionKey":{"accountId":"PAPER-1","positionCode":"PC-1","symbol":"AAPL"},"requestId":")"))
        << sent[1].body;
    EXPECT_TRUE(sent[2].body.starts_with(R"({"positionKey":{"positionCode":"PC-2","symbol":"MSFT"},"requestId":")"))
        << sent[2].body;
}

TEST_F(Operations, SymbolSearch) {
    struct Case {
        std::string what;
        std::optional<peers::Reply> reply;  // none: the platform's own
        std::optional<std::size_t> count;   // none: an error
        std::string error = {};
    };
    // The case using the platform's own answer must stay first, because a reply set by a later
    // case remains in force. The oversized body is 11 MiB, or 11534336 bytes against a limit of
    // 10485760, and ends as a parse error although its JSON is well formed.
    const std::vector<Case> cases = {
        {"platform's answer", std::nullopt, 1},
        {"empty object", peers::Reply{200, "OK", {}, "{}"}, 0},
        {"not JSON", peers::Reply{200, "OK", {}, "<html>"}, std::nullopt, "HTTP error: search_symbol parse error: "},
        {"error status", peers::Reply{404, "Not Found", {}, "nope"}, std::nullopt, "HTTP error: search_symbol HTTP 404 nope"},
        {"wrong kind in an item", peers::Reply{200, "OK", {}, R"({"root":{"suggests":[{"name":5}]}})"}, std::nullopt,
         "HTTP error: search_symbol parse error: "},
        {"body over 10 MiB", peers::Reply{200, "OK", {}, "{\"x\":\"" + std::string(11u << 20, 'a') + "\"}"}, std::nullopt,
         "HTTP error: search_symbol parse error: "},
    };
    auto handle = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reply) platform.reply("/api/suggest/multiasset", *c.reply);
        auto r = handle->search_symbol("A&B");
        // Errors are compared by their beginning only, because a parse error goes on with the
        // parser's own wording.
        if (!c.count) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(r->size(), *c.count);
        if (*c.count == 1) {
            EXPECT_EQ((*r)[0], (core::types::SymbolSuggest{"7", "AAPL", "Apple", "STOCK", "NSDQ", 0.01}));
        }
    }
    EXPECT_EQ(platform.requests_to("/api/suggest").at(0).target,
              "/api/suggest/multiasset?text=A%26B&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
}

TEST_F(Operations, InstrumentInfo) {
    auto handle = make();
    auto r = handle->get_instrument_info("BRK B");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->symbol, "BRK B");
    EXPECT_EQ(platform.requests_to("/api/instruments").at(0).target,
              "/api/instruments/info?symbol=BRK%20B&timezoneOffset=-300&withExDividends=true");
    // A valid object followed by more text must fail; a reader that stopped at the closing brace
    // would accept it.
    platform.reply("/api/instruments/info", peers::Reply{200, "OK", {}, R"({"symbol":"A"} trailing)"});
    r = handle->get_instrument_info("A");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("HTTP error: get_instrument_info parse error: ")) << r.error().to_string();
    platform.reply("/api/instruments/info", peers::Reply{503, "Busy", {}, "later"});
    r = handle->get_instrument_info("A");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "HTTP error: get_instrument_info HTTP 503 later");
}

TEST_F(Operations, RefusedAccountSwitchKeepsTheAccountOrdersGoTo) {
    platform.configure([](auto& s) { s.refuse_switch_to = {"LIVE-1"}; });
    auto handle = make();
    auto refused = handle->switch_account("LIVE-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "HTTP error: Account switch refused: HTTP 403");
    // A refused switch must leave the account alone. If it changed here, the next order would go
    // to an account the platform never made active.
    EXPECT_EQ(handle->account_id(), "PAPER-1");
    ASSERT_TRUE(handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
    EXPECT_EQ(json::parse(platform.requests_to("/api/orders/single").back().body)["accountId"], "PAPER-1");

    platform.configure([](auto& s) { s.refuse_switch_to.clear(); });
    ASSERT_TRUE(handle->switch_account("LIVE-1"));
    // Orders keep their account until the snapshot shows the platform's announcement of the switch.
    EXPECT_EQ(handle->account_id(), "PAPER-1");
    ASSERT_TRUE(handle->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
    EXPECT_EQ(json::parse(platform.requests_to("/api/orders/single").back().body)["accountId"], "PAPER-1");
    // This call, not the accepted switch, moves the handle to the new account. Between the two,
    // orders still carry the old one, as the request just above shows.
    handle->follow_account("LIVE-1");
    EXPECT_EQ(handle->account_id(), "LIVE-1");
    const auto switches = platform.requests_to("/api/accounts/switch");
    // One refused and one accepted switch, and nothing more: following the account afterwards
    // sends no request of its own.
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[1].target, "/api/accounts/switch?accountId=LIVE-1");
    // The switch's cookie reaches the jar the handle sends from then on.
    ASSERT_TRUE(handle->cancel_order("LIVE-1", "c"));
    EXPECT_NE(platform.requests_to("/api/orders/cancel").at(0).header("Cookie")->find("ACCOUNT=LIVE-1"), std::string::npos);
}

TEST_F(Operations, SubscriptionsAndHistoryNeverFail) {
    auto handle = make();
    ASSERT_TRUE(handle->subscribe_quotes({"AAPL", "MSFT"}));
    // An empty list is still sent, as two requests with empty arrays; it is not skipped.
    ASSERT_TRUE(handle->subscribe_quotes({}));
    ASSERT_TRUE(handle->subscribe_depth({"AAPL", "MSFT"}, {}));
    ASSERT_TRUE(handle->subscribe_timeandsale({"AAPL"}, {"IBM"}));
    platform.reply("/api/orders/historyToOrders", peers::Reply{500, "Server Error", {}, "down"});
    ASSERT_TRUE(handle->request_order_history(1700000000000, 1700000360000));
    std::vector<std::string> seen;
    for (const auto& r : platform.requests_to("/api/")) seen.push_back(r.method + " " + r.target + " " + r.body);
    // A quote subscription makes two requests, instruments first and then market data. Depth is
    // one request with two entries per symbol, one for each model filter. The history call carries
    // both times in the query and has an empty body, hence the trailing space in its line.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(PUT /api/instruments/subscribeInstrumentSymbols {"instruments":["AAPL","MSFT"]})",
                        R"(PUT /api/marketdata {"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})",
                        R"(PUT /api/instruments/subscribeInstrumentSymbols {"instruments":[]})",
                        R"(PUT /api/marketdata {"symbolsToAdd":[],"symbolsToRemove":[]})",
                        R"(PUT /api/marketdepth {"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"},{"modelFilter":"ORDER","symbol":"MSFT"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"MSFT"}],"symbolsToRemove":[]})",
                        R"(PUT /api/timeandsale {"symbolsToAdd":["AAPL"],"symbolsToRemove":["IBM"]})",
                        "POST /api/orders/historyToOrders?from=1700000000000&to=1700000360000 ",
                    }));
    // The history call succeeds even on status 500, and the status is then visible only in this
    // log line.
    EXPECT_EQ(log.with_prefix("[orders] historyToOrders request accepted (HTTP 500)").size(), 1u);

    auto unreachable = make("PAPER-1", "ARCA", "http://127.0.0.1:1");
    log.clear();
    ASSERT_TRUE(unreachable->subscribe_quotes({"AAPL"}));
    // Both failures are logged, so the second request is still tried after the first one fails.
    EXPECT_EQ(log.with_prefix("[instruments] subscribe failed: ").size(), 1u);
    EXPECT_EQ(log.with_prefix("[quotes] marketdata subscribe failed: ").size(), 1u);
}

TEST_F(Operations, ShortLocates) {
    struct Case {
        std::string what;
        std::string op;  // issue, accept, decline
        peers::Reply reply;
        std::optional<std::string> error;  // none: success
        std::string rejection_line = {};
    };
    // A status of 200 is not enough: FAILED or ERROR in the body is a rejection, matched by exact
    // case, so "failed" passes. For an error status, a reason in the body gives the REJECTED
    // wording and anything unreadable gives the plain HTTP status. A decline also succeeds on an
    // empty body.
    const std::vector<Case> cases = {
        {"issue accepted", "issue", {200, "OK", {}, R"({"status":"PENDING"})"}, std::nullopt},
        {"issue FAILED without message", "issue", {200, "OK", {}, R"({"status":"FAILED"})"},
         "HTTP error: REJECTED: Short locate for GME rejected by broker (unknown error)",
         "[sls] issue REJECTED by server: unknown error"},
        {"issue 400 with error text", "issue", {400, "Bad Request", {}, R"({"message":"","error":"no shares"})"},
         "HTTP error: REJECTED: Short locate for GME rejected by broker (no shares)"},
        {"issue 500 without reason", "issue", {500, "X", {}, R"({"message":""})"}, "HTTP error: Short locate issue failed: HTTP 500"},
        {"accept ERROR with empty message", "accept", {200, "OK", {}, R"({"status":"ERROR","message":""})"},
         "HTTP error: Short locate accept rejected: "},
        {"accept 500 not JSON", "accept", {500, "X", {}, "oops"}, "HTTP error: Short locate accept failed: HTTP 500"},
        {"accept 400 nested too deep", "accept", {400, "X", {}, std::string(200000, '[') + std::string(200000, ']')},
         "HTTP error: Short locate accept failed: HTTP 400"},
        {"accept 403 with message", "accept", {403, "X", {}, R"({"message":"expired"})"},
         "HTTP error: REJECTED: Short locate accept (L/1) rejected by broker (expired)"},
        {"decline lower-case failed", "decline", {200, "OK", {}, R"({"status":"failed"})"}, std::nullopt},
        {"decline not JSON", "decline", {200, "OK", {}, ""}, std::nullopt},
        {"decline FAILED with message", "decline", {200, "OK", {}, R"({"status":"FAILED","message":"too late"})"},
         "HTTP error: Short locate decline rejected: too late"},
    };
    const std::map<std::string, std::string> paths = {{"issue", "/api/shortlocate/issue"},
                                                      {"accept", "/api/shortlocate/accept"},
                                                      {"decline", "/api/shortlocate/decline"}};
    // Accept and decline name the same locate differently in the query, so the two targets cannot
    // be merged. The negative quantity goes through unchanged, and the destination passed to the
    // issue call appears nowhere in the request.
    const std::map<std::string, std::string> targets = {
        {"issue", "/api/shortlocate/issue?accountId=PAPER-1&symbol=GME&quantity=-5"},
        {"accept", "/api/shortlocate/accept?accountId=PAPER-1&shortLocateOrderId=L%2F1"},
        {"decline", "/api/shortlocate/decline?accountId=PAPER-1&locateId=L%2F1"}};
    auto handle = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.reply(paths.at(c.op), c.reply);
        log.clear();
        const auto before = platform.requests_to(paths.at(c.op)).size();
        core::Status r;
        if (c.op == "issue") r = handle->request_short_locate("GME", -5, "DEST-IGNORED");
        if (c.op == "accept") r = handle->accept_short_locate("L/1");
        if (c.op == "decline") r = handle->decline_short_locate("L/1");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().to_string();
        }
        const auto sent = platform.requests_to(paths.at(c.op));
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().method + " " + sent.back().target, "POST " + targets.at(c.op));
        EXPECT_TRUE(sent.back().body.empty());
        // Request line, cookie names, response line, in this order.
        const auto lines = log.with_prefix("[sls] ");
        // The count is asserted before indexing, so a missing line fails the test and does not
        // read past the end.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "[sls] POST " + platform.base_url() + targets.at(c.op) + " (" + c.op + ")");
        // The log gives the cookie's name and the length of the whole cookie text, but not its
        // value.
        EXPECT_EQ(lines[1], "[sls] Cookie keys: [\"SESSION\"] (len=14)");
        EXPECT_TRUE(lines[2].starts_with("[sls] " + c.op + " response (" + std::to_string(c.reply.status) + "): "))
            << lines[2];
        // The exact count shows that the extra rejection line is written only where the table
        // names one; the other refusals log nothing beyond the usual three lines.
        EXPECT_EQ(lines.size(), c.rejection_line.empty() ? 3u : 4u);
        if (!c.rejection_line.empty()) {
            EXPECT_EQ(lines.back(), c.rejection_line);
        }
    }

    auto unreachable = make("PAPER-1", "ARCA", "http://127.0.0.1:1");
    log.clear();
    auto r = unreachable->request_short_locate("GME", 100, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("HTTP error: Short locate issue failed: ")) << r.error().to_string();
    EXPECT_EQ(log.with_prefix("[sls] issue FAILED (network): ").size(), 1u);
}

TEST(DxTradeHandleSls, ParseSlsError) {
    // The label goes into the text unchanged, and "message" wins when both fields hold words. A
    // message that is not a string is passed over, so 5 gives way to "e".
    EXPECT_EQ(dx::DxTradeHandle::parse_sls_error(R"({"message":"m","error":"e"})", "L"), "REJECTED: L rejected by broker (m)");
    EXPECT_EQ(dx::DxTradeHandle::parse_sls_error(R"({"message":5,"error":"e"})", "L"), "REJECTED: L rejected by broker (e)");
    // Without usable words there is no text at all, rather than an empty rejection, and the caller
    // can then fall back to the HTTP status. An array or text that is not JSON ends the same way
    // and does not throw.
    EXPECT_EQ(dx::DxTradeHandle::parse_sls_error(R"({"message":"","error":""})", "L"), std::nullopt);
    EXPECT_EQ(dx::DxTradeHandle::parse_sls_error("[]", "L"), std::nullopt);
    EXPECT_EQ(dx::DxTradeHandle::parse_sls_error("no", "L"), std::nullopt);
}

}  // namespace
