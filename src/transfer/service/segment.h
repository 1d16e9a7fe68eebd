// Segment arithmetic shared by the segment layout of the package services and
// the node, which reads the ids and sizes that layout wrote.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace transfer::service {

// Index of a segment within its file from its id "<file id>-<number>": the
// signed decimal number minus start_no. The file id is not compared with
// anything; a number below start_no gives a negative index.
// Errors (texts): "Invalid seg id: <id>" unless the id has exactly one "-";
// "parsing \"<number>\": invalid syntax" or "... value out of range".
std::expected<int64_t, std::string> SegmentIndexOf(std::string_view seg_id, int64_t start_no);

// Bytes of the segment at index of a file of size bytes cut into num_segs
// segments of seg_avg_size bytes but the last, which holds the rest: 0 outside
// 0..num_segs-1, and 0 for a last segment that the others already overrun.
uint64_t SegmentSizeAt(int64_t index, int64_t num_segs, uint64_t seg_avg_size, uint64_t size);

}  // namespace transfer::service
