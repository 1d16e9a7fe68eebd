// The emulated link's decisions for one direction, on a virtual clock:
// random loss at the ingress, a rate-limited bottleneck with a byte-bounded
// queue, a fixed propagation delay, optional reordering and duplication.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "linkem/rng.h"

namespace linkem {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
using TimePoint = Clock::time_point;

struct LinkParams {
  std::uint64_t rate_bps = 0;      // bits per second of IP bytes; 0 = unlimited
  // Pending work the bottleneck may hold, in bytes, counting the unsent rest
  // of the packet on the wire; a packet reaching an idle link always goes.
  std::uint64_t queue_bytes = 0;
  std::chrono::nanoseconds delay{0};          // one-way propagation delay
  double loss = 0;                 // fraction dropped at random before the queue
  double reorder = 0;              // fraction held back by reorder_delay
  std::chrono::nanoseconds reorder_delay{std::chrono::milliseconds(2)};
  double duplicate = 0;            // fraction sent twice
  std::uint64_t seed = 1;
};

// One bandwidth-delay product (rate x round trip, round trip = 2 x delay) with
// a floor of 16 packets of `mtu` bytes so that a short link still absorbs a burst.
std::uint64_t DefaultQueueBytes(std::uint64_t rate_bps, std::chrono::nanoseconds delay,
                                std::size_t mtu);

// Decides each packet's fate from its arrival time and size. The queue is kept
// as a virtual finish time of the bottleneck (a packet's backlog is the
// serialization work still pending when it arrives), so no packet has to wait
// in a separate structure: its delivery time is known at arrival.
// Not thread-safe; one per direction.
class LinkModel {
 public:
  enum class Fate { kForward, kLost, kQueueFull };

  struct Verdict {
    Fate fate = Fate::kForward;
    TimePoint due{};            // when to hand the packet to the far side
    bool reordered = false;
    bool duplicate = false;     // a second copy is due at duplicate_due
    TimePoint duplicate_due{};
  };

  // `stream` separates the random streams of the two directions.
  LinkModel(const LinkParams& params, std::uint64_t stream);

  Verdict Admit(TimePoint arrival, std::size_t bytes);

  const LinkParams& params() const { return params_; }

 private:
  // Puts `bytes` on the bottleneck; false when the queue has no room.
  bool Serialize(TimePoint arrival, std::size_t bytes, TimePoint* done);

  LinkParams params_;
  Rng rng_;
  TimePoint link_free_{};          // when the bottleneck finishes its backlog
  std::uint64_t tx_remainder_ = 0;  // sub-nanosecond carry, so long runs do not drift
};

}  // namespace linkem
