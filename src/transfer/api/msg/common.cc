/*
 * Text form, empty value and JSON field table of CommonRsp.
 */
#include "transfer/api/msg/common.h"

namespace transfer::api::msg {

std::string CommonRsp::String() const { return Error ? Error->Text() : "ok"; }

CommonRsp NewCommonRsp() { return CommonRsp{}; }

// Response encodes with this table only for its debug line.
utils::json::Fields<CommonRsp> CommonRsp::JsonFields() {
  return {{"Error", &CommonRsp::Error}, {"Result", &CommonRsp::Result}};
}

}  // namespace transfer::api::msg
