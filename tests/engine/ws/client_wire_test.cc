// The client role's upgrade: the request it sends and the checks on the
// server's reply (status, accept hash, protocol), wherever the reply is cut.
#include "engine/ws/client_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the accept hash for one fixed key against its expected answer. The 32-byte buffer holds
// the 28-character base64 result and its terminator, and 0 means success.
TEST(WsClientWire, AcceptHashOfTheStandardExample) {
  char out[32] = {};
  ASSERT_EQ(ws_wire_accept_for("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Two inits must give different 24-character keys, so each connection gets its own key. A 40-byte
// buffer cannot hold the request, so the call must return a negative value and not a cut-off
// request.
TEST(WsClientWire, RequestAsksForTheProtocolWithAFreshKey) {
  ws_wire a, b;
  ASSERT_EQ(ws_wire_init(&a), 0);
  ASSERT_EQ(ws_wire_init(&b), 0);
  EXPECT_EQ(strlen(a.key), 24u);
  EXPECT_STRNE(a.key, b.key);
  char req[512];
  const int n = ws_wire_request(&a, req, sizeof req, "127.0.0.1", 4000);
  ASSERT_GT(n, 0);
  const std::string r(req, static_cast<size_t>(n));
  EXPECT_EQ(r.rfind("GET / HTTP/1.1\r\n", 0), 0u);
  for (const char *line : {"Host: 127.0.0.1:4000\r\n", "Upgrade: websocket\r\n",
                           "Connection: Upgrade\r\n", "Sec-WebSocket-Protocol: dolv\r\n",
                           "Sec-WebSocket-Version: 13\r\n"})
    EXPECT_NE(r.find(line), std::string::npos) << line;
  EXPECT_NE(r.find(std::string("Sec-WebSocket-Key: ") + a.key + "\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  EXPECT_LT(ws_wire_request(&a, req, 40, "127.0.0.1", 4000), 0);
}

// One reply scenario. rc is what ws_wire_take_reply must end with: 1 when the upgrade succeeds,
// otherwise an error.
struct ReplyCase {
  const char *name;
  std::string status;
  bool good_accept;
  std::string protocol;  // empty: no protocol line
  std::string extra;     // more header lines
  int rc;
};

// The accept hash is computed from the key of the same ws_wire that reads the reply, because each
// init draws a new key. The Upgrade and Connection values differ in case and carry an extra token,
// so the reader must accept those forms.
std::string Reply(const ws_wire &w, const ReplyCase &c) {
  char accept[32] = {};
  ws_wire_accept_for(w.key, accept);
  std::string r = c.status + "\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n";
  const char *wrong = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  r += std::string("Sec-WebSocket-Accept: ") + (c.good_accept ? accept : wrong) + "\r\n";
  if (!c.protocol.empty()) r += "Sec-WebSocket-Protocol: " + c.protocol + "\r\n";
  return r + c.extra + "\r\n";
}

TEST(WsClientWire, ReplyIsCheckedWhereverItIsCut) {
  const ReplyCase cases[] = {
      {"accepted", "HTTP/1.1 101 Switching Protocols", true, "dolv", "", 1},
      {"accepted, bare status", "HTTP/1.1 101", true, "dolv", "X-Other: 1\r\n", 1},
      {"not switching", "HTTP/1.1 200 OK", true, "dolv", "", DOLV_ERR_BAD_MESSAGE},
      {"status 1010", "HTTP/1.1 1010 x", true, "dolv", "", DOLV_ERR_BAD_MESSAGE},
      {"wrong accept hash", "HTTP/1.1 101 Switching Protocols", false, "dolv", "",
       DOLV_ERR_BAD_MESSAGE},
      {"no protocol", "HTTP/1.1 101 Switching Protocols", true, "", "", DOLV_ERR_BAD_MESSAGE},
      {"other protocol", "HTTP/1.1 101 Switching Protocols", true, "chat", "",
       DOLV_ERR_BAD_MESSAGE},
      {"an extension", "HTTP/1.1 101 Switching Protocols", true, "dolv",
       "Sec-WebSocket-Extensions: permessage-deflate\r\n", DOLV_ERR_BAD_MESSAGE},
  };
  const std::string frames = "\x82\x02hi";  // bytes after the reply belong to frames
  for (const auto &c : cases) {
    // A size of 4096 is larger than any reply here, so that case feeds everything at once. Pieces
    // of 1, 3 and 17 split the header lines and the closing blank line at many places.
    for (size_t piece : {size_t{4096}, size_t{1}, size_t{3}, size_t{17}}) {
      ws_wire w;
      ASSERT_EQ(ws_wire_init(&w), 0);
      const std::string reply = Reply(w, c);
      const std::string all = reply + frames;
      int rc = 0;
      size_t at = 0, used = 0;
      // While rc is 0, each piece must be taken whole. On success, used counts only the bytes up
      // to the end of the header. For example, with 4096 the single call sees the reply plus 4
      // frame bytes and must report used == reply.size().
      while (rc == 0 && at < all.size()) {
        const size_t n = std::min(piece, all.size() - at);
        rc = ws_wire_take_reply(&w, reinterpret_cast<const uint8_t *>(all.data() + at), n, &used);
        if (rc == 0) {
          EXPECT_EQ(used, n);
        }
        at += rc == 0 ? n : used;
      }
      EXPECT_EQ(rc, c.rc) << c.name << " in pieces of " << piece;
      if (rc == 1) {
        EXPECT_EQ(at, reply.size()) << c.name << " in pieces of " << piece;
        EXPECT_EQ(w.upgraded, 1);
      }
    }
  }
}

// The input is 1000 bytes with no line end, fed up to ten times. The reader must refuse somewhere
// within those 10000 bytes rather than keep buffering.
TEST(WsClientWire, AnEndlessReplyHeaderIsRefused) {
  ws_wire w;
  ASSERT_EQ(ws_wire_init(&w), 0);
  const std::string junk(1000, 'a');
  int rc = 0;
  size_t used = 0;
  for (int i = 0; i < 10 && rc == 0; i++)
    rc = ws_wire_take_reply(&w, reinterpret_cast<const uint8_t *>(junk.data()), junk.size(), &used);
  EXPECT_EQ(rc, DOLV_ERR_BAD_MESSAGE);
}

}  // namespace
