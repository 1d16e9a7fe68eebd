// A free port of 127.0.0.1, chosen by the kernel: tests running at the same
// time never pick the same one, and nothing is assumed about which ranges are
// in use on the machine.
#ifndef PALUN_TESTS_FREE_PORT_H
#define PALUN_TESTS_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

// A port free for TCP and UDP at once, for a server whose protocol is chosen
// later: the kernel's TCP pick, kept only where UDP has it free too. A port
// free for one protocol alone may be in use by the other, a connection's
// local port among them. 0 on failure.
inline uint16_t FreeLoopbackPortForBoth() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (tcp >= 0 && udp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = ntohs(a.sin_port);
    }
    if (tcp >= 0) ::close(tcp);
    if (udp >= 0) ::close(udp);
    if (port != 0) return port;
  }
  return 0;
}

// A port of 127.0.0.1 free for type at this moment, drawn at random from
// [first, last): for a server that binds it only seconds later. Below the
// kernel's range for local ports (from 32768 by default) no connection's own
// port can take it meanwhile. 0 when none was found free.
inline uint16_t FreeLoopbackPortIn(int first, int last, int type = SOCK_STREAM) {
  std::minstd_rand draw(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(first + int(draw() % unsigned(last - first)));
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace testing_util

#endif  // PALUN_TESTS_FREE_PORT_H
