// The fixture of in-process task tests: a file-system entry on a temp folder,
// the zone server stand-in receiving the state reports, a stub firewall
// program recording its argv, a port scheduler of its own and a task registry
// with test-speed timings; real engine clients (dolv_peer.h) play the remote side.
#ifndef PALUN_TESTS_NODE_SERVICE_TASK_FIXTURE_H
#define PALUN_TESTS_NODE_SERVICE_TASK_FIXTURE_H

#include "node/service/task.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../engine/test_pattern.h"
#include "../../eventually.h"
#include "../../free_port.h"
#include "../../utils/ini/temp_dir.h"
#include "dolv_peer.h"
#include "node/service/client.h"
#include "node/service/dolv_binding.h"
#include "node/service/firewall.h"
#include "node/models/models.h"
#include "node/service/fs_entry.h"
#include "node/service/s3_entry.h"
#include "node/service/ports.h"
#include "node/service/settings.h"
#include "node/service/task_create.h"
#include "node/service/bandwidth_task.h"
#include "zone_stub.h"

namespace node::service {
namespace {

using namespace std::chrono_literals;
using testing_dolv::Pattern;
using testing_dolv::PeerGet;
using testing_dolv::PeerOptions;
using testing_dolv::PeerPut;
using transfer::api::msg::DownloadReq;
using transfer::api::msg::TaskRsp;
using transfer::api::msg::UploadReq;
namespace fs = std::filesystem;

constexpr const char* kFileId = "5f0c1a2b3c4d5e6f708192aa";
constexpr const char* kPackage = "5f0c1a2b3c4d5e6f708192bb";


PeerOptions Dummy() {
  PeerOptions o;
  o.dummy = true;
  return o;
}

std::string Seg(int n) { return fmt::format("{}-{}", kFileId, n); }

// File contents compared without printing megabytes on a failure.
inline ::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were expected, first difference at "
                                       << diff;
}

// Hands out ports free on every address, below the range of connections'
// own ports, so that no connection takes one before its server binds it;
// free for both protocols, as the draws serve both backends. SetNext makes
// the next draw repeat one.
class FreePortScheduler : public PortScheduler {
 public:
  uint16_t Port() override {
    std::lock_guard lock(mu_);
    if (next_) return std::exchange(next_, 0);
    return testing_util::FreeServerPort(0);
  }
  void SetNext(uint16_t port) {
    std::lock_guard lock(mu_);
    next_ = port;
  }

 private:
  std::mutex mu_;
  uint16_t next_ = 0;
};

// Test-speed timings; the servers listen on the loopback address only.
TaskOptions FastOptions() {
  TaskOptions o;
  o.bind_addr = "127.0.0.1";
  o.accept_timeout = 1000ms;
  o.monitor_period = 100ms;
  return o;
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dolv_global_init();
    SetEngineLogLevel(DolvLogLevel());  // before any engine object exists, as start-up does
    ASSERT_TRUE(stub_.Started());
    SetZoneUrl(stub_.Url());
    SetZoneID("zone-1");
    SetNodeID("5f0c1a2b3c4d5e6f70819203");
    zone::api::msg::NodeLoginReq login;
    login.ID = "5f0c1a2b3c4d5e6f70819203";
    login.Password = "stub-password";
    auto token = NodeClient().login(login);
    ASSERT_TRUE(token) << token.error().Text();
    NodeClient().SetToken(token->Token);

    fs::create_directories(tmp_ / "store");
    fs::create_directories(tmp_ / "client");
    // Names differ per case: the process's entry list only grows.
    static int count = 0;
    entry_name_ = fmt::format("data{}", ++count);
    entry_ = NewFileSystemEntry(entry_name_, "fs", tmp_ / "store", 1);
    ASSERT_TRUE(entry_);
    StorageMng().AddEntry(entry_);

    SetFirewallProgram(FirewallStub("iptables", ""));
    SetAutoIptables(true);

    scheduler_ = std::make_shared<FreePortScheduler>();
    SetPortAllocator(std::make_shared<PortAllocator>(scheduler_, scheduler_, std::make_shared<PortCheckByListen>()));
    mng_ = std::make_unique<TaskManage>(200ms, FastOptions());
    serve_ = std::thread([this] { mng_->Serve(); });
  }

  // A manager on options o in place of the fast one, before any task.
  void UseOptions(const TaskOptions& o) {
    mng_->Shutdown();
    if (serve_.joinable()) serve_.join();
    mng_ = std::make_unique<TaskManage>(200ms, o);
    serve_ = std::thread([this] { mng_->Serve(); });
  }

  void TearDown() override {
    mng_->WalkTasks([](Task& t) { t.Stop(); });
    mng_->Wait();
    mng_->Shutdown();
    if (serve_.joinable()) serve_.join();
  }

  FileInfo File(uint64_t size, int segs, uint64_t avg) {
    FileInfo f;
    f.Id = kFileId;
    f.PackageId = kPackage;
    f.Size = size;
    f.NumSegs = segs;
    f.SegAvgSize = avg;
    f.SegStartNo = 1;
    return f;
  }

  UploadReq Upload(const FileInfo& f, std::vector<std::string> segs, std::string task_id = "task-up") {
    UploadReq req;
    req.ManageCenterCodename = "mc";
    req.TaskId = std::move(task_id);
    req.File = f;
    req.Segments = std::move(segs);
    req.Size = f.Size;
    req.StorageName = entry_name_;
    return req;
  }

  TaskRsp StartUpload(const UploadReq& req) {
    TaskRsp rsp;
    auto r = CreateUploadTask(req, rsp, *mng_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return rsp;
  }

  std::string Client(const std::string& name) const { return tmp_ / "client" + "/" + name; }
  std::string Stored(const std::string& name) const { return tmp_ / "store" + "/" + kPackage + "/" + kFileId + "/" + name; }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteClient(const std::string& name, const std::string& data) const {
    std::ofstream(Client(name), std::ios::binary | std::ios::trunc) << data;
  }

  // Every state the stand-in received, in order.
  std::vector<TaskState> States() const {
    const std::string path = fmt::format("{}/nodes/tasks/state", kZoneApiPrefix);
    std::vector<TaskState> out;
    for (const auto& r : stub_.Requests()) {
      if (r.path != path) continue;
      auto list = utils::json::Decode<std::vector<TaskState>>(r.body);
      EXPECT_TRUE(list.has_value());
      if (list) out.insert(out.end(), list->begin(), list->end());
    }
    return out;
  }
  // The last state of the task as a whole (the end record).
  std::optional<TaskState> EndRecord(const std::string& task_id) const {
    std::optional<TaskState> end;
    for (auto& s : States()) {
      if (s.TaskId == task_id && s.SegmentId.empty() && s.State != TaskState::kRunning) end = s;
    }
    return end;
  }
  std::optional<TaskState> LastOf(const std::string& seg) const {
    std::optional<TaskState> last;
    for (auto& s : States()) {
      if (s.SegmentId == seg) last = s;
    }
    return last;
  }
  // The firewall changes made so far, one a line as the program got them,
  // once the queue has made every change asked for.
  std::string FirewallLog() const {
    EXPECT_TRUE(WaitFirewallIdle(60s)) << "firewall queue still busy";
    return ReadAll(tmp_ / "fw.log");
  }
  // A stand-in firewall program named name in the test's folder, and its
  // "-restore" beside it: each runs first (a shell line), then writes its
  // changes to the log, one a line ("-w --noflush" and the batch's frame
  // left out). Its path.
  std::string FirewallStub(const std::string& name, const std::string& first) const {
    const std::string fw = tmp_ / name;
    const std::string log = tmp_ / "fw.log";
    std::ofstream(fw) << "#!/bin/sh\n" << first << "\necho \"$@\" >> '" << log << "'\n";
    std::ofstream(fw + "-restore") << "#!/bin/sh\n" << first << "\ngrep -e '^-' >> '" << log << "'\n";
    fs::permissions(fw, fs::perms::owner_all);
    fs::permissions(fw + "-restore", fs::perms::owner_all);
    return fw;
  }

  // Waits until the task's segment shows bytes held, or the task is gone.
  void WaitBytes(const std::string& task_id, const std::string& seg, uint64_t at_least) {
    testing_util::Eventually(
        [&] {
          auto task = mng_->Get(task_id);
          if (!task) return true;
          auto s = task->SegmentState(seg);
          return s && s->State == TaskState::kRunning && s->AccuBytes >= at_least;
        },
        30s);
  }

  TempDir tmp_;
  testing_zone::ZoneStub stub_;
  std::string entry_name_;
  std::shared_ptr<FileSystemEntry> entry_;
  std::shared_ptr<FreePortScheduler> scheduler_;
  std::unique_ptr<TaskManage> mng_;
  std::thread serve_;
};

}  // namespace
}  // namespace node::service

#endif  // PALUN_TESTS_NODE_SERVICE_TASK_FIXTURE_H
