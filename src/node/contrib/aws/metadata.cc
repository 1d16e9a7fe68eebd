/*
 * Reads a cloud instance's metadata from the provider's link-local service with one HTTP GET per
 * key. fetchMetaData builds each key's URL and returns the reply body. FetchInstanceMetaData calls
 * it for each key of kMetadataKeys in order and stops at the first error.
 */
#include "node/contrib/aws/metadata.h"

namespace node::contrib::aws {

std::expected<std::string, utils::http::Error> fetchMetaData(std::string_view base_url, std::string_view key,
                                                             std::chrono::milliseconds timeout,
                                                             const utils::http::Tls& tls) {
  const std::string url = std::string(base_url) + "/latest/meta-data/" + std::string(key);
  auto rsp = utils::http::CallAPI("GET", url, {}, nullptr, timeout, {.tls = tls});
  if (!rsp) return std::unexpected(std::move(rsp.error()));
  return utils::http::ResponseBody(*rsp);
}

std::expected<std::map<std::string, std::string>, utils::http::Error> FetchInstanceMetaData(
    std::string_view base_url, std::chrono::milliseconds timeout, const utils::http::Tls& tls) {
  std::map<std::string, std::string> meta;
  for (const auto key : kMetadataKeys) {
    auto value = fetchMetaData(base_url, key, timeout, tls);
    if (!value) return std::unexpected(std::move(value.error()));
    meta.emplace(key, std::move(*value));
  }
  return meta;
}

}  // namespace node::contrib::aws
