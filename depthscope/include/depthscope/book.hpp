#pragma once
// The Level 2 book of the active symbol, and its aggregation by price.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depthscope {

enum class DepthSide : std::uint8_t { Bid, Ask };
// Clear never comes from a wire: a source sends it when a new connection replaces the old one's
// rows, and it empties both sides.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2, Clear = 3 };

// The server's side text: "bid" is a bid, anything else an ask.
DepthSide depth_side_from_text(std::string_view side) noexcept;
// The TWS side code: 1 is a bid, anything else an ask.
DepthSide depth_side_from_code(int side) noexcept;
// 0 inserts, 2 deletes, and 1 or anything else updates (server and TWS number them alike).
DepthOperation depth_operation_from_code(std::int64_t operation) noexcept;

// One change of one row of the book.
struct DepthUpdate {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    DepthSide side = DepthSide::Bid;
    DepthOperation operation = DepthOperation::Insert;

    bool operator==(const DepthUpdate&) const = default;
};

struct BookLevel {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;

    bool operator==(const BookLevel&) const = default;
};

// Rows of one side keyed by row position: an open-addressing hash map, so that updating a
// row in place never allocates. Iteration order is unspecified.
class PositionMap {
public:
    struct Row {
        std::int32_t position = 0;
        BookLevel level;
    };

    template <class RowT, class MapT>
    class Iter {
    public:
        Iter(MapT* m, std::size_t i) : m_(m), i_(i) { settle(); }
        RowT& operator*() const { return m_->rows_[i_]; }
        RowT* operator->() const { return &m_->rows_[i_]; }
        Iter& operator++() {
            ++i_;
            settle();
            return *this;
        }
        bool operator==(const Iter& o) const { return i_ == o.i_; }

    private:
        void settle() {
            while (i_ < m_->used_.size() && !m_->used_[i_]) ++i_;
        }
        MapT* m_;
        std::size_t i_;
    };
    using iterator = Iter<Row, PositionMap>;
    using const_iterator = Iter<const Row, const PositionMap>;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, used_.size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, used_.size()}; }

    const BookLevel* find(std::int32_t position) const noexcept;
    BookLevel* find(std::int32_t position) noexcept;
    bool contains(std::int32_t position) const noexcept { return find(position) != nullptr; }
    // Stores the row at the position, replacing whatever row was there.
    void insert_or_assign(std::int32_t position, BookLevel level);
    // Removes the row at the position; false when there was none.
    bool erase(std::int32_t position) noexcept;
    void clear() noexcept;

private:
    std::size_t home(std::int32_t position) const noexcept;
    std::size_t slot_of(std::int32_t position) const noexcept;  // used_.size() when absent
    void grow();

    std::vector<Row> rows_;
    std::vector<std::uint8_t> used_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

// One price level after aggregation.
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first

    bool operator==(const AggregatedLevel&) const = default;
};

// {"price", "total_size", "exchanges": [[exchange, size], ...]} in that key order.
void to_json(nlohmann::ordered_json& j, const AggregatedLevel& level);

// The price as a multiple of 0.0001, rounded half away from zero, saturated; NaN gives 0.
std::int64_t price_level_key(double price) noexcept;

// The monotonic clock at the kernel's tick resolution (a few milliseconds): read on every row change,
// where the precise clock would cost more than the change itself.
struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class L2Book {
public:
    using Clock = CoarseClock;

    explicit L2Book(std::string symbol = {});

    std::string symbol;
    PositionMap bids;
    PositionMap asks;
    std::uint64_t update_count = 0;
    Clock::time_point last_update;

    // Applies one row change: a Delete or a size of 0 removes the row, anything else stores it
    // at its position without moving other rows; a Clear empties both sides. Counts every update,
    // also one that removed nothing.
    void apply(DepthUpdate update);

    std::optional<double> best_bid() const noexcept;
    std::optional<double> best_ask() const noexcept;

    // Groups one side's rows by price level, sorted by price (highest first when `descending`),
    // and keeps the first `max_levels` levels.
    static std::vector<AggregatedLevel> aggregate(const PositionMap& levels,
                                                  std::size_t max_levels = std::numeric_limits<std::size_t>::max(),
                                                  bool descending = true);
    // The same into `out`, whose levels and their exchange lists are reused: a caller that keeps `out`
    // from one tick to the next aggregates without allocating.
    static void aggregate_into(const PositionMap& levels, std::size_t max_levels, bool descending,
                               std::vector<AggregatedLevel>& out);
};

}  // namespace depthscope
