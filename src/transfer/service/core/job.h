// Package and file jobs as the services work on them: the row of a job with
// the progress of its files (PackageJob) or its segments (FileJob), the
// on-demand look-ups of their package and file, and the two LRU caches that
// keep their progress between events as JSON text.
//
// A wrapper is a plain value used by one thread for one event; what survives
// between events is its cached form, which never holds the row or the looked-up
// records. The caches serialise their own operations; two events of one job
// may read the same cached form, and the later put wins.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/models.h"
#include "transfer/service/core/unpacker.h"
#include "utils/cache/cache.h"
#include "utils/json/json.h"

namespace transfer::service::core {

// The caches of file-job and package-job wrappers, keyed by the job's Id.
// Whoever starts the services sets them (with their size bound and expiry);
// until then nothing is cached. Thread-safe.
std::shared_ptr<utils::cache::LRUCache> FileJobCache();
std::shared_ptr<utils::cache::LRUCache> PackageJobCache();
void SetJobCaches(std::shared_ptr<utils::cache::LRUCache> file_jobs,
                  std::shared_ptr<utils::cache::LRUCache> package_jobs);

struct Segment {
  uint64_t Size = 0;          // bytes
  uint64_t FinishedSize = 0;  // bytes
  int State = 0;

  bool operator==(const Segment&) const = default;
  static utils::json::Fields<Segment> JsonFields();
};

class FileJob {
 public:
  transfer::models::FileJob Record;  // the row; not part of the cached form
  std::vector<Segment> Segments;     // one per segment of the file
  uint64_t RTFinishedSize = 0;       // finished bytes of the job
  int BusyTimes = 0;

  FileJob() = default;
  explicit FileJob(transfer::models::FileJob record) : Record(std::move(record)) {}

  // "<FileJob(id user-op-file)>", op the operation's letter.
  std::string String() const;
  // The job's file, read on the first call and kept; a failed read is the
  // look-up's error and is tried again on the next call.
  std::expected<transfer::models::File, Error> File();
  uint64_t GetFinishedSize() const { return RTFinishedSize; }
  // Puts the cached form into FileJobCache under the job's Id; the cache's error.
  std::expected<void, Error> SaveCache() const;

  static utils::json::Fields<FileJob> JsonFields();

 private:
  std::optional<transfer::models::File> file_;
};

struct FileJobLite {
  uint64_t FinishedSize = 0;  // bytes

  bool operator==(const FileJobLite&) const = default;
  static utils::json::Fields<FileJobLite> JsonFields();
};

class PackageJob {
 public:
  transfer::models::PackageJob Record;  // the row; not part of the cached form
  // Finished bytes per file id of the job; absent until loaded.
  std::optional<std::map<std::string, FileJobLite>> FileJobs;

  PackageJob() = default;
  explicit PackageJob(transfer::models::PackageJob record) : Record(std::move(record)) {}

  // "<PackageJob(id user-op-package)>", op the operation's letter.
  std::string String() const;
  // The job's package (deleted or not), read on the first call and kept; a
  // failed read is the look-up's error and is tried again on the next call.
  std::expected<transfer::models::Package, Error> Package();
  // This job when it is the upload job, else its package's upload job
  // (GetUploadPackageJob); a missing one is ErrNotExist.
  std::expected<PackageJob, Error> UploadJob() const;
  // Sum of the files' finished bytes; 0 without file jobs.
  uint64_t FinishedSize() const;
  // Fills FileJobs from the job's file jobs unless the job is finished (state
  // 2 or 100); true when at least one was read. A failed read reads none.
  bool load();

  static utils::json::Fields<PackageJob> JsonFields();

 private:
  std::optional<transfer::models::Package> pkg_;
};

// The wrapper of a package job: its cached form when PackageJobCache holds
// one with file jobs, else built from the database (and cached when it has
// file jobs); the row is always the given record. A cached form that is not
// valid JSON of a package job is an error.
std::expected<PackageJob, Error> getPackageJob(std::string_view job_id, transfer::models::PackageJob record);

// The wrapper of a package's upload job, deleted or not; ErrNotExist when the
// package has none, the look-up's error unchanged otherwise.
std::expected<PackageJob, Error> GetUploadPackageJob(std::string_view package_id);

}  // namespace transfer::service::core
