#include "node/service/background.h"

#include <exception>

#include "utils/log/log.h"

namespace node::service {

void Background::Start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Job> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), jobs_, it);
      it = next;
    }
    jobs_.push_back(Job{std::thread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            utils::log::Errorf("background work failed: {}", e.what());
                          }
                          done->store(true);
                        }),
                        done});
  }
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
