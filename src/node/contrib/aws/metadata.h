// Cloud instance metadata of a node of type "aws", sent with its registration.
//
// Thread-safety: the functions keep no state and may run on any thread.
#ifndef PALUN_NODE_CONTRIB_AWS_METADATA_H
#define PALUN_NODE_CONTRIB_AWS_METADATA_H

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "utils/http/http.h"

namespace node::contrib::aws {

// The provider's link-local metadata service; only the executable passes it.
inline constexpr std::string_view kInstanceMetadataUrl = "http://169.254.169.254";
inline constexpr std::chrono::milliseconds kMetadataTimeout{5000};

// Keys read, in this order.
inline constexpr std::string_view kMetadataKeys[] = {"instance-type", "instance-id", "local-ipv4", "public-ipv4"};

// GET base_url + "/latest/meta-data/" + key within timeout, with the TLS
// settings of the metadata endpoint: the whole reply body as it came,
// whatever the status. The transport or reading error otherwise.
std::expected<std::string, utils::http::Error> fetchMetaData(std::string_view base_url, std::string_view key,
                                                             std::chrono::milliseconds timeout,
                                                             const utils::http::Tls& tls = {});

// The four keys' values; the first failure ends the fetch (no partial map).
std::expected<std::map<std::string, std::string>, utils::http::Error> FetchInstanceMetaData(
    std::string_view base_url, std::chrono::milliseconds timeout = kMetadataTimeout,
    const utils::http::Tls& tls = {});

}  // namespace node::contrib::aws

#endif  // PALUN_NODE_CONTRIB_AWS_METADATA_H
