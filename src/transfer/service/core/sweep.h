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

// The sweeps reload their set from the database a page at a time, each page
// added to Redis in one command.
inline constexpr int kReloadPageSize = 1000;

// Reads pages of kReloadPageSize rows through fetch(const IdPage&) (an
// expected list of records with an Id), each page after the last id of the
// one before, until one is empty, and hands each page to add (which returns a
// redis::Status). keep() is asked before every read and every add: false ends
// the reload (its claim was lost, or the sweep stops). Paging by id rather
// than by position misses no row while a sweep removes rows of the set
// meanwhile. The first failure ends it and is returned: the rebuild is then
// incomplete.
template <class Fetch, class Add>
std::expected<void, utils::db::Error> ReloadPages(Fetch&& fetch, Add&& add, const std::function<bool()>& keep) {
  const utils::db::Error stopped{utils::db::Error::Kind::kFailed, "rebuild stopped"};
  transfer::models::IdPage page;
  page.PerSize = kReloadPageSize;
  for (;;) {
    if (!keep()) return std::unexpected(stopped);
    auto rows = fetch(page);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};
    if (!keep()) return std::unexpected(stopped);
    if (auto added = add(*rows); !added) {
      return std::unexpected(utils::db::Error{utils::db::Error::Kind::kFailed, added.error().text});
    }
    page.After = rows->back().Id;
  }
}

// A reloaded page of (score, id) pairs into the set key in one ZADD GT, so an
// id a sweep is working keeps its lease and an entry older than its row (a
// restored snapshot) gets the row's score.
utils::redis::Status AddReloaded(std::string_view key, const std::vector<std::pair<int64_t, std::string>>& members);

// The ready key of a sweep's set, which says the set is known whole and lets
// one process at a time rebuild it. The key holds "ready <run id>" once a
// rebuild completed, the run id being that of the Redis server at the claim,
// and no expiry: it goes with the set when Redis loses or flushes its data,
// and a Redis started again (a restart, a restore from a snapshot, a replica
// promoted) has another run id, so a mark restored beside an older set is
// stale. A process claims the rebuild when the mark is missing or stale, by
// putting a claim of its own in the key that expires after the claim time
// unless renewed (Keep): a rebuild renews it before each page, so it holds
// for as long as the rebuild works, and a rebuild cut off with its process
// leaves a claim that soon expires. Thread-safe.
class ReadyMark {
 public:
  static constexpr auto kRebuildClaim = std::chrono::seconds(120);

  explicit ReadyMark(std::string_view key) : key_(key) {}
  // True when this call claimed the rebuild; false when the mark is ready,
  // another claim stands, or Redis cannot be reached.
  bool Claim();
  // Renews the claim held; false (logged, naming who) when it is no longer
  // this process's or cannot be confirmed.
  bool Keep(std::string_view who);
  // The claimed rebuild completed (the mark becomes ready) or not (the claim
  // is given up); a claim lost meanwhile changes nothing, logged.
  void Settle(bool completed, std::string_view who);
  // How long a claim stands unless renewed; tests shorten it.
  void SetClaimTime(std::chrono::milliseconds t) { claim_ms_ = t.count(); }
  std::chrono::milliseconds ClaimTime() const { return std::chrono::milliseconds(claim_ms_.load()); }

 private:
  const std::string key_;
  std::atomic<int64_t> claim_ms_{std::chrono::milliseconds(kRebuildClaim).count()};
  std::mutex mu_;
  std::string claim_;  // guarded by mu_: the value of the claim held, if any
  std::string ready_;  // guarded by mu_: the ready value for the server of the claim
};

// The ready value of the Redis server behind conn: "ready <run id>" (Info's
// run_id; "ready" alone when the server does not tell it).
std::expected<std::string, utils::redis::Error> ReadyValue(utils::redis::Conn& conn);

// A sweep's set rebuilt on a thread of its own, so the sweep's ticks go on
// taking what is due meanwhile (a rebuild only adds ids, never lowering a
// score). Each Tick starts one when none runs and this process claims the
// mark; the rebuild (reload, given a keep() to ask before each step) renews
// the claim as it goes and stops, logged, once it loses it. Thread-safe.
class SetRebuild {
 public:
  using Reload = std::function<std::expected<void, utils::db::Error>(const std::function<bool()>& keep)>;
  SetRebuild(std::string_view ready_key, std::string who, Reload reload)
      : mark_(ready_key), who_(std::move(who)), reload_(std::move(reload)) {}
  ~SetRebuild() { Stop(); }
  SetRebuild(const SetRebuild&) = delete;
  SetRebuild& operator=(const SetRebuild&) = delete;

  // Joins a rebuild that has ended; starts one when none runs and the claim
  // is this process's.
  void Tick();
  // Ends a running rebuild before its next step and waits for it.
  void Stop();
  ReadyMark& mark() { return mark_; }

 private:
  ReadyMark mark_;
  const std::string who_;
  const Reload reload_;
  std::mutex mu_;                   // held by Tick and Stop
  std::thread thread_;              // guarded by mu_
  std::atomic<bool> stop_{false};   // the running rebuild is to end
  std::atomic<bool> ended_{false};  // the running rebuild has ended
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
