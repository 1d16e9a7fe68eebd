// Standard storage (plain and segment mode, hostile names) and no-op storage.
#include "engine/storage.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "log_capture.h"

namespace fs = std::filesystem;
using dolv_storage::get_seg_no;
using dolv_storage::get_seg_offset;
using dolv_storage::is_valid_component;

namespace {

const char kName32[] = "0123456789abcdef0123456789ab0007";

// Each case gives a name and the segment number expected from it. A "-" must be followed directly
// by digits, and a number too large to be a segment gives -1. A 32-character name with no "-"
// takes its number from the digits among its last four characters, so "…12cd" gives 12 and "…cdef"
// gives -1.
TEST(StorageNames, SegmentNumber) {
  struct Case {
    const char *name;
    int want;
  } cases[] = {
      {"f-1", 1},
      {"f-12abc", 12},
      {"a-b-3", -1},  // only the number right after the first "-" counts
      {"x-", -1},
      {"f-99999999999", -1},
      {"f--3", -1},
      {kName32, 7},
      {"abcdefghijklmnopqrstuvwxyzab12cd", 12},
      {"abcdefghijklmnopqrstuvwxyzabcdef", -1},
      {"0123456789abcdef0123456789a0007", -1},  // 31 characters
      {"plain", -1},
      {"", -1},
      {nullptr, -1},
  };
  // A null name is shown as "null" because streaming a null char pointer into the failure message
  // is undefined.
  for (const auto &c : cases) EXPECT_EQ(get_seg_no(c.name), c.want) << (c.name ? c.name : "null");
}

// The offset is (n - seg_start_no) x seg_per_size: segment 3 of 100-byte segments from 1 is 2 x
// 100 = 200. A segment at or before the start gives 0.
TEST(StorageNames, SegmentOffset) {
  StdStorageInfo info{};
  info.seg_start_no = 1;
  info.seg_per_size = 100;
  EXPECT_EQ(get_seg_offset(info, 3), 200);
  EXPECT_EQ(get_seg_offset(info, 1), 0);
  EXPECT_EQ(get_seg_offset(info, 0), 0);
  EXPECT_EQ(get_seg_offset(info, -1), 0);
  info.seg_per_size = 1UL << 62;
  EXPECT_EQ(get_seg_offset(info, 3), -1);  // would not fit a long
  info.seg_start_no = INT_MIN;
  info.seg_per_size = 1;
  // INT_MAX - INT_MIN is 2^32 - 1, which fits no int, so the difference must be taken in a wider
  // type to give 4294967295.
  EXPECT_EQ(get_seg_offset(info, INT_MAX), 4294967295L);
}

// A name is valid only as a single path component: not empty, not "." or "..", no "/", and at most
// 255 bytes. Other leading dots are allowed.
TEST(StorageNames, OneComponentOnly) {
  std::string max(255, 'n'), over(256, 'n');
  for (const char *ok : {"a", "...", ".hidden", ".f-1.qmf", "a b", max.c_str()})
    EXPECT_TRUE(is_valid_component(ok)) << ok;
  for (const char *bad : {"", ".", "..", "a/b", "/a", "a/", "../x", over.c_str()})
    EXPECT_FALSE(is_valid_component(bad)) << bad;
  EXPECT_FALSE(is_valid_component(nullptr));
}

// Each test gets a fresh temp root holding only base_, so a test can check that nothing was
// created outside base_.
class StdStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dolv_storage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/base";
    fs::create_directory(base_);
  }
  // TearDown frees ops_ only while it is set; tests that free a storage themselves reset ops_ to
  // nullptr so it is not freed twice.
  void TearDown() override {
    if (ops_) std_storage_free(ops_);
    fs::remove_all(root_);
  }

  // A standard storage over base_; segments of "whole" when segmented.
  IOUtilOps *Make(bool segmented, long filesize = 250, unsigned long per = 100, int start = 1,
                  int cnt = 3) {
    // With the defaults, "whole" is 250 bytes in segments of 100 starting at 1: segments 1 and 2
    // hold 100 bytes and segment 3 holds the last 50.
    StdStorageInfo info{};
    snprintf(info.path, sizeof info.path, "%s", base_.c_str());
    info.is_no_slice = segmented;
    snprintf(info.filename, sizeof info.filename, "whole");
    info.filesize = filesize;
    info.seg_per_size = per;
    info.seg_start_no = start;
    info.seg_cnt = cnt;
    ops_ = std_storage_new(&info);
    return ops_;
  }
  long Stat(const char *name, int flags = 0) {
    // -7 is a marker for a size that was never written; any failure is reported as -1 instead.
    long size = -7;
    return ops_->Stat(name, flags, &size, ops_->pPrivData) == 0 ? size : -1;
  }
  // Reads the whole file as raw bytes, so the tests can compare contents exactly.
  std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_, base_;
  IOUtilOps *ops_ = nullptr;
};

TEST_F(StdStorage, SegmentSizesAndOffsets) {
  Make(true);
  void *p = ops_->pPrivData;
  EXPECT_EQ(Stat("f-1"), 100);
  EXPECT_EQ(Stat("f-2"), 100);
  EXPECT_EQ(Stat("f-3"), 50);
  EXPECT_EQ(Stat("other"), 100);  // no segment number: a full segment

  // The first Create reserves the whole file; later ones touch nothing.
  ASSERT_EQ(ops_->Create("f-2", 100, 0, p), 0);
  // Creating any one segment sizes "whole" to the full 250 bytes, not to the segment's 100.
  EXPECT_EQ(fs::file_size(base_ + "/whole"), 250u);
  const char tag[] = "keep";
  void *h = ops_->Open("f-1", IOUTIL_MODE_RDWR, p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_->Write(h, tag, 4, p), 4);
  EXPECT_EQ(ops_->Close(h, p), 0);
  // The later Create must not truncate or refill "whole", or the "keep" written through f-1 would
  // be lost.
  EXPECT_EQ(ops_->Create("f-3", 50, 0, p), 0);
  EXPECT_EQ(Slurp(base_ + "/whole").substr(0, 4), "keep");

  // Each segment writes at its own place; reads run across segment bounds.
  for (int seg = 1; seg <= 3; ++seg) {
    std::string name = "f-" + std::to_string(seg);
    // Segments 1 and 2 get 100 bytes of 'A' and 'B'; segment 3 is only 50 bytes, so it gets 50
    // bytes of 'C'.
    std::string data(seg == 3 ? 50 : 100, static_cast<char>('A' + seg - 1));
    void *w = ops_->Open(name.c_str(), IOUTIL_MODE_RDWR, p);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_EQ(ops_->WriteAt(w, 0, data.data(), static_cast<int>(data.size()), p),
              static_cast<int>(data.size()));
    ops_->Close(w, p);
  }
  EXPECT_EQ(Slurp(base_ + "/whole"), std::string(100, 'A') + std::string(100, 'B') + std::string(50, 'C'));

  void *r = ops_->Open("f-1", IOUTIL_MODE_READ, p);
  ASSERT_NE(r, nullptr);
  char buf[64] = {};
  // f-1 starts at 0, so offset 95 covers bytes 95 to 104: the last five of segment 1 and the first
  // five of segment 2.
  EXPECT_EQ(ops_->ReadAt(r, 95, buf, 10, p), 10);
  EXPECT_EQ(std::string(buf, 10), "AAAAABBBBB");
  ops_->Close(r, p);

  r = ops_->Open("f-3", IOUTIL_MODE_READ, p);  // positioned at 200
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ops_->Read(r, buf, 4, p), 4);
  EXPECT_EQ(std::string(buf, 4), "CCCC");
  EXPECT_EQ(ops_->Seek(r, 48, 0, p), 0);  // 200 + 48
  // Position 200 + 48 = 248 in a 250-byte file leaves 2 bytes, even though 64 were asked for.
  EXPECT_EQ(ops_->Read(r, buf, 64, p), 2);
  EXPECT_EQ(ops_->Read(r, buf, 64, p), 0);  // end of the file
  // Seek mode 0 is relative to the segment base: 200 + 10 = 210.
  EXPECT_EQ(ops_->Seek(r, 10, 0, p), 0);
  EXPECT_EQ(ops_->Seek(r, -5, 1, p), 0);  // 210 - 5: relative moves ignore the base
  EXPECT_EQ(ops_->ReadAt(r, -1, buf, 1, p), -1);  // a failed positioning moves nothing
  EXPECT_EQ(ops_->ReadAt(r, LONG_MAX, buf, 1, p), -1);  // base + offset overflows
  // The read starts at 205, where the relative seek left the position before the two refused
  // ReadAt calls.
  EXPECT_EQ(ops_->Read(r, buf, 1, p), 1);
  // From 206, a move of -250 would go below byte 0, so it is refused.
  EXPECT_EQ(ops_->Seek(r, -250, 1, p), -1);
  EXPECT_EQ(ops_->Seek(r, -3, 2, p), 0);  // the whole file's end
  // Three bytes remain from 247 to the end of the file at 250.
  EXPECT_EQ(ops_->Read(r, buf, 64, p), 3);
  ops_->Close(r, p);

  // A 32-character name: segment number from its last four characters.
  r = ops_->Open(kName32, IOUTIL_MODE_READ, p);  // segment 7: offset 600, past the end
  ASSERT_NE(r, nullptr);
  // Opening past the end succeeds; only reading yields nothing.
  EXPECT_EQ(ops_->Read(r, buf, 8, p), 0);
  ops_->Close(r, p);
}

TEST_F(StdStorage, SingleSegmentAndResumeFile) {
  // With a single segment, f-1 still measures seg_per_size (100), not the 250-byte filesize.
  Make(true, 250, 100, 1, 1);
  void *p = ops_->pPrivData;
  EXPECT_EQ(Stat("f-1"), 100);
  // Resume files live beside the whole file even in segment mode.
  EXPECT_EQ(ops_->Create(".f-1.qmf", 1, IOUTIL_FLAG_PLAIN, p), 0);
  // The plain flag sizes the resume file to exactly the requested 1 byte. No segment reservation
  // takes place, so "whole" is never created.
  EXPECT_EQ(fs::file_size(base_ + "/.f-1.qmf"), 1u);
  EXPECT_FALSE(fs::exists(base_ + "/whole"));
  void *h = ops_->Open(".f-1.qmf", IOUTIL_FLAG_PLAIN | IOUTIL_MODE_WRITE, p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_->Write(h, "qmf", 3, p), 3);
  ops_->Close(h, p);
  EXPECT_EQ(Stat(".f-1.qmf", IOUTIL_FLAG_PLAIN), 3);
  EXPECT_EQ(ops_->Delete(".f-1.qmf", IOUTIL_FLAG_PLAIN, p), 0);
  // The file is already gone, so the second Delete must report failure.
  EXPECT_NE(ops_->Delete(".f-1.qmf", IOUTIL_FLAG_PLAIN, p), 0);
}

// A reservation the file system refuses fails the create and leaves no file;
// in segment mode the whole file's reservation counts.
TEST_F(StdStorage, RefusedReservationFailsAndLeavesNoFile) {
  const long huge = 1L << 62;  // beyond any file system's room and file size
  for (bool segmented : {false, true}) {
    SCOPED_TRACE(segmented ? "segments" : "whole files");
    // Frees the storage from the previous round before Make replaces ops_.
    if (ops_) std_storage_free(ops_);
    // Four segments of 2^60 bytes each. In segment mode, creating big-2 still reserves the whole
    // 2^62 bytes.
    Make(segmented, huge, static_cast<unsigned long>(huge / 4), 1, 4);
    EXPECT_EQ(ops_->Create("big-2", huge / 4, 0, ops_->pPrivData), -1);
    EXPECT_FALSE(fs::exists(base_ + "/big-2"));
    EXPECT_FALSE(fs::exists(base_ + "/whole"));
  }
}

TEST_F(StdStorage, PlainFilesAndTraces) {
  // The capture class must be above 3 for the traces to be recorded, as the second capture below
  // shows.
  auto log = std::make_unique<LogCapture>(4);  // the traces are the engine log's class 3
  Make(false);
  void *p = ops_->pPrivData;
  EXPECT_EQ(ops_->Create("seg-9", 1000, 0, p), 0);
  EXPECT_EQ(Stat("seg-9"), 1000);
  EXPECT_EQ(Stat("missing"), -1);
  // Open mode value 3 is refused, and the failure is traced with that mode (see the "with mode:3"
  // check).
  EXPECT_EQ(ops_->Open("seg-9", 3, p), nullptr);
  void *h = ops_->Open("seg-9", IOUTIL_MODE_WRITE, p);  // truncates
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_->Close(h, p), 0);
  // Closing a null handle is a no-op that reports success.
  EXPECT_EQ(ops_->Close(nullptr, p), 0);
  std::string err = log->Text();
  // The first capture is ended before the next one starts, so the two texts stay separate.
  log.reset();
  log = std::make_unique<LogCapture>(3);  // below the traces' class: nothing
  // Size 0, not 1000, because the write-mode open above truncated seg-9.
  EXPECT_EQ(Stat("seg-9"), 0);
  EXPECT_EQ(log->Text(), "");
  EXPECT_NE(err.find("[storage new] "), std::string::npos);
  EXPECT_NE(err.find("StdStorage my_create, name:seg-9, size:1000, flags:0 "), std::string::npos);
  EXPECT_NE(err.find("my_create seek size:1000\n"), std::string::npos);
  EXPECT_NE(err.find("stat: open " + base_ + "/missing failed\n"), std::string::npos);
  EXPECT_NE(err.find("open " + base_ + "/seg-9 with mode:3 failed\n"), std::string::npos);
  EXPECT_NE(err.find("my_open filename:" + base_ + "/seg-9 offset:0\n"), std::string::npos);
  EXPECT_NE(err.find("StdStorage my_close seg-9\n"), std::string::npos);
  EXPECT_NE(err.find("]  fp closed\n"), std::string::npos);
}

TEST_F(StdStorage, HostileNamesNeverReachTheFileSystem) {
  std::string long_name(300, 'x');
  // The std::string keeps the bytes after its zero byte, but c_str() hands the storage only "ok".
  const std::string embedded("ok\0/../../escape", 16);
  for (bool segmented : {false, true}) {
    Make(segmented);
    void *p = ops_->pPrivData;
    for (const char *name : {"..", ".", "a/b", "", "../escape", "/tmp/escape", long_name.c_str(),
                             static_cast<const char *>(nullptr)}) {
      for (int plain : {0, IOUTIL_FLAG_PLAIN}) {
        SCOPED_TRACE(std::string(name ? name : "null") + (plain ? " plain" : "") +
                     (segmented ? " segmented" : ""));
        long size = -7;
        // Every operation must refuse every name, with and without the plain flag, in both modes.
        // Delete only has to return nonzero.
        EXPECT_EQ(ops_->Create(name, 10, plain, p), -1);
        EXPECT_EQ(ops_->Stat(name, plain, &size, p), -1);
        EXPECT_EQ(ops_->Open(name, plain | IOUTIL_MODE_WRITE, p), nullptr);
        EXPECT_NE(ops_->Delete(name, plain, p), 0);
      }
    }
    // A C name ends at its first zero: only "ok" can come of it.
    EXPECT_EQ(ops_->Create(embedded.c_str(), 1, IOUTIL_FLAG_PLAIN, p), 0);
    EXPECT_TRUE(fs::exists(base_ + "/ok"));
    fs::remove(base_ + "/ok");
    // Frees the storage inside the loop so the next round's Make does not leak it, and clears ops_
    // so TearDown does not free it again.
    std_storage_free(ops_);
    ops_ = nullptr;
  }
  // Nothing appeared anywhere but base_.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  // Even the accepted "ok" was removed, so base_ must be empty now.
  EXPECT_TRUE(fs::is_empty(base_));
  EXPECT_FALSE(fs::exists("/tmp/escape"));
}

TEST_F(StdStorage, LinksAndOverlongPathsAreRefused) {
  std::string target = root_ + "/target";
  // The target sits in root_, outside base_, so following the link would reach a file the storage
  // does not cover.
  std::ofstream(target) << "secret";
  fs::create_symlink(target, base_ + "/link");
  Make(false);
  void *p = ops_->pPrivData;
  // A symbolic link is refused for both reading and writing, and Stat refuses it too.
  EXPECT_EQ(ops_->Open("link", IOUTIL_MODE_READ, p), nullptr);
  EXPECT_EQ(ops_->Open("link", IOUTIL_MODE_WRITE, p), nullptr);
  EXPECT_EQ(Stat("link"), -1);
  EXPECT_EQ(ops_->Create("link", 100, 0, p), 0);  // exists: left alone
  // The target keeps its contents: Create wrote nothing through the link.
  EXPECT_EQ(Slurp(target), "secret");
  std_storage_free(ops_);

  // A long base path still takes a name of 255 bytes (the resume file of the
  // longest transfer name); a longer name is refused, not cut short.
  std::string deep = base_;
  while (deep.size() < 240) deep += "/dddddddddd";
  // The folder path is at least 240 characters, so a long name pushes the full path past 255
  // bytes.
  fs::create_directories(deep);
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", deep.c_str());
  ops_ = std_storage_new(&info);
  ASSERT_NE(ops_, nullptr);
  std::string name(256, 'n');
  // A 256-byte name fails as a component, even though it would fit a longer path buffer.
  EXPECT_EQ(ops_->Create(name.c_str(), 1, 0, ops_->pPrivData), -1);
  name.pop_back();
  EXPECT_EQ(ops_->Create(name.c_str(), 1, 0, ops_->pPrivData), 0);
  EXPECT_EQ(Stat(name.c_str()), 1);
  // Exactly one entry exists: the refused 256-byte name left nothing behind, not even a shortened
  // copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);
}

TEST_F(StdStorage, NullPointersAndNegativeLengths) {
  Make(false);
  void *p = ops_->pPrivData;
  ASSERT_EQ(ops_->Create("f", 16, 0, p), 0);
  void *h = ops_->Open("f", IOUTIL_MODE_RDWR, p);
  ASSERT_NE(h, nullptr);
  char buf[8] = {};
  // Every handle-taking call returns -1 for a null handle instead of dereferencing it.
  EXPECT_EQ(ops_->Read(nullptr, buf, 8, p), -1);
  EXPECT_EQ(ops_->Write(nullptr, buf, 8, p), -1);
  EXPECT_EQ(ops_->ReadAt(nullptr, 0, buf, 8, p), -1);
  EXPECT_EQ(ops_->WriteAt(nullptr, 0, buf, 8, p), -1);
  EXPECT_EQ(ops_->Seek(nullptr, 0, 0, p), -1);
  EXPECT_EQ(ops_->Read(h, nullptr, 8, p), -1);
  EXPECT_EQ(ops_->Write(h, nullptr, 8, p), -1);
  EXPECT_EQ(ops_->Read(h, buf, -1, p), -1);
  EXPECT_EQ(ops_->Write(h, buf, -1, p), -1);
  // INT_MIN shows a negative length is refused however far below zero it is.
  EXPECT_EQ(ops_->ReadAt(h, 0, buf, INT_MIN, p), -1);
  EXPECT_EQ(ops_->WriteAt(h, -1, buf, 8, p), -1);
  // Whence values 0, 1 and 2 are the only ones accepted; 3 is refused.
  EXPECT_EQ(ops_->Seek(h, 0, 3, p), -1);
  // A zero-length read is not an error; it simply returns 0 bytes.
  EXPECT_EQ(ops_->Read(h, buf, 0, p), 0);
  // Stat needs somewhere to store the size, so a null size pointer fails.
  EXPECT_EQ(ops_->Stat("f", 0, nullptr, p), -1);
  EXPECT_EQ(ops_->Close(h, p), 0);

  EXPECT_EQ(std_storage_new(nullptr), nullptr);
  EXPECT_EQ(std_storage_set(nullptr, nullptr), -1);
  EXPECT_EQ(std_storage_set(ops_, nullptr), -1);
  std_storage_free(nullptr);
}

TEST_F(StdStorage, SetReplacesTheDescriptionAndFreeAppliesPermissionBits) {
  Make(false);
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", base_.c_str());
  info.is_no_slice = 1;
  snprintf(info.filename, sizeof info.filename, "whole");
  info.filesize = 10;
  info.seg_per_size = 10;
  info.seg_start_no = 1;
  info.seg_cnt = 1;
  info.filemode = 04751;  // the set-user-id bit must not survive
  // Set replaces the whole description in place, turning a plain storage into a segmented one.
  ASSERT_EQ(std_storage_set(ops_, &info), 0);
  ASSERT_EQ(ops_->Create("f-1", 10, 0, ops_->pPrivData), 0);
  EXPECT_TRUE(fs::exists(base_ + "/whole"));
  // The file's mode is checked only after free, so the permission bits must be applied by then.
  std_storage_free(ops_);
  ops_ = nullptr;
  struct stat st;
  ASSERT_EQ(stat((base_ + "/whole").c_str(), &st), 0);
  // 04751 without the set-user-id bit is 0751.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// Trace lines carry names and paths from peers: a control byte in one is
// escaped, so it can neither end a line nor forge one.
TEST_F(StdStorage, TracesEscapeControlBytesOfNames) {
  // The name holds newline, carriage return, delete and escape bytes; none may reach the trace
  // raw.
  const char *name = "a\nforged line\r\x7f\x1b[2J\n";
  for (bool segmented : {false, true}) {
    SCOPED_TRACE(segmented);
    LogCapture log(4);  // the traces are the engine log's class 3
    Make(segmented);
    void *p = ops_->pPrivData;
    long size = 0;
    ops_->Create(name, 10, 0, p);
    ops_->Stat(name, 0, &size, p);
    // Each operation runs whether or not the ones before it succeeded, so that every trace path
    // that names the file is exercised.
    ops_->Stat(name, IOUTIL_FLAG_CLAIM, &size, p);
    void *h = ops_->Open(name, IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM, p);
    EXPECT_EQ(ops_->Open(name, IOUTIL_MODE_READ, p), nullptr);
    if (h != nullptr) ops_->Close(h, p);
    ops_->Delete(name, 0, p);
    ops_->Open(name, IOUTIL_MODE_READ, p);
    const std::string err = log.Text();
    // Each control byte is written as a backslash escape: \n, \r, or \x followed by two hex
    // digits.
    EXPECT_NE(err.find("name:a\\nforged line\\r\\x7f\\x1b[2J\\n,"), std::string::npos) << err;
    // No raw newline starts a forged line after the name.
    EXPECT_EQ(err.find("\nforged"), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos);
    EXPECT_EQ(err.find('\x7f'), std::string::npos);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    std_storage_free(ops_);
    ops_ = nullptr;
  }
}

// A hold (IOUTIL_FLAG_CLAIM) keeps every other holder and reader of the file
// out, whatever storage over the folder they use, and a read keeps holders
// out; in segment mode only the segment's bytes are kept.
TEST_F(StdStorage, HoldKeepsOthersOutOfTheFile) {
  constexpr int kHold = IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM;
  for (bool segmented : {false, true}) {
    SCOPED_TRACE(segmented);
    IOUtilOps *a = Make(segmented);
    // A copy of a's description, so b covers the same folder through a separate storage object.
    StdStorageInfo info = *static_cast<StdStorageInfo *>(a->pPrivData);
    IOUtilOps *b = std_storage_new(&info);  // another task's storage over the folder
    ASSERT_NE(b, nullptr);
    const char *name = segmented ? "s-1" : "f";
    ASSERT_EQ(a->Create(name, 100, 0, a->pPrivData), 0);
    // Returns true only for a refusal with EBUSY. An unexpected success is closed at once so it
    // cannot leave a hold behind.
    auto refused = [&](IOUtilOps *ops, int flags) {
      // errno is cleared first so that a stale EBUSY cannot count as a refusal.
      errno = 0;
      void *h = ops->Open(name, flags, ops->pPrivData);
      if (h != nullptr) ops->Close(h, ops->pPrivData);
      return h == nullptr && errno == EBUSY;
    };
    void *held = a->Open(name, kHold, a->pPrivData);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(refused(b, kHold));
    EXPECT_TRUE(refused(b, IOUTIL_MODE_READ));
    // The same storage is refused as well, so a hold is not tied to which storage object opened
    // the file.
    EXPECT_TRUE(refused(a, kHold));
    EXPECT_TRUE(refused(a, IOUTIL_MODE_READ));
    if (segmented) {
      // The neighbouring segment is free.
      void *next = b->Open("s-2", kHold, b->pPrivData);
      EXPECT_NE(next, nullptr);
      if (next != nullptr) b->Close(next, b->pPrivData);
    }
    long size = 0;
    // Stat with the claim flag still works while the file is held, and reports its 100 bytes.
    EXPECT_EQ(a->Stat(name, IOUTIL_FLAG_CLAIM, &size, a->pPrivData), 0);
    EXPECT_EQ(size, 100);
    a->Close(held, a->pPrivData);

    void *reading = b->Open(name, IOUTIL_MODE_READ, b->pPrivData);
    ASSERT_NE(reading, nullptr);
    void *also = a->Open(name, IOUTIL_MODE_READ, a->pPrivData);  // readers share
    EXPECT_NE(also, nullptr);
    // While a reader is open, taking a hold is refused.
    EXPECT_TRUE(refused(a, kHold));
    if (also != nullptr) a->Close(also, a->pPrivData);
    b->Close(reading, b->pPrivData);
    held = a->Open(name, kHold, a->pPrivData);
    EXPECT_NE(held, nullptr);
    if (held != nullptr) a->Close(held, a->pPrivData);
    std_storage_free(b);
    std_storage_free(ops_);
    ops_ = nullptr;
    // The folder is emptied between rounds so the segmented round does not find the plain round's
    // "f".
    fs::remove_all(base_);
    fs::create_directory(base_);
  }
}

// Stat through a hold fails once the path names another file or none: the
// held file was replaced or removed.
TEST_F(StdStorage, HeldFileReplacedOrRemovedFailsItsStat) {
  for (bool remove_only : {false, true}) {
    SCOPED_TRACE(remove_only);
    Make(false);
    void *p = ops_->pPrivData;
    ASSERT_EQ(ops_->Create("f", 100, 0, p), 0);
    void *held = ops_->Open("f", IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM, p);
    ASSERT_NE(held, nullptr);
    long size = 0;
    ASSERT_EQ(ops_->Stat("f", IOUTIL_FLAG_CLAIM, &size, p), 0);
    fs::remove(base_ + "/f");
    // The new file has the same name and size as the old one, so only its identity differs from
    // the held file.
    if (!remove_only) std::ofstream(base_ + "/f") << std::string(100, '\0');
    EXPECT_EQ(ops_->Stat("f", IOUTIL_FLAG_CLAIM, &size, p), -1);
    // Without a hold the name's file is sized as ever.
    EXPECT_EQ(Stat("f"), remove_only ? -1 : 100);
    ops_->Close(held, p);
    // Once the hold is closed, the claim flag sizes whatever file the name now has, just as a
    // plain Stat does.
    EXPECT_EQ(Stat("f", IOUTIL_FLAG_CLAIM), remove_only ? -1 : 100);
    std_storage_free(ops_);
    ops_ = nullptr;
  }
}

// A hold keeps another process out and goes with a process that is killed.
TEST_F(StdStorage, HoldOfAKilledProcessGoesWithIt) {
  Make(false);
  void *p = ops_->pPrivData;
  ASSERT_EQ(ops_->Create("f", 100, 0, p), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child inherits ops_ and takes the hold inside its own process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void *h = ops_->Open("f", IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM, p);
    const char c = h != nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // pause keeps the child, and its hold, alive until the parent kills it.
    pause();
    _exit(0);
  }
  // The write end is closed here so that a child dying without writing makes the read see end of
  // file instead of blocking.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  errno = 0;
  EXPECT_EQ(ops_->Open("f", IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM, p), nullptr);
  EXPECT_EQ(errno, EBUSY);
  // SIGKILL gives the child no chance to close its handle, so the reopen below shows the hold ends
  // with the process itself.
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  void *h = ops_->Open("f", IOUTIL_MODE_RDWR | IOUTIL_FLAG_CLAIM, p);
  EXPECT_NE(h, nullptr);
  if (h != nullptr) ops_->Close(h, p);
}

TEST(DummyStorage, StoresNothingAndReportsItsSize) {
  IOUtilOps *ops = dummy_storage_new(8053063680L);
  ASSERT_NE(ops, nullptr);
  void *p = ops->pPrivData;
  long size = 0;
  // Stat reports the size the storage was created with, whatever the name.
  EXPECT_EQ(ops->Stat("any", 0, &size, p), 0);
  EXPECT_EQ(size, 8053063680L);
  EXPECT_EQ(ops->Create("x", 5, 0, p), 0);
  EXPECT_EQ(ops->Delete("x", 0x100, p), 0);
  void *h = ops->Open("x", 0, p);
  EXPECT_NE(h, nullptr);
  // Any name gets the same handle, even "../y" and an unchecked mode, because nothing reaches the
  // file system.
  EXPECT_EQ(ops->Open("../y", 2, p), h);
  static char buf[65536];
  EXPECT_EQ(ops->Read(h, buf, 65536, p), 65536);
  EXPECT_EQ(ops->Write(h, buf, 100, p), 100);
  // Reads at any offset succeed with the full length, even at 2^40.
  EXPECT_EQ(ops->ReadAt(h, 1L << 40, buf, 7, p), 7);
  EXPECT_EQ(ops->WriteAt(h, 0, buf, 9, p), 9);
  EXPECT_EQ(ops->Seek(h, 10, 2, p), 0);
  EXPECT_EQ(ops->Close(h, p), 0);
  dummy_storage_free(ops);
  // Freeing null is accepted, as it is for std_storage_free.
  dummy_storage_free(nullptr);
}

}  // namespace
