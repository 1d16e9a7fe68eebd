// Websocket frames of both ends: headers to exact bytes, masking, the reader
// over a stream cut at every place (a server's and a client's), with its
// refusals, and the close frame's status.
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

// A fixed key lets masked heads be compared byte for byte. Those heads end with these four bytes.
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
    // A null key gives an unmasked head. n is the head's length.
    const int n = ws_frame_build_head(out, c.opcode, c.len, c.masked ? kKey : nullptr);
    EXPECT_EQ(Bytes(out, out + n), c.want) << c.name;
  }
}

TEST(WsFrameMask, EveryLengthMatchesBytewiseMaskingAndRoundTrips) {
  Bytes plain(70);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n = 0; n <= plain.size(); n++) {
    Bytes masked(plain.begin(), plain.begin() + static_cast<long>(n));
    // Masking is XOR with key[i % 4], so masking twice restores the input. Lengths 0 to 70 cover
    // every remainder mod 4 and many full rounds of the key.
    ws_frame_mask(masked.data(), n, kKey);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(masked[i], plain[i] ^ kKey[i % 4]) << n << " " << i;
    ws_frame_mask(masked.data(), n, kKey);
    EXPECT_EQ(masked, Bytes(plain.begin(), plain.begin() + static_cast<long>(n)));
  }
}

// What a reader made of a stream: messages as text, controls as "op:payload".
struct Seen {
  std::vector<std::string> items;
  // The first negative result from ws_frame_next, or 0.
  int rc = 0;
};

Seen ReadAll(const Bytes &stream, size_t piece, size_t max_message = 100, int from_client = 0) {
  ws_frame_reader r;
  ws_frame_reader_init(&r, max_message, from_client);
  Seen seen;
  std::string message;
  // Feeding stops at the first error.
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
      // ws_frame_next moves in and left past what it consumed. It returns an event kind, or a
      // negative error.
      const int kind = ws_frame_next(&r, &in, &left, &ev);
      if (kind < 0) {
        seen.rc = kind;
        break;
      }
      // NEED_MORE must come only once the piece is used up. Each piece's block is freed before the
      // next round, so the reader must keep any partial head itself.
      if (kind == WS_EV_NEED_MORE) {
        EXPECT_EQ(left, 0u);
        break;
      }
      if (kind == WS_EV_DATA) {
        Bytes piece_bytes(ev.data, ev.data + ev.len);
        EXPECT_EQ(ev.masked, from_client);
        // ev.key is applied from the start of this piece. Because pieces of 1 byte still decode,
        // the reader must give a key aligned to where the piece falls in the frame.
        if (ev.masked) ws_frame_mask(piece_bytes.data(), piece_bytes.size(), ev.key);
        message.append(piece_bytes.begin(), piece_bytes.end());
      }
      if (kind == WS_EV_MESSAGE_END) {
        // ev.len must be the whole message's length, summed over its fragments.
        EXPECT_EQ(ev.len, message.size());
        seen.items.push_back(std::to_string(ev.opcode) + "=" + message);
        message.clear();
      }
      // Control payloads are recorded as given. For a client's masked stream, the reader must
      // already have unmasked them.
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
    // A limit of 400 lets the 300-byte message through. The pong must come out before the
    // fragmented message it interrupts is finished.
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
      // With a limit of 100, one frame whose declared length exceeds it is refused from its head
      // alone. The two 60-byte fragments are refused together, so the limit counts the whole
      // message. Both give DOLV_ERR_NO_MEMORY, not DOLV_ERR_BAD_MESSAGE.
      const Seen seen = ReadAll(c.stream, piece, 100);
      EXPECT_EQ(seen.rc, c.rc) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(WsFrameReader, ATruncatedFrameWaitsForMore) {
  const Bytes frame = Cat({Hex("82 7e 00 7e"), Bytes(126, 'z')});
  for (size_t n = 0; n < frame.size(); n++) {
    // Each prefix of the 130-byte frame, fed in pieces of 5, must give neither an error nor a
    // finished message.
    const Seen seen = ReadAll(Bytes(frame.begin(), frame.begin() + static_cast<long>(n)), 5, 200);
    EXPECT_EQ(seen.rc, 0) << n;
    EXPECT_TRUE(seen.items.empty()) << n;
  }
}

// A frame as a client writes it: masked with a key of its own.
Bytes ClientFrame(uint8_t first, const Bytes &payload, uint8_t seed) {
  // The key depends on seed, so every frame uses a different key. This checks that the reader
  // takes each frame's own key.
  const uint8_t key[4] = {seed, static_cast<uint8_t>(seed * 3 + 1), 0x5a, 0xc3};
  uint8_t head[WS_FRAME_HEAD_MAX];
  // The head is built from the opcode alone. Its first byte is then overwritten so that non-final
  // and continuation frames can be written.
  const int hl = ws_frame_build_head(head, first & 0x0f, payload.size(), key);
  head[0] = first;
  Bytes body = payload;
  ws_frame_mask(body.data(), body.size(), key);
  return Cat({Bytes(head, head + hl), body});
}

TEST(WsFrameReader, AClientsMaskedStreamCutAnywhereGivesTheSameMessages) {
  const Bytes stream = Cat({
      ClientFrame(0x82, {'a', 'b', 'c', 'd', 'e'}, 1),
      ClientFrame(0x89, {'p', 'q'}, 2),            // ping
      ClientFrame(0x02, {'f', 'g', 'h'}, 3),       // a message in two fragments
      ClientFrame(0x80, {'i', 'j', 'k', 'l'}, 4),
      ClientFrame(0x88, {0x03, 0xe8, 'o', 'k'}, 5),  // close 1000 "ok"
  });
  const std::vector<std::string> want = {"2=abcde", "9:pq", "2=fghijkl",
                                         "8:" + std::string("\x03\xe8ok")};
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{9}}) {
    // from_client is 1, so every frame must arrive masked and every DATA event must report masked.
    const Seen seen = ReadAll(stream, piece, 400, 1);
    EXPECT_EQ(seen.rc, 0) << piece;
    EXPECT_EQ(seen.items, want) << piece;
  }
}

TEST(WsFrameReader, AClientsUnmaskedFrameIsRefused) {
  for (const Bytes &stream : {Hex("82 01 61"), Hex("89 00"), Hex("88 02 03 e8")}) {
    // Unmasked frames from a client are refused, whether fed whole or byte by byte.
    EXPECT_EQ(ReadAll(stream, stream.size(), 100, 1).rc, DOLV_ERR_BAD_MESSAGE);
    EXPECT_EQ(ReadAll(stream, 1, 100, 1).rc, DOLV_ERR_BAD_MESSAGE);
  }
  // A client's control frame above 125 bytes, masked or not.
  EXPECT_EQ(ReadAll(ClientFrame(0x89, Bytes(126, 'x'), 7), 200, 100, 1).rc, DOLV_ERR_BAD_MESSAGE);
}

struct CloseCase {
  const char *name;
  Bytes payload;
  int rc;
  int status;
};

TEST(WsClosePayload, StatusIsReadOrTheFrameRefused) {
  const CloseCase cases[] = {
      {"empty", {}, 0, WS_CLOSE_NO_STATUS},
      {"one byte", Hex("03"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"normal", Hex("03 e8"), 0, 1000},
      {"protocol error with reason", Cat({Hex("03 ea"), {'b', 'a', 'd'}}), 0, 1002},
      {"too big", Hex("03 f1"), 0, 1009},
      {"private use", Hex("0f a0"), 0, 4000},
      {"registered 3000", Hex("0b b8"), 0, 3000},
      {"below 1000", Hex("03 e7"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"reserved 1004", Hex("03 ec"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"no status 1005", Hex("03 ed"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"abnormal 1006", Hex("03 ee"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"TLS 1015", Hex("03 f7"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"unassigned 2999", Hex("0b b7"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"5000", Hex("13 88"), DOLV_ERR_BAD_MESSAGE, WS_CLOSE_NO_STATUS},
      {"reason not UTF-8", Hex("03 e8 ff fe"), DOLV_ERR_INVALID_DATA, WS_CLOSE_NO_STATUS},
      {"reason cut in a character", Hex("03 e8 e2 82"), DOLV_ERR_INVALID_DATA, WS_CLOSE_NO_STATUS},
      {"reason UTF-8", Hex("03 e8 e2 82 ac"), 0, 1000},
  };
  for (const auto &c : cases) {
    int status = 0;
    // status starts at 0 but must equal the expected value afterwards. An empty payload and every
    // refusal set it to WS_CLOSE_NO_STATUS.
    EXPECT_EQ(ws_close_parse(c.payload.data(), c.payload.size(), &status), c.rc) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
  // Reader errors map to close statuses: a bad message to a protocol error, a message over the
  // limit to too big, and invalid data to invalid data.
  EXPECT_EQ(ws_close_status_for(DOLV_ERR_BAD_MESSAGE), WS_CLOSE_PROTOCOL_ERROR);
  EXPECT_EQ(ws_close_status_for(DOLV_ERR_NO_MEMORY), WS_CLOSE_TOO_BIG);
  EXPECT_EQ(ws_close_status_for(DOLV_ERR_INVALID_DATA), WS_CLOSE_INVALID_DATA);
}

}  // namespace
