// The settings commands that keep secrets in the desktop keyring, through the windowless back end,
// against the real Secret Service of the test session. No stored secret ever reaches a reply, an
// event or a log line.
#include "harness_client.hpp"
#include "support/keyring_items.hpp"
#include "support/paused_keyring.hpp"
#include "support/secret_store.hpp"

#include "core/debug.hpp"
#include "core/keyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using kx_test::err;
using kx_test::event;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::slurp;
using kx_test::spit;
using kx_test::TempDir;

// Eight bullets (U+2022) as UTF-8. The getters answer this text in place of a secret that is
// stored or could not be read, and a save that sends it back with no action named leaves the entry
// as it is. The comparison is on exact text, so the literal has to equal what the program sends.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

using kxtest::store;
using kxtest::stored;

// The outcome of the deletion is dropped, so forgetting an entry that does not exist is fine. A
// failed ASSERT_TRUE returns from this function alone; the calling test goes on.
void forget(const std::string& service, const std::string& user) {
    auto e = core::keyring::Entry::create(service, user);
    ASSERT_TRUE(e.has_value());
    (void)e->delete_credential();
}

// The keyring entries live in the session's Secret Service, not in the temporary directory, so one
// test's secrets would be visible to the next. The fixture therefore clears them both before and
// after each test.
class KeyringSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but GoogleTest still calls TearDown,
        // which is why the variable is checked there again.
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        clear();
    }
    void TearDown() override {
        if (std::getenv("KX_TEST_KEYRING")) clear();
    }
    // Covers the login, the market-data key and the companion entry. A leftover in the last would
    // make get_l2_settings answer a mask where a test expects an empty key.
    static void clear() {
        forget("kestrix", "username");
        forget("kestrix", "password");
        forget("kestrix2-l2", "api-key");
        forget("talvern-depthscope-gui", "api-key");
    }
    // No line the program wrote, and nothing on its standard error, holds the secret.
    static void expect_never_shown(Harness& h, const std::string& secret) {
        // lines() holds what the harness has read so far, so the tests call this after finish(),
        // which drains the output up to the end of the program.
        for (const auto& line : h.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(h.stderr_text().find(secret), std::string::npos);
    }

    // As a fixture member it outlives the Harness inside the test body, so the child process has
    // ended before its home and configuration directory are destroyed.
    TempDir dir_;
};

// A complete save_config argument that the tests alter field by field. The empty debug_log_file
// means that the current log file stays in use.
OJson config_payload() {
    return OJson{{"broker_type", "ibkr"},    {"base_url", "https://b.test"}, {"username", "trader"},
                 {"password", "s3cret-pw"},  {"gateway_address", "127.0.0.1:4002"}, {"client_id", 7},
                 {"account_id", "ACC-1"},    {"allow_live", true},            {"theme", "dark"},
                 {"auto_connect_broker", true}, {"auto_reconnect", true},     {"debug_log_file", ""}};
}

// The save command takes camelCase names while get_l2_settings answers in snake_case, so a reply
// cannot be sent back unchanged; tests copy single values from it into these arguments. Depth is
// not among them and so keeps its value across a save.
OJson l2_args(const std::string& key) {
    return OJson{{"remote", "wss://md.test/ws"},  {"apiKey", key},          {"protocol", "quic-tunnel"},
                 {"quicUrl", "quic://md.test:1"}, {"tunnelQuicUrl", "quic://t.test:2"}, {"tunnelIbkrHost", "10.0.0.9"},
                 {"brokerTunnel", true},          {"luldEnabled", true},    {"marketDataSource", "broker"}};
}

TEST_F(KeyringSettings, SaveConfigStoresTheLoginInTheKeyringAndMasksThePassword) {
    Harness h(dir_.path(), {{"KESTRIX_DEBUG", "1"}});
    EXPECT_EQ(h.call("get_config")["ok"]["password"], "");
    EXPECT_EQ(h.call("get_config")["ok"]["username"], "");

    EXPECT_EQ(h.call("save_config", {{"config", config_payload()}}), ok(kNull));
    // call() collects the events read ahead of its reply, so this also requires the event to be
    // written before the reply, and exactly once. Taking the events empties the list for the next
    // check.
    EXPECT_EQ(h.take_events(), std::vector<OJson>{event("hotkeys-updated")});
    EXPECT_EQ(stored("kestrix", "username"), "trader");
    EXPECT_EQ(stored("kestrix", "password"), "s3cret-pw");
    // file_mode() gives 0 when the file cannot be examined, so a missing file fails here too.
    EXPECT_EQ(kx_test::file_mode(h.config_file()), 0600u);
    const std::string text = slurp(h.config_file());
    for (const char* line : {"broker_type = \"ibkr\"", "base_url = \"https://b.test\"",
                             "gateway_address = \"127.0.0.1:4002\"", "client_id = 7", "id = \"ACC-1\"",
                             "allow_live = true", "theme = \"dark\"", "auto_reconnect = true"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The login must be in the keyring and nowhere in the file. No other value of the payload
    // contains either text, so a hit could come from nothing but the login.
    EXPECT_EQ(text.find("trader"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

    // What is read back is what was sent, except for the masked password, the default log path in
    // place of "", and three added fields that tell how the keyring reads went. An ordered_json
    // object compares in key order, so the added fields must be appended in the order the program
    // writes them.
    OJson expected = config_payload();
    expected["password"] = kMask;
    expected["debug_log_file"] = "./kestrix2-debug.log";
    expected["username_state"] = "stored";
    expected["password_state"] = "stored";
    expected["keyring_error"] = nullptr;
    EXPECT_EQ(h.call("get_config"), ok(expected));

    // The mask sent back keeps the stored password; the user name still changes.
    OJson again = config_payload();
    again["password"] = kMask;
    again["username"] = "other";
    EXPECT_EQ(h.call("save_config", {{"config", again}}), ok(kNull));
    EXPECT_EQ(stored("kestrix", "username"), "other");
    EXPECT_EQ(stored("kestrix", "password"), "s3cret-pw");
    // Other text replaces it.
    again["password"] = "n3w-pw";
    EXPECT_EQ(h.call("save_config", {{"config", again}}), ok(kNull));
    EXPECT_EQ(stored("kestrix", "password"), "n3w-pw");
    // Ends the program first, so that lines written during shutdown are searched for the secrets
    // as well.
    EXPECT_EQ(h.finish(), 0);
    expect_never_shown(h, "s3cret-pw");
    expect_never_shown(h, "n3w-pw");
}

// With both fields empty the stored login is left alone. Once a user name is given, an empty
// password counts as a value and replaces the stored one.
TEST_F(KeyringSettings, EmptyLoginFieldsLeaveOrClearTheStoredLogin) {
    store("kestrix", "username", "keep-user");
    store("kestrix", "password", "keep-pw");
    Harness h(dir_.path());
    OJson p = config_payload();
    p["username"] = "";
    p["password"] = "";
    EXPECT_EQ(h.call("save_config", {{"config", p}}), ok(kNull));
    EXPECT_EQ(stored("kestrix", "username"), "keep-user");
    EXPECT_EQ(stored("kestrix", "password"), "keep-pw");

    p["username"] = "keep-user";
    EXPECT_EQ(h.call("save_config", {{"config", p}}), ok(kNull));
    // The entry still exists and holds an empty text; a deleted entry would read as std::nullopt.
    EXPECT_EQ(stored("kestrix", "password"), "");
    EXPECT_EQ(h.call("get_config")["ok"]["password"], "");
}

TEST_F(KeyringSettings, SaveConfigRebuildsOnlyItsOwnKeys) {
    const fs::path old_log = dir_.path() / "old.log";
    const fs::path new_log = dir_.path() / "logs" / "new.log";
    // Mixes keys that save_config writes with keys it has no argument for, such as depth,
    // default_tif and the hotkey row. The top-level theme and the one under [ui] have different
    // values so that the checks can tell them apart.
    spit(dir_.path() / "cfg" / "kestrix2" / "config.toml",
         "theme = \"t0\"\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x.test\"\ngateway_address = \"gw:1\"\n"
         "[account]\nid = \"A0\"\n[l2]\ndepth = 17\nprotocol = \"ws\"\n[ui]\ntheme = \"ui0\"\nsplash_timeout_secs = 3\n"
         "[orders]\ndefault_tif = \"IOC\"\n[debug]\nlog_file = \"" + old_log.string() + "\"\ndx_keepalive_secs = 11\n"
         "[[hotkeys]]\nkey = \"F5\"\naction = \"close_half\"\n");
    Harness h(dir_.path());
    const std::string before = slurp(h.config_file());
    // Taken before the save, to show afterwards that the hotkeys-updated event comes with an
    // unchanged list.
    const OJson original_hotkeys = h.call("get_hotkeys");

    OJson p{{"base_url", "https://y.test"}, {"username", ""}, {"password", ""}, {"account_id", ""},
            {"allow_live", false},          {"broker_type", "IBKR"}, {"gateway_address", ""},
            {"debug_log_file", ""}};
    EXPECT_EQ(h.call("save_config", {{"config", p}}), ok(kNull));
    EXPECT_EQ(h.take_events(), std::vector<OJson>{event("hotkeys-updated")});
    const std::string after = slurp(h.config_file());
    EXPECT_NE(after.find("broker_type = \"dxtrade\""), std::string::npos) << after;  // only exact "ibkr" selects IB
    // Keys of the command's own disappear when their argument is empty (gateway_address,
    // account_id) or absent (theme). The theme under [ui] belongs to other settings and stays.
    for (const char* gone : {"gateway_address", "id = \"A0\"", "theme = \"t0\""}) {
        EXPECT_EQ(after.find(gone), std::string::npos) << gone << "\n" << after;
    }
    for (const char* kept : {"depth = 17", "protocol = \"ws\"", "theme = \"ui0\"", "splash_timeout_secs = 3",
                             "default_tif = \"IOC\"", "dx_keepalive_secs = 11", "key = \"F5\""}) {
        EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
    }
    EXPECT_NE(after.find(old_log.string()), std::string::npos);  // "" keeps the current log file
    EXPECT_EQ(h.call("get_hotkeys"), original_hotkeys);
    // toggle_debug serves to read the log path in use, but it also flips the switch: debug is on
    // from here. The save below must keep it on, so that the next toggle answers enabled = false.
    EXPECT_EQ(h.call("toggle_debug")["ok"]["log_file"], old_log.string());

    // A new log file takes over at once, with the debug switch as it was.
    p["debug_log_file"] = new_log.string();
    EXPECT_EQ(h.call("save_config", {{"config", p}}), ok(kNull));
    EXPECT_EQ(h.call("toggle_debug")["ok"], OJson({{"enabled", false}, {"log_file", new_log.string()}}));
    // The test never creates the "logs" directory, so finding the line there shows that the
    // program made it and moved its log to the new path.
    EXPECT_NE(slurp(new_log).find("[debug] Debug logging DISABLED by user"), std::string::npos);
    (void)before;
}

TEST_F(KeyringSettings, L2SettingsKeepTheApiKeyInTheKeyringAndShowOnlyAMask) {
    Harness h(dir_.path(), {{"KESTRIX_DEBUG", "1"}});
    const OJson initial = h.call("get_l2_settings");
    ASSERT_TRUE(initial.contains("ok"));
    EXPECT_EQ(initial["ok"]["api_key"], "");
    EXPECT_EQ(initial["ok"]["depth"], 10);

    EXPECT_EQ(h.call("save_l2_settings", l2_args("  key with spaces  ")), ok(kNull));
    // The key is stored exactly as given; the spaces around it are not trimmed.
    EXPECT_EQ(stored("kestrix2-l2", "api-key"), "  key with spaces  ");
    // Depth is still the initial 10 because the save carries no depth. Key order counts in this
    // comparison too.
    EXPECT_EQ(h.call("get_l2_settings"),
              ok({{"remote", "wss://md.test/ws"}, {"api_key", kMask}, {"protocol", "quic-tunnel"},
                  {"quic_url", "quic://md.test:1"}, {"tunnel_quic_url", "quic://t.test:2"},
                  {"tunnel_ibkr_host", "10.0.0.9"}, {"broker_tunnel", true}, {"luld_enabled", true},
                  {"depth", 10}, {"market_data_source", "broker"}, {"api_key_state", "stored"},
                  {"api_key_error", nullptr}}));
    EXPECT_EQ(kx_test::file_mode(h.config_file()), 0600u);
    const std::string text = slurp(h.config_file());
    EXPECT_NE(text.find("tunnel_ibkr_host = \"10.0.0.9\""), std::string::npos) << text;
    EXPECT_EQ(text.find("key with spaces"), std::string::npos);

    // The mask keeps the key; no event and no reconnect without a running subscription.
    EXPECT_EQ(h.call("save_l2_settings", l2_args(kMask)), ok(kNull));
    EXPECT_EQ(stored("kestrix2-l2", "api-key"), "  key with spaces  ");
    EXPECT_TRUE(h.take_events().empty());

    // "" deletes the entry; the companion entry then answers, and deleting again is no error.
    store("talvern-depthscope-gui", "api-key", "fallback-key");
    EXPECT_EQ(h.call("save_l2_settings", l2_args("")), ok(kNull));
    EXPECT_EQ(stored("kestrix2-l2", "api-key"), std::nullopt);
    // The mask here stands for the companion entry's key, as the program's own entry was just
    // deleted. The save must not have touched the companion, which the next check confirms.
    EXPECT_EQ(h.call("get_l2_settings")["ok"]["api_key"], kMask);
    EXPECT_EQ(stored("talvern-depthscope-gui", "api-key"), "fallback-key");
    forget("talvern-depthscope-gui", "api-key");
    EXPECT_EQ(h.call("save_l2_settings", l2_args("")), ok(kNull));
    EXPECT_EQ(h.call("get_l2_settings")["ok"]["api_key"], "");
    EXPECT_EQ(h.finish(), 0);
    expect_never_shown(h, "key with spaces");
    expect_never_shown(h, "fallback-key");
}

// Arguments are checked before anything is written, so a rejected save leaves both the old key and
// the file system as they were.
TEST_F(KeyringSettings, L2SettingsRejectedForAMissingKeyTouchNothing) {
    store("kestrix2-l2", "api-key", "old-key");
    Harness h(dir_.path());
    OJson args = l2_args("new-key");
    args.erase("marketDataSource");
    EXPECT_EQ(h.call("save_l2_settings", args),
              err("invalid args `marketDataSource` for command `save_l2_settings`: command save_l2_settings missing "
                  "required key marketDataSource"));
    EXPECT_EQ(stored("kestrix2-l2", "api-key"), "old-key");
    // The file does not exist before the first successful save, so its absence also shows that
    // start-up writes none.
    EXPECT_FALSE(fs::exists(h.config_file()));
}

// A keyring that does not answer a read is not a keyring without the secret: the getters say so,
// and the form sent back as it was shown deletes and overwrites nothing.
TEST_F(KeyringSettings, AnUnansweredReadShowsUnknownAndTheFormSentBackKeepsEverySecret) {
    store("kestrix2-l2", "api-key", "kept-key");
    store("kestrix", "username", "kept-user");
    store("kestrix", "password", "kept-pw");
    // Shortens the program's wait for the keyring to 300 ms, so that the reads below give up
    // quickly.
    Harness h(dir_.path(), {{"KX_HARNESS_KEYRING_LIMIT_MS", "300"}});
    OJson settings, config;
    {
        // The keyring is silent inside this block alone. The saves and the stored() checks that
        // follow need it to answer again.
        kx_test::PausedKeyring paused;
        settings = h.call("get_l2_settings");
        config = h.call("get_config");
    }
    ASSERT_TRUE(settings.contains("ok")) << settings;
    ASSERT_TRUE(config.contains("ok")) << config;
    // A reference into `settings`, as `login` is into `config`; both replies must stay unchanged
    // while these are in use.
    const OJson& l2 = settings["ok"];
    EXPECT_EQ(l2["api_key"], kMask);
    EXPECT_EQ(l2["api_key_state"], "unknown");
    EXPECT_EQ(l2["api_key_error"], "keyring did not answer");
    const OJson& login = config["ok"];
    // A user name that was read is shown in plain text; the mask marks one that could not be read,
    // so that sending it back is not taken for a new name.
    EXPECT_EQ(login["username"], kMask);
    EXPECT_EQ(login["username_state"], "unknown");
    EXPECT_EQ(login["password"], kMask);
    EXPECT_EQ(login["password_state"], "unknown");
    EXPECT_EQ(login["keyring_error"], "keyring did not answer");

    // Sent back as shown, with one setting changed and no action named.
    OJson back = l2_args(l2["api_key"].get<std::string>());
    back["luldEnabled"] = false;
    EXPECT_EQ(h.call("save_l2_settings", back), ok(kNull));
    OJson cfg = config_payload();
    cfg["username"] = login["username"];
    cfg["password"] = login["password"];
    EXPECT_EQ(h.call("save_config", {{"config", cfg}}), ok(kNull));
    EXPECT_EQ(stored("kestrix2-l2", "api-key"), "kept-key");
    EXPECT_EQ(stored("kestrix", "username"), "kept-user");
    EXPECT_EQ(stored("kestrix", "password"), "kept-pw");
    // The changed setting did reach the file, so the secrets survived a save that was carried out,
    // not one that was refused.
    EXPECT_NE(slurp(h.config_file()).find("luld_enabled = false"), std::string::npos);
    EXPECT_EQ(h.finish(), 0);
    expect_never_shown(h, "kept-key");
    expect_never_shown(h, "kept-pw");
}

// Keep, replace and delete named on the wire, whatever the text beside them says.
TEST_F(KeyringSettings, NamedActionsKeepReplaceOrDeleteEachSecret) {
    using O = std::optional<std::string>;
    // `want` tells an entry that is gone (std::nullopt) from one that holds an empty text (""). A
    // refused case must answer an error and leave "old" in place.
    struct Case {
        const char* action;
        const char* text;
        O want;            // what is stored afterwards
        bool refused = false;
    };
    // A named action outranks its text: "keep" with "ignored" leaves "old", and "replace" with ""
    // stores an empty text where no action would have deleted the API key. Replacing with the mask
    // is refused, so bullets never become the secret, and so is "Keep", since action names are
    // case-sensitive.
    const std::vector<Case> cases = {
        {"keep", "", "old"},
        {"keep", "ignored", "old"},
        {"replace", "new", "new"},
        {"replace", "", ""},
        {"delete", "ignored", std::nullopt},
        {"replace", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", "old", true},
        {"Keep", "", "old", true},
    };
    Harness h(dir_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " '" + c.text + "'");
        // Every case starts from the same three entries, because the one before may have replaced
        // or deleted them.
        store("kestrix2-l2", "api-key", "old");
        store("kestrix", "username", "old");
        store("kestrix", "password", "old");
        OJson args = l2_args(c.text);
        args["apiKeyAction"] = c.action;
        const OJson l2 = h.call("save_l2_settings", args);
        EXPECT_EQ(l2.contains("err"), c.refused) << l2;
        EXPECT_EQ(stored("kestrix2-l2", "api-key"), c.want);

        OJson cfg = config_payload();
        cfg["username"] = c.text;
        cfg["password"] = c.text;
        cfg["username_action"] = c.action;
        cfg["password_action"] = c.action;
        const OJson saved = h.call("save_config", {{"config", cfg}});
        EXPECT_EQ(saved.contains("err"), c.refused) << saved;
        EXPECT_EQ(stored("kestrix", "username"), c.want);
        EXPECT_EQ(stored("kestrix", "password"), c.want);
    }
    // An absent action keeps that entry while the other one changes.
    OJson cfg = config_payload();
    // No username_action is set, so the empty name changes nothing. The "old" expected below is
    // what the last case, a refused one, left behind.
    cfg["username"] = "";
    cfg["password"] = "only-the-password";
    cfg["password_action"] = "replace";
    EXPECT_EQ(h.call("save_config", {{"config", cfg}}), ok(kNull));
    EXPECT_EQ(stored("kestrix", "username"), "old");
    EXPECT_EQ(stored("kestrix", "password"), "only-the-password");
    const OJson read = h.call("get_config")["ok"];
    EXPECT_EQ(read["username"], "old");
    EXPECT_EQ(read["password_state"], "stored");
    EXPECT_EQ(h.finish(), 0);
    expect_never_shown(h, "only-the-password");
}

// save_config calls sent one after the other without waiting reach the keyring and the file in
// the order they were sent: the last one's login and settings are what stays.
TEST_F(KeyringSettings, SavesSentBackToBackTakeEffectInTheOrderSent) {
    Harness h(dir_.path());
    // Starts far above the ids that call() counts up from 1, so a reply cannot be matched to the
    // wrong request.
    int id = 10000;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> ids;
        for (int i = 0; i < 5; ++i) {
            OJson p = config_payload();
            const std::string tag = std::to_string(round) + "-" + std::to_string(i);
            p["username"] = "user-" + tag;
            p["password"] = "pw-" + tag;
            p["base_url"] = "https://b" + tag + ".test";
            ids.push_back(++id);
            // send_raw() does not wait, so all five saves are written before the first reply is
            // read.
            h.send_raw(OJson{{"id", id}, {"cmd", "save_config"}, {"args", {{"config", p}}}, {"window", "main"}}.dump());
        }
        // The replies may arrive in any order: reply() sets aside those with another id and finds
        // them when their turn comes.
        for (int i : ids) EXPECT_EQ(h.reply(i), ok(kNull));
        const std::string last = std::to_string(round) + "-4";
        EXPECT_EQ(stored("kestrix", "username"), "user-" + last);
        EXPECT_EQ(stored("kestrix", "password"), "pw-" + last);
        EXPECT_NE(slurp(h.config_file()).find("base_url = \"https://b" + last + ".test\""), std::string::npos);
    }
}

// A user name the keyring cannot read is answered as the mask, like an unread password: the form
// sent back as shown, with a new password and no action named, keeps the stored user name.
TEST_F(KeyringSettings, AnUnreadUserNameIsKeptByASaveThatDoesNotNameIt) {
    // The bytes FF and FE never occur in valid UTF-8, so the entry exists but cannot be read as
    // text. The attributes are those by which Entry finds the user name, as the lookup at the end
    // shows.
    kxtest::store_item({{"service", "kestrix"}, {"username", "username"}, {"target", "default"}}, "bad \xff\xfe");
    store("kestrix", "password", "old-pw");
    Harness h(dir_.path());
    const OJson shown = h.call("get_config");
    ASSERT_TRUE(shown.contains("ok")) << shown;
    EXPECT_EQ(shown["ok"]["username_state"], "unknown");
    EXPECT_EQ(shown["ok"]["username"], kMask);

    OJson p = config_payload();
    p["username"] = shown["ok"]["username"];
    p["password"] = "new-pw";
    EXPECT_EQ(h.call("save_config", {{"config", p}}), ok(kNull));
    EXPECT_EQ(stored("kestrix", "password"), "new-pw");
    // Read through Entry for the kind of error: BadEncoding proves that the unreadable item is
    // still there, while a deleted one would fail differently. The message dereferences `user`
    // only when the assertion fails, which is when it holds a value.
    const auto user = core::keyring::Entry::create("kestrix", "username")->get_password();
    ASSERT_FALSE(user) << "the user name was overwritten with \"" << *user << "\"";
    EXPECT_EQ(user.error().kind, core::keyring::KeyringError::Kind::BadEncoding);
    kxtest::clear_items({{"service", "kestrix"}});
}

}  // namespace
