/*
 * Parses the text of INI values: blank trimming, a fixed set of boolean words, signed 64-bit
 * integers in three bases and separated lists, plus the lower-cased system text of an errno value.
 * Every function works only on its arguments and keeps no state. Trim and TrimRight return views
 * into the caller's text, so their results live only as long as that text.
 */
#include "utils/ini/values.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace utils::ini {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // Only the first byte is lower-cased: "Permission denied" becomes "permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return TrimRight(s);
}

std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "TRUE", "true", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "FALSE", "false", "False", "NO", "no", "No", "n", "OFF", "off", "Off"};
  for (auto word : kTrue) {
    if (s == word) return true;
  }
  for (auto word : kFalse) {
    if (s == word) return false;
  }
  return std::nullopt;
}

std::expected<int64_t, Error> ParseInt64(std::string_view s) {
  auto syntax = [&] { return std::unexpected(Error{fmt::format("invalid integer \"{}\": invalid syntax", s)}); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal, "0x" with nothing after it leaves no digits and fails as syntax, and
  // "017" is octal 15.
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  // from_chars on an unsigned type refuses a second sign, so "--1" and "0x-1" fail here.
  if (digits.empty()) return syntax();
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Trailing text or a digit outside the base stops from_chars early, as in "08" or "12abc", which
  // is a syntax error.
  if (end != digits.data() + digits.size()) return syntax();
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The magnitude may reach 2^63 only when negative, so "-9223372036854775808" parses and
  // "9223372036854775808" is out of range.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return std::unexpected(Error{fmt::format("invalid integer \"{}\": value out of range", s)});
  }
  if (ec != std::errc()) return syntax();
  // The unsigned subtraction wraps, so a magnitude of 2^63 becomes the smallest int64_t without
  // signed overflow.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string> SplitList(std::string_view s, std::string_view sep) {
  std::vector<std::string> items;
  if (s.empty()) return items;
  if (sep.empty()) {
    items.emplace_back(Trim(s));
    return items;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    // Empty items are kept: "a,,b" gives "a", "", "b", and "a," ends with "".
    items.emplace_back(Trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return items;
}

}  // namespace utils::ini
