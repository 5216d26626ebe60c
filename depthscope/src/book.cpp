#include "depthscope/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace depthscope {

DepthSide depth_side_from_text(std::string_view side) noexcept {
    return side == "bid" ? DepthSide::Bid : DepthSide::Ask;
}

DepthSide depth_side_from_code(int side) noexcept { return side == 1 ? DepthSide::Bid : DepthSide::Ask; }

DepthOperation depth_operation_from_code(std::int64_t operation) noexcept {
    if (operation == 0) return DepthOperation::Insert;
    if (operation == 2) return DepthOperation::Delete;
    return DepthOperation::Update;
}

// ---- PositionMap ----

std::size_t PositionMap::home(std::int32_t position) const noexcept {
    // Fibonacci hashing spreads the small consecutive positions of a book over the table.
    const auto k = static_cast<std::uint64_t>(static_cast<std::uint32_t>(position));
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
}

std::size_t PositionMap::slot_of(std::int32_t position) const noexcept {
    const std::size_t cap = used_.size();
    if (cap == 0) return 0;
    const std::size_t mask = cap - 1;
    for (std::size_t i = home(position);; i = (i + 1) & mask) {
        if (!used_[i]) return cap;
        if (rows_[i].position == position) return i;
    }
}

const BookLevel* PositionMap::find(std::int32_t position) const noexcept {
    const std::size_t i = slot_of(position);
    return i < used_.size() ? &rows_[i].level : nullptr;
}

BookLevel* PositionMap::find(std::int32_t position) noexcept {
    const std::size_t i = slot_of(position);
    return i < used_.size() ? &rows_[i].level : nullptr;
}

void PositionMap::grow() {
    const std::size_t cap = used_.empty() ? 64 : used_.size() * 2;
    std::vector<Row> old_rows(cap);
    std::vector<std::uint8_t> old_used(cap, 0);
    old_rows.swap(rows_);  // rows_ and used_ now hold the new, empty table
    old_used.swap(used_);
    shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
    size_ = 0;
    for (std::size_t i = 0; i < old_used.size(); ++i)
        if (old_used[i]) insert_or_assign(old_rows[i].position, std::move(old_rows[i].level));
}

void PositionMap::insert_or_assign(std::int32_t position, BookLevel level) {
    if ((size_ + 1) * 2 > used_.size()) grow();  // load factor at most 1/2
    const std::size_t mask = used_.size() - 1;
    for (std::size_t i = home(position);; i = (i + 1) & mask) {
        if (!used_[i]) {
            used_[i] = 1;
            rows_[i].position = position;
            rows_[i].level = std::move(level);
            ++size_;
            return;
        }
        if (rows_[i].position == position) {
            rows_[i].level = std::move(level);
            return;
        }
    }
}

bool PositionMap::erase(std::int32_t position) noexcept {
    std::size_t i = slot_of(position);
    if (i >= used_.size()) return false;
    const std::size_t mask = used_.size() - 1;
    used_[i] = 0;
    --size_;
    // Backward-shift deletion: pull later rows of the probe run into the gap, so no tombstones.
    for (std::size_t j = (i + 1) & mask; used_[j]; j = (j + 1) & mask) {
        const std::size_t h = home(rows_[j].position);
        const bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
        if (stays) continue;
        rows_[i] = std::move(rows_[j]);
        used_[i] = 1;
        used_[j] = 0;
        i = j;
    }
    return true;
}

void PositionMap::clear() noexcept {
    std::fill(used_.begin(), used_.end(), std::uint8_t{0});
    size_ = 0;
}

// ---- L2Book ----

CoarseClock::time_point CoarseClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

L2Book::L2Book(std::string sym) : symbol(std::move(sym)), last_update(Clock::now()) {}

void L2Book::apply(DepthUpdate u) {
    PositionMap& side = u.side == DepthSide::Bid ? bids : asks;
    if (u.operation == DepthOperation::Clear) {
        bids.clear();
        asks.clear();
    } else if (u.operation != DepthOperation::Delete && u.size != 0) {
        side.insert_or_assign(u.position, BookLevel{std::move(u.exchange), u.price, u.size});
    } else {
        side.erase(u.position);
    }
    last_update = Clock::now();
    ++update_count;
}

std::optional<double> L2Book::best_bid() const noexcept {
    std::optional<double> best;
    for (const auto& row : bids) best = best ? std::fmax(*best, row.level.price) : row.level.price;
    return best;
}

std::optional<double> L2Book::best_ask() const noexcept {
    std::optional<double> best;
    for (const auto& row : asks) best = best ? std::fmin(*best, row.level.price) : row.level.price;
    return best;
}

std::int64_t price_level_key(double price) noexcept {
    const double r = std::round(price * 10000.0);
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

struct Level {
    std::int64_t key;
    double price;
    std::int64_t total;
    std::uint32_t count;
    std::uint32_t start;  // first index of its rows in the grouped row list
};

// Reused between calls so that a tick does not allocate per row.
struct Scratch {
    std::vector<const PositionMap::Row*> rows;
    std::vector<const PositionMap::Row*> dense;  // rows by position, when positions are few and close
    std::vector<std::uint32_t> row_level;
    std::vector<Level> levels;
    std::vector<std::int64_t> slot_key;
    std::vector<std::uint32_t> slot_level;  // level index + 1; 0 is empty
    std::vector<std::pair<std::int64_t, std::uint32_t>> by_key;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> grouped;
    std::vector<std::uint32_t> fill;
};

// Level indices by price. Levels hold distinct keys, and the key grows with the price, so without
// NaN the key order is the price order and a plain sort of the keys is as good as a stable one.
void order_levels(Scratch& s, std::size_t keep, bool descending) {
    const std::size_t n = s.levels.size();
    s.order.resize(n);
    const bool has_nan = std::any_of(s.levels.begin(), s.levels.end(), [](const Level& lv) { return std::isnan(lv.price); });
    if (!has_nan) {
        s.by_key.resize(n);
        // ~key (that is -key - 1) reverses the order without overflow at either end of the range.
        for (std::uint32_t k = 0; k < n; ++k) s.by_key[k] = {descending ? ~s.levels[k].key : s.levels[k].key, k};
        const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
        // Walked in position order, a book's levels mostly come already in price order.
        if (std::is_sorted(s.by_key.rbegin(), s.by_key.rend(), less)) {
            std::reverse(s.by_key.begin(), s.by_key.end());
        } else if (!std::is_sorted(s.by_key.begin(), s.by_key.end(), less)) {
            if (keep < n) {
                std::partial_sort(s.by_key.begin(), s.by_key.begin() + static_cast<std::ptrdiff_t>(keep),
                                  s.by_key.end(), less);
            } else {
                std::sort(s.by_key.begin(), s.by_key.end(), less);
            }
        }
        for (std::size_t k = 0; k < n; ++k) s.order[k] = s.by_key[k].second;
        return;
    }
    // A comparison with NaN is never "smaller", so NaN levels stay put.
    for (std::uint32_t k = 0; k < n; ++k) s.order[k] = k;
    if (descending) {
        std::stable_sort(s.order.begin(), s.order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return s.levels[a].price > s.levels[b].price; });
    } else {
        std::stable_sort(s.order.begin(), s.order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return s.levels[a].price < s.levels[b].price; });
    }
}

// Largest size first, pairs of equal size in the order the rows were met. Levels hold few rows,
// so an insertion sort (stable, no buffer to allocate) is the fast one.
void sort_exchanges(std::vector<std::pair<std::string, std::int64_t>>& ex) {
    for (std::size_t i = 1; i < ex.size(); ++i) {
        if (ex[i - 1].second >= ex[i].second) continue;
        auto moving = std::move(ex[i]);
        std::size_t j = i;
        for (; j > 0 && ex[j - 1].second < moving.second; --j) ex[j] = std::move(ex[j - 1]);
        ex[j] = std::move(moving);
    }
}

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const PositionMap& levels, std::size_t max_levels, bool descending) {
    std::vector<AggregatedLevel> out;
    aggregate_into(levels, max_levels, descending, out);
    return out;
}

void L2Book::aggregate_into(const PositionMap& levels, std::size_t max_levels, bool descending,
                            std::vector<AggregatedLevel>& out) {
    if (levels.empty() || max_levels == 0) {
        out.clear();
        return;
    }

    thread_local Scratch s;
    s.rows.clear();
    s.row_level.clear();
    s.levels.clear();

    // Rows in position order where positions are dense, as a book's are: the sources number rows
    // from the best price outwards, so levels then come out nearly sorted.
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    for (const auto& row : levels) {
        s.rows.push_back(&row);
        lo = std::min(lo, row.position);
        hi = std::max(hi, row.position);
    }
    const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    if (span <= 4 * static_cast<std::uint64_t>(s.rows.size())) {
        s.dense.assign(span, nullptr);
        for (const auto* row : s.rows) s.dense[static_cast<std::size_t>(row->position - lo)] = row;
        s.rows.clear();
        for (const auto* row : s.dense)
            if (row) s.rows.push_back(row);
    }

    // Group rows by level key; the first row met gives the level its exact price.
    std::size_t cap = 16;
    while (cap < levels.size() * 2) cap *= 2;
    s.slot_key.assign(cap, 0);
    s.slot_level.assign(cap, 0);
    const std::size_t mask = cap - 1;
    const int shift = 64 - std::countr_zero(cap);
    for (const PositionMap::Row* rp : s.rows) {
        const auto& row = *rp;
        const std::int64_t key = price_level_key(row.level.price);
        std::size_t i = static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
        while (s.slot_level[i] != 0 && s.slot_key[i] != key) i = (i + 1) & mask;
        if (s.slot_level[i] == 0) {
            s.slot_key[i] = key;
            s.levels.push_back(Level{key, row.level.price, 0, 0, 0});
            s.slot_level[i] = static_cast<std::uint32_t>(s.levels.size());
        }
        const std::uint32_t li = s.slot_level[i] - 1;
        Level& lv = s.levels[li];
        lv.total = saturating_add(lv.total, row.level.size);
        ++lv.count;
        s.row_level.push_back(li);
    }

    const std::size_t keep = std::min(max_levels, s.levels.size());
    order_levels(s, keep, descending);

    // Rows grouped per level in the order they were met (a counting sort keeps that order).
    std::uint32_t offset = 0;
    for (auto& lv : s.levels) {
        lv.start = offset;
        offset += lv.count;
    }
    s.grouped.resize(s.rows.size());
    s.fill.assign(s.levels.size(), 0);
    for (std::uint32_t r = 0; r < s.rows.size(); ++r) {
        const std::uint32_t li = s.row_level[r];
        s.grouped[s.levels[li].start + s.fill[li]++] = r;
    }

    out.resize(keep);
    for (std::size_t k = 0; k < keep; ++k) {
        const Level& lv = s.levels[s.order[k]];
        AggregatedLevel& agg = out[k];
        agg.price = lv.price;
        agg.total_size = lv.total;
        agg.exchanges.clear();
        agg.exchanges.reserve(lv.count);
        for (std::uint32_t j = 0; j < lv.count; ++j) {
            const BookLevel& row = s.rows[s.grouped[lv.start + j]]->level;
            agg.exchanges.emplace_back(row.exchange, row.size);
        }
        sort_exchanges(agg.exchanges);
    }
}

void to_json(nlohmann::ordered_json& j, const AggregatedLevel& level) {
    j = nlohmann::ordered_json::object();
    j["price"] = level.price;
    j["total_size"] = level.total_size;
    auto& ex = j["exchanges"] = nlohmann::ordered_json::array();
    for (const auto& [name, size] : level.exchanges) ex.push_back(nlohmann::ordered_json::array({name, size}));
}

}  // namespace depthscope
