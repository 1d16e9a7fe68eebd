#include "node/misc/size.h"

#include <charconv>
#include <string>

namespace node::misc {

uint64_t ConfigGetSize(std::string_view text) {
  if (text.empty()) return 0;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view number = lower;
  uint64_t unit = 1;
  // The first suffix found anywhere decides, even when a later one would fit.
  for (size_t i = 0; i < SizeStrPostfix.size(); ++i) {
    size_t at = lower.find(SizeStrPostfix[i]);
    if (at == std::string::npos) continue;
    if (at + 1 != lower.size()) return 0;
    number = number.substr(0, at);
    unit = SizeUnits[i];
    break;
  }
  // from_chars on an unsigned type takes digits only: no sign, blank or point.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return 0;
  uint64_t bytes = 0;
  // A size beyond 64 bits is refused rather than wrapped to a small number.
  if (__builtin_mul_overflow(value, unit, &bytes)) return 0;
  return bytes;
}

}  // namespace node::misc
