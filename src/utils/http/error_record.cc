/*
 * Formats an ErrorRecord as its error text, and maps Code and Reason to the JSON keys "errno" and
 * "errmsg".
 */
#include "utils/http/error_record.h"

#include <fmt/core.h>

namespace utils::http {

std::string ErrorRecord::Text() const {
  return fmt::format("<Error(http:{} code:{} reason:{})>", HttpCode, Code, Reason);
}

utils::json::Fields<ErrorRecord> ErrorRecord::JsonFields() {
  return {{"Code", &ErrorRecord::Code, "errno"}, {"Reason", &ErrorRecord::Reason, "errmsg"}};
}

}  // namespace utils::http
