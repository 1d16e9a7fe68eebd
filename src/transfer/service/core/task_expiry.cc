/*
 * Keeps a Redis sorted set of live task ids, each scored by its expiry, and runs the sweep that
 * force-ends tasks whose expiry has passed. The watcher hooks write each score with add, using
 * ExpiresAt of the record's creation or update time. OnTaskEnd removes the id together with its
 * note through finished. On the timer thread started by Serve, Run waits interval_, ticks the
 * rebuild and calls check with the clock's time. A non-empty batch goes to forceFinish on a
 * SweepThreads thread, which passes each id through endExpired. mu_ guards the interval, the
 * clock, the stop flag and the timer thread.
 */
#include "transfer/service/core/task_expiry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "transfer/service/core/redis_conn.h"
#include "transfer/service/core/shared_value.h"
#include "transfer/service/core/sweep.h"
#include "transfer/service/core/unix_time.h"
#include "transfer/service/redsync.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace models = transfer::models;
namespace redis = utils::redis;

namespace {

// The process-wide sweep returned by TaskExpiresMng and replaced by SetTaskExpiresMng.
SharedValue<TaskExpiresManage> mng;

// When a task expires whose record was created or last reported at t.
int64_t ExpiresAt(models::Time t) { return SaturatingAdd(UnixSeconds(t), kTaskExpirySeconds); }

}  // namespace

std::shared_ptr<TaskExpiresManage> TaskExpiresMng() { return mng.Get(); }
void SetTaskExpiresMng(std::shared_ptr<TaskExpiresManage> m) { mng.Set(std::move(m)); }

// With no sweep set there is no set to count, so this fails as a usage error instead of returning
// 0.
std::expected<int64_t, redis::Error> TaskManage::ActiveTasksCount() {
  auto m = TaskExpiresMng();
  if (!m) return std::unexpected(redis::Error{redis::Error::Kind::kUsage, "task expiry sweep is not set"});
  return m->Count();
}

// ending_ is built from the key after an empty key has been replaced, so it holds because key_ is
// declared before it. The rebuild keeps a pointer to this object through Reload, so Stop must end
// it before the members go away.
TaskExpiresManage::TaskExpiresManage(std::chrono::nanoseconds interval, std::string key)
    : key_(key.empty() ? std::string(kTaskExpiresKey) : std::move(key)),
      ending_(key_ + ":ending"),
      interval_(interval),
      clock_(NowUnix),
      rebuild_(kTaskExpiresReady, String(), [this](const std::function<bool()>& keep) { return Reload(keep); }) {}

TaskExpiresManage::~TaskExpiresManage() { Stop(); }

// The notify wakes Run, whose wait predicate sees the new interval and starts a fresh wait with
// it. An interval of 0 or less makes Run leave its loop.
void TaskExpiresManage::SetCheckInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
  wake_.notify_all();
}

// Run copies clock_ under mu_ once per tick, so a new clock applies from the next tick on.
void TaskExpiresManage::SetClock(std::function<int64_t()> now) {
  std::lock_guard lock(mu_);
  clock_ = now ? std::move(now) : std::function<int64_t()>(NowUnix);
}

// Atomic because forceFinish reads it on a batch thread without taking mu_; only the count of
// seconds is kept.
void TaskExpiresManage::SetRetryDelay(std::chrono::seconds delay) { retry_delay_ = delay.count(); }

// ZADD replaces the score of an id already in the set, so every call moves that task's expiry to
// the new time.
redis::Status TaskExpiresManage::add(const std::string& task_id, int64_t expires) {
  utils::log::Debugf("{} add task({}) to expires sets, expires at: {}\n", String(), LoggedId(task_id),
                     LocalTime(expires));
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->Do(redis::ZAdd(key_, expires, task_id));
  if (!r) return std::unexpected(r.error());
  return {};
}

// redis::Int64 converts the reply or passes its error on; a key that does not exist counts 0.
std::expected<int64_t, redis::Error> TaskExpiresManage::Count() {
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  return redis::Int64(conn->Do(redis::ZCard(key_)));
}

// A failure is only logged: the task then stays out of the set until a start or progress report
// adds it.
void TaskExpiresManage::OnTaskCreate(Task& task) {
  if (auto r = add(task.Record.Id, ExpiresAt(task.Record.CreateAt)); !r) {
    utils::log::Errorf("{}", r.error().text);
  }
}

// The score is the record's UpdateAt plus 600 seconds: for example, an UpdateAt of 1000 Unix
// seconds gives 1600.
void TaskExpiresManage::OnTaskStart(Task& task) {
  if (auto r = add(task.Record.Id, ExpiresAt(task.Record.UpdateAt)); !r) {
    utils::log::Errorf("{}", r.error().text);
  }
}

void TaskExpiresManage::OnTaskRunning(Task& task, const api::msg::TaskState&) {
  // A late progress report must not bring an ended task back into the set.
  if (task.IsFinished()) return;
  // Progress takes the start path, so every report pushes the expiry to UpdateAt plus 600.
  OnTaskStart(task);
}

void TaskExpiresManage::OnTaskEnd(Task& task) {
  utils::log::Debugf("{} task end,  zrem {}\n", String(), LoggedId(task.Record.Id));
  // The note of a forced end under way goes too: that end is announced here.
  finished(task.Record.Id);
}

// The member and its note go in one command. On a connection or command failure this only logs,
// and the id stays in the set.
void TaskExpiresManage::finished(const std::string& id) {
  auto conn = RedisConn();
  auto r = conn ? conn->Do(redis::ZRemWithField(key_, ending_, id)) : std::unexpected(conn.error());
  if (!r) utils::log::Errorf("{} {} stays in the set until its lease ends: {}", String(), LoggedId(id), r.error().text);
}

bool TaskExpiresManage::isReady() { return !rebuild_.mark().Claim(); }

// Each page of running tasks is scored the way OnTaskStart scores it and written through
// AddReloaded. added counts the tasks written, so a cut-off rebuild logs how far it got before
// returning the error.
std::expected<void, utils::db::Error> TaskExpiresManage::Reload(const std::function<bool()>& keep) {
  utils::log::Infof("{} start to reload\n", String());
  models::TaskFilter running;
  running.State = 0;  // running tasks
  uint64_t added = 0;
  auto done = ReloadPages(
      [&](const models::IdPage& page) { return models::GetTasks(&running, page); },
      [&](const std::vector<models::Task>& page) -> redis::Status {
        std::vector<std::pair<int64_t, std::string>> members;
        members.reserve(page.size());
        // UpdateAt is the same base the watcher hooks use, so a rebuilt score matches the one a
        // report would have written.
        for (const auto& t : page) members.emplace_back(ExpiresAt(t.UpdateAt), t.Id);
        if (auto r = AddReloaded(key_, members); !r) return r;
        added += page.size();
        utils::log::Infof("{} reload, {} tasks added to expires sets, last task({})\n", String(), page.size(),
                          LoggedId(page.back().Id));
        return {};
      },
      keep);
  if (!done) {
    utils::log::Errorf("{} reload cut off after {} tasks: {}", String(), added, done.error().text);
    return done;
  }
  utils::log::Infof("{} reload over, {} tasks\n", String(), added);
  return {};
}

// Taking the due ids, the lock and the leases is delegated to TakeDue; this only logs a non-empty
// batch.
std::expected<std::vector<std::string>, redis::Error> TaskExpiresManage::check(int64_t now) {
  auto ids = TakeDue(key_, kTaskExpiresLock, now, String());
  if (ids && !ids->empty()) utils::log::Infof("{} check, expired tasks {}\n", String(), LoggedIds(*ids));
  return ids;
}

void TaskExpiresManage::forceFinish(const std::vector<std::string>& ids) {
  // now is read once under mu_, so every put-back in a batch gets the same due time: now 5000 and
  // a delay of 60 give 5060.
  int64_t now = 0;
  {
    std::lock_guard lock(mu_);
    now = clock_();
  }
  LeaseKeeper leases(key_, ids, String());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    leases.Keep(i);
    const std::string& id = ids[i];
    // Without putting it back, a task whose end failed would wait out its lease.
    endExpired(id, [&] {
      // SaturatingAdd keeps an extreme clock value from wrapping to a time long past.
      if (auto r = add(id, SaturatingAdd(now, retry_delay_.load())); !r) {
        utils::log::Errorf("task({}) not put back, due once its lease ends: {}", LoggedId(id), r.error().text);
      }
    });
  }
}

// The steps are: load the row, then drop a missing task, or announce an already saved forced end
// when this sweep's note matches. Otherwise apply the end, note it while the id is still in the
// set, save it, and take the note back. Transient failures go through put_back; outcomes that are
// settled go through finished.
void TaskExpiresManage::endExpired(const std::string& id, const std::function<void()>& put_back) {
  auto task = GetTask(id);
  if (!task) {
    // A missing row leaves nothing to end, so the id leaves the set; any other load error is
    // retried later.
    if (!task.error().Is(utils::db::ErrModelNotExist)) {
      utils::log::Errorf("task({}) force finish, load failed: {}", LoggedId(id), task.error().text);
      return put_back();
    }
    return finished(id);
  }
  auto conn = RedisConn();
  if (!conn) {
    utils::log::Errorf("task({}) force finish: {}", LoggedId(id), conn.error().text);
    return put_back();
  }
  // Whether this sweep's note of the end mark is still there, which it then
  // drops (one script run): the right to announce that end. An end announced
  // otherwise has taken the note away.
  auto take_note = [&](const std::string& mark) -> std::expected<bool, redis::Error> {
    // The script answers 1 only when the field held this mark and was deleted.
    auto r = redis::Int64(conn->Do(redis::HDelIfValue(ending_, id, mark)));
    if (!r) return std::unexpected(r.error());
    return *r == 1;
  };
  if (task->IsFinished()) {
    // Ended: by this sweep when its note matches the row (a save whose reply
    // was lost), whose end is then still to be announced; else by a report,
    // which announced it.
    auto noted = take_note(task->EndMark());
    if (!noted) {
      utils::log::Errorf("task({}) force finish: {}", LoggedId(id), noted.error().text);
      return put_back();
    }
    if (*noted) {
      utils::log::Infof("{} forced end found saved, announced now\n", task->String());
      task->announceEnd();
    }
    return finished(id);
  }
  // A failure here drops the id through finished instead of scheduling a retry.
  if (auto r = task->applyForcedEnd(); !r) {
    utils::log::Errorf("task({}) force finish failed, err:{}\n", LoggedId(id), r.error().text);
    return finished(id);
  }
  const std::string mark = task->EndMark();
  // The note is written only while the id is still a member of key_; 0 means it has already left.
  auto in_set = redis::Int64(conn->Do(redis::HSetIfMember(key_, ending_, id, mark)));
  if (!in_set) {
    utils::log::Errorf("task({}) force finish failed, err:{}\n", LoggedId(id), in_set.error().text);
    return put_back();
  }
  if (*in_set == 0) {
    // Its end was announced (it left the set) since this batch took it.
    utils::log::Infof("{} ended before its forced end, left as it is\n", task->String());
    return;
  }
  // *saved is the save's own answer; below it must agree with the note before the end is
  // announced.
  auto saved = task->saveEnd();
  if (!saved) {
    // The note stays: the row may have changed all the same.
    utils::log::Errorf("task({}) force finish failed, err:{}\n", LoggedId(id), saved.error().text);
    return put_back();
  }
  // If OnTaskEnd ran between the save and this call, the note is gone and noted is false, so the
  // end is not announced twice.
  auto noted = take_note(mark);
  if (!noted) {
    utils::log::Errorf("task({}) force finish: {}", LoggedId(id), noted.error().text);
    return put_back();
  }
  if (*saved && *noted) {
    task->announceEnd();
  } else {
    utils::log::Infof("{} ended before its forced end, left as it is\n", task->String());
  }
  // Reached on both branches, so the id and any leftover note leave the set.
  finished(id);
}

// Checking joinable makes a second Serve do nothing. Clearing stop_ lets Serve restart the sweep
// after Stop.
void TaskExpiresManage::Serve() {
  std::lock_guard lock(mu_);
  if (interval_ <= std::chrono::nanoseconds::zero() || timer_.joinable()) return;
  stop_ = false;
  timer_ = std::thread([this] { Run(); });
}

void TaskExpiresManage::Stop() {
  // The thread is moved out under mu_ and joined outside it, because Run takes mu_ to recheck
  // stop_; joining while holding mu_ would deadlock.
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
    timer = std::move(timer_);
  }
  if (timer.joinable()) timer.join();
  // The rebuild and the batch threads are stopped after the timer has been joined, so Run can
  // start no new one.
  rebuild_.Stop();
  threads_.JoinAll();
}

void TaskExpiresManage::Run() {
  // The first rebuild tick runs before the first wait, so a missing set starts rebuilding at once.
  rebuild_.Tick();
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto interval = interval_;
    if (interval <= std::chrono::nanoseconds::zero()) break;
    // A true result means stop was asked or the interval changed; the loop then rechecks stop_ and
    // waits with the new interval.
    if (wake_.wait_for(lock, interval, [&] { return stop_ || interval_ != interval; })) continue;
    auto clock = clock_;
    // mu_ is released for the Redis work, so setters and Stop are not blocked by a slow tick.
    lock.unlock();
    rebuild_.Tick();
    // Only one batch at a time: a tick that finds the last batch still running takes nothing, and
    // its ids stay due.
    if (threads_.Busy()) {
      utils::log::Debugf("{} check skipped, the last batch is still at work", String());
      lock.lock();
      continue;
    }
    auto ids = check(clock());
    if (!ids) {
      utils::log::Errorf("{}", ids.error().text);
    } else if (!ids->empty()) {
      threads_.Start([this, ids = std::move(*ids)] { forceFinish(ids); });
    }
    lock.lock();
  }
}

}  // namespace transfer::service::core
