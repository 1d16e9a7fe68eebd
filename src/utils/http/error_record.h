// The error record of the services that answer in JSON: what a non-200 reply
// carries as its body, and what the system's own services answer with
// (transfer/service/error.h names this type as theirs).
#ifndef PALUN_UTILS_HTTP_ERROR_RECORD_H
#define PALUN_UTILS_HTTP_ERROR_RECORD_H

#include <string>

#include "utils/json/json.h"

namespace utils::http {

// One failure: HTTP status (never encoded or decoded), code ("errno") and
// reason ("errmsg"). A plain value; copies may be shared between threads.
struct ErrorRecord {
  int HttpCode = 0;
  int Code = 0;
  std::string Reason;

  // The error text: "<Error(http:%d code:%d reason:%s)>".
  std::string Text() const;

  bool operator==(const ErrorRecord&) const = default;

  static utils::json::Fields<ErrorRecord> JsonFields();
};

}  // namespace utils::http

#endif  // PALUN_UTILS_HTTP_ERROR_RECORD_H
