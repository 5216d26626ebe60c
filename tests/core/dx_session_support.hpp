#pragma once
// What the DXtrade session tests share: a fake platform, short timings and clean process-wide settings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/debug.hpp"
#include "core/dxtrade/session.hpp"
#include "core/dxtrade/tunables.hpp"
#include "dx_fast_timings.hpp"
#include "fake_dxtrade_platform.hpp"
#include "log_capture.hpp"
#include "support/patience.hpp"

namespace dxsession {

namespace dx = core::dxtrade;
using namespace std::chrono_literals;


// The headers a request carried that the caller chose: without those the HTTP client adds by itself
// (host, user agent, length, its default Accept and the encodings it decodes).
inline peers::Headers chosen_headers(const peers::SeenRequest& r) {
    peers::Headers out;
    for (auto& [n, v] : peers::caller_part(r)) {
        const auto l = peers::lower(n);
        if (l == "accept-encoding" || (l == "accept" && v == "*/*")) continue;
        out.emplace_back(n, v);
    }
    return out;
}

// Waits (bounded) until the debug log holds a line starting with `prefix`. The log is a file
// that tells nobody when it grows, so it is looked at again every few milliseconds.
inline bool await_log(const testlog::LogCapture& log, const std::string& prefix,
                      std::chrono::milliseconds limit = kxtest::kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!log.with_prefix(prefix).empty()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Standard error into a file that the test reads while the process goes on writing: a pre-check's
// report may come after its order's call has returned.
class StderrTail {
public:
    StderrTail() {
        char name[] = "/tmp/kx-stderr-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrTail() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    StderrTail(const StderrTail&) = delete;
    StderrTail& operator=(const StderrTail&) = delete;

    std::string text() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The text once it holds `piece` `times` times, or at the end of the common patience.
    std::string await(const std::string& piece, std::size_t times = 1) const {
        const auto count = [&] {
            const std::string t = text();
            std::size_t n = 0;
            for (auto at = t.find(piece); at != std::string::npos; at = t.find(piece, at + 1)) ++n;
            return n;
        };
        kxtest::eventually([&] { return count() >= times; });
        return text();
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

inline void reset_process_settings() {
    dx::ws::clear_persisted_session();
    dx::ws::REUSE_HTTP_SESSION.store(false);
    dx::ws::REUSE_TRACKING_ID.store(false);
    dx::ws::KEEPALIVE_SECS.store(0);
    dx::ws::HTTP_REFRESH_SECS.store(0);
    dx::ws::PERIODIC_LOG_SECS.store(0);
    core::debug::DEBUG_ENABLED.store(true);
}

struct PlatformTest : ::testing::Test {
    PlatformTest() { reset_process_settings(); }
    ~PlatformTest() override { reset_process_settings(); }

    core::config::Config config(std::optional<std::string> account = std::nullopt, bool allow_live = false) const {
        core::config::Config c;
        c.broker.base_url = platform.base_url() + "/";
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }
    std::expected<core::BrokerSession, core::Error> connect(const core::config::Config& c) {
        const auto s = platform.settings();
        return dx::connect_with_login(c, s.username, s.password, options);
    }

    testlog::LogCapture log;  // before the platform: the peer's threads stop first
    peers::FakeDxTrade platform;
    dx::SessionOptions options = fast_options();
};

}  // namespace dxsession
