// Free ports for tests: chosen by the kernel on 127.0.0.1 (tests running at
// the same time never pick the same one), or, for a server that binds its
// port later, drawn below the kernel's range for connections' own ports.
#ifndef PALUN_TESTS_FREE_PORT_H
#define PALUN_TESTS_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace testing_util {

// A port that is free for the socket type (SOCK_STREAM or SOCK_DGRAM) at this
// moment: the one the kernel gives a socket bound to port 0. 0 on failure.
inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The first port of the kernel's range for the local ports of connections
// (32768, its default, when the range cannot be read).
inline int LocalPortsFrom() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Whether port is free for a socket of type bound to every address, as a
// server listening on all of them binds it (IPv6 and IPv4 at once where the
// machine has IPv6): a port that a connection from any address of the
// machine holds, or held a moment ago (TIME_WAIT), is not.
inline bool FreeOnEveryAddress(uint16_t port, int type) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  bool free = false;
  if (fd >= 0) {
    const int no = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else if ((fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0)) >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (fd >= 0) ::close(fd);
  return free;
}

// A port drawn at random from [first, last) for which free(port) holds; 0
// when none of 200 draws did.
template <class Free>
uint16_t DrawPort(int first, int last, Free&& free) {
  if (last <= first) return 0;
  std::minstd_rand draw(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(first + int(draw() % unsigned(last - first)));
    if (free(port)) return port;
  }
  return 0;
}

// A port for a server that binds it later (a process still to be started,
// perhaps on every address), free at this moment on every address for type
// (SOCK_STREAM, SOCK_DGRAM, or 0 for both), drawn from the 10000 ports below
// the kernel's range for local ports. A port the kernel picks for a socket
// bound to 127.0.0.1 can be a connection's own port on another address of
// 127.0.0.0/8, and, once given up, can become the own port of any new
// connection before the server binds it, for the minute of its TIME_WAIT;
// below the range no connection takes it. Servers of tests running at the
// same time may still draw the same port: their set-up tries another. 0 when
// none was found free.
inline uint16_t FreeServerPort(int type = SOCK_STREAM) {
  const int last = LocalPortsFrom();
  return DrawPort(last - 10000 > 1024 ? last - 10000 : 1024, last, [type](uint16_t port) {
    return (type == SOCK_DGRAM || FreeOnEveryAddress(port, SOCK_STREAM)) &&
           (type == SOCK_STREAM || FreeOnEveryAddress(port, SOCK_DGRAM));
  });
}

// A port of 127.0.0.1 free for type at this moment, drawn at random from
// [first, last): for a server that binds it only seconds later. Below the
// kernel's range for local ports (from 32768 by default) no connection's own
// port can take it meanwhile. 0 when none was found free.
inline uint16_t FreeLoopbackPortIn(int first, int last, int type = SOCK_STREAM) {
  return DrawPort(first, last, [type](uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
  });
}

}  // namespace testing_util

#endif  // PALUN_TESTS_FREE_PORT_H
