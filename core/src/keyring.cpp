#include "core/keyring.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "logtext/logtext.hpp"

namespace core::keyring {

struct PersonWaitAccess {
    static bool given_up(const PersonWait& w) { return w.given_up_; }
    static void set_given_up(PersonWait& w) { w.given_up_ = true; }
    static void tell(const PersonWait& w, bool waiting) {
        if (w.on_person_) w.on_person_(waiting);
    }
};

struct ConversationAccess {
    static Conversation make(void* cancel) { return Conversation(cancel); }
    static std::function<void(Conversation&)>& settle(Conversation& c) { return c.settle_; }
};

namespace {

struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Collects a GError and frees it at scope end.
class GErr {
public:
    GError** out() { return &raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    const GError* get() const { return raw_; }
    ~GErr() {
        if (raw_) g_error_free(raw_);
    }
    GErr() = default;
    GErr(const GErr&) = delete;
    GErr& operator=(const GErr&) = delete;

private:
    GError* raw_ = nullptr;
};

std::string message_of(const GError* e) {
    if (!e || !e->message) return "unknown error";
    // Remote errors arrive as "GDBus.Error:<name>: <text>"; the text alone reads better.
    ErrorPtr copy(g_error_copy(e));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message;
}

KeyringError no_access(std::string cause) {
    return {KeyringError::Kind::NoStorageAccess, std::move(cause)};
}

// Only a call that ran out of time is cancelled; calls that share the bus connection being set
// up when it was cancelled fail with it, for the same silence.
bool cancelled(const GError* e) { return e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

void store_answered();

// After a step of the store: one cancelled by the limit heard nothing.
void answered(const GErr& err) {
    if (!cancelled(err.get())) store_answered();
}

KeyringError no_answer() { return {KeyringError::Kind::NoAnswer, {}}; }

// Sorts a failure of the store into the kinds callers tell apart.
KeyringError classify(const GError* e) {
    if (cancelled(e)) return no_answer();
    std::string msg = message_of(e);
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return no_access(msg);
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return no_access(msg);
            default:
                break;
        }
    }
    if (e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_CONNECTED))
        return no_access(msg);
    // The bus gave up waiting for the store: it did not answer.
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT) return no_answer();
    return {KeyringError::Kind::PlatformFailure, msg};
}

std::expected<ServicePtr, KeyringError> open_service(GCancellable* cancel) {
    GErr err;
    SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                cancel, err.out());
    answered(err);
    // Whatever keeps us from reaching the store (no bus, no provider) means no access.
    if (err || !s) {
        if (s) g_object_unref(s);
        if (cancelled(err.get())) return std::unexpected(no_answer());
        return std::unexpected(no_access(message_of(err.get())));
    }
    return ServicePtr(s);
}

HashPtr attributes(const Entry& e, bool with_client) {
    HashPtr h(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    auto put = [&](const char* k, std::string_view v) {
        g_hash_table_insert(h.get(), g_strdup(k), g_strndup(v.data(), v.size()));
    };
    put("service", e.service());
    put("username", e.user());
    put("target", e.target());
    if (with_client) put("application", kClientName);
    return h;
}

// The one item that matches the entry: no entry and several entries are both errors, since
// reading or replacing an arbitrary one of several would be a guess.
std::expected<ItemList, KeyringError> find_items(SecretService* svc, const Entry& e, GCancellable* cancel) {
    HashPtr attrs = attributes(e, false);
    GErr err;
    // No schema: a schema would add "xdg:schema" to the match and miss items of other clients.
    GList* found = secret_service_search_sync(svc, nullptr, attrs.get(), SECRET_SEARCH_ALL, cancel, err.out());
    answered(err);
    ItemList items(found);
    if (err) return std::unexpected(classify(err.get()));
    return items;
}

std::expected<SecretItem*, KeyringError> single(const ItemList& items) {
    const guint n = g_list_length(items.get());
    if (n == 0) return std::unexpected(KeyringError{KeyringError::Kind::NoEntry, {}});
    if (n > 1)
        return std::unexpected(KeyringError{KeyringError::Kind::Ambiguous,
                                            fmt::format("Entry is matched by {} items in secure storage", n)});
    return static_cast<SecretItem*>(items.get()->data);
}

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_answer_limit_ms{5000};
std::atomic<std::int64_t> g_prompt_limit_ms{5 * 60 * 1000};

struct Task;

// One caller waiting for a call. Everything but the constant parts is guarded by the lane's mutex.
struct Caller final : Waiting {
    Clock::time_point counted_from;  // when it asked, or when a prompt it waited on closed
    Patience patience = Patience::OwnPrompt;
    std::shared_ptr<PersonWait> person;
    std::function<std::shared_ptr<void>(KeyringError)> failed;
    std::function<void(std::shared_ptr<void>)> done;  // taken when it is answered
    std::shared_ptr<Task> task;                       // none once answered
    bool told = false;                                // what its person last heard

    void stop() override;
};

// One call to the store, waiting for its turn or having it.
struct Task {
    enum class State { Queued, Running, Done };
    std::function<std::shared_ptr<void>(Conversation&)> run;
    GCancellable* cancel = g_cancellable_new();
    std::string shared_read;
    bool changes = false;
    // Set: it puts back what a call cut off had sent, and has no callers.
    std::function<void(Conversation&)> repair;
    // Guarded by the lane's mutex.
    State state = State::Queued;
    Clock::time_point deadline = Clock::time_point::max();  // while running
    bool cancelled = false;
    bool settles = false;  // a cut-off undoes what it sent (Conversation::on_cut_off)
    bool heard = false;    // the store answered one of its steps
    std::vector<std::shared_ptr<Caller>> callers;

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { g_object_unref(cancel); }
};

// The calls to the store. A worker thread talks to the store, one call after the other; a watcher
// thread answers the callers whose time is up and cancels a conversation past its limit. Each
// lives while there is work for it.
struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Task>> queue;
    std::shared_ptr<Task> running;
    bool worker = false;
    bool watcher = false;
    std::optional<Clock::time_point> prompt_since;  // the running call waits on a prompt
    Prompt prompt = Prompt::None;                    // and what it asks
    // Since when the store has owed an answer and given none, across calls cut off on the way; none
    // while it owes nothing.
    std::optional<Clock::time_point> owed_since;
    std::size_t callers = 0;
};

// Never destroyed: its threads may still be ending a cancelled call when the program exits.
Lane& lane() {
    static Lane* l = new Lane;
    return *l;
}

thread_local Task* t_current = nullptr;
thread_local std::shared_ptr<PersonWait> t_person;

// Outcomes handed to callers once the lane's mutex is released.
class Answers {
public:
    // Takes the caller off its call; the lane's mutex is held.
    void add(Lane& l, Caller& c, std::shared_ptr<void> outcome) {
        if (!c.task) return;
        c.task = nullptr;
        --l.callers;
        list_.emplace_back(std::exchange(c.done, nullptr), std::move(outcome));
    }
    bool empty() const { return list_.empty(); }
    void run() {
        for (auto& [done, outcome] : list_)
            if (done) done(std::move(outcome));
        list_.clear();
    }

private:
    std::vector<std::pair<std::function<void(std::shared_ptr<void>)>, std::shared_ptr<void>>> list_;
};

void remove_caller(Task& t, const Caller& c) {
    std::erase_if(t.callers, [&](const std::shared_ptr<Caller>& p) { return p.get() == &c; });
}

// Whether the caller waits with the prompt limit now: a caller ready to wait for a person on any
// open prompt (its own call's or one ahead of it, the lane being one at a time), any other only on
// its own call's prompt, if its patience allows.
bool on_prompt_time(const Lane& l, const Caller& c) {
    if (!l.prompt_since) return false;
    if (c.person) return true;
    return c.patience == Patience::OwnPrompt && c.task && c.task->state == Task::State::Running;
}

// A caller waits while the store answers: its time runs while the store owes an answer.
Clock::time_point deadline(const Lane& l, const Caller& c) {
    if (on_prompt_time(l, c)) return std::max(c.counted_from, *l.prompt_since) + prompt_limit();
    return std::max(c.counted_from, l.owed_since.value_or(Clock::now())) + answer_limit();
}

KeyringError with_causes(std::initializer_list<std::string_view> causes, bool sent) {
    std::string cause;
    for (auto c : causes) {
        if (c.empty()) continue;
        if (!cause.empty()) cause += "; ";
        cause += c;
    }
    if (sent) cause += cause.empty() ? "the change may still be made" : "; the change may still be made";
    return {KeyringError::Kind::NoAnswer, std::move(cause), sent};
}

// What a caller whose time is up is told; a request already sent cannot be called back, unless its
// call undoes it.
KeyringError ran_out(const Lane& l, const Task& t) {
    return with_causes({l.prompt_since ? kWaitsAtPrompt : std::string_view()},
                       t.changes && t.state == Task::State::Running && !t.settles);
}

KeyringError stopped(const Task& t) {
    return with_causes({"the caller stopped waiting"}, t.changes && t.state == Task::State::Running);
}

void watch(Lane& l);
void work_through(Lane& l);

// Starts the threads the lane's work needs; false when the system refuses one.
bool start_threads(Lane& l) {
    try {
        if (!l.watcher && (l.callers > 0 || l.running || !l.queue.empty())) {
            std::thread([&l] { watch(l); }).detach();
            l.watcher = true;
        }
        if (!l.worker && !l.queue.empty()) {
            std::thread([&l] { work_through(l); }).detach();
            l.worker = true;
        }
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void work_through(Lane& l) {
    std::unique_lock lk(l.mutex);
    while (!l.queue.empty()) {
        std::shared_ptr<Task> t = std::move(l.queue.front());
        l.queue.pop_front();
        // Nobody waits any more: nothing is said to the store.
        if (t->callers.empty() && !t->repair) continue;
        const auto now = Clock::now();
        t->state = Task::State::Running;
        t->deadline = now + answer_limit();
        t->settles = static_cast<bool>(t->repair);
        if (!l.owed_since) l.owed_since = now;
        l.running = t;
        l.changed.notify_all();
        lk.unlock();
        std::shared_ptr<void> outcome;
        std::optional<KeyringError> failure;
        std::function<void(Conversation&)> settle;
        try {
            t_current = t.get();
            Conversation c = ConversationAccess::make(t->cancel);
            if (t->repair) {
                ConversationAccess::settle(c) = t->repair;
                t->repair(c);
            } else {
                outcome = t->run(c);
            }
            settle = std::move(ConversationAccess::settle(c));
        } catch (const std::exception& e) {
            failure = KeyringError{KeyringError::Kind::PlatformFailure, fmt::format("the keyring call failed: {}", e.what())};
        }
        t_current = nullptr;
        lk.lock();
        const bool cut = t->cancelled && settle;
        // The store owes nothing once it has answered a call through; to a call cut off it owes an
        // answer still, and those who wait count on from there.
        if (!t->cancelled && t->heard) l.owed_since.reset();
        std::optional<KeyringError> told;
        if (cut) {
            // Put back before anything else is asked, once the store answers again.
            told = ran_out(l, *t);
            auto r = std::make_shared<Task>();
            r->repair = std::move(settle);
            r->changes = true;
            l.queue.push_front(std::move(r));
            (void)start_threads(l);
        }
        t->state = Task::State::Done;
        l.running.reset();
        l.prompt_since.reset();
        l.prompt = Prompt::None;
        Answers answers;
        for (auto& c : t->callers)
            answers.add(l, *c, failure ? c->failed(*failure) : told ? c->failed(*told) : outcome);
        t->callers.clear();
        l.changed.notify_all();
        lk.unlock();
        answers.run();
        lk.lock();
    }
    l.worker = false;
    l.changed.notify_all();
}

// The store answered a step of the running call: whoever waits counts on from now.
void store_answered() {
    Lane& l = lane();
    std::lock_guard lk(l.mutex);
    if (!t_current || t_current->cancelled) return;
    const auto now = Clock::now();
    t_current->heard = true;
    l.owed_since = now;
    if (!l.prompt_since) t_current->deadline = now + answer_limit();
    l.changed.notify_all();
}

// Calls nobody waits for any more leave the line unasked; a repair stays.
void drop_unwaited(Lane& l) {
    std::erase_if(l.queue, [](const std::shared_ptr<Task>& t) { return t->callers.empty() && !t->repair; });
}

void watch(Lane& l) {
    std::unique_lock lk(l.mutex);
    for (;;) {
        drop_unwaited(l);
        if (l.callers == 0 && !l.running && l.queue.empty()) break;
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        Answers answers;
        std::vector<std::pair<std::shared_ptr<PersonWait>, bool>> tell;
        auto visit = [&](Task& t) {
            for (std::size_t i = 0; i < t.callers.size();) {
                Caller& c = *t.callers[i];
                const auto until = deadline(l, c);
                if (now >= until) {
                    answers.add(l, c, c.failed(ran_out(l, t)));
                    t.callers.erase(t.callers.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                next = std::min(next, until);
                // A prompt is open exactly while the running call (its own or one ahead) waits on it.
                if (c.person && c.told != l.prompt_since.has_value()) {
                    c.told = !c.told;
                    tell.emplace_back(c.person, c.told);
                }
                ++i;
            }
        };
        if (l.running) visit(*l.running);
        for (auto& t : l.queue) visit(*t);
        drop_unwaited(l);
        std::shared_ptr<Task> cancel;
        if (l.running && !l.running->cancelled) {
            if (now >= l.running->deadline) {
                l.running->cancelled = true;
                cancel = l.running;
            } else {
                next = std::min(next, l.running->deadline);
            }
        }
        if (!answers.empty() || !tell.empty() || cancel) {
            lk.unlock();
            // GIO runs the cancellation's handlers on this thread: no lane lock is held for them.
            if (cancel) g_cancellable_cancel(cancel->cancel);
            for (auto& [person, waiting] : tell) PersonWaitAccess::tell(*person, waiting);
            answers.run();
            lk.lock();
            continue;
        }
        if (next == Clock::time_point::max()) l.changed.wait(lk);
        else l.changed.wait_until(lk, next);
    }
    l.watcher = false;
}

void Caller::stop() {
    Lane& l = lane();
    Answers answers;
    {
        std::lock_guard lk(l.mutex);
        if (!task) return;
        std::shared_ptr<Task> t = task;
        answers.add(l, *this, failed(stopped(*t)));
        remove_caller(*t, *this);
        l.changed.notify_all();
    }
    answers.run();
}

// While alive, the running call waits on a prompt for a person and has the prompt limit.
class PromptTime {
public:
    explicit PromptTime(Prompt asks) { set(asks); }
    ~PromptTime() { set(Prompt::None); }
    PromptTime(const PromptTime&) = delete;
    PromptTime& operator=(const PromptTime&) = delete;

private:
    static void set(Prompt asks) {
        Lane& l = lane();
        std::lock_guard lk(l.mutex);
        if (!t_current) return;
        const auto now = Clock::now();
        l.prompt = asks;
        // The store has answered with its prompt, or the person has.
        l.owed_since = now;
        if (asks != Prompt::None) {
            t_current->deadline = now + prompt_limit();
            l.prompt_since = now;
        } else {
            // Those who waited on the person count their time again from here.
            auto restart = [&](Task& t) {
                for (auto& c : t.callers)
                    if (on_prompt_time(l, *c)) c->counted_from = now;
            };
            if (l.running) restart(*l.running);
            for (auto& t : l.queue) restart(*t);
            l.prompt_since.reset();
            t_current->deadline = now + answer_limit();
        }
        l.changed.notify_all();
    }
};

// A read may join a queued or running read of the same kind when no write or delete would come
// between them.
std::shared_ptr<Task> joinable(const Lane& l, const std::string& read) {
    for (auto it = l.queue.rbegin(); it != l.queue.rend(); ++it) {
        const Task& q = **it;
        if (q.shared_read == read) return *it;
        if (q.changes) return nullptr;
    }
    if (l.running && l.running->shared_read == read && !l.running->cancelled) return l.running;
    return nullptr;
}

// A locked item or collection is unlocked through the store's own prompt, with the time a person
// needs to answer it; a prompt that is dismissed or cannot be shown leaves the store out of reach.
std::expected<void, KeyringError> unlock(SecretService* svc, gpointer object, GCancellable* cancel) {
    PromptTime person(Prompt::Unlock);
    GList* objects = g_list_append(nullptr, object);
    GList* unlocked_raw = nullptr;
    GErr err;
    const gint n = secret_service_unlock_sync(svc, objects, cancel, &unlocked_raw, err.out());
    answered(err);
    g_list_free(objects);
    ItemList unlocked(unlocked_raw);
    if (err) return std::unexpected(cancelled(err.get()) ? no_answer() : no_access(message_of(err.get())));
    if (n <= 0) return std::unexpected(no_access("The collection holding the entry is locked"));
    return {};
}

std::expected<void, KeyringError> ensure_unlocked(SecretService* svc, SecretItem* item, GCancellable* cancel) {
    if (!secret_item_get_locked(item)) return {};
    return unlock(svc, item, cancel);
}

// A new item goes into the default collection. A locked one is unlocked first; a store without one
// is asked to make it, and asks a person for its password: either prompt gets a person's time.
std::expected<void, KeyringError> default_collection_ready(SecretService* svc, GCancellable* cancel) {
    GErr err;
    SecretCollection* raw =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, err.out());
    answered(err);
    if (err) {
        if (raw) g_object_unref(raw);
        return std::unexpected(classify(err.get()));
    }
    if (!raw) {
        PromptTime person(Prompt::Create);
        GErr made_err;
        SecretCollection* made = secret_collection_create_sync(svc, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_CREATE_NONE, cancel, made_err.out());
        answered(made_err);
        if (made) g_object_unref(made);
        if (made_err && g_cancellable_is_cancelled(cancel)) return std::unexpected(no_answer());
        // A dismissed prompt leaves the store without a collection to put the item in.
        if (made_err) return std::unexpected(no_access("No default collection was made: " + message_of(made_err.get())));
        if (!made) return std::unexpected(no_access("No default collection was made"));
        return {};
    }
    std::unique_ptr<SecretCollection, GObjectUnref> collection(raw);
    if (!secret_collection_get_locked(collection.get())) return {};
    return unlock(svc, collection.get(), cancel);
}

std::string entry_key(const Entry& e) {
    // Attribute values carry no NUL, so the joined key is unambiguous.
    return "entry" + std::string(1, '\0') + e.service() + std::string(1, '\0') + e.user() + std::string(1, '\0') +
           e.target();
}

CallOptions change() {
    CallOptions o;
    o.changes = true;
    return o;
}

bool valid_attribute(std::string_view v) {
    return logtext::is_utf8(v) && v.find('\0') == std::string_view::npos;
}

}  // namespace

std::string KeyringError::to_string() const {
    switch (kind) {
        case Kind::NoEntry: return "No matching entry found in secure storage";
        case Kind::NoStorageAccess: return "Couldn't access platform secure storage: " + cause;
        case Kind::PlatformFailure: return "Platform secure storage failure: " + cause;
        case Kind::BadEncoding: return "Data is not UTF-8 encoded";
        case Kind::NoAnswer: return cause.empty() ? "keyring did not answer" : "keyring did not answer; " + cause;
        case Kind::Ambiguous:
        case Kind::Invalid: return cause;
    }
    return cause;
}

std::expected<Entry, KeyringError> Entry::create(std::string_view service, std::string_view user,
                                                 std::string_view target) {
    const std::pair<const char*, std::string_view> attrs[] = {
        {"service", service}, {"username", user}, {"target", target}};
    for (const auto& [name, value] : attrs) {
        // The bus carries attribute values as UTF-8 strings without NUL.
        if (!valid_attribute(value))
            return std::unexpected(KeyringError{KeyringError::Kind::Invalid,
                                                fmt::format("Attribute {} is invalid: must be UTF-8 text without NUL", name)});
    }
    return Entry(std::string(service), std::string(user), std::string(target));
}

std::string Entry::label() const {
    return fmt::format("{}@{}:{} ({} v{})", user_, service_, target_, kClientName, kClientVersion);
}

void PersonWait::give_up() {
    Lane& l = lane();
    Answers answers;
    {
        std::lock_guard lk(l.mutex);
        PersonWaitAccess::set_given_up(*this);
        auto drop = [&](Task& t) {
            for (auto& c : t.callers)
                if (c->person.get() == this) answers.add(l, *c, c->failed(stopped(t)));
            std::erase_if(t.callers, [&](const std::shared_ptr<Caller>& c) { return c->person.get() == this; });
        };
        if (l.running) drop(*l.running);
        for (auto& t : l.queue) drop(*t);
        l.changed.notify_all();
    }
    // Answered before this returns: whoever gave up finds the lane without them.
    answers.run();
}

PersonWait::Scope::Scope(std::shared_ptr<PersonWait> wait) : previous_(std::exchange(t_person, std::move(wait))) {}

PersonWait::Scope::~Scope() { t_person = std::move(previous_); }

std::shared_ptr<PersonWait> current_person() { return t_person; }

LaneState lane_state() {
    Lane& l = lane();
    std::lock_guard lk(l.mutex);
    LaneState out;
    out.calls = l.running ? 1 : 0;
    for (const auto& t : l.queue) out.calls += t->callers.empty() ? 0 : 1;
    out.callers = l.callers;
    out.prompt_open = l.prompt_since.has_value();
    out.prompt = l.prompt;
    return out;
}

void set_answer_limit(std::chrono::milliseconds limit) {
    g_answer_limit_ms.store(limit.count());
    // Callers waiting now count with the new limit.
    lane().changed.notify_all();
}

std::chrono::milliseconds answer_limit() { return std::chrono::milliseconds(g_answer_limit_ms.load()); }

void set_prompt_limit(std::chrono::milliseconds limit) {
    g_prompt_limit_ms.store(limit.count());
    lane().changed.notify_all();
}

std::chrono::milliseconds prompt_limit() { return std::chrono::milliseconds(g_prompt_limit_ms.load()); }

namespace detail {

std::shared_ptr<Waiting> submit(CallOptions options, Work work, std::function<void(std::shared_ptr<void>)> done) {
    Lane& l = lane();
    auto c = std::make_shared<Caller>();
    const auto now = Clock::now();
    c->counted_from = options.asked ? std::min(*options.asked, now) : now;
    c->patience = options.patience;
    c->person = std::move(options.person);
    c->failed = work.failed;
    c->done = std::move(done);
    std::shared_ptr<void> refused;
    {
        std::lock_guard lk(l.mutex);
        if (c->person && PersonWaitAccess::given_up(*c->person)) {
            refused = c->failed({KeyringError::Kind::NoAnswer, "the caller stopped waiting"});
        } else {
            std::shared_ptr<Task> t = options.shared_read.empty() ? nullptr : joinable(l, options.shared_read);
            const bool fresh = !t;
            if (fresh) {
                t = std::make_shared<Task>();
                t->run = std::move(work.run);
                t->shared_read = std::move(options.shared_read);
                t->changes = options.changes;
                l.queue.push_back(t);
            }
            t->callers.push_back(c);
            c->task = t;
            ++l.callers;
            if (!start_threads(l)) {
                c->task = nullptr;
                --l.callers;
                remove_caller(*t, *c);
                if (fresh) std::erase(l.queue, t);
                refused = c->failed({KeyringError::Kind::PlatformFailure, "cannot start a keyring call"});
            }
            l.changed.notify_all();
        }
    }
    if (refused) std::exchange(c->done, nullptr)(std::move(refused));
    return c;
}

}  // namespace detail

Conversation::~Conversation() {
    if (service_) g_object_unref(service_);
}

Outcome<void*> Conversation::service() {
    if (service_) return service_;
    if (unreachable_) return std::unexpected(*unreachable_);
    auto svc = open_service(static_cast<GCancellable*>(cancel_));
    if (!svc) {
        unreachable_ = svc.error();
        return std::unexpected(svc.error());
    }
    service_ = svc->release();
    return service_;
}

Outcome<Conversation::Found> Conversation::unlocked_item(const Entry& entry) {
    auto* cancel = static_cast<GCancellable*>(cancel_);
    auto opened = service();
    if (!opened) return std::unexpected(opened.error());
    auto* svc = static_cast<SecretService*>(*opened);
    auto items = find_items(svc, entry, cancel);
    if (!items) return std::unexpected(items.error());
    auto item = single(*items);
    if (!item) return std::unexpected(item.error());
    if (auto u = ensure_unlocked(svc, *item, cancel); !u) return std::unexpected(u.error());
    return Found{std::shared_ptr<void>(items->release(), [](void* l) { ItemListFree{}(static_cast<GList*>(l)); }),
                 *item};
}

namespace {

// The secret of an item as stored.
Outcome<std::string> secret_of(SecretItem* item, GCancellable* cancel) {
    GErr err;
    const bool loaded = secret_item_load_secret_sync(item, cancel, err.out());
    answered(err);
    if (!loaded) return std::unexpected(classify(err.get()));
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return std::unexpected(KeyringError{KeyringError::Kind::PlatformFailure, "no secret returned"});
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    return std::string(data ? data : "", data ? len : 0);
}

}  // namespace

Outcome<std::string> Conversation::get_password(const Entry& entry) {
    auto found = unlocked_item(entry);
    if (!found) return std::unexpected(found.error());
    auto text = secret_of(static_cast<SecretItem*>(found->item), static_cast<GCancellable*>(cancel_));
    if (text && !logtext::is_utf8(*text)) return std::unexpected(KeyringError{KeyringError::Kind::BadEncoding, {}});
    return text;
}

Outcome<void> Conversation::set_password(const Entry& entry, std::string_view password) {
    return change_secret(entry, password, nullptr);
}

Outcome<void> Conversation::delete_credential(const Entry& entry) {
    return change_secret(entry, std::nullopt, nullptr);
}

Outcome<void> Conversation::change(const Entry& entry, std::optional<std::string_view> password,
                                   std::optional<std::optional<std::string>>& before) {
    return change_secret(entry, password, &before);
}

Outcome<void> Conversation::change_secret(const Entry& entry, std::optional<std::string_view> password,
                                          std::optional<std::optional<std::string>>* before) {
    auto* cancel = static_cast<GCancellable*>(cancel_);
    GErr err;
    auto found = unlocked_item(entry);
    if (!found) {
        if (found.error().kind != KeyringError::Kind::NoEntry) return std::unexpected(found.error());
        if (before) before->emplace(std::nullopt);
        if (!password) return std::unexpected(found.error());
        auto* svc = static_cast<SecretService*>(*service());  // opened to find that there is no item
        if (auto ready = default_collection_ready(svc, cancel); !ready) return std::unexpected(ready.error());
        ValuePtr value(secret_value_new(password->data(), static_cast<gssize>(password->size()), "text/plain"));
        HashPtr attrs = attributes(entry, true);
        const std::string lbl = entry.label();
        const bool stored = secret_service_store_sync(svc, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      lbl.c_str(), value.get(), cancel, err.out());
        answered(err);
        if (!stored) return std::unexpected(classify(err.get()));
        return {};
    }
    auto* item = static_cast<SecretItem*>(found->item);
    if (before) {
        auto held = secret_of(item, cancel);
        if (!held) return std::unexpected(held.error());
        before->emplace(std::move(*held));
    }
    bool done = false;
    if (password) {
        ValuePtr value(secret_value_new(password->data(), static_cast<gssize>(password->size()), "text/plain"));
        done = secret_item_set_secret_sync(item, value.get(), cancel, err.out());
    } else {
        done = secret_item_delete_sync(item, cancel, err.out());
    }
    answered(err);
    if (!done) return std::unexpected(classify(err.get()));
    return {};
}

void Conversation::on_cut_off(std::function<void(Conversation&)> settle) {
    settle_ = std::move(settle);
    Lane& l = lane();
    std::lock_guard lk(l.mutex);
    if (t_current) t_current->settles = static_cast<bool>(settle_);
}

std::expected<std::string, KeyringError> Entry::get_password() const {
    CallOptions shared;
    shared.shared_read = entry_key(*this);
    return call<std::string>(std::move(shared),
                             [entry = *this](Conversation& c) { return c.get_password(entry); });
}

std::expected<void, KeyringError> Entry::set_password(std::string_view password) const {
    return call<void>(change(), [entry = *this, secret = std::string(password)](Conversation& c) {
        return c.set_password(entry, secret);
    });
}

std::expected<void, KeyringError> Entry::delete_credential() const {
    return call<void>(change(), [entry = *this](Conversation& c) { return c.delete_credential(entry); });
}

}  // namespace core::keyring
