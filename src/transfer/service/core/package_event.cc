/*
 * Turns package and package-job announcements into per-user package events and appends them to
 * Redis lists. Each watcher operation decides, with database reads on the caller's thread, which
 * users get an event and of which type. Put queues one Event per user in a bounded queue. The
 * consumer thread started by the constructor pops these in order, fills in project and user names,
 * serialises each to JSON and pipelines an RPUSH and an EXPIRE for it. Close closes the queue and
 * joins the consumer, which returns once Pop yields nothing.
 */
#include "transfer/service/core/package_event.h"

#include <fmt/format.h>

#include <chrono>

#include "transfer/service/core/unix_time.h"
#include "transfer/service/redsync.h"
#include "transfer/service/settings.h"
#include "utils/json/json.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace models = transfer::models;
namespace msg = transfer::api::msg;

namespace {


// Both expiry reasons give the "expired" type; every other DeletedBy, such as admin or a user id,
// gives "deleted".
bool IsExpiry(std::string_view deleted_by) { return deleted_by == "expires" || deleted_by == "expires_after_download"; }

}  // namespace

bool PackageDownloadable(std::string_view package_id) {
  auto pkg = models::GetPackage(package_id);
  // A missing package is an expected false and is not logged.
  if (!pkg) {
    if (!pkg.error().Is(models::ErrNotExist)) utils::log::Errorf("{}", pkg.error().text);
    return false;
  }
  return pkg->IsDownloadable;
}

std::string PackageEventsKey(std::string_view user_id) { return fmt::format("palun:user:{}:pkgevents", user_id); }

// An error from the ProjectId lookup is dropped; only the user-info call's error is returned.
// StartDownloading is named in preference to FinishDownloading when both are set.
transfer::service::rpc::Status pkgEventFillInfo(msg::PackageEvent* ev) {
  if (ev == nullptr) return {};
  if (auto pkg = models::GetPackage(ev->PackageId)) ev->ProjectId = pkg->ProjectId;
  msg::UserInfo* user = ev->StartDownloading ? &*ev->StartDownloading
                        : ev->FinishDownloading ? &*ev->FinishDownloading
                                                : nullptr;
  if (user == nullptr) return {};
  auto info = transfer::service::rpc::Manage{}.GetUserInfo(user->Id);
  if (!info) return std::unexpected(info.error());
  // When the management centre knows no such user, Name is left as it was.
  if (*info) user->Name = (*info)->Name;
  return {};
}

PackageEventManage::PackageEventManage() : consumer_([this] { Serve(); }) {}

PackageEventManage::~PackageEventManage() { Close(); }

void PackageEventManage::Close() {
  ch_.Close();
  if (consumer_.joinable()) consumer_.join();
}

void PackageEventManage::Serve() {
  // A failed marshal, a missing pool or a failed connection each drop that one event and move on
  // to the next.
  while (auto e = ch_.Pop()) {
    if (e->ev.Pkg) (void)pkgEventFillInfo(&*e->ev.Pkg);
    auto text = utils::json::Marshal(e->ev);
    if (!text) continue;
    auto pool = transfer::service::RedisPool;
    if (!pool) continue;
    auto conn = pool->Get();
    if (!conn) continue;
    const std::string key = PackageEventsKey(e->user_id);
    // Each push also renews the list's expiry, and the flush result is ignored.
    conn->Send(utils::redis::RPush(key, *text));
    conn->Send(utils::redis::Expire(key, expire_));
    (void)conn->Flush();
  }
}

void PackageEventManage::Put(std::string user_id, std::string package_id, int operation, std::string type,
                             int64_t time, msg::PackageEvent extra) {
  // PackageId, Operation and Type overwrite whatever extra held, so extra only carries the
  // type-specific fields. An event the queue refuses is dropped.
  extra.PackageId = std::move(package_id);
  extra.Operation = operation;
  extra.Type = std::move(type);
  pkgEvt e{std::move(user_id), msg::Event{}};
  e.ev.Time = time;
  e.ev.Pkg = std::move(extra);
  (void)ch_.Push(std::move(e));
}

void PackageEventManage::OnPackageJobCreate(std::string_view user_id, std::string_view package_id, int operation) {
  // Upload jobs raise no event here; a download job raises "new" for its user only while the
  // package can be downloaded.
  if (operation == models::kOperationUpload) return;
  if (!PackageDownloadable(package_id)) return;
  Put(std::string(user_id), std::string(package_id), operation, "new", NowUnix());
}

void PackageEventManage::OnPackageJobAddFiles(std::string_view package_id, const std::vector<std::string>& user_ids,
                                              int operation, const std::vector<models::File>& files) {
  if (operation == models::kOperationUpload) return;
  // All the users' events share one time stamp, and each event lists the ids of every added file.
  const int64_t now = NowUnix();
  msg::PackageEvent extra;
  for (const auto& f : files) extra.AddFiles.push_back(f.Id);
  for (const auto& u : user_ids) Put(u, std::string(package_id), operation, "add_files", now, extra);
}

// The event goes to the uploader: it takes the upload job's user and the upload operation, and the
// downloader's id sits in StartDownloading or FinishDownloading for pkgEventFillInfo to name. When
// there is no upload job, no event is raised.
void PackageEventManage::DownloadProgress(PackageJob& job, bool finished) {
  if (job.Record.Operation == models::kOperationUpload) return;
  auto upload = GetUploadPackageJob(job.Record.PackageId);
  if (!upload) return;
  msg::PackageEvent extra;
  msg::UserInfo who;
  who.Id = job.Record.UserId;
  (finished ? extra.FinishDownloading : extra.StartDownloading) = who;
  Put(upload->Record.UserId, job.Record.PackageId, models::kOperationUpload,
      finished ? "finish_downloading" : "start_downloading",
      UnixSeconds(finished ? job.Record.FinishAt : job.Record.StartAt), std::move(extra));
}

void PackageEventManage::OnPackageJobStart(PackageJob& job) { DownloadProgress(job, false); }
void PackageEventManage::OnPackageJobFinish(PackageJob& job) { DownloadProgress(job, true); }

void PackageEventManage::OnPackageJobFinishAll(PackageJob& job) {
  // A download job's finish-all raises nothing; any other operation notifies the job's own user
  // with the job's finish-all time.
  if (job.Record.Operation == models::kOperationDownload) return;
  Put(job.Record.UserId, job.Record.PackageId, job.Record.Operation, "finished_all", UnixSeconds(job.Record.FinishAllAt));
}

void PackageEventManage::OnPackageReceiversRemoved(std::string_view package_id,
                                                   const std::vector<std::string>& user_ids, std::string_view) {
  for (const auto& u : user_ids) {
    utils::log::Debugf("on package receiver remove, event for {}", u);
    Put(u, std::string(package_id), models::kOperationDownload, "deleted", NowUnix());
  }
}

void PackageEventManage::OnPackageDeleteWithContext(const PackageDeletionContext& ctx) {
  if (!ctx.Package) return;
  const std::string type = IsExpiry(ctx.DeletedBy) ? "expired" : "deleted";
  const int64_t now = NowUnix();
  // The uploader and every download user each get one event with the same type and time.
  if (ctx.UploadJob) Put(ctx.UploadJob->UserId, ctx.Package->Id, ctx.UploadJob->Operation, type, now);
  for (const auto& j : ctx.DownloadJobs) Put(j.UserId, ctx.Package->Id, j.Operation, type, now);
}

void PackageEventManage::OnPackageBecomeDownloadable(PackageJob& job) {
  // Only a non-download job notifies; a failed read of the download jobs is logged and no one is
  // told.
  if (job.Record.Operation == models::kOperationDownload) return;
  auto jobs = models::GetDownloadPackageJobs(job.Record.PackageId);
  if (!jobs) {
    utils::log::Errorf("{}", jobs.error().text);
    return;
  }
  for (const auto& j : *jobs) Put(j.UserId, job.Record.PackageId, models::kOperationDownload, "new", NowUnix());
}

}  // namespace transfer::service::core
