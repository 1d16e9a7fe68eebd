// Packets waiting for their delivery time, earliest first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "linkem/link_model.h"
#include "linkem/packet_pool.h"

namespace linkem {

// A binary min-heap on (due, sequence): equal times leave in arrival order,
// and reordered packets (due later) are overtaken. Its capacity is fixed at
// construction (one entry per pool slot), so pushes never allocate.
// Not thread-safe; one per direction.
class DelayLine {
 public:
  struct Entry {
    TimePoint due;
    std::uint64_t seq;
    PacketPool::Slot slot;
    std::uint32_t length;
  };

  explicit DelayLine(std::size_t capacity) { heap_.reserve(capacity); }

  void Push(TimePoint due, PacketPool::Slot slot, std::uint32_t length) {
    heap_.push_back({due, next_seq_++, slot, length});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  const Entry& Top() const { return heap_.front(); }

  void Pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
  }

 private:
  static bool Later(const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }

  std::vector<Entry> heap_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace linkem
