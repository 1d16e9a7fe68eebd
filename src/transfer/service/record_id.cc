/*
 * Formats record ids from four fixed-width hex fields: 8 digits of Unix seconds, 6 of a host-name
 * hash, 4 of the process id and 6 of a shared counter.
 */
#include "transfer/service/record_id.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>

namespace transfer::service {

namespace {

uint32_t MachinePart() {
  char host[256] = {};
  // The array is zeroed and one byte short, so the name stays terminated. Failure gives machine
  // part 0.
  if (gethostname(host, sizeof host - 1) != 0) return 0;
  return static_cast<uint32_t>(std::hash<std::string_view>{}(host)) & 0xFFFFFF;
}

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> counter{std::random_device{}()};
  return counter;
}

}  // namespace

std::string NewRecordId() {
  static const uint32_t machine = MachinePart();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // Only the low 24 bits are kept, so the counter wraps after 16777216 ids.
  const uint32_t count = Counter().fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  return fmt::format("{:08x}{:06x}{:04x}{:06x}", static_cast<uint32_t>(secs), machine,
                     static_cast<uint32_t>(getpid()) & 0xFFFF, count);
}

}  // namespace transfer::service
