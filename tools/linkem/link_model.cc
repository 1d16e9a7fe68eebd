/*
 * Decides each packet's fate in a fixed order: a loss draw, then the bottleneck, then the reorder
 * and duplicate draws. The bottleneck is a single finish time, link_free_, which each accepted
 * packet or duplicate pushes forward by its transmission time. The delivery time is that finish
 * time plus the propagation delay.
 */
#include "linkem/link_model.h"

#include <algorithm>

namespace linkem {

namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;
}

std::uint64_t DefaultQueueBytes(std::uint64_t rate_bps, std::chrono::nanoseconds delay,
                                std::size_t mtu) {
  // Example: 10 Mbit/s and 25 ms give 10e6 x 0.05 / 8 = 62500 bytes, which is above the 24000-byte
  // floor for a 1500-byte MTU.
  const auto rtt_ns = static_cast<long double>(2 * delay.count());
  const auto bdp = static_cast<std::uint64_t>(rate_bps * rtt_ns / 8 / kNanosPerSecond);
  return std::max<std::uint64_t>(bdp, 16 * mtu);
}

LinkModel::LinkModel(const LinkParams& params, std::uint64_t stream)
    : params_(params), rng_(params.seed ^ (stream * 0xd1b54a32d192ed03ULL)) {}

bool LinkModel::Serialize(TimePoint arrival, std::size_t bytes, TimePoint* done) {
  if (params_.rate_bps == 0) {
    *done = arrival;
    return true;
  }
  const std::uint64_t rate = params_.rate_bps;
  if (link_free_ > arrival) {
    // Work still pending, in bytes; a packet on an idle link always goes.
    const auto pending_ns = static_cast<unsigned __int128>((link_free_ - arrival).count());
    // A 128-bit product, so pending nanoseconds times rate cannot overflow before the division.
    const auto backlog = static_cast<std::uint64_t>(pending_ns * rate / 8 / kNanosPerSecond);
    if (backlog + bytes > params_.queue_bytes) return false;
  }
  const std::uint64_t bit_ns = static_cast<std::uint64_t>(bytes) * 8 * kNanosPerSecond;
  // Example at 3 Mbit/s with 100 bytes: 266666 ns with 2000000 left over. A second such packet
  // brings the carry to 4000000, so it gets one extra nanosecond and leaves 1000000.
  std::uint64_t tx_ns = bit_ns / rate;
  tx_remainder_ += bit_ns % rate;
  if (tx_remainder_ >= rate) {
    tx_remainder_ -= rate;
    ++tx_ns;
  }
  link_free_ = std::max(arrival, link_free_) + std::chrono::nanoseconds(tx_ns);
  *done = link_free_;
  return true;
}

LinkModel::Verdict LinkModel::Admit(TimePoint arrival, std::size_t bytes) {
  Verdict v;
  if (rng_.Chance(params_.loss)) {
    v.fate = Fate::kLost;
    return v;
  }
  TimePoint done;
  if (!Serialize(arrival, bytes, &done)) {
    v.fate = Fate::kQueueFull;
    return v;
  }
  v.due = done + params_.delay;
  if (rng_.Chance(params_.reorder)) {
    v.reordered = true;
    v.due += params_.reorder_delay;
  }
  // The copy takes its own turn on the bottleneck, as a real duplicate would.
  if (rng_.Chance(params_.duplicate) && Serialize(arrival, bytes, &done)) {
    v.duplicate = true;
    v.duplicate_due = done + params_.delay;
  }
  return v;
}

}  // namespace linkem
