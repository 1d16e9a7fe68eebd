/*
 * Holds the services' per-task logic. StageAvg folds bit-rate samples into per-stage means. Task
 * applies one state report to its row and to its progress view, and runs a forced end in order:
 * apply, conditional save, then announce. getTask overlays the cached JSON view, taken from a
 * process-wide cache swapped under cache_mu, onto a freshly loaded row, and re-caches the view
 * when it had to repair it. TaskMng fans each notification out to its watchers under its mutex; a
 * start or end notification first adds the task id to, or removes it from, the project's Redis
 * set.
 */
#include "transfer/service/core/task.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "transfer/service/core/failed.h"
#include "transfer/service/core/redis_conn.h"
#include "transfer/service/core/unix_time.h"
#include "transfer/service/redsync.h"
#include "transfer/service/settings.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace models = transfer::models;
namespace msg = transfer::api::msg;

namespace {

// TaskCache hands out a copy of the pointer, so a cache replaced through SetTaskCache stays alive
// for callers still holding the old one.
std::mutex cache_mu;
std::shared_ptr<utils::cache::LRUCache> task_cache;  // guarded by cache_mu

// One command on a pooled connection of the services' pool.
utils::redis::Status RedisDo(const utils::redis::Command& c) {
  // Only success or the error comes back; the reply itself is dropped.
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->Do(c);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// StageAvg.

void StageAvg::Input(uint64_t v) {
  Values.push_back(v);
  // With StageCnt 1000, the 1000th sample closes a stage: its integer mean is appended and the raw
  // samples are cleared. The 128-bit sum cannot overflow over a stage. A StageCnt of 0 or less
  // never closes a stage, so Values keeps growing.
  if (StageCnt > 0 && Values.size() >= static_cast<size_t>(StageCnt)) {
    unsigned __int128 sum = 0;
    for (uint64_t x : Values) sum += x;
    StageValues.push_back(static_cast<uint64_t>(sum / Values.size()));
    Values.clear();
  }
}

uint64_t StageAvg::CalcAvg() const {
  // A stage count of 0 or less never completes a stage; its stage means (only
  // from a foreign cached text) then weigh as one sample each.
  const unsigned __int128 per_stage = StageCnt > 0 ? static_cast<unsigned>(StageCnt) : 1;
  // With StageCnt 1000, StageValues {10, 20} and Values {30}: n = 2001 and sum = 10000 + 20000 +
  // 30 = 30030, so the mean is 15 after integer division.
  const unsigned __int128 n = StageValues.size() * per_stage + Values.size();
  if (n == 0) return 0;
  unsigned __int128 sum = 0;
  for (uint64_t x : StageValues) sum += x * per_stage;
  for (uint64_t x : Values) sum += x;
  return static_cast<uint64_t>(sum / n);
}

// Task cache.

std::shared_ptr<utils::cache::LRUCache> TaskCache() {
  std::lock_guard lock(cache_mu);
  return task_cache;
}

void SetTaskCache(std::shared_ptr<utils::cache::LRUCache> cache) {
  std::lock_guard lock(cache_mu);
  task_cache = std::move(cache);
}

// Task.

std::string Task::String() const {
  return fmt::format("<Task({} {}_{}_{})>", Record.Id, Record.UserId, OperationString(Record.Operation),
                     Record.FileId);
}

bool Task::IsFinished() const {
  return Record.State == models::kStateFinished || Record.State == models::kStateFailed;
}

std::expected<void, Error> Task::SaveCache() const {
  auto cache = TaskCache();
  if (!cache) return std::unexpected(Failed("task cache is not set"));
  auto text = utils::json::Marshal(*this);
  if (!text) return std::unexpected(Failed(text.error().Text()));
  if (auto put = cache->Put(Record.Id, *text); !put) return std::unexpected(Failed(put.error().Text()));
  return {};
}

void Task::processBitrate(uint64_t b) {
  if (b == 0) return;
  Bitrate = b;
  // Minbitrate 0 means no sample yet, so the first sample sets it. The else-if is enough because a
  // new maximum is never below the minimum.
  if (Minbitrate == 0) Minbitrate = b;
  if (Maxbitrate < b) {
    Maxbitrate = b;
  } else if (Minbitrate > b) {
    Minbitrate = b;
  }
  // The stage mean is created lazily, on the first non-zero sample.
  if (!StageBitrates) StageBitrates = StageAvg{};
  StageBitrates->Input(b);
}

// From   report       to                         effects
// 0      progress     0                          StartAt, start notification, running notification
// 1..3   progress     unchanged                  totals and bit rates, running notification
// any    state 0      0                          state stored
// 0      state 1      1                          StartAt, start notification
// 1..3   state 1      1                          state stored
// any    state 2/3    2/3, 0 without traffic     totals, means, FinishAt, end notification
std::pair<bool, bool> Task::processState(msg::TaskState& s) {
  // Only states 0 to 3 are accepted; anything else changes nothing, not even UpdateAt.
  if (s.State > models::kStateFailed || s.State < models::kStateNotStarted) {
    utils::log::Errorf("unknown task state:{}\n", s.State);
    return {false, false};
  }
  if (s.Timestamp <= 0) s.Timestamp = NowUnix();
  Record.UpdateAt = utils::db::Now();
  const int old = Record.State;
  auto start = [&] {
    Record.StartAt = TimeOfUnix(s.Timestamp);
    utils::log::Infof("task {} start\n", String());
    TaskMng.notifyTaskStart(*this);
  };

  // A report with a segment id is progress, and its State field is ignored. A first progress
  // report starts an unstarted task but leaves Record.State at 0. It reports a state change only
  // in that case, and a progress change when it carried a bit rate or new totals.
  if (!s.SegmentId.empty()) {
    if (s.Bitrate > 0) processBitrate(s.Bitrate);
    if (old == models::kStateNotStarted) start();
    const bool totals_changed = RTTotalBytes != s.TotalBytes || RTTotalTraffic != s.TotalTraffic;
    RTTotalBytes = s.TotalBytes;
    RTTotalTraffic = s.TotalTraffic;
    TaskMng.notifyTaskRunning(*this, s);
    return {old == models::kStateNotStarted, s.Bitrate > 0 || totals_changed};
  }

  // The reported state is stored before branching, so reports of state 0 and 1 are saved exactly
  // as given.
  Record.State = s.State;
  const bool changed = s.State != old;
  if (s.State == models::kStateNotStarted) return {changed, false};
  if (s.State == models::kStateRunning) {
    if (old == models::kStateNotStarted) start();
    return {changed, false};
  }
  // Only states 2 and 3 reach this point. An end always counts as a state change and notifies
  // again, even for a task that had already ended.
  applyEnd(s);
  utils::log::Infof("{} end with state: {}\n", String(), Record.State);
  TaskMng.notifyTaskEnd(*this);
  return {true, false};
}

void Task::applyEnd(const msg::TaskState& s) {
  // Zero totals in the report keep the running totals: those from progress reports, or the row's
  // totals loaded by getTask when nothing was cached.
  if (s.TotalTraffic > 0) RTTotalTraffic = s.TotalTraffic;
  if (s.TotalBytes > 0) RTTotalBytes = s.TotalBytes;
  int final_state = s.State;
  // For example, an end of state 2 on a task that never carried traffic is stored as state 0.
  if (RTTotalTraffic == 0) {
    utils::log::Noticef("{} no data transfered\n", String());
    final_state = models::kStateNotStarted;
  }
  Record.TotalBytes = RTTotalBytes;
  Record.TotalTraffic = RTTotalTraffic;
  Record.State = final_state;
  Record.AvgBitrate = StageBitrates ? StageBitrates->CalcAvg() : 0;
  Record.MinBitrate = Minbitrate;
  Record.MaxBitrate = Maxbitrate;
  Record.FinishAt = TimeOfUnix(s.Timestamp);
}

std::expected<void, Error> Task::applyForcedEnd() {
  utils::log::Warningf("task {} force finish\n", String());
  // The warning is logged even when the task turns out to be already finished and is refused.
  if (IsFinished()) return std::unexpected(Failed(fmt::format("{} has been finished", String())));
  msg::TaskState s;
  s.TaskId = Record.Id;
  s.FileId = Record.FileId;
  s.Operation = Record.Operation;
  s.State = models::kStateFailed;
  s.Timestamp = NowUnix();
  // The end as a state report would apply it.
  Record.UpdateAt = utils::db::Now();
  applyEnd(s);
  return {};
}

std::expected<bool, Error> Task::saveEnd() {
  // Saved only while the stored task is still unfinished: an end report
  // saved since this copy was loaded wins.
  auto changed = Record.SaveUnfinished();
  // A false result, meaning the stored task had already ended, is not an error; ForceFinish logs
  // that case itself.
  if (!changed) utils::log::Errorf("{} force finish, save failed: {}\n", String(), changed.error().text);
  return changed;
}

void Task::announceEnd() {
  utils::log::Infof("{} end with state: {}\n", String(), Record.State);
  TaskMng.notifyTaskEnd(*this);
}

std::string Task::EndMark() const {
  const auto& r = Record;
  // Not UpdateAt: the save stamps its own time.
  return fmt::format("{} {} {} {} {} {} {}", r.State, UnixSeconds(r.FinishAt), r.TotalBytes, r.TotalTraffic,
                     r.AvgBitrate, r.MinBitrate, r.MaxBitrate);
}

std::expected<void, Error> Task::ForceFinish() {
  if (auto r = applyForcedEnd(); !r) return r;
  auto changed = saveEnd();
  if (!changed) return std::unexpected(changed.error());
  // The save matched no unfinished row, so this copy's end is neither announced nor removed from
  // the active set.
  if (!*changed) {
    utils::log::Infof("{} ended before its forced end, left as it is\n", String());
    return {};
  }
  announceEnd();
  return {};
}

std::expected<Task, Error> getTask(const models::Task* record) {
  if (record == nullptr) return std::unexpected(Failed("task model is nil"));
  Task task;
  auto cache = TaskCache();
  bool cached = false;
  if (cache) {
    // A cached text that fails to decode fails the whole load; it does not fall back to the row.
    if (auto text = cache->Get(record->Id)) {
      if (auto d = utils::json::Unmarshal(*text, task); !d) return std::unexpected(Failed(d.error().Text()));
      cached = true;
    }
  }
  // The row always replaces whatever record was cached; the cache only supplies the progress
  // fields.
  task.Record = *record;
  bool changed = false;
  if (!cached) {
    // No view of the task (a cold or evicted cache): the row's totals are the
    // last known ones, so an end applied now does not zero them.
    task.RTTotalBytes = record->TotalBytes;
    task.RTTotalTraffic = record->TotalTraffic;
    // Caching is worth it here only when the row carries totals, since zeros are already the empty
    // view's values.
    changed = record->TotalBytes != 0 || record->TotalTraffic != 0;
  }
  if (!task.StageBitrates) {
    task.StageBitrates = StageAvg{};
    changed = true;
  }
  // The extremes are taken from the row only while the view has none, as after an eviction.
  if (task.Maxbitrate == 0 && record->MaxBitrate != 0) {
    task.Maxbitrate = record->MaxBitrate;
    changed = true;
  }
  if (task.Minbitrate == 0 && record->MinBitrate != 0) {
    task.Minbitrate = record->MinBitrate;
    changed = true;
  }
  // A failed re-cache is ignored, and the repaired task is returned either way.
  if (changed && cache) (void)task.SaveCache();
  return task;
}

std::expected<Task, Error> GetTask(std::string_view id) {
  auto record = models::GetTask(id);
  if (!record) return std::unexpected(record.error());
  return getTask(&*record);
}

// Active tasks.

std::string ActiveTasksKey(std::string_view project_id) {
  return fmt::format("palun:project:{}:active_tasks", project_id);
}

utils::redis::Status addActiveTask(const Task& task) {
  return RedisDo(utils::redis::SAdd(ActiveTasksKey(task.Record.ProjectId), task.Record.Id));
}

utils::redis::Status delActiveTask(const Task& task) {
  return RedisDo(utils::redis::SRem(ActiveTasksKey(task.Record.ProjectId), task.Record.Id));
}

// Task manager.

void TaskManage::AddWatcher(std::shared_ptr<TaskWatcher> w) {
  if (!w) return;
  std::lock_guard lock(mu_);
  // Duplicates are found by pointer identity, not by comparing watchers.
  if (std::find(watchers_.begin(), watchers_.end(), w) != watchers_.end()) return;
  watchers_.push_back(std::move(w));
}

void TaskManage::notifyTaskCreate(Task& task) {
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) w->OnTaskCreate(task);
}

void TaskManage::notifyTaskStart(Task& task) {
  (void)addActiveTask(task);
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) w->OnTaskStart(task);
}

void TaskManage::notifyTaskRunning(Task& task, const msg::TaskState& s) {
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) w->OnTaskRunning(task, s);
}

void TaskManage::notifyTaskEnd(Task& task) {
  (void)delActiveTask(task);
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) w->OnTaskEnd(task);
}

// These keys name the fields in cached texts. Task's list leaves Record out, so the row itself is
// never cached.
utils::json::Fields<StageAvg> StageAvg::JsonFields() {
  return {{"StageCnt", &StageAvg::StageCnt},
          {"Values", &StageAvg::Values},
          {"StageValues", &StageAvg::StageValues}};
}

utils::json::Fields<Task> Task::JsonFields() {
  return {{"StageBitrates", &Task::StageBitrates},
          {"Bitrate", &Task::Bitrate},
          {"Maxbitrate", &Task::Maxbitrate},
          {"Minbitrate", &Task::Minbitrate},
          {"RTTotalBytes", &Task::RTTotalBytes},
          {"RTTotalTraffic", &Task::RTTotalTraffic}};
}

}  // namespace transfer::service::core
