/*
 * Backs the job wrappers in three parts: two process-wide cache pointers under one mutex, lazy
 * reads of a job's package or file, and the path that gives a package job its per-file progress.
 * getPackageJob decodes the cached form into a fresh wrapper and always sets the row from the
 * given record. Only when no file map came from the cache does it call load, and it caches what
 * load read. FileJob::SaveCache is the write path for file jobs.
 */
#include "transfer/service/core/job.h"

#include <fmt/format.h>

#include <mutex>

#include "transfer/service/core/failed.h"
#include "transfer/service/settings.h"

namespace transfer::service::core {

namespace models = transfer::models;

namespace {

// A job in this state keeps the file jobs it has; 100 is set by no operation
// here but skipped all the same.
constexpr int kStateSkipLoad = 100;

// Guards only the two pointers, not the caches themselves; readers get a shared_ptr copy, so a
// cache replaced by SetJobCaches stays alive while an event still uses it.
std::mutex caches_mu;
std::shared_ptr<utils::cache::LRUCache> file_job_cache;     // guarded by caches_mu
std::shared_ptr<utils::cache::LRUCache> package_job_cache;  // guarded by caches_mu

// Reads a related record once, keeping it; a failure keeps nothing.
template <class R, class F>
std::expected<R, Error> Kept(std::optional<R>& kept, F&& read) {
  if (!kept) {
    auto got = read();
    if (!got) return std::unexpected(got.error());
    kept = std::move(*got);
  }
  return *kept;
}

// Example: kind "FileJob", id "j1", user "u1" and file "f1" give "<FileJob(j1 u1-X-f1)>", with X
// the text OperationString gives for op.
std::string JobString(std::string_view kind, const std::string& id, const std::string& user, int op,
                      const std::string& of) {
  return fmt::format("<{}({} {}-{}-{})>", kind, id, user, OperationString(op), of);
}

}  // namespace

std::shared_ptr<utils::cache::LRUCache> FileJobCache() {
  std::lock_guard lock(caches_mu);
  return file_job_cache;
}

std::shared_ptr<utils::cache::LRUCache> PackageJobCache() {
  std::lock_guard lock(caches_mu);
  return package_job_cache;
}

void SetJobCaches(std::shared_ptr<utils::cache::LRUCache> file_jobs,
                  std::shared_ptr<utils::cache::LRUCache> package_jobs) {
  std::lock_guard lock(caches_mu);
  file_job_cache = std::move(file_jobs);
  package_job_cache = std::move(package_jobs);
}

// FileJob.

std::string FileJob::String() const {
  return JobString("FileJob", Record.Id, Record.UserId, Record.Operation, Record.FileId);
}

std::expected<models::File, Error> FileJob::File() {
  return Kept(file_, [&] { return models::GetFile(Record.FileId); });
}

std::expected<void, Error> FileJob::SaveCache() const {
  auto cache = FileJobCache();
  if (!cache) return std::unexpected(Failed("file job cache is not set"));
  auto text = utils::json::Marshal(*this);
  if (!text) return std::unexpected(Failed(text.error().Text()));
  auto put = cache->Put(Record.Id, *text);
  if (!put) return std::unexpected(Failed(put.error().Text()));
  return {};
}

// PackageJob.

std::string PackageJob::String() const {
  return JobString("PackageJob", Record.Id, Record.UserId, Record.Operation, Record.PackageId);
}

std::expected<models::Package, Error> PackageJob::Package() {
  return Kept(pkg_, [&] { return models::GetPackageUnscoped(Record.PackageId); });
}

std::expected<PackageJob, Error> PackageJob::UploadJob() const {
  if (Record.Operation == models::kOperationUpload) return *this;
  return GetUploadPackageJob(Record.PackageId);
}

uint64_t PackageJob::FinishedSize() const {
  uint64_t sum = 0;
  if (FileJobs) {
    for (const auto& [id, lite] : *FileJobs) sum += lite.FinishedSize;
  }
  return sum;
}

bool PackageJob::load() {
  if (Record.State == models::kStateFinished || Record.State == kStateSkipLoad) return false;
  auto jobs = models::GetPackageFileJobs(Record.PackageId, Record.UserId, Record.Operation);
  if (!jobs || jobs->empty()) return false;
  // The map is created only after a non-empty read, so a failed or empty read leaves FileJobs as
  // it was. Entries are set by FileId, so a later file job for the same file replaces an earlier
  // one.
  if (!FileJobs) FileJobs.emplace();
  for (const auto& j : *jobs) (*FileJobs)[j.FileId] = FileJobLite{j.FinishedSize};
  return true;
}

std::expected<PackageJob, Error> getPackageJob(std::string_view job_id, models::PackageJob record) {
  PackageJob job;
  auto cache = PackageJobCache();
  if (cache) {
    if (auto text = cache->Get(std::string(job_id))) {
      // A miss leaves the wrapper default-built. A hit whose text does not decode fails the whole
      // call rather than falling back to the database.
      if (auto decoded = utils::json::Unmarshal(*text, job); !decoded) {
        return std::unexpected(Failed(decoded.error().Text()));
      }
    }
  }
  job.Record = std::move(record);
  if (!job.FileJobs) {
    // Emplaced before load, so the returned job has an empty map rather than none when load reads
    // nothing. Such a job is not cached, and the next event reads the database again.
    job.FileJobs.emplace();
    if (job.load() && cache) {
      // A failed put only costs a read of the database at the next event.
      if (auto text = utils::json::Marshal(job)) (void)cache->Put(job.Record.Id, *text);
    }
  }
  return job;
}

std::expected<PackageJob, Error> GetUploadPackageJob(std::string_view package_id) {
  auto record = models::GetUploadPackageJobUnscoped(package_id);
  if (!record) return std::unexpected(record.error());
  // Copied before the record is moved: getPackageJob takes a string_view, and moving the record
  // into its parameter may happen before that view is read.
  const std::string id = record->Id;
  return getPackageJob(id, std::move(*record));
}

utils::json::Fields<Segment> Segment::JsonFields() {
  return {{"Size", &Segment::Size},
          {"FinishedSize", &Segment::FinishedSize},
          {"State", &Segment::State}};
}

utils::json::Fields<FileJob> FileJob::JsonFields() {
  return {{"Segments", &FileJob::Segments},
          {"RTFinishedSize", &FileJob::RTFinishedSize},
          {"BusyTimes", &FileJob::BusyTimes}};
}

utils::json::Fields<FileJobLite> FileJobLite::JsonFields() {
  return {{"FinishedSize", &FileJobLite::FinishedSize}};
}

utils::json::Fields<PackageJob> PackageJob::JsonFields() {
  return {{"FileJobs", &PackageJob::FileJobs}};
}

}  // namespace transfer::service::core
