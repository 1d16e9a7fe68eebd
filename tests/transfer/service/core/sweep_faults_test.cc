// The sweeps under the faults an operator meets: a Redis flushed or restored
// from an older snapshot, a rebuild cut off with its process, MariaDB killed
// or stopped under way. Each case has a redis-server of its own (so it may
// flush it and use the fixed ready keys), and a MariaDB of its own where it
// kills or stops one.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/transfer/service/core/on_log_line.h"
#include "tests/transfer/service/core/services_fixture.h"
#include "tests/utils/db/own_mariadb.h"
#include "tests/utils/log/capture.h"
#include "tests/utils/redis/own_redis.h"
#include "tests/utils/redis/stall_proxy.h"
#include "transfer/service/core/package_deletion.h"
#include "transfer/service/core/task_expiry.h"
#include "transfer/service/core/unix_time.h"
#include "utils/db/table.h"

namespace {

using namespace std::chrono_literals;
using namespace transfer::service::core;
namespace models = transfer::models;
namespace redis = utils::redis;
using services_test::Id;

// Polls pred every 20 ms until it holds or a generous safety net has passed.
template <class Pred>
bool Within(std::chrono::seconds limit, Pred&& pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The services over engine and a redis-server of the case's own.
class Faults : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running());
    redis::Options o;
    o.port = redis_.port();
    raw_pool_ = redis::Pool::New(o);
    raw_ = std::make_unique<redis::test::Raw>(redis_.port());
  }
  void TearDown() override { services_test::DropServers(); }
  void Use(std::shared_ptr<utils::db::Engine> engine) {
    transfer::models::SetDBEngine(std::move(engine));
    transfer::service::RedisPool = raw_pool_;
    transfer::service::Redsync = std::make_shared<transfer::service::MutexFactory>(
        std::vector<std::shared_ptr<redis::Pool>>{raw_pool_});
    ASSERT_TRUE(models::SyncTables());
  }
  void Do(const std::vector<std::string>& args) { (void)raw_->Command(args); }
  long long Int(const std::vector<std::string>& args) { return raw_->Int(args); }
  std::string Str(const std::vector<std::string>& args) { return raw_->Str(args); }
  // A ready key's value after a complete rebuild on the case's Redis.
  std::string Ready() { return services_test::ReadyMarkValue(*raw_pool_); }

  // n soft-deleted packages of ids Id('a', from..from+n-1), due delay seconds from now.
  static void DeletedPackages(int from, int n, int64_t delay) {
    std::vector<models::Package> ps;
    for (int i = from; i < from + n; ++i) {
      models::Package p;
      p.Id = Id('a', i);
      p.Title = "t";
      p.IsDeleted = true;
      p.DeletedAt = utils::db::Now();
      p.RealDeleteExpires = delay;
      ps.push_back(p);
    }
    ASSERT_TRUE(models::InsertAll(ps));
  }
  static uint64_t SoftDeletedLeft(utils::db::Engine& e) {
    auto s = e.NewSession();
    auto n = utils::db::Count<models::Package>(s, "`is_deleted`=1");
    return n ? *n : 999999;
  }
  // n running tasks of ids Id('e', 1..n) that carried traffic.
  static std::vector<std::string> RunningTasks(int n) {
    std::vector<models::Task> ts;
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) {
      models::Task t = services_test::TaskRecord(i, models::kStateRunning);
      t.TotalTraffic = t.TotalBytes = 1000;
      ts.push_back(t);
      ids.push_back(t.Id);
    }
    EXPECT_TRUE(models::InsertAll(ts));
    return ids;
  }

  redis::test::OwnRedis redis_;
  std::shared_ptr<redis::Pool> raw_pool_;
  std::unique_ptr<redis::test::Raw> raw_;
};

// The deletion sweep at work while Redis loses its data (FLUSHALL) and new
// deletions keep coming: the set then holds members again but has no ready
// mark, so it is rebuilt, and every due package is removed.
TEST_F(Faults, FlushUnderAStreamOfDeletionsLosesNoDuePackage) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  constexpr int kDue = 300;
  // Due far off at first, so that however long the first rebuild takes they
  // are all in the set when it is flushed.
  DeletedPackages(1, kDue, 3600);
  const std::string key = Id('k', 1);
  PackageDeletion sweep(100ms, key);
  std::thread serve([&] { sweep.Serve(); });
  ASSERT_TRUE(Within(60s, [&] {  // the first rebuild complete
    return Int({"ZCARD", key}) == kDue && Str({"GET", std::string(kPackageDeletionReady)}) == Ready();
  }));
  {
    // Due now in the database only: the set still holds the far scores, so
    // only a rebuild after the flush can find them due.
    auto s = db.engine()->NewSession();
    ASSERT_TRUE(s.Exec("UPDATE `package` SET `real_delete_expires` = 1 WHERE `is_deleted` = 1"));
  }
  std::atomic<bool> stop{false};
  std::thread stream([&] {  // a deletion every 100 ms, due far later
    for (int i = 1; !stop; ++i) {
      PackageDeletionContext ctx;
      ctx.Package = std::make_shared<models::Package>();
      ctx.Package->Id = Id('d', i);
      ctx.Package->DeletedAt = utils::db::Now();
      ctx.Package->RealDeleteExpires = 3600;
      sweep.OnPackageDeleteWithContext(ctx);
      std::this_thread::sleep_for(100ms);
    }
  });
  Do({"FLUSHALL"});
  const bool removed = Within(60s, [&] { return SoftDeletedLeft(*db.engine()) == 0; });
  stop = true;
  stream.join();
  sweep.Stop();
  serve.join();
  EXPECT_TRUE(removed) << SoftDeletedLeft(*db.engine()) << " of " << kDue << " due packages left";
}

// A rebuild cut off with its process: the set holds the ids it had added
// (packages due later), none of the due ones, and the dead process's claim on
// the ready key. Once the claim expires the set is rebuilt, whatever it
// holds, and every due package is removed.
TEST_F(Faults, RebuildCutOffHalfWayIsDoneAgain) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  constexpr int kDue = 300, kLater = 100;
  DeletedPackages(1, kDue, 1);
  DeletedPackages(10000, kLater, 3600);
  const std::string key = Id('k', 2);
  const std::string later = std::to_string(NowUnix() + 3600);
  for (int i = 10000; i < 10000 + kLater; ++i) Do({"ZADD", key, later, Id('a', i)});
  Do({"SET", std::string(kPackageDeletionReady), "rebuilding 1 2 3", "PX", "1500"});
  PackageDeletion sweep(100ms, key);
  std::thread serve([&] { sweep.Serve(); });
  auto due_left = [&] {
    auto s = db.engine()->NewSession();
    auto n = utils::db::Count<models::Package>(s, "`is_deleted`=1 AND `real_delete_expires`=1");
    return n ? *n : 999999;
  };
  const bool removed = Within(60s, [&] { return due_left() == 0; });
  sweep.Stop();
  serve.join();
  EXPECT_TRUE(removed) << due_left() << " of " << kDue << " due packages left";
  EXPECT_EQ(SoftDeletedLeft(*db.engine()), static_cast<uint64_t>(kLater));
  EXPECT_EQ(Int({"ZCARD", key}), kLater);
}

// Redis restored from an older snapshot: the set lacks tasks scheduled since,
// and its ready mark, complete when the snapshot was taken, is there again.
// The restore started the server again, so the mark names an older run of it:
// the set is rebuilt and holds every running task again.
TEST_F(Faults, TaskSetRestoredFromAnOlderSnapshotIsRebuilt) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  constexpr int kTasks = 150;
  auto ids = RunningTasks(kTasks);
  const std::string key = Id('k', 3), ready(kTaskExpiresReady);
  {
    TaskExpiresManage sweep(50ms, key);
    sweep.Serve();
    ASSERT_TRUE(Within(60s, [&] { return Str({"GET", ready}) == Ready(); }));
    sweep.Stop();
  }
  // The snapshot, taken while the set lacked the last 100 tasks.
  for (int i = 50; i < kTasks; ++i) Do({"ZREM", key, ids[i]});
  const std::string set_dump = raw_->Str({"DUMP", key}), mark_dump = raw_->Str({"DUMP", ready});
  ASSERT_NE(set_dump, "<none>");
  ASSERT_NE(mark_dump, "<none>");
  // The restore: a server started again with the snapshot's data.
  ASSERT_TRUE(redis_.Restart());
  raw_ = std::make_unique<redis::test::Raw>(redis_.port());
  for (const auto& [k, dump] : {std::pair{key, set_dump}, std::pair{ready, mark_dump}}) {
    auto* r = raw_->Command({"RESTORE", k, "0", dump});
    ASSERT_TRUE(r && r->type == REDIS_REPLY_STATUS) << k;
  }
  ASSERT_EQ(Int({"ZCARD", key}), 50);
  TaskExpiresManage sweep(50ms, key);
  sweep.Serve();
  const bool rebuilt = Within(60s, [&] { return sweep.Count().value_or(-1) == kTasks && Str({"GET", ready}) == Ready(); });
  sweep.Stop();
  EXPECT_TRUE(rebuilt) << sweep.Count().value_or(-1) << " of " << kTasks;
  for (const auto& id : ids) EXPECT_NE(Str({"ZSCORE", key, id}), "<none>") << id;
}

// The task sweep's own work goes on while it rebuilds: with the rebuild's
// page read held by a relay in front of the database, a task already due in
// the set is ended; then the rebuild completes.
TEST_F(Faults, DueTasksAreEndedWhileTheSetIsRebuilt) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  redis::test::StallProxy relay(MariaDBPort());
  ASSERT_GT(relay.port(), 0);
  std::string source = db.source();
  const std::string port = ":" + std::to_string(MariaDBPort()) + ")";
  source.replace(source.find(port), port.size(), ":" + std::to_string(relay.port()) + ")");
  auto engine = utils::db::Engine::Open("mysql", source);
  ASSERT_TRUE(engine) << engine.error().text;
  Use(*engine);
  auto ids = RunningTasks(10);
  const std::string key = Id('k', 8), ready(kTaskExpiresReady);
  Do({"ZADD", key, "1", ids.back()});  // due long ago
  auto ended = [&] {
    auto row = models::GetTask(ids.back());
    return row && row->State == models::kStateFailed;
  };
  relay.HoldNext("ORDER BY `id` LIMIT");  // the rebuild's page read
  TaskExpiresManage sweep(50ms, key);
  sweep.Serve();
  ASSERT_TRUE(Within(60s, [&] { return relay.Holding(); }));
  const bool ended_meanwhile = Within(60s, ended);
  EXPECT_TRUE(relay.Holding()) << "the rebuild was not held";
  EXPECT_NE(Str({"GET", ready}), Ready());
  relay.Release();
  EXPECT_TRUE(ended_meanwhile) << "the due task waited for the rebuild";
  EXPECT_TRUE(Within(60s, [&] { return Str({"GET", ready}) == Ready(); }));
  sweep.Stop();
  EXPECT_EQ(sweep.Count().value_or(-1), 9);
}

// Lines of the rebuilds: begun and ended (complete, cut off, or stopped
// with a lost claim), and the most that ran at once.
class RebuildLines : public utils::log::Muxer {
 public:
  bool Output(int, const std::source_location&, std::string_view text) override {
    std::lock_guard lock(mu_);
    if (text.find("start to reload") != text.npos) {
      ++started_;
      most_ = std::max(most_, ++running_);
    } else if (text.find("reload over") != text.npos || text.find("reload cut off") != text.npos) {
      --running_;
    } else if (text.find("was lost") != text.npos) {
      ++lost_;
    }
    return true;
  }
  int started() { std::lock_guard lock(mu_); return started_; }
  int most() { std::lock_guard lock(mu_); return most_; }
  int lost() { std::lock_guard lock(mu_); return lost_; }

 private:
  std::mutex mu_;
  int started_ = 0, running_ = 0, most_ = 0, lost_ = 0;
};

// Two processes' sweeps on one set with a claim of 2 s and a rebuild that
// takes longer (each page held 300 ms, standing for a slow database): the
// rebuild renews its claim as it goes, so the other never claims meanwhile,
// and once it is marked ready nobody rebuilds again, however many ticks pass.
TEST_F(Faults, ARebuildLongerThanItsClaimRunsOnceAndAlone) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  constexpr int kTasks = 8 * kReloadPageSize;
  RunningTasks(kTasks);
  const std::string key = Id('k', 9), ready(kTaskExpiresReady);
  auto lines = std::make_shared<RebuildLines>();
  utils::log::AddMuxer(lines);
  auto slow = AddOnLogLine("last task(", [](std::string_view) { std::this_thread::sleep_for(300ms); });
  std::atomic<int> ticks{0};
  TaskExpiresManage a(20ms, key), b(20ms, key);
  for (auto* s : {&a, &b}) {
    s->SetRebuildClaim(2s);
    s->SetClock([&] {
      ++ticks;
      return NowUnix();
    });
    s->Serve();
  }
  ASSERT_TRUE(Within(120s, [&] { return Str({"GET", ready}) == Ready(); }));
  slow->Disarm();
  const int ticks_at_ready = ticks.load();
  ASSERT_TRUE(Within(120s, [&] { return ticks.load() >= ticks_at_ready + 200; }));  // many ticks later
  a.Stop();
  b.Stop();
  EXPECT_EQ(lines->started(), 1);
  EXPECT_EQ(lines->most(), 1);
  EXPECT_EQ(lines->lost(), 0);
  EXPECT_EQ(a.Count().value_or(-1), kTasks);
}

// A rebuild whose claim another process took (here the test, after the
// rebuild's first page) stops before its next step and says so; it marks
// nothing ready. Once that claim is gone the set is rebuilt, once.
TEST_F(Faults, ARebuildThatLosesItsClaimStopsAndSaysSo) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  constexpr int kTasks = 3 * kReloadPageSize;
  RunningTasks(kTasks);
  const std::string key = Id('k', 10), ready(kTaskExpiresReady);
  auto lines = std::make_shared<RebuildLines>();
  utils::log::AddMuxer(lines);
  auto errors = AddLogCapture("", utils::log::kError);
  std::atomic<int> pages{0};
  auto take = AddOnLogLine("last task(", [&](std::string_view) {
    if (++pages == 1) (void)raw_->Command({"SET", ready, "rebuilding elsewhere", "PX", "60000"});
  });
  TaskExpiresManage sweep(20ms, key);
  sweep.Serve();
  ASSERT_TRUE(Within(60s, [&] { return lines->lost() == 1; }));
  take->Disarm();
  EXPECT_EQ(Str({"GET", ready}), "rebuilding elsewhere") << "the stopped rebuild changed the other's claim";
  EXPECT_EQ(errors->Count("rebuild stopped, its claim on"), 1);
  Do({"DEL", ready});  // the other process gave up
  ASSERT_TRUE(Within(60s, [&] { return Str({"GET", ready}) == Ready(); }));
  sweep.Stop();
  EXPECT_EQ(lines->started(), 2);
  EXPECT_EQ(lines->lost(), 1);
  EXPECT_EQ(sweep.Count().value_or(-1), kTasks);
}

// Counts the end notifications of each task.
class EndCounter : public IdleTaskWatcher {
 public:
  void OnTaskEnd(Task& task) override {
    std::lock_guard lock(mu_);
    ++ends_[task.Record.Id];
  }
  std::map<std::string, int> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> ends_;
};

// MariaDB killed (-9) in the middle of a run of forced ends, then started
// again: every task ends in state 3 and is announced exactly once, a task
// whose save was cut off with the server included.
TEST_F(Faults, DatabaseKilledMidForcedEndsAnnouncesEachEndOnce) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = utils::db::Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  Use(*engine);
  constexpr int kTasks = 400;
  auto ids = RunningTasks(kTasks);
  auto counter = std::make_shared<EndCounter>();
  TaskMng.AddWatcher(counter);
  const std::string key = Id('k', 4);
  TaskExpiresManage sweep(50ms, key);
  sweep.SetRetryDelay(1s);
  sweep.SetClock([] { return NowUnix() + kTaskExpirySeconds + 1; });  // every task expired
  std::atomic<int> forced{0};
  auto kill = AddOnLogLine("force finish", [&](std::string_view) {
    if (++forced == kTasks / 3) {
      EXPECT_TRUE(server.Stop(SIGKILL));
    }
  });
  sweep.Serve();
  ASSERT_TRUE(Within(120s, [&] { return forced.load() >= kTasks / 3; }));
  kill->Disarm();
  ASSERT_TRUE(server.Restart());
  auto ended = [&] {
    auto s = (*engine)->NewSession();
    auto n = utils::db::Count<models::Task>(s, "`state` = 3");
    return n ? *n : 0;
  };
  const bool all = Within(120s, [&] { return ended() == kTasks && sweep.Count().value_or(-1) == 0; });
  sweep.Stop();
  EXPECT_TRUE(all) << ended() << " of " << kTasks << " ended";
  auto ends = counter->Ends();
  for (const auto& id : ids) EXPECT_EQ(ends[id], 1) << id;
}

// A forced end whose save changed the row while its reply was lost (held by
// a relay until the read time-out ended the call): reported failed, the task
// goes back into the set; the retry finds it ended by that save and
// announces it then, once; further retries and an end saved by a report
// announce nothing.
TEST_F(Faults, ForcedEndSavedWithoutAReplyIsAnnouncedOnceByItsRetry) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  redis::test::StallProxy relay(MariaDBPort());
  ASSERT_GT(relay.port(), 0);
  std::string source = db.source();
  const std::string port = ":" + std::to_string(MariaDBPort()) + ")";
  source.replace(source.find(port), port.size(), ":" + std::to_string(relay.port()) + ")");
  // The read time-out ends the held call; a few seconds, as every other call
  // through the relay must meet it on a loaded machine too.
  utils::db::Options o;
  o.read_timeout = 5s;
  auto engine = utils::db::Engine::Open("mysql", source, o);
  ASSERT_TRUE(engine) << engine.error().text;
  Use(db.engine());
  auto ids = RunningTasks(2);
  models::SetDBEngine(*engine);
  auto counter = std::make_shared<EndCounter>();
  TaskMng.AddWatcher(counter);
  const std::string key = Id('k', 7);
  TaskExpiresManage sweep(1s, key);
  sweep.SetRetryDelay(1s);
  for (const auto& id : ids) ASSERT_TRUE(sweep.add(id, 1));  // taken from the set, as a check takes them

  relay.HoldNext("UPDATE `task`");
  std::thread end([&] { sweep.forceFinish({ids[0]}); });
  ASSERT_TRUE(Within(60s, [&] { return relay.Holding(); }));
  relay.ReleaseAndHoldNextReply();  // the update runs; its reply is held
  ASSERT_TRUE(Within(60s, [&] { return relay.Holding(); }));  // the server has answered: the save is in
  end.join();
  relay.Release();
  auto row = models::GetTask(ids[0]);
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->State, models::kStateFailed);
  EXPECT_EQ(counter->Ends()[ids[0]], 0) << "announced although its save failed";
  EXPECT_NE(Str({"ZSCORE", key, ids[0]}), "<none>") << "not put back";

  // The second task ends by a report meanwhile (no forced end of its own).
  auto other = GetTask(ids[1]);
  ASSERT_TRUE(other);
  transfer::api::msg::TaskState s;
  s.State = models::kStateFinished;
  other->processState(s);
  ASSERT_TRUE(other->Record.Save());
  ASSERT_EQ(counter->Ends()[ids[1]], 1);

  for (int retry = 0; retry < 2; ++retry) sweep.forceFinish(ids);
  EXPECT_EQ(counter->Ends()[ids[0]], 1);
  EXPECT_EQ(counter->Ends()[ids[1]], 1);
  EXPECT_EQ(Int({"ZCARD", key}), 0);
  EXPECT_EQ(Int({"HLEN", key + ":ending"}), 0);
}

// The node's report and a forced end of one task in the same second, with the
// forced end's save held by a row lock past the lock wait: the report's end
// (the same columns) is announced, the forced save fails without landing,
// and no retry announces it again. With the report first, the forced end
// finds the task gone from the set and leaves it. Every note goes.
TEST_F(Faults, AReportAndAForcedEndInOneSecondAnnounceOnce) {
  TestDb db(TestDriver::kMariaDB, [] {
    utils::db::Options o;
    o.read_timeout = 4s;  // the lock wait: 2 s
    return o;
  }());
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  auto ids = RunningTasks(2);
  const std::string key = Id('k', 11), ending = key + ":ending";
  auto sweep = std::make_shared<TaskExpiresManage>(1s, key);
  auto counter = std::make_shared<EndCounter>();
  TaskMng.AddWatcher(counter);
  TaskMng.AddWatcher(sweep);  // as the services run it: every end leaves the set
  sweep->SetRetryDelay(1s);
  for (const auto& id : ids) ASSERT_TRUE(sweep->add(id, 1));
  auto taken = sweep->check(NowUnix());
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  // The node's end report: loaded and applied (announced); saved by the
  // caller, again while a lock holds it back.
  auto report = [&](const std::string& id, int64_t at) {
    auto task = GetTask(id);
    EXPECT_TRUE(task);
    transfer::api::msg::TaskState s;
    s.State = models::kStateFailed;
    s.Timestamp = at;
    task->processState(s);
    return task->Record;
  };
  auto save = [&](models::Task record) { EXPECT_TRUE(Within(60s, [&] { return record.Save().has_value(); })); };

  // The forced end first, its save held by a lock.
  auto holder_engine = utils::db::Engine::Open("mysql", db.source());
  ASSERT_TRUE(holder_engine);
  auto holder = (*holder_engine)->NewSession();
  ASSERT_TRUE(holder.Begin());
  ASSERT_TRUE(holder.Exec("SELECT * FROM `task` WHERE `id` = ? FOR UPDATE", std::vector<utils::db::Value>{ids[0]}));
  std::thread forced([&] { sweep->forceFinish({ids[0]}); });
  ASSERT_TRUE(Within(60s, [&] { return Int({"HEXISTS", ending, ids[0]}) == 1; }));
  // The report in the same second as the forced end's mark, with its totals.
  const std::string mark = Str({"HGET", ending, ids[0]});
  const int64_t second = std::stoll(mark.substr(mark.find(' ') + 1));
  std::thread reported([&] { save(report(ids[0], second)); });  // its save waits for the lock too
  ASSERT_TRUE(Within(60s, [&] { return counter->Ends()[ids[0]] == 1; }));
  forced.join();  // the forced save gave up on the lock
  ASSERT_TRUE(holder.Rollback());
  holder.Close();
  reported.join();
  auto row = models::GetTask(ids[0]);
  ASSERT_TRUE(row);
  Task as_stored;
  as_stored.Record = *row;
  EXPECT_EQ(as_stored.EndMark(), mark) << "the report's end has the forced end's columns";

  // The report first, announced before its save; the batch that took the
  // task loads it still running and finds it gone from the set.
  auto reported_end = report(ids[1], NowUnix() - 5);
  EXPECT_EQ(counter->Ends()[ids[1]], 1);
  sweep->forceFinish({ids[1]});
  save(reported_end);
  row = models::GetTask(ids[1]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FinishAt, reported_end.FinishAt) << "the forced end saved over the report's";

  for (int retry = 0; retry < 2; ++retry) sweep->forceFinish(ids);
  EXPECT_EQ(counter->Ends()[ids[0]], 1);
  EXPECT_EQ(counter->Ends()[ids[1]], 1);
  EXPECT_EQ(Int({"ZCARD", key}), 0);
  EXPECT_EQ(Int({"HLEN", ending}), 0);
}

// The size the issue of a full rebuild is measured at, run by hand:
//   sweep_faults_test --gtest_also_run_disabled_tests --gtest_filter='*Rebuild200000*'
// (through ctest's fixtures, or with the MariaDB fixture started by hand).
TEST_F(Faults, DISABLED_Rebuild200000Rows) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  constexpr int kRows = 200000, kChunk = 5000;
  for (int from = 1; from <= kRows; from += kChunk) {
    std::vector<models::Package> ps;
    std::vector<models::Task> ts;
    for (int i = from; i < from + kChunk; ++i) {
      models::Package p;
      p.Id = Id('a', i);
      p.Title = "t";
      p.IsDeleted = true;
      p.DeletedAt = utils::db::Now();
      p.RealDeleteExpires = 86400;
      ps.push_back(p);
      models::Task t = services_test::TaskRecord(i, models::kStateRunning);
      ts.push_back(t);
    }
    ASSERT_TRUE(models::InsertAll(ps));
    ASSERT_TRUE(models::InsertAll(ts));
  }
  utils::log::SetLevel(utils::log::kWarning);
  auto timed = [](auto&& reload) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reload());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  PackageDeletion packages(1s, Id('k', 12));
  TaskExpiresManage tasks(1s, Id('k', 13));
  const double p = timed([&] { return packages.Reload(); });
  const double t = timed([&] { return tasks.Reload(); });
  EXPECT_EQ(Int({"ZCARD", Id('k', 12)}), kRows);
  EXPECT_EQ(Int({"ZCARD", Id('k', 13)}), kRows);
  std::printf("rebuild of %d soft-deleted packages: %.2f s; of %d running tasks: %.2f s\n", kRows, p, kRows, t);
  RecordProperty("package_rebuild_s", std::to_string(p));
  RecordProperty("task_rebuild_s", std::to_string(t));
}

// How often each sweep rebuilds with nothing lost, run by hand: both sweeps
// ticking every second for ten minutes (past the old timed rebuild's 300 s).
TEST_F(Faults, DISABLED_RebuildsInTenMinutes) {
  TestDb db(TestDriver::kMariaDB);
  ASSERT_TRUE(db.engine());
  Use(db.engine());
  RunningTasks(2000);
  DeletedPackages(1, 2000, 86400);
  auto starts = AddLogCapture("", utils::log::kInfo);
  TaskExpiresManage tasks(1s, Id('k', 14));
  PackageDeletion packages(1s, Id('k', 15));
  tasks.Serve();
  std::thread serve([&] { packages.Serve(); });
  std::this_thread::sleep_for(600s);
  tasks.Stop();
  packages.Stop();
  serve.join();
  const int t = starts->Count("<TaskExpiresManage> start to reload");
  const int p = starts->Count("<PackageRealDeletion> start to reload");
  std::printf("rebuilds in 600 s: task sweep %d, deletion sweep %d\n", t, p);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(p, 1);
}

// Threads of this process.
int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// MariaDB stopped (SIGSTOP) under both sweeps while work keeps falling due:
// each sweep waits on at most one batch (threads stay bounded), and once the
// server resumes every due package is removed and every expired task ended.
TEST_F(Faults, DatabaseStoppedUnderBothSweepsKeepsThreadsBoundedAndLosesNothing) {
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  utils::db::Options o;
  o.connect_timeout = o.read_timeout = o.write_timeout = 6s;
  auto engine = utils::db::Engine::Open("mysql", server.Source(), o);
  ASSERT_TRUE(engine) << engine.error().text;
  Use(*engine);
  constexpr int kTasks = 100, kPackages = 60;
  RunningTasks(kTasks);
  // Packages falling due a few seconds from now, about when the server stops.
  for (int d = 3; d <= 8; ++d) DeletedPackages(d * 1000, kPackages / 6, d);
  const std::string pkeys = Id('k', 5), tkeys = Id('k', 6);
  TaskExpiresManage tasks(100ms, tkeys);
  tasks.SetRetryDelay(1s);
  std::atomic<int64_t> offset{0};
  tasks.SetClock([&] { return NowUnix() + offset.load(); });
  PackageDeletion packages(100ms, pkeys);
  packages.SetRetryDelay(1s);
  tasks.Serve();
  std::thread serve([&] { packages.Serve(); });
  ASSERT_TRUE(Within(60s, [&] {  // both rebuilds complete: the sweeps are at their ticks
    return Str({"GET", std::string(kTaskExpiresReady)}) == Ready() &&
           Str({"GET", std::string(kPackageDeletionReady)}) == Ready();
  }));
  const int before = Threads();
  ASSERT_TRUE(server.Signal(SIGSTOP));
  offset = kTaskExpirySeconds + 1;  // every task expires
  int most = before;
  const auto resume = std::chrono::steady_clock::now() + 8s;  // the stop's length, not a bound
  while (std::chrono::steady_clock::now() < resume) {
    most = std::max(most, Threads());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(server.Signal(SIGCONT));
  RecordProperty("threads_before", before);
  RecordProperty("threads_most", most);
  EXPECT_LE(most, before + 2) << "one batch thread per sweep at most";
  auto left = [&](const char* where) {
    auto s = (*engine)->NewSession();
    auto n = utils::db::Count<models::Task>(s, where);
    return n ? *n : 999999;
  };
  const bool done = Within(120s, [&] {
    return left("`state` <> 3") == 0 && tasks.Count().value_or(-1) == 0 && SoftDeletedLeft(**engine) == 0 &&
           Int({"ZCARD", pkeys}) == 0;
  });
  tasks.Stop();
  packages.Stop();
  serve.join();
  EXPECT_TRUE(done) << left("`state` <> 3") << " tasks running, " << SoftDeletedLeft(**engine) << " packages left";
}

}  // namespace
