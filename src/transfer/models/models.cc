/*
 * Maps the live package, file, job, task and server-config rows to the services database and wraps
 * the lookups and writes the services make on them. One process-wide engine setting supplies every
 * session. Most helpers open a fresh session per call, while the delete functions take the
 * caller's session, so the caller decides how they are grouped. Lists are ordered by id and paged
 * either by page number, with LIMIT/OFFSET and an optional total, or by the last id seen (IdPage).
 * Save methods pass no column list; the narrower ones set members first and name only the columns
 * they changed.
 */
#include "transfer/models/models.h"

#include <fmt/format.h>

#include "transfer/service/segment.h"


namespace transfer::models {

namespace db = utils::db;

namespace {

// Size of every id column; archive.cc and log.cc use the same value for their copies of these ids.
constexpr int kIdSize = 24;

// Open, DBEngine and SetDBEngine all go through this one setting.
db::EngineSetting engine{"services database"};

// Wraps a message as a kFailed error, used for page arguments rejected before any query runs.
Error Failed(std::string text) { return Error{Error::Kind::kFailed, std::move(text)}; }

// A list lookup's result with only the error kept.
template <class T>
std::expected<void, Error> Done(const std::expected<T, Error>& r) {
  // Only a failure is passed on; a successful result's value is dropped.
  if (!r) return std::unexpected(r.error());
  return {};
}

// " ORDER BY id" and, with a page, its LIMIT and OFFSET (bound into args):
// ids begin with their creation time, so pages keep their order.
std::expected<std::string, Error> PageTail(const Pagination* page, std::vector<db::Value>& args) {
  // Without a page, every matching row comes back, ordered by id.
  if (page == nullptr) return std::string("ORDER BY `id`");
  if (!page->Verify()) return std::unexpected(Failed("invalid page"));
  // The two values are appended after the where values because they fill the last two
  // placeholders.
  args.emplace_back(static_cast<int64_t>(page->PerSize));
  // Example: No 3 and PerSize 20 give LIMIT 20 OFFSET 40. The cast to int64 comes before the
  // multiply, so large page numbers do not overflow int.
  args.emplace_back(static_cast<int64_t>(page->No - 1) * page->PerSize);
  return std::string("ORDER BY `id` LIMIT ? OFFSET ?");
}

// Every row of T matching where with the page's tail.
template <class T>
std::expected<std::vector<T>, Error> FindPage(std::string_view where, std::vector<db::Value> args,
                                              const Pagination* page) {
  // The tail is built first so its values land after the where values in args; an invalid page
  // fails before any session is opened.
  auto tail = PageTail(page, args);
  if (!tail) return std::unexpected(tail.error());
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  return db::Find<T>(*s, where, std::move(args), *tail);
}

// Up to page.PerSize rows of T matching where whose ids come after page.After,
// by id.
template <class T>
std::expected<std::vector<T>, Error> FindAfter(std::string_view where, std::vector<db::Value> args,
                                               const IdPage& page) {
  // Zero or negative sizes are refused; this form of paging has no total count.
  if (page.PerSize <= 0) return std::unexpected(Failed("invalid page"));
  // The caller's condition is parenthesised so an OR inside it cannot escape the id bound.
  // Example: where `is_deleted`=1 with After "x" gives (`is_deleted`=1) AND `id`>?, bound to x and
  // then PerSize. An empty where leaves just `id`>?.
  std::string cond = where.empty() ? std::string("`id`>?") : fmt::format("({}) AND `id`>?", where);
  // Only ids strictly greater than After are returned, so passing a page's last id continues
  // without repeating it.
  args.emplace_back(page.After);
  args.emplace_back(static_cast<int64_t>(page.PerSize));
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  return db::Find<T>(*s, cond, std::move(args), "ORDER BY `id` LIMIT ?");
}

// One row of T matching where, read in a session of its own.
template <class T>
std::expected<T, Error> FindOne(std::string_view where, std::vector<db::Value> args) {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  return db::FindOne<T>(*s, where, std::move(args));
}

// Writes rec through a fresh session; only lists the columns to write, and the whole-row Save
// methods leave it empty.
template <class T>
std::expected<void, Error> UpdateRow(T& rec, std::initializer_list<std::string_view> only = {}) {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  return db::Update(*s, rec, only);
}

// Deletes every T row whose column equals package_id inside the caller's transaction. The column
// is formatted into the SQL, and the shown callers pass only fixed names; the id itself is bound.
template <class T>
std::expected<void, Error> DeleteByPackage(Session& tx, std::string_view column, std::string_view package_id) {
  return Done(db::Delete<T>(tx, fmt::format("`{}`=?", column), {std::string(package_id)}));
}

}  // namespace

namespace detail {

std::expected<Session, Error> Open() { return engine.NewSession(); }

}  // namespace detail

std::shared_ptr<db::Engine> DBEngine() { return engine.Get(); }

void SetDBEngine(std::shared_ptr<db::Engine> e) { engine.Set(std::move(e)); }

// zero marks counters and flags that must be present and default to 0. ProjectId is the only index
// besides the key, and CreateAt and UpdateAt are the kCreated and kUpdated columns.
db::Table<Package> Package::DbTable() {
  using P = Package;
  const unsigned zero = db::kNotNull | db::kDefaultZero;
  return {TableName(),
          {{"Id", &P::Id, db::kPrimaryKey, kIdSize},
           {"ProjectId", &P::ProjectId, db::kIndex, kIdSize},
           {"Title", &P::Title, db::kNotNull},
           {"Notes", &P::Notes},
           {"NumFiles", &P::NumFiles, zero},
           {"Size", &P::Size, zero},
           {"OriginSize", &P::OriginSize, zero},
           {"Expires", &P::Expires},
           {"ExpiresAfterDownload", &P::ExpiresAfterDownload},
           {"IsClosed", &P::IsClosed},
           {"IsBroken", &P::IsBroken},
           {"IsDeleted", &P::IsDeleted},
           {"IsContentDeleted", &P::IsContentDeleted, zero},
           {"IsDownloadable", &P::IsDownloadable},
           {"DownloadableAt", &P::DownloadableAt},
           {"DeletedBy", &P::DeletedBy},
           {"DeletedAt", &P::DeletedAt},
           {"RealDeleteExpires", &P::RealDeleteExpires},
           {"CreateAt", &P::CreateAt, db::kCreated},
           {"UpdateAt", &P::UpdateAt, db::kUpdated}}};
}

// kText is the zero size given to the two path columns; DigestMethod is sized 32.
db::Table<File> File::DbTable() {
  using F = File;
  const int kText = 0;
  return {TableName(),
          {{"Id", &F::Id, db::kPrimaryKey, kIdSize},
           {"PackageId", &F::PackageId, db::kIndex, kIdSize},
           {"ProjectId", &F::ProjectId, 0, kIdSize},
           {"Name", &F::Name, db::kNotNull},
           {"Path", &F::Path, db::kNotNull, kText},
           {"Type", &F::Type, db::kNotNull},
           {"Size", &F::Size, db::kNotNull},
           {"Mode", &F::Mode, db::kDefaultZero},
           {"PathAbs", &F::PathAbs, 0, kText},
           {"Composition", &F::Composition, db::kDefaultZero},
           {"OriginSize", &F::OriginSize, db::kNotNull},
           {"NumSegs", &F::NumSegs, db::kNotNull},
           {"SegAvgSize", &F::SegAvgSize, db::kNotNull},
           {"Storage", &F::Storage},
           {"StorageMode", &F::StorageMode},
           {"EncryptionType", &F::EncryptionType},
           {"EncryptionBlockSize", &F::EncryptionBlockSize},
           {"DigestMethod", &F::DigestMethod, 0, 32},
           {"Digest", &F::Digest},
           {"CreateAt", &F::CreateAt, db::kCreated},
           {"UpdateAt", &F::UpdateAt, db::kUpdated}}};
}

// The unique pkgjob index allows one job per package, operation and user, so a second download job
// for the same user and package conflicts with it. pkgjob2 covers operation and user alone.
db::Table<PackageJob> PackageJob::DbTable() {
  using J = PackageJob;
  const unsigned zero = db::kNotNull | db::kDefaultZero;
  return {TableName(),
          {{"Id", &J::Id, db::kPrimaryKey, kIdSize},
           {"PackageId", &J::PackageId, db::kNotNull, kIdSize},
           {"Operation", &J::Operation, db::kNotNull},
           {"UserId", &J::UserId, db::kNotNull, kIdSize},
           {"State", &J::State, zero},
           {"IsRead", &J::IsRead},
           {"StartAt", &J::StartAt},
           {"FinishAt", &J::FinishAt},
           {"FinishedTimes", &J::FinishedTimes, zero},
           {"FinishAllAt", &J::FinishAllAt},
           {"IsDeleted", &J::IsDeleted, zero},
           {"DeletedAt", &J::DeletedAt},
           {"IsDisable", &J::IsDisable, db::kDefaultZero},
           {"DisableBy", &J::DisableBy, 0, kIdSize},
           {"DisableAt", &J::DisableAt},
           {"CreateAt", &J::CreateAt, db::kCreated},
           {"UpdateAt", &J::UpdateAt, db::kUpdated}},
          {{"pkgjob", true, {"package_id", "operation", "user_id"}}, {"pkgjob2", false, {"operation", "user_id"}}}};
}

// filejob is unique over file, operation and user. PackageId is indexed for the per-package lookup
// and delete below.
db::Table<FileJob> FileJob::DbTable() {
  using J = FileJob;
  const unsigned zero = db::kNotNull | db::kDefaultZero;
  return {TableName(),
          {{"Id", &J::Id, db::kPrimaryKey, kIdSize},
           {"FileId", &J::FileId, db::kNotNull, kIdSize},
           {"Operation", &J::Operation, db::kNotNull},
           {"UserId", &J::UserId, db::kNotNull, kIdSize},
           {"PackageId", &J::PackageId, db::kIndex, kIdSize},
           {"StartAt", &J::StartAt},
           {"FinishAt", &J::FinishAt},
           {"FinishedSize", &J::FinishedSize, zero},
           {"State", &J::State, zero},
           {"SegsStateBitmap", &J::SegsStateBitmap},
           {"Checked", &J::Checked, zero},
           {"FinishedTimes", &J::FinishedTimes},
           {"CreateAt", &J::CreateAt, db::kCreated},
           {"UpdateAt", &J::UpdateAt, db::kUpdated}},
          {{"filejob", true, {"file_id", "operation", "user_id"}}}};
}

// FileId is indexed, PeerIp is sized 32 and State defaults to zero; the task logs in log.cc widen
// PeerIp to 64.
db::Table<Task> Task::DbTable() {
  using T = Task;
  return {TableName(),
          {{"Id", &T::Id, db::kPrimaryKey, kIdSize},
           {"UserId", &T::UserId},
           {"FileId", &T::FileId, db::kIndex, kIdSize},
           {"PackageId", &T::PackageId, 0, kIdSize},
           {"ProjectId", &T::ProjectId, 0, kIdSize},
           {"ZoneId", &T::ZoneId, 0, kIdSize},
           {"Operation", &T::Operation},
           {"DolvBackend", &T::DolvBackend},
           {"State", &T::State, db::kDefaultZero},
           {"PeerIp", &T::PeerIp, 0, 32},
           {"AllocatedBitrate", &T::AllocatedBitrate},
           {"AvgBitrate", &T::AvgBitrate},
           {"MinBitrate", &T::MinBitrate},
           {"MaxBitrate", &T::MaxBitrate},
           {"TotalTraffic", &T::TotalTraffic},
           {"TotalBytes", &T::TotalBytes},
           {"StartAt", &T::StartAt},
           {"FinishAt", &T::FinishAt},
           {"CreateAt", &T::CreateAt, db::kCreated},
           {"UpdateAt", &T::UpdateAt, db::kUpdated}}};
}

// Server-wide settings; every column takes an explicit name that differs from its field, and no
// primary key is declared.
db::Table<ServerConfig> ServerConfig::DbTable() {
  using C = ServerConfig;
  return {TableName(),
          {{"ManageCenterCodename", &C::ManageCenterCodename, 0, 255, "palun_manager_code"},
           {"MaxUploadBps", &C::MaxUploadBps},
           {"MaxDownloadBps", &C::MaxDownloadBps},
           {"PackageRealDeleteExpiresDay", &C::PackageRealDeleteExpiresDay, 0, 0, "package_delete_expire"}}};
}

// Syncs the live tables in list order in one session, returning the first error and leaving the
// tables after it unsynced.
std::expected<void, Error> SyncTables() {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  for (auto sync : {db::Sync<Package>, db::Sync<File>, db::Sync<PackageJob>, db::Sync<FileJob>, db::Sync<Task>,
                    db::Sync<ServerConfig>}) {
    if (auto r = sync(*s); !r) return r;
  }
  return {};
}

// Package.

std::expected<void, Error> Package::Save() { return UpdateRow(*this); }

// The member changes before the write, so after a failed write the object and the row disagree.
std::expected<void, Error> Package::SaveSize(uint64_t size) {
  Size = size;
  return UpdateRow(*this, {"size"});
}

// DownloadableAt is stamped on every call, whether the flag turns on or off.
std::expected<void, Error> Package::SaveDownloadable(bool downloadable) {
  IsDownloadable = downloadable;
  DownloadableAt = db::Now();
  return UpdateRow(*this, {"is_downloadable", "downloadable_at"});
}

std::string Package::String() const {
  return fmt::format("<Package(id:{} title:{} num_files:{} size:{})>", Id, Title, NumFiles, Size);
}

// Soft-deleted packages are not found here; GetPackageUnscoped finds them too.
std::expected<Package, Error> GetPackage(std::string_view id) {
  return FindOne<Package>("`id`=? AND `is_deleted`=0", {std::string(id)});
}

std::expected<Package, Error> GetPackageUnscoped(std::string_view id) {
  return FindOne<Package>("`id`=?", {std::string(id)});
}

// Soft-deleted packages by page number. The IdPage overload walks the same set by last id, which
// keeps its place even if earlier rows are removed between pages, where an offset would shift.
std::expected<std::vector<Package>, Error> GetPackagesSoftDeleted(const Pagination* page) {
  return FindPage<Package>("`is_deleted`=1", {}, page);
}

std::expected<std::vector<Package>, Error> GetPackagesSoftDeleted(const IdPage& page) {
  return FindAfter<Package>("`is_deleted`=1", {}, page);
}

// Uses the caller's transaction and matches the package on its own id, unlike the other deletes,
// which match package_id.
std::expected<void, Error> PackageDelete(Session& tx, std::string_view package_id) {
  return DeleteByPackage<Package>(tx, "id", package_id);
}

// File.

std::expected<File, Error> GetFile(std::string_view id) { return FindOne<File>("`id`=?", {std::string(id)}); }

std::expected<void, Error> File::SaveStorage(std::string_view storage) {
  Storage = storage;
  return UpdateRow(*this, {"storage"});
}

// Passes the segment index with the file's segment count, average segment size and total size to
// SegmentSizeAt.
uint64_t File::SegmentSize(int64_t index) const {
  return transfer::service::SegmentSizeAt(index, NumSegs, SegAvgSize, Size);
}

std::expected<void, Error> FilesDeleteByPackage(Session& tx, std::string_view package_id) {
  return DeleteByPackage<File>(tx, "package_id", package_id);
}

// FileJob.

std::expected<std::vector<FileJob>, Error> GetPackageFileJobs(std::string_view package_id, std::string_view user_id,
                                                              int operation) {
  // A null page returns every matching file job, ordered by id.
  return FindPage<FileJob>("`package_id`=? AND `user_id`=? AND `operation`=?",
                           {std::string(package_id), std::string(user_id), static_cast<int64_t>(operation)}, nullptr);
}

// SegsStateToString runs first; if it fails, nothing is written.
std::expected<void, Error> FileJob::Save() {
  if (auto r = SegsStateToString(); !r) return r;
  return UpdateRow(*this);
}

std::expected<void, Error> FileJobsDeleteByPackage(Session& tx, std::string_view package_id) {
  return DeleteByPackage<FileJob>(tx, "package_id", package_id);
}

// PackageJob.

std::expected<void, Error> PackageJob::Save() { return UpdateRow(*this); }

// Example: a job finished once has FinishedTimes 1, and calling this again stamps a new FinishAt
// and makes it 2. The row is written through Save.
std::expected<void, Error> PackageJob::SaveFinish() {
  FinishAt = db::Now();
  State = kStateFinished;
  ++FinishedTimes;
  return Save();
}

// Only is_deleted and deleted_at are written; any other member changes stay unsaved.
std::expected<void, Error> PackageJob::SoftDelete() {
  IsDeleted = true;
  DeletedAt = db::Now();
  return UpdateRow(*this, {"is_deleted", "deleted_at"});
}

// Only is_disable, disable_at and disable_by are written.
std::expected<void, Error> PackageJob::Disable(std::string_view by_user_id) {
  IsDisable = true;
  DisableAt = db::Now();
  DisableBy = by_user_id;
  return UpdateRow(*this, {"is_disable", "disable_at", "disable_by"});
}

// Skips a soft-deleted upload job; the Unscoped form below includes it.
std::expected<PackageJob, Error> GetUploadPackageJob(std::string_view package_id) {
  return FindOne<PackageJob>("`package_id`=? AND `operation`=? AND `is_deleted`=0",
                             {std::string(package_id), static_cast<int64_t>(kOperationUpload)});
}

std::expected<PackageJob, Error> GetUploadPackageJobUnscoped(std::string_view package_id) {
  return FindOne<PackageJob>("`package_id`=? AND `operation`=?",
                             {std::string(package_id), static_cast<int64_t>(kOperationUpload)});
}

// Leaves out disabled download jobs but not soft-deleted ones, and returns every match, ordered by
// id.
std::expected<std::vector<PackageJob>, Error> GetDownloadPackageJobs(std::string_view package_id) {
  return FindPage<PackageJob>("`package_id`=? AND `operation`=? AND `is_disable`=0",
                              {std::string(package_id), static_cast<int64_t>(kOperationDownload)}, nullptr);
}

std::expected<void, Error> PackageJobsDelete(Session& tx, std::string_view package_id) {
  return DeleteByPackage<PackageJob>(tx, "package_id", package_id);
}

// Task.

std::expected<Task, Error> GetTask(std::string_view id) { return FindOne<Task>("`id`=?", {std::string(id)}); }

std::expected<void, Error> Task::Save() { return UpdateRow(*this); }

// Writes the task only while its stored state is neither finished nor failed, and returns whether
// a row changed. COALESCE makes a NULL state count as 0, so such a row still matches; NOT IN on a
// bare NULL would match nothing. Example: a task already stored as failed gives false and keeps
// its stored values.
std::expected<bool, Error> Task::SaveUnfinished() {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  auto n = db::UpdateIf(*s, *this, "COALESCE(`state`, 0) NOT IN (?, ?)",
                        {static_cast<int64_t>(kStateFinished), static_cast<int64_t>(kStateFailed)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<void, Error> TasksDeleteByPackage(Session& tx, std::string_view package_id) {
  return DeleteByPackage<Task>(tx, "package_id", package_id);
}

namespace {

// The task filter's condition, its values bound into args.
std::string TaskWhere(const TaskFilter* filter, std::vector<db::Value>& args) {
  std::string where;
  // Each condition is wrapped in parentheses and joined with AND, and its values are appended in
  // the same order, so placeholders and args stay aligned.
  auto add = [&](std::string_view cond, std::initializer_list<db::Value> values) {
    where += fmt::format("{}({})", where.empty() ? "" : " AND ", cond);
    args.insert(args.end(), values);
  };
  // A null filter yields an empty condition, which matches every task.
  if (filter != nullptr) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"`user_id`=?", &filter->UserId},       {"`file_id`=?", &filter->FileId}, {"`package_id`=?", &filter->PackageId},
        {"`project_id`=?", &filter->ProjectId}, {"`zone_id`=?", &filter->ZoneId}};
    for (const auto& [cond, value] : texts) {
      // Empty text fields add no condition.
      if (!value->empty()) add(cond, {*value});
    }
    // An Operation of 0 or below means any operation.
    if (filter->Operation > 0) add("`operation`=?", {static_cast<int64_t>(filter->Operation)});
    // State 0 selects running tasks, a positive State selects ended ones (finished or failed), and
    // a negative State adds no state condition. Example: UserId "u" with State 1 gives
    // (`user_id`=?) AND (`state`=? OR `state`=?), bound to u, finished and failed; the parentheses
    // keep the OR inside.
    if (filter->State == 0) {
      add("`state`=?", {static_cast<int64_t>(kStateRunning)});
    } else if (filter->State > 0) {
      add("`state`=? OR `state`=?", {static_cast<int64_t>(kStateFinished), static_cast<int64_t>(kStateFailed)});
    }
  }
  return where;
}

}  // namespace

std::expected<std::vector<Task>, Error> GetTasks(const TaskFilter* filter, Pagination* page) {
  std::vector<db::Value> args;
  const std::string where = TaskWhere(filter, args);
  // The total is counted only for a valid page; an invalid one skips the count, and FindPage then
  // returns the invalid-page error. A failed count sets TotalNum to 0 rather than failing the
  // call. The count and the rows come from separate sessions, so they can differ if tasks change
  // in between.
  if (page != nullptr && page->Verify()) {
    auto s = detail::Open();
    if (!s) return std::unexpected(s.error());
    auto n = db::Count<Task>(*s, where, args);
    page->TotalNum = n ? static_cast<int64_t>(*n) : 0;
  }
  // args is moved only here, after the count has used it.
  return FindPage<Task>(where, std::move(args), page);
}

// Keyset form: no total is counted and the page is not changed.
std::expected<std::vector<Task>, Error> GetTasks(const TaskFilter* filter, const IdPage& page) {
  std::vector<db::Value> args;
  const std::string where = TaskWhere(filter, args);
  return FindAfter<Task>(where, std::move(args), page);
}

}  // namespace transfer::models
