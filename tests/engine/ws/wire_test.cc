// The websocket upgrade of both ends: the client's request and its checks on
// the server's reply (status, accept hash, subprotocol), the server's checks
// on a request and its reply, wherever the bytes are cut; and whole client
// transfers against a scripted server that misbehaves.
#include "engine/ws/wire.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ws_test_util.h"

namespace {

// The accept value for a fixed key is 28 characters, so the 32-byte buffer also holds its
// terminator; the zero return is checked before the string.
TEST(WsClientWire, AcceptHashOfTheStandardExample) {
  char out[32] = {};
  ASSERT_EQ(ws_wire_accept_for("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The client end is set up with 0, and the server tests pass 1. Two inits must give two different
// 24-character keys, so the key is drawn again on each init.
TEST(WsClientWire, RequestAsksForNoSubprotocolWithAFreshKey) {
  ws_wire a, b;
  ASSERT_EQ(ws_wire_init(&a, 0), 0);
  ASSERT_EQ(ws_wire_init(&b, 0), 0);
  EXPECT_EQ(strlen(a.key), 24u);
  EXPECT_STRNE(a.key, b.key);
  char req[512];
  const int n = ws_wire_request(&a, req, sizeof req, "127.0.0.1", 4000);
  ASSERT_GT(n, 0);
  const std::string r(req, static_cast<size_t>(n));
  EXPECT_EQ(r.rfind("GET / HTTP/1.1\r\n", 0), 0u);
  for (const char *line : {"Host: 127.0.0.1:4000\r\n", "Upgrade: websocket\r\n",
                           "Connection: Upgrade\r\n", "Sec-WebSocket-Version: 13\r\n"})
    EXPECT_NE(r.find(line), std::string::npos) << line;
  EXPECT_EQ(r.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_NE(r.find(std::string("Sec-WebSocket-Key: ") + a.key + "\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  // A 40-byte buffer cannot hold the whole request: the request line and Host line alone take 39
  // bytes. The call must fail with a negative result rather than return a cut request.
  EXPECT_LT(ws_wire_request(&a, req, 40, "127.0.0.1", 4000), 0);
}

// rc is what the feeding loop ends with: 1 means upgraded, and a negative value is the error the
// reply earns.
struct ReplyCase {
  const char *name;
  std::string status;
  bool good_accept;
  std::string protocol;  // empty: no protocol line
  std::string extra;     // more header lines
  int rc;
};

// The head uses "WebSocket" and a Connection list on purpose, so the client has to match without
// regard to case and find Upgrade among several tokens. The wrong value has the shape of an accept
// value, so only the hash comparison can reject it.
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
      {"no protocol", "HTTP/1.1 101 Switching Protocols", true, "", "", 1},
      {"other protocol", "HTTP/1.1 101 Switching Protocols", true, "chat", "",
       DOLV_ERR_BAD_MESSAGE},
      {"an extension", "HTTP/1.1 101 Switching Protocols", true, "dolv",
       "Sec-WebSocket-Extensions: permessage-deflate\r\n", DOLV_ERR_BAD_MESSAGE},
  };
  // 0x82 is a final binary frame and 0x02 its length. These bytes follow the head, so the loop can
  // check that the reply parser stops exactly where the head ends.
  const std::string frames = "\x82\x02hi";  // bytes after the reply belong to frames
  for (const auto &c : cases) {
    // 4096 delivers everything in one call and 1 delivers a byte per call. Pieces of 3 and 17 cut
    // CRLFs and header names at different places.
    for (size_t piece : {size_t{4096}, size_t{1}, size_t{3}, size_t{17}}) {
      ws_wire w;
      ASSERT_EQ(ws_wire_init(&w, 0), 0);
      const std::string reply = Reply(w, c);
      const std::string all = reply + frames;
      int rc = 0;
      size_t at = 0, used = 0;
      while (rc == 0 && at < all.size()) {
        const size_t n = std::min(piece, all.size() - at);
        rc = ws_wire_take_reply(&w, reinterpret_cast<const uint8_t *>(all.data() + at), n, &used);
        if (rc == 0) {
          // While more is needed, every offered byte has to be taken, because the wire buffers
          // partial lines itself.
          EXPECT_EQ(used, n);
        }
        // On a final result only the used bytes count. With pieces of 4096, one call sees the head
        // and the frame, and used equals reply.size().
        at += rc == 0 ? n : used;
      }
      EXPECT_EQ(rc, c.rc) << c.name << " in pieces of " << piece;
      if (rc == 1) {
        // Ending exactly at the end of the head shows that no frame byte was eaten as part of the
        // head.
        EXPECT_EQ(at, reply.size()) << c.name << " in pieces of " << piece;
        EXPECT_EQ(w.upgraded, 1);
      }
    }
  }
}

// Each call offers 1000 bytes with no CRLF. The test only requires a refusal somewhere before
// 10000 bytes rather than unbounded buffering.
TEST(WsClientWire, AnEndlessReplyHeaderIsRefused) {
  ws_wire w;
  ASSERT_EQ(ws_wire_init(&w, 0), 0);
  const std::string junk(1000, 'a');
  int rc = 0;
  size_t used = 0;
  for (int i = 0; i < 10 && rc == 0; i++)
    rc = ws_wire_take_reply(&w, reinterpret_cast<const uint8_t *>(junk.data()), junk.size(), &used);
  EXPECT_EQ(rc, DOLV_ERR_BAD_MESSAGE);
}

struct RequestCase {
  const char *name;
  std::string request;
  int rc;             // 1 upgrade, -1 refused
  std::string reply;  // the start of the reply
  bool protocol;      // the 101 names "dolv"
};

// An empty version leaves out the version header. The default key is the one from the accept-hash
// test, so the 101 reply's accept value is known in advance.
std::string Request(const std::string &line, const std::string &extra,
                    const std::string &version = "13",
                    const std::string &key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return line + "\r\nHost: 127.0.0.1:4000\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" +
         "Sec-WebSocket-Key: " + key + "\r\n" +
         (version.empty() ? "" : "Sec-WebSocket-Version: " + version + "\r\n") + extra + "\r\n";
}

TEST(WsServerWire, RequestIsCheckedWhereverItIsCut) {
  const std::string get = "GET / HTTP/1.1";
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  // A version the server does not speak gets 426 together with the version it does speak, not a
  // plain 400.
  const std::string old = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n";
  const RequestCase cases[] = {
      {"no subprotocol", Request(get, ""), 1, ok, false},
      {"asks for dolv", Request(get, "Sec-WebSocket-Protocol: dolv\r\n"), 1, ok, true},
      {"dolv in a list", Request(get, "Sec-WebSocket-Protocol: chat, dolv\r\n"), 1, ok, true},
      {"another subprotocol", Request(get, "Sec-WebSocket-Protocol: chat\r\n"), -1, bad, false},
      {"version 8", Request(get, "", "8"), -1, old, false},
      {"no version", Request(get, "", ""), -1, bad, false},
      {"POST", Request("POST / HTTP/1.1", ""), -1, bad, false},
      {"HTTP/1.0", Request("GET / HTTP/1.0", ""), -1, bad, false},
      {"short key", Request(get, "", "13", "c2hvcnQ="), -1, bad, false},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", -1, bad, false},
      // Empty lines before the request line are skipped, a few at most.
      {"an empty line first", "\r\n" + Request(get, ""), 1, ok, false},
      {"four empty lines first", "\r\n\r\n\r\n\r\n" + Request(get, ""), 1, ok, false},
      {"five empty lines first", "\r\n\r\n\r\n\r\n\r\n" + Request(get, ""), -1, bad, false},
      {"a CR alone first", "\r" + Request(get, ""), -1, bad, false},
  };
  // 0x82 0x82 is a binary frame with the mask bit set and length 2. "abcd" is the mask key and
  // "ef" the payload, as a client would send it.
  const std::string frames = "\x82\x82" "abcdef";
  for (const auto &c : cases) {
    for (size_t piece : {size_t{4096}, size_t{1}, size_t{5}}) {
      ws_wire w;
      ASSERT_EQ(ws_wire_init(&w, 1), 0);
      const std::string all = c.request + frames;
      int rc = 0;
      size_t at = 0, used = 0;
      while (rc == 0 && at < all.size()) {
        const size_t n = std::min(piece, all.size() - at);
        rc = ws_wire_take_request(&w, reinterpret_cast<const uint8_t *>(all.data() + at), n, &used);
        at += rc == 0 ? n : used;
      }
      EXPECT_EQ(rc, c.rc) << c.name << " in pieces of " << piece;
      // The server wire writes its reply into out even when it refuses, so both outcomes can be
      // checked by the start of that reply.
      const std::string reply(w.out, w.out_len);
      EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.name << ": " << reply;
      if (rc == 1) {
        // When the upgrade succeeds, the position stops at the request's end and the masked frame
        // is left for the frame reader.
        EXPECT_EQ(at, c.request.size()) << c.name;
        EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                  std::string::npos);
        EXPECT_EQ(reply.find("Sec-WebSocket-Protocol: dolv\r\n") != std::string::npos, c.protocol)
            << c.name;
      } else {
        EXPECT_EQ(w.refused, 1) << c.name;
      }
    }
  }
}

// A server on 127.0.0.1 that answers every upgrade with a script: the reply
// head built from the client's key, then raw bytes; it then reads until the
// client closes.
class ScriptedServer {
 public:
  using Script = std::string (*)(const std::string &key);
  // The listening socket must exist before the thread starts, because Run polls fd_ and the tests
  // read port() right away.
  explicit ScriptedServer(Script script) : script_(script) {
    fd_ = ws_test::ListenLoopback(&port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks stop_ at least every 50 ms, so the join returns soon after the flag is set. This
  // holds even while a connection is still being drained.
  ~ScriptedServer() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // What the last client sent after its upgrade request.
  std::string sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop see stop_ even when no client ever connects.
      if (poll(&p, 1, 50) != 1) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // recv may return bytes past the blank line. Those bytes are kept below as the start of what
      // the client sent after its request.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string tag = "Sec-WebSocket-Key: ";
      const size_t at = head.find(tag);
      std::string key;
      if (at != std::string::npos)
        key = head.substr(at + tag.size(), head.find("\r\n", at) - at - tag.size());
      const std::string out = script_(key);
      // MSG_NOSIGNAL turns a write to a client that already left into an error, instead of a
      // SIGPIPE that would end the test process.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      const size_t head_end = head.find("\r\n\r\n");
      std::string after = head_end == std::string::npos ? "" : head.substr(head_end + 4);
      pollfd q{c, POLLIN, 0};
      // A poll timeout returns 0 with no POLLIN, so the loop simply polls again. A recv of 0 means
      // the client closed, and that ends the drain.
      while (!stop_.load() && poll(&q, 1, 50) >= 0) {
        if ((q.revents & POLLIN) == 0) continue;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        after.append(buf, static_cast<size_t>(n));
      }
      close(c);
      std::lock_guard<std::mutex> lk(mu_);
      // sent_ is published only once the connection is over, so a non-empty value is the client's
      // whole output.
      sent_ = after;
    }
  }

  Script script_;
  std::mutex mu_;
  std::string sent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Upgrade(const std::string &key, bool good_accept) {
  char accept[32] = {};
  ws_wire_accept_for(key.c_str(), accept);
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: ") +
         (good_accept ? accept : "x3JJHMbDL1EzLkh9GBhXDw==") + "\r\n\r\n";
}

struct MisbehaviourCase {
  const char *name;
  ScriptedServer::Script script;
  int rc;  // refused upgrades are tried again until the handshake wait ends
  int close_status;  // the status of the client's close frame, 0: none looked for
};

// The status of the first close frame in a client's (masked) bytes, or 0.
int ClientCloseStatus(const std::string &bytes) {
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b0 = static_cast<uint8_t>(bytes[at]);
    const size_t n = static_cast<uint8_t>(bytes[at + 1]) & 0x7f;  // engine frames here are short
    if ((static_cast<uint8_t>(bytes[at + 1]) & 0x80) == 0 || n > 125 || at + 6 + n > bytes.size())
      return 0;
    // A close frame with fewer than 2 payload bytes carries no status, so it is skipped like any
    // other frame.
    if ((b0 & 0x0f) == WS_OP_CLOSE && n >= 2) {
      const auto *key = reinterpret_cast<const uint8_t *>(bytes.data() + at + 2);
      const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at + 6);
      return (p[0] ^ key[0]) << 8 | (p[1] ^ key[1]);
    }
    at += 6 + n;
  }
  return 0;
}

class WsClientAgainst : public ::testing::TestWithParam<MisbehaviourCase> {};

// Nothing the server sends here is a handshake reply: the transfer fails
// with an error, without a crash or a hang, and the file is left as it was.
TEST_P(WsClientAgainst, TheTransferFailsCleanly) {
  dolv_global_init();
  ScriptedServer server(GetParam().script);
  ws_test::TempDir dir;
  dir.Write("f.bin", ws_test::Pattern(5000, 1));
  const int rc =
      ws_test::Move(ws_test::WholeFiles(dir.path()), server.port(), ws_test::Dir::kPut, "f.bin");
  EXPECT_EQ(rc, GetParam().rc);
  if (GetParam().close_status != 0) {
    // The server script reads on until the client's connection ends.
    std::string sent;
    // This waits at most 100 times 50 ms, or 5 seconds, for the server thread to record the closed
    // connection.
    for (int i = 0; i < 100 && (sent = server.sent()).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ClientCloseStatus(sent), GetParam().close_status)
        << "the client reset the connection instead of closing it";
  }
}

// No reply at all, so the client gives up waiting for one and reports no answer.
std::string Silent(const std::string &) { return ""; }
std::string BadAccept(const std::string &key) { return Upgrade(key, false); }
std::string MaskedFrame(const std::string &key) {
  // The frame sets the mask bit (0x81: masked, length 1) on data coming from the server, which the
  // client must answer with close status 1002.
  return Upgrade(key, true) + std::string("\x82\x81\x01\x02\x03\x04\x5b", 7);
}
std::string PingThenClose(const std::string &key) {
  // A ping with a 1-byte payload comes first, then a close whose payload 0x03E8 is 1000. The
  // client has to survive the ping and echo 1000.
  return Upgrade(key, true) + std::string("\x89\x01p\x88\x02\x03\xe8", 7);
}
std::string OneByteClose(const std::string &key) {
  // A close payload of one byte cannot hold a 2-byte status, so the client answers with 1002.
  return Upgrade(key, true) + std::string("\x88\x01\x03", 3);
}
std::string Oversized(const std::string &key) {
  // Length code 127 selects the 8-byte length, here 0x10005, which is 65541 bytes. No payload
  // follows, so the client must refuse with 1009 from the header alone.
  return Upgrade(key, true) + std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x05", 10);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WsClientAgainst,
    ::testing::Values(MisbehaviourCase{"silent_after_accept", Silent, DOLV_ERR_NO_ANSWER, 0},
                      MisbehaviourCase{"wrong_accept_hash", BadAccept, DOLV_ERR_SOCKET, 0},
                      MisbehaviourCase{"masked_frame", MaskedFrame, DOLV_ERR_RESET, 1002},
                      MisbehaviourCase{"ping_then_close", PingThenClose, DOLV_ERR_RESET, 1000},
                      MisbehaviourCase{"oversized_message", Oversized, DOLV_ERR_RESET, 1009},
                      MisbehaviourCase{"one_byte_close", OneByteClose, DOLV_ERR_RESET, 1002}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
