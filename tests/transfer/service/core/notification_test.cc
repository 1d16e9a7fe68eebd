// Notifications built from the records of a MariaDB server and posted to a
// management-centre stand-in.
#include "transfer/service/core/notification.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "tests/eventually.h"
#include "tests/transfer/service/core/services_fixture.h"
#include "tests/utils/db/own_mariadb.h"
#include "tests/utils/log/capture.h"
#include "tests/transfer/service/manage_centre.h"
#include "transfer/service/settings.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;
using services_test::Id;
using utils::json::Json;

// Fixed Unix seconds stored as every job's start and finish times, so the expected bodies can name
// exact ev_time, start_time and finish_time values.
const int64_t kStarted = 1700000100;
const int64_t kFinished = 1700000200;

// Builds the time as a seconds duration from the epoch, so At(kStarted) lies 1700000100 s past it.
models::Time At(int64_t unix) { return models::Time{std::chrono::seconds(unix)}; }

// True when every key of want is in got with an equal value (objects compared the same way).
bool Contains(const Json& got, const Json& want) {
  // Non-objects, arrays included, are compared whole, so a wanted "users" of [r1] must equal the
  // posted list in length and order.
  if (!want.is_object()) return got == want;
  if (!got.is_object()) return false;
  // Keys of got that want lacks are ignored, so each case states only the keys it checks;
  // {"upload_pkg_delete":{"expired":1}} matches a body with more keys beside "expired".
  for (const auto& [k, v] : want.items()) {
    if (!got.contains(k) || !Contains(got[k], v)) return false;
  }
  return true;
}

class Notifications : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // Base setup failed (servers not reached): stop before inserting rows.
    if (HasFatalFailure()) return;
    pkg_.Id = Id('a', 1);
    pkg_.ProjectId = Id('c', 1);
    pkg_.Title = "T";
    pkg_.NumFiles = 2;
    pkg_.Size = 300;
    pkg_.IsDownloadable = true;
    ASSERT_TRUE(models::Insert(pkg_));
    // Read back because the stored row sets CreateAt; created_ then matches the create_at the
    // notifications describe.
    auto stored = models::GetPackage(pkg_.Id);
    ASSERT_TRUE(stored);
    created_ = std::chrono::duration_cast<std::chrono::seconds>(stored->CreateAt.time_since_epoch()).count();
    ASSERT_GT(created_, 0);
    for (const auto& u : {uploader_, receiver1_, receiver2_}) centre_.AddUser(u, "name-" + u);
    // The jobs go into the database here, so each case's notifications read them back from there.
    upload_ = Job(1, models::kOperationUpload, uploader_);
    recv1_ = Job(2, models::kOperationDownload, receiver1_);
    recv2_ = Job(3, models::kOperationDownload, receiver2_);
  }
  // Runs raw SQL on a new session and reports only whether it succeeded.
  bool Exec(const std::string& sql) {
    auto s = db_.engine()->NewSession();
    return s.Exec(sql).has_value();
  }
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields a
  // value.
  models::PackageJob Job(int n, int op, const std::string& user) {
    auto j = services_test::PackageJobRecord(n, pkg_.Id, op, user);
    j.StartAt = At(kStarted);
    j.FinishAt = At(kFinished);
    j.FinishedTimes = 1;
    EXPECT_TRUE(models::Insert(j));
    return j;
  }
  // Runs the watcher operation on a manager of one handler (so posts keep
  // their order) and returns what reached the stand-in once it has drained.
  std::vector<Json> Posted(const std::function<void(NotificationManage&)>& op) {
    // Cleared first, so only this operation's posts are returned.
    centre_.Clear();
    NotificationManage m(1);
    op(m);
    m.Close();
    std::vector<Json> events;
    for (const auto& body : centre_.Bodies("/pkg_events")) {
      auto j = utils::json::Parse(body);
      // An unparsable body is kept as the string "<not json>", so counts stay right and Contains
      // fails on it instead of it being skipped.
      events.push_back(j ? *j : Json("<not json>"));
    }
    return events;
  }

  const std::string uploader_ = Id('b', 1), receiver1_ = Id('b', 2), receiver2_ = Id('b', 3);
  models::Package pkg_;
  int64_t created_ = 0;  // the package row's creation, Unix seconds
  models::PackageJob upload_, recv1_, recv2_;
  services_test::ManageCentre centre_;
};

TEST_F(Notifications, AnnouncementKinds) {
  // Short names for the ids used in the expected bodies below.
  const std::string p = pkg_.Id, u = uploader_, r1 = receiver1_, r2 = receiver2_;
  // The complete description notify builds for a notification that names only the package.
  const Json described = Json::parse(fmt::format(
      R"({{"id":"{}","title":"T","project_id":"{}","size":300,"files_num":2,"create_at":{},)"
      R"("sender":{{"user":{{"id":"{}","name":"name-{}"}}}}}})",
      p, pkg_.ProjectId, created_, u, u));
  auto state = [&](const std::string& who) {
    return Json::parse(fmt::format(
        R"({{"user":{{"id":"{}","name":"name-{}"}},"start_time":{},"finish_time":{},"finished_times":1,"state":0}})",
        who, who, kStarted, kFinished));
  };
  // CreateAt is reset to whole seconds of created_ so the description's create_at matches;
  // downloads chooses whether the receivers' jobs are in the context, and by is a user id or a
  // word such as "manager".
  auto ctx = [&](std::string by, bool downloads) {
    PackageDeletionContext c;
    c.Package = std::make_shared<models::Package>(pkg_);
    c.Package->CreateAt = At(created_);
    c.UploadJob = std::make_shared<models::PackageJob>(upload_);
    if (downloads) c.DownloadJobs = {recv1_, recv2_};
    c.DeletedBy = std::move(by);
    return c;
  };
  // An empty want means the operation must post nothing.
  struct Case {
    const char* name;
    std::function<void(NotificationManage&)> op;
    std::vector<Json> want;  // each contained in the body posted at its place
  };
  const std::vector<Case> cases = {
      {"download job created on a downloadable package",
       [&](NotificationManage& m) { m.OnPackageJobCreate(r1, p, models::kOperationDownload); },
       {{{"users", {r1}}, {"ev_type", "new"}, {"package", described}}}},
      {"upload job created", [&](NotificationManage& m) { m.OnPackageJobCreate(u, p, models::kOperationUpload); }, {}},
      {"download started",
       [&](NotificationManage& m) {
         // Wraps the stored download record as a job of the running service.
         PackageJob j(recv1_);
         m.OnPackageJobStart(j);
       },
       {{{"users", {u}}, {"ev_type", "start_downloading"}, {"ev_time", kStarted}, {"start_downloading", state(r1)}}}},
      {"download finished: the receiver first, then the sender",
       [&](NotificationManage& m) {
         PackageJob j(recv1_);
         m.OnPackageJobFinish(j);
       },
       {{{"users", {r1}}, {"ev_type", "finish_own_download"}, {"ev_time", kFinished}, {"finish_own_download", state(r1)}},
        {{"users", {u}}, {"ev_type", "finish_downloading"}, {"finish_downloading", state(r1)}}}},
      {"upload finished",
       [&](NotificationManage& m) {
         PackageJob j(upload_);
         m.OnPackageJobFinish(j);
       },
       {{{"users", {u}}, {"ev_type", "finish_own_upload"}, {"finish_own_upload", state(u)}}}},
      {"receivers removed",
       [&](NotificationManage& m) { m.OnPackageReceiversRemoved(p, {r1, r2}, u); },
       {{{"users", {r1, r2}},
         {"ev_type", "download_pkg_delete"},
         {"download_pkg_delete", {{"recv_deleted_by", {{"id", u}, {"name", "name-" + u}}}}}}}},
      {"no receivers removed", [&](NotificationManage& m) { m.OnPackageReceiversRemoved(p, {}, u); }, {}},
      {"deleted by a manager",
       [&](NotificationManage& m) { m.OnPackageDeleteWithContext(ctx("manager", true)); },
       {{{"users", {u}}, {"ev_type", "upload_pkg_delete"}, {"package", described},
         {"upload_pkg_delete", {{"admin", 1}, {"deleted_by", nullptr}}}},
        {{"users", {r1, r2}}, {"ev_type", "download_pkg_delete"}, {"package", described},
         {"download_pkg_delete", {{"admin", 1}}}}}},
      {"deleted by its sender, no receivers",
       [&](NotificationManage& m) { m.OnPackageDeleteWithContext(ctx(u, false)); },
       {{{"users", {u}}, {"ev_type", "upload_pkg_delete"},
         {"upload_pkg_delete", {{"deleted_by", {{"id", u}, {"name", "name-" + u}}}}}}}},
      {"expired after download",
       [&](NotificationManage& m) { m.OnPackageDeleteWithContext(ctx("expires_after_download", true)); },
       {{{"ev_type", "upload_pkg_delete"}, {"upload_pkg_delete", {{"expired", 1}}}},
        {{"ev_type", "download_pkg_delete"}, {"download_pkg_delete", {{"expired", 1}}}}}},
      {"deleted without an upload job: only the receivers",
       [&](NotificationManage& m) {
         // Without an upload job the sender gets no notice; only the receivers do.
         auto c = ctx("admin", true);
         c.UploadJob.reset();
         m.OnPackageDeleteWithContext(c);
       },
       {{{"users", {r1, r2}}, {"ev_type", "download_pkg_delete"}, {"download_pkg_delete", {{"admin", 1}}}}}},
      {"package becomes downloadable",
       [&](NotificationManage& m) {
         PackageJob j(upload_);
         m.OnPackageBecomeDownloadable(j);
       },
       {{{"users", {r1, r2}}, {"ev_type", "new"}, {"package", described}}}},
      {"a download job announcing downloadable", [&](NotificationManage& m) {
         PackageJob j(recv1_);
         m.OnPackageBecomeDownloadable(j);
       }, {}},
  };
  // Each case runs on a new manager through Posted, so no case sees another's bodies; the size
  // assertion stops the case before indexing past the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Posted(c.op);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(Contains(got[i], c.want[i])) << got[i].dump() << "\nwant within: " << c.want[i].dump();
      // None of these notifications carries a transfer error.
      EXPECT_TRUE(got[i]["transfer_error"].is_null());
    }
  }
}

TEST_F(Notifications, BodyKeysAndEmptyUserList) {
  // Disables every job row of operation 2, which leaves the announcement below without receivers.
  ASSERT_TRUE(Exec(fmt::format("UPDATE `package_job` SET `is_disable`=1 WHERE `operation`=2")));
  auto got = Posted([&](NotificationManage& m) {
    PackageJob j(upload_);
    m.OnPackageBecomeDownloadable(j);
  });
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got[0].items()) keys.push_back(k);
  // Checks both the set of keys and their order in the body.
  EXPECT_EQ(keys, (std::vector<std::string>{"users", "ev_type", "ev_time", "package", "transfer_error"}));
  EXPECT_TRUE(got[0]["users"].is_null());  // no receivers: still posted
  // ev_time is when the announcement was made, later than the fixed job times, not one of them.
  EXPECT_GT(got[0]["ev_time"].get<int64_t>(), kFinished);
}

TEST_F(Notifications, MissingNamesAndPackages) {
  centre_.RemoveUser(receiver1_);
  auto got = Posted([&](NotificationManage& m) {
    PackageJob j(recv1_);
    m.OnPackageJobStart(j);
    // A package id with no row: nothing is posted for it.
    m.OnPackageJobCreate(receiver1_, Id('a', 99), models::kOperationDownload);  // no such package
    // A null input is dropped without a post.
    m.Input(nullptr);
    auto gone = std::make_shared<NotificationPackageEvent>();
    gone->EvType = "new";
    gone->Package = transfer::api::msg::Package{};
    gone->Package->Id = Id('a', 98);  // incomplete and not in the database: dropped
    m.Input(gone);
  });
  // Only the start notice survives; its unknown user gets an empty name while the sender is still
  // named.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["start_downloading"]["user"]["name"], "");
  EXPECT_EQ(got[0]["package"]["sender"]["user"]["name"], "name-" + uploader_);

  // A direct notify on null returns an error instead of posting.
  NotificationManage m(1);
  auto r = m.notify(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "type is not NotificationPackageEvent");
}

// A notification whose records cannot be read (the database killed) is not
// taken for one whose package is gone: it is read again and posted once the
// database is back; past the read retry limit it is dropped with an ERROR
// line that holds it.
TEST_F(Notifications, ReadsThatFailAreTriedAgainUntilTheDatabaseIsBack) {
  // A server of its own, so it can be killed without touching the fixture's database.
  OwnMariaDB server;
  ASSERT_TRUE(server.started());
  auto engine = utils::db::Engine::Open("mysql", server.Source());
  ASSERT_TRUE(engine) << engine.error().text;
  // The models use this server until the fixture's engine is restored below.
  models::SetDBEngine(*engine);
  ASSERT_TRUE(models::SyncTables());
  auto pkg = pkg_;
  ASSERT_TRUE(models::Insert(pkg));
  for (auto j : {upload_, recv1_}) ASSERT_TRUE(models::Insert(j));
  auto lines = AddLogCapture("Notify");
  // Killed before any notification, so every read of its records fails.
  ASSERT_TRUE(server.Stop(SIGKILL));
  centre_.Clear();
  {
    NotificationManage m(1);
    // Retry every 10 ms with a 100 ms limit, so the notification is dropped soon.
    m.SetReadRetry(std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    PackageJob j(recv1_);
    m.OnPackageJobStart(j);
    EXPECT_TRUE(lines->Awaits("dropped after"));
  }
  // The first manager logs exactly one waiting line and one dropping line for it.
  EXPECT_EQ(lines->Count(recv1_.UserId), 2) << "the waiting and the dropping lines hold the notification";
  {
    NotificationManage m(1);
    // A limit of 120 s keeps the notification waiting across the restart.
    m.SetReadRetry(std::chrono::milliseconds(100), std::chrono::seconds(120));
    PackageJob j(recv1_);
    m.OnPackageJobStart(j);
    // The first manager logged one waiting line, so a count of two means the second has found the
    // database gone and is waiting.
    EXPECT_TRUE(testing_util::Eventually([&] { return lines->Count("waits for its records") == 2; },
                                         std::chrono::seconds(60)));
    ASSERT_TRUE(server.Restart());
    EXPECT_TRUE(testing_util::Eventually([&] { return centre_.Bodies("/pkg_events").size() == 1; },
                                         std::chrono::seconds(120)));
    m.Close();
  }
  // Back to the fixture's engine before the checks, so a failing assertion below leaves the models
  // on the shared database.
  models::SetDBEngine(db_.engine());
  auto bodies = centre_.Bodies("/pkg_events");
  ASSERT_EQ(bodies.size(), 1u);
  auto got = utils::json::Parse(bodies[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ev_type"], "start_downloading");
  // A download start is announced only to the uploader.
  EXPECT_EQ((*got)["users"], Json::array({uploader_}));
  EXPECT_EQ((*got)["package"]["id"], pkg_.Id);
  EXPECT_EQ((*got)["package"]["sender"]["user"]["id"], uploader_);
}

TEST_F(Notifications, NothingWithoutManageRPC) {
  // With the management-centre RPC off, the operations below produce no traffic.
  transfer::service::UseManageRPC = false;
  auto got = Posted([&](NotificationManage& m) {
    PackageJob j(upload_);
    m.OnPackageJobFinish(j);
    m.OnPackageReceiversRemoved(pkg_.Id, {receiver1_}, uploader_);
  });
  EXPECT_TRUE(got.empty());
  // Not even user names are looked up.
  EXPECT_TRUE(centre_.Requests("/user_info").empty());
}

}  // namespace
