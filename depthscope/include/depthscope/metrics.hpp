#pragma once
// Order-flow figures of the depth display, updated once per aggregated book snapshot.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>

#include "depthscope/book.hpp"

namespace depthscope {

// A fixed-room FIFO: appending never allocates. Room is one more than the window it serves,
// because a window appends first and then drops its oldest value.
template <class T, std::size_t Capacity>
class RingQueue {
public:
    static constexpr std::size_t capacity() noexcept { return Capacity; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Past the room, the oldest value makes way.
    void push_back(T v) noexcept {
        if (size_ == Capacity) pop_front();
        buf_[(head_ + size_) % Capacity] = v;
        ++size_;
    }
    T pop_front() noexcept {
        T v = buf_[head_];
        head_ = (head_ + 1) % Capacity;
        --size_;
        return v;
    }
    // Oldest first.
    const T& operator[](std::size_t i) const noexcept { return buf_[(head_ + i) % Capacity]; }
    void clear() noexcept { head_ = size_ = 0; }

private:
    std::array<T, Capacity> buf_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Appends `value` and adds it to `sum`; past `bound` values, drops the oldest and subtracts it.
template <class Queue>
void push_window(Queue& queue, double& sum, std::size_t bound, double value) noexcept {
    queue.push_back(value);
    sum += value;
    if (queue.size() > bound) sum -= queue.pop_front();
}

struct MetricsSnapshot {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;

    bool operator==(const MetricsSnapshot&) const = default;
};

// Keys pressure, pressure_z (null when absent), cum100, cum20, cum5, upticks, downticks, in that order.
void to_json(nlohmann::ordered_json& j, const MetricsSnapshot& m);

class MetricsTracker {
public:
    std::optional<double> last_price;
    RingQueue<double, 21> ratio_history;
    RingQueue<double, 6> imbalance_5;
    RingQueue<double, 21> imbalance_20;
    RingQueue<double, 101> imbalance_100;
    double sum_5 = 0.0;
    double sum_20 = 0.0;
    double sum_100 = 0.0;
    RingQueue<std::int8_t, 21> tick_history;

    void reset() noexcept { *this = MetricsTracker{}; }

    // `bids` and `asks` as they go to the interface; `reference` is the best bid, none without one.
    MetricsSnapshot update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                           std::optional<double> reference) noexcept;
};

}  // namespace depthscope
