#pragma once
// Orders, cancels and closes against account switches. While a switch is held, new ones are refused
// and the switch waits for those already on their way: the account the handle sends to and the one
// the snapshot shows change only while nothing is in flight.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace app {

class AccountGate {
public:
    // Ends its part of the gate when dropped.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), kind_(o.kind_) {}
        Pass& operator=(Pass&& o) noexcept {
            if (this != &o) {
                release();
                gate_ = std::exchange(o.gate_, nullptr);
                kind_ = o.kind_;
            }
            return *this;
        }
        ~Pass() { release(); }
        explicit operator bool() const { return gate_ != nullptr; }
        void release() {
            if (auto* g = std::exchange(gate_, nullptr)) g->leave(kind_);
        }

    private:
        friend class AccountGate;
        enum class Kind { Order, Switch, Hold };
        Pass(AccountGate* gate, Kind kind) : gate_(gate), kind_(kind) {}
        AccountGate* gate_ = nullptr;
        Kind kind_ = Kind::Order;
    };

    // An order's way through; empty while a switch is held.
    Pass enter_order() {
        std::lock_guard lock(mutex_);
        if (holds_ > 0) return {};
        ++orders_;
        return {this, Pass::Kind::Order};
    }

    // A switch command's hold; empty while another switch command holds it. Does not wait.
    Pass begin_switch() {
        std::lock_guard lock(mutex_);
        if (command_) return {};
        command_ = true;
        ++holds_;
        return {this, Pass::Kind::Switch};
    }

    // A hold for a switch the broker made itself; never refused.
    Pass hold() {
        std::lock_guard lock(mutex_);
        ++holds_;
        return {this, Pass::Kind::Hold};
    }

    // Blocks until no order is in flight; call while holding.
    void drain() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return orders_ == 0; });
    }

private:
    void leave(Pass::Kind kind) {
        std::lock_guard lock(mutex_);
        if (kind == Pass::Kind::Order) {
            if (--orders_ == 0) idle_.notify_all();
            return;
        }
        --holds_;
        if (kind == Pass::Kind::Switch) command_ = false;
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    int orders_ = 0;
    int holds_ = 0;
    bool command_ = false;
};

// The gate of the broker session in use. Each session gets a gate of its own, so a switch still
// waiting when its session ends holds nothing of the next one. Whoever holds a pass keeps its gate.
class AccountGateSlot {
public:
    std::shared_ptr<AccountGate> current() const {
        std::lock_guard lock(mutex_);
        return gate_;
    }
    void renew() {
        auto fresh = std::make_shared<AccountGate>();
        std::lock_guard lock(mutex_);
        gate_ = std::move(fresh);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<AccountGate> gate_ = std::make_shared<AccountGate>();
};

}  // namespace app
