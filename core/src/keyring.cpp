#include "core/keyring.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "utf8.hpp"

namespace core::keyring {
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

// A locked item is unlocked through the store's own prompt; a prompt that is dismissed or
// cannot be shown leaves the store out of reach.
std::expected<void, KeyringError> ensure_unlocked(SecretService* svc, SecretItem* item, GCancellable* cancel) {
    if (!secret_item_get_locked(item)) return {};
    GList* objects = g_list_append(nullptr, item);
    GList* unlocked_raw = nullptr;
    GErr err;
    const gint n = secret_service_unlock_sync(svc, objects, cancel, &unlocked_raw, err.out());
    g_list_free(objects);
    ItemList unlocked(unlocked_raw);
    if (err) return std::unexpected(cancelled(err.get()) ? no_answer() : no_access(message_of(err.get())));
    if (n <= 0) return std::unexpected(no_access("The collection holding the entry is locked"));
    return {};
}

std::atomic<std::int64_t> g_answer_limit_ms{5000};

// Runs one conversation with the store on a thread of its own and waits for it at most the answer
// limit. Past the limit the conversation is cancelled and left to end by itself: the caller, often
// a blocking-pool thread, is free again, and the thread owns everything the work uses.
template <class R>
std::expected<R, KeyringError> bounded(std::function<std::expected<R, KeyringError>(GCancellable*)> work) {
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<R, KeyringError>> result;
        GCancellable* cancel = g_cancellable_new();
        Call() = default;
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() { g_object_unref(cancel); }
    };
    auto call = std::make_shared<Call>();
    try {
        std::thread([call, work = std::move(work)] {
            auto r = work(call->cancel);
            std::lock_guard lk(call->mutex);
            call->result.emplace(std::move(r));
            call->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(KeyringError{KeyringError::Kind::PlatformFailure,
                                            fmt::format("cannot start a keyring call: {}", e.what())});
    }
    std::unique_lock lk(call->mutex);
    if (!call->done.wait_for(lk, answer_limit(), [&] { return call->result.has_value(); })) {
        g_cancellable_cancel(call->cancel);
        return std::unexpected(no_answer());
    }
    return std::move(*call->result);
}

bool valid_attribute(std::string_view v) {
    return detail::is_utf8(v) && v.find('\0') == std::string_view::npos;
}

}  // namespace

std::string KeyringError::to_string() const {
    switch (kind) {
        case Kind::NoEntry: return "No matching entry found in secure storage";
        case Kind::NoStorageAccess: return "Couldn't access platform secure storage: " + cause;
        case Kind::PlatformFailure: return "Platform secure storage failure: " + cause;
        case Kind::BadEncoding: return "Data is not UTF-8 encoded";
        case Kind::NoAnswer: return "keyring did not answer";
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

void set_answer_limit(std::chrono::milliseconds limit) { g_answer_limit_ms.store(limit.count()); }

std::chrono::milliseconds answer_limit() { return std::chrono::milliseconds(g_answer_limit_ms.load()); }

std::expected<std::string, KeyringError> Entry::get_password() const {
    return bounded<std::string>([entry = *this](GCancellable* cancel) -> std::expected<std::string, KeyringError> {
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
        if (!detail::is_utf8(text)) return std::unexpected(KeyringError{KeyringError::Kind::BadEncoding, {}});
        return text;
    });
}

std::expected<void, KeyringError> Entry::set_password(std::string_view password) const {
    return bounded<void>([entry = *this, secret = std::string(password)](
                             GCancellable* cancel) -> std::expected<void, KeyringError> {
        auto svc = open_service(cancel);
        if (!svc) return std::unexpected(svc.error());
        auto items = find_items(svc->get(), entry, cancel);
        if (!items) return std::unexpected(items.error());
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

        GErr err;
        if (items->get() == nullptr) {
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
    return bounded<void>([entry = *this](GCancellable* cancel) -> std::expected<void, KeyringError> {
        auto svc = open_service(cancel);
        if (!svc) return std::unexpected(svc.error());
        auto items = find_items(svc->get(), entry, cancel);
        if (!items) return std::unexpected(items.error());
        auto item = single(*items);
        if (!item) return std::unexpected(item.error());
        GErr err;
        if (!secret_item_delete_sync(*item, cancel, err.out())) return std::unexpected(classify(err.get()));
        return {};
    });
}

}  // namespace core::keyring
