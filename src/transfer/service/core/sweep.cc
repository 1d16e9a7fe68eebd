#include "transfer/service/core/sweep.h"

#include "transfer/service/core/redis_conn.h"
#include "utils/lock/lock.h"
#include "utils/log/log.h"

namespace transfer::service::core {

namespace redis = utils::redis;

std::expected<std::vector<std::string>, redis::Error> TakeDue(std::string_view key, std::string_view lock_name,
                                                              int64_t now, std::string_view who) {
  auto conn = RedisConn();
  if (!conn) return std::unexpected(conn.error());
  auto lock = utils::lock::NewRedisLock(std::string(lock_name));
  if (!lock) {
    utils::log::Warningf("{} check skipped, no redis lock", who);
    return std::vector<std::string>{};
  }
  if (auto held = lock->Lock(); !held) {
    utils::log::Warningf("{} check skipped, lock not held: {}", who, held.error().text);
    return std::vector<std::string>{};
  }
  auto ids = redis::Strings(conn->Do(redis::ZRangeByScore(key, "-inf", now)));
  if (!ids) {
    (void)lock->Unlock();
    return std::unexpected(ids.error());
  }
  if (!ids->empty()) {
    for (const auto& id : *ids) conn->Send(redis::ZRem(key, id));
    if (auto f = conn->Flush(); !f) utils::log::Errorf("{}", f.error().text);
  }
  if (auto u = lock->Unlock(); !u) {
    // The lock expired while we held it: another process may have taken the same ids.
    utils::log::Errorf("{} check, lock lost: {}", who, u.error().text);
  }
  return ids;
}

void SweepThreads::Start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            }),
                            done});
}

void SweepThreads::Join(bool all) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->done->load()) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : ended) w.thread.join();
}

}  // namespace transfer::service::core
