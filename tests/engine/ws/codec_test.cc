// Websocket message codec: every message kind built to fixed bytes and parsed
// back from an exact-size copy; every truncated prefix, oversized message and
// malformed handshake item refused.
#include "engine/ws/codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "../wire_bytes.h"

namespace {

// Handshake request of a sending client: number 7; method 1, name "seg-1"
// (5 bytes + 3 zeros), 5000 bytes, blob 01 02 03 (+1 zero), MTU 1024.
const Bytes kSendReqHead = Hex("5a 01 01 00 | 01 00 07 00 | 00 00 00 00 | 00 00 00 00 00 00 00 00");
const Bytes kSendItems = Hex(
    "00 01 00 04 | 00 00 00 01 |"
    "00 02 00 05 | 73 65 67 2d 31 00 00 00 |"
    "00 03 00 08 | 00 00 00 00 00 00 13 88 |"
    "00 04 00 03 | 01 02 03 00 |"
    "00 0a 00 04 | 00 00 04 00");
// Item ends inside kSendItems: a cut there leaves whole items only.
const size_t kSendItemEnds[] = {8, 20, 32, 40, 48};

// Handshake request of a receiving client: number 0xFFFF; method 0, name
// "abcd", 5000 bytes, offset 992, size 4008, MTU 1052, 8 Mbit/s.
const Bytes kRecvReqHead = Hex("5a 01 01 00 | 01 00 ff ff | 00 00 00 00 | 00 00 00 00 00 00 00 00");
const Bytes kRecvItems = Hex(
    "00 01 00 04 | 00 00 00 00 |"
    "00 02 00 04 | 61 62 63 64 |"
    "00 03 00 08 | 00 00 00 00 00 00 13 88 |"
    "00 06 00 08 | 00 00 00 00 00 00 03 e0 |"
    "00 07 00 08 | 00 00 00 00 00 00 0f a8 |"
    "00 0a 00 04 | 00 00 04 1c |"
    "00 08 00 04 | 00 7a 12 00");

// The server's handshake reply to an odd request header (bytes 1 and 3 are
// echoed): number 7, code 0; method 0, 5000 bytes, offset 992.
const Bytes kOddReqHeader = Hex("5a 07 01 09");
const Bytes kReplyHead = Hex("5a 07 02 09 | 01 00 07 00 | 00 00");
const Bytes kReplyItems = Hex(
    "00 01 00 04 | 00 00 00 00 |"
    "00 03 00 08 | 00 00 00 00 00 00 13 88 |"
    "00 06 00 08 | 00 00 00 00 00 00 03 e0");
// A refused handshake: code -479, no items.
const Bytes kRefused = Hex("5a 01 02 00 | 01 00 07 00 | 21 fe");
// Bit-rate request, number 42, 8000000 bits/s, and its reply.
const Bytes kRateReq = Hex("5a 01 01 00 | 03 00 2a 00 | 00 12 7a 00 | 00 00 00 00 00 00 00 00");
const Bytes kRateRsp = Hex("5a 01 02 00 | 03 00 2a 00 | 00 00");
const Bytes kData = Hex("5a 01 03 00 | 41 42 43");

// The record starts from handshake_info_init's defaults, so auth and auth_len keep them. strcpy
// needs name to fit in h.name.
handshake_info Info(int method, const char *name, uint64_t file_size, uint64_t offset,
                    uint64_t size, int mtu, int max_bitrate) {
  handshake_info h;
  handshake_info_init(&h);
  h.method = method;
  strcpy(h.name, name);
  h.file_size = file_size;
  h.offset = offset;
  h.size = size;
  h.mtu = mtu;
  h.max_bitrate = max_bitrate;
  return h;
}

// The 7000 is set only to be dropped. ExpectSameInfo with rate_sent false expects the parsed rate
// to be 0.
handshake_info SendInfo() {
  // A sender's rate is never sent.
  handshake_info h = Info(WS_METHOD_SEND, "seg-1", 5000, 0, 0, 1024, 7000);
  const uint8_t blob[] = {1, 2, 3};
  memcpy(h.auth, blob, sizeof blob);
  h.auth_len = sizeof blob;
  return h;
}

handshake_info RecvInfo() { return Info(WS_METHOD_RECEIVE, "abcd", 5000, 992, 4008, 1052, 8000000); }

// The name, size, MTU and rate are zero or empty here, so they must stay out of the built items.
// After parsing, they must come back at their init defaults.
handshake_info ReplyInfo() { return Info(WS_METHOD_RECEIVE, "", 5000, 992, 0, 0, 0); }

// Compares the records field by field. ASSERT on auth_len returns on a mismatch before memcmp
// runs. The rate is expected back only when this record kind sends it.
void ExpectSameInfo(const handshake_info &got, const handshake_info &want, bool rate_sent) {
  EXPECT_EQ(got.method, want.method);
  EXPECT_STREQ(got.name, want.name);
  EXPECT_EQ(got.file_size, want.file_size);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.size, want.size);
  ASSERT_EQ(got.auth_len, want.auth_len);
  EXPECT_EQ(memcmp(got.auth, want.auth, static_cast<size_t>(want.auth_len)), 0);
  EXPECT_EQ(got.mtu, want.mtu);
  EXPECT_EQ(got.max_bitrate, rate_sent ? want.max_bitrate : 0);
}

// Copies exactly n bytes, so a parser read past n trips AddressSanitizer. Re-initialising out
// keeps the defaults for fields absent from the block.
int ParseItems(const Bytes &b, size_t n, handshake_info *out) {
  Exact e(b, n);
  handshake_info_init(out);
  return handshake_parse(e.buf.get(), e.len, out);
}

// An exact copy of a whole message, split, and the items behind its body.
struct Parsed {
  // msg_parse splits the header and body first, and the items are parsed only if that succeeds. rc
  // therefore holds the first failure.
  explicit Parsed(const Bytes &b) : copy(b, b.size()) {
    handshake_info_init(&items);
    rc = msg_parse(copy.buf.get(), copy.len, &msg);
    if (rc == 0) rc = handshake_parse(msg.payload, msg.payload_len, &items);
  }
  // msg.payload points into copy, so a Parsed must outlive any use of msg.
  Exact copy;
  ws_msg msg{};
  handshake_info items;
  int rc;
};

// ---------------------------------------------------------------------------
// Every message kind: fixed bytes both ways

struct HandshakeCase {
  const char *what;
  handshake_info (*info)();
  const Bytes *head;
  const Bytes *items;
  uint16_t number;
  // Whether this record kind carries max_bitrate. It decides whether the parsed rate should equal
  // the record's or be 0.
  bool rate_sent;
};

const HandshakeCase kHandshakes[] = {
    {"sending client", SendInfo, &kSendReqHead, &kSendItems, 7, false},
    {"receiving client", RecvInfo, &kRecvReqHead, &kRecvItems, 0xFFFF, true},
};

TEST(WsCodecFixture, HandshakeRequestsBuildAndParse) {
  for (const auto &c : kHandshakes) {
    SCOPED_TRACE(c.what);
    const handshake_info info = c.info();
    const Bytes want = Cat({*c.head, *c.items});
    uint8_t out[WS_MSG_MAX_LEN];
    memset(out, 0xEE, sizeof out);  // padding must not depend on a clean buffer
    // A handshake carries value 0. n is the total written: the 20 bytes of header and request
    // body, plus the items.
    int n = msg_build_request(out, sizeof out, WS_CMD_HANDSHAKE, c.number, 0, &info);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(out, out + n), want);

    Parsed p(want);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.msg.type, WS_MSG_REQUEST);
    EXPECT_EQ(p.msg.req.command, WS_CMD_HANDSHAKE);
    EXPECT_EQ(p.msg.req.number, c.number);
    EXPECT_EQ(p.msg.req.value, 0);
    // The payload must point into the parsed buffer right after the 20 fixed bytes, not into a
    // copy.
    EXPECT_EQ(p.msg.payload, p.copy.buf.get() + 20);
    EXPECT_EQ(p.msg.payload_len, c.items->size());
    ExpectSameInfo(p.items, info, c.rate_sent);
  }
}

TEST(WsCodecFixture, RepliesEchoTheRequestAndCarryItems) {
  ws_req req{WS_CMD_HANDSHAKE, 7, 0};
  const handshake_info info = ReplyInfo();
  uint8_t out[256];
  // The reply is built from the raw request header kOddReqHeader and the parsed request, so its
  // header echoes that request.
  int n = msg_build_reply(out, sizeof out, kOddReqHeader.data(), &req, 0, &info);
  const Bytes want = Cat({kReplyHead, kReplyItems});
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(Bytes(out, out + n), want);

  Parsed p(want);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.msg.type, WS_MSG_RESPONSE);
  // The parsed header pointer must give back the four echoed bytes.
  EXPECT_EQ(Bytes(p.msg.header, p.msg.header + 4), Hex("5a 07 02 09"));
  EXPECT_EQ(p.msg.rsp.command, WS_CMD_HANDSHAKE);
  EXPECT_EQ(p.msg.rsp.number, 7);
  EXPECT_EQ(p.msg.rsp.code, 0);
  ExpectSameInfo(p.items, info, false);

  // A refusal carries the error number and nothing more.
  const uint8_t ours[4] = {'Z', 1, 1, 0};
  // With an error code and null info, the reply is the header and response body only. This is 10
  // bytes, as the payload_len of 0 below shows.
  n = msg_build_reply(out, sizeof out, ours, &req, DOLV_ERR_AUTH_REJECTED, nullptr);
  ASSERT_EQ(n, static_cast<int>(kRefused.size()));
  EXPECT_EQ(Bytes(out, out + n), kRefused);
  Parsed r(kRefused);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.msg.rsp.code, DOLV_ERR_AUTH_REJECTED);
  EXPECT_EQ(r.msg.payload_len, 0u);
}

TEST(WsCodecFixture, BitRateRequestReplyAndData) {
  uint8_t out[64];
  // A bit-rate request has no items. With null info it is exactly 20 bytes, and the rate travels
  // in the value field.
  ASSERT_EQ(msg_build_request(out, sizeof out, WS_CMD_SET_BITRATE, 42, 8000000, nullptr), 20);
  EXPECT_EQ(Bytes(out, out + 20), kRateReq);
  Exact q(kRateReq, kRateReq.size());
  ws_msg m;
  ASSERT_EQ(msg_parse(q.buf.get(), q.len, &m), 0);
  EXPECT_EQ(m.req.command, WS_CMD_SET_BITRATE);
  EXPECT_EQ(m.req.number, 42);
  EXPECT_EQ(m.req.value, 8000000);
  EXPECT_EQ(m.payload_len, 0u);

  // The reply echoes the request's header and adds a response body, for 10 bytes in total.
  ASSERT_EQ(msg_build_reply(out, sizeof out, kRateReq.data(), &m.req, 0, nullptr), 10);
  EXPECT_EQ(Bytes(out, out + 10), kRateRsp);

  // msg_build_header writes only the 4-byte header, and the caller places the data after it.
  // Parsing must then give the payload at offset 4, with the remaining 3 bytes.
  ASSERT_EQ(msg_build_header(out, WS_MSG_DATA), 0);
  memcpy(out + 4, "ABC", 3);
  EXPECT_EQ(Bytes(out, out + 7), kData);
  Exact d(kData, kData.size());
  ASSERT_EQ(msg_parse(d.buf.get(), d.len, &m), 0);
  EXPECT_EQ(m.type, WS_MSG_DATA);
  EXPECT_EQ(m.payload, d.buf.get() + 4);
  EXPECT_EQ(m.payload_len, 3u);
}

// Numbers cover the 16-bit range and codes run from INT16_MIN to INT16_MAX. Each round-trips
// through a request body (as its value) and then a response body.
TEST(WsCodecFixture, BodiesCarryEveryNumberAndCode) {
  for (int number : {0, 1, 0x1234, 0xFFFF}) {
    for (int code : {0, DOLV_ERR_AUTH_REJECTED, DOLV_ERR_NOT_FOUND, INT16_MIN, INT16_MAX}) {
      uint8_t req[WS_MSG_REQ_LEN], rsp[WS_MSG_RSP_LEN];
      ASSERT_EQ(msg_build_req(req, WS_CMD_SET_BITRATE, static_cast<uint16_t>(number), code), 0);
      ws_req r;
      ASSERT_EQ(msg_parse_req(&r, req, sizeof req), 0);
      EXPECT_EQ(r.number, number);
      EXPECT_EQ(r.value, code);
      ASSERT_EQ(msg_build_rsp(rsp, &r, code), 0);
      ws_rsp s;
      ASSERT_EQ(msg_parse_rsp(&s, rsp, sizeof rsp), 0);
      EXPECT_EQ(s.command, WS_CMD_SET_BITRATE);
      EXPECT_EQ(s.number, number);
      EXPECT_EQ(s.code, code);
    }
  }
  ws_req r{1, 0, 0};
  uint8_t rsp[WS_MSG_RSP_LEN];
  // One past either end of the int16 range is refused with DOLV_ERR_INVALID_ARG instead of being
  // stored in the code field.
  EXPECT_EQ(msg_build_rsp(rsp, &r, INT16_MAX + 1), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(msg_build_rsp(rsp, &r, INT16_MIN - 1), DOLV_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// Hostile messages

TEST(WsCodecHostile, EveryTruncatedPrefixIsRefused) {
  struct Case {
    const char *what;
    Bytes msg;
    size_t fixed;  // header and body: any shorter prefix is refused
  };
  const Case cases[] = {
      {"request", Cat({kSendReqHead, kSendItems}), 20},
      {"reply", Cat({kReplyHead, kReplyItems}), 10},
      {"rate request", kRateReq, 20},
      {"data", kData, 5},
  };
  for (const auto &c : cases) {
    // Each prefix goes into a block of exactly its own size, so reading the fixed part without a
    // length check would overrun. For data, 5 is the shortest length accepted, because a bare
    // 4-byte header is refused.
    for (size_t n = 0; n < c.fixed; ++n) {
      Exact e(c.msg, n);
      ws_msg m;
      EXPECT_EQ(msg_parse(e.buf.get(), e.len, &m), DOLV_ERR_BAD_MESSAGE) << c.what << " " << n;
    }
  }
  // Bodies on their own, at every short length.
  for (size_t n = 0; n < WS_MSG_REQ_LEN; ++n) {
    // A request body on its own is what follows the 4-byte header.
    Exact e(Bytes(kRateReq.begin() + 4, kRateReq.end()), n);
    ws_req r;
    EXPECT_EQ(msg_parse_req(&r, e.buf.get(), e.len), DOLV_ERR_BAD_MESSAGE) << n;
  }
  for (size_t n = 0; n < WS_MSG_RSP_LEN; ++n) {
    Exact e(Bytes(kRateRsp.begin() + 4, kRateRsp.end()), n);
    ws_rsp r;
    EXPECT_EQ(msg_parse_rsp(&r, e.buf.get(), e.len), DOLV_ERR_BAD_MESSAGE) << n;
  }
  // Items carry no count: a cut between two items leaves the whole ones;
  // a cut inside an item (its padding included) refuses the block.
  for (size_t n = 0; n <= kSendItems.size(); ++n) {
    handshake_info got;
    int whole = 0;
    bool boundary = n == 0;
    for (size_t end : kSendItemEnds) {
      whole += end <= n;
      boundary = boundary || end == n;
    }
    int rc = ParseItems(kSendItems, n, &got);
    if (!boundary) {
      EXPECT_EQ(rc, DOLV_ERR_INVALID_ARG) << n;
      continue;
    }
    ASSERT_EQ(rc, 0) << n;
    EXPECT_EQ(got.method, whole >= 1 ? WS_METHOD_SEND : -1) << n;
    EXPECT_STREQ(got.name, whole >= 2 ? "seg-1" : "") << n;
    EXPECT_EQ(got.mtu, whole >= 5 ? 1024 : 0) << n;
  }
}

TEST(WsCodecHostile, MalformedHeadersAndSizesAreRefused) {
  struct Case {
    const char *what;
    Bytes msg;
    int type;  // what msg_parse reports in out->type
  };
  // One byte longer than WS_MSG_MAX_LEN.
  Bytes big_data = Cat({kData, Bytes(WS_MSG_MAX_LEN - kData.size() + 1, 0x41)});
  const Case cases[] = {
      {"header only", Hex("5a 01 03 00"), 0},
      {"not Z", Hex("5b 01 03 00 41"), 0},
      {"type 0", Hex("5a 01 00 00 41"), 0},
      {"type 4", Hex("5a 01 04 00 41"), 4},
      {"request of 4 + 15", Bytes(kRateReq.begin(), kRateReq.end() - 1), 1},
      {"response of 4 + 5", Bytes(kRateRsp.begin(), kRateRsp.end() - 1), 2},
      {"data of 65541", big_data, 0},
  };
  for (const auto &c : cases) {
    Exact e(c.msg, c.msg.size());
    ws_msg m;
    EXPECT_EQ(msg_parse(e.buf.get(), e.len, &m), DOLV_ERR_BAD_MESSAGE) << c.what;
    // The type is checked even after a refusal. The header's type is kept for type 4 and for short
    // request and response bodies. It is 0 for a first byte other than Z, for type 0, for a bare
    // header and for oversized data.
    EXPECT_EQ(m.type, c.type) << c.what;
  }
  // The largest message passes whole.
  Exact e(big_data, WS_MSG_MAX_LEN);
  ws_msg m;
  ASSERT_EQ(msg_parse(e.buf.get(), e.len, &m), 0);
  EXPECT_EQ(m.payload_len, static_cast<size_t>(WS_MSG_MAX_BODY));
}

TEST(WsCodecHostile, MalformedItemsRefuseTheBlock) {
  const Bytes method = Hex("00 01 00 04 | 00 00 00 01");
  struct Case {
    const char *what;
    Bytes item;
  };
  const Case cases[] = {
      {"method 2", Hex("00 01 00 04 | 00 00 00 02")},
      {"method of 2 bytes", Hex("00 01 00 02 | 00 01 00 00")},
      {"empty name", Hex("00 02 00 00")},
      {"name with a zero", Hex("00 02 00 04 | 61 00 62 63")},
      {"name of 4096", Cat({Hex("00 02 10 00"), Bytes(4096, 'n')})},
      {"file size of 4 bytes", Hex("00 03 00 04 | 00 00 13 88")},
      {"file size above 2^63-1", Hex("00 03 00 08 | 80 00 00 00 00 00 00 00")},
      {"offset above 2^63-1", Hex("00 06 00 08 | ff ff ff ff ff ff ff ff")},
      {"size of 9 bytes", Hex("00 07 00 09 | 00 00 00 00 00 00 00 00 01 00 00 00")},
      {"empty blob", Hex("00 04 00 00")},
      {"blob of 129", Cat({Hex("00 04 00 81"), Bytes(132, 1)})},
      {"rate above 2^31-1", Hex("00 08 00 04 | 80 00 00 00")},
      {"MTU of 8 bytes", Hex("00 0a 00 08 | 00 00 00 00 00 00 04 00")},
      {"type 5", Hex("00 05 00 04 | 00 00 00 00")},
      {"type 9", Hex("00 09 00 04 | 00 00 00 00")},
      {"type 11", Hex("00 0b 00 04 | 00 00 00 00")},
      {"type 0x100 + 1", Hex("01 01 00 04 | 00 00 00 01")},
      {"padding past the end", Hex("00 02 00 05 | 61 62 63 64 65 00")},
      {"value past the end", Hex("00 02 00 08 | 61 62 63 64")},
      {"three bytes", Hex("00 01 00")},
  };
  for (const auto &c : cases) {
    // Each bad item is tried alone and after a valid method item, so it is caught in any position.
    // The refusal code is DOLV_ERR_INVALID_ARG, not the message parser's DOLV_ERR_BAD_MESSAGE.
    for (bool after_method : {false, true}) {
      const Bytes block = after_method ? Cat({method, c.item}) : c.item;
      handshake_info got;
      EXPECT_EQ(ParseItems(block, block.size(), &got), DOLV_ERR_INVALID_ARG)
          << c.what << (after_method ? " after a method" : "");
    }
  }
}

TEST(WsCodecHostile, LimitsAreKeptNotExceeded) {
  // The longest name and blob pass; the name fills the record to its last byte.
  handshake_info big = SendInfo();
  memset(big.name, 'n', HS_NAME_MAX);
  big.name[HS_NAME_MAX] = '\0';
  memset(big.auth, 0xAB, HS_AUTH_MAX);
  big.auth_len = HS_AUTH_MAX;
  // INT64_MAX is the largest file size and offset the parser accepts; the cases above 2^63-1 are
  // refused.
  big.file_size = INT64_MAX;
  big.offset = INT64_MAX;
  big.size = 1;
  uint8_t out[WS_MSG_MAX_LEN];
  int n = msg_build_request(out, sizeof out, WS_CMD_HANDSHAKE, 0, 0, &big);
  ASSERT_GT(n, 0);
  Parsed p(Bytes(out, out + n));
  ASSERT_EQ(p.rc, 0);
  // rate_sent is false because SendInfo describes a sender.
  ExpectSameInfo(p.items, big, false);
}

// ---------------------------------------------------------------------------
// Builders

TEST(WsCodecBuild, OptionalItemsAreLeftOutWhenEmpty) {
  handshake_info h;
  handshake_info_init(&h);
  h.method = WS_METHOD_SEND;
  h.max_bitrate = 1000;  // a sender's rate is never sent
  uint8_t out[64];
  // Only method is set. The block must still hold the method and a zero 8-byte file size, while
  // every other field at its init default is left out.
  int n = handshake_build(&h, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), Hex("00 01 00 04 | 00 00 00 01 | 00 03 00 08 | 00 00 00 00 00 00 00 00"));
  h.method = WS_METHOD_RECEIVE;
  // Switching to a receiver adds only the rate item.
  n = handshake_build(&h, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), Hex("00 01 00 04 | 00 00 00 00 | 00 03 00 08 | 00 00 00 00 00 00 00 00 |"
                                     "00 08 00 04 | 00 00 03 e8"));
}

TEST(WsCodecBuild, BadRecordsAndSmallRoomAreRefused) {
  struct Case {
    const char *what;
    void (*spoil)(handshake_info *);
  };
  const Case cases[] = {
      {"method -1", [](handshake_info *h) { h->method = -1; }},
      {"method 2", [](handshake_info *h) { h->method = 2; }},
      {"name of 4096", [](handshake_info *h) { memset(h->name, 'n', 4096); h->name[4096] = 0; }},
      {"name without its zero", [](handshake_info *h) { memset(h->name, 'n', HS_NAME_CAP); }},
      {"blob of 129", [](handshake_info *h) { h->auth_len = 129; }},
      {"negative blob", [](handshake_info *h) { h->auth_len = -1; }},
      {"negative rate", [](handshake_info *h) { h->max_bitrate = -1; }},
      {"negative MTU", [](handshake_info *h) { h->mtu = -5; }},
  };
  uint8_t out[WS_MSG_MAX_LEN];
  for (const auto &c : cases) {
    handshake_info h = RecvInfo();
    c.spoil(&h);
    // The same spoiled record must be refused both by handshake_build and by msg_build_request.
    EXPECT_EQ(handshake_build(&h, out, sizeof out), DOLV_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(msg_build_request(out, sizeof out, WS_CMD_HANDSHAKE, 0, 0, &h), DOLV_ERR_INVALID_ARG)
        << c.what;
  }

  // Every room short of the whole block is refused and nothing is written.
  const handshake_info h = RecvInfo();
  // Any room short of the whole block, even by one byte, is refused. out[0] must stay at 0xEE, so
  // no partial item is written first.
  for (size_t room = 0; room < kRecvItems.size(); ++room) {
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(handshake_build(&h, out, room), DOLV_ERR_INVALID_ARG) << room;
    EXPECT_EQ(out[0], 0xEE) << room;
  }
  // Any cap below the 20 fixed bytes plus the items is refused.
  for (size_t cap = 0; cap < 20 + kRecvItems.size(); ++cap)
    EXPECT_EQ(msg_build_request(out, cap, WS_CMD_HANDSHAKE, 0, 0, &h), DOLV_ERR_INVALID_ARG) << cap;
  for (size_t cap = 0; cap < 10; ++cap) {
    ws_req r{1, 0, 0};
    EXPECT_EQ(msg_build_reply(out, cap, kOddReqHeader.data(), &r, 0, nullptr), DOLV_ERR_INVALID_ARG)
        << cap;
  }
  // Types 0 and 4 are refused when building, just as the parser refuses them.
  EXPECT_EQ(msg_build_header(out, 0), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(msg_build_header(out, 4), DOLV_ERR_INVALID_ARG);
}

TEST(WsCodecTlv, ItemsArePaddedToFourBytes) {
  // A 5-byte value takes 12 bytes: header, value, three zeros.
  uint8_t out[16];
  memset(out, 0xEE, sizeof out);
  // The return value is the bytes written: 4 header bytes, the 5-byte value and 3 zero bytes of
  // padding.
  ASSERT_EQ(tlv_raw_put(out, sizeof out, HS_TLV_NAME, "hello", 5), 12);
  EXPECT_EQ(Bytes(out, out + 12), Hex("00 02 00 05 | 68 65 6c 6c 6f 00 00 00"));
  // The byte after the padding must be untouched.
  EXPECT_EQ(out[12], 0xEE);

  tlv t;
  // length is the value's 5 bytes, while total is 12. Stepping by total reaches the next item, so
  // 11 bytes, one short of the padding, is refused.
  ASSERT_EQ(tlv_parse(&t, out, 12), 0);
  EXPECT_EQ(t.type, HS_TLV_NAME);
  EXPECT_EQ(t.length, 5);
  EXPECT_EQ(t.value, out + 4);
  EXPECT_EQ(t.total, 12u);
  EXPECT_EQ(tlv_parse(&t, out, 11), DOLV_ERR_BAD_MESSAGE);
  EXPECT_EQ(tlv_parse(&t, out, 3), DOLV_ERR_BAD_MESSAGE);

  // A fresh tlv is unset, so put refuses. tlv_set rejects a zero length or a null value, and sets
  // total to 4 + 4 = 8, all of which put needs.
  tlv_init(&t);
  EXPECT_EQ(tlv_put(&t, out, sizeof out), DOLV_ERR_INVALID_ARG);  // unset
  EXPECT_EQ(tlv_set(&t, 1, "x", 0), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(tlv_set(&t, 1, nullptr, 4), DOLV_ERR_INVALID_ARG);
  ASSERT_EQ(tlv_set(&t, 1, "abcd", 4), 0);
  EXPECT_EQ(t.total, 8u);
  EXPECT_EQ(tlv_put(&t, out, 7), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(tlv_put(&t, out, 8), 0);
}

}  // namespace
