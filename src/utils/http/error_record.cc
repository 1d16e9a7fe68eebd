#include "utils/http/error_record.h"

#include <fmt/core.h>

namespace utils::http {

std::string ErrorRecord::Text() const {
  return fmt::format("<Error(http:{} code:{} reason:{})>", HttpCode, Code, Reason);
}

}  // namespace utils::http
