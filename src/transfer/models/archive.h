// Archive records: copies of a package's rows (the package, its files, its
// package jobs, its file jobs with statistics of their tasks) written once
// before the rows are removed for good, never updated or deleted here. Each
// keeps the source row's times in columns of its own; CreateAt is the time of
// archiving.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "transfer/models/models.h"

namespace transfer::models {

struct PackageArchive {
  int64_t ID = 0;
  std::string PackageID;
  std::string Title;
  std::string Notes;
  int NumFiles = 0;
  uint64_t Size = 0;
  uint64_t OriginSize = 0;
  int64_t Expires = 0;
  int64_t ExpiresAfterDownload = 0;
  bool IsClosed = false;
  bool IsBroken = false;
  bool IsDeleted = false;
  bool IsContentDeleted = false;
  bool IsDownloadable = false;
  Time DownloadableAt{};
  std::string DeletedBy;
  Time DeletedAt{};
  int64_t RealDeleteExpires = 0;
  std::string ProjectID;
  std::string ProjectName;
  Time PackageCreateAt{};
  Time PackageUpdateAt{};
  Time CreateAt{};

  bool operator==(const PackageArchive&) const = default;
  static std::string TableName() { return "archive_package"; }
  static utils::db::Table<PackageArchive> DbTable();
};

struct FileArchive {
  int64_t ID = 0;
  std::string FileID;
  std::string PackageID;
  std::string Name;
  std::string Path;
  int Type = 0;
  uint64_t Size = 0;
  int Mode = 0;
  std::string PathAbs;
  int Composition = 0;
  uint64_t OriginSize = 0;
  int NumSegs = 0;
  uint64_t SegAvgSize = 0;
  std::string Storage;
  int StorageMode = 0;
  int EncryptionType = 0;
  unsigned EncryptionBlockSize = 0;
  std::string DigestMethod;
  std::string Digest;
  std::string ProjectID;
  std::string ProjectName;
  Time FileCreateAt{};
  Time FileUpdateAt{};
  Time CreateAt{};

  bool operator==(const FileArchive&) const = default;
  static std::string TableName() { return "archive_file"; }
  static utils::db::Table<FileArchive> DbTable();
};

struct PackageJobArchive {
  int64_t ID = 0;
  std::string PackageJobID;
  std::string PackageID;
  int Operation = 0;
  std::string UserID;
  int State = 0;
  bool IsRead = false;
  Time StartAt{};
  Time FinishAt{};
  int FinishedTimes = 0;
  Time FinishAllAt{};
  bool IsDeleted = false;
  Time DeletedAt{};
  bool IsDisable = false;
  std::string DisableBy;
  Time DisableAt{};
  Time PackageJobCreateAt{};
  Time PackageJobUpdateAt{};
  Time CreateAt{};

  bool operator==(const PackageJobArchive&) const = default;
  static std::string TableName() { return "archive_packagejob"; }
  static utils::db::Table<PackageJobArchive> DbTable();
};

struct FileJobArchive {
  int64_t ID = 0;
  std::string FileJobID;
  std::string FileID;
  int Operation = 0;
  std::string UserID;
  std::string PackageID;
  Time StartAt{};
  Time FinishAt{};
  uint64_t FinishedSize = 0;
  int State = 0;
  std::string SegsStateBitmap;
  int Checked = 0;
  int FinishedTimes = 0;
  Time FileJobCreateAt{};
  Time FileJobUpdateAt{};
  int TasksCount = 0;  // tasks of the job that started
  uint64_t MaxBitrate = 0;
  uint64_t MinBitrate = 0;
  uint64_t AvgBitrate = 0;
  std::string PeerIPs;  // distinct peer addresses joined by ","
  Time CreateAt{};

  bool operator==(const FileJobArchive&) const = default;
  static std::string TableName() { return "archive_filejob"; }
  static utils::db::Table<FileJobArchive> DbTable();
};

// Creates missing archive tables, columns and indexes; rows stay.
std::expected<void, Error> SyncArchiveTables();

}  // namespace transfer::models
