#pragma once
// Closes of a position that are under way. A position has at most one close under way, from the
// moment it is sent until its fate is known: its order final (filled whole, cancelled, rejected,
// expired), or gone from a whole list that would hold it. A part fill keeps it; so does an answer
// lost on the way back, until the platform's stream or its next list tells what became of it.
// Sooner (a double click, a hotkey after the button, another window) it would close the position
// twice and leave the account the other way round.
#include "core/state.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
        // The close reached the platform, which answered with the text `reply` (its order id), or
        // whose answer was lost (none): the position stays held until the close's fate is known.
        void keep(const std::optional<std::string>& reply);

    private:
        friend class CloseGuard;
        Claim(CloseGuard* guard, std::string key, std::uint64_t serial)
            : guard_(guard), key_(std::move(key)), serial_(serial) {}
        CloseGuard* guard_ = nullptr;
        std::string key_;
        std::uint64_t serial_ = 0;
    };

    // Takes the close of `position` (of the snapshot's current account) by a `side` order in
    // `symbol`; an empty claim while an earlier close of it is still under way.
    Claim begin(const core::AppState& state, const core::types::Position& position, const std::string& symbol,
                const std::string& side);

    // Called with the snapshot after each list or change of orders was applied: `whole` when the
    // list is all the platform holds, so a close it leaves out is not there.
    void observe(const core::AppState& state, bool whole);

private:
    struct Pending {
        std::uint64_t serial = 0;
        std::string symbol;  // upper case
        std::string side;
        std::set<std::string> known_orders;  // the orders of the snapshot then
        bool answered = false;
        std::optional<std::string> order_id;  // from the platform's answer
        bool seen = false;                    // listed once
        std::uint64_t lists_at_answer = 0;
    };
    // The close's own order in `state`, if listed.
    static const core::types::Order* order_of(const core::AppState& state, const Pending& p);
    // Whether the snapshot tells the close's fate; `whole` as for observe.
    bool fate_known(const core::AppState& state, Pending& p, bool whole) const;
    void settle(const std::string& key, std::uint64_t serial, const std::optional<std::string>& reply);
    void release(const std::string& key, std::uint64_t serial);

    std::mutex mutex_;
    std::map<std::string, Pending> pending_;  // by account and position
    std::uint64_t serial_ = 0;
    std::uint64_t whole_lists_ = 0;  // seen so far
};

// The order id in a placing answer: the platform's {"orderId": ...}, or TWS's "Order 12 submitted".
std::optional<std::string> answered_order_id(const std::string& reply);

}  // namespace app
