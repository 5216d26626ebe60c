#pragma once
// A fake TWS and a core Config pointing at it, for the connector tests.
#include <chrono>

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

}  // namespace ibkr_test
