#pragma once
// A keyring call awaited by a coroutine without holding any thread: the call is handed to the
// keyring when it is made, so calls made one after the other reach the store in that order, and its
// outcome is awaited later. Aborting the awaiting task stops this caller's wait; a call dropped
// unawaited stops it too.
#include "core/keyring.hpp"
#include "runtime/detail/wait.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace app {

template <class R>
class KeyringCall {
public:
    using Outcome = core::keyring::Outcome<R>;

    KeyringCall(core::keyring::CallOptions options, std::function<Outcome(core::keyring::Conversation&)> work)
        : slot_(std::make_shared<Slot>()) {
        auto waiting = core::keyring::submit<R>(std::move(options), std::move(work), [slot = slot_](Outcome o) {
            std::lock_guard lk(slot->mutex);
            slot->outcome.emplace(std::move(o));
            if (slot->waiter) std::exchange(slot->waiter, nullptr)->complete(rt::detail::error_code{});
        });
        std::lock_guard lk(slot_->mutex);
        slot_->waiting = std::move(waiting);
    }
    KeyringCall(KeyringCall&&) noexcept = default;
    KeyringCall& operator=(KeyringCall&&) noexcept = default;
    KeyringCall(const KeyringCall&) = delete;
    KeyringCall& operator=(const KeyringCall&) = delete;
    ~KeyringCall() {
        if (slot_) slot_->stop();
    }

    // The outcome, once the keyring has given it (at the latest when this caller's time is up).
    boost::asio::awaitable<Outcome> result() {
        namespace asio = boost::asio;
        std::shared_ptr<Slot> slot = slot_;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(rt::detail::error_code)>(
            [&](auto h) {
                std::weak_ptr<Slot> weak = slot;
                rt::detail::on_cancel(h, [weak] {
                    if (auto s = weak.lock()) {
                        {
                            std::lock_guard lk(s->mutex);
                            if (s->waiter) std::exchange(s->waiter, nullptr)->complete(asio::error::operation_aborted);
                        }
                        s->stop();
                    }
                });
                std::lock_guard lk(slot->mutex);
                auto parked = rt::detail::park<rt::detail::error_code>(std::move(h));
                if (slot->outcome) parked->complete(rt::detail::error_code{});
                else slot->waiter = std::move(parked);
            },
            asio::use_awaitable);
        std::lock_guard lk(slot->mutex);
        co_return std::move(*slot->outcome);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::unique_ptr<rt::detail::Parked<rt::detail::error_code>> waiter;
        std::optional<Outcome> outcome;
        std::shared_ptr<core::keyring::Waiting> waiting;

        void stop() {
            std::shared_ptr<core::keyring::Waiting> w;
            {
                std::lock_guard lk(mutex);
                if (outcome) return;
                w = waiting;
            }
            if (w) w->stop();
        }
    };
    std::shared_ptr<Slot> slot_;
};

// Awaits the call and leaves its outcome in `out`, so that a task of its own can wait for it.
template <class R>
boost::asio::awaitable<void> await_into(std::shared_ptr<KeyringCall<R>> call,
                                        std::shared_ptr<std::optional<core::keyring::Outcome<R>>> out) {
    auto waiting = call->result();
    auto outcome = co_await std::move(waiting);
    out->emplace(std::move(outcome));
}

}  // namespace app
