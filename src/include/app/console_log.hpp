#pragma once
// The console log's line form: each record's text escaped and bounded as one line (logtext),
// whatever its source (a symbol from the page, a status from the market-data server, a text from
// TWS), under spdlog's usual pattern and colours.
#include <memory>

#include <spdlog/formatter.h>

namespace app {

std::unique_ptr<spdlog::formatter> console_formatter();

}  // namespace app
