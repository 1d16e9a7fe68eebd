#include "engine/transfer_rules.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine/bitmap.h"
#include "engine/engine_log.h"
#include "engine/storage.h"
#include "utils/log/escape.h"

#define DOLV_STR2(x) #x
#define DOLV_STR(x) DOLV_STR2(x)

const char *dolv_transfer_name_problem(const char *name) {
  static constexpr char kTooLong[] = "longer than " DOLV_STR(DOLV_TRANSFER_NAME_MAX) " bytes";
  if (name == nullptr || name[0] == '\0') return "empty";
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return "\".\" and \"..\" name folders";
  if (strchr(name, '/') != nullptr) return "holds a '/': one file name, not a path";
  if (!dolv_storage::is_valid_component(name) || strlen(name) > DOLV_TRANSFER_NAME_MAX)
    return kTooLong;
  if (IsResumeFileName(name)) return "a resume file's name (\".NAME.qmf\")";
  // Control characters (C0, DEL, C1 as UTF-8) would end up in file names and
  // log lines.
  if (utils::log::HasControlChars(std::string_view(name, strnlen(name, 4096))))
    return "holds a control character";
  return nullptr;
}

bool dolv_transfer_name_ok(const char *name, const char *module) {
  const char *why = dolv_transfer_name_problem(name);
  if (why == nullptr) return true;
  if (name == nullptr) return false;
  // A name with control characters is not logged.
  const bool control = utils::log::HasControlChars(std::string_view(name, strnlen(name, 4096)));
  DOLV_LOG(DOLV_LOG_ERROR, module, "Invalid transfer name [%.64s]: %s\n", control ? "..." : name,
           why);
  return false;
}

namespace {

long StatSize(const IOUtilOps *io, const char *name, int flags) {
  long size = -1;
  if (io == nullptr || io->Stat == nullptr || io->Stat(name, flags, &size, io->pPrivData) < 0)
    return -1;
  return size;
}

// The size of the data file this process holds under name; -1 when name no
// longer names it (a storage without holds: the size of the file it names).
long HeldFileSize(const IOUtilOps *io, const char *name) {
  return StatSize(io, name, IOUTIL_MODE_READ | IOUTIL_FLAG_CLAIM);
}

// A running receive: the storage table it uses and the data file it holds
// (null until dolv_open_receive holds it).
struct Receive {
  IOUtilOps io{};
  void *file = nullptr;
  bool ending = false;  // told to end: the name is free once it has stored what came
};

std::mutex g_receives_mutex;
std::map<std::pair<const void *, std::string>, Receive> g_receives;  // guarded by g_receives_mutex

void CloseHeld(const Receive &r) {
  if (r.file != nullptr && r.io.Close != nullptr) r.io.Close(r.file, r.io.pPrivData);
}

// HoldDataFile's answer when no file stands at name.
constexpr int kMissing = 1;

// Holds name's data file for the running receive of (io, name): the storage
// keeps every other writer and reader out, across tasks and processes, until
// the receive is released. A hold of an earlier file of the name (replaced)
// goes. DOLV_ERR_BUSY when another holds or reads the file, kMissing when
// there is none.
int HoldDataFile(const IOUtilOps *io, const char *name, const char *module) {
  if (io->Open == nullptr) return DOLV_ERR_STORAGE;
  bool holding = false;
  {
    std::lock_guard<std::mutex> lk(g_receives_mutex);
    auto it = g_receives.find({io->pPrivData, name});
    holding = it != g_receives.end() && it->second.file != nullptr;
  }
  // A receive that holds the file at the path already (a whole-file receive
  // after failed ones of its group) keeps its hold: a second would conflict.
  if (holding && HeldFileSize(io, name) >= 0) return 0;
  errno = 0;
  void *f = io->Open(name, IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM, io->pPrivData);
  if (f == nullptr) {
    if (errno == ENOENT) return kMissing;
    const bool busy = errno == EBUSY;
    DOLV_LOG(DOLV_LOG_WARNING, module, "%s cannot be held for this receive: %s\n", name,
             busy ? "another transfer writes or reads it" : "open failed");
    return busy ? DOLV_ERR_BUSY : DOLV_ERR_STORAGE;
  }
  Receive old;
  {
    std::lock_guard<std::mutex> lk(g_receives_mutex);
    auto it = g_receives.find({io->pPrivData, name});
    if (it != g_receives.end()) {
      old = it->second;
      it->second = Receive{*io, f, old.ending};
    } else {
      // No running receive claimed the name: nothing would let it go.
      old = Receive{*io, f};
    }
  }
  CloseHeld(old);
  return 0;
}

// Saves name's resume state for size bytes in blocks of block_size,
// vouching for nothing. 0, DOLV_ERR_NO_MEMORY or DOLV_ERR_STORAGE.
int SaveEmptyState(const IOUtilOps *io, const char *name, long size, int block_size,
                   const char *module) {
  BitmapList *empty = CreateBitmapList(size, 0, block_size);
  if (empty == nullptr) return DOLV_ERR_NO_MEMORY;
  const int saved = SaveQMFFile(empty, io, name);
  DestroyBitmapList(empty);
  if (saved == 0) return 0;
  DOLV_LOG(DOLV_LOG_ERROR, module, "Resume file of %s cannot be written: refused\n", name);
  return DOLV_ERR_STORAGE;
}

// Creates name's data file for a receive of size bytes and holds it. The
// resume state goes on disk first (vouching for nothing), so that a crash at
// any moment leaves no file that passes for whole. *made only when this call
// created the file (an exclusive create) and holds it: a file another
// created or took meanwhile is never this receive's to remove. 0, an engine
// error, or kMissing when the file another made meanwhile is gone again.
int CreateDataFile(const IOUtilOps *io, const char *name, long size, int block_size, bool *made,
                   const char *module) {
  *made = false;
  if (const int rc = SaveEmptyState(io, name, size, block_size, module); rc != 0) return rc;
  const int created =
      io->Create != nullptr
          ? io->Create(name, size, IOUTIL_MODE_READ | IOUTIL_FLAG_NEW, io->pPrivData)
          : 0;
  if (created < 0) {
    // Nothing stands at the name: the state saved for it goes too.
    DeleteQMFFile(io, name);
    return DOLV_ERR_STORAGE;
  }
  const int rc = HoldDataFile(io, name, module);
  *made = created > 0 && rc == 0;
  // Made here but not held: gone again unless another holds it (theirs now).
  if (created > 0 && rc != 0 && rc != DOLV_ERR_BUSY) dolv_undo_receive(io, name, true);
  return rc;
}

// Makes way for a receive of size bytes over the held file of another size:
// the storage is asked first whether it can hold that size under name (a
// segment of a whole file cannot change its size), so a refusal changes
// nothing; then the old file goes and a new one is made (CreateDataFile).
int ReplaceDataFile(const IOUtilOps *io, const char *name, long size, int block_size,
                    bool *made, const char *module) {
  if (io->Create != nullptr &&
      io->Create(name, size, IOUTIL_MODE_READ | IOUTIL_FLAG_NEW, io->pPrivData) < 0) {
    DOLV_LOG(DOLV_LOG_WARNING, module, "%s cannot take %ld bytes: refused\n", name, size);
    return DOLV_ERR_STORAGE;
  }
  if (io->Delete == nullptr || io->Delete(name, IOUTIL_MODE_READ, io->pPrivData) != 0)
    return DOLV_ERR_STORAGE;
  const int rc = CreateDataFile(io, name, size, block_size, made, module);
  return rc == kMissing ? DOLV_ERR_STORAGE : rc;
}

}  // namespace

long dolv_data_file_size(const IOUtilOps *io, const char *name) {
  return StatSize(io, name, IOUTIL_MODE_READ);
}

int dolv_open_receive(const IOUtilOps *io, const char *name, long size, int block_size,
                      bool may_resume, BitmapList **bm, bool *made, bool *kept,
                      const char *module) {
  *bm = nullptr;
  *made = false;
  *kept = false;
  // More blocks than a resume state can count: no storage keeps such a
  // receive, refused before anything is touched.
  if (size < 0 || block_size <= 0 || (size - 1) / block_size >= BITMAP_MAX_BLOCKS) {
    DOLV_LOG(DOLV_LOG_WARNING, module, "%s cannot take %ld bytes: refused\n", name, size);
    return DOLV_ERR_STORAGE;
  }
  // Held before its resume file or its bytes are read or changed: a second
  // receive of the file (or a send of it) elsewhere refuses this one here.
  int rc = HoldDataFile(io, name, module);
  if (rc == kMissing) rc = CreateDataFile(io, name, size, block_size, made, module);
  if (rc != 0) return rc == kMissing ? DOLV_ERR_STORAGE : rc;
  const long held = HeldFileSize(io, name);
  if (held < 0) {
    dolv_undo_receive(io, name, *made);
    *made = false;
    return DOLV_ERR_STORAGE;
  }
  BitmapList *state = nullptr;
  if (may_resume && held <= size) {
    state = dolv_vouched_resume_state(io, name, LoadQMFFileFor(io, name, size, block_size), held,
                                      module);
  }
  if (state == nullptr && held != size && !*made) {
    // No resume state for this file: the put replaces what is stored, so
    // that it ends exactly at the announced size.
    DOLV_LOG(DOLV_LOG_INFO, module, "%s holds %ld bytes, the peer announced %ld: replaced\n", name,
             held, size);
    rc = ReplaceDataFile(io, name, size, block_size, made, module);
    if (rc != 0) return rc;
  }
  if (state == nullptr) {
    state = CreateBitmapList(size, 0, block_size);
    if (state == nullptr) {
      dolv_undo_receive(io, name, *made);
      *made = false;
      return DOLV_ERR_NO_MEMORY;
    }
  }
  if (SaveQMFFile(state, io, name) != 0) {
    DOLV_LOG(DOLV_LOG_ERROR, module, "Resume file of %s cannot be written: refused\n", name);
    DestroyBitmapList(state);
    dolv_undo_receive(io, name, *made);
    *made = false;
    return DOLV_ERR_STORAGE;
  }
  *kept = QMFFileExists(io, name);
  *bm = state;
  return 0;
}

void dolv_undo_receive(const IOUtilOps *io, const char *name, bool made) {
  if (!made) return;
  // The data file before its resume state: a crash between leaves no file
  // that passes for whole. A file the storage keeps (another transfer holds
  // or wrote it: in segment mode the other segments' receives share it)
  // keeps its resume state too, vouching for nothing of this name.
  if (io->Delete == nullptr ||
      io->Delete(name, IOUTIL_MODE_READ | IOUTIL_FLAG_CLAIM, io->pPrivData) != 0)
    return;
  DeleteQMFFile(io, name);
}

int dolv_receive_intact(const IOUtilOps *io, const char *name, long size, bool kept,
                        const char *module) {
  // The size of the file the receive holds: a file removed or replaced at
  // its path meanwhile is gone, whatever now stands there.
  const long stored = HeldFileSize(io, name);
  if (stored > size) {
    // Writes never shrink a file: holding every block is then no success.
    DOLV_LOG(DOLV_LOG_ERROR, module, "%s ends at %ld bytes, longer than the %ld announced\n", name,
             stored, size);
    return DOLV_ERR_INVALID_DATA;
  }
  const char *why = nullptr;
  if (stored < 0) {
    why = "is gone";
  } else if (stored != size) {
    why = "holds fewer bytes than announced";
  } else if (kept && !QMFFileExists(io, name)) {
    why = "lost its resume file (removed or replaced)";
  }
  if (why == nullptr) return 0;
  DOLV_LOG(DOLV_LOG_ERROR, module, "%s %s: the receive is not complete\n", name, why);
  return DOLV_ERR_STORAGE;
}

int dolv_complete_receive(const IOUtilOps *io, const char *name, long size, bool kept,
                          const char *module) {
  const int rc = dolv_receive_intact(io, name, size, kept, module);
  if (rc == 0) DeleteQMFFile(io, name);
  return rc;
}

BitmapList *dolv_vouched_resume_state(const IOUtilOps *io, const char *name, BitmapList *bm,
                                      long data_size, const char *module) {
  if (bm == nullptr) return nullptr;
  const int64_t need = BitmapListGetHeldEnd(bm);
  // Longer than the file the state was written for: a copy of something
  // else (an older, longer file), whose tail no transfer would cut.
  if (data_size >= 0 && data_size >= need && data_size <= bm->file_size) return bm;
  // A data file deleted or cut after the resume file was written: the
  // blocks it claims would be served or kept as zeros.
  DOLV_LOG(DOLV_LOG_WARNING, module,
           "Resume state of %s vouches for %lld of %lld bytes, the file holds %ld: start over\n",
           name, static_cast<long long>(need), static_cast<long long>(bm->file_size), data_size);
  DestroyBitmapList(bm);
  DeleteQMFFile(io, name);
  return nullptr;
}

bool dolv_receive_file_held(const IOUtilOps *io, const char *name, const char *module) {
  if (HeldFileSize(io, name) >= 0) return true;
  // What a resume file says of the lost file is untrue of whatever stands at
  // its path now.
  DOLV_LOG(DOLV_LOG_ERROR, module, "%s is no longer the file received: no resume state kept\n",
           name);
  DeleteQMFFile(io, name);
  return false;
}

int dolv_hold_send(const IOUtilOps *io, const char *name, void **file, long *size,
                   const char *module) {
  *file = nullptr;
  *size = -1;
  // A file still being received here is not whole yet.
  if (dolv_receive_running(io->pPrivData, name)) return DOLV_ERR_BUSY;
  if (io->Open == nullptr || io->Close == nullptr) return DOLV_ERR_NOT_FOUND;
  errno = 0;
  void *f = io->Open(name, IOUTIL_MODE_READ, io->pPrivData);
  if (f == nullptr) {
    // Held by a receive of another task or process: not whole either.
    if (errno == EBUSY) return DOLV_ERR_BUSY;
    if (errno == EISDIR || errno == ENXIO)
      DOLV_LOG(DOLV_LOG_WARNING, module, "[%s] is not a regular file: not served\n", name);
    return DOLV_ERR_NOT_FOUND;
  }
  // Looked at under the hold: a receive saves its resume state before it
  // makes the file and removes it only once the file is whole, so a file
  // whose receive runs, failed or was cut short by a crash is refused here.
  // The size is the held file's own: the name may name another file by now.
  long stored = -1;
  if (QMFFileExists(io, name)) {
    DOLV_LOG(DOLV_LOG_WARNING, module, "[%s] is incomplete: not served\n", name);
  } else {
    stored = StatSize(io, name, IOUTIL_MODE_READ | IOUTIL_FLAG_OPENED);
  }
  if (stored < 0) {
    io->Close(f, io->pPrivData);
    return DOLV_ERR_NOT_FOUND;
  }
  *file = f;
  *size = stored;
  return 0;
}

int dolv_hold_fetch(const IOUtilOps *io, const char *name, const char *module) {
  const int rc = HoldDataFile(io, name, module);
  return rc == kMissing ? 0 : rc;
}

int dolv_fetch_begin(const IOUtilOps *io, const char *name, long size, int block_size,
                     bool resumed, bool *made, const char *module) {
  *made = false;
  int rc = HoldDataFile(io, name, module);
  if (rc == kMissing) {
    // Made for this fetch, after its resume state: nothing to empty.
    rc = CreateDataFile(io, name, size, block_size, made, module);
    return rc == kMissing ? DOLV_ERR_STORAGE : rc;
  }
  if (rc != 0 || resumed) return rc;
  if (size > 0) {
    if (const int saved = SaveEmptyState(io, name, size, block_size, module); saved != 0)
      return saved;
  }
  // Opened for writing, the storage empties the file: the fetch writes every
  // byte of it again, and nothing of a longer copy stays past its end. A
  // segment's file keeps its bytes (it holds the other segments too) and is
  // only cut to the whole file's size.
  void *f = io->Open != nullptr ? io->Open(name, IOUTIL_MODE_WRITE, io->pPrivData) : nullptr;
  if (f == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, module, "%s cannot be written from the start\n", name);
    return DOLV_ERR_STORAGE;
  }
  if (io->Close != nullptr) io->Close(f, io->pPrivData);
  return 0;
}

void dolv_release_send(const IOUtilOps *io, void *file) {
  if (file != nullptr && io->Close != nullptr) io->Close(file, io->pPrivData);
}

bool dolv_claim_receive(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  try {
    return g_receives.try_emplace({priv, name}).second;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void dolv_release_receive(const void *priv, const char *name) {
  Receive r;
  {
    std::lock_guard<std::mutex> lk(g_receives_mutex);
    auto it = g_receives.find({priv, name});
    if (it == g_receives.end()) return;
    r = it->second;
    it->second.file = nullptr;
  }
  // The file goes before the name: a receive claiming it next finds it free.
  CloseHeld(r);
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  g_receives.erase({priv, name});
}

bool dolv_receive_running(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  return g_receives.count({priv, name}) != 0;
}

void dolv_mark_receive_ending(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  auto it = g_receives.find({priv, name});
  if (it != g_receives.end()) it->second.ending = true;
}

bool dolv_receive_ending(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  auto it = g_receives.find({priv, name});
  return it != g_receives.end() && it->second.ending;
}
