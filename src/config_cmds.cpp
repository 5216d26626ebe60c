#include "app/config_cmds.hpp"

#include "core/debug.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>

namespace app {

std::string ToggleDebugResult::to_json() const {
    return nlohmann::ordered_json{{"enabled", enabled}, {"log_file", log_file}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace config_cmds {

namespace {

struct Panel {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width, height, min_width, min_height;
};

constexpr Panel kDetached{kDetachedPanel, "index.html?view=detached", "Positions & Orders", 420, 600, 300, 200};
constexpr Panel kLocator{kLocatorPanel, "index.html?view=locator", "Short Locates", 700, 260, 500, 180};

std::string missing(std::string_view label) { return fmt::format("window {} not found", label); }

// Shows, pins and focuses an existing panel, stopping at the first step that fails.
std::expected<void, std::string> reveal(shell::App& app, std::string_view label, bool always_on_top) {
    if (!app.show_window(label)) return std::unexpected(missing(label));
    if (!app.set_always_on_top(label, always_on_top)) return std::unexpected(missing(label));
    if (!app.focus_window(label)) return std::unexpected(missing(label));
    return {};
}

std::expected<void, std::string> build(shell::App& app, const Panel& p, bool always_on_top) {
    shell::WindowConfig cfg{std::string(p.label), std::string(p.url), std::string(p.title), p.width, p.height,
                            p.min_width, p.min_height, true, always_on_top, true};
    if (!app.open_window(cfg)) return std::unexpected(fmt::format("a window labelled {} already exists", p.label));
    return {};
}

std::expected<void, std::string> hide(shell::App& app, std::string_view label) {
    if (app.has_window(label) && !app.hide_window(label)) return std::unexpected(missing(label));
    return {};
}

}  // namespace

std::string get_version() { return std::string(kBuildVersion); }

std::expected<void, std::string> open_detached_panel(shell::App& app, bool always_on_top) {
    if (app.has_window(kDetachedPanel)) return reveal(app, kDetachedPanel, always_on_top);
    if (auto built = build(app, kDetached, always_on_top); !built) return built;
    app.set_event_handler(kDetachedPanel, [&app](shell::WindowEvent& ev) { on_detached_panel_event(app, ev); });
    return {};
}

std::expected<void, std::string> close_detached_panel(shell::App& app) { return hide(app, kDetachedPanel); }

std::expected<void, std::string> open_locator_panel(shell::App& app, bool always_on_top) {
    const std::size_t windows = app.window_count();
    if (app.has_window(kLocatorPanel)) {
        spdlog::info("[diag/locator] open_locator_panel REUSE windows={} always_on_top={}", windows, always_on_top);
        return reveal(app, kLocatorPanel, always_on_top);
    }
    spdlog::info("[diag/locator] open_locator_panel BUILD existing_windows={} always_on_top={}", windows,
                 always_on_top);
    const auto started = std::chrono::steady_clock::now();
    if (auto built = build(app, kLocator, always_on_top); !built) {
        spdlog::warn("[diag/locator] BUILD FAILED: {}", built.error());
        return built;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::info("[diag/locator] BUILD OK label={} elapsed_ms={}", kLocatorPanel, elapsed);
    app.set_event_handler(kLocatorPanel, [&app](shell::WindowEvent& ev) { on_locator_panel_event(app, ev); });
    return {};
}

std::expected<void, std::string> close_locator_panel(shell::App& app) { return hide(app, kLocatorPanel); }

ToggleDebugResult toggle_debug() {
    auto& flag = core::debug::DEBUG_ENABLED;
    bool was = flag.load(std::memory_order_relaxed);
    while (!flag.compare_exchange_weak(was, !was, std::memory_order_relaxed)) {
    }
    const bool now = !was;
    std::string path;
    if (auto p = core::debug::LOG_PATH.get()) path = p->string();
    core::debug::write_line(now ? "[debug] Debug logging ENABLED by user" : "[debug] Debug logging DISABLED by user");
    return {now, path};
}

void on_main_window_event(shell::App& app, shell::WindowEvent& ev) {
    if (ev.kind == shell::WindowEvent::Kind::CloseRequested) app.exit(0);
}

void on_detached_panel_event(shell::App& app, shell::WindowEvent& ev) {
    if (ev.kind != shell::WindowEvent::Kind::CloseRequested) return;
    ev.prevent_close = true;
    app.hide_window(kDetachedPanel);
    app.emit("detached-panel-closed", "null");
}

void on_locator_panel_event(shell::App& app, shell::WindowEvent& ev) {
    using Kind = shell::WindowEvent::Kind;
    switch (ev.kind) {
        case Kind::CloseRequested:
            spdlog::info("[diag/locator] WindowEvent::CloseRequested");
            ev.prevent_close = true;
            app.hide_window(kLocatorPanel);
            app.emit("locator-panel-closed", "null");
            break;
        case Kind::Destroyed: spdlog::info("[diag/locator] WindowEvent::Destroyed"); break;
        case Kind::Focused: spdlog::info("[diag/locator] WindowEvent::Focused({})", ev.focused); break;
        case Kind::ScaleFactorChanged:
            spdlog::info("[diag/locator] WindowEvent::ScaleFactorChanged({})", ev.scale_factor);
            break;
    }
}

}  // namespace config_cmds
}  // namespace app
