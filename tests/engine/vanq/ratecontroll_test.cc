/*
 * Tests the bandwidth estimator: a Bwe created by BweCreate keeps a window of up to 64 samples,
 * each added by PushStatSample, and every EstimateBandwidth call steps the estimate by the newest
 * sample. The state moves from converging through tuning to balancing; the tests pin this by
 * setting and reading the estimator's fields directly, not only through BweGetEstimate and
 * BweGetState. Loss is in tenths of a percent, 0..1000, as MakeStatSample computes it, and rates
 * are 64-bit, which the sort and the wide-rate sample check.
 */
#include "engine/vanq/ratecontroll.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr call BweDestroy, so the estimator is released on every exit from a test,
// including a failed ASSERT.
struct BweDeleter {
  void operator()(Bwe *b) const { BweDestroy(b); }
};
using BwePtr = std::unique_ptr<Bwe, BweDeleter>;

// Only time, the two rates and loss are set. Every other sample field stays zero.
StatSample Sample(uint32_t time, int64_t send, int64_t receive, int loss) {
  StatSample s{};
  s.time = time;
  s.send_rate = send;
  s.receive_rate = receive;
  s.loss = loss;
  return s;
}

// One estimate per pushed sample, so each step sees exactly one new newest sample.
void PushAndEstimate(Bwe *b, const StatSample &s) {
  PushStatSample(b, &s);
  EstimateBandwidth(b);
}

TEST(BweTest, CreateStartsConvergingWithHoldPeriod) {
  BwePtr b(BweCreate());
  ASSERT_NE(b, nullptr);
  // A new estimator has no samples and no estimate and starts converging, with a balancing period
  // of 10000.
  EXPECT_EQ(b->state, BWE_STATE_CONVERGING);
  EXPECT_EQ(b->count, 0);
  EXPECT_EQ(b->estimate, 0);
  EXPECT_EQ(b->balancing_period, 10000u);
  EstimateBandwidth(b.get());  // no samples: nothing to do
  EXPECT_EQ(BweGetEstimate(b.get()), 0);
}

// The first sample sets the estimate from its receive rate by loss band.
TEST(BweTest, FirstSampleByLossBand) {
  struct Case {
    int loss;
    int64_t estimate;
    bool descending;
  };
  // With receive rate 1000000, loss 0 doubles it, loss 1..50 gives x 1.5, 51..600 gives x 1.25,
  // and above 600 keeps the rate and sets the descending flag.
  const Case cases[] = {
      {0, 2000000, false},   {1, 1500000, false},   {30, 1500000, false},
      {50, 1500000, false},  {51, 1250000, false},  {200, 1250000, false},
      {600, 1250000, false}, {601, 1000000, true},  {700, 1000000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("loss " + std::to_string(c.loss));
    BwePtr b(BweCreate());
    PushAndEstimate(b.get(), Sample(1000, 1000000, 1000000, c.loss));
    EXPECT_EQ(b->estimate, c.estimate);
    EXPECT_EQ(b->descending != 0, c.descending);
    EXPECT_EQ(b->state, BWE_STATE_CONVERGING);
  }
}

// Sequences of samples through the converging state, each checked after the
// last step.
TEST(BweTest, ConvergingSequences) {
  struct Case {
    const char *name;
    std::vector<StatSample> samples;
    int64_t estimate;
    bool descending;
    int state;
  };
  const Case cases[] = {
      // Sending 1.5 x more brought nothing more (delta 1000 > 500 and > 100 x
      // 5/4): saturation found, the estimate falls to the highest receive rate.
      {"saturation",
       {Sample(1000, 1000000, 1000000, 100), Sample(2000, 1500000, 1000000, 333)},
       1000000, true, BWE_STATE_CONVERGING},
      // Send ratio exactly 1.2 is not above it: keep doubling.
      {"ratio 1.2 keeps doubling",
       {Sample(1000, 1000000, 1000000, 0), Sample(2000, 1200000, 1000000, 0)},
       4000000, false, BWE_STATE_CONVERGING},
      // The extra sending mostly arrived (delta 200): no saturation.
      {"extra sending arrived",
       {Sample(1000, 1000000, 1000000, 0), Sample(2000, 2000000, 1800000, 0)},
       4000000, false, BWE_STATE_CONVERGING},
      // Descent still above 110 % of the highest receive rate: stays.
      {"descent goes on",
       {Sample(1000, 3333333, 1000000, 700), Sample(2000, 1200000, 900000, 100),
        Sample(3000, 1100001, 950000, 20)},
       1000000, true, BWE_STATE_CONVERGING},
      // One sample at 1050000 (<= 1100000) ends the descent: lowest loss 20.
      {"descent ends",
       {Sample(1000, 3333333, 1000000, 700), Sample(2000, 1200000, 900000, 100),
        Sample(3000, 1050000, 950000, 20)},
       1020000, true, BWE_STATE_TUNING},
      {"descent ends at exactly 110 %",
       {Sample(1000, 3333333, 1000000, 700), Sample(2000, 1100000, 900000, 100)},
       1100000, true, BWE_STATE_TUNING},
      // Lowest loss above 300: the loss term is ignored.
      {"descent ends with heavy loss",
       {Sample(1000, 3333333, 1000000, 700), Sample(2000, 1000000, 500000, 400)},
       1000000, true, BWE_STATE_TUNING},
      // The doubled estimate reaches 4 x the highest send rate: balancing at
      // highest x (minloss + 1000) / 1000.
      {"jump to balancing",
       {Sample(1000, 100000, 100000, 0), Sample(2000, 100000, 90000, 10)},
       100000, false, BWE_STATE_BALANCING},
  };
  // Each case starts from a new estimator, so only its own samples shape the result.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BwePtr b(BweCreate());
    for (const StatSample &s : c.samples) PushAndEstimate(b.get(), s);
    EXPECT_EQ(b->estimate, c.estimate);
    EXPECT_EQ(b->descending != 0, c.descending);
    EXPECT_EQ(b->state, c.state);
    uint32_t newest = c.samples.back().time;
    if (c.state == BWE_STATE_TUNING) {
      EXPECT_EQ(b->tuning_time, newest);
    }
    if (c.state == BWE_STATE_BALANCING) {
      EXPECT_EQ(b->balancing_time, newest);
      EXPECT_EQ(b->saved_estimate, c.estimate);
      EXPECT_EQ(b->sub_state, BWE_SUB_HOLD);
    }
  }
}

// Receive rates that never grow and a send rate of 0 would double the
// estimate for ever: it saturates instead of overflowing.
TEST(BweTest, ConvergingEstimateSaturates) {
  BwePtr b(BweCreate());
  // Send rate 0 is never more than 1.2 x the previous sample, so no saturation is found. 200
  // doublings would overflow 64 bits, yet the estimate stops at BWE_MAX_RATE.
  for (uint32_t t = 1; t <= 200; t++) PushAndEstimate(b.get(), Sample(t * 1000, 0, 1000, 0));
  EXPECT_EQ(b->state, BWE_STATE_CONVERGING);
  EXPECT_EQ(b->estimate, BWE_MAX_RATE);
}

// One step of tuning or balancing from a prepared state: two samples, the
// older at the phase time, the newest as given.
struct StepCase {
  const char *name;
  int state;
  int sub;
  int64_t estimate;
  int saved_loss;
  int64_t saved_estimate;
  // Balancing period before the step. The next step waits until this many ms have passed since
  // balancing_time.
  uint32_t period;
  StatSample newest;  // phase time is 1000
  // expected
  int64_t estimate_after;
  int state_after;
  int sub_after;
  uint32_t period_after;
  int64_t saved_estimate_after;
  int saved_loss_after;
};

// Sets the state, sub-state, estimate, saved values and period, and puts both phase times at 1000.
// It then pushes an older sample at 1000 (1000000 sent and received, no loss) so that
// EstimateBandwidth has two samples for the newest one to follow.
void RunStep(const StepCase &c) {
  SCOPED_TRACE(c.name);
  BwePtr b(BweCreate());
  b->state = c.state;
  b->sub_state = c.sub;
  b->estimate = c.estimate;
  b->saved_loss = c.saved_loss;
  b->saved_estimate = c.saved_estimate;
  b->balancing_period = c.period;
  b->tuning_time = 1000;
  b->balancing_time = 1000;
  StatSample old = Sample(1000, 1000000, 1000000, 0);
  PushStatSample(b.get(), &old);
  PushAndEstimate(b.get(), c.newest);
  EXPECT_EQ(b->estimate, c.estimate_after);
  EXPECT_EQ(b->state, c.state_after);
  EXPECT_EQ(b->sub_state, c.sub_after);
  EXPECT_EQ(b->balancing_period, c.period_after);
  EXPECT_EQ(b->saved_estimate, c.saved_estimate_after);
  EXPECT_EQ(b->saved_loss, c.saved_loss_after);
}

TEST(BweTest, TuningSteps) {
  const int T = BWE_STATE_TUNING, B = BWE_STATE_BALANCING;
  const uint32_t P = BWE_PERIOD_HOLD;
  // A step happens only once 3000 ms have passed since tuning_time: 3999 does nothing, 4000 acts.
  // A probe raises the estimate by 10%, 1000000 to 1100000. After backing off, loss 60 gives
  // 1000000 x 1060 / 1000 = 1060000 and moves to balancing, saving that estimate and loss.
  const StepCase cases[] = {
      {"2999 ms: nothing", T, 0, 1000000, 0, 0, P, Sample(3999, 1000000, 900000, 0),
       1000000, T, 0, P, 0, 0},
      {"3000 ms: probe up", T, 0, 1000000, 0, 0, P, Sample(4000, 1000000, 900000, 0),
       1100000, T, 1, P, 0, 0},
      {"loss 4: back off to receive", T, 0, 1000000, 0, 0, P,
       Sample(4000, 1000000, 900000, 4), 900000, T, 2, P, 0, 0},
      {"backed off, loss 60: scale by loss", T, 2, 1000000, 0, 0, P,
       Sample(4000, 1000000, 900000, 60), 1060000, B, 0, P, 1060000, 60},
      {"backed off, big rate: -128000", T, 2, 7000000, 0, 0, P,
       Sample(4000, 1000000, 900000, 10), 6872000, B, 0, P, 6872000, 10},
      {"backed off, at 6400049: -32000", T, 2, 6400049, 0, 0, P,
       Sample(4000, 1000000, 900000, 10), 6368049, B, 0, P, 6368049, 10},
      {"backed off, small rate unchanged", T, 2, 64000, 0, 0, P,
       Sample(4000, 1000000, 900000, 10), 64000, B, 0, P, 64000, 10},
      {"probing, loss 4: x 0.9", T, 1, 1000000, 0, 0, P, Sample(4000, 1000000, 900000, 4),
       900000, B, 0, P, 900000, 3},
      {"probing, overshoot: receive rate", T, 1, 1210000, 0, 0, P,
       Sample(4000, 1000000, 950000, 0), 950000, B, 0, P, 950000, 3},
      {"probing, ratio 1.1: up again", T, 1, 1100000, 0, 0, P,
       Sample(4000, 1000000, 950000, 0), 1210000, T, 1, P, 0, 0},
  };
  for (const StepCase &c : cases) RunStep(c);
}

TEST(BweTest, BalancingSteps) {
  const int B = BWE_STATE_BALANCING;
  // With hold at period 10000, a step runs at 11000. Loss above 600, or above 6/5 of the saved 50
  // (61, not 60), backs off to the receive rate and doubles the period to 20000. Loss 2 probes 10%
  // up with period 3000. Loss back at the saved value restores the saved estimate and resets the
  // period to 10000.
  const StepCase cases[] = {
      {"period not over", B, 0, 5000000, 50, 5000000, 10000, Sample(10999, 4000000, 1000, 900),
       5000000, B, 0, 10000, 5000000, 50},
      {"hold, loss 601: back off", B, 0, 5000000, 50, 5000000, 10000,
       Sample(11000, 4000000, 3000000, 601), 3000000, B, 2, 20000, 5000000, 50},
      {"hold, loss 61 > 6/5 of 50: back off", B, 0, 5000000, 50, 5000000, 10000,
       Sample(11000, 4000000, 3000000, 61), 3000000, B, 2, 20000, 5000000, 50},
      {"hold, loss 60: nothing", B, 0, 5000000, 50, 5000000, 10000,
       Sample(11000, 4000000, 3000000, 60), 5000000, B, 0, 10000, 5000000, 50},
      {"hold, loss 2: probe", B, 0, 5000000, 50, 5000000, 10000,
       Sample(11000, 4000000, 3000000, 2), 5500000, B, 1, 3000, 5000000, 50},
      {"backed off, loss back at saved: restore", B, 2, 3000000, 50, 5000000, 20000,
       Sample(21000, 4000000, 3000000, 50), 5000000, B, 0, 10000, 5000000, 50},
      {"backed off, loss still high", B, 2, 3000000, 50, 5000000, 20000,
       Sample(21000, 4000000, 3000000, 70), 3000000, B, 2, 20000, 5000000, 50},
      {"probing, ratio above 1.2", B, 1, 10000000, 0, 5000000, 3000,
       Sample(4000, 7000000, 7000000, 0), 6872000, B, 0, 300000, 6872000, 0},
      {"probing, loss 4, saved kept", B, 1, 1000000, 0, 9000000, 3000,
       Sample(4000, 1000000, 900000, 4), 968000, B, 0, 300000, 9000000, 0},
      {"probing, all sent: up", B, 1, 1000000, 0, 0, 3000, Sample(4000, 1000000, 1000000, 0),
       1100000, B, 1, 3000, 0, 0},
      {"probing, nothing sent", B, 1, 5000000, 0, 0, 3000, Sample(4000, 0, 0, 0), 0, B, 0,
       300000, 0, 0},
  };
  for (const StepCase &c : cases) RunStep(c);
}

// A full run: converging -> tuning -> balancing, never back.
TEST(BweTest, StatesOnlyMoveForward) {
  BwePtr b(BweCreate());
  // Loss 700 starts a descent with estimate 1000000. The next send of 1000000 is within 110% of
  // the highest receive, so the descent ends and tuning begins at 1000000 x (0 + 1000) / 1000.
  PushAndEstimate(b.get(), Sample(1000, 3333333, 1000000, 700));
  PushAndEstimate(b.get(), Sample(2000, 1000000, 1000000, 0));
  ASSERT_EQ(b->state, BWE_STATE_TUNING);
  EXPECT_EQ(b->estimate, 1000000);
  // Each sample comes 3001 ms after the previous one, so every call steps. Two probes give 1100000
  // and then 1210000, and loss while probing scales by 0.9 to 1089000 and enters balancing.
  PushAndEstimate(b.get(), Sample(5001, 1000000, 1000000, 0));  // up 1
  EXPECT_EQ(b->estimate, 1100000);
  PushAndEstimate(b.get(), Sample(8002, 1100000, 1100000, 0));  // up 2
  EXPECT_EQ(b->estimate, 1210000);
  PushAndEstimate(b.get(), Sample(11003, 1100000, 1050000, 8));  // hit loss
  EXPECT_EQ(b->state, BWE_STATE_BALANCING);
  EXPECT_EQ(b->estimate, 1089000);
  // Loss cycles through 0..39 for almost 400 s, and the state never leaves balancing.
  for (uint32_t t = 12000; t < 400000; t += 1000) {
    PushAndEstimate(b.get(), Sample(t, 1000000, 990000, static_cast<int>(t / 1000 % 40)));
    EXPECT_EQ(BweGetState(b.get()), BWE_STATE_BALANCING);
  }
}

TEST(BweTest, WindowDropsOldestKeepsHighest) {
  BwePtr b(BweCreate());
  for (int i = 0; i < 65; i++) {
    // The first sample has by far the highest receive rate. After 65 pushes into a 64-slot window
    // it is the one dropped, yet highest still holds its 9000000.
    StatSample s = Sample(static_cast<uint32_t>(i), 100, i == 0 ? 9000000 : 100 + i, 0);
    PushStatSample(b.get(), &s);
  }
  EXPECT_EQ(b->count, 64);
  EXPECT_EQ(b->samples[0].time, 1u);
  EXPECT_EQ(b->samples[63].time, 64u);
  EXPECT_EQ(b->samples[63].used, 1);
  EXPECT_EQ(b->highest, 9000000);
}

// Rates 64-bit: differences beyond 32 bits must still order correctly.
TEST(BweTest, SortDescendingWithWideRates) {
  // 6000000000 and 3000000000 differ from the small rates by more than 32 bits can hold. The
  // send-rate comparator must still order them descending, and the loss comparator is checked on
  // the same data.
  const int64_t rates[] = {5, INT64_C(6000000000), 7, INT64_C(3000000000), 1, 7, 0};
  std::vector<StatSample> v;
  for (int64_t r : rates) v.push_back(Sample(0, r, 0, static_cast<int>(r % 997)));
  StatSampleSort(v.data(), static_cast<int>(v.size()), SSCompareSendrate);
  for (size_t i = 1; i < v.size(); i++) EXPECT_GE(v[i - 1].send_rate, v[i].send_rate);
  EXPECT_EQ(v.front().send_rate, INT64_C(6000000000));
  StatSampleSort(v.data(), static_cast<int>(v.size()), SSCompareLossratio);
  for (size_t i = 1; i < v.size(); i++) EXPECT_GE(v[i - 1].loss, v[i].loss);
}

TEST(BweTest, MakeStatSampleGuardsTotalLoss) {
  // 10 lost out of 90 + 10 gives loss 10 x 1000 / 100 = 100. The send rate is scaled by (90 + 10)
  // / 90: 900000 to 1000000. The last argument is returned as echoed_rate.
  StatSample s = MakeStatSample(5, 900000, 90, 10, 123);
  EXPECT_EQ(s.loss, 100);
  EXPECT_EQ(s.send_rate, 1000000);
  EXPECT_EQ(s.echoed_rate, 123);
  s = MakeStatSample(5, 900000, 0, 0, 0);
  EXPECT_EQ(s.loss, 0);
  EXPECT_EQ(s.send_rate, 900000);
  // With nothing received, loss is 1000 and the send rate is 0.
  s = MakeStatSample(5, 0, 0, 7, 0);  // every packet lost
  EXPECT_EQ(s.loss, 1000);
  EXPECT_EQ(s.send_rate, 0);
  // Above 2.1 Gbit/s (bytes/s beyond 32 bits after x 1000).
  s = MakeStatSample(5, INT64_C(5000000000), 999, 1, 0);
  // 5000000000 x 1000 / 999 = 5005005005. The product exceeds 32 bits, so it must be computed in
  // 64.
  EXPECT_EQ(s.send_rate, INT64_C(5005005005));
}

}  // namespace
