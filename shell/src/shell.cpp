/*
 * Hosts the program's web pages in GTK windows through WebKitGTK and carries messages both ways
 * between page and program. App::create sets up GTK and the web context, open_window builds a
 * window and loads its page through the private scheme, and run drives the loop until exit stops
 * it. A page's message is checked on the main thread, then answered on the spot as a window
 * operation or handed to the command handler as an Invocation. Command answers and emitted events
 * share one inbox, which a posted job empties into the windows' queues, so other threads need not
 * touch GTK or WebKit.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "handover.hpp"
#include "jsonbound/json_depth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

namespace shell {

namespace {

constexpr const char* kScheme = "kestrix";
constexpr const char* kOrigin = "kestrix://app/";
// The signal detail in open_window spells this name out again, so the two must change together or
// page messages stop arriving.
constexpr const char* kHandler = "kestrix";

using OJson = nlohmann::ordered_json;

// A view that has loaded nothing has a null URI; the test on the pointer must come first, because
// a string_view may not be built from null.
bool own_origin(const char* uri) { return uri && is_app_page(uri); }

// The text is pasted in as it stands, so it must already be valid JSON: "null" gives {"ok":null}.
// An error, by contrast, is plain text that dump quotes and escapes.
std::string reply_ok(const std::string& json_text) { return "{\"ok\":" + json_text + "}"; }
std::string reply_err(const std::string& error) { return OJson{{"err", error}}.dump(); }

// The page's policy plus the page's own script digests; 'self' stays beside the digests because
// WebKit does not load the module script on the digest alone.
std::string policy_with_digests(const std::string& csp, const std::vector<std::string>& digests) {
    // Without digests the policy goes out unchanged, which is also the case for a 404 answer.
    if (digests.empty()) return csp;
    std::string out = csp;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Closes the last directive before a new one is added: "img-src 'self' " with digest D becomes
    // "img-src 'self'; script-src 'self' D;". Digests are joined as given, so each must bring its
    // own quotes. The policy passed in should hold no script-src, since browsers keep the first of
    // two equal directives and ignore the second.
    if (!out.empty() && out.back() != ';') out += ';';
    out += " script-src 'self'";
    for (const auto& d : digests) out += " " + d;
    out += ";";
    return out;
}

// Answers one page message; owns the references the answer needs, so it outlives the App safely.
struct PendingReply {
    // Each pointer stands for one reference that finish gives back. Copies of the struct share
    // those references, so finish may run on just one of them, and once.
    WebKitScriptMessageReply* reply;
    JSCContext* js;

    void finish(const std::string& text) {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};

// The main loop's life: work posted before it runs waits for it; once it has ended, replies and
// events are dropped, because GTK and WebKit may only be touched from the main thread and nothing
// drains the queue any more.
std::atomic<bool> g_loop_ended{false};

// Always queued, never run in place: a thread that finds the main context free would otherwise
// acquire it and run the job itself.
void post_to_main(std::function<void()> f) {
    // Work refused here is destroyed in the caller's thread without having run.
    if (g_loop_ended.load(std::memory_order_acquire)) return;
    auto* heap = new std::function<void()>(std::move(f));
    GSource* src = g_idle_source_new();
    // Idle sources start out below GTK's redraw priority; at the default priority a busy window
    // does not hold posted work back.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
            // Looked at a second time because the loop may have ended between queueing and
            // dispatch. The job is skipped then, and the destroy callback below still frees it.
            if (!g_loop_ended.load(std::memory_order_acquire)) (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    // Null means the global default context, the one gtk_main runs. The context takes its own
    // reference, so the local one is dropped next.
    g_source_attach(src, nullptr);
    g_source_unref(src);
}

}  // namespace

// What one command needs until it is answered. Copies of the Invocation share it, so a handler can
// keep a copy and answer later from another thread.
struct Invocation::State {
    std::string window;
    std::string command;
    std::string args;
    PendingReply pending;
    // Weak, so a command still under way does not keep the application alive; the inbox beside it
    // is held strongly, so an answer can be queued even after the application has gone.
    std::weak_ptr<App::Impl> app;
    std::shared_ptr<handover::Inbox> inbox;
    // Set by the first answer; later ones are ignored, whichever thread they come from.
    std::atomic<bool> answered{false};

    void answer(std::string text);
    // Runs when the last copy of the Invocation is dropped. A handler that accepted a command and
    // forgot it thus still ends the page's wait with an error; after a normal answer this call
    // does nothing.
    ~State() { answer(reply_err(fmt::format("command {} ended without an answer", command))); }
};

const std::string& Invocation::window() const { return state_->window; }
const std::string& Invocation::command() const { return state_->command; }
const std::string& Invocation::args_json() const { return state_->args; }
// The result must be JSON text, because reply_ok does not check it. Like reject, it only queues
// the answer; the page is reached later from the main loop.
void Invocation::resolve(std::string json_text) const { state_->answer(reply_ok(json_text)); }
void Invocation::reject(std::string error) const { state_->answer(reply_err(error)); }

std::optional<std::string> engine_version() {
    // These calls report the library loaded at run time, which may be newer than the headers the
    // program was built with.
    const guint major = webkit_get_major_version();
    if (major == 0) return std::nullopt;
    return fmt::format("{}.{}.{}", major, webkit_get_minor_version(), webkit_get_micro_version());
}

bool is_app_page(std::string_view uri) { return uri.starts_with(kOrigin); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

// Owned by Impl::windows. The signal handlers keep raw pointers to it, so it has to stay at one
// address until its GTK window is destroyed.
struct Window {
    std::string label;
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    WindowEventHandler on_event;
    handover::PageQueue queue;
    // Starting values chosen so that the first configure-event counts as both a resize and a move;
    // positions can be negative, hence INT32_MIN and not -1.
    int last_w = -1, last_h = -1, last_x = INT32_MIN, last_y = INT32_MIN;

    // The event goes by reference so the handler can write to it; prevent_close comes back to the
    // delete-event callback this way.
    void fire(WindowEvent& ev) {
        if (on_event) on_event(ev);
    }
};

// The application's state, used on the main thread except for the atomic count and the inbox that
// send takes from any thread.
struct App::Impl {
    Context ctx;
    Options opts;
    WebKitWebContext* web = nullptr;
    WebKitWebsiteDataManager* data = nullptr;
    // The transparent comparison lets find look up a string_view without building a string.
    // Entries hold pointers, so a Window does not move when the map changes.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::atomic<std::size_t> window_total{0};  // windows.size(), readable from any thread
    // Lets callbacks and commands refer back to this object; a strong pointer to itself would keep
    // it from being freed.
    std::weak_ptr<Impl> self;
    std::shared_ptr<handover::Inbox> inbox = std::make_shared<handover::Inbox>();
    // Raised before use, so the first ticket is 1 and 0 stays free to mean "nothing to wait for".
    std::uint64_t last_ticket = 0;
    CommandHandler handler;
    int exit_code = 0;
    bool running = false;
    bool quit_requested = false;

    Window* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    void serve(WebKitURISchemeRequest* req) {
        const char* path = webkit_uri_scheme_request_get_path(req);
        std::optional<ServedAsset> asset;
        if (ctx.asset && path) asset = ctx.asset(path);
        const int status = asset ? 200 : 404;
        // Takes only the bytes out of the asset; its type and digests are still read further down.
        std::string body = asset ? std::move(asset->bytes) : std::string("not found");
        // Copies the body, because WebKit may read the stream after this method has returned.
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(resp, asset ? asset->mime.c_str() : "text/plain");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const std::string csp = policy_with_digests(ctx.csp, asset ? asset->script_digests : std::vector<std::string>{});
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        // The response takes ownership of the headers, which is why they are not freed below with
        // the other objects.
        webkit_uri_scheme_response_set_http_headers(resp, headers);
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    void eval(Window& w, const std::string& script) {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // Any thread. What was sent before the loop ran waits for it; after it has ended, nothing is
    // carried.
    static void send(const std::weak_ptr<Impl>& app, const std::shared_ptr<handover::Inbox>& inbox,
                     handover::Item item) {
        // Past this point in the program's life the item is simply destroyed, and a reply in it is
        // not finished.
        if (g_loop_ended.load(std::memory_order_acquire)) return;
        // The inbox decides whether a job is needed: nothing is posted when put returns false.
        if (!inbox->put(std::move(item))) return;
        post_to_main([app, inbox] {
            auto items = inbox->take();
            // Without an application there is no page to send events to, so they are dropped.
            // Replies are still finished, because that is what gives back their WebKit references.
            if (auto impl = app.lock()) {
                impl->hand_over(items);
                return;
            }
            for (auto& left : items)
                if (left.kind == handover::Item::Kind::Reply) left.answer();
        });
    }

    // Spreads one batch over the windows in the order it was taken. A reply goes to the window
    // that asked; an event or state is copied into each window's queue, where the copies share one
    // script text.
    void hand_over(std::vector<handover::Item>& items) {
        for (auto& item : items) {
            if (item.kind == handover::Item::Kind::Reply) {
                if (Window* w = find(item.window))
                    w->queue.add(std::move(item), hand(*w));
                else
                    item.answer();  // the page is gone; the answer still releases what it holds
                continue;
            }
            for (auto& [_, w] : windows) w->queue.add(item, hand(*w));
        }
    }

    // Makes the callback through which a window's queue delivers an item. It returns 0 when the
    // item is dealt with at once, or a ticket when a script's end will be reported later through
    // ran. It refers to the window directly, so it must not be used after that window is gone.
    handover::PageQueue::Hand hand(Window& w) {
        return [this, &w](handover::Item& item) -> std::uint64_t {
            if (item.kind == handover::Item::Kind::Reply) {
                // Comes before the origin test: an answer must be finished even when the view has
                // moved to another page.
                item.answer();
                return 0;
            }
            // A script meant for the embedded page is dropped when the view shows anything else,
            // and the 0 keeps the queue from waiting for it.
            if (!own_origin(webkit_web_view_get_uri(w.view))) return 0;
            if (item.kind == handover::Item::Kind::Event) {
                eval(w, *item.script);
                return 0;
            }
            // Holds the label and not a pointer, because the window may be destroyed before the
            // script has finished.
            struct Run {
                std::weak_ptr<Impl> app;
                std::string label;
                std::uint64_t ticket;
            };
            // Tickets are numbered across all windows. If a window closes and another opens under
            // its label, a late result from the old one carries a ticket the new one was not
            // given.
            auto* run = new Run{self, w.label, ++last_ticket};
            webkit_web_view_evaluate_javascript(
                w.view, item.script->c_str(), static_cast<gssize>(item.script->size()), nullptr, nullptr, nullptr,
                [](GObject* view, GAsyncResult* res, gpointer p) {
                    // Takes ownership first, so the early returns below free it too.
                    std::unique_ptr<Run> done(static_cast<Run*>(p));
                    // A script that failed has run all the same: the next state may go.
                    GError* err = nullptr;
                    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err))
                        g_object_unref(v);
                    if (err) g_error_free(err);
                    auto impl = done->app.lock();
                    if (!impl) return;
                    if (Window* win = impl->find(done->label)) win->queue.ran(done->ticket, impl->hand(*win));
                },
                run);
            // Reading run here is sound because the completion callback is delivered from the main
            // loop, after this function has returned.
            return run->ticket;
        };
    }

    // Carries out one window request and returns the finished reply text. The operation must be
    // named in window_permissions before its arguments are looked at.
    std::string window_op(Window& w, const std::string& op, const OJson& args) {
        if (!ctx.window_permissions.count(op)) return reply_err(fmt::format("window operation {} not permitted", op));
        GtkWindow* gw = GTK_WINDOW(w.gtk);
        // Gives nothing for a missing or non-numeric field. Fractions are cut towards zero, so
        // 800.9 becomes 800. If args is not an object, find returns end and the field counts as
        // missing.
        auto num = [&](const char* k) -> std::optional<int> {
            auto it = args.find(k);
            if (it == args.end() || !it->is_number()) return std::nullopt;
            return static_cast<int>(it->get<double>());
        };
        if (op == "set_title") {
            auto it = args.find("title");
            if (it == args.end() || !it->is_string()) return reply_err("set_title needs a text title");
            gtk_window_set_title(gw, it->get<std::string>().c_str());
            return reply_ok("null");
        }
        if (op == "set_always_on_top") {
            auto it = args.find("on");
            if (it == args.end() || !it->is_boolean()) return reply_err("set_always_on_top needs a flag");
            gtk_window_set_keep_above(gw, it->get<bool>() ? TRUE : FALSE);
            return reply_ok("null");
        }
        if (op == "set_size") {
            auto width = num("width"), height = num("height");
            if (!width || !height || *width <= 0 || *height <= 0) return reply_err("set_size needs a positive size");
            gtk_window_resize(gw, *width, *height);
            return reply_ok("null");
        }
        if (op == "set_position") {
            auto x = num("x"), y = num("y");
            // Unlike a size, a position may be zero or negative, as on a monitor left of the main
            // one.
            if (!x || !y) return reply_err("set_position needs a position");
            gtk_window_move(gw, *x, *y);
            return reply_ok("null");
        }
        // A close asks as the window frame does: the window's close handler may hide it instead.
        // GTK sends the request from its loop, after this reply.
        if (op == "close") {
            gtk_window_close(gw);
            return reply_ok("null");
        }
        if (op == "hide") {
            gtk_widget_hide(w.gtk);
            return reply_ok("null");
        }
        if (op == "show") {
            // show_all and not show: a window opened hidden has not had its web view shown yet.
            gtk_widget_show_all(w.gtk);
            return reply_ok("null");
        }
        if (op == "inner_size") {
            int width = 0, height = 0;
            gtk_window_get_size(gw, &width, &height);
            return reply_ok(OJson{{"width", width}, {"height", height}}.dump());
        }
        if (op == "outer_position") {
            int x = 0, y = 0;
            gtk_window_get_position(gw, &x, &y);
            return reply_ok(OJson{{"x", x}, {"y", y}}.dump());
        }
        // Reached when the permission set names an operation that has no branch above; the page
        // gets the same refusal as for one not permitted.
        return reply_err(fmt::format("window operation {} not permitted", op));
    }

    // One message from a page; answered here or through an Invocation.
    void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
        // Takes its own references, because a command may be answered long after the signal that
        // brought the message has returned. Each way out below must finish this reply or pass it
        // on.
        PendingReply pending{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
        // Only the embedded page may use the bridge; navigations away from it are refused too, so
        // this answers what slipped through (a view caught between two pages).
        if (!own_origin(webkit_web_view_get_uri(w.view))) {
            pending.finish(reply_err("commands are answered only for the application's own page"));
            return;
        }
        if (!jsc_value_is_string(value)) {
            pending.finish(reply_err("malformed message"));
            return;
        }
        char* raw = jsc_value_to_string(value);
        auto parsed = jsonbound::parse_bounded<OJson>(raw ? raw : "");
        g_free(raw);
        if (!parsed) {
            pending.finish(reply_err("malformed message: " + parsed.error()));
            return;
        }
        const OJson& msg = *parsed;
        if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
            pending.finish(reply_err("malformed message"));
            return;
        }
        const std::string kind = msg["kind"].get<std::string>();
        // Missing arguments become an empty object, so a command without any reaches its handler
        // as "{}".
        const OJson args = msg.contains("args") ? msg["args"] : OJson::object();
        if (kind == "window") {
            // A missing or non-text op becomes the empty string, which matches no branch of
            // window_op and is refused there.
            const std::string op = msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : "";
            pending.finish(window_op(w, op, args));
            return;
        }
        if (kind != "invoke" || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            pending.finish(reply_err("malformed message"));
            return;
        }
        // From here the state answers the page. Calling pending.finish directly as well would give
        // the references back twice.
        auto state = std::make_shared<Invocation::State>();
        state->app = self;
        state->inbox = inbox;
        state->window = w.label;
        state->command = msg["cmd"].get<std::string>();
        state->args = args.dump();
        state->pending = pending;
        Invocation inv(state);
        // A handler returns false for a command it does not know. If it has already answered, the
        // rejection has no effect; if it returns true without answering or keeping a copy, the
        // state's destructor answers.
        if (!handler || !handler(inv)) inv.reject(not_found_text(state->command));
    }
};

// Carried with the events, so that an answer never reaches the page ahead of a state sent before it.
void Invocation::State::answer(std::string text) {
    // exchange sets the flag and reads its old value in one step, so of two threads answering at
    // once just one goes on.
    if (answered.exchange(true)) return;
    App::Impl::send(app, inbox,
                    {handover::Item::Kind::Reply, nullptr, window,
                     [p = pending, text = std::move(text)]() mutable { p.finish(text); }});
}

App::App(Context ctx, Options opts) : impl_(std::make_shared<Impl>()) {
    // Has to wait until make_shared has finished: the weak pointer is taken from the shared one.
    // Invocations and script callbacks copy it later.
    impl_->self = impl_;
    impl_->ctx = std::move(ctx);
    impl_->opts = std::move(opts);
    Impl* impl = impl_.get();
    if (!impl->opts.data_dir.empty()) {
        const std::string cache = impl->opts.data_dir + "/cache";
        impl->data = webkit_website_data_manager_new("base-data-directory", impl->opts.data_dir.c_str(),
                                                     "base-cache-directory", cache.c_str(), nullptr);
    } else {
        // With no data directory, cookies, storage and cache live in memory and end with the
        // process.
        impl->data = webkit_website_data_manager_new_ephemeral();
    }
    impl->web = webkit_web_context_new_with_website_data_manager(impl->data);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    // The context is given a bare pointer to Impl, so no request may be served once App has let go
    // of it.
    webkit_web_context_register_uri_scheme(
        impl->web, kScheme,
        [](WebKitURISchemeRequest* req, gpointer p) { static_cast<Impl*>(p)->serve(req); }, impl, nullptr);
}

// Has to come before other GTK use in the program. On failure it fills error and returns null,
// where gtk_init would end the process.
std::unique_ptr<App> App::create(Context ctx, Options opts, std::string& error) {
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "cannot open a display";
        return nullptr;
    }
    // Clears the mark left by an earlier App's run, without which post_to_main would drop
    // everything sent to this one.
    g_loop_ended.store(false, std::memory_order_release);
    return std::unique_ptr<App>(new App(std::move(ctx), std::move(opts)));
}

App::~App() {
    // The map is emptied before any widget is destroyed. The destroy handler looks its window up
    // there and, finding nothing, neither fires Destroyed nor erases entries during the loop
    // below. The local map keeps the Window objects alive for callbacks that run meanwhile.
    auto windows = std::move(impl_->windows);
    impl_->windows.clear();
    for (auto& [_, w] : windows) {
        w->queue.abandon();
        if (w->gtk) gtk_widget_destroy(w->gtk);
    }
    if (impl_->web) g_object_unref(impl_->web);
    if (impl_->data) g_object_unref(impl_->data);
}

// Read afresh for each message, so it may be set after windows are open; until then commands are
// answered as not found.
void App::set_command_handler(CommandHandler h) { impl_->handler = std::move(h); }

const Context& App::context() const { return impl_->ctx; }

// Builds a window, connects its signals and starts loading its page. Returns false, changing
// nothing, when the label is already in use.
bool App::open_window(const WindowConfig& cfg) {
    if (impl_->find(cfg.label)) return false;
    auto w = std::make_unique<Window>();
    Window* win = w.get();
    win->label = cfg.label;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    for (const auto& src : impl_->opts.user_scripts) {
        // Runs in the top frame before the page's own scripts, so whatever these scripts define is
        // there when the page starts.
        WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
    struct MsgCtx {
        Impl* impl;
        Window* win;
    };
    // Freed by the closure's destroy callback when the signal is disconnected; the other context
    // structs here are released the same way.
    auto* mctx = new MsgCtx{impl_.get(), win};
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::kestrix",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer p) -> gboolean {
            auto* m = static_cast<MsgCtx*>(p);
            m->impl->on_message(*m->win, value, reply);
            // TRUE tells WebKit that the reply is being handled, even if it is given only later.
            return TRUE;
        }),
        mctx, [](gpointer p, GClosure*) { delete static_cast<MsgCtx*>(p); }, GConnectFlags{});

    // The web context and content manager can be set only while the view is constructed, hence
    // g_object_new with properties.
    win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web,
                                             "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    // No frame of a window ever leaves the embedded page: a link, a script, a form or a new
    // window aimed elsewhere is refused before anything is fetched.
    struct NavCtx {
        Impl* impl;
        std::string label;
    };
    g_signal_connect_data(
        win->view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer p) -> gboolean {
            // Other decisions, such as how to treat a response, are left to WebKit's default by
            // returning FALSE.
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A new window is refused even for an embedded page, because only a plain navigation
            // passes this test.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_origin(uri)) return FALSE;
            webkit_policy_decision_ignore(decision);
            auto* n = static_cast<NavCtx*>(p);
            if (n->impl->opts.on_navigation_refused) n->impl->opts.on_navigation_refused(n->label, uri ? uri : "");
            return TRUE;
        }),
        new NavCtx{impl_.get(), cfg.label}, [](gpointer p, GClosure*) { delete static_cast<NavCtx*>(p); },
        GConnectFlags{});
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

    win->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win->gtk);
    gtk_window_set_title(gw, cfg.title.c_str());
    gtk_window_set_default_size(gw, cfg.width, cfg.height);
    gtk_window_set_resizable(gw, cfg.resizable ? TRUE : FALSE);
    gtk_window_set_keep_above(gw, cfg.always_on_top ? TRUE : FALSE);
    // One limit is enough to set the hint; the other then stays 0 and does not restrict the
    // window.
    if (cfg.min_width > 0 || cfg.min_height > 0) {
        GdkGeometry geo{};
        geo.min_width = cfg.min_width;
        geo.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    const auto& ctx = impl_->ctx;
    // The icon is used only if its bytes match its size exactly, four per pixel: 32 by 32 needs
    // 4096. Otherwise the window opens without one.
    if (ctx.icon_width > 0 && ctx.icon_rgba.size() == static_cast<std::size_t>(ctx.icon_width * ctx.icon_height * 4)) {
        GBytes* px = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width, ctx.icon_height,
                                                    ctx.icon_width * 4);
        gtk_window_set_icon(gw, icon);
        g_object_unref(icon);
        g_bytes_unref(px);
    }
    // The view is created with a floating reference, which the container takes over; destroying
    // the window therefore releases the view as well.
    gtk_container_add(GTK_CONTAINER(win->gtk), GTK_WIDGET(win->view));

    // Reached from the window frame and from gtk_window_close alike. TRUE keeps the window; FALSE
    // lets GTK destroy it, which leads to the destroy handler below.
    g_signal_connect(win->gtk, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         WindowEvent ev{WindowEvent::Kind::CloseRequested};
                         static_cast<Window*>(p)->fire(ev);
                         return ev.prevent_close ? TRUE : FALSE;
                     }),
                     win);
    // Returning FALSE lets GTK go on with its own focus handling.
    auto focus_in = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        WindowEvent ev{WindowEvent::Kind::Focused, true};
        static_cast<Window*>(p)->fire(ev);
        return FALSE;
    };
    auto focus_out = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        WindowEvent ev{WindowEvent::Kind::Focused, false};
        static_cast<Window*>(p)->fire(ev);
        return FALSE;
    };
    auto scale = +[](GObject* obj, GParamSpec*, gpointer p) {
        WindowEvent ev{WindowEvent::Kind::ScaleFactorChanged};
        ev.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(obj));
        static_cast<Window*>(p)->fire(ev);
    };
    g_signal_connect(win->gtk, "focus-in-event", G_CALLBACK(focus_in), win);
    g_signal_connect(win->gtk, "focus-out-event", G_CALLBACK(focus_out), win);
    g_signal_connect(win->gtk, "notify::scale-factor", G_CALLBACK(scale), win);
    // Keeps the label and not the Window, so that a window ~App has already taken out of the map
    // is simply not found.
    struct DestroyCtx {
        Impl* impl;
        std::string label;
    };
    g_signal_connect_data(
        win->gtk, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer p) {
            auto* d = static_cast<DestroyCtx*>(p);
            auto it = d->impl->windows.find(d->label);
            if (it != d->impl->windows.end()) {
                it->second->queue.abandon();
                WindowEvent ev{WindowEvent::Kind::Destroyed};
                // Fired before the entry is erased, so during Destroyed the window is still found
                // by its label and still counted. The erase frees the Window; nothing may use it
                // afterwards.
                it->second->fire(ev);
                it->second->gtk = nullptr;
                d->impl->windows.erase(it);
                d->impl->window_total.store(d->impl->windows.size());
            }
        }),
        new DestroyCtx{impl_.get(), cfg.label}, [](gpointer p, GClosure*) { delete static_cast<DestroyCtx*>(p); },
        GConnectFlags{});
    struct CfgCtx {
        Impl* impl;
        Window* win;
    };
    // GTK sends this signal for moves and resizes alike, so the last values tell which one
    // happened: going from (100,50) to (120,50) at the same size sends only "moved".
    g_signal_connect_data(
        win->gtk, "configure-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* ev, gpointer p) -> gboolean {
            auto* c = static_cast<CfgCtx*>(p);
            Window& w2 = *c->win;
            if (ev->width != w2.last_w || ev->height != w2.last_h) {
                w2.last_w = ev->width;
                w2.last_h = ev->height;
                // Run directly and not through the queue, so it keeps no order with events from
                // emit. The test before the call makes it do nothing on a page that has not
                // defined the function. Doubled braces are fmt's escape: 800 by 600 gives
                // {"width":800,"height":600}.
                c->impl->eval(w2, fmt::format("window.__kx_window_event && window.__kx_window_event(\"resized\", "
                                              "{{\"width\":{},\"height\":{}}});",
                                              ev->width, ev->height));
            }
            if (ev->x != w2.last_x || ev->y != w2.last_y) {
                w2.last_x = ev->x;
                w2.last_y = ev->y;
                c->impl->eval(w2, fmt::format("window.__kx_window_event && window.__kx_window_event(\"moved\", "
                                              "{{\"x\":{},\"y\":{}}});",
                                              ev->x, ev->y));
            }
            return FALSE;
        }),
        new CfgCtx{impl_.get(), win}, [](gpointer p, GClosure*) { delete static_cast<CfgCtx*>(p); }, GConnectFlags{});

    const std::string url = std::string(kOrigin) + cfg.url;
    webkit_web_view_load_uri(win->view, url.c_str());
    if (cfg.visible) gtk_widget_show_all(win->gtk);
    // Moves only the owning pointer; the Window stays where it is, so the raw pointers given to
    // the signals above remain valid.
    impl_->windows.emplace(cfg.label, std::move(w));
    impl_->window_total.store(impl_->windows.size());
    return true;
}

bool App::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool App::show_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (!w) return false;
    gtk_widget_show_all(w->gtk);
    return true;
}

// The page keeps running and the window still counts in window_count; only closing removes it.
bool App::hide_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (!w) return false;
    gtk_widget_hide(w->gtk);
    return true;
}

bool App::focus_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (!w) return false;
    gtk_window_present(GTK_WINDOW(w->gtk));
    return true;
}

bool App::set_always_on_top(std::string_view label, bool on) {
    Window* w = impl_->find(label);
    if (!w) return false;
    gtk_window_set_keep_above(GTK_WINDOW(w->gtk), on ? TRUE : FALSE);
    return true;
}

// Reports GTK's visible flag, which stays true for a window that is minimised or covered.
bool App::is_visible(std::string_view label) const {
    Window* w = impl_->find(label);
    return w && gtk_widget_get_visible(w->gtk);
}

// True means that the close was asked for, not that it happened: the window's event handler can
// still prevent it.
bool App::close_window(std::string_view label) {
    Window* w = impl_->find(label);
    if (!w) return false;
    gtk_window_close(GTK_WINDOW(w->gtk));
    return true;
}

// The window must already be open; for an unknown label the handler is dropped without notice.
void App::set_event_handler(std::string_view label, WindowEventHandler h) {
    if (Window* w = impl_->find(label)) w->on_event = std::move(h);
}

std::size_t App::window_count() const { return impl_->window_total.load(); }

// No value means no such window; an open window without a title gives an empty string.
std::optional<std::string> App::window_title(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return std::nullopt;
    const char* t = gtk_window_get_title(GTK_WINDOW(w->gtk));
    return std::string(t ? t : "");
}

// Every page listens for any target, so an event addressed to one window reaches all of them.
void App::emit(std::string event, std::string payload_json) {
    // Each state carries the whole of it: only the newest one not yet run is worth running.
    const auto kind = event == "state-update" ? handover::Item::Kind::State : handover::Item::Kind::Event;
    // dump turns the name into a quoted, escaped literal that can stand in the script.
    const std::string name = OJson(event).dump();
    auto script = std::make_shared<std::string>();
    // Room for the whole script in one allocation: the fixed parts come to 43 characters, which
    // the 48 covers.
    script->reserve(payload_json.size() + 2 * name.size() + 48);
    script->append("window.__kx_event && window.__kx_event(").append(name).append(", ");
    // Inserted unchecked as an argument of the call, so the payload must be valid JSON.
    script->append(payload_json).append(");");
    Impl::send(impl_, impl_->inbox, {kind, std::move(script), {}, {}});
}

void App::emit_to(std::string /*label*/, std::string event, std::string payload_json) {
    emit(std::move(event), std::move(payload_json));
}

// Queued even when called on the main thread, so there f runs only after the current callback has
// returned.
void App::post(std::function<void()> f) { post_to_main(std::move(f)); }

// Runs body as the body of an async function in the page, so it needs a return statement to give a
// value. done gets JSON text and an empty error, or no value and a message. For an unknown label
// it is called before this method returns, otherwise later from the main loop.
void App::call_js(std::string_view label, std::string body,
                  std::function<void(std::optional<std::string>, std::string)> done) {
    Window* w = impl_->find(label);
    if (!w) {
        done(std::nullopt, "no such window");
        return;
    }
    // The C callback can carry only a pointer, so the function moves to the heap; the callback
    // takes it back into a unique_ptr and frees it.
    auto* cb = new std::function<void(std::optional<std::string>, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(std::optional<std::string>, std::string)>> f(
                static_cast<std::function<void(std::optional<std::string>, std::string)>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                std::string msg = err ? err->message : "script failed";
                if (err) g_error_free(err);
                (*f)(std::nullopt, msg);
                return;
            }
            std::string json = "null";
            // undefined has no JSON form, so a body that returns nothing is reported as "null".
            if (!jsc_value_is_undefined(v)) {
                char* text = jsc_value_to_json(v, 0);
                if (text) {
                    json = text;
                    g_free(text);
                }
            }
            g_object_unref(v);
            (*f)(json, "");
        },
        cb);
}

int App::run() {
    // An exit job may already have been dispatched outside gtk_main, where there was no loop to
    // quit. Entering the loop now would leave nothing to stop it.
    if (impl_->quit_requested) {
        g_loop_ended.store(true, std::memory_order_release);
        return impl_->exit_code;
    }
    impl_->running = true;
    gtk_main();
    impl_->running = false;
    // Set as soon as the loop returns: threads still working then have their answers and events
    // dropped instead of queued for a loop that no longer runs.
    g_loop_ended.store(true, std::memory_order_release);
    return impl_->exit_code;
}

// Callable from any thread, as the change is made in a posted job. exit(3) called before run
// normally waits in the queue; gtk_main then dispatches it with running set, quits, and run
// returns 3.
void App::exit(int code) {
    std::weak_ptr<Impl> weak = impl_;
    post_to_main([weak, code] {
        auto impl = weak.lock();
        if (!impl) return;
        impl->exit_code = code;
        impl->quit_requested = true;
        if (impl->running) gtk_main_quit();
    });
}

}  // namespace shell
