// The market-data event payloads against the contract files in tests/contract, which the front
// end's tests read too. KX_WRITE_CONTRACTS=1 rewrites the files from the cases below.
#include "app/l2_payloads.hpp"
#include "app/state.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// JSON has no number for infinity or NaN. The "not finite" cases put these into payload fields so
// that the contract files fix what the front end gets instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `total` is taken as given and not summed from `ex`, so a case has to keep them in step itself,
// as in 700 for Q 500 and P 200.
depthscope::AggregatedLevel level(double price, std::int64_t total, std::vector<std::pair<std::string, std::int64_t>> ex) {
    return depthscope::AggregatedLevel{price, total, std::move(ex)};
}

// Fields other than the two ladders keep the payload's defaults, so the "empty book" case also
// pins what those defaults look like in JSON.
app::DepthUpdatePayload depth(std::vector<depthscope::AggregatedLevel> bids,
                              std::vector<depthscope::AggregatedLevel> asks) {
    app::DepthUpdatePayload p;
    p.bids = std::move(bids);
    p.asks = std::move(asks);
    return p;
}

// Every event's cases, by event name and then by case name, in a fixed order.
std::vector<std::pair<std::string, OJson>> contracts() {
    // The ordered type keeps keys in insertion order, which the written files and the text
    // comparison both depend on.
    OJson depth_update = OJson::object();
    depth_update["empty book"] = depth({}, {}).to_json();
    {
        // A one-sided book: `best_ask` and `spread` are left unset on purpose, while every other
        // summary field has a value different from the rest, so two swapped fields would show.
        auto p = depth({level(12.34, 700, {{"Q", 500}, {"P", 200}}), level(12.33, 100, {{"N", 100}})}, {});
        p.best_bid = 12.34;
        p.update_count = 7;
        p.pressure = 1.5;
        p.pressure_z = 0.25;
        p.cum100 = -3;
        p.cum20 = 2;
        p.cum5 = 1;
        p.upticks = 4;
        p.downticks = 1;
        p.total_volume = 125000;
        p.vwap = 12.3;
        depth_update["bids only"] = p.to_json();
    }
    {
        auto p = depth({level(10.05, 300, {{"Q", 300}})}, {level(10.10, 200, {{"P", 200}})});
        p.best_bid = 10.05;
        p.best_ask = 10.0;
        // The best ask lies below the best bid: 10.0 - 10.05 = -0.05, so the contract covers a
        // negative spread.
        p.spread = -0.05;
        p.update_count = 3;
        depth_update["crossed book"] = p.to_json();
    }
    {
        // The bad value sits in a ladder price as well as in the summary fields, since the levels
        // nest one step deeper in the JSON.
        auto p = depth({level(kNaN, 1, {{"Q", 1}})}, {});
        p.spread = kInf;
        p.best_bid = -kInf;
        p.pressure = kInf;
        p.pressure_z = kNaN;
        p.cum100 = kNaN;
        p.cum20 = -kInf;
        p.cum5 = kNaN;
        p.total_volume = kInf;
        p.vwap = kNaN;
        depth_update["not finite"] = p.to_json();
    }

    OJson trade_update = OJson::object();
    trade_update["print"] = app::TradeUpdatePayload{"09:30:00.125", 12.5, 100, "Q"}.to_json();
    trade_update["no exchange"] = app::TradeUpdatePayload{"15:59:59.999", 7.25, 1, ""}.to_json();
    trade_update["not finite"] = app::TradeUpdatePayload{"10:00:00", kNaN, kInf, "P"}.to_json();

    OJson trades_batch = OJson::object();
    trades_batch["oldest first"] = app::trades_batch_json(
        {{"09:30:00.001", 10.0, 100, "Q"}, {"09:30:00.002", 10.01, 50, "N"}});

    OJson l2_status = OJson::object();
    l2_status["connect"] = app::L2ConnectionStatusPayload{true, "ABC", "quic", "l2"}.to_json();
    l2_status["level 1 over the broker"] = app::L2ConnectionStatusPayload{true, "ABC", "broker", "l1"}.to_json();
    l2_status["ended"] = app::L2ConnectionStatusPayload{false, "ABC", std::nullopt, std::nullopt}.to_json();
    l2_status["disconnected before any symbol"] = app::L2ConnectionStatusPayload{}.to_json();
    // Differs from "ended" by one key: here `level` is present as null, while an empty `level` in
    // the struct leaves the key out.
    l2_status["unavailable"] = app::l2_unavailable_json("ABC");

    OJson feed = OJson::object();
    feed["lost"] = app::L2FeedStatusPayload{"ABC", false}.to_json();
    feed["back"] = app::L2FeedStatusPayload{"ABC", true}.to_json();

    OJson luld_status = OJson::object();
    luld_status["receiving"] = app::LuldConnectionStatusPayload{true}.to_json();
    luld_status["ended"] = app::LuldConnectionStatusPayload{false}.to_json();

    OJson luld_update = OJson::object();
    luld_update["bands"] = app::LuldUpdatePayload{"ABC", 11.0, 9.0, std::nullopt}.to_json();
    luld_update["not finite"] = app::LuldUpdatePayload{"ABC", kInf, kNaN, std::nullopt}.to_json();

    OJson company = OJson::object();
    // The quotes in the name have to come out escaped, as do the quotes and the line break in the
    // depth status text below.
    company["details"] = app::company_info_json(app::CompanyInfoData{"ABC Corp \"Class A\"", "Technology", "Software"});

    OJson status = OJson::object();
    status["server text"] = app::depth_status_json("Depth limited to 10 \u00e9 \"rows\"\n");
    status["maximum"] = app::depth_status_json("Maximum depth is 30 levels");

    OJson toggle = OJson::object();
    toggle["on"] = app::depth_toggle_json("l2");
    toggle["off"] = app::depth_toggle_json("l1");

    // Each name here is also the base name of a contract file, so renaming or adding an event
    // means a file to match.
    return {{"depth-update", depth_update},     {"trade-update", trade_update},
            {"trades-batch", trades_batch},     {"l2-connection-status", l2_status},
            {"luld-connection-status", luld_status}, {"luld-update", luld_update},
            {"company-info", company},          {"depth-status", status},
            {"depth-toggle", toggle},         {"l2-feed-status", feed}};
}

fs::path contract_file(const std::string& event) { return fs::path(KX_CONTRACT_DIR) / (event + ".json"); }

TEST(L2Payloads, MatchTheContractFilesKeyForKey) {
    // Only the presence of the variable counts, so setting it to 0 rewrites the files too. A
    // writing run compares nothing and says nothing about whether the payloads still match.
    const bool write = std::getenv("KX_WRITE_CONTRACTS") != nullptr;
    for (const auto& [event, cases] : contracts()) {
        const fs::path file = contract_file(event);
        if (write) {
            std::ofstream(file) << cases.dump(2) << "\n";
            continue;
        }
        ASSERT_TRUE(fs::exists(file)) << file;
        // Parsed into the ordered type as well; the plain json type would sort the keys and hide a
        // wrong order. Indentation in the file does not matter, as both sides are turned into text
        // again below.
        const OJson golden = OJson::parse(kx_test::slurp(file));
        // Equal sizes together with the lookup of each case by name rule out a leftover case in
        // the file that the code no longer produces.
        ASSERT_EQ(golden.size(), cases.size()) << event;
        for (const auto& [name, payload] : cases.items()) {
            ASSERT_TRUE(golden.contains(name)) << event << ": " << name;
            // Compared as text, so that a key out of order fails as well as a wrong value.
            EXPECT_EQ(app::payload_text(payload), app::payload_text(golden[name])) << event << ": " << name;
        }
    }
}

// These texts stand in the test itself, so they still hold the format in place after the contract
// files have been rewritten from the code.
TEST(L2Payloads, ExactTextsTheInterfaceTellsApart) {
    struct Case {
        OJson payload;
        const char* text;
    };
    // The cases cover a `level` key that is absent against one that is null, exchanges as pairs in
    // the given order, and whole limits: 2 and 1 are held as doubles and print as 2.0 and 1.0.
    const Case cases[] = {
        {app::L2ConnectionStatusPayload{false, "ABC", std::nullopt, std::nullopt}.to_json(),
         R"({"connected":false,"symbol":"ABC","protocol":null})"},
        {app::l2_unavailable_json("ABC"), R"({"connected":false,"symbol":"ABC","protocol":null,"level":null})"},
        {depth({level(1.5, 700, {{"Q", 500}, {"P", 200}})}, {}).to_json()["bids"],
         R"([{"price":1.5,"total_size":700,"exchanges":[["Q",500],["P",200]]}])"},
        {app::LuldUpdatePayload{"X", 2, 1, std::nullopt}.to_json(),
         R"({"symbol":"X","limit_up":2.0,"limit_down":1.0,"indicator":null})"},
        {app::depth_status_json("a\"b"), R"("a\"b")"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::payload_text(c.payload), c.text);
}

TEST(L2Payloads, TextThatIsNotUtf8IsReplacedNotRefused) {
    // The byte FF cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
    // payload text must come back all the same, with U+FFFD, the bytes EF BF BD, in place of the
    // bad byte.
    const std::string text = app::payload_text(app::depth_status_json(std::string("bad \xFF byte")));
    EXPECT_EQ(text, "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
