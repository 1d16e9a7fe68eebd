// Start-up of the package and task services: every queue, pool and sweep
// built at once when the process initialises, before the node's own start,
// with the process-wide instances through which a host reaches them.
//
// InitPackageServices builds, in this order: the package deletion sweep and
// the task expiry sweep (interval 1 ns, not started), the package event
// manager (its consumer starts), the notification manager and the private
// keepalive (pools of 100, their dispatchers start), and the file, operation,
// package, task and hourly task log writers (their threads start): eight
// threads that wait on their queues. Nothing here sets a database, Redis,
// management centre or cache, registers a watcher or gives any work, so the
// idle services touch none of them.
//
// A host that runs the services sets those settings, registers the watchers
// (task watchers with core::TaskMng, package-event and file-job watchers with
// whatever raises those events), gives each sweep a real interval and starts
// them (PkgDeletion()->Serve on a thread of its own, TaskExpiresMng()->Serve).
//
// ShutdownPackageServices stops both sweeps, closes every queue and pool
// (queued work is done first) and joins every thread the services started;
// the instances are then none; a host that ran PkgDeletion()->Serve joins
// that thread afterwards. Both functions are idempotent and are called from
// the process's main thread.
#pragma once

#include <memory>

#include "transfer/service/core/package_deletion.h"
#include "transfer/service/core/package_event.h"
#include "transfer/service/log/task_hour.h"
#include "transfer/service/log/writers.h"

namespace transfer::service {

// Handlers of each pool of the services.
inline constexpr int kServicePoolSize = 100;

void InitPackageServices();
void ShutdownPackageServices();

// The instances built by InitPackageServices; none before it and after
// ShutdownPackageServices. (The sweep of expired tasks, the notification
// manager and the keepalive are core::TaskExpiresMng, core::NotificationMng
// and core::PrivateKeepaliveInstance.) Thread-safe.
std::shared_ptr<core::PackageDeletion> PkgDeletion();
std::shared_ptr<core::PackageEventManage> PackageEventMng();
std::shared_ptr<log::LogFile> LogFileMng();
std::shared_ptr<log::LogOperation> LogOperationMng();
std::shared_ptr<log::LogPackage> LogPackageMng();
std::shared_ptr<log::LogTask> LogTaskMng();
std::shared_ptr<log::LogTaskHour> LogTaskHourMng();

}  // namespace transfer::service
