// IO buffer: write-behind and read-ahead give back the file's bytes, the
// storage sees gathered chunks and zero-filled gaps, and every failed write is
// reported, the last chunk's included.
#include "engine/iobuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "dolv.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr int kBlock = 992;

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &c : b) c = static_cast<unsigned char>(gen());
  return b;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/iobuffer_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A storage over one directory that records every positioned call and fails
// on demand: the n-th data write, every read, or writes held until released.
struct TestStorage {
  enum Kind { kWrite, kWriteAt, kSeek, kRead, kReadAt };
  struct Call {
    Kind kind;
    long offset;  // position of the access
    int length;
    bool zeros;  // a write of zeros only
    bool operator==(const Call &) const = default;
  };
  struct Handle {
    int fd;
    long pos;
  };

  std::string dir;
  std::mutex mu;
  std::vector<Call> calls;
  int fail_write_no = -1;  // 0-based number of the data write to fail
  int writes = 0;
  bool fail_reads = false;
  bool hold_writes = false;
  std::condition_variable released;
  IOUtilOps ops{};

  explicit TestStorage(std::string d) : dir(std::move(d)) {
    ops.Open = [](const char *name, int flags, void *priv) -> void * {
      auto *s = static_cast<TestStorage *>(priv);
      const int fd = open((s->dir + "/" + name).c_str(), (flags & 0xF) == 0 ? O_RDONLY : O_RDWR);
      return fd < 0 ? nullptr : new Handle{fd, 0};
    };
    ops.Close = [](void *h, void *) {
      close(static_cast<Handle *>(h)->fd);
      delete static_cast<Handle *>(h);
      return 0;
    };
    ops.Seek = [](void *h, long off, int whence, void *priv) {
      static_cast<TestStorage *>(priv)->Record(kSeek, off, 0, false);
      if (whence != 0) return -1;
      static_cast<Handle *>(h)->pos = off;
      return 0;
    };
    ops.Write = [](void *h, const void *d, int n, void *priv) {
      auto *hd = static_cast<Handle *>(h);
      const int rc = static_cast<TestStorage *>(priv)->DoWrite(kWrite, hd->fd, hd->pos, d, n);
      if (rc > 0) hd->pos += rc;
      return rc;
    };
    ops.WriteAt = [](void *h, long off, const void *d, int n, void *priv) {
      auto *hd = static_cast<Handle *>(h);
      const int rc = static_cast<TestStorage *>(priv)->DoWrite(kWriteAt, hd->fd, off, d, n);
      hd->pos = off + std::max(rc, 0);
      return rc;
    };
    ops.Read = [](void *h, void *d, int n, void *priv) {
      auto *hd = static_cast<Handle *>(h);
      const int rc = static_cast<TestStorage *>(priv)->DoRead(kRead, hd->fd, hd->pos, d, n);
      if (rc > 0) hd->pos += rc;
      return rc;
    };
    ops.ReadAt = [](void *h, long off, void *d, int n, void *priv) {
      auto *hd = static_cast<Handle *>(h);
      const int rc = static_cast<TestStorage *>(priv)->DoRead(kReadAt, hd->fd, off, d, n);
      hd->pos = off + std::max(rc, 0);
      return rc;
    };
    ops.pPrivData = this;
  }

  void Record(Kind k, long off, int n, bool zeros) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back({k, off, n, zeros});
  }

  int DoWrite(Kind k, int fd, long off, const void *d, int n) {
    const auto *p = static_cast<const unsigned char *>(d);
    const bool zeros = std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
    std::unique_lock<std::mutex> lk(mu);
    released.wait(lk, [this] { return !hold_writes; });
    calls.push_back({k, off, n, zeros});
    if (!zeros && writes++ == fail_write_no) return -1;
    return static_cast<int>(pwrite(fd, d, n, off));
  }

  int DoRead(Kind k, int fd, long off, void *d, int n) {
    Record(k, off, n, false);
    if (fail_reads) return -1;
    return static_cast<int>(pread(fd, d, n, off));
  }

  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    hold_writes = false;
    released.notify_all();
  }
};

// The standard storage over a temp directory.
struct StdStorage {
  IOUtilOps *ops = nullptr;
  explicit StdStorage(const std::string &dir) {
    StdStorageInfo info{};
    std::snprintf(info.path, sizeof info.path, "%s", dir.c_str());
    ops = std_storage_new(&info);
  }
  ~StdStorage() { std_storage_free(ops); }
};

// File sizes around the block and chunk edges.
const long kSizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 8L * kBlock, 8L * kBlock + 1,
                       37L * 8 * kBlock + 5};

// Offsets of the blocks of a file in the order a lossy network delivers them:
// in order, or with every window of 24 blocks shuffled (a receiver gets late
// blocks after later ones and retransmissions after gaps).
std::vector<long> DeliveryOrder(long size, bool shuffled) {
  std::vector<long> order;
  for (long off = 0; off < size; off += kBlock) order.push_back(off);
  if (shuffled) {
    std::mt19937 gen(7);
    for (size_t at = 0; at < order.size(); at += 24)
      std::shuffle(order.begin() + at, order.begin() + std::min(order.size(), at + 24), gen);
  }
  return order;
}

std::string SizeName(const ::testing::TestParamInfo<std::tuple<long, bool>> &info) {
  return "size" + std::to_string(std::get<0>(info.param)) +
         (std::get<1>(info.param) ? "_shuffled" : "_in_order");
}

class IOBufferWriteBehind : public ::testing::TestWithParam<std::tuple<long, bool>> {};

TEST_P(IOBufferWriteBehind, FileHoldsEveryByte) {
  const auto [size, shuffled] = GetParam();
  TempDir dir;
  StdStorage storage(dir.path());
  ASSERT_NE(storage.ops, nullptr);
  ASSERT_EQ(storage.ops->Create("seg-1", size, 0, storage.ops->pPrivData), 0);
  const Bytes data = RandomBytes(size, 1);

  IOBuffer *buf = CreateIOBuffer("seg-1", IOBUFFER_MODE_WRITE, 8 * kBlock, storage.ops, size);
  ASSERT_NE(buf, nullptr);
  for (long off : DeliveryOrder(size, shuffled)) {
    const int n = static_cast<int>(std::min<long>(kBlock, size - off));
    ASSERT_EQ(IOBufferWriteAt(buf, off, data.data() + off, n), n) << "offset " << off;
  }
  EXPECT_EQ(IOBufferFlush(buf), 0);
  EXPECT_EQ(ReadFile(dir.File("seg-1")), data) << "after flush";
  EXPECT_EQ(DestroyIOBuffer(buf), 0);
  EXPECT_EQ(ReadFile(dir.File("seg-1")), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IOBufferWriteBehind,
                         ::testing::Combine(::testing::ValuesIn(kSizes), ::testing::Bool()),
                         SizeName);

class IOBufferReadAhead : public ::testing::TestWithParam<std::tuple<long, bool>> {};

TEST_P(IOBufferReadAhead, ReadsGiveFileBytes) {
  const auto [size, shuffled] = GetParam();
  TempDir dir;
  StdStorage storage(dir.path());
  const Bytes data = RandomBytes(size, 2);
  WriteFile(dir.File("f"), data);

  // Read-ahead blocks of 4 file blocks each: large files rotate them often.
  IOBuffer *buf = CreateIOBuffer("f", IOBUFFER_MODE_READ, 12 * kBlock, storage.ops, size);
  ASSERT_NE(buf, nullptr);
  std::vector<long> order = DeliveryOrder(size, shuffled);
  if (shuffled && order.size() > 3) order.insert(order.end(), order.begin(), order.begin() + 3);
  Bytes got(kBlock);
  for (long off : order) {
    const int n = static_cast<int>(std::min<long>(kBlock, size - off));
    ASSERT_EQ(IOBufferReadAt(buf, off, got.data(), kBlock), n) << "offset " << off;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin() + off)) << "offset " << off;
  }
  EXPECT_EQ(IOBufferReadAt(buf, size, got.data(), kBlock), -1) << "past the end";
  EXPECT_EQ(DestroyIOBuffer(buf), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IOBufferReadAhead,
                         ::testing::Combine(::testing::ValuesIn(kSizes), ::testing::Bool()),
                         SizeName);

class IOBufferTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TestStorage storage_{dir_.path()};

  IOBuffer *Open(int mode, int chunk, long size, const Bytes &initial = {}) {
    WriteFile(dir_.File("f"), initial);
    return CreateIOBuffer("f", mode, chunk, &storage_.ops, size);
  }
  Bytes Block(int index, int blocks = 1) const {
    return Bytes(static_cast<size_t>(blocks) * kBlock, static_cast<unsigned char>(0x40 + index));
  }
  int Put(IOBuffer *buf, int index, int blocks = 1) {
    const Bytes b = Block(index, blocks);
    return IOBufferWriteAt(buf, static_cast<long>(index) * kBlock, b.data(),
                           static_cast<int>(b.size()));
  }
  std::vector<TestStorage::Call> Calls() {
    std::lock_guard<std::mutex> lk(storage_.mu);
    return storage_.calls;
  }
};

using Call = TestStorage::Call;

// Blocks in order are gathered; a jump queues the chunk and the thread
// zero-fills from the valid end; a block before the chunk's start goes alone
// through WriteAt; a piece larger than a chunk is written whole.
TEST_F(IOBufferTest, StorageSeesGatheredChunksAndFilledGaps) {
  IOBuffer *buf = Open(IOBUFFER_MODE_WRITE, 8 * kBlock, 0);
  ASSERT_NE(buf, nullptr);
  for (int i : {0, 1, 2}) ASSERT_EQ(Put(buf, i), kBlock);
  ASSERT_EQ(Put(buf, 5), kBlock);          // queues 0..2, new chunk at 5
  ASSERT_EQ(Put(buf, 1), kBlock);          // resent, before the chunk at 5: alone
  ASSERT_EQ(Put(buf, 3), kBlock);          // late, before the chunk at 5: alone
  ASSERT_EQ(Put(buf, 10, 9), 9 * kBlock);  // larger than a chunk
  EXPECT_EQ(DestroyIOBuffer(buf), 0);

  const long B = kBlock;
  const std::vector<Call> want = {
      {TestStorage::kWrite, 0, 3 * kBlock, false},
      {TestStorage::kWriteAt, 1 * B, kBlock, false},
      {TestStorage::kWriteAt, 3 * B, kBlock, false},
      {TestStorage::kSeek, 4 * B, 0, false},
      {TestStorage::kWrite, 4 * B, kBlock, true},
      {TestStorage::kWrite, 5 * B, kBlock, false},
      {TestStorage::kSeek, 6 * B, 0, false},
      {TestStorage::kWrite, 6 * B, 4 * kBlock, true},
      {TestStorage::kWrite, 10 * B, 9 * kBlock, false},
  };
  EXPECT_EQ(Calls(), want);

  Bytes expect(19 * B, 0);
  for (int i : {0, 1, 2, 3, 5}) std::fill_n(expect.begin() + i * B, B, 0x40 + i);
  std::fill_n(expect.begin() + 10 * B, 9 * B, 0x40 + 10);
  EXPECT_EQ(ReadFile(dir_.File("f")), expect);
}

// Bytes a resume file vouches for are never overwritten by gap zeros.
TEST_F(IOBufferTest, GapFillStartsAtValidEnd) {
  const Bytes held = RandomBytes(4 * kBlock, 3);
  IOBuffer *buf = Open(IOBUFFER_MODE_WRITE, 8 * kBlock, 0, held);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(IOBufferSetValidData(buf, 4 * kBlock), 0);
  ASSERT_EQ(Put(buf, 6), kBlock);
  ASSERT_EQ(Put(buf, 1), kBlock);  // resent block inside the held range
  EXPECT_EQ(DestroyIOBuffer(buf), 0);

  Bytes expect = held;
  std::copy_n(Block(1).begin(), kBlock, expect.begin() + kBlock);
  expect.resize(6 * kBlock, 0);
  const Bytes six = Block(6);
  expect.insert(expect.end(), six.begin(), six.end());
  EXPECT_EQ(ReadFile(dir_.File("f")), expect);
}

TEST_F(IOBufferTest, DirectModePassesEveryCallThrough) {
  IOBuffer *w = Open(IOBUFFER_MODE_WRITE, 0, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Put(w, 2), kBlock);
  ASSERT_EQ(Put(w, 0), kBlock);
  EXPECT_EQ(IOBufferFlush(w), 0);
  EXPECT_EQ(DestroyIOBuffer(w), 0);
  IOBuffer *r = CreateIOBuffer("f", IOBUFFER_MODE_READ, 0, &storage_.ops, 0);
  ASSERT_NE(r, nullptr);
  Bytes got(kBlock);
  ASSERT_EQ(IOBufferReadAt(r, 2 * kBlock, got.data(), kBlock), kBlock);
  EXPECT_EQ(got, Block(2));
  EXPECT_EQ(DestroyIOBuffer(r), 0);
  const long B = kBlock;
  const std::vector<Call> want = {{TestStorage::kWriteAt, 2 * B, kBlock, false},
                                  {TestStorage::kWriteAt, 0, kBlock, false},
                                  {TestStorage::kReadAt, 2 * B, kBlock, false}};
  EXPECT_EQ(Calls(), want);
}

// A failing chunk write, wherever it happens, reaches the caller: flush and
// destroy report it and later writes are refused with it.
struct FailCase {
  const char *name;
  int fail_write_no;  // of the 5 chunks written in order
  bool flush_first;
};

class IOBufferWriteFailure : public IOBufferTest,
                             public ::testing::WithParamInterface<FailCase> {};

TEST_P(IOBufferWriteFailure, IsReportedNeverDropped) {
  storage_.fail_write_no = GetParam().fail_write_no;
  IOBuffer *buf = Open(IOBUFFER_MODE_WRITE, 4 * kBlock, 0);
  ASSERT_NE(buf, nullptr);
  // 4.5 chunks: the last one stays half full in the caller's hands.
  for (int i = 0; i < 18; ++i) {
    const int rc = Put(buf, i);
    ASSERT_TRUE(rc == kBlock || rc == IOBUFFER_ERR_WRITE) << rc;
  }
  if (GetParam().flush_first) {
    EXPECT_EQ(IOBufferFlush(buf), IOBUFFER_ERR_WRITE);
    EXPECT_EQ(Put(buf, 18), IOBUFFER_ERR_WRITE);
  }
  EXPECT_EQ(DestroyIOBuffer(buf), IOBUFFER_ERR_WRITE);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, IOBufferWriteFailure,
    ::testing::Values(FailCase{"first_flush", 0, true}, FailCase{"middle_flush", 2, true},
                      FailCase{"last_flush", 4, true}, FailCase{"first", 0, false},
                      FailCase{"middle", 2, false}, FailCase{"last", 4, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A storage that stops taking data: the caller is held for 2 s once 8000
// chunks wait, then refused; everything queued still arrives afterwards.
TEST_F(IOBufferTest, FullWriteListRefusesAfterWaiting) {
  constexpr int kChunk = 16;
  storage_.hold_writes = true;
  IOBuffer *buf = Open(IOBUFFER_MODE_WRITE, kChunk, 0);
  ASSERT_NE(buf, nullptr);
  const Bytes piece(kChunk, 0x5A);
  int taken = 0;
  int rc = 0;
  // Each piece at a new, non-adjacent place queues the one before it.
  for (; taken < IOBUFFER_MAX_QUEUED + 10; ++taken) {
    rc = IOBufferWriteAt(buf, 2L * kChunk * taken, piece.data(), kChunk);
    if (rc != kChunk) break;
  }
  EXPECT_EQ(rc, IOBUFFER_ERR_REFUSED);
  EXPECT_EQ(IOBufferGetWriteListSize(buf), IOBUFFER_MAX_QUEUED);
  storage_.Release();
  EXPECT_EQ(IOBufferFlush(buf), 0);
  EXPECT_EQ(IOBufferGetWriteListSize(buf), 0);
  // The first chunk's write was held for the whole wait: the meter saw it.
  EXPECT_GT(IOBufferGetWriteSpeed(buf), 0);
  EXPECT_EQ(DestroyIOBuffer(buf), 0);
  const Bytes file = ReadFile(dir_.File("f"));
  ASSERT_EQ(file.size(), 2u * kChunk * (taken - 1) + kChunk);
  for (int i = 0; i < taken; ++i)
    EXPECT_EQ(file[2L * kChunk * i], 0x5A) << "piece " << i;
}

// A mark covers every byte taken before it, the half-filled chunk included:
// it is reached only once storage took them all, and never after a failed
// write.
TEST_F(IOBufferTest, MarkIsReachedOnlyWhenStorageHoldsWhatCameBefore) {
  storage_.hold_writes = true;
  IOBuffer *buf = Open(IOBUFFER_MODE_WRITE, 4 * kBlock, 0);
  ASSERT_NE(buf, nullptr);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Put(buf, i), kBlock);  // a chunk and a half
  const long long mark = IOBufferMark(buf);
  ASSERT_GE(mark, 2);
  EXPECT_EQ(IOBufferMarkWritten(buf, mark), 0);
  storage_.Release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (IOBufferMarkWritten(buf, mark) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(IOBufferMarkWritten(buf, mark), 1);
  Bytes expect;
  for (int i = 0; i < 6; ++i) {
    const Bytes b = Block(i);
    expect.insert(expect.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ReadFile(dir_.File("f")), expect);

  {
    std::lock_guard<std::mutex> lk(storage_.mu);
    storage_.fail_write_no = storage_.writes;  // the next data write fails
  }
  ASSERT_EQ(Put(buf, 6), kBlock);
  const long long after = IOBufferMark(buf);
  EXPECT_EQ(IOBufferFlush(buf), IOBUFFER_ERR_WRITE);
  EXPECT_EQ(IOBufferMarkWritten(buf, after), 0);
  EXPECT_EQ(DestroyIOBuffer(buf), IOBUFFER_ERR_WRITE);
}

TEST_F(IOBufferTest, FailedReadGivesMinusOne) {
  storage_.fail_reads = true;
  IOBuffer *buf = Open(IOBUFFER_MODE_READ, 12 * kBlock, 4 * kBlock, RandomBytes(4 * kBlock, 4));
  ASSERT_NE(buf, nullptr);
  Bytes got(kBlock);
  EXPECT_EQ(IOBufferReadAt(buf, 0, got.data(), kBlock), -1);
  EXPECT_EQ(IOBufferReadAt(buf, kBlock, got.data(), kBlock), -1);
  EXPECT_EQ(DestroyIOBuffer(buf), 0);
}

// Reads larger than the miss buffer come back whole.
TEST_F(IOBufferTest, LargeReadIsWhole) {
  const Bytes data = RandomBytes(3 * IOBUFFER_MISS_SIZE, 5);
  IOBuffer *buf = Open(IOBUFFER_MODE_READ, 12 * kBlock, static_cast<long>(data.size()), data);
  ASSERT_NE(buf, nullptr);
  Bytes got(2 * IOBUFFER_MISS_SIZE + 7);
  ASSERT_EQ(IOBufferReadAt(buf, 3, got.data(), static_cast<int>(got.size())),
            static_cast<int>(got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 3));
  EXPECT_EQ(DestroyIOBuffer(buf), 0);
}

TEST_F(IOBufferTest, RefusesBadInput) {
  WriteFile(dir_.File("f"), {});
  unsigned char b[16] = {};
  EXPECT_EQ(CreateIOBuffer(nullptr, IOBUFFER_MODE_WRITE, 64, &storage_.ops, 0), nullptr);
  EXPECT_EQ(CreateIOBuffer("f", IOBUFFER_MODE_WRITE, 64, nullptr, 0), nullptr);
  EXPECT_EQ(CreateIOBuffer("f", 2, 64, &storage_.ops, 0), nullptr);
  EXPECT_EQ(CreateIOBuffer("f", IOBUFFER_MODE_WRITE, -1, &storage_.ops, 0), nullptr);
  EXPECT_EQ(CreateIOBuffer("missing", IOBUFFER_MODE_READ, 64, &storage_.ops, 0), nullptr);
  IOUtilOps no_write = storage_.ops;
  no_write.Write = nullptr;
  EXPECT_EQ(CreateIOBuffer("f", IOBUFFER_MODE_WRITE, 64, &no_write, 0), nullptr);

  EXPECT_EQ(IOBufferWriteAt(nullptr, 0, b, 16), -1);
  EXPECT_EQ(IOBufferReadAt(nullptr, 0, b, 16), -1);
  EXPECT_EQ(IOBufferSetValidData(nullptr, 0), -1);
  EXPECT_EQ(IOBufferGetWriteListSize(nullptr), 0);
  EXPECT_EQ(IOBufferGetWriteSpeed(nullptr), 0);
  EXPECT_EQ(IOBufferFlush(nullptr), -1);
  EXPECT_EQ(DestroyIOBuffer(nullptr), -1);

  IOBuffer *w = CreateIOBuffer("f", IOBUFFER_MODE_WRITE, 64, &storage_.ops, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(IOBufferWriteAt(w, 0, nullptr, 16), -1);
  EXPECT_EQ(IOBufferWriteAt(w, 0, b, -1), -1);
  EXPECT_EQ(IOBufferWriteAt(w, -1, b, 16), -1);
  EXPECT_EQ(IOBufferWriteAt(w, 0, b, 0), 0);
  EXPECT_EQ(IOBufferReadAt(w, 0, b, 16), -1) << "read in write mode";
  IOBuffer *r = CreateIOBuffer("f", IOBUFFER_MODE_READ, 64, &storage_.ops, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IOBufferWriteAt(r, 0, b, 16), -1) << "write in read mode";
  EXPECT_EQ(IOBufferReadAt(r, 0, nullptr, 16), -1);
  EXPECT_EQ(IOBufferReadAt(r, 0, b, -1), -1);
  EXPECT_EQ(IOBufferReadAt(r, 0, b, 0), 0);
  EXPECT_EQ(IOBufferReadAt(r, 0, b, 16), -1) << "empty file";
  EXPECT_EQ(DestroyIOBuffer(r), 0);
  EXPECT_EQ(DestroyIOBuffer(w), 0);
}

}  // namespace
