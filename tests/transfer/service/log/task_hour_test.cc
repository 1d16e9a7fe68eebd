// The hourly task log: report sequences with hour boundaries, stepped by the
// reports' own timestamps, and the rows they leave in the database.
#include "transfer/service/log/task_hour.h"

#include <gtest/gtest.h>

#include "tests/transfer/service/core/services_fixture.h"

namespace {

using namespace transfer::service::log;
namespace models = transfer::models;
namespace core = transfer::service::core;
using services_test::Id;

// The start of a clock hour ("10:00"); the cases count from it.
constexpr int64_t H = 1700000000 - 1700000000 % 3600;

// One progress report: its own timestamp, the sampled bitrate, and the task's cumulative traffic
// and byte totals at that moment.
struct Report {
  int64_t at;
  uint64_t bitrate, traffic, bytes;  // the task's totals as of this report
};

// One expected hourly row. Traffic and size are the growth of the totals within the row, and
// period is finish minus start in seconds. The minutes field is the per-minute mean bitrates as
// text, with zero samples left out.
struct Row {
  int64_t start, finish;
  int period;
  uint64_t traffic, size, min, max, avg;
  std::string minutes;
};

// One scenario: the task start, the reports in order, the end totals and time, and the rows
// expected ordered by start.
struct HourCase {
  const char* name;
  int64_t start;
  std::vector<Report> reports;
  Report end;  // bitrate unused
  std::vector<Row> rows;
  int cross_hours;  // of the accumulator left at the end
};
// Tests are named by their case name only, so failures name the scenario.
void PrintTo(const HourCase& c, std::ostream* os) { *os << c.name; }

// Take the first case. The report at +3585 only samples. The one at +3610 is past the hour, so the
// first row closes at the previous report (period 15, traffic 100, size 90) and a new one starts
// at +3600. The end at +3620 gives period 20, traffic 400-100=300, size 330-90=240. In
// QuietHoursBetweenReports the jump from +1800 to +9000 leaves a zero-length row at +3600 holding
// the 50-10=40 growth, and the last row at +7200 gets 80-50=30.
const HourCase kCases[] = {
    {"ReportAfterTheHourEndsIt", H + 3570, {{H + 3585, 1000, 100, 90}, {H + 3610, 2000, 300, 250}}, {H + 3620, 0, 400, 330},
     {{H + 3570, H + 3585, 15, 100, 90, 1000, 1000, 1000, "[1000]"},
      {H + 3600, H + 3620, 20, 300, 240, 2000, 2000, 2000, "[2000]"}},
     1},
    {"ReportExactlyAtTheHour", H + 10, {{H + 3600, 500, 10, 10}}, {H + 3700, 0, 20, 20},
     {{H + 10, H + 10, 0, 0, 0, 0, 0, 0, ""}, {H + 3600, H + 3700, 100, 20, 20, 500, 500, 500, "[500]"}},
     1},
    {"OneMinuteMeanMinAndMax", H, {{H + 5, 100, 1, 1}, {H + 10, 300, 2, 2}, {H + 20, 200, 3, 3}, {H + 30, 0, 4, 4}},
     {H + 40, 0, 5, 5}, {{H, H + 40, 40, 5, 5, 100, 300, 200, "[200]"}}, 0},
    {"ZeroSamplesAreNone", H, {{H + 5, 0, 1, 1}, {H + 70, 0, 2, 2}}, {H + 80, 0, 3, 3},
     {{H, H + 80, 80, 3, 3, 0, 0, 0, ""}}, 0},
    {"EveryMinuteItsMean", H,
     {{H + 10, 100, 1, 1}, {H + 70, 300, 2, 2}, {H + 75, 500, 3, 3}, {H + 200, 0, 4, 4}, {H + 250, 700, 5, 5}},
     {H + 260, 0, 6, 6}, {{H, H + 260, 260, 6, 6, 100, 700, 400, "[100,400,700]"}}, 0},
    {"ThreeHourEnds", H + 100,
     {{H + 3700, 10, 10, 10}, {H + 7300, 20, 20, 20}, {H + 10900, 30, 30, 30}}, {H + 11000, 0, 40, 40},
     {{H + 100, H + 100, 0, 0, 0, 0, 0, 0, ""},
      {H + 3600, H + 3600, 0, 10, 10, 10, 10, 10, "[10]"},
      {H + 7200, H + 7200, 0, 10, 10, 20, 20, 20, "[20]"},
      {H + 10800, H + 11000, 200, 20, 20, 30, 30, 30, "[30]"}},
     3},
    {"QuietHoursBetweenReports", H + 1200, {{H + 1800, 1000, 10, 10}, {H + 9000, 0, 50, 50}, {H + 9060, 0, 70, 70}},
     {H + 9100, 0, 80, 80},
     {{H + 1200, H + 1800, 600, 10, 10, 1000, 1000, 1000, "[1000]"},
      {H + 3600, H + 3600, 0, 40, 40, 0, 0, 0, ""},
      {H + 7200, H + 9100, 1900, 30, 30, 0, 0, 0, ""}},
     2},
};

// Each case gets a fresh 100-entry in-memory LRU cache with a one-hour expiry as the task-hour
// store. TearDown clears it again so no other test sees the accumulators.
class TaskHours : public services_test::Services, public testing::WithParamInterface<HourCase> {
 protected:
  void SetUp() override {
    Services::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(models::SyncLogTables());
    SetTaskHourCache(cache_);
  }
  void TearDown() override {
    SetTaskHourCache(nullptr);
    Services::TearDown();
  }
  std::shared_ptr<utils::cache::LRUCache> cache_ = std::make_shared<utils::cache::LRUCache>(
      std::make_shared<utils::cache::MemoryStore>(), 100, std::chrono::hours(1));
};

// Seconds since the epoch as a model time.
models::Time At(int64_t s) { return models::Time(std::chrono::seconds(s)); }

TEST_P(TaskHours, Rows) {
  const HourCase& c = GetParam();
  core::Task task;
  task.Record.Id = Id('e', 1);
  task.Record.UserId = Id('b', 1);
  task.Record.ProjectId = Id('c', 1);
  task.Record.Operation = models::kOperationUpload;
  task.Record.PeerIp = "127.0.0.3";
  task.Record.StartAt = At(c.start);
  {
    LogTaskHour w;
    // The start has to come first. It creates the accumulator that running reports and the end
    // look up by task id.
    w.OnTaskStart(task);
    for (const auto& r : c.reports) {
      // The totals are set on the task before each report because the writer reads them from the
      // task, not from the report.
      task.RTTotalTraffic = r.traffic;
      task.RTTotalBytes = r.bytes;
      transfer::api::msg::TaskState s;
      // Hours are stepped by the report's Timestamp, so the cases control the boundaries without
      // waiting on the clock.
      s.Timestamp = r.at;
      s.Bitrate = r.bitrate;
      w.OnTaskRunning(task, s);
    }
    task.RTTotalTraffic = c.end.traffic;
    task.RTTotalBytes = c.end.bytes;
    // FinishAt is the finish of the last row, and the end totals close it.
    task.Record.FinishAt = At(c.end.at);
    w.OnTaskEnd(task);
  }
  auto s = db_.engine()->NewSession();
  auto rows = utils::db::Find<models::LogTaskHour>(s, "", {}, "ORDER BY `start_at`");
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), c.rows.size());
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = (*rows)[i];
    const Row& want = c.rows[i];
    EXPECT_EQ(got.StartAt, At(want.start));
    EXPECT_EQ(got.FinishAt, At(want.finish));
    EXPECT_EQ(got.Period, want.period);
    EXPECT_EQ(got.Traffic, want.traffic);
    EXPECT_EQ(got.Size, want.size);
    EXPECT_EQ(got.MinBitrate, want.min);
    EXPECT_EQ(got.MaxBitrate, want.max);
    EXPECT_EQ(got.AvgBitrate, want.avg);
    EXPECT_EQ(got.MinuteBitrateStr, want.minutes);
    EXPECT_EQ(got.TaskId, task.Record.Id);
    EXPECT_EQ(got.PeerIp, "127.0.0.3");
  }
  // The accumulator stays in the cache after the end, so its count of crossed hours can be
  // checked.
  auto hour = getTaskHour(task.Record.Id);
  ASSERT_TRUE(hour);
  EXPECT_EQ(hour->CrossHourCnt, c.cross_hours);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskHours, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Progress and the end arrive with no OnTaskStart, so the cache has no entry for the task.
TEST(TaskHourEvents, WithoutAStartNothingIsWritten) {
  // No cache entry: neither progress nor the end writes a row or fails.
  SetTaskHourCache(std::make_shared<utils::cache::LRUCache>(std::make_shared<utils::cache::MemoryStore>(), 10,
                                                            std::chrono::hours(1)));
  core::Task task;
  task.Record.Id = Id('e', 2);
  LogTaskHour w;
  transfer::api::msg::TaskState s;
  s.Timestamp = H + 7200;
  w.OnTaskRunning(task, s);
  w.OnTaskEnd(task);
  EXPECT_FALSE(getTaskHour(task.Record.Id));
  // A missing accumulator is an error with the text "no task hour", not an empty value.
  EXPECT_EQ(getTaskHour(task.Record.Id).error().text, "no task hour");
  SetTaskHourCache(nullptr);
}

}  // namespace
