/*
 * Wraps a storage table so that a file can be reached under another name. The four calls that take
 * a name (Create, Delete, Stat, Open) swap the alias for the real name and forward to the inner
 * table; the calls on an open handle forward unchanged. Each table made here carries its own Alias
 * record as private data, which AliasStorageFree releases with the table.
 */
#include "dolv_xfer/alias_storage.h"

namespace dolv_xfer {
namespace {

// The inner table is held by value, so later changes to the caller's table do not reach it.
struct Alias {
  IOUtilOps inner;
  std::string alias;
  std::string real;
};

Alias *A(void *priv) { return static_cast<Alias *>(priv); }

// Resume files (flag 0x100) keep their own names.
const char *Map(const Alias *a, const char *name, int flags) {
  // A null name passes through unmapped; only an exact match of the whole alias is replaced, so
  // any other name reaches the inner storage as given.
  if (name != nullptr && !(flags & IOUTIL_FLAG_PLAIN) && a->alias == name) return a->real.c_str();
  return name;
}

const IOUtilOps kAliasOps = {
    [](const char *name, long size, int flags, void *p) {
      // Name calls whose inner slot is empty return -1 (nullptr for Open) instead of calling
      // through null.
      return A(p)->inner.Create ? A(p)->inner.Create(Map(A(p), name, flags), size, flags,
                                                      A(p)->inner.pPrivData)
                                : -1;
    },
    [](const char *name, int flags, void *p) {
      return A(p)->inner.Delete
                 ? A(p)->inner.Delete(Map(A(p), name, flags), flags, A(p)->inner.pPrivData)
                 : -1;
    },
    [](const char *name, int flags, long *size, void *p) {
      return A(p)->inner.Stat
                 ? A(p)->inner.Stat(Map(A(p), name, flags), flags, size, A(p)->inner.pPrivData)
                 : -1;
    },
    [](const char *name, int flags, void *p) -> void * {
      return A(p)->inner.Open ? A(p)->inner.Open(Map(A(p), name, flags), flags, A(p)->inner.pPrivData)
                              : nullptr;
    },
    [](void *h, void *p) { return A(p)->inner.Close(h, A(p)->inner.pPrivData); },
    [](void *h, void *buf, int len, void *p) { return A(p)->inner.Read(h, buf, len, A(p)->inner.pPrivData); },
    [](void *h, const void *data, int len, void *p) {
      return A(p)->inner.Write(h, data, len, A(p)->inner.pPrivData);
    },
    [](void *h, long off, int whence, void *p) {
      return A(p)->inner.Seek(h, off, whence, A(p)->inner.pPrivData);
    },
    [](void *h, long off, void *buf, int len, void *p) {
      return A(p)->inner.ReadAt(h, off, buf, len, A(p)->inner.pPrivData);
    },
    [](void *h, long off, const void *data, int len, void *p) {
      return A(p)->inner.WriteAt(h, off, data, len, A(p)->inner.pPrivData);
    },
    nullptr,
};

}  // namespace

IOUtilOps *AliasStorageNew(const IOUtilOps &inner, const std::string &alias,
                           const std::string &real) {
  // Handle slots are called only on handles the inner Open made, so the inner
  // table must have them all.
  if (!inner.Close || !inner.Read || !inner.Write || !inner.Seek || !inner.ReadAt || !inner.WriteAt) {
    return nullptr;
  }
  // Each call copies the shared template, so several alias tables can live at once with their own
  // names.
  auto *ops = new IOUtilOps(kAliasOps);
  ops->pPrivData = new Alias{inner, alias, real};
  return ops;
}

void AliasStorageFree(IOUtilOps *ops) {
  if (ops == nullptr) return;
  // The record goes first, since it is reached through the table's private data; ops must come
  // from AliasStorageNew.
  delete A(ops->pPrivData);
  delete ops;
}

}  // namespace dolv_xfer
