// A storage table that passes every call on to another and keeps the first
// failure of a call that makes, opens, reads or writes a file, with the
// file's path and the system's reason, so that a transfer that failed in its
// local storage can say where and why. Probes are not failures: a read-only
// open, a hold's open or a Stat of a name that does not exist, a Delete.
//
// Ownership: FailureStorageNew copies the inner table and the folder; the
// inner table must outlive it. FailureStorageFree releases what it made
// (null is ignored). Thread-safety: the engine's threads may call it at once;
// the record is behind a mutex.
#ifndef DOLV_XFER_FAILURE_STORAGE_H
#define DOLV_XFER_FAILURE_STORAGE_H

#include <optional>
#include <string>

#include "dolv.h"

namespace dolv_xfer {

IOUtilOps *FailureStorageNew(const IOUtilOps &inner, const std::string &dir);
void FailureStorageFree(IOUtilOps *ops);

// The first failure, in words: "cannot write /d/f.bin: No space left on
// device"; nothing when no call failed.
std::optional<std::string> FirstStorageFailure(const IOUtilOps *ops);

// The last failure of a call on name or on its resume file (".name.qmf"),
// in the words of FirstStorageFailure, taken out of the record (a server's
// storage serves many names); nothing when none failed. The record keeps
// the last few failures only.
std::optional<std::string> TakeStorageFailure(const IOUtilOps *ops, const std::string &name);

// Why name cannot be opened for reading, as a send opens it, in the same
// words ("cannot open /d/f.bin: No such file or directory"); nothing when it
// can.
std::optional<std::string> ReadProblem(const IOUtilOps *ops, const std::string &name);

}  // namespace dolv_xfer

#endif
