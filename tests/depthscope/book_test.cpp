/*
 * Checks the depth book bottom up: wire codes become sides and operations, updates change rows
 * keyed by position, and rows are grouped into price levels that are sorted, cut and written as
 * JSON. Small hand-built books pin the exact rules, while two churn tests feed the same seeded
 * random changes to the fast code and to a plain model, then compare the results. Rows reach a
 * book either through apply, which drops zero sizes, or straight through insert_or_assign, which
 * lets a test store what apply would not. Walk order over PositionMap is not fixed for scattered
 * positions, so comparisons first bring both sides to a common order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>

#include "depthscope/book.hpp"
#include "depthscope/book_reference.hpp"

namespace depthscope {
namespace {

// Takes its arguments in reading order and rearranges them into the field order of DepthUpdate,
// whose braces are positional: exchange, price, size, position, side, operation.
DepthUpdate row(DepthSide side, DepthOperation op, std::int32_t pos, double price, std::int64_t size,
                std::string ex = "NSDQ") {
    return DepthUpdate{std::move(ex), price, size, pos, side, op};
}

// Copies the rows into an ordered map so that a whole side can be compared with a literal,
// whatever order the PositionMap walks in.
std::map<std::int32_t, BookLevel> rows_of(const PositionMap& m) {
    std::map<std::int32_t, BookLevel> out;
    for (const auto& r : m) out.emplace(r.position, r.level);
    return out;
}

TEST(DepthCodes, SidesAndOperationsFromTheWire) {
    EXPECT_EQ(depth_side_from_text("bid"), DepthSide::Bid);
    // The match is exact and case-sensitive: "BID" and the prefix "b" fall through to Ask, just as
    // the empty text does.
    for (auto t : {"BID", "Bid", "ask", "", "b"}) EXPECT_EQ(depth_side_from_text(t), DepthSide::Ask) << t;
    EXPECT_EQ(depth_side_from_code(1), DepthSide::Bid);
    for (int c : {0, 2, -1}) EXPECT_EQ(depth_side_from_code(c), DepthSide::Ask) << c;
    EXPECT_EQ(depth_operation_from_code(0), DepthOperation::Insert);
    EXPECT_EQ(depth_operation_from_code(2), DepthOperation::Delete);
    // 1ll << 40 has all its low 32 bits clear, so a code narrowed to 32 bits would become 0 and
    // read as Insert. The list type is spelled out because int and long long elements together
    // would not deduce one.
    for (std::int64_t c : std::initializer_list<std::int64_t>{1, 3, 5, -1, 1ll << 40}) EXPECT_EQ(depth_operation_from_code(c), DepthOperation::Update) << c;
}

TEST(L2BookApply, RowUpdateRule) {
    L2Book book("AAPL");
    EXPECT_EQ(book.symbol, "AAPL");
    EXPECT_EQ(book.update_count, 0u);
    // Taken before the first change. The later check uses >= because a steady clock never runs
    // backwards but may return the same tick twice.
    const auto created = book.last_update;

    book.apply(row(DepthSide::Bid, DepthOperation::Insert, 0, 10.0, 100, "ARCA"));
    book.apply(row(DepthSide::Bid, DepthOperation::Insert, 1, 9.9, 200, "EDGX"));
    book.apply(row(DepthSide::Ask, DepthOperation::Insert, 0, 10.1, 300, "BATS"));
    // An insert at a used position replaces that row; the old row does not move down.
    book.apply(row(DepthSide::Bid, DepthOperation::Insert, 0, 10.01, 50, "NSDQ"));
    EXPECT_EQ(rows_of(book.bids), (std::map<std::int32_t, BookLevel>{{0, {"NSDQ", 10.01, 50}}, {1, {"EDGX", 9.9, 200}}}));
    // A bid and an ask at the same position are separate rows.
    EXPECT_EQ(rows_of(book.asks), (std::map<std::int32_t, BookLevel>{{0, {"BATS", 10.1, 300}}}));

    // Update with size 0 removes, as Delete does; a Delete of nothing still counts.
    book.apply(row(DepthSide::Bid, DepthOperation::Update, 1, 9.9, 0));
    EXPECT_FALSE(book.bids.contains(1));
    book.apply(row(DepthSide::Ask, DepthOperation::Delete, 7, 0, 0));
    EXPECT_EQ(book.asks.size(), 1u);
    book.apply(row(DepthSide::Ask, DepthOperation::Delete, 0, 10.1, 300));
    EXPECT_TRUE(book.asks.empty());
    // Insert and Update with a size are alike, negative sizes included.
    book.apply(row(DepthSide::Ask, DepthOperation::Update, 4, 10.2, -5, "X"));
    EXPECT_EQ(*book.asks.find(4), (BookLevel{"X", 10.2, -5}));

    // Four inserts, the zero-size update, the delete that found nothing, the delete of ask 0 and
    // the update at position 4 make 8. The insert and the Clear below bring it to 10.
    EXPECT_EQ(book.update_count, 8u);
    EXPECT_GE(book.last_update, created);

    // Clear empties both sides, whatever side it names, and counts like any other change.
    book.apply(row(DepthSide::Bid, DepthOperation::Insert, 3, 9.5, 10));
    book.apply(row(DepthSide::Ask, DepthOperation::Clear, 0, 0, 0));
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 10u);
    // A cleared book takes new rows at once, and position 3 shows only the new row, with nothing
    // left of the 9.5 one.
    book.apply(row(DepthSide::Bid, DepthOperation::Insert, 3, 9.4, 20));
    EXPECT_EQ(rows_of(book.bids), (std::map<std::int32_t, BookLevel>{{3, {"NSDQ", 9.4, 20}}}));
}

TEST(L2BookApply, PositionMapMatchesAReferenceMapUnderChurn) {
    // Insert/erase churn over clustered keys exercises growth and backward-shift deletion.
    std::mt19937 rng(42);
    PositionMap m;
    std::unordered_map<std::int32_t, std::int64_t> ref;
    for (int step = 0; step < 200000; ++step) {
        // Positions run from -150 to 299: each seventh step shifts the draw down by 150, which
        // brings in negative keys. The cast comes before the subtraction because the generator's
        // result is unsigned and would wrap.
        const auto pos = static_cast<std::int32_t>(rng() % 300) - (step % 7 == 0 ? 150 : 0);
        if (rng() % 3 == 0) {
            // About a third of the steps erase, often at a position that is absent, so the
            // returned flag is checked for both outcomes.
            EXPECT_EQ(m.erase(pos), ref.erase(pos) == 1);
        } else {
            const auto size = static_cast<std::int64_t>(rng() % 1000) + 1;
            m.insert_or_assign(pos, BookLevel{"E", 1.0, size});
            ref[pos] = size;
        }
        // The full comparison costs a walk of both maps, so it runs on one step in 1000, 200 times
        // in all.
        if (step % 1000 == 0) {
            ASSERT_EQ(m.size(), ref.size());
            // Counting the walk catches a row visited twice, which the checks on single rows would
            // accept.
            std::size_t walked = 0;
            for (const auto& r : m) {
                ++walked;
                // Must come before ref[...], which would insert a zero entry for an unknown
                // position and so change the model itself.
                ASSERT_TRUE(ref.contains(r.position));
                ASSERT_EQ(ref[r.position], r.level.size);
            }
            ASSERT_EQ(walked, ref.size());
            // The opposite direction: a row can still be met by a walk yet be unreachable by
            // lookup if an erase leaves a gap in its probe chain.
            for (const auto& [pos2, size2] : ref) {
                const BookLevel* found = m.find(pos2);
                ASSERT_NE(found, nullptr);
                ASSERT_EQ(found->size, size2);
            }
        }
    }
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(m.find(3), nullptr);
}

TEST(L2BookBest, BestBidAndAskIgnoreSizesAndMayCross) {
    L2Book book;
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    book.bids.insert_or_assign(0, {"A", 10.0, 100});
    book.bids.insert_or_assign(5, {"B", 10.5, 0});  // never stored by apply, but looked at all the same
    // The best bid comes from position 5 and from a row of size 0, so neither position order nor
    // size plays a part.
    EXPECT_EQ(book.best_bid(), 10.5);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    // A crossed book reports what it holds.
    book.asks.insert_or_assign(0, {"C", 10.4, 10});
    book.asks.insert_or_assign(1, {"D", 10.6, 10});
    EXPECT_EQ(book.best_ask(), 10.4);
    EXPECT_EQ(L2Book::aggregate(book.asks, 10, false).front().price, 10.4);
}

TEST(L2BookAggregate, LevelKeysRoundHalvesAwayFromZero) {
    struct Case {
        double price;
        std::int64_t key;
    };
    // A key is the price in steps of 0.0001: 10.00014 gives 100001.4 and so 100001, while 10.00005
    // gives 100000.5 and goes up to 100001. The negative half goes down to -100001. NaN maps to 0,
    // and values beyond the 64-bit range stop at its ends.
    const Case cases[] = {
        {10.0001, 100001},  {10.00014, 100001},  {10.00016, 100002}, {10.00005, 100001},
        {10.00004, 100000}, {-10.00005, -100001}, {0.0, 0},           {-0.00004, 0},
        {std::nan(""), 0},  {1e300, std::numeric_limits<std::int64_t>::max()},
        {-INFINITY, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(price_level_key(c.price), c.key) << c.price;
}

TEST(L2BookAggregate, GroupsRowsOfOneLevel) {
    PositionMap bids;
    EXPECT_TRUE(L2Book::aggregate(bids, 10, true).empty());
    // Scaled by 10000 these are 100000.1 and 100000.4, so both rows have key 100000 and share a
    // level.
    bids.insert_or_assign(0, {"ARCA", 10.00001, 100});
    bids.insert_or_assign(1, {"NSDQ", 10.00004, 300});
    EXPECT_TRUE(L2Book::aggregate(bids, 0, true).empty());

    auto levels = L2Book::aggregate(bids, 10, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, 400);
    // Either row's price may stand for the level; which one is left open.
    EXPECT_TRUE(levels[0].price == 10.00001 || levels[0].price == 10.00004);
    EXPECT_EQ(levels[0].exchanges, (std::vector<std::pair<std::string, std::int64_t>>{{"NSDQ", 300}, {"ARCA", 100}}));

    // Half-way and just-past prices.
    PositionMap m;
    // The sizes are powers of two, so a total tells exactly which rows were grouped: 11 can only
    // be 1 + 2 + 8.
    m.insert_or_assign(0, {"A", 10.0001, 1});
    m.insert_or_assign(1, {"B", 10.00014, 2});
    m.insert_or_assign(2, {"C", 10.00016, 4});
    m.insert_or_assign(3, {"D", 10.00005, 8});
    auto l = L2Book::aggregate(m, 10, false);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].total_size, 11);  // A, B, D
    EXPECT_EQ(l[1].total_size, 4);   // C
    EXPECT_EQ(l[1].price, 10.00016);  // the row's own price, not the rounded one
}

TEST(L2BookAggregate, EqualSizesKeepTheOrderRowsWereMet) {
    // Scattered positions are walked in the map's order, dense ones (a book's) in position order.
    struct Case {
        const char* name;
        std::int32_t stride;
        bool position_order;
    };
    for (const Case& c : {Case{"scattered", 17, false}, Case{"dense", 1, true}}) {
        SCOPED_TRACE(c.name);
        PositionMap m;
        // Inserted from the highest position down, so a result in insertion order would read E5 to
        // E0 and fail the dense case.
        for (int k = 5; k >= 0; --k) m.insert_or_assign(k * c.stride, {"E" + std::to_string(k), 5.0, 10});
        // BIG goes in last yet must come out first. Position 6 keeps the dense case without gaps,
        // and 1000 keeps the other one scattered.
        m.insert_or_assign(c.position_order ? 6 : 1000, {"BIG", 5.0, 99});
        std::vector<std::string> met;
        if (c.position_order) {
            for (int k = 0; k < 6; ++k) met.push_back("E" + std::to_string(k));
        } else {
            // The expected order is read from the map's own walk, leaving out BIG, whose larger
            // size puts it ahead of the ties.
            for (const auto& r : m)
                if (r.level.size == 10) met.push_back(r.level.exchange);
        }
        auto l = L2Book::aggregate(m, 5, true);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].total_size, 159);
        ASSERT_EQ(l[0].exchanges.size(), 7u);
        EXPECT_EQ(l[0].exchanges[0], (std::pair<std::string, std::int64_t>{"BIG", 99}));
        // Index 0 holds BIG, so the tied rows start one place later.
        for (std::size_t k = 0; k < met.size(); ++k) EXPECT_EQ(l[0].exchanges[k + 1].first, met[k]);
    }
}

TEST(L2BookAggregate, SortsCutsAndSaturates) {
    PositionMap m;
    const double prices[] = {10.03, 10.01, 10.05, 10.02, 10.04};
    for (int k = 0; k < 5; ++k) m.insert_or_assign(k, {"X", prices[k], k + 1});
    // The cut must follow the sort: the three best prices sit at positions 2, 4 and 0, while the
    // first three rows would give 10.05, 10.03 and 10.01.
    auto desc = L2Book::aggregate(m, 3, true);
    ASSERT_EQ(desc.size(), 3u);
    EXPECT_EQ(desc[0].price, 10.05);
    EXPECT_EQ(desc[1].price, 10.04);
    EXPECT_EQ(desc[2].price, 10.03);
    // The largest possible limit means no cut, so it must not be used as a size to allocate or be
    // added to.
    auto asc = L2Book::aggregate(m, std::numeric_limits<std::size_t>::max(), false);
    ASSERT_EQ(asc.size(), 5u);
    for (std::size_t k = 1; k < asc.size(); ++k) EXPECT_LT(asc[k - 1].price, asc[k].price);

    PositionMap big;
    big.insert_or_assign(0, {"A", 1.0, std::numeric_limits<std::int64_t>::max()});
    big.insert_or_assign(1, {"B", 1.0, 5});
    // The maximum plus 5 does not fit in 64 bits; the total stays at the maximum instead of
    // wrapping to a negative number.
    EXPECT_EQ(L2Book::aggregate(big)[0].total_size, std::numeric_limits<std::int64_t>::max());
}

// NaN compares false with every price, so a plain price comparison is no valid ordering for
// std::sort once one is present. Where the NaN level lands is not checked, only that no row is
// lost: 39 prices from 10.01 to 10.39 plus the NaN make 40 levels of size 1.
TEST(L2BookAggregate, NaNPricesDoNotBreakTheSort) {
    PositionMap m;
    m.insert_or_assign(0, {"A", std::nan(""), 1});
    for (int k = 1; k < 40; ++k) m.insert_or_assign(k, {"B", 10.0 + k * 0.01, 1});
    auto l = L2Book::aggregate(m, 100, true);
    EXPECT_EQ(l.size(), 40u);
    std::int64_t total = 0;
    for (const auto& lv : l) total += lv.total_size;
    EXPECT_EQ(total, 40);
}

TEST(L2BookAggregate, MatchesTheReferenceBookUnderChurn) {
    // Layouts the fast path treats apart: positions dense or scattered, prices falling, rising or
    // shuffled with the position, cuts below and above the level count. Rows of one level share one
    // price, so only the order of equal-size exchanges may differ (it follows the walk).
    struct Layout {
        const char* name;
        std::int32_t position_stride;  // 1 is dense
        int price_order;               // -1 falls with the position, +1 rises, 0 shuffled
    };
    const Layout layouts[] = {{"dense falling", 1, -1}, {"dense rising", 1, 1}, {"dense shuffled", 1, 0},
                              {"scattered falling", 97, -1}, {"scattered shuffled", 1 << 20, 0}};
    const char* const ex[] = {"NSDQ", "ARCA", "EDGX", "BATS"};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::mt19937 rng(5);
        std::vector<int> level_of(200);
        // Three neighbouring slots share a level, so 200 slots give levels 0 to 66. Shuffling then
        // cuts the tie between slot and price but keeps the group sizes.
        for (std::size_t k = 0; k < level_of.size(); ++k) level_of[k] = static_cast<int>(k) / 3;
        if (layout.price_order == 0) std::shuffle(level_of.begin(), level_of.end(), rng);
        L2Book book("T");
        reference::Book ref;
        std::vector<AggregatedLevel> bids, asks;  // reused from one round to the next, as the depth task does
        std::vector<AggregatedLevel> ref_bids, ref_asks;
        reference::Scratch scratch;
        for (int round = 0; round < 300; ++round) {
            for (int c = 0; c < 8; ++c) {
                const auto slot = static_cast<std::size_t>(rng() % level_of.size());
                const int level = layout.price_order < 0 ? -level_of[slot] : level_of[slot];
                const auto op = rng() % 5 == 0 ? DepthOperation::Delete : DepthOperation::Update;
                // Sizes are 0, 100, 200 or 300, so a quarter of the updates remove their row by
                // size and equal sizes within a level are common. Elements in braces are evaluated
                // left to right, which fixes the order of the random draws.
                const DepthUpdate u{ex[rng() % 4], 100.0 + level * 0.01, static_cast<std::int64_t>(rng() % 4) * 100,
                                    static_cast<std::int32_t>(slot) * layout.position_stride,
                                    rng() % 2 ? DepthSide::Bid : DepthSide::Ask, op};
                book.apply(u);
                ref.apply(u);
            }
            // The limit cycles through 5, 1000 and 40. 1000 exceeds the 67 possible levels and
            // cuts nothing, and the changes between rounds make the reused vectors shrink and grow
            // again, so stale levels would show.
            const std::size_t cut = round % 3 == 0 ? 5 : (round % 3 == 1 ? 1000 : 40);
            L2Book::aggregate_into(book.bids, cut, true, bids);
            L2Book::aggregate_into(book.asks, cut, false, asks);
            auto want_bids = reference::aggregate(ref.bids, cut, true);
            auto want_asks = reference::aggregate(ref.asks, cut, false);
            // The reference that reuses its vectors (the benchmark's) gives the same, ties included.
            reference::aggregate_into(ref.bids, cut, true, ref_bids, scratch);
            reference::aggregate_into(ref.asks, cut, false, ref_asks, scratch);
            // Compared before order_ties touches the wanted lists: both reference versions walk
            // the same std::map, so even the order of ties has to match.
            ASSERT_EQ(ref_bids, want_bids) << "round " << round;
            ASSERT_EQ(ref_asks, want_asks) << "round " << round;
            // Ties are reordered in copies, so the next round reuses the vectors just as
            // aggregate_into left them.
            auto got_bids = bids, got_asks = asks;
            for (auto* side : {&got_bids, &got_asks, &want_bids, &want_asks}) reference::order_ties(*side);
            ASSERT_EQ(got_bids, want_bids) << "round " << round;
            ASSERT_EQ(got_asks, want_asks) << "round " << round;
            ASSERT_EQ(L2Book::aggregate(book.bids, cut, true).size(), bids.size());
            // Compared as optionals, so an empty side must be empty in both books.
            ASSERT_EQ(book.best_bid(), ref.best_bid());
            ASSERT_EQ(book.best_ask(), ref.best_ask());
        }
    }
}

TEST(L2BookAggregate, JsonFormKeepsKeyOrder) {
    AggregatedLevel lv{10.5, 400, {{"NSDQ", 300}, {"ARCA", 100}}};
    // ordered_json keeps keys in the order they were added; the default json type would sort them
    // and put "exchanges" first. Each pair becomes a two-element array.
    nlohmann::ordered_json j = lv;
    EXPECT_EQ(j.dump(), R"({"price":10.5,"total_size":400,"exchanges":[["NSDQ",300],["ARCA",100]]})");
}

}  // namespace
}  // namespace depthscope
