/*
 * Runs the node's database models against each test driver, SQLite and MariaDB, through one
 * process-wide engine. For each test the fixture builds a fresh TestDb, installs its engine with
 * SetDBEngine and syncs the tables. Its helpers then read rows straight through sessions, so what
 * the model calls wrote can be checked. The tests cover one deletion row per resource, purging of
 * rows aged 180 days or more only when the flag is passed, the s3_cache insert, sum and delete
 * rules, concurrent inserts that keep a single row, and OpenDB upgrading older tables. Age
 * rewrites create_at in place so that age-dependent rules are tested without waiting.
 */
#include "node/models/models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/utils/db/test_db.h"

namespace {

using namespace node::models;
namespace db = utils::db;
using std::chrono::days;

// Parameterised over TestDriver, so every test runs once per database driver, each on a database
// of its own.
class NodeModels : public testing::TestWithParam<TestDriver> {
 protected:
  // The engine must be installed before SyncTables, because the model calls work on the
  // process-wide engine; a failed sync ends the test before any model call.
  void SetUp() override {
    db_ = std::make_unique<TestDb>(GetParam());
    ASSERT_TRUE(db_->engine());
    SetDBEngine(db_->engine());
    auto synced = SyncTables();
    ASSERT_TRUE(synced) << synced.error().text;
  }
  // The global engine is cleared before the database goes, so no later model call can reach a
  // destroyed engine.
  void TearDown() override {
    SetDBEngine(nullptr);
    db_.reset();
  }
  db::Session Session() { return db_->engine()->NewSession(); }
  // Moves a deletion row's creation time back by the given age.
  void Age(const std::string& id, std::chrono::seconds age) {
    auto s = Session();
    // Example: days(3) stores now minus three days; only the row whose resource_id matches is
    // changed.
    db::Time t = std::chrono::system_clock::now() - age;
    ASSERT_TRUE(s.Exec("UPDATE deletion SET create_at=? WHERE resource_id=?",
                       std::vector<db::Value>{t, std::string(id)}));
  }
  std::vector<Deletion> Deletions() {
    auto s = Session();
    // An empty condition with no arguments reads every row, and ordering by id keeps insertion
    // order for the comparisons.
    auto rows = db::Find<Deletion>(s, "", {}, "ORDER BY id");
    EXPECT_TRUE(rows);
    // A failed query records a failure and yields an empty list instead of dereferencing the
    // error.
    return rows ? *rows : std::vector<Deletion>{};
  }
  std::vector<S3Cache> Caches() {
    auto s = Session();
    auto rows = db::Find<S3Cache>(s, "", {}, "ORDER BY id");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<S3Cache>{};
  }

  std::unique_ptr<TestDb> db_;
};

// The row is aged three days first, so a second call that rewrote the time would show; the purge
// flag on the second call does not remove it, because three days is under the 180-day limit.
TEST_P(NodeModels, DeletionOncePerResource) {
  ASSERT_TRUE(CreateDeletion("pkgA", "pkg", false));
  Age("pkgA", days(3));
  const auto first = Deletions();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(CreateDeletion("pkgA", "pkg", true));
  const auto second = Deletions();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].CreateAt, first[0].CreateAt) << "the first call's time stays";
  EXPECT_EQ(second[0].ResourceType, "pkg");
}

TEST_P(NodeModels, PurgeRemovesRowsOf180DaysAndMore) {
  // All four rows are created before aging, and dnew is created again after, to show that a
  // repeated call adds nothing.
  for (const char* id : {"d180", "d179", "d400", "dnew"}) ASSERT_TRUE(CreateDeletion(id, "pkg", false));
  Age("d180", days(180));
  Age("d179", days(179));
  Age("d400", days(400));
  ASSERT_TRUE(CreateDeletion("dnew", "pkg", false));
  EXPECT_EQ(Deletions().size(), 4u) << "no purge without the flag";

  // Only the flagged call purges: d180 and d400 go, since exactly 180 days counts; d179 and dnew
  // stay, and the trigger row is added after them.
  ASSERT_TRUE(CreateDeletion("trigger", "pkg", true));
  std::vector<std::string> left;
  for (const auto& d : Deletions()) left.push_back(d.ResourceId);
  EXPECT_EQ(left, (std::vector<std::string>{"d179", "dnew", "trigger"}));
}

TEST_P(NodeModels, S3CacheRows) {
  // Rows are keyed by resource id, so the later F-1 under /cache/other finds the first F-1 row and
  // keeps its path and size of 100.
  ASSERT_TRUE(InsertS3Cache("/cache/a", "F-1", 100));
  ASSERT_TRUE(InsertS3Cache("/cache/a", "F-2", 50));
  ASSERT_TRUE(InsertS3Cache("/cache/b", "G-1", 7));
  ASSERT_TRUE(InsertS3Cache("/cache/other", "F-1", 999)) << "an existing row is success";

  auto rows = Caches();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Size, 100u) << "an existing row keeps its size";
  EXPECT_EQ(rows[0].CachePath, "/cache/a");

  // value_or(1) turns a failed query into a wrong number rather than a plausible 0; /cache/a sums
  // 100 + 50, and a path with no rows sums to 0.
  EXPECT_EQ(SumS3CacheSize("/cache/a").value_or(1), 150u);
  EXPECT_EQ(SumS3CacheSize("/cache/b").value_or(1), 7u);
  EXPECT_EQ(SumS3CacheSize("/cache/none").value_or(1), 0u);

  // Deleting by resource id succeeds whether or not a row exists; after F-1 goes, /cache/a holds
  // only F-2's 50.
  ASSERT_TRUE(DelS3Cache("F-1"));
  ASSERT_TRUE(DelS3Cache("F-1")) << "no row is no error";
  ASSERT_TRUE(DelS3Cache("never-there"));
  EXPECT_EQ(SumS3CacheSize("/cache/a").value_or(1), 50u);
}

// Eight threads insert the same cache row and the same deletion at once; exactly one row per table
// must remain.
TEST_P(NodeModels, ConcurrentInsertsKeepOneRow) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      (void)InsertS3Cache("/cache/a", "same", 10 + i);
      (void)CreateDeletion("samepkg", "pkg", true);
    });
  }
  // Clearing the vector joins every jthread before the rows are read.
  threads.clear();
  EXPECT_EQ(Caches().size(), 1u);
  EXPECT_EQ(Deletions().size(), 1u);
}

// Rebuilds the tables in an older shape with one existing row, then checks that OpenDB upgrades
// them and keeps that row.
TEST_P(NodeModels, OpenUpgradesBothTables) {
  // An older s3_cache without cache_path and its index, and no deletion table.
  SetDBEngine(nullptr);
  {
    // The session comes from the fixture's own engine, which still works after the global engine
    // has been cleared.
    auto s = Session();
    ASSERT_TRUE(s.Exec("DROP TABLE s3_cache"));
    ASSERT_TRUE(s.Exec("DROP TABLE deletion"));
    // The old table is written in the SQL dialect of the engine under test.
    const bool mysql = db_->engine()->dialect() == db::Dialect::kMySQL;
    ASSERT_TRUE(s.Exec(mysql ? "CREATE TABLE s3_cache (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                               "resource_id VARCHAR(255), size BIGINT UNSIGNED)"
                             : "CREATE TABLE s3_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "resource_id VARCHAR(255), size INTEGER)"));
    ASSERT_TRUE(s.Exec("INSERT INTO s3_cache (resource_id, size) VALUES (?, ?)",
                       std::vector<db::Value>{std::string("old"), uint64_t{5}}));
  }
  // With no global engine installed, the model calls fail instead of touching the database.
  ASSERT_FALSE(InsertS3Cache("/c", "x", 1)) << "no engine, no operation";

  // OpenDB opens the same database again from its driver and source, and the later model calls go
  // through what it opens.
  auto opened = OpenDB(db_->driver(), db_->source(), {});
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_TRUE(InsertS3Cache("/c", "new", 3));
  // The row named old survives the upgrade, so this insert finds it and adds nothing; it keeps
  // size 5 and no /c path, which is why /c sums to 3 alone.
  ASSERT_TRUE(InsertS3Cache("/c", "old", 1)) << "a row kept from before is found";
  EXPECT_EQ(SumS3CacheSize("/c").value_or(0), 3u);
  ASSERT_TRUE(CreateDeletion("p", "pkg", true));
  EXPECT_EQ(Deletions().size(), 1u);
  auto rows = Caches();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ResourceId, "old");
  EXPECT_EQ(rows[0].Size, 5u);
}

// Test instances are named after their driver.
INSTANTIATE_TEST_SUITE_P(Drivers, NodeModels, testing::Values(TestDriver::kSqlite, TestDriver::kMariaDB),
                         DriverName);

}  // namespace
