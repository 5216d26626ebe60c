/*
 * Reaches the session's Secret Service in two ways: through libsecret to search, store and clear
 * items, and through raw D-Bus calls for aliases, locking and a collection whose password is known
 * here. Each libsecret function opens its own proxy and turns the attribute map into a hash table,
 * while the raw calls share one helper that throws on an error reply. The two guard classes
 * remember the current default alias, replace it and put it back on destruction, so nested guards
 * must end in reverse order.
 */
#include "support/secret_store.hpp"

#include <random>

#include <libsecret/secret.h>

namespace kxtest {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
// gnome-keyring's own interface for handling collections with a known password, no prompt.
constexpr const char* kInternalIface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

struct Unref {
    void operator()(void* p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;

const GVariantType* vt(const char* type) { return reinterpret_cast<const GVariantType*>(type); }

// Takes ownership of `e`, so the caller must not use it afterwards. A null error gives "unknown".
std::string take_error(GError* e) {
    std::string m = e ? e->message : "unknown";
    if (e) g_error_free(e);
    return m;
}

ServicePtr service() {
    GError* e = nullptr;
    SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (!s) throw std::runtime_error("cannot open the secret service: " + take_error(e));
    return ServicePtr(s);
}

GHashTable* to_hash(const std::map<std::string, std::string>& attrs) {
    GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [k, v] : attrs) g_hash_table_insert(h, g_strdup(k.c_str()), g_strdup(v.c_str()));
    return h;
}

// GLib hands out one shared connection per process. ScratchCollection relies on that: a Secret
// Service session lasts only as long as the connection that opened it.
GDBusConnection* bus() {
    GError* e = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!c) throw std::runtime_error("no session bus: " + take_error(e));
    return c;  // the shared connection; one reference kept for the process
}

// Blocks for at most 10000 ms and consumes `params` if it is floating. A reply of another type
// than `reply_type` is an error too, so callers unpack without checking. The caller must unref the
// result.
GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* params,
               const char* reply_type) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus(), kBusName, path.c_str(), iface, method, params,
                                              vt(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &e);
    if (!r) throw std::runtime_error(std::string(method) + " failed: " + take_error(e));
    return r;
}

std::string object_path_reply(GVariant* r) {
    const gchar* p = nullptr;
    g_variant_get(r, "(&o)", &p);
    std::string out = p;
    g_variant_unref(r);
    return out;
}

GVariant* bytes(const std::string& s) {
    return g_variant_new_fixed_array(vt("y"), s.data(), s.size(), 1);
}

}  // namespace

std::vector<StoredItem> find_items(const std::map<std::string, std::string>& attributes) {
    auto svc = service();
    GHashTable* h = to_hash(attributes);
    GError* e = nullptr;
    // SECRET_SEARCH_ALL returns all matches, not just the first. Without the unlock and load
    // flags, locked items stay locked and no secrets are fetched.
    GList* items = secret_service_search_sync(svc.get(), nullptr, h, SECRET_SEARCH_ALL, nullptr, &e);
    g_hash_table_unref(h);
    // No match is a null list, so only `e` can tell a failure from an empty result.
    if (e) throw std::runtime_error("search failed: " + take_error(e));
    std::vector<StoredItem> out;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        StoredItem s;
        GHashTable* a = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer k = nullptr;
        gpointer v = nullptr;
        g_hash_table_iter_init(&it, a);
        while (g_hash_table_iter_next(&it, &k, &v))
            s.attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(a);
        gchar* label = secret_item_get_label(item);
        s.label = label ? label : "";
        g_free(label);
        const std::string path = g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
        // Dropping the last segment leaves the collection:
        // /org/freedesktop/secrets/collection/login/3 becomes
        // /org/freedesktop/secrets/collection/login.
        s.collection = path.substr(0, path.rfind('/'));
        s.locked = secret_item_get_locked(item);
        out.push_back(std::move(s));
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

void store_item(const std::map<std::string, std::string>& attributes, const std::string& secret,
                const std::string& label) {
    auto svc = service();
    GHashTable* h = to_hash(attributes);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* e = nullptr;
    // With a null schema libsecret adds no schema name, so the item carries only the attributes in
    // `h`.
    const bool ok = secret_service_store_sync(svc.get(), nullptr, h, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                              nullptr, &e);
    secret_value_unref(value);
    g_hash_table_unref(h);
    if (!ok) throw std::runtime_error("store failed: " + take_error(e));
}

void clear_items(const std::map<std::string, std::string>& attributes) {
    auto svc = service();
    GHashTable* h = to_hash(attributes);
    GError* e = nullptr;
    secret_service_clear_sync(svc.get(), nullptr, h, nullptr, &e);
    g_hash_table_unref(h);
    // Removing nothing also returns false, but sets no error, so clearing an absent item succeeds.
    if (e) throw std::runtime_error("clear failed: " + take_error(e));
}

std::string default_collection() {
    // When no default is set the service answers "/", which SetAlias accepts as "no collection",
    // so restoring that value works too.
    return object_path_reply(call(kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)"));
}

ScratchCollection::ScratchCollection() {
    std::random_device rd;
    for (int i = 0; i < 24; ++i) password_ += static_cast<char>('a' + rd() % 26);
    // A "plain" session carries secrets unencrypted, which is why password_ can go into the
    // messages below as it is.
    GVariant* opened = call(kServicePath, kServiceIface, "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* ignored = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &ignored, &session);
    // `&o` borrows from `opened`, so the path is copied before the unref; `v` gave a reference of
    // its own.
    session_ = session;
    g_variant_unref(ignored);
    g_variant_unref(opened);

    GVariantBuilder props;
    g_variant_builder_init(&props, vt("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("kestrix2 test collection"));
    // A secret as D-Bus carries it: session, parameters (empty for a plain session), value and
    // content type. The call below consumes it, so it needs no unref.
    GVariant* master = g_variant_new("(o@ay@ays)", session_.c_str(), bytes(""), bytes(password_), "text/plain");
    path_ = object_path_reply(call(kServicePath, kInternalIface, "CreateWithMasterPassword",
                                   g_variant_new("(a{sv}@(oayays))", &props, master), "(o)"));
    // Must come before SetAlias, or the destructor would restore the alias to the very collection
    // it deletes.
    previous_default_ = default_collection();
    g_variant_unref(call(kServicePath, kServiceIface, "SetAlias", g_variant_new("(so)", "default", path_.c_str()),
                         "()"));
}

ScratchCollection::~ScratchCollection() {
    try {
        // The test may have left the collection locked. The alias moves back before the delete, so
        // "default" does not point at a deleted collection.
        unlock();
        g_variant_unref(call(kServicePath, kServiceIface, "SetAlias",
                             g_variant_new("(so)", "default", previous_default_.c_str()), "()"));
        g_variant_unref(call(path_, "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)"));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "restoring the keyring failed: " << e.what();
    }
}

void ScratchCollection::lock() {
    const gchar* paths[] = {path_.c_str(), nullptr};
    g_variant_unref(call(kServicePath, kServiceIface, "Lock", g_variant_new("(^ao)", paths), "(aoo)"));
}

// Passes the password straight to the keyring's internal interface, where the standard Unlock may
// ask the user through a prompt.
void ScratchCollection::unlock() {
    GVariant* master = g_variant_new("(o@ay@ays)", session_.c_str(), bytes(""), bytes(password_), "text/plain");
    g_variant_unref(call(kServicePath, kInternalIface, "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", path_.c_str(), master), "()"));
}

NoDefaultCollection::NoDefaultCollection() : previous_default_(default_collection()) {
    // The path "/" removes the alias without touching the collection it named.
    g_variant_unref(call(kServicePath, kServiceIface, "SetAlias", g_variant_new("(so)", "default", "/"), "()"));
}

NoDefaultCollection::~NoDefaultCollection() {
    try {
        g_variant_unref(call(kServicePath, kServiceIface, "SetAlias",
                             g_variant_new("(so)", "default", previous_default_.c_str()), "()"));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "restoring the keyring's default collection failed: " << e.what();
    }
}

}  // namespace kxtest
