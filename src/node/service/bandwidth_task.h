// The bandwidth test task: an engine server over a storage that stores
// nothing and answers every name with a file of kTestFileSize bytes, so a
// remote client can measure its path to the node. Each transfer runs for at
// most the test's duration; the task ends by itself after its accept limit of
// failed accepts in a row. It is never registered, reported or stopped by id.
//
// Thread-safety: CreateDolvTestTask may run on any thread; the task runs on a
// thread of the process's test-task runner, with one monitor thread per
// transfer.
#ifndef PALUN_NODE_SERVICE_BANDWIDTH_TASK_H
#define PALUN_NODE_SERVICE_BANDWIDTH_TASK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "node/service/task.h"
#include "transfer/api/msg/task.h"
#include "transfer/service/error.h"

namespace node::service {

inline constexpr uint64_t kTestFileSize = 8053063680;  // 7.5 GiB
inline constexpr uint16_t kTestTaskPort = 9999;

struct TestTaskOptions {
  uint16_t port = kTestTaskPort;
  TaskOptions task;
};

class DolvTestTask {
 public:
  DolvTestTask(BaseTask base, int operation, TestTaskOptions options);

  void Run();
  void SetPort(uint16_t port) { port_ = port; }
  void SetDolvLogLevel(int level) { dolv_log_level_ = level; }
  void SetDolvBackend(int backend) { base_.DolvBackend = backend; }
  // 0 is ignored.
  void SetMaxBitrate(uint64_t bps);
  void SetMaxBytes(uint64_t bytes) { max_bytes_ = bytes; }
  void SetMaxDuration(std::chrono::seconds d) { max_duration_ = d; }
  uint64_t MaxBytes() const { return max_bytes_; }
  std::chrono::seconds MaxDuration() const { return max_duration_; }
  uint16_t Port() const { return port_; }
  int EndState() const { return end_state_.load(); }
  // "<DolvTest(%s)>"
  std::string String() const;

 private:
  void runDolvServer();
  void handleDolvConn(DolvHandleData* conn);

  BaseTask base_;
  const int operation_;
  const TestTaskOptions options_;
  uint64_t max_bytes_ = kTestFileSize;
  std::chrono::seconds max_duration_{30};
  uint16_t port_ = kTestTaskPort;
  int dolv_log_level_ = 0;
  std::atomic<uint64_t> max_bitrate_{0};
  std::atomic<int> end_state_{0};

  std::shared_ptr<PortRule> rule_;  // set by Run before the server starts

  std::mutex sig_mu_;
  std::condition_variable sig_cv_;
  bool conn_ended_ = false;  // guarded by sig_mu_
};

// Starts a test task from the request and fills the reply; never fails.
std::expected<void, transfer::service::Error> CreateDolvTestTask(const transfer::api::msg::DolvTestTaskReq& req,
                                                                 transfer::api::msg::DolvTestTaskRsp& rsp,
                                                                 const TestTaskOptions& options = {});

// Waits for every test task started so far (shutdown and tests).
void WaitDolvTestTasks();

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_BANDWIDTH_TASK_H
