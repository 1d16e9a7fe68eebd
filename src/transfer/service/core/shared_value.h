// A process-wide value set by whoever starts the services and read from any
// thread: the form of their singletons (task expiry sweep, notification
// manager, private keepalive).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace transfer::service::core {

template <class T>
class SharedValue {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Set(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;  // guarded by mu_
};

}  // namespace transfer::service::core
