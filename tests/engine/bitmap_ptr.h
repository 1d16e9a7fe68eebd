// Bitmaps owned by a test: released when the pointer goes.
#ifndef PALUN_TESTS_ENGINE_BITMAP_PTR_H
#define PALUN_TESTS_ENGINE_BITMAP_PTR_H

#include <stdint.h>

#include <memory>

#include "engine/bitmap.h"

// Lets unique_ptr free a BitmapList through DestroyBitmapList, so a test that stops early on a
// failed assertion still releases it.
struct BitmapDeleter {
  void operator()(BitmapList *b) const { DestroyBitmapList(b); }
};
using BitmapPtr = std::unique_ptr<BitmapList, BitmapDeleter>;

// Holds null when CreateBitmapList refuses the shape, so tests check it before use.
inline BitmapPtr MakeBitmap(int64_t file_size, int64_t offset, int block_size) {
  return BitmapPtr(CreateBitmapList(file_size, offset, block_size));
}

inline constexpr int64_t kGiB = INT64_C(1) << 30;

#endif
