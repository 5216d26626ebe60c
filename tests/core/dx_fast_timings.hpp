#pragma once
// DXtrade session waits shortened for a platform on loopback, which answers at once.
#include <chrono>

#include "core/dxtrade/session.hpp"
#include "support/patience.hpp"

namespace dxsession {

// The fixed pauses and reading windows shortened. What a test expects to arrive (the accounts that end
// the first priming phase, a refresh's answer, a request's, a connect's) gets the common patience,
// however busy the machine; a test of one of those limits running out sets its own.
inline core::dxtrade::SessionOptions fast_options() {
    using namespace std::chrono_literals;
    core::dxtrade::SessionOptions o;
    auto& t = o.timings;
    t.priming = kxtest::kPatience;
    t.priming_after_accounts = 300ms;
    t.read_timeout = 300ms;
    t.stream_read_timeout = 100ms;
    t.refresh_timeout = kxtest::kPatience;
    t.switch_settle = 0ms;
    t.drain = 100ms;
    t.drain_read_timeout = 20ms;
    t.settings_settle = 0ms;
    t.request_timeout = kxtest::kPatience;
    t.connect_timeout = kxtest::kPatience;
    t.precheck_timeout = 300ms;
    return o;
}

}  // namespace dxsession
