// Finding, loading and saving the configuration file, against real files.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::Kestrix2Config;

using kx_test::slurp;
using kx_test::spit;
using kx_test::TempDir;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(AppConfigDir, ResolvesFromHomeXdgAndPasswordDatabase) {
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O home, xdg, pw;
        std::optional<fs::path> want;
    };
    const std::vector<Case> cases = {
        {"home only", "/home/u", std::nullopt, "/pw", "/home/u/.config/kestrix2"},
        {"absolute xdg wins", "/home/u", "/tmp/x", "/pw", "/tmp/x/kestrix2"},
        {"relative xdg is ignored", "/home/u", "rel/cfg", "/pw", "/home/u/.config/kestrix2"},
        {"empty xdg is ignored", "/home/u", "", "/pw", "/home/u/.config/kestrix2"},
        {"empty home uses the password database", "", std::nullopt, "/pw", "/pw/.config/kestrix2"},
        {"unset home uses the password database", std::nullopt, "/x", "/pw", "/x/kestrix2"},
        {"no home at all", "", "/tmp/x", std::nullopt, std::nullopt},
        {"empty password-database home", std::nullopt, std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::resolve_config_dir(c.home, c.xdg, c.pw), c.want);
    }
}

TEST(AppConfigSave, WritesOwnerOnlyAndReplacesWiderPermissions) {
    TempDir tmp;
    const fs::path file = tmp.path() / "a" / "b" / "config.toml";
    Kestrix2Config c = Kestrix2Config::defaults();
    c.theme = "dark";
    ASSERT_TRUE(c.save_to(file).has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(file)).value(), c);

    fs::permissions(file, fs::perms(0644));
    c.theme = "light";
    ASSERT_TRUE(c.save_to(file).has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(file)).value(), c);
    // Nothing but the file is left in its directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

// The new text goes to a new file renamed over the old one: the old file is never truncated, so a
// crash or a full disk half-way leaves the previous settings whole. A reader holding the old file
// keeps seeing its complete text.
TEST(AppConfigSave, ReplacesTheFileInOneStep) {
    TempDir tmp;
    const fs::path file = tmp.path() / "config.toml";
    Kestrix2Config c = Kestrix2Config::defaults();
    c.theme = "before";
    ASSERT_TRUE(c.save_to(file).has_value());
    const std::string before = slurp(file);
    std::ifstream held(file, std::ios::binary);

    c.theme = "after";
    ASSERT_TRUE(c.save_to(file).has_value());
    std::ostringstream seen;
    seen << held.rdbuf();
    EXPECT_EQ(seen.str(), before);
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(file)).value().theme, "after");
}

TEST(AppConfigSave, FollowsASymlinkedFile) {
    TempDir tmp;
    const fs::path real = tmp.path() / "dotfiles" / "kestrix2.toml";
    const fs::path link = tmp.path() / "cfg" / "config.toml";
    spit(real, "old");
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    ASSERT_TRUE(Kestrix2Config::defaults().save_to(link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(real)).value(), Kestrix2Config::defaults());
}

TEST(AppConfigSave, FailuresReportTextAndLeaveTheOldFile) {
    TempDir tmp;
    EXPECT_EQ(Kestrix2Config::defaults().save_to(std::nullopt).error(), "Could not determine config directory");

    const fs::path blocker = tmp.path() / "not-a-dir";
    spit(blocker, "x");
    const auto dir_err = Kestrix2Config::defaults().save_to(blocker / "config.toml");
    ASSERT_FALSE(dir_err.has_value());
    EXPECT_TRUE(dir_err.error().starts_with("Failed to create config dir: ")) << dir_err.error();

    // The old text survives a failed serialisation untouched.
    const fs::path file = tmp.path() / "config.toml";
    spit(file, "[broker]\nbase_url = \"kept\"\n");
    Kestrix2Config bad = Kestrix2Config::defaults();
    bad.debug.dx_periodic_log_secs = ~0ull;
    const auto ser = bad.save_to(file);
    ASSERT_FALSE(ser.has_value());
    EXPECT_TRUE(ser.error().starts_with("Failed to serialize config: ")) << ser.error();
    EXPECT_EQ(slurp(file), "[broker]\nbase_url = \"kept\"\n");

    // A directory where the file should be cannot be replaced.
    const fs::path dir_in_the_way = tmp.path() / "d" / "config.toml";
    fs::create_directories(dir_in_the_way / "inner");
    const auto wr = Kestrix2Config::defaults().save_to(dir_in_the_way);
    ASSERT_FALSE(wr.has_value());
    EXPECT_TRUE(wr.error().starts_with("Failed to write config: ")) << wr.error();
    EXPECT_TRUE(fs::is_directory(dir_in_the_way / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_in_the_way.parent_path()), fs::directory_iterator{}), 1);
}

// --- The three load stages, with both locations given explicitly. ---

using kx_test::OLDER;

Kestrix2Config from_older() {
    Kestrix2Config c = Kestrix2Config::defaults();
    c.broker.broker_type = core::config::BrokerType::Ibkr;
    c.broker.base_url = "https://older.test";
    c.broker.client_id = 42;
    c.account.id = "OLD-1";
    c.account.allow_live = true;
    c.hotkeys = {core::config::HotkeyBinding{"F1", "limit_buy", 3.0, std::nullopt}};
    c.theme = "solar";
    return c;
}

TEST(AppConfigLoad, UnusableNewFileFallsBackToOlderFileThenDefaults) {
    TempDir tmp;
    const fs::path file = tmp.path() / "kestrix2" / "config.toml";
    const fs::path older = tmp.path() / "kestrix" / "config.toml";

    EXPECT_EQ(Kestrix2Config::load_from(file, older), Kestrix2Config::defaults());
    EXPECT_EQ(Kestrix2Config::load_from(std::nullopt, std::nullopt), Kestrix2Config::defaults());
    EXPECT_FALSE(fs::exists(file));

    spit(older, OLDER);
    const std::vector<std::pair<const char*, std::string>> unusable = {
        {"syntax error", "[broker\n"},
        {"empty", ""},
        {"wrong kind", "[broker]\nbase_url = \"x\"\n[l2]\ndepth = \"20\"\n"},
        {"not UTF-8", "[broker]\nbase_url = \"\xff\"\n"},
    };
    for (const auto& [name, text] : unusable) {
        SCOPED_TRACE(name);
        spit(file, text);
        EXPECT_EQ(Kestrix2Config::load_from(file, older), from_older());
        EXPECT_EQ(slurp(file), text);
    }
    EXPECT_EQ(Kestrix2Config::load_from(std::nullopt, older), from_older());

    spit(older, "[tui]\nrefresh_ms = 5\n");
    EXPECT_EQ(Kestrix2Config::load_from(file, older), Kestrix2Config::defaults());
}

}  // namespace
