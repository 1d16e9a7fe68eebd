/*
 * Builds the generic status-500, code-100 record; the record overload passes its text form as the
 * reason.
 */
#include "transfer/service/error.h"

#include <string>

namespace transfer::service {

Error InternalError(std::string_view text) { return Error{500, kInternalErrorCode, std::string(text)}; }

Error InternalError(const Error& err) { return InternalError(err.Text()); }

}  // namespace transfer::service
