#include "node/app/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace node::app {
namespace {

// The process id the holder wrote, or 0 when there is none to read yet.
long HolderPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  long pid = 0;
  if (n > 0) std::from_chars(buf, buf + n, pid);
  return pid > 0 ? pid : 0;
}

}  // namespace

std::expected<int, Error> lockFolder(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kLockFileName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error{fmt::format("lock {}: {}", path, std::strerror(errno))});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const long pid = err == EWOULDBLOCK ? HolderPid(fd) : 0;
    ::close(fd);
    if (err != EWOULDBLOCK) return std::unexpected(Error{fmt::format("lock {}: {}", path, std::strerror(err))});
    const std::string who = pid > 0 ? fmt::format("another node (pid {})", pid) : "another node";
    return std::unexpected(Error{fmt::format("{} runs on {}", who, dir)});
  }
  // The id only helps the message of a second node: the lock is what counts.
  const std::string pid = fmt::format("{}\n", ::getpid());
  [[maybe_unused]] const bool written =
      ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  return fd;
}

}  // namespace node::app
