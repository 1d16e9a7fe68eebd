// Helpers of the websocket backend's tests: files, an engine server with an
// accept loop, and one client transfer through the public C interface (of
// either backend: the websocket one unless told).
#ifndef TESTS_ENGINE_WS_WS_TEST_UTIL_H
#define TESTS_ENGINE_WS_WS_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dolv.h"
#include "../../free_port.h"
#include "../storage_files.h"

namespace ws_test {

using Bytes = std::vector<unsigned char>;
constexpr long kBlock = 992;  // the block the default MTU selects
constexpr long kMiB = 1L << 20;

inline Bytes Pattern(size_t n, unsigned seed) {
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

using testing_dolv::ReadAt;
using testing_dolv::Segments;
using testing_dolv::WholeFiles;
using testing_dolv::WriteSparse;

inline std::atomic<int> g_auth_refused{0};

inline int CheckToken(DolvHandle transfer, const char *token, int len) {
  char name[256] = {};
  char want[41] = {};
  bool ok = dolv_getName(transfer, name, sizeof name) == 0 && dolv_gen_auth(name, want) == 0 &&
            len == 40 && CRYPTO_memcmp(token, want, 40) == 0;
  if (!ok) g_auth_refused++;
  return ok ? 0 : DOLV_ERR_INVALID_DATA;
}

// A port for a server of backend started later (it listens on every address).
inline uint16_t FreePort(uint32_t backend = DOLV_BACKEND_WS) {
  return testing_util::FreeServerPort(backend == DOLV_BACKEND_WS ? SOCK_STREAM : SOCK_DGRAM);
}

// A socket listening on 127.0.0.1 at a free port (in *port), or -1. With
// below_ephemeral the port lies under the kernel's range for local ports, so
// that no connection (another test's, or a client connecting to itself) can
// take it once the socket closes and before a server binds it there.
inline int ListenLoopback(uint16_t *port, bool below_ephemeral = false) {
  const int low = below_ephemeral ? testing_util::LocalPortsFrom() : 32768;
  const int first = std::max(1024, low - 10000);
  std::minstd_rand draw(std::random_device{}());
  for (int attempt = 0; attempt < (below_ephemeral ? 200 : 1); ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (below_ephemeral && low > first) a.sin_port = htons(uint16_t(first + int(draw() % unsigned(low - first))));
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      continue;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  return -1;
}

// A socket connected to 127.0.0.1:port from the address from (one of
// 127.0.0.0/8), with a receive buffer of rcvbuf bytes unless 0; -1 on failure.
inline int ConnectFrom(uint16_t port, const char *from, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  // port 0: a free one, tried again on a clash.
  explicit Server(const StdStorageInfo &info, int encrypt = 0, int direction = -1, uint16_t port = 0,
                  uint32_t backend = DOLV_BACKEND_WS) {
    dolv_global_init();
    if (getenv("WS_TEST_LOG") != nullptr) dolv_setLogLevel(4);
    ops_ = std_storage_new(&info);
    for (int attempt = 0; attempt < (port != 0 ? 1 : 5) && h_ == nullptr; ++attempt) {
      h_ = dolv_open(DOLV_ROLE_SERVER, backend);
      port_ = port != 0 ? port : FreePort(backend);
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
  // The bytes done of the transfers being waited for (0 when none).
  long Progress() {
    std::lock_guard<std::mutex> lk(mu_);
    long most = 0;
    for (DolvHandle t : running_) {
      DolvStat st{};
      if (dolv_getOpt(t, DOLV_OPT_STAT, &st, sizeof st) == 0) most = std::max(most, st.totalBytes);
    }
    return most;
  }
  // Sets the maximum bit rate of every transfer being waited for.
  void SetRunningRate(int rate) {
    std::lock_guard<std::mutex> lk(mu_);
    for (DolvHandle t : running_) dolv_setOpt(t, DOLV_OPT_MAX_BITRATE, &rate, sizeof rate);
  }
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
      {
        std::lock_guard<std::mutex> lk(mu_);
        running_.push_back(t);
      }
      waiters_.emplace_back([this, t] {
        Ended e;
        char name[256] = {};
        dolv_getName(t, name, sizeof name);
        e.name = name;
        e.event = dolv_wait(t);
        e.error = dolv_getLastError(t);
        dolv_getOpt(t, DOLV_OPT_STAT, &e.stat, sizeof e.stat);
        {
          std::lock_guard<std::mutex> lk(mu_);
          std::erase(running_, t);
        }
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
  std::vector<DolvHandle> running_;
};

enum class Dir { kPut, kGet };

struct ClientOpts {
  int encrypt = 0;
  int rate = 0;                                // bits/s, 0 = no limit
  std::atomic<DolvHandle> *publish = nullptr;  // receives the handle while the call runs
  bool wrong_token = false;
  bool no_token = false;
  long offset = 0;
  long size = 0;
  uint32_t backend = DOLV_BACKEND_WS;
};

// One client transfer; returns the call's result and its statistics.
inline int Move(const StdStorageInfo &info, uint16_t port, Dir dir, const std::string &name,
                const ClientOpts &o = {}, DolvStat *st = nullptr) {
  IOUtilOps *ops = std_storage_new(&info);
  DolvHandle h = dolv_open(DOLV_ROLE_CLIENT, o.backend);
  dolv_setCallbacks(h, ops);
  dolv_setOpt(h, DOLV_OPT_ENCRYPT_TYPE, &o.encrypt, sizeof o.encrypt);
  if (o.rate > 0) dolv_setOpt(h, DOLV_OPT_MAX_BITRATE, &o.rate, sizeof o.rate);
  if (o.publish != nullptr) o.publish->store(h);
  DolvAuthBlob blob{};
  dolv_gen_auth(o.wrong_token ? "another-name" : name.c_str(), reinterpret_cast<char *>(blob.data));
  blob.len = 40;
  if (!o.no_token) dolv_setOpt(h, DOLV_OPT_AUTH, &blob, sizeof blob);
  int rc = dir == Dir::kPut ? dolv_putFile(h, "127.0.0.1", port, name.c_str(), o.offset, o.size)
                            : dolv_getFile(h, "127.0.0.1", port, name.c_str());
  if (st != nullptr) dolv_getOpt(h, DOLV_OPT_STAT, st, sizeof *st);
  if (o.publish != nullptr) o.publish->store(nullptr);
  dolv_close(h);
  std_storage_free(ops);
  return rc;
}

}  // namespace ws_test

#endif
