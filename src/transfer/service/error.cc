#include "transfer/service/error.h"

#include <fmt/core.h>

namespace transfer::service {

std::string Error::Text() const { return fmt::format("<Error(http:{} code:{} reason:{})>", HttpCode, Code, Reason); }

Error InternalError(std::string_view text) { return Error{500, kInternalErrorCode, std::string(text)}; }

Error InternalError(const Error& err) { return InternalError(err.Text()); }

}  // namespace transfer::service
