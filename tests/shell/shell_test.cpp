// Real GTK windows and WebKit views on a virtual display, serving the real embedded page.
#include "assets/assets.hpp"
#include "shell/shell.hpp"
#include "support/loopback_http.hpp"
#include "support/webview_driver.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <atomic>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// Records policy violations before any page script runs.
constexpr const char* kViolationProbe =
    "window.__kx_violations = [];"
    "document.addEventListener('securitypolicyviolation',"
    " e => window.__kx_violations.push(e.violatedDirective + ' ' + e.blockedURI));";

shell::Context make_context() {
    shell::Context ctx;
    ctx.identifier = "com.talvern.kestrix2";
    ctx.product_name = "kestrix2";
    ctx.version = "0.9.0";
    ctx.main_window = {"main", "index.html", "kestrix2", 1400, 800, 800, 400, true, false, true};
    ctx.csp = kPolicy;
    ctx.asset = [](std::string_view path) -> std::optional<shell::ServedAsset> {
        auto f = assets::find(path);
        if (!f) return std::nullopt;
        shell::ServedAsset a{std::move(f->bytes), std::move(f->mime), {}};
        if (!f->script_digest.empty()) a.script_digests.push_back(f->script_digest);
        return a;
    };
    ctx.window_permissions = {"close",    "hide",     "show",      "set_always_on_top", "set_position",
                              "set_size", "set_title", "inner_size", "outer_position"};
    return ctx;
}

using kxtest::pump_until;

// The web view of a window, found as GTK knows it: by the window's title.
WebKitWebView* view_of(shell::App& app, const std::string& label) {
    const auto title = app.window_title(label);
    if (!title) return nullptr;
    WebKitWebView* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (child && WEBKIT_IS_WEB_VIEW(child) && t && *title == t) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    return found;
}

// Keeps a page's alert() open, and with it the page's script, until released: the page is then
// busy running whatever called it, for as long as the test wants.
class HeldAlert {
public:
    explicit HeldAlert(WebKitWebView* view) : view_(view) {
        g_object_ref(view_);
        handler_ = g_signal_connect(view_, "script-dialog",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer p) -> gboolean {
                                        static_cast<HeldAlert*>(p)->dialog_ = webkit_script_dialog_ref(d);
                                        return TRUE;
                                    }),
                                    this);
    }
    ~HeldAlert() {
        release();
        // A destroyed view has already dropped its handlers.
        if (g_signal_handler_is_connected(view_, handler_)) g_signal_handler_disconnect(view_, handler_);
        g_object_unref(view_);
    }
    bool wait() { return pump_until([&] { return dialog_ != nullptr; }); }
    void release() {
        if (!dialog_) return;
        webkit_script_dialog_close(dialog_);
        webkit_script_dialog_unref(std::exchange(dialog_, nullptr));
    }

private:
    WebKitWebView* view_;
    gulong handler_ = 0;
    WebKitScriptDialog* dialog_ = nullptr;
};

// Records what the page is handed, events and command answers alike, without passing the test's
// states on to the page's store; the state numbered `hold` stops the page in an alert.
void record_page(shell::App& app, const std::string& label, int hold = 0) {
    kxtest::js(app, label,
               "window.__got = [];"
               "window.__kx_event = (n, p) => {"
               "  window.__got.push([n, p]);"
               "  if (n === 'state-update' && p.state.n === " + std::to_string(hold) + ") alert('hold');"
               "  if (n === 'state-update' && p.state.n < 0) throw new Error('listener broke');"
               "}; return true");
}
std::string newest_state(shell::App& app, const std::string& label) {
    return kxtest::js(app, label,
                      "return window.__got.filter(e => e[0] === 'state-update').at(-1)?.[1].state.n ?? null");
}
std::string state_text(int n) { return "{\"state\":{\"n\":" + std::to_string(n) + "}}"; }

// A value of the page's local storage as WebKit has committed it to disk, if it has.
std::optional<std::string> stored_value(const fs::path& data_dir, const std::string& key) {
    const fs::path file = data_dir / "localstorage" / "kestrix_app_0.localstorage";
    if (!fs::exists(file)) return std::nullopt;
    try {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 1000);
        SQLite::Statement query(db, "SELECT value FROM ItemTable WHERE key = ?");
        query.bind(1, key);
        if (!query.executeStep()) return std::nullopt;
        // Stored as UTF-16LE; the values here are ASCII.
        const SQLite::Column value = query.getColumn(0);
        const auto* bytes = static_cast<const char*>(value.getBlob());
        std::string text;
        for (int i = 0; i + 1 < value.getBytes(); i += 2) text.push_back(bytes[i]);
        return text;
    } catch (const SQLite::Exception&) {
        return std::nullopt;  // not created or not yet holding the table
    }
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir_ = fs::temp_directory_path() / ("kx-shell-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_dir_);
        start();
    }
    void TearDown() override {
        app_.reset();
        // WebKit's storage process may still be writing here after the app is gone: the folder
        // is ours alone (pid and test name), so a leftover is harmless.
        std::error_code ec;
        fs::remove_all(data_dir_, ec);
    }

    void start(const char* policy = kPolicy) {
        std::string error;
        shell::App::Options opts;
        opts.data_dir = data_dir_.string();
        opts.user_scripts = {kViolationProbe};
        opts.on_navigation_refused = [this](const std::string& label, const std::string& uri) {
            refused_.emplace_back(label, uri);
        };
        shell::Context ctx = make_context();
        ctx.csp = policy;
        app_ = shell::App::create(std::move(ctx), std::move(opts), error);
        ASSERT_TRUE(app_) << error;
        app_->set_command_handler([this](const shell::Invocation& inv) {
            if (inv.command() == "echo") {
                inv.resolve(inv.args_json());
                return true;
            }
            if (inv.command() == "fail") {
                inv.reject("boom");
                return true;
            }
            if (inv.command() == "later") {
                std::thread([inv] {
                    std::this_thread::sleep_for(20ms);
                    inv.resolve(R"({"from":"worker"})");
                }).detach();
                return true;
            }
            if (inv.command() == "forget") return true;  // the copy dies unanswered
            if (inv.command() == "slow") {
                slow_.push_back(inv);
                return true;
            }
            last_window_ = inv.window();
            return false;
        });
        ASSERT_TRUE(app_->open_window(app_->context().main_window));
        ASSERT_TRUE(wait_root("main", "main"));
    }

    std::string js(const std::string& label, const std::string& body) { return kxtest::js(*app_, label, body); }
    bool wait_root(const std::string& label, const std::string& root) { return kxtest::wait_root(*app_, label, root); }
    std::string post(const std::string& label, const nlohmann::ordered_json& msg) {
        return kxtest::post(*app_, label, msg);
    }

    fs::path data_dir_;
    std::unique_ptr<shell::App> app_;
    std::string last_window_;
    std::vector<std::pair<std::string, std::string>> refused_;
    std::vector<shell::Invocation> slow_;
};

// A page elsewhere that would use the bridge the moment it loaded.
constexpr const char* kForeignPage =
    "<html><body><script>window.webkit.messageHandlers.kestrix.postMessage("
    "JSON.stringify({kind:'invoke',cmd:'echo',args:{from:'foreign'}}))</script></body></html>";

TEST_F(ShellTest, MainWindowLoadsTheEmbeddedPageUnderThePolicy) {
    EXPECT_EQ(app_->window_title("main"), "kestrix2");
    EXPECT_TRUE(app_->is_visible("main"));
    EXPECT_EQ(js("main", "return window.__kx_violations"), "[]");
    EXPECT_EQ(js("main",
                 "const d = document.createElement('div'); d.style.color = 'var(--accent)';"
                 "document.body.appendChild(d); return getComputedStyle(d).color"),
              "\"rgb(85, 153, 255)\"");
    // The policy is enforced: an injected inline script is refused and reported.
    js("main",
       "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
       "document.body.appendChild(s); await new Promise(r => setTimeout(r, 50)); return true");
    EXPECT_EQ(js("main", "return window.__inline ?? null"), "null");
    EXPECT_NE(js("main", "return window.__kx_violations.length"), "0");
}

TEST_F(ShellTest, CommandsRoundTripWithTheirKeyOrder) {
    nlohmann::ordered_json args = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}};
    EXPECT_EQ(post("main", {{"kind", "invoke"}, {"cmd", "echo"}, {"args", args}}),
              R"({"ok":{"zeta":1,"alpha":{"b":2,"a":1}}})");
    EXPECT_EQ(post("main", {{"kind", "invoke"}, {"cmd", "fail"}, {"args", nlohmann::ordered_json::object()}}),
              R"({"err":"boom"})");
    EXPECT_EQ(post("main", {{"kind", "invoke"}, {"cmd", "later"}}), R"({"ok":{"from":"worker"}})");
    EXPECT_EQ(post("main", {{"kind", "invoke"}, {"cmd", "nope"}}), R"({"err":"Command nope not found"})");
    EXPECT_EQ(last_window_, "main");
    EXPECT_EQ(post("main", {{"kind", "invoke"}, {"cmd", "forget"}}), R"({"err":"command forget ended without an answer"})");
    EXPECT_EQ(post("main", {{"kind", "what"}}), R"({"err":"malformed message"})");
}

TEST_F(ShellTest, EventsReachEveryWindowAsSent) {
    ASSERT_TRUE(app_->open_window({"locator-panel", "index.html?view=locator", "Short Locates", 500, 400}));
    ASSERT_TRUE(wait_root("locator-panel", "locator"));
    kxtest::spy_events(*app_, "main");
    kxtest::spy_events(*app_, "locator-panel");
    app_->emit_to("main", "state-update", R"({"state":{"b":1,"a":[2,3]}})");
    app_->emit("hotkeys-updated", "[]");
    for (const char* w : {"main", "locator-panel"}) {
        ASSERT_TRUE(pump_until([&] { return js(w, "return window.__got.length") == "2"; })) << w;
        EXPECT_EQ(kxtest::events(*app_, w),
                  R"([["state-update",{"state":{"b":1,"a":[2,3]}}],["hotkeys-updated",[]]])");
    }
}

// A page busy with one state is handed the newest of those sent meanwhile, once it has run that
// one; events reach it all, in the order they were sent, and a command's answer never comes before
// a state sent ahead of it.
TEST_F(ShellTest, StatesSentWhileThePageRunsOneReachItAsTheNewestInSendOrder) {
    record_page(*app_, "main", 1);
    js("main",
       "window.webkit.messageHandlers.kestrix.postMessage(JSON.stringify({kind:'invoke',cmd:'slow'}))"
       ".then(r => window.__got.push(['reply', JSON.parse(r)])); return true");
    ASSERT_TRUE(pump_until([&] { return slow_.size() == 1; }));
    HeldAlert held(view_of(*app_, "main"));
    app_->emit_to("main", "state-update", state_text(1));
    ASSERT_TRUE(held.wait());

    // Hundreds of states from a worker, as the streaming loop sends them, with an event among them
    // and the command's answer after them, while the main loop goes on.
    std::atomic<bool> sent{false};
    std::thread worker([&] {
        for (int i = 2; i <= 500; ++i) {
            app_->emit_to("main", "state-update", state_text(i));
            if (i == 250) app_->emit("connection-status", R"({"connected":false})");
        }
        slow_.front().resolve(R"({"answer":1})");
        sent = true;
    });
    EXPECT_TRUE(pump_until([&] { return sent.load(); }));
    worker.join();
    app_->emit("hotkeys-updated", "null");
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    held.release();

    ASSERT_TRUE(pump_until([&] { return js("main", "return window.__got.length") == "5"; }));
    // WebKit may let an answer fall behind an event sent after it, never get ahead of one before.
    EXPECT_EQ(js("main", "return JSON.stringify(window.__got.filter(e => e[0] !== 'reply'))"),
              nlohmann::json(R"([["state-update",{"state":{"n":1}}],["connection-status",{"connected":false}],)"
                             R"(["state-update",{"state":{"n":500}}],["hotkeys-updated",null]])")
                  .dump());
    EXPECT_EQ(js("main",
                 "const at = w => window.__got.findIndex(e => e[0] === w);"
                 "return at('reply') > window.__got.findIndex(e => e[1]?.state?.n === 500)"),
              "true");
}

// Each window is handed states at its own pace: one held busy, closed and opened again holds up
// neither the others nor itself.
TEST_F(ShellTest, ABusyOrClosedWindowHoldsUpNoOther) {
    ASSERT_TRUE(app_->open_window({"locator-panel", "index.html?view=locator", "Short Locates", 500, 400}));
    ASSERT_TRUE(wait_root("locator-panel", "locator"));
    record_page(*app_, "main");
    record_page(*app_, "locator-panel", 1);
    js("locator-panel",
       "window.webkit.messageHandlers.kestrix.postMessage(JSON.stringify({kind:'invoke',cmd:'slow'})); return true");
    ASSERT_TRUE(pump_until([&] { return slow_.size() == 1; }));
    {
        HeldAlert held(view_of(*app_, "locator-panel"));
        app_->emit_to("main", "state-update", state_text(1));
        ASSERT_TRUE(held.wait());
        for (int i = 2; i <= 100; ++i) {
            app_->emit_to("main", "state-update", state_text(i));
            g_main_context_iteration(nullptr, FALSE);
        }
        EXPECT_TRUE(pump_until([&] { return newest_state(*app_, "main") == "100"; }));
        ASSERT_TRUE(app_->close_window("locator-panel"));
        ASSERT_TRUE(pump_until([&] { return !app_->has_window("locator-panel"); }));
    }
    // The answer to the closed window goes nowhere and troubles no one.
    slow_.front().resolve("null");
    slow_.clear();

    ASSERT_TRUE(app_->open_window({"locator-panel", "index.html?view=locator", "Short Locates", 500, 400}));
    ASSERT_TRUE(wait_root("locator-panel", "locator"));
    record_page(*app_, "locator-panel");
    app_->emit_to("main", "state-update", state_text(101));
    for (const char* w : {"main", "locator-panel"})
        EXPECT_TRUE(pump_until([&] { return newest_state(*app_, w) == "101"; })) << w;
    // A hidden panel still runs what it is handed.
    ASSERT_TRUE(app_->hide_window("locator-panel"));
    for (int i = 102; i <= 110; ++i) app_->emit_to("main", "state-update", state_text(i));
    for (const char* w : {"main", "locator-panel"})
        EXPECT_TRUE(pump_until([&] { return newest_state(*app_, w) == "110"; })) << w;
    // The main window saw the states in the order they were sent.
    EXPECT_EQ(js("main",
                 "const n = window.__got.map(e => e[1].state.n); return n.every((v, i) => i === 0 || v > n[i - 1])"),
              "true");
}

// A state whose script fails, or whose page dies under it, still makes way for the next one.
TEST_F(ShellTest, AFailedStateOrALostPageStallsNothing) {
    record_page(*app_, "main", 3);
    app_->emit_to("main", "state-update", state_text(-1));
    ASSERT_TRUE(pump_until([&] { return newest_state(*app_, "main") == "-1"; }));
    app_->emit_to("main", "state-update", state_text(2));
    ASSERT_TRUE(pump_until([&] { return newest_state(*app_, "main") == "2"; }));

    WebKitWebView* view = view_of(*app_, "main");
    {
        HeldAlert held(view);
        app_->emit_to("main", "state-update", state_text(3));
        ASSERT_TRUE(held.wait());
        app_->emit_to("main", "state-update", state_text(4));
        webkit_web_view_terminate_web_process(view);
    }
    webkit_web_view_reload(view);
    ASSERT_TRUE(wait_root("main", "main"));
    record_page(*app_, "main");
    app_->emit_to("main", "state-update", state_text(5));
    EXPECT_TRUE(pump_until([&] { return newest_state(*app_, "main") == "5"; }));
}

TEST_F(ShellTest, ViewParameterChoosesTheRootView) {
    struct Case {
        const char* label;
        const char* url;
        const char* root;
    };
    for (const Case& c : {Case{"w1", "index.html?view=detached", "detached"}, Case{"w2", "index.html?view=LOCATOR", "main"},
                          Case{"w3", "index.html?view=", "main"}}) {
        ASSERT_TRUE(app_->open_window({c.label, c.url, c.label, 400, 300}));
        EXPECT_TRUE(wait_root(c.label, c.root)) << c.url;
    }
    EXPECT_FALSE(app_->open_window({"w1", "index.html", "dup", 400, 300}));
}

TEST_F(ShellTest, PageMayOnlyUseItsPermittedWindowOperations) {
    EXPECT_EQ(post("main", {{"kind", "window"}, {"op", "set_title"}, {"args", {{"title", "kesTrix2 v1"}}}}),
              R"({"ok":null})");
    EXPECT_EQ(app_->window_title("main"), "kesTrix2 v1");
    const auto size = nlohmann::json::parse(post("main", {{"kind", "window"}, {"op", "inner_size"}}));
    EXPECT_GT(size["ok"]["width"].get<int>(), 0);
    EXPECT_EQ(post("main", {{"kind", "window"}, {"op", "set_fullscreen"}}),
              R"({"err":"window operation set_fullscreen not permitted"})");
    EXPECT_EQ(post("main", {{"kind", "window"}, {"op", "set_size"}, {"args", {{"width", -5}, {"height", 10}}}}),
              R"({"err":"set_size needs a positive size"})");
}

TEST_F(ShellTest, PageClosesHidesAndShowsItsOwnWindow) {
    ASSERT_TRUE(app_->open_window({"w2", "index.html?view=detached", "Panel", 400, 300}));
    ASSERT_TRUE(wait_root("w2", "detached"));
    int asked = 0;
    app_->set_event_handler("w2", [&](shell::WindowEvent& ev) {
        if (ev.kind != shell::WindowEvent::Kind::CloseRequested) return;
        ++asked;
        ev.prevent_close = true;
        app_->hide_window("w2");
    });
    EXPECT_EQ(post("w2", {{"kind", "window"}, {"op", "hide"}}), R"({"ok":null})");
    EXPECT_FALSE(app_->is_visible("w2"));
    EXPECT_TRUE(app_->is_visible("main"));
    EXPECT_EQ(post("w2", {{"kind", "window"}, {"op", "show"}}), R"({"ok":null})");
    EXPECT_TRUE(app_->is_visible("w2"));
    // The close goes through the window's close handler, as the frame's close button does.
    EXPECT_EQ(post("w2", {{"kind", "window"}, {"op", "close"}}), R"({"ok":null})");
    ASSERT_TRUE(pump_until([&] { return asked == 1; }));
    EXPECT_FALSE(app_->is_visible("w2"));
    EXPECT_TRUE(app_->has_window("w2"));
}

TEST_F(ShellTest, CloseHandlerCanHideInsteadOfClosing) {
    ASSERT_TRUE(app_->open_window({"detached-panel", "index.html?view=detached", "Positions & Orders", 900, 500}));
    int asked = 0;
    app_->set_event_handler("detached-panel", [&](shell::WindowEvent& ev) {
        if (ev.kind != shell::WindowEvent::Kind::CloseRequested) return;
        ++asked;
        ev.prevent_close = true;
        app_->hide_window("detached-panel");
    });
    ASSERT_TRUE(app_->close_window("detached-panel"));
    ASSERT_TRUE(pump_until([&] { return asked == 1; }));
    EXPECT_TRUE(app_->has_window("detached-panel"));
    EXPECT_FALSE(app_->is_visible("detached-panel"));
    EXPECT_EQ(app_->window_count(), 2u);
    // Without a handler that prevents it the window really closes, and says so.
    ASSERT_TRUE(app_->open_window({"other", "index.html", "x", 300, 200}));
    std::vector<shell::WindowEvent::Kind> seen;
    app_->set_event_handler("other", [&](shell::WindowEvent& ev) { seen.push_back(ev.kind); });
    ASSERT_TRUE(app_->close_window("other"));
    EXPECT_TRUE(pump_until([&] { return !app_->has_window("other"); }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), shell::WindowEvent::Kind::CloseRequested), seen.end());
    EXPECT_EQ(seen.back(), shell::WindowEvent::Kind::Destroyed);
}

TEST_F(ShellTest, LocalStorageSurvivesARestart) {
    js("main", "localStorage.setItem('kestrix2-layout', 'wide'); return true");
    // WebKit's storage process commits on its own schedule (about half a second after a write),
    // and the restarted app gets a storage process of its own that reads the file at once: the
    // restart waits until the value is on disk, or a slow old process reads as lost storage.
    ASSERT_TRUE(pump_until([&] { return stored_value(data_dir_, "kestrix2-layout") == "wide"; }));
    app_.reset();
    start();
    EXPECT_EQ(js("main", "return localStorage.getItem('kestrix2-layout')"), "\"wide\"");
}

TEST_F(ShellTest, ExitEndsTheLoopWithItsCode) {
    std::thread([app = app_.get()] { app->exit(7); }).detach();
    EXPECT_EQ(app_->run(), 7);
}

TEST_F(ShellTest, NoNavigationLeavesTheEmbeddedPage) {
    kxtest::LoopbackHttp server(kForeignPage);
    struct Case {
        const char* how;
        std::string script;
    };
    const std::string url = server.url("/away");
    const std::vector<Case> cases = {
        {"location", "location.href = '" + url + "'; return true"},
        {"link", "const a = document.createElement('a'); a.href = '" + url +
                     "'; document.body.appendChild(a); a.click(); return true"},
        {"form", "const f = document.createElement('form'); f.method = 'get'; f.action = '" + url +
                     "'; document.body.appendChild(f); f.submit(); return true"},
        {"top frame", "window.top.location.assign('" + url + "'); return true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::size_t before = refused_.size();
        js("main", c.script);
        ASSERT_TRUE(pump_until([&] { return refused_.size() > before; }));
        EXPECT_EQ(refused_.back().first, "main");
        EXPECT_TRUE(refused_.back().second.starts_with(url)) << refused_.back().second;  // a form adds "?"
    }
    // Nothing was fetched; the page is still ours and still answered.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    EXPECT_EQ(js("main", "return location.origin + location.pathname"), "\"kestrix://app/index.html\"");
    EXPECT_EQ(kxtest::invoke(*app_, "main", "echo", {{"from", "page"}}), R"({"ok":{"from":"page"}})");
}

TEST_F(ShellTest, AFrameMayNotLoadAnotherOriginEvenWhenThePolicyAllowsIt) {
    app_.reset();
    start("default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src 'self' http://127.0.0.1:*;");
    kxtest::LoopbackHttp server(kForeignPage);
    js("main", "const f = document.createElement('iframe'); f.src = '" + server.url("/framed") +
                   "'; document.body.appendChild(f); return true");
    ASSERT_TRUE(pump_until([&] { return !refused_.empty(); }));
    EXPECT_EQ(refused_.back(), std::make_pair(std::string("main"), server.url("/framed")));
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    // The page itself goes on working.
    EXPECT_EQ(kxtest::invoke(*app_, "main", "echo", {{"n", 1}}), R"({"ok":{"n":1}})");
}

TEST_F(ShellTest, DeeplyNestedMessagesGetAClearError) {
    EXPECT_EQ(js("main",
                 "const deep = '['.repeat(100000) + ']'.repeat(100000);"
                 "return await window.webkit.messageHandlers.kestrix.postMessage("
                 "'{\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":{\"a\":' + deep + '}}')"),
              R"("{\"err\":\"malformed message: JSON nested deeper than 512 levels\"}")");
    EXPECT_EQ(kxtest::invoke(*app_, "main", "echo", {{"after", true}}), R"({"ok":{"after":true}})");
}

// Once the loop has ended nothing may reach GTK or WebKit from another thread: a reply or event
// still in flight, or any posted work, is dropped rather than run by whichever thread sends it.
TEST_F(ShellTest, RepliesAndWorkAfterTheLoopEndsAreDropped) {
    js("main",
       "window.webkit.messageHandlers.kestrix.postMessage(JSON.stringify({kind:'invoke',cmd:'slow'}));"
       "return true");
    ASSERT_TRUE(pump_until([&] { return slow_.size() == 1; }));
    ASSERT_TRUE(app_->close_window("main"));
    std::thread([a = app_.get()] { a->exit(0); }).detach();
    EXPECT_EQ(app_->run(), 0);

    std::atomic<int> ran_on_caller{0}, ran{0};
    std::thread worker([&] {
        const auto me = std::this_thread::get_id();
        shell::App::post([&, me] { (std::this_thread::get_id() == me ? ran_on_caller : ran)++; });
        slow_.front().resolve("{\"late\":true}");
        app_->emit("state-update", "{}");
    });
    worker.join();
    slow_.clear();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran_on_caller.load(), 0);
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
