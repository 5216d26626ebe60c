// Load and save through the real environment (HOME, XDG_CONFIG_HOME, the session bus). CTest runs
// each scenario in its own process with its own environment; a scenario run outside it skips.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/order_logger.hpp"
#include "../test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::Kestrix2Config;

// Checks where the configuration lives and which file a load takes, against real directories and
// files. A test first confirms that its scenario is the one running, then in most cases empties
// HOME, writes any files it needs by hand and compares what the app's path, load, save and keyring
// functions return. The guard has to come before the emptying, because HOME is deleted with
// everything in it.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as an empty one; a null pointer must not reach the string
    // constructor.
    return v ? v : "";
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body,
// not in a helper.
#define REQUIRE_SCENARIO(name) \
    if (env("KX_ENV_SCENARIO") != (name)) GTEST_SKIP() << "runs only under CTest's " << (name) << " scenario"

// A fresh home directory for the scenario.
fs::path fresh_home() {
    const fs::path home = env("HOME");
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

using kx_test::slurp;
using kx_test::spit;

TEST(AppEnv, AbsoluteXdgConfigHome) {
    REQUIRE_SCENARIO("xdg");
    fresh_home();
    fs::remove_all(env("XDG_CONFIG_HOME"));
    const fs::path want = env("KX_EXPECT_CONFIG_DIR");
    ASSERT_EQ(app::config_dir(), want);
    EXPECT_EQ(app::config_path(), want / "config.toml");
    EXPECT_EQ(app::order_db_path(), want / "orders.db");

    // No database yet: an empty day and no file created.
    const auto orders = app::query_session_orders();
    ASSERT_TRUE(orders.has_value());
    EXPECT_TRUE(orders->empty());
    EXPECT_FALSE(fs::exists(want / "orders.db"));

    Kestrix2Config c = Kestrix2Config::defaults();
    c.l2.depth = 25;
    ASSERT_TRUE(c.save().has_value());
    struct stat st{};
    ASSERT_EQ(::stat((want / "config.toml").c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 compares as 0600, readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Kestrix2Config::load(), c);
}

TEST(AppEnv, RelativeXdgConfigHomeIsIgnored) {
    REQUIRE_SCENARIO("xdg-relative");
    const fs::path home = fresh_home();
    EXPECT_EQ(app::config_dir(), home / ".config" / "kestrix2");
}

TEST(AppEnv, EmptyHomeUsesThePasswordDatabase) {
    REQUIRE_SCENARIO("empty-home");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // This is the user's real home, so the test only compares the path and writes nothing there.
    EXPECT_EQ(app::config_dir(), fs::path(pw->pw_dir) / ".config" / "kestrix2");
}

TEST(AppEnv, LoadStagesFromHome) {
    REQUIRE_SCENARIO("stages");
    const fs::path home = fresh_home();
    const fs::path file = home / ".config" / "kestrix2" / "config.toml";
    const fs::path older = home / ".config" / "kestrix" / "config.toml";

    EXPECT_EQ(Kestrix2Config::load(), Kestrix2Config::defaults());
    EXPECT_FALSE(fs::exists(file)) << "loading never writes the file";

    // Only the older directory has a file now. Keys it leaves out keep their defaults, hence the
    // comparison of whole configurations.
    spit(older, "theme = \"old\"\n[broker]\nbase_url = \"https://older.test\"\n[account]\nid = \"A\"\n");
    Kestrix2Config from_older = Kestrix2Config::defaults();
    from_older.broker.base_url = "https://older.test";
    from_older.account.id = "A";
    from_older.theme = "old";
    EXPECT_EQ(Kestrix2Config::load(), from_older);

    // An unclosed table header does not parse: the load falls back to the older file and leaves
    // the broken one as it was.
    spit(file, "[broker\n");
    EXPECT_EQ(Kestrix2Config::load(), from_older);
    EXPECT_EQ(slurp(file), "[broker\n");

    // The older file does not set this key, so reading it back shows that the saved file now takes
    // precedence.
    from_older.ui.auto_reconnect = true;
    ASSERT_TRUE(from_older.save().has_value());
    const Kestrix2Config loaded = Kestrix2Config::load();
    EXPECT_EQ(loaded, from_older);
    EXPECT_TRUE(loaded.ui.auto_reconnect);
}

TEST(AppEnv, KeyringUnreachableLeavesTheOlderLoginInPlace) {
    REQUIRE_SCENARIO("no-keyring");
    const fs::path home = fresh_home();
    const fs::path older = home / ".config" / "kestrix" / "config.toml";
    const std::string text = "[broker]\nbase_url = \"https://older.test\"\nusername = \"u\"\npassword = \"p\"\n";
    spit(older, text);
    // The second pass shows that the first load neither moved nor stripped the login.
    for (int start = 0; start < 2; ++start) {
        const Kestrix2Config c = Kestrix2Config::load();
        EXPECT_EQ(c.broker.base_url, "https://older.test");
        EXPECT_FALSE(c.broker.username);
        EXPECT_FALSE(c.broker.password);
        EXPECT_EQ(slurp(older), text) << "the file keeps the login until the keyring took it";
    }
    const auto key = app::l2_keyring_get();
    ASSERT_TRUE(key) << key.error();
    // Two layers: the call succeeds, and the optional inside it is empty. An unreachable keyring
    // reads here as no key stored, not as an error.
    EXPECT_EQ(*key, std::nullopt);
}

}  // namespace
