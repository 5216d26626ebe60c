// The WebSocket frames of the market-data server, taken from the bytes as they arrive: whole
// messages, fragments, control frames between them, frames cut anywhere, and what ends a connection.
#include "ws_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using depthscope::ws_client::WsEvent;
using depthscope::ws_client::WsFrameReader;
using Bytes = std::vector<std::uint8_t>;
using Kind = WsEvent::Kind;

// A server frame: unmasked unless `mask`, FIN unless `more`, with `rsv` in the reserved bits.
Bytes frame(std::uint8_t opcode, const std::string& payload, bool more = false, bool mask = false,
            std::uint8_t rsv = 0) {
  Bytes f;
  f.push_back(static_cast<std::uint8_t>((more ? 0 : 0x80) | rsv | opcode));
  const std::uint64_t n = payload.size();
  const std::uint8_t m = mask ? 0x80 : 0;
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n < 65536) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
  }
  if (mask) f.insert(f.end(), {1, 2, 3, 4});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string text_of(const WsEvent& e) { return {e.payload.begin(), e.payload.end()}; }

struct Seen {
  Kind kind;
  std::string payload;
  std::uint16_t code = 0;
};

// Everything the reader takes from `bytes` when they arrive in pieces of `piece` bytes, the rest of
// a cut frame waiting for the next piece, as the client's buffer keeps it.
std::vector<Seen> read_all(const Bytes& bytes, std::size_t piece) {
  WsFrameReader r;
  std::vector<Seen> out;
  Bytes buffer;
  for (std::size_t at = 0; at < bytes.size() || !buffer.empty();) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    buffer.insert(buffer.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    at += n;
    for (;;) {
      std::size_t used = 0;
      auto e = r.next(buffer, used);
      EXPECT_LE(used, buffer.size());
      if (e) out.push_back({e->kind, e->kind == Kind::Error ? e->error : text_of(*e), e->close_code});
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(used));
      if (!e) break;
    }
    if (n == 0) break;  // nothing more will come
  }
  return out;
}

TEST(WsFrames, MessagesAndControlFramesInOrderHoweverTheBytesAreCut) {
  const std::string big(70'000, 'b');  // a 64-bit length
  const std::string mid(300, 'm');     // a 16-bit length
  const Bytes stream = frame(2, "one") + frame(1, "two") + frame(2, mid) +
                       // a text in three fragments with a ping between them
                       frame(1, "fr", true) + frame(0, "ag", true) + frame(9, "hb") + frame(0, "ment") +
                       frame(10, "") + frame(2, big) + frame(8, std::string("\x03\xe9", 2) + "bye");
  const std::vector<Seen> want{{Kind::Binary, "one"}, {Kind::Text, "two"},  {Kind::Binary, mid},
                               {Kind::Ping, "hb"},    {Kind::Text, "fragment"}, {Kind::Pong, ""},
                               {Kind::Binary, big},   {Kind::Close, "bye", 1001}};
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    const auto got = read_all(stream, piece);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].kind, want[i].kind) << i;
      EXPECT_EQ(got[i].payload, want[i].payload) << i;
      EXPECT_EQ(got[i].code, want[i].code) << i;
    }
  }
}

TEST(WsFrames, AWholeFrameIsTakenOnlyOnceItHasArrived) {
  WsFrameReader r;
  const Bytes f = frame(2, "payload");
  std::size_t used = 99;
  EXPECT_FALSE(r.next(std::span(f).first(f.size() - 1), used));
  EXPECT_EQ(used, 0u);
  auto e = r.next(f, used);
  ASSERT_TRUE(e);
  EXPECT_EQ(used, f.size());
  EXPECT_EQ(text_of(*e), "payload");
  // A close frame without a code.
  const Bytes c = frame(8, "");
  e = r.next(c, used);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::Close);
  EXPECT_EQ(e->close_code, 0u);
}

TEST(WsFrames, WhatEndsTheConnection) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases{
      {"masked frame from the server", frame(2, "x", false, true)},
      {"reserved bits set in a frame", frame(2, "x", false, false, 0x40)},
      {"unknown data opcode", frame(3, "x")},
      {"unknown control opcode", frame(11, "x")},
      {"fragmented or oversized control frame", frame(9, "x", true)},
      {"fragmented or oversized control frame", frame(9, std::string(126, 'p'))},
      {"continuation frame without a message", frame(0, "x")},
      {"new message inside a fragmented one", frame(2, "a", true) + frame(2, "b")},
      {"close frame of one byte", frame(8, "\x03")},
      {"close frame with a reserved code", frame(8, std::string("\x03\xed", 2))},  // 1005
      {"close reason is not UTF-8", frame(8, std::string("\x03\xe8\xff", 3))},
      {"text message is not UTF-8", frame(1, "\xc3")},
      {"text message is not UTF-8", frame(1, "ok", true) + frame(0, "\xff")},
      // Refused from its header alone: nothing of it is kept.
      {"message too big", Bytes{0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}},
      {"message too big", frame(2, std::string(WsFrameReader::kMaxMessage, 'a'), true) + frame(0, "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_all(c.bytes + frame(2, "after"), 1 << 20);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind, Kind::Error);  // and nothing is read after it
    EXPECT_EQ(got.back().payload, c.what);
  }
}

}  // namespace
