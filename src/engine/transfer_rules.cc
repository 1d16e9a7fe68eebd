#include "engine/transfer_rules.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "engine/bitmap.h"
#include "engine/engine_log.h"
#include "engine/storage.h"
#include "utils/log/escape.h"

bool dolv_transfer_name_ok(const char *name, const char *module) {
  if (name == nullptr) return false;
  const char *why = nullptr;
  if (!dolv_storage::is_valid_component(name)) {
    why = "not one path component";
  } else if (strlen(name) > DOLV_TRANSFER_NAME_MAX) {
    why = "longer than 250 bytes";
  } else if (IsResumeFileName(name)) {
    why = "a resume file name";
  }
  // Control characters (C0, DEL, C1 as UTF-8) would end up in file names and
  // log lines: refused, and such a name is not logged.
  const bool control = utils::log::HasControlChars(std::string_view(name, strnlen(name, 4096)));
  if (why == nullptr && control) why = "holds a control character";
  if (why == nullptr) return true;
  DOLV_LOG(DOLV_LOG_ERROR, module, "Invalid transfer name [%.64s]: %s\n", control ? "..." : name,
           why);
  return false;
}

long dolv_data_file_size(const IOUtilOps *io, const char *name) {
  long size = -1;
  if (io == nullptr || io->Stat == nullptr ||
      io->Stat(name, IOUTIL_MODE_READ, &size, io->pPrivData) < 0)
    return -1;
  return size;
}

int dolv_open_receive(const IOUtilOps *io, const char *name, long size, int block_size,
                      bool may_resume, BitmapList **bm, bool *made, bool *kept,
                      const char *module) {
  *bm = nullptr;
  *kept = false;
  const long held = dolv_data_file_size(io, name);
  *made = held < 0;
  // Create leaves an existing file as it is; a storage that takes no file of
  // this size refuses here, before anything is removed.
  if (io->Create != nullptr && io->Create(name, size, IOUTIL_MODE_READ, io->pPrivData) < 0)
    return DOLV_ERR_STORAGE;
  BitmapList *state = nullptr;
  if (held < 0) {
    DeleteQMFFile(io, name);
  } else if (may_resume && held <= size) {
    state = dolv_vouched_resume_state(io, name, LoadQMFFileFor(io, name, size, block_size), held,
                                      module);
  }
  if (state == nullptr && held >= 0 && held != size) {
    // No resume state for this file: the put replaces what is stored, so
    // that it ends exactly at the announced size.
    DOLV_LOG(DOLV_LOG_INFO, module, "%s holds %ld bytes, the peer announced %ld: replaced\n", name,
             held, size);
    DeleteQMFFile(io, name);
    if (io->Delete == nullptr || io->Delete(name, IOUTIL_MODE_READ, io->pPrivData) != 0 ||
        (io->Create != nullptr && io->Create(name, size, IOUTIL_MODE_READ, io->pPrivData) < 0))
      return DOLV_ERR_STORAGE;
    *made = true;
  }
  if (state == nullptr) {
    state = CreateBitmapList(size, 0, block_size);
    if (state == nullptr) {
      dolv_undo_receive(io, name, *made);
      return DOLV_ERR_NO_MEMORY;
    }
  }
  if (SaveQMFFile(state, io, name) != 0) {
    DOLV_LOG(DOLV_LOG_ERROR, module, "Resume file of %s cannot be written: refused\n", name);
    DestroyBitmapList(state);
    dolv_undo_receive(io, name, *made);
    return DOLV_ERR_STORAGE;
  }
  *kept = QMFFileExists(io, name);
  *bm = state;
  return 0;
}

void dolv_undo_receive(const IOUtilOps *io, const char *name, bool made) {
  if (!made) return;
  DeleteQMFFile(io, name);
  if (io->Delete != nullptr) io->Delete(name, IOUTIL_MODE_READ, io->pPrivData);
}

int dolv_receive_intact(const IOUtilOps *io, const char *name, long size, bool kept,
                        const char *module) {
  const long stored = dolv_data_file_size(io, name);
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
  if (data_size >= 0 && data_size >= need) return bm;
  // A data file deleted or cut after the resume file was written: the
  // blocks it claims would be served or kept as zeros.
  DOLV_LOG(DOLV_LOG_WARNING, module,
           "Resume state of %s vouches for %lld bytes, the file holds %ld: start over\n", name,
           static_cast<long long>(need), data_size);
  DestroyBitmapList(bm);
  DeleteQMFFile(io, name);
  return nullptr;
}

namespace {

std::mutex g_receives_mutex;
std::set<std::pair<const void *, std::string>> g_receives;  // guarded by g_receives_mutex

}  // namespace

bool dolv_claim_receive(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  try {
    return g_receives.emplace(priv, name).second;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void dolv_release_receive(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  g_receives.erase({priv, name});
}

bool dolv_receive_running(const void *priv, const char *name) {
  std::lock_guard<std::mutex> lk(g_receives_mutex);
  return g_receives.count({priv, name}) != 0;
}
