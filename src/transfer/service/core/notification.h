// Notifications of package changes to the management centre (POST
// "/pkg_events"), addressed to the users concerned: a new package, a download
// started or finished, one's own transfer finished, a package deleted for its
// sender or its receivers.
//
// NotificationManage is a package-event watcher: each operation builds the
// notification from the records on the announcing thread and hands it to a
// worker pool without waiting (a full queue drops it with an ERROR line). A
// pool handler completes the package description (and the sender as the
// addressee where the notification is the sender's), fills in user names and
// posts it, so notifications may reach the centre in another order than they
// were built. A package or upload job that is not there drops the
// notification; one that cannot be read (the database out of reach) is read
// again, waiting between tries, until the read retry limit or Close, and only
// then dropped with an ERROR line that holds the notification.
//
// Threads: the constructor starts the pool's dispatcher; Close (or
// destruction) posts what is queued and joins every thread.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Not posted: Users is to be the package's sender (the upload job's user),
  // which the handler reads with the package.
  bool ToSender = false;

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
  ~NotificationManage() override { Close(); }

  // Refuses further notifications, posts the queued ones and joins the
  // threads; reads waiting to be tried again give up at once.
  void Close();
  // How long notify tries again to read records the database could not give:
  // the first wait, doubled after each try up to 8 times it, for at most
  // limit in all. Default 500 ms and 120 s.
  void SetReadRetry(std::chrono::milliseconds first, std::chrono::milliseconds limit);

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
  // Fills in the package description (and the sender as addressee): false
  // when the notification is dropped (a record missing, or unreadable past
  // the retry limit, logged).
  bool complete(NotificationPackageEvent& n);
  // Waits *wait (then doubled, up to 8 times the first) unless that passes
  // the deadline or Close came: whether to try again.
  bool waitToRetry(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds& wait);

  std::mutex mu_;
  std::condition_variable closing_cv_;
  bool closing_ = false;                           // guarded by mu_
  std::chrono::milliseconds retry_first_{500};     // guarded by mu_
  std::chrono::milliseconds retry_limit_{120000};  // guarded by mu_
  // Last: its threads use the members above until it is closed.
  utils::pool::ServedPool<std::shared_ptr<NotificationPackageEvent>> wp_;
};

// The services' notification manager; none until whoever starts the services
// sets it. Thread-safe.
std::shared_ptr<NotificationManage> NotificationMng();
void SetNotificationMng(std::shared_ptr<NotificationManage> mng);

}  // namespace transfer::service::core
