/*
 * Wraps a storage table to record the calls that fail, in words with the folder, the name and the
 * system's reason. Open wraps each inner handle with the name it was opened under, so later read,
 * write and seek failures can name the file. Each failure is appended to a bounded list of recent
 * ones, and the first failure is also kept apart. FirstStorageFailure reads the first,
 * TakeStorageFailure removes the recent ones of one name, and ReadProblem opens a name again to
 * find why it cannot be read.
 */
#include "dolv_xfer/failure_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace dolv_xfer {
namespace {

// Failures a server's record keeps for TakeStorageFailure.
constexpr size_t kRecentMax = 32;

struct Failure {
  std::string name;  // as the storage was called
  std::string text;
};

struct Recorder {
  IOUtilOps inner;
  std::string dir;
  std::mutex mu;
  // Set once by the first Record and never cleared, TakeStorageFailure included.
  std::optional<std::string> first;  // guarded by mu
  std::deque<Failure> recent;        // guarded by mu, oldest first
};

// A handle of the inner storage with the name it was opened under.
struct Handle {
  void *inner;
  std::string name;
};

Recorder *R(void *priv) { return static_cast<Recorder *>(priv); }
Handle *H(void *h) { return static_cast<Handle *>(h); }

// The system's reason for err, with the storage's own refusals in words.
std::string Reason(int err) {
  switch (err) {
    // errno is cleared before every inner call, so a call that fails without setting it lands
    // here.
    case 0: return "the call failed without a reason";
    case ELOOP: return "a symbolic link stands at the name (links are not followed)";
    case ENXIO: return "not a regular file";
    case EBUSY: return "another transfer holds or reads it";
    default: return std::strerror(err);
  }
}

std::string Text(const Recorder *r, const char *what, const std::string &name, int err) {
  // The folder and name are joined with "/": dir "/d" and name "f.bin" give "cannot write
  // /d/f.bin: ...".
  return std::string("cannot ") + what + " " + r->dir + "/" + name + ": " + Reason(err);
}

void Record(Recorder *r, const char *what, const std::string &name, int err) {
  // The text is built before the lock is taken, which keeps the lock held only for the list
  // update.
  std::string text = Text(r, what, name, err);
  std::lock_guard<std::mutex> lk(r->mu);
  // Dropping the oldest before the push keeps the list at no more than kRecentMax entries.
  if (r->recent.size() >= kRecentMax) r->recent.pop_front();
  r->recent.push_back({name, text});
  if (!r->first) r->first = std::move(text);
}

int Create(const char *name, long size, int flags, void *p) {
  errno = 0;
  const int rc = R(p)->inner.Create(name, size, flags, R(p)->inner.pPrivData);
  if (rc < 0) Record(R(p), "create", name, errno);
  return rc;
}

int Delete(const char *name, int flags, void *p) {
  // Delete and Stat are passed on without recording: their failures are probes, not faults.
  return R(p)->inner.Delete(name, flags, R(p)->inner.pPrivData);
}

int Stat(const char *name, int flags, long *size, void *p) {
  return R(p)->inner.Stat(name, flags, size, R(p)->inner.pPrivData);
}

void *Open(const char *name, int flags, void *p) {
  // A null name is kept as "". If the wrapper cannot be allocated, nullptr is returned without
  // calling the inner storage.
  Handle *h = new (std::nothrow) Handle{nullptr, name != nullptr ? name : ""};
  if (h == nullptr) return nullptr;
  errno = 0;
  h->inner = R(p)->inner.Open(name, flags, R(p)->inner.pPrivData);
  if (h->inner != nullptr) return h;
  // errno is saved before the stat and Record calls below can change it.
  const int err = errno;
  // A hold (IOUTIL_FLAG_CLAIM) looks whether there is a file to hold yet;
  // in a missing folder there never will be.
  struct stat st;
  // A missing file is not recorded for a read-only open, nor for a hold while the folder exists; a
  // hold in a missing folder is recorded.
  const bool probe =
      err == ENOENT && ((flags & IOUTIL_MODE_MASK) == IOUTIL_MODE_READ ||
                        ((flags & IOUTIL_FLAG_CLAIM) != 0 && stat(R(p)->dir.c_str(), &st) == 0));
  if (!probe) Record(R(p), (flags & IOUTIL_MODE_MASK) == IOUTIL_MODE_READ ? "open" : "open for writing", h->name, err);
  delete h;
  // The inner storage's errno is restored after the cleanup, so the caller sees the reason of the
  // failed open.
  errno = err;
  return nullptr;
}

int Close(void *h, void *p) {
  const int rc = R(p)->inner.Close(H(h)->inner, R(p)->inner.pPrivData);
  // The wrapper is freed whatever the inner Close returns; the handle must not be used afterwards.
  delete H(h);
  return rc;
}

// A read that failed, or a write that did not take every byte.
int Io(void *h, void *p, bool write, int len, int rc, int err) {
  // A write is a failure unless it takes every byte (1000 of 4096 counts), while a read fails only
  // on a negative result, since a short read is ordinary at the end of a file.
  if (write ? rc != len : rc < 0) Record(R(p), write ? "write" : "read", H(h)->name, err);
  return rc;
}

int Read(void *h, void *buf, int len, void *p) {
  errno = 0;
  const int rc = R(p)->inner.Read(H(h)->inner, buf, len, R(p)->inner.pPrivData);
  return Io(h, p, false, len, rc, errno);
}

int Write(void *h, const void *data, int len, void *p) {
  errno = 0;
  const int rc = R(p)->inner.Write(H(h)->inner, data, len, R(p)->inner.pPrivData);
  return Io(h, p, true, len, rc, errno);
}

int Seek(void *h, long off, int whence, void *p) {
  errno = 0;
  const int rc = R(p)->inner.Seek(H(h)->inner, off, whence, R(p)->inner.pPrivData);
  if (rc < 0) Record(R(p), "seek in", H(h)->name, errno);
  return rc;
}

int ReadAt(void *h, long off, void *buf, int len, void *p) {
  errno = 0;
  const int rc = R(p)->inner.ReadAt(H(h)->inner, off, buf, len, R(p)->inner.pPrivData);
  return Io(h, p, false, len, rc, errno);
}

int WriteAt(void *h, long off, const void *data, int len, void *p) {
  errno = 0;
  const int rc = R(p)->inner.WriteAt(H(h)->inner, off, data, len, R(p)->inner.pPrivData);
  return Io(h, p, true, len, rc, errno);
}

// Private data stays null in the shared template; each copy gets its own Recorder.
const IOUtilOps kFailureOps = {Create, Delete, Stat,   Open,    Close,  Read,
                               Write,  Seek,   ReadAt, WriteAt, nullptr};

}  // namespace

IOUtilOps *FailureStorageNew(const IOUtilOps &inner, const std::string &dir) {
  // Every slot is passed on: the inner table must have them all.
  if (!inner.Create || !inner.Delete || !inner.Stat || !inner.Open || !inner.Close || !inner.Read ||
      !inner.Write || !inner.Seek || !inner.ReadAt || !inner.WriteAt) {
    return nullptr;
  }
  auto *ops = new IOUtilOps(kFailureOps);
  ops->pPrivData = new Recorder{inner, dir, {}, {}, {}};
  return ops;
}

void FailureStorageFree(IOUtilOps *ops) {
  if (ops == nullptr) return;
  delete R(ops->pPrivData);
  delete ops;
}

std::optional<std::string> TakeStorageFailure(const IOUtilOps *ops, const std::string &name) {
  if (ops == nullptr) return std::nullopt;
  Recorder *r = R(ops->pPrivData);
  // For name "f.bin" the resume name is ".f.bin.qmf".
  const std::string resume = "." + name + ".qmf";
  std::lock_guard<std::mutex> lk(r->mu);
  std::optional<std::string> found;
  // The scan runs oldest to newest and erases every match, so the newest failure of either name is
  // returned and none of them is left.
  for (auto it = r->recent.begin(); it != r->recent.end();) {
    if (it->name == name || it->name == resume) {
      found = std::move(it->text);
      it = r->recent.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

std::optional<std::string> ReadProblem(const IOUtilOps *ops, const std::string &name) {
  if (ops == nullptr) return std::nullopt;
  Recorder *r = R(ops->pPrivData);
  errno = 0;
  // This opens the inner storage directly, so the check itself is never recorded.
  void *h = r->inner.Open(name.c_str(), IOUTIL_MODE_READ, r->inner.pPrivData);
  if (h == nullptr) return Text(r, "open", name, errno);
  // The handle is closed at once: only whether the open works matters here.
  r->inner.Close(h, r->inner.pPrivData);
  return std::nullopt;
}

std::optional<std::string> FirstStorageFailure(const IOUtilOps *ops) {
  if (ops == nullptr) return std::nullopt;
  Recorder *r = R(ops->pPrivData);
  std::lock_guard<std::mutex> lk(r->mu);
  // A copy is returned under the lock, since the engine's threads may still record.
  return r->first;
}

}  // namespace dolv_xfer
