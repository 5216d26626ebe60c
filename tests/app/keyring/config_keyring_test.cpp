// The load stages that touch the desktop keyring (the older file's login moving into it) and the
// market-data API key, against the real Secret Service of the test session. CTest runs these one
// at a time, as every test that uses that store.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "core/keyring.hpp"
#include "../test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::Kestrix2Config;
using kx_test::slurp;
using kx_test::spit;
using kx_test::TempDir;

// Masks off the file type, so the result compares directly with an octal literal such as 0640.
// `st` starts zeroed: a failed stat is recorded and then gives 0, not an indeterminate value.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

using kx_test::OLDER;

// The keyring outlives each test, so a test that checks for the login starts from here. The delete
// result is dropped because having no entry to delete is fine. An ASSERT leaves only this helper;
// the calling test goes on.
void clear_broker_login() {
    for (const char* user : {"username", "password"}) {
        auto e = core::keyring::Entry::create("kestrix", user);
        ASSERT_TRUE(e.has_value());
        (void)e->delete_credential();
    }
}

// Whether the broker login entry of `user` is stored. A store that cannot be asked fails the test,
// so "not stored" is never the answer of an unreachable keyring.
bool login_stored(const char* user) {
    auto e = core::keyring::Entry::create("kestrix", user);
    EXPECT_TRUE(e.has_value());
    // EXPECT does not leave the function, so this return keeps an empty `e` from being used below.
    if (!e) return false;
    auto password = e->get_password();
    if (password) return true;
    EXPECT_EQ(password.error().kind, core::keyring::KeyringError::Kind::NoEntry) << password.error().to_string();
    return false;
}

// Both files exist and both name a broker. The settings must come from the first path, its login
// must stay in the loaded config without reaching the keyring, and the older file must stay byte
// for byte the same.
TEST(AppLoginMigration, NewFileWinsAndKeepsItsLoginInMemory) {
    TempDir tmp;
    clear_broker_login();
    const fs::path file = tmp.path() / "kestrix2" / "config.toml";
    const fs::path older = tmp.path() / "kestrix" / "config.toml";
    spit(file, "[broker]\nbase_url = \"https://new.test\"\nusername = \"u\"\npassword = \"p\"\n[l2]\ndepth = 20\n");
    spit(older, OLDER);
    const Kestrix2Config c = Kestrix2Config::load_from(file, older);
    EXPECT_EQ(c.broker.base_url, "https://new.test");
    EXPECT_EQ(c.broker.username, "u");
    EXPECT_EQ(c.broker.password, "p");
    EXPECT_EQ(c.l2.depth, 20u);
    EXPECT_FALSE(login_stored("username"));
    EXPECT_EQ(slurp(older), OLDER);
}

TEST(AppLoginMigration, OlderLoginMovesToTheKeyringOnce) {
    TempDir tmp;
    clear_broker_login();
    const fs::path older = tmp.path() / "kestrix" / "config.toml";
    // The user name has a space inside and the password one at each end, so trimming or splitting
    // anywhere between the file and the keyring shows in the comparisons below.
    const std::string with_login = std::string(R"([broker]
base_url = "https://older.test"
username = "trader one"
password = " p@ss "
)");
    spit(older, with_login);
    fs::permissions(older, fs::perms(0640));

    // The first path does not exist, which is what makes the load turn to the older file.
    Kestrix2Config c = Kestrix2Config::load_from(tmp.path() / "missing.toml", older);
    EXPECT_FALSE(c.broker.username);
    EXPECT_FALSE(c.broker.password);
    EXPECT_EQ(c.broker.base_url, "https://older.test");

    const auto creds = core::config::load_credentials();
    ASSERT_TRUE(creds.has_value()) << creds.error().to_string();
    EXPECT_EQ(creds->first, "trader one");
    EXPECT_EQ(creds->second, " p@ss ");

    // Rewritten without the login, absent settings filled in, permission bits kept.
    const std::string rewritten = slurp(older);
    EXPECT_EQ(rewritten.find("username"), std::string::npos);
    EXPECT_EQ(rewritten.find("p@ss"), std::string::npos);
    // `refresh_ms` is not in the text written above, so finding it shows that the rewrite put in
    // default settings and did not merely cut the two login lines.
    EXPECT_NE(rewritten.find("refresh_ms = 100"), std::string::npos);
    EXPECT_EQ(mode_of(older), 0640u);

    // A second start finds nothing left to migrate.
    clear_broker_login();
    // The keyring was emptied just before, so a repeated migration would show up as a new entry.
    // Equality with `c` also shows that the rewritten file loads to the same settings.
    EXPECT_EQ(Kestrix2Config::load_from(std::nullopt, older), c);
    EXPECT_FALSE(login_stored("username"));
    EXPECT_EQ(slurp(older), rewritten);
}

// Half a login, with the other half empty or absent, is no login: neither half reaches the config
// or the keyring. Unlike after a full migration, the file keeps its text, login lines included.
TEST(AppLoginMigration, PartialOlderLoginIsDroppedButNotMigrated) {
    TempDir tmp;
    const fs::path older = tmp.path() / "config.toml";
    const std::vector<std::string> partial = {
        "username = \"u\"\npassword = \"\"\n",
        "username = \"\"\npassword = \"p\"\n",
        "username = \"u\"\n",
        "password = \"p\"\n",
    };
    for (const auto& login : partial) {
        SCOPED_TRACE(login);
        clear_broker_login();
        const std::string text = "[broker]\nbase_url = \"https://older.test\"\n" + login;
        spit(older, text);
        const Kestrix2Config c = Kestrix2Config::load_from(std::nullopt, older);
        EXPECT_FALSE(c.broker.username);
        EXPECT_FALSE(c.broker.password);
        EXPECT_FALSE(login_stored("username"));
        EXPECT_FALSE(login_stored("password"));
        EXPECT_EQ(slurp(older), text);
    }
}

// --- The market-data API key. ---

void set_key(std::string_view service, const std::optional<std::string>& key) {
    auto e = core::keyring::Entry::create(service, app::L2_KEYRING_USER);
    ASSERT_TRUE(e.has_value());
    // ASSERT_TRUE expands to a complete if/else of its own, so the `else` below belongs to `if
    // (key)`. An empty string is stored as a password; only nullopt deletes the entry.
    if (key) ASSERT_TRUE(e->set_password(*key).has_value());
    else (void)e->delete_credential();
}

TEST(AppL2Keyring, PrimaryEntryThenFallback) {
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O primary, fallback, want;
    };
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"only the fallback", std::nullopt, "fb-key", "fb-key"},
        {"primary wins", "main-key", "fb-key", "main-key"},
        {"an empty primary is a key", "", "fb-key", ""},
        {"spaces are kept", "  k  ", std::nullopt, "  k  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both entries are written or deleted for each case, so nothing stored by the case before
        // can decide this one.
        set_key(app::L2_KEYRING_SERVICE, c.primary);
        set_key(app::L2_KEYRING_FALLBACK_SERVICE, c.fallback);
        const auto got = app::l2_keyring_get();
        // Two layers: the outer result says whether the store could be asked, the inner optional
        // whether a key was found. "neither" must succeed with an empty optional, not fail.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.want);
    }
    set_key(app::L2_KEYRING_SERVICE, std::nullopt);
    set_key(app::L2_KEYRING_FALLBACK_SERVICE, std::nullopt);
}

}  // namespace
