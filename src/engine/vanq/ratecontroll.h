/*
 * Receive-side bandwidth estimator of one vanq channel.
 *
 * The receiver measures each channel once a second and pushes the result as a
 * StatSample; EstimateBandwidth then takes one step of a three-state machine
 * and leaves the rate (bytes/s) that the receiver dictates to the sender:
 *
 *   converging (0): find the path's capacity quickly by doubling;
 *   tuning     (1): probe up and down in 3 s steps;
 *   balancing  (2): hold, with timed probes and reactions to loss.
 *
 * No transition leads back to converging.
 *
 * Every rate is 64-bit (links above 2.1 Gbit/s); every division is guarded
 * against a zero divisor, and the estimate is kept within [0, BWE_MAX_RATE]
 * so that repeated doubling cannot overflow.
 *
 * The estimator reads no clock: sample times are the session's clock (ms),
 * given by the caller, so behaviour depends on its inputs only.
 *
 * Thread-safety: PushStatSample, EstimateBandwidth and the BweGet* readers
 * take the estimator's own mutex. Lock order: a session's statistics mutex
 * before an estimator's mutex. The fields of Bwe may be read or set directly
 * only while no other thread uses the estimator (creation, tests).
 */
#ifndef DOLV_ENGINE_RATECONTROLL_H
#define DOLV_ENGINE_RATECONTROLL_H

#include <stdint.h>

#include <mutex>

#define BWE_WINDOW 64 /* samples kept, oldest first */

#define BWE_STATE_CONVERGING 0
#define BWE_STATE_TUNING 1
#define BWE_STATE_BALANCING 2

/* Sub-states of tuning and balancing. */
#define BWE_SUB_HOLD 0
#define BWE_SUB_PROBING_UP 1
#define BWE_SUB_BACKED_OFF 2

/* Balancing periods, ms. */
#define BWE_PERIOD_HOLD 10000
#define BWE_PERIOD_BACKED_OFF 20000
#define BWE_PERIOD_PROBE 3000
#define BWE_PERIOD_AFTER_PROBE 300000

/* Upper bound of the estimate, bytes/s (about 8.8 Tbit/s): far above any
 * link, low enough that est x 2 and est x 1.1 stay exact in 64 bits. */
#define BWE_MAX_RATE (INT64_C(1) << 40)

/* One channel measurement over one window. */
struct StatSample {
  uint32_t time;        /* session clock, ms */
  int64_t send_rate;    /* send-rate estimate, bytes/s: receive x 1000 / (1000 - loss) */
  int64_t receive_rate; /* bytes/s */
  int32_t loss;         /* per mille */
  int64_t echoed_rate;  /* the send rate the sender stamped in its packets, bytes/s */
  uint8_t used;
};

/* The estimator of one channel. */
struct Bwe {
  int state = BWE_STATE_CONVERGING;
  int count = 0; /* samples held, 0 to BWE_WINDOW */
  StatSample samples[BWE_WINDOW] = {};
  int64_t highest = 0;  /* highest receive rate of any sample pushed, bytes/s */
  int64_t estimate = 0; /* the rate dictated to the sender, bytes/s */
  uint8_t descending = 0; /* converging found saturation */
  std::mutex mutex;
  uint32_t tuning_time = 0;
  uint32_t balancing_time = 0;
  uint32_t balancing_period = BWE_PERIOD_HOLD;
  int sub_state = BWE_SUB_HOLD;
  int64_t saved_estimate = 0;
  int saved_loss = 0;
};

/* Builds a sample from one window's counters the way the receiver measures
 * it: loss = lost x 1000 / (packets + lost), 0 for an empty window; the
 * send-rate estimate is receive x 1000 / (1000 - loss), and equals receive
 * when every packet of the window was lost (nothing to scale).
 * Negative counters count as 0. Pure; thread-safe. */
StatSample MakeStatSample(uint32_t time, int64_t receive_rate, int64_t packets, int64_t lost,
                          int64_t echoed_rate);

/* A zeroed estimator in the converging state with a balancing period of
 * 10000 ms; null when memory runs out. The caller owns it and releases it
 * with BweDestroy. */
Bwe *BweCreate();
/* Releases an estimator; null is ignored. No other thread may use it. */
void BweDestroy(Bwe *bwe);

/* Appends a sample (the oldest is dropped when 64 are held) and raises the
 * highest receive rate. A null estimator or sample is ignored. Takes the
 * estimator's mutex. */
void PushStatSample(Bwe *bwe, const StatSample *sample);

/* One step of the current state over the samples held. A null estimator is
 * ignored. Takes the estimator's mutex. */
void EstimateBandwidth(Bwe *bwe);

/* The current estimate (bytes/s) and state; 0 for a null estimator. Take the
 * estimator's mutex. */
int64_t BweGetEstimate(Bwe *bwe);
int BweGetState(Bwe *bwe);

/* Comparators of StatSampleSort: the sign of a - b in the compared field. */
int SSCompareSendrate(const StatSample *a, const StatSample *b);
int SSCompareLossratio(const StatSample *a, const StatSample *b);

/* Sorts count samples in descending order of the comparator's field
 * (quicksort, last element as pivot; equal elements keep the order that
 * partition gives them, which the estimator's choice of samples depends on).
 * Not locked: works on the caller's array. */
void StatSampleSort(StatSample *samples, int count,
                    int (*compare)(const StatSample *, const StatSample *));

#endif
