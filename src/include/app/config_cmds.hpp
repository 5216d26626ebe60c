#pragma once
// The commands that run inline on the main thread (version, side panels, debug switch) and the
// window-event handlers that end the application or hide a panel.
#include "shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kBuildVersion = "0.1.1423 (4a35bf83)";

inline constexpr std::string_view kDetachedPanel = "detached-panel";
inline constexpr std::string_view kLocatorPanel = "locator-panel";

struct ToggleDebugResult {
    bool enabled = false;
    std::string log_file;
    std::string to_json() const;  // {"enabled":…,"log_file":…}
};

namespace config_cmds {

std::string get_version();
std::expected<void, std::string> open_detached_panel(shell::App& app, bool always_on_top);
std::expected<void, std::string> close_detached_panel(shell::App& app);
std::expected<void, std::string> open_locator_panel(shell::App& app, bool always_on_top);
std::expected<void, std::string> close_locator_panel(shell::App& app);
ToggleDebugResult toggle_debug();

void on_main_window_event(shell::App& app, shell::WindowEvent& ev);
void on_detached_panel_event(shell::App& app, shell::WindowEvent& ev);
void on_locator_panel_event(shell::App& app, shell::WindowEvent& ev);

}  // namespace config_cmds
}  // namespace app
