#include "transfer/api/controllers/response.h"

#include <string>
#include <string_view>

#include "utils/log/log.h"

namespace transfer::api::controllers {

namespace {

// How much of a reply the debug line shows.
constexpr std::size_t kLoggedBytes = 256;

// An error record may come from a peer with a status that no HTTP reply can
// carry (RFC 9110 allows 100 to 599); such a reply goes out as 500 with the
// record's body.
int ReplyStatus(int http_code) { return http_code >= 100 && http_code <= 599 ? http_code : 500; }

}  // namespace

void Response(const httplib::Request& /*req*/, httplib::Response& res, const msg::CommonRsp& rsp) {
  // The level test first spares encoding the reply twice when nobody reads the line.
  if (ShowRspContent.load(std::memory_order_relaxed) && utils::log::Std().Level() >= utils::log::kDebug) {
    if (auto text = utils::json::Marshal(rsp)) {
      utils::log::Debugf("[http rsp]: {} ...\n", std::string_view(*text).substr(0, kLoggedBytes));
    }
  }
  if (rsp.Error) return ResponseError(res, *rsp.Error);
  res.status = 200;
  res.set_content(utils::json::Dump(rsp.Result), kJsonContentType);
}

void ResponseError(httplib::Response& res, const service::Error& err) {
  res.status = ReplyStatus(err.HttpCode);
  // An error record holds only an integer and a text, so encoding cannot fail.
  res.set_content(utils::json::Marshal(err).value_or("null"), kJsonContentType);
}

}  // namespace transfer::api::controllers
