/*
 * Builds package-event notifications on the announcing thread and finishes them on pool threads.
 * Most callbacks fill a NotificationPackageEvent with a package that names only its id, so its
 * CreateAt is 0, plus the event's own part, then queue it. notify sees the zero CreateAt and calls
 * complete, which reads the package and its upload job, retrying unreadable reads with a doubling
 * wait. complete replaces the description and, for ToSender events, the addressees; notify then
 * looks up user names and posts. Close wakes any retry wait so the queue drains quickly.
 */
#include "transfer/service/core/notification.h"

#include <fmt/format.h>

#include <algorithm>

#include "transfer/service/core/shared_value.h"
#include "transfer/service/core/unix_time.h"
#include "transfer/service/settings.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace models = transfer::models;
namespace msg = transfer::api::msg;
using transfer::service::rpc::Status;

namespace {

SharedValue<NotificationManage> mng;

msg::UserInfo User(std::string id) {
  msg::UserInfo u;
  u.Id = std::move(id);
  return u;
}

// A description that names only the package; notify completes it.
msg::Package PackageOnly(std::string id) {
  msg::Package p;
  p.Id = std::move(id);
  return p;
}

// A party's transfer as the notifications report it; its State stays 0.
msg::TransferState StateOf(const PackageJob& job) {
  msg::TransferState s;
  s.User = User(job.Record.UserId);
  s.StartAt = UnixSeconds(job.Record.StartAt);
  s.FinishAt = UnixSeconds(job.Record.FinishAt);
  s.FinishedSize = job.FinishedSize();
  s.FinishedTimes = job.Record.FinishedTimes;
  return s;
}

std::shared_ptr<NotificationPackageEvent> New(std::vector<std::string> users, std::string type, int64_t time,
                                              msg::Package package) {
  auto n = std::make_shared<NotificationPackageEvent>();
  n->Users = std::move(users);
  n->EvType = std::move(type);
  n->EvTime = time;
  n->Package = std::move(package);
  return n;
}

// The user whose name the notification carries, by its type; null for none.
msg::UserInfo* NamedUser(NotificationPackageEvent& n) {
  // For a deletion, the receiver-side remover wins over the deleter; an admin or expiry reason has
  // neither and names nobody.
  auto reason = [](std::optional<msg::DeleteReason>& r) -> msg::UserInfo* {
    if (!r) return nullptr;
    if (r->RecvDeletedBy) return &*r->RecvDeletedBy;
    return r->DeletedBy ? &*r->DeletedBy : nullptr;
  };
  auto state = [](std::optional<msg::TransferState>& s) -> msg::UserInfo* {
    return s && s->User ? &*s->User : nullptr;
  };
  if (n.EvType == "upload_pkg_delete") return reason(n.UploadPkgDelete);
  if (n.EvType == "download_pkg_delete") return reason(n.DownloadPkgDelete);
  if (n.EvType == "start_downloading") return state(n.StartDownloading);
  if (n.EvType == "finish_downloading") return state(n.FinishDownloading);
  if (n.EvType == "finish_own_upload") return state(n.FinishOwnUpload);
  if (n.EvType == "finish_own_download") return state(n.FinishOwnDownload);
  return nullptr;
}

// The user's name from the management centre; empty when the look-up fails or finds nobody.
std::string NameOf(const std::string& user_id) {
  auto info = transfer::service::rpc::Manage{}.GetUserInfo(user_id);
  // A failed call and an empty answer both give an empty name, which then overwrites whatever name
  // the field held.
  return info && *info ? (*info)->Name : std::string();
}

void fetchEventUserName(NotificationPackageEvent& n) {
  if (!transfer::service::UseManageRPC) return;
  // Picked before the sender is named, because the sender's name comes from the package
  // description; an event whose state user is also the sender looks the same id up twice.
  msg::UserInfo* chosen = NamedUser(n);
  if (n.Package && n.Package->Sender && n.Package->Sender->User) {
    n.Package->Sender->User->Name = NameOf(n.Package->Sender->User->Id);
  }
  if (chosen != nullptr) chosen->Name = NameOf(chosen->Id);
}

}  // namespace

std::shared_ptr<NotificationManage> NotificationMng() { return mng.Get(); }
void SetNotificationMng(std::shared_ptr<NotificationManage> m) { mng.Set(std::move(m)); }

std::string NotificationPackageEvent::String() const {
  auto text = utils::json::Marshal(*this);
  return text ? *text : std::string();
}

// Only the sender's user id is set here; its name is filled in by fetchEventUserName before
// posting.
msg::Package buildEventPackage(const models::Package& pkg, const models::PackageJob& upload_job) {
  msg::Package p;
  p.Id = pkg.Id;
  p.Title = pkg.Title;
  p.Notes = pkg.Notes;
  p.ProjectId = pkg.ProjectId;
  p.FilesNum = pkg.NumFiles;
  p.Size = pkg.Size;
  p.OriginSize = pkg.OriginSize;
  p.IsClosed = pkg.IsClosed;
  p.IsDeleted = pkg.IsDeleted;
  p.CreateAt = UnixSeconds(pkg.CreateAt);
  p.Sender = msg::PackageState{};
  p.Sender->User = User(upload_job.UserId);
  return p;
}

msg::DeleteReason DeleteReasonOf(std::string_view deleted_by) {
  msg::DeleteReason r;
  // Example: "manager" sets Admin, "expires_after_download" sets Expired, and "u42" becomes
  // DeletedBy with Id "u42"; any text not listed is taken as a user id.
  if (deleted_by == "admin" || deleted_by == "manager") {
    r.Admin = 1;
  } else if (deleted_by == "expires" || deleted_by == "expires_after_download") {
    r.Expired = 1;
  } else {
    r.DeletedBy = User(std::string(deleted_by));
  }
  return r;
}

NotificationManage::NotificationManage(int n)
    : wp_(n, [this](std::shared_ptr<NotificationPackageEvent> item) { (void)notify(std::move(item)); }) {}

void NotificationManage::Input(std::shared_ptr<NotificationPackageEvent> n) {
  if (n) input(std::move(n));
}

void NotificationManage::input(std::shared_ptr<NotificationPackageEvent> n) {
  if (auto r = wp_.PutNoWait(std::move(n)); !r) utils::log::Errorf("{}", r.error().text);
}

void NotificationManage::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  closing_cv_.notify_all();
  wp_.Close();
}

void NotificationManage::SetReadRetry(std::chrono::milliseconds first, std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // Clamped to 1 ms because doubling a zero wait stays zero and the loop would read the database
  // without pause. The limit is not clamped, and a limit shorter than the first wait allows no
  // retry.
  retry_first_ = std::max(first, std::chrono::milliseconds(1));
  retry_limit_ = limit;
}

bool NotificationManage::waitToRetry(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds& wait) {
  std::unique_lock lock(mu_);
  // Gives up when the next wait would end past the deadline, so waiting never overruns the limit.
  if (closing_ || std::chrono::steady_clock::now() + wait > deadline) return false;
  // wait_for with the predicate returns true only when Close set closing_, ending the retries at
  // once instead of after the full wait.
  if (closing_cv_.wait_for(lock, wait, [&] { return closing_; })) return false;
  // With the default 500 ms the waits run 500, 1000, 2000, 4000 ms and then stay at 4000 ms until
  // the 120 s deadline would be passed.
  wait = std::min(wait * 2, retry_first_ * 8);
  return true;
}

bool NotificationManage::complete(NotificationPackageEvent& n) {
  std::chrono::milliseconds wait;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    // Read once under the lock, so a SetReadRetry during the loop affects only later
    // notifications.
    wait = retry_first_;
    deadline = std::chrono::steady_clock::now() + retry_limit_;
  }
  for (int tries = 1;; ++tries) {
    auto pkg = models::GetPackageUnscoped(n.Package->Id);
    // A failed package read is carried into upload, so the single check below covers both reads.
    auto upload = pkg ? models::GetUploadPackageJob(n.Package->Id) : std::unexpected(pkg.error());
    if (upload) {
      n.Package = buildEventPackage(*pkg, *upload);
      // Start and finish of a download go to the sender, whose id is known only once the upload
      // job is read.
      if (n.ToSender) n.Users = {upload->UserId};
      return true;
    }
    // Nothing to describe: the notification goes.
    if (upload.error().Is(utils::db::ErrModelNotExist)) return false;
    // A read that failed is not a missing row: read again once the database may be back.
    if (tries == 1) {
      utils::log::Warningf("Notify '{}' waits for its records: {}\n", n.String(), upload.error().text);
    }
    if (!waitToRetry(deadline, wait)) {
      utils::log::Errorf("Notify '{}' dropped after {} reads of its records failed, last: {}\n", n.String(), tries,
                         upload.error().text);
      return false;
    }
  }
}

Status NotificationManage::notify(std::shared_ptr<NotificationPackageEvent> n) {
  if (!n) return std::unexpected(utils::http::ServiceError("type is not NotificationPackageEvent"));
  // A zero CreateAt marks a description that names only the package id. A notification that
  // complete drops still returns success, since the drop is not an RPC failure.
  if (n->Package && n->Package->CreateAt == 0 && !complete(*n)) return {};
  if (!n->Package) return {};
  fetchEventUserName(*n);
  if (!transfer::service::UseManageRPC) return {};
  auto r = transfer::service::rpc::Manage{}.NotifyPackageEvent(*n);
  if (!r) {
    utils::log::Errorf("Notify '{}' failed, {}\n", n->String(), r.error().Text());
    return r;
  }
  utils::log::Infof("Notify '{}' ok\n", n->String());
  return {};
}

void NotificationManage::OnPackageJobCreate(std::string_view user_id, std::string_view package_id, int operation) {
  // Uploaders are not told of their own package, and a receiver is told only once the package can
  // be downloaded; otherwise OnPackageBecomeDownloadable tells the receivers later.
  if (operation == models::kOperationUpload) return;
  if (!PackageDownloadable(package_id)) return;
  input(New({std::string(user_id)}, "new", NowUnix(), PackageOnly(std::string(package_id))));
}

void NotificationManage::OnPackageJobStart(PackageJob& job) {
  if (job.Record.Operation != models::kOperationDownload) return;
  auto n = New({}, "start_downloading", UnixSeconds(job.Record.StartAt), PackageOnly(job.Record.PackageId));
  n->ToSender = true;
  n->StartDownloading = StateOf(job);
  input(std::move(n));
}

void NotificationManage::OnPackageJobFinish(PackageJob& job) {
  // Any operation other than upload is reported as the user's own download; only downloads also
  // tell the sender.
  const bool upload_job = job.Record.Operation == models::kOperationUpload;
  const int64_t at = UnixSeconds(job.Record.FinishAt);
  auto own = New({job.Record.UserId}, upload_job ? "finish_own_upload" : "finish_own_download", at,
                 PackageOnly(job.Record.PackageId));
  (upload_job ? own->FinishOwnUpload : own->FinishOwnDownload) = StateOf(job);
  input(std::move(own));

  if (job.Record.Operation != models::kOperationDownload) return;
  auto n = New({}, "finish_downloading", at, PackageOnly(job.Record.PackageId));
  n->ToSender = true;
  n->FinishDownloading = StateOf(job);
  input(std::move(n));
}

void NotificationManage::OnPackageReceiversRemoved(std::string_view package_id,
                                                   const std::vector<std::string>& user_ids,
                                                   std::string_view removed_by) {
  if (user_ids.empty()) return;
  auto n = New(user_ids, "download_pkg_delete", NowUnix(), PackageOnly(std::string(package_id)));
  // Only RecvDeletedBy is set, so NamedUser picks the remover for the name look-up.
  n->DownloadPkgDelete = msg::DeleteReason{};
  n->DownloadPkgDelete->RecvDeletedBy = User(std::string(removed_by));
  input(std::move(n));
}

void NotificationManage::OnPackageDeleteWithContext(const PackageDeletionContext& ctx) {
  if (!ctx.Package) return;
  if (!ctx.UploadJob) {
    // Without its sender the package cannot be described; the receivers still learn of it.
    utils::log::Errorf("notify package {} deleted: no upload job", ctx.Package->Id);
  }
  auto describe = [&] {
    auto p = buildEventPackage(*ctx.Package, ctx.UploadJob ? *ctx.UploadJob : models::PackageJob{});
    // Without an upload job, the Sender built from the default job is reset, so the description
    // carries no sender.
    if (!ctx.UploadJob) p.Sender.reset();
    return p;
  };
  const msg::DeleteReason reason = DeleteReasonOf(ctx.DeletedBy);
  if (ctx.UploadJob) {
    // These events carry a full description, so notify reads the records again only if the
    // package's own CreateAt converts to 0.
    auto n = New({ctx.UploadJob->UserId}, "upload_pkg_delete", NowUnix(), describe());
    n->UploadPkgDelete = reason;
    input(std::move(n));
  }
  if (ctx.DownloadJobs.empty()) return;
  std::vector<std::string> users;
  for (const auto& j : ctx.DownloadJobs) users.push_back(j.UserId);
  auto n = New(std::move(users), "download_pkg_delete", NowUnix(), describe());
  n->DownloadPkgDelete = reason;
  input(std::move(n));
}

void NotificationManage::OnPackageBecomeDownloadable(PackageJob& job) {
  if (job.Record.Operation == models::kOperationDownload) return;
  // All users with a download job on the package are addressed in one shared "new" notification.
  auto jobs = models::GetDownloadPackageJobs(job.Record.PackageId);
  if (!jobs) {
    utils::log::Errorf("{}", jobs.error().text);
    return;
  }
  std::vector<std::string> users;
  for (const auto& j : *jobs) users.push_back(j.UserId);
  input(New(std::move(users), "new", NowUnix(), PackageOnly(job.Record.PackageId)));
}

utils::json::Fields<NotificationPackageEvent> NotificationPackageEvent::JsonFields() {
  using N = NotificationPackageEvent;
  using utils::json::kOmitEmpty;
  // Only the six event parts are left out when empty; TransferError, never set here, carries no
  // kOmitEmpty.
  return {
      {"Users", &N::Users, "users"},
      {"EvType", &N::EvType, "ev_type"},
      {"EvTime", &N::EvTime, "ev_time"},
      {"Package", &N::Package, "package"},
      {"FinishOwnUpload", &N::FinishOwnUpload, "finish_own_upload", kOmitEmpty},
      {"FinishOwnDownload", &N::FinishOwnDownload, "finish_own_download", kOmitEmpty},
      {"StartDownloading", &N::StartDownloading, "start_downloading", kOmitEmpty},
      {"FinishDownloading", &N::FinishDownloading, "finish_downloading", kOmitEmpty},
      {"UploadPkgDelete", &N::UploadPkgDelete, "upload_pkg_delete", kOmitEmpty},
      {"DownloadPkgDelete", &N::DownloadPkgDelete, "download_pkg_delete", kOmitEmpty},
      {"TransferError", &N::TransferError, "transfer_error"},
  };
}

}  // namespace transfer::service::core
