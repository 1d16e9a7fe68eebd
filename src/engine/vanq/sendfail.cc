// Failed sends of a vanq session; see sendfail.h.
#include "engine/vanq/sendfail.h"

#include <errno.h>

namespace {

constexpr uint64_t kLogged = uint64_t{1} << 32;

}  // namespace

uint32_t VanqSendFailures::Failed(int err, uint32_t now) {
  failing_.store(err != 0 ? err : EIO, std::memory_order_relaxed);
  unlogged_.fetch_add(1, std::memory_order_relaxed);
  return TakeLine(now);
}

uint32_t VanqSendFailures::Passed(uint32_t now) {
  if (failing_.load(std::memory_order_relaxed) != 0) failing_.store(0, std::memory_order_relaxed);
  if (unlogged_.load(std::memory_order_relaxed) == 0) return 0;
  return TakeLine(now);
}

uint32_t VanqSendFailures::TakeLine(uint32_t now) {
  uint64_t last = logged_.load(std::memory_order_relaxed);
  for (;;) {
    const bool due = last == 0 || int32_t(now - uint32_t(last)) >= VANQ_SEND_FAIL_LOG_MS;
    if (!due) return 0;
    // One thread wins the line; the others' failures go into its count or the next.
    if (logged_.compare_exchange_weak(last, kLogged | now, std::memory_order_relaxed)) break;
  }
  return unlogged_.exchange(0, std::memory_order_relaxed);
}

bool VanqEarlierSendFailed(int err) {
  return err == ENETUNREACH || err == EHOSTUNREACH || err == ENETDOWN || err == EHOSTDOWN;
}
