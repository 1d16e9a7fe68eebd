// Log records of the package and task services: package deletions (log_op),
// finished package jobs (log_package), finished and deleted file jobs
// (log_file), ended tasks (log_task) and one row per task and clock hour
// (log_task_hour). Rows are written once by the log writers
// (transfer/service/log), never updated here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "transfer/models/models.h"

namespace transfer::models {

struct LogOperation {
  std::string Id;
  std::string OperatorId;
  std::string OperatorName;
  std::string ToUserId;
  std::string ToUserName;
  int Action = 0;
  std::string ProjectId;
  std::string ProjectName;
  Time OperationAt{};
  std::string Ip;
  std::string Details;
  std::string Data;
  std::string CompanyId;

  bool operator==(const LogOperation&) const = default;
  static utils::db::Table<LogOperation> DbTable();
};

struct LogPackage {
  std::string Id;
  std::string UserId;
  std::string UserName;
  std::string PackageId;
  std::string PackageName;
  std::string ProjectId;
  std::string ProjectName;
  int Operation = 0;
  int State = 0;
  Time OperationAt{};
  uint64_t Size = 0;
  std::string UserIdUpload;
  std::string UserNameUpload;
  std::string RootUserId;
  std::string RootUserName;
  int FileCnt = 0;

  bool operator==(const LogPackage&) const = default;
  static utils::db::Table<LogPackage> DbTable();
};

struct LogFile {
  std::string Id;
  std::string UserId;
  std::string UserName;
  std::string FileId;
  std::string FileName;
  std::string PackageId;
  std::string PackageName;
  std::string ProjectId;
  std::string ProjectName;
  int Operation = 0;
  int State = 0;
  Time OperationAt{};
  uint64_t Size = 0;
  uint64_t FinishSize = 0;
  std::string RootUserId;
  std::string RootUserName;

  bool operator==(const LogFile&) const = default;
  static utils::db::Table<LogFile> DbTable();
};

struct LogTask {
  std::string Id;
  std::string TaskId;
  std::string UserId;
  std::string UserName;
  std::string FileId;
  std::string FileName;
  std::string PackageId;
  std::string PackageName;
  std::string ProjectId;
  std::string ProjectName;
  std::string ZoneId;
  int Operation = 0;
  int State = 0;
  int DolvBackend = 0;
  uint64_t AvgBitrate = 0;
  std::string PeerIp;
  uint64_t AllocatedBitrate = 0;
  uint64_t TotalTraffic = 0;
  uint64_t TotalBytes = 0;
  Time TaskCreateAt{};
  Time StartAt{};
  Time FinishAt{};
  std::string RootUserId;
  std::string RootUserName;
  Time CreateAt{};

  bool operator==(const LogTask&) const = default;
  static utils::db::Table<LogTask> DbTable();
};

// One task's clock hour (or the part of it the task ran).
struct LogTaskHour {
  std::string Id;
  std::string TaskId;
  std::string UserId;
  std::string UserName;
  std::string FileId;
  std::string FileName;
  std::string PackageId;
  std::string PackageName;
  std::string ProjectId;
  std::string ProjectName;
  std::string ZoneId;
  int Operation = 0;
  int DolvBackend = 0;
  uint64_t AllocatedBitrate = 0;
  uint64_t AvgBitrate = 0;  // bits/s
  uint64_t MinBitrate = 0;
  uint64_t MaxBitrate = 0;
  std::string PeerIp;
  uint64_t Traffic = 0;  // bytes
  uint64_t Size = 0;
  Time StartAt{};
  Time FinishAt{};
  int Period = 0;  // seconds
  std::string RootUserId;
  std::string RootUserName;
  std::string MinuteBitrateStr;  // JSON array of per-minute means, or empty
  Time CreateAt{};

  bool operator==(const LogTaskHour&) const = default;
  static utils::db::Table<LogTaskHour> DbTable();
};

// Creates missing log tables, columns and indexes; rows stay.
std::expected<void, Error> SyncLogTables();

}  // namespace transfer::models
