#pragma once
// Closes of a position that are under way. A second close of a position goes out only once the first
// has shown its effect: the position changed, the close failed, or the order it placed ended without
// moving the position. Sooner (a double click, a hotkey after the button, another window) it would
// close the position twice and leave the account the other way round.
#include "core/state.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace app {

class CloseGuard {
public:
    // Holds a close that was taken; it lets the position go again when dropped, unless kept.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& o) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();
        explicit operator bool() const { return guard_ != nullptr; }
        // The close reached the broker: the position stays held until the snapshot shows its effect.
        void keep() { guard_ = nullptr; }

    private:
        friend class CloseGuard;
        Claim(CloseGuard* guard, std::string key, std::uint64_t serial)
            : guard_(guard), key_(std::move(key)), serial_(serial) {}
        CloseGuard* guard_ = nullptr;
        std::string key_;
        std::uint64_t serial_ = 0;
    };

    // Takes the close of `position` (of the snapshot's current account) by a `side` order in
    // `symbol`; an empty claim while an earlier close of it is still under way in `state`.
    Claim begin(const core::AppState& state, const core::types::Position& position, const std::string& symbol,
                const std::string& side);

private:
    struct Pending {
        std::uint64_t serial = 0;
        std::string symbol;  // upper case
        std::string side;
        double quantity = 0;  // the position's signed size when the close was sent
        std::set<std::string> known_orders;  // the orders of the snapshot then
    };
    static bool under_way(const core::AppState& state, const core::types::Position& position, const Pending& p);
    void release(const std::string& key, std::uint64_t serial);

    std::mutex mutex_;
    std::map<std::string, Pending> pending_;  // by account and position
    std::uint64_t serial_ = 0;
};

}  // namespace app
