// Announcements of package changes and their first observer: the per-user
// package events, appended as JSON texts to the Redis list
// "palun:user:<user id>:pkgevents", which expires 1800 seconds after its last
// event.
//
// PackageEventManage turns each announcement into events on the announcing
// thread (with the database reads that decide who receives what) and queues
// them; one consumer thread of its own fills in the project and user names
// and appends them, so the events of one user keep the order in which they
// were queued. A full queue makes the announcing thread wait.
//
// Thread-safety: the watcher operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/api/msg/package.h"
#include "transfer/models/models.h"
#include "transfer/service/core/job.h"
#include "transfer/service/rpc/manage.h"
#include "utils/pool/queue.h"

namespace transfer::service::core {

// What a package's deletion hands to the observers.
struct PackageDeletionContext {
  std::shared_ptr<transfer::models::Package> Package;
  std::shared_ptr<transfer::models::PackageJob> UploadJob;
  std::vector<transfer::models::PackageJob> DownloadJobs;
  // "expires", "expires_after_download", "admin", "manager" or the deleting user's id.
  std::string DeletedBy;
};

// Observer of packages and package jobs.
class PackageEventWatcher {
 public:
  virtual ~PackageEventWatcher() = default;
  virtual void OnPackageBecomeDownloadable(PackageJob& job) = 0;
  virtual void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) = 0;
  virtual void OnPackageJobAddFiles(std::string_view package_id, const std::vector<std::string>& user_ids,
                                    int operation, const std::vector<transfer::models::File>& files) = 0;
  virtual void OnPackageJobCreate(std::string_view user_id, std::string_view package_id, int operation) = 0;
  virtual void OnPackageJobFinish(PackageJob& job) = 0;
  virtual void OnPackageJobFinishAll(PackageJob& job) = 0;
  virtual void OnPackageJobRunning(PackageJob& job) = 0;
  virtual void OnPackageJobStart(PackageJob& job) = 0;
  virtual void OnPackageJobUnFinishAll(PackageJob& job) = 0;
  virtual void OnPackageReceiversRemoved(std::string_view package_id, const std::vector<std::string>& user_ids,
                                         std::string_view removed_by) = 0;
};

// A package event watcher acting on nothing, for watchers that override only
// the operations they act on.
class IdlePackageEventWatcher : public PackageEventWatcher {
 public:
  void OnPackageBecomeDownloadable(PackageJob&) override {}
  void OnPackageDeleteWithContext(const PackageDeletionContext&) override {}
  void OnPackageJobAddFiles(std::string_view, const std::vector<std::string>&, int,
                            const std::vector<transfer::models::File>&) override {}
  void OnPackageJobCreate(std::string_view, std::string_view, int) override {}
  void OnPackageJobFinish(PackageJob&) override {}
  void OnPackageJobFinishAll(PackageJob&) override {}
  void OnPackageJobRunning(PackageJob&) override {}
  void OnPackageJobStart(PackageJob&) override {}
  void OnPackageJobUnFinishAll(PackageJob&) override {}
  void OnPackageReceiversRemoved(std::string_view, const std::vector<std::string>&, std::string_view) override {}
};

// Observer of file jobs.
class FileJobWatcher {
 public:
  virtual ~FileJobWatcher() = default;
  virtual void OnFileDeleted(FileJob& job, const transfer::models::File& file) = 0;
  virtual void OnFileJobFinish(FileJob& job) = 0;
  virtual void OnFileJobReset(FileJob& job) = 0;
  virtual void OnFileJobRunning(FileJob& job) = 0;
  virtual void OnFileJobStart(FileJob& job) = 0;
};

// True when the package, not deleted, exists and can be downloaded; a read
// error other than a missing row is logged at ERROR (and gives false).
bool PackageDownloadable(std::string_view package_id);

// Redis list of one user's package events.
std::string PackageEventsKey(std::string_view user_id);

// Fills ProjectId from the package (not deleted) and the name of the start or
// finish user from the management centre; that look-up's error is returned
// (the name then stays empty). A null event is no error.
transfer::service::rpc::Status pkgEventFillInfo(transfer::api::msg::PackageEvent* ev);

class PackageEventManage : public IdlePackageEventWatcher {
 public:
  // Starts the consumer thread. Close (or destruction) ends it after the
  // queued events are written.
  PackageEventManage();
  ~PackageEventManage() override;
  PackageEventManage(const PackageEventManage&) = delete;
  PackageEventManage& operator=(const PackageEventManage&) = delete;

  // Refuses further events, writes the queued ones and joins the consumer.
  void Close();

  void OnPackageBecomeDownloadable(PackageJob& job) override;
  void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) override;
  void OnPackageJobAddFiles(std::string_view package_id, const std::vector<std::string>& user_ids, int operation,
                            const std::vector<transfer::models::File>& files) override;
  void OnPackageJobCreate(std::string_view user_id, std::string_view package_id, int operation) override;
  void OnPackageJobFinish(PackageJob& job) override;
  void OnPackageJobFinishAll(PackageJob& job) override;
  void OnPackageJobStart(PackageJob& job) override;
  void OnPackageReceiversRemoved(std::string_view package_id, const std::vector<std::string>& user_ids,
                                 std::string_view removed_by) override;

 private:
  struct pkgEvt {
    std::string user_id;
    transfer::api::msg::Event ev;
  };
  // The consumer loop; returns when the queue is closed and drained.
  void Serve();
  void Put(std::string user_id, std::string package_id, int operation, std::string type, int64_t time,
           transfer::api::msg::PackageEvent extra = {});
  // The start or finish event toward the package's uploader.
  void DownloadProgress(PackageJob& job, bool finished);

  const std::chrono::seconds expire_{1800};
  utils::pool::BoundedQueue<pkgEvt> ch_{1000};
  std::thread consumer_;
};

}  // namespace transfer::service::core
