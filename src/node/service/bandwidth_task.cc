/*
 * Runs the bandwidth test. CreateDolvTestTask builds a DolvTestTask from the request, starts its
 * Run on a process-wide Background and answers at once with the settings it applied. Run opens a
 * port rule when AutoIptables is on, serves engine connections over a dummy storage until
 * AcceptLoop ends, and then closes the rule. Each connection gets its bitrate cap. WaitWithMonitor
 * then waits on it while a monitor loop logs its stats each period and stops the transfer once
 * max_duration_ has passed.
 */
#include "node/service/bandwidth_task.h"

#include <fmt/format.h>

#include "node/service/dolv_binding.h"
#include "node/service/firewall.h"
#include "node/service/ports.h"
#include "node/service/settings.h"
#include "utils/log/escape.h"
#include "utils/log/log.h"

namespace node::service {
namespace {

Background& TestTasks() {
  // Never deleted, so no destructor waits at exit; WaitDolvTestTasks joins the tasks explicitly.
  static Background* const runner = new Background();
  return *runner;
}

}  // namespace

DolvTestTask::DolvTestTask(BaseTask base, int operation, TestTaskOptions options)
    : base_(std::move(base)), operation_(operation), options_(std::move(options)) {}

std::string DolvTestTask::String() const { return fmt::format("<DolvTest({})>", utils::log::CutId(base_.TaskId)); }

void DolvTestTask::SetMaxBitrate(uint64_t bps) {
  // A zero keeps the previous cap, which starts as 0 (no cap set).
  if (bps != 0) max_bitrate_.store(bps);
}

void DolvTestTask::Run() {
  const std::string protocol = BackendProtocol(base_.DolvBackend);
  // The rule stays null when iptables handling is off. Both the close at the end and the arming
  // check accept null.
  rule_ = AutoIptables() ? OpenTaskRule(protocol, port_) : nullptr;
  runDolvServer();
  utils::log::Infof("{} ready to end", String());
  if (rule_) rule_->Close();
  utils::log::Infof("{} quit", String());
}

void DolvTestTask::runDolvServer() {
  const std::string who = String();
  utils::log::Infof("{} run dolv server", who);
  SetEngineLogLevel(dolv_log_level_);
  // Every name answers with kTestFileSize bytes. Each return after this point frees the storage.
  IOUtilOps* storage = dummy_storage_new(static_cast<long>(kTestFileSize));
  if (storage == nullptr) {
    utils::log::Errorf("{} new std storage failed\n", who);
    return;
  }
  DolvHandle server = OpenServer(who, base_.DolvBackend, storage, nullptr, options_.task.bind_addr, port_);
  if (server == nullptr) {
    // No server owns the storage, so it is freed here.
    dummy_storage_free(storage);
    return;
  }
  if (dolv_listen(server, kListenLimit) != 0) {
    utils::log::Errorf("{} dolv listen error\n", who);
  } else {
    // Nothing stops the loop from outside; it ends only when AcceptLoop itself gives up.
    auto stopped = [] { return false; };
    auto handle = [this](DolvHandle conn) {
      handleDolvConn(conn);
      return false;
    };
    // The accept wait counts from the moment the port's rule is in place.
    auto armed = [rule = rule_] { return !rule || rule->Settled(); };
    // An end caused by failed accepts is recorded in end_state_, which EndState reads.
    if (AcceptLoop(server, who, options_.task, stopped, handle, armed) == AcceptEnd::kFailures) end_state_.store(3);
  }
  dolv_close(server);
  utils::log::Infof("{} dolv close\n", who);
  dummy_storage_free(storage);
}

void DolvTestTask::handleDolvConn(DolvHandle conn) {
  const std::string who = String();
  const uint64_t rate = max_bitrate_.load();
  utils::log::Infof("{} set bitrate: {}\n", who, rate);
  if (rate > 0) SetTransferRate(conn, rate);
  const std::string name = TransferName(conn).value_or("");
  {
    std::lock_guard lock(sig_mu_);
    // The flag is shared by all of the task's connections, so it is cleared before this transfer's
    // monitor starts.
    conn_ended_ = false;
  }
  auto monitor = [&] {
    const auto deadline = std::chrono::steady_clock::now() + max_duration_;
    bool timed_out = false;
    auto signals = [&](std::unique_lock<std::mutex>& lock) {
      // The transfer is stopped at most once, after the deadline. The lock is released around the
      // engine call so that it does not run under sig_mu_.
      if (timed_out || std::chrono::steady_clock::now() < deadline) return false;
      timed_out = true;
      lock.unlock();
      utils::log::Debugf("{} time up\n", who);
      dolv_stopGetFile(conn);
      lock.lock();
      return true;
    };
    auto tick = [&] {
      DolvStat st{};
      dolv_getOpt(conn, DOLV_OPT_STAT, &st, sizeof st);
      utils::log::Debugf("{} file({}) stat: total bytes: {}, bitrate:{}, traffic:{}\n", who, name, st.totalBytes,
                         st.bitrate, st.totalTraffic);
    };
    // Ticks come at least as often as the time limit needs.
    const auto period = std::min<std::chrono::milliseconds>(options_.task.monitor_period, max_duration_);
    MonitorLoop(sig_mu_, sig_cv_, conn_ended_, period, signals, tick);
    utils::log::Noticef("{} file({}) is over\n", who, name);
  };
  const int event = WaitWithMonitor(conn, who, sig_mu_, sig_cv_, conn_ended_, monitor);
  utils::log::Debugf("{} wait ev:{}\n", who, event);
  dolv_close(conn);
}

std::expected<void, transfer::service::Error> CreateDolvTestTask(const transfer::api::msg::DolvTestTaskReq& req,
                                                                 transfer::api::msg::DolvTestTaskRsp& rsp,
                                                                 const TestTaskOptions& options) {
  auto task = std::make_shared<DolvTestTask>(static_cast<const BaseTask&>(req), req.Operation, options);
  // A zero keeps the defaults of kTestFileSize bytes and 30 s.
  if (req.MaxBytes > 0) task->SetMaxBytes(req.MaxBytes);
  // Capped where the steady clock's nanoseconds would overflow (a century).
  constexpr uint64_t kMaxDurationSeconds = 3155760000;
  if (req.MaxDuration > 0) {
    // For example, a request of 10^12 seconds is cut to the century cap.
    task->SetMaxDuration(std::chrono::seconds(std::min(req.MaxDuration, kMaxDurationSeconds)));
  }
  task->SetPort(options.port);
  task->SetDolvLogLevel(DolvLogLevel());
  task->SetMaxBitrate(req.MaxBitrate);
  task->SetDolvBackend(req.DolvBackend);
  // The lambda shares ownership of the task, so the task outlives this call.
  TestTasks().Start([task] { task->Run(); });
  utils::log::Debugf("new task end\n");
  rsp.TaskId = req.TaskId;
  // The reply reports the task's own values, so a capped duration comes back capped and MaxBytes 0
  // comes back as kTestFileSize.
  rsp.Port = task->Port();
  rsp.MaxBitrate = req.MaxBitrate;
  rsp.DolvBackend = req.DolvBackend;
  rsp.Operation = req.Operation;
  rsp.MaxBytes = task->MaxBytes();
  rsp.MaxDuration = static_cast<uint64_t>(task->MaxDuration().count());
  return {};
}

void WaitDolvTestTasks() { TestTasks().Wait(); }

}  // namespace node::service
