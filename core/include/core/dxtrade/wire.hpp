#pragma once
// The DXtrade connector's one path for WebSocket messages and HTTP responses, and the wire log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/dxtrade/http.hpp"
#include "core/dxtrade/websocket.hpp"

namespace core::dxtrade::ws {

inline constexpr std::size_t kWireLogLimit = 16384;
inline constexpr std::string_view kMask = "<redacted>";

std::expected<Message, WsError> ws_read(WebSocket& socket);
std::expected<void, WsError> ws_send(WebSocket& socket, const Message& message);
void set_read_timeout(WebSocket& socket, std::optional<std::chrono::milliseconds> timeout);
void log_ws_close_local(std::string_view reason);

void log_http_tx(std::string_view method, std::string_view url, const HeaderList& headers,
                 std::optional<std::string_view> body);

struct ConsumedResponse {
    HeaderList headers;  // names in lower case, arrival order
    std::uint16_t status = 0;
    std::string body;  // lossy UTF-8; empty when it could not be read
};
ConsumedResponse http_consume_logged(HttpResponse response);

// "hex=..." / "text=\"...\"" with the truncated forms, at most kWireLogLimit bytes of payload.
std::string render_payload(std::string_view bytes);
// Opcode name and logged payload bytes of a message.
std::pair<std::string_view, std::string> ws_message_payload(const Message& message);
// "Normal", "Away", ..., "Reserved(1016)", "Iana(3000)", "Library(4000)", "Bad(n)".
std::string close_code_name(std::uint16_t code);
// Text between double quotes with \\, \", \t and \u{..} escapes.
std::string quote_debug(std::string_view text);
// name={:?} pairs joined by ", "; cookie values and the CSRF token masked. With `opaque_binary` (the
// handshake's lines) a value that is not visible ASCII shows as "<binary>".
std::string render_headers(const HeaderList& headers, bool opaque_binary = false);

// Masking helpers, exposed for the handshake's log line.
std::string mask_cookie_header(std::string_view value);
std::string mask_set_cookie_header(std::string_view value);
std::string mask_password_in_json(std::string_view body);
std::string mask_csrf_meta(std::string_view body);

// A response body as an error or a log line carries it: the CSRF token masked as the wire log masks
// it (and `token`, when known, wherever it appears), cut to kShownBodyMax bytes on a character
// boundary with the number of bytes left out.
inline constexpr std::size_t kShownBodyMax = 4096;
std::string shown_body(std::string_view body, std::string_view token = {});

// `bytes` with each broken piece of UTF-8 as one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core::dxtrade::ws
