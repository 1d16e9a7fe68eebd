// A failure of the package-service core with no named kind, for the texts
// that only get logged or passed on.
#pragma once

#include <string>
#include <utility>

#include "transfer/models/models.h"

namespace transfer::service::core {

inline transfer::models::Error Failed(std::string text) {
  return transfer::models::Error{transfer::models::Error::Kind::kFailed, std::move(text)};
}

}  // namespace transfer::service::core
