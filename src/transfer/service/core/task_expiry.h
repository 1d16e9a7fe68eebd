// Expiry of tasks whose node stopped reporting. A Redis sorted set (default
// "palun:task_expires") holds the ids of live tasks scored by the Unix time at
// which each expires: 600 seconds after its creation or after the last report
// applied to it. As a task watcher the sweep pushes the expiry forward on
// creation, start and progress, and drops the task at its end. A timer thread
// takes the expired ids on every tick, under the Redis lock
// "palun:task_expires:lock" (so that of several processes sharing the Redis
// exactly one takes each id; a tick whose lock is not held does nothing; a
// taken id stays in the set under a lease until its work is done, see
// kWorkLease), and force-finishes those tasks on a thread of its own; no new
// batch starts while the last one is at work. A forced end is noted in the
// hash "<key>:ending" before it is saved, only while its task is in the set,
// so an end whose save went unconfirmed is announced, once, when a retry
// finds it stored. Every announced end (OnTaskEnd) takes the task out of the
// set together with its note, so a forced end whose note has gone leaves the
// announcing to whoever ended the task, and a note lives no longer than its
// task's place in the set. The set's cardinality is the services' count of
// active tasks. The set is rebuilt from the database, on a thread of its own
// while the ticks go on, when its ready mark is missing or stale (see
// ReadyMark).
//
// Threads: Serve starts the timer thread; each tick that finds expired tasks
// starts one force-finish thread. Stop (or destruction) ends the timer and
// joins every thread.
//
// Thread-safety: every operation may be called from any thread. The watcher
// operations run under the task manager's lock and only talk to Redis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/service/core/sweep.h"
#include "transfer/service/core/task.h"
#include "utils/db/db.h"
#include "utils/redis/redis.h"

namespace transfer::service::core {

inline constexpr std::string_view kTaskExpiresKey = "palun:task_expires";
inline constexpr std::string_view kTaskExpiresLock = "palun:task_expires:lock";
inline constexpr std::string_view kTaskExpiresReady = "palun:task_expires:ready";
// A task expires this long after its creation or its last report.
inline constexpr int64_t kTaskExpirySeconds = 600;

class TaskExpiresManage : public TaskWatcher {
 public:
  // An empty key takes kTaskExpiresKey. Starts nothing.
  TaskExpiresManage(std::chrono::nanoseconds interval, std::string key);
  ~TaskExpiresManage() override;
  TaskExpiresManage(const TaskExpiresManage&) = delete;
  TaskExpiresManage& operator=(const TaskExpiresManage&) = delete;

  void SetCheckInterval(std::chrono::nanoseconds interval);
  // The clock of the ticks (Unix seconds); tests step it. Default: the system clock.
  void SetClock(std::function<int64_t()> now);
  // Delay after which a task whose load or forced end failed (the database
  // was out of reach) is due again; default 60 seconds.
  void SetRetryDelay(std::chrono::seconds delay);
  // How long a rebuild's claim on the ready key stands unless renewed.
  void SetRebuildClaim(std::chrono::milliseconds claim) { rebuild_.mark().SetClaimTime(claim); }

  // Starts the timer thread and returns; nothing with an interval of 0 or less
  // or while it runs. At once and before each tick, starts a rebuild of the
  // set when this process claims its ready mark (see SetRebuild).
  void Serve();
  // Ends the timer and joins it, the rebuild and every force-finish thread.
  void Stop();
  // Rebuilds the set from the running tasks, a page at a time, asking keep
  // before each step; the first database or Redis error, or a keep that says
  // no, ends it (the rebuild is then incomplete) and is returned.
  std::expected<void, utils::db::Error> Reload(const std::function<bool()>& keep = [] { return true; });
  // Members of the set (ZCARD).
  std::expected<int64_t, utils::redis::Error> Count();
  std::string String() const { return "<TaskExpiresManage>"; }

  void OnTaskCreate(Task& task) override;
  void OnTaskEnd(Task& task) override;
  void OnTaskRunning(Task& task, const api::msg::TaskState& s) override;
  void OnTaskStart(Task& task) override;

  // One tick's work, apart for tests: the ids expired at now taken out of the
  // set under the lock (none, without error, when the lock is not held).
  std::expected<std::vector<std::string>, utils::redis::Error> check(int64_t now);
  // Force-finishes each task that can be loaded and has not ended, and
  // announces the end of one whose forced end was saved unconfirmed; each one
  // done leaves the set with its note. A task that cannot be loaded for
  // another reason than a missing row, or whose save fails, goes back into the
  // set, due after the retry delay. A task whose end was announced otherwise
  // meanwhile (it left the set, or its note went) is not announced again.
  void forceFinish(const std::vector<std::string>& ids);
  // ZADD of the id with its expiry (Unix seconds).
  utils::redis::Status add(const std::string& task_id, int64_t expires);
  // False when this process claimed the rebuild; the claim is then held
  // until it expires.
  bool isReady();

 private:
  void Run();
  // One expired task of forceFinish; put_back schedules it again.
  void endExpired(const std::string& id, const std::function<void()>& put_back);
  // The task leaves the set, and its note goes with it.
  void finished(const std::string& id);

  const std::string key_;
  const std::string ending_;  // key_ + ":ending": task id -> EndMark of a forced end being saved
  std::mutex mu_;
  std::condition_variable wake_;
  std::chrono::nanoseconds interval_;      // guarded by mu_
  std::function<int64_t()> clock_;         // guarded by mu_
  bool stop_ = false;                      // guarded by mu_
  std::thread timer_;                      // guarded by mu_
  SweepThreads threads_;                   // the force-finish threads
  std::atomic<int64_t> retry_delay_{60};
  SetRebuild rebuild_;  // last: its thread uses the members above
};

// The services' task expiry sweep; none until whoever starts the services sets
// it. Thread-safe.
std::shared_ptr<TaskExpiresManage> TaskExpiresMng();
void SetTaskExpiresMng(std::shared_ptr<TaskExpiresManage> mng);

}  // namespace transfer::service::core
