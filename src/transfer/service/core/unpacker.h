// Segment layout of files: how a file is cut into segments, how package, file
// and segment ids are made and how a segment id gives back its index. The
// node reads the segment ids written here (node/service GetSegmentIndex); both
// go through transfer/service/segment.h.
//
// An unpacker never changes after it is made; any thread may use one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/models/models.h"

namespace transfer::service::core {

// Errors of the services' core: the records' error values, with texts of their own.
using Error = transfer::models::Error;

// Files per package: index + SegStartNo may not pass this.
inline constexpr int64_t kMaxFilesPerPackage = 20000;
// Segments a file size may be cut into; a count a size could force beyond
// this is refused before anything is allocated.
inline constexpr uint64_t kMaxSegments = uint64_t{1} << 20;

class ClassicUnpacker {
 public:
  // min_seg_size: chunk of a file of up to min_seg_size * max_seg_num bytes;
  // max_seg_num: segments of a larger file while its chunk stays within
  // max_seg_size (0: no bound). Segments are numbered from 1.
  constexpr ClassicUnpacker(uint64_t min_seg_size, unsigned max_seg_num, uint64_t max_seg_size)
      : min_seg_size_(min_seg_size), max_seg_num_(max_seg_num), max_seg_size_(max_seg_size) {}

  // A new package id (the texts are not looked at).
  std::string GeneratePackageId(std::string_view, std::string_view, std::string_view) const;
  // A new file id for the file at index of a package; "too many files" when
  // index + SegStartNo passes kMaxFilesPerPackage.
  std::expected<std::string, Error> GenerateFileId(std::string_view package_id, int index) const;
  // Sizes of the segments of a file of size bytes: every one the chunk size
  // but the last, which holds the rest; none for size 0. Errors: an invalid
  // unpacker, more than kMaxSegments segments.
  std::expected<std::vector<uint64_t>, Error> GenerateSegments(std::string_view file_id, uint64_t size) const;
  // "<file id>-<index + SegStartNo>"
  std::string GenerateSegmentId(std::string_view file_id, int index) const;
  // The index of a segment id (see transfer::service::SegmentIndexOf).
  std::expected<int64_t, Error> SegmentIndex(std::string_view seg_id) const;
  int SegStartNo() const { return start_no_; }
  // False when min_seg_size is 0, max_seg_size is set and below it, or max_seg_num is 0.
  bool IsValid() const;
  // "<Unpacker(min max_num max)>"
  std::string String() const;

 private:
  uint64_t min_seg_size_;
  unsigned max_seg_num_;
  uint64_t max_seg_size_;
  int start_no_ = 1;
};

inline ClassicUnpacker NewClassicUnpacker(uint64_t min_seg_size, unsigned max_seg_num, uint64_t max_seg_size) {
  return ClassicUnpacker(min_seg_size, max_seg_num, max_seg_size);
}

// 50 MiB segments up to 25 of them, then 25 segments of up to 2 GiB, then 2 GiB segments.
inline constexpr ClassicUnpacker DefaultUnpacker(52428800, 25, 2147483648);

}  // namespace transfer::service::core
