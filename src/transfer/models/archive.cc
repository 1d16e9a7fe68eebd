/*
 * Describes the four archive tables to the database layer and creates them. Each DbTable entry
 * gives a field name, a member pointer, flags, a size and, where present, an explicit column name.
 * The lists follow the live package, file, package-job and file-job tables in models.cc. In each
 * list an integer ID is the primary key, and the source row's id sits in a column of its own.
 * SyncArchiveTables opens one session and syncs the tables in a fixed order, stopping at the first
 * failure.
 */
#include "transfer/models/archive.h"

namespace transfer::models {

namespace db = utils::db;

namespace {
// Size given to every id column here, the same value models.cc gives the live ids, so copied ids
// fit.
constexpr int kIdSize = 24;
// Zero size passed for the two path columns, as the live File table does for Path and PathAbs.
constexpr int kText = 0;
// Not-null plus a zero default, the same pair the live tables call zero; log.cc's kZero carries
// only the default.
constexpr unsigned kZero = db::kNotNull | db::kDefaultZero;
}  // namespace

// The unique PackageID allows at most one archive row per package. ProjectID has no index here,
// unlike the live Package's ProjectId, and ProjectName exists only in the archive.
db::Table<PackageArchive> PackageArchive::DbTable() {
  using A = PackageArchive;
  return {TableName(),
          {{"ID", &A::ID, db::kPrimaryKey, 0, "id"},
           {"PackageID", &A::PackageID, db::kUnique, kIdSize, "package_id"},
           {"Title", &A::Title, db::kNotNull},
           {"Notes", &A::Notes},
           {"NumFiles", &A::NumFiles, kZero},
           {"Size", &A::Size, kZero},
           {"OriginSize", &A::OriginSize, kZero},
           {"Expires", &A::Expires},
           {"ExpiresAfterDownload", &A::ExpiresAfterDownload},
           {"IsClosed", &A::IsClosed},
           {"IsBroken", &A::IsBroken},
           {"IsDeleted", &A::IsDeleted},
           {"IsContentDeleted", &A::IsContentDeleted, kZero},
           {"IsDownloadable", &A::IsDownloadable},
           {"DownloadableAt", &A::DownloadableAt},
           {"DeletedBy", &A::DeletedBy},
           {"DeletedAt", &A::DeletedAt},
           {"RealDeleteExpires", &A::RealDeleteExpires},
           {"ProjectID", &A::ProjectID, 0, kIdSize, "project_id"},
           {"ProjectName", &A::ProjectName},
           {"PackageCreateAt", &A::PackageCreateAt},
           {"PackageUpdateAt", &A::PackageUpdateAt},
           {"CreateAt", &A::CreateAt, db::kCreated}}};
}

// FileID is unique, so each file is archived at most once; PackageID is indexed so a package's
// archived files can be found together.
db::Table<FileArchive> FileArchive::DbTable() {
  using A = FileArchive;
  return {TableName(),
          {{"ID", &A::ID, db::kPrimaryKey, 0, "id"},
           {"FileID", &A::FileID, db::kUnique, kIdSize, "file_id"},
           {"PackageID", &A::PackageID, db::kIndex, kIdSize, "package_id"},
           {"Name", &A::Name, db::kNotNull},
           {"Path", &A::Path, db::kNotNull, kText},
           {"Type", &A::Type, db::kNotNull},
           {"Size", &A::Size, db::kNotNull},
           {"Mode", &A::Mode, db::kDefaultZero},
           {"PathAbs", &A::PathAbs, 0, kText},
           {"Composition", &A::Composition, db::kDefaultZero},
           {"OriginSize", &A::OriginSize, db::kNotNull},
           {"NumSegs", &A::NumSegs, db::kNotNull},
           {"SegAvgSize", &A::SegAvgSize, db::kNotNull},
           {"Storage", &A::Storage},
           {"StorageMode", &A::StorageMode},
           {"EncryptionType", &A::EncryptionType},
           {"EncryptionBlockSize", &A::EncryptionBlockSize},
           {"DigestMethod", &A::DigestMethod, 0, 32},
           {"Digest", &A::Digest},
           {"ProjectID", &A::ProjectID, 0, kIdSize, "project_id"},
           {"ProjectName", &A::ProjectName},
           {"FileCreateAt", &A::FileCreateAt},
           {"FileUpdateAt", &A::FileUpdateAt},
           {"CreateAt", &A::CreateAt, db::kCreated}}};
}

// pkgjob repeats the live table's unique index over package, operation and user, so each user
// keeps at most one archived job per package and operation. pkgjob2 covers operation and user
// alone. Both name columns by their stored names, which is why PackageID and UserID are given
// explicit ones.
db::Table<PackageJobArchive> PackageJobArchive::DbTable() {
  using A = PackageJobArchive;
  return {TableName(),
          {{"ID", &A::ID, db::kPrimaryKey, 0, "id"},
           {"PackageJobID", &A::PackageJobID, db::kUnique, kIdSize, "package_job_id"},
           {"PackageID", &A::PackageID, db::kNotNull, kIdSize, "package_id"},
           {"Operation", &A::Operation, db::kNotNull},
           {"UserID", &A::UserID, db::kNotNull, kIdSize, "user_id"},
           {"State", &A::State, kZero},
           {"IsRead", &A::IsRead},
           {"StartAt", &A::StartAt},
           {"FinishAt", &A::FinishAt},
           {"FinishedTimes", &A::FinishedTimes, kZero},
           {"FinishAllAt", &A::FinishAllAt},
           {"IsDeleted", &A::IsDeleted, kZero},
           {"DeletedAt", &A::DeletedAt},
           {"IsDisable", &A::IsDisable, db::kDefaultZero},
           {"DisableBy", &A::DisableBy, 0, kIdSize},
           {"DisableAt", &A::DisableAt},
           {"PackageJobCreateAt", &A::PackageJobCreateAt},
           {"PackageJobUpdateAt", &A::PackageJobUpdateAt},
           {"CreateAt", &A::CreateAt, db::kCreated}},
          {{"pkgjob", true, {"package_id", "operation", "user_id"}}, {"pkgjob2", false, {"operation", "user_id"}}}};
}

// filejob is unique over file, operation and user, like the live index. TasksCount, the three
// bitrates and PeerIPs have no column in the live FileJob table; they exist only in the archive.
db::Table<FileJobArchive> FileJobArchive::DbTable() {
  using A = FileJobArchive;
  return {TableName(),
          {{"ID", &A::ID, db::kPrimaryKey, 0, "id"},
           {"FileJobID", &A::FileJobID, db::kUnique, kIdSize, "file_job_id"},
           {"FileID", &A::FileID, db::kNotNull, kIdSize, "file_id"},
           {"Operation", &A::Operation, db::kNotNull},
           {"UserID", &A::UserID, db::kNotNull, kIdSize, "user_id"},
           {"PackageID", &A::PackageID, db::kIndex, kIdSize, "package_id"},
           {"StartAt", &A::StartAt},
           {"FinishAt", &A::FinishAt},
           {"FinishedSize", &A::FinishedSize, kZero},
           {"State", &A::State, kZero},
           {"SegsStateBitmap", &A::SegsStateBitmap},
           {"Checked", &A::Checked, kZero},
           {"FinishedTimes", &A::FinishedTimes},
           {"FileJobCreateAt", &A::FileJobCreateAt},
           {"FileJobUpdateAt", &A::FileJobUpdateAt},
           {"TasksCount", &A::TasksCount},
           {"MaxBitrate", &A::MaxBitrate},
           {"MinBitrate", &A::MinBitrate},
           {"AvgBitrate", &A::AvgBitrate},
           {"PeerIPs", &A::PeerIPs, 0, 255, "peer_ips"},
           {"CreateAt", &A::CreateAt, db::kCreated}},
          {{"filejob", true, {"file_id", "operation", "user_id"}}}};
}

// Runs the syncs in list order in one session and returns the first error unchanged. Tables before
// the failing one stay synced and those after it are not touched.
std::expected<void, Error> SyncArchiveTables() {
  auto s = detail::Open();
  if (!s) return std::unexpected(s.error());
  // Every Sync instantiation has the same signature, which lets them share one initializer list.
  for (auto sync : {db::Sync<PackageArchive>, db::Sync<FileArchive>, db::Sync<PackageJobArchive>,
                    db::Sync<FileJobArchive>}) {
    if (auto r = sync(*s); !r) return r;
  }
  return {};
}

}  // namespace transfer::models
