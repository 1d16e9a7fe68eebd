// The operation, package, file and task logs: four writers that observe the
// services' events, build a row from the event on the raising thread, hand it
// over, and complete it with names on their own threads before inserting it.
//
//   LogOperation  package deletions    queue of 100, one consumer (waits when full)
//   LogPackage    finished package jobs  pool of n handlers, queue 2n (drops when full)
//   LogFile       finished and deleted file jobs  pool as LogPackage
//   LogTask       ended tasks          pool as LogPackage
//
// Every other operation of the observer interfaces returns at once. Events
// come from the services' threads, task events under the task manager's
// mutex; an event waits for nothing but the hand-over of its row.
//
// Threads: each writer owns its consumer or its pool's dispatcher and handler
// threads, started when it is built; Close (or destruction) hands the queued
// rows to the worker, refuses further ones and joins every thread. Any
// operation may be called from any thread.
#pragma once

#include <optional>

#include "transfer/models/log.h"
#include "transfer/service/core/package_event.h"
#include "transfer/service/core/task.h"
#include "transfer/service/log/worker.h"
#include "utils/pool/served.h"

namespace transfer::service::log {

using core::FileJob;
using core::IdlePackageEventWatcher;
using core::IdleTaskWatcher;
using core::PackageDeletionContext;
using core::PackageJob;
using core::Task;
using Error = transfer::models::Error;

// Values of LogOperation::Action.
inline constexpr int kActionDeletePackage = 4;
inline constexpr int kActionPackageExpires = 23;
inline constexpr int kActionPackageExpiresAfterDownload = 24;

// Package deletions; also a task watcher that acts on nothing.
class LogOperation : public IdlePackageEventWatcher, public IdleTaskWatcher {
 public:
  LogOperation();
  void Close() { worker_.Close(); }

  // None does nothing; a row without Id gets a new one. Waits while the queue is full.
  void Input(std::optional<models::LogOperation> row);
  void OnPackageDeleteWithContext(const PackageDeletionContext& ctx) override;

 private:
  void log(models::LogOperation row);
  QueueWorker<models::LogOperation> worker_;
};

class LogPackage : public IdlePackageEventWatcher {
 public:
  // n handlers (at least 1) and 2n queue slots.
  explicit LogPackage(int n);
  void Close() { worker_.Close(); }

  void OnPackageJobFinish(PackageJob& job) override;

 private:
  void log(models::LogPackage row);
  utils::pool::ServedPool<models::LogPackage> worker_;
};

class LogFile : public core::FileJobWatcher {
 public:
  explicit LogFile(int n);
  void Close() { worker_.Close(); }

  // Submits without waiting: utils::pool::ErrBusy when the queue is full.
  utils::pool::Status Input(models::LogFile row);

  void OnFileDeleted(FileJob& job, const models::File& file) override;
  void OnFileJobFinish(FileJob& job) override;
  void OnFileJobReset(FileJob&) override {}
  void OnFileJobRunning(FileJob&) override {}
  void OnFileJobStart(FileJob&) override {}

 private:
  void log(models::LogFile row);
  utils::pool::ServedPool<models::LogFile> worker_;
};

class LogTask : public IdleTaskWatcher {
 public:
  explicit LogTask(int n);
  void Close() { worker_.Close(); }

  void OnTaskEnd(Task& task) override;

 private:
  void log(models::LogTask row);
  utils::pool::ServedPool<models::LogTask> worker_;
};

// The "Data" text of a deleted package: {"create_at":...,"id":...,
// "num_files":...,"size":...,"title":...}, create_at in RFC 3339 (UTC, "Z",
// only the fractional digits needed).
std::string PackageDeletionData(const models::Package& pkg);

}  // namespace transfer::service::log
