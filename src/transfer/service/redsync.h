// Redis-held mutexes of the package services and the process-wide Redis
// settings (the connection pool and the mutex factory).
//
// A mutex is one key: taking it is SET key <random value> NX EX <expiry> on a
// quorum of the factory's pools; releasing it deletes the key only where it
// still holds our value (compare-and-delete in one script), so a holder whose
// lock expired never removes the lock that someone else took since. A holder
// that keeps the lock past its expiry loses it.
//
// Thread-safety: a MutexFactory may be shared; one Mutex is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "utils/lock/lock.h"
#include "utils/redis/redis.h"

namespace transfer::service {

struct MutexOptions {
  std::chrono::seconds expiry{8};                  // the key's lifetime
  int tries = 32;                                  // attempts of one Lock
  std::chrono::milliseconds min_retry_delay{50};   // random wait between attempts,
  std::chrono::milliseconds max_retry_delay{250};  // from min to max
};

// The distributed mutex of the services' locks (utils/lock).
class Mutex final : public utils::lock::DistributedMutex {
 public:
  Mutex(std::string name, std::vector<std::shared_ptr<utils::redis::Pool>> pools, MutexOptions options);
  ~Mutex() override = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, retrying up to `tries` times. Error kNotHeld (with the
  // last Redis error, if any) when it could not be taken: the caller must not
  // do the work the lock protects.
  [[nodiscard]] utils::redis::Status Lock() override;

  // Releases a lock that Lock took; nothing to do (no error) when it holds
  // none. Error kNotHeld when the lock had expired and was no longer ours on a
  // quorum of the pools, or a Redis error.
  utils::redis::Status Unlock() override;

  const std::string& Name() const { return name_; }

  // While the lock is held: the time until which it is surely ours (its
  // expiry counted from before it was taken, less a margin for the servers'
  // clocks). Work under the lock must end before it.
  std::chrono::steady_clock::time_point ValidUntil() const override { return valid_until_; }

 private:
  // Pools on which the key was deleted while it held value.
  int Release(const std::string& value, utils::redis::Error* last_error);

  const std::string name_;
  const std::vector<std::shared_ptr<utils::redis::Pool>> pools_;
  const MutexOptions options_;
  std::string value_;  // our random value while the lock is held, else empty
  std::chrono::steady_clock::time_point valid_until_{};
};

class MutexFactory final : public utils::lock::DistributedMutexFactory {
 public:
  // defaults: the settings of every mutex made without options of its own.
  explicit MutexFactory(std::vector<std::shared_ptr<utils::redis::Pool>> pools, MutexOptions defaults = {});

  // A mutex named name (the Redis key) with the factory's default settings.
  std::unique_ptr<Mutex> NewMutex(std::string name) const;
  std::unique_ptr<Mutex> NewMutex(std::string name, MutexOptions options) const;

  // NewMutex for utils::lock::NewRedisLock.
  std::unique_ptr<utils::lock::DistributedMutex> MakeMutex(std::string name) const override {
    return NewMutex(std::move(name));
  }

 private:
  const std::vector<std::shared_ptr<utils::redis::Pool>> pools_;
  const MutexOptions defaults_;
};

// The package services' Redis connections; none until whoever starts the
// services sets it (never in the node). Set at start only, then read-only.
inline std::shared_ptr<utils::redis::Pool> RedisPool;

// The factory of the services' Redis locks, which the sweeps pass to
// utils::lock::NewRedisLock; none until set, like RedisPool.
inline std::shared_ptr<MutexFactory> Redsync;

}  // namespace transfer::service
