#pragma once
// A small client of the desktop secret store (Secret Service over the session bus): one
// password per service and user name. Calls talk to the store one at a time, on threads of the
// keyring's own, so that a slow store is not asked several things at once and no caller's thread
// waits in line; reads that overlap share one conversation. A caller waits while the store answers,
// however slowly; once the store has owed an answer for the answer limit during its wait (its wait
// in line included), the caller is answered that the store did not answer: a bus that accepts and
// never answers would otherwise hold it for good, and a store that answers is never called silent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace core::keyring {

struct KeyringError {
    enum class Kind {
        NoEntry,          // no stored item matches
        NoStorageAccess,  // the store may not or cannot be reached (no bus, no service, locked)
        PlatformFailure,  // the store failed while answering
        BadEncoding,      // the stored secret is not UTF-8 text
        Ambiguous,        // more than one stored item matches
        Invalid,          // an attribute the store cannot carry
        NoAnswer,         // the store did not answer within the answer limit
    };
    Kind kind;
    std::string cause;
    // NoAnswer to a write or delete already sent: the store may still carry it out.
    bool may_be_done = false;

    std::string to_string() const;
    bool operator==(const KeyringError&) const = default;
};

// Items carry the attributes "service", "username", "target" and "application" (this client);
// look-ups match the first three only, so items written by other clients are found too.
class Entry {
public:
    static std::expected<Entry, KeyringError> create(std::string_view service, std::string_view user,
                                                     std::string_view target = "default");

    std::expected<std::string, KeyringError> get_password() const;
    // Replaces the secret of the matching item, or stores a new item in the default collection.
    std::expected<void, KeyringError> set_password(std::string_view password) const;
    std::expected<void, KeyringError> delete_credential() const;

    const std::string& service() const noexcept { return service_; }
    const std::string& user() const noexcept { return user_; }
    const std::string& target() const noexcept { return target_; }
    // "user@service:target (client vX)".
    std::string label() const;

private:
    Entry(std::string s, std::string u, std::string t)
        : service_(std::move(s)), user_(std::move(u)), target_(std::move(t)) {}
    std::string service_;
    std::string user_;
    std::string target_;
};

// How long the store may owe an answer (5 s unless set). A caller during whose wait the store has
// owed one this long, counted from the store's last answer or from the caller's asking, whichever
// is later, is answered NoAnswer; a conversation that has waited this long for the store is
// cancelled. A write or delete that ran out after it was sent may still be carried out by the
// store, and its error says so, unless its call undoes it (Conversation::on_cut_off).
void set_answer_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds answer_limit();

// How long the store's unlock prompt may stay open (5 min unless set): a person types the keyring
// password there, or the password of the default collection the store is asked to create.
void set_prompt_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds prompt_limit();

// What the store's prompt asks of a person.
enum class Prompt {
    None,
    Unlock,  // the password of a locked keyring
    Create,  // the password of the keyring the store is asked to make first
};

// How long a caller waits while an unlock prompt is open.
enum class Patience {
    Answer,     // the answer limit, whatever the store is doing
    OwnPrompt,  // the prompt limit while the call it waits for holds the prompt open
};

// A caller that is ready to wait for a person at the store's unlock prompt, and to stop waiting.
// Its calls wait on an open prompt (their own, one they share, or one ahead of them) for the prompt
// limit, and are told through `on_person` (called on another thread, no keyring lock held) whether
// they wait on a person now. `give_up()` answers them at once with NoAnswer; the call itself goes on
// for whoever shares it, bounded by its own limit. Blocking calls made on a thread while a `Scope`
// of it is alive are such calls too.
class PersonWait {
public:
    explicit PersonWait(std::function<void(bool waiting)> on_person) : on_person_(std::move(on_person)) {}
    void give_up();

    class Scope {
    public:
        explicit Scope(std::shared_ptr<PersonWait> wait);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<PersonWait> previous_;
    };

private:
    friend struct PersonWaitAccess;
    std::function<void(bool)> on_person_;
    bool given_up_ = false;  // guarded by the keyring's own lock
};

template <class T>
using Outcome = std::expected<T, KeyringError>;

// The cause of NoAnswer for a caller whose time ran out while the store waited on a person.
inline constexpr std::string_view kWaitsAtPrompt = "it waits for its password at the desktop's prompt";

// The person named by a Scope alive on this thread, if any.
std::shared_ptr<PersonWait> current_person();

// One call's conversation with the store: the steps it takes, one after the other, on the keyring's
// own thread. Each step waits for the store; the call's limit cancels them all.
class Conversation {
public:
    Outcome<std::string> get_password(const Entry& entry);
    // Replaces the secret of the matching item, or stores a new item in the default collection.
    Outcome<void> set_password(const Entry& entry, std::string_view password);
    Outcome<void> delete_credential(const Entry& entry);
    // Stores `password` in the entry, or deletes it when none. `before` is given what the entry
    // held (none without one) once that is known and before anything is changed, so that a change
    // can be undone; deleting an entry that does not exist fails NoEntry.
    Outcome<void> change(const Entry& entry, std::optional<std::string_view> password,
                         std::optional<std::optional<std::string>>& before);
    // What the store must be told before any later call when this call is cut off by its limit (a
    // change sent may still be carried out): it runs as soon as the store can be asked again, ahead
    // of every other call, and again each time it is cut off itself. Callers of a call cut off
    // with it are told that nothing they asked stays changed. None: nothing to do.
    void on_cut_off(std::function<void(Conversation&)> settle);

    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;
    ~Conversation();

private:
    friend struct ConversationAccess;
    explicit Conversation(void* cancel) : cancel_(cancel) {}
    Outcome<void*> service();
    // The entry's one item, unlocked (through the store's prompt when it is locked); `items` keeps
    // it alive.
    struct Found {
        std::shared_ptr<void> items;
        void* item;
    };
    Outcome<Found> unlocked_item(const Entry& entry);
    Outcome<void> change_secret(const Entry& entry, std::optional<std::string_view> password,
                                std::optional<std::optional<std::string>>* before);

    void* cancel_;
    void* service_ = nullptr;
    std::optional<KeyringError> unreachable_;
    std::function<void(Conversation&)> settle_;
};

struct CallOptions {
    // Calls that name the same read, asked while one of them waits or runs with no write or delete
    // asked in between, share that one conversation.
    std::string shared_read;
    bool changes = false;  // writes or deletes
    Patience patience = Patience::OwnPrompt;
    std::shared_ptr<PersonWait> person;
    // When the caller began to wait, if before the call is made (a command that waited for its
    // turn behind others): its time counts from there, as long as the store owed an answer.
    std::optional<std::chrono::steady_clock::time_point> asked;
};

// A caller's hold on its call: `stop()` answers it at once with NoAnswer ("the caller stopped
// waiting"); the call goes on for whoever shares it.
class Waiting {
public:
    virtual ~Waiting() = default;
    virtual void stop() = 0;
};

namespace detail {
struct Work {
    std::function<std::shared_ptr<void>(Conversation&)> run;    // a shared Outcome<R>
    std::function<std::shared_ptr<void>(KeyringError)> failed;  // the same type, holding the error
};
std::shared_ptr<Waiting> submit(CallOptions options, Work work, std::function<void(std::shared_ptr<void>)> done);
}  // namespace detail

// Hands a call to the store, one at a time in the order asked, and returns at once; `done` gets its
// outcome once, on a thread of the keyring, no keyring lock held: within the caller's limit.
template <class R>
std::shared_ptr<Waiting> submit(CallOptions options, std::function<Outcome<R>(Conversation&)> work,
                                 std::function<void(Outcome<R>)> done) {
    if (!options.shared_read.empty()) options.shared_read += typeid(R).name();
    detail::Work w{[work = std::move(work)](Conversation& c) -> std::shared_ptr<void> {
                       return std::make_shared<Outcome<R>>(work(c));
                   },
                   [](KeyringError e) -> std::shared_ptr<void> {
                       return std::make_shared<Outcome<R>>(std::unexpected(std::move(e)));
                   }};
    // Callers that shared a read are handed the one outcome: each takes a copy, never the original,
    // or those answered after the first would find it emptied.
    return detail::submit(std::move(options), std::move(w), [done = std::move(done)](std::shared_ptr<void> o) {
        done(*std::static_pointer_cast<const Outcome<R>>(o));
    });
}

// The same, waiting on the calling thread for the outcome. Without a person in `options`, a Scope
// alive on this thread names one.
template <class R>
Outcome<R> call(CallOptions options, std::function<Outcome<R>(Conversation&)> work) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Outcome<R>> outcome;
    };
    auto slot = std::make_shared<Slot>();
    if (!options.person) options.person = current_person();
    auto waiting = submit<R>(std::move(options), std::move(work), [slot](Outcome<R> o) {
        std::lock_guard lk(slot->m);
        slot->outcome.emplace(std::move(o));
        slot->cv.notify_all();
    });
    std::unique_lock lk(slot->m);
    slot->cv.wait(lk, [&] { return slot->outcome.has_value(); });
    return std::move(*slot->outcome);
}

// What the calls to the store are doing now (for diagnostics).
struct LaneState {
    std::size_t calls = 0;    // queued or running, whether or not a caller still waits for them
    std::size_t callers = 0;  // callers still waiting for one
    bool prompt_open = false;
    Prompt prompt = Prompt::None;  // what the open prompt asks
};
LaneState lane_state();

// The value of the "application" attribute that names this client.
inline constexpr std::string_view kClientName = "kestrix2-keyring";
inline constexpr std::string_view kClientVersion = "1.0";

}  // namespace core::keyring
