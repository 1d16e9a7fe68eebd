/*
 * Holds the process-wide package services behind one mutex. InitPackageServices builds them once,
 * the accessors hand out shared pointers to them, and ShutdownPackageServices takes them out and
 * stops or closes them. Three instances live in core's own setters and getters rather than in
 * Services. Init and Shutdown set and clear those under the same mutex, so both sets change
 * together.
 */
#include "transfer/service/startup/startup.h"

#include <chrono>
#include <mutex>

#include "transfer/service/core/keepalive.h"
#include "transfer/service/core/notification.h"
#include "transfer/service/core/task_expiry.h"

namespace transfer::service {

namespace {

// A sweep's interval until the host gives a real one.
constexpr std::chrono::nanoseconds kUnsetInterval{1};

// The instances read through the accessors below; a default Services holds only null pointers.
struct Services {
  std::shared_ptr<core::PackageDeletion> pkg_deletion;
  std::shared_ptr<core::PackageEventManage> package_events;
  std::shared_ptr<log::LogFile> log_file;
  std::shared_ptr<log::LogOperation> log_operation;
  std::shared_ptr<log::LogPackage> log_package;
  std::shared_ptr<log::LogTask> log_task;
  std::shared_ptr<log::LogTaskHour> log_task_hour;
};

std::mutex mu;
Services services;  // guarded by mu
// Makes a second InitPackageServices a no-op, and makes a ShutdownPackageServices with no Init
// before it a no-op as well.
bool initialised = false;  // guarded by mu

// Copies the shared pointer under mu, so a caller keeps its instance alive even if shutdown clears
// services right after.
template <class T>
std::shared_ptr<T> Read(std::shared_ptr<T> Services::*member) {
  std::lock_guard lock(mu);
  return services.*member;
}

}  // namespace

void InitPackageServices() {
  std::lock_guard lock(mu);
  if (initialised) return;
  initialised = true;
  // Each sweep gets the 1 ns placeholder interval and its key; nothing here calls Serve, so
  // neither sweep runs until a host starts it.
  services.pkg_deletion = std::make_shared<core::PackageDeletion>(kUnsetInterval, std::string(core::kPackageDeletionKey));
  core::SetTaskExpiresMng(std::make_shared<core::TaskExpiresManage>(kUnsetInterval, std::string(core::kTaskExpiresKey)));
  services.package_events = std::make_shared<core::PackageEventManage>();
  core::SetNotificationMng(std::make_shared<core::NotificationManage>(kServicePoolSize));
  core::SetPrivateKeepaliveInstance(std::make_shared<core::PrivateKeepalive>(kServicePoolSize));
  services.log_file = std::make_shared<log::LogFile>(kServicePoolSize);
  services.log_operation = std::make_shared<log::LogOperation>();
  services.log_package = std::make_shared<log::LogPackage>(kServicePoolSize);
  services.log_task = std::make_shared<log::LogTask>(kServicePoolSize);
  services.log_task_hour = std::make_shared<log::LogTaskHour>();
}

void ShutdownPackageServices() {
  Services s;
  std::shared_ptr<core::TaskExpiresManage> expiry;
  std::shared_ptr<core::NotificationManage> notifications;
  std::shared_ptr<core::PrivateKeepalive> keepalive;
  {
    std::lock_guard lock(mu);
    if (!initialised) return;
    initialised = false;
    // Leaves services empty, so the accessors return none from here on. The lock is released
    // before any Stop or Close, so mu is not held while those calls run.
    s = std::exchange(services, {});
    expiry = core::TaskExpiresMng();
    notifications = core::NotificationMng();
    keepalive = core::PrivateKeepaliveInstance();
    core::SetTaskExpiresMng(nullptr);
    core::SetNotificationMng(nullptr);
    core::SetPrivateKeepaliveInstance(nullptr);
  }
  // Sweeps first, so that they raise no further events; then the queues in
  // the order in which work flows on (events before the logs).
  if (s.pkg_deletion) s.pkg_deletion->Stop();
  // core's three instances were taken under the same lock, so they are stopped in the same pass as
  // the ones from Services.
  if (expiry) expiry->Stop();
  if (s.package_events) s.package_events->Close();
  if (notifications) notifications->Close();
  if (keepalive) keepalive->Close();
  if (s.log_file) s.log_file->Close();
  if (s.log_operation) s.log_operation->Close();
  if (s.log_package) s.log_package->Close();
  if (s.log_task) s.log_task->Close();
  if (s.log_task_hour) s.log_task_hour->Close();
}

std::shared_ptr<core::PackageDeletion> PkgDeletion() { return Read(&Services::pkg_deletion); }
std::shared_ptr<core::PackageEventManage> PackageEventMng() { return Read(&Services::package_events); }
std::shared_ptr<log::LogFile> LogFileMng() { return Read(&Services::log_file); }
std::shared_ptr<log::LogOperation> LogOperationMng() { return Read(&Services::log_operation); }
std::shared_ptr<log::LogPackage> LogPackageMng() { return Read(&Services::log_package); }
std::shared_ptr<log::LogTask> LogTaskMng() { return Read(&Services::log_task); }
std::shared_ptr<log::LogTaskHour> LogTaskHourMng() { return Read(&Services::log_task_hour); }

}  // namespace transfer::service
