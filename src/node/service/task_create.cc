#include "node/service/task_create.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dolv.h"
#include "node/service/ports.h"
#include "node/service/rooted.h"
#include "node/service/settings.h"
#include "utils/log/escape.h"
#include "utils/log/log.h"

namespace node::service {
namespace {

using transfer::api::msg::DownloadReq;
using transfer::api::msg::kOperationDownload;
using transfer::api::msg::kOperationUpload;
using transfer::api::msg::TaskRsp;
using transfer::api::msg::UploadReq;
using transfer::service::InternalError;

std::unexpected<transfer::service::Error> Fail(const Error& err) { return std::unexpected(InternalError(err.text)); }

// A request must carry a file record of a storage mode the task can serve:
// the task's engine storage treats only mode 1 as whole-file while the entries
// treat every non-zero mode so, and a third mode would leave segment files
// that no deletion finds.
// Every segment id must be a name the engine takes, so a task never offers
// a segment no transfer can move: refused here, with the limit in the log.
std::optional<transfer::service::Error> CheckFile(const transfer::api::msg::BaseTask& req) {
  if (!req.File) return transfer::service::ErrInvalidParam;
  const int mode = req.File->StorageMode;
  if (mode != kStorageModeSegments && mode != kStorageModeWholeFile) {
    utils::log::Warningf("task {} refused: file.StorageMode {} is neither {} (segments) nor {} (whole file)",
                         utils::log::Quoted(req.TaskId.substr(0, 64)), mode, kStorageModeSegments,
                         kStorageModeWholeFile);
    return transfer::service::ErrInvalidParam;
  }
  for (const auto& id : req.Segments) {
    auto ok = CheckName("segment id", id);
    if (ok && id.size() > DOLV_TRANSFER_NAME_MAX) {
      ok = std::unexpected(Error{fmt::format("invalid segment id: longer than {} bytes, the longest transfer name",
                                             DOLV_TRANSFER_NAME_MAX)});
    }
    if (!ok) {
      utils::log::Warningf("task {} refused: {} ({} bytes: {}...)", utils::log::Quoted(req.TaskId.substr(0, 64)),
                           ok.error().text, id.size(), utils::log::Quoted(id.substr(0, 32)));
      return transfer::service::ErrInvalidParam;
    }
  }
  return std::nullopt;
}

// "no storage space", naming the roots that cannot be used when that is the
// cause (a data root removed, or its file system gone), so the answer does not
// hide it.
transfer::service::Error NoStorage(const std::vector<std::shared_ptr<StorageEntry>>& entries) {
  transfer::service::Error err = transfer::service::ErrNoStorage;
  for (const auto& entry : entries) {
    if (auto problem = entry->RootProblem()) {
      utils::log::Errorf("{}: {}", entry->String(), problem->text);
      err.Reason += (err.Reason == transfer::service::ErrNoStorage.Reason ? ": " : "; ") + problem->text;
    }
  }
  return err;
}

std::expected<std::shared_ptr<StorageEntry>, transfer::service::Error> UploadEntry(const UploadReq& req) {
  const FileInfo& file = *req.File;
  if (!file.Storage.empty()) {
    auto entry = findStorageEntryByUrl(file.Storage);
    if (!entry) return Fail(entry.error());
    if (!*entry) return std::unexpected(transfer::service::ErrStorageNotFound);
    if ((*entry)->FreeSize() < req.Size) return std::unexpected(NoStorage({*entry}));
    return *entry;
  }
  if (!req.StorageName.empty()) {
    if (auto entry = StorageMng().GetEntry(req.StorageName)) return entry;
  }
  if (auto entry = StorageMng().FindEntry(req.Size)) return entry;
  utils::log::Errorf("no available storage found");
  return std::unexpected(NoStorage(StorageMng().Entries()));
}

// A registered task set up and started.
void SetUpAndStart(Task& task, const transfer::api::msg::BaseTask& base, TaskManage& mng, uint16_t port,
                   std::string path, std::shared_ptr<StorageEntry> entry) {
  task.SetPort(port);
  task.SetStoragePath(std::move(path));
  task.SetDolvLogLevel(DolvLogLevel());
  task.SetStorageEntry(std::move(entry));
  task.SetMaxBitrate(base.MaxBitrate);
  task.SetDolvBackend(base.DolvBackend);
  mng.Start(task.shared_from_this());
}

void FillReply(const transfer::api::msg::BaseTask& base, uint16_t port, TaskRsp& rsp) {
  rsp.TaskId = base.TaskId;
  rsp.Port = port;
  rsp.MaxBitrate = base.MaxBitrate;
  rsp.DolvBackend = base.DolvBackend;
}

// The removals of RemovalsTaken not yet done, counted by key.
struct Pending {
  std::mutex mu;
  std::condition_variable done;
  std::unordered_map<std::size_t, int> count;  // guarded by mu
};

Pending& Removals() {
  static Pending* const pending = new Pending();
  return *pending;
}

// The key of what a storage path of an entry names, the path cleaned as the
// storage cleans it before it removes or stores anything: every spelling of
// one path ("P/./K", "P//K", "P/K/", "P/q/../K") is one key. None for a path
// the storage refuses, which names nothing it removes.
std::optional<std::size_t> KeyOf(std::string_view entry, std::string_view path) {
  auto clean = CleanRelPath("storage path", StripLeadingSlashes(path));
  if (!clean) return std::nullopt;
  return std::hash<std::string>{}(fmt::format("{}\n{}", entry, *clean));
}

// Waits until no removal of key is pending, at most limit; false past it. A
// wait is logged, naming what waits.
bool WaitRemovals(std::size_t key, std::string_view what, std::chrono::milliseconds limit) {
  Pending& p = Removals();
  std::unique_lock lock(p.mu);
  if (!p.count.contains(key)) return true;
  lock.unlock();
  utils::log::Infof("{} waits for a removal of its file that is still to run", what);
  lock.lock();
  return p.done.wait_for(lock, limit, [&] { return !p.count.contains(key); });
}

constexpr auto kRemovalWait = std::chrono::seconds(30);

}  // namespace

std::optional<std::size_t> RemovalKey(const FileInfo& file) {
  if (file.Storage.empty()) return std::nullopt;
  auto url = ParseStorageURL(file.Storage);
  if (!url) return std::nullopt;
  return KeyOf(url->StorageName, url->FilePath);
}

void RemovalsTaken(const std::vector<std::size_t>& keys) {
  Pending& p = Removals();
  std::lock_guard lock(p.mu);
  for (std::size_t key : keys) ++p.count[key];
}

void RemovalDone(std::size_t key) {
  Pending& p = Removals();
  std::lock_guard lock(p.mu);
  if (auto it = p.count.find(key); it != p.count.end() && --it->second <= 0) {
    p.count.erase(it);
    p.done.notify_all();
  }
}

CreateResult CreateUploadTask(const UploadReq& req, TaskRsp& rsp, TaskManage& mng) {
  if (auto err = CheckFile(req)) return std::unexpected(*err);
  utils::log::Debugf("start find storage entry\n");
  auto entry = UploadEntry(req);
  if (!entry) return std::unexpected(entry.error());
  utils::log::Debugf("start find storage entry end\n");
  if (auto path = (*entry)->BuildStoragePath(*req.File)) {
    const auto key = KeyOf((*entry)->Name(), *path);
    if (key && !WaitRemovals(*key, fmt::format("upload {}", utils::log::QuotedPrefix(req.TaskId, 64)), kRemovalWait)) {
      return Fail(Error{"a removal of the file is still under way"});
    }
  }
  // Held by the task until it ends; dropped here on a failure below, so a
  // request that starts no task leaves no empty folder behind.
  auto hold = HoldWriteFolder(*entry, *req.File);
  if (!hold) return Fail(hold.error());
  // The reply's URL is made before any port is taken, so a file that has no
  // URL leaves nothing behind.
  auto url = generateStorageUrl(ZoneID(), NodeID(), **entry, *req.File);
  if (!url) return Fail(url.error());
  utils::log::Debugf("prepare write path end\n");
  const std::string protocol = BackendProtocol(req.DolvBackend);
  auto port = FetchPort(protocol);
  if (!port) {
    utils::log::Errorf("{}", port.error().text);
    return std::unexpected(transfer::service::ErrPortAllocationFailed);
  }
  utils::log::Debugf("fetch port end\n");
  auto task = NewTask(req, kOperationUpload, mng);
  task->SetWriteFolderHold(std::move(*hold));
  SetUpAndStart(*task, req, mng, *port, task->WriteFolderPath(), *entry);
  utils::log::Debugf("new task end\n");
  FillReply(req, *port, rsp);
  rsp.StorageUrl = std::move(*url);
  return {};
}

CreateResult CreateDownloadTask(const DownloadReq& req, TaskRsp& rsp, TaskManage& mng) {
  if (auto err = CheckFile(req)) return std::unexpected(*err);
  utils::log::Debugf("start find storage entry\n");
  auto entry = findStorageEntryByUrl(req.File->Storage);
  if (!entry) return Fail(entry.error());
  if (!*entry) return std::unexpected(transfer::service::ErrStorageNotFound);
  utils::log::Debugf("start find storage entry end\n");
  auto path = (*entry)->PrepareReadPath(*req.File);
  if (!path) return Fail(path.error());
  // Walked from the entry's root: a link on the way is refused here, and the
  // task pins the folder again when it starts serving.
  bool missing = false;
  if (auto pin = PinReadFolder(**entry, *req.File, &missing); !pin) {
    if (!missing) return Fail(pin.error());
    if ((*entry)->ReadPathMustExist()) return Fail(Error{fmt::format("path {} is not existed", *path)});
  }
  utils::log::Debugf("prepare read path end\n");
  auto port = FetchPort(BackendProtocol(req.DolvBackend));
  if (!port) return std::unexpected(transfer::service::ErrPortAllocationFailed);
  utils::log::Debugf("fetch port ok\n");
  SetUpAndStart(*NewTask(req, kOperationDownload, mng), req, mng, *port, std::move(*path), *entry);
  utils::log::Debugf("new task ok\n");
  FillReply(req, *port, rsp);
  return {};
}

CreateResult DeleteFile(const FileInfo& file) {
  if (file.Storage.empty()) return {};
  auto url = ParseStorageURL(file.Storage);
  if (!url) return Fail(url.error());
  auto entry = StorageMng().GetEntry(url->StorageName);
  if (!entry) return Fail(Error{"not found storage entry"});
  if (auto r = entry->RemoveFile(*url, file); !r) return Fail(r.error());
  return {};
}

}  // namespace node::service
