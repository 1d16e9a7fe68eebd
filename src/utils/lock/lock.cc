#include "utils/lock/lock.h"

namespace utils::lock {

std::optional<RedisLock> NewRedisLock(std::string key) {
  const auto factory = transfer::service::Redsync;
  if (!factory) return std::nullopt;
  auto impl = factory->NewMutex(key);
  if (!impl) return std::nullopt;
  return RedisLock(std::move(key), std::move(impl));
}

}  // namespace utils::lock
