/*
 * Failed sends of a vanq session. A send may fail for a while and then pass
 * again: an address of this host gone for a moment, a route or an interface
 * going down and up, kernel buffers running out, a firewall's refusal. A
 * datagram whose send fails is dropped unsent: a data block stays missing and
 * goes again, the next acknowledgement carries what a lost one would have,
 * a handshake asks again at its next attempt. Nothing ends at once and
 * nothing of it counts as traffic; only the session's usual silence limit
 * (no acknowledgement, no data, no answer to the handshake) ends it, and
 * the end then names the failure (SessionSilenceCause, session.h).
 *
 * VanqSendFailures keeps the failures of one session: whether sends fail at
 * the moment and why, and how many failed since the last log line, so that
 * a failing path is logged at most once per VANQ_SEND_FAIL_LOG_MS with a
 * count instead of once per datagram.
 * Thread-safe: every thread that sends for a session notes its sends here;
 * the fields are atomics and no lock is taken.
 */
#ifndef DOLV_ENGINE_VANQ_SENDFAIL_H
#define DOLV_ENGINE_VANQ_SENDFAIL_H

#include <stdint.h>

#include <atomic>

/* Least time between two log lines of one session's failing sends, ms. */
#define VANQ_SEND_FAIL_LOG_MS 1000

class VanqSendFailures {
 public:
  /* A send failed with err (an errno value) at now (ms on a clock that wraps
   * at 32 bits). Returns the failures a log line is due for now (this one and
   * those not logged yet), or 0 when the last line is less than
   * VANQ_SEND_FAIL_LOG_MS old. The first failure is due at once. */
  uint32_t Failed(int err, uint32_t now);
  /* A send left at now. Returns the failures not logged yet when their line
   * is due (sends pass again; the same rule of one line per
   * VANQ_SEND_FAIL_LOG_MS), else 0. Cheap when nothing failed: two relaxed
   * loads. */
  uint32_t Passed(uint32_t now);
  /* The errno of the sends that failed since the last one that left; 0 when
   * the last send left or none ever failed. */
  int Failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> failing_{0};
  std::atomic<uint32_t> unlogged_{0};
  /* 0: never logged; else bit 32 set and the clock of the last line below. */
  std::atomic<uint64_t> logged_{0};

  /* Takes the line due at now, if any: the count of failures not logged. */
  uint32_t TakeLine(uint32_t now);
};

/* Whether err, reported by a receive on a connected socket, is the network's
 * word on an earlier datagram that may pass (an ICMP network or host
 * unreachable, a network or host down): a send failure, not a broken socket.
 * Pure. */
bool VanqEarlierSendFailed(int err);

#endif
