// File-system and network-share entries on temp folders: layout of both
// storage modes, store / find / remove of segmented and whole-file uploads,
// deletion records, and refusals of bad names, planted links and removals
// that would reach the mount or outside it. Every case checks that the temp
// tree outside the mount is unchanged.
#include "node/service/fs_entry.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../utils/ini/temp_dir.h"
#include "node/models/models.h"
#include "node/service/settings.h"
#include "tests/utils/db/test_db.h"
#include "tree.h"

namespace node::service {
namespace {

namespace fs = std::filesystem;

mode_t Umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

FileInfo Segmented(std::string pkg, std::string id) {
  FileInfo f;
  f.PackageId = std::move(pkg);
  f.Id = std::move(id);
  f.StorageMode = kStorageModeSegments;
  return f;
}

FileInfo Whole(std::string pkg, std::string id, std::string dir, std::string name) {
  FileInfo f = Segmented(std::move(pkg), std::move(id));
  f.StorageMode = kStorageModeWholeFile;
  f.Path = std::move(dir);
  f.Name = std::move(name);
  return f;
}

// One entry of the parameter's type on tmp/mnt, a sibling tmp/outside with a
// file in it, and a SQLite node database for the deletion records.
class FsEntryTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDb>(TestDriver::kSqlite);
    node::models::SetDBEngine(db_->engine());
    ASSERT_TRUE(node::models::SyncTables());
    mnt_ = tmp_ / "mnt";
    fs::create_directories(tmp_ / "outside/pkg");
    tmp_.Write("outside/pkg/keep", "data");
    entry_ = NewFileSystemEntry("data", GetParam(), mnt_, 0);
    ASSERT_NE(entry_, nullptr);
    before_ = TreeOutside(tmp_.path(), "mnt");
  }
  void TearDown() override {
    entry_->WaitBackground();
    EXPECT_EQ(TreeOutside(tmp_.path(), "mnt"), before_);
    EXPECT_TRUE(fs::is_directory(mnt_));
    node::models::SetDBEngine(nullptr);
  }

  // Stores data as the engine would: into the folder PrepareWritePath gives.
  std::string Store(const FileInfo& f, const std::string& file, const std::string& data) {
    auto dir = entry_->PrepareWritePath(f);
    EXPECT_TRUE(dir) << dir.error().text;
    if (!dir) return {};
    std::ofstream(*dir + "/" + file, std::ios::binary) << data;
    return *dir;
  }
  // Removes through the URL that task creation would have handed out.
  std::expected<void, Error> Remove(const FileInfo& f) {
    auto text = generateStorageUrl("zoneA", "nodeB", *entry_, f);
    EXPECT_TRUE(text);
    auto url = ParseStorageURL(*text);
    EXPECT_TRUE(url);
    auto r = entry_->RemoveFile(*url, f);
    entry_->WaitBackground();
    return r;
  }
  std::vector<std::string> Deletions() {
    auto s = db_->engine()->NewSession();
    auto rows = utils::db::Find<node::models::Deletion>(s, "", {}, "ORDER BY id");
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& r : rows.value_or(std::vector<node::models::Deletion>{})) {
      ids.push_back(r.ResourceId + ":" + r.ResourceType);
    }
    return ids;
  }

  TempDir tmp_;
  std::string mnt_;
  std::unique_ptr<TestDb> db_;
  std::shared_ptr<FileSystemEntry> entry_;
  std::map<std::string, std::string> before_;
};

TEST_P(FsEntryTest, CreationReserveAndPrintableForm) {
  EXPECT_EQ(entry_->Type(), GetParam());
  EXPECT_EQ(entry_->Name(), "data");
  EXPECT_EQ(Mode(mnt_), 0700 & ~Umask());
  EXPECT_EQ(entry_->ReservedSize(), DefaultReservedSize());
  EXPECT_EQ(entry_->String(), fmt::format("<FSEntry(data {} t:{} r:{})>", mnt_, entry_->TotalSize(),
                                          entry_->ReservedSize()));
  EXPECT_GT(entry_->TotalSize(), 0u);
  EXPECT_TRUE(entry_->CanSave(0));
  EXPECT_FALSE(entry_->CanSave(entry_->FreeSize()));  // the reserve stays free

  auto own = NewFileSystemEntry("x", GetParam(), tmp_ / "mnt2/deep", 12345);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ReservedSize(), 12345u);
  own->SetReservedSize(7);
  EXPECT_EQ(own->ReservedSize(), 7u);
  fs::remove_all(tmp_ / "mnt2");

  tmp_.Write("afile", "x");
  EXPECT_EQ(NewFileSystemEntry("bad", GetParam(), tmp_ / "afile/mnt", 0), nullptr);
  EXPECT_EQ(NewFileSystemEntry("bad", GetParam(), tmp_ / "afile", 0), nullptr);
  fs::remove(tmp_ / "afile");
}

TEST_P(FsEntryTest, DefaultReserveTakenAtCreation) {
  SetStorageDefaultReservedSize(1073741824);
  auto e = NewFileSystemEntry("r", GetParam(), tmp_ / "mnt/r", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ReservedSize(), 1073741824u);
}

TEST_P(FsEntryTest, SegmentedUploadStoreFindRemove) {
  const FileInfo f = Segmented("P1", "F1");
  EXPECT_EQ(entry_->BuildStoragePath(f).value(), "P1/F1");
  EXPECT_EQ(entry_->PrepareReadPath(f).value(), mnt_ + "/P1/F1");
  EXPECT_FALSE(fs::exists(mnt_ + "/P1"));  // reading prepares nothing
  const std::string dir = Store(f, "F1-1", "aaaa");
  Store(f, "F1-2", "bb");
  EXPECT_EQ(dir, mnt_ + "/P1/F1");
  EXPECT_EQ(Mode(dir), 0775 & ~Umask());
  EXPECT_EQ(Mode(mnt_ + "/P1"), 0775 & ~Umask());
  EXPECT_EQ(TreeOutside(mnt_, "none"), (std::map<std::string, std::string>{
                                           {"P1", "d"}, {"P1/F1", "d"}, {"P1/F1/F1-1", "f:4"}, {"P1/F1/F1-2", "f:2"}}));

  // A second file keeps the package folder alive.
  const FileInfo g = Segmented("P1", "F2");
  Store(g, "F2-1", "c");
  ASSERT_TRUE(Remove(f));
  EXPECT_FALSE(fs::exists(mnt_ + "/P1/F1"));
  EXPECT_TRUE(fs::exists(mnt_ + "/P1/F2/F2-1"));
  EXPECT_EQ(Deletions(), std::vector<std::string>{"P1:pkg"});

  ASSERT_TRUE(Remove(g));
  EXPECT_FALSE(fs::exists(mnt_ + "/P1"));
  EXPECT_EQ(Deletions(), std::vector<std::string>{"P1:pkg"});  // one row per package
  EXPECT_TRUE(Remove(g));                                      // already gone
  EXPECT_TRUE(fs::is_empty(mnt_));
}

TEST_P(FsEntryTest, WholeFileUploadStoreFindRemove) {
  struct Case {
    const char* dir;
    const char* want_dir;   // relative to the mount
    const char* want_path;  // storage path
  };
  const Case cases[] = {
      {"", "P2", "P2/n.bin"},
      {"sub/dir", "P2/sub/dir", "P2/sub/dir/n.bin"},
      {"/abs//x/./", "P2/abs/x", "P2/abs/x/n.bin"},
      {"a/../b", "P2/b", "P2/b/n.bin"},
  };
  for (const auto& c : cases) {
    const FileInfo f = Whole("P2", "F9", c.dir, "n.bin");
    EXPECT_EQ(entry_->BuildStoragePath(f).value(), c.want_path) << c.dir;
    EXPECT_EQ(entry_->PrepareReadPath(f).value(), mnt_ + "/" + c.want_dir) << c.dir;
    EXPECT_EQ(Store(f, "n.bin", "whole"), mnt_ + "/" + c.want_dir);
    EXPECT_TRUE(fs::exists(mnt_ + "/" + c.want_path));
    ASSERT_TRUE(Remove(f)) << c.dir;
    EXPECT_FALSE(fs::exists(mnt_ + "/" + c.want_path)) << c.dir;
  }
  // Mode 2 is whole-file too.
  FileInfo two = Whole("P2", "F9", "", "n.bin");
  two.StorageMode = 2;
  EXPECT_EQ(entry_->BuildStoragePath(two).value(), "P2/n.bin");
  // The emptied subfolders stay; the package folder does not empty.
  EXPECT_TRUE(fs::exists(mnt_ + "/P2/sub/dir"));
  EXPECT_EQ(Deletions(), std::vector<std::string>{"P2:pkg"});
}

TEST_P(FsEntryTest, BadNamesAreRefused) {
  const std::vector<std::string> bad = {"/", "..", ".", std::string("a\0b", 3), "", std::string(300, 'x'), "a/b"};
  const auto tree = Tree(tmp_.path());
  for (const auto& b : bad) {
    for (int field = 0; field < 3; ++field) {
      FileInfo f = Whole("P", "F", "", "n");
      (field == 0 ? f.PackageId : field == 1 ? f.Id : f.Name) = b;
      for (int mode : {kStorageModeSegments, kStorageModeWholeFile}) {
        f.StorageMode = mode;
        if (field == 2 && mode == kStorageModeSegments) continue;  // no name in segment mode
        EXPECT_FALSE(entry_->PrepareWritePath(f)) << field << " " << b;
        EXPECT_FALSE(entry_->PrepareReadPath(f)) << field << " " << b;
        EXPECT_FALSE(entry_->BuildStoragePath(f)) << field << " " << b;
      }
    }
  }
  for (const char* dir : {"..", "../x", "a/../../x", "/../x"}) {
    auto r = entry_->PrepareWritePath(Whole("P", "F", dir, "n"));
    ASSERT_FALSE(r) << dir;
    EXPECT_NE(r.error().text.find("climbs out"), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(Tree(tmp_.path()), tree);
}

// The storage path names what goes; the ids of the record only lead to the
// package folder step, which an empty package id skips.
TEST_P(FsEntryTest, RecordsWithoutOrWithBadIdsStillRemoveTheStoredFile) {
  struct Case {
    const char* pkg;
    const char* id;
    bool ok;             // the result
    bool package_step;   // the emptied package folder goes and a deletion is recorded
  };
  const Case cases[] = {
      {"P", "F", true, true},    {"", "F", true, false},   {"P", "", true, true},
      {"", "", true, false},     {"..", "F", false, false}, {"a/b", "F", false, false},
      {"P", ".", true, true},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.pkg) + "|" + c.id;
    Store(Segmented("P", "F"), "F-1", "x");
    ASSERT_TRUE(fs::exists(mnt_ + "/P/F/F-1")) << label;
    auto r = entry_->RemoveFile(StorageURL{"fs", "z", "n", "data", "P/F"}, Segmented(c.pkg, c.id));
    entry_->WaitBackground();
    EXPECT_EQ(bool(r), c.ok) << label;
    EXPECT_FALSE(fs::exists(mnt_ + "/P/F")) << label;
    EXPECT_EQ(fs::exists(mnt_ + "/P"), !c.package_step) << label;
    EXPECT_EQ(Deletions().size(), c.package_step ? 1u : 0u) << label;
    fs::remove_all(mnt_ + "/P");
    auto s = db_->engine()->NewSession();
    ASSERT_TRUE(utils::db::Delete<node::models::Deletion>(s, "1=1"));
  }
}

TEST_P(FsEntryTest, RemovalsThatWouldReachTheMountRemoveNothing) {
  Store(Segmented("P", "F"), "F-1", "x");
  Store(Segmented("Q", "G"), "G-1", "y");
  const auto tree = Tree(tmp_.path());
  StorageURL url{"fs", "z", "n", "data", "P/F"};
  // Storage paths that name the mount or climb out of it.
  for (const char* path : {"", ".", "/", "P/..", "..", "../outside", "P/../../outside/pkg", "//"}) {
    url.FilePath = path;
    auto r = entry_->RemoveFile(url, Segmented("P", "F"));
    EXPECT_FALSE(r) << path;
  }
  entry_->WaitBackground();
  EXPECT_EQ(Tree(tmp_.path()), tree);
  EXPECT_TRUE(Deletions().empty());
}

TEST_P(FsEntryTest, PlantedLinksAreNotFollowed) {
  // The package folder is a link to a folder outside the mount.
  fs::create_directory_symlink(tmp_ / "outside", mnt_ + "/P");
  const FileInfo f = Segmented("P", "pkg");
  auto w = entry_->PrepareWritePath(f);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text.find("symbolic link"), std::string::npos) << w.error().text;
  EXPECT_FALSE(entry_->PrepareWritePath(Whole("P", "F", "pkg", "keep")));
  StorageURL url{"fs", "z", "n", "data", "P/pkg"};
  EXPECT_FALSE(entry_->RemoveFile(url, f));
  url.FilePath = "P/pkg/keep";
  EXPECT_FALSE(entry_->RemoveFile(url, f));
  EXPECT_TRUE(fs::exists(tmp_ / "outside/pkg/keep"));

  // A link inside a file's folder goes as a link; its target stays.
  fs::remove(mnt_ + "/P");
  const FileInfo g = Segmented("P", "F");
  Store(g, "F-1", "x");
  fs::create_directory_symlink(tmp_ / "outside", mnt_ + "/P/F/escape");
  fs::create_symlink(tmp_ / "outside/pkg/keep", mnt_ + "/P/F/F-2");
  ASSERT_TRUE(Remove(g));
  EXPECT_FALSE(fs::exists(mnt_ + "/P"));
  // A storage path that is itself a link: the link goes.
  Store(g, "F-1", "x");
  fs::remove_all(mnt_ + "/P/F");
  fs::create_directory_symlink(tmp_ / "outside/pkg", mnt_ + "/P/F");
  ASSERT_TRUE(Remove(g));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mnt_ + "/P/F")));
}

// The mount folder removed under the node: measured where it would be made
// again, named by the entry's root problem, and made again by the next
// upload's write path.
TEST_P(FsEntryTest, GoneMountIsNamedAndMadeAgainByTheWritePath) {
  EXPECT_FALSE(entry_->RootProblem());
  fs::remove_all(mnt_);
  auto problem = entry_->RootProblem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "storage root " + mnt_ + ": No such file or directory");
  EXPECT_GT(entry_->FreeSize(), 0u) << "measured on the folder above";
  EXPECT_TRUE(entry_->CanSave(1));
  EXPECT_EQ(Store(Segmented("P", "F"), "F-1", "x"), mnt_ + "/P/F");
  EXPECT_EQ(Mode(mnt_), 0700 & ~Umask());
  EXPECT_FALSE(entry_->RootProblem());

  // A file where the mount was: named, and not replaced.
  fs::remove_all(mnt_);
  tmp_.Write("mnt", "not a folder");
  ASSERT_TRUE(entry_->RootProblem());
  EXPECT_EQ(entry_->RootProblem()->text, "storage root " + mnt_ + ": Not a directory");
  EXPECT_FALSE(entry_->PrepareWritePath(Segmented("P", "F")));
  fs::remove(mnt_);
  fs::create_directory(mnt_);
}

// Holds on write folders: the last to go removes the folders the write path
// made when they are empty, never one that holds data or that another upload
// holds, never the mount.
TEST_P(FsEntryTest, WriteFolderHoldsRemoveOnlyEmptyUnheldFolders) {
  const FileInfo f = Segmented("P", "F");
  const FileInfo g = Segmented("P", "G");
  const FileInfo whole = Whole("P", "W", "", "n.bin");  // writes into mnt/P itself
  {
    auto a = HoldWriteFolder(entry_, f);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->Path(), mnt_ + "/P/F");
    auto b = HoldWriteFolder(entry_, f);  // a second task of the same file
    ASSERT_TRUE(b);
    a->reset();
    EXPECT_TRUE(fs::is_directory(mnt_ + "/P/F")) << "still held";
  }
  EXPECT_TRUE(fs::is_empty(mnt_)) << "nothing stored: both folders went";

  {
    auto a = HoldWriteFolder(entry_, f);
    auto b = HoldWriteFolder(entry_, whole);
    ASSERT_TRUE(a && b);
    a->reset();
    EXPECT_FALSE(fs::exists(mnt_ + "/P/F"));
    EXPECT_TRUE(fs::is_directory(mnt_ + "/P")) << "held by the whole-file upload";
  }
  EXPECT_TRUE(fs::is_empty(mnt_));

  {
    auto a = HoldWriteFolder(entry_, f);
    auto b = HoldWriteFolder(entry_, g);
    ASSERT_TRUE(a && b);
    tmp_.Write("mnt/P/G/G-1", "stored");
    a->reset();
    b->reset();
  }
  EXPECT_FALSE(fs::exists(mnt_ + "/P/F"));
  EXPECT_TRUE(fs::exists(mnt_ + "/P/G/G-1")) << "what was stored stays";
  EXPECT_FALSE(HoldWriteFolder(entry_, Segmented("", "F")));
}

INSTANTIATE_TEST_SUITE_P(Types, FsEntryTest, ::testing::Values("fs", "nas"),
                         [](const auto& info) { return std::string(info.param); });

TEST(FsEntryManagerTest, NetworkShareAsSecondFolder) {
  TempDir a, b;
  auto local = NewFileSystemEntry("local", "fs", a / "mnt", 1);
  auto share = NewFileSystemEntry("share", "nas", b / "mnt", 1);
  ASSERT_TRUE(local && share);
  StorageManage mng;
  mng.AddEntry(local);
  mng.AddEntry(share);
  EXPECT_EQ(mng.FindEntry(1), local);
  local->SetReservedSize(UINT64_MAX);  // the local folder is now full
  EXPECT_EQ(mng.FindEntry(1), share);
  local->SetReservedSize(1);
  EXPECT_EQ(mng.FindEntry(1), share);  // stays on the share
  const FileInfo f = Segmented("P", "F");
  auto dir = share->PrepareWritePath(f);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, b / "mnt/P/F");
  auto text = generateStorageUrl("z", "n", *share, f).value();
  EXPECT_EQ(text, "nas://z/n/share/P/F");
  auto found = findStorageEntryByUrl(text);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, nullptr);  // not in the process's list
  ASSERT_TRUE(share->RemoveFile(ParseStorageURL(text).value(), f));
  share->WaitBackground();
  EXPECT_FALSE(fs::exists(b / "mnt/P"));
  EXPECT_TRUE(fs::is_directory(b / "mnt"));
}

}  // namespace
}  // namespace node::service
