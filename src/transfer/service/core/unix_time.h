// Unix seconds, the time unit of the services' Redis entries and events.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "transfer/models/models.h"

namespace transfer::service::core {

inline int64_t UnixSeconds(transfer::models::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t NowUnix() { return UnixSeconds(std::chrono::system_clock::now()); }

// Local date and time of Unix seconds, for log lines.
inline std::string LocalTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

}  // namespace transfer::service::core
