#include "node/service/background.h"

#include <exception>
#include <system_error>

#include "utils/log/log.h"

namespace node::service {

void Background::Start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Job> ended;
  std::function<void()> inline_work;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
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
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.thread.join();
}

}  // namespace node::service
