// A named lock held in Redis, so that several service processes agree on who
// runs a sweep. The distributed mutex under it comes from a factory that the
// caller passes in (the services hand over their process-wide one), so this
// utility knows only the two interfaces below.
//
//   auto lock = utils::lock::NewRedisLock(factory, "palun:package_deletion:lock");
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

#include "utils/redis/redis.h"

namespace utils::lock {

// A mutex held in Redis under one name, as a RedisLock drives it.
class DistributedMutex {
 public:
  virtual ~DistributedMutex() = default;

  // Takes the mutex (with its own retries); an error means it is not held.
  [[nodiscard]] virtual utils::redis::Status Lock() = 0;
  // Releases the mutex if Lock took it; nothing to do (no error) otherwise.
  virtual utils::redis::Status Unlock() = 0;
  // While held: the time until which it is surely ours.
  virtual std::chrono::steady_clock::time_point ValidUntil() const = 0;
};

// Makes the mutex for a name with the factory's default settings; none when
// it cannot.
class DistributedMutexFactory {
 public:
  virtual ~DistributedMutexFactory() = default;
  virtual std::unique_ptr<DistributedMutex> MakeMutex(std::string name) const = 0;
};

class RedisLock {
 public:
  RedisLock(std::string key, std::unique_ptr<DistributedMutex> impl) : key_(std::move(key)), impl_(std::move(impl)) {}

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
  std::unique_ptr<DistributedMutex> impl_;
};

// A lock named key from factory; none when there is no factory or it makes
// no mutex.
std::optional<RedisLock> NewRedisLock(const DistributedMutexFactory* factory, std::string key);

}  // namespace utils::lock
