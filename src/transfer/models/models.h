// Records of the package and task services: packages, their files, one user's
// job on a package (PackageJob) and on a file (FileJob), transfer tasks and the
// server configuration, with the operations the services call on them.
//
// Every operation works on DBEngine, which whoever starts the services sets
// before the first call (the node carries these services but never sets it);
// each operation takes a pooled session of it for its own run. The deletes by
// package run in a session whose transaction the caller opened and ends.
//
// Look-ups: a database error comes back unchanged; no matching row gives
// ErrNotExist, never an empty record. Record ids are 24 lower-case hexadecimal
// characters made by the services (transfer/service/core).
//
// Thread-safety: operations hold no locks of their own and may run on any
// thread; a record is used by one thread at a time. Saves of all columns are
// last-writer-wins; the partial saves touch only their columns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/service/pagination.h"
#include "utils/db/table.h"

namespace transfer::models {

using Error = utils::db::Error;
using Time = utils::db::Time;
using utils::db::Session;
using transfer::service::Pagination;

// A page read by key rather than by position: up to PerSize rows whose ids
// come after After, by id. Rows that leave or join the set meanwhile move no
// other row, so reading on from the last id read misses no row that stays.
// For callers that page through a set while its rows are being removed.
struct IdPage {
  std::string After;  // empty: from the first row
  int PerSize = 0;    // must be positive
};

// A looked-up row does not exist ("model not existed").
inline const Error& ErrNotExist = utils::db::ErrModelNotExist;

// Operation codes of jobs and tasks.
inline constexpr int kOperationUpload = 1;
inline constexpr int kOperationDownload = 2;

// States of package jobs, file jobs and tasks.
inline constexpr int kStateNotStarted = 0;
inline constexpr int kStateRunning = 1;
inline constexpr int kStateFinished = 2;
inline constexpr int kStateFailed = 3;

// The engine of every operation; null until the host sets it.
std::shared_ptr<utils::db::Engine> DBEngine();
void SetDBEngine(std::shared_ptr<utils::db::Engine> engine);

struct Package {
  std::string Id;
  std::string ProjectId;
  std::string Title;
  std::string Notes;
  int NumFiles = 0;
  uint64_t Size = 0;        // bytes of the package's files
  uint64_t OriginSize = 0;  // bytes before any processing
  int64_t Expires = 0;
  int64_t ExpiresAfterDownload = 0;
  bool IsClosed = false;
  bool IsBroken = false;
  bool IsDeleted = false;  // soft-deleted
  bool IsContentDeleted = false;
  bool IsDownloadable = false;
  Time DownloadableAt{};
  std::string DeletedBy;  // the deleting user's id, "expires" or "expires_after_download"
  Time DeletedAt{};
  int64_t RealDeleteExpires = 0;  // seconds after DeletedAt until the rows are removed
  Time CreateAt{};
  Time UpdateAt{};

  bool operator==(const Package&) const = default;
  static std::string TableName() { return "package"; }
  static utils::db::Table<Package> DbTable();

  // Updates every column of the row with Id.
  std::expected<void, Error> Save();
  // Sets Size and updates only that column.
  std::expected<void, Error> SaveSize(uint64_t size);
  // Sets IsDownloadable and DownloadableAt (now); updates only those columns.
  std::expected<void, Error> SaveDownloadable(bool downloadable);
  // "<Package(id:%s title:%s num_files:%d size:%d)>"
  std::string String() const;
};

struct File {
  std::string Id;
  std::string PackageId;
  std::string ProjectId;
  std::string Name;
  std::string Path;
  int Type = 0;
  uint64_t Size = 0;  // bytes
  int Mode = 0;
  std::string PathAbs;
  int Composition = 0;
  uint64_t OriginSize = 0;
  int NumSegs = 0;
  uint64_t SegAvgSize = 0;  // bytes of every segment but the last
  std::string Storage;      // storage URL
  int StorageMode = 0;
  int EncryptionType = 0;
  unsigned EncryptionBlockSize = 0;
  std::string DigestMethod;
  std::string Digest;
  Time CreateAt{};
  Time UpdateAt{};

  bool operator==(const File&) const = default;
  static std::string TableName() { return "file"; }
  static utils::db::Table<File> DbTable();

  // Sets Storage and updates only that column.
  std::expected<void, Error> SaveStorage(std::string_view storage);
  // Bytes of the segment at index: 0 outside 0..NumSegs-1, SegAvgSize before
  // the last, the rest of Size for the last.
  uint64_t SegmentSize(int64_t index) const;
};

struct PackageJob {
  std::string Id;
  std::string PackageId;
  int Operation = 0;  // kOperationUpload or kOperationDownload
  std::string UserId;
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
  Time CreateAt{};
  Time UpdateAt{};

  bool operator==(const PackageJob&) const = default;
  static std::string TableName() { return "package_job"; }
  static utils::db::Table<PackageJob> DbTable();

  // Updates every column of the row with Id.
  std::expected<void, Error> Save();
  // FinishAt now, State finished, FinishedTimes + 1, then Save. The record
  // keeps these changes when the save fails.
  std::expected<void, Error> SaveFinish();
  // Marks the row soft-deleted (IsDeleted, DeletedAt); only those columns.
  std::expected<void, Error> SoftDelete();
  // Marks the job disabled by a user (IsDisable, DisableAt, DisableBy); only those columns.
  std::expected<void, Error> Disable(std::string_view by_user_id);
};

struct FileJob {
  std::string Id;
  std::string FileId;
  int Operation = 0;
  std::string UserId;
  std::string PackageId;
  Time StartAt{};
  Time FinishAt{};
  uint64_t FinishedSize = 0;  // bytes
  int State = 0;
  std::string SegsStateBitmap;  // segment-state text: "0b" and one character per segment
  int Checked = 0;
  int FinishedTimes = 0;
  Time CreateAt{};
  Time UpdateAt{};
  // One state per segment index, not stored; absent until loaded or set.
  std::optional<std::vector<int>> SegsState;

  bool operator==(const FileJob&) const = default;
  static std::string TableName() { return "file_job"; }
  static utils::db::Table<FileJob> DbTable();

  // Writes SegsState into SegsStateBitmap, then updates every column of the row with Id.
  std::expected<void, Error> Save();
  // SegsState -> SegsStateBitmap: an absent list leaves the text, an empty one
  // makes it empty, else "0b" and per state the byte '0' + state (mod 256).
  std::expected<void, Error> SegsStateToString();
  // SegsStateBitmap -> SegsState (a new list): the empty text gives an empty
  // list; a text not beginning with "0b" leaves it empty and is the error
  // "Invalid segments state bitmap string"; else each character after "0b"
  // gives its byte minus '0' (0 to 255).
  std::expected<void, Error> LoadSegsState();
  // Sets the state of the segment at index (0 or more), growing the list with 0s.
  void SetSegState(int index, int state);
};

struct Task {
  std::string Id;
  std::string UserId;
  std::string FileId;
  std::string PackageId;
  std::string ProjectId;
  std::string ZoneId;
  int Operation = 0;
  int DolvBackend = 0;  // 0 datagram, 1 websocket
  int State = 0;        // 0 not started, 1 running, 2 finished, 3 failed
  std::string PeerIp;
  uint64_t AllocatedBitrate = 0;  // bits/s
  uint64_t AvgBitrate = 0;
  uint64_t MinBitrate = 0;
  uint64_t MaxBitrate = 0;
  uint64_t TotalTraffic = 0;  // bytes
  uint64_t TotalBytes = 0;
  Time StartAt{};
  Time FinishAt{};
  Time CreateAt{};
  Time UpdateAt{};

  bool operator==(const Task&) const = default;
  static std::string TableName() { return "task"; }
  static utils::db::Table<Task> DbTable();

  // Updates every column of the row with Id.
  std::expected<void, Error> Save();
  // Updates every column of the row with Id only while the stored row has not
  // ended (state neither finished nor failed); whether it changed the row.
  std::expected<bool, Error> SaveUnfinished();
};

// Read and written by no operation; created with the other tables.
struct ServerConfig {
  std::string ManageCenterCodename;
  uint64_t MaxUploadBps = 0;
  uint64_t MaxDownloadBps = 0;
  int64_t PackageRealDeleteExpiresDay = 0;

  bool operator==(const ServerConfig&) const = default;
  static std::string TableName() { return "server_config"; }
  static utils::db::Table<ServerConfig> DbTable();
};

// Conditions of GetTasks: empty texts, an Operation of 0 or less and a State
// below 0 add none; State 0 selects running tasks, above 0 ended ones
// (finished or failed).
struct TaskFilter {
  std::string UserId;
  std::string FileId;
  std::string PackageId;
  std::string ProjectId;
  std::string ZoneId;
  int Operation = 0;
  int State = -1;
};

// Creates missing tables, columns and indexes of Tables (Package, File,
// PackageJob, FileJob, Task) and ConfigTables (ServerConfig); rows stay.
std::expected<void, Error> SyncTables();

// Inserts a new row for a record; its created and updated times become now.
template <class T>
std::expected<void, Error> Insert(T& record);
// Inserts every record, all or none; an empty list does nothing.
template <class T>
std::expected<void, Error> InsertAll(std::vector<T>& records);

std::expected<Package, Error> GetPackage(std::string_view id);          // not soft-deleted
std::expected<Package, Error> GetPackageUnscoped(std::string_view id);  // deleted or not
// Soft-deleted packages, read from the database, by id; with a page, only
// that page (TotalNum is left alone). A page must pass Pagination::Verify.
std::expected<std::vector<Package>, Error> GetPackagesSoftDeleted(const Pagination* page);
std::expected<std::vector<Package>, Error> GetPackagesSoftDeleted(const IdPage& page);

std::expected<File, Error> GetFile(std::string_view id);

// The file jobs of one user and operation in a package, by id.
std::expected<std::vector<FileJob>, Error> GetPackageFileJobs(std::string_view package_id, std::string_view user_id,
                                                              int operation);

// The package's upload job unless soft-deleted; Unscoped: deleted or not.
std::expected<PackageJob, Error> GetUploadPackageJob(std::string_view package_id);
std::expected<PackageJob, Error> GetUploadPackageJobUnscoped(std::string_view package_id);
// The package's download jobs that are not disabled (soft-deleted ones included), by id.
std::expected<std::vector<PackageJob>, Error> GetDownloadPackageJobs(std::string_view package_id);

std::expected<Task, Error> GetTask(std::string_view id);
// Tasks matching filter (every task without one), by id; with a page, TotalNum
// becomes the number of matching tasks (0 when counting fails) and only that
// page is read. A page must pass Pagination::Verify.
std::expected<std::vector<Task>, Error> GetTasks(const TaskFilter* filter, Pagination* page);
// Tasks matching filter (every task without one), one page by key.
std::expected<std::vector<Task>, Error> GetTasks(const TaskFilter* filter, const IdPage& page);

// Deletes of a package's rows in the caller's transaction, never committed here.
std::expected<void, Error> PackageDelete(Session& tx, std::string_view package_id);
std::expected<void, Error> FilesDeleteByPackage(Session& tx, std::string_view package_id);
std::expected<void, Error> FileJobsDeleteByPackage(Session& tx, std::string_view package_id);
std::expected<void, Error> PackageJobsDelete(Session& tx, std::string_view package_id);
std::expected<void, Error> TasksDeleteByPackage(Session& tx, std::string_view package_id);

namespace detail {
std::expected<Session, Error> Open();
}  // namespace detail

template <class T>
std::expected<void, Error> Insert(T& record) {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  return utils::db::Insert(*s, record);
}

template <class T>
std::expected<void, Error> InsertAll(std::vector<T>& records) {
  if (records.empty()) return {};
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  return utils::db::InsertAll(*s, std::span<T>(records));
}

}  // namespace transfer::models
