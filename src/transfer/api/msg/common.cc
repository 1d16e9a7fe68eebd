#include "transfer/api/msg/common.h"

namespace transfer::api::msg {

std::string CommonRsp::String() const { return Error ? Error->Text() : "ok"; }

CommonRsp NewCommonRsp() { return CommonRsp{}; }

}  // namespace transfer::api::msg
