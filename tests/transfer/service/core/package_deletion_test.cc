// Package deletion sweep over real redis-server and MariaDB servers.
#include "transfer/service/core/package_deletion.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "tests/transfer/service/core/on_log_line.h"
#include "tests/transfer/service/core/services_fixture.h"
#include "tests/utils/db/own_mariadb.h"
#include "tests/utils/log/capture.h"
#include "transfer/service/core/archive.h"
#include "transfer/service/settings.h"
#include "utils/db/table.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
namespace db = utils::db;
using services_test::Id;

int64_t Unix(models::Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
int64_t NowUnix() { return Unix(std::chrono::system_clock::now()); }
models::Time At(int64_t unix) { return models::Time{std::chrono::seconds(unix)}; }

class Deletion : public services_test::Services {
 protected:
  explicit Deletion(TestDriver driver = TestDriver::kMariaDB) : Services(driver) {}
  void SetUp() override {
    Services::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(models::SyncArchiveTables());
    key_ = services_test::Id('k', 0);
    (void)raw_.Command({"DEL", key_});
  }
  void TearDown() override {
    (void)raw_.Command({"DEL", key_});
    transfer::service::Mode = 0;
    Services::TearDown();
  }
  // A soft-deleted package with a file, an upload job, a file job and a task.
  models::Package Package(int n, int64_t real_delete_expires, models::Time deleted_at) {
    models::Package p;
    p.Id = Id('a', n);
    p.Title = "t";
    p.IsDeleted = true;
    p.DeletedAt = deleted_at;
    p.RealDeleteExpires = real_delete_expires;
    EXPECT_TRUE(models::Insert(p));
    models::File f;
    f.Id = Id('f', n);
    f.PackageId = p.Id;
    f.Name = "n";
    f.Path = "n";
    EXPECT_TRUE(models::Insert(f));
    auto j = services_test::PackageJobRecord(n, p.Id, models::kOperationUpload, Id('b', 1));
    EXPECT_TRUE(models::Insert(j));
    models::FileJob fj;
    fj.Id = Id('8', n);
    fj.FileId = f.Id;
    fj.PackageId = p.Id;
    fj.Operation = j.Operation;
    fj.UserId = j.UserId;
    EXPECT_TRUE(models::Insert(fj));
    models::Task t;
    t.Id = Id('e', n);
    t.FileId = f.Id;
    t.PackageId = p.Id;
    t.UserId = j.UserId;
    t.Operation = j.Operation;
    t.State = 2;
    t.PeerIp = "10.0.0.2";
    EXPECT_TRUE(models::Insert(t));
    return p;
  }
  // Rows of the package in the five tables, then in the four archive tables.
  std::vector<uint64_t> Rows(const std::string& package_id) {
    auto s = db_.engine()->NewSession();
    std::vector<uint64_t> out;
    auto count = [&](auto tag, const char* column) {
      using T = decltype(tag);
      auto n = db::Count<T>(s, fmt::format("`{}` = ?", column), {package_id});
      out.push_back(n ? *n : 999);
    };
    count(models::Package{}, "id");
    count(models::File{}, "package_id");
    count(models::PackageJob{}, "package_id");
    count(models::FileJob{}, "package_id");
    count(models::Task{}, "package_id");
    count(models::PackageArchive{}, "package_id");
    count(models::FileArchive{}, "package_id");
    count(models::PackageJobArchive{}, "package_id");
    count(models::FileJobArchive{}, "package_id");
    return out;
  }
  int64_t Score(const std::string& id) {
    auto s = raw_.Str({"ZSCORE", key_, id});
    return s == "<none>" ? -1 : std::stoll(s);
  }
  // Scores are doubles to Redis: a far one reads back as "9.2233720368547758e+18".
  std::optional<double> FarScore(const std::string& id) {
    auto s = raw_.Str({"ZSCORE", key_, id});
    if (s == "<none>") return std::nullopt;
    return std::stod(s);
  }

  std::string key_;
};

const std::vector<uint64_t> kLive = {1, 1, 1, 1, 1, 0, 0, 0, 0};
const std::vector<uint64_t> kGone = {0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint64_t> kArchived = {0, 0, 0, 0, 0, 1, 1, 1, 1};

TEST_F(Deletion, SchedulingOnDeletionAndRebuild) {
  const int64_t t = 1700000000;
  struct Case {
    int mode;
    int64_t own;
    models::Time deleted_at;
    int64_t on_delete;  // due time on deletion, -1 none, 0 about now + delay
    int64_t on_reload;
  } cases[] = {
      {0, 600, At(t), t + 600, t + 600},
      {0, 0, At(t), t + 1296000, t + 1296000},
      {1, 0, At(t), -1, t + 15552000},
      {0, 600, models::Time{}, 0, 0},  // no deletion time: counts from now
  };
  PackageDeletion d(std::chrono::seconds(1), key_);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    transfer::service::Mode = c.mode;
    auto p = Package(++n, c.own, c.deleted_at);
    PackageDeletionContext ctx;
    ctx.Package = std::make_shared<models::Package>(p);
    const int64_t before = NowUnix();
    d.OnPackageDeleteWithContext(ctx);
    const int64_t delay = c.own ? c.own : 1296000;
    if (c.on_delete == 0) {
      EXPECT_GE(Score(p.Id), before + delay);
      EXPECT_LE(Score(p.Id), NowUnix() + delay);
    } else {
      EXPECT_EQ(Score(p.Id), c.on_delete);
    }
    (void)raw_.Command({"DEL", key_});
    ASSERT_TRUE(d.Reload());
    if (c.on_reload == 0) {
      EXPECT_GE(Score(p.Id), before + delay);
    } else {
      EXPECT_EQ(Score(p.Id), c.on_reload);
    }
    ASSERT_TRUE(realDeletePackage(p.Id));
    (void)raw_.Command({"DEL", key_});
  }
}

// Due times add a stored delay to a stored deletion time: held at the ends of
// the range instead of wrapping round, so a delay past the end of time is
// never due. A negative delay keeps its meaning (due that long before the
// deletion, so at the next check).
TEST_F(Deletion, FarAndNegativeDelaysKeepTheirMeaning) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kTenYears = 10 * 365 * 86400;
  const int64_t now = NowUnix();
  struct Case {
    const char* name;
    int64_t own;
    models::Time deleted_at;
    int64_t due;  // on deletion and on rebuild
    bool taken;   // by a check now
  } cases[] = {
      {"past the end of time", kMax, At(now), kMax, false},
      {"half of it", kMax / 2, At(now), now + kMax / 2, false},
      {"ten years", kTenYears, At(now), now + kTenYears, false},
      {"past the end of time, no deletion time", kMax, models::Time{}, kMax, false},
      {"negative: due before the deletion", -600, At(now), now - 600, true},
      {"before the start of time", kMin, At(-86400), kMin, true},
  };
  PackageDeletion d(std::chrono::seconds(1), key_);
  std::vector<std::string> want_taken;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Package(++n, c.own, c.deleted_at);
    PackageDeletionContext ctx;
    ctx.Package = std::make_shared<models::Package>(p);
    d.OnPackageDeleteWithContext(ctx);
    EXPECT_EQ(FarScore(p.Id), static_cast<double>(c.due));
    if (c.taken) want_taken.push_back(p.Id);
  }
  (void)raw_.Command({"DEL", key_});
  ASSERT_TRUE(d.Reload());
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FarScore(Id('a', ++n)), static_cast<double>(c.due));
  }
  auto taken = d.check(NowUnix());
  ASSERT_TRUE(taken);
  std::sort(taken->begin(), taken->end());
  EXPECT_EQ(*taken, want_taken);
}

TEST_F(Deletion, ReadyKeyLetsOneProcessRebuild) {
  (void)raw_.Command({"DEL", std::string(kPackageDeletionReady)});
  PackageDeletion a(std::chrono::seconds(1), key_), b(std::chrono::seconds(1), key_);
  EXPECT_FALSE(a.isReady());
  EXPECT_TRUE(b.isReady());
  long long ttl = raw_.Int({"TTL", std::string(kPackageDeletionReady)});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 300);
}

TEST_F(Deletion, SweepRemovesDuePackagesWithAndWithoutArchive) {
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive);
    const int base = archive ? 10 : 0;
    auto due = Package(base + 1, 1, db::Now() - std::chrono::seconds(5));
    auto later = Package(base + 2, 3600, db::Now());
    PackageDeletion d(std::chrono::milliseconds(20), key_);
    d.SetUseArchive(archive);
    for (const auto& p : {due, later}) {
      PackageDeletionContext ctx;
      ctx.Package = std::make_shared<models::Package>(p);
      d.OnPackageDeleteWithContext(ctx);
    }
    std::thread serve([&] { d.Serve(); });
    // Wait (bounded) for the due package to go; the sweep's tick is short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Rows(due.Id)[0] != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    d.Stop();
    serve.join();  // also waits for the removal threads
    EXPECT_EQ(Rows(due.Id), archive ? kArchived : kGone);
    EXPECT_EQ(Rows(later.Id), kLive);
    EXPECT_EQ(Score(due.Id), -1);
    EXPECT_GT(Score(later.Id), NowUnix());
    if (archive) {
      auto s = db_.engine()->NewSession();
      auto fja = db::FindOne<models::FileJobArchive>(s, "`package_id` = ?", {due.Id});
      ASSERT_TRUE(fja);
      EXPECT_EQ(fja->TasksCount, 1);
      EXPECT_EQ(fja->PeerIPs, "10.0.0.2");
    }
  }
}

TEST_F(Deletion, ArchiveFailureDeletesNothingAndRetries) {
  auto p = Package(1, 1, db::Now() - std::chrono::seconds(5));
  {
    auto s = db_.engine()->NewSession();
    ASSERT_TRUE(s.Exec("DROP TABLE `archive_filejob`"));
  }
  PackageDeletion d(std::chrono::seconds(1), key_);
  d.SetRetryDelay(std::chrono::seconds(100));
  ASSERT_TRUE(d.add(p.Id, NowUnix() - 1));
  auto ids = d.check(NowUnix());
  ASSERT_TRUE(ids);
  ASSERT_EQ(*ids, std::vector<std::string>{p.Id});
  const int64_t before = NowUnix();
  d.realArchive(*ids);
  EXPECT_EQ(Rows(p.Id)[0], 1u);
  EXPECT_EQ(Rows(p.Id)[4], 1u);
  EXPECT_GE(Score(p.Id), before + 100);  // back in the set, due after the retry delay
  EXPECT_LE(Score(p.Id), NowUnix() + 100);
  EXPECT_TRUE(d.check(NowUnix())->empty());

  // The table is back: the retry archives and removes it.
  ASSERT_TRUE(models::SyncArchiveTables());
  d.realArchive({p.Id});
  EXPECT_EQ(Rows(p.Id), kArchived);
}

TEST_F(Deletion, ArchivedBeforeIsRemovedWithoutSecondArchive) {
  auto p = Package(1, 1, db::Now());
  ASSERT_TRUE(archivePackage(p.Id));  // an earlier run archived it, then failed to remove it
  PackageDeletion d(std::chrono::seconds(1), key_);
  d.realArchive({p.Id});
  EXPECT_EQ(Rows(p.Id), kArchived);
  EXPECT_EQ(Score(p.Id), -1);
}

// A package whose own row went before the sweep came: the archive has nothing
// to copy, which is logged, and its leftover rows are removed all the same.
TEST_F(Deletion, LeftoversOfAPackageWithoutItsRowAreRemoved) {
  auto errors = AddLogCapture("package records archive failed", utils::log::kError);
  auto p = Package(1, 1, db::Now());
  {
    auto s = db_.engine()->NewSession();
    ASSERT_TRUE(db::Delete<models::Package>(s, "`id` = ?", {p.Id}));
  }
  PackageDeletion d(std::chrono::seconds(1), key_);
  d.realArchive({p.Id});
  EXPECT_EQ(Rows(p.Id), kGone);
  EXPECT_EQ(Score(p.Id), -1);
  EXPECT_EQ(errors->Count("model not existed"), 1);
}

TEST_F(Deletion, TwoSweepProcessesNeverTakeOneIdTwiceNorLeaveHalfAPackage) {
  // Each sweep is a process of its own (a forked copy of this one would share
  // its pools' connections), both at once on the same set and database.
  constexpr int kIds = 24;
  std::set<std::string> all;
  PackageDeletion d(std::chrono::seconds(1), key_);
  for (int i = 0; i < kIds; ++i) {
    all.insert(Package(100 + i, 1, db::Now()).Id);
    ASSERT_TRUE(d.add(Id('a', 100 + i), 1000 + i));
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("palun-sweeps-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::vector<pid_t> pids;
  for (const char* name : {"a", "b"}) {
    std::vector<std::string> args = {PALUN_SWEEP_PROCESS, db_.source(),
                                     std::to_string(utils::redis::test::FixturePort()), key_,
                                     (dir / name).string(), "1000", std::to_string(1000 + kIds)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  std::multiset<std::string> taken;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(dir / (i == 0 ? "a" : "b"));
    for (std::string id; std::getline(in, id);) taken.insert(id);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(taken.size(), all.size());
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), all);
  for (const auto& id : all) EXPECT_EQ(Rows(id), kArchived) << id;
}

TEST_F(Deletion, RemovalIsAllOrNothing) {
  auto p = Package(1, 1, db::Now());
  auto keep = Package(2, 1, db::Now());
  {
    auto s = db_.engine()->NewSession();
    ASSERT_TRUE(s.Exec("DROP TABLE `task`"));  // the last delete fails
  }
  EXPECT_FALSE(realDeletePackage(p.Id));
  auto rows = Rows(p.Id);
  EXPECT_EQ(std::vector<uint64_t>(rows.begin(), rows.begin() + 4), (std::vector<uint64_t>{1, 1, 1, 1}));
  PackageDeletion d(std::chrono::seconds(1), key_);
  d.SetRetryDelay(std::chrono::seconds(50));
  d.realDelete({p.Id});
  EXPECT_GT(Score(p.Id), NowUnix());  // back in the set
  ASSERT_TRUE(models::SyncTables());
  ASSERT_TRUE(realDeletePackage(p.Id));
  EXPECT_EQ(Rows(p.Id), kGone);
  rows = Rows(keep.Id);  // its task went with the dropped table
  EXPECT_EQ(std::vector<uint64_t>(rows.begin(), rows.begin() + 4), (std::vector<uint64_t>{1, 1, 1, 1}));
}

class DeletionOn : public Deletion, public testing::WithParamInterface<TestDriver> {
 protected:
  DeletionOn() : Deletion(GetParam()) {}
};

// The rebuild pages through the soft-deleted packages while checks remove the
// due ones. Here the due packages of each page go the moment the page is
// added, so every page after the first is read from a set that lost rows
// before it.
TEST_P(DeletionOn, RebuildMissesNoPackageWhileChecksRemoveThem) {
  constexpr int kPackages = 2 * kReloadPageSize + 50;
  const int64_t now = NowUnix();
  std::vector<models::Package> pkgs;
  std::set<std::string> due, all;
  for (int i = 0; i < kPackages; ++i) {
    models::Package p;
    p.Id = Id('a', i);
    p.Title = "t";
    p.IsDeleted = true;
    p.DeletedAt = At(i % 2 == 0 ? now - 86400 : now);
    p.RealDeleteExpires = i % 2 == 0 ? 1 : 86400;
    if (i % 2 == 0) due.insert(p.Id);
    all.insert(p.Id);
    pkgs.push_back(p);
  }
  ASSERT_TRUE(models::InsertAll(pkgs));
  std::vector<std::string> errors;
  auto engine = db_.engine();
  PackageDeletion d(std::chrono::seconds(1), key_);
  auto pages = IdsLoggedDuring(
      "last package(",
      [&](const std::string& last) {
        auto s = engine->NewSession();
        auto r = db::Delete<models::Package>(s, "`id` <= ? AND `real_delete_expires` = 1", {last});
        if (!r) errors.push_back(r.error().text);
      },
      [&] { EXPECT_TRUE(d.Reload()); });
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(pages.size(), static_cast<std::size_t>(kPackages / kReloadPageSize + 1));
  EXPECT_EQ(raw_.Int({"ZCARD", key_}), kPackages) << "each package once";
  for (const auto& id : all) {
    if (due.contains(id)) {
      EXPECT_EQ(Score(id), now - 86400 + 1) << id;
    } else {
      EXPECT_EQ(Score(id), now + 86400) << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DeletionOn, testing::Values(TestDriver::kSqlite, TestDriver::kMariaDB),
                         DriverName);

// Stored deletion dates past what the clock holds stay far (never due), and
// one before it stays past, on both databases.
TEST_P(DeletionOn, FarDeletionDatesAreNeverDue) {
  PackageDeletion d(std::chrono::seconds(1), key_);
  std::vector<std::string> far;
  std::string past;
  int n = 0;
  for (const char* at : {"9999-12-31 23:59:59", "3000-01-01 00:00:00", "2262-04-12 00:00:00", "1600-01-01 00:00:00"}) {
    auto p = Package(++n, 1, db::Now());
    auto s = db_.engine()->NewSession();
    ASSERT_TRUE(s.Exec("UPDATE `package` SET `deleted_at` = ? WHERE `id` = ?",
                       std::vector<db::Value>{std::string(at), p.Id}));
    (at[0] == '1' ? past : far.emplace_back()) = p.Id;
  }
  ASSERT_TRUE(d.Reload());
  auto taken = d.check(NowUnix());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<std::string>{past});
  for (const auto& id : far) EXPECT_GT(FarScore(id).value_or(0), 9e9) << id;  // 2255 and later
}

// A running sweep whose set Redis lost (a restart without persistence)
// rebuilds it on a tick and removes what is due.
TEST_F(Deletion, SweepRebuildsASetRedisLost) {
  (void)raw_.Command({"DEL", std::string(kPackageDeletionReady)});
  PackageDeletion d(std::chrono::milliseconds(50), key_);
  std::thread serve([&] { d.Serve(); });
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(Package(i, 1, db::Now() - std::chrono::seconds(10)).Id);
  // The set and its ready key gone, as with a Redis that lost its data.
  (void)raw_.Command({"DEL", key_, std::string(kPackageDeletionReady)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto left = [&] {
    return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return Rows(id)[0] != 0; });
  };
  while (left() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  d.Stop();
  serve.join();
  for (const auto& id : ids) EXPECT_EQ(Rows(id), kGone) << id;
}

// An id of any length is logged cut to a bound.
TEST_F(Deletion, LongIdsAreLoggedCut) {
  const std::string id(100000, 'x');
  LogCapture* capture = nullptr;
  auto lines = std::make_shared<LogCapture>();
  capture = lines.get();
  utils::log::AddMuxer(lines);
  PackageDeletion d(std::chrono::seconds(1), key_);
  ASSERT_TRUE(d.add(id, 1));
  auto taken = d.check(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<std::string>{id});
  d.realDelete(*taken);
  EXPECT_GE(capture->Count("xxxx"), 2);
  for (const auto& line : capture->Take()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
}

// MariaDB killed or stopped in the middle of an archive run and of a removal
// run: the process stays up, ids whose work failed go back, and once the
// database is back every due package is archived (when archiving) and removed
// exactly once.
TEST(DeletionOutage, DatabaseKilledOrStoppedMidRunDropsNothing) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = db::Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  services_test::UseServers(*engine);
  ASSERT_TRUE(models::SyncTables());
  ASSERT_TRUE(models::SyncArchiveTables());
  utils::redis::test::Raw raw;
  const std::string key = Id('k', 7);
  (void)raw.Command({"DEL", key});
  auto count = [&](auto tag, const std::string& id) -> uint64_t {
    using T = decltype(tag);
    auto s = (*engine)->NewSession();
    auto n = db::Count<T>(s, "`package_id` = ?", {id});
    return n ? *n : 999;
  };
  struct Run {
    bool archive;
    int sig;
    int at;  // the package whose work the stop comes before
  } runs[] = {{true, SIGKILL, 3}, {true, SIGTERM, 1}, {false, SIGKILL, 5}, {false, SIGTERM, 2}};
  int n = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(fmt::format("archive {} signal {} at {}", r.archive, r.sig, r.at));
    std::vector<std::string> ids;
    PackageDeletion d(std::chrono::milliseconds(50), key);
    d.SetRetryDelay(std::chrono::seconds(1));
    d.SetUseArchive(r.archive);
    for (int i = 0; i < 8; ++i) {
      models::Package p;
      p.Id = Id('a', ++n);
      p.Title = "t";
      p.IsDeleted = true;
      p.DeletedAt = db::Now() - std::chrono::seconds(10);
      p.RealDeleteExpires = 1;
      ASSERT_TRUE(models::Insert(p));
      models::File f;
      f.Id = Id('f', n);
      f.PackageId = p.Id;
      f.Name = f.Path = "n";
      ASSERT_TRUE(models::Insert(f));
      ids.push_back(p.Id);
      ASSERT_TRUE(d.add(p.Id, NowUnix() - 1));
    }
    std::atomic<int> seen{0};
    auto hook = AddOnLogLine(r.archive ? "package archive start, package_id:" : "real delete package records, ",
                             [&](std::string_view) {
                               if (++seen == r.at) {
                                 EXPECT_TRUE(server.Stop(r.sig));
                               }
                             });
    auto taken = d.check(NowUnix());
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), ids.size());
    if (r.archive) {
      d.realArchive(*taken);
    } else {
      d.realDelete(*taken);
    }
    hook->Disarm();
    ASSERT_TRUE(server.Restart());
    // No rebuild: what is due comes from the set alone.
    (void)raw.Command({"SET", std::string(kPackageDeletionReady),
                       services_test::ReadyMarkValue(*transfer::service::RedisPool)});
    std::thread serve([&] { d.Serve(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto left = [&] {
      return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return count(models::File{}, id) != 0; });
    };
    while (left() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    d.Stop();
    serve.join();
    for (const auto& id : ids) {
      auto s = (*engine)->NewSession();
      EXPECT_EQ(db::Count<models::Package>(s, "`id` = ?", {id}).value_or(9), 0u) << id;
      EXPECT_EQ(count(models::File{}, id), 0u) << id;
      EXPECT_EQ(count(models::PackageArchive{}, id), r.archive ? 1u : 0u) << id;
      EXPECT_EQ(count(models::FileArchive{}, id), r.archive ? 1u : 0u) << id;
      EXPECT_EQ(raw.Str({"ZSCORE", key, id}), "<none>") << id;
    }
  }
  (void)raw.Command({"DEL", key});
  services_test::DropServers();
}

// A removal that fails because the database cannot be reached (killed, then
// in its reconnect back-off) is due again after the short retry delay, not
// the retry delay, and is done once the database is back.
TEST(DeletionOutage, RemovalWithoutTheDatabaseIsTriedAgainSoon) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = db::Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  services_test::UseServers(*engine);
  ASSERT_TRUE(models::SyncTables());
  utils::redis::test::Raw raw;
  const std::string key = Id('k', 8);
  (void)raw.Command({"DEL", key});
  PackageDeletion d(std::chrono::milliseconds(50), key);
  d.SetRetryDelay(std::chrono::seconds(3600));
  d.SetShortRetryDelay(std::chrono::seconds(1));
  models::Package p;
  p.Id = Id('a', 1);
  p.Title = "t";
  p.IsDeleted = true;
  p.DeletedAt = db::Now() - std::chrono::seconds(10);
  p.RealDeleteExpires = 1;
  ASSERT_TRUE(models::Insert(p));
  ASSERT_TRUE(d.add(p.Id, NowUnix() - 1));
  auto taken = d.check(NowUnix());
  ASSERT_TRUE(taken);
  ASSERT_EQ(*taken, std::vector<std::string>{p.Id});
  ASSERT_TRUE(server.Stop(SIGKILL));
  for (int round = 0; round < 2; ++round) {  // the broken connection, then the back-off
    const int64_t before = NowUnix();
    d.realDelete(*taken);
    const std::string score = raw.Str({"ZSCORE", key, p.Id});
    ASSERT_NE(score, "<none>") << round;
    EXPECT_GE(std::stoll(score), before + 1) << round;
    EXPECT_LE(std::stoll(score), NowUnix() + 1) << round << ": due after the retry delay";
  }
  ASSERT_TRUE(server.Restart());
  (void)raw.Command({"SET", std::string(kPackageDeletionReady),
                     services_test::ReadyMarkValue(*transfer::service::RedisPool)});
  std::thread serve([&] { d.Serve(); });
  auto gone = [&] {
    auto s = (*engine)->NewSession();
    return db::Count<models::Package>(s, "`id` = ?", {p.Id}).value_or(9) == 0;
  };
  const bool removed = testing_util::Eventually(gone, std::chrono::seconds(120));
  d.Stop();
  serve.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(raw.Str({"ZSCORE", key, p.Id}), "<none>");
  (void)raw.Command({"DEL", key});
  services_test::DropServers();
}

TEST(DeletionServe, InvalidIntervalReturnsAtOnce) {
  PackageDeletion d(std::chrono::nanoseconds(0), "");
  EXPECT_EQ(d.String(), "<PackageRealDeletion>");
  d.Serve();
}

}  // namespace
