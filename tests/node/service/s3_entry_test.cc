// S3 entry over a temp cache folder and a temp bucket-mount folder, with its
// records in a real SQLite file.
#include "node/service/s3_entry.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../eventually.h"
#include "../../utils/ini/temp_dir.h"
#include "../../utils/log/capture.h"
#include "node/models/models.h"
#include "tests/utils/db/test_db.h"
#include "tree.h"
#include "utils/log/log.h"

namespace node::service {
namespace {

namespace fs = std::filesystem;
namespace db = utils::db;

// Moves the test process into a mount namespace of its own and mounts a tmpfs
// of the given size on dir; the mount goes when the process ends. Must run
// before the process starts any thread.
std::string PrivateTmpfs(const std::string& dir, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare -m: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return {};
}

// Detaches a mount when the test ends, however it ends.
struct Unmount {
  std::string dir;
  ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
};

class S3EntryTest : public testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_ / "cache";
    mnt_ = tmp_ / "mnt";
    fs::create_directories(tmp_ / "outside");
    tmp_.Write("outside/keep", "precious");
    script_ = tmp_ / "rm.sh";
    tmp_.Write("rm.sh",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/rm.args\"\n"
               "for f in $1; do rm -f -- \"$f\"; done\n");
    fs::permissions(script_, fs::perms::owner_all);
    db_ = std::make_unique<TestDb>(TestDriver::kSqlite);
    ASSERT_TRUE(db_->engine());
    node::models::SetDBEngine(db_->engine());
    ASSERT_TRUE(node::models::SyncTables());
    capture_ = AddLogCapture();
  }
  void TearDown() override {
    entry_.reset();
    node::models::SetDBEngine(nullptr);
  }

  S3Entry& Entry() {
    if (!entry_) entry_ = S3Entry::NewS3Entry("bucket1", mnt_, cache_, script_);
    EXPECT_TRUE(entry_);
    return *entry_;
  }
  static FileInfo File(int mode) {
    FileInfo f;
    f.Id = "f1";
    f.PackageId = "abc";
    f.StorageMode = mode;
    f.NumSegs = 3;
    f.SegAvgSize = 100;
    f.SegStartNo = 1;
    f.Size = 250;
    f.Name = "data.bin";
    f.Path = "dir/sub";
    return f;
  }
  std::vector<node::models::S3Cache> Rows() {
    auto s = db_->engine()->NewSession();
    auto rows = db::Find<node::models::S3Cache>(s, "", {}, "ORDER BY id");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<node::models::S3Cache>{};
  }
  std::vector<node::models::Deletion> Deletions() {
    auto s = db_->engine()->NewSession();
    auto rows = db::Find<node::models::Deletion>(s, "", {}, "ORDER BY id");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<node::models::Deletion>{};
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp_;
  std::string cache_, mnt_, script_;
  std::unique_ptr<TestDb> db_;
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<S3Entry> entry_;
};

TEST_F(S3EntryTest, CreatesRootsAndLaysOutPaths) {
  S3Entry& e = Entry();
  EXPECT_EQ(fs::status(cache_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(mnt_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(e.Type(), "s3");
  EXPECT_EQ(e.String(), "<S3Entry(bucket:'bucket1' mnt:'" + mnt_ + "' cache:'" + cache_ + "')>");
  EXPECT_FALSE(S3Entry::NewS3Entry("x", tmp_ / "outside/keep/mnt", cache_, script_)) << "a file on the way";

  struct Case {
    int mode;
    std::string path;  // relative folder of the file
    std::string storage, read, write;
  } cases[] = {
      {0, "dir/sub", "cba/f1", mnt_ + "/cba/f1", cache_},
      {1, "dir/sub", "cba/dir/sub/data.bin", mnt_ + "/cba/dir/sub", cache_ + "/f1"},
      {1, "", "cba/data.bin", mnt_ + "/cba", cache_ + "/f1"},
      {2, "./a//b/../c", "cba/a/c/data.bin", mnt_ + "/cba/a/c", cache_ + "/f1"},
  };
  for (const auto& c : cases) {
    FileInfo f = File(c.mode);
    f.Path = c.path;
    EXPECT_EQ(e.BuildStoragePath(f).value_or("?"), c.storage) << c.mode << " " << c.path;
    EXPECT_EQ(e.PrepareReadPath(f).value_or("?"), c.read) << c.mode << " " << c.path;
    EXPECT_FALSE(fs::exists(c.read)) << "reading prepares nothing";
    EXPECT_EQ(e.PrepareWritePath(f).value_or("?"), c.write) << c.mode << " " << c.path;
    EXPECT_TRUE(fs::is_directory(c.write));
  }
}

TEST_F(S3EntryTest, SegmentReachesMountAndLeavesCache) {
  S3Entry& e = Entry();
  FileInfo f = File(0);
  ASSERT_EQ(e.PrepareWritePath(f).value_or("?"), cache_);
  const std::string data(100, 's');
  tmp_.Write("cache/f1-1", data);
  tmp_.Write("cache/f1-3", "last");

  ASSERT_TRUE(e.AddRecord(f, "f1-1"));
  ASSERT_TRUE(e.AddRecord(f, "f1-3"));
  ASSERT_TRUE(e.AddRecord(f, "f1-9")) << "a number outside the file records 0";
  ASSERT_TRUE(e.AddRecord(f, "f1-1")) << "a second record of one segment is no error";
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ResourceId, "f1-1");
  EXPECT_EQ(rows[0].Size, 100u);
  EXPECT_EQ(rows[1].Size, 50u) << "the last segment holds the rest";
  EXPECT_EQ(rows[2].Size, 0u);
  EXPECT_EQ(rows[0].CachePath, cache_);
  EXPECT_EQ(node::models::SumS3CacheSize(cache_).value_or(0), 150u);
  EXPECT_FALSE(e.AddRecord(f, "f1-x")) << "a segment number that does not parse";

  ASSERT_TRUE(e.SegmentUploadOK("f1-1", f));
  EXPECT_EQ(Read(mnt_ + "/cba/f1/f1-1"), data);
  EXPECT_FALSE(fs::exists(cache_ + "/f1-1"));
  EXPECT_EQ(capture_->Count(e.String() + " sync seg f1-1 to s3, " + cache_ + "/f1-1 -> " + mnt_ + "/cba/f1/f1-1"), 1);
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ResourceId, "f1-3");

  EXPECT_FALSE(e.SegmentUploadOK("f1-2", f)) << "no cache copy, no success";
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/f1/f1-2"));
}

// A copy to the bucket opens neither end waiting and copies only regular
// files: a FIFO as the cache copy or at the destination on the mount fails
// the segment at once, touches neither FIFO and keeps the cache copy.
TEST_F(S3EntryTest, CopyOfAFifoIsRefusedAtOnce) {
  S3Entry& e = Entry();
  FileInfo f = File(0);
  ASSERT_EQ(e.PrepareWritePath(f).value_or("?"), cache_);
  ASSERT_EQ(::mkfifo((cache_ + "/f1-1").c_str(), 0644), 0);
  tmp_.Write("cache/f1-2", std::string(100, 't'));
  fs::create_directories(mnt_ + "/cba/f1");
  ASSERT_EQ(::mkfifo((mnt_ + "/cba/f1/f1-2").c_str(), 0644), 0);
  for (const char* seg : {"f1-1", "f1-2"}) {
    SCOPED_TRACE(seg);
    ASSERT_TRUE(e.AddRecord(f, seg));
    auto copied = std::async(std::launch::async, [&] { return e.SegmentUploadOK(seg, f); });
    const bool ended = copied.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
      // Let the open stuck on the FIFO go on, so that the test can end.
      const int w = ::open((cache_ + "/" + seg).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_TRUE(ended) << "the copy blocked on the FIFO";
    auto r = copied.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("not a regular file"), std::string::npos) << r.error().text;
    EXPECT_TRUE(fs::exists(cache_ + "/" + seg)) << "the cache copy stays";
  }
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/f1/f1-1"));
  EXPECT_TRUE(fs::is_fifo(mnt_ + "/cba/f1/f1-2"));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(S3EntryTest, WholeFileCopiedOnceAllSegmentsFinished) {
  S3Entry& e = Entry();
  FileInfo f = File(1);
  const std::string dir = e.PrepareWritePath(f).value_or("?");
  const std::string data(250, 'w');
  tmp_.Write("cache/f1/data.bin", data);
  ASSERT_TRUE(e.AddRecord(f, "f1-1"));
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].ResourceId, "f1");
  EXPECT_EQ(Rows()[0].Size, 250u);

  ASSERT_TRUE(e.SegmentUploadOK("f1-1", f));
  ASSERT_TRUE(e.SegmentUploadOK("f1-2", f));
  EXPECT_TRUE(fs::exists(dir + "/.1.ok"));
  EXPECT_TRUE(fs::exists(dir + "/.2.ok"));
  EXPECT_EQ(capture_->Count("f1(data.bin) not finished"), 2);
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/dir/sub/data.bin"));

  ASSERT_TRUE(e.SegmentUploadOK("f1-3", f));
  EXPECT_EQ(Read(mnt_ + "/cba/dir/sub/data.bin"), data);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(capture_->Count(" sync file data.bin to s3, "), 1);
}

TEST_F(S3EntryTest, WholeFileFinishingTogetherIsCopiedOnce) {
  S3Entry& e = Entry();
  FileInfo f = File(1);
  f.NumSegs = 8;
  f.Size = 800;
  ASSERT_TRUE(e.PrepareWritePath(f));
  tmp_.Write("cache/f1/data.bin", std::string(800, 'c'));
  {
    std::vector<std::jthread> threads;
    for (int n = 1; n <= 8; ++n) {
      threads.emplace_back([&e, f, n] { EXPECT_TRUE(e.SegmentUploadOK("f1-" + std::to_string(n), f)); });
    }
  }
  EXPECT_EQ(capture_->Count(" sync file data.bin to s3, "), 1);
  EXPECT_EQ(Read(mnt_ + "/cba/dir/sub/data.bin"), std::string(800, 'c'));
  EXPECT_FALSE(fs::exists(cache_ + "/f1"));
}

TEST_F(S3EntryTest, FullBucketMountFailsTheCopyAndKeepsTheCacheCopy) {
  fs::create_directories(mnt_);
  if (std::string why = PrivateTmpfs(mnt_, "64k"); !why.empty()) {
    GTEST_SKIP() << "needs a private mount namespace with a tmpfs (" << why << ")";
  }
  Unmount unmount{mnt_};
  S3Entry& e = Entry();
  FileInfo f = File(0);
  f.SegAvgSize = 1 << 20;
  f.Size = 3 << 20;
  const std::string data(1 << 20, 'b');
  tmp_.Write("cache/f1-1", data);
  ASSERT_TRUE(e.AddRecord(f, "f1-1"));

  auto r = e.SegmentUploadOK("f1-1", f);
  ASSERT_FALSE(r) << "a copy that did not fit is no success";
  EXPECT_NE(r.error().text.find(std::strerror(ENOSPC)), std::string::npos) << r.error().text;
  EXPECT_EQ(Read(cache_ + "/f1-1"), data) << "the only copy of the data stays";
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(e.CacheUsedSize(), 1u << 20);
  EXPECT_EQ(capture_->Count("copy of f1-1 to the bucket failed, its cache copy is kept"), 1);
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/f1/f1-1")) << "no partial object for downloads";
  entry_.reset();
}

// A copy that fails keeps the only copy of the data: the cache copy, its
// markers and its record stay until a later completion copies it.
TEST_F(S3EntryTest, FailedCopyIsCopiedByTheNextCompletionOnceTheBucketIsMended) {
  S3Entry& e = Entry();
  std::string data(250, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  const std::string stored = mnt_ + "/cba/dir/sub/data.bin";
  // Whole-file mode: the segment sent again, or another one that finds every marker.
  for (const char* again : {"f1-3", "f1-1"}) {
    FileInfo w = File(1);
    const std::string dir = e.PrepareWritePath(w).value_or("?");
    tmp_.Write("cache/f1/data.bin", data);
    ASSERT_TRUE(e.AddRecord(w, "f1-1"));
    tmp_.Write("mnt/cba", "the package folder cannot be made");
    ASSERT_TRUE(e.SegmentUploadOK("f1-1", w));
    ASSERT_TRUE(e.SegmentUploadOK("f1-2", w));
    auto failed = e.SegmentUploadOK("f1-3", w);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find(std::strerror(ENOTDIR)), std::string::npos) << failed.error().text;
    EXPECT_EQ(Read(dir + "/data.bin"), data) << again;
    for (const char* marker : {"/.1.ok", "/.2.ok", "/.3.ok"}) EXPECT_TRUE(fs::exists(dir + marker)) << marker;
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(e.CacheUsedSize(), 250u);

    fs::remove(mnt_ + "/cba");
    ASSERT_TRUE(e.SegmentUploadOK(again, w)) << again;
    EXPECT_EQ(Read(stored), data) << again;
    EXPECT_FALSE(fs::exists(dir)) << "copied: the cache copy and its markers go";
    EXPECT_TRUE(Rows().empty());
    fs::remove_all(mnt_ + "/cba");
  }

  // Segment mode: the segment sent again.
  FileInfo f = File(0);
  tmp_.Write("cache/f1-3", data.substr(200));
  ASSERT_TRUE(e.AddRecord(f, "f1-3"));
  tmp_.Write("mnt/cba", "in the way");
  EXPECT_FALSE(e.SegmentUploadOK("f1-3", f));
  EXPECT_EQ(Read(cache_ + "/f1-3"), data.substr(200));
  ASSERT_EQ(Rows().size(), 1u);
  fs::remove(mnt_ + "/cba");
  ASSERT_TRUE(e.SegmentUploadOK("f1-3", f));
  EXPECT_EQ(Read(mnt_ + "/cba/f1/f1-3"), data.substr(200));
  EXPECT_FALSE(fs::exists(cache_ + "/f1-3"));
  EXPECT_TRUE(Rows().empty());
}

// Copies run again without a new send. A node killed during a copy leaves
// the copy's job, its cache copy and record, and on the mount a temporary
// object cut short (or, from an older run, a short object at the object's
// name; or the older object the copy was replacing). A new entry on the same
// folders and database, once its copy thread starts, copies each whole,
// replaces the object only when the copy is whole, and leaves no cache
// copy, record, job or temporary object behind. Both storage modes.
TEST_F(S3EntryTest, CopyCutOffIsRunAgainWhenTheEntryStartsAgain) {
  std::string data(250, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 19);
  struct Case {
    int mode;
    std::vector<std::string> segs;  // segments that finished
    std::string cached;             // the cache copy
    std::string object;             // the object on the mount, relative to mnt/cba
    std::string temp;               // the copy's temporary object there
    std::string left;               // what the cut copy left at the object's name ("": nothing)
    std::string want;
  };
  const Case cases[] = {
      {0, {"f1-1"}, "cache/f1-1", "f1/f1-1", "f1/.s3copy.f1-1", data.substr(0, 40), data.substr(0, 100)},
      {0, {"f1-3"}, "cache/f1-3", "f1/f1-3", "f1/.s3copy.f1-3", "", data.substr(200)},
      {1, {"f1-1", "f1-2", "f1-3"}, "cache/f1/data.bin", "dir/sub/data.bin", "dir/sub/.s3copy.f1",
       "an older file at this path", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    FileInfo f = File(c.mode);
    {
      // The first run: the copy fails before it is whole (a kill or a failed write).
      S3Entry& e = Entry();
      ASSERT_TRUE(e.PrepareWritePath(f));
      tmp_.Write(c.cached, c.want);
      ASSERT_TRUE(e.AddRecord(f, c.segs.front()));
      tmp_.Write("mnt/cba", "in the way");
      for (size_t i = 0; i + 1 < c.segs.size(); ++i) ASSERT_TRUE(e.SegmentUploadOK(c.segs[i], f));
      ASSERT_FALSE(e.SegmentUploadOK(c.segs.back(), f));
      entry_.reset();
    }
    fs::remove(mnt_ + "/cba");
    fs::create_directories(fs::path(mnt_ + "/cba/" + c.object).parent_path());
    tmp_.Write("mnt/cba/" + c.temp, c.want.substr(0, c.want.size() / 3));
    if (!c.left.empty()) tmp_.Write("mnt/cba/" + c.object, c.left);
    const std::string job = cache_ + "/" + S3CopyName(c.mode == 0 ? c.segs.back() : "f1");
    ASSERT_TRUE(fs::exists(job));

    // The next run, and no send.
    S3Entry& again = Entry();
    EXPECT_EQ(Read(mnt_ + "/cba/" + c.object), c.left) << "nothing runs before the copy thread starts";
    again.StartRecopy({std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
    EXPECT_TRUE(testing_util::Eventually(
        [&] { return !fs::exists(job) && Rows().empty() && !fs::exists(cache_ + "/" + fs::path(c.cached).filename().string()); },
        std::chrono::seconds(30)));
    EXPECT_EQ(Read(mnt_ + "/cba/" + c.object), c.want);
    EXPECT_FALSE(fs::exists(mnt_ + "/cba/" + c.temp));
    EXPECT_FALSE(fs::exists(cache_ + "/f1"));
    EXPECT_GE(capture_->Count("copy to the bucket run again (" + S3CopyName(c.mode == 0 ? c.segs.back() : "f1") + "), try 1"), 1);
    entry_.reset();
    fs::remove_all(mnt_ + "/cba");
  }
}

// A copy that fails is run again by the copy thread after a back-off, try
// after try, until the bucket takes it; its segment need not be sent again.
// A job whose file was deleted meanwhile, or whose segment is being sent
// again, is not run: nothing deleted comes back, and nothing half rewritten
// reaches the mount.
TEST_F(S3EntryTest, FailedCopyIsRunAgainAfterABackOff) {
  S3Entry& e = Entry();
  e.StartRecopy({std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
  FileInfo f = File(0);
  const std::string data(100, 'r');
  tmp_.Write("cache/f1-1", data);
  ASSERT_TRUE(e.AddRecord(f, "f1-1"));
  tmp_.Write("mnt/cba", "in the way");
  ASSERT_FALSE(e.SegmentUploadOK("f1-1", f));
  const std::string job = S3CopyName("f1-1");
  EXPECT_TRUE(capture_->Awaits("copy to the bucket run again (" + job + ") failed at try 2"));
  EXPECT_EQ(Read(cache_ + "/f1-1"), data);
  fs::remove(mnt_ + "/cba");
  // Its cache copy, record and job go after the copy, in that order.
  EXPECT_TRUE(testing_util::Eventually(
      [&] { return !fs::exists(cache_ + "/" + job) && !fs::exists(cache_ + "/f1-1") && Rows().empty(); },
      std::chrono::seconds(30)));
  EXPECT_EQ(Read(mnt_ + "/cba/f1/f1-1"), data);
  entry_.reset();

  // The rest on an entry whose thread runs no copy meanwhile.
  S3Entry& later = Entry();
  // Deleted while its copy waits for the next try: the job goes with the file.
  tmp_.Write("cache/f1-2", data);
  ASSERT_TRUE(later.AddRecord(f, "f1-2"));
  fs::create_directories(mnt_ + "/cba/f1/f1-2");  // a folder where its object would go
  ASSERT_FALSE(later.SegmentUploadOK("f1-2", f));
  ASSERT_TRUE(fs::exists(cache_ + "/" + S3CopyName("f1-2")));
  ASSERT_TRUE(later.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/f1"}, f));
  EXPECT_FALSE(fs::exists(cache_ + "/" + S3CopyName("f1-2")));
  EXPECT_FALSE(fs::exists(mnt_ + "/cba"));

  // Sent again: the job of the earlier send goes at the open, before a byte is rewritten.
  tmp_.Write("cache/f1-3", "last");
  ASSERT_TRUE(later.AddRecord(f, "f1-3"));
  tmp_.Write("mnt/cba", "in the way");
  ASSERT_FALSE(later.SegmentUploadOK("f1-3", f));
  later.SegmentWriteBegins(f, "f1-3");
  EXPECT_FALSE(fs::exists(cache_ + "/" + S3CopyName("f1-3")));
  later.SegmentWriteEnds(f, "f1-3");
  entry_.reset();
}

// Whole-file mode, one segment sent again: while it is being written its
// marker is gone (a late completion of its earlier send brings none back), so
// a completion copies nothing; once it finishes the file is copied whole.
// Sent once more after that, it is copied into the stored file on its own,
// and its new cache copy, marker and record go.
TEST_F(S3EntryTest, SegmentSentAgainIsCopiedOnlyWholeAndLeavesNothingBehind) {
  S3Entry& e = Entry();
  FileInfo f = File(1);
  std::string data(250, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 29);
  const std::string dir = e.PrepareWritePath(f).value_or("?");
  const std::string cached = dir + "/data.bin";
  const std::string stored = mnt_ + "/cba/dir/sub/data.bin";
  // Overwrites the cached file's bytes from at, as the engine's writes do.
  auto write_at = [&](size_t at, const std::string& bytes) {
    std::fstream out(cached, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto send = [&](const std::string& seg, size_t at, const std::string& bytes, bool finishes) {
    e.SegmentWriteBegins(f, seg);
    write_at(at, bytes);
    e.SegmentWriteEnds(f, seg);
    return finishes ? e.SegmentUploadOK(seg, f) : std::expected<void, Error>{};
  };
  tmp_.Write("cache/f1/data.bin", std::string(250, '\0'));
  ASSERT_TRUE(e.AddRecord(f, "f1-1"));
  ASSERT_TRUE(send("f1-1", 0, data.substr(0, 100), true));
  ASSERT_TRUE(send("f1-2", 100, data.substr(100, 100), true));

  e.SegmentWriteBegins(f, "f1-2");
  EXPECT_FALSE(fs::exists(dir + "/.2.ok")) << "a segment being written again has no marker";
  write_at(100, std::string(30, '\0'));
  ASSERT_TRUE(e.SegmentUploadOK("f1-2", f)) << "the earlier send's completion, late";
  EXPECT_FALSE(fs::exists(dir + "/.2.ok"));
  e.SegmentWriteEnds(f, "f1-2");  // cut off
  ASSERT_TRUE(send("f1-3", 200, data.substr(200), true));
  EXPECT_FALSE(fs::exists(stored)) << "copied with a region being rewritten";
  EXPECT_TRUE(fs::exists(dir + "/.3.ok"));
  ASSERT_TRUE(send("f1-2", 100, data.substr(100, 100), true));
  EXPECT_EQ(Read(stored), data);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(Rows().empty());

  // After the copy: a new full-size cache copy that holds only this segment.
  e.SegmentWriteBegins(f, "f1-2");
  ASSERT_TRUE(e.PrepareWritePath(f));
  tmp_.Write("cache/f1/data.bin", std::string(250, '\0'));
  write_at(100, data.substr(100, 100));
  ASSERT_TRUE(e.AddRecord(f, "f1-2"));
  e.SegmentWriteEnds(f, "f1-2");
  ASSERT_TRUE(e.SegmentUploadOK("f1-2", f));
  EXPECT_EQ(Read(stored), data);
  EXPECT_FALSE(fs::exists(dir)) << "no cache copy or marker behind";
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(e.CacheUsedSize(), 0u);
  EXPECT_EQ(capture_->Count(" sync file data.bin to s3, "), 1);

  // Once the file is removed, a file sent again is assembled from all its segments again.
  ASSERT_TRUE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/dir/sub/data.bin"}, f));
  ASSERT_TRUE(e.PrepareWritePath(f));
  tmp_.Write("cache/f1/data.bin", std::string(250, '\0'));
  ASSERT_TRUE(send("f1-1", 0, data.substr(0, 100), true));
  EXPECT_FALSE(fs::exists(stored));
  ASSERT_TRUE(send("f1-3", 200, data.substr(200), true));
  ASSERT_TRUE(send("f1-2", 100, data.substr(100, 100), true));
  EXPECT_EQ(Read(stored), data);
  EXPECT_FALSE(fs::exists(dir));
}

// The cache figure counts only records whose copy is in the cache.
TEST_F(S3EntryTest, CacheUsedSizeCountsWhatIsInTheCache) {
  S3Entry& e = Entry();
  FileInfo f = File(0);
  for (const char* seg : {"f1-1", "f1-2", "f1-3"}) {
    tmp_.Write(std::string("cache/") + seg, "c");
    ASSERT_TRUE(e.AddRecord(f, seg));
  }
  EXPECT_EQ(e.CacheUsedSize(), 250u);
  // A copy that succeeds frees its room; one that fails keeps it.
  ASSERT_TRUE(e.SegmentUploadOK("f1-1", f));
  fs::create_directories(mnt_ + "/cba/f1/f1-2");  // a folder where its object would go
  EXPECT_FALSE(e.SegmentUploadOK("f1-2", f));
  EXPECT_EQ(e.CacheUsedSize(), 150u);
  // A cache copy removed by a deletion (which leaves the records): not counted, its record dropped.
  fs::remove(cache_ + "/f1-3");
  EXPECT_EQ(e.CacheUsedSize(), 100u);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].ResourceId, "f1-2");
  // A whole file's copy is its cache folder.
  FileInfo w = File(1);
  ASSERT_TRUE(e.PrepareWritePath(w));
  ASSERT_TRUE(e.AddRecord(w, "f1-1"));
  EXPECT_EQ(e.CacheUsedSize(), 350u);
}

// The stored file goes whatever ids the record lacks; the ids only lead to
// the cache copies and the package folder.
TEST_F(S3EntryTest, RecordsWithoutOrWithBadIdsStillRemoveTheStoredFile) {
  S3Entry& e = Entry();
  struct Case {
    const char* pkg;
    const char* id;
    int mode;
    bool cache_removed;
    bool package_step;
  };
  const Case cases[] = {
      {"abc", "f1", 0, true, true},  {"", "f1", 0, true, false},  {"abc", "", 0, false, true},
      {"", "", 0, false, false},     {"a/b", "..", 0, false, false}, {"", "f1", 1, true, false},
      {"abc", "", 1, false, true},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.pkg) + "|" + c.id + "|" + std::to_string(c.mode);
    const std::string stored = c.mode == 0 ? "cba/f1" : "cba/dir/sub/data.bin";
    fs::create_directories(mnt_ + "/cba/dir/sub");
    fs::create_directories(mnt_ + "/cba/f1");
    tmp_.Write("mnt/" + stored + (c.mode == 0 ? "/f1-1" : ""), "m");
    if (c.mode == 0) tmp_.Write("cache/f1-1", "c");
    if (c.mode == 1) {
      fs::create_directories(cache_ + "/f1");
      tmp_.Write("cache/f1/data.bin", "c");
    }
    FileInfo f = File(c.mode);
    f.PackageId = c.pkg;
    f.Id = c.id;
    ASSERT_TRUE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", stored}, f)) << label;
    e.WaitBackground();
    EXPECT_FALSE(fs::exists(mnt_ + "/" + stored)) << label;
    EXPECT_EQ(!fs::exists(cache_ + (c.mode == 0 ? "/f1-1" : "/f1")), c.cache_removed) << label;
    // The package folder still holds the other mode's folder: it stays, the deletion is recorded.
    EXPECT_EQ(Deletions().size(), c.package_step ? 1u : 0u) << label;
    fs::remove_all(mnt_ + "/cba");
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    fs::remove(tmp_ / "rm.args");
    auto s = db_->engine()->NewSession();
    ASSERT_TRUE(db::Delete<node::models::Deletion>(s, "1=1"));
  }
  EXPECT_GE(capture_->Count("invalid package id"), 1);
  EXPECT_GE(capture_->Count("invalid file id"), 1);
}

TEST_F(S3EntryTest, CacheHasNoReserve) {
  fs::create_directories(cache_);
  if (std::string why = PrivateTmpfs(cache_, "5m"); !why.empty()) {
    GTEST_SKIP() << "needs a private mount namespace with a tmpfs (" << why << ")";
  }
  Unmount unmount{cache_};
  S3Entry& e = Entry();
  const uint64_t free = e.Cache().FreeSize();
  EXPECT_EQ(free, 5u << 20);
  EXPECT_TRUE(e.CanSave(free));
  EXPECT_FALSE(e.CanSave(free + 1));
  entry_.reset();
}

TEST_F(S3EntryTest, RemoveSegmentedFile) {
  S3Entry& e = Entry();
  FileInfo f = File(0);
  fs::create_directories(mnt_ + "/cba/f1");
  tmp_.Write("mnt/cba/f1/f1-1", "x");
  for (const char* name : {"f1-1", "f1-2", "f1-20", "f10-1", "g-1"}) tmp_.Write(std::string("cache/") + name, "c");

  StorageURL url{"s3", "z", "n", "bucket1", "cba/f1"};
  ASSERT_TRUE(e.RemoveFile(url, f));
  e.WaitBackground();
  EXPECT_EQ(Read(tmp_ / "rm.args"), "1\n" + cache_ + "/f1-*\n") << "one argument, the pattern, no shell";
  EXPECT_FALSE(fs::exists(cache_ + "/f1-1"));
  EXPECT_FALSE(fs::exists(cache_ + "/f1-20"));
  EXPECT_TRUE(fs::exists(cache_ + "/f10-1"));
  EXPECT_TRUE(fs::exists(cache_ + "/g-1"));
  EXPECT_FALSE(fs::exists(mnt_ + "/cba")) << "the empty package folder goes";
  EXPECT_TRUE(fs::is_directory(mnt_));
  ASSERT_EQ(Deletions().size(), 1u);
  EXPECT_EQ(Deletions()[0].ResourceId, "abc") << "the package id as it came";

  // A second file of the package: the folder keeps a sibling, the deletion row stays one.
  fs::create_directories(mnt_ + "/cba/f2");
  fs::create_directories(mnt_ + "/cba/f3");
  FileInfo f2 = f;
  f2.Id = "f2";
  ASSERT_TRUE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/f2"}, f2));
  e.WaitBackground();
  EXPECT_TRUE(fs::exists(mnt_ + "/cba/f3"));
  EXPECT_EQ(Deletions().size(), 1u);
}

TEST_F(S3EntryTest, FileIdsThatWouldWidenThePatternSkipTheScript) {
  S3Entry& e = Entry();
  for (const char* id : {"*", "a b", "f?", "[f]1"}) {
    FileInfo f = File(0);
    f.Id = id;
    for (const char* name : {"f1-1", "a-1", "b-1"}) tmp_.Write(std::string("cache/") + name, "c");
    tmp_.Write("cache/" + f.Id + "-1", "own");
    ASSERT_TRUE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/x"}, f)) << id;
    EXPECT_FALSE(fs::exists(tmp_ / "rm.args")) << id;
    EXPECT_FALSE(fs::exists(cache_ + "/" + f.Id + "-1")) << id;
    for (const char* name : {"f1-1", "a-1", "b-1"}) EXPECT_TRUE(fs::exists(cache_ + "/" + name)) << id << " " << name;
  }
}

TEST_F(S3EntryTest, RemoveWithoutScriptStillRemovesFromMount) {
  entry_ = S3Entry::NewS3Entry("bucket1", mnt_, cache_, tmp_ / "no-such-rm.sh");
  ASSERT_TRUE(entry_);
  fs::create_directories(mnt_ + "/cba/f1");
  tmp_.Write("mnt/cba/f1/f1-1", "x");
  ASSERT_TRUE(entry_->RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/f1"}, File(0)));
  EXPECT_EQ(capture_->Count("no-such-rm.sh"), 1) << "the failure to run the script is logged";
  EXPECT_FALSE(fs::exists(mnt_ + "/cba"));
}

TEST_F(S3EntryTest, RemoveWholeFile) {
  S3Entry& e = Entry();
  FileInfo f = File(1);
  ASSERT_TRUE(e.PrepareWritePath(f));
  tmp_.Write("cache/f1/data.bin", "c");
  fs::create_directories(mnt_ + "/cba/dir/sub");
  tmp_.Write("mnt/cba/dir/sub/data.bin", "m");
  tmp_.Write("mnt/cba/dir/sub/other.bin", "o");
  // What a copy cut off leaves: its temporary object and its jobs (of the file, of one segment).
  tmp_.Write("mnt/cba/dir/sub/" + S3CopyName("f1"), "part");
  tmp_.Write("cache/" + S3CopyName("f1"), "{}");
  tmp_.Write("cache/" + S3CopyName("f1-2"), "{}");
  tmp_.Write("cache/" + S3CopyName("f10"), "{}");
  ASSERT_TRUE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/dir/sub/data.bin"}, f));
  EXPECT_FALSE(fs::exists(cache_ + "/f1"));
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/dir/sub/data.bin"));
  EXPECT_TRUE(fs::exists(mnt_ + "/cba/dir/sub/other.bin"));
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/dir/sub/" + S3CopyName("f1")));
  EXPECT_FALSE(fs::exists(cache_ + "/" + S3CopyName("f1")));
  EXPECT_FALSE(fs::exists(cache_ + "/" + S3CopyName("f1-2")));
  EXPECT_TRUE(fs::exists(cache_ + "/" + S3CopyName("f10"))) << "another file's job";
  EXPECT_FALSE(fs::exists(tmp_ / "rm.args")) << "whole files need no script";
}

// Copy names fit a file name with room for the job's ".new", whatever the id.
TEST(S3CopyNameTest, ShortIdsAsTheyAreLongOnesCutAndToldApart) {
  EXPECT_EQ(S3CopyName("f1-2"), ".s3copy.f1-2");
  const std::string a(255, 'a'), b = std::string(254, 'a') + "b";
  EXPECT_LE(S3CopyName(a).size(), 240u);
  EXPECT_EQ(S3CopyName(a), S3CopyName(a));
  EXPECT_NE(S3CopyName(a), S3CopyName(b));
  EXPECT_TRUE(S3CopyName(a).starts_with(".s3copy.aaa"));
}

TEST_F(S3EntryTest, BadIdsAreRefusedAndNothingOutsideChanges) {
  S3Entry& e = Entry();
  fs::create_directories(mnt_ + "/cba/f1");
  tmp_.Write("mnt/cba/f1/f1-1", "stored");
  tmp_.Write("cache/f1-2", "cached");
  const auto before = Tree(tmp_.path());
  const std::string nul("a\0b", 3);
  const std::vector<std::string> bad = {"/", "..", ".", nul, "", std::string(300, 'x'), "a/b"};
  for (const auto& id : bad) {
    for (int which = 0; which < 3; ++which) {
      for (int mode : {0, 1}) {
        FileInfo f = File(mode);
        std::string seg = "f1-2";
        if (which == 0) f.PackageId = id;
        if (which == 1) f.Id = id;
        if (which == 2) seg = id;
        const std::string label = "id '" + id + "' in slot " + std::to_string(which) + " mode " + std::to_string(mode);
        if (which < 2) {
          EXPECT_FALSE(e.BuildStoragePath(f)) << label;
          EXPECT_FALSE(e.PrepareReadPath(f)) << label;
          EXPECT_FALSE(e.PrepareWritePath(f)) << label;
        }
        EXPECT_FALSE(e.SegmentUploadOK(seg, f)) << label;
      }
    }
  }
  for (const char* path : {"", ".", "/", "..", "../outside", "cba/../../outside", "/../outside"}) {
    EXPECT_FALSE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", path}, File(0))) << path;
    EXPECT_FALSE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", path}, File(1))) << path;
  }
  e.WaitBackground();
  EXPECT_EQ(Tree(tmp_.path()), before);
  EXPECT_TRUE(Deletions().empty());
}

TEST_F(S3EntryTest, PlantedLinksAreNotFollowed) {
  S3Entry& e = Entry();
  FileInfo f = File(0);
  // A cache file that points outside: its target must not reach the mount.
  fs::create_symlink(tmp_ / "outside/keep", cache_ + "/f1-1");
  EXPECT_FALSE(e.SegmentUploadOK("f1-1", f));
  EXPECT_FALSE(fs::exists(mnt_ + "/cba/f1/f1-1"));
  // A package folder on the mount that points outside: nothing is written or removed there.
  fs::remove_all(mnt_ + "/cba");
  fs::create_symlink(tmp_ / "outside", mnt_ + "/cba");
  tmp_.Write("cache/f1-2", "data");
  const auto outside = Tree(tmp_ / "outside");
  EXPECT_FALSE(e.SegmentUploadOK("f1-2", f));
  EXPECT_EQ(Read(cache_ + "/f1-2"), "data") << "a failed copy keeps its cache copy";
  ASSERT_TRUE(e.RemoveFile(StorageURL{"s3", "z", "n", "bucket1", "cba/keep"}, f));
  EXPECT_EQ(Tree(tmp_ / "outside"), outside);
  EXPECT_EQ(Read(tmp_ / "outside/keep"), "precious");
}

}  // namespace
}  // namespace node::service
