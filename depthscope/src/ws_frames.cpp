/*
 * Turns a server's raw byte stream into WebSocket events, one per call of next(), which the caller
 * repeats on the bytes left after dropping `used`. Unfragmented messages and control frames are
 * handed out as views into the caller's buffer, while fragments are gathered in partial_ across
 * calls. partial_kind_ is set while such a message is open. Any protocol error goes through
 * fail(), after which the reader stays shut.
 */
#include "ws_frames.hpp"

#include "depthscope/msgpack.hpp"

#include <string_view>
#include <utility>

namespace depthscope::ws_client {

namespace {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

bool valid_utf8(std::span<const std::uint8_t> b) {
  return msgpack::valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The codes a close frame may carry (RFC 6455, 7.4): 1004-1006 and 1014-2999 are reserved, below
// 1000 unused.
bool valid_close_code(std::uint16_t code) {
  if (code < 1000 || (code >= 1016 && code <= 2999)) return false;
  return code != 1004 && code != 1005 && code != 1006 && code != 1014 && code != 1015;
}

constexpr std::size_t kKeptCapacity = 1024 * 1024;  // a fragmented message's room kept for the next

}  // namespace

// The Error event comes out once; later calls return nullopt just as for missing bytes, so
// failed() is what tells the two apart.
std::optional<WsEvent> WsFrameReader::fail(std::string what) {
  failed_ = true;
  partial_.clear();
  WsEvent e;
  e.kind = WsEvent::Kind::Error;
  e.error = std::move(what);
  return e;
}

std::optional<WsEvent> WsFrameReader::next(std::span<const std::uint8_t> bytes, std::size_t& used) {
  used = 0;
  if (failed_) return std::nullopt;
  // An open message is marked by partial_kind_, not by partial_ having bytes, since a first
  // fragment may be empty.
  if (!partial_kind_ && !partial_.empty()) {  // the message handed out last time
    partial_.clear();
    if (partial_.capacity() > kKeptCapacity) partial_ = {};
  }
  for (;;) {
    const auto rest = bytes.subspan(used);
    if (rest.size() < 2) return std::nullopt;
    const std::uint8_t b0 = rest[0];
    const std::uint8_t b1 = rest[1];
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t op = b0 & 0x0f;
    if ((b0 & 0x70) != 0) return fail("reserved bits set in a frame");
    if ((b1 & 0x80) != 0) return fail("masked frame from the server");
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
      header = 4;
      if (rest.size() < header) return std::nullopt;
      // Lengths are big-endian: bytes 0x01 0x00 give 256.
      length = (std::uint64_t{rest[2]} << 8) | rest[3];
    } else if (length == 127) {
      header = 10;
      if (rest.size() < header) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | rest[i];
    }
    const bool control = (op & 0x08) != 0;
    if (control) {
      if (op != kClose && op != kPing && op != kPong) return fail("unknown control opcode");
      if (!fin || length > 125) return fail("fragmented or oversized control frame");
    } else if (op != kContinuation && op != kText && op != kBinary) {
      return fail("unknown data opcode");
    }
    const std::size_t so_far = op == kContinuation ? partial_.size() : 0;
    // so_far never exceeds kMaxMessage because each append passed this test, so the subtraction
    // cannot wrap, and even a 64-bit length is compared without overflow.
    if (length > kMaxMessage - so_far) return fail("message too big");
    if (rest.size() - header < length) return std::nullopt;
    const auto payload = rest.subspan(header, static_cast<std::size_t>(length));
    // Moves only past whole frames. Fragments taken before a nullopt still count, and the caller
    // must drop them or they would be appended twice.
    used += header + payload.size();

    // A control frame may arrive between fragments; it returns without touching partial_ or
    // partial_kind_, so the open message carries on afterwards.
    if (control) {
      WsEvent e;
      e.kind = op == kPing ? WsEvent::Kind::Ping : op == kPong ? WsEvent::Kind::Pong : WsEvent::Kind::Close;
      e.payload = payload;
      if (op == kClose) {
        if (payload.size() == 1) return fail("close frame of one byte");
        if (payload.size() >= 2) {
          // Payload bytes 0x03 0xE8 give 768 + 232 = 1000.
          e.close_code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
          if (!valid_close_code(e.close_code)) return fail("close frame with a reserved code");
          e.payload = payload.subspan(2);
          if (!valid_utf8(e.payload)) return fail("close reason is not UTF-8");
        }
      }
      return e;
    }

    if (op == kContinuation) {
      if (!partial_kind_) return fail("continuation frame without a message");
      partial_.insert(partial_.end(), payload.begin(), payload.end());
      if (!fin) continue;
      WsEvent e;
      e.kind = *partial_kind_;
      partial_kind_.reset();
      e.payload = partial_;  // kept until the next call, which clears it first
      // Checked on the joined message because a character may be split between two fragments.
      if (e.kind == WsEvent::Kind::Text && !valid_utf8(e.payload)) return fail("text message is not UTF-8");
      return e;
    }
    if (partial_kind_) return fail("new message inside a fragmented one");
    const auto kind = op == kText ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
    if (!fin) {
      partial_kind_ = kind;
      partial_.assign(payload.begin(), payload.end());
      continue;
    }
    if (kind == WsEvent::Kind::Text && !valid_utf8(payload)) return fail("text message is not UTF-8");
    WsEvent e;
    e.kind = kind;
    // Nothing is copied here, so the caller's buffer must stay unchanged while the event is in
    // use.
    e.payload = payload;
    return e;
  }
}

}  // namespace depthscope::ws_client
