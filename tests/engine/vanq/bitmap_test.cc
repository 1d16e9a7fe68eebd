// Block bitmap geometry and bits, the send scheduler, and resume files in
// memory and through the standard storage on a temp folder.
#include "engine/vanq/bitmap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct BitmapDeleter {
  void operator()(BitmapList *b) const { DestroyBitmapList(b); }
};
using BitmapPtr = std::unique_ptr<BitmapList, BitmapDeleter>;

BitmapPtr Make(int64_t file_size, int64_t offset, int block_size) {
  return BitmapPtr(CreateBitmapList(file_size, offset, block_size, 0));
}

constexpr int64_t kGiB = INT64_C(1) << 30;

// ---- geometry and bits -----------------------------------------------------

TEST(BitmapGeometry, SizesAndEdges) {
  struct Case {
    const char *name;
    int64_t file_size, offset;
    int block;
    int64_t bits, bytes, first_block;
    size_t buckets;
  };
  const Case cases[] = {
      {"1 byte", 1, 0, 992, 1, 1, 0, 1},
      {"block - 1", 991, 0, 992, 1, 1, 0, 1},
      {"block", 992, 0, 992, 1, 1, 0, 1},
      {"block + 1", 993, 0, 992, 2, 1, 0, 1},
      {"10000 bytes", 10000, 0, 992, 11, 2, 0, 1},
      {"8 blocks exactly", 8 * 992, 0, 992, 8, 1, 0, 1},
      {"two buckets", 6401 * 100, 0, 100, 6401, 801, 0, 2},
      {"offset", 10000, 2 * 992, 992, 9, 2, 2, 1},
      {"over 4 GiB", 5 * kGiB + 7, 0, 1316, (5 * kGiB + 7 - 1) / 1316 + 1,
       ((5 * kGiB + 7 - 1) / 1316) / 8 + 1, 0, static_cast<size_t>(((5 * kGiB + 6) / 1316 / 8) / 800 + 1)},
      {"offset over 4 GiB", 5 * kGiB, (4 * kGiB / 992 + 3) * 992, 992,
       (5 * kGiB - (4 * kGiB / 992 + 3) * 992 - 1) / 992 + 1,
       ((5 * kGiB - (4 * kGiB / 992 + 3) * 992 - 1) / 992) / 8 + 1, 4 * kGiB / 992 + 3, 170},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BitmapPtr b = Make(c.file_size, c.offset, c.block);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bits, c.bits);
    EXPECT_EQ(b->size, c.bytes);
    EXPECT_EQ(b->first_block, c.first_block);
    EXPECT_EQ(b->buckets.size(), c.buckets);
    EXPECT_EQ(b->buckets.back().first_bit + b->buckets.back().bytes * 8, c.bytes * 8);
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
  EXPECT_TRUE(b->buckets.empty());
  EXPECT_TRUE(BitmapListCheckCompleted(b.get()));
  EXPECT_EQ(BitmapListSetBit(b.get(), 0), 0);
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 5), 0);
  std::vector<uint8_t> copy;
  int64_t first = -1;
  EXPECT_EQ(BitmapListGetValidBitmap(b.get(), &copy, &first), 0);
  EXPECT_EQ(BitmapListUpdateFirstIndex(b.get(), 3), 0);
  EXPECT_EQ(BitmapListUpdateInfo(b.get(), nullptr, 0, 0), 0);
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
    EXPECT_EQ(CreateBitmapList(c.file_size, c.offset, c.block, 0), nullptr) << c.name;
  }
  BitmapPtr b(CreateBitmapList(INT64_C(1) << 32, 0, 1, 0));  // exactly 2^32 blocks
  EXPECT_NE(b, nullptr);
}

TEST(BitmapBits, FirstMissingAcrossBucketEdge) {
  // Three buckets: 800 + 800 + 2 bytes.
  BitmapPtr b = Make(int64_t{12816} * 100, 0, 100);
  ASSERT_EQ(b->buckets.size(), 3u);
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

TEST(BitmapMerge, UpdateInfoRanges) {
  BitmapPtr b = Make(100 * 992, 16 * 992, 992);  // first block 16, 84 blocks, 11 bytes
  ASSERT_EQ(b->size, 11);
  const uint8_t ff[3] = {0xFF, 0xFF, 0x0F};
  struct Case {
    const char *name;
    int64_t block;
    int len;
    int want;
  };
  const Case cases[] = {
      {"before the first block", 8, 3, DOLV_ERR_BITMAP_RANGE},
      {"just before the first block", 15, 1, DOLV_ERR_BITMAP_RANGE},
      {"not byte-aligned", 17, 1, DOLV_ERR_BITMAP_RANGE},
      {"past the end", 16 + 80, 2, DOLV_ERR_BITMAP_RANGE},
      {"far past the end", INT64_C(1) << 40, 1, DOLV_ERR_BITMAP_RANGE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BitmapListUpdateInfo(b.get(), ff, c.len, c.block), c.want) << c.name;
    EXPECT_EQ(b->mark, 0) << c.name;
    EXPECT_EQ(b->bytes[0], 0) << c.name;
  }
  EXPECT_EQ(BitmapListUpdateInfo(b.get(), nullptr, 3, 16), DOLV_ERR_INVALID_ARG);
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), ff, 3, 16), 0);
  EXPECT_EQ(b->mark, 3);
  EXPECT_EQ(b->first_byte, 2);
  EXPECT_EQ(b->held, 0);  // merges do not count blocks
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), ff, 1, 16 + 80), 0);  // the last byte
  EXPECT_EQ(b->mark, 11);
}

TEST(BitmapMerge, UpdateFirstIndex) {
  BitmapPtr b = Make(100 * 992, 16 * 992, 992);
  EXPECT_EQ(BitmapListUpdateFirstIndex(b.get(), 16 + 24), 0);
  EXPECT_EQ(b->first_byte, 3);
  EXPECT_EQ(b->mark, 3);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 16 + 24);
  EXPECT_EQ(BitmapListUpdateFirstIndex(b.get(), 3), 0);  // before the first block
  EXPECT_EQ(b->first_byte, 0);
  EXPECT_FALSE(BitmapListCheckCompleted(b.get()));
  EXPECT_EQ(BitmapListUpdateFirstIndex(b.get(), 16 + 88), 0);  // past the end: complete
  EXPECT_EQ(b->first_byte, 10);
  EXPECT_TRUE(BitmapListCheckCompleted(b.get()));

  BitmapPtr big = Make(int64_t{20000} * 8 * 10, 0, 10);  // 20000 bytes, 25 buckets
  BitmapListUpdateFirstIndex(big.get(), 8 * 1600);
  EXPECT_EQ(big->first_bucket, 2);
}

TEST(BitmapMerge, RetransmissionTimeout) {
  BitmapPtr b = Make(10000, 0, 992);
  EXPECT_EQ(b->rtmo, 2000);
  const int cases[][2] = {{0, 500}, {200, 500}, {249, 500}, {250, 500}, {1500, 3000},
                          {2000, 4000}, {2001, 3001}, {3000, 4500}, {INT32_MAX, INT32_MAX}};
  for (const auto &c : cases) {
    BitmapUpdateRTMO(b.get(), c[0]);
    EXPECT_EQ(b->rtmo, c[1]) << "rtt " << c[0];
  }
}

// ---- send scheduler ---------------------------------------------------------

std::vector<int64_t> Next(BitmapList *b, int n, uint32_t now) {
  std::vector<int64_t> v;
  for (int i = 0; i < n; i++) v.push_back(BitmapListNextBlockAt(b, now));
  return v;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; i++) v.push_back(i);
  return v;
}

TEST(Scheduler, FreshSenderGoesInOrderThenCycles) {
  BitmapPtr b = Make(11 * 992 - 500, 0, 992);  // 11 blocks
  EXPECT_EQ(Next(b.get(), 11, 1), Range(0, 11));
  // Nothing acknowledged yet: the cycle starts over from the first missing.
  EXPECT_EQ(Next(b.get(), 3, 1), Range(0, 3));
}

TEST(Scheduler, OffsetBitmapReturnsAbsoluteBlocks) {
  BitmapPtr b = Make(100 * 992, 16 * 992, 992);
  EXPECT_EQ(Next(b.get(), 20, 1), Range(16, 36));
}

TEST(Scheduler, WindowStopsAt80000BytesAhead) {
  BitmapPtr b = Make(700000, 0, 1);
  std::vector<int64_t> got = Next(b.get(), 640000, 1);
  EXPECT_EQ(got, Range(0, 640000));
  EXPECT_EQ(b->mark, 80000);
  // The window is full: cycle over what is missing instead of opening more.
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 1), 0);
  EXPECT_EQ(b->mark, 80000);
  // Acknowledging the first byte lets the window move on by one byte.
  const uint8_t ff = 0xFF;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), &ff, 1, 0), 0);
  ASSERT_EQ(BitmapListUpdateFirstIndex(b.get(), 8), 0);
  std::vector<int64_t> more = Next(b.get(), 80000 * 8, 1);
  EXPECT_NE(std::find(more.begin(), more.end(), 640000), more.end());
  EXPECT_EQ(std::count_if(more.begin(), more.end(), [](int64_t x) { return x < 8; }), 0);
}

// A bucket whose time-out passed is resent, holes only, before new blocks.
TEST(Scheduler, TimedOutBucketHolesFirst) {
  BitmapPtr b = Make(int64_t{20000}, 0, 1);  // 2500 bytes: buckets of 800, 800, 800, 100
  ASSERT_EQ(b->buckets.size(), 4u);
  EXPECT_EQ(Next(b.get(), 6400, 10), Range(0, 6400));
  EXPECT_EQ(b->buckets[0].last_send, 10u);  // stamped when its last byte opened
  EXPECT_EQ(b->buckets[1].last_send, 0u);

  // The receiver holds all of bucket 0 but blocks 5, 77 and 6399.
  std::vector<uint8_t> held(800, 0xFF);
  held[0] &= static_cast<uint8_t>(~(0x80 >> 5));
  held[77 / 8] &= static_cast<uint8_t>(~(0x80 >> (77 % 8)));
  held[799] &= 0xFE;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held.data(), 800, 0), 0);

  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 10 + 1999), 6400);  // not yet due
  EXPECT_EQ(Next(b.get(), 4, 10 + 2000), (std::vector<int64_t>{5, 77, 6399, 6401}));
  EXPECT_EQ(b->buckets[0].last_send, 2010u);  // stamped when its resend reached the end
  EXPECT_EQ(b->resend_bucket, -1);
  // Due again only one time-out later.
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 2010 + 1999), 6402);
  BitmapUpdateRTMO(b.get(), 100);  // 500 ms
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 2010 + 500), 5);
}

// Only block 9 of 11 is missing: it is the only block of the file ever
// returned; resend scans may also name the padding positions 11 to 15.
TEST(Scheduler, OnlyTheMissingBlockAndPadding) {
  BitmapPtr b = Make(11 * 992, 0, 992);
  EXPECT_EQ(Next(b.get(), 9, 1), Range(0, 9));  // opens both bytes, bucket 0 sent
  const uint8_t held[2] = {0xFF, 0xA0};           // blocks 8 and 10 held
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held, 2, 0), 0);
  std::set<int64_t> seen;
  uint32_t now = 1;
  for (int i = 0; i < 60; i++) {
    now += 700;
    int64_t got = BitmapListNextBlockAt(b.get(), now);
    ASSERT_TRUE(got == 9 || (got >= 11 && got <= 15)) << got;
    seen.insert(got);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{9, 11, 12, 13, 14, 15}));
}

// A resend bucket whose holes were all filled meanwhile hands over to the
// first-time window.
TEST(Scheduler, ResendBucketFilledMeanwhile) {
  BitmapPtr b = Make(int64_t{16000}, 0, 1);
  Next(b.get(), 6400, 10);
  std::vector<uint8_t> held(800, 0xFF);
  held[100] = 0x00;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held.data(), 800, 0), 0);
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 3000), 800);  // bucket 0 due: resend starts
  EXPECT_EQ(b->resend_bucket, 0);
  held[100] = 0xFF;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held.data(), 800, 0), 0);
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 3001), 6400);
  EXPECT_EQ(b->resend_bucket, -1);
  EXPECT_EQ(b->buckets[0].last_send, 3001u);
}

// A plain bit-by-bit rendering of the scheduler, without the word skipping
// and the due-time shortcut, run side by side with the real one over random
// acknowledgements and clock steps.
int64_t ReferenceNext(BitmapList *bm, uint32_t now) {
  auto held = [&](int64_t i) { return (bm->bytes[i >> 3] & (0x80 >> (i & 7))) != 0; };
  auto stamp = [&](BucketRec &b) { b.last_send = now == 0 ? 1 : now; };
  auto find = [&](int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < to; i++)
      if (!held(i)) return i;
    return int64_t{-1};
  };
  const int64_t fb = bm->first_block;
  if (bm->resend_bucket >= 0) {
    BucketRec &b = bm->buckets[bm->resend_bucket];
    int64_t end = b.first_bit + b.bytes * 8;
    int64_t i = find(bm->resend_cursor, end);
    if (i >= 0) {
      bm->resend_cursor = i + 1;
      if (i + 1 == end) {
        stamp(b);
        bm->resend_bucket = -1;
      }
      return fb + i;
    }
    stamp(b);
    bm->resend_bucket = -1;
  }
  for (int64_t k = bm->first_bucket; k < static_cast<int64_t>(bm->buckets.size()); k++) {
    BucketRec &b = bm->buckets[k];
    if (b.last_send == 0) break;
    if (now - b.last_send < static_cast<uint32_t>(bm->rtmo)) continue;
    int64_t end = b.first_bit + b.bytes * 8;
    int64_t i = find(std::max(b.first_bit, bm->first_byte * 8), end);
    if (i < 0) {
      stamp(b);
      continue;
    }
    bm->resend_bucket = static_cast<int>(k);
    bm->resend_cursor = i + 1;
    if (i + 1 == end) {
      stamp(b);
      bm->resend_bucket = -1;
    }
    return fb + i;
  }
  bm->mark = std::max<int64_t>(bm->mark, 1);
  int64_t last = std::min(bm->mark * 8 - 1, bm->bits - 1);
  if (bm->scan <= last) {
    int64_t i = find(bm->scan, last + 1);
    if (i >= 0) {
      bm->scan = i + 1 >= bm->bits ? bm->first_byte * 8 : i + 1;
      return fb + i;
    }
  }
  bm->scan = bm->mark * 8 - 1 >= bm->bits ? bm->first_byte * 8 : last;
  if (bm->mark - bm->first_byte < bm->window && bm->mark < bm->size && bm->scan < bm->bits - 1) {
    bm->scan++;
    bm->mark++;
    if (bm->mark % bm->bucket_size == 0 || bm->mark * 8 >= bm->bits)
      stamp(bm->buckets[(bm->mark - 1) / bm->bucket_size]);
    return fb + bm->scan++;
  }
  bm->scan = bm->first_byte * 8;
  int64_t i = find(bm->scan, last + 1);
  if (i >= 0) {
    bm->scan = i + 1 >= bm->bits ? bm->first_byte * 8 : i + 1;
    return fb + i;
  }
  return fb + bm->first_byte * 8;
}

TEST(Scheduler, MatchesPlainRendering) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    srand(seed);
    // Small buckets and a small window so that every path runs often.
    const int64_t size = 3000 + rand() % 5000;
    BitmapPtr real(CreateBitmapList(size, 0, 1, 16 + rand() % 40));
    BitmapPtr ref(CreateBitmapList(size, 0, 1, real->bucket_size));
    real->window = ref->window = 50 + rand() % 100;
    std::vector<bool> receiver(static_cast<size_t>(size));
    uint32_t now = 1;
    for (int step = 0; step < 30000; step++) {
      int64_t a = BitmapListNextBlockAt(real.get(), now);
      int64_t b = ReferenceNext(ref.get(), now);
      ASSERT_EQ(a, b) << "step " << step;
      if (a < size && rand() % 10 != 0) receiver[static_cast<size_t>(a)] = true;  // 10 % lost
      now += static_cast<uint32_t>(rand() % 3);
      if (rand() % 200 == 0) {  // an acknowledgement: the receiver's bytes and first missing
        int64_t first = 0;
        while (first < size && receiver[static_cast<size_t>(first)]) first++;
        first = first / 8 * 8;
        std::vector<uint8_t> bytes(static_cast<size_t>(real->size - first / 8));
        for (int64_t i = first; i < size; i++)
          if (receiver[static_cast<size_t>(i)])
            bytes[static_cast<size_t>((i - first) / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
        for (BitmapList *bm : {real.get(), ref.get()}) {
          ASSERT_EQ(BitmapListUpdateFirstIndex(bm, first), 0);
          ASSERT_EQ(BitmapListUpdateInfo(bm, bytes.data(), static_cast<int>(bytes.size()), first), 0);
        }
      }
      if (rand() % 3000 == 0) {
        int rtt = rand() % 3000;
        BitmapUpdateRTMO(real.get(), rtt);
        BitmapUpdateRTMO(ref.get(), rtt);
      }
    }
  }
}

// The sending loop and the acknowledgement processor share one bitmap.
TEST(Scheduler, ConcurrentMergeAndSchedule) {
  BitmapPtr b = Make(int64_t{64000} * 992, 0, 992);
  std::thread acks([&] {
    std::vector<uint8_t> held(1, 0xFF);
    for (int64_t byte = 0; byte < 4000; byte++) {
      BitmapListUpdateInfo(b.get(), held.data(), 1, byte * 8);
      BitmapListUpdateFirstIndex(b.get(), (byte + 1) * 8);
    }
  });
  for (int i = 0; i < 40000; i++) {
    int64_t x = BitmapListNextBlock(b.get());
    ASSERT_GE(x, 0);
    ASSERT_LT(x, b->size * 8);
  }
  acks.join();
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 4000 * 8);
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
  EXPECT_EQ(loaded->buckets.size(), 1u);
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
// and a sender set up from the state it offers never sends block 0 again.
TEST_F(QmfStorage, OnlyBlockZeroIsKeptAndNotResent) {
  BitmapPtr b = Make(10000, 0, 992);  // 11 blocks, 2 bytes
  ASSERT_EQ(BitmapListSetBit(b.get(), 0), 1);
  ASSERT_EQ(SaveQMFFile(b.get(), ops_, "zero"), 0);
  EXPECT_EQ(fs::file_size(Path("zero")), 37u);  // one bitmap byte
  BitmapPtr loaded(LoadQMFFileFor(ops_, "zero", 10000, 992));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->held, 1);
  EXPECT_EQ(loaded->valid_end, 8 * 992);

  // The handshake's resume option, merged as the sender does.
  uint8_t node[8] = {};
  int len = sizeof node;
  int64_t off = -1;
  ASSERT_EQ(BitmapListGetFirstNode(loaded.get(), node, &len, &off), 0);
  ASSERT_EQ(len, 1);
  EXPECT_EQ(node[0], 0x80);
  EXPECT_EQ(off, 0);
  BitmapPtr sender = Make(10000, off, 992);
  ASSERT_EQ(BitmapListUpdateInfo(sender.get(), node, len, off / 992), 0);
  // Blocks 1-10 in order, then the cycle over the same: never block 0.
  EXPECT_EQ(Next(sender.get(), 10, 1), Range(1, 11));
  EXPECT_EQ(Next(sender.get(), 3, 1), Range(1, 4));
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
