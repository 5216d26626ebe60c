/*
 * Builds the shared application state from the configuration, hands it to the shell and routes the
 * main window's events.
 */
#include "app/state.hpp"

#include "app/config_cmds.hpp"

namespace app {

// Members initialise in declaration order, so l2_depth must be declared before config, which moves
// cfg away.
CombinedState::CombinedState(Kestrix2Config cfg)
    : l2_arrival(rt::watch(std::monostate{}).first),
      l2_book(depthscope::L2Book("")),
      metrics(depthscope::MetricsTracker()),
      l2_depth(cfg.l2.depth),
      config(std::move(cfg)) {}

void setup_app(shell::App& app, Kestrix2Config cfg) {
    app.manage(std::make_shared<CombinedState>(std::move(cfg)));
    if (app.has_window("main")) {
        app.set_event_handler("main", [&app](shell::WindowEvent& ev) { config_cmds::on_main_window_event(app, ev); });
    }
}

}  // namespace app
