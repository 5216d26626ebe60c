#pragma once
// The page's own diagnostics (its log lines, its window label, the locator window's ping) and the
// DXtrade stream settings, read and changed while the program runs and kept in the configuration.
#include "app/trading_cmds.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

struct CombinedState;

namespace diag_cmds {

using trading_cmds::Answer;

// "[JS] {msg}" on standard error in one write; control characters of the message, and those that
// break a line or reorder text in a viewer (U+2028, U+2029, the bidi controls), are shown as
// "\u{..}" escapes, so one call is one line that reads as it was sent (at most
// logtext::kMaxLineBytes of it).
void diag_log(std::string_view msg);
// The line diag_log writes, newline included.
std::string js_line(std::string_view msg);
Answer diag_get_window_label(const std::string& window);
// Milliseconds since 1970 (0 before it), also written with the window and the tick.
Answer diag_ping_locator(const std::string& window, std::uint64_t tick);

// {"keepalive_secs", "http_refresh_secs", "periodic_log_secs", "wire_log_enabled",
//  "reuse_http_session", "reuse_tracking_id"}: the connector's values now.
Answer dxtrade_get_tunables();

enum class Interval { Keepalive, HttpRefresh, PeriodicLog };
enum class Switch { WireLog, ReuseHttpSession, ReuseTrackingId };

// Sets the connector's value, then writes all six current values into the configuration file; a
// failed save is only logged. Answers the value set.
boost::asio::awaitable<Answer> set_interval(CombinedState& st, Interval which, std::uint64_t secs);
boost::asio::awaitable<Answer> set_switch(CombinedState& st, Switch which, bool enabled);

}  // namespace diag_cmds
}  // namespace app
