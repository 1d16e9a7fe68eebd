// Internals of the standard storage shared with its tests: how a transfer
// name maps to a segment and to a byte offset in the whole file.
#ifndef DOLV_ENGINE_STORAGE_H
#define DOLV_ENGINE_STORAGE_H

#include "dolv.h"

namespace dolv_storage {

// Segment number of a transfer name: the decimal digits after the first "-";
// without "-", the digits of the last four characters of a 32-character name;
// -1 otherwise or when no digit can be read (or the number does not fit an int).
int get_seg_no(const char *name);

// (seg_no - seg_start_no) x seg_per_size, 0 when the difference is negative,
// -1 when the product does not fit a long.
long get_seg_offset(const StdStorageInfo &info, int seg_no);

// True when name is one path component: not empty, no "/", not "." or "..",
// at most 255 bytes.
bool is_valid_component(const char *name);

}  // namespace dolv_storage

#endif
