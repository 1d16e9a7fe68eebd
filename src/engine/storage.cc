// The standard storage over the local file system (optionally presenting the
// segments of one whole file as separate transfer names) and the no-op
// storage. Transfer names come from peers, so every name must be a single path
// component and every file is opened without following a symbolic link in its
// last component. The standard storage traces each call in the engine log
// (class 3, so only level 4 shows them), names and paths escaped as the logger
// escapes them.
//
// One writer per data file: a receive holds its file (IOUTIL_FLAG_CLAIM) with
// an exclusive open-file-description lock, and every read of a data file takes
// a shared one, both without waiting. Such locks conflict across tasks (each
// open is its own description) and processes, and go with the last descriptor
// of a killed process, so a crash never leaves a name blocked.
#include "engine/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine/engine_log.h"
#include "utils/log/escape.h"

namespace dolv_storage {

namespace {

// Composed paths and handle names: a root of up to 255 bytes, "/" and a
// component of up to 255 bytes (a resume file of the longest transfer name).
constexpr size_t kPathMax = PATH_MAX;
constexpr size_t kComponentMax = 255;
constexpr const char *kName = "StdStorage";
constexpr const char *kLogModule = "storage";

// s as a trace line shows it: control bytes escaped, so that a name from a
// peer can neither end the line nor forge another.
std::string Printable(const char *s) { return s != nullptr ? utils::log::Escaped(s) : "(null)"; }

// Leading decimal digits of s (at most n characters) as an int; -1 when none
// or when the number does not fit.
int ParseDigits(const char *s, size_t n) {
  long v = 0;
  size_t i = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return -1;
  }
  return i == 0 ? -1 : static_cast<int>(v);
}

}  // namespace

bool is_valid_component(const char *name) {
  if (name == nullptr) return false;
  size_t len = strnlen(name, kComponentMax + 1);
  if (len == 0 || len > kComponentMax) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return memchr(name, '/', len) == nullptr;
}

int get_seg_no(const char *name) {
  if (name == nullptr) return -1;
  const char *dash = strchr(name, '-');
  if (dash != nullptr) return ParseDigits(dash + 1, strlen(dash + 1));
  if (strlen(name) == 32) return ParseDigits(name + 28, 4);
  return -1;
}

long get_seg_offset(const StdStorageInfo &info, int seg_no) {
  long diff = static_cast<long>(seg_no) - info.seg_start_no;
  if (diff <= 0) return 0;
  unsigned long off = 0;
  if (__builtin_mul_overflow(static_cast<unsigned long>(diff), info.seg_per_size, &off) ||
      off > static_cast<unsigned long>(LONG_MAX))
    return -1;
  return static_cast<long>(off);
}

namespace {

// Open-file handle of the standard storage. The descriptor is used directly
// (no stdio buffer), so reads and writes on one handle need no flush between.
struct StdStorageFile {
  int fd;
  long base;  // every position is shifted by it (segment offset)
  int flags;
  const void *priv;  // the storage that opened it
  bool held;         // holds the file for a receive (IOUTIL_FLAG_CLAIM)
  char name[kPathMax];
};

// The files this process holds, by storage and name, for Stat's check that a
// name still names the file its receive holds.
std::mutex g_held_mutex;
std::map<std::pair<const void *, std::string>, StdStorageFile *> g_held;  // guarded by g_held_mutex

// The data file this thread opened last for reading (a send's hold, just
// taken) as its descriptor showed it at the open, for Stat's
// IOUTIL_FLAG_OPENED; handle null once closed on this thread.
struct LastRead {
  const void *handle;
  const void *priv;
  long long size;
  long base;
  int flags;
  char name[kPathMax];
};
thread_local LastRead t_last_read{};

const StdStorageInfo &Info(void *priv) { return *static_cast<const StdStorageInfo *>(priv); }

bool SegmentMode(const StdStorageInfo &info, int flags) {
  return (flags & IOUTIL_FLAG_PLAIN) == 0 && info.is_no_slice != 0;
}

// path + "/" + (plain or not segment mode ? name : filename) into out. Refuses
// names that are not one component and results that do not fit, so the file
// always lies directly under path.
bool GetFilename(const StdStorageInfo &info, const char *name, int flags, char (&out)[kPathMax]) {
  if (!is_valid_component(name) || info.path[0] == '\0') return false;
  const char *leaf = name;
  if ((flags & IOUTIL_FLAG_PLAIN) == 0 && info.is_no_slice) {
    if (!is_valid_component(info.filename)) return false;
    leaf = info.filename;
  }
  int n = snprintf(out, sizeof out, "%s/%s", info.path, leaf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) return false;
  if ((flags & IOUTIL_FLAG_PLAIN) == 0)
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s, %s: %s\n", kName, "get_filename",
             Printable(out).c_str());
  return true;
}

// Bytes of segment name in the whole file: the last segment ends with the
// file, every other one holds seg_per_size bytes.
bool SegmentSize(const StdStorageInfo &info, const char *name, long *size) {
  if (!is_valid_component(name)) return false;
  int n = get_seg_no(name);
  int last = info.seg_start_no + info.seg_cnt - 1;
  if (n == last && n != info.seg_start_no) {
    long off = get_seg_offset(info, n);
    if (off < 0 || off > info.filesize) return false;
    *size = info.filesize - off;
  } else {
    if (info.seg_per_size > static_cast<unsigned long>(LONG_MAX)) return false;
    *size = static_cast<long>(info.seg_per_size);
  }
  return true;
}

// Whether fd's file is still the one path names (same device and inode,
// still linked); *st gets fd's status.
bool StillNamed(int fd, const char *path, struct stat *st) {
  struct stat at;
  return fstat(fd, st) == 0 && st->st_nlink > 0 &&
         fstatat(AT_FDCWD, path, &at, AT_SYMLINK_NOFOLLOW) == 0 && st->st_dev == at.st_dev &&
         st->st_ino == at.st_ino;
}

// Locks bytes [start, start + len) of fd's file (len 0: to any end) without
// waiting: 0, EBUSY when another holds or reads them, ESTALE when path names
// another file by now (replaced between the open and the lock: not to be
// trusted), or the lock's errno.
int LockData(int fd, const char *path, short type, long start, long len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return errno == EAGAIN || errno == EACCES ? EBUSY : errno;
  struct stat st;
  return StillNamed(fd, path, &st) ? 0 : ESTALE;
}

// Opens path without waiting and refuses anything but a regular file before
// a byte of it is read or written: a FIFO would block the open (and the
// thread, a listener's among them) until a writer came, a device or a socket
// is no data file. -1 with errno EISDIR (a folder) or ENXIO (anything else
// that is not a regular file).
int OpenFd(const char *path, int oflags) {
  int fd;
  do {
    fd = open(path, oflags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fd;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int err = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    close(fd);
    errno = err;
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The modification time a data file gets at its exclusive create: no write
// leaves it, so an undo can tell a file nobody has written since.
constexpr struct timespec kUnwrittenMtime = {0, 0};

bool Unwritten(const struct stat &st) {
  return st.st_size == 0 || (st.st_mtim.tv_sec == kUnwrittenMtime.tv_sec &&
                             st.st_mtim.tv_nsec == kUnwrittenMtime.tv_nsec);
}

int my_create(const char *name, long size, int flags, void *priv) {
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s %s, name:%s, size:%ld, flags:%d %p\n", kName,
           "my_create", Printable(name).c_str(), size, flags, priv);
  const StdStorageInfo &info = Info(priv);
  char path[kPathMax];
  if (!GetFilename(info, name, flags, path)) return -1;
  long reserve = size;
  if (SegmentMode(info, flags)) {
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "no slice file\n");
    reserve = info.filesize;
    // A segment holds its own size only: a receive of another size would
    // have to replace the whole file, every other segment with it.
    long seg = 0;
    if ((flags & IOUTIL_FLAG_NEW) != 0 && (!SegmentSize(info, name, &seg) || seg != size))
      return -1;
  }
  // O_EXCL makes "exists already: touch nothing" one atomic step, and tells
  // a receive whether the file is its own.
  int fd = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  if (reserve > 0) {
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s seek size:%lld\n", "my_create",
             static_cast<long long>(reserve));
    // A reservation the file system refuses (no room, too large) fails the
    // create, and the file made for it goes again. One that cannot reserve at
    // all keeps the file: its writes report their own failures.
    if (fallocate(fd, 0, 0, reserve) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      DOLV_LOG(DOLV_LOG_WARNING, kLogModule, "fallocate: %s\n", strerror(errno));
      close(fd);
      unlink(path);
      return -1;
    }
    // Marked unwritten: in segment mode other segments' receives write into
    // this file too, and an undo must not take their bytes with it.
    const struct timespec times[2] = {{0, UTIME_OMIT}, kUnwrittenMtime};
    if ((flags & IOUTIL_FLAG_NEW) != 0) futimens(fd, times);
  }
  close(fd);
  return (flags & IOUTIL_FLAG_NEW) != 0 ? 1 : 0;
}

// The undo of a receive that created path's file: removed only while no
// other transfer holds or reads any part of it (a whole-file lock on the
// receive's own hold, or on a descriptor of its own, taken without waiting),
// when it is still the file at path and nobody has written it since its
// create. 0 when removed or gone already, -1 when kept.
int RemoveUnwritten(const char *name, const char *path, void *priv) {
  std::lock_guard<std::mutex> lk(g_held_mutex);
  auto it = g_held.find({priv, name});
  int fd = it != g_held.end() ? it->second->fd : OpenFd(path, O_RDWR);
  const bool own = it == g_held.end();
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  struct stat st;
  const bool alone = fcntl(fd, F_OFD_SETLK, &fl) == 0;
  const bool removable = alone && StillNamed(fd, path, &st) && Unwritten(st);
  const bool removed = removable && unlink(path) == 0;
  // A hold's lock, widened to the whole file, goes with the hold, which the
  // undo lets go of next.
  if (own) close(fd);
  if (!removed) {
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "remove: %s kept, %s\n", Printable(path).c_str(),
             !alone ? "another transfer holds or reads it" : "written or replaced meanwhile");
  }
  return removed ? 0 : -1;
}

int my_remove(const char *name, int flags, void *priv) {
  const StdStorageInfo &info = Info(priv);
  char path[kPathMax];
  bool ok = GetFilename(info, name, flags, path);
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s %s, name:%s, flags:%d, %p, filename:%s\n", kName,
           "my_remove", Printable(name).c_str(), flags, priv, ok ? Printable(path).c_str() : "");
  if (!ok) return -1;
  if ((flags & (IOUTIL_FLAG_CLAIM | IOUTIL_FLAG_PLAIN)) == IOUTIL_FLAG_CLAIM)
    return RemoveUnwritten(name, path, priv);
  if (unlink(path) != 0) {
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "errno:%d\n", errno);
    return -1;
  }
  return 0;
}

// Stat of a file this process holds (IOUTIL_FLAG_CLAIM): 1 when none is
// held under name, 0 with its size, -1 when path no longer names it.
int HeldStat(const StdStorageInfo &info, const char *name, int flags, const char *path,
             long *size, void *priv) {
  std::lock_guard<std::mutex> lk(g_held_mutex);
  auto it = g_held.find({priv, name});
  if (it == g_held.end()) return 1;
  struct stat st;
  if (!StillNamed(it->second->fd, path, &st)) {
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "stat: %s is no longer the file held\n",
             Printable(path).c_str());
    return -1;
  }
  if (SegmentMode(info, flags)) return SegmentSize(info, name, size) ? 0 : -1;
  *size = static_cast<long>(st.st_size);
  return 0;
}

// Stat of the file this thread opened last for reading under name, as its
// descriptor showed it: a name renamed over meanwhile changes nothing. A
// segment is sized only when the file reaches the segment's end.
int OpenedStat(const StdStorageInfo &info, const char *name, long *size, void *priv) {
  const LastRead &r = t_last_read;
  if (r.handle == nullptr || r.priv != priv || strcmp(r.name, name) != 0) return -1;
  if (!SegmentMode(info, r.flags)) {
    *size = static_cast<long>(r.size);
    return 0;
  }
  long seg = 0;
  if (!SegmentSize(info, name, &seg) || r.size - r.base < seg) return -1;
  *size = seg;
  return 0;
}

int my_stat(const char *name, int flags, long *size, void *priv) {
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s %s, name:%s, flags:%d, %p\n", kName, "my_stat",
           Printable(name).c_str(), flags, priv);
  const StdStorageInfo &info = Info(priv);
  if (size == nullptr) return -1;
  char path[kPathMax];
  if ((flags & (IOUTIL_FLAG_OPENED | IOUTIL_FLAG_PLAIN)) == IOUTIL_FLAG_OPENED)
    return is_valid_component(name) ? OpenedStat(info, name, size, priv) : -1;
  if ((flags & (IOUTIL_FLAG_CLAIM | IOUTIL_FLAG_PLAIN)) == IOUTIL_FLAG_CLAIM) {
    if (!GetFilename(info, name, flags, path)) return -1;
    const int rc = HeldStat(info, name, flags, path, size, priv);
    if (rc <= 0) return rc;
  }
  if (SegmentMode(info, flags)) return SegmentSize(info, name, size) ? 0 : -1;
  if (!GetFilename(info, name, flags, path)) return -1;
  int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) {
    const int err = errno;
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "stat: open %s failed\n", Printable(path).c_str());
    errno = err;  // ENOENT: nothing stands at the name
    return -1;
  }
  struct stat st;
  int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return -1;
  *size = static_cast<long>(st.st_size);
  return 0;
}

// Segment mode: cuts the whole file fd holds to its whole size when it is
// longer. A segment's write-open empties nothing (the file holds the other
// segments), so an older, longer copy's tail would otherwise stay past the
// end and be served as part of the file. Only bytes past the whole size go,
// which no segment of the file writes or reads; they are locked first,
// without waiting, so a whole-file read under way (or a transfer of a file
// of another size at this path) keeps them: EBUSY. 0, or an errno (ESTALE:
// path names another file by now).
int CutToWholeSize(int fd, const char *path, const StdStorageInfo &info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (info.filesize < 0 || st.st_size <= info.filesize) return 0;
  if (const int rc = LockData(fd, path, F_WRLCK, info.filesize, 0); rc != 0) return rc;
  const int err = ftruncate(fd, info.filesize) == 0 ? 0 : errno;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = info.filesize;
  fcntl(fd, F_OFD_SETLK, &fl);
  if (err == 0) {
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s cut from %lld to its whole size %ld\n",
             Printable(path).c_str(), static_cast<long long>(st.st_size), info.filesize);
  }
  return err;
}

// Opens path for name and locks what a data file needs: a hold for a
// receive, a shared lock for a read. A segment opened to be written (a
// receive's hold, a fetch's write-open) first cuts the whole file to its
// size. A file replaced between the open and the lock is opened again. -1
// with errno (EBUSY: held or read elsewhere).
int OpenData(const StdStorageInfo &info, const char *name, int flags, const char *path,
             int oflags, long base) {
  const bool plain = (flags & IOUTIL_FLAG_PLAIN) != 0;
  short type = F_UNLCK;
  if (!plain && (flags & IOUTIL_FLAG_CLAIM) != 0) {
    type = F_WRLCK;
  } else if (!plain && (flags & IOUTIL_MODE_MASK) == IOUTIL_MODE_READ) {
    type = F_RDLCK;
  }
  const bool segment = SegmentMode(info, flags);
  const bool cut = segment && (type == F_WRLCK || (flags & IOUTIL_MODE_MASK) == IOUTIL_MODE_WRITE);
  long len = 0;
  if (type != F_UNLCK && segment && !SegmentSize(info, name, &len)) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = OpenFd(path, oflags);
    if (fd < 0) return fd;
    int rc = cut ? CutToWholeSize(fd, path, info) : 0;
    if (rc == 0 && type == F_UNLCK) return fd;
    if (rc == 0) rc = LockData(fd, path, type, base, len);
    if (rc == 0) return fd;
    close(fd);
    if (rc != ESTALE) {
      errno = rc;
      return -1;
    }
  }
  // Replaced again and again while being opened: someone else is at it.
  errno = EBUSY;
  return -1;
}

void *my_open(const char *name, int flags, void *priv) {
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s %s, name:%s, flags:%d, %p\n", kName, "my_open",
           Printable(name).c_str(), flags, priv);
  const StdStorageInfo &info = Info(priv);
  char path[kPathMax];
  if (!GetFilename(info, name, flags, path)) return nullptr;
  int mode = flags & IOUTIL_MODE_MASK;
  const bool segment = SegmentMode(info, flags);
  int oflags;
  switch (mode) {
    case IOUTIL_MODE_READ: oflags = O_RDONLY; break;
    // A segment shares its file with the other segments: emptying the file
    // would wipe what their transfers wrote or are writing.
    case IOUTIL_MODE_WRITE: oflags = O_WRONLY | O_CREAT | (segment ? 0 : O_TRUNC); break;
    case IOUTIL_MODE_RDWR: oflags = O_RDWR; break;
    default: oflags = -1; break;
  }
  // A hold is an exclusive lock: it needs a descriptor that may write.
  if ((flags & IOUTIL_FLAG_CLAIM) != 0 && mode != IOUTIL_MODE_RDWR) oflags = -1;
  long base = segment ? get_seg_offset(info, get_seg_no(name)) : 0;
  if (base < 0) return nullptr;
  int fd = oflags < 0 ? -1 : OpenData(info, name, flags, path, oflags, base);
  if (fd < 0) {
    const int err = errno;
    DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "open %s with mode:%d failed%s\n",
             Printable(path).c_str(), mode, err == EBUSY ? ": held by another transfer" : "");
    errno = err;
    return nullptr;
  }
  if (base != 0 && lseek(fd, base, SEEK_SET) < 0) {
    close(fd);
    return nullptr;
  }
  auto *f = static_cast<StdStorageFile *>(calloc(1, sizeof(StdStorageFile)));
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  f->fd = fd;
  f->base = base;
  f->flags = flags;
  f->priv = priv;
  f->held = (flags & (IOUTIL_FLAG_CLAIM | IOUTIL_FLAG_PLAIN)) == IOUTIL_FLAG_CLAIM;
  snprintf(f->name, sizeof f->name, "%s", name);
  struct stat st;
  if (mode == IOUTIL_MODE_READ && (flags & IOUTIL_FLAG_PLAIN) == 0 && fstat(fd, &st) == 0) {
    LastRead &r = t_last_read;
    r = LastRead{f, priv, static_cast<long long>(st.st_size), base, flags, {}};
    snprintf(r.name, sizeof r.name, "%s", name);
  }
  if (f->held) {
    std::lock_guard<std::mutex> lk(g_held_mutex);
    try {
      g_held[{priv, f->name}] = f;
    } catch (const std::bad_alloc &) {
      f->held = false;
    }
  }
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s filename:%s offset:%ld\n", "my_open",
           Printable(path).c_str(), base);
  return f;
}

int my_close(void *handle, void * /*priv*/) {
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "in close\n");
  if (handle == nullptr) return 0;
  auto *f = static_cast<StdStorageFile *>(handle);
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "%s %s %s\n", kName, "my_close", Printable(f->name).c_str());
  if (t_last_read.handle == f) t_last_read.handle = nullptr;
  if (f->held) {
    std::lock_guard<std::mutex> lk(g_held_mutex);
    auto it = g_held.find({f->priv, f->name});
    if (it != g_held.end() && it->second == f) g_held.erase(it);
  }
  close(f->fd);
  DOLV_LOG(DOLV_LOG_DEBUG, kLogModule, "fp closed\n");
  free(f);
  return 0;
}

// Reads until len bytes, the end of the file or an error: the count, or -1
// when an error came before any byte.
int ReadFull(int fd, void *buf, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<char *>(buf) + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

int WriteFull(int fd, const void *data, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, static_cast<const char *>(data) + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<int>(n);
  }
  return done;
}

bool IoArgsOk(void *handle, const void *buf, int len) {
  return handle != nullptr && len >= 0 && (buf != nullptr || len == 0);
}

int my_read(void *handle, void *buf, int len, void *) {
  if (!IoArgsOk(handle, buf, len)) return -1;
  return ReadFull(static_cast<StdStorageFile *>(handle)->fd, buf, len);
}

int my_write(void *handle, const void *data, int len, void *) {
  if (!IoArgsOk(handle, data, len)) return -1;
  return WriteFull(static_cast<StdStorageFile *>(handle)->fd, data, len);
}

int my_seek(void *handle, long offset, int whence, void *) {
  if (handle == nullptr) return -1;
  auto *f = static_cast<StdStorageFile *>(handle);
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (whence < 0 || whence > 2) return -1;
  // Only a position from the start is segment-relative; the current position
  // already includes the base, and the end is the whole file's end.
  long pos = offset;
  if (whence == 0 && __builtin_add_overflow(offset, f->base, &pos)) return -1;
  return lseek(f->fd, pos, kWhence[whence]) < 0 ? -1 : 0;
}

// Positions at base + offset from the start; false when that is impossible,
// so a positioned read or write never lands at a stale position.
bool SeekAbs(StdStorageFile *f, long offset) {
  long pos = 0;
  if (offset < 0 || __builtin_add_overflow(offset, f->base, &pos)) return false;
  return lseek(f->fd, pos, SEEK_SET) >= 0;
}

int my_read_at(void *handle, long offset, void *buf, int len, void *) {
  if (!IoArgsOk(handle, buf, len)) return -1;
  auto *f = static_cast<StdStorageFile *>(handle);
  if (!SeekAbs(f, offset)) return -1;
  return ReadFull(f->fd, buf, len);
}

int my_write_at(void *handle, long offset, const void *data, int len, void *) {
  if (!IoArgsOk(handle, data, len)) return -1;
  auto *f = static_cast<StdStorageFile *>(handle);
  if (!SeekAbs(f, offset)) return -1;
  return WriteFull(f->fd, data, len);
}

const IOUtilOps default_std_storage = {my_create, my_remove,  my_stat,    my_open,
                                       my_close,  my_read,    my_write,   my_seek,
                                       my_read_at, my_write_at, nullptr};

// The no-op storage: moves no data; Stat reports the size it was made with.
// It keeps no side files (resume files): they are never there.
int dummy_create(const char *, long, int, void *) { return 0; }
int dummy_delete(const char *, int, void *) { return 0; }
int dummy_stat(const char *, int flags, long *size, void *priv) {
  if (size == nullptr || (flags & IOUTIL_FLAG_PLAIN) != 0) return -1;
  *size = *static_cast<const long *>(priv);
  return 0;
}
char g_dummy_file;  // the one handle every Open returns
void *dummy_open(const char *, int, void *) { return &g_dummy_file; }
int dummy_close(void *, void *) { return 0; }
int dummy_read(void *, void *, int len, void *) { return len < 0 ? -1 : len; }
int dummy_write(void *, const void *, int len, void *) { return len < 0 ? -1 : len; }
int dummy_seek(void *, long, int, void *) { return 0; }
int dummy_read_at(void *, long, void *, int len, void *) { return len < 0 ? -1 : len; }
int dummy_write_at(void *, long, const void *, int len, void *) { return len < 0 ? -1 : len; }

const IOUtilOps default_dummy_storage = {dummy_create, dummy_delete, dummy_stat,  dummy_open,
                                         dummy_close,  dummy_read,   dummy_write, dummy_seek,
                                         dummy_read_at, dummy_write_at, nullptr};

}  // namespace
}  // namespace dolv_storage

using dolv_storage::default_dummy_storage;
using dolv_storage::default_std_storage;

// An unterminated text field cannot be composed safely: end it at its last
// byte; path composition then refuses what no longer fits.
static void SetInfo(StdStorageInfo *copy, const StdStorageInfo &info) {
  *copy = info;
  copy->path[sizeof copy->path - 1] = '\0';
  copy->filename[sizeof copy->filename - 1] = '\0';
}

extern "C" IOUtilOps *std_storage_new(const StdStorageInfo *info) {
  if (info == nullptr) return nullptr;
  auto *ops = static_cast<IOUtilOps *>(malloc(sizeof(IOUtilOps)));
  if (ops == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, dolv_storage::kLogModule, "new std storage failed\n");
    return nullptr;
  }
  auto *copy = static_cast<StdStorageInfo *>(malloc(sizeof(StdStorageInfo)));
  if (copy == nullptr) {
    free(ops);
    return nullptr;
  }
  SetInfo(copy, *info);
  *ops = default_std_storage;
  ops->pPrivData = copy;
  DOLV_LOG(DOLV_LOG_DEBUG, dolv_storage::kLogModule, "[storage new] %p, path:%s\n", static_cast<void *>(ops),
           dolv_storage::Printable(copy->path).c_str());
  return ops;
}

extern "C" int std_storage_set(IOUtilOps *ops, const StdStorageInfo *info) {
  if (ops == nullptr || info == nullptr || ops->pPrivData == nullptr) return -1;
  SetInfo(static_cast<StdStorageInfo *>(ops->pPrivData), *info);
  return 0;
}

extern "C" void std_storage_free(IOUtilOps *ops) {
  if (ops == nullptr) return;
  DOLV_LOG(DOLV_LOG_DEBUG, dolv_storage::kLogModule, "[storage free] %p\n", static_cast<void *>(ops));
  auto *info = static_cast<StdStorageInfo *>(ops->pPrivData);
  if (info != nullptr && info->is_no_slice && info->filemode != 0 &&
      dolv_storage::is_valid_component(info->filename)) {
    char path[dolv_storage::kPathMax];
    int n = snprintf(path, sizeof path, "%s/%s", info->path, info->filename);
    // Only permission bits: no setuid, setgid or sticky bit, and never through a link.
    if (n > 0 && static_cast<size_t>(n) < sizeof path)
      fchmodat(AT_FDCWD, path, static_cast<mode_t>(info->filemode) & 0777, AT_SYMLINK_NOFOLLOW);
  }
  free(info);
  free(ops);
}

extern "C" IOUtilOps *dummy_storage_new(long size) {
  auto *ops = static_cast<IOUtilOps *>(malloc(sizeof(IOUtilOps)));
  auto *priv = static_cast<long *>(malloc(sizeof(long)));
  if (ops == nullptr || priv == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, dolv_storage::kLogModule, "new dummy storage failed\n");
    free(ops);
    free(priv);
    return nullptr;
  }
  *priv = size;
  *ops = default_dummy_storage;
  ops->pPrivData = priv;
  return ops;
}

extern "C" void dummy_storage_free(IOUtilOps *ops) {
  if (ops == nullptr) return;
  free(ops->pPrivData);
  free(ops);
}
