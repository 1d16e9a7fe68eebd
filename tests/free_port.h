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

}  // namespace testing_util

#endif  // PALUN_TESTS_FREE_PORT_H
