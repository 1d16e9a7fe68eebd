// Unix seconds, the time unit of the services' Redis entries and events.
#pragma once

#include <chrono>
#include <cstdint>

#include "transfer/models/models.h"

namespace transfer::service::core {

inline int64_t UnixSeconds(transfer::models::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t NowUnix() { return UnixSeconds(std::chrono::system_clock::now()); }

}  // namespace transfer::service::core
