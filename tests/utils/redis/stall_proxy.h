// A TCP relay on 127.0.0.1 in front of a redis-server that can hold back one
// request or one reply, as a stalled network or a busy server would: the
// first piece a client sends that contains a given text (a command name)
// after HoldNext, or the first piece a server sends after
// ReleaseAndHoldNextReply, is kept until Release; everything else passes at
// once, both ways.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace utils::redis::test {

class StallProxy {
 public:
  explicit StallProxy(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~StallProxy() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      holding_ = false;
    }
    cv_.notify_all();
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : relays_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  // 0 when the relay could not listen.
  int port() const { return port_; }

  void HoldNext(std::string text) {
    std::lock_guard lock(mu_);
    pattern_ = std::move(text);
  }
  // Sends on the request that is held and holds the next reply instead.
  void ReleaseAndHoldNextReply() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      hold_reply_ = true;
    }
    cv_.notify_all();
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  // Sends on what is held; later pieces pass.
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      pattern_.clear();
      hold_reply_ = false;
    }
    cv_.notify_all();
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }
  void Accept() {
    while (!Stopped()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(target_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  // Waits while the piece just read is held (until Release or the end).
  void MaybeHold(const char* data, std::size_t n, bool reply) {
    std::unique_lock lock(mu_);
    if (reply) {
      if (!hold_reply_) return;
      hold_reply_ = false;
    } else {
      if (pattern_.empty() || std::string_view(data, n).find(pattern_) == std::string_view::npos) return;
      pattern_.clear();
    }
    holding_ = true;
    cv_.wait(lock, [&] { return !holding_ || stop_; });
  }
  static bool WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  void Relay(int client, int server) {
    char buf[16384];
    while (!Stopped()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        MaybeHold(buf, static_cast<std::size_t>(n), false);
        if (!WriteAll(server, buf, static_cast<std::size_t>(n))) break;
      }
      if (p[1].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        MaybeHold(buf, static_cast<std::size_t>(n), true);
        if (!WriteAll(client, buf, static_cast<std::size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pattern_;   // guarded by mu_
  bool hold_reply_ = false;  // guarded by mu_
  bool holding_ = false;     // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread accepter_;
  std::list<std::thread> relays_;  // touched by the accepter, then by the destructor after joining it
};

}  // namespace utils::redis::test
