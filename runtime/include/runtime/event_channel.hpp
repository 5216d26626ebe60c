#pragma once
// A blocking FIFO channel between plain threads (the broker connectors) and one receiver (the broker
// streaming loop). It closes when the last sender is gone; sends fail once the receiver is gone. With a
// capacity, a send waits while that many items are queued, so a slow receiver holds its senders back
// instead of letting the queue grow.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

enum class RecvError {
    Empty,    // try_recv: nothing buffered, senders still alive
    Timeout,  // recv_for: nothing arrived in time, senders still alive
    Closed,   // every sender is gone and the buffer is drained
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<T> queue;
    std::size_t capacity = 0;  // none: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { acquire(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value, waiting for room in a bounded channel; false (the value dropped) once the
    // receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->mutex);
            if (state_->capacity != 0)
                state_->room.wait(lock, [&] {
                    return !state_->receiver_alive || state_->queue.size() < state_->capacity;
                });
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // Runs `f` on what is still queued, under the channel's lock, so that a sender can merge a value
    // into an item the receiver has not taken yet (or queue it). Takes no account of a capacity.
    // False (and `f` not run) once the receiver is gone.
    template <class F>
    bool edit(F&& f) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            f(state_->queue);
        }
        state_->ready.notify_one();
        return true;
    }

    // True while a receiver may still take what is sent.
    bool is_open() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> event_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void acquire() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Blocks for the next item; none once every sender is gone and the buffer is drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Waits at most `timeout` for the next item.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, timeout,
                                    [&] { return !state_->queue.empty() || state_->senders == 0; }))
            return std::unexpected(RecvError::Timeout);
        if (auto v = pop_locked()) return std::move(*v);
        return std::unexpected(RecvError::Closed);
    }

    // Takes the next item without waiting.
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::lock_guard lock(state_->mutex);
        if (auto v = pop_locked()) return std::move(*v);
        return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> event_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        if (state_->capacity != 0) state_->room.notify_one();
        return v;
    }
    void release() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->room.notify_all();  // senders waiting for room fail now
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// `auto [tx, rx] = rt::event_channel<T>();`, or with a capacity: `rt::event_channel<T>(1024)`.
template <class T>
std::pair<Sender<T>, Receiver<T>> event_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace rt
