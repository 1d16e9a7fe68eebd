// Client role of the vanq backend against a raw test peer that plays the
// server: handshake attempts and time-out, reply codes, interfaces that fail,
// resume state offered by a fetch, and the fetch's receive loop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dolv.h"
#include "engine/vanq/connect.h"
#include "engine/vanq/flight.h"
#include "engine/vanq/v2_impl.h"
#include "engine/engine_log.h"
#include "../log_capture.h"
#include "vanq_test_peer.h"

// The vanq backend registers itself through a hook only dolv_global_init
// calls; this reference makes the linker keep the backend's object.
extern "C" const DolvBackendOps *(*const volatile vanq_client_backend_hook)(void) = &v2_backend_ops;

namespace {

using vanq_test::Bytes;
using vanq_test::Pattern;
using vanq_test::TempDir;
using vanq_test::TestPeer;

constexpr int kBlock = VANQ_DEFAULT_BLOCK_SIZE;

// The reply a server gives to request: the request's header, then a payload
// with the code and the file's description.
Bytes Reply(const Bytes &request, int code, int direction, uint64_t size, const std::string &name,
            const Bytes &resume = {}, uint64_t resume_offset = 0, bool has_resume = false) {
  Bytes out(request.begin(), request.begin() + VANQ_HEADER_LEN);
  VanqHandshakeInfo info{};
  info.direction = direction;
  info.file_size = size;
  info.block_size = kBlock;
  info.name = name.c_str();
  info.has_bitmap = has_resume;
  info.bitmap_offset = resume_offset;
  info.bitmap = resume.empty() ? nullptr : resume.data();
  info.bitmap_len = resume.size();
  uint8_t payload[VANQ_HS_REPLY_CAP];
  int n = GenerateHandshake(&info, payload, sizeof payload, code);
  if (n > 0) out.insert(out.end(), payload, payload + n);
  return out;
}

VanqHandshakeParse ParseRequest(const Bytes &request) {
  VanqHandshakeParse p{};
  ParseHandshake(request.data() + VANQ_HEADER_LEN, request.size() - VANQ_HEADER_LEN, &p);
  return p;
}

// A client handle over a standard storage rooted at a temp folder; Put and
// Get run on a thread of their own so the test can play the server.
class ClientRun {
 public:
  explicit ClientRun(const std::string &dir) {
    dolv_global_init();
    StdStorageInfo info{};
    snprintf(info.path, sizeof info.path, "%s", dir.c_str());
    storage_ = std_storage_new(&info);
    h_ = dolv_open(DOLV_ROLE_CLIENT, DOLV_BACKEND_VANQ);
    if (h_ != nullptr && storage_ != nullptr) dolv_setCallbacks(h_, storage_);
  }
  ~ClientRun() {
    if (thread_.joinable()) thread_.join();
    if (h_ != nullptr) dolv_close(h_);
    if (storage_ != nullptr) std_storage_free(storage_);
  }
  bool ok() const { return h_ != nullptr && storage_ != nullptr; }
  void Put(uint16_t port, const std::string &name) {
    thread_ = std::thread([this, port, name] { rc_ = dolv_putFile(h_, "127.0.0.1", port, name.c_str(), 0, 0); });
  }
  void Get(uint16_t port, const std::string &name) {
    thread_ = std::thread([this, port, name] { rc_ = dolv_getFile(h_, "127.0.0.1", port, name.c_str()); });
  }
  int Join() {
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  DolvHandle handle() const { return h_; }

 private:
  IOUtilOps *storage_ = nullptr;
  DolvHandle h_ = nullptr;
  std::thread thread_;
  std::atomic<int> rc_{1};
};

// One client against the test peer: the client's folder, the peer, the
// client's run and the last request the peer took.
struct Scene {
  TempDir dir;
  TestPeer peer;
  std::unique_ptr<ClientRun> client;
  Bytes req;
  sockaddr_in from{};

  // handshake_wait_ms: each handshake attempt's wait for a reply (0: the default).
  void Put(const std::string &name, int handshake_wait_ms = 0) {
    client = std::make_unique<ClientRun>(dir.path());
    if (handshake_wait_ms > 0)
      dolv_setOpt(client->handle(), DOLV_OPT_HANDSHAKE_WAIT, &handshake_wait_ms, sizeof handshake_wait_ms);
    client->Put(peer.port(), name);
  }
  void Get(const std::string &name) {
    client = std::make_unique<ClientRun>(dir.path());
    client->Get(peer.port(), name);
  }
  int Join() { return client->Join(); }
  // The next handshake datagram of the client (request or confirmation).
  bool Request(int timeout_ms = 2000) { return peer.RecvKind(VANQ_KIND_HANDSHAKE, &req, timeout_ms, 0, &from); }
  uint32_t Id() const { return vanq_test::Header(req).session_id; }
  VanqHandshakeParse Parsed() const { return ParseRequest(req); }
  bool Answer(int code, int direction, uint64_t size, const std::string &name) {
    return peer.SendTo(Reply(req, code, direction, size, name), from);
  }
  bool Send(const Bytes &d) { return peer.SendTo(d, from); }
};

// ---------------------------------------------------------------------------
// Handshake attempts

TEST(VanqClient, AnswerToTheThirdAttemptConnects) {
  LogCapture log;  // outlives the client's threads, which write to it
  Scene sc;
  ASSERT_TRUE(sc.dir.Write("up.bin", Pattern(5000)));
  // Short attempts, then a third long enough for the answer below however
  // late this thread runs: a reply after its attempt's wait is taken in the
  // next one. An attempt reads the wait as it starts; should the second read
  // the long one, the third only comes later.
  constexpr int kLongWaitMs = 30000;
  sc.Put("up.bin", 200);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(sc.Request(attempt == 3 ? 10000 + kLongWaitMs : 10000));
    EXPECT_EQ(vanq_test::Header(sc.req).channel_seq, attempt);
    if (attempt == 2) {
      ASSERT_EQ(dolv_setOpt(sc.client->handle(), DOLV_OPT_HANDSHAKE_WAIT, &kLongWaitMs, sizeof kLongWaitMs), 0);
    }
  }
  VanqHandshakeParse p = sc.Parsed();
  EXPECT_EQ(p.direction, 1);
  EXPECT_EQ(p.file_size, 5000u);
  EXPECT_STREQ(p.name, "up.bin");
  const uint32_t id = sc.Id();
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 1, 5000, "up.bin"));
  // The client confirms on the same channel, then data flows.
  ASSERT_TRUE(sc.Request(10000));
  EXPECT_EQ(vanq_test::Header(sc.req).channel_seq, VANQ_HS_CONFIRM);
  Bytes data;
  ASSERT_TRUE(sc.peer.RecvKind(VANQ_KIND_DATA, &data, 10000, id));
  ASSERT_TRUE(sc.Send(vanq_test::BuildAck(id, 0, true, 0, 0, {})));
  EXPECT_EQ(sc.Join(), 0);
  sc.client.reset();
  EXPECT_NE(log.Text().find("Channel 0 connected , rtt : "), std::string::npos);
  EXPECT_NE(log.Text().find(", retry 3\n"), std::string::npos);
}

// A putting client sends at its rate from the server's answer on: the
// answer came from the address it sends to, so no first flight holds it
// back while the server's first acknowledgement is on its way.
TEST(VanqClient, PutSendsPastAFirstFlightBeforeAnyAcknowledgement) {
  Scene sc;
  constexpr size_t kSize = 4 * SEND_FIRST_FLIGHT_BYTES;
  ASSERT_TRUE(sc.dir.Write("up.bin", Pattern(kSize)));
  sc.Put("up.bin");
  ASSERT_TRUE(sc.Request(10000));
  const uint32_t id = sc.Id();
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 1, kSize, "up.bin"));
  ASSERT_TRUE(sc.Request(10000));  // the confirmation
  // Room for all that is sent, so that the count below sees it even when this
  // thread reads late on a loaded machine.
  const int rcvbuf = 16 << 20;
  setsockopt(sc.peer.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  int64_t wire = 0;
  Bytes data;
  // Before its keep-alive time-out, without a word from here.
  while (wire <= SEND_FIRST_FLIGHT_BYTES && sc.peer.RecvKind(VANQ_KIND_DATA, &data, 4000, id))
    wire += int64_t(data.size());
  EXPECT_GT(wire, SEND_FIRST_FLIGHT_BYTES);
  ASSERT_TRUE(sc.Send(vanq_test::BuildAck(id, 0, true, 0, 0, {})));
  EXPECT_EQ(sc.Join(), 0);
}

// A fetching client acknowledges as soon as it is connected, and again on
// its acknowledgement timer, while no data has come: its server may have
// sent a first flight while the client still handshook and waits for word.
TEST(VanqClient, FetchAcknowledgesBeforeAnyData) {
  Scene sc;
  sc.Get("down.bin");
  ASSERT_TRUE(sc.Request(10000));
  const uint32_t id = sc.Id();
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 0, 5000, "down.bin"));
  ASSERT_TRUE(sc.Request(10000));  // the confirmation
  EXPECT_EQ(vanq_test::Header(sc.req).channel_seq, VANQ_HS_CONFIRM);
  for (int i = 0; i < 2; ++i) {
    Bytes ack;
    ASSERT_TRUE(sc.peer.RecvKind(VANQ_KIND_ACK, &ack, 4000, id)) << i;
  }
  ASSERT_TRUE(sc.Send(vanq_test::BuildFin(id)));
  EXPECT_EQ(sc.Join(), DOLV_ERR_RESET);
}

TEST(VanqClient, NoAnswerEndsAfterFourAttempts) {
  Scene sc;
  ASSERT_TRUE(sc.dir.Write("up.bin", Pattern(100)));
  sc.Put("up.bin", 200);
  std::vector<int> attempts;
  for (int i = 0; i < 4 && sc.Request(30000); ++i) attempts.push_back(vanq_test::Header(sc.req).channel_seq);
  EXPECT_EQ(sc.Join(), DOLV_ERR_NO_ANSWER);
  // Loopback delivers at once: whatever the client sent is queued by now.
  while (sc.Request(0)) attempts.push_back(vanq_test::Header(sc.req).channel_seq);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
  // An attempt must wait at all.
  const int zero = 0;
  EXPECT_EQ(dolv_setOpt(sc.client->handle(), DOLV_OPT_HANDSHAKE_WAIT, &zero, sizeof zero), DOLV_ERR_INVALID_ARG);
}

// The first attempts reach a closed port (the system refuses them); a server
// that comes up before the last attempt is still reached.
TEST(VanqClient, ServerThatComesUpLateIsReached) {
  // The port stays ours throughout, so no other test can take it: a socket
  // connected elsewhere matches none of the client's datagrams, which the
  // kernel answers as a closed port; disconnecting it is the server coming up.
  // Only a socket bound to a port by number keeps it across the disconnect,
  // so a second socket takes over the port the first was given.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int one = 1;
  int given = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(setsockopt(given, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  ASSERT_EQ(bind(given, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  getsockname(given, reinterpret_cast<sockaddr *>(&addr), &len);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(given);
  sockaddr_in elsewhere = addr;
  elsewhere.sin_port = htons(1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&elsewhere), sizeof elsewhere), 0);

  Scene sc;
  ASSERT_TRUE(sc.dir.Write("late.bin", Pattern(3000)));
  sc.client = std::make_unique<ClientRun>(sc.dir.path());
  sc.client->Put(ntohs(addr.sin_port), "late.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));

  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ASSERT_EQ(connect(fd, &unspec, sizeof unspec), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2500), 1);
  uint8_t buf[VANQ_CLIENT_RECV_LEN];
  socklen_t flen = sizeof sc.from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&sc.from), &flen);
  ASSERT_GT(n, VANQ_HEADER_LEN);
  sc.req.assign(buf, buf + n);
  EXPECT_GE(vanq_test::Header(sc.req).channel_seq, 2);
  Bytes reply = Reply(sc.req, VANQ_REPLY_OK, 1, 3000, "late.bin");
  sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&sc.from), sizeof sc.from);
  // Confirmed and sending: a final acknowledgement ends it.
  Bytes fin_ack = vanq_test::BuildAck(vanq_test::Header(sc.req).session_id, 0, true, 0, 0, {});
  sendto(fd, fin_ack.data(), fin_ack.size(), 0, reinterpret_cast<sockaddr *>(&sc.from), sizeof sc.from);
  EXPECT_EQ(sc.Join(), 0);
  close(fd);
}

// ---------------------------------------------------------------------------
// Reply codes and replies that do not fit the request

struct ReplyCase {
  const char *label;
  int code;
  int want;
};

class ReplyCodeTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCodeTest, MapsToTheClientError) {
  const ReplyCase c = GetParam();
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction == 1 ? "put" : "get");
    Scene sc;
    ASSERT_TRUE(sc.dir.Write("f.bin", Pattern(3000)));
    if (direction == 1) {
      sc.Put("f.bin");
    } else {
      sc.Get("g.bin");
    }
    ASSERT_TRUE(sc.Request());
    ASSERT_TRUE(sc.Answer(c.code, direction, 3000, sc.Parsed().name));
    EXPECT_EQ(sc.Join(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ReplyCodeTest,
                         ::testing::Values(ReplyCase{"NotFound", 1, DOLV_ERR_REMOTE_NOT_FOUND},
                                           ReplyCase{"Storage", 2, DOLV_ERR_REMOTE_STORAGE},
                                           ReplyCase{"Three", 3, DOLV_ERR_REMOTE_OTHER},
                                           ReplyCase{"Busy", 4, DOLV_ERR_REMOTE_BUSY},
                                           ReplyCase{"Auth", 5, DOLV_ERR_REMOTE_AUTH},
                                           ReplyCase{"Other", 6, DOLV_ERR_REMOTE_OTHER},
                                           ReplyCase{"Unknown", 200, DOLV_ERR_REMOTE_OTHER}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(VanqClient, ReplyNamingAnotherFileIsRefused) {
  Scene sc;
  ASSERT_TRUE(sc.dir.Write("mine.bin", Pattern(3000)));
  sc.Put("mine.bin");
  ASSERT_TRUE(sc.Request());
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 1, 3000, "theirs.bin"));
  EXPECT_EQ(sc.Join(), DOLV_ERR_BAD_MESSAGE);
}

// ---------------------------------------------------------------------------
// Interfaces

TEST(VanqClient, InterfaceThatCannotConnectKeepsItsChannelUnused) {
  TempDir dir;
  ASSERT_TRUE(dir.Write("multi.bin", Pattern(5000)));
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.path().c_str());
  IOUtilOps *storage = std_storage_new(&info);
  auto *s = static_cast<VanqSession *>(_dolv_open(VANQ_ROLE_CLIENT));
  ASSERT_NE(s, nullptr);
  _dolv_setCallbacks(s, *storage);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(_dolv_bind(s, "127.0.0.1", 0), 0);
  // Interface 1 gets a socket of another family: connecting it to an IPv4
  // server fails.
  close(s->ifaces[1].sock);
  s->ifaces[1].sock = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s->ifaces[1].sock, 0);

  TestPeer peer;
  int rc = 1;
  std::thread t([&] { rc = dolv_connect2(s, 1, "127.0.0.1", peer.port(), "multi.bin", 5000, kBlock); });
  std::vector<int> channels;
  Bytes req;
  sockaddr_in from{};
  while (channels.size() < 2 && peer.RecvKind(VANQ_KIND_HANDSHAKE, &req, 2000, 0, &from)) {
    if (vanq_test::Header(req).channel_seq == VANQ_HS_CONFIRM) continue;
    channels.push_back(vanq_test::Header(req).channel);
    peer.SendTo(Reply(req, VANQ_REPLY_OK, 1, 5000, "multi.bin"), from);
  }
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(channels, (std::vector<int>{0, 2}));
  EXPECT_EQ(s->channel_count.load(), 3);
  EXPECT_EQ(s->channels[0].state.load(), VANQ_CHANNEL_ESTABLISHED);
  EXPECT_EQ(s->channels[1].state.load(), VANQ_CHANNEL_FREE);
  EXPECT_EQ(s->channels[2].state.load(), VANQ_CHANNEL_ESTABLISHED);
  EXPECT_EQ(s->ifaces[1].state.load(), VANQ_IFACE_ERROR);
  EXPECT_EQ(s->channels[0].window_period.load(), VANQ_WINDOW_PERIOD_MS);
  _dolv_close(s);
  std_storage_free(storage);
}

// ---------------------------------------------------------------------------
// A fetch and its resume state, against a peer that sends the file itself.

constexpr uint64_t kFetchSize = 3 * kBlock - 100;

// Writes a resume file for name that holds the first `held` blocks of a file
// of size bytes.
void WriteResume(const TempDir &dir, const std::string &name, int64_t size, int held) {
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.path().c_str());
  IOUtilOps *ops = std_storage_new(&info);
  BitmapList *bm = CreateBitmapList(size, 0, kBlock);
  for (int b = 0; b < held; ++b) BitmapListSetBit(bm, b);
  ASSERT_EQ(SaveQMFFile(bm, ops, name.c_str()), 0);
  DestroyBitmapList(bm);
  std_storage_free(ops);
}

// Plays the sending server of a fetch after the handshake: sends blocks,
// waits for the final acknowledgement, answers it with a FIN.
void ServeBlocks(const TestPeer &peer, const sockaddr_in &to, uint32_t id, const Bytes &file,
                 const std::vector<uint32_t> &blocks) {
  uint16_t seq = 1;
  for (uint32_t b : blocks) {
    vanq_test::DataSpec d;
    d.session_id = id;
    d.channel_seq = seq++;
    d.block = b;
    size_t off = size_t(b) * kBlock;
    Bytes payload(file.begin() + off, file.begin() + std::min(file.size(), off + kBlock));
    peer.SendTo(vanq_test::BuildData(d, payload), to);
  }
  Bytes ack;
  ASSERT_TRUE(peer.RecvMatching(&ack, 3000, [&](const Bytes &a) {
    VanqAck fixed;
    VanqAckReader r;
    if (VanqParseAck(a.data(), a.size(), &fixed, &r) != 0 || fixed.header.session_id != id) return false;
    VanqAckRecord rec;
    while (VanqAckNextRecord(&r, &rec) == 1) {
      if (rec.type == VANQ_REC_BITMAP && rec.sub == 1) return true;
    }
    return false;
  }));
  peer.SendTo(vanq_test::BuildFin(id), to);
}

TEST(VanqClient, FetchOffersAMatchingResumeStateAndGetsOnlyTheRest) {
  Scene sc;
  const uint64_t size = 12 * kBlock - 100;
  const Bytes file = Pattern(size, 5);
  Bytes local(file.begin(), file.begin() + 9 * kBlock);  // blocks 0..8 are already here
  ASSERT_TRUE(sc.dir.Write("part.bin", local));
  // The resume file holds blocks 0..8: byte 0 is full, so it starts at byte 1 (block 8).
  WriteResume(sc.dir, "part.bin", size, 9);
  sc.Get("part.bin");
  ASSERT_TRUE(sc.Request());
  VanqHandshakeParse p = sc.Parsed();
  EXPECT_EQ(p.direction, 0);
  ASSERT_TRUE(p.has_bitmap);
  EXPECT_EQ(p.bitmap_offset, uint64_t(8 * kBlock));
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 0, size, "part.bin"));
  ServeBlocks(sc.peer, sc.from, sc.Id(), file, {8, 9, 10, 11});
  EXPECT_EQ(sc.Join(), 0);
  EXPECT_EQ(sc.dir.Read("part.bin"), file);
  EXPECT_FALSE(sc.dir.Exists(".part.bin.qmf"));
}

// A resume file whose data file is gone or shorter than the blocks it claims
// is not offered: the fetch starts over and stores the real bytes, never
// zeros in place of the claimed blocks.
TEST(VanqClient, ResumeStateWithoutItsDataStartsOver) {
  for (long kept : {-1L, 0L, 9L * kBlock - 1}) {
    SCOPED_TRACE(kept);
    Scene sc;
    const uint64_t size = 12 * kBlock - 100;
    const Bytes file = Pattern(size, 8);
    if (kept >= 0) {
      ASSERT_TRUE(sc.dir.Write("gone.bin", Bytes(file.begin(), file.begin() + kept)));
    }
    WriteResume(sc.dir, "gone.bin", size, 9);  // claims blocks 0..8
    sc.Get("gone.bin");
    ASSERT_TRUE(sc.Request());
    EXPECT_FALSE(sc.Parsed().has_bitmap);
    ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 0, size, "gone.bin"));
    ServeBlocks(sc.peer, sc.from, sc.Id(), file, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(sc.Join(), 0);
    EXPECT_EQ(sc.dir.Read("gone.bin"), file);
  }
}

TEST(VanqClient, FetchWithAStaleResumeFileStartsOver) {
  Scene sc;
  const Bytes file = Pattern(kFetchSize, 6);
  ASSERT_TRUE(sc.dir.Write("moved.bin", Bytes(kFetchSize, 0xAB)));
  WriteResume(sc.dir, "moved.bin", 10 * kBlock, 2);  // written for another file size
  sc.Get("moved.bin");
  ASSERT_TRUE(sc.Request());
  EXPECT_TRUE(sc.Parsed().has_bitmap);
  const uint32_t old_id = sc.Id();
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 0, kFetchSize, "moved.bin"));

  // The client gives up the old session and asks again afresh.
  Bytes fin;
  EXPECT_TRUE(sc.peer.RecvKind(VANQ_KIND_FIN, &fin, 2000, old_id));
  ASSERT_TRUE(sc.Request());
  const uint32_t id = sc.Id();
  EXPECT_NE(id, old_id);
  EXPECT_FALSE(sc.Parsed().has_bitmap);
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 0, kFetchSize, "moved.bin"));
  ASSERT_TRUE(sc.Request());  // confirmation

  // Data still arriving for the abandoned session is answered with a reset
  // for that session, never one for the running transfer.
  vanq_test::DataSpec stale;
  stale.session_id = old_id;
  sc.Send(vanq_test::BuildData(stale, Pattern(kBlock)));
  Bytes rst;
  ASSERT_TRUE(sc.peer.RecvMatching(&rst, 2000, [](const Bytes &a) { return a.size() == VANQ_RESET_LEN; }));
  EXPECT_EQ(vanq_test::Header(rst).session_id, old_id);

  ServeBlocks(sc.peer, sc.from, id, file, {0, 1, 2});
  EXPECT_EQ(sc.Join(), 0);
  EXPECT_EQ(sc.dir.Read("moved.bin"), file);
}

// A server that cannot use the offered resume state gets one fresh request
// without it; refusing that too ends the fetch with the server's error. No
// byte came: the local file and its resume file stay as they were.
TEST(VanqClient, RefusedResumeStateIsRetriedOnceWithout) {
  Scene sc;
  ASSERT_TRUE(sc.dir.Write("odd.bin", Bytes(kFetchSize, 1)));
  WriteResume(sc.dir, "odd.bin", 20 * kBlock, 2);
  sc.Get("odd.bin");
  std::vector<bool> offered;
  std::vector<uint32_t> ids;
  while (sc.Request(1500)) {
    offered.push_back(sc.Parsed().has_bitmap);
    ids.push_back(sc.Id());
    sc.Answer(VANQ_REPLY_OTHER, 0, 0, "odd.bin");
  }
  EXPECT_EQ(sc.Join(), DOLV_ERR_REMOTE_OTHER);
  EXPECT_EQ(offered, (std::vector<bool>{true, false}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(sc.dir.Exists(".odd.bin.qmf"));
  EXPECT_EQ(sc.dir.Read("odd.bin"), Bytes(kFetchSize, 1));
}

// The sending client stops when the server resets the transfer.
TEST(VanqClient, SenderStopsAtAReset) {
  Scene sc;
  ASSERT_TRUE(sc.dir.Write("r.bin", Pattern(200 * kBlock)));
  sc.Put("r.bin");
  ASSERT_TRUE(sc.Request());
  const uint32_t id = sc.Id();
  ASSERT_TRUE(sc.Answer(VANQ_REPLY_OK, 1, 200 * kBlock, "r.bin"));
  Bytes data;
  ASSERT_TRUE(sc.peer.RecvKind(VANQ_KIND_DATA, &data, 2000, id));
  ASSERT_TRUE(sc.Send(vanq_test::BuildReset(id, 1)));
  int rc = sc.Join();
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, DOLV_ERR_TIMEOUT);  // ended by the reset, not by silence
  EXPECT_EQ(dolv_wait(sc.client->handle()), DOLV_EVENT_FAILED);
}

}  // namespace
