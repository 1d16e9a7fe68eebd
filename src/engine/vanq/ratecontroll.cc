// Bandwidth estimator: a three-state machine over a sliding window of the
// channel's once-a-second samples. The integer steps follow the receiver's
// measurement units (bytes/s, loss per mille); factors like 1.1 are applied
// in double precision and truncated.
#include "engine/vanq/ratecontroll.h"

#include <new>

#include "engine/engine_log.h"

namespace {

constexpr const char *kModule = "ratecontroll";

// Each state step, and EstimateBandwidth after it, passes its result through here so that later
// products start from a value in 0..BWE_MAX_RATE.
int64_t ClampRate(int64_t r) {
  if (r < 0) return 0;
  return r > BWE_MAX_RATE ? BWE_MAX_RATE : r;
}

// est x f, truncated toward zero, kept in range.
int64_t Scale(int64_t est, double f) { return ClampRate(static_cast<int64_t>(est * f)); }

// The sender overshoots when it was asked for more than 1.2 times what it
// really sent. Nothing sent at all counts as an overshoot of any positive
// estimate (the quotient would be infinite).
bool Overshoots(int64_t est, int64_t sent) {
  if (sent <= 0) return est > 0;
  // With est 130000 and sent 100000 the quotient is 1.3, an overshoot; 120000 against 100000 is
  // exactly 1.2 and is not one.
  return static_cast<double>(est) / static_cast<double>(sent) > 1.2;
}

// Probing down from a measured send rate: a fixed step that suits the rate's
// magnitude.
int64_t StepDown(int64_t rate) {
  // 7000000 drops to 6872000 and 100000 drops to 68000; at 64000 or below the rate comes back
  // unchanged.
  if (rate > 6400049) return rate - 128000;
  if (rate > 64000) return rate - 32000;
  return rate;
}

int Sign(int64_t d) { return (d > 0) - (d < 0); }

// Lowest loss of the window: sort descending by loss, take the last.
int MinLoss(StatSample *copy, int n) {
  // StatSampleSort puts greater losses first, so the last element holds the smallest; n must be at
  // least 1 and copy is reordered in place.
  StatSampleSort(copy, n, SSCompareLossratio);
  return copy[n - 1].loss;
}

void StateConverging(Bwe *b) {
  const StatSample &newest = b->samples[b->count - 1];
  // A lone first sample sets the estimate from its receive rate by loss band (per mille): receive
  // 8000 at loss 30 gives 12000, at loss 100 gives 10000; above 600 the receive rate itself is
  // kept and the descent begins.
  if (b->count == 1) {
    const StatSample &s = b->samples[0];
    if (s.loss > 600) {
      b->estimate = s.receive_rate;
      b->descending = 1;
    } else if (s.loss > 50) {
      b->estimate = s.receive_rate * 5 / 4;
    } else if (s.loss > 0) {
      b->estimate = s.receive_rate * 3 / 2;
    } else {
      b->estimate = s.receive_rate * 2;
    }
    return;
  }

  // Sorting works on a copy so b->samples keeps arrival order, which PushStatSample's shifting
  // relies on.
  StatSample copy[BWE_WINDOW] = {};
  const int n = b->count;
  for (int i = 0; i < n; i++) copy[i] = b->samples[i];

  if (b->descending) {
    b->estimate = b->highest;
    StatSampleSort(copy, n, SSCompareSendrate);
    // Still sending clearly above what ever arrived: the descent goes on.
    if (copy[n - 1].send_rate > b->highest / 100 * 110) return;
    int minloss = MinLoss(copy, n);
    // With highest 100000 and least loss 20 the estimate becomes 102000; a least loss above 300
    // keeps the highest receive rate unchanged.
    b->estimate = minloss > 300 ? b->highest : b->highest * (minloss + 1000) / 1000;
    b->state = BWE_STATE_TUNING;
    b->tuning_time = newest.time;
    DOLV_LOG(DOLV_LOG_INFO, kModule,
             "Stop descend converging 1, turn to next stage. ebw: %lld, Max rxr: %lld , min lr %d\n",
             static_cast<long long>(b->estimate), static_cast<long long>(b->highest), minloss);
    return;
  }

  // While not descending, each call doubles the estimate until one of the checks below stops it.
  b->estimate = ClampRate(b->estimate * 2);
  StatSampleSort(copy, n, SSCompareSendrate);
  const StatSample a = copy[0];
  const StatSample second = copy[1];
  const StatSample z = copy[n - 1];
  // a and second are the two highest send rates and z the lowest; only a jump of more than 1.2
  // between the top two is judged.
  if (a.send_rate > 0 && second.send_rate > 0 &&
      static_cast<double>(a.send_rate) / static_cast<double>(second.send_rate) > 1.2) {
    // Share (per mille) of the extra sending that never arrived. The ratio
    // test above makes the divisor positive.
    int64_t delta = (second.receive_rate - a.receive_rate) * 1000 /
                        (a.send_rate - second.send_rate) + 1000;
    // Example: a sent 150 and received 110, second sent 100 and received 100; delta is (100 - 110)
    // x 1000 / 50 + 1000 = 800, so the descent starts when 800 also exceeds 1.25 times z's loss.
    if (delta > 500 && delta > static_cast<int64_t>(z.loss) * 5 / 4) {
      b->descending = 1;
      b->estimate = b->highest;
      DOLV_LOG(DOLV_LOG_INFO, kModule,
               "Stop converging 2, delta lr: %d, ebw: %lld, max rxr: %lld, min lr: %d\n",
               static_cast<int>(delta), static_cast<long long>(b->estimate),
               static_cast<long long>(b->highest), z.loss);
    }
  }
  DOLV_LOG(DOLV_LOG_INFO, kModule, "sbr %u, %lld \n", static_cast<unsigned>(a.echoed_rate),
           static_cast<long long>(a.send_rate));
  // Once the estimate is four times the top send rate the sender is not keeping up, so the machine
  // goes straight to balancing; this runs after the descent test and sees any estimate it set.
  if (a.send_rate > 0 && b->estimate / a.send_rate >= 4) {
    int minloss = MinLoss(copy, n);
    b->state = BWE_STATE_BALANCING;
    b->tuning_time = newest.time;
    b->balancing_time = newest.time;
    b->estimate = b->highest * (minloss + 1000) / 1000;
    b->saved_estimate = b->estimate;
    b->saved_loss = minloss;
    b->sub_state = BWE_SUB_HOLD;
    DOLV_LOG(DOLV_LOG_INFO, kModule, "Stop converging 3, ebw: %lld, max rxr: %lld, min lr: %d\n",
             static_cast<long long>(b->estimate), static_cast<long long>(b->highest), minloss);
  }
}

// Saves the estimate and loss that balancing later compares against and restores; the first hold
// waits for whatever period b->balancing_period already holds.
void EnterBalancing(Bwe *b, uint32_t now, int saved_loss) {
  b->state = BWE_STATE_BALANCING;
  b->saved_estimate = b->estimate;
  b->saved_loss = saved_loss;
  b->balancing_time = now;
  b->sub_state = BWE_SUB_HOLD;
}

void StateTuning(Bwe *b) {
  if (b->count < 2) return;
  const StatSample &n = b->samples[b->count - 1];
  // A step happens only after more than 2999 clock units since the last; the unsigned difference
  // stays correct across a clock wrap.
  if (static_cast<uint32_t>(n.time - b->tuning_time) <= 2999) return;
  switch (b->sub_state) {
    case BWE_SUB_HOLD:
      // Loss above 3 per mille backs off to what arrived; otherwise the estimate grows by a tenth,
      // e.g. 100000 to 110000.
      if (n.loss > 3) {
        b->estimate = n.receive_rate;
        b->sub_state = BWE_SUB_BACKED_OFF;
        DOLV_LOG(DOLV_LOG_INFO, kModule, "Tuning down, ebw: %lld \n",
                 static_cast<long long>(b->estimate));
      } else {
        b->estimate = Scale(b->estimate, 1.1);
        b->sub_state = BWE_SUB_PROBING_UP;
        DOLV_LOG(DOLV_LOG_INFO, kModule, "Tuning up 1, ebw: %lld \n",
                 static_cast<long long>(b->estimate));
      }
      break;
    case BWE_SUB_BACKED_OFF:
      // Loss above 50 raises the backed-off rate by the loss share (loss 100 turns 90000 into
      // 99000); lower loss steps it down; either way balancing begins with this loss saved.
      if (n.loss > 50) {
        b->estimate = b->estimate * (n.loss + 1000) / 1000;
      } else {
        b->estimate = StepDown(b->estimate);
      }
      b->estimate = ClampRate(b->estimate);
      EnterBalancing(b, n.time, n.loss);
      DOLV_LOG(DOLV_LOG_INFO, kModule, "Stop tuning 1, ebw: %lld\n",
               static_cast<long long>(b->estimate));
      break;
    case BWE_SUB_PROBING_UP:
      // A probe that brings loss is cut back by a tenth with loss 3 saved; one the sender cannot
      // follow falls back to the receive rate; otherwise the probe continues.
      if (n.loss > 3) {
        b->estimate = Scale(b->estimate, 0.9);
        EnterBalancing(b, n.time, 3);
        DOLV_LOG(DOLV_LOG_INFO, kModule, "Stop tuning 2, ebw: %lld\n",
                 static_cast<long long>(b->estimate));
      } else if (n.send_rate > 0 && Overshoots(b->estimate, n.send_rate)) {
        b->estimate = n.receive_rate;
        EnterBalancing(b, n.time, 3);
      } else {
        b->estimate = Scale(b->estimate, 1.1);
        DOLV_LOG(DOLV_LOG_INFO, kModule, "Tuning up 2, ebw: %lld \n",
                 static_cast<long long>(b->estimate));
      }
      break;
    default:
      break;
  }
  b->tuning_time = n.time;
}

void StateBalancing(Bwe *b) {
  if (b->count < 2) return;
  const StatSample &n = b->samples[b->count - 1];
  if (static_cast<uint32_t>(n.time - b->balancing_time) < b->balancing_period) return;
  switch (b->sub_state) {
    case BWE_SUB_HOLD:
      // With saved loss 100 the hold backs off at loss above 120 (and above 50) or any loss above
      // 600; loss 2 or below probes upward; anything between keeps the estimate and only restarts
      // the period.
      if (n.loss > 600 || (n.loss > b->saved_loss * 6 / 5 && n.loss > 50)) {
        b->estimate = n.receive_rate;
        b->sub_state = BWE_SUB_BACKED_OFF;
        b->balancing_period = BWE_PERIOD_BACKED_OFF;
      } else if (n.loss <= 2) {
        b->estimate = Scale(b->estimate, 1.1);
        b->sub_state = BWE_SUB_PROBING_UP;
        b->balancing_period = BWE_PERIOD_PROBE;
      }
      break;
    case BWE_SUB_BACKED_OFF:
      // The saved estimate returns once loss falls to 2 or to the loss saved on entering
      // balancing.
      if (n.loss <= 2 || n.loss <= b->saved_loss) {
        b->estimate = b->saved_estimate;
        b->sub_state = BWE_SUB_HOLD;
        b->balancing_period = BWE_PERIOD_HOLD;
      }
      break;
    case BWE_SUB_PROBING_UP:
      // Overshoots counts a send rate of 0 as overshooting, so a silent sender also ends the
      // probe; the new level is a step below what was really sent and can only raise
      // saved_estimate.
      if (n.loss > 3 || Overshoots(b->estimate, n.send_rate)) {
        b->estimate = StepDown(n.send_rate);
        if (b->estimate > b->saved_estimate) b->saved_estimate = b->estimate;
        b->sub_state = BWE_SUB_HOLD;
        b->balancing_period = BWE_PERIOD_AFTER_PROBE;
      } else {
        b->estimate = Scale(b->estimate, 1.1);
      }
      break;
    default:
      break;
  }
  b->balancing_time = n.time;
}

}  // namespace

StatSample MakeStatSample(uint32_t time, int64_t receive_rate, int64_t packets, int64_t lost,
                          int64_t echoed_rate) {
  StatSample s{};
  if (packets < 0) packets = 0;
  if (lost < 0) lost = 0;
  s.time = time;
  s.receive_rate = ClampRate(receive_rate);
  // Loss is per mille of all packets: 950 received and 50 lost give 50; no packets at all give 0.
  s.loss = packets + lost < 1 ? 0 : static_cast<int32_t>(lost * 1000 / (packets + lost));
  // The send rate is inferred from what arrived: receive 95000 at loss 50 gives 100000; at loss
  // 1000 the receive rate is taken as is, so there is no division by zero.
  s.send_rate = s.loss >= 1000 ? s.receive_rate : s.receive_rate * 1000 / (1000 - s.loss);
  s.echoed_rate = echoed_rate;
  return s;
}

// std::nothrow makes an allocation failure return null; each function below ignores a null Bwe or
// returns 0 for it.
Bwe *BweCreate() { return new (std::nothrow) Bwe(); }

void BweDestroy(Bwe *bwe) { delete bwe; }

void PushStatSample(Bwe *bwe, const StatSample *sample) {
  if (bwe == nullptr || sample == nullptr) return;
  StatSample s = *sample;
  // Rates and losses outside their units would only feed overflow into the
  // products below; the receiver never produces them.
  s.send_rate = ClampRate(s.send_rate);
  s.receive_rate = ClampRate(s.receive_rate);
  if (s.loss < 0) s.loss = 0;
  if (s.loss > 1000) s.loss = 1000;
  s.used = 1;
  std::lock_guard<std::mutex> lock(bwe->mutex);
  // Once the window is full the oldest sample is shifted out, so samples[count - 1] is always the
  // newest.
  if (bwe->count < BWE_WINDOW) {
    bwe->samples[bwe->count++] = s;
  } else {
    for (int i = 1; i < BWE_WINDOW; i++) bwe->samples[i - 1] = bwe->samples[i];
    bwe->samples[BWE_WINDOW - 1] = s;
  }
  // highest only rises; it stays even after its sample leaves the window.
  if (s.receive_rate > bwe->highest) bwe->highest = s.receive_rate;
}

void EstimateBandwidth(Bwe *bwe) {
  if (bwe == nullptr) return;
  std::lock_guard<std::mutex> lock(bwe->mutex);
  // No state step runs before the first sample is pushed.
  if (bwe->count == 0) return;
  switch (bwe->state) {
    case BWE_STATE_CONVERGING:
      StateConverging(bwe);
      break;
    case BWE_STATE_TUNING:
      StateTuning(bwe);
      break;
    case BWE_STATE_BALANCING:
      StateBalancing(bwe);
      break;
    default:
      break;
  }
  bwe->estimate = ClampRate(bwe->estimate);
}

int64_t BweGetEstimate(Bwe *bwe) {
  if (bwe == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bwe->mutex);
  return bwe->estimate;
}

int BweGetState(Bwe *bwe) {
  if (bwe == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bwe->mutex);
  return bwe->state;
}

int SSCompareSendrate(const StatSample *a, const StatSample *b) {
  return Sign(a->send_rate - b->send_rate);
}

int SSCompareLossratio(const StatSample *a, const StatSample *b) {
  return Sign(static_cast<int64_t>(a->loss) - b->loss);
}

void StatSampleSort(StatSample *samples, int count,
                    int (*compare)(const StatSample *, const StatSample *)) {
  // The order is descending by compare, so a window sorted by send rate starts with its highest
  // and one sorted by loss ends with its lowest.
  if (samples == nullptr || compare == nullptr || count < 2) return;
  // Partition: every element greater than the pivot (the last) moves to the
  // front in the order met; the pivot follows them.
  const int hi = count - 1;
  int store = 0;
  for (int j = 0; j < hi; j++) {
    if (compare(&samples[j], &samples[hi]) > 0) {
      StatSample t = samples[store];
      samples[store] = samples[j];
      samples[j] = t;
      store++;
    }
  }
  StatSample t = samples[store];
  samples[store] = samples[hi];
  samples[hi] = t;
  StatSampleSort(samples, store, compare);
  StatSampleSort(samples + store + 1, hi - store, compare);
}
