// Work that runs on a thread of its own and whose outcome nobody waits for
// (deletion records, copies to a bucket), still owned: the owner joins every
// thread it started when it goes, and Wait lets shutdown and tests wait for
// what has been started. Thread-safe.
#ifndef PALUN_NODE_SERVICE_BACKGROUND_H
#define PALUN_NODE_SERVICE_BACKGROUND_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "utils/pool/served.h"

namespace node::service {

class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { Wait(); }

  // Runs fn on a new thread (on the caller's when none can be started);
  // threads that have ended are joined here.
  void Start(std::function<void()> fn);
  // Joins every thread started before this call.
  void Wait();

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Job> jobs_;  // guarded by mu_
};

// Work that requests start and whose outcome nobody waits for (the removals of
// a DELETE /files), on a bounded set of threads: at most `workers` jobs run at
// once and `queued` more wait. Run does a job on the caller's own thread when
// the queue is full, so a flood of requests waits for its own work rather than
// holding more of it or more threads. Thread-safe; the owner keeps it alive
// while jobs run (the process's own, FileRemovals, is never destroyed).
class BoundedWork {
 public:
  BoundedWork(int workers, std::size_t queued);
  BoundedWork(const BoundedWork&) = delete;
  BoundedWork& operator=(const BoundedWork&) = delete;
  ~BoundedWork();

  void Run(std::function<void()> job);
  // Returns once every job run or queued before the call has ended.
  void Wait();

 private:
  // Runs job and counts it done.
  void Do(const std::function<void()>& job);

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;  // guarded by mu_: jobs queued or running
  std::unique_ptr<utils::pool::ServedPool<std::function<void()>>> pool_;
};

// The process's removals of stored files: 4 at once, 32 more waiting.
BoundedWork& FileRemovals();

// The deletion rows of packages (the "deletion" table), written off the
// caller's thread by one thread at a time. A package already waiting for its
// row is not queued again: the removal of a package's thousand files writes
// its row a few times, not a thousand (a row present is kept as it is). Wait
// returns once every package added before it has been written. Thread-safe.
class PackageDeletions {
 public:
  PackageDeletions() = default;
  PackageDeletions(const PackageDeletions&) = delete;
  PackageDeletions& operator=(const PackageDeletions&) = delete;
  ~PackageDeletions() { Wait(); }

  void Add(std::string package_id);
  void Wait();

 private:
  void Drain();

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> pending_;  // guarded by mu_
  bool writing_ = false;           // guarded by mu_: a thread drains pending_
  Background writer_;              // last member: joined first
};

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_BACKGROUND_H
