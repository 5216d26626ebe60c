#include "app/close_guard.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <iterator>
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

std::optional<std::string> answered_order_id(const std::string& reply) {
    const auto body = nlohmann::json::parse(reply, nullptr, false);
    if (body.is_object() && body.contains("orderId")) {
        const auto& id = body["orderId"];
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
        if (id.is_number_integer()) return id.dump();
        return std::nullopt;
    }
    constexpr std::string_view kHead = "Order ", kTail = " submitted";
    if (reply.size() > kHead.size() + kTail.size() && reply.starts_with(kHead) && reply.ends_with(kTail))
        return reply.substr(kHead.size(), reply.size() - kHead.size() - kTail.size());
    return std::nullopt;
}

CloseGuard::Claim::Claim(Claim&& o) noexcept
    : guard_(std::exchange(o.guard_, nullptr)), key_(std::move(o.key_)), serial_(o.serial_) {}

CloseGuard::Claim::~Claim() {
    if (guard_) guard_->release(key_, serial_);
}

void CloseGuard::Claim::keep(const std::optional<std::string>& reply) {
    if (auto* guard = std::exchange(guard_, nullptr)) guard->settle(key_, serial_, reply);
}

const core::types::Order* CloseGuard::order_of(const core::AppState& state, const Pending& p) {
    for (const auto& o : state.orders) {
        if (!o.instrument || upper(*o.instrument) != p.symbol || o.side != p.side) continue;
        if (p.order_id) {
            if (o.order_id == p.order_id || o.order_chain_id == p.order_id) return &o;
            continue;
        }
        // Before its answer, or with the answer lost, the close is the first order that could be it
        // which was not there when it was sent.
        const auto key = order_key(o);
        if (key && !p.known_orders.contains(*key)) return &o;
    }
    return nullptr;
}

CloseGuard::Claim CloseGuard::begin(const core::AppState& state, const core::types::Position& position,
                                    const std::string& symbol, const std::string& side) {
    const std::string account = state.current_account_id().value_or("") + '\n';
    std::string key = account + position_id(position);
    Pending fresh;
    fresh.symbol = upper(symbol);
    fresh.side = side;
    // Only an order that could be the close is looked at later.
    for (const auto& o : state.orders)
        if (o.instrument && upper(*o.instrument) == fresh.symbol && o.side == side)
            if (auto k = order_key(o)) fresh.known_orders.insert(std::move(*k));
    std::lock_guard lock(mutex_);
    // A close of a position the account no longer holds has nothing left to wait for.
    std::erase_if(pending_, [&](const auto& entry) {
        return entry.first.starts_with(account) && std::ranges::none_of(state.positions, [&](const auto& p) {
                   return account + position_id(p) == entry.first;
               });
    });
    if (pending_.contains(key)) return {};
    fresh.serial = ++serial_;
    const auto serial = fresh.serial;
    pending_.insert_or_assign(key, std::move(fresh));
    return {this, std::move(key), serial};
}

void CloseGuard::observe(const core::AppState& state, bool whole) {
    const std::string account = state.current_account_id().value_or("") + '\n';
    std::lock_guard lock(mutex_);
    if (whole) ++whole_lists_;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const bool known = it->first.starts_with(account) && fate_known(state, it->second, whole);
        it = known ? pending_.erase(it) : std::next(it);
    }
}

bool CloseGuard::fate_known(const core::AppState& state, Pending& p, bool whole) const {
    if (const auto* order = order_of(state, p)) {
        p.seen = true;
        return final_status(order->status);
    }
    // Left out of a whole list: gone once listed, or never taken when the list came after the
    // platform's answer.
    return whole && (p.seen || (p.answered && whole_lists_ > p.lists_at_answer));
}

void CloseGuard::settle(const std::string& key, std::uint64_t serial, const std::optional<std::string>& reply) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(key);
    if (it == pending_.end() || it->second.serial != serial) return;  // its fate is known already
    it->second.answered = true;
    it->second.lists_at_answer = whole_lists_;
    if (reply) it->second.order_id = answered_order_id(*reply);
}

void CloseGuard::release(const std::string& key, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    if (const auto it = pending_.find(key); it != pending_.end() && it->second.serial == serial) pending_.erase(it);
}

}  // namespace app
