// Fixed set of packet buffers, allocated once, so the forwarding path never
// allocates per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace linkem {

// Slots of `slot_bytes` each, handed out by index. The free list is a stack
// so that recently used (already faulted-in) memory is reused first; the
// backing store is left uninitialized so untouched slots cost no memory.
// Acquire and Release belong to one thread (a direction's reader); a slot's
// bytes may be handed to another thread through a queue that orders memory.
class PacketPool {
 public:
  using Slot = std::uint32_t;

  PacketPool(std::size_t slots, std::size_t slot_bytes)
      : slot_bytes_(slot_bytes),
        slots_(slots),
        data_(std::make_unique_for_overwrite<std::byte[]>(slots * slot_bytes)) {
    free_.reserve(slots);
    for (std::size_t i = slots; i > 0; --i) free_.push_back(static_cast<Slot>(i - 1));
  }

  std::optional<Slot> Acquire() {
    if (free_.empty()) return std::nullopt;
    const Slot s = free_.back();
    free_.pop_back();
    return s;
  }

  void Release(Slot s) { free_.push_back(s); }

  std::byte* Data(Slot s) { return data_.get() + static_cast<std::size_t>(s) * slot_bytes_; }
  std::size_t slot_bytes() const { return slot_bytes_; }
  std::size_t capacity() const { return slots_; }

 private:
  std::size_t slot_bytes_;
  std::size_t slots_;
  std::unique_ptr<std::byte[]> data_;
  std::vector<Slot> free_;
};

}  // namespace linkem
