// A pooled connection of the services' Redis pool (transfer::service::RedisPool).
#pragma once

#include <expected>

#include "transfer/service/redsync.h"
#include "utils/redis/redis.h"

namespace transfer::service::core {

// A connection of RedisPool; a kUsage error while no pool is set.
inline std::expected<utils::redis::Conn, utils::redis::Error> RedisConn() {
  auto pool = transfer::service::RedisPool;
  if (!pool) return std::unexpected(utils::redis::Error{utils::redis::Error::Kind::kUsage, "redis pool is not set"});
  return pool->Get();
}

}  // namespace transfer::service::core
