// URL pieces built from outside text: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") is percent-encoded, so a value can
// never add a path segment, a query pair or a fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transfer::service::rpc {

// One query key or value: blanks as "+", the rest of the reserved bytes as %XX.
std::string QueryEscape(std::string_view s);

// "k1=v1&k2=v2" with the keys in ascending order (pairs of one key keep their order).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// One path segment, percent-encoded; none for "", "." and "..", which would
// name another path.
std::optional<std::string> PathSegment(std::string_view s);

}  // namespace transfer::service::rpc
