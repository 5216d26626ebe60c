// Finding, loading and saving the configuration file, against real files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app/config.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::Kestrix2Config;

using kx_test::slurp;
using kx_test::spit;
using kx_test::TempDir;

// The zeroed struct makes a failed stat give mode 0 along with a recorded failure, not stack
// garbage. stat follows symlinks, so a link yields its target's mode. The mask drops the file
// type, leaving bits comparable with values such as 0600.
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
    // Columns are HOME, XDG directory, password-database home and expected result. A home has to
    // be found before the XDG value counts: with HOME unset, "/pw" supplies it and "/x" then gives
    // /x/kestrix2, while an empty HOME and no database entry give nothing even though "/tmp/x" is
    // absolute. Empty strings count as unset in all three inputs.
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
    // Neither "a" nor "b" exists yet, so the first save also has to create its parent folders.
    const fs::path file = tmp.path() / "a" / "b" / "config.toml";
    Kestrix2Config c = Kestrix2Config::defaults();
    c.theme = "dark";
    ASSERT_TRUE(c.save_to(file).has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(file)).value(), c);

    // Widened by hand so that the second save shows the mode is set afresh: a save that copied the
    // old file's mode, or wrote into it in place, would leave 0644.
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
    // Opened before the second save and not read until after it. An open stream stays on the old
    // inode when a rename gives the name to a new file, so it yields the "before" text. Truncating
    // and rewriting in place would show through this stream.
    std::ifstream held(file, std::ios::binary);

    c.theme = "after";
    ASSERT_TRUE(c.save_to(file).has_value());
    std::ostringstream seen;
    seen << held.rdbuf();
    EXPECT_EQ(seen.str(), before);
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(file)).value().theme, "after");
}

// A process killed mid-save leaves its temporary file; the next save removes what is plainly
// such a leftover, and nothing else: not a save still running (it holds its file locked), not a
// name, kind of file or owner that is not ours.
TEST(AppConfigSave, RemovesTemporaryFilesKilledSavesLeft) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path file = dir / "config.toml";
    ASSERT_TRUE(Kestrix2Config::defaults().save_to(file).has_value());
    // Each candidate starts as a regular file with half-written text, owned by the test. The steps
    // after the loop then turn some of them into other kinds, so those rows differ from a
    // removable leftover in one respect only.
    const auto make = [&](const std::string& name) {
        spit(dir / name, "[broker]\nbase_url = \"half");
        fs::permissions(dir / name, fs::perms(0600));
    };
    struct Case {
        std::string name;
        bool removed;
    };
    // A removable name is ".config.toml.tmp-" plus exactly six letters or digits: "short" has
    // five, "Ab3xYz7" seven, and "Ab3.Yz" contains a dot. The Dir123, Sym123 and Oth123 names do
    // fit the pattern, so those entries must be spared for their kind or owner, not their name.
    const std::vector<Case> cases = {
        {".config.toml.tmp-Ab3xYz", true},  {".config.toml.tmp-000000", true},
        {".config.toml.tmp-Qw9rT1", false},  // a save in progress holds it
        {".config.toml.tmp-short", false},   {".config.toml.tmp-Ab3xYz7", false},
        {".config.toml.tmp-Ab3.Yz", false},  {".other.toml.tmp-Ab3xYz", false},
        {"config.toml.tmp-Ab3xYz", false},   {".config.toml.tmp-Dir123", false},
        {".config.toml.tmp-Sym123", false},  {".config.toml.tmp-Oth123", false},
    };
    for (const auto& c : cases) make(c.name);
    // flock locks belong to the open file description, not the process, so this lock also blocks a
    // save running in the same process that opens the file itself. A read-only descriptor is
    // enough for an exclusive flock. It has to stay open until the save returns, since closing it
    // releases the lock.
    const int held = ::open((dir / ".config.toml.tmp-Qw9rT1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The regular file made above has to go first, as a directory or symlink cannot be created
    // over an existing name.
    fs::remove(dir / ".config.toml.tmp-Dir123");
    fs::create_directory(dir / ".config.toml.tmp-Dir123");
    fs::remove(dir / ".config.toml.tmp-Sym123");
    spit(dir / "elsewhere", "not ours to delete");
    fs::create_symlink(dir / "elsewhere", dir / ".config.toml.tmp-Sym123");
    // Only root may give a file away, hence the check on the effective user. Without it the file
    // stays the test's own and is a genuine leftover, so the loop below skips that row.
    const bool other_owner = ::geteuid() == 0 && ::chown((dir / ".config.toml.tmp-Oth123").c_str(), 65534, 65534) == 0;

    Kestrix2Config c = Kestrix2Config::defaults();
    c.theme = "after";
    ASSERT_TRUE(c.save_to(file).has_value());
    ::close(held);
    for (const auto& k : cases) {
        if (k.name == ".config.toml.tmp-Oth123" && !other_owner) continue;  // needs root to set up
        // symlink_status looks at the entry itself, so the link is judged on its own presence.
        // Whether its target survived is checked separately below.
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / k.name)), k.removed) << k.name;
    }
    EXPECT_TRUE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(file)).value().theme, "after");
}

TEST(AppConfigSave, FollowsASymlinkedFile) {
    TempDir tmp;
    const fs::path real = tmp.path() / "dotfiles" / "kestrix2.toml";
    const fs::path link = tmp.path() / "cfg" / "config.toml";
    spit(real, "old");
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    // A rename onto the link's own path would replace the link with a regular file and leave the
    // real file at "old". The save therefore has to resolve the link and replace its target.
    ASSERT_TRUE(Kestrix2Config::defaults().save_to(link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Kestrix2Config::from_toml(slurp(real)).value(), Kestrix2Config::defaults());
}

TEST(AppConfigSave, FailuresReportTextAndLeaveTheOldFile) {
    TempDir tmp;
    EXPECT_EQ(Kestrix2Config::defaults().save_to(std::nullopt).error(), "Could not determine config directory");

    const fs::path blocker = tmp.path() / "not-a-dir";
    spit(blocker, "x");
    // The parent of this path is a regular file, so creating the folder fails before anything is
    // written.
    const auto dir_err = Kestrix2Config::defaults().save_to(blocker / "config.toml");
    ASSERT_FALSE(dir_err.has_value());
    EXPECT_TRUE(dir_err.error().starts_with("Failed to create config dir: ")) << dir_err.error();

    // The old text survives a failed serialisation untouched.
    const fs::path file = tmp.path() / "config.toml";
    spit(file, "[broker]\nbase_url = \"kept\"\n");
    Kestrix2Config bad = Kestrix2Config::defaults();
    // All 64 bits set is 18446744073709551615, above 9223372036854775807, the top of TOML's signed
    // 64-bit integers. The record cannot be turned into text, and the save must find that out
    // before touching the file.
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
    // The count covers the blocking directory alone, so the failed save has also cleared away its
    // own temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_in_the_way.parent_path()), fs::directory_iterator{}), 1);
}

// --- The three load stages, with both locations given explicitly. ---

using kx_test::OLDER;

// The record expected from the OLDER text, written out by hand: the two must change together.
// Fields not set here are expected to hold their defaults, and the hotkey list replaces the
// default one instead of adding to it.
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

    // With neither file present the defaults come back, and loading does not write them out, as
    // the check on the missing file shows.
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

    // The newer file still holds the last unusable text from the loop, so this load gets as far as
    // the older one. That one yields nothing beyond the defaults either.
    spit(older, "[tui]\nrefresh_ms = 5\n");
    EXPECT_EQ(Kestrix2Config::load_from(file, older), Kestrix2Config::defaults());
}

// Directory iteration order is unspecified, so the paths are sorted to compare equal to an
// expected list. The directory must exist, or the iterator throws.
std::vector<fs::path> kept_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("config.toml.unreadable-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Loads with the log captured; gives the record, the log text and the copy name the log announces.
struct LoggedLoad {
    Kestrix2Config config;
    std::string log;
    // Empty when the log promises no copy.
    fs::path announced;
};
// Swaps the process-wide default logger for one writing to memory, loads, then puts the old one
// back. There is no older location, so an unusable file leads straight to the defaults.
LoggedLoad load_logged(const fs::path& file) {
    // The sink keeps a reference to this stream, so the stream has to outlive the logger installed
    // below.
    auto text = std::make_shared<std::ostringstream>();
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(*text)));
    LoggedLoad out{Kestrix2Config::load_from(file, std::nullopt), {}, {}};
    spdlog::set_default_logger(previous);
    out.log = text->str();
    const std::string lead = "It will be kept as ";
    // Cuts the path out of "It will be kept as PATH before": the start moves 19 characters past
    // the lead, and the length is the distance to " before". If that word were absent, substr
    // would clamp the huge length to the end of the log.
    if (auto at = out.log.find(lead); at != std::string::npos) {
        at += lead.size();
        out.announced = out.log.substr(at, out.log.find(" before", at) - at);
    }
    return out;
}

// The user's file is never replaced by the defaults without a copy of it being kept first.
TEST(AppConfigLoad, AnUnreadableFileIsKeptBesideItselfBeforeTheFirstSave) {
    // The garbage needs its explicit length of 12: it begins with a zero byte, so the plain
    // constructor would stop at once and the row would test an empty file.
    const std::vector<std::pair<const char*, std::string>> unreadable = {
        {"truncated", "[broker]\nbase_url = \"https://mine.test\"\n[hotk"},
        {"wrong kind", "[l2]\ndepth = \"20\"\n"},
        {"binary garbage", std::string("\x00\xff\xfe\x01kestrix\x00", 12)},
    };
    for (const auto& [name, text] : unreadable) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const fs::path file = tmp.path() / "kestrix2" / "config.toml";
        spit(file, text);
        const LoggedLoad first = load_logged(file);
        EXPECT_EQ(first.config, Kestrix2Config::defaults());
        EXPECT_EQ(slurp(file), text);
        EXPECT_TRUE(kept_copies(file.parent_path()).empty()) << "nothing is copied until a save";
        // One line, with the reason and the name of the copy to come.
        EXPECT_EQ(std::count(first.log.begin(), first.log.end(), '\n'), 1) << first.log;
        EXPECT_NE(first.log.find(file.string() + " is unreadable ("), std::string::npos) << first.log;
        EXPECT_TRUE(first.announced.string().starts_with(file.string() + ".unreadable-")) << first.log;

        ASSERT_TRUE(first.config.save_to(file).has_value());
        // Exactly one copy, under the very name the load announced, so a user who follows the log
        // message finds it.
        EXPECT_EQ(kept_copies(file.parent_path()), std::vector<fs::path>{first.announced});
        EXPECT_EQ(slurp(first.announced), text);
        EXPECT_EQ(mode_of(first.announced), 0600u);
        EXPECT_EQ(Kestrix2Config::load_from(file, std::nullopt), Kestrix2Config::defaults());
        // Later saves copy nothing more.
        ASSERT_TRUE(first.config.save_to(file).has_value());
        EXPECT_EQ(kept_copies(file.parent_path()).size(), 1u);

        // Unreadable again, and the announced name is taken by then: that file stays as it was.
        spit(file, text + "again");
        const LoggedLoad second = load_logged(file);
        ASSERT_FALSE(second.announced.empty()) << second.log;
        // If both loads announce the same name, the first copy already occupies it; otherwise a
        // file is planted there. Either way the save meets a taken name and has to add "-1",
        // leaving the occupant alone.
        if (second.announced != first.announced) spit(second.announced, "taken");
        ASSERT_TRUE(second.config.save_to(file).has_value());
        // += appends to the file name itself, where / would add a path component:
        // "config.toml.unreadable-X" becomes "config.toml.unreadable-X-1".
        fs::path numbered = second.announced;
        numbered += "-1";
        EXPECT_EQ(slurp(first.announced), text);
        EXPECT_EQ(slurp(numbered), text + "again");
        EXPECT_EQ(mode_of(numbered), 0600u);
    }
}

TEST(AppConfigLoad, ADirectoryInPlaceOfTheFileIsNamedAtLoadAndFailsTheSave) {
    TempDir tmp;
    const fs::path file = tmp.path() / "kestrix2" / "config.toml";
    fs::create_directories(file / "inner");
    const LoggedLoad loaded = load_logged(file);
    EXPECT_EQ(loaded.config, Kestrix2Config::defaults());
    EXPECT_NE(loaded.log.find(file.string() + " is unreadable (it is a directory); using the defaults"),
              std::string::npos)
        << loaded.log;
    EXPECT_TRUE(loaded.announced.empty()) << "no copy can be promised: " << loaded.log;
    // Saved twice because the first failure must not change anything that would let the second
    // attempt succeed or remove the directory.
    for (int save = 0; save < 2; ++save) {
        const auto saved = loaded.config.save_to(file);
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(saved.error().starts_with("Failed to write config: ")) << saved.error();
    }
    EXPECT_TRUE(fs::is_directory(file / "inner"));
    EXPECT_TRUE(kept_copies(file.parent_path()).empty());

    // An unreadable file that has become a directory by the time of the save.
    fs::remove_all(file);
    // Loading garbled text makes the promise of a copy; the swap to a directory afterwards means
    // the save can no longer keep it. It has to fail without leaving a partial copy behind.
    spit(file, "[broker\n");
    const LoggedLoad garbled = load_logged(file);
    ASSERT_FALSE(garbled.announced.empty()) << garbled.log;
    fs::remove(file);
    fs::create_directories(file / "inner");
    const auto saved = garbled.config.save_to(file);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("Failed to write config: ")) << saved.error();
    EXPECT_TRUE(kept_copies(file.parent_path()).empty());
}

TEST(AppConfigLoad, AMissingFileIsNoReasonForACopy) {
    TempDir tmp;
    const fs::path file = tmp.path() / "kestrix2" / "config.toml";
    // The first round saves where no file existed, the second over one that loaded properly.
    // Neither has unreadable text to preserve, so replacing the file leaves no copy.
    ASSERT_TRUE(Kestrix2Config::load_from(file, std::nullopt).save_to(file).has_value());
    spit(file, "[broker]\nbase_url = \"https://mine.test\"\n");
    ASSERT_TRUE(Kestrix2Config::load_from(file, std::nullopt).save_to(file).has_value());
    EXPECT_TRUE(kept_copies(file.parent_path()).empty());
}

TEST(AppConfigSave, CreatesMissingFoldersOwnerOnlyAndLeavesOthersAlone) {
    TempDir tmp;
    // Under this mask a folder made with default permissions gets 0777 less 022, which is 0755.
    // That separates the save's explicit 0700 from whatever mask the test was started with. The
    // mask is process-wide, so it is restored before the first assertion that could return early.
    const mode_t old_mask = ::umask(022);
    fs::create_directory(tmp.path() / "home");  // 0755, the user's own
    const fs::path file = tmp.path() / "home" / ".config" / "kestrix2" / "config.toml";
    const auto saved = Kestrix2Config::defaults().save_to(file);
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(mode_of(tmp.path() / "home"), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "home" / ".config"), 0700u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

}  // namespace
