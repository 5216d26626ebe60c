// The broker login with no session bus at all. Its own program: the bus connection, once made,
// is kept for the life of the process.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"

namespace {

std::filesystem::path g_runtime_dir;

const std::string kNoAccessHint =
    " — No keyring backend available. Ensure gnome-keyring-daemon is running and that kestrix2 is built with its "
    "Secret Service back end enabled.";

TEST(NoSessionBus, LoadAndSaveReportNoStorageAccessQuickly) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = core::config::load_credentials();
    ASSERT_FALSE(loaded);
    const std::string err = loaded.error().to_string();
    EXPECT_EQ(err.rfind("config error: Failed to load credentials: Couldn't access platform secure storage: ", 0), 0u)
        << err;
    EXPECT_GT(err.size(), kNoAccessHint.size());
    EXPECT_EQ(err.substr(err.size() - kNoAccessHint.size()), kNoAccessHint) << err;

    auto saved = core::config::save_credentials("user", "secret-pw");
    ASSERT_FALSE(saved);
    const std::string save_err = saved.error().to_string();
    EXPECT_EQ(save_err.rfind("config error: Failed to save username to keyring: Couldn't access platform secure storage: ",
                             0),
              0u)
        << save_err;
    EXPECT_EQ(save_err.find("secret-pw"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No bus address, no X display to start one from, and an empty runtime directory.
    char tmpl[] = "/tmp/kx-no-bus.XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    g_runtime_dir = tmpl;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
    const int rc = RUN_ALL_TESTS();
    std::filesystem::remove_all(g_runtime_dir);
    return rc;
}
