#include "core/keyring.hpp"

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
    return {KeyringError::Kind::PlatformFailure, msg};
}

std::expected<ServicePtr, KeyringError> open_service(GCancellable* cancel) {
    GErr err;
    SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                cancel, err.out());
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

// One call to the store, waiting for its turn or having it.
struct Task {
    enum class State { Queued, Running, Done, Abandoned };
    std::function<void(GCancellable*)> work;  // leaves its outcome in `result`
    std::shared_ptr<void> result;
    GCancellable* cancel = g_cancellable_new();
    std::string shared_read;  // the entry a read asks for; other reads of it may join
    bool changes = false;     // a write or delete
    // The fields below are guarded by the lane's mutex.
    State state = State::Queued;
    Clock::time_point deadline = Clock::time_point::max();  // while running
    int waiters = 1;

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { g_object_unref(cancel); }
};

// The calls to the store, worked through one at a time by a thread that lives while there are any.
struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Task>> queue;
    std::shared_ptr<Task> running;
    bool worker = false;
    std::optional<Clock::time_point> prompt_since;  // the running call waits on an unlock prompt
    std::size_t callers = 0;                        // waiting for a call, those that stopped not counted
};

// Never destroyed: a worker may still be ending a cancelled call when the program exits.
Lane& lane() {
    static Lane* l = new Lane;
    return *l;
}

thread_local Task* t_current = nullptr;
thread_local std::shared_ptr<PersonWait> t_person;

void work_through(Lane& l) {
    std::unique_lock lk(l.mutex);
    while (!l.queue.empty()) {
        std::shared_ptr<Task> t = std::move(l.queue.front());
        l.queue.pop_front();
        if (t->state == Task::State::Abandoned) continue;
        t->state = Task::State::Running;
        t->deadline = Clock::now() + answer_limit();
        l.running = t;
        l.changed.notify_all();
        lk.unlock();
        t_current = t.get();
        t->work(t->cancel);
        t_current = nullptr;
        lk.lock();
        t->state = Task::State::Done;
        l.running.reset();
        l.prompt_since.reset();
        l.changed.notify_all();
    }
    l.worker = false;
}

// While alive, the running call waits on the store's unlock prompt and has the prompt limit.
class PromptTime {
public:
    PromptTime() { set(true); }
    ~PromptTime() { set(false); }
    PromptTime(const PromptTime&) = delete;
    PromptTime& operator=(const PromptTime&) = delete;

private:
    static void set(bool prompting) {
        Lane& l = lane();
        std::lock_guard lk(l.mutex);
        if (!t_current) return;
        const auto now = Clock::now();
        t_current->deadline = now + (prompting ? prompt_limit() : answer_limit());
        if (prompting) l.prompt_since = now;
        else l.prompt_since.reset();
        l.changed.notify_all();
    }
};

// A read may join a queued or running read of the same entry when no write or delete would come
// between them.
std::shared_ptr<Task> joinable(const Lane& l, const std::string& entry) {
    for (auto it = l.queue.rbegin(); it != l.queue.rend(); ++it) {
        const Task& q = **it;
        if (q.shared_read == entry && q.state == Task::State::Queued) return *it;
        if (q.changes && q.state == Task::State::Queued) return nullptr;
    }
    if (l.running && l.running->shared_read == entry) return l.running;
    return nullptr;
}

// Hands one conversation to the lane and waits for its outcome: while it waits for its turn, with
// no limit unless the call ahead holds an unlock prompt open; once it runs, for its own limit. Past
// the limit the conversation is cancelled and the caller, often a blocking-pool thread, is free.
template <class R>
std::expected<R, KeyringError> on_lane(std::string read_of, bool changes,
                                       std::function<std::expected<R, KeyringError>(GCancellable*)> work) {
    using Outcome = std::optional<std::expected<R, KeyringError>>;
    Lane& l = lane();
    std::unique_lock lk(l.mutex);
    std::shared_ptr<Task> t = read_of.empty() ? nullptr : joinable(l, read_of);
    if (t) {
        ++t->waiters;
        l.changed.notify_all();  // a waiter that stopped waiting may now leave the call to this one
    } else {
        t = std::make_shared<Task>();
        auto outcome = std::make_shared<Outcome>();
        t->result = outcome;
        t->work = [outcome, work = std::move(work)](GCancellable* cancel) { outcome->emplace(work(cancel)); };
        t->shared_read = std::move(read_of);
        t->changes = changes;
        l.queue.push_back(t);
        if (!l.worker) {
            try {
                std::thread([&l] { work_through(l); }).detach();
                l.worker = true;
            } catch (const std::system_error& e) {
                l.queue.pop_back();
                return std::unexpected(KeyringError{KeyringError::Kind::PlatformFailure,
                                                    fmt::format("cannot start a keyring call: {}", e.what())});
            }
        }
    }
    const auto joined = Clock::now();
    const std::shared_ptr<PersonWait> person = t_person;
    struct Caller {
        Lane& l;
        bool waits = true;
        void stop() { l.callers -= std::exchange(waits, false) ? 1 : 0; }
        ~Caller() { stop(); }  // the lane's mutex is held on every way out
    } caller{l};
    ++l.callers;
    auto deadline = [&] {
        if (t->state == Task::State::Running) return t->deadline;
        if (l.prompt_since) return std::max(joined, *l.prompt_since) + (person ? prompt_limit() : answer_limit());
        return Clock::time_point::max();
    };
    bool told = false;
    for (;;) {
        if (t->state == Task::State::Done) return std::static_pointer_cast<Outcome>(t->result)->value();
        if (person && PersonWaitAccess::given_up(*person)) {
            caller.stop();
            // The last waiter of a running call stays to hold it to its limit; nothing else would.
            if (t->state == Task::State::Queued || t->waiters > 1) {
                if (--t->waiters == 0) t->state = Task::State::Abandoned;
                return std::unexpected(KeyringError{KeyringError::Kind::NoAnswer, "the caller stopped waiting"});
            }
        } else if (person && l.prompt_since.has_value() != told) {
            // A prompt is open exactly while the running call (this one or one ahead) waits on it.
            told = !told;
            lk.unlock();
            PersonWaitAccess::tell(*person, told);
            lk.lock();
            continue;
        }
        const auto until = deadline();
        if (Clock::now() >= until) break;
        if (until == Clock::time_point::max()) l.changed.wait(lk);
        else l.changed.wait_until(lk, until);
    }
    --t->waiters;
    if (t->state == Task::State::Queued) {
        // Nothing was said to the store yet.
        if (t->waiters == 0) t->state = Task::State::Abandoned;
        return std::unexpected(no_answer());
    }
    caller.stop();
    std::shared_ptr<Task> running = t;
    lk.unlock();
    g_cancellable_cancel(running->cancel);
    // A request already sent cannot be called back: the store may still act on it.
    if (changes) return std::unexpected(KeyringError{KeyringError::Kind::NoAnswer, "the change may still be made"});
    return std::unexpected(no_answer());
}

// A locked item or collection is unlocked through the store's own prompt, with the time a person
// needs to answer it; a prompt that is dismissed or cannot be shown leaves the store out of reach.
std::expected<void, KeyringError> unlock(SecretService* svc, gpointer object, GCancellable* cancel) {
    PromptTime person;
    GList* objects = g_list_append(nullptr, object);
    GList* unlocked_raw = nullptr;
    GErr err;
    const gint n = secret_service_unlock_sync(svc, objects, cancel, &unlocked_raw, err.out());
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

// A new item goes into the default collection; when that is locked, it is unlocked first, so that
// its prompt gets a person's time.
std::expected<void, KeyringError> default_collection_unlocked(SecretService* svc, GCancellable* cancel) {
    GErr err;
    SecretCollection* raw =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, err.out());
    if (err) {
        if (raw) g_object_unref(raw);
        return std::unexpected(classify(err.get()));
    }
    if (!raw) return {};  // no default collection: the store itself says what it makes of that
    std::unique_ptr<SecretCollection, GObjectUnref> collection(raw);
    if (!secret_collection_get_locked(collection.get())) return {};
    return unlock(svc, collection.get(), cancel);
}

std::string entry_key(const Entry& e) {
    // Attribute values carry no NUL, so the joined key is unambiguous.
    return e.service() + std::string(1, '\0') + e.user() + std::string(1, '\0') + e.target();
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
    std::lock_guard lk(l.mutex);
    PersonWaitAccess::set_given_up(*this);
    l.changed.notify_all();
}

PersonWait::Scope::Scope(std::shared_ptr<PersonWait> wait) : previous_(std::exchange(t_person, std::move(wait))) {}

PersonWait::Scope::~Scope() { t_person = std::move(previous_); }

LaneState lane_state() {
    Lane& l = lane();
    std::lock_guard lk(l.mutex);
    LaneState out;
    out.calls = l.running ? 1 : 0;
    for (const auto& t : l.queue) out.calls += t->state == Task::State::Abandoned ? 0 : 1;
    out.callers = l.callers;
    out.prompt_open = l.prompt_since.has_value();
    return out;
}

void set_answer_limit(std::chrono::milliseconds limit) { g_answer_limit_ms.store(limit.count()); }

std::chrono::milliseconds answer_limit() { return std::chrono::milliseconds(g_answer_limit_ms.load()); }

void set_prompt_limit(std::chrono::milliseconds limit) { g_prompt_limit_ms.store(limit.count()); }

std::chrono::milliseconds prompt_limit() { return std::chrono::milliseconds(g_prompt_limit_ms.load()); }

std::expected<std::string, KeyringError> Entry::get_password() const {
    return on_lane<std::string>(entry_key(*this), false, [entry = *this](GCancellable* cancel) -> std::expected<std::string, KeyringError> {
        auto svc = open_service(cancel);
        if (!svc) return std::unexpected(svc.error());
        auto items = find_items(svc->get(), entry, cancel);
        if (!items) return std::unexpected(items.error());
        auto item = single(*items);
        if (!item) return std::unexpected(item.error());
        if (auto u = ensure_unlocked(svc->get(), *item, cancel); !u) return std::unexpected(u.error());

        GErr err;
        if (!secret_item_load_secret_sync(*item, cancel, err.out())) return std::unexpected(classify(err.get()));
        ValuePtr value(secret_item_get_secret(*item));
        if (!value) return std::unexpected(KeyringError{KeyringError::Kind::PlatformFailure, "no secret returned"});
        gsize len = 0;
        const gchar* data = secret_value_get(value.get(), &len);
        std::string text(data ? data : "", data ? len : 0);
        if (!logtext::is_utf8(text)) return std::unexpected(KeyringError{KeyringError::Kind::BadEncoding, {}});
        return text;
    });
}

std::expected<void, KeyringError> Entry::set_password(std::string_view password) const {
    return on_lane<void>({}, true, [entry = *this, secret = std::string(password)](
                             GCancellable* cancel) -> std::expected<void, KeyringError> {
        auto svc = open_service(cancel);
        if (!svc) return std::unexpected(svc.error());
        auto items = find_items(svc->get(), entry, cancel);
        if (!items) return std::unexpected(items.error());
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

        GErr err;
        if (items->get() == nullptr) {
            if (auto u = default_collection_unlocked(svc->get(), cancel); !u) return std::unexpected(u.error());
            HashPtr attrs = attributes(entry, true);
            const std::string lbl = entry.label();
            if (!secret_service_store_sync(svc->get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, lbl.c_str(),
                                           value.get(), cancel, err.out()))
                return std::unexpected(classify(err.get()));
            return {};
        }
        auto item = single(*items);
        if (!item) return std::unexpected(item.error());
        if (auto u = ensure_unlocked(svc->get(), *item, cancel); !u) return std::unexpected(u.error());
        if (!secret_item_set_secret_sync(*item, value.get(), cancel, err.out()))
            return std::unexpected(classify(err.get()));
        return {};
    });
}

std::expected<void, KeyringError> Entry::delete_credential() const {
    return on_lane<void>({}, true, [entry = *this](GCancellable* cancel) -> std::expected<void, KeyringError> {
        auto svc = open_service(cancel);
        if (!svc) return std::unexpected(svc.error());
        auto items = find_items(svc->get(), entry, cancel);
        if (!items) return std::unexpected(items.error());
        auto item = single(*items);
        if (!item) return std::unexpected(item.error());
        if (auto u = ensure_unlocked(svc->get(), *item, cancel); !u) return std::unexpected(u.error());
        GErr err;
        if (!secret_item_delete_sync(*item, cancel, err.out())) return std::unexpected(classify(err.get()));
        return {};
    });
}

}  // namespace core::keyring
