/*
 * Runs a background thread that polls the listening socket and one connected upstream socket per
 * client source address. It passes each datagram through its direction's impairments and sends on
 * what is left. Direction 0 runs from the client to the server, from the listening socket out
 * through the path's upstream socket; direction 1 runs back from an upstream socket to the path's
 * client address via the listening socket. Reordered and delayed datagrams live only inside Run,
 * while counters_ are atomics that other threads read. The constructor binds the listening socket
 * before starting the thread, and the destructor joins the thread before closing that socket.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace vanq_test {
namespace {

// This is large enough for any UDP payload, so a receive never truncates a datagram.
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxPaths = 32;
constexpr int kPollMs = 10;
// Held datagrams are only checked once per poll round, so one with no follower may wait up to
// kHoldLimit plus kPollMs.
constexpr auto kHoldLimit = std::chrono::milliseconds(5);

int UdpSocket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The socket listens on loopback only; port 0 lets the kernel pick a free port.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Path {
  sockaddr_in client;
  int fd;  // connected to the server
  // Set once this path has moved to a new upstream port, so each path is rebound at most once.
  bool rebound = false;
};

// A socket of a new port connected to the server, or -1.
int Upstream(const sockaddr_in &server) {
  int fd = UdpSocket(0);
  // Connecting lets send() go without an address and keeps the socket to datagrams from the
  // server.
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// A datagram held back for reordering, with where it goes.
struct Held {
  bool set = false;
  std::vector<uint8_t> data;
  int fd = -1;
  sockaddr_in to{};
  bool use_to = false;
  std::chrono::steady_clock::time_point since;
};

// A datagram of a delayed path, with when and where it goes.
struct Late {
  std::chrono::steady_clock::time_point due;
  int fd;
  bool use_to;
  sockaddr_in to;
  std::vector<uint8_t> data;
};

void SendOn(int fd, const sockaddr_in *to, const uint8_t *data, size_t len) {
  if (to != nullptr) {
    sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(to), sizeof *to);
  } else {
    send(fd, data, len, 0);
  }
}

}  // namespace

UdpRelay::UdpRelay(uint16_t server_port, const RelayImpairment &to_server,
                   const RelayImpairment &to_client, uint64_t seed)
    : impair_{to_server, to_client}, seed_(seed), server_port_(server_port) {
  // Binding to port 0 means the chosen port is only known after getsockname reads it back.
  listen_fd_ = UdpSocket(0);
  if (listen_fd_ < 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

UdpRelay::~UdpRelay() {
  // Run checks stop_ once per poll round, so joining can take up to about kPollMs.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void UdpRelay::Run() {
  // With a fixed seed, the choices depend only on the order in which datagrams arrive.
  std::mt19937_64 rng(seed_);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::vector<Path> paths;
  Held held[2];
  std::deque<Late> late[2];
  std::vector<uint8_t> buf(kMaxDatagram);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(server_port_);

  auto flush_held = [&](int dir) {
    Held &h = held[dir];
    if (!h.set) return;
    SendOn(h.fd, h.use_to ? &h.to : nullptr, h.data.data(), h.data.size());
    counters_[dir].forwarded++;
    h.set = false;
  };

  // Applies one direction's impairments to a datagram of path `path` and
  // sends what is left.
  auto pass = [&](int dir, size_t path, int fd, const sockaddr_in *to, const uint8_t *data,
                  size_t len) {
    const RelayImpairment &im = impair_[dir];
    RelayCounters &c = counters_[dir];
    // A delayed datagram skips loss, burst, duplication and reordering. It counts as forwarded
    // only when it finally goes out. All entries share one delay, so their due times keep arrival
    // order and the drain loop need only look at the front.
    if (im.delay_path >= 0 && path == size_t(im.delay_path) && im.delay_ms > 0) {
      late[dir].push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(im.delay_ms),
                           fd, to != nullptr, to != nullptr ? *to : sockaddr_in{},
                           std::vector<uint8_t>(data, data + len)});
      c.seen++;
      c.delayed++;
      return;
    }
    // n is the index before incrementing, and delayed datagrams count too. For example,
    // burst_after 10 with burst_len 3 drops indices 10, 11 and 12.
    long n = c.seen++;
    bool in_burst = im.burst_len > 0 && n >= im.burst_after && n < im.burst_after + im.burst_len;
    if (in_burst || (im.loss > 0 && coin(rng) < im.loss)) {
      c.dropped++;
      return;
    }
    int copies = (im.duplicate > 0 && coin(rng) < im.duplicate) ? 2 : 1;
    if (copies == 2) c.duplicated++;
    // For a duplicate, one copy is held and the other goes now; the held copy then follows at once
    // through the flush below.
    if (im.reorder > 0 && !held[dir].set && coin(rng) < im.reorder) {
      Held &h = held[dir];
      h.set = true;
      h.data.assign(data, data + len);
      h.fd = fd;
      h.use_to = to != nullptr;
      if (to != nullptr) h.to = *to;
      h.since = std::chrono::steady_clock::now();
      c.reordered++;
      if (--copies == 0) return;
    }
    for (int i = 0; i < copies; ++i) {
      SendOn(fd, to, data, len);
      c.forwarded++;
    }
    // Flushing after the new datagram is what moves the held one behind it.
    flush_held(dir);
  };

  // Sockets a rebinding replaced: closed once this pass no longer polls them.
  std::vector<int> retired;
  while (!stop_) {
    // A retired socket is closed only after the poll that listed it has ended.
    for (int fd : retired) close(fd);
    retired.clear();
    std::vector<pollfd> pfds;
    pfds.push_back({listen_fd_, POLLIN, 0});
    for (const Path &p : paths) pfds.push_back({p.fd, POLLIN, 0});
    int rc = poll(pfds.data(), pfds.size(), kPollMs);
    auto now = std::chrono::steady_clock::now();
    for (int dir = 0; dir < 2; ++dir) {
      if (held[dir].set && now - held[dir].since >= kHoldLimit) flush_held(dir);
      while (!late[dir].empty() && late[dir].front().due <= now) {
        const Late &l = late[dir].front();
        SendOn(l.fd, l.use_to ? &l.to : nullptr, l.data.data(), l.data.size());
        counters_[dir].forwarded++;
        late[dir].pop_front();
      }
    }
    // A time-out or a poll error such as an interrupt just starts a new round.
    if (rc <= 0) continue;

    if (pfds[0].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(listen_fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) break;
        Path *path = nullptr;
        for (Path &p : paths) {
          if (p.client.sin_port == from.sin_port && p.client.sin_addr.s_addr == from.sin_addr.s_addr) {
            path = &p;
          }
        }
        if (path == nullptr) {
          // Once kMaxPaths paths exist, datagrams from new addresses are dropped without being
          // counted.
          if (paths.size() >= kMaxPaths) continue;
          int fd = Upstream(server);
          if (fd < 0) continue;
          paths.push_back({from, fd});
          path = &paths.back();
        }
        const long rebind = impair_[0].rebind_after;
        // seen counts datagrams from all paths, so each path rebinds on its own first datagram
        // once the total reaches rebind_after. With rebind_after 5, the sixth datagram overall
        // triggers it.
        if (rebind > 0 && !path->rebound && counters_[0].seen >= rebind) {
          int fd = Upstream(server);
          if (fd >= 0) {
            retired.push_back(path->fd);
            path->fd = fd;
            path->rebound = true;
            counters_[0].rebound++;
          }
        }
        // The index is the order in which each path was first seen, which delay_path refers to.
        pass(0, size_t(path - paths.data()), path->fd, nullptr, buf.data(),
             static_cast<size_t>(n));
      }
    }
    for (size_t i = 1; i < pfds.size(); ++i) {
      // A port given up is gone: what reaches it is lost.
      if (!(pfds[i].revents & POLLIN) || pfds[i].fd != paths[i - 1].fd) continue;
      for (;;) {
        ssize_t n = recv(pfds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        // Replies leave from the listening port towards the client's recorded address.
        pass(1, i - 1, listen_fd_, &paths[i - 1].client, buf.data(), static_cast<size_t>(n));
      }
    }
  }
  // Held and late datagrams still pending at stop are never sent.
  for (const Path &p : paths) close(p.fd);
  for (int fd : retired) close(fd);
}

}  // namespace vanq_test
