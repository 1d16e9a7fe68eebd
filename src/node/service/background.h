// Work that runs on a thread of its own and whose outcome nobody waits for
// (deletion records, copies to a bucket), still owned: the owner joins every
// thread it started when it goes, and Wait lets shutdown and tests wait for
// what has been started. Thread-safe.
#ifndef PALUN_NODE_SERVICE_BACKGROUND_H
#define PALUN_NODE_SERVICE_BACKGROUND_H

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_BACKGROUND_H
