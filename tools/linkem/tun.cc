/*
 * Turns a TunEnd into a non-blocking TUN fd. OpenTun checks a caller's fd with CheckTun, or opens
 * a named device with OpenByName, first moving the thread into the given namespace through
 * OpenInNetns. Every successful path ends in SetNonBlocking. Failures return -1 with a message
 * from Errno, which must run before any other call can change errno.
 */
#include "linkem/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace linkem {

namespace {

std::string Errno(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Closes an fd at scope exit.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// A caller's fd must be a TUN (not TAP) without the 4-byte info header,
// because packets are forwarded as bare IP.
bool CheckTun(int fd, std::string* error) {
  ifreq ifr{};
  if (ioctl(fd, TUNGETIFF, &ifr) < 0) {
    *error = Errno(fmt::format("fd {} is not a TUN device (TUNGETIFF)", fd));
    return false;
  }
  if ((ifr.ifr_flags & IFF_TUN) == 0 || (ifr.ifr_flags & IFF_NO_PI) == 0) {
    *error = fmt::format("fd {} must be a TUN device opened with IFF_TUN|IFF_NO_PI", fd);
    return false;
  }
  return true;
}

bool SetNonBlocking(int fd, std::string* error) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *error = Errno("fcntl O_NONBLOCK");
    return false;
  }
  return true;
}

int OpenByName(const std::string& device, std::string* error) {
  // IFNAMSIZ includes the terminating NUL, so a name of IFNAMSIZ characters is rejected; the
  // zero-initialized ifr keeps the copied name terminated.
  if (device.size() >= IFNAMSIZ) {
    *error = fmt::format("device name '{}' is longer than {} characters", device, IFNAMSIZ - 1);
    return -1;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("open /dev/net/tun");
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, device.data(), device.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *error = Errno(fmt::format("TUNSETIFF {}", device));
    close(fd);
    return -1;
  }
  return fd;
}

int OpenInNetns(const std::string& device, const std::string& netns, std::string* error) {
  // A bare name like "test" becomes "/run/netns/test"; anything containing a slash is used as a
  // path as given.
  const std::string path = netns.find('/') == std::string::npos ? "/run/netns/" + netns : netns;
  FdGuard target{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) {
    *error = Errno("open netns " + path);
    return -1;
  }
  // The thread's own namespace is opened before switching so it can be restored; thread-self
  // matters because setns moves only the calling thread.
  FdGuard home{open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)};
  if (home.fd < 0) {
    *error = Errno("open own netns");
    return -1;
  }
  if (setns(target.fd, CLONE_NEWNET) < 0) {
    *error = Errno("setns " + path);
    return -1;
  }
  // The open's result and error are kept while switching back, so a failed open still returns the
  // thread home.
  const int fd = OpenByName(device, error);
  if (setns(home.fd, CLONE_NEWNET) < 0) {
    // Staying in the wrong namespace would silently misplace the other end.
    *error = Errno("setns back to own netns");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenTun(const TunEnd& end, std::string* error) {
  int fd = end.fd;
  if (fd >= 0) {
    if (!CheckTun(fd, error)) return -1;
  } else if (end.device.empty()) {
    *error = "neither an fd nor a device name given";
    return -1;
  } else {
    fd = end.netns.empty() ? OpenByName(end.device, error) : OpenInNetns(end.device, end.netns, error);
    if (fd < 0) return -1;
  }
  if (!SetNonBlocking(fd, error)) {
    // Only fds opened here are closed; a caller's fd stays theirs even on failure.
    if (end.fd < 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace linkem
