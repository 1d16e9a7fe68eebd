// Task expiry sweep over real redis-server and MariaDB servers.
#include "transfer/service/core/task_expiry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/transfer/service/core/on_log_line.h"
#include "tests/transfer/service/core/services_fixture.h"
#include "tests/utils/db/own_mariadb.h"
#include "tests/utils/redis/own_redis.h"
#include "transfer/service/core/package_deletion.h"
#include "transfer/service/core/unix_time.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
namespace msg = transfer::api::msg;
using services_test::Id;

class Expiry : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    if (HasFatalFailure()) return;
    key_ = Id('k', 0);
    (void)raw_.Command({"DEL", key_});
    SetTaskCache(std::make_shared<utils::cache::LRUCache>(std::make_shared<utils::cache::MemoryStore>(), 100,
                                                          std::chrono::hours(1)));
    sweep_ = std::make_shared<TaskExpiresManage>(std::chrono::milliseconds(20), key_);
    // Each test case runs in a process of its own, so one registration per case.
    TaskMng.AddWatcher(sweep_);
  }
  void TearDown() override {
    sweep_->Stop();
    (void)raw_.Command({"DEL", key_});
    SetTaskExpiresMng(nullptr);
    SetTaskCache(nullptr);
    Services::TearDown();
  }
  models::Task Stored(int n, int state = models::kStateNotStarted) {
    models::Task r = services_test::TaskRecord(n, state);
    EXPECT_TRUE(models::Insert(r));
    return r;
  }
  int64_t Score(const std::string& id) {
    auto s = raw_.Str({"ZSCORE", key_, id});
    return s == "<none>" ? -1 : std::stoll(s);
  }
  // Applies one report as a host would: load, apply, save the row and the view.
  void Report(const std::string& id, msg::TaskState s) {
    auto task = GetTask(id);
    ASSERT_TRUE(task);
    task->processState(s);
    ASSERT_TRUE(task->Record.Save());
    ASSERT_TRUE(task->SaveCache());
  }
  static msg::TaskState Progress(uint64_t traffic) {
    msg::TaskState s;
    s.SegmentId = "s1";
    s.Bitrate = 100;
    s.TotalBytes = traffic;
    s.TotalTraffic = traffic;
    return s;
  }
  static msg::TaskState Running() {
    msg::TaskState s;
    s.State = models::kStateRunning;
    return s;
  }

  std::string key_;
  std::shared_ptr<TaskExpiresManage> sweep_;
};

TEST_F(Expiry, WatcherMovesExpiryAndEndRemoves) {
  auto rec = Stored(1);
  auto task = GetTask(rec.Id);
  ASSERT_TRUE(task);
  TaskMng.notifyTaskCreate(*task);
  EXPECT_EQ(Score(rec.Id), UnixSeconds(rec.CreateAt) + 600);

  auto s = Running();
  task->processState(s);  // start: 600 s after the report was applied
  EXPECT_EQ(Score(rec.Id), UnixSeconds(task->Record.UpdateAt) + 600);
  task->Record.UpdateAt += std::chrono::seconds(300);  // a progress report 300 s later
  TaskMng.notifyTaskRunning(*task, Progress(1));
  EXPECT_EQ(Score(rec.Id), UnixSeconds(task->Record.UpdateAt) + 600);

  msg::TaskState end;
  end.State = models::kStateFinished;
  end.TotalTraffic = 5;
  task->processState(end);
  EXPECT_EQ(Score(rec.Id), -1);
  task->Record.UpdateAt += std::chrono::seconds(300);
  TaskMng.notifyTaskRunning(*task, Progress(1));  // late progress of an ended task
  EXPECT_EQ(Score(rec.Id), -1);
}

TEST_F(Expiry, SilentTasksAreForceFinishedAndStayFinished) {
  (void)raw_.Command({"DEL", std::string(kTaskExpiresReady)});
  {
    // The first process to claim the ready key rebuilds; its claim expires
    // unless the rebuild completes (see RebuildCutOffIsDoneAgain).
    TaskExpiresManage a(std::chrono::seconds(1), key_), b(std::chrono::seconds(1), key_);
    EXPECT_FALSE(a.isReady());
    EXPECT_TRUE(b.isReady());
    const long long ttl = raw_.Int({"TTL", std::string(kTaskExpiresReady)});
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 300);
  }
  struct Case {
    const char* name;
    std::vector<msg::TaskState> reports;
    int forced_state;  // the row's state after the forced end
  };
  const std::vector<Case> cases = {
      {"running with traffic", {Running(), Progress(40)}, models::kStateFailed},
      {"running without traffic", {Running()}, models::kStateNotStarted},
      {"progress only", {Progress(7)}, models::kStateFailed},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(Stored(static_cast<int>(i) + 1).Id);
    for (const auto& r : cases[i].reports) Report(ids.back(), r);
    ASSERT_GT(Score(ids.back()), 0) << cases[i].name;
  }
  // A task that ended while its removal from the set failed: skipped.
  auto ended = Stored(9, models::kStateFinished);
  ASSERT_TRUE(sweep_->add(ended.Id, 1));

  SetTaskExpiresMng(sweep_);
  EXPECT_EQ(*TaskMng.ActiveTasksCount(), 4);

  // Nothing has expired yet at the real time; the stepped clock makes them due.
  std::atomic<int64_t> offset{0};
  sweep_->SetClock([&] { return NowUnix() + offset.load(); });
  sweep_->Serve();
  offset = kTaskExpirySeconds + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_gone = [&] { return *sweep_->Count() == 0; };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sweep_->Stop();  // joins the force-finish threads
  EXPECT_EQ(*TaskMng.ActiveTasksCount(), 0);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto row = models::GetTask(ids[i]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, cases[i].forced_state);
    EXPECT_NE(row->FinishAt, models::Time{});
  }
  auto ended_row = models::GetTask(ended.Id);
  EXPECT_EQ(ended_row->State, models::kStateFinished);
  EXPECT_EQ(ended_row->FinishAt, models::Time{});

  // A late progress report of a force-finished task does not revive it.
  Report(ids[0], Progress(80));
  EXPECT_EQ(Score(ids[0]), -1);
  auto task = GetTask(ids[0]);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Record.State, models::kStateFailed);
  sweep_->forceFinish({ids[0]});
  EXPECT_EQ(models::GetTask(ids[0])->FinishAt, task->Record.FinishAt);
}

// A rebuild that cannot complete (the database out of reach) leaves the set
// unmarked, so a later tick rebuilds it; only a completed rebuild marks it
// ready, for as long as the Redis server runs (no expiry).
TEST_F(Expiry, RebuildCutOffIsDoneAgain) {
  (void)raw_.Command({"DEL", std::string(kTaskExpiresReady)});
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) ids.push_back(Stored(i, models::kStateRunning).Id);
  std::atomic<int> cut{0};
  auto hook = AddOnLogLine("reload cut off", [&](std::string_view) { ++cut; });
  transfer::models::SetDBEngine(nullptr);
  sweep_->Serve();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cut.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(cut.load(), 2);
  transfer::models::SetDBEngine(db_.engine());
  while (*sweep_->Count() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sweep_->Stop();
  hook->Disarm();
  for (const auto& id : ids) EXPECT_GT(Score(id), 0) << id;
  EXPECT_EQ(raw_.Str({"GET", std::string(kTaskExpiresReady)}),
            services_test::ReadyMarkValue(*transfer::service::RedisPool));
  EXPECT_EQ(raw_.Int({"TTL", std::string(kTaskExpiresReady)}), -1);
}

// A task that cannot be ended now (the database out of reach) goes back into
// the set and is ended once it can be.
TEST_F(Expiry, ForcedEndThatFailsIsRetried) {
  auto rec = Stored(1);
  sweep_->SetRetryDelay(std::chrono::seconds(5));
  sweep_->SetClock([] { return int64_t{1000}; });
  transfer::models::SetDBEngine(nullptr);
  sweep_->forceFinish({rec.Id});
  EXPECT_EQ(Score(rec.Id), 1005);
  transfer::models::SetDBEngine(db_.engine());
  auto ids = sweep_->check(1005);
  ASSERT_TRUE(ids);
  sweep_->forceFinish(*ids);
  EXPECT_EQ(models::GetTask(rec.Id)->State, models::kStateNotStarted);
  EXPECT_NE(models::GetTask(rec.Id)->FinishAt, models::Time{});
  EXPECT_EQ(Score(rec.Id), -1);
}

// A far update time read back from the database (past what the clock holds)
// stays far: the rebuilt set does not expire the task at once.
TEST_F(Expiry, FarUpdateTimesAreNeverDue) {
  std::vector<std::string> ids;
  int n = 0;
  for (const char* at : {"9999-12-31 23:59:59", "3000-01-01 00:00:00", "2262-04-12 00:00:00"}) {
    auto rec = Stored(++n, models::kStateRunning);
    auto s = db_.engine()->NewSession();
    ASSERT_TRUE(s.Exec("UPDATE `task` SET `update_at` = ? WHERE `id` = ?",
                       std::vector<utils::db::Value>{std::string(at), rec.Id}));
    ids.push_back(rec.Id);
  }
  ASSERT_TRUE(sweep_->Reload());
  auto due = sweep_->check(NowUnix() + 100 * 365 * 86400LL);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
  for (const auto& id : ids) EXPECT_GT(Score(id), NowUnix() + 200 * 365 * 86400LL) << id;
}

// MariaDB killed in the middle of the set's rebuild: the process stays up,
// the rebuild is done again once the database is back, and every expired task
// is ended.
TEST(ExpiryOutage, DatabaseKilledMidRebuildEndsEveryTaskOnceBack) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = utils::db::Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  services_test::UseServers(*engine);
  ASSERT_TRUE(models::SyncTables());
  utils::redis::test::Raw raw;
  const std::string key = Id('k', 7);
  (void)raw.Command({"DEL", key, std::string(kTaskExpiresReady)});
  constexpr int kTasks = 2 * kReloadPageSize + 50;
  std::vector<std::string> ids;
  for (int i = 1; i <= kTasks; ++i) {
    models::Task r = services_test::TaskRecord(i, models::kStateRunning);
    ASSERT_TRUE(models::Insert(r));
    ids.push_back(r.Id);
  }
  TaskExpiresManage sweep(std::chrono::milliseconds(50), key);
  sweep.SetRetryDelay(std::chrono::seconds(1));
  sweep.SetClock([] { return NowUnix() + kTaskExpirySeconds + 1; });  // every task expired
  std::atomic<int> pages{0}, cut{0};
  auto kill = AddOnLogLine("last task(", [&](std::string_view) {  // after the first page
    if (++pages == 1) {
      EXPECT_TRUE(server.Stop(SIGKILL));
    }
  });
  auto cuts = AddOnLogLine("reload cut off", [&](std::string_view) { ++cut; });
  sweep.Serve();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (cut.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill->Disarm();
  ASSERT_GE(cut.load(), 2);
  ASSERT_TRUE(server.Restart());
  auto unended = [&] {
    auto s = (*engine)->NewSession();
    auto n = utils::db::Count<models::Task>(s, "`finish_at` IS NULL");
    return n ? *n : 999;
  };
  while (unended() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sweep.Stop();
  cuts->Disarm();
  EXPECT_EQ(unended(), 0u);
  EXPECT_EQ(raw.Str({"GET", std::string(kTaskExpiresReady)}),
            services_test::ReadyMarkValue(*transfer::service::RedisPool));
  (void)raw.Command({"DEL", key});
  services_test::DropServers();
}

// A Redis restart under a pool of idle connections loses no schedule entry:
// 10 package deletions and 10 task creations right after it are all there.
TEST_F(Expiry, SchedulesRightAfterARedisRestartAreAllKept) {
  utils::redis::test::OwnRedis server;
  ASSERT_TRUE(server.running());
  utils::redis::Options o;
  o.port = server.port();
  transfer::service::RedisPool = utils::redis::Pool::New(o);
  {
    std::vector<utils::redis::Conn> conns;
    for (int i = 0; i < o.max_idle; ++i) conns.push_back(std::move(*transfer::service::RedisPool->Get()));
  }
  ASSERT_EQ(transfer::service::RedisPool->Idle(), static_cast<std::size_t>(o.max_idle));
  ASSERT_TRUE(server.Restart());
  PackageDeletion deletion(std::chrono::seconds(1), key_);
  for (int i = 1; i <= 10; ++i) {
    models::Package p;
    p.Id = Id('a', i);
    p.DeletedAt = utils::db::Now();
    p.RealDeleteExpires = 600;
    PackageDeletionContext ctx;
    ctx.Package = std::make_shared<models::Package>(p);
    deletion.OnPackageDeleteWithContext(ctx);
  }
  for (int i = 1; i <= 10; ++i) {
    Task t;
    t.Record.Id = Id('e', i);
    t.Record.CreateAt = utils::db::Now();
    sweep_->OnTaskCreate(t);
  }
  auto conn = transfer::service::RedisPool->Get();
  ASSERT_TRUE(conn);
  EXPECT_EQ(utils::redis::Int64(conn->Do(utils::redis::ZCard(key_))).value_or(-1), 20);
}

TEST_F(Expiry, TickWithoutTheLockTakesNothing) {
  auto rec = Stored(1);
  ASSERT_TRUE(sweep_->add(rec.Id, 100));
  transfer::service::MutexOptions once;
  once.tries = 1;
  transfer::service::Redsync = std::make_shared<transfer::service::MutexFactory>(
      std::vector<std::shared_ptr<utils::redis::Pool>>{transfer::service::RedisPool}, once);
  (void)raw_.Command({"SET", std::string(kTaskExpiresLock), "another process", "PX", "5000"});
  auto ids = sweep_->check(200);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(Score(rec.Id), 100);

  (void)raw_.Command({"DEL", std::string(kTaskExpiresLock)});
  transfer::service::Redsync = std::make_shared<transfer::service::MutexFactory>(
      std::vector<std::shared_ptr<utils::redis::Pool>>{transfer::service::RedisPool});
  ids = sweep_->check(99);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());  // not yet expired
  ids = sweep_->check(200);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{rec.Id});
  EXPECT_EQ(Score(rec.Id), 200 + std::chrono::seconds(kWorkLease).count());  // leased while worked
}

TEST_F(Expiry, ReloadAddsRunningTasks) {
  auto running = Stored(1, models::kStateRunning);
  auto done = Stored(2, models::kStateFailed);
  auto idle = Stored(3, models::kStateNotStarted);
  ASSERT_TRUE(sweep_->Reload());
  EXPECT_EQ(Score(running.Id), UnixSeconds(running.UpdateAt) + 600);
  EXPECT_EQ(Score(done.Id), -1);
  EXPECT_EQ(Score(idle.Id), -1);
}

// The rebuild pages through the running tasks while tasks end meanwhile (a
// check's forced ends, a node's end reports): here every other task of a page
// ends the moment the page is added, so later pages are read from a set that
// lost rows before them.
TEST_F(Expiry, ReloadMissesNoRunningTaskWhileOthersEnd) {
  constexpr int kTasks = 2 * kReloadPageSize + 50;
  std::vector<models::Task> tasks;
  std::set<std::string> all;
  for (int i = 0; i < kTasks; ++i) {
    models::Task t;
    t.Id = Id('e', i);
    t.State = models::kStateRunning;
    t.PeerIp = i % 2 == 0 ? "ending" : "";
    all.insert(t.Id);
    tasks.push_back(t);
  }
  ASSERT_TRUE(models::InsertAll(tasks));
  std::vector<std::string> errors;
  auto engine = db_.engine();
  auto pages = IdsLoggedDuring(
      "last task(",
      [&](const std::string& last) {
        auto s = engine->NewSession();
        auto r = s.Exec("UPDATE `task` SET `state` = 3 WHERE `id` <= ? AND `peer_ip` = 'ending'",
                        std::vector<utils::db::Value>{last});
        if (!r) errors.push_back(r.error().text);
      },
      [&] { EXPECT_TRUE(sweep_->Reload()); });
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(pages.size(), static_cast<std::size_t>(kTasks / kReloadPageSize + 1));
  EXPECT_EQ(raw_.Int({"ZCARD", key_}), kTasks) << "each running task once";
  for (const auto& id : all) EXPECT_GT(Score(id), 0) << id;
}

TEST(ExpiryAlone, InvalidIntervalAndNoSweep) {
  TaskExpiresManage t(std::chrono::nanoseconds(0), "");
  EXPECT_EQ(t.String(), "<TaskExpiresManage>");
  t.Serve();  // starts nothing
  t.Stop();
  EXPECT_FALSE(TaskMng.ActiveTasksCount());
}

}  // namespace
