// Every request the system sends, as TWS receives it at the server versions where its shape
// changes, field by field; and the requests an older server lacks, refused before anything is sent.
#include <gtest/gtest.h>

#include <functional>

#include "tws_fixture.hpp"

using namespace tws_test;
using peers::FakeTws;

namespace {

using Fields = std::vector<std::string>;
// Stands for a request id in an expected message: the client's own, far above any order id.
const std::string kReq = "<req>";

// Joins the parts in the order given, so a request that is the same but for a few fields can be
// written as shared pieces plus the differing ones. An empty part adds nothing, which is how
// fields missing at a version are left out.
Fields cat(std::initializer_list<Fields> parts) {
    Fields out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compares position by position. The size assertion leaves this function on a mismatch, so the
// loop can index got by want's length; the calling test carries on. A kReq slot accepts any number
// from 1073741824 (1 << 30) up, so a small order id put there by mistake fails.
void expect_fields(const Fields& got, const Fields& want) {
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == kReq) {
            EXPECT_GE(std::stoll(got[i]), 1LL << 30) << "field " << i;
        } else {
            EXPECT_EQ(got[i], want[i]) << "field " << i;
        }
    }
}

// BUY 100 AAPL LMT 12.5 GTC for DU111 as order 1, written out from the protocol by hand.
Fields place_order_fields(int v, const std::string& quantity) {
    const Fields head = {"0",   "AAPL", "STK", "", "0",  "", "", "SMART", "", "USD", "", "", "", "",
                         "BUY", quantity, "LMT", "12.5", "", "GTC", "", "DU111"};
    // openClose .. hidden, sharesAllocation .. faProfile
    const Fields attrs = {"", "0", "", "1", "0", "0", "0", "0", "0", "0", "0", "", "0", "", "", "", "", "", ""};
    // Sits between two fixed blocks, so it can't join the tail: from 103 on it pushes every later
    // field one place along.
    const Fields model = v >= 103 ? Fields{""} : Fields{};
    const Fields middle = {
        "0", "", "-1",                                   // shortSaleSlot, designatedLocation, exemptCode
        "0", "", "", "0", "", "", "0", "0", "", "0",     // ocaType .. auctionStrategy
        "", "", "", "", "", "0", "", "", "", "",         // startingPrice .. deltaNeutralAuxPrice
        "0", "", "", "",                                 // continuousUpdate .. trailingPercent
        "", "", "", "", "", "",                          // scale sizes, increment, table, active times
        "", "0", "", "", "0", "0", "", "", "0", "", "0", "0", "0"};  // hedgeType .. randomizePrice
    // Eight more fields from 102 on, still ahead of the tail. Version 102 has them without the
    // model field, 103 has both.
    const Fields adjusted = v >= 102 ? Fields{"0", "", "", "", "", "", "", "0"} : Fields{};
    // The steps add up, and their order is the order on the wire: a new field goes in by position,
    // with the version that brought it. Version 100 adds nothing; 144 adds 1+2+1+2+2+1 = 9 fields.
    Fields tail;
    if (v >= 105) tail.insert(tail.end(), {""});
    if (v >= 106) tail.insert(tail.end(), {"", ""});
    if (v >= 111) tail.insert(tail.end(), {""});
    if (v >= 138) tail.insert(tail.end(), {"", ""});
    if (v >= 139) tail.insert(tail.end(), {"", ""});
    if (v >= 141) tail.insert(tail.end(), {"0"});
    if (v >= 145) tail.insert(tail.end(), {"0"});
    if (v >= 148) tail.insert(tail.end(), {"0"});
    if (v >= 151) tail.insert(tail.end(), {""});
    if (v >= 158) tail.insert(tail.end(), {""});
    if (v >= 160) tail.insert(tail.end(), {""});
    if (v >= 162) tail.insert(tail.end(), {"0"});
    if (v >= 166) tail.insert(tail.end(), {""});
    if (v >= 169) tail.insert(tail.end(), {""});
    // Message id, then the message version 45 below 145 only, then the order id. At 145 this loses
    // one field while the tail gains one, so messages for 144 and 145 are equally long and only
    // the comparison by field tells them apart.
    const Fields id = v < 145 ? Fields{"3", "45", "1"} : Fields{"3", "1"};
    return cat({id, head, attrs, model, middle, adjusted, tail});
}

// The eight contract fields that the stream and contract-details requests share. What follows
// differs: depth has an extra empty field before the currency only from 149 on, the others at each
// version listed.
const Fields kStock = {"0", "AAPL", "STK", "", "0", "", "", "SMART"};  // conId .. exchange

struct Case {
    const char* name;
    int version;
    // Used twice: to pick the request out of the frames the fake received, and, written as text,
    // as the first field of want.
    int msg_id;
    // Takes the client as an argument because the table is built before any connection exists.
    std::function<std::optional<tws::Error>(tws::Client&)> request;
    Fields want;  // empty: refused before sending, naming the server version
};

// Reduces results of different types to one, so that a single table can hold them all. Only the
// error is copied, so T may be a move-only type; the value of a successful call is dropped.
template <class T>
std::optional<tws::Error> error_of(const std::expected<T, tws::Error>& r) {
    return r ? std::nullopt : std::optional<tws::Error>(r.error());
}

}  // namespace

// Each case gets its own fake and connection, which keeps frames and order ids apart: the expected
// orders all carry id 1, though the id comes from next_order_id.
TEST(TwsWireVersions, EveryRequestAsSentAtEachServerVersion) {
    const auto aapl = tws::stock_contract("AAPL");
    tws::Order lmt{"BUY", 100, "LMT", 12.5, std::nullopt, "GTC", "DU111"};
    // Returns a request with the quantity fixed in it. The order is copied inside because captured
    // values are const in the inner lambda. 100.0 must go out as "100" and 1.5 as "1.5".
    auto place = [=](double qty) {
        return [=](tws::Client& c) {
            auto o = lmt;
            o.total_quantity = qty;
            return error_of(c.place_order(c.next_order_id(), aapl, o));
        };
    };
    auto depth = [=](bool smart) {
        return [=](tws::Client& c) { return error_of(c.market_depth(aapl, 10, smart)); };
    };
    auto tbt = [=](tws::Client& c) { return error_of(c.tick_by_tick(aapl, "AllLast", 0, false)); };
    auto mkt = [=](tws::Client& c) { return error_of(c.market_data(aapl, "233", false, false)); };
    auto pnl = [](tws::Client& c) { return error_of(c.pnl("DU111", "")); };
    auto symbols = [](tws::Client& c) { return error_of(c.matching_symbols("AAP")); };
    auto details = [=](tws::Client& c) { return error_of(c.contract_details(aapl)); };
    auto cancel = [](tws::Client& c) { return error_of(c.cancel_order(42)); };
    auto summary = [](tws::Client& c) { return error_of(c.account_summary("All", "NetLiquidation")); };
    auto positions = [](tws::Client& c) { return error_of(c.positions()); };
    auto open_orders = [](tws::Client& c) { return error_of(c.all_open_orders()); };

    // Cases mostly come in pairs on either side of a change, such as cancel at 168 with three
    // fields and at 169 with four. A new version-dependent field needs both sides here.
    const Case cases[] = {
        {"place order, whole shares only", 100, 3, place(100), place_order_fields(100, "100")},
        {"place order, a fraction before 101", 100, 3, place(1.5), {}},
        {"place order, fractional quantity", 101, 3, place(1.5), place_order_fields(101, "1.5")},
        {"place order, conditions and adjusted fields", 102, 3, place(100), place_order_fields(102, "100")},
        {"place order, model code", 103, 3, place(100), place_order_fields(103, "100")},
        {"place order, last with a message version", 144, 3, place(100), place_order_fields(144, "100")},
        {"place order, without a message version", 145, 3, place(100), place_order_fields(145, "100")},
        {"place order, newest", 176, 3, place(100), place_order_fields(176, "100")},
        {"cancel", 168, 4, cancel, {"4", "1", "42"}},
        {"cancel, manual cancel time", 169, 4, cancel, {"4", "1", "42", ""}},
        {"smart depth before 146", 145, 10, depth(true), {}},
        {"plain depth before 146", 145, 10, depth(false),
         cat({{"10", "5", kReq}, kStock, {"USD", "", "", "10", ""}})},
        {"smart depth", 146, 10, depth(true), cat({{"10", "5", kReq}, kStock, {"USD", "", "", "10", "1", ""}})},
        {"smart depth, primary exchange", 149, 10, depth(true),
         cat({{"10", "5", kReq}, kStock, {"", "USD", "", "", "10", "1", ""}})},
        {"tick-by-tick before 137", 136, 97, tbt, {}},
        {"tick-by-tick", 137, 97, tbt, cat({{"97", kReq}, kStock, {"", "USD", "", "", "AllLast"}})},
        {"tick-by-tick, ticks and ignore-size", 140, 97, tbt,
         cat({{"97", kReq}, kStock, {"", "USD", "", "", "AllLast", "0", "0"}})},
        {"market data", 113, 1, mkt, cat({{"1", "11", kReq}, kStock, {"", "USD", "", "", "0", "233", "0", ""}})},
        {"market data, regulatory snapshot", 114, 1, mkt,
         cat({{"1", "11", kReq}, kStock, {"", "USD", "", "", "0", "233", "0", "0", ""}})},
        {"P&L before 127", 126, 92, pnl, {}},
        {"P&L", 127, 92, pnl, {"92", kReq, "DU111", ""}},
        {"symbol search before 108", 107, 81, symbols, {}},
        {"symbol search", 108, 81, symbols, {"81", kReq, "AAP"}},
        {"contract details", 175, 9, details,
         cat({{"9", "8", kReq}, kStock, {"", "USD", "", "", "0", "", ""}})},
        {"contract details, issuer id", 176, 9, details,
         cat({{"9", "8", kReq}, kStock, {"", "USD", "", "", "0", "", "", ""}})},
        {"account summary", 100, 62, summary, {"62", "1", kReq, "All", "NetLiquidation"}},
        {"positions", 100, 61, positions, {"61", "1"}},
        {"all open orders", 100, 16, open_orders, {"16", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " at " << c.version);
        // Declared before the client, so that the client is released first and the fake outlives
        // it.
        FakeTws fake(version(c.version));
        auto client = connect_ok(fake);
        // connect_ok gives null after a failed connect. This assertion leaves the whole test, so
        // later cases don't run.
        ASSERT_TRUE(client);
        ASSERT_EQ(client->server_version(), c.version);
        auto err = c.request(*client);
        if (c.want.empty()) {
            EXPECT_TRUE(err) << "sent although the server lacks it";
            // Without an error there is nothing to dereference below.
            if (!err) continue;
            EXPECT_EQ(err->kind(), tws::Error::Kind::Unsupported);
            EXPECT_NE(err->text().find("server version " + std::to_string(c.version)), std::string::npos)
                << err->text();
            EXPECT_TRUE(fake.frames(c.msg_id).empty());
            continue;
        }
        if (c.msg_id != 9) {  // an unknown contract is answered with 200
            EXPECT_FALSE(err) << err->text();
        }
        // The frame crosses a socket, so the call can return before the fake has read it.
        EXPECT_TRUE(fake.wait_frames(c.msg_id, 1, kxtest::kPatience));
        // The check for empty keeps a timed-out wait a plain failure instead of an index out of
        // range.
        if (!fake.frames(c.msg_id).empty()) expect_fields(fake.frames(c.msg_id)[0].fields, c.want);
    }
}
