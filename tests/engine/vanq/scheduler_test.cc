// The datagram backend's send scheduler over a block bitmap: merging the
// receiver's acknowledgements, resend buckets and the next block to send.
#include "engine/vanq/scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../bitmap_ptr.h"

namespace {

BitmapSendState *State(BitmapList *b) { return BitmapSendStateOf(b); }

// ---- buckets ---------------------------------------------------------------

// A sender's buckets cover its bitmap's bytes, 800 each, the last the rest.
TEST(SendBuckets, CoverTheBitmap) {
  struct Case {
    const char *name;
    int64_t file_size, offset;
    int block;
    size_t buckets;
  };
  const Case cases[] = {
      {"1 byte", 1, 0, 992, 1},
      {"10000 bytes", 10000, 0, 992, 1},
      {"two buckets", 6401 * 100, 0, 100, 2},
      {"three buckets: 800 + 800 + 2 bytes", int64_t{12816} * 100, 0, 100, 3},
      {"offset", 10000, 2 * 992, 992, 1},
      {"over 4 GiB", 5 * kGiB + 7, 0, 1316,
       static_cast<size_t>(((5 * kGiB + 6) / 1316 / 8) / 800 + 1)},
      {"offset over 4 GiB", 5 * kGiB, (4 * kGiB / 992 + 3) * 992, 992, 170},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BitmapPtr b(CreateSendBitmap(c.file_size, c.offset, c.block));
    ASSERT_NE(b, nullptr);
    const std::vector<BucketRec> &k = State(b.get())->buckets;
    EXPECT_EQ(k.size(), c.buckets);
    EXPECT_EQ(k.back().first_bit + k.back().bytes * 8, b->size * 8);
  }
}

// An empty file's bitmap has nothing to schedule and takes every call.
TEST(SendBuckets, EmptyFile) {
  BitmapPtr b = MakeBitmap(0, 0, 992);
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 5), 0);
  EXPECT_EQ(BitmapListUpdateFirstIndex(b.get(), 3), 0);
  EXPECT_EQ(BitmapListUpdateInfo(b.get(), nullptr, 0, 0), 0);
  EXPECT_TRUE(State(b.get())->buckets.empty());
  EXPECT_TRUE(BitmapListCheckCompleted(b.get()));
}

TEST(BitmapMerge, UpdateInfoRanges) {
  BitmapPtr b = MakeBitmap(100 * 992, 16 * 992, 992);  // first block 16, 84 blocks, 11 bytes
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
  BitmapPtr b = MakeBitmap(100 * 992, 16 * 992, 992);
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

  BitmapPtr big = MakeBitmap(int64_t{20000} * 8 * 10, 0, 10);  // 20000 bytes, 25 buckets
  BitmapListUpdateFirstIndex(big.get(), 8 * 1600);
  EXPECT_EQ(State(big.get())->first_bucket, 2);
}

TEST(BitmapMerge, RetransmissionTimeout) {
  BitmapPtr b = MakeBitmap(10000, 0, 992);
  EXPECT_EQ(State(b.get())->rtmo, 2000);
  const int cases[][2] = {{0, 500}, {200, 500}, {249, 500}, {250, 500}, {1500, 3000},
                          {2000, 4000}, {2001, 3001}, {3000, 4500}, {INT32_MAX, INT32_MAX}};
  for (const auto &c : cases) {
    BitmapUpdateRTMO(b.get(), c[0]);
    EXPECT_EQ(State(b.get())->rtmo, c[1]) << "rtt " << c[0];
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

constexpr int64_t kNone = BITMAP_NOTHING_DUE;

TEST(Scheduler, FreshSenderGoesInOrderThenWaits) {
  BitmapPtr b = MakeBitmap(11 * 992 - 500, 0, 992);  // 11 blocks
  EXPECT_EQ(Next(b.get(), 11, 1), Range(0, 11));
  // Nothing acknowledged yet, every block on its way: nothing is due.
  EXPECT_EQ(Next(b.get(), 3, 1), std::vector<int64_t>(3, kNone));
}

// The receiver's acknowledgement as the sender merges it: blocks 0 to high
// held but those in missing, at bucket clock t.
void AckAt(BitmapList *b, uint32_t t, int64_t high, const std::set<int64_t> &missing) {
  int64_t first = 0;
  while (first <= high && missing.count(first) == 0) first++;
  // The receiver names the first bit of its first incomplete byte.
  const int64_t from = first / 8 * 8;
  first = from;
  std::vector<uint8_t> bytes(static_cast<size_t>((high - from) / 8 + 1));
  for (int64_t i = from; i <= high; i++)
    if (missing.count(i) == 0)
      bytes[static_cast<size_t>((i - from) / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  ASSERT_EQ(BitmapListUpdateFirstIndexAt(b, first, t), 0);
  ASSERT_EQ(BitmapListUpdateInfoAt(b, bytes.data(), static_cast<int>(bytes.size()), from, t), 0);
}

// Sequences of acknowledgements on a 64-block file sent whole at t = 1, a
// round trip of 100 ms (time-out 500 ms): what each acknowledgement lets
// out, up to the first "nothing due".
TEST(Scheduler, AcknowledgementSequences) {
  struct Ack {
    uint32_t t;
    int64_t high;
    std::set<int64_t> missing;
    std::vector<int64_t> then;  // blocks due after it (without the final kNone)
  };
  struct Case {
    const char *name;
    std::vector<Ack> acks;
  } cases[] = {
      {"holes below the highest go once; a repeated acknowledgement sends nothing",
       {{50, 40, {5, 9}, {5, 9}}, {60, 40, {5, 9}, {}}, {250, 63, {9}, {9}}}},
      {"the tail is not cycled: resent once an acknowledgement a round trip after it all went "
       "out still lacks it, then again only a round trip after that resend",
       {{50, 40, {}, {}}, {100, 60, {}, {}}, {200, 60, {}, {61, 62, 63}},
        {250, 62, {}, {}}, {400, 62, {}, {63}}}},
      {"blocks a few below the highest may be overtaken: not resent yet",
       {{50, 40, {38, 39}, {}}, {60, 44, {38}, {38}}}},
      {"a lost resend goes again at the next acknowledgement a round trip later",
       {{50, 40, {5}, {5}}, {100, 50, {5}, {}}, {180, 63, {5}, {5}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BitmapPtr b = MakeBitmap(64, 0, 1);
    BitmapUpdateRTMO(b.get(), 100);
    ASSERT_EQ(Next(b.get(), 64, 1), Range(0, 64));
    for (const Ack &a : c.acks) {
      AckAt(b.get(), a.t, a.high, a.missing);
      std::vector<int64_t> want = a.then;
      want.push_back(kNone);
      EXPECT_EQ(Next(b.get(), static_cast<int>(want.size()), a.t), want) << "ack at " << a.t;
    }
  }
}

// Without acknowledgements the bucket time-out still resends what is
// missing, one time-out after the last resend of the bucket.
TEST(Scheduler, TimeOutResendStillHappens) {
  BitmapPtr b = MakeBitmap(64, 0, 1);
  BitmapUpdateRTMO(b.get(), 100);  // 500 ms
  ASSERT_EQ(Next(b.get(), 64, 1), Range(0, 64));
  AckAt(b.get(), 50, 63, {10});
  EXPECT_EQ(Next(b.get(), 2, 50), (std::vector<int64_t>{10, kNone}));  // the hole, once
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 549), kNone);
  EXPECT_EQ(Next(b.get(), 2, 550), (std::vector<int64_t>{10, kNone}));  // the time-out
  // No acknowledgement at all: the whole missing bucket after its time-out.
  BitmapPtr silent = MakeBitmap(64, 0, 1);
  BitmapUpdateRTMO(silent.get(), 100);
  ASSERT_EQ(Next(silent.get(), 64, 1), Range(0, 64));
  EXPECT_EQ(BitmapListNextBlockAt(silent.get(), 500), kNone);
  EXPECT_EQ(Next(silent.get(), 3, 501), Range(0, 3));
}

TEST(Scheduler, OffsetBitmapReturnsAbsoluteBlocks) {
  BitmapPtr b = MakeBitmap(100 * 992, 16 * 992, 992);
  EXPECT_EQ(Next(b.get(), 20, 1), Range(16, 36));
}

TEST(Scheduler, WindowStopsAt80000BytesAhead) {
  BitmapPtr b = MakeBitmap(700000, 0, 1);
  std::vector<int64_t> got = Next(b.get(), 640000, 1);
  EXPECT_EQ(got, Range(0, 640000));
  EXPECT_EQ(b->mark, 80000);
  // The window is full: nothing is due until acknowledgements move it.
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 1), kNone);
  EXPECT_EQ(b->mark, 80000);
  // Acknowledging the first byte lets the window move on by one byte.
  const uint8_t ff = 0xFF;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), &ff, 1, 0), 0);
  ASSERT_EQ(BitmapListUpdateFirstIndex(b.get(), 8), 0);
  std::vector<int64_t> more = Next(b.get(), 80000 * 8, 1);
  EXPECT_NE(std::find(more.begin(), more.end(), 640000), more.end());
  EXPECT_EQ(std::count_if(more.begin(), more.end(), [](int64_t x) { return x >= 0 && x < 8; }), 0);
}

// A bucket whose time-out passed is resent, holes only, before new blocks.
TEST(Scheduler, TimedOutBucketHolesFirst) {
  BitmapPtr b = MakeBitmap(int64_t{20000}, 0, 1);  // 2500 bytes: buckets of 800, 800, 800, 100
  ASSERT_EQ(State(b.get())->buckets.size(), 4u);
  EXPECT_EQ(Next(b.get(), 6400, 10), Range(0, 6400));
  EXPECT_EQ(State(b.get())->buckets[0].last_send, 10u);  // stamped when its last byte opened
  EXPECT_EQ(State(b.get())->buckets[1].last_send, 0u);

  // The receiver holds all of bucket 0 but blocks 5, 77 and 6399.
  std::vector<uint8_t> held(800, 0xFF);
  held[0] &= static_cast<uint8_t>(~(0x80 >> 5));
  held[77 / 8] &= static_cast<uint8_t>(~(0x80 >> (77 % 8)));
  held[799] &= 0xFE;
  ASSERT_EQ(BitmapListUpdateInfoAt(b.get(), held.data(), 800, 0, 20), 0);

  // The acknowledgement's holes below the highest held block go out at once;
  // 6399 lies past it, still on its way as far as the sender knows.
  EXPECT_EQ(Next(b.get(), 3, 30), (std::vector<int64_t>{5, 77, 6400}));
  EXPECT_EQ(State(b.get())->buckets[0].last_send, 30u);  // the resend restarts the time-out
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 30 + 1999), 6401);  // not yet due
  EXPECT_EQ(Next(b.get(), 4, 30 + 2000), (std::vector<int64_t>{5, 77, 6399, 6402}));
  EXPECT_EQ(State(b.get())->buckets[0].last_send, 2030u);  // stamped when its resend reached the end
  EXPECT_EQ(State(b.get())->resend_bucket, -1);
  // Due again only one time-out later.
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 2030 + 1999), 6403);
  BitmapUpdateRTMO(b.get(), 100);  // 500 ms
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 2030 + 500), 5);
}

// Only block 9 of 11 is missing: it is the only block of the file ever
// returned; resend scans may also name the padding positions 11 to 15, and
// between resends nothing is due.
TEST(Scheduler, OnlyTheMissingBlockAndPadding) {
  BitmapPtr b = MakeBitmap(11 * 992, 0, 992);
  EXPECT_EQ(Next(b.get(), 9, 1), Range(0, 9));  // opens both bytes, bucket 0 sent
  const uint8_t held[2] = {0xFF, 0xA0};           // blocks 8 and 10 held
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held, 2, 0), 0);
  std::set<int64_t> seen;
  uint32_t now = 1;
  for (int i = 0; i < 60; i++) {
    now += 700;
    int64_t got = BitmapListNextBlockAt(b.get(), now);
    ASSERT_TRUE(got == 9 || got == kNone || (got >= 11 && got <= 15)) << got;
    seen.insert(got);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{kNone, 9, 11, 12, 13, 14, 15}));
}

// A resend bucket whose holes were all filled meanwhile hands over to the
// first-time window.
TEST(Scheduler, ResendBucketFilledMeanwhile) {
  BitmapPtr b = MakeBitmap(int64_t{16000}, 0, 1);
  Next(b.get(), 6400, 10);
  std::vector<uint8_t> held(800, 0xFF);
  held[100] = 0x00;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held.data(), 800, 0), 0);
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 3000), 800);  // bucket 0 due: resend starts
  EXPECT_EQ(State(b.get())->resend_bucket, 0);
  held[100] = 0xFF;
  ASSERT_EQ(BitmapListUpdateInfo(b.get(), held.data(), 800, 0), 0);
  EXPECT_EQ(BitmapListNextBlockAt(b.get(), 3001), 6400);
  EXPECT_EQ(State(b.get())->resend_bucket, -1);
  EXPECT_EQ(State(b.get())->buckets[0].last_send, 3001u);
}

// A plain bit-by-bit rendering of the scheduler, without the word skipping
// and the due-time shortcut, run side by side with the real one over random
// acknowledgements and clock steps.
int64_t ReferenceNext(BitmapList *bm, uint32_t now) {
  BitmapSendState *st = State(bm);
  auto held = [&](int64_t i) { return (bm->bytes[i >> 3] & (0x80 >> (i & 7))) != 0; };
  auto stamp = [&](BucketRec &b) { b.last_send = now == 0 ? 1 : now; };
  auto find = [&](int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < to; i++)
      if (!held(i)) return i;
    return int64_t{-1};
  };
  const int64_t fb = bm->first_block;
  if (st->resend_bucket >= 0) {
    BucketRec &b = st->buckets[st->resend_bucket];
    int64_t end = b.first_bit + b.bytes * 8;
    int64_t i = find(st->resend_cursor, end);
    if (i >= 0) {
      st->resend_cursor = i + 1;
      if (i + 1 == end) {
        stamp(b);
        st->resend_bucket = -1;
      }
      return fb + i;
    }
    stamp(b);
    st->resend_bucket = -1;
  }
  for (int64_t k = st->first_bucket; k < static_cast<int64_t>(st->buckets.size()); k++) {
    BucketRec &b = st->buckets[k];
    if (b.last_send == 0) break;
    if (now - b.last_send < static_cast<uint32_t>(st->rtmo)) continue;
    int64_t end = b.first_bit + b.bytes * 8;
    int64_t i = find(std::max(b.first_bit, bm->first_byte * 8), end);
    if (i < 0) {
      stamp(b);
      continue;
    }
    st->resend_bucket = static_cast<int>(k);
    st->resend_cursor = i + 1;
    if (i + 1 == end) {
      stamp(b);
      st->resend_bucket = -1;
    }
    return fb + i;
  }
  auto all_sent = [&] {
    st->sent_all = true;
    st->sent_all_at = now;
  };
  if (st->hole_cursor < st->hole_end) {
    int64_t i = find(std::max(st->hole_cursor, bm->first_byte * 8), st->hole_end);
    if (i >= 0) {
      st->hole_cursor = i + 1;
      st->hole_sent = now;
      BucketRec &b = st->buckets[static_cast<size_t>(i / (st->bucket_size * 8))];
      if (b.last_send != 0) stamp(b);
      if (i + 1 >= st->hole_end && st->hole_end >= bm->bits) all_sent();
      return fb + i;
    }
    if (st->hole_end >= bm->bits) all_sent();
    st->hole_cursor = st->hole_end;
  }
  bm->mark = std::max<int64_t>(bm->mark, 1);
  int64_t last = std::min(bm->mark * 8 - 1, bm->bits - 1);
  if (st->scan <= last) {
    int64_t i = find(st->scan, last + 1);
    if (i >= 0) {
      st->scan = i + 1;
      if (i + 1 >= bm->bits) all_sent();
      return fb + i;
    }
    if (st->scan < bm->bits && last + 1 >= bm->bits) all_sent();
    st->scan = last + 1;
  }
  if (st->scan < bm->bits && bm->mark < bm->size && bm->mark - bm->first_byte < st->window) {
    bm->mark++;
    if (bm->mark % st->bucket_size == 0 || bm->mark * 8 >= bm->bits)
      stamp(st->buckets[(bm->mark - 1) / st->bucket_size]);
    int64_t i = st->scan++;
    if (i + 1 >= bm->bits) all_sent();
    return fb + i;
  }
  return BITMAP_NOTHING_DUE;
}

TEST(Scheduler, MatchesPlainRendering) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    srand(seed);
    // Small buckets and a small window so that every path runs often.
    const int64_t size = 3000 + rand() % 5000;
    BitmapPtr real(CreateBitmapList(size, 0, 1));
    BitmapPtr ref(CreateBitmapList(size, 0, 1));
    const int bucket_size = 16 + rand() % 40;
    BitmapSendStateOf(real.get(), bucket_size)->window =
        BitmapSendStateOf(ref.get(), bucket_size)->window = 50 + rand() % 100;
    std::vector<bool> receiver(static_cast<size_t>(size));
    uint32_t now = 1;
    for (int step = 0; step < 30000; step++) {
      int64_t a = BitmapListNextBlockAt(real.get(), now);
      int64_t b = ReferenceNext(ref.get(), now);
      ASSERT_EQ(a, b) << "step " << step;
      if (a >= 0 && a < size && rand() % 10 != 0) receiver[static_cast<size_t>(a)] = true;  // 10 % lost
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
          ASSERT_EQ(BitmapListUpdateFirstIndexAt(bm, first, now), 0);
          ASSERT_EQ(BitmapListUpdateInfoAt(bm, bytes.data(), static_cast<int>(bytes.size()), first, now), 0);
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
  BitmapPtr b = MakeBitmap(int64_t{64000} * 992, 0, 992);
  std::thread acks([&] {
    std::vector<uint8_t> held(1, 0xFF);
    for (int64_t byte = 0; byte < 4000; byte++) {
      BitmapListUpdateInfo(b.get(), held.data(), 1, byte * 8);
      BitmapListUpdateFirstIndex(b.get(), (byte + 1) * 8);
    }
  });
  for (int i = 0; i < 40000; i++) {
    int64_t x = BitmapListNextBlock(b.get());
    if (x == kNone) continue;
    ASSERT_GE(x, 0);
    ASSERT_LT(x, b->size * 8);
  }
  acks.join();
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.get()), 4000 * 8);
}
// A receiver that got only block 0 offers that byte on resuming; a sender set
// up from it never sends block 0 again.
TEST(Scheduler, ResumedFromBlockZeroNeverResendsIt) {
  BitmapPtr b = MakeBitmap(10000, 0, 992);  // 11 blocks, 2 bytes
  ASSERT_EQ(BitmapListSetBit(b.get(), 0), 1);
  std::vector<uint8_t> file;
  ASSERT_EQ(QMFEncode(b.get(), &file), 0);
  BitmapList *raw = nullptr;
  ASSERT_EQ(QMFParse(file.data(), file.size(), &raw), 0);
  BitmapPtr loaded(raw);
  EXPECT_EQ(State(loaded.get())->buckets.size(), 1u);  // a loaded bitmap schedules too

  // The handshake's resume option, merged as the sender does.
  uint8_t node[8] = {};
  int len = sizeof node;
  int64_t off = -1;
  ASSERT_EQ(BitmapListGetFirstNode(loaded.get(), node, &len, &off), 0);
  ASSERT_EQ(len, 1);
  BitmapPtr sender(CreateSendBitmap(10000, off, 992));
  ASSERT_EQ(BitmapListUpdateInfo(sender.get(), node, len, off / 992), 0);
  // Blocks 1-10 in order, then nothing until acknowledgements: never block 0.
  EXPECT_EQ(Next(sender.get(), 10, 1), Range(1, 11));
  EXPECT_EQ(Next(sender.get(), 3, 1), std::vector<int64_t>(3, kNone));
}

}  // namespace
