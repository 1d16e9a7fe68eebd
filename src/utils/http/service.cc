/*
 * Turns a finished reply into a service result: the body of a 200 reply, otherwise the service's
 * decoded error record, or the text of any failure.
 */
#include "utils/http/service.h"

namespace utils::http {

std::string ServiceError::Text() const {
  if (const auto* record = Record()) return record->Text();
  return std::get<std::string>(v_);
}

std::expected<std::string, ServiceError> ServiceReply(Response& rsp) {
  auto body = ResponseBody(rsp);
  // A body cut off by a time-out or the size limit fails here, whatever the status.
  if (!body) return std::unexpected(ServiceError(body.error().Text()));
  if (rsp.StatusCode == 200) return std::move(*body);
  ErrorRecord record;
  record.HttpCode = rsp.StatusCode;
  auto decoded = json::Unmarshal(*body, record);
  if (!decoded) return std::unexpected(ServiceError(decoded.error().Text()));
  return std::unexpected(ServiceError(std::move(record)));
}

}  // namespace utils::http
