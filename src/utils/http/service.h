// The reply convention of the services that answer in JSON (the zone server,
// the management centre): status 200 carries the result, any other status
// the service's error record {"errno": code, "errmsg": reason}.
//
// Thread-safety: as http.h; the functions keep no state.
#ifndef PALUN_UTILS_HTTP_SERVICE_H
#define PALUN_UTILS_HTTP_SERVICE_H

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "utils/http/error_record.h"
#include "utils/http/http.h"
#include "utils/json/json.h"

namespace utils::http {

// A failed service call: the service's own error record (a non-200 reply
// whose body decoded as one), or any other failure (transport, reading the
// body, decoding) by its text.
class ServiceError {
 public:
  explicit ServiceError(ErrorRecord record) : v_(std::move(record)) {}
  explicit ServiceError(std::string text) : v_(std::move(text)) {}

  // The service's error record; null when the call failed otherwise.
  const ErrorRecord* Record() const { return std::get_if<ErrorRecord>(&v_); }
  // The record's text form, or the failure's text.
  std::string Text() const;

 private:
  std::variant<ErrorRecord, std::string> v_;
};

// Reads the whole body of rsp (whatever its status) and applies the
// convention: status 200 gives the body; any other status gives the error
// record decoded from the body with HttpCode set to the status, or the
// decoding failure when the body is not one (the status is then lost).
std::expected<std::string, ServiceError> ServiceReply(Response& rsp);

// Decodes the body of a 200 reply into a new Reply.
template <class Reply>
std::expected<Reply, ServiceError> DecodeReply(std::string_view body) {
  auto reply = json::Decode<Reply>(body);
  if (!reply) return std::unexpected(ServiceError(reply.error().Text()));
  return std::move(*reply);
}

// CallJSONAPI, then ServiceReply: the body of a 200 reply. value may be
// nullptr for a call without a body.
template <class T>
std::expected<std::string, ServiceError> CallService(std::string_view method, std::string_view url, const T& value,
                                                     Header* header, std::chrono::milliseconds timeout,
                                                     const Options& options = {}) {
  auto rsp = CallJSONAPI(method, url, value, header, timeout, options);
  if (!rsp) return std::unexpected(ServiceError(rsp.error().Text()));
  return ServiceReply(*rsp);
}

}  // namespace utils::http

#endif  // PALUN_UTILS_HTTP_SERVICE_H
