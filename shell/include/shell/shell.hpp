#pragma once
// A small web-view shell over GTK 3 and WebKitGTK: windows by label, the embedded page served from
// a custom scheme under a content-security policy, named commands from the page with one JSON
// reply each, events to one window or to all, and the page's operations on its own window.
// Everything here runs on the main thread; the thread-safe entry points say so. Only the embedded
// page, served from the shell's own scheme, may call commands: every window stays on it.
// Once run() has returned, replies, events and posted work are dropped: nothing may touch GTK or
// WebKit from another thread, and no loop is left to carry them.
#include <functional>
#include <map>
#include <typeindex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One file of the page as served: decompressed bytes, MIME type and, for a page, its script digests.
struct ServedAsset {
    std::string bytes;
    std::string mime;
    std::vector<std::string> script_digests;
};

struct WindowConfig {
    std::string label;
    std::string url;  // relative to the asset root, e.g. "index.html?view=locator"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool always_on_top = false;
    bool visible = true;
};

struct Context {
    std::string identifier;  // application id
    std::string product_name;
    std::string version;
    WindowConfig main_window;
    std::string csp;
    std::function<std::optional<ServedAsset>(std::string_view path)> asset;
    // Window icon, 8-bit RGBA rows.
    std::vector<unsigned char> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
    // Operations a page may call on its own window.
    std::set<std::string> window_permissions;
};

// One command call from a page. Answer it exactly once, from any thread: the answer is carried to
// the main thread. One left unanswered is answered with an error when the last copy goes away.
class Invocation {
public:
    struct State;
    explicit Invocation(std::shared_ptr<State> s) : state_(std::move(s)) {}

    const std::string& window() const;
    const std::string& command() const;
    const std::string& args_json() const;  // the arguments as JSON text

    void resolve(std::string json_text) const;  // a JSON text
    void reject(std::string error) const;

private:
    std::shared_ptr<State> state_;
};

// Returns false when the command is not one the application knows.
using CommandHandler = std::function<bool(const Invocation&)>;
// What happens to a window, as its event handler sees it.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, ScaleFactorChanged };
    Kind kind;
    bool focused = false;       // Focused
    double scale_factor = 1.0;  // ScaleFactorChanged
    bool prevent_close = false;  // set by a CloseRequested handler to keep the window
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

class App {
public:
    struct Options {
        std::string data_dir;  // web storage that outlives the process; empty: ephemeral
        std::vector<std::string> user_scripts;  // run at document start in every page (tests)
        // Told of each navigation away from the embedded page, which is refused (main thread).
        std::function<void(const std::string& label, const std::string& uri)> on_navigation_refused;
    };

    // Initialises GTK on first use; none, with the reason, when there is no display.
    static std::unique_ptr<App> create(Context ctx, Options opts, std::string& error);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void set_command_handler(CommandHandler h);

    // Opens a window, or returns false when one with that label exists.
    bool open_window(const WindowConfig& cfg);
    bool has_window(std::string_view label) const;
    bool show_window(std::string_view label);
    bool hide_window(std::string_view label);
    bool focus_window(std::string_view label);
    bool set_always_on_top(std::string_view label, bool on);
    bool is_visible(std::string_view label) const;
    // Asks the window to close, as its close button does; its close handler may keep it open.
    bool close_window(std::string_view label);
    // The window's one event handler; replaces an earlier one.
    void set_event_handler(std::string_view label, WindowEventHandler h);
    // Windows that exist now, hidden ones included; any thread.
    std::size_t window_count() const;
    std::optional<std::string> window_title(std::string_view label) const;

    // Thread-safe: delivered on the main thread, in the order sent; a command's answer never gets
    // ahead of an event sent before it. The payload is JSON text. A "state-update" carries the
    // whole state: a page still running one is handed only the newest sent meanwhile, once it has
    // run it.
    void emit(std::string event, std::string payload_json);
    void emit_to(std::string label, std::string event, std::string payload_json);
    // Thread-safe: runs f on the main thread, from the loop (never in the caller).
    static void post(std::function<void()> f);

    // Runs JavaScript in a window's page and gives its (awaited) result as JSON text, or an error.
    // Main thread; for tests and diagnostics.
    void call_js(std::string_view label, std::string body,
                 std::function<void(std::optional<std::string> json, std::string error)> done);

    // Shared objects the application hands its command bodies, one per type: a second one of a type
    // already managed is dropped (false) and the first stays.
    template <class T>
    bool manage(std::shared_ptr<T> s) {
        return managed_.emplace(std::type_index(typeid(T)), std::move(s)).second;
    }
    template <class T>
    std::shared_ptr<T> state() const {
        auto it = managed_.find(std::type_index(typeid(T)));
        return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    const Context& context() const;

    // Runs the main loop until exit(); returns the exit code.
    int run();
    // Thread-safe.
    void exit(int code);

    struct Impl;

private:
    App(Context ctx, Options opts);
    std::shared_ptr<Impl> impl_;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
};

// The web engine's version ("2.50.6"), none when it reports none.
std::optional<std::string> engine_version();

// True for an address of the embedded page: the shell's scheme and host exactly, any path below.
bool is_app_page(std::string_view uri);

// Turns a failed command into the page's rejection text.
std::string not_found_text(std::string_view command);

}  // namespace shell
