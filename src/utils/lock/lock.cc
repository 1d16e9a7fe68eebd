/*
 * Builds a RedisLock from the caller's factory, returning none when it has no mutex.
 */
#include "utils/lock/lock.h"

namespace utils::lock {

std::optional<RedisLock> NewRedisLock(const DistributedMutexFactory* factory, std::string key) {
  if (factory == nullptr) return std::nullopt;
  auto impl = factory->MakeMutex(key);
  if (!impl) return std::nullopt;
  return RedisLock(std::move(key), std::move(impl));
}

}  // namespace utils::lock
