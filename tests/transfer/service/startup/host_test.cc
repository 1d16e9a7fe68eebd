// The package services end to end, with this test as their host: it sets the
// database, Redis and management-centre settings and the caches, starts the
// services, registers their watchers, and plays the host's package-job logic
// (a task watcher that turns finished segments into file-job and package-job
// progress). A package with two files is downloaded through two tasks whose
// segment reports are fed as a node posts them; then the package is deleted
// and the deletion sweep archives and removes it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/eventually.h"
#include "tests/transfer/service/core/services_fixture.h"
#include "tests/transfer/service/manage_centre.h"
#include "transfer/models/archive.h"
#include "transfer/models/log.h"
#include "transfer/service/core/job.h"
#include "transfer/service/core/keepalive.h"
#include "transfer/service/core/notification.h"
#include "transfer/service/core/task_expiry.h"
#include "transfer/service/core/unpacker.h"
#include "transfer/service/startup/startup.h"
#include "utils/db/table.h"

namespace {

namespace ts = transfer::service;
namespace core = transfer::service::core;
namespace models = transfer::models;
namespace msg = transfer::api::msg;
namespace db = utils::db;
using services_test::Id;
using utils::json::Json;

// Every package-event and file-job watcher the host announces to.
struct Watchers {
  std::vector<std::shared_ptr<core::PackageEventWatcher>> package;
  std::vector<std::shared_ptr<core::FileJobWatcher>> file;
};

// The host's package-job logic, as far as this test needs it: a finished
// segment report marks the segment in its file job; a task's successful end
// finishes its file job once every segment is done, and the package job once
// every file job is.
class HostJobs : public core::TaskWatcher {
 public:
  explicit HostJobs(Watchers* w) : w_(w) {}
  void OnTaskCreate(core::Task&) override {}
  void OnTaskStart(core::Task& task) override {
    auto job = PackageJobOf(task);
    if (!job || job->Record.State != models::kStateNotStarted) return;
    job->Record.State = models::kStateRunning;
    job->Record.StartAt = db::Now();
    EXPECT_TRUE(job->Record.Save());
    for (auto& p : w_->package) p->OnPackageJobStart(*job);
  }
  void OnTaskRunning(core::Task& task, const msg::TaskState& s) override {
    if (s.State != msg::TaskState::kFinished) return;
    auto fj = FileJobOf(task);
    ASSERT_TRUE(fj);
    auto index = core::DefaultUnpacker.SegmentIndex(s.SegmentId);
    ASSERT_TRUE(index);
    ASSERT_TRUE(fj->LoadSegsState());
    fj->SetSegState(static_cast<int>(*index), models::kStateFinished);
    auto file = models::GetFile(fj->FileId);
    ASSERT_TRUE(file);
    fj->FinishedSize += file->SegmentSize(*index);
    EXPECT_TRUE(fj->Save());
  }
  void OnTaskEnd(core::Task& task) override {
    if (task.Record.State != models::kStateFinished) return;
    auto fj = FileJobOf(task);
    ASSERT_TRUE(fj);
    auto file = models::GetFile(fj->FileId);
    ASSERT_TRUE(file);
    ASSERT_TRUE(fj->LoadSegsState());
    if (static_cast<int>(fj->SegsState->size()) != file->NumSegs) return;
    for (int st : *fj->SegsState) {
      if (st != models::kStateFinished) return;
    }
    fj->State = models::kStateFinished;
    fj->FinishAt = db::Now();
    EXPECT_TRUE(fj->Save());
    core::FileJob wrapper(*fj);
    for (auto& f : w_->file) f->OnFileJobFinish(wrapper);

    auto all = models::GetPackageFileJobs(fj->PackageId, fj->UserId, fj->Operation);
    ASSERT_TRUE(all);
    for (const auto& j : *all) {
      if (j.State != models::kStateFinished) return;
    }
    auto job = PackageJobOf(task);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->Record.SaveFinish());
    for (auto& p : w_->package) p->OnPackageJobFinish(*job);
  }

 private:
  static std::optional<models::FileJob> FileJobOf(const core::Task& task) {
    auto jobs = models::GetPackageFileJobs(task.Record.PackageId, task.Record.UserId, task.Record.Operation);
    if (!jobs) return std::nullopt;
    for (auto& j : *jobs) {
      if (j.FileId == task.Record.FileId) return j;
    }
    return std::nullopt;
  }
  static std::optional<core::PackageJob> PackageJobOf(const core::Task& task) {
    auto jobs = models::GetDownloadPackageJobs(task.Record.PackageId);
    if (!jobs) return std::nullopt;
    for (auto& j : *jobs) {
      if (j.UserId == task.Record.UserId) return core::PackageJob(j);
    }
    return std::nullopt;
  }
  Watchers* w_;
};

std::shared_ptr<utils::cache::LRUCache> MemoryCache() {
  return std::make_shared<utils::cache::LRUCache>(std::make_shared<utils::cache::MemoryStore>(), 1000,
                                                  std::chrono::hours(1));
}

// One clock hour the reports fall into.
constexpr int64_t kHour = 1700000000 - 1700000000 % 3600;

class Host : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(models::SyncArchiveTables());
    ASSERT_TRUE(models::SyncLogTables());
    core::SetTaskCache(MemoryCache());
    core::SetJobCaches(MemoryCache(), MemoryCache());
    ts::log::SetTaskHourCache(MemoryCache());
    manage_.AddUser(uploader_, "uploader");
    manage_.AddUser(receiver_, "receiver");
    manage_.AddProject(project_, "films", Id('b', 9), "root");
    ClearRedis();
  }
  void TearDown() override {
    ts::ShutdownPackageServices();
    ClearRedis();
    core::SetTaskCache(nullptr);
    core::SetJobCaches(nullptr, nullptr);
    ts::log::SetTaskHourCache(nullptr);
    Services::TearDown();
  }
  void ClearRedis() {
    for (const auto& u : {uploader_, receiver_}) (void)raw_.Command({"DEL", core::PackageEventsKey(u)});
    (void)raw_.Command({"ZREM", std::string(core::kPackageDeletionKey), pkg_id_});
  }
  std::vector<Json> Events(const std::string& user) {
    std::vector<Json> out;
    for (const auto& text : raw_.List({"LRANGE", core::PackageEventsKey(user), "0", "-1"})) {
      auto j = utils::json::Parse(text);
      EXPECT_TRUE(j) << text;
      if (j) out.push_back(*j);
    }
    return out;
  }
  template <class T>
  std::vector<T> Rows(std::string_view where = "", std::vector<db::Value> args = {}) {
    auto s = db_.engine()->NewSession();
    auto rows = db::Find<T>(s, where, std::move(args));
    EXPECT_TRUE(rows) << rows.error().text;
    return rows ? *rows : std::vector<T>{};
  }
  std::vector<std::string> Bodies(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : manage_.Requests(path)) out.push_back(r.body);
    return out;
  }
  // The "ev_type" of every notification posted to the management centre.
  std::multiset<std::string> NotifiedTypes() {
    std::multiset<std::string> types;
    for (const auto& body : Bodies("/pkg_events")) {
      auto j = utils::json::Parse(body);
      EXPECT_TRUE(j) << body;
      if (j) types.insert((*j)["ev_type"].get<std::string>());
    }
    return types;
  }

  const std::string uploader_ = Id('b', 1), receiver_ = Id('b', 2), project_ = Id('c', 1), pkg_id_ = Id('a', 1);
  services_test::ManageCentre manage_;
};

TEST_F(Host, DownloadThroughTaskReportsThenDeletionSweep) {
  // The package: two files (two segments and one), sent and downloadable.
  models::Package pkg;
  pkg.Id = pkg_id_;
  pkg.ProjectId = project_;
  pkg.Title = "rushes";
  pkg.NumFiles = 2;
  pkg.Size = 3500;
  pkg.IsDownloadable = true;
  ASSERT_TRUE(models::Insert(pkg));
  const std::vector<models::File> files = [&] {
    std::vector<models::File> out(2);
    for (int i = 0; i < 2; ++i) {
      auto& f = out[i];
      f.Id = Id('f', i + 1);
      f.PackageId = pkg.Id;
      f.ProjectId = project_;
      f.Name = i == 0 ? "a.mov" : "b.wav";
      f.Path = f.Name;
      f.Size = i == 0 ? 3000 : 500;
      f.NumSegs = i == 0 ? 2 : 1;
      f.SegAvgSize = i == 0 ? 2000 : 500;
      EXPECT_TRUE(models::Insert(f));
    }
    return out;
  }();
  auto upload = services_test::PackageJobRecord(1, pkg.Id, models::kOperationUpload, uploader_);
  upload.State = models::kStateFinished;
  ASSERT_TRUE(models::Insert(upload));
  models::PackageJob download = upload;
  download.Id = Id('9', 2);
  download.Operation = models::kOperationDownload;
  download.UserId = receiver_;
  download.State = models::kStateNotStarted;
  ASSERT_TRUE(models::Insert(download));
  for (const auto& f : files) {
    models::FileJob fj;
    fj.Id = Id('8', static_cast<int>(&f - files.data()) + 1);
    fj.FileId = f.Id;
    fj.PackageId = pkg.Id;
    fj.UserId = receiver_;
    fj.Operation = models::kOperationDownload;
    ASSERT_TRUE(models::Insert(fj));
    models::Task t;
    t.Id = Id('e', static_cast<int>(&f - files.data()) + 1);
    t.UserId = receiver_;
    t.FileId = f.Id;
    t.PackageId = pkg.Id;
    t.ProjectId = project_;
    t.Operation = models::kOperationDownload;
    t.PeerIp = "127.0.0.9";
    ASSERT_TRUE(models::Insert(t));
  }

  // Start-up, then the host's wiring.
  ts::InitPackageServices();
  Watchers w;
  w.package = {ts::PackageEventMng(), ts::PkgDeletion(), core::NotificationMng(), ts::LogPackageMng(),
               ts::LogOperationMng()};
  w.file = {ts::LogFileMng()};
  for (std::shared_ptr<core::TaskWatcher> t :
       std::initializer_list<std::shared_ptr<core::TaskWatcher>>{
           core::TaskExpiresMng(), core::PrivateKeepaliveInstance(), ts::LogTaskMng(), ts::LogTaskHourMng(),
           ts::LogOperationMng(), std::make_shared<HostJobs>(&w)}) {
    core::TaskMng.AddWatcher(t);
  }

  // The reports a node posts: per segment a progress and a finished state,
  // then the task's final state; the host saves what changed.
  auto feed = [](msg::TaskState s) {
    auto task = core::GetTask(s.TaskId);
    ASSERT_TRUE(task) << s.TaskId;
    auto [state_changed, progress_changed] = task->processState(s);
    if (state_changed) {
      ASSERT_TRUE(task->Record.Save());
    }
    if (progress_changed) {
      ASSERT_TRUE(task->SaveCache());
    }
  };
  int64_t at = kHour + 100;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    msg::TaskState base;
    base.TaskId = Id('e', static_cast<int>(i) + 1);
    base.FileId = f.Id;
    base.Operation = models::kOperationDownload;
    uint64_t done = 0;
    for (int seg = 0; seg < f.NumSegs; ++seg) {
      msg::TaskState s = base;
      s.SegmentId = core::DefaultUnpacker.GenerateSegmentId(f.Id, seg);
      s.State = msg::TaskState::kRunning;
      s.Bitrate = 8000;
      s.TotalBytes = done + f.SegmentSize(seg) / 2;
      s.TotalTraffic = s.TotalBytes;
      s.Timestamp = at += 5;
      feed(s);
      done += f.SegmentSize(seg);
      s.State = msg::TaskState::kFinished;
      s.AccuBytes = f.SegmentSize(seg);
      s.TotalBytes = s.TotalTraffic = done;
      s.Timestamp = at += 5;
      feed(s);
    }
    msg::TaskState end = base;
    end.State = msg::TaskState::kFinished;
    end.TotalBytes = end.TotalTraffic = done;
    end.Timestamp = at += 5;
    feed(end);
  }

  auto job = models::GetDownloadPackageJobs(pkg.Id);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->size(), 1u);
  EXPECT_EQ((*job)[0].State, models::kStateFinished);
  EXPECT_EQ((*job)[0].FinishedTimes, 1);

  // The download's events, notifications and log rows are completed on the
  // services' own threads from the package's rows (a soft-deleted package
  // gives no project, a removed one neither names nor a notification), so
  // the deletion waits until they are all written.
  ASSERT_TRUE(testing_util::Eventually(
      [&] {
        const auto types = NotifiedTypes();
        return Events(uploader_).size() == 2 && types.count("start_downloading") == 1 &&
               types.count("finish_downloading") == 1 && Rows<models::LogTask>().size() == 2 &&
               Rows<models::LogTaskHour>().size() == 2 && Rows<models::LogFile>().size() == 2 &&
               Rows<models::LogPackage>().size() == 1;
      },
      std::chrono::seconds(60)));

  // The uploader deletes the package; the sweep archives and removes it.
  pkg = *models::GetPackage(pkg.Id);
  pkg.IsDeleted = true;
  pkg.DeletedBy = uploader_;
  pkg.DeletedAt = db::Now() - std::chrono::seconds(5);
  pkg.RealDeleteExpires = 1;
  ASSERT_TRUE(pkg.Save());
  core::PackageDeletionContext ctx;
  ctx.Package = std::make_shared<models::Package>(pkg);
  ctx.UploadJob = std::make_shared<models::PackageJob>(upload);
  ctx.DownloadJobs = *job;
  ctx.DeletedBy = uploader_;
  for (auto& p : w.package) p->OnPackageDeleteWithContext(ctx);
  auto sweep = ts::PkgDeletion();
  sweep->SetCheckInterval(std::chrono::milliseconds(20));
  sweep->SetUseArchive(true);
  std::thread serve([&] { sweep->Serve(); });
  (void)testing_util::Eventually([&] { return !models::GetPackageUnscoped(pkg.Id); }, std::chrono::seconds(60));
  sweep->Stop();
  serve.join();
  ts::ShutdownPackageServices();  // every queued event, notification and row written

  // Archived whole and removed.
  EXPECT_EQ(models::GetPackageUnscoped(pkg.Id).error().kind, models::ErrNotExist.kind);
  EXPECT_TRUE(Rows<models::File>().empty());
  EXPECT_TRUE(Rows<models::PackageJob>().empty());
  EXPECT_TRUE(Rows<models::FileJob>().empty());
  EXPECT_TRUE(Rows<models::Task>().empty());
  EXPECT_EQ(Rows<models::PackageArchive>().size(), 1u);
  EXPECT_EQ(Rows<models::FileArchive>().size(), 2u);
  EXPECT_EQ(Rows<models::PackageJobArchive>().size(), 2u);
  auto fja = Rows<models::FileJobArchive>();
  ASSERT_EQ(fja.size(), 2u);
  for (const auto& a : fja) {
    EXPECT_EQ(a.State, models::kStateFinished);
    EXPECT_EQ(a.TasksCount, 1);
    EXPECT_EQ(a.PeerIPs, "127.0.0.9");
  }

  // The uploader's events name the receiver; both hear of the deletion.
  auto up = Events(uploader_);
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0]["pkg"]["type"], "start_downloading");
  EXPECT_EQ(up[0]["pkg"]["start_downloading"]["name"], "receiver");
  EXPECT_EQ(up[1]["pkg"]["type"], "finish_downloading");
  EXPECT_EQ(up[1]["pkg"]["finish_downloading"]["name"], "receiver");
  EXPECT_EQ(up[2]["pkg"]["type"], "deleted");
  // Only a package that is not deleted gives its project.
  EXPECT_EQ(up[0]["pkg"]["project_id"], project_);
  EXPECT_EQ(up[1]["pkg"]["project_id"], project_);
  auto down = Events(receiver_);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["pkg"]["type"], "deleted");

  // Notifications and keepalives at the management centre.
  const auto types = NotifiedTypes();
  EXPECT_EQ(types.count("start_downloading"), 1u);
  EXPECT_EQ(types.count("finish_downloading"), 1u);
  EXPECT_EQ(types.count("upload_pkg_delete"), 1u);
  EXPECT_EQ(types.count("download_pkg_delete"), 1u);
  auto keepalives = Bodies("/keepalive");
  ASSERT_FALSE(keepalives.empty());
  for (const auto& body : keepalives) EXPECT_EQ(body, R"({"user_id":")" + receiver_ + R"("})");

  // The logs.
  auto tasks = Rows<models::LogTask>();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.UserName, "receiver");
    EXPECT_EQ(t.PackageName, "rushes");
    EXPECT_EQ(t.ProjectName, "films");
    EXPECT_EQ(t.RootUserName, "root");
    EXPECT_EQ(t.State, models::kStateFinished);
    EXPECT_EQ(t.TotalBytes, t.FileName == "a.mov" ? 3000u : 500u);
  }
  auto hours = Rows<models::LogTaskHour>();
  ASSERT_EQ(hours.size(), 2u);
  for (const auto& h : hours) {
    EXPECT_EQ(h.MinBitrate, 8000u);
    EXPECT_EQ(h.UserName, "receiver");
  }
  auto file_rows = Rows<models::LogFile>();
  ASSERT_EQ(file_rows.size(), 2u);
  for (const auto& f : file_rows) {
    EXPECT_EQ(f.FinishSize, f.FileName == "a.mov" ? 3000u : 500u);
    EXPECT_EQ(f.State, models::kStateFinished);
  }
  auto pkg_rows = Rows<models::LogPackage>();
  ASSERT_EQ(pkg_rows.size(), 1u);
  EXPECT_EQ(pkg_rows[0].UserName, "receiver");
  EXPECT_EQ(pkg_rows[0].UserNameUpload, "uploader");
  auto ops = Rows<models::LogOperation>();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Action, ts::log::kActionDeletePackage);
  EXPECT_EQ(ops[0].OperatorName, "uploader");
}

}  // namespace
