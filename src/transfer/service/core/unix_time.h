// Unix seconds, the time unit of the services' Redis entries and events.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "transfer/models/models.h"
#include "utils/db/db.h"

namespace transfer::service::core {

constexpr int64_t UnixSeconds(transfer::models::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t NowUnix() { return UnixSeconds(std::chrono::system_clock::now()); }

// at + delay, held at the ends of int64_t instead of overflowing: times come
// from stored records and reports, and a due time past the end of time must
// stay there (never due), not wrap round to long ago (due at once).
constexpr int64_t SaturatingAdd(int64_t at, int64_t delay) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(at, delay, &sum)) return sum;
  return delay > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The instant of Unix seconds, held within what a Time holds.
inline transfer::models::Time TimeOfUnix(int64_t unix) { return utils::db::TimeOfUnix(unix); }

// Local date and time of Unix seconds, for log lines; the seconds themselves
// when no calendar year holds them.
inline std::string LocalTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return fmt::format("{} (Unix seconds)", unix);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

}  // namespace transfer::service::core
