// The services' records against a real MariaDB server (the mariadb fixture).
#include "transfer/models/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "tests/utils/db/test_db.h"

namespace transfer::models {

// Records print as their columns in test failures.
template <class T>
  requires requires { T::DbTable(); }
// Found by GoogleTest through the records' namespace; prints every column of the record's table as
// name=value, with times as seconds since the epoch and null values as NULL.
void PrintTo(const T& rec, std::ostream* os) {
  for (const auto& c : utils::db::TableOf<T>().columns) {
    *os << c.spec.name << "=";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Time>) *os << std::chrono::system_clock::to_time_t(v);
          else if constexpr (std::is_same_v<V, std::nullptr_t>) *os << "NULL";
          else *os << testing::PrintToString(v);
        },
        c.get(rec));
    *os << " ";
  }
}

}  // namespace transfer::models

namespace {

using namespace transfer::models;
namespace db = utils::db;

// A 24-hex record id made from a tag and a number, ordered by the number.
std::string Id(char tag, int n) { return fmt::format("{:c}{:023x}", tag, n); }

// Builds a Time from whole seconds since the epoch.
Time At(int64_t secs) { return Time(std::chrono::seconds(secs)); }

class Models : public testing::Test {
 protected:
  // Each test gets its own TestDb on MariaDB; its engine is installed as the global engine and the
  // tables are created before any record is written.
  void SetUp() override {
    ASSERT_TRUE(db_.engine());
    SetDBEngine(db_.engine());
    auto synced = SyncTables();
    ASSERT_TRUE(synced) << synced.error().text;
  }
  // Clearing the global engine keeps a later test from reaching this test's database by mistake.
  void TearDown() override { SetDBEngine(nullptr); }

  static Package MakePackage(std::string id, bool deleted = false) {
    Package p;
    p.Id = std::move(id);
    // Every package made here shares one project id.
    p.ProjectId = Id('e', 1);
    p.Title = "title";
    p.IsDeleted = deleted;
    return p;
  }
  static PackageJob MakePackageJob(std::string id, std::string pkg, int op, std::string user) {
    PackageJob j;
    j.Id = std::move(id);
    j.PackageId = std::move(pkg);
    j.Operation = op;
    j.UserId = std::move(user);
    return j;
  }
  static FileJob MakeFileJob(std::string id, std::string file, std::string pkg, std::string user, uint64_t done) {
    FileJob j;
    j.Id = std::move(id);
    j.FileId = std::move(file);
    j.PackageId = std::move(pkg);
    j.UserId = std::move(user);
    // File jobs made here are always downloads, which the lookups below rely on.
    j.Operation = kOperationDownload;
    j.FinishedSize = done;
    return j;
  }
  static Task MakeTask(int n, int state, int op = kOperationUpload, std::string user = Id('b', 1)) {
    Task t;
    // Task ids follow n, so id order is n order in the paging checks.
    t.Id = Id('c', n);
    t.UserId = std::move(user);
    t.State = state;
    t.Operation = op;
    return t;
  }

  template <class T>
  void MustInsert(T rec) {
    auto r = Insert(rec);
    ASSERT_TRUE(r) << r.error().text;
  }

  TestDb db_{TestDriver::kMariaDB};
};

TEST_F(Models, EveryRecordRoundTrips) {
  // Values at type limits (largest unsigned and signed, a negative Expires, a 5000-character TEXT
  // path, an IPv6 address) check that each column keeps them whole.
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  Package p = MakePackage(Id('a', 1));
  p.Notes = "notes";
  p.NumFiles = 3;
  p.Size = big;
  p.OriginSize = big - 1;
  p.Expires = -7;
  p.ExpiresAfterDownload = std::numeric_limits<int64_t>::max();
  p.IsClosed = p.IsBroken = p.IsContentDeleted = p.IsDownloadable = true;
  p.DownloadableAt = At(1700000000);
  p.DeletedBy = "expires_after_download";
  p.DeletedAt = At(1700000100);
  p.RealDeleteExpires = 86400;
  File f;
  f.Id = Id('f', 1);
  f.PackageId = p.Id;
  f.ProjectId = p.ProjectId;
  f.Name = "a.bin";
  f.Path = std::string(5000, 'p');  // TEXT
  f.Type = 1;
  f.Size = big;
  f.Mode = 0644;
  f.PathAbs = "/abs";
  f.Composition = 2;
  f.OriginSize = 5;
  f.NumSegs = 25;
  f.SegAvgSize = 52428800;
  f.Storage = "fs://z/n/e/p";
  f.StorageMode = 1;
  f.EncryptionType = 2;
  f.EncryptionBlockSize = std::numeric_limits<unsigned>::max();
  f.DigestMethod = "md5";
  f.Digest = "d41d8cd98f00b204e9800998ecf8427e";
  PackageJob pj = MakePackageJob(Id('9', 1), p.Id, kOperationUpload, Id('b', 1));
  pj.State = 2;
  pj.IsRead = pj.IsDeleted = pj.IsDisable = true;
  pj.StartAt = At(1600000000);
  pj.FinishAt = At(1600000001);
  pj.FinishedTimes = 4;
  pj.FinishAllAt = At(1600000002);
  pj.DeletedAt = At(1600000003);
  pj.DisableBy = Id('b', 2);
  pj.DisableAt = At(1600000004);
  FileJob fj = MakeFileJob(Id('8', 1), f.Id, p.Id, Id('b', 1), big);
  fj.StartAt = At(1500000000);
  fj.FinishAt = At(1500000001);
  fj.State = 3;
  fj.SegsStateBitmap = "0b2210";
  fj.Checked = 1;
  fj.FinishedTimes = 2;
  Task t = MakeTask(1, 2);
  t.FileId = f.Id;
  t.PackageId = p.Id;
  t.ProjectId = p.ProjectId;
  t.ZoneId = Id('d', 1);
  t.DolvBackend = 1;
  t.PeerIp = "2001:db8::1";
  t.AllocatedBitrate = big;
  t.AvgBitrate = 1;
  t.MinBitrate = 2;
  t.MaxBitrate = 3;
  t.TotalTraffic = big - 2;
  t.TotalBytes = 1ull << 40;
  t.StartAt = At(1400000000);
  t.FinishAt = At(1400000001);

  // Taken before the inserts; Insert writes the creation and update times into the passed record,
  // so the records compared below already hold them.
  const auto before = db::Now();
  ASSERT_TRUE(Insert(p));
  ASSERT_TRUE(Insert(f));
  ASSERT_TRUE(Insert(pj));
  ASSERT_TRUE(Insert(fj));
  ASSERT_TRUE(Insert(t));
  EXPECT_GE(p.CreateAt, before) << "created and updated are set on insertion";
  EXPECT_EQ(p.CreateAt, p.UpdateAt);

  auto gp = GetPackage(p.Id);
  ASSERT_TRUE(gp) << gp.error().text;
  // Comparing whole records checks every column, the times set by Insert included.
  EXPECT_EQ(*gp, p);
  auto gf = GetFile(f.Id);
  ASSERT_TRUE(gf);
  EXPECT_EQ(*gf, f);
  auto gpj = GetUploadPackageJobUnscoped(p.Id);
  ASSERT_TRUE(gpj);
  EXPECT_EQ(*gpj, pj);
  auto gfj = GetPackageFileJobs(p.Id, fj.UserId, fj.Operation);
  ASSERT_TRUE(gfj);
  ASSERT_EQ(gfj->size(), 1u);
  EXPECT_EQ(gfj->front(), fj);
  auto gt = GetTask(t.Id);
  ASSERT_TRUE(gt);
  EXPECT_EQ(*gt, t);

  // Unset times are NULL in the row and read back as unset.
  Package bare = MakePackage(Id('a', 2));
  ASSERT_TRUE(Insert(bare));
  auto gb = GetPackage(bare.Id);
  ASSERT_TRUE(gb);
  // A time left unset is stored as NULL and read back as Time{}.
  EXPECT_EQ(gb->DeletedAt, Time{});
  EXPECT_EQ(*gb, bare);

  ServerConfig cfg{"code", 1, 2, -3};
  ASSERT_TRUE(Insert(cfg));
  auto s = db_.engine()->NewSession();
  auto cfgs = db::Find<ServerConfig>(s, "");
  ASSERT_TRUE(cfgs);
  ASSERT_EQ(cfgs->size(), 1u);
  EXPECT_EQ(cfgs->front(), cfg);
  const db::ColumnType text = db::ColumnType::kText;
  // Reads the column names of server_config from the server's catalogue, in their stored order, to
  // check the names and order the table was created with.
  auto cols = s.Query("SELECT column_name FROM information_schema.columns WHERE table_schema=DATABASE() AND "
                      "table_name='server_config' ORDER BY ordinal_position",
                      {}, std::span(&text, 1));
  ASSERT_TRUE(cols);
  std::vector<std::string> names;
  for (const auto& row : *cols) names.push_back(std::get<std::string>(row[0]));
  EXPECT_EQ(names, (std::vector<std::string>{"palun_manager_code", "max_upload_bps", "max_download_bps",
                                             "package_delete_expire"}));
}

TEST_F(Models, LookupsOfMissingRowsAndWithoutEngine) {
  // A missing row is an ErrNotExist error whose text is exactly "model not existed".
  auto missing = [](const auto& r) { return !r && r.error().Is(ErrNotExist) && r.error().text == "model not existed"; };
  EXPECT_TRUE(missing(GetPackage(Id('a', 9))));
  EXPECT_TRUE(missing(GetFile(Id('f', 9))));
  EXPECT_TRUE(missing(GetTask(Id('c', 9))));
  EXPECT_TRUE(missing(GetUploadPackageJob(Id('a', 9))));
  // Without an engine a lookup fails with an error other than ErrNotExist, while InsertAll of an
  // empty list still succeeds because it never needs the database.
  SetDBEngine(nullptr);
  auto none = GetPackage(Id('a', 1));
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().Is(ErrNotExist)) << "no engine is a failure, not a missing row";
  std::vector<Package> empty;
  EXPECT_TRUE(InsertAll(empty)) << "an empty list needs no database";
}

TEST_F(Models, ScopedAndUnscopedLookups) {
  const std::string pkg = Id('a', 1);
  MustInsert(MakePackage(pkg, true));
  // The scoped lookup hides soft-deleted packages; only the unscoped one finds them.
  EXPECT_TRUE(GetPackage(pkg).error().Is(ErrNotExist));
  EXPECT_TRUE(GetPackageUnscoped(pkg));

  PackageJob up = MakePackageJob(Id('9', 1), pkg, kOperationUpload, Id('b', 1));
  MustInsert(up);
  ASSERT_TRUE(GetUploadPackageJob(pkg));
  // SoftDelete writes to the stored row, so the scoped lookup stops finding the job.
  ASSERT_TRUE(up.SoftDelete());
  EXPECT_TRUE(GetUploadPackageJob(pkg).error().Is(ErrNotExist));
  auto unscoped = GetUploadPackageJobUnscoped(pkg);
  ASSERT_TRUE(unscoped);
  EXPECT_TRUE(unscoped->IsDeleted);

  PackageJob live = MakePackageJob(Id('9', 2), pkg, kOperationDownload, Id('b', 2));
  PackageJob deleted = MakePackageJob(Id('9', 3), pkg, kOperationDownload, Id('b', 3));
  PackageJob disabled = MakePackageJob(Id('9', 4), pkg, kOperationDownload, Id('b', 4));
  PackageJob other = MakePackageJob(Id('9', 5), Id('a', 2), kOperationDownload, Id('b', 2));
  std::vector<PackageJob> jobs{live, deleted, disabled, other};
  ASSERT_TRUE(InsertAll(jobs));
  ASSERT_TRUE(jobs[1].SoftDelete());
  ASSERT_TRUE(jobs[2].Disable(Id('b', 1)));
  // Download jobs of the package come back in id order; the soft-deleted one is included, the
  // disabled one and the other package's job are not.
  auto downloads = GetDownloadPackageJobs(pkg);
  ASSERT_TRUE(downloads);
  std::vector<std::string> ids;
  for (const auto& j : *downloads) ids.push_back(j.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{live.Id, deleted.Id}));
}

TEST_F(Models, PartialSavesChangeOnlyTheirColumns) {
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>(Package&)> save;
    std::function<void(Package&)> want;  // what the save changes in the stored row
  };
  // Save writes every column and so overwrites the other writer's title; the partial saves change
  // only their own column and keep "theirs".
  const Case cases[] = {
      {"SaveSize", [](Package& p) { return p.SaveSize(77); }, [](Package& p) { p.Size = 77; }},
      {"SaveDownloadable", [](Package& p) { return p.SaveDownloadable(true); },
       [](Package& p) { p.IsDownloadable = true; }},
      {"Save", [](Package& p) { return p.Save(); },
       [](Package& p) {
         p.Title = "local";
         p.NumFiles = 9;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array (0, 1 or 2) gives each case its own package id.
    Package stored = MakePackage(Id('a', static_cast<int>(&c - cases)));
    ASSERT_TRUE(Insert(stored));
    // Another writer changes the title meanwhile; this copy changes fields in memory only.
    Package mine = stored;
    mine.Title = "local";
    mine.NumFiles = 9;
    Package theirs = stored;
    theirs.Title = "theirs";
    ASSERT_TRUE(theirs.Save());
    auto saved = c.save(mine);
    ASSERT_TRUE(saved) << saved.error().text;
    auto row = GetPackage(stored.Id);
    ASSERT_TRUE(row);
    Package want = theirs;
    c.want(want);
    // DownloadableAt is taken from the local copy, which the save may set in memory, and UpdateAt
    // from the row itself, so neither time is part of the comparison.
    want.DownloadableAt = mine.DownloadableAt;
    want.UpdateAt = row->UpdateAt;
    EXPECT_EQ(*row, want);
  }

  File f;
  f.Id = Id('f', 1);
  f.Name = "n";
  MustInsert(f);
  File local = f;
  local.Name = "local";
  // SaveStorage writes only the storage column; the local name change is not stored.
  ASSERT_TRUE(local.SaveStorage("s3://z/n/e/x"));
  auto gf = GetFile(f.Id);
  ASSERT_TRUE(gf);
  EXPECT_EQ(gf->Storage, "s3://z/n/e/x");
  EXPECT_EQ(gf->Name, "n");

  PackageJob j = MakePackageJob(Id('9', 1), Id('a', 1), kOperationUpload, Id('b', 1));
  MustInsert(j);
  PackageJob mine = j;
  mine.State = 1;
  // Disable writes only its own columns, so the local State of 1 never reaches the row.
  ASSERT_TRUE(mine.Disable(Id('b', 7)));
  auto gj = GetUploadPackageJob(Id('a', 1));
  ASSERT_TRUE(gj);
  EXPECT_EQ(gj->State, 0) << "Disable wrote only its columns";
  EXPECT_TRUE(gj->IsDisable);
  EXPECT_EQ(gj->DisableBy, Id('b', 7));
  EXPECT_EQ(gj->DisableAt, mine.DisableAt);
  // SaveFinish stores the finished state, raises FinishedTimes from 0 to 1 and stores the FinishAt
  // it set locally.
  ASSERT_TRUE(mine.SaveFinish());
  gj = GetUploadPackageJob(Id('a', 1));
  ASSERT_TRUE(gj);
  EXPECT_EQ(gj->State, kStateFinished);
  EXPECT_EQ(gj->FinishedTimes, 1);
  EXPECT_EQ(gj->FinishAt, mine.FinishAt);
}

TEST_F(Models, UniqueJobGroups) {
  MustInsert(MakePackageJob(Id('9', 1), Id('a', 1), kOperationUpload, Id('b', 1)));
  PackageJob same = MakePackageJob(Id('9', 2), Id('a', 1), kOperationUpload, Id('b', 1));
  // Package jobs are unique by package, operation and user; changing only the operation is
  // allowed.
  EXPECT_FALSE(Insert(same)) << "one job per package, operation and user";
  PackageJob other_op = MakePackageJob(Id('9', 3), Id('a', 1), kOperationDownload, Id('b', 1));
  EXPECT_TRUE(Insert(other_op));
  MustInsert(MakeFileJob(Id('8', 1), Id('f', 1), Id('a', 1), Id('b', 1), 0));
  FileJob fsame = MakeFileJob(Id('8', 2), Id('f', 1), Id('a', 2), Id('b', 1), 0);
  // File jobs are unique by file, operation and user, so a different package does not make this
  // one distinct.
  EXPECT_FALSE(Insert(fsame)) << "one job per file, operation and user";

  // A list with a duplicate inserts none of its records.
  std::vector<FileJob> list{MakeFileJob(Id('8', 3), Id('f', 2), Id('a', 1), Id('b', 1), 0),
                            MakeFileJob(Id('8', 4), Id('f', 1), Id('a', 1), Id('b', 1), 0)};
  // InsertAll is all or nothing: the second record is a duplicate, so the first is not stored
  // either and the package still has one file job.
  EXPECT_FALSE(InsertAll(list));
  auto jobs = GetPackageFileJobs(Id('a', 1), Id('b', 1), kOperationDownload);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 1u);
}

TEST_F(Models, PagesAreStableAndComplete) {
  std::vector<Package> pkgs;
  // Inserted out of id order, soft-deleted and live mixed.
  for (int i = 0; i < 40; ++i) pkgs.push_back(MakePackage(Id('a', (i * 17) % 40), i % 4 != 0));
  ASSERT_TRUE(InsertAll(pkgs));
  std::vector<std::string> want;
  for (const auto& p : pkgs) {
    if (p.IsDeleted) want.push_back(p.Id);
  }
  std::sort(want.begin(), want.end());
  // Without paging every soft-deleted package comes back, in id order.
  auto all = GetPackagesSoftDeleted(nullptr);
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& p : *all) got.push_back(p.Id);
  EXPECT_EQ(got, want);

  got.clear();
  for (int no = 1; no <= 10; ++no) {
    // Page size 7, page number no, and a TotalNum of -5 that stays untouched; 30 packages fill
    // pages 1 to 4 with 7 each and page 5 with 2, and page 6 is empty and ends the loop.
    Pagination page{7, no, -5};
    auto part = GetPackagesSoftDeleted(&page);
    ASSERT_TRUE(part);
    if (part->empty()) break;
    EXPECT_EQ(page.TotalNum, -5) << "no count for soft-deleted packages";
    EXPECT_LE(part->size(), 7u);
    for (const auto& p : *part) got.push_back(p.Id);
  }
  EXPECT_EQ(got, want) << "pages in order, without gaps or repeats";
  got.clear();
  // Paging by key: an empty After starts at the lowest id, and each next page starts after the
  // last id seen.
  for (IdPage by_id{"", 7};;) {
    auto part = GetPackagesSoftDeleted(by_id);
    ASSERT_TRUE(part);
    if (part->empty()) break;
    EXPECT_LE(part->size(), 7u);
    for (const auto& p : *part) got.push_back(p.Id);
    by_id.After = part->back().Id;
  }
  EXPECT_EQ(got, want) << "pages by id, in order, without gaps or repeats";
  // A page size of 0 and a page number of 0 are both refused.
  EXPECT_FALSE(GetPackagesSoftDeleted(IdPage{"", 0}));
  Pagination bad{0, 1, 0};
  EXPECT_FALSE(GetPackagesSoftDeleted(&bad));
  bad = {10, 0, 0};
  EXPECT_FALSE(GetTasks(nullptr, &bad));

  std::vector<Task> tasks;
  // 11 and 35 share no factor, so task numbers 0 to 34 each occur once; tasks with i even are in
  // state 1, 18 of them.
  for (int i = 0; i < 35; ++i) tasks.push_back(MakeTask((i * 11) % 35, i % 2 == 0 ? 1 : 2));
  ASSERT_TRUE(InsertAll(tasks));
  Pagination page{10, 3, 0};
  auto third = GetTasks(nullptr, &page);
  ASSERT_TRUE(third);
  EXPECT_EQ(page.TotalNum, 35);
  ASSERT_EQ(third->size(), 10u);
  // Page 3 of size 10 skips 20 tasks in id order, giving c20 to c29.
  EXPECT_EQ(third->front().Id, Id('c', 20));
  EXPECT_EQ(third->back().Id, Id('c', 29));
  TaskFilter running;
  running.State = 0;
  page = {10, 2, 0};
  auto second = GetTasks(&running, &page);
  ASSERT_TRUE(second);
  // Filter state 0 selects tasks in state 1, so the count is 18 and page 2 of size 10 holds the
  // remaining 8.
  EXPECT_EQ(page.TotalNum, 18) << "the count follows the filter";
  EXPECT_EQ(second->size(), 8u);
  auto after = GetTasks(&running, IdPage{Id('c', 29), 10});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u) << "the filter and the key together";
  EXPECT_EQ(after->front().Id, Id('c', 31));
  EXPECT_EQ(after->back().Id, Id('c', 32));
}

TEST_F(Models, TaskFilterCombinations) {
  const std::string u1 = Id('b', 1), u2 = Id('b', 2);
  std::vector<Task> tasks;
  int n = 0;
  // 4 states, 2 operations and 2 users give 16 tasks, numbered in loop order, so filtering this
  // list in order gives the expected ids in id order.
  for (int state = 0; state <= 3; ++state) {
    for (int op : {kOperationUpload, kOperationDownload}) {
      for (const auto& user : {u1, u2}) {
        Task t = MakeTask(n++, state, op, user);
        t.FileId = Id('f', state);
        t.PackageId = Id('a', op);
        t.ProjectId = Id('e', 1);
        // Zone ids alternate with the state's parity, so zone d1 holds only states 1 and 3.
        t.ZoneId = Id('d', state % 2);
        tasks.push_back(t);
      }
    }
  }
  ASSERT_TRUE(InsertAll(tasks));
  struct Case {
    const char* name;
    TaskFilter filter;
    std::function<bool(const Task&)> want;
  };
  auto f = [](auto change) {
    TaskFilter tf;
    change(tf);
    return tf;
  };
  // The expected sets show how filter values map: operation 0 filters nothing, state 0 means state
  // 1, state 5 means states 2 or 3, and state 1 means state 2 or above.
  const Case cases[] = {
      {"empty", f([](TaskFilter&) {}), [](const Task&) { return true; }},
      {"operation 0 state -1", f([](TaskFilter& t) { t.Operation = 0; }), [](const Task&) { return true; }},
      {"state 0 is running", f([](TaskFilter& t) { t.State = 0; }), [](const Task& t) { return t.State == 1; }},
      {"state 5 is ended", f([](TaskFilter& t) { t.State = 5; }),
       [](const Task& t) { return t.State == 2 || t.State == 3; }},
      {"user and ended", f([&](TaskFilter& t) { t.UserId = u2, t.State = 1; }),
       [&](const Task& t) { return t.UserId == u2 && t.State >= 2; }},
      {"operation", f([](TaskFilter& t) { t.Operation = 2; }), [](const Task& t) { return t.Operation == 2; }},
      {"file and package", f([](TaskFilter& t) { t.FileId = Id('f', 1), t.PackageId = Id('a', 1); }),
       [](const Task& t) { return t.FileId == Id('f', 1) && t.PackageId == Id('a', 1); }},
      {"zone, project, operation, ended",
       f([](TaskFilter& t) { t.ZoneId = Id('d', 1), t.ProjectId = Id('e', 1), t.Operation = 1, t.State = 2; }),
       [](const Task& t) { return t.State == 3 && t.Operation == 1; }},
      {"no match", f([](TaskFilter& t) { t.UserId = "x' OR '1'='1"; }), [](const Task&) { return false; }},
  };
  for (const auto& c : cases) {
    auto got = GetTasks(&c.filter, nullptr);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    std::vector<std::string> want, ids;
    for (const auto& t : tasks) {
      if (c.want(t)) want.push_back(t.Id);
    }
    for (const auto& t : *got) ids.push_back(t.Id);
    EXPECT_EQ(ids, want) << c.name;
  }
  auto all = GetTasks(nullptr, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), tasks.size());
}

class PackageDeletes : public Models {
 protected:
  // One row of each kind for two packages.
  void Fill() {
    for (int k : {1, 2}) {
      const std::string pkg = Id('a', k);
      MustInsert(MakePackage(pkg));
      File f;
      f.Id = Id('f', k);
      f.PackageId = pkg;
      MustInsert(f);
      MustInsert(MakePackageJob(Id('9', k), pkg, kOperationUpload, Id('b', 1)));
      MustInsert(MakeFileJob(Id('8', k), f.Id, pkg, Id('b', 1), 0));
      Task t = MakeTask(k, 2);
      t.PackageId = pkg;
      MustInsert(t);
    }
  }
  // Rows of the package in each of the five tables.
  std::vector<uint64_t> Rows(const std::string& pkg) {
    // A session of its own, so rows deleted by an uncommitted transaction in another session still
    // count.
    auto s = db_.engine()->NewSession();
    std::vector<db::Value> a{pkg};
    return {*db::Count<Package>(s, "id=?", a), *db::Count<File>(s, "package_id=?", a),
            *db::Count<PackageJob>(s, "package_id=?", a), *db::Count<FileJob>(s, "package_id=?", a),
            *db::Count<Task>(s, "package_id=?", a)};
  }
  // Runs the five deletions in one session in a fixed order and stops at the first failure,
  // returning that error.
  static std::expected<void, Error> DeleteAll(Session& tx, const std::string& pkg) {
    for (auto del : {PackageDelete, FilesDeleteByPackage, FileJobsDeleteByPackage, PackageJobsDelete,
                     TasksDeleteByPackage}) {
      if (auto r = del(tx, pkg); !r) return r;
    }
    return {};
  }
};

TEST_F(PackageDeletes, CommitRemovesExactlyThePackagesRows) {
  Fill();
  const std::vector<uint64_t> one(5, 1), none(5, 0);
  auto tx = db_.engine()->NewSession();
  ASSERT_TRUE(tx.Begin());
  ASSERT_TRUE(DeleteAll(tx, Id('a', 1)));
  EXPECT_EQ(Rows(Id('a', 1)), one) << "nothing visible before the commit";
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(Rows(Id('a', 1)), none);
  EXPECT_EQ(Rows(Id('a', 2)), one);
}

TEST_F(PackageDeletes, RollbackUndoesAllFive) {
  Fill();
  auto tx = db_.engine()->NewSession();
  ASSERT_TRUE(tx.Begin());
  ASSERT_TRUE(DeleteAll(tx, Id('a', 1)));
  // A package id holding quotes deletes nothing further, and the rollback restores every row of
  // both packages.
  ASSERT_TRUE(DeleteAll(tx, "x' OR '1'='1"));
  ASSERT_TRUE(tx.Rollback());
  EXPECT_EQ(Rows(Id('a', 1)), std::vector<uint64_t>(5, 1));
  EXPECT_EQ(Rows(Id('a', 2)), std::vector<uint64_t>(5, 1));
}

TEST_F(Models, FileJobSegmentStatesAreSavedAsText) {
  FileJob j = MakeFileJob(Id('8', 1), Id('f', 1), Id('a', 1), Id('b', 1), 0);
  j.SegsStateBitmap = "0b9";
  MustInsert(j);
  // Setting state 1 at index 2 and state 2 at index 0 on "0b9" leaves index 1 at 0, which saves as
  // "0b201" and loads back as {2, 0, 1}.
  j.SetSegState(2, 1);
  j.SetSegState(0, 2);
  ASSERT_TRUE(j.Save());
  auto row = GetPackageFileJobs(Id('a', 1), Id('b', 1), kOperationDownload);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ(row->front().SegsStateBitmap, "0b201");
  ASSERT_TRUE(row->front().LoadSegsState());
  EXPECT_EQ(row->front().SegsState, (std::vector<int>{2, 0, 1}));

  // More states than the column holds: refused, the row keeps its text.
  j.SetSegState(300, 2);
  EXPECT_FALSE(j.Save());
  row = GetPackageFileJobs(Id('a', 1), Id('b', 1), kOperationDownload);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->front().SegsStateBitmap, "0b201");
}

// Values that would change a statement written into SQL text, or that a
// server might cut or convert. Plain ones (valid UTF-8 without NUL) must be
// stored wherever they fit; the others may be refused.
struct HostileText {
  std::string text;
  // false marks texts that the database may refuse (an embedded NUL, invalid UTF-8); the others
  // must be stored wherever they fit.
  bool plain = true;
};

const std::vector<HostileText>& HostileTexts() {
  static const std::vector<HostileText> texts = {
      {"it's"},
      {"back\\slash\\"},
      {"\"; DROP TABLE package; --"},
      {"'); DELETE FROM task; --"},
      {"%_?:p1"},
      {std::string(10 * 1024, 'x')},
      {std::string("nul\0byte", 8), false},
      {"\xff\xfe\x80 not utf-8", false},
      {"\xe6\x97\xa5\xe6\x9c\xac"},  // two characters of three bytes
  };
  return texts;
}

// Writes every hostile text into every text column of T, by insertion and by
// a save of all columns; each is stored unchanged or refused, and the
// neighbour row never changes.
template <class T>
struct Hostile {
  // The shared fields of every row written; each row differs from it only in its key and the
  // column under test.
  T base;       // the other fields of every row written
  T neighbour;  // a row that must never change
  // Writes all columns of a stored record.
  std::function<std::expected<void, Error>(T&)> save = [](T& r) { return r.Save(); };
  // Gives a record its key and whatever else must be unique per row.
  std::function<void(T&, const std::string&)> identify = [](T& r, const std::string& id) {
    // Sets the table's primary key column through the record layer's column metadata.
    db::TableOf<T>().Key()->set(r, id);
  };
};

template <class T>
void CheckHostileTexts(Hostile<T> h) {
  const T& base = h.base;
  auto& identify = h.identify;
  auto& save = h.save;
  T neighbour = h.neighbour;
  ASSERT_TRUE(Insert(neighbour));
  const auto& table = db::TableOf<T>();
  const auto* key = table.Key();
  auto read = [&](const T& rec) {
    auto s = DBEngine()->NewSession();
    return db::FindOne<T>(s, fmt::format("`{}`=?", key->spec.name), {key->get(rec)});
  };
  auto before = read(neighbour);
  ASSERT_TRUE(before);
  int n = 0;
  for (const auto& column : table.columns) {
    // Only non-key text columns are written here; the key column is checked by the loop at the
    // end.
    if (column.spec.type != db::ColumnType::kText || column.spec.flags & db::kPrimaryKey) continue;
    for (const auto& [text, plain] : HostileTexts()) {
      SCOPED_TRACE(column.spec.name + " <- " + text.substr(0, 40));
      T rec = base;
      // Each written row gets its own 24-hex key from the running counter n, two keys per column
      // and text.
      identify(rec, fmt::format("{:024x}", ++n));
      column.set(rec, text);
      // A size of 0 or less means the column has no length limit.
      const bool fits = column.spec.size <= 0 || text.size() <= static_cast<size_t>(column.spec.size);
      auto inserted = Insert(rec);
      if (plain && fits) {
        EXPECT_TRUE(inserted) << "a plain text that fits is stored: " << inserted.error().text;
      }
      if (inserted) {
        auto back = read(rec);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(std::get<std::string>(column.get(*back)), text) << "stored unchanged";
      }
      T saved = base;
      identify(saved, fmt::format("{:024x}", ++n));
      // The row is first stored with base values, so a refused save can be checked against what
      // was stored before it.
      ASSERT_TRUE(Insert(saved));
      auto stored = read(saved);
      ASSERT_TRUE(stored);
      column.set(saved, text);
      if (save(saved)) {
        auto back = read(saved);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::get<std::string>(column.get(*back)), text) << "saved unchanged";
      } else {
        auto back = read(saved);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *stored) << "a refused save leaves the row";
      }
      auto after = read(neighbour);
      ASSERT_TRUE(after);
      // The neighbour row is read again after every text to show no write reached it.
      EXPECT_EQ(*after, *before);
    }
  }
  // Hostile keys look up nothing and are stored unchanged where they fit.
  for (const auto& [text, plain] : HostileTexts()) {
    // Keys holding the hostile texts are inserted where the database accepts them and read back by
    // that key unchanged.
    T rec = base;
    identify(rec, text);
    if (Insert(rec)) {
      auto back = read(rec);
      ASSERT_TRUE(back);
      EXPECT_EQ(std::get<std::string>(key->get(*back)), text);
    }
  }
  EXPECT_TRUE(read(neighbour));
}

TEST_F(Models, HostileTextsInEveryTextColumn) {
  // Job ids also go into UserId so each row is distinct under the package, operation and user
  // uniqueness rule.
  auto job_identify = [](auto& r, const std::string& id) {
    r.Id = id;
    r.UserId = id;  // one job per package, operation and user
  };
  CheckHostileTexts<Package>({MakePackage(""), MakePackage(Id('a', 2))});
  File f;
  f.Name = "n";
  File fn = f;
  fn.Id = Id('f', 1);
  // Files have no save of all columns: the record layer's update stands in.
  CheckHostileTexts<File>({f, fn, [](File& r) {
                             auto s = DBEngine()->NewSession();
                             return db::Update(s, r);
                           }});
  CheckHostileTexts<PackageJob>({MakePackageJob("", Id('a', 1), kOperationUpload, ""),
                                 MakePackageJob(Id('9', 1), Id('a', 1), 2, Id('b', 1)),
                                 [](PackageJob& r) { return r.Save(); }, job_identify});
  CheckHostileTexts<FileJob>({MakeFileJob("", Id('f', 1), Id('a', 1), "", 0),
                              MakeFileJob(Id('8', 1), Id('f', 1), Id('a', 1), Id('b', 1), 0),
                              [](FileJob& r) { return r.Save(); }, job_identify});
  CheckHostileTexts<Task>({MakeTask(0, 1), MakeTask(1, 1)});
  // Lookups in the package and task tables still succeed after every text has been written.
  EXPECT_TRUE(GetPackage(Id('a', 2))) << "the tables are all still there";
  EXPECT_TRUE(GetTask(Id('c', 1)));
}

}  // namespace
