// Task creation: an upload or download request of the node's API becomes a
// registered, started Task with its storage entry, storage path and port, and
// a reply that tells the remote client where to connect; a delete request
// removes a stored file through its entry.
//
// Errors are the system's error records; failures that have no record of
// their own come as InternalError with their text (status 500, errno 100),
// as the API answers them. A failed call leaves nothing registered.
//
// Thread-safety: every function may run on any thread at once.
#ifndef PALUN_NODE_SERVICE_TASK_CREATE_H
#define PALUN_NODE_SERVICE_TASK_CREATE_H

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "node/service/task.h"
#include "transfer/api/msg/task.h"
#include "transfer/service/error.h"

namespace node::service {

using CreateResult = std::expected<void, transfer::service::Error>;

CreateResult CreateUploadTask(const transfer::api::msg::UploadReq& req, transfer::api::msg::TaskRsp& rsp,
                              TaskManage& mng = TaskMng());
CreateResult CreateDownloadTask(const transfer::api::msg::DownloadReq& req, transfer::api::msg::TaskRsp& rsp,
                                TaskManage& mng = TaskMng());
// Nothing is logged: the caller reports the outcome (the API's reply does
// not carry it).
CreateResult DeleteFile(const FileInfo& file);

// Removals taken and not yet done, by the key of what they remove (the entry
// and the storage path its storage URL names, cleaned as the removal cleans
// it, so that every spelling of a path is one key). The API answers a
// deletion before its removals run: an upload of a file whose removal is
// still to run waits for it (at most 30 s, else it is refused; a wait is
// logged), so that a removal answered before an upload never removes what
// that upload stores. None for a record naming no path a removal would take.
std::optional<std::size_t> RemovalKey(const FileInfo& file);
// Before the removals are queued.
void RemovalsTaken(const std::vector<std::size_t>& keys);
// After a removal ran, whatever its outcome.
void RemovalDone(std::size_t key);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_TASK_CREATE_H
