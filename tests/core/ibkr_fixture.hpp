#pragma once
// A fake TWS and a core Config pointing at it, for the connector tests, and a session started on it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/ibkr/ibkr.hpp"
#include "fake_tws.hpp"
#include "support/patience.hpp"

namespace ibkr_test {

using namespace std::chrono_literals;

// Quick polls; the TWS exchanges a test expects to succeed get the common patience, however long a
// busy machine takes to read a thousand orders. A test of a limit running out sets its own.
inline core::ibkr::Timings fast() {
    core::ibkr::Timings t;
    t.poll_step = 20ms;
    t.poll_steps = 2;
    t.order_idle = 5ms;
    t.tws.connect_timeout = kxtest::kPatience;
    t.tws.handshake_timeout = kxtest::kPatience;
    t.tws.request_timeout = kxtest::kPatience;
    return t;
}

inline core::config::Config config_for(const peers::FakeTws& fake, std::optional<std::string> account = std::nullopt,
                                       bool allow_live = false, std::optional<std::int32_t> client_id = 1) {
    core::config::Config c;
    c.broker.broker_type = core::config::BrokerType::Ibkr;
    c.broker.gateway_address = fake.address();
    c.broker.client_id = client_id;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

inline peers::FakeTws::Options accounts(std::string text, int version = 176) {
    peers::FakeTws::Options o;
    o.accounts = std::move(text);
    o.server_version = version;
    return o;
}

// A connected session with its streams started.
struct Started {
    std::shared_ptr<core::ibkr::IbkrHandle> handle;
    std::optional<core::BrokerStream> stream;
    core::AppState state;  // as the connect primed it
};

inline Started start(peers::FakeTws& fake, core::ibkr::Timings t = fast(),
                     const std::vector<core::types::Order>& last_known = {}) {
    testing::internal::CaptureStderr();
    auto s = core::ibkr::connect(config_for(fake), t, last_known);
    testing::internal::GetCapturedStderr();
    Started out;
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return out;
    out.handle = std::dynamic_pointer_cast<core::ibkr::IbkrHandle>(s->handle);
    out.state = s->state;
    EXPECT_TRUE(fake.wait_frames(92, 1, kxtest::kPatience));  // the P&L request has reached TWS
    auto stream = core::BrokerStreamer::start(std::move(s->streamer));
    EXPECT_TRUE(stream);
    if (stream) out.stream.emplace(std::move(*stream));
    return out;
}

// The next event of kind T, passing over the others.
template <class T>
std::optional<T> next_of(core::BrokerStream& s, std::chrono::milliseconds within = kxtest::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = s.events.recv_for(deadline - std::chrono::steady_clock::now());
        if (!e) return std::nullopt;
        if (auto* v = std::get_if<T>(&*e)) return *v;
    }
    return std::nullopt;
}

inline peers::FakeTwsOrder tws_order(int id, const std::string& account = "DU111") {
    peers::FakeTwsOrder o;
    o.order_id = id;
    o.account = account;
    o.symbol = "AAPL";
    o.limit_price = 10;
    o.quantity = 100;
    return o;
}

inline const core::types::Order* find(const std::vector<core::types::Order>& orders, const std::string& id) {
    for (const auto& o : orders)
        if (o.order_id == id) return &o;
    return nullptr;
}

inline const core::types::Order* find(const core::ev::Orders& e, const std::string& id) { return find(e.orders, id); }

}  // namespace ibkr_test
