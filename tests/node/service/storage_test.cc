// Storage manager: first fit and its stickiness, storage URLs both ways,
// segment index, segment sizes, reversed texts and the size view of a folder.
#include "node/service/storage.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../utils/ini/temp_dir.h"

namespace node::service {
namespace {

// An entry whose room is set by the test.
class FakeEntry : public StorageEntry {
 public:
  FakeEntry(std::string name, uint64_t free) : free_(free), name_(std::move(name)) {}
  std::expected<std::string, Error> BuildStoragePath(const FileInfo& f) const override {
    return f.PackageId + "/" + f.Id;
  }
  // Room exactly equal to the size counts as enough, which is what the ExactRoomFits case relies
  // on.
  bool CanSave(uint64_t size) const override { return free_ >= size; }
  uint64_t FreeSize() const override { return free_; }
  const std::string& Name() const override { return name_; }
  std::expected<std::string, Error> PrepareReadPath(const FileInfo&) const override { return "/"; }
  std::expected<std::string, Error> PrepareWritePath(const FileInfo&) const override { return "/"; }
  std::expected<void, Error> RemoveFile(const StorageURL&, const FileInfo&) override { return {}; }
  uint64_t TotalSize() const override { return free_; }
  const std::string& Type() const override { return type_; }
  std::string String() const override { return name_; }

  // Public so the test can reset each entry's room before every upload without rebuilding the
  // manager.
  uint64_t free_;

 private:
  std::string name_;
  std::string type_ = "fs";
};

// One upload in a fit scenario. The free values follow the order A, B, C were added to the
// manager, and an empty want means FindEntry must return null.
struct FitStep {
  std::vector<uint64_t> free;  // room of A, B, C before this upload
  uint64_t size;
  const char* want;  // name of the chosen entry, "" for none
};

struct FitCase {
  const char* name;
  std::vector<FitStep> steps;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FindEntryTest : public ::testing::TestWithParam<FitCase> {};

// The entries start with no room, and each step rewrites all three rooms before asking for an
// entry. The cases expect the search to start at the last chosen entry, wrap past the end, and
// keep its position when nothing fits.
TEST_P(FindEntryTest, FirstFitStaysOnLastChoice) {
  StorageManage mng;
  std::vector<std::shared_ptr<FakeEntry>> es;
  for (const char* n : {"A", "B", "C"}) {
    es.push_back(std::make_shared<FakeEntry>(n, 0));
    mng.AddEntry(es.back());
  }
  int i = 0;
  for (const auto& step : GetParam().steps) {
    // Each step must list one room per entry, three here, because k runs over every entry.
    for (size_t k = 0; k < es.size(); ++k) es[k]->free_ = step.free[k];
    auto got = mng.FindEntry(step.size);
    // A null result is mapped to the empty name so it compares with want, and i numbers the
    // failing step.
    EXPECT_EQ(got ? got->Name() : "", step.want) << "step " << i++;
  }
}

// In WrapsAtTheEnd only C fits first, so C is chosen. Next C is full, so the search runs past the
// end back to A. In NoneFitsKeepsPosition the failed step leaves the search on B, so the third
// step returns B although A now has room.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindEntryTest,
    ::testing::Values(
        FitCase{"FirstFits", {{{10, 10, 10}, 5, "A"}, {{10, 10, 10}, 5, "A"}}},
        FitCase{"FullFirstPassesOnAndStays", {{{0, 10, 10}, 5, "B"}, {{10, 10, 10}, 5, "B"}}},
        FitCase{"WrapsAtTheEnd", {{{0, 0, 10}, 5, "C"}, {{10, 10, 0}, 5, "A"}}},
        FitCase{"NoneFitsKeepsPosition", {{{0, 10, 0}, 5, "B"}, {{1, 1, 1}, 5, ""}, {{10, 10, 10}, 5, "B"}}},
        FitCase{"ExactRoomFits", {{{4, 5, 0}, 5, "B"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no entries even a zero size finds nothing, and a null entry is not stored. Of two entries
// with one name, GetEntry returns the first added. Lookup is case-sensitive, and a trailing NUL
// byte makes a different name.
TEST(StorageManageTest, EmptyListAndLookupByName) {
  StorageManage mng;
  EXPECT_TRUE(mng.Empty());
  EXPECT_EQ(mng.FindEntry(0), nullptr);
  mng.AddEntry(nullptr);
  EXPECT_TRUE(mng.Empty());
  mng.AddEntry(std::make_shared<FakeEntry>("data", 1));
  mng.AddEntry(std::make_shared<FakeEntry>("data", 2));
  ASSERT_NE(mng.GetEntry("data"), nullptr);
  EXPECT_EQ(mng.GetEntry("data")->FreeSize(), 1u);  // the first of that name
  EXPECT_EQ(mng.GetEntry("Data"), nullptr);
  EXPECT_EQ(mng.GetEntry(std::string_view("data\0", 5)), nullptr);
}

struct UrlCase {
  const char* name;
  const char* text;
  const char* zone;
  const char* node;
  const char* entry;
  const char* path;
};

TEST(StorageURLTest, ParsesParts) {
  // Each case splits the text into zone, node and storage name, and the rest becomes the path.
  // Percent escapes are decoded, the query and fragment are cut, and user info before '@' is
  // dropped.
  const UrlCase cases[] = {
      {"Plain", "fs://zoneA/nodeB/data/pkg/file", "zoneA", "nodeB", "data", "pkg/file"},
      {"DeepPath", "s3://z/n/bk/cba/dir/sub/name.bin", "z", "n", "bk", "cba/dir/sub/name.bin"},
      {"Escapes", "nas://z/n/e/p/a%20b%25c", "z", "n", "e", "p/a b%c"},
      {"QueryAndFragmentCut", "fs://z/n/e/p/f?x=1#y", "z", "n", "e", "p/f"},
      {"EmptyStoragePath", "fs://z/n/e/", "z", "n", "e", ""},
      {"UserInfoDropped", "fs://u@z/n/e/p", "z", "n", "e", "p"},
  };
  for (const auto& c : cases) {
    auto u = ParseStorageURL(c.text);
    // The streamed message is only built when the assertion fails, so error() is read only when u
    // holds an error.
    ASSERT_TRUE(u) << c.name << ": " << u.error().text;
    EXPECT_EQ(u->ZoneID, c.zone) << c.name;
    EXPECT_EQ(u->NodeID, c.node) << c.name;
    EXPECT_EQ(u->StorageName, c.entry) << c.name;
    EXPECT_EQ(u->FilePath, c.path) << c.name;
  }
}

TEST(StorageURLTest, MalformedTextsAreRefused) {
  struct Bad {
    const char* text;
    const char* error_part;  // part of the error text
  };
  // Fewer than four parts after the scheme, or a scheme without "//", gives the storage URL error.
  // A missing scheme, a bad percent escape or a raw control character each gives its own text.
  const Bad cases[] = {
      {"fs://zoneA/nodeB/data", "invalid storage url"},
      {"fs://zoneA/nodeB", "invalid storage url"},
      {"fs://zoneA", "invalid storage url"},
      {"fs:zoneA/nodeB/data/p", "invalid storage url"},
      {"zoneA/nodeB/data/p", "missing protocol scheme"},
      {"://z/n/e/p", "missing protocol scheme"},
      {"fs://z/n/e/p%zz", "invalid URL escape \"%zz\""},
      {"fs://z/n/e/p%4", "invalid URL escape \"%4\""},
      {"fs://z/n/e/p\nq", "invalid control character"},
      {"", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto u = ParseStorageURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_NE(u.error().text.find(c.error_part), std::string::npos) << c.text << " -> " << u.error().text;
  }
  // The returned error equals ErrInvalidStorageURL itself, not just a text containing it.
  EXPECT_EQ(ParseStorageURL("fs://zoneA/nodeB/data").error(), ErrInvalidStorageURL);
}

// A file-system-like entry whose storage path is P/D/N as given.
class PathEntry : public FakeEntry {
 public:
  // The space and slash in the name check that the storage name is escaped in generated URLs and
  // decoded back whole.
  PathEntry() : FakeEntry("da ta/x", 0) {}
  std::expected<std::string, Error> BuildStoragePath(const FileInfo& f) const override { return f.Path; }
};

TEST(StorageURLTest, GeneratedUrlsParseBackToWhatWentIn) {
  PathEntry entry;
  // FakeEntry builds PackageId/Id as the storage path and reports type "fs", which becomes the
  // scheme. Plain names therefore come out unescaped.
  EXPECT_EQ(generateStorageUrl("zoneA", "nodeB", FakeEntry("data", 0), [] {
              FileInfo f;
              f.PackageId = "pkg";
              f.Id = "file";
              return f;
            }()).value(),
            "fs://zoneA/nodeB/data/pkg/file");
  // Each path holds characters that would break the URL unless escaped: space, '%', '?', '#', a
  // tab, non-ASCII letters and a trailing slash.
  for (std::string path : {"p/d/n", "p/a b", "p/100%", "p/what?", "p/#1", "p/tab\there", "p/ünï/çødé", "p/"}) {
    FileInfo f;
    f.Path = path;
    auto text = generateStorageUrl("zo/ne", "no#de", entry, f);
    ASSERT_TRUE(text) << path;
    auto u = ParseStorageURL(*text);
    ASSERT_TRUE(u) << *text << ": " << u.error().text;
    EXPECT_EQ(u->Scheme, "fs");
    EXPECT_EQ(u->ZoneID, "zo/ne");
    EXPECT_EQ(u->NodeID, "no#de");
    EXPECT_EQ(u->StorageName, "da ta/x");
    EXPECT_EQ(u->FilePath, path) << *text;
  }
}

TEST(StorageURLTest, FindEntryByUrl) {
  // The entry goes into the manager that StorageMng() returns, and the lookup matches on the URL's
  // storage name. An unknown name is a success holding null, while a malformed URL is an error.
  StorageMng().AddEntry(std::make_shared<FakeEntry>("url-test-entry", 0));
  auto found = findStorageEntryByUrl("fs://z/n/url-test-entry/p/f");
  ASSERT_TRUE(found);
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Name(), "url-test-entry");
  auto missing = findStorageEntryByUrl("fs://z/n/no-such-entry/p/f");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  EXPECT_EQ(findStorageEntryByUrl("fs://z/n").error(), ErrInvalidStorageURL);
}

// The text must split on '-' into exactly two parts. The second part is parsed as a signed 64-bit
// number with an optional '+', and SegStartNo is subtracted. For example, "abc-7" with start 5
// gives 7 - 5 = 2, and "abc-3" gives -2.
TEST(SegmentIndexTest, Table) {
  struct Case {
    const char* seg;
    int start;
    int64_t want;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"abc-7", 5, 2, nullptr},
      {"abc-5", 5, 0, nullptr},
      {"abc-3", 5, -2, nullptr},
      {"abc-+4", 0, 4, nullptr},
      {"abc--4", 0, 0, "Invalid seg id: abc--4"},
      {"other-9", 0, 9, nullptr},  // the file id is not compared
      {"abc-x", 0, 0, "parsing \"x\": invalid syntax"},
      {"abc-", 0, 0, "parsing \"\": invalid syntax"},
      {"abc-+", 0, 0, "parsing \"+\": invalid syntax"},
      {"abc-+-1", 0, 0, "Invalid seg id: abc-+-1"},
      {"abc-1x", 0, 0, "parsing \"1x\": invalid syntax"},
      {"abc-99999999999999999999", 0, 0, "parsing \"99999999999999999999\": value out of range"},
      {"abc-9223372036854775807", -1, 0, "parsing \"9223372036854775807\": value out of range"},
      {"a-b-3", 0, 0, "Invalid seg id: a-b-3"},
      {"abc", 0, 0, "Invalid seg id: abc"},
      {"", 0, 0, "Invalid seg id: "},
  };
  for (const auto& c : cases) {
    FileInfo f;
    f.SegStartNo = c.start;
    auto got = GetSegmentIndex(c.seg, f);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.seg << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.seg;
    } else {
      ASSERT_FALSE(got) << c.seg;
      EXPECT_EQ(got.error().text, c.error) << c.seg;
    }
  }
}

// Every segment before the last has SegAvgSize, and the last holds the remainder. Here that is 250
// - 2 * 100 = 50. Indexes outside 0 to NumSegs - 1 give 0.
TEST(SegmentIndexTest, SegmentSizes) {
  FileInfo f;
  f.Size = 250;
  f.SegAvgSize = 100;
  f.NumSegs = 3;
  EXPECT_EQ(SegmentSize(0, f), 100u);  // first
  EXPECT_EQ(SegmentSize(1, f), 100u);  // middle
  EXPECT_EQ(SegmentSize(2, f), 50u);   // last holds the rest
  EXPECT_EQ(SegmentSize(3, f), 0u);    // beyond
  EXPECT_EQ(SegmentSize(-1, f), 0u);
  // The remainder 150 - 200 would be negative, so the last segment's size is 0 rather than a
  // wrapped huge value.
  f.Size = 150;  // smaller than the segments before the last
  EXPECT_EQ(SegmentSize(2, f), 0u);
  f.NumSegs = 0;
  EXPECT_EQ(SegmentSize(0, f), 0u);
}

// Whole UTF-8 characters are reversed, so multi-byte characters keep their byte order. Invalid
// bytes are moved one by one as single units.
TEST(ReverseStringTest, ReversesCharactersNotBytes) {
  EXPECT_EQ(ReverseString("abc"), "cba");
  EXPECT_EQ(ReverseString(""), "");
  EXPECT_EQ(ReverseString("añ€😀"), "😀€ña");
  // Stray bytes stay whole, so two different ids never meet in one name.
  EXPECT_EQ(ReverseString("a\xff\xc3"), "\xc3\xff" "a");
  // The lead bytes of an unfinished three-byte sequence are kept as two separate units.
  EXPECT_EQ(ReverseString("\xe2\x82z"), "z\x82\xe2");
  const std::string odd = "x\xed\xa0\x80y";  // a surrogate is not a character
  // The encoded surrogate is treated as three stray bytes, so reversing twice restores the exact
  // input.
  EXPECT_EQ(ReverseString(ReverseString(odd)), odd);
}

// Runs body in a child process with a private mount namespace and a tmpfs of
// size bytes on dir; returns the child's exit status, or -1 when mounting is
// not allowed here.
template <class Body>
int InTmpfs(const std::string& dir, const std::string& size, Body body) {
  // The mount changes happen in a forked child, so the test process keeps its own mounts.
  pid_t pid = fork();
  if (pid == 0) {
    // Making the root recursively private stops the tmpfs mount from reaching the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      // Exit code 99 reports a mount failure, so a body must never return 99.
      _exit(99);
    }
    // _exit ends the child without running the exit handlers and destructors it inherited from the
    // test process.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -2, which keeps it apart from the -1 skip case.
  if (!WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

TEST(FileSystemTest, CanSaveKeepsTheReserve) {
  TempDir dir;
  // On a fresh 100 MiB tmpfs, total and free are both 100 MiB. With a 10 MiB reserve, 90 MiB fits
  // and one byte more does not. Once the reserve is 0, exactly 100 MiB fits.
  int rc = InTmpfs(dir.path(), "100m", [&] {
    auto fs = NewFileSystem(dir.path(), 10 * 1048576);
    if (!fs) return 1;
    if (fs->TotalSize() != 100 * 1048576ull || fs->FreeSize() != 100 * 1048576ull) return 2;
    if (!fs->CanSave(90 * 1048576ull)) return 3;
    if (fs->CanSave(90 * 1048576ull + 1)) return 4;
    if (fs->CanSave(std::numeric_limits<uint64_t>::max())) return 5;
    fs->SetReservedSize(0);
    if (!fs->CanSave(100 * 1048576ull) || fs->CanSave(100 * 1048576ull + 1)) return 6;
    return 0;
  });
  if (rc == -1) GTEST_SKIP() << "private mount namespaces are not allowed here";
  EXPECT_EQ(rc, 0);
}

TEST(FileSystemTest, UnreadableStatistics) {
  EXPECT_FALSE(NewFileSystem("/nonexistent/palun/path", 0));
  // When the statistics cannot be read, free space counts as 0. A zero size still fits with no
  // reserve, but not once a reserve of 1 is set.
  FileSystem gone("/nonexistent/palun/path", 5, 0);
  EXPECT_EQ(gone.FreeSize(), 0u);
  EXPECT_TRUE(gone.CanSave(0));
  EXPECT_FALSE(gone.CanSave(1));
  gone.SetReservedSize(1);
  EXPECT_FALSE(gone.CanSave(0));
  // The largest size never wraps round with the reserve.
  TempDir dir;
  auto fs = NewFileSystem(dir.path(), 1);
  ASSERT_TRUE(fs);
  EXPECT_GT(fs->TotalSize(), 0u);
  // The size plus the reserve of 1 would overflow, yet the request must still be refused.
  EXPECT_FALSE(fs->CanSave(std::numeric_limits<uint64_t>::max()));
}

// Remove takes a path under the root. It deletes one file or one empty folder, and it refuses a
// missing file, a non-empty folder, "" and "..". The root folder itself must survive.
TEST(FileSystemTest, RemoveTakesOneFileOrEmptyFolder) {
  TempDir dir;
  auto fs = NewFileSystem(dir.path(), 0);
  ASSERT_TRUE(fs);
  std::filesystem::create_directories(dir / "full/sub");
  dir.Write("file", "x");
  EXPECT_TRUE(fs->Remove("file"));
  EXPECT_FALSE(fs->Remove("file"));
  EXPECT_FALSE(fs->Remove("full"));
  EXPECT_TRUE(fs->Remove("full/sub"));
  EXPECT_TRUE(fs->Remove("full"));
  EXPECT_FALSE(fs->Remove(""));
  EXPECT_FALSE(fs->Remove(".."));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

}  // namespace
}  // namespace node::service
