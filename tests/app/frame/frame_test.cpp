// The application's windows on a virtual display: the real shell context, setup step and dispatcher.
#include "app/config.hpp"
#include "app/config_cmds.hpp"
#include "app/dispatch.hpp"
#include "app/lib.hpp"
#include "app/order_logger.hpp"
#include "app/shell_handle.hpp"
#include "app/shell_context.hpp"
#include "app/state.hpp"
#include "core/debug.hpp"
#include "runtime/runtime.hpp"
#include "support/webview_driver.hpp"

#include <fmt/format.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kxtest::pump_until;

namespace {

// A window's GTK side, found by the start of its title, for real pointer and key input and for
// pictures of what it shows.
GtkWindow* toplevel_titled(std::string_view prefix) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(w);
        if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && title && std::string_view(title).starts_with(prefix))
            found = w;
    }
    g_list_free(all);
    return found;
}

GtkWindow* main_toplevel() { return toplevel_titled("kesTrix2 v"); }

GtkWidget* view_of(GtkWindow* w) { return w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr; }

// Input faked in the display server itself, as a mouse and a keyboard make it: it reaches the page
// through GTK and the engine's own input path, not as script events.
bool click_at(GtkWidget* view, int x, int y) {
    GdkWindow* win = gtk_widget_get_window(view);
    Display* dpy = GDK_WINDOW_XDISPLAY(win);
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    return true;
}

bool press_key(GtkWidget* view, KeySym key) {
    Display* dpy = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(view));
    const KeyCode code = XKeysymToKeycode(dpy, key);
    if (code == 0) return false;
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    return true;
}

// Keys go where the pointer is (no window manager decides the focus): into the window.
void point_into(GtkWidget* view) {
    GdkWindow* win = gtk_widget_get_window(view);
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    XTestFakeMotionEvent(GDK_WINDOW_XDISPLAY(win), -1, ox + 5, oy + 5, CurrentTime);
    XFlush(GDK_WINDOW_XDISPLAY(win));
}

// The pixels the display shows for the window, once the engine has drawn what the page laid out:
// the picture no longer changes between two looks.
bool save_picture(GtkWindow* w, const fs::path& file) {
    GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(w));
    auto grab = [&] { return gdk_pixbuf_get_from_window(win, 0, 0, gdk_window_get_width(win), gdk_window_get_height(win)); };
    auto same = [](GdkPixbuf* a, GdkPixbuf* b) {
        gsize na = 0, nb = 0;
        const guint8* pa = gdk_pixbuf_read_pixels(a);
        const guint8* pb = gdk_pixbuf_read_pixels(b);
        na = gdk_pixbuf_get_byte_length(a);
        nb = gdk_pixbuf_get_byte_length(b);
        return na == nb && std::memcmp(pa, pb, na) == 0;
    };
    GdkPixbuf* last = grab();
    GdkPixbuf* settled = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (last && !settled && std::chrono::steady_clock::now() < deadline) {
        pump_until([] { return false; }, std::chrono::milliseconds(200));
        GdkPixbuf* now = grab();
        if (now && same(now, last)) settled = now;
        g_object_unref(last);
        last = settled ? nullptr : now;
    }
    if (last) g_object_unref(last);
    if (!settled) return false;
    const bool ok = gdk_pixbuf_save(settled, file.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(settled);
    return ok;
}

// What the display server reports as redrawn on screen (X DAMAGE of the root window), in the
// screen's coordinates. Reads on a connection of its own; `sync` first makes the display server
// finish everything the program's own connection has sent, so every redraw made so far is in.
class ScreenDamage {
public:
    struct Rect {
        int x0, y0, x1, y1;
        bool meets(const Rect& r) const { return x0 < r.x1 && r.x0 < x1 && y0 < r.y1 && r.y0 < y1; }
        bool inside(const Rect& r) const { return x0 >= r.x0 && y0 >= r.y0 && x1 <= r.x1 && y1 <= r.y1; }
        std::string text() const { return fmt::format("{}x{}+{}+{}", x1 - x0, y1 - y0, x0, y0); }
    };
    ScreenDamage() : dpy_(XOpenDisplay(nullptr)) {
        int error = 0;
        if (dpy_ && XDamageQueryExtension(dpy_, &event_base_, &error))
            damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
        if (dpy_) XSync(dpy_, False);
    }
    ~ScreenDamage() {
        if (damage_) XDamageDestroy(dpy_, damage_);
        if (dpy_) XCloseDisplay(dpy_);
    }
    ScreenDamage(const ScreenDamage&) = delete;
    ScreenDamage& operator=(const ScreenDamage&) = delete;
    bool ok() const { return damage_ != 0; }

    // Every rectangle reported so far (after `sync`, every one the program has drawn so far).
    const std::vector<Rect>& rects() {
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != event_base_ + XDamageNotify) continue;
            const auto& a = reinterpret_cast<XDamageNotifyEvent*>(&ev)->area;
            rects_.push_back(Rect{a.x, a.y, a.x + a.width, a.y + a.height});
        }
        return rects_;
    }
    bool any_meets(const Rect& r) {
        for (const auto& d : rects())
            if (d.meets(r)) return true;
        return false;
    }
    void sync() {
        XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
        XSync(dpy_, False);
    }
    void clear() {
        sync();
        rects();
        rects_.clear();
    }

private:
    Display* dpy_;
    int event_base_ = 0;
    Damage damage_ = 0;
    std::vector<Rect> rects_;
};

// Draws the window as soon as the page has sent it a redraw, before the page can send the next.
// Left to itself the window draws at its own pace, and two of the page's frames that come close
// together (or on a busy machine) reach the screen as one redraw, so the screen would not show what
// each frame changed. The page sends its next frame only after the window has taken this one, and
// a ready source of this priority runs before the window takes another message.
class DrawEachFrame {
public:
    explicit DrawEachFrame(GtkWidget* view) : window_(gtk_widget_get_window(gtk_widget_get_toplevel(view))) {
        static GSourceFuncs funcs{nullptr, nullptr, [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                                      g_source_set_ready_time(s, -1);
                                      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                                      gdk_window_process_updates(active_->window_, TRUE);
                                      G_GNUC_END_IGNORE_DEPRECATIONS
                                      return G_SOURCE_CONTINUE;
                                  },
                                  nullptr, nullptr, nullptr};
        source_ = g_source_new(&funcs, sizeof(GSource));
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_attach(source_, nullptr);
        active_ = this;
        gdk_window_set_invalidate_handler(window_, [](GdkWindow*, cairo_region_t*) { g_source_set_ready_time(active_->source_, 0); });
    }
    ~DrawEachFrame() {
        gdk_window_set_invalidate_handler(window_, nullptr);
        g_source_destroy(source_);
        g_source_unref(source_);
        active_ = nullptr;
    }
    DrawEachFrame(const DrawEachFrame&) = delete;
    DrawEachFrame& operator=(const DrawEachFrame&) = delete;

private:
    static inline DrawEachFrame* active_ = nullptr;
    GdkWindow* window_;
    GSource* source_ = nullptr;
};

// A trading screen in the page: connected, AAPL with a book of 20 levels of 3 exchanges, 120
// trades, positions, orders, LULD bands and the company, sent as the shell sends events.
constexpr const char* kTradingScreen = R"js(
const send = window.__kx_event;
const accounts = [{id: "1001", accountCode: "LIVE-ACCOUNT-1", paperMoney: false},
                  {id: "1002", accountCode: "DEMO-ACCOUNT-2", paperMoney: true}];
const orders = Array.from({length: 6}, (_, i) => ({orderChainId: "c" + i, orderId: "o" + i, instrument: "AAPL",
  side: i % 2 ? "SELL" : "BUY", type: "LIMIT", status: i < 3 ? "WORKING" : "FILLED", quantity: 100000,
  limitPrice: 187.45, averagePrice: i < 3 ? null : 187.45, filledQuantity: i < 3 ? 0 : 100000,
  transactionTime: "2026-12-14T15:0" + i + ":00Z"}));
const positions = [{symbol: "AAPL", quantity: 250, costBasis: 187.4525, cost: 46863.13},
                   {symbol: "MSFT", quantity: -1000, costBasis: 410.5, cost: -410500}];
send("connection-status", {connected: true, account: "1001", status: "Connected"});
send("state-update", {state: {current_account: accounts[0], accounts,
  metrics: {equity: 1234567.89, stockBuyingPower: 4938271.56, openPl: -12345.67, dayClosedPl: 2345.67},
  positions, orders, instruments: [], prices: {}, connected: true, status: "Connected", short_locate_requests: []}});
send("l2-connection-status", {connected: true, symbol: "AAPL", protocol: "quic", level: "l2"});
send("luld-update", {symbol: "AAPL", limit_up: 196.82, limit_down: 178.08, indicator: null});
send("company-info", {symbol: "AAPL", long_name: "Apple Inc. Common Stock"});
const codes = ["Q", "N", "P"];
const side = (sign) => Array.from({length: 20}, (_, i) => {
  const exchanges = codes.map((c, j) => [c, 100 * (3 - j) + 1]);
  return {price: Math.round((187.45 + sign * (0.01 + i * 0.01)) * 100) / 100,
          total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges};
});
send("depth-update", {bids: side(-1), asks: side(1), spread: 0.02, best_bid: 187.44, best_ask: 187.46,
  update_count: 1, pressure: 1.25, pressure_z: -0.5, cum100: 12, cum20: 3, cum5: -4, upticks: 7, downticks: 3,
  total_volume: 1250000, vwap: 187.4512});
send("trades-batch", Array.from({length: 120}, (_, i) => ({time: "09:31:" + String(i % 60).padStart(2, "0"),
  price: 187.44 + (i % 3) * 0.01, size: 100 * (i + 1), exchange: "Q"})));
return true;
)js";

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kx-frame-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string error;
        shell::App::Options opts;
        opts.data_dir = (dir_ / "webview").string();
        app_ = shell::App::create(app::build_shell_context(), std::move(opts), error);
        ASSERT_TRUE(app_) << error;
        app_->set_command_handler([a = app_.get()](const shell::Invocation& c) { return app::dispatch_command(*a, c); });
        ASSERT_TRUE(app_->open_window(app_->context().main_window));
        auto cfg = app::Kestrix2Config::defaults();
        cfg.l2.depth = 20;
        app::setup_app(*app_, cfg);
        ASSERT_TRUE(kxtest::wait_root(*app_, "main", "main"));
        kxtest::spy_events(*app_, "main");
    }
    void TearDown() override {
        app_.reset();
        // WebKit's storage process may still be writing here after the app is gone.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string invoke(const std::string& cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                       const std::string& from = "main") {
        return kxtest::invoke(*app_, from, cmd, args);
    }

    std::string events_named(const std::string& label, const std::string& name) {
        return nlohmann::json::parse(kxtest::js(*app_, label,
                                                "return JSON.stringify(window.__got.filter(e => e[0] === " +
                                                    nlohmann::json(name).dump() + "))"))
            .get<std::string>();
    }

    fs::path dir_;
    std::unique_ptr<shell::App> app_;
};

TEST_F(FrameTest, SetupRegistersOneStateAndTheMainWindowTitle) {
    // The window opens as "kestrix2"; the page then names it with the build version.
    EXPECT_TRUE(pump_until([&] { return app_->window_title("main") == "kesTrix2 v0.1.1423 (4a35bf83)"; }))
        << app_->window_title("main").value_or("");
    auto state = app_->state<app::CombinedState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->l2_depth.try_lock().value(), 20u);
    EXPECT_FALSE(*state->broker_connected.try_lock().value());
    EXPECT_FALSE(state->app_state.try_lock().value()->has_value());
    // A second registration leaves the first in place.
    app::setup_app(*app_, app::Kestrix2Config::defaults());
    EXPECT_EQ(app_->state<app::CombinedState>(), state);
}

TEST_F(FrameTest, InlineCommandsAnswerFromThePage) {
    EXPECT_EQ(invoke("get_version"), R"x({"ok":"0.1.1423 (4a35bf83)"})x");
    EXPECT_EQ(invoke("Get_Version"), R"x({"err":"Command Get_Version not found"})x");
    EXPECT_EQ(invoke("close_detached_panel"), R"x({"ok":null})x");  // never opened: nothing happens
    EXPECT_EQ(invoke("open_locator_panel"),
              R"x({"err":"invalid args `alwaysOnTop` for command `open_locator_panel`: command open_locator_panel missing required key alwaysOnTop"})x");
    EXPECT_FALSE(app_->has_window("locator-panel"));
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", "yes"}}),
              R"x({"err":"invalid args `alwaysOnTop` for command `open_detached_panel`: invalid type: string \"yes\", expected a boolean"})x");
}

TEST_F(FrameTest, PanelHidesOnCloseAndComesBackAsTheSameWindow) {
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", true}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "detached-panel", "detached"));
    EXPECT_EQ(app_->window_title("detached-panel"), "Positions & Orders");
    kxtest::js(*app_, "detached-panel", "window.__mark = 42; return true");

    ASSERT_TRUE(app_->close_window("detached-panel"));
    ASSERT_TRUE(pump_until([&] { return kxtest::events(*app_, "main") == R"([["detached-panel-closed",null]])"; }));
    EXPECT_TRUE(app_->has_window("detached-panel"));
    EXPECT_FALSE(app_->is_visible("detached-panel"));

    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    EXPECT_TRUE(app_->is_visible("detached-panel"));
    EXPECT_EQ(kxtest::js(*app_, "detached-panel", "return window.__mark"), "42");  // same page, state intact
    EXPECT_EQ(app_->window_count(), 2u);

    // The close command hides without announcing it.
    EXPECT_EQ(invoke("close_detached_panel"), R"x({"ok":null})x");
    EXPECT_FALSE(app_->is_visible("detached-panel"));
    EXPECT_EQ(kxtest::events(*app_, "main"), R"([["detached-panel-closed",null]])");
}

// The seven window operations granted beyond the shell's read-only defaults, from a panel's own
// page; a close from the page goes the way of the window frame's (the panel hides and says so).
TEST_F(FrameTest, PagesMayCloseHideAndShowTheirOwnWindow) {
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "detached-panel", "detached"));
    auto op = [&](const std::string& name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
        return kxtest::post(*app_, "detached-panel", {{"kind", "window"}, {"op", name}, {"args", args}});
    };
    EXPECT_EQ(op("hide"), R"({"ok":null})");
    EXPECT_FALSE(app_->is_visible("detached-panel"));
    EXPECT_EQ(op("show"), R"({"ok":null})");
    EXPECT_TRUE(app_->is_visible("detached-panel"));
    EXPECT_EQ(op("close"), R"({"ok":null})");
    ASSERT_TRUE(pump_until([&] { return events_named("main", "detached-panel-closed") == R"([["detached-panel-closed",null]])"; }));
    EXPECT_FALSE(app_->is_visible("detached-panel"));
    EXPECT_TRUE(app_->has_window("detached-panel"));
    for (const char* granted : {"set_always_on_top", "set_position", "set_size", "set_title"}) {
        EXPECT_EQ(op(granted).find("not permitted"), std::string::npos) << granted;
    }
    EXPECT_EQ(op("set_fullscreen"), R"({"err":"window operation set_fullscreen not permitted"})");
    EXPECT_EQ(op("set_decorations"), R"({"err":"window operation set_decorations not permitted"})");
}

TEST_F(FrameTest, LocatorPanelAnnouncesItsCloseToEveryWindow) {
    EXPECT_EQ(invoke("open_locator_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "locator-panel", "locator"));
    EXPECT_EQ(app_->window_title("locator-panel"), "Short Locates");
    kxtest::spy_events(*app_, "locator-panel");
    ASSERT_TRUE(app_->close_window("locator-panel"));
    for (const char* w : {"main", "locator-panel"}) {
        // The page's own start-up sends other events to every window meanwhile.
        EXPECT_TRUE(pump_until([&] { return events_named(w, "locator-panel-closed") == R"([["locator-panel-closed",null]])"; }))
            << w;
    }
    EXPECT_FALSE(app_->is_visible("locator-panel"));
    EXPECT_EQ(invoke("open_locator_panel", {{"alwaysOnTop", true}}), R"x({"ok":null})x");
    EXPECT_TRUE(app_->is_visible("locator-panel"));
}

TEST_F(FrameTest, ToggleDebugFlipsTheSwitchAndLogsEachChange) {
    const fs::path log = dir_ / "logs" / "debug.log";
    core::debug::init(log, false);
    EXPECT_EQ(invoke("toggle_debug"), R"({"ok":{"enabled":true,"log_file":")" + log.string() + "\"}}");
    EXPECT_EQ(invoke("toggle_debug"), R"({"ok":{"enabled":false,"log_file":")" + log.string() + "\"}}");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const auto on = s.find("] [debug] Debug logging ENABLED by user\n");
    const auto off = s.find("] [debug] Debug logging DISABLED by user\n");
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(on, off);
}

TEST_F(FrameTest, TaskCommandsAnswerThePageFromTheRuntime) {
    // Setup registers no runtime: the first task command (the page's own start-up sends some)
    // creates the shell's one runtime, and every later one uses it.
    EXPECT_EQ(invoke("get_ui_settings"), R"x({"ok":{"splash_timeout_secs":60,"theme":null,"auto_connect_broker":false}})x");
    auto runtime = app_->state<rt::Runtime>();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(invoke("save_theme", {{"theme", 1}}),
              R"x({"err":"invalid args `theme` for command `save_theme`: invalid type: integer `1`, expected a string"})x");
    EXPECT_EQ(app_->state<rt::Runtime>(), runtime);
}

TEST_F(FrameTest, CloseWindowCommandEndsTheApplication) {
    EXPECT_EQ(invoke("close_window"), R"x({"ok":null})x");
    EXPECT_EQ(app_->run(), 0);
}

TEST_F(FrameTest, ClosingTheMainWindowEndsTheApplicationEvenWithAPanelShown) {
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    std::thread([a = app_.get()] { shell::App::post([a] { a->close_window("main"); }); }).detach();
    EXPECT_EQ(app_->run(), 0);
}

class MainScreenTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(pump_until([&] { return (top_ = main_toplevel()) != nullptr; }));
        view_ = view_of(top_);
        ASSERT_TRUE(view_);
        point_into(view_);
        // The hotkey overview covers the window until a key is pressed, once it lists the table.
        ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-testid=hotkey-splash]')?.dataset.ready ?? null") == "\"true\""; }));
        ASSERT_TRUE(press_key(view_, XK_space));
        ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-testid=hotkey-splash]') === null") == "true"; }));
        ASSERT_EQ(page(kTradingScreen), "true");
        ASSERT_TRUE(pump_until([&] {
            return page("return document.querySelector('[data-testid=order-bar] .symbol')?.textContent ?? null") == "\"AAPL\"" &&
                   page("return document.querySelectorAll('[data-view=depth-ladder] .level').length") != "0";
        }));
    }
    std::string page(const std::string& body) { return kxtest::js(*app_, "main", body); }

    // Sizes the window and waits for the page to see the new size.
    bool resize(int width, int height) {
        gtk_window_resize(top_, width, height);
        const std::string want = "[" + std::to_string(width) + "," + std::to_string(height) + "]";
        return pump_until([&] { return page("return JSON.stringify([innerWidth, innerHeight])") == nlohmann::json(want).dump(); });
    }

    GtkWindow* top_ = nullptr;
    GtkWidget* view_ = nullptr;
};

// A click on Send is one order: Space and Enter after it reach no button, in the engine the program
// runs in, with the input coming through the display server.
TEST_F(MainScreenTest, OneClickOnSendIsOneOrderWhateverKeysFollow) {
    int orders = 0;
    app_->set_command_handler([&](const shell::Invocation& c) {
        if (c.command() == "place_order") ++orders;
        return app::dispatch_command(*app_, c);
    });
    const auto at = nlohmann::json::parse(nlohmann::json::parse(page(R"js(
        const bar = document.querySelector('[data-testid=order-bar]');
        const set = (sel, v) => { const i = bar.querySelector(sel); i.value = v; i.dispatchEvent(new Event('input', {bubbles: true})); };
        set('input.qty', '1000');
        set('input.limit', '187.45');
        window.__keys = [];
        addEventListener('keyup', (e) => window.__keys.push(e.key), true);
        const r = bar.querySelector('button.send').getBoundingClientRect();
        return JSON.stringify([Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]);
    )js")).get<std::string>());
    ASSERT_TRUE(click_at(view_, at[0].get<int>(), at[1].get<int>()));
    ASSERT_TRUE(pump_until([&] { return orders == 1; }));
    ASSERT_TRUE(press_key(view_, XK_space));
    ASSERT_TRUE(press_key(view_, XK_Return));
    ASSERT_TRUE(press_key(view_, XK_space));
    ASSERT_TRUE(pump_until([&] { return page("return window.__keys.join('|')") == R"(" |Enter| ")"; }));
    // The page's messages arrive in order: whatever the keys sent is in before this answer.
    EXPECT_EQ(kxtest::invoke(*app_, "main", "get_version"), R"x({"ok":"0.1.1423 (4a35bf83)"})x");
    EXPECT_EQ(orders, 1);
    EXPECT_EQ(page("return document.activeElement === document.body"), "true");
}

// The row under a resting pointer goes (its position closed) and the next row's X slides into its
// place: a further click there, as the second of a double click or a click of its own, closes nothing.
TEST_F(MainScreenTest, AnXThatSlidUnderTheRestingPointerClosesNothing) {
    std::vector<std::string> closes;
    app_->set_command_handler([&](const shell::Invocation& c) {
        if (c.command() == "close_symbol_position")
            closes.push_back(nlohmann::json::parse(c.args_json()).value("positionCode", ""));
        return app::dispatch_command(*app_, c);
    });
    ASSERT_EQ(page(R"js(
        const pos = (symbol, quantity, positionCode) => ({symbol, quantity, positionKey: {positionCode}});
        window.__held = (positions) => window.__kx_event("state-update", {state: {current_account: {id: "1001"},
            accounts: [], metrics: {}, positions, orders: [], instruments: [], prices: {}, connected: true,
            status: "Connected", short_locate_requests: []}});
        window.__held([pos("ALFA", 300, "PC-F"), pos("AAPL", 100, "PC-A")]);
        window.__clicks = [];
        addEventListener("click", (e) => window.__clicks.push(e.detail), true);
        window.__under = (x, y) => document.elementFromPoint(x, y)?.closest("tr")?.firstElementChild?.textContent ?? null;
        return true;
    )js"), "true");
    point_into(view_);
    ASSERT_TRUE(press_key(view_, XK_o));
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelectorAll('[data-view=positions] .tbl-btn').length") == "2"; }));
    const auto at = nlohmann::json::parse(nlohmann::json::parse(page(R"js(
        const r = document.querySelector('[data-view=positions] tbody tr .tbl-btn').getBoundingClientRect();
        return JSON.stringify([Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]);
    )js")).get<std::string>());
    const int x = at[0].get<int>(), y = at[1].get<int>();
    ASSERT_EQ(page(fmt::format("return window.__under({}, {})", x, y)), R"("ALFA")");
    ASSERT_TRUE(click_at(view_, x, y));
    ASSERT_TRUE(pump_until([&] { return closes.size() == 1; }));
    // The close filled: ALFA's row goes. The page's clock stands still from here, so that no click
    // below comes past the double-click time however slowly the machine runs.
    ASSERT_EQ(page(R"js(
        const t = performance.now();
        performance.now = () => t;
        window.__held([{symbol: "AAPL", quantity: 100, positionKey: {positionCode: "PC-A"}}]);
        return true;
    )js"), "true");
    ASSERT_TRUE(pump_until([&] { return page(fmt::format("return window.__under({}, {})", x, y)) == R"("AAPL")"; }));
    ASSERT_TRUE(click_at(view_, x, y));
    ASSERT_TRUE(pump_until([&] { return page("return window.__clicks.length") == "2"; }));
    // The page's messages arrive in order: a close the click sent is in before this answer.
    EXPECT_EQ(kxtest::invoke(*app_, "main", "get_version"), R"x({"ok":"0.1.1423 (4a35bf83)"})x");
    EXPECT_EQ(closes, std::vector<std::string>{"PC-F"}) << page("return JSON.stringify(window.__clicks)");
}

// At each window size the numbers are whole, the ladder keeps its top of book and rows, and the
// toolbar's controls are on screen. With KX_SCREENSHOT_DIR set, each size's picture is kept there.
TEST_F(MainScreenTest, EverySizeShowsNumbersWholeAndTheLadder) {
    const char* shots = std::getenv("KX_SCREENSHOT_DIR");
    ASSERT_EQ(page(R"js(
        const bar = document.querySelector('[data-testid=order-bar]');
        const type = bar.querySelector('select.type');
        type.value = 'STOP_LIMIT';
        type.dispatchEvent(new Event('change', {bubbles: true}));
        return true;
    )js"), "true");
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelectorAll('[data-testid=order-bar] input:enabled').length") == "3"; }));
    ASSERT_EQ(page(R"js(
        const set = (i, v) => { i.value = v; i.dispatchEvent(new Event('input', {bubbles: true})); };
        for (const i of document.querySelectorAll('[data-testid=order-bar] input:enabled'))
            set(i, i.classList.contains('qty') ? '999999' : '1234.5678');
        return true;
    )js"), "true");
    constexpr const char* kCheck = R"js(
        const cut = [...document.querySelectorAll('input[type=number], [data-testid=order-bar] input:enabled')].filter((i) => i.offsetParent !== null)
            .filter((i) => i.scrollWidth > i.clientWidth).map((i) => `${i.className}=${i.value} ${i.scrollWidth}>${i.clientWidth}`);
        const ladder = document.querySelector('[data-view=depth-ladder]');
        const list = ladder.querySelector('.depth-pane-list').getBoundingClientRect();
        const inView = (r) => r.top >= 0 && r.bottom <= innerHeight + 0.5 && r.left >= 0 && r.right <= innerWidth + 0.5;
        const rows = [...ladder.querySelectorAll('.level')].filter((row) => {
            const r = row.getBoundingClientRect();
            return inView(r) && r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5;
        }).length;
        const top = inView(ladder.querySelector('.top').getBoundingClientRect());
        const reach = [...document.querySelectorAll('.toolbar button, .toolbar input, [data-testid=order-bar] > *')]
            .filter((e) => !inView(e.getBoundingClientRect())).map((e) => e.className);
        const first = ladder.querySelector('.level').getBoundingClientRect();
        return JSON.stringify({cut, rows, top, reach, first: [first.top, first.bottom, first.left, first.right], list: [list.top, list.bottom], win: [innerWidth, innerHeight]});
    )js";
    for (auto [w, h] : {std::pair{1600, 900}, std::pair{1024, 640}, std::pair{800, 400}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ASSERT_TRUE(resize(w, h));
        const auto seen = nlohmann::json::parse(nlohmann::json::parse(page(kCheck)).get<std::string>());
        EXPECT_EQ(seen["cut"], nlohmann::json::array()) << seen.dump();
        EXPECT_EQ(seen["reach"], nlohmann::json::array()) << seen.dump();
        EXPECT_TRUE(seen["top"].get<bool>()) << seen.dump();
        // The list scrolls within the window rather than run below it.
        EXPECT_LE(seen["list"][1].get<double>(), h) << seen.dump();
        // Three exchange rows a level: five levels are fifteen rows where the window has room for them.
        EXPECT_GE(seen["rows"].get<int>(), h >= 640 ? 15 : 5) << seen.dump();
        if (shots) {
            EXPECT_TRUE(save_picture(top_, fs::path(shots) / fmt::format("main-{}x{}.png", w, h)));
        }
    }
}

// The widest realistic figures (seven-digit quantities, five-digit prices, two-digit tick counts,
// long statuses) show whole in the depth statistics, positions and orders at each size, in the
// engine the program runs in, and each order keeps its symbol and side on screen beside its Cancel.
TEST_F(MainScreenTest, WidestFiguresShowWholeAtEverySize) {
    ASSERT_EQ(page(R"js(
        const send = window.__kx_event;
        const order = (i, status, side, price, type) => ({orderChainId: "w" + i, orderId: "w" + i, instrument: "GOOGL", side,
            type: type ?? "LIMIT", status, quantity: 1234567, limitPrice: price, averagePrice: status === "FILLED" ? price : null,
            filledQuantity: status === "FILLED" ? 1234567 : 0, transactionTime: "2026-12-14T1" + i + ":40:00Z",
            legs: [{positionEffect: i === 1 ? "CLOSING" : "OPENING"}]});
        const accounts = [{id: "1001", accountCode: "LIVE-ACCOUNT-1", paperMoney: false}];
        send("state-update", {state: {current_account: accounts[0], accounts,
            metrics: {equity: 1234567.89, stockBuyingPower: 4938271.56, openPl: -12345.67, dayClosedPl: 2345.67},
            positions: [{symbol: "AAPL", quantity: 1234567, costBasis: 12345.6789, cost: 123456654.32},
                        {symbol: "MSFT", quantity: -1234567, costBasis: 12345.6789, cost: -123456654.32}],
            orders: [order(0, "FILLED", "BUY", 12345.6789), order(1, "FILLED", "SELL", 12346.6789),
                     order(2, "CANCELLED", "SELL", 12345.6789, "STOP_LIMIT"), order(3, "WORKING", "BUY", 12345.6789),
                     order(4, "WORKING", "SELL", 12345.6789, "STOP_LIMIT"), order(5, "PENDING", "BUY", 12345.6789)],
            instruments: [], prices: {}, connected: true, status: "Connected", short_locate_requests: []}});
        const side = (sign) => Array.from({length: 20}, (_, i) => ({price: 12345.68 + sign * (0.01 + i * 0.01),
            total_size: 603, exchanges: [["Q", 301], ["N", 201], ["P", 101]]}));
        send("depth-update", {bids: side(-1), asks: side(1), spread: 0.02, best_bid: 12345.67, best_ask: 12345.69,
            update_count: 2, pressure: 12.34, pressure_z: -12.3, cum100: -92.42, cum20: 3, cum5: -12.34, upticks: 10,
            downticks: 15, total_volume: 2320000, vwap: 12345.6789});
        return true;
    )js"), "true");
    ASSERT_TRUE(press_key(view_, XK_o));
    ASSERT_TRUE(pump_until([&] {
        return page("return document.querySelectorAll('[data-view=orders] tbody tr').length === 6 && "
                    "document.querySelector('[data-view=depth-stats]')?.textContent.includes('-92.42')") == "true";
    }));
    constexpr const char* kCheck = R"js(
        const cut = [...document.querySelectorAll('[data-view=depth-stats], [data-view=positions], [data-view=orders]')]
            .flatMap((v) => [...v.querySelectorAll('td, th, .value, .label, button')])
            .filter((e) => e.offsetParent !== null && e.scrollWidth > e.clientWidth)
            .map((e) => `${e.innerText} ${e.scrollWidth}>${e.clientWidth}`)
            .concat([...document.querySelectorAll('[data-view=depth-stats] .pair')].filter((p) => {
                const [r, line] = [p.getBoundingClientRect(), p.parentElement.getBoundingClientRect()];
                return r.left < line.left - 0.5 || r.right > line.right + 0.5;
            }).map((p) => `${p.innerText} outside its line`));
        const s = document.querySelector('[data-view=orders] .tbl-scroll');
        const box = s.getBoundingClientRect();
        const statusAt = [...s.querySelectorAll('thead th')].findIndex((th) => th.textContent === 'Status');
        const hidden = [];
        let asked = 0;
        for (const end of [0, s.scrollWidth]) {
            s.scrollLeft = end;
            for (const row of s.querySelectorAll('tbody tr')) {
                const r = row.getBoundingClientRect();
                if (r.top < box.top - 0.5 || r.bottom > box.top + s.clientHeight + 0.5) continue;
                asked++;
                const status = end === 0 ? [row.children[statusAt]] : [];
                for (const c of [row.children[0], row.children[1], ...status, row.querySelector('button')].filter((c) => c)) {
                    const b = c.getBoundingClientRect();
                    const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
                    if (b.left < box.left - 0.5 || b.right > box.left + s.clientWidth + 0.5 || !(at === c || c.contains(at)))
                        hidden.push(`${end}: ${c.innerText}`);
                }
            }
        }
        s.scrollLeft = 0;
        return JSON.stringify({cut, hidden, asked});
    )js";
    for (auto [w, h] : {std::pair{1600, 900}, std::pair{1024, 640}, std::pair{800, 400}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ASSERT_TRUE(resize(w, h));
        const auto seen = nlohmann::json::parse(nlohmann::json::parse(page(kCheck)).get<std::string>());
        EXPECT_EQ(seen["cut"], nlohmann::json::array()) << seen.dump();
        EXPECT_EQ(seen["hidden"], nlohmann::json::array()) << seen.dump();
        EXPECT_GT(seen["asked"].get<int>(), 0) << seen.dump();
    }
}

// Every number field of the settings dialog and of the short-locate window shows a six-digit
// quantity and a four-decimal price whole in the engine, spin buttons and all, at each size.
TEST_F(MainScreenTest, DialogAndLocateFieldsShowTheirNumbersWhole) {
    const char* shots = std::getenv("KX_SCREENSHOT_DIR");
    constexpr const char* kFillAndCheck = R"js(
        const set = (i, v) => { i.value = v; i.dispatchEvent(new Event('input', {bubbles: true})); };
        const fields = [...document.querySelectorAll('input[type=number]')].filter((i) => i.offsetParent !== null);
        for (const i of fields) set(i, i.step === '1' || i.step === '100' ? '999999' : '1234.5678');
        return JSON.stringify({count: fields.length,
            cut: fields.filter((i) => i.scrollWidth > i.clientWidth).map((i) => `${i.className}=${i.value} ${i.scrollWidth}>${i.clientWidth}`)});
    )js";
    ASSERT_TRUE(press_key(view_, XK_Escape));
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-testid=settings-dialog]') !== null") == "true"; }));
    for (auto [w, h] : {std::pair{1600, 900}, std::pair{1024, 640}, std::pair{800, 400}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ASSERT_TRUE(resize(w, h));
        for (const char* tab : {"Orders", "Trade Keys", "Debug"}) {
            SCOPED_TRACE(tab);
            page(std::string("[...document.querySelectorAll('.tabs button')].find((b) => b.textContent === '") + tab +
                 "').click(); return true");
            ASSERT_TRUE(pump_until([&] {
                return page("return document.querySelectorAll('.content input[type=number]').length > 0") == "true";
            }));
            const auto seen = nlohmann::json::parse(nlohmann::json::parse(page(kFillAndCheck)).get<std::string>());
            EXPECT_GT(seen["count"].get<int>(), 0);
            EXPECT_EQ(seen["cut"], nlohmann::json::array()) << seen.dump();
            if (shots && std::string_view(tab) == "Trade Keys") {
                EXPECT_TRUE(save_picture(top_, fs::path(shots) / fmt::format("settings-trade-keys-{}x{}.png", w, h)));
            }
        }
    }
    EXPECT_EQ(invoke("open_locator_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "locator-panel", "locator"));
    const auto locate = nlohmann::json::parse(nlohmann::json::parse(kxtest::js(*app_, "locator-panel", kFillAndCheck)).get<std::string>());
    EXPECT_EQ(locate["count"], 1);
    EXPECT_EQ(locate["cut"], nlohmann::json::array()) << locate.dump();
}

// The positions-and-orders window at its 420 px: the orders table scrolls sideways in the engine,
// with a scrollbar to take hold of, each order's status in view without scrolling.
TEST_F(MainScreenTest, PositionsWindowScrollsItsOrdersSideways) {
    const char* shots = std::getenv("KX_SCREENSHOT_DIR");
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "detached-panel", "detached"));
    // The panel's store follows the events of the main window.
    ASSERT_EQ(kxtest::js(*app_, "detached-panel", kTradingScreen), "true");
    ASSERT_TRUE(pump_until([&] {
        return kxtest::js(*app_, "detached-panel", "return document.querySelectorAll('[data-view=orders] tbody tr').length") == "6";
    }));
    GtkWindow* panel = toplevel_titled("Positions & Orders");
    ASSERT_TRUE(panel);
    gtk_window_resize(panel, 420, 600);
    ASSERT_TRUE(pump_until([&] { return kxtest::js(*app_, "detached-panel", "return innerWidth") == "420"; }));
    const auto seen = nlohmann::json::parse(nlohmann::json::parse(kxtest::js(*app_, "detached-panel", R"js(
        const s = document.querySelector('[data-view=orders] .tbl-scroll');
        const box = s.getBoundingClientRect();
        // Unscrolled, every order's status is in view.
        s.scrollLeft = 0;
        const statusAt = [...s.querySelectorAll('thead th')].findIndex((th) => th.textContent === 'Status');
        const statusHidden = [...s.querySelectorAll('tbody tr')].map((row) => row.children[statusAt]).filter((c) => {
            const words = document.createRange();
            words.selectNodeContents(c.firstChild);
            const b = words.getBoundingClientRect();
            const at = document.elementFromPoint(b.right - 1, b.top + b.height / 2);
            return b.left < box.left - 0.5 || b.right > box.left + s.clientWidth + 0.5 || !c.contains(at);
        }).map((c) => c.innerText);
        s.scrollLeft = s.scrollWidth;
        const cancel = document.querySelector('[data-view=orders] .tbl-btn').getBoundingClientRect();
        return JSON.stringify({wide: s.scrollWidth > s.clientWidth, bar: s.offsetHeight - s.clientHeight,
                               cancelShown: cancel.right <= box.left + s.clientWidth && cancel.left >= box.left,
                               statusHidden});
    )js")).get<std::string>());
    EXPECT_TRUE(seen["wide"].get<bool>()) << seen.dump();
    EXPECT_GE(seen["bar"].get<int>(), 6) << seen.dump();
    EXPECT_TRUE(seen["cancelShown"].get<bool>()) << seen.dump();
    EXPECT_EQ(seen["statusHidden"], nlohmann::json::array()) << seen.dump();

    // The widest types, statuses and prices the brokers give show whole at the starting widths.
    ASSERT_EQ(kxtest::js(*app_, "detached-panel", R"js(
        const order = (i, type, status, price) => ({orderChainId: "x" + i, orderId: "x" + i, instrument: "GOOGL",
            side: "SELL", type, status, quantity: 1234567, limitPrice: price, averagePrice: price, filledQuantity: 1,
            transactionTime: "2026-12-14T16:0" + i + ":00Z"});
        window.__kx_event("state-update", {state: {current_account: {id: "1001"}, accounts: [], metrics: {},
            positions: [], orders: [order(0, "STOP_MARKET", "PENDINGCANCEL", 12345.6789), order(1, "STOP_LIMIT", "CANCELLED", 0.1233)],
            instruments: [], prices: {}, connected: true, status: "Connected", short_locate_requests: []}});
        return true;
    )js"), "true");
    ASSERT_TRUE(pump_until([&] {
        return kxtest::js(*app_, "detached-panel", "return document.querySelector('[data-view=orders]').innerText.includes('PENDINGCANCEL')") == "true";
    }));
    const auto cut = kxtest::js(*app_, "detached-panel", R"js(
        return JSON.stringify([...document.querySelectorAll('[data-view=orders] td, [data-view=orders] th')]
            .filter((c) => c.offsetParent !== null && c.closest('.tbl-reason') === null && c.scrollWidth > c.clientWidth)
            .map((c) => `${c.innerText} ${c.scrollWidth}>${c.clientWidth}`));
    )js");
    EXPECT_EQ(nlohmann::json::parse(cut).get<std::string>(), "[]");
    if (shots) {
        EXPECT_TRUE(save_picture(panel, fs::path(shots) / "positions-orders-420x600.png"));
    }
}

// A ladder that first shows after the window is laid out (the book comes after the connection)
// keeps its list within its pane, where it scrolls, in the engine the program runs in.
TEST_F(MainScreenTest, ALadderShownLaterScrollsWithinItsPane) {
    ASSERT_TRUE(resize(1600, 900));
    ASSERT_EQ(page(R"js(window.__kx_event("l2-connection-status", {connected: false, symbol: null, protocol: "quic", level: null});
        return true)js"), "true");
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-view=depth-ladder] .level') === null") == "true"; }));
    ASSERT_EQ(page(R"js(window.__kx_event("l2-connection-status", {connected: true, symbol: "AAPL", protocol: "quic", level: "l2"});
        return true)js"), "true");
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-view=depth-ladder] .placeholder')?.textContent ?? null") == "\"Waiting for data...\""; }));
    // The snapshot of the screen's set-up, sent again on its own.
    ASSERT_EQ(page(R"js(const codes = ["Q", "N", "P"];
        const side = (sign) => Array.from({length: 20}, (_, i) => ({price: Math.round((187.45 + sign * (0.01 + i * 0.01)) * 100) / 100,
          total_size: 603, exchanges: codes.map((c, j) => [c, 100 * (3 - j) + 1])}));
        window.__kx_event("depth-update", {bids: side(-1), asks: side(1), spread: 0.02, best_bid: 187.44, best_ask: 187.46,
          update_count: 2, pressure: 1.25, pressure_z: -0.5, cum100: 12, cum20: 3, cum5: -4, upticks: 7, downticks: 3,
          total_volume: 1250000, vwap: 187.4512});
        return true)js"), "true");
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelectorAll('[data-view=depth-ladder] .level').length > 0") == "true"; }));
    const auto seen = nlohmann::json::parse(nlohmann::json::parse(page(R"js(
        const pane = document.querySelector('[data-pane=ladder]').getBoundingClientRect();
        const list = document.querySelector('[data-view=depth-ladder] .depth-pane-list');
        return JSON.stringify({pane: pane.bottom, list: list.getBoundingClientRect().bottom, scrolls: list.scrollHeight > list.clientHeight});
    )js")).get<std::string>());
    EXPECT_LE(seen["list"].get<double>(), seen["pane"].get<double>()) << seen.dump();
    EXPECT_TRUE(seen["scrolls"].get<bool>()) << seen.dump();
}

// A feed the back end reports lost is marked on screen, in the engine the program runs in, at each
// size: the mark over the ladder reaches the display in its colour, and goes with the feed's return.
TEST_F(MainScreenTest, ALostFeedIsMarkedOnScreenAtEverySize) {
    GdkWindow* win = gtk_widget_get_window(view_);
    // The colour the display shows at the middle of the ladder's mark, "none" without a mark.
    auto mark_colour = [&] {
        const auto at = nlohmann::json::parse(nlohmann::json::parse(page(R"js(
            const m = document.querySelector('[data-view=depth-ladder] .depth-stale-mark');
            if (!m) return JSON.stringify(null);
            const r = m.getBoundingClientRect();
            return JSON.stringify([Math.round(r.left + 4), Math.round(r.top + r.height / 2)]);
        )js")).get<std::string>());
        if (at.is_null()) return std::string("none");
        GdkPixbuf* px = gdk_pixbuf_get_from_window(win, at[0].get<int>(), at[1].get<int>(), 1, 1);
        if (!px) return std::string("off the window");
        const guint8* p = gdk_pixbuf_read_pixels(px);
        const std::string seen = fmt::format("#{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
        g_object_unref(px);
        return seen;
    };
    const char* shots = std::getenv("KX_SCREENSHOT_DIR");
    for (auto [w, h] : {std::pair{1600, 900}, std::pair{1024, 640}, std::pair{800, 400}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ASSERT_TRUE(resize(w, h));
        app_->emit("l2-feed-status", R"({"symbol":"AAPL","live":false})");
        std::string seen;
        EXPECT_TRUE(pump_until([&] { return (seen = mark_colour()) == "#ff4455"; })) << seen;
        EXPECT_EQ(page("return document.querySelector('[data-view=status-bar]').innerText.includes('AAPL market data lost')"),
                  "true");
        if (shots) {
            EXPECT_TRUE(save_picture(top_, fs::path(shots) / fmt::format("feed-lost-{}x{}.png", w, h)));
        }
        app_->emit("l2-feed-status", R"({"symbol":"AAPL","live":true})");
        EXPECT_TRUE(pump_until([&] { return (seen = mark_colour()) == "none"; })) << seen;
    }
}

// An update redraws the pane it changes and no other: a depth snapshot the ladder's pane (its
// statistics line, top of book and rows), a trade the time and sales pane. Checked in what the
// display server redraws, not in the page.
TEST_F(MainScreenTest, AnUpdateRedrawsOnlyThePaneItChanges) {
    ASSERT_TRUE(resize(1600, 900));
    ScreenDamage damage;
    ASSERT_TRUE(damage.ok()) << "the display has no DAMAGE extension";
    GdkWindow* win = gtk_widget_get_window(view_);
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    // A box of the page, on the screen.
    auto box = [&](const std::string& element) {
        const auto r = nlohmann::json::parse(nlohmann::json::parse(
            page("const r = " + element + ".getBoundingClientRect(); return JSON.stringify([r.left, r.top, r.right, r.bottom])")).get<std::string>());
        return ScreenDamage::Rect{ox + static_cast<int>(std::floor(r[0].get<double>())), oy + static_cast<int>(std::floor(r[1].get<double>())),
                                  ox + static_cast<int>(std::ceil(r[2].get<double>())), oy + static_cast<int>(std::ceil(r[3].get<double>()))};
    };
    // The display server reports what one redraw of the window covers as one box, and the window
    // redraws whatever changed since its last redraw together: the counter and the clock, which
    // change in frames of their own, are hidden here so each update is the only change on screen.
    ASSERT_EQ(page(R"js(const s = document.createElement('style');
        s.id = 'hide-own-frames';
        s.textContent = '[data-view=status-bar] .updates, [data-view=time-and-sales] .clock { display: none }';
        document.head.append(s); return true)js"), "true");
    // Everything the page has drawn so far is on screen once a mark it draws after it is: the engine
    // draws its frames in order. The mark paints time and sales' title one new colour.
    const std::string mark = "document.querySelector('[data-view=time-and-sales] .depth-pane-title')";
    int marks = 0;
    auto mark_shown = [&] {
        // A colour the mark does not have yet, so the wait is for this mark.
        const int green = 40 + 40 * (++marks % 2);
        const std::string colour = fmt::format("rgb(200, {}, 40)", green);
        page(mark + ".style.background = " + mark + ".style.color = '" + colour + "'; return true");
        const auto at = box(mark);
        const int x = (at.x0 + at.x1) / 2 - ox, y = (at.y0 + at.y1) / 2 - oy;
        std::string seen = "nothing";
        const bool shown = pump_until([&] {
            GdkPixbuf* px = gdk_pixbuf_get_from_window(win, x, y, 1, 1);
            if (!px) return false;
            const guint8* p = gdk_pixbuf_read_pixels(px);
            seen = fmt::format("rgb({}, {}, {}) at ({}, {})", p[0], p[1], p[2], x, y);
            // The engine may round a channel by a step or two.
            const bool same = std::abs(p[0] - 200) < 8 && std::abs(p[1] - green) < 8 && std::abs(p[2] - 40) < 8;
            g_object_unref(px);
            return same;
        });
        EXPECT_TRUE(shown) << "the mark " << colour << " never reached the screen: " << seen;
        return shown;
    };
    auto settle = [&] {
        const bool shown = mark_shown();
        damage.clear();
        return shown;
    };
    // Snapshot `n` of the screen's book: sizes of the first rows and the figures change with it.
    // `best_q` more on the best bid's first exchange changes that one size alone.
    auto snapshot = [](int n, int best_q = 0) {
        return fmt::format(R"js(
            const codes = ["Q", "N", "P"];
            const side = (sign) => Array.from({{length: 20}}, (_, i) => {{
              const exchanges = codes.map((c, j) => [c, 100 * (3 - j) + 1 + (i < 4 ? {0} : 0) + (sign < 0 && i + j === 0 ? {1} : 0)]);
              return {{price: Math.round((187.45 + sign * (0.01 + i * 0.01)) * 100) / 100,
                      total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges}};
            }});
            window.__kx_event("depth-update", {{bids: side(-1), asks: side(1), spread: 0.02, best_bid: 187.44, best_ask: 187.46,
              update_count: {0}, pressure: 1.25 + {0}, pressure_z: -0.5, cum100: 12 + {0}, cum20: 3, cum5: -4, upticks: 7 + {0},
              downticks: 3, total_volume: 1250000 + {0}, vwap: 187.4512}});
            return true)js", n, best_q);
    };
    ASSERT_TRUE(settle());

    const auto ladder = box("document.querySelector('[data-pane=ladder]')");
    const std::string first_size = "document.querySelector('[data-view=depth-ladder] [aria-rowindex=\"1\"] .bid.size')";
    const std::string upticks = "document.querySelector('[data-view=depth-stats] .line.centred .pair:last-child .value')";
    ASSERT_EQ(page(snapshot(3)), "true");
    ASSERT_TRUE(pump_until([&] { return page("return " + first_size + ".textContent") == "\"304\""; }));
    ASSERT_TRUE(pump_until([&] { return damage.any_meets(box(first_size)); })) << "the new size never reached the screen";
    damage.sync();
    EXPECT_TRUE(damage.any_meets(box(upticks))) << "the statistics were not redrawn with the ladder";
    for (const auto& r : damage.rects())
        EXPECT_TRUE(r.inside(ladder)) << r.text() << " outside the ladder's pane " << ladder.text();
    ASSERT_TRUE(settle());

    // A snapshot that changes one size redraws the row that shows it: the rows that show what they
    // showed, and the rest of the pane, are left as they were.
    const auto first_row = box("document.querySelector('[data-view=depth-ladder] [aria-rowindex=\"1\"]')");
    ASSERT_EQ(page(snapshot(3, 500)), "true");
    ASSERT_TRUE(pump_until([&] { return page("return " + first_size + ".textContent") == "\"804\""; }));
    ASSERT_TRUE(pump_until([&] { return damage.any_meets(box(first_size)); })) << "the new size never reached the screen";
    damage.sync();
    for (const auto& r : damage.rects())
        EXPECT_TRUE(r.inside(first_row)) << r.text() << " outside the changed row " << first_row.text();
    ASSERT_TRUE(settle());

    const auto tape = box("document.querySelector('[data-pane=ts]')");
    ASSERT_EQ(page(R"js(window.__kx_event("trades-batch", [{time: "09:32:00", price: 187.46, size: 4321, exchange: "Q"}]); return true)js"), "true");
    const std::string newest = "document.querySelector('[data-view=time-and-sales] [aria-rowindex=\"1\"]')";
    ASSERT_TRUE(pump_until([&] { return page("return " + newest + ".textContent.includes('09:32:00')") == "true"; }));
    ASSERT_TRUE(pump_until([&] { return damage.any_meets(box(newest)); })) << "the trade never reached the screen";
    damage.sync();
    for (const auto& r : damage.rects()) EXPECT_TRUE(r.inside(tape)) << r.text() << " outside the time and sales pane " << tape.text();

    // A snapshot and trades that come together, with the counter and the clock shown: each frame
    // the page draws still lies within one pane, the ladder's, the tape's or the status bar's.
    DrawEachFrame each_frame(view_);
    ASSERT_EQ(page("document.getElementById('hide-own-frames').remove(); return true"), "true");
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-view=status-bar] .updates')?.textContent ?? null") == "\"3 updates\""; }));
    ASSERT_TRUE(settle());
    const auto status = box("document.querySelector('[data-view=status-bar]')");
    for (int n = 10; n < 13; ++n) {
        const std::string trades = fmt::format(R"js(window.__kx_event("trades-batch", Array.from({{length: 5}}, (_, i) => (
            {{time: "09:33:{0}." + i, price: 187.44 + (i % 3) * 0.01, size: 100 + i, exchange: "N"}}))); return true)js", n);
        ASSERT_EQ(page(snapshot(n).substr(0, snapshot(n).rfind("return true")) + trades), "true");
        const std::string size = std::to_string(301 + n);
        ASSERT_TRUE(pump_until([&] {
            return page("return " + first_size + ".textContent") == "\"" + size + "\"" &&
                   page("return " + newest + ".textContent.includes('09:33:" + std::to_string(n) + ".4')") == "true";
        }));
    }
    ASSERT_TRUE(pump_until([&] { return page("return document.querySelector('[data-view=status-bar] .updates').textContent") == "\"12 updates\""; }));
    // The mark is drawn after everything above, so once it shows every redraw of theirs is in.
    ASSERT_TRUE(mark_shown());
    damage.sync();
    EXPECT_TRUE(damage.any_meets(ladder) && damage.any_meets(tape) && damage.any_meets(status)) << "not every pane was redrawn";
    for (const auto& r : damage.rects())
        EXPECT_TRUE(r.inside(ladder) || r.inside(tape) || r.inside(status))
            << r.text() << " lies within no one pane: ladder " << ladder.text() << ", tape " << tape.text() << ", status bar " << status.text();
}

// Orders still queued when the main window closes are in the order log once the teardown is done.
TEST_F(FrameTest, ClosingDrainsTheOrderLogInTime) {
    auto state = app_->state<app::CombinedState>();
    const fs::path db = dir_ / "orders.db";
    auto logger = app::OrderLogger::start_at(db);
    ASSERT_TRUE(logger) << logger.error();
    std::vector<core::types::Order> orders(200);
    for (std::size_t i = 0; i < orders.size(); ++i) orders[i].order_id = "o" + std::to_string(i);
    logger->log_orders("acc", orders);
    *state->order_logger.try_lock().value() = std::move(*logger);
    ASSERT_TRUE(app_->close_window("main"));
    EXPECT_EQ(app_->run(), 0);

    const app::Teardown t = app::end_after_loop(*app_, kxtest::kPatience, kxtest::kPatience);
    EXPECT_TRUE(t.in_time);
    EXPECT_FALSE(state->order_logger.try_lock().value()->has_value());
    EXPECT_EQ(app::query_session_orders_at(db).value().size(), orders.size());
}

// The main window closes while a command waits for the configuration and a blocking job never
// returns (a keyring prompt nobody answers): the teardown still ends within its bounds, and the
// command's late reply goes nowhere.
TEST_F(FrameTest, ClosingWithASlowCommandInFlightEndsWithinTheBound) {
    auto state = app_->state<app::CombinedState>();
    auto handle = app::shell_handle(*app_);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(handle->runtime().blocking_pool().submit([released] { released.wait(); }));
    // The page's start-up commands take the configuration briefly too.
    decltype(state->config.try_lock()) held;
    ASSERT_TRUE(pump_until([&] {
        held = state->config.try_lock();
        return held.has_value();
    }));

    int dispatched = 0;
    app_->set_command_handler([&](const shell::Invocation& c) {
        if (c.command() == "get_ui_settings") ++dispatched;
        return app::dispatch_command(*app_, c);
    });
    kxtest::js(*app_, "main",
               "window.webkit.messageHandlers.kestrix.postMessage(JSON.stringify("
               "{kind:'invoke',cmd:'get_ui_settings',args:{}})); return true");
    ASSERT_TRUE(pump_until([&] { return dispatched >= 1; }));
    ASSERT_TRUE(app_->close_window("main"));
    EXPECT_EQ(app_->run(), 0);

    const auto start = std::chrono::steady_clock::now();
    const app::Teardown t = app::end_after_loop(*app_, std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(t.in_time);
    // The given 0.3 s limits, not the 6 s of a normal exit, and not the held job.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The command's task was abandoned with the runtime's workers; letting its lock go and the job
    // end lets the teardown finish by itself, and the unanswered reply is dropped, off the loop.
    held.reset();
    release.set_value();
    EXPECT_EQ(t.done.wait_for(kxtest::kPatience), std::future_status::ready);
}

}  // namespace
