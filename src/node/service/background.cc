/*
 * Runs work whose outcome nobody waits for, in three ways. Background starts one thread per job
 * and joins the finished ones on each Start. BoundedWork sends jobs to a fixed pool and runs them
 * inline when the queue refuses one. PackageDeletions gathers package ids in a set and has a
 * single Background thread turn them into deletion rows. Each logs a std::exception thrown by the
 * work.
 */
#include "node/service/background.h"

#include <malloc.h>

#include <exception>
#include <system_error>
#include <utility>

#include "node/models/models.h"
#include "utils/log/escape.h"
#include "utils/log/log.h"

namespace node::service {

void Background::Start(std::function<void()> fn) {
  // The flag is shared by the thread and its Job, so Start can see under mu_ which threads have
  // ended without blocking on a join.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Job> ended;
  std::function<void()> inline_work;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      // Ended jobs are moved out under the lock and joined after it is released, so no join ever
      // holds mu_.
      if (it->done->load()) ended.splice(ended.end(), jobs_, it);
      it = next;
    }
    auto run = [done, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        utils::log::Errorf("background work failed: {}", e.what());
      }
      done->store(true);
    };
    try {
      std::thread thread(run);
      jobs_.push_back(Job{std::move(thread), done});
    } catch (const std::system_error& e) {
      // No thread to be had: the work still gets done, on the caller's.
      utils::log::Errorf("background thread not started: {}", e.what());
      // The work runs after the lock is released, so a long fn, or one that calls Start, does not
      // hold mu_.
      inline_work = std::move(run);
    }
  }
  if (inline_work) inline_work();
  for (auto& job : ended) job.thread.join();
}

void Background::Wait() {
  std::list<Job> jobs;
  {
    std::lock_guard lock(mu_);
    // Jobs started after the swap go to the emptied list and are not joined by this call.
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.thread.join();
}

BoundedWork::BoundedWork(int workers, std::size_t queued)
    : pool_(std::make_unique<utils::pool::ServedPool<std::function<void()>>>(
          workers, [this](const std::function<void()>& job) { Do(job); }, queued)) {}

BoundedWork::~BoundedWork() { pool_->Close(); }

void BoundedWork::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // The job is counted before it is offered, so Wait cannot see zero between queuing and
    // running.
    ++pending_;
  }
  // The pool drops an item it refuses: the job stays here to be run in its place.
  auto own = std::make_shared<std::function<void()>>(std::move(job));
  if (pool_->PutNoWait([own] { (*own)(); })) return;
  Do(*own);
}

void BoundedWork::Do(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    utils::log::Errorf("background work failed: {}", e.what());
  }
  {
    std::lock_guard lock(mu_);
    // Only the job that brings the count to zero wakes the waiters and trims memory.
    if (--pending_ > 0) return;
    idle_.notify_all();
  }
  // What the jobs freed stays in the arenas of the threads that freed it;
  // once none is left, it goes back to the system.
  malloc_trim(0);
}

void BoundedWork::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return pending_ == 0; });
}

BoundedWork& FileRemovals() {
  static BoundedWork* const removals = new BoundedWork(4, 32);
  return *removals;
}

void PackageDeletions::Add(std::string package_id) {
  {
    std::lock_guard lock(mu_);
    // A duplicate id is dropped. A drain already running will take the new id, and only the caller
    // that sets writing_ starts a thread.
    if (!pending_.insert(std::move(package_id)).second || writing_) return;
    writing_ = true;
  }
  writer_.Start([this] { Drain(); });
}

void PackageDeletions::Drain() {
  for (;;) {
    std::string package;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      package = std::move(pending_.extract(pending_.begin()).value());
    }
    // Purge is on for each row, so every write also deletes the rows past their keep time.
    if (auto r = node::models::CreateDeletion(package, "pkg", true); !r) {
      utils::log::Errorf("record deletion of package {}: {}", utils::log::CutId(package), r.error().text);
    }
  }
}

void PackageDeletions::Wait() {
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !writing_ && pending_.empty(); });
  }
  writer_.Wait();
}

}  // namespace node::service
