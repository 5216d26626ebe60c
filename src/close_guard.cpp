#include "app/close_guard.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace app {

namespace {

std::string upper(std::string s) {
    std::ranges::transform(s, s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return s;
}

// The key the page lists an order under: its permanent id, else its chain id, else its id.
std::optional<std::string> order_key(const core::types::Order& o) {
    if (o.perm_id && !o.perm_id->empty()) return "perm:" + *o.perm_id;
    if (o.order_chain_id && !o.order_chain_id->empty()) return *o.order_chain_id;
    if (o.order_id && !o.order_id->empty()) return *o.order_id;
    return std::nullopt;
}

bool final_status(const std::optional<std::string>& status) {
    static constexpr std::array<std::string_view, 6> kFinal{"FILLED",   "COMPLETED", "CANCELLED",
                                                            "CANCELED", "REJECTED",  "EXPIRED"};
    return status && std::ranges::find(kFinal, *status) != kFinal.end();
}

// A hedging account holds several positions in one symbol, each under its own code.
std::string position_id(const core::types::Position& p) {
    if (p.position_key && p.position_key->position_code) return "code:" + *p.position_key->position_code;
    return "symbol:" + upper(p.symbol.value_or(""));
}

}  // namespace

CloseGuard::Claim::Claim(Claim&& o) noexcept
    : guard_(std::exchange(o.guard_, nullptr)), key_(std::move(o.key_)), serial_(o.serial_) {}

CloseGuard::Claim::~Claim() {
    if (guard_) guard_->release(key_, serial_);
}

bool CloseGuard::under_way(const core::AppState& state, const core::types::Position& position, const Pending& p) {
    if (position.quantity.value_or(0) != p.quantity) return false;
    bool ended = false;
    for (const auto& o : state.orders) {
        if (!o.instrument || upper(*o.instrument) != p.symbol || o.side != p.side) continue;
        const auto key = order_key(o);
        if (!key || p.known_orders.contains(*key)) continue;
        if (!final_status(o.status)) return true;
        ended = true;
    }
    return !ended;
}

CloseGuard::Claim CloseGuard::begin(const core::AppState& state, const core::types::Position& position,
                                    const std::string& symbol, const std::string& side) {
    const std::string account = state.current_account_id().value_or("") + '\n';
    std::string key = account + position_id(position);
    Pending fresh{.serial = 0,
                  .symbol = upper(symbol),
                  .side = side,
                  .quantity = position.quantity.value_or(0),
                  .known_orders = {}};
    // Only an order that could be the close is looked at later.
    for (const auto& o : state.orders)
        if (o.instrument && upper(*o.instrument) == fresh.symbol && o.side == side)
            if (auto k = order_key(o)) fresh.known_orders.insert(std::move(*k));
    std::lock_guard lock(mutex_);
    if (const auto it = pending_.find(key); it != pending_.end() && under_way(state, position, it->second)) return {};
    // Closes of this account's positions that have shown their effect are let go of.
    std::erase_if(pending_, [&](const auto& entry) {
        if (!entry.first.starts_with(account)) return false;
        const auto held = std::ranges::find_if(state.positions, [&](const auto& p) {
            return account + position_id(p) == entry.first;
        });
        return held == state.positions.end() || !under_way(state, *held, entry.second);
    });
    fresh.serial = ++serial_;
    const auto serial = fresh.serial;
    pending_.insert_or_assign(key, std::move(fresh));
    return {this, std::move(key), serial};
}

void CloseGuard::release(const std::string& key, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    if (const auto it = pending_.find(key); it != pending_.end() && it->second.serial == serial) pending_.erase(it);
}

}  // namespace app
