#include "app/dispatch.hpp"

#include "app/config_cmds.hpp"
#include "app/ipc_args.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace app {

namespace {

using ipc::Json;

void answer(const shell::Invocation& call, const std::expected<void, std::string>& r) {
    if (r) call.resolve("null");
    else call.reject(r.error());
}

void open_panel(shell::App& app, const shell::Invocation& call,
                std::expected<void, std::string> (*open)(shell::App&, bool)) {
    const Json args = ipc::parse_args(call.args_json());
    auto on_top = ipc::arg<bool>(args, call.command(), "alwaysOnTop");
    if (!on_top) return call.reject(on_top.error());
    answer(call, open(app, *on_top));
}

}  // namespace

bool dispatch_command(shell::App& app, const shell::Invocation& call) {
    const std::string_view name = call.command();
    if (name == "get_version") {
        call.resolve(Json(config_cmds::get_version()).dump());
    } else if (name == "open_detached_panel") {
        open_panel(app, call, &config_cmds::open_detached_panel);
    } else if (name == "close_detached_panel") {
        answer(call, config_cmds::close_detached_panel(app));
    } else if (name == "open_locator_panel") {
        open_panel(app, call, &config_cmds::open_locator_panel);
    } else if (name == "close_locator_panel") {
        answer(call, config_cmds::close_locator_panel(app));
    } else if (name == "toggle_debug") {
        call.resolve(config_cmds::toggle_debug().to_json());
    } else {
        return false;
    }
    return true;
}

}  // namespace app
