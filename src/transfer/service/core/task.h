// The services' view of one transfer task: its row and, beside it, the
// progress reported for it (last, lowest and highest bit rate, a staged mean
// of all samples, the latest totals), kept between reports in the task cache
// as JSON text. The state machine applies one TaskState report to the task;
// the task manager fans start, progress and end out to its watchers and keeps
// the per-project sets of active tasks in Redis
// ("palun:project:<project id>:active_tasks").
//
// Thread-safety: a Task is used by one thread at a time. TaskMng may be used
// from any thread; its mutex is held while the watchers of one notification
// run, so a watcher must not call back into the manager.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfer/api/msg/task.h"
#include "transfer/models/models.h"
#include "utils/cache/cache.h"
#include "utils/json/json.h"
#include "utils/redis/redis.h"

namespace transfer::service::core {

using Error = transfer::models::Error;

// Samples per stage of a task's bit-rate mean.
inline constexpr int kTaskStageCnt = 1000;

// A mean over any number of samples in bounded memory: the raw samples of the
// stage in progress and one integer mean per completed stage.
struct StageAvg {
  int StageCnt = kTaskStageCnt;
  std::vector<uint64_t> Values;
  std::vector<uint64_t> StageValues;

  void Input(uint64_t v);
  // Mean of every sample so far (a completed stage weighs as its StageCnt samples); 0 without samples.
  uint64_t CalcAvg() const;

  bool operator==(const StageAvg&) const = default;
  static utils::json::Fields<StageAvg> JsonFields();
};

// The task cache, keyed by task id; set by whoever starts the services. Without
// one, nothing is cached and every load starts from an empty view.
std::shared_ptr<utils::cache::LRUCache> TaskCache();
void SetTaskCache(std::shared_ptr<utils::cache::LRUCache> cache);

class Task {
 public:
  transfer::models::Task Record;  // the row; not part of the cached form
  std::optional<StageAvg> StageBitrates;
  uint64_t Bitrate = 0;     // last non-zero bit rate reported
  uint64_t Maxbitrate = 0;  // highest bit rate reported
  uint64_t Minbitrate = 0;  // lowest bit rate reported; 0 until the first sample
  uint64_t RTTotalBytes = 0;
  uint64_t RTTotalTraffic = 0;

  // "<Task(id user_op_file)>", op the operation's letter.
  std::string String() const;
  bool IsFinished() const;

  // Applies one report (a zero or negative Timestamp is set to now in s):
  // returns {state changed, progress changed}. See the state table in task.cc.
  std::pair<bool, bool> processState(api::msg::TaskState& s);
  // Records one bit-rate sample; 0 is no sample.
  void processBitrate(uint64_t b);
  // Ends an unfinished task with state 3 (0 when it never carried traffic):
  // saves the row only while the stored task has not ended, and only then
  // sends the end notification. A task that ended meanwhile (its end saved
  // since this copy was loaded) is left as stored, without error. Errors: this
  // copy has already ended, or the save failed (nothing is announced).
  std::expected<void, Error> ForceFinish();
  // The steps of ForceFinish, for a caller that keeps track of an end whose
  // save went unconfirmed (the reply lost while the row may have changed):
  // the forced end applied to this copy, not saved (an error when this copy
  // has already ended); its save while the stored task is unfinished
  // (whether the row changed); and the end notification.
  std::expected<void, Error> applyForcedEnd();
  std::expected<bool, Error> saveEnd();
  void announceEnd();
  // The stored columns of an ended task (state, finish time in whole seconds,
  // totals, bit rates) as one text: the same for a copy and the row its save
  // wrote.
  std::string EndMark() const;
  // Puts the cached form into the task cache under the task id.
  std::expected<void, Error> SaveCache() const;

  static utils::json::Fields<Task> JsonFields();

 private:
  // The end of a report of state 2 or 3 applied to the view and the record:
  // totals, means, the stored state (0 without traffic) and FinishAt.
  void applyEnd(const api::msg::TaskState& s);
};

// The task of a row: its cached view when there is one (a cached text that
// does not decode is an error), repaired and re-cached when a part is missing;
// without one, the row's totals.
std::expected<Task, Error> getTask(const transfer::models::Task* record);
// The task with this id: the row's look-up error unchanged, else getTask.
std::expected<Task, Error> GetTask(std::string_view id);

// Observer of tasks. Called with the manager's mutex held.
class TaskWatcher {
 public:
  virtual ~TaskWatcher() = default;
  virtual void OnTaskCreate(Task& task) = 0;
  virtual void OnTaskEnd(Task& task) = 0;
  virtual void OnTaskRunning(Task& task, const api::msg::TaskState& s) = 0;
  virtual void OnTaskStart(Task& task) = 0;
};

// A task watcher acting on nothing, for watchers that override only the
// operations they act on.
class IdleTaskWatcher : public TaskWatcher {
 public:
  void OnTaskCreate(Task&) override {}
  void OnTaskEnd(Task&) override {}
  void OnTaskRunning(Task&, const api::msg::TaskState&) override {}
  void OnTaskStart(Task&) override {}
};

// Redis key of a project's set of started and not yet ended tasks.
std::string ActiveTasksKey(std::string_view project_id);
// SADD / SREM of the task's id in its project's set; the Redis error.
utils::redis::Status addActiveTask(const Task& task);
utils::redis::Status delActiveTask(const Task& task);

class TaskManage {
 public:
  // A null watcher, or one already added (the same object), is ignored.
  void AddWatcher(std::shared_ptr<TaskWatcher> w);
  void notifyTaskCreate(Task& task);
  // Adds the task to its project's active set (error ignored), then OnTaskStart of each watcher.
  void notifyTaskStart(Task& task);
  void notifyTaskRunning(Task& task, const api::msg::TaskState& s);
  // Removes the task from its project's active set (error ignored), then OnTaskEnd of each watcher.
  void notifyTaskEnd(Task& task);
  // Tasks in the expiry sweep's set (TaskExpiresMng's Count); an error while
  // no sweep is set (defined with the sweep, task_expiry.cc).
  std::expected<int64_t, utils::redis::Error> ActiveTasksCount();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<TaskWatcher>> watchers_;  // guarded by mu_
};

// The one task manager of the services.
inline TaskManage TaskMng;

}  // namespace transfer::service::core
