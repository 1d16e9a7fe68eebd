/*
 * Archives one package by copying its rows into archive records. It reads the package, its files,
 * package jobs and file jobs in one pooled session, then looks up the project name, then opens a
 * second session and, in one transaction, inserts the package archive, the file archives, the
 * package job archives and the file job archives. Each file job archive also carries statistics
 * drawn from that file job's tasks. packageArchived reports whether an archive row exists for the
 * package.
 */
#include "transfer/service/core/archive.h"

#include <set>
#include <vector>

#include "transfer/service/rpc/manage.h"
#include "transfer/service/settings.h"
#include "utils/db/table.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace models = transfer::models;
namespace db = utils::db;
using Error = db::Error;

namespace {

// Reads the rows of T whose package_id matches. A failed read is logged and returned unchanged.
template <class T>
std::expected<std::vector<T>, Error> ByPackage(db::Session& s, std::string_view package_id) {
  auto rows = db::Find<T>(s, "`package_id` = ?", {std::string(package_id)});
  if (!rows) utils::log::Errorf("{}", rows.error().text);
  return rows;
}

// An insert of the whole list; a failure is logged.
template <class T>
std::expected<void, Error> InsertLogged(db::Session& tx, std::vector<T>& rows) {
  auto r = db::InsertAll(tx, std::span<T>(rows));
  if (!r) utils::log::Errorf("{}", r.error().text);
  return r;
}

// Copies every package column into its archive record, adding the project name, which may be
// empty.
models::PackageArchive ArchiveOf(const models::Package& p, const std::string& project_name) {
  models::PackageArchive a;
  a.PackageID = p.Id;
  a.Title = p.Title;
  a.Notes = p.Notes;
  a.NumFiles = p.NumFiles;
  a.Size = p.Size;
  a.OriginSize = p.OriginSize;
  a.Expires = p.Expires;
  a.ExpiresAfterDownload = p.ExpiresAfterDownload;
  a.IsClosed = p.IsClosed;
  a.IsBroken = p.IsBroken;
  a.IsDeleted = p.IsDeleted;
  a.IsContentDeleted = p.IsContentDeleted;
  a.IsDownloadable = p.IsDownloadable;
  a.DownloadableAt = p.DownloadableAt;
  a.DeletedBy = p.DeletedBy;
  a.DeletedAt = p.DeletedAt;
  a.RealDeleteExpires = p.RealDeleteExpires;
  a.ProjectID = p.ProjectId;
  a.ProjectName = project_name;
  a.PackageCreateAt = p.CreateAt;
  a.PackageUpdateAt = p.UpdateAt;
  return a;
}

models::FileArchive ArchiveOf(const models::File& f, const std::string& project_name) {
  models::FileArchive a;
  a.FileID = f.Id;
  a.PackageID = f.PackageId;
  a.Name = f.Name;
  a.Path = f.Path;
  a.Type = f.Type;
  a.Size = f.Size;
  a.Mode = f.Mode;
  a.PathAbs = f.PathAbs;
  a.Composition = f.Composition;
  a.OriginSize = f.OriginSize;
  a.NumSegs = f.NumSegs;
  a.SegAvgSize = f.SegAvgSize;
  a.Storage = f.Storage;
  a.StorageMode = f.StorageMode;
  a.EncryptionType = f.EncryptionType;
  a.EncryptionBlockSize = f.EncryptionBlockSize;
  a.DigestMethod = f.DigestMethod;
  a.Digest = f.Digest;
  a.ProjectID = f.ProjectId;
  a.ProjectName = project_name;
  a.FileCreateAt = f.CreateAt;
  a.FileUpdateAt = f.UpdateAt;
  return a;
}

models::PackageJobArchive ArchiveOf(const models::PackageJob& j) {
  models::PackageJobArchive a;
  a.PackageJobID = j.Id;
  a.PackageID = j.PackageId;
  a.Operation = j.Operation;
  a.UserID = j.UserId;
  a.State = j.State;
  a.IsRead = j.IsRead;
  a.StartAt = j.StartAt;
  a.FinishAt = j.FinishAt;
  a.FinishedTimes = j.FinishedTimes;
  a.FinishAllAt = j.FinishAllAt;
  a.IsDeleted = j.IsDeleted;
  a.DeletedAt = j.DeletedAt;
  a.IsDisable = j.IsDisable;
  a.DisableBy = j.DisableBy;
  a.DisableAt = j.DisableAt;
  a.PackageJobCreateAt = j.CreateAt;
  a.PackageJobUpdateAt = j.UpdateAt;
  return a;
}

// Characters of an archive text column (PeerIPs, ProjectName).
constexpr std::size_t kTextColumn = 255;
// Ends a text that had to be cut to fit its column.
constexpr std::string_view kCutMarker = "...";

// The first max characters of a UTF-8 text, as bytes.
std::size_t PrefixBytes(std::string_view text, std::size_t max) {
  // Counts characters by lead bytes: each character steps past one byte and then past any UTF-8
  // continuation bytes (10xxxxxx). For example, "aéb" with max 2 returns 3, the bytes of "aé".
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// A name from the management centre, cut to its archive column (ending in the
// marker) when it is longer, so the archive does not fail on it.
std::string FitColumn(std::string text) {
  // A text of up to 255 characters comes back unchanged. A longer one is cut to 252 characters and
  // gets "..." appended, making 255 characters.
  if (PrefixBytes(text, kTextColumn) == text.size()) return text;
  text.resize(PrefixBytes(text, kTextColumn - kCutMarker.size()));
  return text + std::string(kCutMarker);
}

// Peer addresses joined by ","; when they do not all fit the column, those
// that fit whole, in order, and then the marker as the last item ("a,b,...").
std::string JoinPeers(const std::vector<std::string>& peers) {
  std::string out;
  for (const auto& p : peers) out += (out.empty() ? "" : ",") + p;
  // This check measures bytes, not characters.
  if (out.size() <= kTextColumn) return out;
  out.clear();
  for (const auto& p : peers) {
    // A peer is kept only if it, its comma and the marker still fit, and the loop stops at the
    // first one that does not. With 15-byte addresses, 15 peers are kept and the result is 243
    // bytes.
    if (out.size() + p.size() + 1 + kCutMarker.size() > kTextColumn) break;
    out += p + ",";
  }
  return out + std::string(kCutMarker);
}

std::string ProjectName(const std::string& project_id) {
  // Without the management RPC, or when the lookup fails, the project name is empty.
  if (!transfer::service::UseManageRPC) return "";
  auto p = transfer::service::rpc::Manage{}.GetProject(project_id);
  return p ? FitColumn(p->Name) : "";
}

}  // namespace

models::FileJobArchive convertToFileJobArchive(const models::FileJob& job, db::Session& tx) {
  models::FileJobArchive a;
  a.FileJobID = job.Id;
  a.FileID = job.FileId;
  a.Operation = job.Operation;
  a.UserID = job.UserId;
  a.PackageID = job.PackageId;
  a.StartAt = job.StartAt;
  a.FinishAt = job.FinishAt;
  a.FinishedSize = job.FinishedSize;
  a.State = job.State;
  a.SegsStateBitmap = job.SegsStateBitmap;
  a.Checked = job.Checked;
  a.FinishedTimes = job.FinishedTimes;
  a.FileJobCreateAt = job.CreateAt;
  a.FileJobUpdateAt = job.UpdateAt;

  // Tasks are matched by file, operation and user, not by package, and ordered by id, so peers are
  // listed in task-id order.
  auto tasks = db::Find<models::Task>(tx, "`file_id` = ? AND `operation` = ? AND `user_id` = ?",
                                      {job.FileId, static_cast<int64_t>(job.Operation), job.UserId}, "ORDER BY `id`");
  if (!tasks) {
    utils::log::Errorf("{}", tasks.error().text);
    return a;
  }
  // The sum is 128-bit so that many 64-bit averages cannot overflow. Zero averages are skipped:
  // averages 100, 0 and 300 give (100+300)/2 = 200.
  unsigned __int128 avg_sum = 0;
  uint64_t avg_n = 0;
  std::set<std::string> seen;
  std::vector<std::string> peers;
  for (const auto& t : *tasks) {
    // TasksCount counts only tasks that have left the not-started state.
    if (t.State != models::kStateNotStarted) ++a.TasksCount;
    a.MaxBitrate = std::max(a.MaxBitrate, t.MaxBitrate);
    // Zero minimums are ignored, so MinBitrate stays 0 only when every task reports 0.
    if (t.MinBitrate != 0 && (a.MinBitrate == 0 || t.MinBitrate < a.MinBitrate)) a.MinBitrate = t.MinBitrate;
    if (t.AvgBitrate != 0) {
      avg_sum += t.AvgBitrate;
      ++avg_n;
    }
    // Duplicate and empty addresses are dropped, keeping first-seen order.
    if (!t.PeerIp.empty() && seen.insert(t.PeerIp).second) peers.push_back(t.PeerIp);
  }
  if (avg_n > 0) a.AvgBitrate = static_cast<uint64_t>(avg_sum / avg_n);
  a.PeerIPs = JoinPeers(peers);
  return a;
}

std::expected<void, Error> archivePackage(std::string_view package_id) {
  utils::log::Infof("package archive start, package_id:{}", package_id);
  std::vector<models::File> files;
  std::vector<models::PackageJob> package_jobs;
  std::vector<models::FileJob> file_jobs;
  models::Package pkg;
  {
    auto s = models::detail::Open();
    if (!s) return std::unexpected(s.error());
    auto got = db::FindOne<models::Package>(*s, "`id` = ?", {std::string(package_id)});
    if (!got) {
      // A missing package is returned without being logged; other errors are logged first.
      if (got.error().Is(db::ErrModelNotExist)) return std::unexpected(got.error());
      utils::log::Errorf("{}", got.error().text);
      return std::unexpected(got.error());
    }
    pkg = std::move(*got);
    auto f = ByPackage<models::File>(*s, package_id);
    if (!f) return std::unexpected(f.error());
    auto pj = ByPackage<models::PackageJob>(*s, package_id);
    if (!pj) return std::unexpected(pj.error());
    auto fj = ByPackage<models::FileJob>(*s, package_id);
    if (!fj) return std::unexpected(fj.error());
    files = std::move(*f);
    package_jobs = std::move(*pj);
    file_jobs = std::move(*fj);
  }
  // The project name is fetched before the transaction begins, so the RPC wait does not fall
  // inside it.
  const std::string project_name = ProjectName(pkg.ProjectId);

  auto tx = models::detail::Open();
  if (!tx) return std::unexpected(tx.error());
  std::optional<Error> err;
  // Any failure, including Begin or Commit, returns early, which skips the remaining inserts.
  auto run = [&]() -> std::expected<void, Error> {
    if (auto r = tx->Begin(); !r) return r;
    auto pa = ArchiveOf(pkg, project_name);
    if (auto r = db::Insert(*tx, pa); !r) {
      utils::log::Errorf("{}", r.error().text);
      return r;
    }
    std::vector<models::FileArchive> fa;
    for (const auto& f : files) fa.push_back(ArchiveOf(f, project_name));
    if (auto r = InsertLogged(*tx, fa); !r) return r;
    std::vector<models::PackageJobArchive> pja;
    for (const auto& j : package_jobs) pja.push_back(ArchiveOf(j));
    if (auto r = InsertLogged(*tx, pja); !r) return r;
    std::vector<models::FileJobArchive> fja;
    // Each file job's task reads go through the open transaction.
    for (const auto& j : file_jobs) fja.push_back(convertToFileJobArchive(j, *tx));
    if (auto r = InsertLogged(*tx, fja); !r) return r;
    return tx->Commit();
  };
  auto r = run();
  // The error, if any, is handed to SessionRelease, which receives the session on every path.
  if (!r) err = r.error();
  db::SessionRelease(err, *tx);
  return r;
}

std::expected<bool, Error> packageArchived(std::string_view package_id) {
  auto s = models::detail::Open();
  if (!s) return std::unexpected(s.error());
  // A package counts as archived when at least one archive row carries its id.
  auto n = db::Count<models::PackageArchive>(*s, "`package_id` = ?", {std::string(package_id)});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace transfer::service::core
