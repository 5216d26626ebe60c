#pragma once
// DXtrade session waits shortened for a platform on loopback, which answers at once.
#include <chrono>

#include "core/dxtrade/session.hpp"

namespace dxsession {

// Every wait shortened; the priming reads still give a loopback peer ample time.
inline core::dxtrade::SessionOptions fast_options() {
    using namespace std::chrono_literals;
    core::dxtrade::SessionOptions o;
    auto& t = o.timings;
    t.priming = 2s;
    t.priming_after_accounts = 300ms;
    t.read_timeout = 300ms;
    t.stream_read_timeout = 100ms;
    t.refresh_timeout = 2s;
    t.switch_settle = 0ms;
    t.drain = 100ms;
    t.drain_read_timeout = 20ms;
    t.settings_settle = 0ms;
    t.request_timeout = 5s;
    t.connect_timeout = 5s;
    t.precheck_timeout = 300ms;
    return o;
}

}  // namespace dxsession
