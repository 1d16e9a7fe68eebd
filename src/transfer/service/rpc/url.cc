/*
 * Percent-encodes outside text for the management client's URLs. Escape copies unreserved bytes
 * and writes every other byte as "%" and two upper-case hex digits. QueryEscape adds the
 * blank-as-"+" form, EncodeQuery sorts and joins the pairs, and PathSegment adds the checks a lone
 * segment needs.
 */
#include "transfer/service/rpc/url.h"

#include <algorithm>

namespace transfer::service::rpc {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte picks the first digit and the low half the second: "/" (0x2F)
      // becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // With the keys sorted, the query text depends only on the pairs, not on the order in which
  // callers list them.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::optional<std::string> PathSegment(std::string_view s) {
  // These three pass Escape unchanged, because "." is unreserved, so they are refused here.
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  return Escape(s, false);
}

}  // namespace transfer::service::rpc
