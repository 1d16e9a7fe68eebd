/*
 * Parses a segment's index out of its id and computes a segment's byte size. Both use checked
 * 64-bit arithmetic, so bad ids and overflowing values give an error or 0 rather than a wrapped
 * number.
 */
#include "transfer/service/segment.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace transfer::service {

std::expected<int64_t, std::string> SegmentIndexOf(std::string_view seg_id, int64_t start_no) {
  const auto dash = seg_id.find('-');
  if (dash == std::string_view::npos || seg_id.find('-', dash + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("Invalid seg id: {}", seg_id));
  }
  std::string_view digits = seg_id.substr(dash + 1);
  std::string_view number = digits;
  if (number.starts_with('+')) number.remove_prefix(1);
  int64_t value = 0;
  // from_chars takes a leading "-" but not "+"; "+-1" must still be refused.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Refuses an empty number, a sign after "+", and trailing text; for "f-12x", from_chars stops
  // after 12 and the id is refused.
  if (number.empty() || (digits.starts_with('+') && number.starts_with('-')) || end != number.data() + number.size()) {
    return std::unexpected(fmt::format("parsing \"{}\": invalid syntax", digits));
  }
  int64_t index = 0;
  // The subtraction is checked too: with start_no 1, "f-12" gives index 11.
  if (ec == std::errc::result_out_of_range || __builtin_sub_overflow(value, start_no, &index)) {
    return std::unexpected(fmt::format("parsing \"{}\": value out of range", digits));
  }
  if (ec != std::errc{}) return std::unexpected(fmt::format("parsing \"{}\": invalid syntax", digits));
  return index;
}

uint64_t SegmentSizeAt(int64_t index, int64_t num_segs, uint64_t seg_avg_size, uint64_t size) {
  if (index < 0 || index >= num_segs) return 0;
  if (index < num_segs - 1) return seg_avg_size;
  uint64_t before = 0;
  if (__builtin_mul_overflow(seg_avg_size, static_cast<uint64_t>(index), &before)) return 0;
  // With size 10 in 3 segments of 4, indexes 0 and 1 give 4 and the last gives 10 - 8 = 2; with
  // size 7 the last gives 0.
  return size >= before ? size - before : 0;
}

}  // namespace transfer::service
