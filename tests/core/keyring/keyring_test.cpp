// The broker login against a real Secret Service: the test command (scripts/test.sh) runs these
// next to a throwaway gnome-keyring. They clear every "kestrix" item, so they refuse to run
// against any other keyring.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/keyring.hpp"
#include "dx_session_support.hpp"
#include "support/secret_store.hpp"
#include "support/patience.hpp"
#include "support/held_prompter.hpp"
#include "support/keyring_limit.hpp"
#include "support/paused_keyring.hpp"

namespace {

using core::config::load_credentials;
using core::config::save_credentials;

const std::string kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";
const std::string kNoAccessHint =
    "No keyring backend available. Ensure gnome-keyring-daemon is running and that kestrix2 is built with its "
    "Secret Service back end enabled.";

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "no test keyring: under CI these tests must run through scripts/test.sh";
            GTEST_SKIP() << "run through scripts/test.sh, which starts a throwaway keyring";
        }
        try {
            ASSERT_NE(kxtest::default_collection(), "/") << "the test keyring has no default collection";
            kxtest::clear_items({{"service", "kestrix"}});
        } catch (const std::exception& e) {
            FAIL() << "the test keyring is not usable: " << e.what();
        }
        owned_ = true;
    }
    void TearDown() override {
        if (!owned_) return;  // never clear a keyring that is not the test one
        try {
            kxtest::clear_items({{"service", "kestrix"}});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    bool owned_ = false;

    static std::vector<kxtest::StoredItem> items(const std::string& user) {
        return kxtest::find_items({{"service", "kestrix"}, {"username", user}});
    }
    static std::string load_error() {
        auto r = load_credentials();
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().to_string();
    }
};

using Login = std::pair<std::string, std::string>;

Login load_ok() {
    auto r = load_credentials();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r.value_or(Login{"<error>", "<error>"});
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST_F(Keyring, SavedLoginReadsBackExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"trader1", "simple"},
        {"  Jürgen Groß ", " pässwörd 密码 🔑 \t"},
        {"x", ""},  // an empty password is stored empty
        {"trader1", "replaced"},
    };
    for (const auto& [user, pass] : cases) {
        auto saved = save_credentials(user, pass);
        ASSERT_TRUE(saved) << saved.error().to_string();
        auto loaded = load_credentials();
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->first, user);
        EXPECT_EQ(loaded->second, pass);
    }
    // Saving again replaces the secret instead of adding items.
    EXPECT_EQ(items("username").size(), 1u);
    EXPECT_EQ(items("password").size(), 1u);
}

TEST_F(Keyring, StoredItemsCarryTheirAttributesAndLabel) {
    ASSERT_TRUE(save_credentials("ann", "pw"));
    const std::string default_collection = kxtest::default_collection();
    for (const std::string user : {"username", "password"}) {
        auto found = items(user);
        ASSERT_EQ(found.size(), 1u) << user;
        const std::map<std::string, std::string> want = {
            {"service", "kestrix"}, {"username", user}, {"target", "default"}, {"application", "kestrix2-keyring"}};
        // The store may add its own generic schema name; that is not ours to check.
        auto attributes = found[0].attributes;
        attributes.erase("xdg:schema");
        EXPECT_EQ(attributes, want);
        EXPECT_EQ(found[0].label, user + "@kestrix:default (kestrix2-keyring v1.0)");
        EXPECT_EQ(found[0].collection, default_collection);
    }
}

TEST_F(Keyring, MissingEntries) {
    EXPECT_EQ(load_error(), "config error: Failed to load credentials: No matching entry found in secure storage — " +
                                kNoEntryHint);

    ASSERT_TRUE(core::config::get_entry("username")->set_password("only-user"));
    const std::string only_user = load_error();
    EXPECT_EQ(only_user, "config error: Failed to load password from keyring: No matching entry found in secure storage");
    EXPECT_EQ(only_user.find("only-user"), std::string::npos);

    auto del = core::config::get_entry("password")->delete_credential();
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind, core::keyring::KeyringError::Kind::NoEntry);
}

TEST_F(Keyring, ItemsOfOtherClientsAreFoundAndUpdatedInPlace) {
    // secret-tool marks its items with its own schema name and no "application" attribute.
    for (const auto& [user, secret] : {std::pair{"username", "tool user"}, std::pair{"password", "tool pw"}}) {
        const std::string cmd = std::string("secret-tool store --label=other service kestrix username ") + user +
                                " target default";
        FILE* p = ::popen(cmd.c_str(), "w");
        ASSERT_NE(p, nullptr);
        std::fputs(secret, p);
        ASSERT_EQ(::pclose(p), 0) << cmd;
    }
    ASSERT_EQ(items("username").at(0).attributes.count("application"), 0u);

    EXPECT_EQ(load_ok(), Login("tool user", "tool pw"));

    ASSERT_TRUE(save_credentials("mine", "new"));
    EXPECT_EQ(items("username").size(), 1u);
    EXPECT_EQ(load_ok(), Login("mine", "new"));
}

TEST_F(Keyring, ItemWithoutTargetIsNotTheEntry) {
    kxtest::store_item({{"service", "kestrix"}, {"username", "username"}}, "untargeted");
    EXPECT_EQ(load_error(), "config error: Failed to load credentials: No matching entry found in secure storage — " +
                                kNoEntryHint);
}

TEST_F(Keyring, SeveralMatchingItemsAreAnError) {
    ASSERT_TRUE(save_credentials("first", "pw-one"));
    kxtest::store_item({{"service", "kestrix"}, {"username", "username"}, {"target", "default"}, {"application", "b"}},
                       "second");

    const std::string err = load_error();
    EXPECT_EQ(err, "config error: Failed to load credentials: Entry is matched by 2 items in secure storage — "
                   "Check that your OS keyring service is running.");

    // Neither is overwritten: which one was meant cannot be known.
    auto saved = save_credentials("third", "pw-two");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(),
              "config error: Failed to save username to keyring: Entry is matched by 2 items in secure storage");
    EXPECT_EQ(core::config::get_entry("password")->get_password().value_or("<error>"), "pw-one");
}

TEST_F(Keyring, SecretThatIsNotUtf8) {
    kxtest::store_item({{"service", "kestrix"}, {"username", "username"}, {"target", "default"}}, "bad \xff\xfe");
    EXPECT_EQ(load_error(), "config error: Failed to load credentials: Data is not UTF-8 encoded — Check that your "
                            "OS keyring service is running.");
}

TEST_F(Keyring, LockedCollectionRefusesAccess) {
    kxtest::ScratchCollection scratch;
    ASSERT_TRUE(save_credentials("erin", "locked-pw"));
    ASSERT_EQ(items("password").at(0).collection, scratch.path());
    scratch.lock();
    ASSERT_TRUE(items("password").at(0).locked);

    const std::string err = load_error();
    EXPECT_TRUE(starts_with(err, "config error: Failed to load credentials: Couldn't access platform secure storage: "))
        << err;
    EXPECT_TRUE(ends_with(err, " — " + kNoAccessHint)) << err;
    EXPECT_EQ(err.find("erin"), std::string::npos);
    EXPECT_EQ(err.find("locked-pw"), std::string::npos);

    auto saved = save_credentials("new", "other");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(starts_with(saved.error().to_string(),
                            "config error: Failed to save username to keyring: Couldn't access platform secure "
                            "storage: "))
        << saved.error().to_string();

    scratch.unlock();
    EXPECT_EQ(load_ok(), Login("erin", "locked-pw"));
}

TEST_F(Keyring, NewItemInALockedDefaultCollection) {
    kxtest::ScratchCollection scratch;
    scratch.lock();
    auto saved = save_credentials("new", "other");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(starts_with(saved.error().to_string(),
                            "config error: Failed to save username to keyring: Couldn't access platform secure "
                            "storage: "))
        << saved.error().to_string();
    EXPECT_TRUE(items("username").empty());
}

// A login is saved whole or not at all: the user name written before the password failed is put
// back, and the error says the login stored before is kept.
TEST_F(Keyring, FailedSecondStepKeepsTheLoginStoredBefore) {
    ASSERT_TRUE(save_credentials("frank", "old-pw"));
    ASSERT_TRUE(core::config::get_entry("password")->delete_credential());
    kxtest::ScratchCollection scratch;  // the password now lives in a collection that gets locked
    ASSERT_TRUE(core::config::get_entry("password")->set_password("old-pw"));
    scratch.lock();

    auto saved = save_credentials("grace", "new-pw");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(starts_with(saved.error().to_string(),
                            "config error: Failed to save password to keyring: Couldn't access platform secure "
                            "storage: "))
        << saved.error().to_string();
    EXPECT_TRUE(ends_with(saved.error().to_string(), "; the login stored before is kept")) << saved.error().to_string();

    scratch.unlock();
    EXPECT_EQ(load_ok(), Login("frank", "old-pw"));
}

// The DXtrade connect reads the login from the keyring on every connect, before any request.
TEST_F(Keyring, DxTradeConnectUsesTheSavedLogin) {
    dxsession::reset_process_settings();
    peers::FakeDxTrade platform;
    core::config::Config config;
    config.broker.base_url = platform.base_url();
    config.account.id = "PAPER-1";
    const auto options = dxsession::fast_options();

    auto missing = core::dxtrade::connect(config, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), core::Error::Kind::Config);
    EXPECT_TRUE(platform.requests().empty());

    const auto s = platform.settings();
    ASSERT_TRUE(save_credentials(s.username, s.password));
    auto session = core::dxtrade::connect(config, options);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->state.current_account_id(), "PAPER-1");
    dxsession::reset_process_settings();
}

using kxtest::AnswerLimit;

// Calls asked together of a store that has stopped: each has its answer within its own limit,
// its wait in line behind the others included, instead of one limit after another. Once the store
// goes on, a new call is answered.
TEST_F(Keyring, EveryCallEndsWithinItsLimitItsWaitInLineIncluded) {
    ASSERT_TRUE(save_credentials("queued-user", "queued-pw"));
    const auto limit = std::chrono::seconds(1);
    AnswerLimit short_limit(limit);
    constexpr int kCalls = 20;
    std::mutex m;
    std::vector<std::chrono::steady_clock::duration> took;
    std::vector<std::thread> callers;
    {
        kx_test::PausedKeyring paused;
        for (int i = 0; i < kCalls; ++i) {
            callers.emplace_back([&, i] {
                const auto asked = std::chrono::steady_clock::now();
                // Entries of their own, so that no two reads share a conversation.
                auto r = core::keyring::Entry::create("kestrix", "queued-" + std::to_string(i))->get_password();
                const auto elapsed = std::chrono::steady_clock::now() - asked;
                EXPECT_FALSE(r);
                if (!r) {
                    EXPECT_EQ(r.error().kind, core::keyring::KeyringError::Kind::NoAnswer) << r.error().to_string();
                }
                std::lock_guard lk(m);
                took.push_back(elapsed);
            });
        }
        for (auto& t : callers) t.join();
    }
    ASSERT_EQ(took.size(), static_cast<std::size_t>(kCalls));
    // One limit after another would take twenty; half that leaves a busy machine its slack.
    EXPECT_LT(*std::max_element(took.begin(), took.end()), limit * (kCalls / 2));
    AnswerLimit patient(std::chrono::duration_cast<std::chrono::milliseconds>(kxtest::kPatience));
    EXPECT_EQ(load_ok(), Login("queued-user", "queued-pw"));
}

// A write cut off by the limit was perhaps already on its way: the error must not claim that
// nothing changed. The store answers again afterwards.
TEST_F(Keyring, AWriteCutOffByTheLimitSaysTheChangeMayStillBeMade) {
    ASSERT_TRUE(save_credentials("writer", "old-pw"));
    AnswerLimit limit(std::chrono::milliseconds(300));
    const auto entry = core::config::get_entry("password");
    ASSERT_TRUE(entry);
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "delete" : "write");
        kx_test::PausedKeyring paused;
        const auto r = remove ? entry->delete_credential() : entry->set_password("late-pw");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, core::keyring::KeyringError::Kind::NoAnswer);
        EXPECT_EQ(r.error().to_string(), "keyring did not answer; the change may still be made");
        EXPECT_EQ(r.error().to_string().find("late-pw"), std::string::npos);
    }
    AnswerLimit patient(std::chrono::duration_cast<std::chrono::milliseconds>(kxtest::kPatience));
    EXPECT_TRUE(core::config::get_entry("username")->get_password());
}

// A keyring call on a thread of its own.
template <class R>
class OnThread {
public:
    using Result = std::expected<R, core::keyring::KeyringError>;
    explicit OnThread(std::function<Result()> call)
        : thread_([this, call = std::move(call)] {
              auto r = call();
              std::lock_guard lk(m_);
              result_.emplace(std::move(r));
              changed_.notify_all();
          }) {}
    ~OnThread() { thread_.join(); }
    OnThread(const OnThread&) = delete;
    OnThread& operator=(const OnThread&) = delete;

    bool done() {
        std::lock_guard lk(m_);
        return result_.has_value();
    }
    // The outcome, waited for with the common patience.
    Result get() {
        std::unique_lock lk(m_);
        if (!changed_.wait_for(lk, kxtest::kPatience, [&] { return result_.has_value(); }))
            return std::unexpected(core::keyring::KeyringError{core::keyring::KeyringError::Kind::PlatformFailure,
                                                               "the call never ended"});
        return *result_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::optional<Result> result_;
    std::thread thread_;
};

// One read on a thread of its own, made under `person` when given.
class Read : public OnThread<std::string> {
public:
    explicit Read(const std::string& user, std::shared_ptr<core::keyring::PersonWait> person = nullptr)
        : OnThread([user, person] {
              std::optional<core::keyring::PersonWait::Scope> scope;
              if (person) scope.emplace(person);
              return core::keyring::Entry::create("kestrix", user)->get_password();
          }) {}
};

// The call opens a prompt that the person takes several answer limits to answer: the call is
// still waiting for them. Then the person dismisses it; the call's outcome.
template <class R>
typename OnThread<R>::Result dismissed_after_a_while(kxtest::HeldPrompter& person, OnThread<R>& call,
                                                     std::chrono::milliseconds limit) {
    const bool prompted = person.await_request(kxtest::kPatience);
    EXPECT_TRUE(prompted) << "the keyring never asked the prompter";
    if (prompted) std::this_thread::sleep_for(limit * 3);
    EXPECT_FALSE(call.done()) << "the call gave up while the prompt was open: "
                              << (call.done() && !call.get() ? call.get().error().to_string() : "answered");
    EXPECT_TRUE(core::keyring::lane_state().prompt_open);
    person.answer_all();
    return call.get();
}

// Unlocking a locked collection waits on a person at the prompt, far longer than a call may
// otherwise take: the read waits for the prompt's real outcome instead of giving up at the limit.
TEST_F(Keyring, AnUnlockPromptGetsAPersonsTime) {
    kxtest::ScratchCollection scratch;
    ASSERT_TRUE(save_credentials("prompted", "prompted-pw"));
    scratch.lock();
    // The limit holds until the prompt is open: ample for reaching it on a busy machine under the
    // sanitizers (300 ms was not), and far shorter than the wait.
    const auto limit = std::chrono::milliseconds(1000);
    AnswerLimit short_limit(limit);
    kxtest::HeldPrompter person;
    Read read("username");
    const auto r = dismissed_after_a_while(person, read, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::keyring::KeyringError::Kind::NoStorageAccess) << r.error().to_string();
    scratch.unlock();
}

// A store without a default collection is asked to make one before the first item is stored, and
// the desktop asks a person for the new collection's password: that prompt gets a person's time
// too, and a person who dismisses it leaves the secret unstored, which the error says.
TEST_F(Keyring, TheFirstSaveWithoutADefaultCollectionWaitsForThePerson) {
    kxtest::NoDefaultCollection none;
    // Ample for reaching the prompt on a busy machine, and far shorter than the wait.
    const auto limit = std::chrono::milliseconds(1000);
    AnswerLimit short_limit(limit);
    kxtest::HeldPrompter person;
    OnThread<void> save([] { return core::keyring::Entry::create("kestrix", "first-save")->set_password("first-secret"); });
    const auto r = dismissed_after_a_while(person, save, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::keyring::KeyringError::Kind::NoStorageAccess) << r.error().to_string();
    EXPECT_FALSE(r.error().may_be_done);
    EXPECT_TRUE(items("first-save").empty());
}

// A caller ready to wait on a person, recording what it is told.
struct Patient {
    std::mutex m;
    std::condition_variable changed;
    std::vector<bool> told;
    std::shared_ptr<core::keyring::PersonWait> wait = std::make_shared<core::keyring::PersonWait>([this](bool w) {
        std::lock_guard lk(m);
        told.push_back(w);
        changed.notify_all();
    });
    bool told_waiting() {
        std::unique_lock lk(m);
        return changed.wait_for(lk, kxtest::kPatience, [&] { return !told.empty() && told.back(); });
    }
};

// While a person has the unlock prompt of one read, a read queued behind it gives up after the
// answer limit, unless its caller is ready to wait on the person: that one is told so, waits with
// the prompt's time, and gets its own answer once the prompt ends; a caller that stops waiting
// is free at once, and the prompt stays for the read that opened it.
TEST_F(Keyring, CallsBehindAnUnlockPromptWaitAsLongAsTheirCallerCan) {
    auto unlocked = core::keyring::Entry::create("kestrix", "behind");
    ASSERT_TRUE(unlocked->set_password("behind-pw"));
    kxtest::ScratchCollection scratch;  // the default from here on: the prompted item goes there
    auto prompted = core::keyring::Entry::create("kestrix", "prompted");
    ASSERT_TRUE(prompted->set_password("prompted-pw"));
    scratch.lock();
    kxtest::HeldPrompter person;

    Read first("prompted");
    ASSERT_TRUE(person.await_request(kxtest::kPatience)) << "the keyring never asked the prompter";
    // Set once the prompt is open: the prompt's own read has the prompt's time by then.
    AnswerLimit short_limit(std::chrono::milliseconds(200));

    Patient patient;
    Read waits("behind", patient.wait);
    ASSERT_TRUE(patient.told_waiting());
    Read hurried("behind");
    const auto gave_up = hurried.get();
    ASSERT_FALSE(gave_up);
    // It is told why.
    EXPECT_EQ(gave_up.error().to_string(), "keyring did not answer; it waits for its password at the desktop's prompt");

    // Callers that stop waiting, behind the prompt and sharing it, are free while it stays open:
    // by the time give_up() returns they no longer count as waiting.
    for (const char* user : {"behind", "prompted"}) {
        SCOPED_TRACE(user);
        Patient quitter;
        const std::size_t callers = core::keyring::lane_state().callers;
        Read quits(user, quitter.wait);
        ASSERT_TRUE(quitter.told_waiting());
        EXPECT_EQ(core::keyring::lane_state().callers, callers + 1);
        quitter.wait->give_up();
        EXPECT_EQ(core::keyring::lane_state().callers, callers);
        const auto r = quits.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, core::keyring::KeyringError::Kind::NoAnswer);
    }
    EXPECT_TRUE(core::keyring::lane_state().prompt_open);
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(waits.done());
    EXPECT_EQ(person.requests(), 1u);

    // Once the prompt ends, the waiting read counts a whole answer limit again for its own talk
    // with the store: a busy machine's time for it, not the short limit that hurried the others.
    AnswerLimit unhurried(std::chrono::duration_cast<std::chrono::milliseconds>(kxtest::kPatience));
    person.answer_all();
    const auto dismissed = first.get();
    ASSERT_FALSE(dismissed);
    EXPECT_EQ(dismissed.error().kind, core::keyring::KeyringError::Kind::NoStorageAccess)
        << dismissed.error().to_string();
    const auto own = waits.get();
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_EQ(*own, "behind-pw");
    scratch.unlock();
}

// Reads asked while the store is slow share its one answer, and every one of them gets all of it:
// a connect that joined another's read of the login must log in with the stored login too.
TEST_F(Keyring, ReadsThatShareOneAnswerEachGetAllOfIt) {
    ASSERT_TRUE(save_credentials("shared-user", "shared-pw"));
    AnswerLimit patient(std::chrono::duration_cast<std::chrono::milliseconds>(kxtest::kPatience));
    using Got = std::expected<Login, core::keyring::KeyringError>;
    struct Case {
        const char* what;
        std::function<Got()> read;
        Login expected;
    };
    const std::vector<Case> cases = {
        {"the login",
         [] {
             auto r = load_credentials();
             if (!r) return Got(std::unexpected(core::keyring::KeyringError{
                        core::keyring::KeyringError::Kind::PlatformFailure, r.error().to_string()}));
             return Got(*r);
         },
         Login("shared-user", "shared-pw")},
        {"one entry",
         [] {
             auto r = core::config::get_entry("password")->get_password();
             if (!r) return Got(std::unexpected(r.error()));
             return Got(Login("", *r));
         },
         Login("", "shared-pw")},
    };
    constexpr std::size_t kReaders = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<OnThread<Login>>> readers;
        {
            kx_test::PausedKeyring paused;
            for (std::size_t i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<OnThread<Login>>(c.read));
            // All of them wait for the one call before the store answers it.
            const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
            while (core::keyring::lane_state().callers < kReaders && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto lane = core::keyring::lane_state();
            ASSERT_EQ(lane.callers, kReaders);
            ASSERT_EQ(lane.calls, 1u) << "the reads did not share one call";
        }
        for (std::size_t i = 0; i < kReaders; ++i) {
            const auto r = readers[i]->get();
            ASSERT_TRUE(r) << "reader " << i << ": " << r.error().to_string();
            EXPECT_EQ(*r, c.expected) << "reader " << i;
        }
    }
}

}  // namespace
