/*
 * Implements ClassicUnpacker. Package and file ids come from NewRecordId. Segment ids append index
 * plus start_no_, and SegmentIndex reads them back through SegmentIndexOf. GenerateSegments picks
 * a chunk size from the three limits, checks the resulting count, then cuts the size into that
 * many pieces.
 */
#include "transfer/service/core/unpacker.h"

#include <fmt/format.h>

#include "transfer/service/core/failed.h"
#include "transfer/service/record_id.h"
#include "transfer/service/segment.h"

namespace transfer::service::core {

std::string ClassicUnpacker::GeneratePackageId(std::string_view, std::string_view, std::string_view) const {
  return NewRecordId();
}

std::expected<std::string, Error> ClassicUnpacker::GenerateFileId(std::string_view, int index) const {
  // The sum is taken in int64_t, so it cannot overflow int. With start 1, index 19999 gives 20000
  // and passes, while index 20000 is refused.
  if (static_cast<int64_t>(index) + start_no_ > kMaxFilesPerPackage) return std::unexpected(Failed("too many files"));
  return NewRecordId();
}

std::expected<std::vector<uint64_t>, Error> ClassicUnpacker::GenerateSegments(std::string_view,
                                                                              uint64_t size) const {
  if (!IsValid()) return std::unexpected(Failed("invalid unpacker " + String()));
  if (size == 0) return std::vector<uint64_t>{};
  uint64_t chunk = min_seg_size_;
  bool capped = true;
  uint64_t small_limit = 0;
  // A product past 64 bits is above every size.
  const bool small = __builtin_mul_overflow(min_seg_size_, uint64_t{max_seg_num_}, &small_limit) || size <= small_limit;
  if (!small) {
    // The division rounds down. With the default, 25 × 50 MiB + 10 bytes gives a 50 MiB chunk: 26
    // pieces, capped to 25 with the last one 50 MiB + 10.
    chunk = size / max_seg_num_;
    if (max_seg_size_ != 0 && chunk > max_seg_size_) {
      chunk = max_seg_size_;
      capped = false;
    }
  }
  const uint64_t count = capped ? std::min<uint64_t>(max_seg_num_, (size - 1) / chunk + 1) : (size - 1) / chunk + 1;
  // Only the uncapped case can grow without bound, e.g. a huge file in 2 GiB chunks, so the count
  // is checked before reserving.
  if (count > kMaxSegments) {
    return std::unexpected(Failed(fmt::format("too many segments: {} bytes in segments of {}", size, chunk)));
  }
  std::vector<uint64_t> segs;
  segs.reserve(count);
  for (uint64_t rest = size; rest > 0;) {
    // While capped, the segment at position max_seg_num takes everything left.
    const uint64_t seg = (rest < chunk || (capped && segs.size() + 1 == max_seg_num_)) ? rest : chunk;
    segs.push_back(seg);
    rest -= seg;
  }
  return segs;
}

std::string ClassicUnpacker::GenerateSegmentId(std::string_view file_id, int index) const {
  return fmt::format("{}-{}", file_id, static_cast<int64_t>(index) + start_no_);
}

std::expected<int64_t, Error> ClassicUnpacker::SegmentIndex(std::string_view seg_id) const {
  auto index = SegmentIndexOf(seg_id, start_no_);
  if (!index) return std::unexpected(Failed(std::move(index.error())));
  return *index;
}

bool ClassicUnpacker::IsValid() const {
  return min_seg_size_ != 0 && !(max_seg_size_ != 0 && max_seg_size_ < min_seg_size_) && max_seg_num_ != 0;
}

std::string ClassicUnpacker::String() const {
  return fmt::format("<Unpacker({} {} {})>", min_seg_size_, max_seg_num_, max_seg_size_);
}

}  // namespace transfer::service::core
