/*
 * Implements the four log writers. Each event handler copies what it needs from the job, task or
 * package into a row on the raising thread and hands it to its worker. The worker's log method
 * then runs on the worker's thread, looks up user, package, file and project names, and inserts
 * the row. LogOperation uses a QueueWorker, whose Put waits while the queue is full. The other
 * three submit to a ServedPool with PutNoWait, which does not wait: LogPackage and LogFile ignore
 * its result, and LogTask logs a failure.
 */
#include "transfer/service/log/writers.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "transfer/service/log/names.h"
#include "transfer/service/record_id.h"
#include "transfer/service/settings.h"
#include "utils/json/json.h"
#include "utils/log/log.h"

namespace transfer::service::log {

namespace {

constexpr std::size_t kOperationQueue = 100;

// Keeps a zero or negative handler count from building a pool with no handlers: 0 or -3 become 1.
int AtLeastOne(int n) { return n < 1 ? 1 : n; }

// RFC 3339 in UTC with as many fractional digits as needed, none for whole seconds.
std::string Rfc3339(models::Time t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Only the part below the whole second, as nanoseconds. For 12:00:01.5 it is 500000000.
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Trailing zeros are cut, so "500000000" becomes "5" and the result ends ":01.5Z". A whole
    // second leaves nanos at 0 and gets no fraction at all.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  return out + 'Z';
}

}  // namespace

std::string PackageDeletionData(const models::Package& pkg) {
  utils::json::Json j = utils::json::Json::object();
  j["create_at"] = Rfc3339(pkg.CreateAt);
  j["id"] = pkg.Id;
  j["num_files"] = pkg.NumFiles;
  j["size"] = pkg.Size;
  j["title"] = pkg.Title;
  return utils::json::Dump(j);
}

// LogOperation.

LogOperation::LogOperation() : worker_(kOperationQueue, [this](models::LogOperation row) { log(std::move(row)); }) {}

// Rows built by callers may already carry an id; only an empty one is replaced.
void LogOperation::Input(std::optional<models::LogOperation> row) {
  if (!row) return;
  if (row->Id.empty()) row->Id = NewRecordId();
  worker_.Put(std::move(*row));
}

void LogOperation::OnPackageDeleteWithContext(const PackageDeletionContext& ctx) {
  if (!ctx.Package) return;
  models::LogOperation row;
  row.Id = NewRecordId();
  row.ProjectId = ctx.Package->ProjectId;
  row.OperationAt = utils::db::Now();
  // DeletedBy is either one of the two expiry reasons or the id of whoever deleted the package.
  // Only that last case records an operator.
  if (ctx.DeletedBy == "expires") {
    row.Action = kActionPackageExpires;
    row.Details = "package expires";
  } else if (ctx.DeletedBy == "expires_after_download") {
    row.Action = kActionPackageExpiresAfterDownload;
    row.Details = "package expires after download";
  } else {
    row.Action = kActionDeletePackage;
    row.Details = "delete package";
    row.OperatorId = ctx.DeletedBy;
  }
  row.Data = PackageDeletionData(*ctx.Package);
  worker_.Put(std::move(row));
}

// Runs on the consumer thread, so these lookups never hold up the event that raised the row.
void LogOperation::log(models::LogOperation row) {
  if (UseManageRPC) {
    if (!row.OperatorId.empty()) {
      auto user = rpc::Manage().GetUserInfo(row.OperatorId);
      // A failed lookup is only logged. A lookup that finds no user leaves the name and company
      // empty. Either way the row is still inserted.
      if (!user) {
        utils::log::Errorf("{}", user.error().Text());
      } else if (*user) {
        row.OperatorName = (*user)->Name;
        row.CompanyId = (*user)->CompanyID;
      }
    }
    if (!row.ToUserId.empty()) FillUserName(row.ToUserId, row.ToUserName);
    if (auto project = AnyProject(row.ProjectId)) row.ProjectName = project->Name;
  }
  // "company:<company id>" is a company's manager; the row holds it so
  // whether or not the operator could be looked up, since the whole text does
  // not fit the operator column.
  const auto colon = row.OperatorId.find(':');
  // Example: "company:42" becomes CompanyId "42" with operator "manager". "company:4:2" has a
  // second colon and is left as it is.
  if (row.OperatorId.find("company") != std::string::npos && colon != std::string::npos &&
      row.OperatorId.find(':', colon + 1) == std::string::npos) {
    row.CompanyId = row.OperatorId.substr(colon + 1);
    row.OperatorId = "manager";
    row.OperatorName.clear();
  }
  InsertLogged(row);
}

// LogPackage.

LogPackage::LogPackage(int n) : worker_(AtLeastOne(n), [this](models::LogPackage row) { log(std::move(row)); }) {}

void LogPackage::OnPackageJobFinish(PackageJob& job) {
  models::LogPackage row;
  row.Id = NewRecordId();
  row.UserId = job.Record.UserId;
  row.PackageId = job.Record.PackageId;
  row.Operation = job.Record.Operation;
  row.State = job.Record.State;
  row.OperationAt = job.Record.FinishAt;
  // ProjectId comes from the job's package when it has one; otherwise the row keeps its default.
  if (auto pkg = job.Package()) row.ProjectId = pkg->ProjectId;
  (void)worker_.PutNoWait(std::move(row));
}

void LogPackage::log(models::LogPackage row) {
  // The package is read unscoped, and its title, size and file count are copied when it is found.
  if (auto pkg = models::GetPackageUnscoped(row.PackageId)) {
    row.PackageName = pkg->Title;
    row.Size = pkg->Size;
    row.FileCnt = pkg->NumFiles;
  }
  // The uploader is the user of the package's upload job; FillUserName then names both users.
  if (auto up = models::GetUploadPackageJob(row.PackageId)) row.UserIdUpload = up->UserId;
  FillUserName(row.UserId, row.UserName);
  FillUserName(row.UserIdUpload, row.UserNameUpload);
  if (auto project = ManageProject(row.ProjectId)) {
    FillProject(*project, row.ProjectName, row.RootUserId, row.RootUserName);
  }
  InsertLogged(row);
}

// LogFile.

LogFile::LogFile(int n) : worker_(AtLeastOne(n), [this](models::LogFile row) { log(std::move(row)); }) {}

utils::pool::Status LogFile::Input(models::LogFile row) { return worker_.PutNoWait(std::move(row)); }

namespace {

models::LogFile FileRow(const FileJob& job, const models::File& file, int operation, int state) {
  models::LogFile row;
  row.Id = NewRecordId();
  row.UserId = job.Record.UserId;
  row.PackageId = job.Record.PackageId;
  row.FileId = job.Record.FileId;
  row.Operation = operation;
  row.State = state;
  row.OperationAt = utils::db::Now();
  row.Size = file.Size;
  row.FinishSize = job.Record.FinishedSize;
  row.ProjectId = file.ProjectId;
  return row;
}

}  // namespace

void LogFile::OnFileJobFinish(FileJob& job) {
  auto file = job.File();
  // A job without a file yields no row.
  if (!file) return;
  (void)Input(FileRow(job, *file, job.Record.Operation, job.Record.State));
}

void LogFile::OnFileDeleted(FileJob& job, const models::File& file) {
  // Download jobs log no deletion. Other jobs log it as operation 4 in the finished state.
  if (job.Record.Operation == models::kOperationDownload) return;
  // The deletion of the file itself.
  constexpr int kOperationDelete = 4;
  auto row = FileRow(job, file, kOperationDelete, models::kStateFinished);
  // Names are filled here only from a cached project with a creator; log fills any still missing
  // later.
  if (auto project = CachedProject(file.ProjectId); project && project->Creater) {
    FillProject(*project, row.ProjectName, row.RootUserId, row.RootUserName);
  }
  (void)Input(std::move(row));
}

void LogFile::log(models::LogFile row) {
  FillFileAndPackage(row.FileId, row.FileName, row.PackageId, row.PackageName);
  if (UseManageRPC) {
    if (row.UserName.empty()) FillUserName(row.UserId, row.UserName);
    // Only blanks are looked up, so names already set when the deletion was raised are kept.
    if (row.ProjectName.empty() || row.RootUserId.empty() || row.RootUserName.empty()) {
      if (auto project = AnyProject(row.ProjectId)) {
        FillProject(*project, row.ProjectName, row.RootUserId, row.RootUserName);
      } else {
        utils::log::Errorf("failed to get project {} from cache or manage\n", row.ProjectId);
      }
    }
  }
  InsertLogged(row);
}

// LogTask.

LogTask::LogTask(int n) : worker_(AtLeastOne(n), [this](models::LogTask row) { log(std::move(row)); }) {}

void LogTask::OnTaskEnd(Task& task) {
  // Every field is copied from the task's record on the event thread. The row therefore holds the
  // values the record had when the task ended.
  const models::Task& t = task.Record;
  models::LogTask row;
  row.Id = NewRecordId();
  row.TaskId = t.Id;
  row.UserId = t.UserId;
  row.FileId = t.FileId;
  row.Operation = t.Operation;
  row.PackageId = t.PackageId;
  row.ProjectId = t.ProjectId;
  row.ZoneId = t.ZoneId;
  row.State = t.State;
  row.AvgBitrate = t.AvgBitrate;
  row.PeerIp = t.PeerIp;
  row.TaskCreateAt = t.CreateAt;
  row.StartAt = t.StartAt;
  row.FinishAt = t.FinishAt;
  row.TotalBytes = t.TotalBytes;
  row.TotalTraffic = t.TotalTraffic;
  row.AllocatedBitrate = t.AllocatedBitrate;
  row.DolvBackend = t.DolvBackend;
  utils::log::Debugf("logtask input model: {}", Describe(row));
  // A refused submission drops the row; only the error text is logged.
  if (auto put = worker_.PutNoWait(std::move(row)); !put) {
    utils::log::Errorf("logtask input model failed,  {}", put.error().text);
  }
}

void LogTask::log(models::LogTask row) {
  FillTaskNames(row);
  utils::log::Debugf("logtask real insert: {}", Describe(row));
  InsertLogged(row);
}

}  // namespace transfer::service::log
