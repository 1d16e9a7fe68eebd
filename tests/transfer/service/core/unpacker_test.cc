// Segment layout, checked together with the node's reading of the same ids
// and sizes, and the segment-state text of file jobs.
#include "transfer/service/core/unpacker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "node/service/storage.h"
#include "transfer/service/record_id.h"

namespace {

using namespace transfer::service::core;
namespace models = transfer::models;

// Size units for the layout table; GiB also bounds the largest layouts the default unpacker
// accepts.
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// count segments of size each.
struct Run {
  uint64_t count;
  uint64_t size;
};

// One expected layout: the unpacker to cut with, the file size in bytes, and the segments it
// should give as runs.
struct LayoutCase {
  const char* name;
  ClassicUnpacker unpacker;
  uint64_t size;
  std::vector<Run> want;  // empty: no segments
};

// Flattens runs into one size per segment, so {{24, 85899345}, {1, 85899368}} becomes 25 entries.
std::vector<uint64_t> Expand(const std::vector<Run>& runs) {
  std::vector<uint64_t> out;
  for (const auto& r : runs) out.insert(out.end(), r.count, r.size);
  return out;
}

// The size rows trace the cut. For 2 GiB, 2147483648 / 25 truncates to 85899345 for each of 24
// segments, and the last takes the rest: 2147483648 - 24 * 85899345 = 85899368. For 1310720001,
// the first 24 chunks stay whole and the last takes 52428800 + 1.
TEST(Unpacker, LayoutTableAgreesWithTheNode) {
  const ClassicUnpacker d = DefaultUnpacker;
  const LayoutCase cases[] = {
      {"empty", d, 0, {}},
      {"one byte", d, 1, {{1, 1}}},
      {"one chunk", d, 52428800, {{1, 52428800}}},
      {"one byte over a chunk", d, 52428801, {{1, 52428800}, {1, 1}}},
      {"two chunks", d, 104857600, {{2, 52428800}}},
      {"min times count", d, 1310720000, {{25, 52428800}}},
      {"one byte over min times count", d, 1310720001, {{24, 52428800}, {1, 52428801}}},
      {"2 GiB", d, 2 * GiB, {{24, 85899345}, {1, 85899368}}},
      {"25 max segments and one byte", d, 53687091201, {{24, 2147483648}, {1, 2147483649}}},
      {"exact multiple of max", d, 64424509440, {{30, 2147483648}}},
      {"one byte over a multiple of max", d, 64424509441, {{30, 2147483648}, {1, 1}}},
      {"253 segments, the state text's limit", d, 253 * 2 * GiB, {{253, 2 * GiB}}},
      {"largest size allowed", d, kMaxSegments * 2 * GiB, {{kMaxSegments, 2 * GiB}}},
      {"unbounded 1000", NewClassicUnpacker(10, 4, 0), 1000, {{4, 250}}},
      {"unbounded 1003", NewClassicUnpacker(10, 4, 0), 1003, {{3, 250}, {1, 253}}},
      {"unbounded 40", NewClassicUnpacker(10, 4, 0), 40, {{4, 10}}},
      {"unbounded 35", NewClassicUnpacker(10, 4, 0), 35, {{3, 10}, {1, 5}}},
      {"unbounded largest", NewClassicUnpacker(10, 4, 0), UINT64_MAX, {{3, UINT64_MAX / 4}, {1, UINT64_MAX - 3 * (UINT64_MAX / 4)}}},
      {"min times count past 64 bits", NewClassicUnpacker(uint64_t{1} << 62, 8, 0), UINT64_MAX, {{3, uint64_t{1} << 62}, {1, (uint64_t{1} << 62) - 1}}},
  };
  const std::string file_id = transfer::service::NewRecordId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = c.unpacker.GenerateSegments(file_id, c.size);
    ASSERT_TRUE(segs) << segs.error().text;
    const auto want = Expand(c.want);
    ASSERT_EQ(segs->size(), want.size());
    EXPECT_TRUE(*segs == want);
    EXPECT_EQ(std::accumulate(segs->begin(), segs->end(), uint64_t{0}), c.size) << "the segments cover the file";
    // A zero-size file has no segment to look up, so only the sum check applies to it.
    if (segs->empty()) continue;

    // The file row and the node's file description carry count and chunk; both give the sizes back.
    models::File file;
    file.Size = c.size;
    file.NumSegs = static_cast<int>(segs->size());
    file.SegAvgSize = segs->front();
    transfer::api::msg::FileInfo info;
    info.Size = c.size;
    info.NumSegs = file.NumSegs;
    info.SegAvgSize = file.SegAvgSize;
    info.SegStartNo = c.unpacker.SegStartNo();
    const int n = file.NumSegs;
    // The set drops duplicate picks. For n = 1 it holds {-1, 0, 1}, and the range check below
    // keeps only 0.
    std::set<int> indexes = {0, 1, n / 2, n - 2, n - 1};
    for (int i : indexes) {
      if (i < 0 || i >= n) continue;
      const std::string id = c.unpacker.GenerateSegmentId(file_id, i);
      // Ids number segments from 1, so index i is written as i + 1.
      EXPECT_EQ(id, fmt::format("{}-{}", file_id, i + 1));
      auto mine = c.unpacker.SegmentIndex(id);
      auto node = node::service::GetSegmentIndex(id, info);
      // The unpacker and the node must parse every id to the same index; if they disagree, the two
      // sides would address different segments.
      ASSERT_TRUE(mine && node) << id;
      EXPECT_EQ(*mine, i);
      EXPECT_EQ(*node, i);
      EXPECT_EQ(file.SegmentSize(i), (*segs)[i]) << i;
      EXPECT_EQ(node::service::SegmentSize(i, info), (*segs)[i]) << i;
    }
    // Indexes just outside the file (-1 and n) give size 0 on both sides.
    for (int64_t out : {-1, n}) {
      EXPECT_EQ(file.SegmentSize(out), 0u);
      EXPECT_EQ(node::service::SegmentSize(out, info), 0u);
    }
  }
}

// With the default unpacker, a size above kMaxSegments whole 2 GiB segments is refused, and so is
// UINT64_MAX.
TEST(Unpacker, RefusedLayouts) {
  const std::string file_id = transfer::service::NewRecordId();
  auto over = DefaultUnpacker.GenerateSegments(file_id, kMaxSegments * 2 * GiB + 1);
  ASSERT_FALSE(over) << "a size may not force an unbounded list";
  auto largest = DefaultUnpacker.GenerateSegments(file_id, UINT64_MAX);
  EXPECT_FALSE(largest);
  // Zero chunk and zero count are invalid. With 100 and 5, a third value of 50 is invalid while 0
  // is valid. An invalid unpacker gives no layout at all.
  for (auto bad : {NewClassicUnpacker(0, 4, 0), NewClassicUnpacker(10, 0, 0), NewClassicUnpacker(100, 5, 50)}) {
    EXPECT_FALSE(bad.IsValid()) << bad.String();
    EXPECT_FALSE(bad.GenerateSegments(file_id, 1000)) << "an invalid unpacker cuts nothing: " << bad.String();
  }
  EXPECT_TRUE(NewClassicUnpacker(100, 5, 0).IsValid());
  EXPECT_TRUE(DefaultUnpacker.IsValid());
  EXPECT_EQ(DefaultUnpacker.String(), "<Unpacker(52428800 25 2147483648)>");
}

// The two parsers must agree on errors too, down to the message text. An id splits on '-' into
// exactly two parts, so "abc--1" and "a-b-3" are refused as whole ids.
TEST(Unpacker, SegmentIdsBothParsersRead) {
  struct Case {
    const char* id;
    // The id's number minus one, so "abc-0" reads as -1 and the largest int64 reads as one less.
    int64_t index;      // when ok
    const char* error;  // nullptr: ok
  } cases[] = {
      {"abc-1", 0, nullptr},
      {"abc-25", 24, nullptr},
      {"abc-0", -1, nullptr},
      {"abc-+7", 6, nullptr},
      {"abc--1", 0, "Invalid seg id: abc--1"},
      {"a-b-3", 0, "Invalid seg id: a-b-3"},
      {"abc", 0, "Invalid seg id: abc"},
      {"", 0, "Invalid seg id: "},
      {"abc-", 0, "parsing \"\": invalid syntax"},
      {"abc-x", 0, "parsing \"x\": invalid syntax"},
      {"abc-1 ", 0, "parsing \"1 \": invalid syntax"},
      {"abc-+", 0, "parsing \"+\": invalid syntax"},
      {"abc-9223372036854775807", 9223372036854775806, nullptr},
      {"abc-9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"abc--9223372036854775808", 0, "Invalid seg id: abc--9223372036854775808"},
  };
  // The node parser gets its starting number from the unpacker, so both read ids with the same
  // base.
  transfer::api::msg::FileInfo info;
  info.SegStartNo = DefaultUnpacker.SegStartNo();
  for (const auto& c : cases) {
    auto mine = DefaultUnpacker.SegmentIndex(c.id);
    auto node = node::service::GetSegmentIndex(c.id, info);
    if (c.error == nullptr) {
      ASSERT_TRUE(mine && node) << c.id;
      EXPECT_EQ(*mine, c.index) << c.id;
      EXPECT_EQ(*node, c.index) << c.id;
    } else {
      ASSERT_FALSE(mine) << c.id;
      ASSERT_FALSE(node) << c.id;
      EXPECT_EQ(mine.error().text, c.error);
      EXPECT_EQ(node.error().text, c.error);
    }
  }
  EXPECT_EQ(DefaultUnpacker.GenerateSegmentId("f", 0), "f-1");
}

// A thousand package ids must all be distinct and have the record-id shape.
TEST(Unpacker, RecordIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = DefaultUnpacker.GeneratePackageId("", "", "");
    EXPECT_TRUE(transfer::service::IsRecordId(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // File indexes up to 19999 are accepted; 20000 and INT32_MAX both fail.
  auto last = DefaultUnpacker.GenerateFileId("p", 19999);
  ASSERT_TRUE(last);
  EXPECT_TRUE(transfer::service::IsRecordId(*last));
  auto over = DefaultUnpacker.GenerateFileId("p", 20000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "too many files");
  EXPECT_FALSE(DefaultUnpacker.GenerateFileId("p", INT32_MAX)) << "no overflow past the bound";
}

// After the "0b" prefix, each byte gives one state: its value minus '0', taken as an unsigned
// byte. So 'x' (120) gives 72, 0xff gives 207, and '/' (47) wraps to 255.
TEST(SegsState, TextRoundTripAndMalformedTexts) {
  struct Case {
    std::string text;
    std::vector<int> states;
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"0b", {}, true},
      {"0b021", {0, 2, 1}, true},
      {"0b2210", {2, 2, 1, 0}, true},
      {"0b2x", {2, 72}, true},
      {std::string("0b\xff", 3), {207}, true},
      {std::string("0b/", 3), {255}, true},
      {"1b0", {}, false},
      {"0c0", {}, false},
      {"0", {}, false},
      {"b0", {}, false},
  };
  for (const auto& c : cases) {
    models::FileJob j;
    j.SegsStateBitmap = c.text;
    // The list starts as {9, 9}, so each case checks that loading replaces it. On a malformed text
    // the list is left empty.
    j.SegsState = std::vector<int>{9, 9};
    auto loaded = j.LoadSegsState();
    EXPECT_EQ(loaded.has_value(), c.ok) << c.text;
    if (!loaded) {
      EXPECT_EQ(loaded.error().text, "Invalid segments state bitmap string");
    }
    ASSERT_TRUE(j.SegsState);
    EXPECT_EQ(*j.SegsState, c.states) << c.text;
    // Texts longer than the bare prefix must be written back byte for byte.
    if (c.ok && c.text.size() > 2) {
      j.SegsStateBitmap = "changed";
      ASSERT_TRUE(j.SegsStateToString());
      EXPECT_EQ(j.SegsStateBitmap, c.text) << "written back as it was read";
    }
  }
  models::FileJob j;
  j.SegsStateBitmap = "kept";
  ASSERT_TRUE(j.SegsStateToString());
  EXPECT_EQ(j.SegsStateBitmap, "kept") << "an absent list leaves the text";
  // An empty list writes "", not "0b".
  j.SegsState.emplace();
  ASSERT_TRUE(j.SegsStateToString());
  EXPECT_EQ(j.SegsStateBitmap, "");
  // Setting an index past the end grows the list with zeros up to that index.
  j.SetSegState(3, 2);
  EXPECT_EQ(*j.SegsState, (std::vector<int>{0, 0, 0, 2}));
  j.SegsState = std::vector<int>{1, 1, 1, 1, 1};
  j.SetSegState(3, 2);
  EXPECT_EQ(*j.SegsState, (std::vector<int>{1, 1, 1, 2, 1}));
  j.SetSegState(-1, 2);
  EXPECT_EQ(j.SegsState->size(), 5u) << "a negative index changes nothing";
  j.SegsState = std::vector<int>{0, 2, 1};
  ASSERT_TRUE(j.SegsStateToString());
  EXPECT_EQ(j.SegsStateBitmap, "0b021");
}

}  // namespace
