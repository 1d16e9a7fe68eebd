// The hourly task log: one row per task and clock hour (aligned to the Unix
// clock) with the hour's traffic and bytes, its smallest, largest and mean
// bit rate and the mean of every minute as a JSON array.
//
// LogTaskHour watches task start, progress and end. A task's current hour is
// accumulated in a TaskHour kept as JSON text in the task-hour cache between
// events; at each hour's end and at the task's end the finished row goes onto
// a queue of 100 rows whose one consumer completes the names and inserts it.
// Time comes only from the events (the task's start and finish, each report's
// timestamp), so tests step it by the reports they feed.
//
// Threads: the writer owns its consumer, started when it is built and joined
// by Close (or destruction) after the queued rows. Events arrive under the
// task manager's mutex, one at a time, so an accumulator's read, change and
// write-back never overlap; a full queue makes the event wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "transfer/models/log.h"
#include "transfer/service/core/task.h"
#include "transfer/service/log/worker.h"
#include "transfer/service/log/writers.h"
#include "utils/cache/cache.h"
#include "utils/json/json.h"

namespace transfer::service::log {

// Samples per stage of an hour's bit-rate mean.
inline constexpr int kHourStageCnt = 300;

// The task-hour cache, keyed by task id; set by whoever starts the services.
// Without one no hour is kept and no hourly row is written.
std::shared_ptr<utils::cache::LRUCache> TaskHourCache();
void SetTaskHourCache(std::shared_ptr<utils::cache::LRUCache> cache);

// One task's current hour. Times are Unix seconds, bit rates bits/s, totals bytes.
struct TaskHour {
  const Task* task = nullptr;  // set at every event; not part of the cached form
  int64_t NextHour = 0;        // first multiple of 3600 after the period's start
  int CrossHourCnt = 0;        // hour ends passed
  uint64_t TrafficStart = 0;   // task's totals when the hour began
  uint64_t SizeStart = 0;
  uint64_t RTTotalTraffic = 0;  // task's totals at the last event
  uint64_t RTTotalBytes = 0;
  uint64_t Minbitrate = 0;  // smallest non-zero sample of the hour
  uint64_t Maxbitrate = 0;
  int64_t NextMinute = 0;  // end of the current minute
  std::vector<uint64_t> BitratesForMinute;
  std::vector<uint64_t> MinuteBitrates;  // non-zero means of the closed minutes
  std::optional<core::StageAvg> StageBitrates;
  int64_t StartTimestamp = 0;
  int64_t UpdateTimestamp = 0;

  // Begins a period at p.
  void startPeriod(int64_t p);
  // Adds one sample; 0 is none.
  void inputBitrate(uint64_t b);
  // Appends the current minute's mean when it has non-zero samples.
  void closeMinute();
  // The period's row (closes the current minute).
  models::LogTaskHour end();

  static utils::json::Fields<TaskHour> JsonFields();
};

// The cached hour of a task: "no task hour" without an entry, the decoding
// error for a text that is not one.
std::expected<TaskHour, Error> getTaskHour(std::string_view task_id);

class LogTaskHour : public IdleTaskWatcher {
 public:
  LogTaskHour();
  void Close() { worker_.Close(); }

  void OnTaskStart(Task& task) override;
  void OnTaskRunning(Task& task, const api::msg::TaskState& s) override;
  void OnTaskEnd(Task& task) override;

 private:
  void log(models::LogTaskHour row);
  QueueWorker<models::LogTaskHour> worker_;
};

}  // namespace transfer::service::log
