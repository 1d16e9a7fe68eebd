// Record identifiers: 24 lower-case hexadecimal characters (12-byte object ids).
#pragma once

#include <string_view>

namespace transfer::service {

inline constexpr std::size_t kRecordIdLength = 24;

// True when id has the record form; ids from outside are checked with it
// before they go into paths, keys or queries.
constexpr bool IsRecordId(std::string_view id) {
  if (id.size() != kRecordIdLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace transfer::service
