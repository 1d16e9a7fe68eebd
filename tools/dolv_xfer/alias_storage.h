// A storage table that presents one file of a standard storage under another
// transfer name: calls for the alias go to the real name, every other call
// passes through unchanged. dolv_xfer uses it for "put --name".
//
// Ownership: AliasStorageNew copies the inner table and the names; the inner
// table must outlive the alias table. AliasStorageFree releases what
// AliasStorageNew made (null is ignored). Thread-safety: as the inner storage.
#ifndef DOLV_XFER_ALIAS_STORAGE_H
#define DOLV_XFER_ALIAS_STORAGE_H

#include <string>

#include "dolv.h"

namespace dolv_xfer {

IOUtilOps *AliasStorageNew(const IOUtilOps &inner, const std::string &alias,
                           const std::string &real);
void AliasStorageFree(IOUtilOps *ops);

}  // namespace dolv_xfer

#endif
