// The operation, package, file and task logs over real MariaDB and Redis
// servers and a management-centre stand-in with named users and a project:
// rows built from events, completed with names, inserted.
#include "transfer/service/log/writers.h"

#include <gtest/gtest.h>

#include "tests/transfer/service/core/services_fixture.h"
#include "tests/transfer/service/manage_centre.h"
#include "tests/utils/log/capture.h"
#include "transfer/service/core/keepalive.h"

namespace {

using namespace transfer::service::log;
namespace models = transfer::models;
namespace core = transfer::service::core;
using services_test::Id;

class LogWriters : public services_test::Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // A fatal failure in the base setup leaves no database to sync, so the rest is skipped.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(models::SyncLogTables());
    // Only these users and this project are known to the centre, so any other id looked up comes
    // back without a name.
    manage_.AddUser(User(1), "uploader", Id('d', 1));
    manage_.AddUser(User(2), "receiver");
    manage_.AddProject(project_, "films", User(9), "root");
    pkg_.Id = Id('a', 1);
    pkg_.ProjectId = project_;
    pkg_.Title = "rushes";
    pkg_.NumFiles = 3;
    pkg_.Size = 1000;
    // The package is inserted before CreateAt is overwritten, so the fixed time below exists only
    // in memory and in rows built from pkg_.
    ASSERT_TRUE(models::Insert(pkg_));
    // As the deletion context carries it (the insert stamped its own).
    pkg_.CreateAt = models::Time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
    file_.Id = Id('f', 1);
    file_.PackageId = pkg_.Id;
    file_.ProjectId = project_;
    file_.Name = "a.mov";
    file_.Size = 700;
    ASSERT_TRUE(models::Insert(file_));
    upload_ = services_test::PackageJobRecord(1, pkg_.Id, models::kOperationUpload, User(1));
    ASSERT_TRUE(models::Insert(upload_));
  }
  // Ids are made with prefix 'b' and the number, so User(2) is the same id each time it is called.
  static std::string User(int n) { return Id('b', n); }
  template <class T>
  std::vector<T> Rows(std::string_view order = "ORDER BY `id`") {
    auto s = db_.engine()->NewSession();
    auto rows = utils::db::Find<T>(s, "", {}, order);
    EXPECT_TRUE(rows) << rows.error().text;
    return rows ? *rows : std::vector<T>{};
  }
  // Builds a finished file job of user op on the given file. The user is User(op), so a download
  // (op 2) belongs to "receiver" and an upload (op 1) to "uploader". FinishedSize 600 is the
  // FinishSize the file rows expect.
  core::FileJob Job(int op, std::string file_id) {
    models::FileJob r;
    r.Id = Id('8', op);
    r.FileId = std::move(file_id);
    r.PackageId = pkg_.Id;
    r.UserId = User(op);
    r.Operation = op;
    r.State = models::kStateFinished;
    r.FinishedSize = 600;
    return core::FileJob(r);
  }

  std::string project_ = Id('c', 1);
  models::Package pkg_;
  models::File file_;
  models::PackageJob upload_;
  services_test::ManageCentre manage_;
};

TEST_F(LogWriters, OperationRowOfEachDeleter) {
  struct Case {
    std::string deleted_by;
    int action;
    std::string details, operator_id, operator_name, company;
  };
  const std::vector<Case> cases = {
      {User(1), 4, "delete package", User(1), "uploader", Id('d', 1)},
      {"expires", 23, "package expires", "", "", ""},
      {"expires_after_download", 24, "package expires after download", "", "", ""},
  };
  {
    LogOperation w;
    auto pkg = std::make_shared<models::Package>(pkg_);
    // Each case deletes the same package with a different deleted_by. The rows are read only after
    // the block ends the writer, so they must all be stored by the time it is destroyed.
    for (const auto& c : cases) w.OnPackageDeleteWithContext({pkg, nullptr, {}, c.deleted_by});
    w.OnPackageDeleteWithContext({nullptr, nullptr, {}, User(1)});  // no package: nothing
  }
  // Ordering by action (4, 23, 24) puts the rows in the same order as cases.
  auto rows = Rows<models::LogOperation>("ORDER BY `action`");
  // The call with a null package adds no row, so the count equals the three cases.
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].deleted_by);
    EXPECT_EQ(rows[i].Action, cases[i].action);
    EXPECT_EQ(rows[i].Details, cases[i].details);
    EXPECT_EQ(rows[i].OperatorId, cases[i].operator_id);
    EXPECT_EQ(rows[i].OperatorName, cases[i].operator_name);
    EXPECT_EQ(rows[i].CompanyId, cases[i].company);
    EXPECT_EQ(rows[i].ProjectId, project_);
    EXPECT_EQ(rows[i].ProjectName, "films");
    // Data is the package's JSON with its keys sorted. The doubled braces are fmt escapes for
    // literal { and }.
    EXPECT_EQ(rows[i].Data, fmt::format(R"({{"create_at":"2023-11-14T22:13:20.25Z","id":"{}","num_files":3,)"
                                        R"("size":1000,"title":"rushes"}})",
                                        pkg_.Id));
    EXPECT_NE(rows[i].OperationAt, models::Time{});
  }
}

// A company's manager ("company:<id>", 32 characters) is written as the
// operator "manager" of that company whether or not the operator could be
// looked up; a row the database refuses is reported at ERROR.
TEST_F(LogWriters, OperationRowOfACompanyManagerWithoutItsLookUp) {
  // Collects ERROR records whose text begins with "log row ", so the refused insert can be
  // counted.
  auto errors = AddLogCapture("log row ", utils::log::kError);
  const std::string company = Id('d', 7);
  const std::string manager = "company:" + company;  // unknown to the centre: the lookup gives no user
  const std::string too_long = std::string(30, 'u');  // no user id fits that is longer than 24
  // Both look-up modes must give the same row. The loop sets the global UseManageRPC, which
  // error_test expects to be true by default.
  for (bool rpc : {true, false}) {
    SCOPED_TRACE(rpc);
    transfer::service::UseManageRPC = rpc;
    {
      LogOperation w;
      auto pkg = std::make_shared<models::Package>(pkg_);
      w.OnPackageDeleteWithContext({pkg, nullptr, {}, manager});
      // The 30-character id makes the insert fail. It leaves no row, and one ERROR naming
      // operator_id.
      w.OnPackageDeleteWithContext({pkg, nullptr, {}, too_long});
    }
    auto rows = Rows<models::LogOperation>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].OperatorId, "manager");
    // With no user found for the manager, the name stays empty while OperatorId and CompanyId come
    // from the "company:" id itself.
    EXPECT_EQ(rows[0].OperatorName, "");
    EXPECT_EQ(rows[0].CompanyId, company);
    EXPECT_EQ(rows[0].Action, 4);
    auto s = db_.engine()->NewSession();
    // The rows are emptied so the second mode starts from none, and the errors are taken so each
    // pass counts only its own.
    ASSERT_TRUE(utils::db::Delete<models::LogOperation>(s, "1 = 1"));
    EXPECT_EQ(errors->Count("operator_id"), 1);
    errors->Take();
  }
}

TEST_F(LogWriters, OperationInputKeepsItsIdAndNamesUserAndCachedProject) {
  // The project is unknown to the centre, so its name can come only from this Redis entry, written
  // just below under the service's own key.
  const std::string cached = core::ProjectCacheKey(Id('c', 99));
  (void)raw_.Command({"SET", cached, R"({"id":")" + Id('c', 99) + R"(","name":"cached"})"});
  {
    LogOperation w;
    models::LogOperation row;
    row.Id = Id('7', 1);
    row.ToUserId = User(2);
    row.ProjectId = Id('c', 99);  // unknown to the centre, in the project cache
    w.Input(row);
    // An empty input writes nothing. Only the one row with the id that was given remains.
    w.Input(std::nullopt);
  }
  (void)raw_.Command({"DEL", cached});
  // The cache entry is deleted before the check, but the row was already written by then, so its
  // "cached" name shows that the cache was read.
  auto rows = Rows<models::LogOperation>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, Id('7', 1));
  EXPECT_EQ(rows[0].ToUserName, "receiver");
  EXPECT_EQ(rows[0].ProjectName, "cached");
}

TEST_F(LogWriters, PackageRowOfAFinishedDownload) {
  models::PackageJob r = upload_;
  r.Id = Id('9', 2);
  r.Operation = models::kOperationDownload;
  r.UserId = User(2);
  r.State = models::kStateFinished;
  r.FinishAt = models::Time(std::chrono::seconds(1700000100));
  {
    // The writer is built with the argument 4. The row is checked only after the block ends the
    // writer.
    LogPackage w(4);
    core::PackageJob job(r);
    w.OnPackageJobFinish(job);
  }
  auto rows = Rows<models::LogPackage>();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.UserName, "receiver");
  // The uploader is not on the download job. It comes from the package's upload job inserted in
  // SetUp, and its name from the centre.
  EXPECT_EQ(row.UserIdUpload, User(1));
  EXPECT_EQ(row.UserNameUpload, "uploader");
  EXPECT_EQ(row.PackageName, "rushes");
  EXPECT_EQ(row.Size, 1000u);
  EXPECT_EQ(row.FileCnt, 3);
  EXPECT_EQ(row.ProjectName, "films");
  EXPECT_EQ(row.RootUserId, User(9));
  EXPECT_EQ(row.RootUserName, "root");
  EXPECT_EQ(row.Operation, models::kOperationDownload);
  EXPECT_EQ(row.State, models::kStateFinished);
  // OperationAt is the job's FinishAt, not the time the row was written.
  EXPECT_EQ(row.OperationAt, r.FinishAt);
}

TEST_F(LogWriters, FileRowsOfFinishedAndDeletedJobs) {
  {
    LogFile w(2);
    auto download = Job(models::kOperationDownload, file_.Id);
    // The file deletion of a download job writes nothing; only an upload job's deletion logs.
    w.OnFileDeleted(download, file_);  // a download's file deletion: nothing
    auto missing = Job(models::kOperationDownload, Id('f', 99));
    // A job whose file is not in the database writes nothing, so only two rows result.
    w.OnFileJobFinish(missing);  // no such file: nothing
    w.OnFileJobFinish(download);
    auto upload = Job(models::kOperationUpload, file_.Id);
    // The deletion is logged as operation 4 with the job's finished state, under the uploader's
    // name.
    w.OnFileDeleted(upload, file_);
  }
  auto rows = Rows<models::LogFile>("ORDER BY `operation`");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Operation, models::kOperationDownload);
  EXPECT_EQ(rows[0].UserName, "receiver");
  // Ordering by operation puts the download (2) before the deletion (4).
  EXPECT_EQ(rows[1].Operation, 4);
  EXPECT_EQ(rows[1].State, models::kStateFinished);
  EXPECT_EQ(rows[1].UserName, "uploader");
  for (const auto& row : rows) {
    EXPECT_EQ(row.FileName, "a.mov");
    EXPECT_EQ(row.PackageName, "rushes");
    EXPECT_EQ(row.Size, 700u);
    EXPECT_EQ(row.FinishSize, 600u);
    EXPECT_EQ(row.ProjectName, "films");
    EXPECT_EQ(row.RootUserName, "root");
  }
}

TEST_F(LogWriters, FileRowWithItsProjectNamedIsNotLookedUp) {
  models::LogFile row;
  row.Id = Id('7', 2);
  row.UserId = User(1);
  row.FileId = file_.Id;
  row.ProjectId = project_;
  row.ProjectName = "given";
  row.RootUserId = User(3);
  row.RootUserName = "given root";
  {
    LogFile w(1);
    // Input returns true when the row is accepted.
    ASSERT_TRUE(w.Input(row));
  }
  auto rows = Rows<models::LogFile>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ProjectName, "given");
  EXPECT_EQ(rows[0].UserName, "uploader");
  // The project and root names were supplied with the row, so no /projects request may reach the
  // centre. The user name is still looked up.
  EXPECT_TRUE(manage_.Requests("/projects").empty());
}

TEST_F(LogWriters, TaskRowOfAnEndedTask) {
  core::Task task;
  auto& t = task.Record;
  t.Id = Id('e', 1);
  t.UserId = User(2);
  t.FileId = file_.Id;
  t.PackageId = pkg_.Id;
  t.ProjectId = project_;
  t.Operation = models::kOperationDownload;
  t.State = models::kStateFinished;
  t.AvgBitrate = 5000;
  t.TotalBytes = 700;
  t.TotalTraffic = 750;
  t.PeerIp = "127.0.0.2";
  t.DolvBackend = 1;
  t.StartAt = models::Time(std::chrono::seconds(1700000000));
  t.FinishAt = models::Time(std::chrono::seconds(1700000060));
  {
    // The task names only ids. The file, package, project and root names must all come from the
    // database and the centre.
    LogTask w(2);
    w.OnTaskEnd(task);
  }
  auto rows = Rows<models::LogTask>();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.TaskId, t.Id);
  EXPECT_EQ(row.UserName, "receiver");
  EXPECT_EQ(row.FileName, "a.mov");
  EXPECT_EQ(row.PackageName, "rushes");
  EXPECT_EQ(row.ProjectName, "films");
  EXPECT_EQ(row.RootUserId, User(9));
  EXPECT_EQ(row.TotalBytes, 700u);
  EXPECT_EQ(row.TotalTraffic, 750u);
  EXPECT_EQ(row.AvgBitrate, 5000u);
  EXPECT_EQ(row.PeerIp, "127.0.0.2");
  EXPECT_EQ(row.DolvBackend, 1);
  EXPECT_EQ(row.StartAt, t.StartAt);
  EXPECT_EQ(row.FinishAt, t.FinishAt);
  // CreateAt is stamped on write, unlike StartAt and FinishAt, which are copied from the task.
  EXPECT_NE(row.CreateAt, models::Time{});
}

}  // namespace
