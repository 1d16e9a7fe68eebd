// Whole transfers over the websocket backend through the public C interface:
// an engine server and engine clients in one process over 127.0.0.1, real
// files in temp folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dolv.h"

// The backend registers itself through a hook only dolv_global_init calls;
// this reference makes the linker keep the backend's object.
extern "C" void (*const volatile ws_transfer_backend_hook)(void) = &ws_backend_init;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr long kBlock = 992;  // the block the default MTU selects
constexpr long kMiB = 1L << 20;

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ws_transfer_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }
  void Write(const std::string &name, const Bytes &b) const {
    std::ofstream(path_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes Read(const std::string &name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string &name) const { return std::filesystem::exists(path_ + "/" + name); }

 private:
  std::string path_;
};

StdStorageInfo WholeFiles(const std::string &dir) {
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.c_str());
  return info;
}

std::atomic<int> g_auth_refused{0};

int CheckToken(DolvHandle transfer, const char *token, int len) {
  char name[256] = {};
  char want[41] = {};
  bool ok = dolv_getName(transfer, name, sizeof name) == 0 && dolv_gen_auth(name, want) == 0 &&
            len == 40 && CRYPTO_memcmp(token, want, 40) == 0;
  if (!ok) g_auth_refused++;
  return ok ? 0 : DOLV_ERR_INVALID_DATA;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Ended {
  std::string name;
  int event = 0;
  int error = 0;
  DolvStat stat{};
};

// An engine server with an accept loop: every accepted group is waited for,
// recorded and closed, as a node task does.
class Server {
 public:
  explicit Server(const StdStorageInfo &info, int encrypt = 0, int direction = -1) {
    dolv_global_init();
    if (getenv("WS_TEST_LOG") != nullptr) dolv_setLogLevel(4);
    ops_ = std_storage_new(&info);
    for (int attempt = 0; attempt < 5 && h_ == nullptr; ++attempt) {
      h_ = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_WS);
      port_ = FreePort();
      int rc = dolv_setCallbacks(h_, ops_);
      if (rc == 0) rc = dolv_setOpt(h_, DOLV_OPT_ENCRYPT_TYPE, &encrypt, sizeof encrypt);
      if (rc == 0) rc = dolv_setOpt(h_, DOLV_OPT_SERVE_DIRECTION, &direction, sizeof direction);
      if (rc == 0)
        rc = dolv_setOpt(h_, DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<const void *>(&CheckToken),
                         sizeof(void *));
      if (rc == 0) rc = dolv_bind(h_, "127.0.0.1", port_);
      if (rc == 0) rc = dolv_listen(h_, 5);
      if (rc != 0) {
        dolv_close(h_);
        h_ = nullptr;
      }
    }
    if (h_ != nullptr) acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Server() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto &t : waiters_) t.join();
    if (h_ != nullptr) dolv_close(h_);
    std_storage_free(ops_);
  }
  bool ok() const { return h_ != nullptr; }
  uint16_t port() const { return port_; }
  // Stops the next accepted group as soon as it is accepted.
  void StopOnAccept() { stop_on_accept_ = true; }
  // Waits until n transfers ended (or a generous bound passed) and returns them.
  std::vector<Ended> WaitEnded(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return ended_.size() >= n; });
    return ended_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      DolvHandle t = dolv_accept(h_, 100000);
      if (t == nullptr) continue;
      if (stop_on_accept_) dolv_stopGetFile(t);
      waiters_.emplace_back([this, t] {
        Ended e;
        char name[256] = {};
        dolv_getName(t, name, sizeof name);
        e.name = name;
        e.event = dolv_wait(t);
        e.error = dolv_getLastError(t);
        dolv_getOpt(t, DOLV_OPT_STAT, &e.stat, sizeof e.stat);
        dolv_close(t);
        std::lock_guard<std::mutex> lk(mu_);
        ended_.push_back(e);
        cv_.notify_all();
      });
    }
  }

  IOUtilOps *ops_ = nullptr;
  DolvHandle h_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_on_accept_{false};
  std::thread acceptor_;
  std::list<std::thread> waiters_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ended> ended_;
};

enum class Dir { kPut, kGet };

struct ClientOpts {
  int encrypt = 0;
  bool wrong_token = false;
  long offset = 0;
  long size = 0;
};

// One client transfer; returns the call's result and its statistics.
int Move(const StdStorageInfo &info, uint16_t port, Dir dir, const std::string &name,
         const ClientOpts &o = {}, DolvStat *st = nullptr, DolvHandle *keep = nullptr) {
  IOUtilOps *ops = std_storage_new(&info);
  DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, DOLV_BACKEND_WS);
  dolv_setCallbacks(h, ops);
  dolv_setOpt(h, DOLV_OPT_ENCRYPT_TYPE, &o.encrypt, sizeof o.encrypt);
  DolvAuthBlob blob{};
  dolv_gen_auth(o.wrong_token ? "another-name" : name.c_str(), reinterpret_cast<char *>(blob.data));
  blob.len = 40;
  dolv_setOpt(h, DOLV_OPT_AUTH, &blob, sizeof blob);
  int rc = dir == Dir::kPut ? dolv_putFile(h, "127.0.0.1", port, name.c_str(), o.offset, o.size)
                            : dolv_getFile(h, "127.0.0.1", port, name.c_str());
  if (st != nullptr) dolv_getOpt(h, DOLV_OPT_STAT, st, sizeof *st);
  if (keep != nullptr) {
    *keep = h;
  } else {
    dolv_close(h);
  }
  std_storage_free(ops);
  return rc;
}

// ---- sizes x encryption x direction ----------------------------------------

using Case = std::tuple<long, int, Dir>;

class WsTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(WsTransfer, MovesTheWholeFileAndBothEndsAgree) {
  const auto [size, encrypt, dir] = GetParam();
  TempDir sdir, cdir;
  const std::string name = "file.bin";
  const Bytes data = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size + encrypt));
  const TempDir &from = dir == Dir::kPut ? cdir : sdir;
  const TempDir &to = dir == Dir::kPut ? sdir : cdir;
  from.Write(name, data);
  Server srv(WholeFiles(sdir.path()), encrypt);
  ASSERT_TRUE(srv.ok());
  DolvStat st{};
  ClientOpts o;
  o.encrypt = encrypt;
  ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), dir, name, o, &st), 0);
  EXPECT_EQ(st.totalBytes, size);
  EXPECT_EQ(to.Read(name), data);
  EXPECT_FALSE(to.Exists("." + name + ".qmf"));
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].name, name);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
  EXPECT_EQ(ended[0].stat.totalBytes, size);
}

std::string CaseName(const ::testing::TestParamInfo<Case> &i) {
  return "Size" + std::to_string(std::get<0>(i.param)) + "Enc" + std::to_string(std::get<1>(i.param)) +
         (std::get<2>(i.param) == Dir::kPut ? "Put" : "Get");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WsTransfer,
                         ::testing::Combine(::testing::Values(0L, 1L, kBlock - 1, kBlock, kBlock + 1,
                                                              5 * kMiB),
                                            ::testing::Values(0, 1, 2, 3, 4, 5),
                                            ::testing::Values(Dir::kPut, Dir::kGet)),
                         CaseName);

}  // namespace
