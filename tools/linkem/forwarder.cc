/*
 * Runs one direction of the emulated link on two threads that share two rings, an eventfd and a
 * few atomics. The reader reclaims returned slots, reads a batch and asks the model for each
 * packet's fate. It pushes the survivors with their due time onto admitted_ and signals the writer
 * only if one is due before the writer's planned wake. The writer moves those entries into its
 * delay line, writes the ones that are due, returns their slots through freed_ and sleeps until
 * near the next due time.
 */
#include "linkem/forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/core.h>

namespace linkem {

namespace {

using std::chrono::nanoseconds;

// Upper bound on one sleep, so a stop request is seen promptly.
constexpr nanoseconds kMaxSleep = std::chrono::milliseconds(10);
// Value of writer_deadline_ while the writer is awake; no eventfd signal is sent while it is set.
constexpr std::int64_t kAwake = std::numeric_limits<std::int64_t>::min();

// Rounds mtu + 1 up to a multiple of 64, so 1500 gives 1536. Reads ask for the whole slot, so an
// oversized packet reads as n > mtu.
std::size_t SlotBytes(std::size_t mtu) {
  // One byte more than the MTU so that an oversized packet is noticed
  // instead of being silently cut.
  return (mtu + 1 + 63) / 64 * 64;
}

void Bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

std::int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }

void Sleep(int fd, nanoseconds d) {
  const timespec ts{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  pollfd pfd{fd, POLLIN, 0};
  ppoll(&pfd, 1, &ts, nullptr);
}

// Sleeps end within a microsecond of the asked time instead of the default
// 50 us slack, which matters at 1 Gbit/s (12 us per full packet).
void TightTimers() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

}  // namespace

// Example: 100 Mbit/s, 20 ms delay, 2 ms hold-back and a 500000-byte queue give 500000 + 275000 =
// 775000 bytes. That is 3027 slots of 256 bytes, plus 1024 spare makes 4051, which is inside the
// clamp.
std::size_t DefaultPoolSlots(const LinkParams& params) {
  const long double rate = params.rate_bps ? params.rate_bps : 1e9L;
  const long double wire_s = (params.delay + params.reorder_delay).count() / 1e9L;
  const long double bytes = params.queue_bytes + rate * wire_s / 8;
  const auto slots = static_cast<std::size_t>(bytes / 256) + 1024;
  return std::clamp<std::size_t>(slots, 1024, std::size_t{1} << 17);
}

Forwarder::Forwarder(int in_fd, int out_fd, const LinkParams& params, std::uint64_t stream,
                     const ForwarderOptions& options)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      options_(options),
      model_(params, stream),
      pool_(options.pool_slots, SlotBytes(options.mtu)),
      scratch_(SlotBytes(options.mtu)),
      admitted_(options.pool_slots),
      freed_(options.pool_slots),
      line_(options.pool_slots),
      writer_deadline_(kAwake),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Forwarder::~Forwarder() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::string Forwarder::error() const { return failed_.load(std::memory_order_acquire) ? error_ : ""; }

// ---- reader ----

void Forwarder::Reclaim() {
  PacketPool::Slot slot;
  while (freed_.TryPop(&slot)) pool_.Release(slot);
}

void Forwarder::HandOver(TimePoint due, PacketPool::Slot slot, std::uint32_t length) {
  // The rings hold as many entries as the pool has slots, so this cannot fail.
  admitted_.TryPush({due, slot, length});
  earliest_handed_ = std::min(earliest_handed_, due);
}

void Forwarder::WakeWriterIfNeeded() {
  if (earliest_handed_ == TimePoint::max()) return;
  const std::int64_t due = Ticks(earliest_handed_);
  earliest_handed_ = TimePoint::max();
  // Our pushes and this load, and the writer's deadline store and its
  // Empty() check, are all seq_cst: either it sees our entries or we see
  // its deadline.
  std::int64_t deadline = writer_deadline_.load(std::memory_order_seq_cst);
  // Signals only while the writer sleeps and this batch holds a packet due before its planned
  // wake. The compare-exchange to kAwake lets one eventfd write through per sleep, and it fails if
  // the writer has already woken.
  if (deadline != kAwake && due < deadline &&
      writer_deadline_.compare_exchange_strong(deadline, kAwake, std::memory_order_seq_cst)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
}

void Forwarder::Accept(PacketPool::Slot slot, std::uint32_t length, TimePoint arrival) {
  const LinkModel::Verdict v = model_.Admit(arrival, length);
  switch (v.fate) {
    case LinkModel::Fate::kLost:
      Bump(counters_.dropped_loss);
      pool_.Release(slot);
      return;
    case LinkModel::Fate::kQueueFull:
      Bump(counters_.dropped_queue);
      pool_.Release(slot);
      return;
    case LinkModel::Fate::kForward:
      break;
  }
  if (v.reordered) Bump(counters_.reordered);
  // The copy needs a second free slot; with none, only the original is forwarded and duplicated is
  // not counted.
  if (v.duplicate) {
    if (const auto copy = pool_.Acquire()) {
      std::memcpy(pool_.Data(*copy), pool_.Data(slot), length);
      HandOver(v.duplicate_due, *copy, length);
      Bump(counters_.duplicated);
    }
  }
  HandOver(v.due, slot, length);
}

// Returns the number of reads made before EAGAIN, batch after a full round, or -1 on any error
// other than EINTR. With no slot even after Reclaim, the packet is read into scratch_ and counted
// as a pool drop, so the device keeps draining.
long Forwarder::ReadBatch() {
  for (std::size_t i = 0; i < options_.batch; ++i) {
    auto slot = pool_.Acquire();
    if (!slot) {
      Reclaim();
      slot = pool_.Acquire();
    }
    std::byte* buffer = slot ? pool_.Data(*slot) : scratch_.data();
    const ssize_t n = read(in_fd_, buffer, pool_.slot_bytes());
    if (n < 0) {
      const int err = errno;
      if (slot) pool_.Release(*slot);
      if (err == EAGAIN || err == EWOULDBLOCK) return static_cast<long>(i);
      if (err == EINTR) continue;
      error_ = fmt::format("read: {}", std::strerror(err));
      failed_.store(true, std::memory_order_release);
      return -1;
    }
    const TimePoint arrival = Clock::now();
    if (!slot) {
      Bump(counters_.dropped_pool);
    } else if (static_cast<std::size_t>(n) > options_.mtu) {
      Bump(counters_.dropped_oversize);
      pool_.Release(*slot);
    } else {
      Accept(*slot, static_cast<std::uint32_t>(n), arrival);
    }
  }
  return static_cast<long>(options_.batch);
}

void Forwarder::RunReader(std::stop_token stop) {
  TightTimers();
  TimePoint last_packet{};
  while (!stop.stop_requested()) {
    Reclaim();
    const long got = ReadBatch();
    WakeWriterIfNeeded();
    if (got < 0) return;
    const TimePoint now = Clock::now();
    if (got > 0) last_packet = now;
    // Polls again after a full batch, or within spin of the last packet, instead of sleeping up to
    // kMaxSleep.
    if (static_cast<std::size_t>(got) == options_.batch || now - last_packet < options_.spin) continue;
    Sleep(in_fd_, kMaxSleep);
  }
}

// ---- writer ----

void Forwarder::Deliver(TimePoint now) {
  // Pops in (due, arrival) order. The entry is copied before Pop, and its slot goes back to the
  // reader whether or not the write succeeded.
  while (!line_.empty() && line_.Top().due <= now) {
    const DelayLine::Entry e = line_.Top();
    line_.Pop();
    const ssize_t n = write(out_fd_, pool_.Data(e.slot), e.length);
    freed_.TryPush(e.slot);
    if (n == static_cast<ssize_t>(e.length)) {
      Bump(counters_.packets);
      Bump(counters_.bytes, e.length);
    } else {
      Bump(counters_.write_errors);
    }
  }
}

void Forwarder::SleepUntilNear(TimePoint now) {
  const nanoseconds spin = options_.spin;
  // Example: the next packet is due in 3 ms and spin is 50 us, so the writer sleeps min(2.95 ms,
  // 10 ms) = 2.95 ms with a deadline of now + 3 ms. An empty line sleeps the full 10 ms.
  const nanoseconds wait = line_.empty() ? kMaxSleep + spin : line_.Top().due - now;
  if (wait <= spin) return;  // close to a due time: poll, a wake-up may be late
  const nanoseconds sleep = std::min(wait - spin, kMaxSleep);
  writer_deadline_.store(Ticks(now + sleep + spin), std::memory_order_seq_cst);
  if (admitted_.Empty()) Sleep(wake_fd_, sleep);
  writer_deadline_.store(kAwake, std::memory_order_seq_cst);
  std::uint64_t count;
  // Drains any pending signal so the next sleep is not cut short; being non-blocking, it returns
  // at once when nothing is pending.
  [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
}

void Forwarder::RunWriter(std::stop_token stop) {
  TightTimers();
  Handoff h;
  while (!stop.stop_requested()) {
    while (admitted_.TryPop(&h)) line_.Push(h.due, h.slot, h.length);
    Deliver(Clock::now());
    SleepUntilNear(Clock::now());
  }
}

}  // namespace linkem
