/*
 * Writes one traffic log row per task per clock hour. A TaskHour is kept as JSON in the shared LRU
 * cache under the task id. OnTaskStart creates it; OnTaskRunning loads, updates and saves it on
 * each report. When a report reaches NextHour, the hour's row goes to worker_ and the next period
 * starts. OnTaskEnd writes the last row. The worker fills in the names and inserts each row, away
 * from the caller.
 */
#include "transfer/service/log/task_hour.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "transfer/service/core/unix_time.h"
#include "transfer/service/log/names.h"
#include "transfer/service/record_id.h"
#include "utils/log/log.h"

namespace transfer::service::log {

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kMinute = 60;
// Capacity of worker_'s queue of rows waiting to be written.
constexpr std::size_t kHourQueue = 100;

std::mutex cache_mu;
std::shared_ptr<utils::cache::LRUCache> task_hour_cache;  // guarded by cache_mu

Error Failed(std::string text) { return Error{Error::Kind::kFailed, std::move(text)}; }

core::StageAvg HourStage() {
  core::StageAvg s;
  s.StageCnt = kHourStageCnt;
  return s;
}

// Without a cache, or when encoding fails, the state is not stored; later reports then find no
// hour and are ignored.
void SaveHour(const std::string& task_id, const TaskHour& hour) {
  auto cache = TaskHourCache();
  if (!cache) return;
  auto text = utils::json::Marshal(hour);
  if (!text) return;
  (void)cache->Put(task_id, *text);
}

}  // namespace

std::shared_ptr<utils::cache::LRUCache> TaskHourCache() {
  std::lock_guard lock(cache_mu);
  return task_hour_cache;
}

void SetTaskHourCache(std::shared_ptr<utils::cache::LRUCache> cache) {
  std::lock_guard lock(cache_mu);
  task_hour_cache = std::move(cache);
}

void TaskHour::startPeriod(int64_t p) {
  // Both boundaries round up from p: p = 7322 gives NextHour 10800 and NextMinute 7380.
  NextHour = core::SaturatingAdd(p - p % kHour, kHour);
  NextMinute = core::SaturatingAdd(p - p % kMinute, kMinute);
  StartTimestamp = UpdateTimestamp = p;
  StageBitrates = HourStage();
}

void TaskHour::inputBitrate(uint64_t b) {
  if (b == 0) return;
  // 0 marks Minbitrate as unset, so the first non-zero rate seeds it; zero rates are skipped
  // entirely.
  if (Minbitrate == 0) Minbitrate = b;
  if (b > Maxbitrate) {
    Maxbitrate = b;
  } else if (b < Minbitrate) {
    Minbitrate = b;
  }
  BitratesForMinute.push_back(b);
  // Created here as well, for a state decoded without it.
  if (!StageBitrates) StageBitrates = HourStage();
  StageBitrates->Input(b);
}

void TaskHour::closeMinute() {
  if (BitratesForMinute.empty()) return;
  // A 128-bit sum keeps many large rates from overflowing before the division.
  unsigned __int128 sum = 0;
  for (uint64_t b : BitratesForMinute) sum += b;
  const auto mean = static_cast<uint64_t>(sum / BitratesForMinute.size());
  if (mean > 0) MinuteBitrates.push_back(mean);
}

namespace {

// Seconds from start to end as the period column holds them (INT, as other
// readers of the table know it): held at the column's ends, never wrapped.
int PeriodColumn(int64_t start, int64_t end) {
  int64_t d = 0;
  // Example: start 100 and end 3700 give 3600.
  if (__builtin_sub_overflow(end, start, &d)) d = end > start ? INT64_MAX : INT64_MIN;
  return static_cast<int>(std::clamp<int64_t>(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

models::LogTaskHour TaskHour::end() {
  closeMinute();
  models::LogTaskHour row;
  row.Id = NewRecordId();
  if (task != nullptr) {
    const models::Task& t = task->Record;
    row.TaskId = t.Id;
    row.UserId = t.UserId;
    row.FileId = t.FileId;
    row.PackageId = t.PackageId;
    row.ProjectId = t.ProjectId;
    row.ZoneId = t.ZoneId;
    row.Operation = t.Operation;
    row.DolvBackend = t.DolvBackend;
    row.AllocatedBitrate = t.AllocatedBitrate;
    row.PeerIp = t.PeerIp;
  }
  if (!MinuteBitrates.empty()) row.MinuteBitrateStr = fmt::format("[{}]", fmt::join(MinuteBitrates, ","));
  row.AvgBitrate = StageBitrates ? StageBitrates->CalcAvg() : 0;
  // Totals only grow; a smaller one (a task record replaced) counts as none.
  row.Traffic = RTTotalTraffic > TrafficStart ? RTTotalTraffic - TrafficStart : 0;
  row.Size = RTTotalBytes > SizeStart ? RTTotalBytes - SizeStart : 0;
  row.Period = PeriodColumn(StartTimestamp, UpdateTimestamp);
  row.StartAt = core::TimeOfUnix(StartTimestamp);
  row.FinishAt = core::TimeOfUnix(UpdateTimestamp);
  row.MinBitrate = Minbitrate;
  row.MaxBitrate = Maxbitrate;
  return row;
}

// A missing cache and a missing entry both give "no task hour".
std::expected<TaskHour, Error> getTaskHour(std::string_view task_id) {
  auto cache = TaskHourCache();
  std::optional<std::string> text;
  if (cache) text = cache->Get(std::string(task_id));
  if (!text) return std::unexpected(Failed("no task hour"));
  auto hour = utils::json::Decode<TaskHour>(*text);
  if (!hour) return std::unexpected(Failed(hour.error().Text()));
  return std::move(*hour);
}

// The lambda captures this, so the worker calls log for each queued row.
LogTaskHour::LogTaskHour() : worker_(kHourQueue, [this](models::LogTaskHour row) { log(std::move(row)); }) {}

void LogTaskHour::OnTaskStart(Task& task) {
  TaskHour hour;
  hour.startPeriod(core::UnixSeconds(task.Record.StartAt));
  hour.RTTotalTraffic = task.RTTotalTraffic;
  hour.RTTotalBytes = task.RTTotalBytes;
  SaveHour(task.Record.Id, hour);
}

void LogTaskHour::OnTaskRunning(Task& task, const api::msg::TaskState& s) {
  auto hour = getTaskHour(task.Record.Id);
  if (!hour) return;
  // The task pointer is not among the JSON fields, so it is set again after every decode.
  hour->task = &task;
  const int64_t t = s.Timestamp;
  if (t < hour->NextHour) {
    hour->RTTotalTraffic = task.RTTotalTraffic;
    hour->RTTotalBytes = task.RTTotalBytes;
    hour->UpdateTimestamp = t;
    const int64_t m = core::SaturatingAdd(t - t % kMinute, kMinute);
    // A report in a new minute closes the last one. With NextMinute 7380, t = 7385 gives m = 7440,
    // closing the minute 7320..7379.
    if (m != hour->NextMinute) {
      hour->closeMinute();
      hour->BitratesForMinute.clear();
      hour->NextMinute = m;
    }
    hour->inputBitrate(s.Bitrate);
    SaveHour(task.Record.Id, *hour);
    return;
  }
  // The hour has ended: its row without this report, then the next period.
  worker_.Put(hour->end());
  TaskHour next;
  next.task = &task;
  // The new period starts at the hour boundary, not at the report's time. Its start totals are the
  // last hour's, so its traffic counts from where that hour ended.
  next.startPeriod(hour->NextHour);
  next.TrafficStart = hour->RTTotalTraffic;
  next.SizeStart = hour->RTTotalBytes;
  next.RTTotalTraffic = task.RTTotalTraffic;
  next.RTTotalBytes = task.RTTotalBytes;
  // Counts the hour boundaries this task has crossed.
  next.CrossHourCnt = hour->CrossHourCnt + 1;
  next.inputBitrate(s.Bitrate);
  SaveHour(task.Record.Id, next);
}

void LogTaskHour::OnTaskEnd(Task& task) {
  auto hour = getTaskHour(task.Record.Id);
  if (!hour) return;
  hour->task = &task;
  hour->RTTotalTraffic = task.RTTotalTraffic;
  hour->RTTotalBytes = task.RTTotalBytes;
  // The final period ends at the record's FinishAt rather than at the last report.
  hour->UpdateTimestamp = core::UnixSeconds(task.Record.FinishAt);
  worker_.Put(hour->end());
}

// Runs on the worker, so the name look-ups and the insert stay off the watcher's thread.
void LogTaskHour::log(models::LogTaskHour row) {
  FillTaskNames(row);
  InsertLogged(row);
}

// task is not listed, so the pointer is never encoded and getTaskHour returns it unset.
utils::json::Fields<TaskHour> TaskHour::JsonFields() {
  using H = TaskHour;
  return {{"NextHour", &H::NextHour},
          {"CrossHourCnt", &H::CrossHourCnt},
          {"TrafficStart", &H::TrafficStart},
          {"SizeStart", &H::SizeStart},
          {"RTTotalTraffic", &H::RTTotalTraffic},
          {"RTTotalBytes", &H::RTTotalBytes},
          {"Minbitrate", &H::Minbitrate},
          {"Maxbitrate", &H::Maxbitrate},
          {"NextMinute", &H::NextMinute},
          {"BitratesForMinute", &H::BitratesForMinute},
          {"MinuteBitrates", &H::MinuteBitrates},
          {"StageBitrates", &H::StageBitrates},
          {"StartTimestamp", &H::StartTimestamp},
          {"UpdateTimestamp", &H::UpdateTimestamp}};
}

}  // namespace transfer::service::log
