// A named lock held in Redis, so that several service processes agree on who
// runs a sweep: made by the process-wide factory transfer::service::Redsync
// with its default settings.
//
//   auto lock = utils::lock::NewRedisLock("palun:package_deletion:lock");
//   if (!lock || !lock->Lock()) return;   // not held: skip the work
//   ... work ...
//   lock->Unlock();
//
// Thread-safety: one RedisLock is used by one thread at a time; exclusion
// holds between all its holders, in this process or others, through Redis.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "transfer/service/redsync.h"
#include "utils/redis/redis.h"

namespace utils::lock {

class RedisLock {
 public:
  RedisLock(std::string key, std::unique_ptr<transfer::service::Mutex> impl)
      : key_(std::move(key)), impl_(std::move(impl)) {}

  // Takes the lock (with the factory's retries). An error means it is not
  // held and the work it guards must not run.
  [[nodiscard]] utils::redis::Status Lock() { return impl_->Lock(); }

  // Releases the lock if Lock took it; without a held lock, nothing and no
  // error. An error tells that the lock expired before the release (the work
  // ran partly without it) or that Redis failed.
  utils::redis::Status Unlock() { return impl_->Unlock(); }

  const std::string& Key() const { return key_; }

  // While held: the time until which the lock is surely ours; Redis calls
  // under it must time out before then.
  std::chrono::steady_clock::time_point ValidUntil() const { return impl_->ValidUntil(); }

 private:
  std::string key_;
  std::unique_ptr<transfer::service::Mutex> impl_;
};

// A lock named key; none when no factory is set or it makes no mutex.
std::optional<RedisLock> NewRedisLock(std::string key);

}  // namespace utils::lock
