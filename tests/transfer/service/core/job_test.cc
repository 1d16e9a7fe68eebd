// Package and file jobs over a real MariaDB server and in-memory caches.
#include "transfer/service/core/job.h"

#include <gtest/gtest.h>

#include "tests/utils/db/test_db.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;

// A tag character followed by n as 23 zero-padded hex digits, giving 24 characters; for example
// Id('a', 255) is "a", then 21 zeros, then "ff".
std::string Id(char tag, int n) { return fmt::format("{:c}{:023x}", tag, n); }

// The package is always a1, and n picks both the job id (9n) and the user (bn), so each n is a
// different user's job.
models::PackageJob JobRecord(int n, int op, int state = 0) {
  models::PackageJob r;
  r.Id = Id('9', n);
  r.PackageId = Id('a', 1);
  r.UserId = Id('b', n);
  r.Operation = op;
  r.State = state;
  return r;
}

// A download file job for file fn, counting done bytes as finished.
models::FileJob FileJobRecord(int n, const std::string& user, uint64_t done) {
  models::FileJob r;
  r.Id = Id('8', n);
  r.FileId = Id('f', n);
  r.PackageId = Id('a', 1);
  r.UserId = user;
  r.Operation = models::kOperationDownload;
  r.FinishedSize = done;
  return r;
}

// Inserts a copy of rec.
template <class T>
bool Stored(T rec) {
  // Only the success of the insert is reported; the caller's record is left unchanged.
  return models::Insert(rec).has_value();
}

class Jobs : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.engine());
    // The models layer and the job caches are process-wide, so they are set before each test and
    // cleared in TearDown, which stops tests from seeing each other's engine or caches.
    models::SetDBEngine(db_.engine());
    ASSERT_TRUE(models::SyncTables());
    SetJobCaches(file_cache_, package_cache_);
  }
  void TearDown() override {
    SetJobCaches(nullptr, nullptr);
    models::SetDBEngine(nullptr);
  }

  std::shared_ptr<utils::cache::MemoryStore> package_store_ = std::make_shared<utils::cache::MemoryStore>();
  // Both caches hold up to 100 entries for one hour, so nothing expires during a test.
  std::shared_ptr<utils::cache::LRUCache> file_cache_ = std::make_shared<utils::cache::LRUCache>(
      std::make_shared<utils::cache::MemoryStore>(), 100, std::chrono::hours(1));
  std::shared_ptr<utils::cache::LRUCache> package_cache_ =
      std::make_shared<utils::cache::LRUCache>(package_store_, 100, std::chrono::hours(1));
  TestDb db_{TestDriver::kMariaDB};
};

// Operation 1 prints as u and 2 as d; 0, 7 and any other value print as ?.
TEST(JobForms, PrintableFormsAndSums) {
  struct Case {
    int op;
    const char* file_job;
    const char* package_job;
  } cases[] = {
      {0, "<FileJob(j u-?-f)>", "<PackageJob(j u-?-p)>"},
      {1, "<FileJob(j u-u-f)>", "<PackageJob(j u-u-p)>"},
      {2, "<FileJob(j u-d-f)>", "<PackageJob(j u-d-p)>"},
      {7, "<FileJob(j u-?-f)>", "<PackageJob(j u-?-p)>"},
  };
  for (const auto& c : cases) {
    FileJob f;
    f.Record.Id = "j";
    f.Record.UserId = "u";
    f.Record.FileId = "f";
    f.Record.Operation = c.op;
    EXPECT_EQ(f.String(), c.file_job);
    PackageJob p;
    p.Record.Id = "j";
    p.Record.UserId = "u";
    p.Record.PackageId = "p";
    p.Record.Operation = c.op;
    EXPECT_EQ(p.String(), c.package_job);
  }
  PackageJob none;
  EXPECT_EQ(none.FinishedSize(), 0u);
  none.FileJobs.emplace();
  // FinishedSize is 0 both when FileJobs is unset and when it is set but empty.
  EXPECT_EQ(none.FinishedSize(), 0u);

  // An upload job is its own upload job: no database is asked (none is set here).
  PackageJob up(JobRecord(1, models::kOperationUpload));
  // FileJobLite's one field is the finished size, so this upload job has 5 bytes done.
  up.FileJobs = std::map<std::string, FileJobLite>{{"f", {5}}};
  auto self = up.UploadJob();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Record, up.Record);
  EXPECT_EQ(self->FinishedSize(), 5u);
}

TEST(JobForms, CachedFormsAreTheProgressOnly) {
  FileJob f(FileJobRecord(1, "u", 3));
  f.Segments = {{10, 3, 1}, {5, 0, 0}};
  f.RTFinishedSize = 3;
  EXPECT_EQ(*utils::json::Marshal(f),
            R"({"Segments":[{"Size":10,"FinishedSize":3,"State":1},{"Size":5,"FinishedSize":0,"State":0}],)"
            R"("RTFinishedSize":3,"BusyTimes":0})");
  EXPECT_FALSE(f.SaveCache()) << "no cache set";
  PackageJob p(JobRecord(1, 2));
  // An unset FileJobs serialises as null, and the job record itself never appears in the cached
  // JSON.
  EXPECT_EQ(*utils::json::Marshal(p), R"({"FileJobs":null})");
  p.FileJobs = std::map<std::string, FileJobLite>{{"a", {1}}, {"b", {2}}};
  EXPECT_EQ(*utils::json::Marshal(p), R"({"FileJobs":{"a":{"FinishedSize":1},"b":{"FinishedSize":2}}})");
}

TEST_F(Jobs, FinishedJobIsNeitherLoadedNorCached) {
  // Completed jobs, and also a state of 100, return an empty set of file jobs even though a
  // matching file job row exists, and nothing is cached.
  for (int state : {models::kStateFinished, 100}) {
    models::PackageJob rec = JobRecord(state, models::kOperationDownload, state);
    ASSERT_TRUE(Stored(models::FileJob(FileJobRecord(state, rec.UserId, 10))));
    auto job = getPackageJob(rec.Id, rec);
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->FileJobs);
    EXPECT_TRUE(job->FileJobs->empty());
    EXPECT_EQ(package_cache_->Size(), 0u);
  }
}

TEST_F(Jobs, RunningJobIsLoadedThenServedFromTheCache) {
  models::PackageJob rec = JobRecord(1, models::kOperationDownload, 1);
  std::vector<models::FileJob> rows{FileJobRecord(1, rec.UserId, 10), FileJobRecord(2, rec.UserId, 20),
                                    FileJobRecord(3, Id('b', 9), 400)};
  ASSERT_TRUE(models::InsertAll(rows));
  auto job = getPackageJob(rec.Id, rec);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->FinishedSize(), 30u);
  auto cached = package_cache_->Get(rec.Id);
  ASSERT_TRUE(cached);
  // The cache is keyed by package job id and maps file ids to their finished sizes.
  EXPECT_EQ(*cached, fmt::format(R"({{"FileJobs":{{"{}":{{"FinishedSize":10}},"{}":{{"FinishedSize":20}}}}}})",
                                 Id('f', 1), Id('f', 2)));

  // The database row changes after caching, so a total of 30 rather than 1020 proves the cache was
  // read.
  rows[0].FinishedSize = 1000;
  ASSERT_TRUE(rows[0].Save());
  rec.State = 3;  // the row given is used, the cached progress kept
  auto again = getPackageJob(rec.Id, rec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FinishedSize(), 30u) << "served from the cache";
  EXPECT_EQ(again->Record.State, 3);

  // A job without file jobs is not cached, so the next event reads again.
  models::PackageJob lone = JobRecord(2, models::kOperationDownload, 1);
  auto empty = getPackageJob(lone.Id, lone);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->FinishedSize(), 0u);
  EXPECT_FALSE(package_cache_->Get(lone.Id));

  // A cached form without FileJobs is loaded again.
  ASSERT_TRUE(package_store_->Put(lone.Id, R"({"FileJobs":null})"));
  ASSERT_TRUE(Stored(models::FileJob(FileJobRecord(7, lone.UserId, 7))));
  auto reloaded = getPackageJob(lone.Id, lone);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->FinishedSize(), 7u);
}

TEST_F(Jobs, BadCachedFormIsAnError) {
  models::PackageJob rec = JobRecord(1, models::kOperationDownload, 1);
  // Unparsable text, a wrong field type and an array in place of the map must each give an error;
  // none of them may fall back to a database read.
  for (const char* text : {"not json", R"({"FileJobs":{"f":{"FinishedSize":"x"}}})", R"({"FileJobs":[1]})"}) {
    ASSERT_TRUE(package_cache_->Put(rec.Id, text));
    auto job = getPackageJob(rec.Id, rec);
    EXPECT_FALSE(job) << text;
  }
}

TEST_F(Jobs, UploadJobLookups) {
  models::PackageJob down = JobRecord(2, models::kOperationDownload, 1);
  PackageJob wrapper(down);
  auto missing = wrapper.UploadJob();
  ASSERT_FALSE(missing) << "no upload job is an error";
  // A search that finds no upload job reports ErrNotExist, and so does the GetUploadPackageJob
  // lookup below.
  EXPECT_TRUE(missing.error().Is(models::ErrNotExist));
  auto missing2 = GetUploadPackageJob(down.PackageId);
  ASSERT_FALSE(missing2);
  EXPECT_TRUE(missing2.error().Is(models::ErrNotExist));

  models::PackageJob up = JobRecord(1, models::kOperationUpload, 1);
  ASSERT_TRUE(models::Insert(up));
  ASSERT_TRUE(Stored(models::FileJob([&] {
    auto r = FileJobRecord(1, up.UserId, 42);
    r.Operation = models::kOperationUpload;
    return r;
  }())));
  auto found = wrapper.UploadJob();
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->Record.Id, up.Id);
  EXPECT_EQ(found->FinishedSize(), 42u);
  models::PackageJob deleted = up;
  ASSERT_TRUE(deleted.SoftDelete());
  // A soft-deleted upload job is still found.
  EXPECT_TRUE(GetUploadPackageJob(up.PackageId)) << "deleted or not";

  // Without an engine, and with the package cache emptied, the lookup must fail with an error
  // other than ErrNotExist.
  models::SetDBEngine(nullptr);
  package_cache_->Clear();
  auto failed = wrapper.UploadJob();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(models::ErrNotExist)) << "a database failure is not a missing job";
}

TEST_F(Jobs, RelatedRecordsAreReadOnceAndRetriedAfterFailure) {
  models::PackageJob rec = JobRecord(1, models::kOperationUpload);
  PackageJob job(rec);
  // A failed read is not remembered: once the package row exists the next call finds it, even
  // though it is marked deleted.
  EXPECT_FALSE(job.Package()) << "no package row yet";
  models::Package pkg;
  pkg.Id = rec.PackageId;
  pkg.Title = "t";
  pkg.IsDeleted = true;
  ASSERT_TRUE(models::Insert(pkg));
  auto got = job.Package();
  ASSERT_TRUE(got) << "tried again, deleted or not";
  EXPECT_EQ(got->Title, "t");
  pkg.Title = "changed";
  ASSERT_TRUE(pkg.Save());
  // After a successful read the package is kept, so the later rename is not seen.
  EXPECT_EQ(job.Package()->Title, "t") << "kept after the first read";

  FileJob fj(FileJobRecord(1, "u", 0));
  EXPECT_FALSE(fj.File());
  models::File file;
  file.Id = fj.Record.FileId;
  file.Name = "n";
  ASSERT_TRUE(models::Insert(file));
  auto f = fj.File();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "n");

  fj.RTFinishedSize = 9;
  // SaveCache writes to file_cache_ under the file job's id; decoding gives back the progress (9)
  // but not the row.
  ASSERT_TRUE(fj.SaveCache());
  auto text = file_cache_->Get(fj.Record.Id);
  ASSERT_TRUE(text);
  auto back = utils::json::Decode<FileJob>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetFinishedSize(), 9u);
  EXPECT_TRUE(back->Record.Id.empty()) << "the row is not part of the cached form";
}

}  // namespace
