#pragma once
// The server's JSON text frames, apart from the connection that reads them (and its Beast build).
#include <string_view>

namespace depthscope::ws_client {

enum class TextFrame {
  NotJson,  // passed over
  Ping,     // answered with a pong
  Status,   // logged
  Other,    // logged as unknown
};

// What a text frame asks of the client: its "type" when it is a JSON object with a text "type".
TextFrame classify_text(std::string_view text);

}  // namespace depthscope::ws_client
