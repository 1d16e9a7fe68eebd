// The reply writer of the node's HTTP API and the request-body binder that
// its handlers use.
#pragma once

#include <atomic>
#include <expected>
#include <utility>

#include <httplib.h>

#include "transfer/api/msg/common.h"
#include "transfer/service/error.h"
#include "utils/json/json.h"

namespace transfer::api::controllers {

// Whether Response logs each reply at DEBUG (its first 256 bytes).
inline std::atomic<bool> ShowRspContent{true};

// Content type of every JSON reply.
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Writes rsp as the reply: with an error, the error's HTTP status and body
// {"errno":...,"errmsg":...}; else status 200 and the result itself (null when
// there is none). Bodies are compact JSON without a trailing newline.
void Response(const httplib::Request& req, httplib::Response& res, const msg::CommonRsp& rsp);

// Writes err as the reply, as Response does, without its log line: for a
// request whose refusal is logged elsewhere.
void ResponseError(httplib::Response& res, const service::Error& err);

// Decodes the request's JSON body into a new T; a body that is not valid JSON
// or does not fit T gives ErrInvalidParam.
template <class T>
std::expected<T, service::Error> BindJSON(const httplib::Request& req) {
  auto v = utils::json::Decode<T>(req.body);
  if (!v) return std::unexpected(service::ErrInvalidParam);
  return std::move(*v);
}

}  // namespace transfer::api::controllers
