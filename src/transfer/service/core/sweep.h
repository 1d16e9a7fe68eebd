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
// has completed does the key become "1" (for the done expiry, none for zero).
// A rebuild that fails gives its claim up, and one cut off with its process
// leaves a claim that expires, so an incomplete rebuild is always done again.
// The sweeps try to claim on every tick, so a set whose key is gone (Redis
// lost or restored its data) is rebuilt whatever it holds. Thread-safe.
class ReadyMark {
 public:
  static constexpr auto kRebuildClaim = std::chrono::seconds(300);

  ReadyMark(std::string_view key, std::chrono::seconds done_expiry)
      : key_(key), done_expiry_(done_expiry.count()) {}
  // True when this call claimed the rebuild; false when the key is there or
  // Redis cannot be reached.
  bool Claim();
  // The claimed rebuild completed (true) or failed (false).
  void Settle(bool completed);
  // How long a completed rebuild's mark stands (zero: for good).
  void SetDoneExpiry(std::chrono::seconds expiry) { done_expiry_ = expiry.count(); }

 private:
  const std::string key_;
  std::atomic<int64_t> done_expiry_;  // seconds
  std::mutex mu_;
  std::string claim_;  // guarded by mu_: the value of the claim held, if any
};

// Texts from outside for a log line, each cut to a bound (the logger escapes
// what is left): one id, and a list of ids as "[a b ...]" with at most a few
// of them and the count of the rest.
std::string LoggedId(std::string_view id);
std::string LoggedIds(const std::vector<std::string>& ids);

// How long an id a sweep took stays its own. A taken id stays in the set,
// scored at the end of its lease, until its work is done (Finished) or it is
// scheduled again; so a rebuild meanwhile (which never lowers a score) does
// not hand it to another sweep, and the ids of a sweep cut off with its
// process are due again once their lease ends. A batch renews the leases of
// the ids still ahead of it (LeaseKeeper).
inline constexpr auto kWorkLease = std::chrono::minutes(30);

// The members of the sorted set key scored at most now, leased to this call
// (their score becomes now + kWorkLease), all under the Redis lock lock_name;
// none, without error, when the lock is not held (another process is taking
// them). Only members whose lease this call set are returned, and every Redis
// call under the lock times out within half the time the lock has left.
// Members whose lease cannot be confirmed are made due at now again. who
// names the sweep in log lines.
std::expected<std::vector<std::string>, utils::redis::Error> TakeDue(std::string_view key,
                                                                     std::string_view lock_name, int64_t now,
                                                                     std::string_view who);

// The work on a taken id is over: it leaves the set. A failure is logged; the
// id is then taken again once its lease ends, and its work finds nothing left.
void Finished(std::string_view key, const std::string& id, std::string_view who);

// Renews the leases of a batch's ids still ahead, once a third of the lease
// has passed since they were taken or last renewed. Used by one thread.
class LeaseKeeper {
 public:
  LeaseKeeper(std::string_view key, const std::vector<std::string>& ids, std::string_view who)
      : key_(key), ids_(ids), who_(who), renewed_(std::chrono::steady_clock::now()) {}
  // Before the work on ids[next].
  void Keep(std::size_t next);

 private:
  const std::string key_;
  const std::vector<std::string>& ids_;
  const std::string who_;
  std::chrono::steady_clock::time_point renewed_;
};

// Threads started by a sweep's ticks, each joined once it has ended (Busy) or
// when the sweep stops (JoinAll). Thread-safe.
class SweepThreads {
 public:
  ~SweepThreads() { JoinAll(); }
  void Start(std::function<void()> work);
  // Joins the threads that have ended; whether one is still running (a sweep
  // then starts no new batch: one waiting on the database is enough).
  bool Busy() {
    Join(false);
    std::lock_guard lock(mu_);
    return !workers_.empty();
  }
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
