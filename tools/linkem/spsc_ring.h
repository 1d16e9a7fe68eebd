// Bounded single-producer single-consumer queue between a direction's
// reading and writing threads.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <new>
#include <vector>

namespace linkem {

// Lock-free ring with capacity rounded up to a power of two, allocated once.
// Exactly one thread may push and exactly one other thread may pop; what the
// producer wrote before TryPush is visible to the consumer after TryPop.
template <typename T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity)
      : mask_(std::bit_ceil(capacity < 2 ? 2 : capacity) - 1), items_(mask_ + 1) {}

  bool TryPush(const T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_cache_ > mask_) {
      head_cache_ = head_.load(std::memory_order_acquire);
      if (tail - head_cache_ > mask_) return false;
    }
    items_[tail & mask_] = item;
    // seq_cst rather than release: a consumer that announces it will sleep
    // and then checks Empty() must not miss an item that a producer pushed
    // before looking at that announcement (both sides seq_cst, Dekker style).
    tail_.store(tail + 1, std::memory_order_seq_cst);
    return true;
  }

  bool TryPop(T* item) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_cache_) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (head == tail_cache_) return false;
    }
    *item = items_[head & mask_];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer side: whether anything is waiting (used before sleeping).
  bool Empty() const { return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_seq_cst); }

 private:
  static constexpr std::size_t kLine = 64;  // keep the two ends on separate cache lines
  const std::size_t mask_;
  std::vector<T> items_;
  alignas(kLine) std::atomic<std::size_t> head_{0};
  std::size_t tail_cache_ = 0;  // consumer's copy of tail_
  alignas(kLine) std::atomic<std::size_t> tail_{0};
  std::size_t head_cache_ = 0;  // producer's copy of head_
};

}  // namespace linkem
