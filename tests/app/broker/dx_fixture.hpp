/*
 * Gives broker tests a stored login, a scripted platform and a running back end. SetUp prepares
 * the first two, start writes the configuration and launches the program, and connect may be
 * called only after start. Tests then send commands through the harness and compare the events and
 * platform requests that result.
 */
#pragma once
// The back end in a child process against the fake DXtrade platform on loopback, with the broker
// login in the test session's Secret Service.
#include "../dispatch/harness_client.hpp"

#include "app/config.hpp"
#include "core/keyring.hpp"
#include "fake_dxtrade_platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kx_test {

using peers::WsStep;

// An ASSERT here leaves only this helper; the calling test goes on.
inline void store(const std::string& user, const std::string& secret) {
    auto e = core::keyring::Entry::create("kestrix", user);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->set_password(secret).has_value());
}

inline std::vector<std::string> names(const std::vector<OJson>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"].get<std::string>());
    return out;
}

inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline OJson connection(bool connected, const OJson& account, const std::string& status) {
    return OJson{{"connected", connected}, {"account", account}, {"status", status}};
}

class DxSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns before the stores below, so without the variable no login is written to
        // a keyring.
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        store("username", "trader");
        store("password", "s3cret");
        platform.configure([](auto& s) {
            s.accounts = {{"PAPER-1", true}, {"PAPER-2", true}, {"LIVE-1", false}, {"UNMARKED", std::nullopt}};
        });
    }

    // Writes the configuration and starts the back end, with `env` added to its environment.
    Harness& start(bool auto_reconnect = false, bool allow_live = false, const std::string& name = "run",
                   const std::function<void(app::Kestrix2Config&)>& adjust = {},
                   std::map<std::string, std::string> env = {}) {
        const auto root = dir.path() / name;
        auto cfg = app::Kestrix2Config::defaults();
        cfg.broker.base_url = platform.base_url();
        cfg.account.id = "PAPER-1";
        cfg.account.allow_live = allow_live;
        cfg.ui.auto_reconnect = auto_reconnect;
        cfg.debug.log_file = (root / "debug.log").string();
        // Runs last before saving, so a test can override any setting made above.
        if (adjust) adjust(cfg);
        const auto file = root / "cfg" / "kestrix2" / "config.toml";
        EXPECT_TRUE(cfg.save_to(file).has_value());
        // Keeps a value the test passed itself.
        env.try_emplace("KX_HARNESS_FAST_BROKER", "1");
        // Destroys an earlier harness first, so references from a previous start no longer hold.
        harness.emplace(root, std::move(env));
        return *harness;
    }

    // Connects and takes the connect's events.
    std::vector<OJson> connect() {
        EXPECT_EQ(harness->call("connect_broker"), ok(kNull)) << harness->stderr_text();
        return harness->take_events();
    }

    // Members are destroyed in reverse order: the harness goes while the platform and the
    // directory it uses still exist.
    TempDir dir;
    peers::FakeDxTrade platform;
    std::optional<Harness> harness;
};

}  // namespace kx_test
