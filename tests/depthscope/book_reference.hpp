#pragma once
// A plain, obviously correct Level 2 book: rows in std::map, levels from the rows sorted by level key
// in a vector. The fast book must give the same results; the book benchmark times both.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "depthscope/book.hpp"

namespace depthscope::reference {

using Rows = std::map<std::int32_t, BookLevel>;

struct Book {
    Rows bids;
    Rows asks;
    std::uint64_t update_count = 0;
    std::chrono::steady_clock::time_point last_update = std::chrono::steady_clock::now();

    void apply(const DepthUpdate& u) {
        Rows& side = u.side == DepthSide::Bid ? bids : asks;
        if (u.operation != DepthOperation::Delete && u.size != 0) {
            side[u.position] = BookLevel{u.exchange, u.price, u.size};
        } else {
            side.erase(u.position);
        }
        last_update = std::chrono::steady_clock::now();
        ++update_count;
    }

    std::optional<double> best_bid() const {
        std::optional<double> best;
        for (const auto& [pos, row] : bids) best = best ? std::max(*best, row.price) : row.price;
        return best;
    }
    std::optional<double> best_ask() const {
        std::optional<double> best;
        for (const auto& [pos, row] : asks) best = best ? std::min(*best, row.price) : row.price;
        return best;
    }
};

inline std::vector<AggregatedLevel> aggregate(const Rows& rows, std::size_t max_levels, bool descending) {
    // Rows sorted by level key; the stable sort keeps the order they were met within a key.
    std::vector<std::pair<std::int64_t, const BookLevel*>> keyed;
    keyed.reserve(rows.size());
    for (const auto& [pos, row] : rows) keyed.emplace_back(price_level_key(row.price), &row);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<AggregatedLevel> out;
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        if (k == 0 || keyed[k].first != keyed[k - 1].first) out.push_back(AggregatedLevel{keyed[k].second->price, 0, {}});
        AggregatedLevel& lv = out.back();
        const BookLevel& row = *keyed[k].second;
        if (__builtin_add_overflow(lv.total_size, row.size, &lv.total_size))
            lv.total_size = row.size > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
        lv.exchanges.emplace_back(row.exchange, row.size);
    }
    for (auto& lv : out)
        std::stable_sort(lv.exchanges.begin(), lv.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    std::stable_sort(out.begin(), out.end(), [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
        return descending ? a.price > b.price : a.price < b.price;
    });
    if (out.size() > max_levels) out.resize(max_levels);
    return out;
}

// The same aggregation into the caller's vectors, as the depth task keeps its result from one tick
// to the next: `out` (with the exchange lists inside it) and the sort buffer are reused, and no
// sort allocates, so a benchmark of the reference times the design rather than the allocator.
struct Scratch {
    std::vector<std::tuple<std::int64_t, std::size_t, const BookLevel*>> keyed;  // level key, order met
};

inline void aggregate_into(const Rows& rows, std::size_t max_levels, bool descending, std::vector<AggregatedLevel>& out,
                           Scratch& scratch) {
    auto& keyed = scratch.keyed;
    keyed.clear();
    for (const auto& [pos, row] : rows) keyed.emplace_back(price_level_key(row.price), keyed.size(), &row);
    // The order met breaks ties, so the in-place sort gives what a stable sort would.
    std::sort(keyed.begin(), keyed.end());

    std::size_t used = 0;
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        const auto& [key, met, row_ptr] = keyed[k];
        if (k == 0 || key != std::get<0>(keyed[k - 1])) {
            if (used == out.size()) out.emplace_back();
            AggregatedLevel& fresh = out[used++];
            fresh.price = row_ptr->price;
            fresh.total_size = 0;
            fresh.exchanges.clear();
        }
        AggregatedLevel& lv = out[used - 1];
        const BookLevel& row = *row_ptr;
        if (__builtin_add_overflow(lv.total_size, row.size, &lv.total_size))
            lv.total_size = row.size > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
        lv.exchanges.emplace_back(row.exchange, row.size);
    }
    out.resize(used);
    // A level's few exchanges, largest first: an insertion sort is stable and needs no buffer.
    for (auto& lv : out) {
        auto& ex = lv.exchanges;
        for (std::size_t i = 1; i < ex.size(); ++i)
            for (std::size_t j = i; j > 0 && ex[j].second > ex[j - 1].second; --j) std::swap(ex[j], ex[j - 1]);
    }
    // Level prices differ from one another, so the in-place sort has no ties to keep in order.
    std::sort(out.begin(), out.end(), [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
        return descending ? a.price > b.price : a.price < b.price;
    });
    if (out.size() > max_levels) out.resize(max_levels);
}

// Two aggregations agree when they differ at most in the order of equal-size exchanges of a level:
// those follow the order rows were met, which a hash map and a std::map do not share.
inline void order_ties(std::vector<AggregatedLevel>& levels) {
    for (auto& lv : levels)
        std::sort(lv.exchanges.begin(), lv.exchanges.end(),
                  [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
}

}  // namespace depthscope::reference
