// Storage set-ups and sparse files for engine transfer tests.
#ifndef PALUN_TESTS_ENGINE_STORAGE_FILES_H
#define PALUN_TESTS_ENGINE_STORAGE_FILES_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dolv.h"

namespace testing_dolv {

// The standard storage over the files of dir.
inline StdStorageInfo WholeFiles(const std::string &dir) {
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.c_str());
  return info;
}

// Segments of the one file dir/file: segment n (from 1) at (n - 1) x seg.
inline StdStorageInfo Segments(const std::string &dir, const std::string &file, long size, long seg) {
  StdStorageInfo info = WholeFiles(dir);
  info.is_no_slice = 1;
  snprintf(info.filename, sizeof info.filename, "%s", file.c_str());
  info.filesize = size;
  info.seg_per_size = static_cast<unsigned long>(seg);
  info.seg_start_no = 1;
  info.seg_cnt = static_cast<int>((size + seg - 1) / seg);
  return info;
}

// A sparse file of size bytes holding data at offset.
inline bool WriteSparse(const std::string &path, long size, long offset, const std::vector<unsigned char> &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, size) == 0 &&
            (data.empty() || pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()));
  close(fd);
  return ok;
}

// Up to n bytes of path from offset.
inline std::vector<unsigned char> ReadAt(const std::string &path, long offset, size_t n) {
  std::vector<unsigned char> out(n);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = pread(fd, out.data(), n, offset);
  close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// A unix socket bound at path, open for the holder's life: a name in a
// folder that is no data file.
struct BoundSocket {
  explicit BoundSocket(const std::string &path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~BoundSocket() {
    if (fd >= 0) close(fd);
  }
  BoundSocket(const BoundSocket &) = delete;
  BoundSocket &operator=(const BoundSocket &) = delete;
  int fd;
  bool ok = false;
};

}  // namespace testing_dolv

#endif  // PALUN_TESTS_ENGINE_STORAGE_FILES_H
