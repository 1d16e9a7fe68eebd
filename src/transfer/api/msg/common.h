// The outcome of one request of the node's HTTP API.
#pragma once

#include <optional>
#include <string>

#include "transfer/service/error.h"
#include "utils/json/json.h"

namespace transfer::api::msg {

// An error or a result. Each request has its own; not shared between threads.
struct CommonRsp {
  std::optional<service::Error> Error;  // the failure; none on success
  utils::json::Json Result;             // the result; null when there is none

  // "ok" without an error, else the error's text.
  std::string String() const;

  static utils::json::Fields<CommonRsp> JsonFields();
};

// An empty outcome: no error, no result.
CommonRsp NewCommonRsp();

}  // namespace transfer::api::msg
