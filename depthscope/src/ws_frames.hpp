// The frames a WebSocket server sends, read from the bytes of the connection: the market-data
// client reads whatever has arrived at once and takes every whole message out of it, where a read
// of its own for each message cost several times the message's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace depthscope::ws_client {

struct WsEvent {
  enum class Kind { Binary, Text, Ping, Pong, Close, Error };
  Kind kind = Kind::Binary;
  // The message or control payload (for Close, the reason); valid until the next call of next().
  std::span<const std::uint8_t> payload;
  std::uint16_t close_code = 0;  // Close: 0 when the frame carried none
  std::string error;             // Error: what was wrong; the connection cannot go on
};

class WsFrameReader {
public:
  static constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;  // as Beast's reads allowed

  // The next message, control frame or error from the front of `bytes`; nullopt when the rest of a
  // frame has not arrived yet. `used` is set to how many bytes from the front were taken (whole
  // frames only, fragments of a longer message included), to be dropped by the caller. After an
  // error nothing more is read.
  std::optional<WsEvent> next(std::span<const std::uint8_t> bytes, std::size_t& used);
  bool failed() const noexcept { return failed_; }

private:
  std::optional<WsEvent> fail(std::string what);

  std::vector<std::uint8_t> partial_;  // a fragmented message so far
  std::optional<WsEvent::Kind> partial_kind_;
  bool failed_ = false;
};

}  // namespace depthscope::ws_client
