// Block bitmap geometry and bits, and resume files in memory and through the
// standard storage on a temp folder.
#include "engine/bitmap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct BitmapDeleter {
  void operator()(BitmapList *b) const { DestroyBitmapList(b); }
};
using BitmapPtr = std::unique_ptr<BitmapList, BitmapDeleter>;

BitmapPtr Make(int64_t file_size, int64_t offset, int block_size) {
  return BitmapPtr(CreateBitmapList(file_size, offset, block_size));
}

constexpr int64_t kGiB = INT64_C(1) << 30;

// ---- geometry and bits -----------------------------------------------------

TEST(BitmapGeometry, SizesAndEdges) {
  struct Case {
    const char *name;
    int64_t file_size, offset;
    int block;
    int64_t bits, bytes, first_block;
  };
  const Case cases[] = {
      {"1 byte", 1, 0, 992, 1, 1, 0},
      {"block - 1", 991, 0, 992, 1, 1, 0},
      {"block", 992, 0, 992, 1, 1, 0},
      {"block + 1", 993, 0, 992, 2, 1, 0},
      {"10000 bytes", 10000, 0, 992, 11, 2, 0},
      {"8 blocks exactly", 8 * 992, 0, 992, 8, 1, 0},
      {"6401 blocks", 6401 * 100, 0, 100, 6401, 801, 0},
      {"offset", 10000, 2 * 992, 992, 9, 2, 2},
      {"over 4 GiB", 5 * kGiB + 7, 0, 1316, (5 * kGiB + 7 - 1) / 1316 + 1,
       ((5 * kGiB + 7 - 1) / 1316) / 8 + 1, 0},
      {"offset over 4 GiB", 5 * kGiB, (4 * kGiB / 992 + 3) * 992, 992,
       (5 * kGiB - (4 * kGiB / 992 + 3) * 992 - 1) / 992 + 1,
       ((5 * kGiB - (4 * kGiB / 992 + 3) * 992 - 1) / 992) / 8 + 1, 4 * kGiB / 992 + 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BitmapPtr b = Make(c.file_size, c.offset, c.block);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bits, c.bits);
    EXPECT_EQ(b->size, c.bytes);
    EXPECT_EQ(b->first_block, c.first_block);
    EXPECT_FALSE(BitmapListCheckCompleted(b.get()));
    // Every block, set once, completes the bitmap; the neighbours outside
    // never count.
    EXPECT_EQ(BitmapListSetBit(b.get(), c.first_block - 1), 0);
    EXPECT_EQ(BitmapListSetBit(b.get(), c.first_block + c.bits), 0);
    if (c.bits <= 100000) {
      for (int64_t i = 0; i < c.bits; i++) ASSERT_EQ(BitmapListSetBit(b.get(), c.first_block + i), 1);
    } else {
      b->held = c.bits - 1;  // the rest stands for blocks already received
      EXPECT_EQ(BitmapListSetBit(b.get(), c.first_block + c.bits - 1), 1);
    }
    EXPECT_TRUE(BitmapListCheckCompleted(b.get()));
    EXPECT_EQ(BitmapListSetBit(b.get(), c.first_block + c.bits - 1), 0);
  }
}

TEST(BitmapGeometry, EmptyFileIsCompleteAtOnce) {
  BitmapPtr b = Make(0, 0, 992);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 0);
  EXPECT_TRUE(BitmapListCheckCompleted(b.get()));
  EXPECT_EQ(BitmapListSetBit(b.get(), 0), 0);
  std::vector<uint8_t> copy;
  int64_t first = -1;
  EXPECT_EQ(BitmapListGetValidBitmap(b.get(), &copy, &first), 0);
}

TEST(BitmapGeometry, RefusedShapes) {
  struct Case {
    const char *name;
    int64_t file_size, offset;
    int block;
  };
  const Case cases[] = {
      {"negative size", -1, 0, 992},   {"negative offset", 100, -1, 992},
      {"block 0", 100, 0, 0},          {"negative block", 100, 0, -5},
      {"offset at end", 100, 100, 10}, {"offset past end", 100, 200, 10},
      {"more than 2^32 blocks", (INT64_C(1) << 32) + 1, 0, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CreateBitmapList(c.file_size, c.offset, c.block), nullptr) << c.name;
  }
  BitmapPtr b(CreateBitmapList(INT64_C(1) << 32, 0, 1));  // exactly 2^32 blocks
  EXPECT_NE(b, nullptr);
}

TEST(BitmapBits, FirstMissingAcrossBucketEdge) {
  // 1602 bytes: a sender's buckets of 800 + 800 + 2.
  BitmapPtr b = Make(int64_t{12816} * 100, 0, 100);
  for (int64_t i = 0; i < 6400; i++) BitmapListSetBit(b.get(), i);
  // The mark ends after the byte of the highest block set, so the first
  // incomplete byte passes a byte as soon as it fills: bytes 0-799 are full.
  EXPECT_EQ(b->mark, 800);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 6400);
  EXPECT_EQ(BitmapListGetCount(b.get()), 6400);
  BitmapListSetBit(b.get(), 6400);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 6400);
  BitmapListSetBit(b.get(), 6410);  // byte 801, bit 2
  EXPECT_EQ(b->mark, 802);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 6400);
  // 800 x 8 below the first incomplete byte, one bit each in bytes 800 and 801.
  EXPECT_EQ(BitmapListGetCount(b.get()), 6402);

  // A failed write gives a block back: first missing moves back to its byte.
  EXPECT_EQ(BitmapListClearBit(b.get(), 6399), 1);
  EXPECT_EQ(BitmapListClearBit(b.get(), 6399), 0);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 6392);
  EXPECT_EQ(b->held, 6401);
  EXPECT_EQ(BitmapListGetCount(b.get()), 6401);  // 799 x 8 + 7 + 1 + 1

  // Bytes 799 (0xFE), 800 (block 6400) and 801 (block 6410).
  std::vector<uint8_t> copy;
  int64_t first = 0;
  ASSERT_EQ(BitmapListGetValidBitmap(b.get(), &copy, &first), 3);
  EXPECT_EQ(first, 6392);
  EXPECT_EQ(copy, (std::vector<uint8_t>{0xFE, 0x80, 0x20}));

  uint8_t node[4] = {};
  int len = sizeof node;
  int64_t off = 0;
  ASSERT_EQ(BitmapListGetFirstNode(b.get(), node, &len, &off), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(off, 6392 * 100);
  len = 1;
  ASSERT_EQ(BitmapListGetFirstNode(b.get(), node, &len, &off), 0);
  EXPECT_EQ(len, 1);

  // 12816 blocks fill all 1602 bytes: the first missing block is the end.
  for (int64_t i = 0; i < b->bits; i++) BitmapListSetBit(b.get(), i);
  EXPECT_TRUE(BitmapListCheckCompleted(b.get()));
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 12816);
  EXPECT_EQ(BitmapListGetCount(b.get()), 12816);
  EXPECT_EQ(BitmapListGetValidBitmap(b.get(), &copy, &first), 0);
}

TEST(BitmapBits, OffsetsBeyond4GiB) {
  const int64_t first = 4 * kGiB / 1316 + 16;  // block index past 32-bit byte offsets
  BitmapPtr b = Make(6 * kGiB + 1, first * 1316, 1316);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->first_block, first);
  const int64_t last = first + b->bits - 1;
  EXPECT_EQ(BitmapListSetBit(b.get(), last), 1);
  for (int64_t i = 0; i < 8; i++) BitmapListSetBit(b.get(), first + i);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), first + 8);
  uint8_t node[8];
  int len = 8;
  int64_t off = 0;
  ASSERT_EQ(BitmapListGetFirstNode(b.get(), node, &len, &off), 0);
  EXPECT_EQ(off, (first + 8) * 1316);
  EXPECT_GT(off, 4 * kGiB);
}

// ---- resume files -----------------------------------------------------------

TEST(Qmf, Crc32CheckValue) {
  const char *s = "123456789";
  EXPECT_EQ(dolv_crc32(reinterpret_cast<const uint8_t *>(s), 9), 0x0376E6E7u);
  EXPECT_EQ(dolv_crc32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Qmf, FileName) {
  char buf[BITMAP_NAME_CAP];
  ASSERT_EQ(GetBitmapFilename("seg-3", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, ".seg-3.qmf");
  EXPECT_EQ(GetBitmapFilename(std::string(4089, 'a').c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(strlen(buf), 4094u);
  EXPECT_EQ(GetBitmapFilename(std::string(4090, 'a').c_str(), buf, sizeof buf),
            DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(GetBitmapFilename("", buf, sizeof buf), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(GetBitmapFilename("../x", buf, sizeof buf), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(GetBitmapFilename(nullptr, buf, sizeof buf), DOLV_ERR_INVALID_ARG);
}

// The receiver of a 100-block file holds blocks 0-15, 17 and 30: the first
// incomplete byte is 2 and the mark 4 (bytes 2 and 3 in use).
BitmapPtr Receiver100() {
  BitmapPtr b = Make(100 * 992, 0, 992);
  for (int64_t i = 0; i < 16; i++) BitmapListSetBit(b.get(), i);
  BitmapListSetBit(b.get(), 17);
  BitmapListSetBit(b.get(), 30);
  return b;
}

TEST(Qmf, EncodeFixedBytes) {
  BitmapPtr b = Receiver100();
  std::vector<uint8_t> file;
  ASSERT_EQ(QMFEncode(b.get(), &file), 0);
  // Two bitmap bytes: length 2 + 24; offset = 2 x 8 blocks x 992.
  std::vector<uint8_t> want = {'Q', 'M', 'F', 2,  0, 0, 0, 26,       // magic, version, length
                               0x03, 0xE0, 0, 0, 0, 0, 0, 0,         // block size 992
                               0, 0, 0, 0, 0, 0x01, 0x83, 0x80,      // file size 99200
                               0, 0, 0, 0, 0, 0, 0x3E, 0x00,         // offset 15872
                               0x40,                                 // byte 2: block 17
                               0x02};                                // byte 3: block 30
  uint32_t crc = dolv_crc32(want.data(), want.size());
  for (int i = 3; i >= 0; i--) want.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(file, want);

  BitmapList *raw = nullptr;
  ASSERT_EQ(QMFParse(file.data(), file.size(), &raw), 0);
  BitmapPtr loaded(raw);
  EXPECT_EQ(loaded->file_size, 99200);
  EXPECT_EQ(loaded->block_size, 992);
  EXPECT_EQ(loaded->offset, 15872);
  EXPECT_EQ(loaded->first_block, 16);
  EXPECT_EQ(loaded->bits, 84);
  EXPECT_EQ(loaded->size, 11);
  EXPECT_EQ(loaded->mark, 2);
  EXPECT_EQ(loaded->held, 2);
  EXPECT_EQ(loaded->valid_end, 15872 + 2 * 8 * 992);
  EXPECT_EQ(BitmapListSetBit(loaded.get(), 17), 0);  // already held
  EXPECT_EQ(BitmapListSetBit(loaded.get(), 30), 0);  // the newest block was kept too
  EXPECT_EQ(BitmapListSetBit(loaded.get(), 15), 0);  // before the bitmap: not new
  EXPECT_EQ(BitmapListSetBit(loaded.get(), 16), 1);
}

// A receive may stop after its last block arrived but before it counted as
// complete; with every byte full the first incomplete byte is past the end.
// The file keeps the last byte, so its offset stays inside the file.
TEST(Qmf, FullBitmapStaysLoadable) {
  BitmapPtr b = Make(16 * 992, 0, 992);
  for (int64_t i = 0; i < 16; i++) BitmapListSetBit(b.get(), i);
  ASSERT_EQ(b->first_byte, 2);
  std::vector<uint8_t> file;
  ASSERT_EQ(QMFEncode(b.get(), &file), 0);
  ASSERT_EQ(file.size(), 37u);
  EXPECT_EQ(file[32], 0xFF);
  BitmapList *raw = nullptr;
  ASSERT_EQ(QMFParse(file.data(), file.size(), &raw), 0);
  BitmapPtr loaded(raw);
  EXPECT_EQ(loaded->offset, 8 * 992);
  EXPECT_EQ(loaded->held, 8);
  EXPECT_TRUE(BitmapListCheckCompleted(loaded.get()));
}

// Corruption cases over a valid file: each one a small edit.
class QmfCorrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    BitmapPtr b = Receiver100();
    ASSERT_EQ(QMFEncode(b.get(), &good_), 0);
  }
  static void FixChecksum(std::vector<uint8_t> &f) {
    uint32_t crc = dolv_crc32(f.data(), f.size() - 4);
    for (int i = 0; i < 4; i++) f[f.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
  static void Put64(std::vector<uint8_t> &f, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) f[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
  static int Parse(const std::vector<uint8_t> &f) {
    BitmapList *raw = nullptr;
    int rc = QMFParse(f.data(), f.size(), &raw);
    BitmapPtr owned(raw);
    EXPECT_EQ(rc == 0, raw != nullptr);
    return rc;
  }
  std::vector<uint8_t> good_;
};

TEST_F(QmfCorrupt, Table) {
  using Edit = void (*)(std::vector<uint8_t> &);
  struct Case {
    const char *name;
    Edit edit;
    int want;
  };
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t> &) {}, 0},
      {"bitmap byte flipped", [](std::vector<uint8_t> &f) { f[32] ^= 0x01; }, DOLV_ERR_QMF_CRC},
      {"checksum byte flipped", [](std::vector<uint8_t> &f) { f.back() ^= 0x80; },
       DOLV_ERR_QMF_CRC},
      {"truncated", [](std::vector<uint8_t> &f) { f.pop_back(); }, DOLV_ERR_QMF_CRC},
      {"truncated, checksum fixed",
       [](std::vector<uint8_t> &f) {
         f.erase(f.begin() + 32);
         FixChecksum(f);
       },
       DOLV_ERR_INVALID_DATA},
      {"extended, checksum fixed",
       [](std::vector<uint8_t> &f) {
         f.insert(f.begin() + 32, 0xFF);
         FixChecksum(f);
       },
       DOLV_ERR_INVALID_DATA},
      {"length field + 1", [](std::vector<uint8_t> &f) { f[7]++; FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"block size 0", [](std::vector<uint8_t> &f) { f[8] = f[9] = 0; FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"file size 0", [](std::vector<uint8_t> &f) { Put64(f, 16, 0); FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"file size negative",
       [](std::vector<uint8_t> &f) { Put64(f, 16, UINT64_C(1) << 63); FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"offset at file size", [](std::vector<uint8_t> &f) { Put64(f, 24, 99200); FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"offset negative",
       [](std::vector<uint8_t> &f) { Put64(f, 24, ~UINT64_C(0)); FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"2^40 blocks",
       [](std::vector<uint8_t> &f) {
         f[8] = 0;
         f[9] = 1;
         Put64(f, 16, UINT64_C(1) << 40);
         FixChecksum(f);
       },
       DOLV_ERR_INVALID_DATA},
      {"version 3", [](std::vector<uint8_t> &f) { f[3] = 3; FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"other magic", [](std::vector<uint8_t> &f) { f[0] = 'X'; FixChecksum(f); },
       DOLV_ERR_INVALID_DATA},
      {"file size over 4 GiB",
       [](std::vector<uint8_t> &f) { Put64(f, 16, UINT64_C(5) << 30); FixChecksum(f); }, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f = good_;
    c.edit(f);
    EXPECT_EQ(Parse(f), c.want) << c.name;
  }
}

// Every cut of a valid file is refused cleanly, never read past its end.
TEST_F(QmfCorrupt, EveryPrefixRefused) {
  for (size_t n = 0; n < good_.size(); n++) {
    std::vector<uint8_t> f(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(Parse(f), 0) << n;
  }
}

// Bits past the last block must not count as held blocks.
TEST_F(QmfCorrupt, PaddingBitsIgnored) {
  BitmapPtr b = Make(11 * 992, 0, 992);  // 11 blocks, 2 bytes
  for (int64_t i : {0, 1, 2, 3, 4, 5, 6, 8, 9}) BitmapListSetBit(b.get(), i);
  ASSERT_EQ(b->mark, 2);  // block 9 puts both bytes in use, so both are stored
  std::vector<uint8_t> f;
  ASSERT_EQ(QMFEncode(b.get(), &f), 0);
  ASSERT_EQ(f.size(), 38u);
  f[33] |= 0x1F;  // the five padding bits of byte 1
  FixChecksum(f);
  BitmapList *raw = nullptr;
  ASSERT_EQ(QMFParse(f.data(), f.size(), &raw), 0);
  BitmapPtr loaded(raw);
  EXPECT_EQ(loaded->held, 9);
  EXPECT_EQ(BitmapListSetBit(loaded.get(), 10), 1);
  EXPECT_FALSE(BitmapListCheckCompleted(loaded.get()));
  EXPECT_EQ(BitmapListSetBit(loaded.get(), 7), 1);
  EXPECT_TRUE(BitmapListCheckCompleted(loaded.get()));
}

// ---- through the standard storage -------------------------------------------

class QmfStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bitmap_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    StdStorageInfo info{};
    snprintf(info.path, sizeof info.path, "%s", dir_.c_str());
    ops_ = std_storage_new(&info);
    ASSERT_NE(ops_, nullptr);
  }
  void TearDown() override {
    std_storage_free(ops_);
    fs::remove_all(dir_);
  }
  fs::path Path(const char *name) const { return fs::path(dir_) / (std::string(".") + name + ".qmf"); }
  void WriteRaw(const char *name, const std::vector<uint8_t> &bytes) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string dir_;
  IOUtilOps *ops_ = nullptr;
};

TEST_F(QmfStorage, SaveLoadDeleteRoundTrip) {
  BitmapPtr b = Receiver100();
  ASSERT_EQ(SaveQMFFile(b.get(), ops_, "file-1"), 0);
  ASSERT_TRUE(fs::exists(Path("file-1")));
  EXPECT_EQ(fs::file_size(Path("file-1")), 38u);  // bytes 2 and 3

  int err = 1;
  BitmapPtr loaded(LoadQMFFile(ops_, "file-1", &err));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(loaded->first_block, 16);
  EXPECT_EQ(loaded->file_size, 99200);
  EXPECT_EQ(loaded->held, 2);  // blocks 17 and 30

  // Saved again after more blocks: the file is replaced, not appended to.
  // Blocks 0-39 fill bytes 0-4: the file starts at block 40 with no bytes.
  for (int64_t i = 16; i < 40; i++) BitmapListSetBit(b.get(), i);
  ASSERT_EQ(SaveQMFFile(b.get(), ops_, "file-1"), 0);
  EXPECT_EQ(fs::file_size(Path("file-1")), 36u);
  BitmapPtr again(LoadQMFFile(ops_, "file-1"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->first_block, 40);
  EXPECT_EQ(again->held, 0);

  EXPECT_EQ(DeleteQMFFile(ops_, "file-1"), 0);
  EXPECT_FALSE(fs::exists(Path("file-1")));
  EXPECT_EQ(DeleteQMFFile(ops_, "file-1"), 0);  // gone already: still 0
  EXPECT_EQ(LoadQMFFile(ops_, "file-1", &err), nullptr);
  EXPECT_EQ(err, DOLV_ERR_NOT_FOUND);
}

TEST_F(QmfStorage, LargeFileRoundTrip) {
  const int64_t size = 5 * kGiB + 123;
  const int64_t first = 4 * kGiB / 1316 + 8;
  BitmapPtr b = Make(size, first * 1316, 1316);
  for (int64_t i = 0; i < 1003; i++) BitmapListSetBit(b.get(), first + i);
  BitmapListSetBit(b.get(), first + b->bits - 1);  // the mark moves past the last byte
  ASSERT_EQ(b->mark, b->size);
  ASSERT_EQ(SaveQMFFile(b.get(), ops_, "big"), 0);
  BitmapPtr loaded(LoadQMFFileFor(ops_, "big", size, 1316));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->file_size, size);
  EXPECT_EQ(loaded->offset, (first + 1000) * 1316);
  EXPECT_EQ(loaded->first_block, first + 1000);
  // Stored: bytes 125 to the last, so blocks 1000-1002 and the last block;
  // they reach the end of the file, which bounds what the file vouches for.
  EXPECT_EQ(loaded->mark, b->size - 125);
  EXPECT_EQ(loaded->held, 4);
  EXPECT_EQ(BitmapListSetBit(loaded.get(), first + b->bits - 1), 0);
  EXPECT_EQ(loaded->valid_end, size);
  EXPECT_GT(loaded->valid_end, 4 * kGiB);
  EXPECT_EQ(BitmapListGetFirstBitIndex(loaded.get()), first + 1000);
}

// A receiver that got only block 0 keeps it: the resume file stores byte 0,
// and the state it offers a sender is that byte (what the sender makes of it:
// scheduler_test).
TEST_F(QmfStorage, OnlyBlockZeroIsKept) {
  BitmapPtr b = Make(10000, 0, 992);  // 11 blocks, 2 bytes
  ASSERT_EQ(BitmapListSetBit(b.get(), 0), 1);
  ASSERT_EQ(SaveQMFFile(b.get(), ops_, "zero"), 0);
  EXPECT_EQ(fs::file_size(Path("zero")), 37u);  // one bitmap byte
  BitmapPtr loaded(LoadQMFFileFor(ops_, "zero", 10000, 992));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->held, 1);
  EXPECT_EQ(loaded->valid_end, 8 * 992);

  // The handshake's resume option.
  uint8_t node[8] = {};
  int len = sizeof node;
  int64_t off = -1;
  ASSERT_EQ(BitmapListGetFirstNode(loaded.get(), node, &len, &off), 0);
  ASSERT_EQ(len, 1);
  EXPECT_EQ(node[0], 0x80);
  EXPECT_EQ(off, 0);
}

TEST_F(QmfStorage, CorruptAndMismatchedFilesStartOver) {
  BitmapPtr b = Receiver100();
  std::vector<uint8_t> good;
  ASSERT_EQ(QMFEncode(b.get(), &good), 0);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int64_t file_size;
    int block;
    int want;
  };
  std::vector<uint8_t> bad_crc = good;
  bad_crc[32] ^= 0xFF;
  std::vector<uint8_t> v3 = good;
  v3[3] = 3;
  const Case cases[] = {
      {"matches", good, 99200, 992, 0},
      {"bad checksum", bad_crc, 99200, 992, DOLV_ERR_QMF_CRC},
      {"version 3", v3, 99200, 992, DOLV_ERR_INVALID_DATA},
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 20), 99200, 992,
       DOLV_ERR_INVALID_DATA},
      {"other block size", good, 99200, 1316, DOLV_ERR_INVALID_DATA},
      {"other file size", good, 99201, 992, DOLV_ERR_INVALID_DATA},
  };
  for (const Case &c : cases) {
    WriteRaw("seg", c.bytes);
    int err = 1;
    BitmapPtr loaded(LoadQMFFileFor(ops_, "seg", c.file_size, c.block, &err));
    EXPECT_EQ(err, c.want) << c.name;
    EXPECT_EQ(loaded != nullptr, c.want == 0) << c.name;
  }
  WriteRaw("empty", {});
  int err = 1;
  EXPECT_EQ(LoadQMFFile(ops_, "empty", &err), nullptr);
  EXPECT_EQ(err, DOLV_ERR_NOT_FOUND);
}

// A resume file longer than the announced size's bitmap needs is refused
// before a byte of it is read; one the size could need is read.
std::atomic<int> g_qmf_reads{0};
IOUtilOps g_qmf_inner{};
int CountingRead(void *h, void *buf, int n, void *p) {
  ++g_qmf_reads;
  return g_qmf_inner.Read(h, buf, n, p);
}

TEST_F(QmfStorage, OversizedFileIsRefusedUnread) {
  BitmapPtr b = Receiver100();
  std::vector<uint8_t> big;
  ASSERT_EQ(QMFEncode(b.get(), &big), 0);
  big.resize(1 << 20);
  WriteRaw("over", big);
  g_qmf_inner = *ops_;
  IOUtilOps counting = *ops_;
  counting.Read = CountingRead;
  int err = 1;
  EXPECT_EQ(LoadQMFFileFor(&counting, "over", 99200, 992, &err), nullptr);
  EXPECT_EQ(err, DOLV_ERR_INVALID_DATA);
  EXPECT_EQ(g_qmf_reads.load(), 0);
  // A transfer of 2^23 blocks may have a bitmap of 1 MiB: that file is read.
  EXPECT_EQ(LoadQMFFileFor(&counting, "over", int64_t{992} << 23, 992, &err), nullptr);
  EXPECT_GT(g_qmf_reads.load(), 0);
}

// What a data file must hold for a bitmap to be true, and dropping the
// blocks past a failed write.
TEST(BitmapHeld, EndAndClearFrom) {
  struct Case {
    const char *label;
    int64_t offset;
    std::vector<int64_t> held;
    int64_t end;
  };
  const Case cases[] = {
      {"nothing", 0, {}, 0},
      {"block 0", 0, {0}, 992},
      {"gap before the last held", 0, {0, 1, 7}, 8 * 992},
      {"short last block", 0, {2, 10}, 10000},
      {"offset, nothing more", 8 * 992, {}, 8 * 992},
      {"offset and block 9", 8 * 992, {9}, 10 * 992},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    BitmapPtr b = Make(10000, c.offset, 992);
    for (int64_t i : c.held) BitmapListSetBit(b.get(), i);
    EXPECT_EQ(BitmapListGetHeldEnd(b.get()), c.end);
  }
  BitmapPtr b = Make(10000, 0, 992);
  for (int64_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) BitmapListSetBit(b.get(), i);
  BitmapListClearFrom(b.get(), 3);
  EXPECT_EQ(b->held, 3);
  EXPECT_EQ(BitmapListGetHeldEnd(b.get()), 3 * 992);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 0);
  EXPECT_EQ(BitmapListGetCount(b.get()), 3);
  EXPECT_EQ(BitmapListGetHeldEnd(nullptr), 0);
}

// Storages that fail: the save reports it instead of success.
int FailCreate(const char *, long, int, void *) { return -1; }
void *FailOpen(const char *, int, void *) { return nullptr; }
void *FakeOpen(const char *, int, void *) { static int h; return &h; }
int FakeClose(void *, void *) { return 0; }
int ShortWrite(void *, const void *, int len, void *) { return len - 1; }
int FullWrite(void *, const void *, int len, void *) { return len; }

TEST(QmfSaveFailures, Table) {
  BitmapPtr b = Receiver100();
  IOUtilOps no_open{};
  no_open.Create = FailCreate;
  no_open.Open = FailOpen;
  no_open.Close = FakeClose;
  no_open.Write = FullWrite;
  IOUtilOps short_write = no_open;
  short_write.Open = FakeOpen;
  short_write.Write = ShortWrite;
  IOUtilOps ok = short_write;
  ok.Write = FullWrite;
  EXPECT_EQ(SaveQMFFile(b.get(), &no_open, "x"), DOLV_ERR_STORAGE);
  EXPECT_EQ(SaveQMFFile(b.get(), &short_write, "x"), DOLV_ERR_STORAGE);
  EXPECT_EQ(SaveQMFFile(b.get(), &ok, "x"), 0);  // a failing Create alone does not matter
  EXPECT_EQ(SaveQMFFile(b.get(), &ok, std::string(4090, 'a').c_str()), DOLV_ERR_INVALID_ARG);
  BitmapPtr wide = Make(1000000, 0, 70000);  // block size beyond the file's 16 bits
  EXPECT_EQ(SaveQMFFile(wide.get(), &ok, "x"), DOLV_ERR_INVALID_ARG);
}

}  // namespace
