// The link's decisions on a virtual clock: no real time, no sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "linkem/link_model.h"
#include "linkem/options.h"

namespace linkem {
namespace {

using namespace std::chrono_literals;
using Fate = LinkModel::Fate;

const TimePoint kT0 = TimePoint{} + 1s;

LinkParams Params(std::uint64_t rate_bps, std::uint64_t queue_bytes, std::chrono::nanoseconds delay) {
  LinkParams p;
  p.rate_bps = rate_bps;
  p.queue_bytes = queue_bytes;
  p.delay = delay;
  return p;
}

// 1500 bytes at 12 Mbit/s take exactly 1 ms: a burst leaves one per ms,
// each one delay later, and an idle link starts afresh.
TEST(LinkModel, SerializesBackToBackAtTheRate) {
  LinkModel link(Params(12'000'000, 1'000'000, 20ms), 1);
  for (int k = 0; k < 5; ++k) {
    const auto v = link.Admit(kT0, 1500);
    ASSERT_EQ(v.fate, Fate::kForward);
    EXPECT_EQ(v.due, kT0 + (k + 1) * 1ms + 20ms) << "packet " << k;
  }
  const auto later = link.Admit(kT0 + 1s, 1500);
  EXPECT_EQ(later.due, kT0 + 1s + 1ms + 20ms);
}

// The queue bounds the pending work, the unsent rest of the packet on the
// wire included: 3000 bytes hold two 1500-byte packets of a burst.
TEST(LinkModel, DropsWhenTheQueueIsFull) {
  LinkModel link(Params(12'000'000, 3000, 0ms), 1);
  std::vector<Fate> fates;
  for (int k = 0; k < 4; ++k) fates.push_back(link.Admit(kT0, 1500).fate);
  EXPECT_EQ(fates, (std::vector<Fate>{Fate::kForward, Fate::kForward, Fate::kQueueFull, Fate::kQueueFull}));
  // Once the first packet is out there is room for one more, not two.
  EXPECT_EQ(link.Admit(kT0 + 1ms, 1500).fate, Fate::kForward);
  EXPECT_EQ(link.Admit(kT0 + 1ms, 1500).fate, Fate::kQueueFull);
}

// Loss follows its fraction, repeats with the seed and differs per direction.
TEST(LinkModel, LossIsSeededAndNearItsFraction) {
  auto lost = [](std::uint64_t seed, std::uint64_t stream, std::vector<bool>* pattern) {
    LinkParams p = Params(0, 0, 0ms);
    p.loss = 0.1;
    p.seed = seed;
    LinkModel link(p, stream);
    int n = 0;
    for (int k = 0; k < 100'000; ++k) {
      const bool l = link.Admit(kT0, 100).fate == Fate::kLost;
      n += l;
      if (pattern && k < 64) pattern->push_back(l);
    }
    return n;
  };
  std::vector<bool> a, b, c;
  const int n = lost(7, 1, &a);
  EXPECT_NEAR(n, 10'000, 500);
  EXPECT_EQ(lost(7, 1, &b), n);
  EXPECT_EQ(a, b);
  lost(7, 2, &c);
  EXPECT_NE(a, c);
}

// A reordered packet is held back; a duplicate takes its own turn on the wire.
TEST(LinkModel, ReorderHoldsBackAndDuplicateFollows) {
  LinkParams p = Params(12'000'000, 1'000'000, 10ms);
  p.reorder = 1;
  p.reorder_delay = 3ms;
  p.duplicate = 1;
  LinkModel link(p, 1);
  const auto v = link.Admit(kT0, 1500);
  ASSERT_EQ(v.fate, Fate::kForward);
  EXPECT_TRUE(v.reordered);
  EXPECT_EQ(v.due, kT0 + 1ms + 10ms + 3ms);
  EXPECT_TRUE(v.duplicate);
  EXPECT_EQ(v.duplicate_due, kT0 + 2ms + 10ms);
}

TEST(LinkModel, DefaultQueueIsOneBandwidthDelayProduct) {
  EXPECT_EQ(DefaultQueueBytes(100'000'000, 50ms, 1500), 1'250'000u);  // 100 Mbit/s x 100 ms
  EXPECT_EQ(DefaultQueueBytes(1'000'000, 0ms, 1500), 16u * 1500);     // floor
}

TEST(Options, ParsesRates) {
  const struct {
    std::string text;
    std::uint64_t bps;
  } good[] = {{"0", 0}, {"2500", 2500}, {"10k", 10'000}, {"100M", 100'000'000}, {"1.5G", 1'500'000'000}};
  for (const auto& c : good) EXPECT_EQ(ParseRate(c.text), c.bps) << c.text;
  for (const std::string bad : {"", "M", "-1M", "10x", "1e30"}) EXPECT_FALSE(ParseRate(bad)) << bad;
}

}  // namespace
}  // namespace linkem
