// Pieces shared by the sweeps over Redis sorted sets (package deletion, task
// expiry): taking the due members out of the set under a Redis lock, and the
// threads that work on what a tick took.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/models/models.h"
#include "utils/db/db.h"
#include "utils/redis/redis.h"

namespace transfer::service::core {

// The sweeps reload their set from the database a page at a time, pausing
// between pages so a reload does not crowd the database.
inline constexpr int kReloadPageSize = 100;
inline constexpr auto kReloadPause = std::chrono::milliseconds(50);

// Reads pages of kReloadPageSize rows through fetch(const IdPage&) (an
// expected list of records with an Id), each page after the last id of the
// one before, until one is empty, and hands every row to each (which returns
// a redis::Status), pausing kReloadPause after each page. Paging by id rather
// than by position misses no row while a sweep removes rows of the set
// meanwhile. The first failure of a read or of each ends it and is returned:
// the rebuild is then incomplete.
template <class Fetch, class Each>
std::expected<void, utils::db::Error> ReloadPages(Fetch&& fetch, Each&& each) {
  transfer::models::IdPage page;
  page.PerSize = kReloadPageSize;
  for (;;) {
    auto rows = fetch(page);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};
    for (const auto& row : *rows) {
      if (auto added = each(row); !added) {
        return std::unexpected(utils::db::Error{utils::db::Error::Kind::kFailed, added.error().text});
      }
    }
    page.After = rows->back().Id;
    std::this_thread::sleep_for(kReloadPause);
  }
}

// The ready key of a sweep's set, which lets one process rebuild the set. A
// process claims the rebuild by setting the key while it is absent, with a
// claim of its own that expires after kRebuildClaim; only once the rebuild
// has completed does the key become "1" (with done_expiry, none for zero).
// A rebuild that fails gives its claim up, and one cut off with its process
// leaves a claim that expires, so an incomplete rebuild is always done again.
// Thread-safe.
class ReadyMark {
 public:
  static constexpr auto kRebuildClaim = std::chrono::seconds(300);

  ReadyMark(std::string_view key, std::chrono::seconds done_expiry) : key_(key), done_expiry_(done_expiry) {}
  // True when this call claimed the rebuild; false when the key is there or
  // Redis cannot be reached.
  bool Claim();
  // The claimed rebuild completed (true) or failed (false).
  void Settle(bool completed);

 private:
  const std::string key_;
  const std::chrono::seconds done_expiry_;
  std::mutex mu_;
  std::string claim_;  // guarded by mu_: the value of the claim held, if any
};

// Texts from outside for a log line, each cut to a bound (the logger escapes
// what is left): one id, and a list of ids as "[a b ...]" with at most a few
// of them and the count of the rest.
std::string LoggedId(std::string_view id);
std::string LoggedIds(const std::vector<std::string>& ids);

// The members of the sorted set key scored at most now, removed from it, all
// under the Redis lock lock_name; none, without error, when the lock is not
// held (another process is taking them). Only members whose removal this call
// made are returned, and every Redis call under the lock times out within
// half the time the lock has left. Members whose removal cannot be confirmed
// are put back, due at now. who names the sweep in log lines.
std::expected<std::vector<std::string>, utils::redis::Error> TakeDue(std::string_view key,
                                                                     std::string_view lock_name, int64_t now,
                                                                     std::string_view who);

// Threads started by a sweep's ticks, each joined once it has ended (Reap) or
// when the sweep stops (JoinAll). Thread-safe.
class SweepThreads {
 public:
  ~SweepThreads() { JoinAll(); }
  void Start(std::function<void()> work);
  // Joins the threads that have ended.
  void Reap() { Join(false); }
  // Waits for every thread.
  void JoinAll() { Join(true); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Join(bool all);

  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

}  // namespace transfer::service::core
