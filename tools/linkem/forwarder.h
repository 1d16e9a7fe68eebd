// One direction of the link: reads packets from one TUN fd, passes them
// through a LinkModel and writes them to the other TUN fd when due.
//
// Two threads drive a direction. The reader reads, timestamps and judges each
// packet (owning the model and the pool's free list) and hands the survivors
// with their delivery time to the writer through a lock-free ring. The writer
// keeps them in a delay line and writes each one at its time, handing the
// buffer back through a second ring. Writing into a TUN device runs the
// receiving stack in the writer's context, so keeping it off the reader's
// thread is what lets reading keep up at 1 Gbit/s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "linkem/delay_line.h"
#include "linkem/link_model.h"
#include "linkem/packet_pool.h"
#include "linkem/spsc_ring.h"

namespace linkem {

// Each counter has a single writing thread; anyone may read at any time.
struct DirectionCounters {
  std::atomic<std::uint64_t> packets{0};           // delivered to the far side
  std::atomic<std::uint64_t> bytes{0};             // IP bytes delivered
  std::atomic<std::uint64_t> dropped_loss{0};      // random loss
  std::atomic<std::uint64_t> dropped_queue{0};     // bottleneck queue full
  std::atomic<std::uint64_t> dropped_pool{0};      // no free buffer (pool too small)
  std::atomic<std::uint64_t> dropped_oversize{0};  // larger than the configured MTU
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> duplicated{0};
  std::atomic<std::uint64_t> write_errors{0};      // far device refused (e.g. down)
};

struct ForwarderOptions {
  std::size_t mtu = 1500;              // largest packet carried
  std::size_t pool_slots = 4096;       // packets in flight per direction
  std::size_t batch = 64;              // reads per round
  std::chrono::microseconds spin{50};  // busy-poll window (see RunReader/RunWriter)
};

// Owns its model, pool, rings and delay line. The fds are borrowed and must
// stay open until both Run functions return. Exactly one thread runs
// RunReader and one other thread runs RunWriter; counters() and error() may
// be read from any thread.
class Forwarder {
 public:
  Forwarder(int in_fd, int out_fd, const LinkParams& params, std::uint64_t stream,
            const ForwarderOptions& options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Reads until `stop` is requested or reading fails (device gone); in the
  // latter case error() says why. Keeps polling for `spin` after the last
  // packet before sleeping, so a steady stream does not pay a wake-up each.
  void RunReader(std::stop_token stop);

  // Delivers until `stop` is requested; packets still in flight are dropped.
  // Sleeps until `spin` before the next delivery, then busy-polls to it.
  void RunWriter(std::stop_token stop);

  const DirectionCounters& counters() const { return counters_; }
  std::string error() const;

 private:
  struct Handoff {
    TimePoint due;
    PacketPool::Slot slot;
    std::uint32_t length;
  };

  // Reader side.
  long ReadBatch();
  void Accept(PacketPool::Slot slot, std::uint32_t length, TimePoint arrival);
  void HandOver(TimePoint due, PacketPool::Slot slot, std::uint32_t length);
  void Reclaim();
  void WakeWriterIfNeeded();

  // Writer side.
  void Deliver(TimePoint now);
  void SleepUntilNear(TimePoint now);

  int in_fd_;
  int out_fd_;
  ForwarderOptions options_;
  LinkModel model_;                // reader only
  PacketPool pool_;                // free list: reader only
  std::vector<std::byte> scratch_;  // reader only: sink while the pool is empty
  TimePoint earliest_handed_ = TimePoint::max();  // reader only, this batch
  SpscRing<Handoff> admitted_;     // reader -> writer
  SpscRing<PacketPool::Slot> freed_;  // writer -> reader
  DelayLine line_;                 // writer only
  // While the writer sleeps: the latest due time it will still deliver on
  // time without being woken; TimePoint::min() while it is awake.
  std::atomic<std::int64_t> writer_deadline_;
  int wake_fd_;                    // eventfd the writer sleeps on
  DirectionCounters counters_;
  std::atomic<bool> failed_{false};
  std::string error_;              // written by the reader before failed_ is set
};

// Pool size that holds a full queue plus everything on the wire, assuming
// packets of a few hundred bytes on average; an unlimited link is sized as 1 Gbit/s.
std::size_t DefaultPoolSlots(const LinkParams& params);

}  // namespace linkem
