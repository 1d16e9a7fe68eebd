#include "engine/transfer_rules.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "engine/engine_log.h"
#include "engine/storage.h"
#include "engine/vanq/bitmap.h"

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
  // Control bytes would end up in file names and log lines: refused, and
  // such a name is not logged.
  const bool control = std::any_of(name, name + strnlen(name, 4096),
                                   [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (why == nullptr && control) why = "holds a control byte";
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

int dolv_create_receive_file(const IOUtilOps *io, const char *name, long size, long *held,
                             bool *made) {
  *held = dolv_data_file_size(io, name);
  *made = *held < 0;
  if (io->Create != nullptr && io->Create(name, size, IOUTIL_MODE_READ, io->pPrivData) < 0)
    return DOLV_ERR_STORAGE;
  return 0;
}

bool dolv_receive_fits_file(const IOUtilOps *io, const char *name, long held, long size,
                            const char *module) {
  if (held < 0 || held == size) return true;
  if (held < size && QMFFileExists(io, name)) return true;
  DOLV_LOG(DOLV_LOG_ERROR, module, "%s holds %ld bytes, the peer announced %ld: refused\n", name,
           held, size);
  return false;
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
