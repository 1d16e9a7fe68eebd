// Preloaded into the node by black-box tests to catch a copy to a bucket
// mount in the middle, as a kill catches a copy to a slow bucket. While the
// file named by PALUN_TEST_HOLD_FLAG exists, a write to a copy's temporary
// object (a name starting ".s3copy.") below the folder PALUN_TEST_HOLD_DIR is
// made, then the file PALUN_TEST_HOLD_MARK is created and the writing thread
// stays there for good. Every other write passes untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool Held(int fd) {
  const char* dir = std::getenv("PALUN_TEST_HOLD_DIR");
  const char* flag = std::getenv("PALUN_TEST_HOLD_FLAG");
  if (dir == nullptr || flag == nullptr) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t d = std::strlen(dir);
  if (std::strncmp(path, dir, d) != 0 || path[d] != '/') return false;
  const char* base = std::strrchr(path, '/') + 1;
  return std::strncmp(base, ".s3copy.", 8) == 0 && ::access(flag, F_OK) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const WriteFn real = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
  const ssize_t r = real(fd, buf, count);
  if (r > 0 && Held(fd)) {
    if (const char* mark = std::getenv("PALUN_TEST_HOLD_MARK")) {
      const int m = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (m >= 0) ::close(m);
    }
    for (;;) ::sleep(1000);
  }
  return r;
}
