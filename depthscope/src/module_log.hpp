// Log records of the market-data library carry their module's name as the logger name.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>

namespace depthscope::detail {

// Logs through the default logger's sinks under the module's own name.
template <class... A>
void log(std::string_view target, spdlog::level::level_enum lvl, fmt::format_string<A...> f,
         A&&... args) {
  auto def = spdlog::default_logger();
  if (!def || !def->should_log(lvl)) return;
  spdlog::logger lg(std::string(target), def->sinks().begin(), def->sinks().end());
  lg.set_level(lvl);
  lg.log(lvl, f, std::forward<A>(args)...);
}

}  // namespace depthscope::detail
