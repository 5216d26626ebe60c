// How the real main window keeps pace with a live book: the application in this process (the real
// shell, dispatcher and market-data tasks) subscribed to the fake market-data WebSocket server on
// loopback, drawn by WebKitGTK on the X display it is given. For each load it prints
//   - screen updates a second and how many of them touched the ladder, from X DAMAGE reports of the
//     root window (a snapshot that never reaches the screen is one the ladder's count misses), and
//     how many reach beyond one of the parts that change on their own (the ladder's pane, the
//     tape's, the status bar): the window drew two changes together, or the page laid out more;
//   - the repaint area of an update (median and 90th percentile of the bounding box, and the area
//     actually damaged). The display server reports a redraw clipped to several rectangles as their
//     bounding box, so beside it the rectangles the web view asked GTK to redraw: what WebKit painted;
//   - the CPU of the process tree from /proc, as % of one core: the program's own threads (its main
//     thread apart) and each WebKit child process (the web process's main thread apart). The fake
//     server's and this measurement's own threads are left out.
// A measurement run, not a test: bench/window-pace.sh runs it as scripts/run.sh runs the program.
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/lib.hpp"
#include "app/shell_context.hpp"
#include "app/state.hpp"
#include "md_ws_server.hpp"
#include "proc_stat.hpp"
#include "shell/shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr auto kPatience = 60s;

// Runs the main loop as the program's own does, asleep between events, until `done` holds.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    bool late = false;
    const guint timer = g_timeout_add(static_cast<guint>(limit.count()), [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return done();
}

void pump_for(std::chrono::milliseconds d) { pump_until([] { return false; }, d); }

// Runs an async function body in the main window's page; its JSON result, none on failure.
std::optional<std::string> page(shell::App& app, const std::string& body) {
    std::optional<std::string> result;
    bool done = false;
    app.call_js("main", body, [&](std::optional<std::string> r, std::string) {
        result = std::move(r);
        done = true;
    });
    if (!pump_until([&] { return done; })) return std::nullopt;
    return result;
}

using procstat::read_stat;
using procstat::threads_of;

// Every process below `root`, by parent links.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (auto s = read_stat(fmt::format("/proc/{}/stat", pid))) parent[pid] = s->ppid;
    }
    std::vector<pid_t> out;
    for (const auto& [pid, pp] : parent) {
        for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// CPU ticks of the program's threads and of its children, split as the report shows them.
struct CpuSample {
    Clock::time_point at;
    long main_thread = 0, other_threads = 0;
    std::map<std::string, std::pair<long, long>> children;  // name: (whole process, its main thread)
};
CpuSample sample_cpu(const std::set<pid_t>& excluded) {
    CpuSample s;
    s.at = Clock::now();
    const pid_t self = ::getpid();
    for (pid_t tid : threads_of(self)) {
        if (excluded.count(tid)) continue;
        auto st = read_stat(fmt::format("/proc/{}/task/{}/stat", self, tid));
        if (!st) continue;
        (tid == self ? s.main_thread : s.other_threads) += st->ticks;
    }
    for (pid_t child : descendants(self)) {
        auto whole = read_stat(fmt::format("/proc/{}/stat", child));
        auto main = read_stat(fmt::format("/proc/{}/task/{}/stat", child, child));
        if (!whole) continue;
        auto& slot = s.children[fmt::format("{}[{}]", whole->comm, child)];
        slot.first += whole->ticks;
        slot.second += main ? main->ticks : 0;
    }
    return s;
}

// Damage reports of the whole screen, grouped into screen updates: the rectangles that arrive within
// a few milliseconds of each other belong to one redraw.
struct Rect {
    int x, y, w, h;
};
struct Update {
    Clock::time_point at;
    std::vector<Rect> rects;
};
class DamageWatch {
public:
    DamageWatch() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return;
        int err = 0;
        if (!XDamageQueryExtension(dpy_, &event_base_, &err)) return;
        damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
        XSync(dpy_, False);
        thread_ = std::thread([this] {
            tid_ = static_cast<pid_t>(::gettid());
            run();
        });
        while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
    }
    ~DamageWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) {
            if (damage_) XDamageDestroy(dpy_, damage_);
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return damage_ != 0; }
    // Its own thread is the measurement's, not the program's.
    pid_t tid() const { return tid_.load(); }
    std::vector<Update> take() {
        std::lock_guard lk(m_);
        std::vector<Update> out;
        out.swap(updates_);
        return out;
    }

private:
    void run() {
        const int fd = ConnectionNumber(dpy_);
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != event_base_ + XDamageNotify) continue;
                const auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
                const auto now = Clock::now();
                std::lock_guard lk(m_);
                if (updates_.empty() || now - last_ > 3ms) updates_.push_back(Update{now, {}});
                updates_.back().rects.push_back(Rect{d->area.x, d->area.y, d->area.width, d->area.height});
                last_ = now;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 2);
        }
    }
    Display* dpy_ = nullptr;
    int event_base_ = 0;
    Damage damage_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Update> updates_;
    Clock::time_point last_{};
    std::atomic<pid_t> tid_{0};
};

std::vector<std::uint8_t> msg(const json& j) { return json::to_msgpack(j); }

// The fake server's feed: a book of 20 levels a side with 3 exchanges a level, then, while running,
// one size change every 10 ms within the top four levels, which the ladder shows (so every 100 ms
// tick has a new snapshot that changes the screen), and trades at `trades_per_s`.
class Feed {
public:
    explicit Feed(peers::MdWsServer& srv) : srv_(srv) {}
    ~Feed() { stop(); }
    void book() {
        for (int side = 0; side < 2; ++side)
            for (int pos = 0; pos < kRows; ++pos) srv_.send_binary(depth_row(side, pos, 0, 100 + pos));
    }
    void start(bool depth, int trades_per_s) {
        stop();
        stop_ = false;
        thread_ = std::thread([this, depth, trades_per_s] { run(depth, trades_per_s); });
        std::this_thread::sleep_for(20ms);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    pid_t tid() const { return tid_.load(); }

private:
    static constexpr int kLevels = 20, kExch = 3, kRows = kLevels * kExch, kChangedRows = 4 * kExch;
    std::vector<std::uint8_t> depth_row(int side, int pos, int op, int size) {
        const int level = pos / kExch;
        static constexpr const char* kCodes[] = {"Q", "N", "P"};
        const double price = side == 0 ? 187.44 - level * 0.01 : 187.46 + level * 0.01;
        return msg({{"seq", ++seq_}, {"type", "depth"}, {"symbol", "AAPL"}, {"position", pos}, {"operation", op},
                    {"side", side == 0 ? "bid" : "ask"}, {"price", price}, {"size", size}, {"exchange", kCodes[pos % kExch]}});
    }
    void run(bool depth, int rate) {
        tid_ = static_cast<pid_t>(::gettid());
        const auto t0 = Clock::now();
        std::uint64_t changes = 0, trades = 0;
        while (!stop_) {
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            if (depth)
                for (const auto due = static_cast<std::uint64_t>(secs * 100); changes < due; ++changes)
                    srv_.send_binary(depth_row(static_cast<int>(changes % 2), static_cast<int>(changes / 2 % kChangedRows), 1,
                                               100 + static_cast<int>(changes % 400)));
            for (const auto due = static_cast<std::uint64_t>(secs * rate); trades < due; ++trades) {
                const auto s = trades % 60;
                srv_.send_binary(msg({{"seq", ++seq_}, {"type", "trade"}, {"symbol", "AAPL"},
                                      {"time", fmt::format("10:00:{:02}.{:03}", s, trades % 1000)},
                                      {"price", 187.44 + static_cast<double>(trades % 3) * 0.01},
                                      {"size", 100 + static_cast<int>(trades % 7)}, {"exchange", std::string(1, "QNPZK"[trades % 5])}}));
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    peers::MdWsServer& srv_;
    std::thread thread_;
    std::atomic<bool> stop_{true};
    std::atomic<pid_t> tid_{0};
    std::uint64_t seq_ = 0;
};

double median_of(std::vector<double> v, double q = 0.5) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Box {
    int x0, y0, x1, y1;
    bool meets(const Rect& r) const { return r.x < x1 && r.x + r.w > x0 && r.y < y1 && r.y + r.h > y0; }
    bool holds(const Rect& r) const { return r.x >= x0 && r.y >= y0 && r.x + r.w <= x1 && r.y + r.h <= y1; }
};

struct PhaseResult {
    std::string name;
    double secs = 0;
    double updates_per_s = 0, ladder_per_s = 0, beyond_one_pane_per_s = 0, snapshots_in_page_per_s = 0, trades_in_page_per_s = 0;
    double box_x = 0, box_y = 0, box_w = 0, box_h = 0, box_area = 0, box_area_p90 = 0, damaged_area = 0;
    double cpu_main = 0, cpu_other = 0, cpu_web = 0, cpu_web_main = 0, cpu_children_other = 0, cpu_tree = 0;
    double rects = 0;
    double painted_area = 0, painted_area_p90 = 0, painted_rects = 0, painted_whole = 0;  // of the web view's own redraws
    std::vector<Rect> typical;  // the rectangles of the update with the median box
    std::vector<Rect> large;    // and of one with the 90th percentile's
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int trades_per_s = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (a == "--trades") trades_per_s = std::atoi(argv[i + 1]);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);

    const auto dir = fs::temp_directory_path() / fmt::format("kx-window-pace-{}", ::getpid());
    fs::create_directories(dir / "cfg");
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);

    std::set<pid_t> excluded = threads_of(::getpid());
    excluded.erase(::getpid());
    peers::MdWsServer srv;
    for (pid_t t : threads_of(::getpid()))
        if (t != ::getpid()) excluded.insert(t);

    std::string error;
    shell::App::Options opts;
    opts.data_dir = (dir / "webview").string();
    auto app = shell::App::create(app::build_shell_context(), std::move(opts), error);
    if (!app) {
        fmt::print(stderr, "window-pace: {}\n", error);
        return 1;
    }
    app->set_command_handler([a = app.get()](const shell::Invocation& c) { return app::dispatch_command(*a, c); });
    if (!app->open_window(app->context().main_window)) return 1;
    auto cfg = app::Kestrix2Config::defaults();
    cfg.l2.market_data_source = "server";
    cfg.l2.protocol = "ws";
    cfg.l2.remote = srv.url();
    cfg.l2.depth = 20;
    app::setup_app(*app, cfg);

    auto root_is_main = [&] { return page(*app, "return document.querySelector('[data-root]')?.dataset.root ?? null") == "\"main\""; };
    if (!pump_until(root_is_main)) {
        fmt::print(stderr, "window-pace: the page did not load\n");
        return 1;
    }
    GtkWindow* top = nullptr;
    pump_until([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
            if (t && std::string_view(t).starts_with("kesTrix2 v")) top = GTK_WINDOW(l->data);
        }
        g_list_free(all);
        return top != nullptr;
    });
    if (!top) return 1;
    gtk_window_move(top, 0, 0);
    gtk_window_resize(top, 1600, 900);
    pump_until([&] { return page(*app, "return JSON.stringify([innerWidth, innerHeight])") == json("[1600,900]").dump(); });
    // The hotkey overview covers the window until a key is pressed.
    {
        GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(top));
        Display* dpy = GDK_WINDOW_XDISPLAY(win);
        pump_until([&] { return page(*app, "return document.querySelector('[data-testid=hotkey-splash]')?.dataset.ready ?? null") == "\"true\""; });
        XTestFakeMotionEvent(dpy, -1, 5, 5, CurrentTime);
        const KeyCode space = XKeysymToKeycode(dpy, XK_space);
        XTestFakeKeyEvent(dpy, space, True, CurrentTime);
        XTestFakeKeyEvent(dpy, space, False, CurrentTime);
        XFlush(dpy);
        pump_until([&] { return page(*app, "return document.querySelector('[data-testid=hotkey-splash]') === null") == "true"; });
    }
    // Counts what reaches the page, beside what reaches the screen.
    page(*app, R"js(window.__pace = {depth: 0, trades: 0}; const orig = window.__kx_event;
        window.__kx_event = (n, p) => { if (n === 'depth-update') window.__pace.depth++;
          else if (n === 'trades-batch') window.__pace.trades += Array.isArray(p) ? p.length : 0;
          else if (n === 'trade-update') window.__pace.trades++; orig(n, p); }; return true)js");

    Feed feed(srv);
    bool answered = false;
    app->call_js("main", "return await window.webkit.messageHandlers.kestrix.postMessage(" +
                             json(json{{"kind", "invoke"}, {"cmd", "connect_l2"}, {"args", {{"symbol", "AAPL"}, {"depth", 20}}}}.dump()).dump() + ")",
                 [&](std::optional<std::string>, std::string) { answered = true; });
    pump_until([&] { return answered && srv.open_sessions() > 0; });
    feed.book();
    if (!pump_until([&] { return page(*app, "return document.querySelectorAll('[data-view=depth-ladder] .level').length > 0") == "true"; })) {
        fmt::print(stderr, "window-pace: no ladder on screen\n");
        return 1;
    }
    const auto box_json = page(*app, R"js(const r = document.querySelector('[data-view=depth-ladder] [role=table]').getBoundingClientRect();
        return JSON.stringify([r.left, r.top, r.right, r.bottom]))js");
    const auto b = json::parse(json::parse(box_json.value_or("\"[0,0,0,0]\"")).get<std::string>());
    const Box ladder{b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()};
    // The parts that change on their own: a redraw within one of them changed that part alone.
    std::vector<Box> panes;
    for (const char* sel : {"[data-pane=ladder]", "[data-pane=ts]", "[data-view=status-bar]"}) {
        const auto at = page(*app, fmt::format(R"js(const r = document.querySelector('{}')?.getBoundingClientRect();
            return JSON.stringify(r ? [r.left, r.top, r.right, r.bottom].map(Math.round) : [0, 0, 0, 0]))js", sel));
        const auto v = json::parse(json::parse(at.value_or("\"[0,0,0,0]\"")).get<std::string>());
        panes.push_back(Box{v[0].get<int>(), v[1].get<int>(), v[2].get<int>(), v[3].get<int>()});
    }

    // A script to run in the page before measuring (KX_PACE_SCRIPT), to try a change without a build.
    if (const char* script = std::getenv("KX_PACE_SCRIPT")) fmt::print("script: {}\n", page(*app, script).value_or("failed"));
    // Where the views stand, to read the repaint boxes by.
    if (auto views = page(*app, R"js(return [...document.querySelectorAll('[data-view], [data-testid], [data-pane]')]
            .map((e) => { const r = e.getBoundingClientRect(); const n = e.dataset.view ?? e.dataset.testid ?? 'pane ' + e.dataset.pane;
              return `${n} (${Math.round(r.left)},${Math.round(r.top)})-(${Math.round(r.right)},${Math.round(r.bottom)})`; }).join('; '))js"))
        fmt::print("views: {}\n", json::parse(*views).get<std::string>());
    // What the web view asks GTK to redraw: the rectangles WebKit painted, which the display
    // server's damage reports only as their bounding box (it trims a clipped copy to its extents).
    static std::vector<std::vector<Rect>> invalidated;
    gdk_window_set_invalidate_handler(gtk_widget_get_window(GTK_WIDGET(top)), [](GdkWindow*, cairo_region_t* region) {
        std::vector<Rect> rs;
        for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            rs.push_back(Rect{r.x, r.y, r.width, r.height});
        }
        invalidated.push_back(std::move(rs));
    });
    DamageWatch damage;
    if (!damage.ok()) {
        fmt::print(stderr, "window-pace: the display has no DAMAGE extension\n");
        return 1;
    }
    excluded.insert(damage.tid());

    auto run_phase = [&](const std::string& name, bool depth, int rate) {
        feed.start(depth, rate);
        if (feed.tid()) excluded.insert(feed.tid());
        pump_for(2000ms);  // settle
        damage.take();
        page(*app, "window.__pace.depth = 0; window.__pace.trades = 0; return true");
        const auto c0 = sample_cpu(excluded);
        pump_for(std::chrono::milliseconds(seconds * 1000));
        const auto c1 = sample_cpu(excluded);
        const auto ups = damage.take();
        const auto asked = std::exchange(invalidated, {});
        // Every update's rectangles, to read where a load repaints (KX_PACE_DUMP=1).
        if (std::getenv("KX_PACE_DUMP")) {
            for (const auto& u : ups) {
                std::string line;
                for (const auto& rc : u.rects) line += fmt::format(" {}x{}+{}+{}", rc.w, rc.h, rc.x, rc.y);
                fmt::print("update{}\n", line);
            }
            for (const auto& rs : asked) {
                std::string line;
                for (const auto& rc : rs) line += fmt::format(" {}x{}+{}+{}", rc.w, rc.h, rc.x, rc.y);
                fmt::print("invalidated{}\n", line);
            }
        }
        const auto counts = page(*app, "return JSON.stringify(window.__pace)");
        feed.stop();
        PhaseResult r;
        r.name = name;
        r.secs = std::chrono::duration<double>(c1.at - c0.at).count();
        const auto pct = [&](long ticks) { return 100.0 * static_cast<double>(ticks) / static_cast<double>(hz) / r.secs; };
        r.cpu_main = pct(c1.main_thread - c0.main_thread);
        r.cpu_other = pct(c1.other_threads - c0.other_threads);
        for (const auto& [child, v] : c1.children) {
            const auto before = c0.children.count(child) ? c0.children.at(child) : std::pair<long, long>{0, 0};
            if (child.starts_with("WebKitWebProces")) {
                r.cpu_web += pct(v.first - before.first);
                r.cpu_web_main += pct(v.second - before.second);
            } else {
                r.cpu_children_other += pct(v.first - before.first);
            }
        }
        r.cpu_tree = r.cpu_main + r.cpu_other + r.cpu_web + r.cpu_children_other;
        std::vector<double> xs, ys, w, h, area, damaged;
        std::size_t on_ladder = 0, beyond_one_pane = 0;
        for (const auto& u : ups) {
            int x0 = 1 << 30, y0 = 1 << 30, x1 = 0, y1 = 0;
            double sum = 0;
            bool ladder_hit = false, beyond = false;
            for (const auto& rc : u.rects) {
                x0 = std::min(x0, rc.x), y0 = std::min(y0, rc.y);
                x1 = std::max(x1, rc.x + rc.w), y1 = std::max(y1, rc.y + rc.h);
                sum += static_cast<double>(rc.w) * rc.h;
                ladder_hit = ladder_hit || ladder.meets(rc);
                beyond = beyond || std::none_of(panes.begin(), panes.end(), [&](const Box& p) { return p.holds(rc); });
            }
            on_ladder += ladder_hit;
            beyond_one_pane += beyond;
            xs.push_back(x0), ys.push_back(y0), w.push_back(x1 - x0), h.push_back(y1 - y0), area.push_back(static_cast<double>(x1 - x0) * (y1 - y0));
            damaged.push_back(sum);
        }
        r.updates_per_s = static_cast<double>(ups.size()) / r.secs;
        r.ladder_per_s = static_cast<double>(on_ladder) / r.secs;
        r.beyond_one_pane_per_s = static_cast<double>(beyond_one_pane) / r.secs;
        r.box_x = median_of(xs), r.box_y = median_of(ys), r.box_w = median_of(w), r.box_h = median_of(h), r.box_area = median_of(area), r.box_area_p90 = median_of(area, 0.9);
        r.damaged_area = median_of(damaged);
        std::vector<double> counts_of;
        for (const auto& u : ups) counts_of.push_back(static_cast<double>(u.rects.size()));
        r.rects = median_of(counts_of);
        for (std::size_t i = 0; i < ups.size(); ++i)
            if (area[i] == r.box_area) {
                r.typical = ups[i].rects;
                break;
            }
        for (std::size_t i = 0; i < ups.size(); ++i)
            if (area[i] == r.box_area_p90) {
                r.large = ups[i].rects;
                break;
            }
        {
            // The web view's redraws beyond the status bar's counter and the clock: what WebKit painted.
            std::vector<double> areas, nrects;
            std::size_t whole = 0;
            for (const auto& rs : asked) {
                double a = 0;
                bool own_frame = true;
                for (const auto& rc : rs) {
                    a += static_cast<double>(rc.w) * rc.h;
                    own_frame = own_frame && rc.h <= 15 && rc.w <= 100;
                }
                if (rs.empty() || own_frame) continue;
                areas.push_back(a);
                nrects.push_back(static_cast<double>(rs.size()));
                whole += rs.size() == 1;
            }
            r.painted_area = median_of(areas), r.painted_area_p90 = median_of(areas, 0.9), r.painted_rects = median_of(nrects);
            r.painted_whole = areas.empty() ? 0 : static_cast<double>(whole) / static_cast<double>(areas.size());
        }
        if (counts) {
            const auto c = json::parse(json::parse(*counts).get<std::string>());
            r.snapshots_in_page_per_s = c["depth"].get<double>() / r.secs;
            r.trades_in_page_per_s = c["trades"].get<double>() / r.secs;
        }
        return r;
    };

    std::vector<PhaseResult> results;
    const char* only = std::getenv("KX_PACE_ONLY");  // the one load to measure, by its number (0..4)
    const auto wanted = [&](int n) { return !only || std::atoi(only) == n; };
    if (wanted(0)) results.push_back(run_phase("idle, static book", false, 0));
    if (wanted(1)) results.push_back(run_phase("static book, 1 trade/s", false, 1));
    if (wanted(2)) results.push_back(run_phase(fmt::format("static book, {} trades/s", trades_per_s), false, trades_per_s));
    if (wanted(3)) results.push_back(run_phase("10 snapshots/s", true, 0));
    if (wanted(4)) results.push_back(run_phase(fmt::format("10 snapshots/s + {} trades/s", trades_per_s), true, trades_per_s));

    // And one to run after it, to read what the page saw (KX_PACE_AFTER).
    if (const char* script = std::getenv("KX_PACE_AFTER")) fmt::print("after: {}\n", page(*app, script).value_or("failed"));
    fmt::print("window 1600x900, ladder table at ({},{})-({},{}), {} s a load\n", ladder.x0, ladder.y0, ladder.x1, ladder.y1, seconds);
    for (const auto& r : results) {
        fmt::print("\n{}:\n", r.name);
        fmt::print("  page received: {:.1f} snapshots/s, {:.0f} trades/s\n", r.snapshots_in_page_per_s, r.trades_in_page_per_s);
        fmt::print("  screen: {:.1f} updates/s, {:.1f} of them on the ladder, {:.1f} reaching beyond one pane\n", r.updates_per_s,
                   r.ladder_per_s, r.beyond_one_pane_per_s);
        fmt::print("  repaint per update (median): box {:.0f}x{:.0f} at ({:.0f},{:.0f}) = {:.0f} px (p90 {:.0f} px), damaged {:.0f} px\n",
                   r.box_w, r.box_h, r.box_x, r.box_y, r.box_area, r.box_area_p90, r.damaged_area);
        const auto listed = [](const std::vector<Rect>& rs) {
            std::string out;
            for (std::size_t i = 0; i < rs.size() && i < 12; ++i) out += fmt::format(" {}x{}+{}+{}", rs[i].w, rs[i].h, rs[i].x, rs[i].y);
            return out + (rs.size() > 12 ? " ..." : "");
        };
        fmt::print("  web view redraws beyond the counter and clock: painted {:.0f} px (p90 {:.0f} px) in {:.0f} rectangles (median), "
                   "{:.0f} % as one box\n", r.painted_area, r.painted_area_p90, r.painted_rects, 100 * r.painted_whole);
        fmt::print("  rectangles per update (median): {:.0f}; one such update:{}\n", r.rects, listed(r.typical));
        fmt::print("  rectangles of a p90 update:{}\n", listed(r.large));
        fmt::print("  CPU % of a core: tree {:.1f} = program main thread {:.1f} + other threads {:.1f} + web process {:.1f} "
                   "(its main thread {:.1f}) + other children {:.1f}\n",
                   r.cpu_tree, r.cpu_main, r.cpu_other, r.cpu_web, r.cpu_web_main, r.cpu_children_other);
    }
    if (results.size() == 5 && results[0].cpu_tree > 0)
        fmt::print("\ntree at 10 snapshots/s: {:.1f}x idle; with trades: {:.1f}x idle\n", results[3].cpu_tree / results[0].cpu_tree,
                   results[4].cpu_tree / results[0].cpu_tree);
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
