// Record identifiers: 24 lower-case hexadecimal characters (12-byte object ids).
#pragma once

#include <string>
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

// A new record id: 4 bytes of Unix seconds, 3 of this machine, 2 of this
// process and 3 of a counter that starts at a random value, in lower-case
// hexadecimal, so ids sort by the second they were made in. Thread-safe.
std::string NewRecordId();

}  // namespace transfer::service
