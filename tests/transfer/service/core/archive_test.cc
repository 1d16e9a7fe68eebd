// Package archives over a real MariaDB server.
#include "transfer/service/core/archive.h"

#include <gtest/gtest.h>

#include "tests/transfer/service/core/services_fixture.h"
#include "tests/transfer/service/manage_centre.h"
#include "utils/db/table.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
namespace db = utils::db;
using services_test::Id;

// A package with two files, one upload and two download jobs, and a file job
// per file and job, without tasks.
struct Fixture {
  // The rows as inserted, kept so tests can compare archive rows against them and pick ids such as
  // file_jobs[0].
  models::Package pkg;
  std::vector<models::File> files;
  std::vector<models::PackageJob> jobs;
  std::vector<models::FileJob> file_jobs;
};

// Inserts one fixture; every id is derived from n so fixtures built with different n never
// collide. For n = 1 the files are f10 and f11, the jobs come from PackageJobRecord(10..12), and
// the file jobs are 100, 101, 112, 113, 124, 125.
Fixture Stored(int n) {
  Fixture f;
  f.pkg.Id = Id('a', n);
  f.pkg.ProjectId = Id('c', 1);
  f.pkg.Title = "title";
  f.pkg.NumFiles = 2;
  // The package is stored as already deleted, so WholePackageInOneGo can check that IsDeleted and
  // DeletedAt reach the archive unchanged.
  f.pkg.IsDeleted = true;
  f.pkg.DeletedAt = db::Now();
  EXPECT_TRUE(models::Insert(f.pkg));
  for (int i = 0; i < 2; ++i) {
    models::File file;
    file.Id = Id('f', n * 10 + i);
    file.PackageId = f.pkg.Id;
    file.ProjectId = f.pkg.ProjectId;
    file.Name = "n";
    file.Path = "p/n";
    file.Size = 10;
    EXPECT_TRUE(models::Insert(file));
    f.files.push_back(file);
  }
  for (int j = 0; j < 3; ++j) {
    auto job = services_test::PackageJobRecord(
        n * 10 + j, f.pkg.Id, j == 0 ? models::kOperationUpload : models::kOperationDownload, Id('b', j));
    EXPECT_TRUE(models::Insert(job));
    f.jobs.push_back(job);
    for (const auto& file : f.files) {
      models::FileJob fj;
      // The id adds j * 10 to the running count of file jobs. With n = 1, j = 1 and two earlier
      // rows, it gives 100 + 10 + 2 = 112.
      fj.Id = Id('8', n * 100 + j * 10 + static_cast<int>(f.file_jobs.size()));
      fj.FileId = file.Id;
      fj.Operation = job.Operation;
      fj.UserId = job.UserId;
      fj.PackageId = f.pkg.Id;
      // A recognisable bitmap that the whole-package test expects to find copied into each
      // file-job archive row.
      fj.SegsStateBitmap = "0b22";
      EXPECT_TRUE(models::Insert(fj));
      f.file_jobs.push_back(fj);
    }
  }
  return f;
}

class Archives : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // Stops here if the base fixture failed fatally, so the archive tables are not synced without
    // a working database.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(models::SyncArchiveTables());
  }
  template <class T>
  uint64_t Rows(const std::string& package_id) {
    auto s = db_.engine()->NewSession();
    auto n = db::Count<T>(s, "`package_id` = ?", {package_id});
    EXPECT_TRUE(n);
    return n ? *n : 999;
  }
  void ExpectNothingArchived(const std::string& package_id) {
    EXPECT_EQ(Rows<models::PackageArchive>(package_id), 0u);
    EXPECT_EQ(Rows<models::FileArchive>(package_id), 0u);
    EXPECT_EQ(Rows<models::PackageJobArchive>(package_id), 0u);
    EXPECT_EQ(Rows<models::FileJobArchive>(package_id), 0u);
  }
};

// Stored(1) yields one package, two files, three jobs and 3 × 2 = 6 file jobs, so a complete
// archive holds 1, 2, 3 and 6 rows in the four archive tables.
TEST_F(Archives, WholePackageInOneGo) {
  auto f = Stored(1);
  ASSERT_TRUE(archivePackage(f.pkg.Id));
  EXPECT_EQ(Rows<models::PackageArchive>(f.pkg.Id), 1u);
  EXPECT_EQ(Rows<models::FileArchive>(f.pkg.Id), 2u);
  EXPECT_EQ(Rows<models::PackageJobArchive>(f.pkg.Id), 3u);
  EXPECT_EQ(Rows<models::FileJobArchive>(f.pkg.Id), 6u);
  auto s = db_.engine()->NewSession();
  auto pa = db::FindOne<models::PackageArchive>(s, "`package_id` = ?", {f.pkg.Id});
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->Title, "title");
  EXPECT_TRUE(pa->IsDeleted);
  EXPECT_EQ(pa->DeletedAt, f.pkg.DeletedAt);
  EXPECT_EQ(pa->ProjectName, "");  // the management centre is unreachable here
  EXPECT_NE(pa->CreateAt, models::Time{});
  // Orders by file job id, so the rows come back in a stable order for the loop below.
  auto fja = db::Find<models::FileJobArchive>(s, "`package_id` = ? ORDER BY `file_job_id`", {f.pkg.Id});
  ASSERT_TRUE(fja);
  for (const auto& a : *fja) {
    EXPECT_EQ(a.SegsStateBitmap, "0b22");
    EXPECT_EQ(a.TasksCount, 0);  // no tasks: zero statistics
    EXPECT_EQ(a.PeerIPs, "");
  }
  s.Close();
  // The source rows stay; a second archive fails on the unique package id and writes nothing more.
  EXPECT_TRUE(models::GetPackageUnscoped(f.pkg.Id));
  EXPECT_FALSE(archivePackage(f.pkg.Id));
  EXPECT_EQ(Rows<models::FileArchive>(f.pkg.Id), 2u);
  // packageArchived returns a result that holds a bool; it is true here because the first archive
  // call succeeded.
  EXPECT_TRUE(*packageArchived(f.pkg.Id));
}

TEST_F(Archives, MissingPackage) {
  auto r = archivePackage(Id('a', 77));
  ASSERT_FALSE(r);
  // A missing package surfaces the database layer's not-exist error instead of an empty archive.
  EXPECT_TRUE(r.error().Is(db::ErrModelNotExist));
  ExpectNothingArchived(Id('a', 77));
  EXPECT_FALSE(*packageArchived(Id('a', 77)));
}

// Calls convertToFileJobArchive directly with a file job that is never inserted; only the task
// rows below exist.
TEST_F(Archives, TaskStatistics) {
  models::FileJob fj;
  fj.Id = Id('8', 1);
  fj.FileId = Id('f', 1);
  fj.Operation = models::kOperationDownload;
  fj.UserId = Id('b', 1);
  struct T {
    uint64_t max, min, avg;
    int state;
    const char* peer;
  } tasks[] = {{0, 0, 0, 0, "10.0.0.1"}, {500, 200, 400, 2, "10.0.0.1"}, {300, 100, 200, 3, ""}};
  int n = 0;
  for (const auto& t : tasks) {
    models::Task r;
    r.Id = Id('e', ++n);
    r.FileId = fj.FileId;
    r.UserId = fj.UserId;
    r.Operation = fj.Operation;
    r.MaxBitrate = t.max;
    r.MinBitrate = t.min;
    r.AvgBitrate = t.avg;
    r.State = t.state;
    r.PeerIp = t.peer;
    ASSERT_TRUE(models::Insert(r));
  }
  // The other user's task has max 9999; had it been counted, MaxBitrate would be 9999, not 500.
  models::Task other;  // another user's task of the same file
  other.Id = Id('e', 9);
  other.FileId = fj.FileId;
  other.UserId = Id('b', 2);
  other.Operation = fj.Operation;
  other.MaxBitrate = 9999;
  other.State = 2;
  other.PeerIp = "10.9.9.9";
  ASSERT_TRUE(models::Insert(other));
  auto s = db_.engine()->NewSession();
  auto a = convertToFileJobArchive(fj, s);
  EXPECT_EQ(a.TasksCount, 2);
  EXPECT_EQ(a.MaxBitrate, 500u);
  EXPECT_EQ(a.MinBitrate, 100u);
  EXPECT_EQ(a.AvgBitrate, 300u);
  EXPECT_EQ(a.PeerIPs, "10.0.0.1");
}

// Distinct peer addresses beyond the 255 characters of peer_ips are cut at a
// whole address, in task order, and end in the marker item "...", so the
// package still archives; a list that fits stays whole.
TEST_F(Archives, PeerListsThatDoNotFitAreCutWithAMarker) {
  // For i up to 40 the zero-padded last octet keeps every address at exactly 15 characters, so
  // lengths are easy to work out.
  auto peer = [](int i) { return fmt::format("192.168.100.{:03d}", i); };  // 15 characters
  auto joined = [&](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + peer(i);
    return out;
  };
  struct Case {
    const char* name;
    int peers;          // distinct addresses, each on two tasks
    std::string want;
  } cases[] = {
      {"fits exactly", 16, joined(1, 16)},  // 16 * 15 + 15 = 255
      {"one more", 17, joined(1, 15) + ",..."},
      {"many", 40, joined(1, 15) + ",..."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case (n = 1, 2, 3) keeps package ids apart; the task ids n * 1000 + i stay
    // apart as well.
    auto f = Stored(++n);
    const auto& fj = f.file_jobs[0];
    for (int i = 1; i <= 2 * c.peers; ++i) {
      models::Task t;
      t.Id = Id('e', n * 1000 + i);
      t.FileId = fj.FileId;
      t.UserId = fj.UserId;
      t.Operation = fj.Operation;
      t.PackageId = f.pkg.Id;
      t.State = models::kStateFinished;
      // (i + 1) / 2 maps tasks 1 and 2 to address 1, tasks 3 and 4 to address 2, and so on. Each
      // address therefore appears twice but is listed once, while TasksCount still counts 2 *
      // peers.
      t.PeerIp = peer((i + 1) / 2);
      ASSERT_TRUE(models::Insert(t));
    }
    auto r = archivePackage(f.pkg.Id);
    ASSERT_TRUE(r) << r.error().text;
    auto s = db_.engine()->NewSession();
    auto a = db::FindOne<models::FileJobArchive>(s, "`file_job_id` = ?", {fj.Id});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->PeerIPs, c.want);
    EXPECT_LE(a->PeerIPs.size(), 255u);
    EXPECT_EQ(a->TasksCount, 2 * c.peers);
  }
}

// A project name from the management centre longer than the archive's
// column is cut (by characters) and ends in the marker; the archive succeeds.
TEST_F(Archives, LongProjectNamesAreCutWithAMarker) {
  services_test::ManageCentre manage;
  std::string name;
  // 300 characters that take 600 bytes, so cutting by bytes and cutting by characters give
  // different results.
  for (int i = 0; i < 300; ++i) name += "\xc3\xa9";  // two bytes, one character
  auto f = Stored(1);
  manage.AddProject(f.pkg.ProjectId, name, Id('b', 9), "root");
  ASSERT_TRUE(archivePackage(f.pkg.Id));
  std::string want;
  // 252 kept characters plus the 3 marker characters make 255 characters, although the result is
  // 507 bytes.
  for (int i = 0; i < 252; ++i) want += "\xc3\xa9";
  want += "...";
  auto s = db_.engine()->NewSession();
  auto pa = db::FindOne<models::PackageArchive>(s, "`package_id` = ?", {f.pkg.Id});
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->ProjectName, want);
  auto fa = db::Find<models::FileArchive>(s, "`package_id` = ?", {f.pkg.Id});
  ASSERT_TRUE(fa);
  ASSERT_EQ(fa->size(), 2u);
  // The file archive rows carry the same shortened project name as the package archive row.
  EXPECT_EQ(fa->front().ProjectName, want);
}

TEST_F(Archives, BrokenTableRollsBackEverything) {
  auto f = Stored(2);
  {
    auto s = db_.engine()->NewSession();
    // Removing the table that file-job archive rows go into makes archiving fail partway. The
    // scope closes this session before archivePackage runs.
    ASSERT_TRUE(s.Exec("DROP TABLE `archive_filejob`"));
  }
  auto r = archivePackage(f.pkg.Id);
  ASSERT_FALSE(r);
  // Rows inserted before the failing step must also be gone, so all archive writes for a package
  // succeed or fail together. The file-job archive is not counted because its table no longer
  // exists.
  EXPECT_EQ(Rows<models::PackageArchive>(f.pkg.Id), 0u);
  EXPECT_EQ(Rows<models::FileArchive>(f.pkg.Id), 0u);
  EXPECT_EQ(Rows<models::PackageJobArchive>(f.pkg.Id), 0u);
  EXPECT_FALSE(*packageArchived(f.pkg.Id));
}

}  // namespace
