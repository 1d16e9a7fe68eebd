// End-to-end transfers over the vanq backend through the public C interface:
// an engine server and engine clients in one process over 127.0.0.1, real
// files in temp folders, optionally through an impairment relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dolv.h"
#include "../../eventually.h"
#include "../storage_files.h"
#include "engine/vanq/send.h"
#include "engine/vanq/v2_impl.h"
#include "udp_relay.h"
#include "vanq_test_peer.h"

extern char **environ;

// The vanq backend registers itself through a hook only dolv_global_init
// calls; this reference makes the linker keep the backend's object.
extern "C" const DolvBackendOps *(*const volatile vanq_e2e_backend_hook)(void) = &v2_backend_ops;

namespace {

using vanq_test::Bytes;
using vanq_test::Pattern;
using vanq_test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = VANQ_DEFAULT_BLOCK_SIZE;

// Bytes kept before a resume plus the new payload after it make up the file. The kept
// figure counts held blocks whole, so a short last block held early counts as a full one.
void ExpectKeptPlusNewIsTheFile(long kept, long fresh, size_t size) {
  const long tail = static_cast<long>(size % kBlock);
  const long overcount = tail == 0 ? 0 : kBlock - tail;
  EXPECT_GE(kept + fresh, static_cast<long>(size));
  EXPECT_LE(kept + fresh, static_cast<long>(size) + overcount);
}

constexpr size_t kMiB = 1 << 20;

// ---------------------------------------------------------------------------
// Peer check of the server: the token must be the engine's token of the
// requested name.

std::atomic<int> g_auth_accepted{0};
std::atomic<int> g_auth_refused{0};

int CheckToken(DolvHandle transfer, const char *token, int len) {
  char name[VANQ_NAME_LEN] = {};
  char want[41] = {};
  bool ok = dolv_getName(transfer, name, sizeof name) == 0 && dolv_gen_auth(name, want) == 0 &&
            len == 40 && CRYPTO_memcmp(token, want, 40) == 0;
  (ok ? g_auth_accepted : g_auth_refused)++;
  return ok ? 0 : DOLV_ERR_INVALID_DATA;
}

using testing_dolv::ReadAt;
using testing_dolv::Segments;
using testing_dolv::WholeFiles;
using testing_dolv::WriteSparse;

using testing_util::Eventually;

// ---------------------------------------------------------------------------
// An engine server over a standard storage that accepts every transfer, waits
// for it on a thread of its own and records how it ended.

struct Ended {
  std::string name;
  int event = 0;
  int error = 0;
  DolvStat stat{};
  int offload_state = 0;  // of the session's socket, as its sending loop left it
  uint32_t dropped = 0;   // datagrams the session dropped (wrong address, bad data)
  int64_t channel_bytes[2] = {};  // payload received on channels 0 and 1
  bool channel_up[2] = {};        // channels 0 and 1 established
};

// How the datagrams of an end leave: the session's send_offload setting, and
// UDP checksums on its socket (a socket without them refuses segmented sends).
struct SendPath {
  bool offload = true;
  bool checksums = true;
};

// Applies path to a session and the socket it sends by.
bool UseSendPath(DolvHandle h, int fd, const SendPath &path) {
  static_cast<VanqSession *>(h->impl)->send_offload.store(path.offload);
  int off = path.checksums ? 0 : 1;
  return setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &off, sizeof off) == 0;
}

struct ServerConfig {
  int encrypt = 0;
  int limit = 5;
  bool auth = true;
  int max_rate_bps = 0;
  SendPath path;
  uint32_t rebind_quiet_ms = 0;  // least quiet time before a peer may move (0: the engine's)
  uint32_t join_window_ms = 0;   // how long after its start a session takes channels (0: the engine's)
  const char *bind = "127.0.0.1";  // "0.0.0.0": every address, as node tasks bind
};

// An engine object of one role over a standard storage, with the options
// both ends set alike. Owns the storage and the handle; a derived class stops
// its own threads before this closes the handle.
class Engine {
 protected:
  Engine(unsigned role, const StdStorageInfo &storage, int encrypt, int rate_bps) {
    dolv_global_init();
    storage_ = std_storage_new(&storage);
    h_ = dolv_open(role, DOLV_BACKEND_VANQ);
    if (storage_ == nullptr || h_ == nullptr) return;
    rc_ = dolv_setCallbacks(h_, storage_);
    if (rc_ == 0) rc_ = dolv_setOpt(h_, DOLV_OPT_ENCRYPT_TYPE, &encrypt, sizeof(int));
    if (rc_ == 0 && rate_bps > 0) rc_ = dolv_setOpt(h_, DOLV_OPT_MAX_BITRATE, &rate_bps, sizeof(int));
  }
  ~Engine() {
    if (h_ != nullptr && !closed_) dolv_close(h_);
    if (storage_ != nullptr) std_storage_free(storage_);
  }
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  IOUtilOps *storage_ = nullptr;
  DolvHandle h_ = nullptr;
  int rc_ = -1;  // set-up result
  bool closed_ = false;  // closed by the test itself
};

class Server : Engine {
 public:
  Server(const StdStorageInfo &storage, const ServerConfig &cfg = {})
      : Engine(DOLV_ROLE_SERVER, storage, cfg.encrypt, cfg.max_rate_bps) {
    if (rc_ == 0 && cfg.auth) {
      rc_ = dolv_setOpt(h_, DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<const void *>(&CheckToken),
                        sizeof(void *));
    }
    if (rc_ == 0) rc_ = dolv_bind(h_, cfg.bind, 0);
    if (rc_ == 0 && cfg.rebind_quiet_ms > 0)
      static_cast<VanqSession *>(h_->impl)->rebind_quiet_ms.store(cfg.rebind_quiet_ms);
    if (rc_ == 0 && cfg.join_window_ms > 0)
      static_cast<VanqSession *>(h_->impl)->join_window_ms.store(cfg.join_window_ms);
    if (rc_ == 0) rc_ = dolv_listen(h_, cfg.limit);
    if (rc_ != 0) return;
    const int fd = static_cast<VanqSession *>(h_->impl)->sock;
    if (!UseSendPath(h_, fd, cfg.path)) return;
    // The public interface has no call that tells the bound port.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    StopRunning();
    for (auto &t : waiters_) t.join();
  }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  // Waits until n transfers have ended; returns those that did.
  std::vector<Ended> WaitEnded(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return ended_.size() >= n; });
    return ended_;
  }

  size_t Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
  }

  // Statistics of the transfer accepted first among those still running.
  bool RunningStat(DolvStat *st) {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_.empty()) return false;
    *st = DolvStat{};
    return dolv_getOpt(running_.front(), DOLV_OPT_STAT, st, sizeof *st) == 0;
  }

  // Calls f with the session of the transfer accepted first among those
  // still running; it cannot end meanwhile. False when none runs.
  bool WithRunning(const std::function<void(VanqSession *)> &f) {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_.empty()) return false;
    f(static_cast<VanqSession *>(running_.front()->impl));
    return true;
  }

  void StopRunning() {
    std::lock_guard<std::mutex> lk(mu_);
    for (DolvHandle h : running_) dolv_stopGetFile(h);
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      DolvHandle h = dolv_accept(h_, 50000);
      if (h == nullptr) continue;
      std::lock_guard<std::mutex> lk(mu_);
      ++accepted_;
      running_.push_back(h);
      waiters_.emplace_back([this, h] { Watch(h); });
    }
  }

  void Watch(DolvHandle h) {
    Ended e;
    e.event = dolv_wait(h);
    dolv_getOpt(h, DOLV_OPT_STAT, &e.stat, sizeof e.stat);
    e.error = dolv_getLastError(h);
    e.offload_state = static_cast<VanqSession *>(h->impl)->offload_state[0];
    e.dropped = static_cast<VanqSession *>(h->impl)->dropped_packets.load();
    for (int c = 0; c < 2; ++c)
      e.channel_bytes[c] = static_cast<VanqSession *>(h->impl)->channels[c].total_bytes.load();
    for (int c = 0; c < 2; ++c)
      e.channel_up[c] =
          static_cast<VanqSession *>(h->impl)->channels[c].state.load() == VANQ_CHANNEL_ESTABLISHED;
    char name[VANQ_NAME_LEN] = {};
    dolv_getName(h, name, sizeof name);
    e.name = name;
    {
      // Off the running list before the handle goes, so nobody reads it after.
      std::lock_guard<std::mutex> lk(mu_);
      running_.remove(h);
    }
    dolv_close(h);
    std::lock_guard<std::mutex> lk(mu_);
    ended_.push_back(e);
    cv_.notify_all();
  }

  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<DolvHandle> running_;
  std::list<std::thread> waiters_;  // joined at destruction (after the acceptor)
  std::vector<Ended> ended_;
  size_t accepted_ = 0;
};

// ---------------------------------------------------------------------------
// An engine client. Put and Get block; Stat and Stop may be called from
// another thread meanwhile (the handle lives until destruction).

struct ClientConfig {
  int encrypt = 0;
  int rate_bps = 0;
  bool good_token = true;
  int interfaces = 0;  // extra local interfaces bound to 127.0.0.1 (0: the engine binds one)
  std::vector<std::string> hosts;  // their addresses instead, in order, where given
  SendPath path;       // applied to every interface bound here
  int hs_wait_ms = 0;  // wait per handshake attempt (0: the engine's)
};

class Client : Engine {
 public:
  Client(const StdStorageInfo &storage, const ClientConfig &cfg = {})
      : Engine(DOLV_ROLE_CLIENT, storage, cfg.encrypt, cfg.rate_bps), good_token_(cfg.good_token) {
    for (size_t i = 0; rc_ == 0 && i < size_t(cfg.interfaces); ++i)
      rc_ = dolv_bind(h_, i < cfg.hosts.size() ? cfg.hosts[i].c_str() : "127.0.0.1", 0);
    VanqSession *s = static_cast<VanqSession *>(h_->impl);
    for (int i = 0; rc_ == 0 && i < cfg.interfaces; ++i)
      if (!UseSendPath(h_, s->ifaces[i].sock, cfg.path)) rc_ = DOLV_ERR_SOCKET;
    if (rc_ == 0 && cfg.hs_wait_ms > 0)
      rc_ = dolv_setOpt(h_, DOLV_OPT_HANDSHAKE_WAIT, &cfg.hs_wait_ms, sizeof(int));
  }

  int Put(uint16_t port, const std::string &name, const char *host = "127.0.0.1") {
    int rc = Prepare(name);
    return rc != 0 ? rc : dolv_putFile(h_, host, port, name.c_str(), 0, 0);
  }
  int Get(uint16_t port, const std::string &name, const char *host = "127.0.0.1") {
    int rc = Prepare(name);
    return rc != 0 ? rc : dolv_getFile(h_, host, port, name.c_str());
  }
  DolvStat Stat() {
    DolvStat st{};
    dolv_getOpt(h_, DOLV_OPT_STAT, &st, sizeof st);
    return st;
  }
  void Stop() { dolv_stopPutFile(h_); }
  // Closes the handle now, possibly while Put or Get runs on another thread.
  int Close() {
    closed_ = true;
    return dolv_close(h_);
  }
  // Offload state of interface i's socket after a send.
  int OffloadState(int i) const { return static_cast<VanqSession *>(h_->impl)->offload_state[i]; }
  // The rate the first channel sends at (bytes/s), as the peer's reports set it.
  int64_t SendRate() const { return static_cast<VanqSession *>(h_->impl)->channels[0].send_rate.load(); }
  // Whether local interface i finished its handshake.
  bool InterfaceUp(int i) const {
    return static_cast<VanqSession *>(h_->impl)->ifaces[i].state.load() == VANQ_IFACE_ESTABLISHED;
  }
  // The id the transfer runs (or ran) under.
  uint32_t SessionId() const { return static_cast<VanqSession *>(h_->impl)->session_id; }
  // Makes the handle look opened ms ago: its session clock starts earlier.
  void Age(uint32_t ms) { static_cast<VanqSession *>(h_->impl)->base_time -= ms; }

 private:
  int Prepare(const std::string &name) {
    if (rc_ != 0) return rc_;
    DolvAuthBlob blob{};
    char token[41] = {};
    dolv_gen_auth(good_token_ ? name.c_str() : (name + "x").c_str(), token);
    memcpy(blob.data, token, 40);
    blob.len = 40;
    return dolv_setOpt(h_, DOLV_OPT_AUTH, &blob, sizeof blob);
  }

  bool good_token_ = true;
};

enum class Dir { kPut, kGet };
const char *DirName(Dir d) { return d == Dir::kPut ? "Put" : "Get"; }

// Two folders, one per end, and a file of n bytes on the sending end.
struct Ends {
  TempDir server;
  TempDir client;
  Bytes data;
  std::string name;

  Ends(Dir dir, const std::string &name, size_t n, uint32_t seed = 7)
      : data(Pattern(n, seed)), name(name) {
    (dir == Dir::kPut ? client : server).Write(name, data);
  }
  const TempDir &Receiver(Dir dir) const { return dir == Dir::kPut ? server : client; }
};

// One transfer of name in direction dir; returns the client's result.
int Move(Dir dir, uint16_t port, const TempDir &client_dir, const std::string &name,
         const ClientConfig &cfg = {}, DolvStat *st = nullptr) {
  Client c(WholeFiles(client_dir.path()), cfg);
  int rc = dir == Dir::kPut ? c.Put(port, name) : c.Get(port, name);
  if (st != nullptr) *st = c.Stat();
  return rc;
}

// Checks that a transfer in direction dir completed at both ends (the
// client's result rc) with the received file byte-identical; returns the
// server's record of it (event 0 when it did not end).
Ended ExpectCompleted(int rc, const Ends &ends, Dir dir, Server &srv) {
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ends.Receiver(dir).Read(ends.name), ends.data);
  auto ended = srv.WaitEnded(1, 60000);
  EXPECT_EQ(ended.size(), 1u);
  if (ended.empty()) return Ended{};
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
  return ended[0];
}

// ---------------------------------------------------------------------------
// Sizes around the block size, a few MiB, and a segment beyond 4 GiB.

struct SizeCase {
  const char *label;
  long size;          // file size
  bool segment;       // moved as the last segment of a sparse file of size bytes
};

class SizeTest : public ::testing::TestWithParam<std::tuple<SizeCase, Dir>> {};

TEST_P(SizeTest, ArrivesByteIdentical) {
  const auto [c, dir] = GetParam();
  if (!c.segment) {
    const std::string name = "f.bin";
    Ends ends(dir, name, static_cast<size_t>(c.size));
    Server srv(WholeFiles(ends.server.path()));
    ASSERT_TRUE(srv.ok());
    DolvStat st{};
    ASSERT_EQ(Move(dir, srv.port(), ends.client, name, {}, &st), 0);
    EXPECT_EQ(st.totalBytes, c.size);
    EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
    EXPECT_TRUE(ends.Receiver(dir).Exists(name));
    auto ended = srv.WaitEnded(1, 60000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].name, name);
    EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
    return;
  }
  // Four segments of 1 GiB and a small last one beyond 4 GiB; only that one
  // moves. Both ends hold the whole file sparse, so nothing reserves 4 GiB.
  const long seg = 1L << 30;
  const long offset = 4 * seg;
  const std::string file = "big.img";
  const std::string name = "big-5";
  TempDir sdir, cdir;
  Bytes data = Pattern(static_cast<size_t>(c.size - offset), 11);
  const std::string &from = dir == Dir::kPut ? cdir.path() : sdir.path();
  const std::string &to = dir == Dir::kPut ? sdir.path() : cdir.path();
  ASSERT_TRUE(WriteSparse(from + "/" + file, c.size, offset, data));
  ASSERT_TRUE(WriteSparse(to + "/" + file, c.size, 0, {}));
  Server srv(Segments(sdir.path(), file, c.size, seg));
  ASSERT_TRUE(srv.ok());
  Client cl(Segments(cdir.path(), file, c.size, seg));
  ASSERT_EQ(dir == Dir::kPut ? cl.Put(srv.port(), name) : cl.Get(srv.port(), name), 0);
  EXPECT_EQ(ReadAt(to + "/" + file, offset, data.size() + 1), data);
  struct stat sb{};
  ASSERT_EQ(stat((to + "/" + file).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeTest,
    ::testing::Combine(::testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"OneByte", 1, false},
                                         SizeCase{"BlockLess1", kBlock - 1, false},
                                         SizeCase{"Block", kBlock, false},
                                         SizeCase{"BlockPlus1", kBlock + 1, false},
                                         SizeCase{"ThreeMiB", 3 * kMiB + 5, false},
                                         SizeCase{"SegmentBeyond4GiB", (4L << 30) + 3 * kBlock + 17, true}),
                       ::testing::Values(Dir::kPut, Dir::kGet)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).label) + DirName(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// Every encryption type, both directions: the receiver decrypts what the
// sender encrypted.

class EncryptionTest : public ::testing::TestWithParam<std::tuple<int, Dir>> {};

TEST_P(EncryptionTest, ArrivesByteIdentical) {
  const auto [type, dir] = GetParam();
  const std::string name = "secret.bin";
  Ends ends(dir, name, 200 * kBlock + 100, static_cast<uint32_t>(type + 20));
  ServerConfig sc;
  sc.encrypt = type;
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  ClientConfig cc;
  cc.encrypt = type;
  ASSERT_EQ(Move(dir, srv.port(), ends.client, name, cc), 0);
  EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
}

INSTANTIATE_TEST_SUITE_P(Types, EncryptionTest,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Values(Dir::kPut, Dir::kGet)),
                         [](const auto &info) {
                           return "Type" + std::to_string(std::get<0>(info.param)) +
                                  DirName(std::get<1>(info.param));
                         });

// One end encrypting and the other not: the header's encrypted bit shows it,
// and both ends fail with the mismatch's error instead of storing garbage.
class EncryptionMismatchTest
    : public ::testing::TestWithParam<std::tuple<std::pair<int, int>, Dir>> {};

TEST_P(EncryptionMismatchTest, BothEndsFail) {
  const auto [types, dir] = GetParam();
  const std::string name = "mixed.bin";
  Ends ends(dir, name, 50 * kBlock + 100);
  ServerConfig sc;
  sc.encrypt = types.first;
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  ClientConfig cc;
  cc.encrypt = types.second;
  EXPECT_EQ(Move(dir, srv.port(), ends.client, name, cc), DOLV_ERR_INVALID_DATA);
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_FAILED);
  if (dir == Dir::kPut) {
    EXPECT_EQ(ended[0].error, DOLV_ERR_INVALID_DATA);
  }
  EXPECT_NE(ends.Receiver(dir).Read(name), ends.data);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EncryptionMismatchTest,
    ::testing::Combine(::testing::Values(std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 3},
                                         std::pair{5, 0}),
                       ::testing::Values(Dir::kPut, Dir::kGet)),
    [](const auto &info) {
      const auto &t = std::get<0>(info.param);
      return "Server" + std::to_string(t.first) + "Client" + std::to_string(t.second) +
             DirName(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// Segment mode: three segments of one file move at the same time, each as a
// transfer of its own on one listener, and land at their offsets.

TEST(VanqE2E, SegmentsOfOneFileMoveConcurrently) {
  const long seg = 100 * kBlock + 7;  // not a multiple of the block size
  const long size = 2 * seg + 5000;
  const std::string file = "whole.dat";
  Bytes data = Pattern(static_cast<size_t>(size), 3);
  for (Dir dir : {Dir::kPut, Dir::kGet}) {
    SCOPED_TRACE(DirName(dir));
    TempDir sdir, cdir;
    const std::string &from = dir == Dir::kPut ? cdir.path() : sdir.path();
    const std::string &to = dir == Dir::kPut ? sdir.path() : cdir.path();
    ASSERT_TRUE(WriteSparse(from + "/" + file, size, 0, data));
    ASSERT_TRUE(WriteSparse(to + "/" + file, size, 0, {}));
    Server srv(Segments(sdir.path(), file, size, seg));
    ASSERT_TRUE(srv.ok());
    int rc[3] = {-1, -1, -1};
    std::vector<std::thread> clients;
    for (int n = 1; n <= 3; ++n) {
      clients.emplace_back([&, n] {
        Client c(Segments(cdir.path(), file, size, seg));
        const std::string name = file + "-" + std::to_string(n);
        rc[n - 1] = dir == Dir::kPut ? c.Put(srv.port(), name) : c.Get(srv.port(), name);
      });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(rc[2], 0);
    EXPECT_EQ(ReadAt(to + "/" + file, 0, static_cast<size_t>(size) + 1), data);
  }
}

// A client with two local interfaces, on one address or on two (127.0.0.1
// and 127.0.0.3), handshakes both, each with its token, both channels are
// taken on both ends, and the file arrives whole.
TEST(VanqE2E, TwoInterfacesBothDirections) {
  for (const char *second : {"127.0.0.1", "127.0.0.3"}) {
    for (Dir dir : {Dir::kPut, Dir::kGet}) {
      SCOPED_TRACE(std::string(DirName(dir)) + " from " + second);
      const std::string name = "two.bin";
      Ends ends(dir, name, 2 * kMiB + 3);
      Server srv(WholeFiles(ends.server.path()));
      ASSERT_TRUE(srv.ok());
      ClientConfig cc;
      cc.interfaces = 2;
      cc.hosts = {"127.0.0.1", second};
      const int accepted = g_auth_accepted;
      Client client(WholeFiles(ends.client.path()), cc);
      const int rc = dir == Dir::kPut ? client.Put(srv.port(), name) : client.Get(srv.port(), name);
      const Ended ended = ExpectCompleted(rc, ends, dir, srv);
      EXPECT_GE(g_auth_accepted - accepted, 2);
      for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        // Which channel the blocks take is the scheduler's choice: on a
        // loaded machine one channel may carry them all.
        EXPECT_TRUE(ended.channel_up[ch]);
        EXPECT_TRUE(client.InterfaceUp(ch));
      }
    }
  }
}

// A server on every address answers from the address it was asked at: a
// client that uses any address of the server's host (on loopback the kernel
// would pick 127.0.0.1 as the source) completes, over two interfaces of two
// addresses of its own.
TEST(VanqE2E, ServerOnEveryAddressAnswersFromTheAddressAsked) {
  ServerConfig sc;
  sc.bind = "0.0.0.0";
  for (const char *host : {"127.0.0.2", "127.0.0.3"}) {
    for (Dir dir : {Dir::kPut, Dir::kGet}) {
      SCOPED_TRACE(std::string(DirName(dir)) + " to " + host);
      const std::string name = "any.bin";
      Ends ends(dir, name, kMiB + 5);
      Server srv(WholeFiles(ends.server.path()), sc);
      ASSERT_TRUE(srv.ok());
      ClientConfig cc;
      cc.interfaces = 2;
      cc.hosts = {"127.0.0.1", "127.0.0.3"};
      Client client(WholeFiles(ends.client.path()), cc);
      const int rc =
          dir == Dir::kPut ? client.Put(srv.port(), name, host) : client.Get(srv.port(), name, host);
      const Ended ended = ExpectCompleted(rc, ends, dir, srv);
      for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_TRUE(ended.channel_up[ch]);
        EXPECT_TRUE(client.InterfaceUp(ch));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals: the server's reply code reaches the client as its error, and a
// refused peer leaves nothing behind on the server.

TEST(VanqE2E, WrongTokenIsRefusedOnBothEnds) {
  const std::string name = "guarded.bin";
  Ends ends(Dir::kPut, name, 5000);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  int refused = g_auth_refused;
  ClientConfig bad;
  bad.good_token = false;
  EXPECT_EQ(Move(Dir::kPut, srv.port(), ends.client, name, bad), DOLV_ERR_REMOTE_AUTH);
  EXPECT_EQ(Move(Dir::kGet, srv.port(), ends.client, name, bad), DOLV_ERR_REMOTE_AUTH);
  EXPECT_GE(g_auth_refused - refused, 2);
  EXPECT_EQ(srv.Accepted(), 0u);
  EXPECT_FALSE(ends.server.Exists(name));
  // The same server still serves an honest peer.
  EXPECT_EQ(Move(Dir::kPut, srv.port(), ends.client, name), 0);
  EXPECT_EQ(ends.server.Read(name), ends.data);
}

TEST(VanqE2E, MissingFileIsRefused) {
  TempDir sdir, cdir;
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(Move(Dir::kGet, srv.port(), cdir, "absent.bin"), DOLV_ERR_REMOTE_NOT_FOUND);
  EXPECT_EQ(srv.Accepted(), 0u);
  // A failed fetch leaves no empty file that could pass for the fetched one.
  EXPECT_FALSE(cdir.Exists("absent.bin"));
  EXPECT_FALSE(cdir.Exists(".absent.bin.qmf"));
}

// Names the server would refuse are refused by the client too, before any
// storage work or datagram: the same error for a put and a get.
TEST(VanqE2E, ClientRefusesNamesTheServerCannotTake) {
  TempDir sdir, cdir;
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  const int asked = g_auth_accepted + g_auth_refused;
  for (const std::string &name :
       {std::string(251, 'n'), std::string(255, 'n'), std::string(".victim.qmf"),
        std::string(".Victim.Qmf"), std::string("a/b"), std::string("..")}) {
    SCOPED_TRACE(name);
    const bool a_file = name.find('/') == std::string::npos && name != "..";
    if (a_file) cdir.Write(name, Pattern(100));
    EXPECT_EQ(Move(Dir::kPut, srv.port(), cdir, name), DOLV_ERR_INVALID_ARG);
    if (a_file) std::filesystem::remove(cdir.File(name));
    EXPECT_EQ(Move(Dir::kGet, srv.port(), cdir, name), DOLV_ERR_INVALID_ARG);
    if (a_file) {
      EXPECT_FALSE(cdir.Exists(name));
    }
  }
  EXPECT_EQ(g_auth_accepted + g_auth_refused, asked);
  EXPECT_EQ(srv.Accepted(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(sdir.path()));
  // A long name that the storages' paths can hold moves.
  const std::string longest(200, 'm');
  ASSERT_TRUE(cdir.Write(longest, Pattern(3000)));
  EXPECT_EQ(Move(Dir::kPut, srv.port(), cdir, longest), 0);
  EXPECT_EQ(sdir.Read(longest), Pattern(3000));
}

TEST(VanqE2E, BusyServerRefusesTheNextPeer) {
  const std::string name = "slow.bin";
  Ends ends(Dir::kPut, name, 3 * kMiB);
  ends.client.Write("other.bin", Pattern(3000));
  ServerConfig sc;
  sc.limit = 1;
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  ClientConfig slow;
  slow.rate_bps = 4000000;  // holds the one place for several seconds
  int first_rc = 0;
  {
    Client first(WholeFiles(ends.client.path()), slow);
    std::thread t([&] { first_rc = first.Put(srv.port(), name); });
    bool accepted = Eventually([&] { return srv.Accepted() == 1; }, std::chrono::seconds(5));
    EXPECT_EQ(Move(Dir::kPut, srv.port(), ends.client, "other.bin"), DOLV_ERR_REMOTE_BUSY);
    first.Stop();
    t.join();
    ASSERT_TRUE(accepted);
  }
  EXPECT_EQ(first_rc, DOLV_ERR_STOPPED);
  // Once the first transfer is closed, its place is free again.
  ASSERT_EQ(srv.WaitEnded(1, 60000).size(), 1u);
  EXPECT_EQ(Move(Dir::kPut, srv.port(), ends.client, "other.bin"), 0);
}

// ---------------------------------------------------------------------------
// Stops from either side end both ends as failed transfers. dolv_close from
// another thread while the put or get runs ends the call too, and waits for
// it (the sanitizers see no use after free), also during the handshake.

enum class Ender { kClientStops, kServerStops, kClientCloses };

struct StopCase {
  const char *label;
  Dir dir;
  Ender ender;
  int client_rc;  // 0: any failure (a reset may surface as -499 or as the stop of the loop)
  bool silent_server = false;  // no server answers: ended during the handshake
};

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, BothEndsFail) {
  const StopCase c = GetParam();
  const std::string name = "stopped.bin";
  Ends ends(c.dir, name, 3 * kMiB);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  vanq_test::TestPeer silent;
  const uint16_t port = c.silent_server ? silent.port() : srv.port();
  ClientConfig slow;
  slow.rate_bps = 4000000;
  std::atomic<int> rc{0};
  {
    Client cl(WholeFiles(ends.client.path()), slow);
    std::thread t([&] { rc = c.dir == Dir::kPut ? cl.Put(port, name) : cl.Get(port, name); });
    DolvStat st{};
    Bytes req;
    bool moving = c.silent_server
                      ? silent.RecvKind(VANQ_KIND_HANDSHAKE, &req, 5000)
                      : Eventually([&] { return srv.RunningStat(&st) && st.totalBytes > 64 * kBlock; },
                                   std::chrono::seconds(10));
    if (c.ender == Ender::kServerStops) {
      srv.StopRunning();
    } else if (c.ender == Ender::kClientStops) {
      cl.Stop();
    } else {
      EXPECT_EQ(cl.Close(), 0);
    }
    t.join();
    ASSERT_TRUE(moving);
  }
  if (c.client_rc != 0) {
    EXPECT_EQ(rc, c.client_rc);
  } else {
    EXPECT_LT(rc, 0);
  }
  if (c.silent_server) return;
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Sides, StopTest,
                         ::testing::Values(StopCase{"ClientStopsPut", Dir::kPut, Ender::kClientStops, DOLV_ERR_STOPPED},
                                           StopCase{"ClientStopsGet", Dir::kGet, Ender::kClientStops, DOLV_ERR_STOPPED},
                                           StopCase{"ServerStopsPut", Dir::kPut, Ender::kServerStops, 0},
                                           StopCase{"ServerStopsGet", Dir::kGet, Ender::kServerStops, 0},
                                           StopCase{"ClientClosesPut", Dir::kPut, Ender::kClientCloses, 0},
                                           StopCase{"ClientClosesGet", Dir::kGet, Ender::kClientCloses, 0},
                                           StopCase{"ClientClosesPutHandshake", Dir::kPut,
                                                    Ender::kClientCloses, DOLV_ERR_STOPPED, true},
                                           StopCase{"ClientClosesGetHandshake", Dir::kGet,
                                                    Ender::kClientCloses, DOLV_ERR_STOPPED, true}),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A handle's time-outs count from its connection, not from dolv_open.

class LateStartTest : public ::testing::TestWithParam<Dir> {};

TEST_P(LateStartTest, HandleOpenedLongBeforeItsTransferSucceeds) {
  const Dir dir = GetParam();
  const std::string name = "late.bin";
  Ends ends(dir, name, 200 * kBlock + 17);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  Client cl(WholeFiles(ends.client.path()));
  cl.Age(60000);  // well past the 5 s receive and keep-alive time-outs
  ASSERT_EQ(dir == Dir::kPut ? cl.Put(srv.port(), name) : cl.Get(srv.port(), name), 0);
  EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
}

INSTANTIATE_TEST_SUITE_P(Directions, LateStartTest, ::testing::Values(Dir::kPut, Dir::kGet),
                         [](const auto &info) { return std::string(DirName(info.param)); });

// ---------------------------------------------------------------------------
// Resume: after an interrupted transfer the next one moves only what is
// missing (the client's traffic figure), and the result is byte-identical.

class ResumeTest : public ::testing::TestWithParam<Dir> {};

TEST_P(ResumeTest, AfterAStopOnlyTheRestMoves) {
  const Dir dir = GetParam();
  const std::string name = "resume.bin";
  const size_t size = 3 * kMiB;
  Ends ends(dir, name, size);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  long held = 0;  // what the receiver kept from the first run
  {
    ClientConfig slow;
    slow.rate_bps = 8000000;
    Client cl(WholeFiles(ends.client.path()), slow);
    int rc = 0;
    std::thread t([&] { rc = dir == Dir::kPut ? cl.Put(srv.port(), name) : cl.Get(srv.port(), name); });
    DolvStat st{};
    ASSERT_TRUE(Eventually([&] { return srv.RunningStat(&st) && st.totalBytes >= static_cast<long>(size / 2); },
                           std::chrono::seconds(15)));
    cl.Stop();
    t.join();
    EXPECT_EQ(rc, DOLV_ERR_STOPPED);
    held = cl.Stat().totalBytes;
  }
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  if (dir == Dir::kPut) held = ended[0].stat.totalBytes;
  EXPECT_GT(held, 0);
  EXPECT_TRUE(ends.Receiver(dir).Exists("." + name + ".qmf"));

  DolvStat st{};
  ASSERT_EQ(Move(dir, srv.port(), ends.client, name, {}, &st), 0);
  ended = srv.WaitEnded(2, 60000);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
  // Only the missing blocks were new, and less than the whole file was carried.
  const long payload = dir == Dir::kPut ? ended[1].stat.totalPayload : st.totalPayload;
  ExpectKeptPlusNewIsTheFile(held, payload, size);
  EXPECT_GT(st.totalTraffic, 0);
  EXPECT_LT(st.totalTraffic, static_cast<long>(size));
  EXPECT_FALSE(ends.Receiver(dir).Exists("." + name + ".qmf"));
}

INSTANTIATE_TEST_SUITE_P(Directions, ResumeTest, ::testing::Values(Dir::kPut, Dir::kGet),
                         [](const auto &info) { return std::string(DirName(info.param)); });

// A fetch whose resume file was written for another file size starts over
// and still ends byte-identical.
TEST(VanqE2E, StaleResumeFileOfAFetchIsDropped) {
  const std::string name = "changed.bin";
  Ends ends(Dir::kGet, name, 500 * kBlock);
  // A resume file that claims the first half of a larger file.
  BitmapList *bm = CreateBitmapList(1000 * kBlock, 0, kBlock);
  ASSERT_NE(bm, nullptr);
  for (int b = 0; b < 250; ++b) BitmapListSetBit(bm, b);
  StdStorageInfo ci = WholeFiles(ends.client.path());
  IOUtilOps *cops = std_storage_new(&ci);
  ASSERT_EQ(SaveQMFFile(bm, cops, name.c_str()), 0);
  DestroyBitmapList(bm);
  std_storage_free(cops);
  // The part of the old file that the resume file vouches for.
  ends.client.Write(name, Bytes(250 * kBlock, 0xEE));

  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(Move(Dir::kGet, srv.port(), ends.client, name), 0);
  EXPECT_EQ(ends.client.Read(name), ends.data);
  EXPECT_FALSE(ends.client.Exists("." + name + ".qmf"));

  // A local file longer than the server's is an older copy: the fetch starts
  // over and leaves the server's file, not a mix.
  ends.client.Write(name, Bytes(600 * kBlock, 0xEE));
  ASSERT_EQ(Move(Dir::kGet, srv.port(), ends.client, name), 0);
  EXPECT_EQ(ends.client.Read(name), ends.data);
  EXPECT_FALSE(ends.client.Exists("." + name + ".qmf"));
}

// The killed-client case runs a real client in a child process: this test is
// the child's body (see ResumeAfterKilledSender), never run on its own.
TEST(VanqE2EChild, DISABLED_PutUntilKilled) {
  const char *port = getenv("VANQ_E2E_PORT");
  const char *dir = getenv("VANQ_E2E_DIR");
  const char *name = getenv("VANQ_E2E_NAME");
  ASSERT_TRUE(port && dir && name);
  ClientConfig slow;
  slow.rate_bps = 4000000;
  Client cl(WholeFiles(dir), slow);
  cl.Put(static_cast<uint16_t>(atoi(port)), name);
  _exit(0);
}

TEST(VanqE2E, ResumeAfterKilledSender) {
  const std::string name = "killed.bin";
  const size_t size = 3 * kMiB;
  Ends ends(Dir::kPut, name, size);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());

  std::string port = "VANQ_E2E_PORT=" + std::to_string(srv.port());
  std::string dir = "VANQ_E2E_DIR=" + ends.client.path();
  std::string nm = "VANQ_E2E_NAME=" + name;
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(port.data());
  envp.push_back(dir.data());
  envp.push_back(nm.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=VanqE2EChild.DISABLED_PutUntilKilled";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  char *argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

  DolvStat st{};
  // Half the file kept leaves room for the resends of a slow (sanitizer) run in the
  // traffic check below, which would still fail if the whole file moved again.
  // The limits below wait for a condition: room for a loaded machine, where
  // starting the child alone can take seconds.
  bool moving = Eventually([&] { return srv.RunningStat(&st) && st.totalBytes >= static_cast<long>(size / 2); },
                           std::chrono::seconds(60));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(moving);
  // The server notices the silence by its receive time-out and keeps what it has.
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_FAILED);
  EXPECT_EQ(ended[0].error, DOLV_ERR_TIMEOUT);

  DolvStat again{};
  ASSERT_EQ(Move(Dir::kPut, srv.port(), ends.client, name, {}, &again), 0);
  ended = srv.WaitEnded(2, 60000);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ends.server.Read(name), ends.data);
  ExpectKeptPlusNewIsTheFile(ended[0].stat.totalBytes, ended[1].stat.totalPayload, size);
  EXPECT_LT(again.totalTraffic, static_cast<long>(size));
}

// ---------------------------------------------------------------------------
// Each way datagrams can leave a sender, both directions: segmented sends,
// datagram by datagram by setting, and datagram by datagram after the socket
// refused a segmented send (no UDP checksums). The file arrives
// byte-identical every time.

struct PathCase {
  const char *label;
  SendPath path;
  int wrong_state;  // an offload state the sender's socket must not end in
};

class SendPathTest : public ::testing::TestWithParam<std::tuple<PathCase, Dir>> {};

TEST_P(SendPathTest, ArrivesByteIdentical) {
  const auto [c, dir] = GetParam();
  const std::string name = "paths.bin";
  Ends ends(dir, name, 3 * kMiB + 517);
  ServerConfig sc;
  sc.path = c.path;
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  ClientConfig cc;
  cc.interfaces = 1;
  cc.path = c.path;
  int client_state = 0;
  {
    // Closed before the server's end is awaited: its close tells the server.
    Client cl(WholeFiles(ends.client.path()), cc);
    ASSERT_EQ(dir == Dir::kPut ? cl.Put(srv.port(), name) : cl.Get(srv.port(), name), 0);
    client_state = cl.OffloadState(0);
  }
  EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
  // Whether batches formed depends on the rates reached; a socket that was
  // never offered a run stays at 0.
  const int state = dir == Dir::kPut ? client_state : ended[0].offload_state;
  EXPECT_NE(state, c.wrong_state);
  if (!c.path.offload) {
    EXPECT_EQ(state, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SendPathTest,
    ::testing::Combine(::testing::Values(PathCase{"Segmented", {true, true}, -1},
                                         PathCase{"OneByOne", {false, true}, 1},
                                         PathCase{"Refused", {true, false}, 1}),
                       ::testing::Values(Dir::kPut, Dir::kGet)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).label) + DirName(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// Through an impaired path, both directions still end byte-identical.

struct ImpairCase {
  const char *label;
  vanq_test::RelayImpairment impair;
};

class ImpairedTest : public ::testing::TestWithParam<std::tuple<ImpairCase, Dir>> {};

TEST_P(ImpairedTest, ArrivesByteIdentical) {
  const auto [c, dir] = GetParam();
  const std::string name = "rough.bin";
  Ends ends(dir, name, kMiB + 333);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  vanq_test::UdpRelay relay(srv.port(), c.impair, c.impair, 0x5eed);
  ASSERT_TRUE(relay.ok());
  ASSERT_EQ(Move(dir, relay.port(), ends.client, name), 0);
  EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
  const vanq_test::RelayImpairment &im = c.impair;
  long hit = relay.to_server().dropped + relay.to_client().dropped + relay.to_server().duplicated +
             relay.to_client().duplicated + relay.to_server().reordered + relay.to_client().reordered;
  if (im.loss > 0 || im.duplicate > 0 || im.reorder > 0 || im.burst_len > 0) {
    EXPECT_GT(hit, 0);
  }
}

vanq_test::RelayImpairment Loss(double f) {
  vanq_test::RelayImpairment im;
  im.loss = f;
  return im;
}
vanq_test::RelayImpairment Reorder(double f) {
  vanq_test::RelayImpairment im;
  im.reorder = f;
  return im;
}
vanq_test::RelayImpairment Duplicate(double f) {
  vanq_test::RelayImpairment im;
  im.duplicate = f;
  return im;
}
vanq_test::RelayImpairment Burst(long after, int len) {
  vanq_test::RelayImpairment im;
  im.burst_after = after;
  im.burst_len = len;
  return im;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ImpairedTest,
    ::testing::Combine(::testing::Values(ImpairCase{"Loss1", Loss(0.01)}, ImpairCase{"Loss10", Loss(0.10)},
                                         ImpairCase{"Reorder", Reorder(0.05)},
                                         ImpairCase{"Duplicate", Duplicate(0.05)},
                                         ImpairCase{"Burst200", Burst(100, 200)}),
                       ::testing::Values(Dir::kPut, Dir::kGet)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).label) + DirName(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// A transfer survives losing any of its first datagrams, as it survives loss
// later: the relay drops datagrams of one direction by their order (the
// first is the handshake or its answer; then come the confirmation, the
// first data or the first acknowledgements), for files shorter and longer
// than a first flight.

struct FirstLossCase {
  const char *label;
  Dir dir;
  long to_server_after, to_server_len;  // datagrams dropped towards the server
  long to_client_after, to_client_len;  // and towards the client
};

class FirstLossTest : public ::testing::TestWithParam<std::tuple<FirstLossCase, size_t>> {};

TEST_P(FirstLossTest, ArrivesByteIdentical) {
  const auto [c, size] = GetParam();
  const std::string name = "early.bin";
  Ends ends(c.dir, name, size);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  vanq_test::UdpRelay relay(srv.port(), Burst(c.to_server_after, int(c.to_server_len)),
                            Burst(c.to_client_after, int(c.to_client_len)), 0x5eed);
  ASSERT_TRUE(relay.ok());
  const int rc = Move(c.dir, relay.port(), ends.client, name);
  ExpectCompleted(rc, ends, c.dir, srv);
  EXPECT_EQ(relay.to_server().dropped + relay.to_client().dropped,
            c.to_server_len + c.to_client_len);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, FirstLossTest,
    ::testing::Combine(
        ::testing::Values(FirstLossCase{"AnswerGet", Dir::kGet, 0, 0, 0, 1},
                          FirstLossCase{"AnswerPut", Dir::kPut, 0, 0, 0, 1},
                          FirstLossCase{"HandshakeGet", Dir::kGet, 0, 1, 0, 0},
                          FirstLossCase{"HandshakePut", Dir::kPut, 0, 1, 0, 0},
                          FirstLossCase{"AnswerAndFlightGet", Dir::kGet, 0, 0, 0, 200},
                          FirstLossCase{"FirstDataGet", Dir::kGet, 0, 0, 1, 64},
                          FirstLossCase{"FirstDataPut", Dir::kPut, 2, 64, 0, 0},
                          FirstLossCase{"FirstAcksGet", Dir::kGet, 2, 10, 0, 0},
                          FirstLossCase{"FirstAcksPut", Dir::kPut, 0, 0, 1, 10},
                          FirstLossCase{"FlightAndAcksPut", Dir::kPut, 2, 300, 1, 10}),
        ::testing::Values(size_t{300000}, 2 * kMiB + 5)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) < kMiB ? "Short" : "Long");
    });

// ---------------------------------------------------------------------------
// A client with two or three interfaces whose first one is late towards it:
// the server took that channel at its handshake, but the client either gave
// up on it (its four attempts' waits end seconds before the answer comes) or
// took it late (the answer comes seconds inside them). Blocks and their
// resends go to the channels that acknowledge, and the file arrives whole.

struct LateCase {
  const char *label;
  Dir dir;
  int interfaces;
  int hs_wait_ms;  // the client's wait per handshake attempt
  int delay_ms;    // how late the first interface's datagrams reach the client
  bool taken;      // the late interface is taken
};

class LateInterfaceTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateInterfaceTest, OtherInterfacesCarryTheFile) {
  const LateCase c = GetParam();
  const std::string name = "late.bin";
  Ends ends(c.dir, name, 8 * kMiB + 11);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  vanq_test::RelayImpairment late;
  late.delay_path = 0;  // the client's first interface asks first
  late.delay_ms = c.delay_ms;
  vanq_test::UdpRelay relay(srv.port(), {}, late, 0x5eed);
  ASSERT_TRUE(relay.ok());
  ClientConfig cc;
  cc.interfaces = c.interfaces;
  cc.hs_wait_ms = c.hs_wait_ms;
  Client client(WholeFiles(ends.client.path()), cc);
  const int rc = c.dir == Dir::kPut ? client.Put(relay.port(), name) : client.Get(relay.port(), name);
  EXPECT_EQ(client.InterfaceUp(0), c.taken);
  client.Close();  // its FIN ends the server's receive
  const Ended ended = ExpectCompleted(rc, ends, c.dir, srv);
  EXPECT_TRUE(ended.channel_up[0]);
  EXPECT_GT(relay.to_client().delayed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, LateInterfaceTest,
    // Given up: attempts over after 1 s, the answer at 6 s; taken late: the
    // answer at 2 s, the attempts over after 20 s. Seconds to spare either
    // way for a loaded machine.
    ::testing::Values(LateCase{"GivenUpTwoGet", Dir::kGet, 2, 250, 6000, false},
                      LateCase{"GivenUpTwoPut", Dir::kPut, 2, 250, 6000, false},
                      LateCase{"GivenUpThreeGet", Dir::kGet, 3, 250, 6000, false},
                      LateCase{"GivenUpThreePut", Dir::kPut, 3, 250, 6000, false},
                      LateCase{"TakenLateTwoGet", Dir::kGet, 2, 5000, 2000, true},
                      LateCase{"TakenLateTwoPut", Dir::kPut, 2, 5000, 2000, true},
                      LateCase{"TakenLateThreeGet", Dir::kGet, 3, 5000, 2000, true},
                      LateCase{"TakenLateThreePut", Dir::kPut, 3, 5000, 2000, true}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A client whose NAT gives it a new port in the middle of a transfer keeps
// it: the server follows the peer to its new port (data, acknowledgements).

class RebindTest : public ::testing::TestWithParam<Dir> {};

TEST_P(RebindTest, PeerMovingToANewPortKeepsItsTransfer) {
  const Dir dir = GetParam();
  const std::string name = "moving.bin";
  Ends ends(dir, name, 2 * kMiB + 77);
  ServerConfig sc;
  sc.max_rate_bps = 16000000;  // about a second, so that acknowledgements use both ports
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  vanq_test::RelayImpairment up;
  // A put moves after 600 of its 2115 data packets; a get after its handshake
  // and the first two acknowledgements.
  up.rebind_after = dir == Dir::kPut ? 600 : 4;
  vanq_test::UdpRelay relay(srv.port(), up, {}, 0x5eed);
  ASSERT_TRUE(relay.ok());
  ASSERT_EQ(Move(dir, relay.port(), ends.client, name), 0);
  EXPECT_EQ(ends.Receiver(dir).Read(name), ends.data);
  EXPECT_EQ(relay.to_server().rebound.load(), 1);
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
}

INSTANTIATE_TEST_SUITE_P(Directions, RebindTest, ::testing::Values(Dir::kPut, Dir::kGet),
                         [](const auto &info) { return std::string(DirName(info.param)); });

// ---------------------------------------------------------------------------
// Another process that read the session id sends while the real peer keeps
// sending: from another port of the client's address or from another host
// (127.0.0.2), some after asking again and again, without a token or with
// another name's, for a channel of the session. Data, FIN, reset, final acknowledgement or an
// acknowledgement numbered far ahead changes nothing, every forged datagram
// is dropped and counted, the forger is given no channel and no file data
// (it may only listen), and the transfer completes byte-identical. The peer
// counts as active while it was heard within rebind_quiet_ms, set well above
// a loaded machine's stalls.

struct ForgeCase {
  const char *label;
  Dir dir;
  // The forged datagram number i for the running session s of a file of size
  // bytes, or null: the forger only listens.
  Bytes (*forge)(const VanqSession *s, long i, size_t size);
  uint32_t host = INADDR_LOOPBACK;  // the forger's address (host order)
  bool join = false;                // asks for channel 1 of the session first
  bool wrong_token = false;         // ... with the token of another name (else none)
};

// Data for block i (modulo the file's blocks) on channel (both nibbles).
Bytes ForgedDataOn(uint8_t channel, const VanqSession *s, long i, size_t size) {
  const long blocks = static_cast<long>((size + kBlock - 1) / kBlock);
  vanq_test::DataSpec d;
  d.session_id = s->session_id;
  d.channel = d.iface = channel;
  d.block = static_cast<uint32_t>(i % blocks);
  d.channel_seq = static_cast<uint16_t>(i);
  const size_t len = std::min<size_t>(kBlock, size - size_t(d.block) * kBlock);
  return vanq_test::BuildData(d, Bytes(len, 0xEE));
}
Bytes ForgedData(const VanqSession *s, long i, size_t size) { return ForgedDataOn(0, s, i, size); }
Bytes ForgedDataOn1(const VanqSession *s, long i, size_t size) { return ForgedDataOn(1, s, i, size); }
Bytes ForgedFin(const VanqSession *s, long, size_t) { return vanq_test::BuildFin(s->session_id); }
Bytes ForgedReset(const VanqSession *s, long, size_t) {
  return vanq_test::BuildReset(s->session_id, s->last_ack_no.load());
}
Bytes ForgedFinalAck(const VanqSession *s, long, size_t size) {
  const uint32_t blocks = static_cast<uint32_t>((size + kBlock - 1) / kBlock);
  return vanq_test::BuildAck(s->session_id, s->last_ack_no.load(), true, blocks, 0, {});
}
Bytes ForgedFarAheadAck(const VanqSession *s, long, size_t) {
  return vanq_test::BuildAck(s->session_id, static_cast<uint16_t>(s->last_ack_no.load() + 16000),
                             false, 0, 0, {});
}

// The engine's token of name.
Bytes TokenOf(const std::string &name) {
  char token[41] = {};
  dolv_gen_auth(name.c_str(), token);
  return Bytes(token, token + 40);
}

// A request for channel 1 of the running session s, tokenless or with the
// token of another name.
Bytes JoinRequest(const VanqSession *s, Dir dir, const std::string &name, size_t size,
                  bool wrong_token) {
  vanq_test::HandshakeSpec hs;
  if (wrong_token) hs.blob = TokenOf(name + ".other");
  hs.session_id = s->session_id;
  hs.channel = 1;
  hs.direction = dir == Dir::kPut ? 1 : 0;
  hs.file_size = dir == Dir::kPut ? size : 0;
  hs.block_size = kBlock;
  hs.name = name;
  return vanq_test::BuildHandshake(hs);
}

class ForgeTest : public ::testing::TestWithParam<ForgeCase> {};

TEST_P(ForgeTest, ForgerChangesNothing) {
  const ForgeCase c = GetParam();
  const std::string name = "forged.bin";
  const size_t size = 2 * kMiB + 77;
  Ends ends(c.dir, name, size);
  ServerConfig sc;
  sc.max_rate_bps = 16000000;  // about a second of transfer to forge into
  sc.rebind_quiet_ms = 3000;
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  vanq_test::TestPeer forger(c.host);
  ASSERT_TRUE(forger.ok());
  forger.SetTarget(srv.port());

  std::atomic<bool> done{false};
  long forged = 0, asked = 0, refused = 0, admitted = 0, data_bytes = 0;
  std::thread inject([&] {
    for (long round = 0; !done; ++round) {
      Bytes join, d;
      // Only once data flows: the real peer is active then.
      srv.WithRunning([&](VanqSession *s) {
        if (s->total_traffic.load() == 0) return;
        if (c.join && round % 20 == 0) join = JoinRequest(s, c.dir, name, size, c.wrong_token);
        if (c.forge != nullptr) d = c.forge(s, forged, size);
      });
      if (!join.empty() && forger.Send(join)) ++asked;
      if (!d.empty() && forger.Send(d)) ++forged;
      Bytes r;
      while (forger.Recv(&r, 0)) {
        const VanqHeader h = vanq_test::Header(r);
        if (h.kind == VANQ_KIND_DATA) data_bytes += static_cast<long>(r.size());
        if (h.kind == VANQ_KIND_HANDSHAKE) ++(vanq_test::ReplyCode(r) == 0 ? admitted : refused);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int rc = Move(c.dir, srv.port(), ends.client, name);
  done = true;
  inject.join();
  const Ended ended = ExpectCompleted(rc, ends, c.dir, srv);
  if (c.forge != nullptr) {
    EXPECT_GT(forged, 0);
    EXPECT_GT(ended.dropped, 0u);
  }
  if (c.join) {
    EXPECT_GT(asked, 0);
    EXPECT_GT(refused, 0);
  }
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(data_bytes, 0);
  EXPECT_EQ(ended.channel_bytes[1], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForgeTest,
    ::testing::Values(ForgeCase{"DataPut", Dir::kPut, &ForgedData},
                      ForgeCase{"FinPut", Dir::kPut, &ForgedFin},
                      ForgeCase{"FinGet", Dir::kGet, &ForgedFin},
                      ForgeCase{"ResetGet", Dir::kGet, &ForgedReset},
                      ForgeCase{"FinalAckGet", Dir::kGet, &ForgedFinalAck},
                      ForgeCase{"FarAheadAckGet", Dir::kGet, &ForgedFarAheadAck},
                      ForgeCase{"JoinDataPut", Dir::kPut, &ForgedDataOn1, INADDR_LOOPBACK + 1, true},
                      ForgeCase{"JoinListenGet", Dir::kGet, nullptr, INADDR_LOOPBACK + 1, true},
                      ForgeCase{"JoinFinalAckGet", Dir::kGet, &ForgedFinalAck, INADDR_LOOPBACK + 1, true},
                      ForgeCase{"JoinResetGet", Dir::kGet, &ForgedReset, INADDR_LOOPBACK + 1, true},
                      // From another port of the client's own address: a join
                      // needs a token of its own there too.
                      ForgeCase{"SameHostJoinDataPut", Dir::kPut, &ForgedDataOn1, INADDR_LOOPBACK, true},
                      ForgeCase{"SameHostWrongTokenJoinDataPut", Dir::kPut, &ForgedDataOn1,
                                INADDR_LOOPBACK, true, true},
                      ForgeCase{"SameHostJoinFinPut", Dir::kPut, &ForgedFin, INADDR_LOOPBACK, true},
                      ForgeCase{"SameHostJoinFinGet", Dir::kGet, &ForgedFin, INADDR_LOOPBACK, true},
                      ForgeCase{"SameHostJoinFinalAckGet", Dir::kGet, &ForgedFinalAck,
                                INADDR_LOOPBACK, true},
                      ForgeCase{"SameHostWrongTokenJoinFinalAckGet", Dir::kGet, &ForgedFinalAck,
                                INADDR_LOOPBACK, true, true}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A handshake for a transfer both ends have finished (the client's second
// interface, late; here a socket on its address with its token) starts
// nothing and changes nothing on disk: the file stays whole and servable.
// A transfer of an empty file ends as it begins, while its client may still
// ask: that one is answered again as it was, and still starts nothing.

struct LateHandshakeCase {
  const char *label;
  Dir dir;
  size_t size;
  int code;  // the late handshake's reply
};

class LateHandshakeTest : public ::testing::TestWithParam<LateHandshakeCase> {};

TEST_P(LateHandshakeTest, StartsNothingAndTheFileStaysServable) {
  const LateHandshakeCase c = GetParam();
  const std::string name = "late.bin";
  Ends ends(c.dir, name, c.size);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  uint32_t sid = 0;
  {
    Client client(WholeFiles(ends.client.path()));
    const int rc = c.dir == Dir::kPut ? client.Put(srv.port(), name) : client.Get(srv.port(), name);
    sid = client.SessionId();
    ExpectCompleted(rc, ends, c.dir, srv);  // the server's transfer is closed too
  }
  vanq_test::TestPeer late;
  ASSERT_TRUE(late.ok());
  late.SetTarget(srv.port());
  vanq_test::HandshakeSpec hs;
  hs.session_id = sid;
  hs.channel = 1;
  hs.direction = c.dir == Dir::kPut ? 1 : 0;
  hs.file_size = c.dir == Dir::kPut ? c.size : 0;
  hs.block_size = kBlock;
  hs.name = name;
  hs.blob = TokenOf(name);
  ASSERT_TRUE(late.Send(vanq_test::BuildHandshake(hs)));
  Bytes r;
  ASSERT_TRUE(late.RecvKind(VANQ_KIND_HANDSHAKE, &r, 60000, sid));
  EXPECT_EQ(vanq_test::ReplyCode(r), c.code);

  EXPECT_FALSE(ends.server.Exists("." + name + ".qmf"));
  EXPECT_EQ(ends.server.Read(name), ends.data);
  TempDir again;
  EXPECT_EQ(Move(Dir::kGet, srv.port(), again, name), 0);
  EXPECT_EQ(again.Read(name), ends.data);
  EXPECT_EQ(srv.WaitEnded(2, 60000).size(), 2u);
  EXPECT_EQ(srv.Accepted(), 2u);  // the transfer and the get: nothing in between
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateHandshakeTest,
    ::testing::Values(LateHandshakeCase{"Put", Dir::kPut, kMiB + 5, VANQ_REPLY_AUTH},
                      LateHandshakeCase{"Get", Dir::kGet, kMiB + 5, VANQ_REPLY_AUTH},
                      LateHandshakeCase{"EmptyPut", Dir::kPut, 0, VANQ_REPLY_OK},
                      LateHandshakeCase{"EmptyGet", Dir::kGet, 0, VANQ_REPLY_OK}),
    [](const auto &info) { return std::string(info.param.label); });

// The answer to an empty get is all its transfer: when it is lost, the
// client's next attempt (its server transfer closed by then) is answered
// again, and the get completes without a second transfer.
TEST(VanqE2E, EmptyGetWhoseAnswerIsLostCompletes) {
  const std::string name = "empty.bin";
  Ends ends(Dir::kGet, name, 0);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  vanq_test::RelayImpairment lose_first;
  lose_first.burst_len = 1;
  vanq_test::UdpRelay relay(srv.port(), {}, lose_first, 1);
  ASSERT_TRUE(relay.ok());
  const int rc = Move(Dir::kGet, relay.port(), ends.client, name);
  EXPECT_EQ(relay.to_client().dropped.load(), 1);
  ExpectCompleted(rc, ends, Dir::kGet, srv);
  EXPECT_EQ(srv.Accepted(), 1u);
}

// ---------------------------------------------------------------------------
// Peers that ask for a file and then only listen.

// Aims peer at the server's port with a receive buffer wide enough that
// counting what arrives sees everything sent.
void AimWide(vanq_test::TestPeer &peer, uint16_t port) {
  int rcvbuf = 16 << 20;
  setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  peer.SetTarget(port);
}

// A fetch request for name on channel of session id, with the name's token.
Bytes FetchRequest(uint32_t id, uint8_t channel, const std::string &name) {
  vanq_test::HandshakeSpec hs;
  hs.session_id = id;
  hs.channel = channel;
  hs.direction = 0;
  hs.name = name;
  hs.blob = TokenOf(name);
  return vanq_test::BuildHandshake(hs);
}

// A fetch request whose source never acknowledges (a forged source address:
// here a peer on 127.0.0.3 that asks and then only listens) draws the
// server's bounded first flight and no more, until the keep-alive time-out
// ends the transfer.

TEST(VanqE2E, FetchFromAnAddressThatNeverAcknowledgesDrawsTheFirstFlightOnly) {
  const std::string name = "lure.bin";
  Ends ends(Dir::kGet, name, 8 * kMiB);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());
  vanq_test::TestPeer victim(INADDR_LOOPBACK + 2);
  ASSERT_TRUE(victim.ok());
  AimWide(victim, srv.port());
  ASSERT_TRUE(victim.Send(FetchRequest(0x10AE, 0, name)));

  long data_bytes = 0;
  bool answered = false;
  std::vector<Ended> ended;
  // The keep-alive time-out ends it after 5 s; the bound only ends a failing wait.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (ended.empty() && Clock::now() < give_up) {
    Bytes d;
    while (victim.Recv(&d, 50)) {
      const VanqHeader h = vanq_test::Header(d);
      if (h.kind == VANQ_KIND_HANDSHAKE) answered = vanq_test::ReplyCode(d) == 0;
      if (h.kind == VANQ_KIND_DATA) data_bytes += static_cast<long>(d.size());
    }
    ended = srv.WaitEnded(1, 0);
  }
  EXPECT_TRUE(answered);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_FAILED);
  EXPECT_EQ(ended[0].error, DOLV_ERR_TIMEOUT);
  EXPECT_GT(data_bytes, 0);
  EXPECT_LE(data_bytes, SEND_FIRST_FLIGHT_BYTES);
  EXPECT_LE(ended[0].stat.totalTraffic, uint64_t{SEND_FIRST_FLIGHT_BYTES});
}

// A channel that joins a running fetch with the name's token (here from
// 127.0.0.3) and then never acknowledges draws no more than a first flight;
// the client's own channel carries the file.
TEST(VanqE2E, JoinedChannelThatNeverAcknowledgesDrawsTheFirstFlightOnly) {
  const std::string name = "joined.bin";
  Ends ends(Dir::kGet, name, 8 * kMiB);
  ServerConfig sc;
  sc.max_rate_bps = 16000000;  // a few seconds: the channel joins while blocks flow
  sc.join_window_ms = 60000;   // the window is not what is shown here: a late join thread still joins
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  vanq_test::TestPeer joiner(INADDR_LOOPBACK + 2);
  ASSERT_TRUE(joiner.ok());
  AimWide(joiner, srv.port());

  std::atomic<bool> done{false};
  bool asked = false, admitted = false;
  long data_bytes = 0;
  std::thread join([&] {
    while (!done) {
      Bytes req;
      if (!asked) {
        srv.WithRunning([&](VanqSession *s) {
          if (s->total_traffic.load() != 0) req = FetchRequest(s->session_id, 1, name);
        });
        if (!req.empty()) asked = joiner.Send(req);
      }
      Bytes r;
      while (joiner.Recv(&r, asked ? 20 : 0)) {
        const VanqHeader h = vanq_test::Header(r);
        if (h.kind == VANQ_KIND_DATA) data_bytes += static_cast<long>(r.size());
        if (h.kind == VANQ_KIND_HANDSHAKE) admitted = admitted || vanq_test::ReplyCode(r) == 0;
      }
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int rc = Move(Dir::kGet, srv.port(), ends.client, name);
  // The server's transfer has ended: loopback delivers at once, so what it
  // sent the joiner is queued by now.
  srv.WaitEnded(1, 60000);
  done = true;
  join.join();
  for (Bytes r; joiner.Recv(&r, 0);)
    if (vanq_test::Header(r).kind == VANQ_KIND_DATA) data_bytes += static_cast<long>(r.size());
  ExpectCompleted(rc, ends, Dir::kGet, srv);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(admitted);
  EXPECT_LE(data_bytes, SEND_FIRST_FLIGHT_BYTES);
}

// ---------------------------------------------------------------------------
// A server's maximum rate holds from the first data packet on, for a
// transfer shorter than the receiver's first measuring window and for one of
// several windows, both ways. The server's own statistics are sampled while
// the transfer runs: at no sample has it carried more than the cap allows
// since its first data could have moved (plus the initial rate's burst until
// the first rate report reaches the sender, and 3%). The check is one-sided:
// a slow machine only moves less. A sending client learns the cap from the
// server's first report, which comes before the server's final
// acknowledgement; how soon depends on the machine, so the burst is taken
// from when the client was seen sending at the cap (at least 40 ms' worth).

struct CapCase {
  const char *label;
  Dir dir;
  size_t size;
};

class CapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CapTest, NeverFasterThanTheServersCap) {
  const CapCase c = GetParam();
  constexpr int kCapBps = 8000000;
  constexpr double kCap = kCapBps / 8.0;  // bytes/s
  constexpr double kInit = VANQ_DEFAULT_INIT_RATE;
  constexpr double kBurst = 200 * 1024;   // 40 ms at the initial rate
  const std::string name = "capped.bin";
  Ends ends(c.dir, name, c.size);
  ServerConfig sc;
  sc.max_rate_bps = kCapBps;
  Server srv(WholeFiles(ends.server.path()), sc);
  ASSERT_TRUE(srv.ok());
  Client client(WholeFiles(ends.client.path()));
  Clock::time_point quiet = Clock::now();  // no data can have moved before
  // Until a sending client is seen at the cap, it may still send at the initial rate.
  std::optional<Clock::time_point> capped;
  if (c.dir == Dir::kGet) capped = quiet;
  auto allowed = [&](Clock::time_point until) {
    const auto burst_end = capped ? std::min(*capped, until) : until;
    const double burst = std::max(kBurst, kInit * std::chrono::duration<double>(burst_end - quiet).count());
    return kCap * 1.03 * std::chrono::duration<double>(until - quiet).count() + burst;
  };
  double worst = 0;  // highest traffic / allowed of any sample
  long samples = 0;
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    // The client closes (its FIN ends the server's transfer) before done.
    rc = c.dir == Dir::kPut ? client.Put(srv.port(), name) : client.Get(srv.port(), name);
    done = true;
  });
  while (!done) {
    const Clock::time_point before = Clock::now();
    DolvStat st{};
    const bool running = srv.RunningStat(&st);
    const Clock::time_point after = Clock::now();
    if (running && st.totalTraffic == 0) quiet = before;
    if (!capped && running && st.totalTraffic > 0 && client.SendRate() <= kCap) capped = Clock::now();
    if (running && st.totalTraffic > 0) {
      worst = std::max(worst, double(st.totalTraffic) / allowed(after));
      ++samples;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  // The server's report reached a sending client before its transfer ended.
  if (c.dir == Dir::kPut) {
    EXPECT_LE(client.SendRate(), kCap);
  }
  if (!capped) capped = Clock::now();
  const Ended ended = ExpectCompleted(rc, ends, c.dir, srv);
  // The whole transfer, resends included: it ended by the time it was seen to.
  worst = std::max(worst, double(ended.stat.totalTraffic) / allowed(Clock::now()));
  EXPECT_GT(samples, 0);
  EXPECT_LE(worst, 1.0) << "traffic reached " << worst << " of what the cap allows";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CapTest,
    ::testing::Values(CapCase{"ShortPut", Dir::kPut, 600 * 1000},
                      CapCase{"ShortGet", Dir::kGet, 600 * 1000},
                      CapCase{"LongPut", Dir::kPut, 3500 * 1000},
                      CapCase{"LongGet", Dir::kGet, 3500 * 1000}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Hostile datagrams against a listening server: it drops or refuses each one
// and still serves the next honest client.

struct Hostile {
  const char *label;
  std::function<Bytes()> make;
};

Bytes Garbage(size_t n, uint8_t first) {
  Bytes b = Pattern(n, 99);
  if (!b.empty()) b[0] = first;
  return b;
}

Bytes WithLength(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes HostileHandshake(const std::function<void(vanq_test::HandshakeSpec &)> &edit) {
  vanq_test::HandshakeSpec hs;
  hs.session_id = 0xBAD0001;
  hs.direction = 1;
  hs.file_size = 5000;
  hs.name = "victim.bin";
  edit(hs);
  return vanq_test::BuildHandshake(hs);
}

TEST(VanqE2E, HostilePeersDoNotStopAnHonestClient) {
  const std::string name = "honest.bin";
  Ends ends(Dir::kPut, name, 200 * kBlock + 1);
  Server srv(WholeFiles(ends.server.path()));
  ASSERT_TRUE(srv.ok());

  const std::vector<Hostile> table = {
      {"one byte", [] { return Bytes{0x80}; }},
      {"31 bytes", [] { return Garbage(31, 0x81); }},
      {"first byte 0x7F", [] { return Garbage(200, 0x7F); }},
      {"first byte 0xC0", [] { return Garbage(200, 0xC0); }},
      {"oversized garbage", [] { return Garbage(9000, 0x80); }},
      {"header-only handshake", [] { return WithLength(HostileHandshake([](auto &) {}), 32); }},
      {"truncated handshake", [] { return WithLength(HostileHandshake([](auto &) {}), 40); }},
      {"path in the name", [] { return HostileHandshake([](auto &h) { h.name = "../escape.bin"; }); }},
      {"dot name", [] { return HostileHandshake([](auto &h) { h.name = ".."; }); }},
      {"wrong token", [] { return HostileHandshake([](auto &h) { h.blob = Bytes(40, 'a'); }); }},
      {"no token", [] { return HostileHandshake([](auto &h) { h.session_id = 0xBAD0002; }); }},
      {"fetch of a missing file",
       [] { return HostileHandshake([](auto &h) { h.direction = 0; h.file_size = 0; h.session_id = 0xBAD0003; }); }},
      {"data for nobody", [] { return vanq_test::BuildData({}, Pattern(100)); }},
      {"ack for nobody", [] { return vanq_test::BuildAck(0x1234, 1, true, 0, 0, {}); }},
      {"reset for nobody", [] { return vanq_test::BuildReset(0x1234, 1); }},
      {"fin for nobody", [] { return vanq_test::BuildFin(0x1234); }},
  };
  vanq_test::TestPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetTarget(srv.port());
  for (const Hostile &h : table) {
    SCOPED_TRACE(h.label);
    EXPECT_TRUE(peer.Send(h.make()));
  }
  // Replies the server owes (handshake refusals) never name a transfer.
  Bytes reply;
  while (peer.Recv(&reply, 300)) {
    if (vanq_test::Header(reply).kind == VANQ_KIND_HANDSHAKE) {
      EXPECT_NE(vanq_test::ReplyCode(reply), 0);
    }
  }

  ASSERT_EQ(Move(Dir::kPut, srv.port(), ends.client, name), 0);
  EXPECT_EQ(ends.server.Read(name), ends.data);
  auto ended = srv.WaitEnded(1, 60000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].name, name);
  EXPECT_EQ(srv.Accepted(), 1u);
  EXPECT_FALSE(std::filesystem::exists(ends.server.path() + "/../escape.bin"));
  EXPECT_FALSE(ends.server.Exists("victim.bin"));
}

}  // namespace
