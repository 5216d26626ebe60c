/*
 * Pins the exact wording of the application's errors. Each factory function builds an error of one
 * kind, and to_string turns it into the displayed text, adding a prefix for some kinds. A change
 * of wording or punctuation fails these tests.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace {

struct DisplayCase {
    core::Error error;
    std::string text;
};

TEST(Error, DisplayTextsOfEveryKind) {
    // Connection and broker errors show their message unprefixed. The account guard prints its
    // optional flag as None, Some(false) or Some(true); it only formats the value, so even true
    // gives the same sentence.
    const std::vector<DisplayCase> cases = {
        {core::Error::config("no broker"), "config error: no broker"},
        {core::Error::login("bad password"), "login failed: bad password"},
        {core::Error::http("Short locate not supported"), "HTTP error: Short locate not supported"},
        {core::Error::websocket("closed"), "WebSocket error: closed"},
        {core::Error::connection("Nothing answers at h:1"), "Nothing answers at h:1"},
        {core::Error::broker("Failed to cancel order: TWS error 10148: x"), "Failed to cancel order: TWS error 10148: x"},
        {core::Error::live_account_guard("U1", std::nullopt),
         "live account guard: account U1 is not a paper account (paperMoney=None). "
         "Tick Allow Live in Settings to trade on live accounts."},
        {core::Error::live_account_guard("A-7", false),
         "live account guard: account A-7 is not a paper account (paperMoney=Some(false)). "
         "Tick Allow Live in Settings to trade on live accounts."},
        {core::Error::live_account_guard("x", true),
         "live account guard: account x is not a paper account (paperMoney=Some(true)). "
         "Tick Allow Live in Settings to trade on live accounts."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Error, HttpStatusCarriesStatusUrlAndBody) {
    // The status, URL and body are joined into the detail, and the kind is the same Http as for a
    // plain message. Only to_string puts "HTTP error: " in front, so detail stays free of it.
    auto e = core::Error::http_status(404, "https://x.test/api/a", std::string("nope"));
    EXPECT_EQ(e.kind(), core::Error::Kind::Http);
    EXPECT_EQ(e.detail(), "HTTP 404 from https://x.test/api/a: nope");
    EXPECT_EQ(e.to_string(), "HTTP error: HTTP 404 from https://x.test/api/a: nope");
    // An unreadable body leaves the colon and blank with nothing after them.
    EXPECT_EQ(core::Error::http_status(500, "u", std::nullopt).detail(), "HTTP 500 from u: ");
}

}  // namespace
