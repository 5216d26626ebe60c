// The keyring against a session bus that accepts and never answers. Its own program: the bus
// address is fixed before anything reaches GLib.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/keyring.hpp"
#include "support/silent_bus.hpp"
#include "support/patience.hpp"

namespace {

using namespace std::chrono_literals;
using core::keyring::Entry;

kx_test::SilentBus* g_bus = nullptr;

// Runs f on a thread of its own and gives its result, or none when it has not returned within
// `limit`. A call that never returns is left behind rather than hanging the test.
std::optional<std::string> within(std::chrono::milliseconds limit, std::function<std::string()> f) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    std::thread([done, f = std::move(f)] { done->set_value(f()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

std::string error_text(const std::expected<std::string, core::keyring::KeyringError>& r) {
    return r ? "answered: " + *r : r.error().to_string();
}
std::string error_text(const std::expected<void, core::keyring::KeyringError>& r) {
    return r ? "answered" : r.error().to_string();
}
template <class T>
std::string error_text(const std::expected<T, core::Error>& r) {
    return r ? "answered" : r.error().to_string();
}

Entry entry(const std::string& user) { return *Entry::create("kestrix-silent-test", user); }

TEST(SilentBus, EveryCallGivesUpWithAClearError) {
    core::keyring::set_answer_limit(400ms);
    struct Case {
        std::string what;
        std::function<std::string()> call;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"read", [] { return error_text(entry("a").get_password()); }, "keyring did not answer"},
        {"write", [] { return error_text(entry("b").set_password("pw")); },
         "keyring did not answer; the change may still be made"},
        {"delete", [] { return error_text(entry("c").delete_credential()); },
         "keyring did not answer; the change may still be made"},
        {"broker login", [] { return error_text(core::config::load_credentials()); },
         "config error: Failed to load credentials: keyring did not answer \u2014 Check that your OS keyring "
         "service is running."},
        // The login's call puts back whatever of it the keyring may still carry out.
        {"broker login saved", [] { return error_text(core::config::save_credentials("user", "pw")); },
         "config error: Failed to save username to keyring: keyring did not answer; the login stored before is kept"},
    };
    // One after the other, each once the one before has left the keyring: a change asked while
    // another call still talks to the bus would run out before it was sent, and say only that the
    // keyring did not answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = within(kxtest::kPatience, c.call);
        ASSERT_TRUE(got) << "no answer in time";
        EXPECT_EQ(*got, c.want);
        ASSERT_TRUE(kxtest::eventually([] { return core::keyring::lane_state().calls == 0; }))
            << "the abandoned call never ended";
    }
    // The abandoned conversations are cancelled: each one hangs up on the bus instead of waiting on.
    EXPECT_GE(g_bus->accepted(), 1u);
    EXPECT_TRUE(g_bus->await_all_gone(kxtest::kPatience)) << g_bus->accepted() << " connections";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kx_test::SilentBus bus;
    g_bus = &bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const int rc = RUN_ALL_TESTS();
    // Calls abandoned by a failing run may still be inside GLib: leave without unwinding them.
    std::fflush(nullptr);
    ::_exit(rc);
}
