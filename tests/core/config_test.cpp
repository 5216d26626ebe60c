/*
 * Tests how the configuration moves between TOML text, the Config record and the file on disk,
 * along with the hotkeys' JSON form, the default path and the keyring entry names. Most cases read
 * text into a Config or write a Config and read it back; the login is the one part that is read
 * but never written, so it is cleared before such a comparison. The file tests each work in a
 * fresh temporary directory. Environment variables, the file-size limit and a signal handler
 * belong to the whole process, so the tests that change them put them back.
 */
#include "core/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config_toml.hpp"

namespace {

using core::config::BrokerType;
using core::config::Config;
using core::config::HotkeyBinding;
using core::config::read_config;
using core::config::write_config;

// A failed read is recorded with its error, and the caller gets a default Config, so the test goes
// on without touching a missing value.
Config must_read(std::string_view text) {
    auto c = read_config(text);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return c.value_or(Config{});
}

TEST(ConfigRead, OnlyBrokerBaseUrlFillsEveryDefault) {
    const Config c = must_read("[broker]\nbase_url = \"https://demo.example\"\n");
    EXPECT_EQ(c.broker.broker_type, BrokerType::DxTrade);
    EXPECT_EQ(c.broker.base_url, "https://demo.example");
    EXPECT_EQ(c.broker.gateway_address, std::nullopt);
    EXPECT_EQ(c.broker.client_id, std::nullopt);
    EXPECT_EQ(c.broker.username, std::nullopt);
    EXPECT_EQ(c.broker.password, std::nullopt);
    EXPECT_EQ(c.account.id, std::nullopt);
    EXPECT_FALSE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 100u);
    EXPECT_EQ(c.tui.debug_log, std::nullopt);
    // A missing hotkeys key means the built-in bindings, whereas an empty array means none; a
    // later test holds the two apart.
    EXPECT_EQ(c.hotkeys, core::config::default_hotkeys());
    EXPECT_EQ(c.theme, std::nullopt);
}

// The root keys, account and hotkeys among them, stand before the first header, because in TOML a
// key that follows a header belongs to that table.
TEST(ConfigRead, EveryKeySetInEveryForm) {
    // Standard tables, an inline table, an array of inline tables, a record given as an array,
    // integers for floats, unknown keys and tables at every level.
    const Config c = must_read(R"(
theme = "midnight"
unknown_root = [1, "two"]
account = { id = "ACC-7", allow_live = true, extra = { deep = 1 } }
hotkeys = [
  { key = "F1", action = "limit_buy", quantity = 2, price_offset = 0.25, note = "x" },
  ["F2", "close_position"],
  ["F3", "limit_sell", 5.5, -1],
]

[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "10.0.0.2:4001"
client_id = 2147483647
username = "älice"
password = "p w"
colour = "blue"

[tui]
refresh_ms = 0
debug_log = ""

[other]
anything = true
)");
    EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr);
    // Only the presence of base_url is required; an empty string is accepted as it stands.
    EXPECT_EQ(c.broker.base_url, "");
    EXPECT_EQ(c.broker.gateway_address, "10.0.0.2:4001");
    // The largest 32-bit signed value is still accepted; one more is among the invalid cases
    // below.
    EXPECT_EQ(c.broker.client_id, 2147483647);
    EXPECT_EQ(c.broker.username, "älice");
    EXPECT_EQ(c.broker.password, "p w");
    EXPECT_EQ(c.account.id, "ACC-7");
    EXPECT_TRUE(c.account.allow_live);
    // Zero is kept as given and is not taken as a request for the default of 100.
    EXPECT_EQ(c.tui.refresh_ms, 0u);
    EXPECT_EQ(c.tui.debug_log, "");  // present but empty is still set
    // In array form the entries are key, action, quantity and price_offset by position, and a
    // short array leaves the rest unset. Integers are widened, so 2 becomes 2.0 and -1 becomes
    // -1.0.
    const std::vector<HotkeyBinding> want = {
        {"F1", "limit_buy", 2.0, 0.25},
        {"F2", "close_position", std::nullopt, std::nullopt},
        {"F3", "limit_sell", 5.5, -1.0},
    };
    EXPECT_EQ(c.hotkeys, want);
    EXPECT_EQ(c.theme, "midnight");
}

TEST(ConfigRead, RecordsAsArraysTakeTrailingDefaults) {
    const Config c = must_read(R"(
broker = ["ibkr", "https://b.example", "127.0.0.1:7497"]
account = ["U1"]
tui = [250]
[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
)");
    // The three entries fill the type, the base URL and the gateway in that order; client_id is
    // the next position and stays unset.
    EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(c.broker.base_url, "https://b.example");
    EXPECT_EQ(c.broker.gateway_address, "127.0.0.1:7497");
    EXPECT_EQ(c.broker.client_id, std::nullopt);
    EXPECT_EQ(c.account.id, "U1");
    EXPECT_FALSE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 250u);
    ASSERT_EQ(c.hotkeys.size(), 1u);
    EXPECT_EQ(c.hotkeys[0], (HotkeyBinding{"Alt+1", "limit_sell", std::nullopt, std::nullopt}));
}

TEST(ConfigRead, EmptyHotkeyArrayIsNotMissing) {
    EXPECT_TRUE(must_read("hotkeys = []\n[broker]\nbase_url = \"u\"\n").hotkeys.empty());
    EXPECT_EQ(must_read("[broker]\nbase_url = \"u\"\n").hotkeys.size(), 6u);
}

struct BadCase {
    const char* name;
    const char* text;
    const char* path;   // the key path the error must name
    const char* cause;  // a part of the cause
};

// A wrong value is reported under its own path, such as broker.client_id, but a missing field
// under the table that lacks it: the second hotkey without an action gives hotkeys[1], counted
// from zero, and a missing broker gives an empty path. Errors from the TOML parser itself have an
// empty path too.
TEST(ConfigRead, InvalidFilesFailAsAWholeNamingTheKey) {
    const std::vector<BadCase> cases = {
        {"empty file", "", "", "missing field \"broker\""},
        {"no broker", "[account]\nid = \"x\"\n", "", "missing field \"broker\""},
        {"no base_url", "[broker]\nbroker_type = \"dxtrade\"\n", "broker", "missing field \"base_url\""},
        {"broker array without base_url", "broker = [\"ibkr\"]\n", "broker", "missing field \"base_url\""},
        {"broker array too long", "broker = [\"ibkr\", \"u\", \"g\", 1, \"a\", \"b\", \"c\"]\n", "broker",
         "invalid length 7"},
        {"broker not a table", "broker = \"https://x\"\n", "broker", "expected a table"},
        {"capital IBKR", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n", "broker.broker_type",
         "unknown variant \"IBKR\""},
        {"client_id too big", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n", "broker.client_id",
         "2147483648"},
        {"client_id too small", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n", "broker.client_id",
         "-2147483649"},
        {"client_id as float", "[broker]\nbase_url = \"u\"\nclient_id = 1.0\n", "broker.client_id",
         "invalid type: float"},
        {"base_url as integer", "[broker]\nbase_url = 5\n", "broker.base_url", "invalid type: integer"},
        {"allow_live as string", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"true\"\n",
         "account.allow_live", "expected a boolean"},
        {"negative refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n", "tui.refresh_ms",
         "-1"},
        {"debug_log as bool", "[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = true\n", "tui.debug_log",
         "expected a string"},
        {"hotkey without action", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\n"
                                  "[[hotkeys]]\nkey = \"F9\"\n",
         "hotkeys[1]", "missing field \"action\""},
        {"hotkey quantity as string", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\n"
                                      "quantity = \"1\"\n",
         "hotkeys[0].quantity", "expected a number"},
        {"hotkeys as table", "[broker]\nbase_url = \"u\"\n[hotkeys]\nkey = \"a\"\n", "hotkeys",
         "expected an array"},
        {"theme as integer", "theme = 3\n[broker]\nbase_url = \"u\"\n", "theme", "expected a string"},
        {"syntax error", "[broker\nbase_url = \"u\"\n", "", ""},
        {"duplicate key", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "", ""},
        {"not UTF-8", "[broker]\nbase_url = \"\xff\"\n", "", ""},
    };
    for (const auto& c : cases) {
        auto r = read_config(c.text);
        // Has to be fatal, because the lines below take the error out of the result, and a
        // successful result has none.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().path, c.path) << c.name;
        EXPECT_NE(r.error().cause.find(c.cause), std::string::npos) << c.name << ": " << r.error().to_string();
        // An empty expected cause is found in any text, so for the parser's own errors this is the
        // check that some explanation is given.
        EXPECT_FALSE(r.error().cause.empty()) << c.name;
    }
}

TEST(ConfigRead, ErrorsCarryThePosition) {
    auto r = read_config("[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n");
    ASSERT_FALSE(r);
    // The position is that of the value, not of the key: "client_id = " takes twelve characters,
    // so the number starts at column 13 of the third line.
    EXPECT_EQ(r.error().line, 3u);
    EXPECT_EQ(r.error().to_string(),
              "TOML error at line 3, column 13: broker.client_id: invalid value: 2147483648, expected a 32-bit "
              "signed integer");
    auto syntax = read_config("[broker]\nbase_url = \"u\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().line, 2u);
}

// In a raw literal the backslashes are the file's own, so "A\\1" here is the TOML spelling of the
// value A\1. The theme comes first because a root key cannot follow a table header.
constexpr std::string_view kFullText = R"(theme = "dark \"blue\""

[broker]
broker_type = "ibkr"
base_url = "https://x.example/"
gateway_address = "127.0.0.1:4002"
client_id = -7

[account]
id = "A\\1"
allow_live = true

[tui]
refresh_ms = 5
debug_log = "/tmp/d.log"

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)";

TEST(ConfigWrite, ExactTextInFieldOrderWithoutLogin) {
    Config c;
    // Filled by position: type, base URL, gateway, client id, username, password. The last two
    // must not appear in the output.
    c.broker = {BrokerType::Ibkr, "https://x.example/", "127.0.0.1:4002", -7, "bob", "hunter2"};
    c.account = {"A\\1", true};
    c.tui = {5, "/tmp/d.log"};
    // The integer 2 is stored as a double and written as 2.0. TOML has no null, so an unset
    // quantity or offset is left out of its table.
    c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
                 {"Alt+1", "limit_sell", 2, 0.05},
                 {"Shift+X", "close_position", std::nullopt, std::nullopt}};
    c.theme = "dark \"blue\"";
    const std::string text = write_config(c);
    EXPECT_EQ(text, kFullText);
    // These two checks hold on their own, even if the expected text above is edited later.
    EXPECT_EQ(text.find("bob"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    // Read back: everything but the login survives.
    Config back = must_read(text);
    // The reader leaves the login unset when the file has none, so it is cleared here to make the
    // whole records comparable.
    c.broker.username.reset();
    c.broker.password.reset();
    EXPECT_EQ(back, c);
}

TEST(ConfigWrite, DefaultsAreWrittenAndReadBack) {
    Config c;
    c.broker.base_url = "https://d.example";
    // The default bindings are written out in full, so a saved file keeps them even if the
    // built-in list changes. The unset account id and debug_log leave no line at all.
    EXPECT_EQ(write_config(c), R"([broker]
broker_type = "dxtrade"
base_url = "https://d.example"

[account]
allow_live = false

[tui]
refresh_ms = 100

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)");
    EXPECT_EQ(must_read(write_config(c)), c);
}

TEST(ConfigWrite, EmptyHotkeysAndThemeGoBeforeTheFirstTable) {
    Config c;
    c.broker.base_url = "u";
    // An empty list has no [[hotkeys]] table to show for itself, and leaving the key out would
    // bring back the six defaults on the next read. It is therefore written as a root key, which
    // must precede [broker] or it would become part of a table.
    c.hotkeys.clear();
    c.theme = "light";
    EXPECT_EQ(write_config(c), R"(hotkeys = []
theme = "light"

[broker]
broker_type = "dxtrade"
base_url = "u"

[account]
allow_live = false

[tui]
refresh_ms = 100
)");
}

TEST(ConfigWrite, RoundTripsAwkwardValues) {
    Config c;
    // Quotes, backslashes, the newline and the control characters 0x01 and 0x7f cannot stand raw
    // in a basic TOML string, so they must be escaped. The space after \x7f ends the C++ hex
    // escape; a hex digit there would be taken into it.
    c.broker.base_url = ("tab\tquote\"back\\slash\nnewline\x01\x7f ünï 🔑");
    // An empty theme is set, not absent, so it has to come back as an empty string.
    c.theme = "";
    c.hotkeys = {};  // an empty list must not come back as the defaults
    c.tui.debug_log = "C:\\logs\\x.log";
    Config back = must_read(write_config(c));
    EXPECT_EQ(back, c);

    // The sum 0.1 + 0.2 is not the double nearest to 0.3 and needs 17 significant digits to come
    // back exactly; 1e300 tests a large exponent.
    c.hotkeys = {{"k", "a", 1e300, -0.0}, {"k2", "a2", 0.1 + 0.2, 123456789.0}};
    back = must_read(write_config(c));
    EXPECT_EQ(back, c);
    // Negative zero compares equal to zero, so the comparison above would not notice a lost sign.
    EXPECT_TRUE(std::signbit(*back.hotkeys[0].price_offset));
}

TEST(ConfigWrite, LoginReadFromAnOlderFileIsDropped) {
    const Config c = must_read("[broker]\nbase_url = \"u\"\nusername = \"carol\"\npassword = \"s3cr3t pass\"\n");
    // Shows that the reader does take the login in, so its absence from the text below is the
    // writer's doing.
    ASSERT_EQ(c.broker.username, "carol");
    const std::string text = write_config(c);
    EXPECT_EQ(text.find("username"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(must_read(text).hotkeys, core::config::default_hotkeys());
}

TEST(ConfigToml, EmbeddedRecordsReadFromNodes) {
    // The application's own file hands its tables over as nodes.
    toml::table t = toml::parse(R"(
[broker]
base_url = "u"
[account]
id = "X"
hotkeys = [["F1", "limit_buy", 3]]
)");
    // get() returns a pointer to a node that the table owns, so the table has to outlive these
    // reads. The second argument is the path that errors start from, which lets a record nested in
    // another file be named correctly.
    auto b = core::config::read_broker(*t.get("broker"), "broker");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->base_url, "u");
    auto a = core::config::read_account(*t.get("account"), "account");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "X");
    // A root-level key in front of [broker] would have been parsed as part of it.
    auto h = core::config::read_hotkeys(*t["account"]["hotkeys"].node(), "account.hotkeys");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->at(0), (HotkeyBinding{"F1", "limit_buy", 3.0, std::nullopt}));
    // A table where an array is expected is refused, and the error carries the path passed in.
    auto bad = core::config::read_hotkeys(*t.get("broker"), "broker");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().path, "broker");
}

TEST(DefaultHotkeys, TheSixBindingsInOrder) {
    const std::vector<HotkeyBinding> want = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},   {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},            {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(core::config::default_hotkeys(), want);
}

TEST(HotkeyJson, FourKeysInOrderAndLenientNumbers) {
    // The ordered JSON type keeps the order in which the keys are written; the plain one would
    // sort them and put action first. Unlike in TOML, an unset number appears as null here.
    nlohmann::ordered_json j = HotkeyBinding{"Alt+1", "limit_sell", 1.0, std::nullopt};
    EXPECT_EQ(j.dump(), R"({"key":"Alt+1","action":"limit_sell","quantity":1.0,"price_offset":null})");

    using core::json_read::from_text;
    // Reading accepts the keys in any order, ignores the unknown "x", treats a missing quantity
    // like a null one and widens the integer 3 to 3.0.
    auto list = from_text<std::vector<HotkeyBinding>>(
        R"([{"action":"close_half","key":"Shift+C","price_offset":null,"x":1},
            {"key":"k","action":"a","quantity":3,"price_offset":0.5}])");
    ASSERT_TRUE(list) << list.error();
    const std::vector<HotkeyBinding> want = {{"Shift+C", "close_half", std::nullopt, std::nullopt},
                                             {"k", "a", 3.0, 0.5}};
    EXPECT_EQ(*list, want);

    // One bad element rejects the whole list.
    for (const char* bad : {R"([{"key":"k","action":"a"},{"key":"k"}])",
                            R"([{"key":"k","action":"a","quantity":"2"}])", R"([{"key":1,"action":"a"}])"}) {
        // The three inputs fail in turn on a missing action, a quantity given as text and a key
        // given as a number. In the first, the valid element before the bad one does not save the
        // list.
        auto r = from_text<std::vector<HotkeyBinding>>(bad);
        EXPECT_FALSE(r) << bad;
    }
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The old value is copied into a string
    // because the pointer from getenv may stop being valid once the environment changes. The name
    // is kept as a pointer and must outlive the object, as a literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is removed again rather than left empty, since the code
    // under test treats the two differently.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly after someone else had set it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DefaultConfigPath, FromHomeOnly) {
    // This variable is set on purpose to show that it has no influence: each path below follows
    // from HOME alone.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere");
    {
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(core::config::default_config_path().value(), "/home/u/.config/kestrix/config.toml");
    }
    {
        // An empty HOME counts as set and yields a relative path; an unset one is an error.
        ScopedEnv home("HOME", "");
        EXPECT_EQ(core::config::default_config_path().value(), ".config/kestrix/config.toml");
    }
    // The cast gives both list elements the same type, without which the list's type could not be
    // deduced. The second value is not valid UTF-8 and is refused like an unset HOME.
    for (const char* bad : {static_cast<const char*>(nullptr), "/home/\xff"}) {
        ScopedEnv home("HOME", bad);
        auto p = core::config::default_config_path();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().to_string(), "config error: Cannot determine home directory");
    }
}

// Gives each test its own directory, removed with all its contents afterwards, and small helpers
// that look at files without going through the code under test.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kx-config-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void spit(const std::filesystem::path& p, std::string_view text) {
        // The temporary stream is destroyed at the end of the statement, so the text is flushed
        // and the file closed before the next step of the test.
        std::ofstream(p, std::ios::binary) << text;
    }
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // The mask removes the file-type bits and keeps the permissions together with the set-id
        // and sticky bits.
        return st.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
        // The directory iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path dir_;
};

TEST_F(ConfigFile, RewriteDropsLoginKeepsModeAndLeavesNoTemporaryFile) {
    const auto path = dir_ / "config.toml";
    spit(path, "[broker]\nbase_url = \"u\"\nusername = \"dave\"\npassword = \"pa55\"\n[account]\nid = \"Z\"\n");
    // The mode 0640 differs from the 0600 a new file gets, so finding it again after the write
    // shows that it was carried over. chmod sets it exactly, whatever the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    auto c = core::config::read_config_file(path);
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_EQ(c->broker.password, "pa55");
    ASSERT_TRUE(core::config::write_config_file(path, *c));

    const std::string text = slurp(path);
    EXPECT_EQ(text, write_config(*c));
    EXPECT_EQ(text.find("pa55"), std::string::npos);
    EXPECT_EQ(text.find("dave"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0640u);
    // Any helper file left by the write would show up as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(core::config::read_config_file(path)->account.id, "Z");
}

TEST_F(ConfigFile, NewFileIsOwnerOnlyInACreatedDirectory) {
    // Neither "a" nor "b" exists yet, so the write has to create both levels.
    const auto path = dir_ / "a" / "b" / "config.toml";
    Config c;
    c.broker.base_url = "https://n.example";
    ASSERT_TRUE(core::config::write_config_file(path, c));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(core::config::read_config_file(path).value(), c);
}

TEST_F(ConfigFile, SymlinkStaysALinkToTheRewrittenFile) {
    const auto real = dir_ / "real.toml";
    const auto link = dir_ / "config.toml";
    spit(real, "[broker]\nbase_url = \"old\"\n");
    std::filesystem::create_symlink(real, link);
    Config c;
    c.broker.base_url = "new";
    ASSERT_TRUE(core::config::write_config_file(link, c));
    // Renaming a new file onto the link itself would turn it into a regular file and leave the
    // real one unchanged; this check and the next cover both halves.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(core::config::read_config_file(real)->broker.base_url, "new");
}

TEST_F(ConfigFile, FailedWriteKeepsTheOldFile) {
    const auto path = dir_ / "config.toml";
    spit(path, "[broker]\nbase_url = \"keep\"\n");
    Config c;
    c.broker.base_url = "lost";
    // A file-size limit makes the write fail part-way, also for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call fails with an error that the code under test can report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Sixteen bytes is less than the text to be written. Only the soft limit is lowered, so it can
    // be raised again without special rights.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = core::config::write_config_file(path, c);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are back in place before the first check of the result, because a failing
    // ASSERT leaves the function at once and would otherwise leave both changed for the tests that
    // follow.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::Error::Kind::Config);
    EXPECT_EQ(slurp(path), "[broker]\nbase_url = \"keep\"\n");
    // The failed attempt also has to clear away whatever it had begun to write.
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFile, MissingAndMalformedFilesAreConfigErrors) {
    auto missing = core::config::read_config_file(dir_ / "none.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), core::Error::Kind::Config);

    const auto path = dir_ / "bad.toml";
    spit(path, "[broker]\nbase_url = 1\n");
    auto bad = core::config::read_config_file(path);
    ASSERT_FALSE(bad);
    // The file error includes the key path from the reader, so a user can find the faulty entry.
    EXPECT_NE(bad.error().to_string().find("broker.base_url"), std::string::npos) << bad.error().to_string();
    // A file that cannot be read is left exactly as it was.
    EXPECT_EQ(slurp(path), "[broker]\nbase_url = 1\n");
}

TEST(KeyringEntry, AttributesMustBeText) {
    auto ok = core::config::get_entry("username");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->service(), "kestrix");
    EXPECT_EQ(ok->target(), "default");
    // The label is built from the user name, the service and the target, followed by a fixed
    // suffix.
    EXPECT_EQ(ok->label(), "username@kestrix:default (kestrix2-keyring v1.0)");

    // The byte 0xc3 opens a two-byte UTF-8 sequence that never ends. The second text is given its
    // length explicitly, as it would otherwise stop at the NUL and become a valid "a".
    for (std::string bad : {std::string("\xc3"), std::string("a\0b", 3)}) {
        auto e = core::config::get_entry(bad);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind, core::keyring::KeyringError::Kind::Invalid);
        // The message names the attribute and not the rejected text.
        EXPECT_EQ(e.error().to_string(), "Attribute username is invalid: must be UTF-8 text without NUL");
    }
}

}  // namespace
