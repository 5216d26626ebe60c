/*
 * Connects to the bus named by DBUS_SESSION_BUS_ADDRESS, claims a prompter name there and parks
 * incoming method calls unanswered. GDBus runs the filter on its own worker thread, which stores
 * each call in held_ under m_ and wakes await_request(). The calls stay pending until
 * answer_all(), which the destructor also runs, sends each an error reply.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gio/gio.h>

namespace kxtest {

// Stands in for the desktop's password prompt: owns the prompter's name on the session bus and
// holds every request the keyring sends it, as a person who has not typed yet; answering dismisses
// the prompt.
class HeldPrompter {
public:
    HeldPrompter() {
        GError* e = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (!conn_) throw std::runtime_error(e ? e->message : "no session bus");
        // Installed before the name is requested, so a call that arrives as soon as the name is
        // owned is already caught.
        g_dbus_connection_add_filter(conn_, &HeldPrompter::filter, this, nullptr);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
        if (!r) throw std::runtime_error(e ? e->message : "RequestName failed");
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
        // In the D-Bus protocol 1 means this connection became the primary owner. Flag 4 asks not
        // to be queued, so a name owned elsewhere gives a different answer at once.
        if (answer != 1) throw std::runtime_error("the prompter's name is taken");
    }
    ~HeldPrompter() {
        // Replies need the open connection, so this comes before the close.
        answer_all();
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    HeldPrompter(const HeldPrompter&) = delete;
    HeldPrompter& operator=(const HeldPrompter&) = delete;

    // Requests held so far, answered ones included.
    std::size_t requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }
    bool await_request(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        // Tests held_, not the running count: a call already waiting returns true at once, while
        // after answer_all() only a new call does.
        return changed_.wait_for(lk, limit, [&] { return !held_.empty(); });
    }
    // The person gives up: every held request fails, and the keyring dismisses its prompt.
    void answer_all() {
        std::vector<GDBusMessage*> held;
        {
            std::lock_guard lk(m_);
            // Taking the whole list under the lock means no message is answered twice, and the
            // filter can go on storing new calls while the replies are sent.
            held.swap(held_);
        }
        for (GDBusMessage* msg : held) {
            GDBusMessage* reply =
                g_dbus_message_new_method_error_literal(msg, "org.freedesktop.DBus.Error.Failed", "dismissed");
            g_dbus_connection_send_message(conn_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
            g_object_unref(msg);
        }
    }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self) {
        auto* p = static_cast<HeldPrompter*>(self);
        // Outgoing messages, replies, signals and calls from the bus itself pass through
        // untouched; holding back replies would stall RequestName above.
        if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_sender(msg), "org.freedesktop.DBus") == 0)
            return msg;
        std::lock_guard lk(p->m_);
        p->held_.push_back(msg);  // owned until answered
        ++p->requests_;
        p->changed_.notify_all();
        // Null tells GDBus the message is consumed, so it sends no reply of its own. The reference
        // passed to the filter now belongs to held_, and answer_all() drops it.
        return nullptr;
    }

    GDBusConnection* conn_ = nullptr;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::vector<GDBusMessage*> held_;
    std::size_t requests_ = 0;
};

}  // namespace kxtest
