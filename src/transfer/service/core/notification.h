// Notifications of package changes to the management centre (POST
// "/pkg_events"), addressed to the users concerned: a new package, a download
// started or finished, one's own transfer finished, a package deleted for its
// sender or its receivers.
//
// NotificationManage is a package-event watcher: each operation builds the
// notification from the records on the announcing thread and hands it to a
// worker pool without waiting (a full queue drops it with an ERROR line). A
// pool handler completes the package description, fills in user names and
// posts it, so notifications may reach the centre in another order than they
// were built.
//
// Threads: the constructor starts the pool's dispatcher; Close (or
// destruction) posts what is queued and joins every thread.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/api/msg/package.h"
#include "transfer/models/models.h"
#include "transfer/service/core/package_event.h"
#include "transfer/service/rpc/manage.h"
#include "utils/json/json.h"
#include "utils/pool/served.h"

namespace transfer::service::core {

// The body posted to the management centre.
struct NotificationPackageEvent {
  std::vector<std::string> Users;  // ids of the users to inform
  std::string EvType;              // "new", "start_downloading", "upload_pkg_delete", ...
  int64_t EvTime = 0;              // Unix seconds
  std::optional<transfer::api::msg::Package> Package;
  std::optional<transfer::api::msg::TransferState> FinishOwnUpload;
  std::optional<transfer::api::msg::TransferState> FinishOwnDownload;
  std::optional<transfer::api::msg::TransferState> StartDownloading;
  std::optional<transfer::api::msg::TransferState> FinishDownloading;
  std::optional<transfer::api::msg::DeleteReason> UploadPkgDelete;
  std::optional<transfer::api::msg::DeleteReason> DownloadPkgDelete;
  std::optional<transfer::api::msg::TransferError> TransferError;  // never filled here

  // The JSON text; empty when it does not encode.
  std::string String() const;

  static utils::json::Fields<NotificationPackageEvent> JsonFields();
};

// The package description of a notification: the package's own fields and
// the sender (the upload job's user); CreateAt is never 0 for a complete one.
transfer::api::msg::Package buildEventPackage(const transfer::models::Package& pkg,
                                              const transfer::models::PackageJob& upload_job);

// Why a package was deleted, from the deletion context's DeletedBy.
transfer::api::msg::DeleteReason DeleteReasonOf(std::string_view deleted_by);

class NotificationManage : public IdlePackageEventWatcher {
 public:
  // A pool of n handlers with 2n queue slots; its dispatcher starts here.
  explicit NotificationManage(int n);
  ~NotificationManage() override = default;

  // Refuses further notifications, posts the queued ones and joins the threads.
  void Close() { wp_.Close(); }

  // Queues a notification without waiting; a null one is ignored.
  void Input(std::shared_ptr<NotificationPackageEvent> n);
  // The pool handler: completes, names and posts one notification. A null
  // one is the error "type is not NotificationPackageEvent".
  transfer::service::rpc::Status notify(std::shared_ptr<NotificationPackageEvent> n);

  void OnPackageBecomeDownloadable(PackageJob& job) override;
  void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) override;
  void OnPackageJobCreate(std::string_view user_id, std::string_view package_id, int operation) override;
  void OnPackageJobFinish(PackageJob& job) override;
  void OnPackageJobStart(PackageJob& job) override;
  void OnPackageReceiversRemoved(std::string_view package_id, const std::vector<std::string>& user_ids,
                                 std::string_view removed_by) override;

 private:
  void input(std::shared_ptr<NotificationPackageEvent> n);

  utils::pool::ServedPool<std::shared_ptr<NotificationPackageEvent>> wp_;
};

// The services' notification manager; none until whoever starts the services
// sets it. Thread-safe.
std::shared_ptr<NotificationManage> NotificationMng();
void SetNotificationMng(std::shared_ptr<NotificationManage> mng);

}  // namespace transfer::service::core
