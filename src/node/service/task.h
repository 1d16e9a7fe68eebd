// Transfer tasks and their registry.
//
// A Task is one upload or download of one file's segments between the node
// and one remote client: one TaskState record per requested segment, an
// engine server on the task's port (task_engine.cc), a firewall rule for that
// port while it runs, and a report thread that posts every state the task
// queues to the zone server, one request per state.
//
// TaskManage is the registry of running tasks, keyed by task id. It owns the
// threads that run its tasks (joined when it goes, or by Wait) and its report
// loop posts the state of every transfer in progress at each interval.
//
// Threads and locks: the task's thread runs Run (server, accept loop and one
// transfer at a time); one report thread per task; one monitor thread per
// running transfer; S3 copies on threads the task owns. TaskManage::mu_ is
// taken before a task's mu_, never the other way round; no lock is held while
// the engine is called. Posts to the zone server keep their order per
// segment: the report loop holds report_order_mu_ alone from its snapshot to
// the end of its post, the tasks' report threads share it while they post, so
// a snapshot of a running segment never reaches the zone after that
// segment's final state.
#ifndef PALUN_NODE_SERVICE_TASK_H
#define PALUN_NODE_SERVICE_TASK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/service/background.h"
#include "node/service/error.h"
#include "node/service/storage.h"
#include "transfer/api/msg/task.h"
#include "utils/pool/queue.h"

struct DolvHandleData;

namespace node::service {

using transfer::api::msg::BaseTask;
using transfer::api::msg::TaskState;

// Totals of one accepted transfer.
struct ConnStatistics {
  uint64_t Bytes = 0;    // new payload bytes
  uint64_t Traffic = 0;  // every payload byte carried, repeats included
};

// Timings and addresses of task servers. The executable keeps the defaults;
// tests shorten the periods and bind to the loopback address.
struct TaskOptions {
  std::string bind_addr = "0.0.0.0";
  std::chrono::milliseconds accept_timeout{2000};
  int accept_failures = 3;  // failed accepts in a row that end a task
  std::chrono::milliseconds monitor_period{1000};
};

inline constexpr std::size_t kReportQueueSize = 20;

class TaskManage;
class PortRule;

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(BaseTask base, int operation, TaskManage* mng);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The task's thread body: firewall rule queued (the server does not wait
  // for it, but its accept wait counts from the rule's addition), report
  // thread, engine server, end record, rule removal queued (not waited for),
  // leaving the registry and giving the port back.
  void Run();
  // Requests the end of the task. Never lost: a transfer that starts later
  // is stopped by its monitor at once, and the accept loop ends the task. A
  // firewall rule not yet added is not added.
  void Stop();

  // 0 is ignored; any other rate is kept and given to the running transfer.
  void SetMaxBitrate(uint64_t bps);
  // A null entry is ignored; the entry's name goes into every segment record.
  void SetStorageEntry(std::shared_ptr<StorageEntry> entry);
  void SetStoragePath(std::string path);
  void SetPort(uint16_t port);
  void SetDolvLogLevel(int level);
  void SetDolvBackend(int backend);
  // An upload's hold on its write folder, let go when the task's server has
  // ended (and its S3 copies with it).
  void SetWriteFolderHold(std::unique_ptr<WriteFolderHold> hold);
  // The held folder's path, "" without a hold.
  std::string WriteFolderPath() const;

  // The segment record in progress with the task totals written in, or none.
  std::optional<TaskState> CurState();
  // (sum of Traffic, sum of Bytes) over the task's transfers.
  std::pair<uint64_t, uint64_t> calcTotalValues();
  // True when every segment record is in state 2 (also without segments).
  bool allSegmentsFinished();
  // A copy of the record of one segment, for the node's walks and tests.
  std::optional<TaskState> SegmentState(const std::string& seg_id);
  int EndState();

  const BaseTask& Base() const { return base_; }
  const std::string& TaskId() const { return base_.TaskId; }
  int Operation() const { return operation_; }
  uint16_t Port() const { return port_; }
  int DolvBackend() const { return backend_; }
  // "<Task(%s op:%d port:%d backend:%d)>"
  std::string String() const;

 private:
  void serveReport();
  void runDolvServer();
  void handleDolvConn(DolvHandleData* conn);
  // The monitor of one transfer: statistics every period, stop and rate
  // requests carried to the engine, until the transfer's end signal.
  void monitor(DolvHandleData* conn, const std::string& seg_id, std::size_t conn_index, uint64_t seen_gen);
  // Copies a finished upload segment of an S3 entry to the bucket on a
  // thread of its own, then queues its record: 2, or 3 when the copy failed.
  void copyToBucket(TaskState rec);
  // Writes the end of a transfer into the segment record; the new state.
  int fillSegmentState(const std::string& seg_id, int event, DolvHandleData* conn, std::size_t conn_index,
                       std::optional<uint64_t> expected);
  // A set-up failure: every segment record that has not finished is failed and queued.
  void failSegments();
  // A record of the task as a whole (start and end records).
  TaskState taskRecord(int state);
  void queue(TaskState state);
  uint64_t MaxBitrate() const { return max_bitrate_.load(); }

  const BaseTask base_;
  const int operation_;
  TaskManage* const mng_;
  uint16_t port_ = 0;          // set before Run
  std::string storage_path_;   // set before Run
  std::shared_ptr<StorageEntry> entry_;  // set before Run
  int dolv_log_level_ = 0;     // set before Run
  int backend_ = 0;            // set before Run
  std::unique_ptr<WriteFolderHold> write_hold_;  // set before Run, dropped by Run

  utils::pool::BoundedQueue<TaskState> report_ch_{kReportQueueSize};

  std::mutex mu_;
  std::map<std::string, TaskState> state_of_segs_;  // guarded by mu_
  std::optional<std::string> cur_state_;            // guarded by mu_: segment id in progress
  std::vector<ConnStatistics> conns_statistics_;    // guarded by mu_
  int end_state_ = 0;                               // guarded by mu_
  bool is_start_ = false;                           // task thread only

  // Signals to the monitor of the running transfer.
  std::mutex sig_mu_;
  std::condition_variable sig_cv_;
  bool is_stop_ = false;        // guarded by sig_mu_
  std::shared_ptr<PortRule> rule_;  // guarded by sig_mu_: the port's firewall rule, when rules are on
  uint64_t bitrate_gen_ = 0;    // guarded by sig_mu_: bumped by each rate change
  bool conn_ended_ = false;     // guarded by sig_mu_: end signal of the running transfer
  std::atomic<uint64_t> max_bitrate_{0};

  Background s3_copies_;  // copies of finished segments to the bucket
};

// Creates a task with one record per distinct segment id and registers it
// with mng (replacing a task of the same id).
std::shared_ptr<Task> NewTask(const BaseTask& base, int operation, TaskManage& mng);

class TaskManage {
 public:
  explicit TaskManage(std::chrono::milliseconds report_interval = std::chrono::seconds(5), TaskOptions options = {});
  ~TaskManage();
  TaskManage(const TaskManage&) = delete;
  TaskManage& operator=(const TaskManage&) = delete;

  // The report loop: every interval, the state of each transfer in progress
  // posted together; returns after Shutdown.
  void Serve();
  void Shutdown();

  // Stops the task of that id; unknown ids are ignored.
  void StopTask(const std::string& task_id);
  // Calls fn for every registered task under the registry's lock.
  void WalkTasks(const std::function<void(Task&)>& fn);
  // Runs the task's Run on a thread the registry owns.
  void Start(std::shared_ptr<Task> task);
  // Waits for every task thread started so far.
  void Wait() { runners_.Wait(); }
  std::shared_ptr<Task> Get(const std::string& task_id);
  std::size_t Count();
  const TaskOptions& Options() const { return options_; }

  void addTask(std::shared_ptr<Task> task);
  // Removes the entry of that id only while it is this task, so an older
  // task that was replaced never removes its successor.
  void delTask(const std::string& task_id, const Task* self);
  // Posts the states; a failure is logged and dropped.
  void report(const std::vector<TaskState>& states);

 private:
  void post(const std::vector<TaskState>& states);

  const std::chrono::milliseconds report_interval_;
  const TaskOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;  // guarded by mu_
  bool trim_pending_ = false;  // guarded by mu_: the registry emptied since the report loop's last trim
  std::shared_mutex report_order_mu_;  // see the note at the top
  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  bool shutdown_ = false;  // guarded by serve_mu_
  Background runners_;     // last member: joined first when the registry goes
};

// The process's registry, never destroyed (task threads may outlive main),
// with the options last given to SetTaskMngOptions (the defaults when none
// were).
TaskManage& TaskMng();
// Start-up only, before the first TaskMng().
void SetTaskMngOptions(TaskOptions options);

// Seconds since the Unix epoch.
int64_t UnixNow();

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_TASK_H
