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
#include "utils/redis/redis.h"

namespace transfer::service::core {

// The sweeps reload their set from the database a page at a time, pausing
// between pages so a reload does not crowd the database.
inline constexpr int kReloadPageSize = 100;
inline constexpr auto kReloadPause = std::chrono::milliseconds(50);

// Reads pages of kReloadPageSize rows through fetch(const IdPage&) (an
// expected or optional list of records with an Id), each page after the last
// id of the one before, until one is empty or fails, and hands every row to
// each, pausing kReloadPause after each page. Paging by id rather than by
// position misses no row while a sweep removes rows of the set meanwhile.
template <class Fetch, class Each>
void ReloadPages(Fetch&& fetch, Each&& each) {
  transfer::models::IdPage page;
  page.PerSize = kReloadPageSize;
  for (;;) {
    auto rows = fetch(page);
    if (!rows || rows->empty()) break;
    for (const auto& row : *rows) each(row);
    page.After = rows->back().Id;
    std::this_thread::sleep_for(kReloadPause);
  }
}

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
