// Two small services toward the management centre's side of the system.
//
// PrivateKeepalive tells the management centre that a task's user is active
// whenever the task starts or reports progress (POST "/keepalive"). As a task
// watcher it only queues the user id (never waiting: a full queue drops the
// keepalive with an ERROR line); a worker pool posts them, so the notifying
// thread never waits for the network.
//
// GetProjectCache reads a project's description that whoever keeps the
// projects stored in Redis as JSON under "palun:project:<project id>".
//
// Threads: the constructor starts the pool's dispatcher; Close (or
// destruction) posts what is queued and joins every thread.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "transfer/api/msg/user.h"
#include "transfer/service/core/task.h"
#include "transfer/service/rpc/manage.h"
#include "utils/pool/served.h"

namespace transfer::service::core {

// Lifetime of a project entry renewed by a refreshing read.
inline constexpr std::chrono::seconds kProjectCacheExpiry{300};

// Redis key of a project's cached description.
std::string ProjectCacheKey(std::string_view project_id);

// The project's cached description; with refresh, its entry's expiry is
// renewed to kProjectCacheExpiry. A missing entry, an id that is not a record
// id or a text that does not decode is an error.
std::expected<transfer::api::msg::Project, Error> GetProjectCache(std::string_view project_id, bool refresh);

class PrivateKeepalive : public IdleTaskWatcher {
 public:
  // A pool of n handlers with 2n queue slots; its dispatcher starts here.
  explicit PrivateKeepalive(int n);
  ~PrivateKeepalive() override = default;

  // Refuses further keepalives, posts the queued ones and joins the threads.
  void Close() { wp_.Close(); }

  void OnTaskRunning(Task& task, const api::msg::TaskState&) override { Queue(task.Record.UserId); }
  void OnTaskStart(Task& task) override { Queue(task.Record.UserId); }

  // The pool handler: posts one keepalive unless UseManageRPC is off.
  transfer::service::rpc::Status keepalive(const std::string& user_id);

 private:
  void Queue(const std::string& user_id);

  utils::pool::ServedPool<std::string> wp_;
};

// The services' keepalive; none until whoever starts the services sets it. Thread-safe.
std::shared_ptr<PrivateKeepalive> PrivateKeepaliveInstance();
void SetPrivateKeepaliveInstance(std::shared_ptr<PrivateKeepalive> keepalive);

}  // namespace transfer::service::core
