/*
 * Describes the five log tables to the database layer and creates them. Every table keys on a
 * string Id of the services' id size, and every user-name column is capped by kNameSize. A few
 * fields are stored under other column names, such as average_bitrate, traffic and size. No table
 * declares an index besides its primary key, so rows for the same task, file or package can
 * repeat. SyncLogTables opens one session and syncs the tables in order, stopping at the first
 * failure.
 */
#include "transfer/models/log.h"

namespace transfer::models {

namespace db = utils::db;

namespace {
// Size of every id column, equal to the id size of the live tables in models.cc, so copied ids
// fit.
constexpr int kIdSize = 24;
// Size of each user-name column: operator, target user, uploader, user and root user.
constexpr int kNameSize = 50;
// Default zero only, without the not-null bit that archive.cc and models.cc add, so these columns
// are not declared not-null.
constexpr unsigned kZero = db::kDefaultZero;
}  // namespace

// log_op bounds its free text: Ip is sized 45, Details 500 and Data 2000. Action is its only
// not-null column, and with no kCreated column OperationAt is its only time column.
db::Table<LogOperation> LogOperation::DbTable() {
  using L = LogOperation;
  return {"log_op",
          {{"Id", &L::Id, db::kPrimaryKey, kIdSize},
           {"OperatorId", &L::OperatorId, 0, kIdSize},
           {"OperatorName", &L::OperatorName, 0, kNameSize},
           {"ToUserId", &L::ToUserId, 0, kIdSize},
           {"ToUserName", &L::ToUserName, 0, kNameSize},
           {"Action", &L::Action, db::kNotNull},
           {"ProjectId", &L::ProjectId, 0, kIdSize},
           {"ProjectName", &L::ProjectName},
           {"OperationAt", &L::OperationAt},
           {"Ip", &L::Ip, 0, 45},
           {"Details", &L::Details, 0, 500},
           {"Data", &L::Data, 0, 2000},
           {"CompanyId", &L::CompanyId, 0, kIdSize}}};
}

// Keeps the acting user, the uploader (UserIdUpload, UserNameUpload) and the root user side by
// side, each id sized kIdSize and each name kNameSize. Like log_op, it has no kCreated column.
db::Table<LogPackage> LogPackage::DbTable() {
  using L = LogPackage;
  return {"log_package",
          {{"Id", &L::Id, db::kPrimaryKey, kIdSize},
           {"UserId", &L::UserId, 0, kIdSize},
           {"UserName", &L::UserName, 0, kNameSize},
           {"PackageId", &L::PackageId, 0, kIdSize},
           {"PackageName", &L::PackageName},
           {"ProjectId", &L::ProjectId, 0, kIdSize},
           {"ProjectName", &L::ProjectName},
           {"Operation", &L::Operation},
           {"State", &L::State},
           {"OperationAt", &L::OperationAt},
           {"Size", &L::Size},
           {"UserIdUpload", &L::UserIdUpload, 0, kIdSize},
           {"UserNameUpload", &L::UserNameUpload, 0, kNameSize},
           {"RootUserId", &L::RootUserId, 0, kIdSize},
           {"RootUserName", &L::RootUserName, 0, kNameSize},
           {"FileCnt", &L::FileCnt}}};
}

// State is the only log_file column with a default; Size and FinishSize are separate columns with
// no size given.
db::Table<LogFile> LogFile::DbTable() {
  using L = LogFile;
  return {"log_file",
          {{"Id", &L::Id, db::kPrimaryKey, kIdSize},
           {"UserId", &L::UserId, 0, kIdSize},
           {"UserName", &L::UserName, 0, kNameSize},
           {"FileId", &L::FileId, 0, kIdSize},
           {"FileName", &L::FileName},
           {"PackageId", &L::PackageId, 0, kIdSize},
           {"PackageName", &L::PackageName},
           {"ProjectId", &L::ProjectId, 0, kIdSize},
           {"ProjectName", &L::ProjectName},
           {"Operation", &L::Operation},
           {"State", &L::State, kZero},
           {"OperationAt", &L::OperationAt},
           {"Size", &L::Size},
           {"FinishSize", &L::FinishSize},
           {"RootUserId", &L::RootUserId, 0, kIdSize},
           {"RootUserName", &L::RootUserName, 0, kNameSize}}};
}

// Three fields are stored under other names: AvgBitrate as average_bitrate, TotalTraffic as
// traffic and TotalBytes as size, so queries must use those names. PeerIp is sized 64, wider than
// the 32 of the live task table. CreateAt is the kCreated column, while TaskCreateAt holds the
// task's own time.
db::Table<LogTask> LogTask::DbTable() {
  using L = LogTask;
  return {"log_task",
          {{"Id", &L::Id, db::kPrimaryKey, kIdSize},
           {"TaskId", &L::TaskId, 0, kIdSize},
           {"UserId", &L::UserId, 0, kIdSize},
           {"UserName", &L::UserName, 0, kNameSize},
           {"FileId", &L::FileId, 0, kIdSize},
           {"FileName", &L::FileName},
           {"PackageId", &L::PackageId, 0, kIdSize},
           {"PackageName", &L::PackageName},
           {"ProjectId", &L::ProjectId, 0, kIdSize},
           {"ProjectName", &L::ProjectName},
           {"ZoneId", &L::ZoneId, 0, kIdSize},
           {"Operation", &L::Operation},
           {"State", &L::State, kZero},
           {"DolvBackend", &L::DolvBackend},
           {"AvgBitrate", &L::AvgBitrate, 0, 255, "average_bitrate"},
           {"PeerIp", &L::PeerIp, 0, 64},
           {"AllocatedBitrate", &L::AllocatedBitrate},
           {"TotalTraffic", &L::TotalTraffic, kZero, 255, "traffic"},
           {"TotalBytes", &L::TotalBytes, 0, 255, "size"},
           {"TaskCreateAt", &L::TaskCreateAt},
           {"StartAt", &L::StartAt},
           {"FinishAt", &L::FinishAt},
           {"RootUserId", &L::RootUserId, 0, kIdSize},
           {"RootUserName", &L::RootUserName, 0, kNameSize},
           {"CreateAt", &L::CreateAt, db::kCreated}}};
}

// Every statistics column defaults to zero. MinuteBitrateStr is stored as minute_bitrate with size
// 1000, and AvgBitrate reuses log_task's average_bitrate name. Unlike log_task, there is no State
// column.
db::Table<LogTaskHour> LogTaskHour::DbTable() {
  using L = LogTaskHour;
  return {"log_task_hour",
          {{"Id", &L::Id, db::kPrimaryKey, kIdSize},
           {"TaskId", &L::TaskId, 0, kIdSize},
           {"UserId", &L::UserId, 0, kIdSize},
           {"UserName", &L::UserName, 0, kNameSize},
           {"FileId", &L::FileId, 0, kIdSize},
           {"FileName", &L::FileName},
           {"PackageId", &L::PackageId, 0, kIdSize},
           {"PackageName", &L::PackageName},
           {"ProjectId", &L::ProjectId, 0, kIdSize},
           {"ProjectName", &L::ProjectName},
           {"ZoneId", &L::ZoneId, 0, kIdSize},
           {"Operation", &L::Operation},
           {"DolvBackend", &L::DolvBackend},
           {"AllocatedBitrate", &L::AllocatedBitrate, kZero},
           {"AvgBitrate", &L::AvgBitrate, kZero, 255, "average_bitrate"},
           {"MinBitrate", &L::MinBitrate, kZero},
           {"MaxBitrate", &L::MaxBitrate, kZero},
           {"PeerIp", &L::PeerIp, 0, 64},
           {"Traffic", &L::Traffic, kZero},
           {"Size", &L::Size, kZero},
           {"StartAt", &L::StartAt},
           {"FinishAt", &L::FinishAt},
           {"Period", &L::Period},
           {"RootUserId", &L::RootUserId, 0, kIdSize},
           {"RootUserName", &L::RootUserName, 0, kNameSize},
           {"MinuteBitrateStr", &L::MinuteBitrateStr, 0, 1000, "minute_bitrate"},
           {"CreateAt", &L::CreateAt, db::kCreated}}};
}

// Follows the other Sync functions: one session, tables in list order, the first error returned
// unchanged and the remaining tables skipped.
std::expected<void, Error> SyncLogTables() {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  for (auto sync : {db::Sync<LogOperation>, db::Sync<LogPackage>, db::Sync<LogFile>, db::Sync<LogTask>,
                    db::Sync<LogTaskHour>}) {
    if (auto r = sync(*s); !r) return r;
  }
  return {};
}

}  // namespace transfer::models
