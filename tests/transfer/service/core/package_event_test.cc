// Package events over real redis-server and MariaDB servers: each
// announcement gives its per-user events in the users' Redis lists.
#include "transfer/service/core/package_event.h"

#include <gtest/gtest.h>

#include "tests/transfer/service/core/services_fixture.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
using utils::json::Json;

using services_test::Id;

// Fixture with one stored downloadable package pkg_ and a PackageEventManage. The event lists of
// users 0 to 3 are cleared before and after each case because the Redis server is shared across
// cases.
class PackageEvents : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // If the base set-up failed (for example, no engine), stop here rather than insert into a
    // database that is not set up.
    if (HasFatalFailure()) return;
    pkg_.Id = Id('a', 1);
    pkg_.ProjectId = Id('c', 1);
    pkg_.Title = "p";
    pkg_.IsDownloadable = true;
    ASSERT_TRUE(models::Insert(pkg_));
    for (int u = 0; u < 4; ++u) (void)raw_.Command({"DEL", PackageEventsKey(User(u))});
  }
  void TearDown() override {
    for (int u = 0; u < 4; ++u) (void)raw_.Command({"DEL", PackageEventsKey(User(u))});
    Services::TearDown();
  }
  static std::string User(int n) { return Id('b', n); }
  // Builds a job of id Id('9', n) with start, finish and finish-all times of 1000+n, 2000+n and
  // 3000+n seconds; these become the events' "time" values, so job 2 starts at 1002. With store
  // false, the record is returned without being inserted.
  models::PackageJob Job(int n, int op, int user, bool store = true) {
    auto j = services_test::PackageJobRecord(n, pkg_.Id, op, User(user));
    j.StartAt = models::Time{std::chrono::seconds(1000 + n)};
    j.FinishAt = models::Time{std::chrono::seconds(2000 + n)};
    j.FinishAllAt = models::Time{std::chrono::seconds(3000 + n)};
    if (store) {
      EXPECT_TRUE(models::Insert(j));
    }
    return j;
  }
  // The user's events, parsed, after every queued event is written.
  std::vector<Json> Events(int user) {
    mng_.Close();
    std::vector<Json> out;
    // Reads the whole list. An entry that does not parse fails the case and is left out of the
    // result.
    for (const auto& text : raw_.List({"LRANGE", PackageEventsKey(User(user)), "0", "-1"})) {
      auto j = utils::json::Parse(text);
      EXPECT_TRUE(j) << text;
      if (j) out.push_back(*j);
    }
    return out;
  }

  models::Package pkg_;
  PackageEventManage mng_;
};

// Only the last call yields an event. An upload, a package id with no row, and a package that is
// not downloadable each give nothing.
TEST_F(PackageEvents, NewJobOnlyForDownloadsOfDownloadablePackages) {
  mng_.OnPackageJobCreate(User(1), pkg_.Id, models::kOperationUpload);
  mng_.OnPackageJobCreate(User(2), Id('a', 99), models::kOperationDownload);  // no such package
  models::Package closed = pkg_;
  closed.Id = Id('a', 2);
  closed.IsDownloadable = false;
  ASSERT_TRUE(models::Insert(closed));
  mng_.OnPackageJobCreate(User(2), closed.Id, models::kOperationDownload);
  mng_.OnPackageJobCreate(User(3), pkg_.Id, models::kOperationDownload);
  EXPECT_TRUE(Events(1).empty());
  EXPECT_TRUE(Events(2).empty());
  auto ev = Events(3);
  ASSERT_EQ(ev.size(), 1u);
  // The event holds exactly the keys topic, time and pkg, as the size check below confirms.
  // Operation 2 in pkg is the download operation.
  EXPECT_EQ(ev[0]["topic"], "");
  EXPECT_GT(ev[0]["time"].get<int64_t>(), 0);
  EXPECT_EQ(utils::json::Dump(ev[0]["pkg"]),
            fmt::format(R"({{"package_id":"{}","project_id":"{}","operation":2,"type":"new"}})", pkg_.Id,
                        pkg_.ProjectId));
  EXPECT_EQ(ev[0].size(), 3u);
  // The list key gets an expiry, which must lie between 1 and 1800 seconds.
  long long ttl = raw_.Int({"TTL", PackageEventsKey(User(3))});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 1800);
}

TEST_F(PackageEvents, AddFilesPerReceiver) {
  std::vector<models::File> files(3);
  for (int i = 0; i < 3; ++i) files[i].Id = Id('f', i);
  // An upload gives its receiver nothing. A download gives each receiver the same pkg and the same
  // time.
  mng_.OnPackageJobAddFiles(pkg_.Id, {User(0)}, models::kOperationUpload, files);
  mng_.OnPackageJobAddFiles(pkg_.Id, {User(1), User(2)}, models::kOperationDownload, files);
  EXPECT_TRUE(Events(0).empty());
  auto a = Events(1), b = Events(2);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0]["pkg"]["type"], "add_files");
  EXPECT_EQ(a[0]["pkg"]["add_files"], (Json{files[0].Id, files[1].Id, files[2].Id}));
  EXPECT_EQ(a[0]["pkg"], b[0]["pkg"]);
  EXPECT_EQ(a[0]["time"], b[0]["time"]);
}

TEST_F(PackageEvents, DownloadProgressGoesToTheUploader) {
  models::Package other = pkg_;
  other.Id = Id('a', 3);
  ASSERT_TRUE(models::Insert(other));
  // A download job, never stored, on a package with no upload job: its start must give no event to
  // any user checked here.
  models::PackageJob orphan = Job(7, models::kOperationDownload, 2, false);
  orphan.PackageId = other.Id;  // a package without an upload job
  PackageJob orphan_job(orphan);
  mng_.OnPackageJobStart(orphan_job);

  Job(1, models::kOperationUpload, 0);
  PackageJob down(Job(2, models::kOperationDownload, 1));
  // The upload job is not stored; its finish-all is what produces the event of time 3003.
  PackageJob up(Job(3, models::kOperationUpload, 0, false));
  mng_.OnPackageJobStart(up);  // an upload job's own start: nothing
  mng_.OnPackageJobStart(down);
  mng_.OnPackageJobFinish(down);
  mng_.OnPackageJobRunning(down);
  mng_.OnPackageJobUnFinishAll(down);
  mng_.OnPackageJobFinishAll(down);  // a download job: nothing
  mng_.OnPackageJobFinishAll(up);
  auto ev = Events(0);
  // Three events for the uploader, user 0: start at 1002, finish at 2002 and finished_all at 3003.
  // The running, un-finish-all and download finish-all calls add none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["pkg"]["type"], "start_downloading");
  EXPECT_EQ(ev[0]["pkg"]["operation"], 1);
  EXPECT_EQ(ev[0]["time"], 1002);
  // The management centre is not reachable here: the name stays empty.
  EXPECT_EQ(ev[0]["pkg"]["start_downloading"], (Json{{"id", User(1)}, {"name", ""}, {"pic_url", ""}}));
  EXPECT_EQ(ev[1]["pkg"]["type"], "finish_downloading");
  EXPECT_EQ(ev[1]["time"], 2002);
  EXPECT_EQ(ev[1]["pkg"]["finish_downloading"]["id"], User(1));
  EXPECT_EQ(ev[2]["pkg"]["type"], "finished_all");
  EXPECT_EQ(ev[2]["time"], 3003);
  EXPECT_TRUE(Events(1).empty());
  EXPECT_TRUE(Events(2).empty());
}

TEST_F(PackageEvents, DeletionAndRemovedReceivers) {
  struct Case {
    const char* deleted_by;
    const char* type;
  } cases[] = {{"expires_after_download", "expired"}, {"expires", "expired"}, {"b0000000000000000000000f", "deleted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted_by);
    // A fresh manager per case, closed before reading so its writes have landed. The lists are
    // cleared so each case counts only its own event.
    PackageEventManage mng;
    for (int u = 0; u < 3; ++u) (void)raw_.Command({"DEL", PackageEventsKey(User(u))});
    PackageDeletionContext ctx;
    ctx.Package = std::make_shared<models::Package>(pkg_);
    ctx.UploadJob = std::make_shared<models::PackageJob>(Job(1, models::kOperationUpload, 0, false));
    ctx.DownloadJobs = {Job(2, models::kOperationDownload, 1, false), Job(3, models::kOperationDownload, 2, false)};
    ctx.DeletedBy = c.deleted_by;
    mng.OnPackageDeleteWithContext(ctx);
    mng.Close();
    for (int u = 0; u < 3; ++u) {
      auto list = raw_.List({"LRANGE", PackageEventsKey(User(u)), "0", "-1"});
      ASSERT_EQ(list.size(), 1u);
      auto j = utils::json::Parse(list[0]);
      EXPECT_EQ((*j)["pkg"]["type"], c.type);
      // The uploader's event carries operation 1; each download receiver's event carries 2.
      EXPECT_EQ((*j)["pkg"]["operation"], u == 0 ? 1 : 2);
    }
  }
  // A receiver removed from the package gets a "deleted" event as a download receiver.
  mng_.OnPackageReceiversRemoved(pkg_.Id, {User(3)}, User(0));
  auto ev = Events(3);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["pkg"]["type"], "deleted");
  EXPECT_EQ(ev[0]["pkg"]["operation"], 2);
}

TEST_F(PackageEvents, BecomeDownloadableTellsEnabledReceivers) {
  PackageJob up(Job(1, models::kOperationUpload, 0));
  Job(2, models::kOperationDownload, 1);
  auto disabled = Job(3, models::kOperationDownload, 2);
  // Disabling job 3 must keep its user, user 2, out of the announcement, while enabled receivers 1
  // and 3 each get one "new" event and the uploader, user 0, gets none.
  ASSERT_TRUE(disabled.Disable(User(0)));
  Job(4, models::kOperationDownload, 3);
  mng_.OnPackageBecomeDownloadable(up);
  EXPECT_TRUE(Events(0).empty());
  EXPECT_TRUE(Events(2).empty());
  for (int u : {1, 3}) {
    auto ev = Events(u);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["pkg"]["type"], "new");
    EXPECT_EQ(ev[0]["pkg"]["operation"], 2);
  }
}

}  // namespace
