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

SharedValue<TaskExpiresManage> mng;

// When a task expires whose record was created or last reported at t.
int64_t ExpiresAt(models::Time t) { return SaturatingAdd(UnixSeconds(t), kTaskExpirySeconds); }

}  // namespace

std::shared_ptr<TaskExpiresManage> TaskExpiresMng() { return mng.Get(); }
void SetTaskExpiresMng(std::shared_ptr<TaskExpiresManage> m) { mng.Set(std::move(m)); }

std::expected<int64_t, redis::Error> TaskManage::ActiveTasksCount() {
  auto m = TaskExpiresMng();
  if (!m) return std::unexpected(redis::Error{redis::Error::Kind::kUsage, "task expiry sweep is not set"});
  return m->Count();
}

TaskExpiresManage::TaskExpiresManage(std::chrono::nanoseconds interval, std::string key)
    : key_(key.empty() ? std::string(kTaskExpiresKey) : std::move(key)),
      ending_(key_ + ":ending"),
      interval_(interval),
      clock_(NowUnix),
      ready_(kTaskExpiresReady, kTaskExpiresReadyExpiry) {}

TaskExpiresManage::~TaskExpiresManage() { Stop(); }

void TaskExpiresManage::SetCheckInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
  wake_.notify_all();
}

void TaskExpiresManage::SetClock(std::function<int64_t()> now) {
  std::lock_guard lock(mu_);
  clock_ = now ? std::move(now) : std::function<int64_t()>(NowUnix);
}

void TaskExpiresManage::SetRetryDelay(std::chrono::seconds delay) { retry_delay_ = delay.count(); }

redis::Status TaskExpiresManage::add(const std::string& task_id, int64_t expires) {
  return schedule(task_id, expires, redis::ZAdd);
}

redis::Status TaskExpiresManage::schedule(const std::string& task_id, int64_t expires,
                                          redis::Command (*zadd)(std::string_view, int64_t, std::string_view)) {
  utils::log::Debugf("{} add task({}) to expires sets, expires at: {}\n", String(), LoggedId(task_id),
                     LocalTime(expires));
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->Do(zadd(key_, expires, task_id));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<int64_t, redis::Error> TaskExpiresManage::Count() {
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  return redis::Int64(conn->Do(redis::ZCard(key_)));
}

void TaskExpiresManage::OnTaskCreate(Task& task) {
  if (auto r = add(task.Record.Id, ExpiresAt(task.Record.CreateAt)); !r) {
    utils::log::Errorf("{}", r.error().text);
  }
}

void TaskExpiresManage::OnTaskStart(Task& task) {
  if (auto r = add(task.Record.Id, ExpiresAt(task.Record.UpdateAt)); !r) {
    utils::log::Errorf("{}", r.error().text);
  }
}

void TaskExpiresManage::OnTaskRunning(Task& task, const api::msg::TaskState&) {
  // A late progress report must not bring an ended task back into the set.
  if (task.IsFinished()) return;
  OnTaskStart(task);
}

void TaskExpiresManage::OnTaskEnd(Task& task) {
  utils::log::Debugf("{} task end,  zrem {}\n", String(), LoggedId(task.Record.Id));
  auto conn = RedisConn();
  if (!conn) {
    utils::log::Errorf("{}", conn.error().text);
    return;
  }
  if (auto r = conn->Do(redis::ZRem(key_, task.Record.Id)); !r) utils::log::Errorf("{}", r.error().text);
}

bool TaskExpiresManage::isReady() { return !ready_.Claim(); }

void TaskExpiresManage::Rebuild() {
  if (!isReady()) ready_.Settle(Reload().has_value());
}

std::expected<void, utils::db::Error> TaskExpiresManage::Reload() {
  utils::log::Infof("{} start to reload\n", String());
  models::TaskFilter running;
  running.State = 0;  // running tasks
  // ZADD GT: a task a sweep is working keeps its lease, and one whose entry
  // is older than its row (a restored snapshot) gets the row's expiry.
  auto done = ReloadPages([&](const models::IdPage& page) { return models::GetTasks(&running, page); },
                          [this](const models::Task& t) {
                            return schedule(t.Id, ExpiresAt(t.UpdateAt), redis::ZAddGT);
                          });
  if (!done) {
    utils::log::Errorf("{} reload cut off: {}", String(), done.error().text);
    return done;
  }
  utils::log::Infof("{} reload over\n", String());
  return {};
}

std::expected<std::vector<std::string>, redis::Error> TaskExpiresManage::check(int64_t now) {
  auto ids = TakeDue(key_, kTaskExpiresLock, now, String());
  if (ids && !ids->empty()) utils::log::Infof("{} check, expired tasks {}\n", String(), LoggedIds(*ids));
  return ids;
}

void TaskExpiresManage::forceFinish(const std::vector<std::string>& ids) {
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
      if (auto r = add(id, SaturatingAdd(now, retry_delay_.load())); !r) {
        utils::log::Errorf("task({}) not put back, due once its lease ends: {}", LoggedId(id), r.error().text);
      }
    });
  }
}

void TaskExpiresManage::endExpired(const std::string& id, const std::function<void()>& put_back) {
  auto task = GetTask(id);
  if (!task) {
    if (!task.error().Is(utils::db::ErrModelNotExist)) {
      utils::log::Errorf("task({}) force finish, load failed: {}", LoggedId(id), task.error().text);
      return put_back();
    }
    if (auto conn = RedisConn()) (void)conn->Do(redis::HDel(ending_, id));
    return Finished(key_, id, String());
  }
  auto conn = RedisConn();
  if (!conn) {
    utils::log::Errorf("task({}) force finish: {}", LoggedId(id), conn.error().text);
    return put_back();
  }
  // The mark is dropped before the end is announced, so that no retry can
  // announce it a second time.
  auto unmark = [&] {
    auto r = conn->Do(redis::HDel(ending_, id));
    if (!r) utils::log::Errorf("task({}) force finish: {}", LoggedId(id), r.error().text);
    return r.has_value();
  };
  if (task->IsFinished()) {
    // Ended: by this sweep when its mark matches the row (a save whose reply
    // was lost), whose end is then still to be announced; else by a report.
    auto mark = redis::String(conn->Do(redis::HGet(ending_, id)));
    if (!mark && mark.error().kind != redis::Error::Kind::kNil) {
      utils::log::Errorf("task({}) force finish: {}", LoggedId(id), mark.error().text);
      return put_back();
    }
    if (mark) {
      if (!unmark()) return put_back();
      if (*mark == task->EndMark()) {
        utils::log::Infof("{} forced end found saved, announced now\n", task->String());
        task->announceEnd();
      }
    }
    return Finished(key_, id, String());
  }
  if (auto r = task->applyForcedEnd(); !r) {
    utils::log::Errorf("task({}) force finish failed, err:{}\n", LoggedId(id), r.error().text);
    return Finished(key_, id, String());
  }
  if (auto r = conn->Do(redis::HSet(ending_, id, task->EndMark())); !r) {
    utils::log::Errorf("task({}) force finish failed, err:{}\n", LoggedId(id), r.error().text);
    return put_back();
  }
  auto saved = task->saveEnd();
  if (!saved) {
    // The mark stays: the row may have changed all the same.
    utils::log::Errorf("task({}) force finish failed, err:{}\n", LoggedId(id), saved.error().text);
    return put_back();
  }
  if (!unmark()) return put_back();
  if (*saved) {
    task->announceEnd();
  } else {
    utils::log::Infof("{} ended before its forced end, left as it is\n", task->String());
  }
  Finished(key_, id, String());
}

void TaskExpiresManage::Serve() {
  std::lock_guard lock(mu_);
  if (interval_ <= std::chrono::nanoseconds::zero() || timer_.joinable()) return;
  stop_ = false;
  timer_ = std::thread([this] { Run(); });
}

void TaskExpiresManage::Stop() {
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
    timer = std::move(timer_);
  }
  if (timer.joinable()) timer.join();
  threads_.JoinAll();
}

void TaskExpiresManage::Run() {
  Rebuild();
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto interval = interval_;
    if (interval <= std::chrono::nanoseconds::zero()) break;
    if (wake_.wait_for(lock, interval, [&] { return stop_ || interval_ != interval; })) continue;
    auto clock = clock_;
    lock.unlock();
    Rebuild();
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
