// vanq listener and server-side handshake over real UDP sockets on
// 127.0.0.1: accepted and refused handshakes, the listen limit, resume files,
// routing of data, acknowledgements and FIN, and hostile datagrams.
#include "engine/vanq/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../eventually.h"
#include "vanq_test_peer.h"

namespace {

using vanq_test::Bytes;
using vanq_test::HandshakeSpec;
using vanq_test::TestPeer;

constexpr int kWaitMs = 3000;  // upper bound for an answer; normally a few ms

std::atomic<int> g_auth_calls{0};

// The node's kind of check: recompute the token from the name the handle
// gives and compare in constant time; no name, no entry.
int TokenCallback(DolvHandle h, const char *token, int len) {
  g_auth_calls++;
  char name[256];
  if (dolv_getName(h, name, sizeof name) != 0) return DOLV_ERR_INVALID_DATA;
  char want[41];
  dolv_gen_auth(name, want);
  if (len != 40 || CRYPTO_memcmp(want, token, 40) != 0) return DOLV_ERR_INVALID_DATA;
  return 0;
}

Bytes TokenFor(const std::string &name) {
  char t[41];
  dolv_gen_auth(name.c_str(), t);
  return Bytes(t, t + 40);
}

bool IsFinalAck(const Bytes &d) {
  VanqAck ack;
  VanqAckReader rd;
  if (VanqParseAck(d.data(), d.size(), &ack, &rd) != 0 || ack.is_reset) return false;
  VanqAckRecord rec;
  while (VanqAckNextRecord(&rd, &rec) == 1) {
    if (rec.type == VANQ_REC_BITMAP) return rec.sub == 1;
  }
  return false;
}

bool IsReset(const Bytes &d) {
  VanqAck ack;
  return VanqParseAck(d.data(), d.size(), &ack, nullptr) == 0 && ack.is_reset;
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(v2_backend_ops(), nullptr);
    dolv_global_init();
    g_auth_calls = 0;
    ASSERT_FALSE(dir_.path().empty());
    StdStorageInfo info{};
    snprintf(info.path, sizeof info.path, "%s", dir_.path().c_str());
    storage_ = std_storage_new(&info);
    ASSERT_NE(storage_, nullptr);
    ASSERT_TRUE(peer_.ok());
  }

  void TearDown() override {
    for (DolvHandle h : accepted_) dolv_close(h);
    if (server_) dolv_close(server_);
    std_storage_free(storage_);
  }

  // Opens, binds and starts the listener.
  void Listen(int limit, bool with_callback = true, int serve_direction = VANQ_SERVE_BOTH) {
    server_ = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_VANQ);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(dolv_setCallbacks(server_, storage_), 0);
    if (with_callback) {
      ASSERT_EQ(dolv_setOpt(server_, DOLV_OPT_AUTH_CALLBACK,
                            reinterpret_cast<void *>(&TokenCallback), 8),
                0);
    }
    ASSERT_EQ(dolv_setOpt(server_, VANQ_OPT_SERVE_DIRECTION, &serve_direction, 4), 0);
    ASSERT_EQ(dolv_bind(server_, "127.0.0.1", 0), 0);
    ASSERT_EQ(dolv_listen(server_, limit), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(Listener()->sock, reinterpret_cast<sockaddr *>(&a), &len), 0);
    peer_.SetTarget(ntohs(a.sin_port));
  }

  VanqSession *Listener() const { return static_cast<VanqSession *>(server_->impl); }

  int Queued() const {
    std::lock_guard<std::mutex> lk(Listener()->list_mutex);
    return GetSessionConcurrent(Listener());
  }

  HandshakeSpec Upload(uint32_t sid, const std::string &name, uint64_t size) const {
    HandshakeSpec hs;
    hs.session_id = sid;
    hs.direction = 1;
    hs.file_size = size;
    hs.name = name;
    hs.blob = TokenFor(name);
    return hs;
  }

  HandshakeSpec Fetch(uint32_t sid, const std::string &name) const {
    HandshakeSpec hs;
    hs.session_id = sid;
    hs.direction = 0;
    hs.name = name;
    hs.blob = TokenFor(name);
    return hs;
  }

  // Sends a handshake and returns the reply code (-1: no reply), keeping the
  // reply in *reply.
  int Handshake(const Bytes &request, Bytes *reply = nullptr, const TestPeer *from = nullptr) {
    const TestPeer &p = from ? *from : peer_;
    EXPECT_TRUE(p.Send(request));
    Bytes r;
    uint32_t sid = request.size() >= VANQ_HEADER_LEN ? vanq_test::Header(request).session_id : 0;
    if (!p.RecvKind(VANQ_KIND_HANDSHAKE, &r, kWaitMs, sid)) return -1;
    if (reply) *reply = r;
    return vanq_test::ReplyCode(r);
  }

  DolvHandle Accept(int timeout_us = 2000000) {
    DolvHandle h = dolv_accept(server_, timeout_us);
    if (h) accepted_.push_back(h);
    return h;
  }

  void CloseAccepted(DolvHandle h) {
    for (size_t i = 0; i < accepted_.size(); ++i) {
      if (accepted_[i] == h) accepted_.erase(accepted_.begin() + long(i));
    }
    EXPECT_EQ(dolv_close(h), 0);
  }

  vanq_test::TempDir dir_;
  IOUtilOps *storage_ = nullptr;
  DolvHandle server_ = nullptr;
  std::vector<DolvHandle> accepted_;
  TestPeer peer_;
};

TEST_F(ListenTest, UploadAcceptedReceivedAndFinished) {
  Listen(5);
  const Bytes content = vanq_test::Pattern(2500);
  HandshakeSpec hs = Upload(0xA1, "seg-0001", content.size());
  const Bytes request = vanq_test::BuildHandshake(hs);
  Bytes reply;
  ASSERT_EQ(Handshake(request, &reply), VANQ_REPLY_OK);
  // The reply starts with the request's header, unchanged.
  EXPECT_TRUE(std::equal(request.begin(), request.begin() + VANQ_HEADER_LEN, reply.begin()));
  VanqHandshakeParse parsed;
  ASSERT_EQ(vanq_test::ReplyCode(reply, &parsed), 0);
  EXPECT_STREQ(parsed.name, "seg-0001");
  EXPECT_EQ(parsed.file_size, 2500u);
  EXPECT_EQ(parsed.block_size, 992u);
  EXPECT_EQ(parsed.blob_len, 0);  // the token is not echoed
  EXPECT_EQ(g_auth_calls.load(), 1);
  EXPECT_TRUE(dir_.Exists("seg-0001"));

  // A repeated handshake on the same channel is answered alike, without
  // asking the callback again.
  ASSERT_EQ(Handshake(request), VANQ_REPLY_OK);
  EXPECT_EQ(g_auth_calls.load(), 1);
  EXPECT_EQ(Queued(), 1);

  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  char name[64];
  ASSERT_EQ(dolv_getName(t, name, sizeof name), 0);
  EXPECT_STREQ(name, "seg-0001");

  for (uint32_t b = 0; b < 3; ++b) {
    vanq_test::DataSpec d;
    d.session_id = 0xA1;
    d.channel_seq = uint16_t(b + 1);
    d.block = b;
    const size_t off = b * 992;
    const size_t len = std::min<size_t>(992, content.size() - off);
    ASSERT_TRUE(peer_.Send(vanq_test::BuildData(d, Bytes(content.begin() + long(off),
                                                          content.begin() + long(off + len)))));
  }
  Bytes ack;
  ASSERT_TRUE(peer_.RecvMatching(&ack, 5000, IsFinalAck));
  ASSERT_TRUE(peer_.Send(vanq_test::BuildFin(0xA1)));
  EXPECT_EQ(dolv_wait(t), DOLV_EVENT_COMPLETED);
  EXPECT_EQ(dolv_getLastError(t), DOLV_ERR_STOPPED);
  EXPECT_FALSE(dir_.Exists(".seg-0001.qmf"));

  // Data after completion: one final acknowledgement, nothing written.
  peer_.Drain();
  vanq_test::DataSpec late;
  late.session_id = 0xA1;
  late.channel_seq = 9;
  ASSERT_TRUE(peer_.Send(vanq_test::BuildData(late, Bytes(992, 0xEE))));
  ASSERT_TRUE(peer_.RecvMatching(&ack, kWaitMs, IsFinalAck));
  // The storage's handle is closed with the session.
  CloseAccepted(t);
  EXPECT_EQ(dir_.Read("seg-0001"), content);
  EXPECT_EQ(Queued(), 0);
}

TEST_F(ListenTest, DownloadServedUntilTheFinalAcknowledgement) {
  Listen(5);
  const Bytes content = vanq_test::Pattern(3000, 7);
  ASSERT_TRUE(dir_.Write("down-1", content));
  const HandshakeSpec hs = Fetch(0xB2, "down-1");
  VanqHandshakeParse parsed;
  Bytes reply;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), &reply), VANQ_REPLY_OK);
  vanq_test::ReplyCode(reply, &parsed);
  EXPECT_EQ(parsed.file_size, 3000u);
  EXPECT_EQ(parsed.has_bitmap, 0);  // the sending side carries no resume bytes
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);

  // Collect every block the server sends; data flows from the handshake on.
  Bytes got(content.size(), 0);
  std::vector<bool> have(4, false);
  int missing = 4;
  Bytes d;
  while (missing > 0 && peer_.RecvKind(VANQ_KIND_DATA, &d, kWaitMs, 0xB2)) {
    VanqPacket pkt;
    ASSERT_EQ(VanqParseData(d.data(), d.size(), &pkt), 0);
    ASSERT_LT(pkt.block, 4u);
    std::copy(d.begin() + VANQ_HEADER_LEN, d.end(), got.begin() + pkt.block * 992);
    if (!have[pkt.block]) --missing;
    have[pkt.block] = true;
  }
  ASSERT_EQ(missing, 0);
  EXPECT_EQ(got, content);

  ASSERT_TRUE(peer_.Send(vanq_test::BuildAck(0xB2, 1, true, 4, 0, {})));
  ASSERT_TRUE(peer_.RecvKind(VANQ_KIND_FIN, &d, kWaitMs, 0xB2));
  EXPECT_EQ(dolv_wait(t), DOLV_EVENT_COMPLETED);
}

TEST_F(ListenTest, WrongTokenRefusedAndNothingQueued) {
  Listen(5);
  HandshakeSpec hs = Upload(0xC3, "seg-0002", 1000);
  hs.blob = TokenFor("another-name");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_AUTH);
  EXPECT_EQ(RemoteErrToLocal(VANQ_REPLY_AUTH), DOLV_ERR_REMOTE_AUTH);
  EXPECT_EQ(LocalErrToRemote(DOLV_ERR_AUTH_REJECTED), VANQ_REPLY_AUTH);
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(Accept(50000), nullptr);
  // The refused session was released: the same id is asked afresh.
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_AUTH);
  EXPECT_EQ(g_auth_calls.load(), 2);
  // No blob at all is refused too.
  hs.blob.clear();
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_AUTH);

  HandshakeSpec good = Upload(0xC4, "seg-0002", 1000);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(good)), VANQ_REPLY_OK);
  EXPECT_EQ(Queued(), 1);
}

TEST_F(ListenTest, SecondChannelAskedAgainAndCounted) {
  Listen(5);
  HandshakeSpec hs = Upload(0xD5, "seg-0003", 5000);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  auto *s = static_cast<VanqSession *>(t->impl);
  EXPECT_EQ(s->channel_count.load(), 1);

  // Channel 1 from another socket: a path of its own, asked again.
  TestPeer second;
  second.SetTarget(peer_.target_port());
  hs.channel = 1;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), nullptr, &second), VANQ_REPLY_OK);
  EXPECT_EQ(g_auth_calls.load(), 2);
  EXPECT_EQ(s->channel_count.load(), 2);
  EXPECT_EQ(ntohs(VanqChannelGetPeer(&s->channels[1]).sin_port), second.port());

  // A further channel that names another file or direction is refused, and
  // stays free.
  hs.channel = 2;
  hs.name = "other";
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OTHER);
  hs.name = "seg-0003";
  hs.direction = 0;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OTHER);
  EXPECT_EQ(s->channels[2].state.load(), VANQ_CHANNEL_FREE);
  // A channel refused by the callback is asked again next time, not waved
  // through as established.
  hs.direction = 1;
  hs.blob = TokenFor("wrong");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_AUTH);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_AUTH);
  EXPECT_EQ(s->channels[2].state.load(), VANQ_CHANNEL_FREE);
  EXPECT_EQ(s->channel_count.load(), 2);
  // Channels without an estimator are not served.
  hs.channel = 7;
  hs.blob = TokenFor("seg-0003");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OTHER);
}

// ---- who may add a channel to a running session ------------------------------

enum class Token { kNone, kWrong, kOwn };

struct JoinCase {
  const char *name;
  uint32_t host;  // the joining socket's address (host order)
  Token token;
  bool callback;  // the listener checks tokens
  int code;       // reply to the join
};

class ListenJoin : public ListenTest, public ::testing::WithParamInterface<JoinCase> {};

// Session ids travel in clear, and any process on the client's host can send
// from a port of its own: where a callback checks peers, a later channel of a
// session is taken only with a token of its own that the callback accepts,
// whatever its address. A server without a callback takes every peer. A
// refused channel is asked again, and taken once it brings its token.
TEST_P(ListenJoin, EveryLaterChannelBringsItsOwnToken) {
  const JoinCase c = GetParam();
  Listen(5, c.callback);
  // The peer counts as active throughout: no port of its host takes its
  // channel over as a peer that moved.
  Listener()->rebind_quiet_ms.store(600000);
  HandshakeSpec hs = Upload(0xA10, "joined", 5000);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  auto *s = static_cast<VanqSession *>(t->impl);

  TestPeer joiner(c.host);
  ASSERT_TRUE(joiner.ok());
  joiner.SetTarget(peer_.target_port());
  hs.channel = 1;
  hs.blob = c.token == Token::kOwn ? TokenFor("joined")
            : c.token == Token::kWrong ? TokenFor("other")
                                       : Bytes{};
  const int calls = g_auth_calls.load();
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), nullptr, &joiner), c.code);
  if (c.code == VANQ_REPLY_OK) {
    EXPECT_EQ(s->channels[1].state.load(), VANQ_CHANNEL_ESTABLISHED);
    EXPECT_EQ(s->channel_count.load(), 2);
    EXPECT_EQ(ntohl(VanqChannelGetPeer(&s->channels[1]).sin_addr.s_addr), c.host);
    return;
  }
  EXPECT_EQ(s->channels[1].state.load(), VANQ_CHANNEL_FREE);
  EXPECT_EQ(s->channel_count.load(), 1);
  // A tokenless join is refused before the callback is asked.
  if (c.token == Token::kNone) {
    EXPECT_EQ(g_auth_calls.load(), calls);
  }
  // Data and a FIN from the refused joiner are dropped, on any channel.
  for (uint8_t ch : {0, 1}) {
    vanq_test::DataSpec d;
    d.session_id = 0xA10;
    d.channel = d.iface = ch;
    ASSERT_TRUE(joiner.Send(vanq_test::BuildData(d, Bytes(992, 0xEE))));
  }
  ASSERT_TRUE(joiner.Send(vanq_test::BuildFin(0xA10)));
  EXPECT_TRUE(testing_util::Eventually([&] { return s->dropped_packets.load() == 3; },
                                       std::chrono::seconds(60)));
  EXPECT_EQ(s->new_payload.load(), 0u);
  EXPECT_NE(s->state.load(), VANQ_STATE_CLOSING);
  // The same channel with its own token is taken.
  hs.blob = TokenFor("joined");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), nullptr, &joiner), VANQ_REPLY_OK);
  EXPECT_EQ(s->channels[1].state.load(), VANQ_CHANNEL_ESTABLISHED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenJoin,
    ::testing::Values(
        JoinCase{"NewAddressNoToken", INADDR_LOOPBACK + 1, Token::kNone, true, VANQ_REPLY_AUTH},
        JoinCase{"NewAddressWrongToken", INADDR_LOOPBACK + 1, Token::kWrong, true, VANQ_REPLY_AUTH},
        JoinCase{"NewAddressOwnToken", INADDR_LOOPBACK + 1, Token::kOwn, true, VANQ_REPLY_OK},
        JoinCase{"PeerAddressNoToken", INADDR_LOOPBACK, Token::kNone, true, VANQ_REPLY_AUTH},
        JoinCase{"PeerAddressWrongToken", INADDR_LOOPBACK, Token::kWrong, true, VANQ_REPLY_AUTH},
        JoinCase{"PeerAddressOwnToken", INADDR_LOOPBACK, Token::kOwn, true, VANQ_REPLY_OK},
        JoinCase{"NewAddressNoCallback", INADDR_LOOPBACK + 1, Token::kNone, false, VANQ_REPLY_OK}),
    [](const ::testing::TestParamInfo<JoinCase> &i) { return std::string(i.param.name); });

// Once its client's handshake is over a session takes no channel, whatever
// its address and token; a repeated handshake of a channel it has is still
// answered.
TEST_F(ListenTest, NoChannelJoinsAfterTheHandshakeWindow) {
  Listen(5);
  Listener()->join_window_ms.store(300);
  HandshakeSpec hs = Upload(0xA11, "late", 5000);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  auto *s = static_cast<VanqSession *>(t->impl);
  ASSERT_TRUE(testing_util::Eventually([&] { return SessionNow(s) > 300; },
                                       std::chrono::seconds(60)));
  TestPeer same_host;
  TestPeer other_host(INADDR_LOOPBACK + 1);
  ASSERT_TRUE(other_host.ok());
  same_host.SetTarget(peer_.target_port());
  other_host.SetTarget(peer_.target_port());
  hs.channel = 1;
  for (const TestPeer *p : {&same_host, &other_host}) {
    ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), nullptr, p), VANQ_REPLY_AUTH);
  }
  EXPECT_EQ(s->channels[1].state.load(), VANQ_CHANNEL_FREE);
  EXPECT_EQ(s->channel_count.load(), 1);
  hs.channel = 0;
  EXPECT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
}

TEST_F(ListenTest, BusyListenerReturnsTheRequestWithCodeFour) {
  Listen(2);
  for (uint32_t sid : {0x11u, 0x12u}) {
    ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(sid, "busy-" + std::to_string(sid), 900))),
              VANQ_REPLY_OK);
  }
  const Bytes third = vanq_test::BuildHandshake(Upload(0x13, "busy-third", 900));
  Bytes reply;
  ASSERT_EQ(Handshake(third, &reply), VANQ_REPLY_BUSY);
  Bytes expected = third;
  expected[34] = VANQ_REPLY_BUSY;
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(RemoteErrToLocal(VANQ_REPLY_BUSY), DOLV_ERR_REMOTE_BUSY);
  EXPECT_FALSE(dir_.Exists("busy-third"));

  // Accepting alone frees nothing; closing the accepted session does.
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Handshake(third), VANQ_REPLY_BUSY);
  CloseAccepted(t);
  ASSERT_EQ(Handshake(third), VANQ_REPLY_OK);
  EXPECT_EQ(Queued(), 2);
}

TEST_F(ListenTest, ResumeFileOfTheSameGeometryIsOffered) {
  Listen(5);
  // A resume file for 32 blocks of 992 bytes; the bytes kept run from the
  // first incomplete byte (blocks 8..15) up to the high-water mark.
  const int64_t size = 32 * 992;
  {
    BitmapList *bm = CreateBitmapList(size, 0, 992);
    ASSERT_NE(bm, nullptr);
    for (int b : {0, 1, 2, 3, 4, 5, 6, 7, 9, 12, 20}) BitmapListSetBit(bm, b);
    ASSERT_EQ(SaveQMFFile(bm, storage_, "res-1"), 0);
    DestroyBitmapList(bm);
  }
  ASSERT_TRUE(dir_.Write("res-1", Bytes(size, 7)));  // holds what the resume file vouches for
  Bytes reply;
  VanqHandshakeParse parsed;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x21, "res-1", size)), &reply),
            VANQ_REPLY_OK);
  vanq_test::ReplyCode(reply, &parsed);
  ASSERT_EQ(parsed.has_bitmap, 1);
  EXPECT_EQ(parsed.bitmap_offset, 8u * 992u);  // the first incomplete byte's first block
  ASSERT_GE(parsed.bitmap_len, 1);
  EXPECT_EQ(parsed.bitmap[0], 0x48);  // blocks 9 and 12
  CloseAccepted(Accept());  // frees the name for the next receive

  // Another block size: the resume file does not fit and is not offered.
  HandshakeSpec other = Upload(0x22, "res-1", size);
  other.block_size = 1000;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(other), &reply), VANQ_REPLY_OK);
  vanq_test::ReplyCode(reply, &parsed);
  EXPECT_EQ(parsed.bitmap_offset, 0u);
  EXPECT_EQ(parsed.bitmap_len, 0);
}

// A resume file is offered only where the data file holds every block it
// claims: planted beside a missing or cut file, it is dropped.
TEST_F(ListenTest, ResumeStateWithoutItsDataIsNotOffered) {
  Listen(5);
  const int64_t size = 32 * 992;
  uint32_t sid = 0x71;
  for (long kept : {-1L, 0L, 13L * 992 - 1}) {
    SCOPED_TRACE(kept);
    const std::string name = "planted-" + std::to_string(sid);
    BitmapList *bm = CreateBitmapList(size, 0, 992);
    ASSERT_NE(bm, nullptr);
    for (int b : {0, 1, 2, 3, 4, 5, 6, 7, 9, 12}) BitmapListSetBit(bm, b);  // vouches for 13 blocks
    ASSERT_EQ(SaveQMFFile(bm, storage_, name.c_str()), 0);
    DestroyBitmapList(bm);
    if (kept >= 0) {
      ASSERT_TRUE(dir_.Write(name, Bytes(size_t(kept), 7)));
    }
    Bytes reply;
    VanqHandshakeParse parsed;
    ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(sid++, name, size)), &reply),
              VANQ_REPLY_OK);
    vanq_test::ReplyCode(reply, &parsed);
    EXPECT_EQ(parsed.bitmap_offset, 0u);
    EXPECT_EQ(parsed.bitmap_len, 0);
    CloseAccepted(Accept());
  }
}

// A reservation the storage refuses refuses the handshake; a refused receive
// leaves no file and does not hold its name.
TEST_F(ListenTest, RefusedReservationLeavesNothingBehind) {
  Listen(5);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x81, "huge", uint64_t(1) << 60))),
            VANQ_REPLY_STORAGE);
  EXPECT_FALSE(dir_.Exists("huge"));
  EXPECT_EQ(Queued(), 0);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x82, "huge", 100))), VANQ_REPLY_OK);
}

// While a name is received, no second transfer of it starts: neither a second
// writer (the file would be a mix) nor a reader (it would get a part). Once
// the receive failed, its resume file marks the file as incomplete: a fetch
// is refused, and a new put resumes.
TEST_F(ListenTest, ReceiveOfANameIsExclusive) {
  Listen(5);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x91, "dup", 5000))), VANQ_REPLY_OK);
  EXPECT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x92, "dup", 5000))), VANQ_REPLY_BUSY);
  EXPECT_EQ(Handshake(vanq_test::BuildHandshake(Fetch(0x93, "dup"))), VANQ_REPLY_BUSY);
  EXPECT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x94, "other", 5000))), VANQ_REPLY_OK);
  EXPECT_EQ(Queued(), 2);
  DolvHandle first = Accept();
  ASSERT_NE(first, nullptr);
  CloseAccepted(first);  // stops the receive before any data
  EXPECT_TRUE(dir_.Exists(".dup.qmf"));
  EXPECT_EQ(Handshake(vanq_test::BuildHandshake(Fetch(0x95, "dup"))), VANQ_REPLY_NOT_FOUND);
  EXPECT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x96, "dup", 5000))), VANQ_REPLY_OK);
}

TEST_F(ListenTest, StorageFailuresMapToTheirReplyCodes) {
  // A storage whose folder is gone: nothing to send, nothing can be created.
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s/absent", dir_.path().c_str());
  ASSERT_EQ(std_storage_set(storage_, &info), 0);
  Listen(5);
  const HandshakeSpec fetch = Fetch(0x31, "missing");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(fetch)), VANQ_REPLY_NOT_FOUND);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x32, "seg-x", 100))),
            VANQ_REPLY_STORAGE);
  EXPECT_EQ(Queued(), 0);
}

TEST_F(ListenTest, ListenerServesOnlyItsOwnDirection) {
  Listen(5, true, /*serve_direction=*/1);
  ASSERT_TRUE(dir_.Write("down-2", Bytes(10, 1)));
  const HandshakeSpec fetch = Fetch(0x41, "down-2");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(fetch)), VANQ_REPLY_AUTH);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x42, "up-2", 10))), VANQ_REPLY_OK);
}

struct Hostile {
  const char *label;
  Bytes datagram;
  int reply;  // -1: no reply at all
};

Bytes WithPayload(uint32_t sid, const Bytes &payload) {
  Bytes d(VANQ_HEADER_LEN);
  VanqBuildHandshakeHeader(d.data(), d.size(), 0, 1, sid);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes Named(uint32_t sid, const std::string &name) {
  HandshakeSpec hs;
  hs.session_id = sid;
  hs.direction = 1;
  hs.file_size = 100;
  hs.name = name;
  hs.blob = TokenFor(name);
  return vanq_test::BuildHandshake(hs);
}

// d with bytes [from, to) set to v.
Bytes Patched(Bytes d, size_t from, size_t to, uint8_t v) {
  std::fill(d.begin() + long(from), d.begin() + long(to), v);
  return d;
}

Bytes Cut(Bytes d, size_t n) {
  d.resize(n);
  return d;
}

TEST_F(ListenTest, HostileHandshakesAreAnsweredOrDroppedAndTheServerStaysUp) {
  Listen(5);
  const Bytes good = Named(0x50, "fine");
  constexpr size_t P = VANQ_HEADER_LEN;  // payload start
  const std::vector<Hostile> cases = {
      {"header only", WithPayload(0x51, {}), VANQ_REPLY_OTHER},
      {"one payload byte", WithPayload(0x52, {'Z'}), VANQ_REPLY_OTHER},
      {"payload cut in the fixed part", Cut(Named(0x53, "cut"), P + 10), VANQ_REPLY_OTHER},
      {"direction 2", Patched(Named(0x54, "dir"), P + 1, P + 2, 2), VANQ_REPLY_OTHER},
      {"block size 0", Patched(Named(0x55, "bs"), P + 12, P + 16, 0), VANQ_REPLY_OTHER},
      // The 16-byte name option's value reaches past the end.
      {"name option past the end", Cut(Named(0x57, "long-enough-name"), P + 16 + 4 + 8),
       VANQ_REPLY_OTHER},
      {"request carrying a reply code", Patched(Named(0x58, "coded"), P + 2, P + 3, 4),
       VANQ_REPLY_OTHER},
      {"slash in the name", Named(0x59, "../escape"), VANQ_REPLY_OTHER},
      {"inner slash", Named(0x5A, "a/b"), VANQ_REPLY_OTHER},
      {"dot dot", Named(0x5B, ".."), VANQ_REPLY_OTHER},
      {"dot", Named(0x5C, "."), VANQ_REPLY_OTHER},
      {"empty name", Named(0x5D, ""), VANQ_REPLY_OTHER},
      {"name of 300 bytes", Named(0x5E, std::string(300, 'n')), VANQ_REPLY_OTHER},
      // Its resume file ".NAME.qmf" would not fit a 255-byte file name.
      {"name of 251 bytes", Named(0x5F, std::string(251, 'n')), VANQ_REPLY_OTHER},
      // Data stored under such a name would be taken for a resume state.
      {"resume file name", Named(0x60, ".victim.qmf"), VANQ_REPLY_OTHER},
      {"resume file name in capitals", Named(0x61, ".victim.QMF"), VANQ_REPLY_OTHER},
      // Control bytes would be stored in file names.
      {"control byte in the name", Named(0x65, "ctl\x01name"), VANQ_REPLY_OTHER},
      {"DEL in the name", Named(0x66, "del\x7fname"), VANQ_REPLY_OTHER},
      {"C1 control (NEL) in the name", Named(0x67, "nel\xc2\x85name"), VANQ_REPLY_OTHER},
      {"session id 0", Named(0, "zero"), VANQ_REPLY_OTHER},
      {"first byte 0x7F", Patched(good, 0, 1, 0x7F), -1},
      {"first byte 0xC0", Patched(good, 0, 1, 0xC0), -1},
      {"five bytes", Bytes{0xB0, 0x01, 0, 0, 0}, -1},
      {"empty datagram", Bytes{}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    peer_.Drain();
    ASSERT_TRUE(peer_.Send(c.datagram));
    Bytes r;
    if (c.reply < 0) {
      // Nothing answers; a FIN for an unknown session right behind it shows
      // the listener went on (and also stays silent).
      ASSERT_TRUE(peer_.Send(vanq_test::BuildFin(0x77)));
      EXPECT_FALSE(peer_.Recv(&r, 100));
    } else {
      ASSERT_TRUE(peer_.RecvKind(VANQ_KIND_HANDSHAKE, &r, kWaitMs));
      EXPECT_EQ(vanq_test::ReplyCode(r), c.reply);
    }
    EXPECT_EQ(Queued(), 0);
  }
  for (const char *name : {"escape", ".victim.qmf", ".victim.QMF", "zero", "ctl\x01name", "del\x7fname",
                           "nel\xc2\x85name"})
    EXPECT_FALSE(dir_.Exists(name)) << name;
  EXPECT_EQ(g_auth_calls.load(), 0);  // nothing reached the callback
  ASSERT_EQ(Handshake(good), VANQ_REPLY_OK);
  // The longest name passes the name check and its files (data and resume
  // file) fit the storage.
  EXPECT_EQ(Handshake(Named(0x62, std::string(250, 'm'))), VANQ_REPLY_OK);
  EXPECT_EQ(Queued(), 2);
}

TEST_F(ListenTest, StrayDataAcknowledgementsAndFinAreDroppedOrReset) {
  Listen(5);
  vanq_test::DataSpec d;
  d.session_id = 0x61;
  const Bytes payload(100, 0xAB);
  Bytes r;
  // Before any handshake, and to a session waiting in the backlog: dropped.
  ASSERT_TRUE(peer_.Send(vanq_test::BuildData(d, payload)));
  ASSERT_TRUE(peer_.Send(vanq_test::BuildAck(0x61, 1, true, 0, 0, {})));
  ASSERT_TRUE(peer_.Send(vanq_test::BuildFin(0x61)));
  ASSERT_TRUE(peer_.Send(Bytes{0x80, 0x00, 0x1e}));  // truncated data header
  const Bytes hs = vanq_test::BuildHandshake(Upload(0x61, "stray", 5000));
  ASSERT_EQ(Handshake(hs), VANQ_REPLY_OK);
  ASSERT_TRUE(peer_.Send(vanq_test::BuildFin(0x61)));
  // The listener reads in order: once the repeat is answered, the FIN was seen.
  ASSERT_EQ(Handshake(hs), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  auto *s = static_cast<VanqSession *>(t->impl);
  EXPECT_NE(s->state.load(), VANQ_STATE_CLOSING);  // the FIN to the backlog changed nothing

  // Data on a channel that never finished its handshake: reset.
  peer_.Drain();
  d.channel = d.iface = 3;
  ASSERT_TRUE(peer_.Send(vanq_test::BuildData(d, payload)));
  ASSERT_TRUE(peer_.RecvMatching(&r, kWaitMs, IsReset));
  EXPECT_EQ(r.size(), size_t{VANQ_RESET_LEN});
  EXPECT_EQ(vanq_test::Header(r).session_id, 0x61u);

  // An acknowledgement sent to a receiving session is ignored.
  ASSERT_TRUE(peer_.Send(vanq_test::BuildAck(0x61, 5, true, 0, 0, {})));
  // FIN for the accepted session: stopped by the peer.
  ASSERT_TRUE(peer_.Send(vanq_test::BuildFin(0x61)));
  EXPECT_EQ(dolv_wait(t), DOLV_EVENT_FAILED);
  EXPECT_EQ(dolv_getLastError(t), DOLV_ERR_STOPPED);
  EXPECT_EQ(s->complete.load(), 0);
  // A stopped, incomplete receive answers late data with a reset, never
  // with a final acknowledgement.
  peer_.Drain();
  d.channel = d.iface = 0;
  ASSERT_TRUE(peer_.Send(vanq_test::BuildData(d, payload)));
  ASSERT_TRUE(peer_.Recv(&r, kWaitMs));
  EXPECT_TRUE(IsReset(r));
  CloseAccepted(t);
  EXPECT_TRUE(dir_.Exists(".stray.qmf"));  // the partial receive keeps its resume file
}

TEST_F(ListenTest, CloseReleasesSessionsNobodyAccepted) {
  Listen(5, /*with_callback=*/false);
  for (uint32_t sid : {0x71u, 0x72u, 0x73u})
    ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(sid, "w" + std::to_string(sid), 5000))),
              VANQ_REPLY_OK);
  EXPECT_EQ(Queued(), 3);
  // TearDown closes the listener with three sessions and their threads in
  // the backlog; the sanitizers check nothing leaks or races.
}

TEST_F(ListenTest, CloseRacesWithWaitAndMonitorCalls) {
  Listen(5, false);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0x81, "race", 50000))), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  auto *s = static_cast<VanqSession *>(t->impl);
  std::atomic<int> event{0};
  std::thread waiter([&] { event = dolv_wait(t); });
  // A monitor polls from its own thread while the task thread waits.
  std::thread monitor([&] {
    for (int i = 0; i < 50; ++i) {
      DolvStat st;
      dolv_getOpt(t, DOLV_OPT_STAT, &st, sizeof st);
    }
  });
  monitor.join();
  for (;;) {
    std::lock_guard<std::mutex> lk(s->wait_mutex);
    if (s->callers == 1) break;
  }
  // Closed while the waiter is still inside dolv_wait.
  CloseAccepted(t);
  waiter.join();
  EXPECT_EQ(event.load(), DOLV_EVENT_FAILED);
}

// Threads of this process now.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct CloseRace {
  const char *name;
  int waiting;    // handshaked sessions in the backlog when the close begins
  int delay_ms;   // fresh handshakes arrive this long before the close
};

class ListenCloseRace : public ListenTest, public ::testing::WithParamInterface<CloseRace> {
 protected:
  // The listener's storage: outlives TearDown, which may still close it.
  std::unique_ptr<vanq_test::TestStorage> counting_;
};

// Handshakes with new session ids keep arriving while the listener closes:
// none of them may become a session that nobody closes (its threads, its
// file and its later resume-file write through a storage table the caller
// has released).
TEST_P(ListenCloseRace, NoSessionOutlivesTheListener) {
  const CloseRace c = GetParam();
  // A sanitizer runtime may add a thread of its own at the first thread start.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();
  counting_ = std::make_unique<vanq_test::TestStorage>(dir_.path());
  vanq_test::TestStorage &counting = *counting_;
  ASSERT_TRUE(counting.ok());
  IOUtilOps *own = storage_;
  storage_ = const_cast<IOUtilOps *>(&counting.ops());
  Listen(20, /*with_callback=*/false);
  storage_ = own;
  for (int i = 0; i < c.waiting; ++i) {
    const HandshakeSpec hs = Upload(0x900 + uint32_t(i), "q" + std::to_string(i), 5000);
    ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
  }
  std::atomic<bool> stop{false};
  std::thread helper([&] {
    TestPeer p;
    p.SetTarget(peer_.target_port());
    for (uint32_t sid = 0x1000; !stop; ++sid) {
      p.Send(vanq_test::BuildHandshake(Upload(sid, "f" + std::to_string(sid), 5000)));
      p.Drain();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
  EXPECT_EQ(dolv_close(server_), 0);
  server_ = nullptr;
  stop = true;
  helper.join();
  const int calls = counting.Calls();
  EXPECT_EQ(ThreadCount(), threads_before);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counting.Calls(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenCloseRace,
    ::testing::Values(CloseRace{"empty_now", 0, 0}, CloseRace{"empty_2ms", 0, 2},
                      CloseRace{"empty_50ms", 0, 50}, CloseRace{"two_waiting_now", 2, 0},
                      CloseRace{"two_waiting_2ms", 2, 2}, CloseRace{"two_waiting_50ms", 2, 50}),
    [](const ::testing::TestParamInfo<CloseRace> &i) { return std::string(i.param.name); });

// ---- work on a found session runs outside the listener's list mutex ----------

// Whether the listener's list mutex is free, asked from another thread (the
// asking thread may itself be the listener thread).
bool ListLockFree(VanqSession *l) {
  return std::async(std::launch::async, [l] {
           if (!l->list_mutex.try_lock()) return false;
           l->list_mutex.unlock();
           return true;
         }).get();
}

std::atomic<VanqSession *> g_probe_listener{nullptr};
std::atomic<int> g_probe_calls{0};
std::atomic<int> g_probe_locked{0};

int ProbingCallback(DolvHandle, const char *, int) {
  g_probe_calls++;
  if (!ListLockFree(g_probe_listener.load())) g_probe_locked++;
  return 0;
}

// The authentication callback of every channel, the first (a new session) and
// later ones (a session found in the lists), runs with the list mutex free, so
// a callback may call back into the engine.
TEST_F(ListenTest, AuthenticationCallbackRunsOutsideTheListMutex) {
  Listen(5, /*with_callback=*/false);
  g_probe_listener = Listener();
  g_probe_calls = 0;
  g_probe_locked = 0;
  ASSERT_EQ(dolv_setOpt(server_, DOLV_OPT_AUTH_CALLBACK,
                        reinterpret_cast<void *>(&ProbingCallback), 8),
            0);
  HandshakeSpec hs = Upload(0xE1, "probe", 5000);
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
  TestPeer second;
  second.SetTarget(peer_.target_port());
  hs.channel = 1;  // found in the backlog
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), nullptr, &second), VANQ_REPLY_OK);
  ASSERT_NE(Accept(), nullptr);
  TestPeer third;
  third.SetTarget(peer_.target_port());
  hs.channel = 2;  // found in the active list
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs), nullptr, &third), VANQ_REPLY_OK);
  EXPECT_EQ(g_probe_calls.load(), 3);
  EXPECT_EQ(g_probe_locked.load(), 0);
}

// A session whose storage write hangs holds up no other session's accept or
// close: the intake waits for the storage with the list mutex free.
TEST_F(ListenTest, IntakeWaitingForStorageLeavesTheListMutexFree) {
  vanq_test::TestStorage gated(dir_.path());
  ASSERT_TRUE(gated.ok());
  IOUtilOps *own = storage_;
  storage_ = const_cast<IOUtilOps *>(&gated.ops());
  Listen(5, /*with_callback=*/false);
  storage_ = own;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Upload(0xE2, "slow", 5000))), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  auto *s = static_cast<VanqSession *>(t->impl);
  // A direct IO buffer: the intake writes to the storage itself. Swapped before
  // any data, then published to the listener and the tick through their locks.
  ASSERT_EQ(DestroyIOBuffer(s->io_buffer), 0);
  s->io_buffer = CreateIOBuffer(s->name, IOBUFFER_MODE_WRITE, 0, &s->io_ops, 5000);
  ASSERT_NE(s->io_buffer, nullptr);
  { std::lock_guard<std::mutex> a(Listener()->list_mutex), b(s->stat_mutex); }

  gated.CloseGate();
  vanq_test::DataSpec d;
  d.session_id = 0xE2;
  ASSERT_TRUE(peer_.Send(vanq_test::BuildData(d, Bytes(992, 0x5A))));
  testing_util::Eventually([&] { return gated.Waiting() != 0; }, std::chrono::seconds(60));
  ASSERT_EQ(gated.Waiting(), 1);
  EXPECT_TRUE(ListLockFree(Listener()));
  gated.OpenGate();
  CloseAccepted(t);
  dolv_close(server_);
  server_ = nullptr;
  Bytes file = dir_.Read("slow");
  file.resize(992);
  EXPECT_EQ(file, Bytes(992, 0x5A));
}

struct ArrivalRace {
  const char *name;
  int direction;  // of the peer's handshake: 1 it sends data, 0 it fetches and acknowledges
};

class ListenArrivalRace : public ListenTest, public ::testing::WithParamInterface<ArrivalRace> {};

// Datagrams for a session keep arriving while its owner closes it: the
// listener never works on a freed session (the sanitizers watch).
TEST_P(ListenArrivalRace, CloseWhilePacketsArrive) {
  const ArrivalRace c = GetParam();
  Listen(5, /*with_callback=*/false);
  ASSERT_TRUE(dir_.Write("race-down", vanq_test::Pattern(200 * 992)));
  const HandshakeSpec hs =
      c.direction == 1 ? Upload(0xE3, "race-up", 200 * 992) : Fetch(0xE3, "race-down");
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(hs)), VANQ_REPLY_OK);
  DolvHandle t = Accept();
  ASSERT_NE(t, nullptr);
  std::atomic<bool> stop{false};
  std::thread helper([&] {
    TestPeer p;
    p.SetTarget(peer_.target_port());
    for (uint16_t i = 0; !stop; ++i) {
      vanq_test::DataSpec d;
      d.session_id = 0xE3;
      d.channel_seq = d.packet_seq = i;
      d.block = i % 200;
      // From the handshake's own socket: the session's peer address.
      if (c.direction == 1) {
        peer_.Send(vanq_test::BuildData(d, Bytes(992, uint8_t(i))));
      } else {
        peer_.Send(vanq_test::BuildAck(0xE3, i, false, 0, 0, Bytes(8, 0)));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  CloseAccepted(t);
  stop = true;
  helper.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListenArrivalRace,
                         ::testing::Values(ArrivalRace{"data_to_a_receiver", 1},
                                           ArrivalRace{"acks_to_a_sender", 0}),
                         [](const ::testing::TestParamInfo<ArrivalRace> &i) {
                           return std::string(i.param.name);
                         });

// ---- only a channel's peer address counts -----------------------------------

struct StrangerCase {
  const char *name;
  int direction;                        // of the session's peer (1: it sends data)
  Bytes (*datagram)(uint32_t sid);      // what arrives, first from a stranger
  bool (*took_effect)(VanqSession *s);  // what the same datagram from the peer does
};

Bytes DataBlock0(uint32_t sid) {
  vanq_test::DataSpec d;
  d.session_id = sid;
  return vanq_test::BuildData(d, Bytes(992, 0x33));
}
Bytes Fin(uint32_t sid) { return vanq_test::BuildFin(sid); }
Bytes Reset(uint32_t sid) { return vanq_test::BuildReset(sid, 1); }
Bytes FinalAck(uint32_t sid) { return vanq_test::BuildAck(sid, 1, true, 4, 0, {}); }

bool Stored(VanqSession *s) { return s->new_payload.load() == 992; }
bool Stopped(VanqSession *s) { return s->state.load() == VANQ_STATE_CLOSING; }
bool Completed(VanqSession *s) { return s->complete.load() != 0; }

class ListenStranger : public ListenTest, public ::testing::WithParamInterface<StrangerCase> {
 protected:
  // Listens and accepts the case's transfer as session sid: a 4-block upload,
  // or a fetch of a stored file of down_blocks blocks. Null on failure.
  VanqSession *AcceptCase(uint32_t sid, int down_blocks) {
    const StrangerCase c = GetParam();
    Listen(5, /*with_callback=*/false);
    if (!dir_.Write("far-down", vanq_test::Pattern(size_t(down_blocks) * 992))) return nullptr;
    const HandshakeSpec hs =
        c.direction == 1 ? Upload(sid, "far-up", 4 * 992) : Fetch(sid, "far-down");
    if (Handshake(vanq_test::BuildHandshake(hs)) != VANQ_REPLY_OK) return nullptr;
    DolvHandle t = Accept();
    return t != nullptr ? static_cast<VanqSession *>(t->impl) : nullptr;
  }
  static bool Eventually(const std::function<bool()> &pred) {
    return testing_util::Eventually(pred, std::chrono::seconds(60));
  }
};

// Data, FIN and acknowledgements (resets and final ones among them) for a
// session count only from its channels' peer hosts: from any other address
// they change nothing and are counted as dropped.
TEST_P(ListenStranger, OnlyThePeerAddressCounts) {
  const StrangerCase c = GetParam();
  const uint32_t sid = 0xF1;
  VanqSession *s = AcceptCase(sid, 4);
  ASSERT_NE(s, nullptr);

  TestPeer stranger(INADDR_LOOPBACK + 1);  // 127.0.0.2: another host
  ASSERT_TRUE(stranger.ok());
  stranger.SetTarget(peer_.target_port());
  ASSERT_TRUE(stranger.Send(c.datagram(sid)));
  ASSERT_TRUE(Eventually([&] { return s->dropped_packets.load() == 1; }));
  EXPECT_FALSE(c.took_effect(s));
  // The stranger hears nothing back (no reset, no acknowledgement to reflect).
  Bytes r;
  EXPECT_FALSE(stranger.Recv(&r, 100));

  ASSERT_TRUE(peer_.Send(c.datagram(sid)));
  EXPECT_TRUE(Eventually([&] { return c.took_effect(s); }));
  EXPECT_EQ(s->dropped_packets.load(), 1u);
}

// The peer's own host from another port (a NAT gave it a new one) counts
// once the peer's port went quiet, and what the session sends goes there
// from then on. Until then the datagrams from the new port are dropped.
TEST_P(ListenStranger, ThePeerMayMoveToAnotherPort) {
  const StrangerCase c = GetParam();
  const uint32_t sid = 0xF2;
  VanqSession *s = AcceptCase(sid, 400);
  ASSERT_NE(s, nullptr);

  TestPeer moved;
  ASSERT_TRUE(moved.ok());
  moved.SetTarget(peer_.target_port());
  // The peer fell silent after its handshake: sent again until it counts.
  EXPECT_TRUE(Eventually([&] { return moved.Send(c.datagram(sid)) && c.took_effect(s); }));
  Bytes r;
  if (c.datagram == &DataBlock0) {
    // Acknowledged at the new port.
    EXPECT_TRUE(moved.RecvKind(VANQ_KIND_ACK, &r, kWaitMs, sid));
  } else if (c.datagram == &FinalAck) {
    // The FIN that answers completion goes to the new port.
    EXPECT_TRUE(moved.RecvKind(VANQ_KIND_FIN, &r, kWaitMs, sid));
  }
  if (c.datagram == &DataBlock0 || c.datagram == &FinalAck) {
    EXPECT_EQ(ntohs(VanqChannelGetPeer(&s->channels[0]).sin_port), moved.port());
  }
}

// A fetch whose peer acknowledges from a new port gets its data there.
TEST_F(ListenTest, DataFollowsAFetchingPeerToItsNewPort) {
  Listen(5, /*with_callback=*/false);
  ASSERT_TRUE(dir_.Write("far-down", vanq_test::Pattern(400 * 992)));
  const uint32_t sid = 0xF3;
  ASSERT_EQ(Handshake(vanq_test::BuildHandshake(Fetch(sid, "far-down"))), VANQ_REPLY_OK);
  ASSERT_NE(Accept(), nullptr);
  Bytes r;
  ASSERT_TRUE(peer_.RecvKind(VANQ_KIND_DATA, &r, kWaitMs, sid));
  TestPeer moved;
  ASSERT_TRUE(moved.ok());
  moved.SetTarget(peer_.target_port());
  // Taken once the peer's own port went quiet (it never acknowledged).
  EXPECT_TRUE(testing_util::Eventually(
      [&] {
        return moved.Send(vanq_test::BuildAck(sid, 1, false, 0, 0, {})) &&
               moved.RecvKind(VANQ_KIND_DATA, &r, 50, sid);
      },
      std::chrono::seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ListenStranger,
    ::testing::Values(StrangerCase{"data", 1, &DataBlock0, &Stored},
                      StrangerCase{"fin", 1, &Fin, &Stopped},
                      StrangerCase{"reset", 0, &Reset, &Stopped},
                      StrangerCase{"final_ack", 0, &FinalAck, &Completed}),
    [](const ::testing::TestParamInfo<StrangerCase> &i) { return std::string(i.param.name); });

}  // namespace
