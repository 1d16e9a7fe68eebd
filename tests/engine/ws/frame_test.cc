// Websocket frames of the client role: headers to exact bytes, masking, and
// the reader over a stream cut at every place, with its refusals.
#include "engine/ws/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../wire_bytes.h"

namespace {

struct HeadCase {
  const char *name;
  int opcode;
  uint64_t len;
  bool masked;
  Bytes want;
};

const uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

TEST(WsFrameHead, LengthsTakeTheShortestForm) {
  const HeadCase cases[] = {
      {"empty", WS_OP_BINARY, 0, false, Hex("82 00")},
      {"7-bit", WS_OP_BINARY, 125, false, Hex("82 7d")},
      {"16-bit low", WS_OP_BINARY, 126, false, Hex("82 7e 00 7e")},
      {"16-bit high", WS_OP_BINARY, 65535, false, Hex("82 7e ff ff")},
      {"64-bit", WS_OP_BINARY, 65540, false, Hex("82 7f 00 00 00 00 00 01 00 04")},
      {"masked 7-bit", WS_OP_BINARY, 5, true, Hex("82 85 37 fa 21 3d")},
      {"masked 16-bit", WS_OP_BINARY, 65472, true, Hex("82 fe ff c0 37 fa 21 3d")},
      {"masked 64-bit", WS_OP_BINARY, 65540, true,
       Hex("82 ff 00 00 00 00 00 01 00 04 37 fa 21 3d")},
      {"close", WS_OP_CLOSE, 2, true, Hex("88 82 37 fa 21 3d")},
  };
  for (const auto &c : cases) {
    uint8_t out[WS_FRAME_HEAD_MAX];
    const int n = ws_frame_build_head(out, c.opcode, c.len, c.masked ? kKey : nullptr);
    EXPECT_EQ(Bytes(out, out + n), c.want) << c.name;
  }
}

TEST(WsFrameMask, EveryLengthMatchesBytewiseMaskingAndRoundTrips) {
  Bytes plain(70);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n = 0; n <= plain.size(); n++) {
    Bytes masked(plain.begin(), plain.begin() + static_cast<long>(n));
    ws_frame_mask(masked.data(), n, kKey);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(masked[i], plain[i] ^ kKey[i % 4]) << n << " " << i;
    ws_frame_mask(masked.data(), n, kKey);
    EXPECT_EQ(masked, Bytes(plain.begin(), plain.begin() + static_cast<long>(n)));
  }
}

// What a reader made of a stream: messages as text, controls as "op:payload".
struct Seen {
  std::vector<std::string> items;
  int rc = 0;
};

Seen ReadAll(const Bytes &stream, size_t piece, size_t max_message = 100) {
  ws_frame_reader r;
  ws_frame_reader_init(&r, max_message);
  Seen seen;
  std::string message;
  for (size_t at = 0; at < stream.size() && seen.rc >= 0; at += piece) {
    // Each piece in a block of its own size: a read past it is caught.
    const size_t n = std::min(piece, stream.size() - at);
    const Exact copy(Bytes(stream.begin() + static_cast<long>(at),
                           stream.begin() + static_cast<long>(at + n)),
                     n);
    const uint8_t *in = copy.buf.get();
    size_t left = n;
    for (;;) {
      ws_frame_event ev;
      const int kind = ws_frame_next(&r, &in, &left, &ev);
      if (kind < 0) {
        seen.rc = kind;
        break;
      }
      if (kind == WS_EV_NEED_MORE) {
        EXPECT_EQ(left, 0u);
        break;
      }
      if (kind == WS_EV_DATA) message.append(reinterpret_cast<const char *>(ev.data), ev.len);
      if (kind == WS_EV_MESSAGE_END) {
        EXPECT_EQ(ev.len, message.size());
        seen.items.push_back(std::to_string(ev.opcode) + "=" + message);
        message.clear();
      }
      if (kind == WS_EV_CONTROL)
        seen.items.push_back(std::to_string(ev.opcode) + ":" +
                             std::string(reinterpret_cast<const char *>(ev.data), ev.len));
    }
  }
  return seen;
}

TEST(WsFrameReader, AStreamCutAnywhereGivesTheSameMessages) {
  Bytes big(300, 'x');
  const Bytes stream = Cat({
      Hex("82 03"), {'a', 'b', 'c'},
      Hex("89 01"), {'p'},                      // ping
      Hex("02 02"), {'d', 'e'},                 // a message in two fragments,
      Hex("8a 00"),                             // a pong between them
      Hex("80 02"), {'f', 'g'},
      Hex("82 00"),                             // an empty message
      Hex("82 7e 01 2c"), big,                  // 16-bit length
      Hex("82 7f 00 00 00 00 00 00 00 02"), {'h', 'i'},  // 64-bit length
      Hex("88 02 03 e8"),                       // close 1000
  });
  const std::vector<std::string> want = {"2=abc", "9:p", "10:", "2=defg", "2=",
                                         "2=" + std::string(300, 'x'), "2=hi",
                                         "8:" + std::string("\x03\xe8")};
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
    const Seen seen = ReadAll(stream, piece, 400);
    EXPECT_EQ(seen.rc, 0) << piece;
    EXPECT_EQ(seen.items, want) << piece;
  }
}

struct BadCase {
  const char *name;
  Bytes stream;
  int rc;
};

TEST(WsFrameReader, MalformedAndOversizedFramesAreRefused) {
  const BadCase cases[] = {
      {"reserved bit", Hex("c2 00"), DOLV_ERR_BAD_MESSAGE},
      {"unknown opcode", Hex("83 00"), DOLV_ERR_BAD_MESSAGE},
      {"masked by the server", Hex("82 81 01 02 03 04 00"), DOLV_ERR_BAD_MESSAGE},
      {"fragmented control", Hex("09 00"), DOLV_ERR_BAD_MESSAGE},
      {"control above 125", Hex("89 7e 00 7e"), DOLV_ERR_BAD_MESSAGE},
      {"continuation first", Hex("80 01 61"), DOLV_ERR_BAD_MESSAGE},
      {"new message inside one", Hex("02 01 61 82 00"), DOLV_ERR_BAD_MESSAGE},
      {"length top bit", Hex("82 7f 80 00 00 00 00 00 00 00"), DOLV_ERR_BAD_MESSAGE},
      {"frame above the message limit", Hex("82 7f 00 00 01 00 00 00 00 00"), DOLV_ERR_NO_MEMORY},
      {"fragments past the limit",
       Cat({Hex("02 7e 00 3c"), Bytes(60, 'a'), Hex("80 7e 00 3c"), Bytes(60, 'b')}),
       DOLV_ERR_NO_MEMORY},
  };
  for (const auto &c : cases) {
    for (size_t piece : {c.stream.size(), size_t{1}}) {
      const Seen seen = ReadAll(c.stream, piece, 100);
      EXPECT_EQ(seen.rc, c.rc) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(WsFrameReader, ATruncatedFrameWaitsForMore) {
  const Bytes frame = Cat({Hex("82 7e 00 7e"), Bytes(126, 'z')});
  for (size_t n = 0; n < frame.size(); n++) {
    const Seen seen = ReadAll(Bytes(frame.begin(), frame.begin() + static_cast<long>(n)), 5, 200);
    EXPECT_EQ(seen.rc, 0) << n;
    EXPECT_TRUE(seen.items.empty()) << n;
  }
}

}  // namespace
