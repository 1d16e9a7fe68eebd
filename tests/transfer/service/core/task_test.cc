// Task view, state machine and task manager over real redis-server and MariaDB servers.
#include "transfer/service/core/task.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/transfer/service/core/services_fixture.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
namespace msg = transfer::api::msg;

using services_test::Id;

// Records every notification as one line.
class Recorder : public TaskWatcher {
 public:
  void OnTaskCreate(Task& t) override { calls.push_back("create " + t.Record.Id); }
  void OnTaskEnd(Task& t) override { calls.push_back(fmt::format("end {} {}", t.Record.Id, t.Record.State)); }
  void OnTaskRunning(Task& t, const msg::TaskState& s) override {
    calls.push_back(fmt::format("running {} {}", t.Record.Id, s.SegmentId));
  }
  void OnTaskStart(Task& t) override { calls.push_back("start " + t.Record.Id); }
  std::vector<std::string> calls;
};

// The watcher stays registered with the process-wide manager; each test
// process runs one case, so it sees only its own case's notifications.
std::shared_ptr<Recorder> TheRecorder() {
  static auto r = [] {
    auto rec = std::make_shared<Recorder>();
    TaskMng.AddWatcher(rec);
    TaskMng.AddWatcher(rec);  // once only
    TaskMng.AddWatcher(nullptr);
    return rec;
  }();
  return r;
}

TEST(StageAvg, MeanOverStages) {
  StageAvg a;
  a.StageCnt = 3;
  EXPECT_EQ(a.CalcAvg(), 0u);
  for (uint64_t v : {1, 2, 4}) a.Input(v);  // stage mean 2 (7/3 truncated)
  EXPECT_EQ(a.StageValues, std::vector<uint64_t>{2});
  EXPECT_TRUE(a.Values.empty());
  a.Input(10);
  EXPECT_EQ(a.CalcAvg(), (2u * 3 + 10) / 4);
  StageAvg big;
  big.StageCnt = 2;
  big.Input(UINT64_MAX);
  big.Input(UINT64_MAX);
  EXPECT_EQ(big.CalcAvg(), UINT64_MAX);  // no overflow of the sums
}

TEST(TaskForms, PrintableForm) {
  Task t;
  t.Record.Id = "t";
  t.Record.UserId = "u";
  t.Record.FileId = "f";
  for (auto [op, want] : std::vector<std::pair<int, std::string>>{
           {0, "<Task(t u_?_f)>"}, {1, "<Task(t u_u_f)>"}, {2, "<Task(t u_d_f)>"}, {9, "<Task(t u_?_f)>"}}) {
    t.Record.Operation = op;
    EXPECT_EQ(t.String(), want);
  }
}

TEST(TaskForms, BitrateSamples) {
  Task t;
  t.processBitrate(0);
  EXPECT_EQ(t.Minbitrate, 0u);
  EXPECT_FALSE(t.StageBitrates);
  for (uint64_t b : {500, 300, 800, 0, 400}) t.processBitrate(b);
  EXPECT_EQ(t.Bitrate, 400u);
  EXPECT_EQ(t.Minbitrate, 300u);
  EXPECT_EQ(t.Maxbitrate, 800u);
  EXPECT_EQ(t.StageBitrates->Values.size(), 4u);
  EXPECT_EQ(t.StageBitrates->CalcAvg(), 500u);
}

class Tasks : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    if (HasFatalFailure()) return;
    SetTaskCache(cache_);
    recorder_ = TheRecorder();
    recorder_->calls.clear();
    project_ = Id('c', 1);
    (void)raw_.Command({"DEL", ActiveTasksKey(project_)});
  }
  void TearDown() override {
    (void)raw_.Command({"DEL", ActiveTasksKey(project_)});
    SetTaskCache(nullptr);
    Services::TearDown();
  }
  models::Task Stored(int n) {
    models::Task r;
    r.Id = Id('e', n);
    r.UserId = Id('b', 1);
    r.FileId = Id('f', 1);
    r.PackageId = Id('a', 1);
    r.ProjectId = project_;
    r.Operation = models::kOperationDownload;
    EXPECT_TRUE(models::Insert(r));
    return r;
  }
  std::vector<std::string> Active() {
    auto m = raw_.List({"SMEMBERS", ActiveTasksKey(project_)});
    std::sort(m.begin(), m.end());
    return m;
  }

  std::shared_ptr<utils::cache::LRUCache> cache_ = std::make_shared<utils::cache::LRUCache>(
      std::make_shared<utils::cache::MemoryStore>(), 100, std::chrono::hours(1));
  std::shared_ptr<Recorder> recorder_;
  std::string project_;
};

msg::TaskState Progress(std::string seg, uint64_t bitrate, uint64_t bytes, uint64_t traffic, int64_t ts) {
  msg::TaskState s;
  s.SegmentId = std::move(seg);
  s.Bitrate = bitrate;
  s.TotalBytes = bytes;
  s.TotalTraffic = traffic;
  s.Timestamp = ts;
  return s;
}
msg::TaskState StateReport(int state, uint64_t bytes = 0, uint64_t traffic = 0, int64_t ts = 0) {
  msg::TaskState s;
  s.State = state;
  s.TotalBytes = bytes;
  s.TotalTraffic = traffic;
  s.Timestamp = ts;
  return s;
}

struct Step {
  msg::TaskState report;
  bool state_changed;
  bool progress_changed;
  int state;        // the record's state after it
  bool active;      // the task is in its project's active set after it
  std::vector<std::string> calls;  // notifications of this step, "%" for the task id
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // The record after the last step.
  uint64_t total_bytes, total_traffic, avg, min, max;
  int64_t start_at, finish_at;  // Unix seconds, 0 for none
};

std::vector<std::string> Filled(const std::vector<std::string>& calls, const std::string& id) {
  std::vector<std::string> out;
  for (auto c : calls) {
    if (auto p = c.find('%'); p != std::string::npos) c.replace(p, 1, id);
    out.push_back(c);
  }
  return out;
}

// The last whole second a record's time (nanoseconds since 1970) can hold.
constexpr int64_t kLastRecordSecond = std::numeric_limits<int64_t>::max() / 1000000000;

TEST_F(Tasks, ReportSequences) {
  const std::vector<Sequence> table = {
      {"start, progress, finish",
       {{StateReport(1, 0, 0, 100), true, false, 1, true, {"start %"}},
        {Progress("s1", 400, 10, 12, 101), false, true, 1, true, {"running % s1"}},
        {Progress("s2", 200, 20, 24, 102), false, true, 1, true, {"running % s2"}},
        {StateReport(2, 0, 0, 110), true, false, 2, false, {"end % 2"}}},
       20, 24, 300, 200, 400, 100, 110},
      {"first progress starts the task and keeps state 0",
       {{Progress("s1", 0, 5, 6, 50), true, true, 0, true, {"start %", "running % s1"}},
        {Progress("s1", 0, 5, 6, 51), true, false, 0, true, {"start %", "running % s1"}},
        {StateReport(3, 7, 9, 60), true, false, 3, false, {"end % 3"}}},
       7, 9, 0, 0, 0, 51, 60},
      {"fail without traffic stores state 0",
       {{StateReport(1, 0, 0, 10), true, false, 1, true, {"start %"}},
        {StateReport(3, 0, 0, 20), true, false, 0, false, {"end % 0"}}},
       0, 0, 0, 0, 0, 10, 20},
      {"stop, repeated end and late progress",
       {{StateReport(1, 0, 0, 10), true, false, 1, true, {"start %"}},
        {Progress("s1", 100, 1, 1, 11), false, true, 1, true, {"running % s1"}},
        {StateReport(3, 0, 0, 12), true, false, 3, false, {"end % 3"}},
        {StateReport(3, 0, 0, 13), true, false, 3, false, {"end % 3"}},
        {Progress("s1", 0, 1, 1, 14), false, false, 3, false, {"running % s1"}}},
       1, 1, 100, 100, 100, 10, 13},
      {"out of order: end before start, unknown and state 0",
       {{StateReport(2, 8, 8, 30), true, false, 2, false, {"end % 2"}},
        {StateReport(7), false, false, 2, false, {}},
        {StateReport(-1), false, false, 2, false, {}},
        {StateReport(1, 0, 0, 31), true, false, 1, false, {}},
        {StateReport(0), true, false, 0, false, {}}},
       8, 8, 0, 0, 0, 0, 30},
      // Report times past what a record's time holds are held at its last
      // second rather than wrapping round to long ago.
      {"report times past the end of a record's time",
       {{StateReport(1, 0, 0, std::numeric_limits<int64_t>::max()), true, false, 1, true, {"start %"}},
        {StateReport(2, 5, 5, std::numeric_limits<int64_t>::max() / 2), true, false, 2, false, {"end % 2"}}},
       5, 5, 0, 0, 0, kLastRecordSecond, kLastRecordSecond},
  };
  int n = 0;
  for (const auto& seq : table) {
    SCOPED_TRACE(seq.name);
    auto rec = Stored(++n);
    auto task = GetTask(rec.Id);
    ASSERT_TRUE(task) << task.error().text;
    for (const auto& step : seq.steps) {
      recorder_->calls.clear();
      auto report = step.report;
      auto [sc, pc] = task->processState(report);
      EXPECT_EQ(sc, step.state_changed);
      EXPECT_EQ(pc, step.progress_changed);
      EXPECT_EQ(task->Record.State, step.state);
      EXPECT_EQ(recorder_->calls, Filled(step.calls, rec.Id));
      EXPECT_EQ(Active(), step.active ? std::vector<std::string>{rec.Id} : std::vector<std::string>{});
      if (step.report.State >= 0 && step.report.State <= 3) {
        EXPECT_GT(report.Timestamp, 0);
      }
    }
    const auto& r = task->Record;
    EXPECT_EQ(r.TotalBytes, seq.total_bytes);
    EXPECT_EQ(r.TotalTraffic, seq.total_traffic);
    EXPECT_EQ(r.AvgBitrate, seq.avg);
    EXPECT_EQ(r.MinBitrate, seq.min);
    EXPECT_EQ(r.MaxBitrate, seq.max);
    auto secs = [](models::Time t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(secs(r.StartAt), seq.start_at);
    EXPECT_EQ(secs(r.FinishAt), seq.finish_at);
    (void)raw_.Command({"DEL", ActiveTasksKey(project_)});
  }
}

TEST_F(Tasks, ViewSurvivesInTheCache) {
  auto rec = Stored(1);
  rec.MaxBitrate = 900;
  rec.MinBitrate = 50;
  ASSERT_TRUE(rec.Save());
  auto task = GetTask(rec.Id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Maxbitrate, 900u);  // repaired from the row
  EXPECT_EQ(task->Minbitrate, 50u);
  ASSERT_TRUE(task->StageBitrates);
  EXPECT_EQ(task->StageBitrates->StageCnt, 1000);

  auto s = Progress("s1", 700, 3, 4, 5);
  task->processState(s);
  ASSERT_TRUE(task->SaveCache());
  auto text = cache_->Get(rec.Id);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"StageBitrates":{"StageCnt":1000,"Values":[700],"StageValues":null},"Bitrate":700,)"
            R"("Maxbitrate":900,"Minbitrate":50,"RTTotalBytes":3,"RTTotalTraffic":4})");
  auto again = GetTask(rec.Id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RTTotalTraffic, 4u);
  EXPECT_EQ(again->StageBitrates->Values, std::vector<uint64_t>{700});
  EXPECT_EQ(again->Record, rec);  // the row, not anything cached

  ASSERT_TRUE(cache_->Put(rec.Id, "{not json"));
  EXPECT_FALSE(GetTask(rec.Id));
  EXPECT_TRUE(GetTask(Id('e', 99)).error().Is(models::ErrNotExist));
  EXPECT_EQ(getTask(nullptr).error().text, "task model is nil");
}

TEST_F(Tasks, ForceFinish) {
  auto rec = Stored(1);
  auto task = GetTask(rec.Id);
  ASSERT_TRUE(task);
  auto s = Progress("s1", 100, 10, 11, 0);
  task->processState(s);
  ASSERT_EQ(Active(), std::vector<std::string>{rec.Id});
  recorder_->calls.clear();
  ASSERT_TRUE(task->ForceFinish());
  EXPECT_EQ(recorder_->calls, std::vector<std::string>{"end " + rec.Id + " 3"});
  EXPECT_TRUE(Active().empty());
  auto row = models::GetTask(rec.Id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, 3);
  EXPECT_EQ(row->TotalTraffic, 11u);
  EXPECT_NE(row->FinishAt, models::Time{});
  auto again = task->ForceFinish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, task->String() + " has been finished");

  // Never carried traffic: stored with state 0 and a finish time.
  auto idle = GetTask(Stored(2).Id);
  ASSERT_TRUE(idle->ForceFinish());
  row = models::GetTask(idle->Record.Id);
  EXPECT_EQ(row->State, 0);
  EXPECT_NE(row->FinishAt, models::Time{});
}

// The expiry sweep loaded a task; its normal end is saved before the forced
// end: the stored end stays and nothing more is announced. A task that is
// still unfinished in the database is ended as before.
TEST_F(Tasks, ForceFinishLeavesATaskThatEndedMeanwhile) {
  struct Case {
    const char* name;
    std::optional<msg::TaskState> saved_end;  // saved between the load and the forced end
    int state;
    uint64_t traffic;
    std::vector<std::string> calls;  // of the forced end, "%" for the task id
  };
  const std::vector<Case> cases = {
      {"finished meanwhile", StateReport(2, 1000, 1000), 2, 1000, {}},
      {"failed meanwhile", StateReport(3, 5, 5), 3, 5, {}},
      {"still running", std::nullopt, 3, 11, {"end % 3"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Stored(++n);
    auto running = GetTask(rec.Id);
    ASSERT_TRUE(running);
    auto p = Progress("s1", 100, 10, 11, 0);
    running->processState(p);
    ASSERT_TRUE(running->Record.Save());
    ASSERT_TRUE(running->SaveCache());
    auto stale = GetTask(rec.Id);  // the sweep's copy
    ASSERT_TRUE(stale);
    if (c.saved_end) {
      auto end = *c.saved_end;
      running->processState(end);
      ASSERT_TRUE(running->Record.Save());
    }
    recorder_->calls.clear();
    ASSERT_TRUE(stale->ForceFinish());
    EXPECT_EQ(recorder_->calls, Filled(c.calls, rec.Id));
    auto row = models::GetTask(rec.Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, c.state);
    EXPECT_EQ(row->TotalTraffic, c.traffic);
  }
}

// With no view of the task in the cache (a cold cache after a restart, or an
// evicted entry) the forced end keeps the row's totals and stores a finished
// state, not 0 with the totals zeroed.
TEST_F(Tasks, ForceFinishWithoutACachedViewKeepsTheRowsTotals) {
  int n = 0;
  for (uint64_t traffic : {uint64_t{10}, UINT64_MAX}) {
    SCOPED_TRACE(traffic);
    auto rec = Stored(++n);
    rec.State = models::kStateRunning;
    rec.TotalBytes = 7;
    rec.TotalTraffic = traffic;
    ASSERT_TRUE(rec.Save());
    auto task = GetTask(rec.Id);  // nothing cached under this id
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->ForceFinish());
    auto row = models::GetTask(rec.Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, models::kStateFailed);
    EXPECT_EQ(row->TotalTraffic, traffic);
    EXPECT_EQ(row->TotalBytes, 7u);
  }
}

TEST_F(Tasks, ForceFinishSaveErrorIsReturned) {
  auto task = GetTask(Stored(1).Id);
  ASSERT_TRUE(task);
  task->Record.PeerIp = std::string(300, 'x');  // too long for its column: the save is refused
  auto r = task->ForceFinish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("peer_ip"), std::string::npos) << r.error().text;
}

}  // namespace
