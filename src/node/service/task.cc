/*
 * Runs transfer tasks and keeps the registry of them. A Task starts with one record per segment id
 * and is registered by NewTask; Run, on a registry thread, opens the port's rule, starts the
 * report thread, serves until the engine ends, then queues the end record and closes the queue.
 * Run then leaves the registry and gives the port back. Every queued state goes through report_ch_
 * to serveReport, which posts it under a shared report_order_mu_. TaskManage::Serve holds that
 * lock alone while it snapshots every task's current segment and posts it, and it trims the
 * allocator once the registry has emptied.
 */
#include "node/service/task.h"

#include <fmt/format.h>
#include <malloc.h>

#include "node/service/client.h"
#include "node/service/firewall.h"
#include "node/service/ports.h"
#include "node/service/settings.h"
#include "utils/log/escape.h"
#include "utils/log/log.h"

namespace node::service {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Task::Task(BaseTask base, int operation, TaskManage* mng)
    : base_(std::move(base)), operation_(operation), mng_(mng) {
  // A request without a file record gives every segment an empty FileId.
  const std::string file_id = base_.File ? base_.File->Id : std::string();
  for (const auto& id : base_.Segments) {
    TaskState rec;
    rec.ManageCenterCodename = base_.ManageCenterCodename;
    rec.TaskId = base_.TaskId;
    rec.FileId = file_id;
    rec.SegmentId = id;
    rec.Operation = operation_;
    // Keyed by id, so a repeated id keeps one record: Segments {"a","a","b"} gives two records.
    state_of_segs_[id] = std::move(rec);
  }
}

std::shared_ptr<Task> NewTask(const BaseTask& base, int operation, TaskManage& mng) {
  // Registered before it is returned; addTask replaces a task already registered under the same
  // id.
  auto task = std::make_shared<Task>(base, operation, &mng);
  mng.addTask(task);
  return task;
}

std::string Task::String() const {
  return fmt::format("<Task({} op:{} port:{} backend:{})>", utils::log::CutId(base_.TaskId), operation_, port_, backend_);
}

void Task::SetMaxBitrate(uint64_t bps) {
  if (bps == 0) return;
  // The rate is stored before the generation is bumped, so a monitor that sees bitrate_gen_ differ
  // from its seen value reads the new rate.
  max_bitrate_.store(bps);
  {
    std::lock_guard lock(sig_mu_);
    ++bitrate_gen_;
  }
  sig_cv_.notify_all();
}

void Task::SetStorageEntry(std::shared_ptr<StorageEntry> entry) {
  if (!entry) return;
  std::lock_guard lock(mu_);
  // The name is written into each record now; records made later by taskRecord read entry_
  // themselves.
  for (auto& [id, rec] : state_of_segs_) rec.StorageName = entry->Name();
  entry_ = std::move(entry);
}

void Task::SetStoragePath(std::string path) { storage_path_ = std::move(path); }
void Task::SetPort(uint16_t port) { port_ = port; }
void Task::SetDolvLogLevel(int level) { dolv_log_level_ = level; }
void Task::SetDolvBackend(int backend) { backend_ = backend; }
void Task::SetWriteFolderHold(std::unique_ptr<WriteFolderHold> hold) { write_hold_ = std::move(hold); }
std::string Task::WriteFolderPath() const { return write_hold_ ? write_hold_->Path() : std::string(); }

void Task::Stop() {
  {
    std::lock_guard lock(sig_mu_);
    // Run opens the rule under this same lock only while is_stop_ is false, so either no rule is
    // opened or this call cancels it.
    is_stop_ = true;
    if (rule_) rule_->Cancel();
  }
  sig_cv_.notify_all();
}

std::pair<uint64_t, uint64_t> Task::calcTotalValues() {
  // Sums the statistics slots of every transfer, finished ones included, so the totals cover the
  // whole task.
  std::lock_guard lock(mu_);
  uint64_t traffic = 0, bytes = 0;
  for (const auto& c : conns_statistics_) {
    traffic += c.Traffic;
    bytes += c.Bytes;
  }
  return {traffic, bytes};
}

std::optional<TaskState> Task::CurState() {
  // Taken before mu_ is locked below, because calcTotalValues locks mu_ itself and the mutex is
  // not recursive.
  auto [traffic, bytes] = calcTotalValues();
  std::lock_guard lock(mu_);
  if (!cur_state_) return std::nullopt;
  // The totals are also written into the stored record, and a copy is returned.
  TaskState& rec = state_of_segs_[*cur_state_];
  rec.TotalTraffic = traffic;
  rec.TotalBytes = bytes;
  return rec;
}

bool Task::allSegmentsFinished() {
  std::lock_guard lock(mu_);
  // An empty map returns true.
  for (const auto& [id, rec] : state_of_segs_) {
    if (rec.State != TaskState::kFinished) return false;
  }
  return true;
}

std::optional<TaskState> Task::SegmentState(const std::string& seg_id) {
  std::lock_guard lock(mu_);
  auto it = state_of_segs_.find(seg_id);
  if (it == state_of_segs_.end()) return std::nullopt;
  return it->second;
}

int Task::EndState() {
  std::lock_guard lock(mu_);
  return end_state_;
}

TaskState Task::taskRecord(int state) {
  // A task-wide record: SegmentId stays empty and Timestamp is now.
  TaskState rec;
  rec.ManageCenterCodename = base_.ManageCenterCodename;
  rec.TaskId = base_.TaskId;
  rec.FileId = base_.File ? base_.File->Id : std::string();
  rec.State = state;
  rec.Timestamp = UnixNow();
  rec.StorageName = entry_ ? entry_->Name() : std::string();
  rec.Operation = operation_;
  return rec;
}

void Task::queue(TaskState state) { report_ch_.Push(std::move(state)); }

void Task::failSegments() {
  std::vector<TaskState> failed;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, rec] : state_of_segs_) {
      if (rec.State == TaskState::kFinished) continue;
      rec.State = TaskState::kFailed;
      rec.Timestamp = UnixNow();
      // Finished segments keep their state; each failed record is copied out and queued only after
      // mu_ is released.
      failed.push_back(rec);
    }
  }
  for (auto& rec : failed) queue(std::move(rec));
}

void Task::serveReport() {
  while (auto state = report_ch_.Pop()) mng_->report({*state});
  utils::log::Debugf("{} report routine quit", String());
}

void Task::Run() {
  const std::string protocol = BackendProtocol(backend_);
  std::shared_ptr<PortRule> rule;
  if (AutoIptables()) {
    std::lock_guard lock(sig_mu_);
    // Assigned to rule_ for Stop and kept in the local rule for the removal below.
    if (!is_stop_) rule = rule_ = OpenTaskRule(protocol, port_);
  }
  std::thread reporter;
  try {
    // If the thread cannot be created, reporter stays unjoinable and the end record below is
    // posted directly.
    reporter = std::thread([this] { serveReport(); });
  } catch (const std::system_error& e) {
    utils::log::Errorf("{} report thread not started: {}", String(), e.what());
  }
  // Blocks until the engine server has ended and every S3 copy has finished.
  runDolvServer();
  // Folders of an upload that stored nothing go now.
  write_hold_.reset();
  if (operation_ == transfer::api::msg::kOperationUpload && EndState() != TaskState::kFinished && entry_) {
    // A root taken away under the upload is the cause to name.
    if (auto problem = entry_->RootProblem()) utils::log::Errorf("{} {}", String(), problem->text);
  }
  utils::log::Infof("{} ready to end", String());
  TaskState end = taskRecord(EndState());
  // The end record carries the task's state and its totals over all transfers.
  std::tie(end.TotalTraffic, end.TotalBytes) = calcTotalValues();
  if (reporter.joinable()) {
    queue(std::move(end));
  } else {
    mng_->report({end});
  }
  // Closed only after the last queue call, so the reporter drains every record and then returns.
  report_ch_.Close();
  if (rule) rule->Close();
  // Passing this means a task that has since replaced this one under the same id stays registered.
  mng_->delTask(base_.TaskId, this);
  ReleasePort(protocol, port_);
  utils::log::Infof("{} quit", String());
  // Joined last; the Task stays alive here through the shared_ptr held by the lambda in Start.
  if (reporter.joinable()) reporter.join();
}

TaskManage::TaskManage(std::chrono::milliseconds report_interval, TaskOptions options)
    : report_interval_(report_interval), options_(std::move(options)) {}

TaskManage::~TaskManage() {
  Shutdown();
  // Shutdown ends Serve's loop, and Wait joins every task thread before the members go.
  runners_.Wait();
}

void TaskManage::Serve() {
  std::unique_lock lock(serve_mu_);
  // wait_for returns true once shutdown_ is set, which ends the loop; a timeout runs one report
  // round.
  while (!serve_cv_.wait_for(lock, report_interval_, [&] { return shutdown_; })) {
    lock.unlock();
    {
      // Exclusive: no task's report thread posts between this snapshot and its post. The snapshot
      // locks mu_ and then each task's mu_, in the order the header requires.
      std::unique_lock order(report_order_mu_);
      std::vector<TaskState> states;
      bool trim = false;
      {
        std::lock_guard tasks_lock(mu_);
        for (auto& [id, task] : tasks_) {
          if (auto s = task->CurState()) states.push_back(std::move(*s));
        }
        // Trims only when the registry is still empty, and exchange clears the flag so one
        // emptying gives one extra trim.
        trim = tasks_.empty() && std::exchange(trim_pending_, false);
      }
      post(states);
      // Once more after the last tasks' report threads have posted and ended.
      if (trim) malloc_trim(0);
    }
    lock.lock();
  }
}

void TaskManage::Shutdown() {
  {
    std::lock_guard lock(serve_mu_);
    shutdown_ = true;
  }
  serve_cv_.notify_all();
}

void TaskManage::StopTask(const std::string& task_id) {
  std::lock_guard lock(mu_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) it->second->Stop();
}

void TaskManage::WalkTasks(const std::function<void(Task&)>& fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  // fn runs with mu_ held.
  for (auto& [id, task] : tasks_) fn(*task);
}

void TaskManage::Start(std::shared_ptr<Task> task) {
  if (!task) return;
  // The lambda's shared_ptr keeps the task alive for all of Run, even after delTask drops the
  // registry's reference.
  runners_.Start([task = std::move(task)] { task->Run(); });
}

std::shared_ptr<Task> TaskManage::Get(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::size_t TaskManage::Count() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void TaskManage::addTask(std::shared_ptr<Task> task) {
  if (!task) return;
  std::lock_guard lock(mu_);
  tasks_[task->TaskId()] = std::move(task);
}

void TaskManage::delTask(const std::string& task_id, const Task* self) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    // An absent id, or an entry now holding another task, leaves the registry unchanged.
    if (it == tasks_.end() || it->second.get() != self) return;
    tasks_.erase(it);
    last = tasks_.empty();
    // Stays set until Serve's next round, which trims again.
    trim_pending_ = trim_pending_ || last;
  }
  // The allocator keeps what a burst of tasks freed in the arenas of their
  // threads; once no task runs, it goes back to the system.
  if (last) malloc_trim(0);
}

void TaskManage::report(const std::vector<TaskState>& states) {
  // Shared: many tasks' report threads post at once, but none while Serve holds the lock alone.
  std::shared_lock order(report_order_mu_);
  post(states);
}

void TaskManage::post(const std::vector<TaskState>& states) {
  if (auto r = NodeClient().ReportTaskStates(states); !r) {
    utils::log::Errorf("report states: {}\n", r.error().Text());
  }
}

namespace {
// Written by start-up before the first TaskMng(), on the main thread.
TaskOptions& TaskMngOptions() {
  // Function-local static, built on first use.
  static TaskOptions options;
  return options;
}
}  // namespace

void SetTaskMngOptions(TaskOptions options) { TaskMngOptions() = std::move(options); }

TaskManage& TaskMng() {
  // Allocated once and never deleted. The options are read at the first call, so a later
  // SetTaskMngOptions does not reach this registry.
  static TaskManage* const mng = new TaskManage(std::chrono::seconds(5), TaskMngOptions());
  return *mng;
}

}  // namespace node::service
