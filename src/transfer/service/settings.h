// Package-wide settings of the package services. Written only at start, then
// read-only, so they may be read from any thread.
#pragma once

#include <array>
#include <string_view>

namespace transfer::service {

// One-letter form of an operation code (1 upload, 2 download), indexed by the code.
inline constexpr std::array<std::string_view, 3> OperationStrings{"?", "u", "d"};

// The one-letter form of op; "?" for any code outside the table.
constexpr std::string_view OperationString(int op) {
  return op > 0 && op < static_cast<int>(OperationStrings.size()) ? OperationStrings[op] : OperationStrings[0];
}

// The package services ask the management centre for user and project details.
inline bool UseManageRPC = true;

// Deployment mode of the package services (read by their deletion sweep).
inline int Mode = 0;

// The Redis connection pool and lock factory: redsync.h.

}  // namespace transfer::service
