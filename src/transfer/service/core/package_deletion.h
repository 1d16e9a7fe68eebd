// The delayed real deletion of soft-deleted packages. A Redis sorted set
// (default "palun:package_deletion") holds package ids scored by the Unix time
// at which each is due; a package enters it when it is deleted or when the set
// is rebuilt from the database. Every tick takes the due ids out of the set
// under the Redis lock "palun:package_deletion:lock" (so that of several
// processes sharing the Redis exactly one takes each id; a taken id stays in
// the set under a lease until its work is done, see kWorkLease) and removes
// the package's rows, first archiving them when archiving is on, on a worker
// thread of its own; no new batch starts while the last one is at work. A
// package whose archive or removal fails goes back into the set, due again
// after the retry delay, or after the short retry delay when the database
// could not be reached (a reconnect back-off); nothing is removed that was not
// archived, except the leftover rows (files, jobs, tasks) of a package whose
// own row is already gone. The set is rebuilt from the database, on a thread
// of its own while the ticks go on, when its ready mark is missing or stale
// (see ReadyMark).
//
// Thread-safety: Serve runs on one thread; Stop, the setters and the watcher
// operations may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/service/core/package_event.h"
#include "transfer/service/core/sweep.h"
#include "utils/db/db.h"
#include "utils/redis/redis.h"

namespace transfer::service::core {

inline constexpr std::string_view kPackageDeletionKey = "palun:package_deletion";
inline constexpr std::string_view kPackageDeletionLock = "palun:package_deletion:lock";
inline constexpr std::string_view kPackageDeletionReady = "palun:package_deletion:ready";

// Removes the package's rows (package, package jobs, files, file jobs, tasks)
// in one transaction; the first failure is returned and nothing is removed.
std::expected<void, utils::db::Error> realDeletePackage(std::string_view package_id);

class PackageDeletion : public IdlePackageEventWatcher {
 public:
  // An empty key takes kPackageDeletionKey; archiving is off.
  PackageDeletion(std::chrono::nanoseconds interval, std::string key);
  ~PackageDeletion() override;
  PackageDeletion(const PackageDeletion&) = delete;
  PackageDeletion& operator=(const PackageDeletion&) = delete;

  void SetCheckInterval(std::chrono::nanoseconds interval);
  void SetUseArchive(bool use);
  // Delay after which a package whose archive or removal failed is due again.
  void SetRetryDelay(std::chrono::seconds delay);
  // The same when the database could not be reached (at most the retry delay).
  void SetShortRetryDelay(std::chrono::seconds delay);
  // How long a rebuild's claim on the ready key stands unless renewed.
  void SetRebuildClaim(std::chrono::milliseconds claim) { rebuild_.mark().SetClaimTime(claim); }

  // Runs the sweep until Stop; returns at once with an interval of 0 or less.
  // At once and on every tick, starts a rebuild of the set when this process
  // claims its ready mark (see SetRebuild). Waits for its removal threads and
  // its rebuild before returning.
  void Serve();
  // Ends Serve after its current tick.
  void Stop();
  // Rebuilds the set from the soft-deleted packages, a page at a time, asking
  // keep before each step; the first database or Redis error, or a keep that
  // says no, ends it (the rebuild is then incomplete) and is returned.
  std::expected<void, utils::db::Error> Reload(const std::function<bool()>& keep = [] { return true; });
  std::string String() const { return "<PackageRealDeletion>"; }

  // Schedules the package; the other operations do nothing.
  void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) override;

  // One tick's work, apart for tests: the due ids taken out of the set under
  // the lock (none, without error, when the lock is not held).
  std::expected<std::vector<std::string>, utils::redis::Error> check(int64_t now);
  // Removes (realDelete) or archives and removes (realArchive) each package;
  // each one done leaves the set.
  void realDelete(const std::vector<std::string>& ids);
  void realArchive(const std::vector<std::string>& ids);
  // ZADD of the id with its due time (Unix seconds).
  utils::redis::Status add(const std::string& package_id, int64_t due);
  // False when this process claimed the rebuild (see ReadyMark); the claim is
  // then held until it expires.
  bool isReady();

 private:
  // Back into the set after a failure err: due after the retry delay, or the
  // short one when the database could not be reached.
  void PutBack(const std::string& package_id, const utils::db::Error& err);
  // realDeletePackage, then out of the set, or back into it on failure.
  void removePackage(const std::string& id);

  const std::string key_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::chrono::nanoseconds interval_;  // guarded by mu_
  bool use_archive_ = false;           // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::atomic<int64_t> retry_delay_{3600};
  std::atomic<int64_t> short_retry_delay_{30};
  SweepThreads threads_;  // the removal threads
  SetRebuild rebuild_;    // last: its thread uses the members above
};

}  // namespace transfer::service::core
