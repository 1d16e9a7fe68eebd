// Resume file parser: arbitrary bytes, and the same bytes with a correct
// checksum so that the fields behind it are reached. A parsed bitmap is then
// used as the engine would use it and encoded again; a block-aligned one must
// come back the same.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "engine/bitmap.h"
#include "engine/vanq/scheduler.h"

namespace {

void Exercise(BitmapList *bm) {
  for (int i = 0; i < 16; i++) BitmapListNextBlockAt(bm, static_cast<uint32_t>(i * 1000 + 1));
  for (int64_t b = 0; b < 24; b++) BitmapListSetBit(bm, bm->first_block + b);
  BitmapListClearBit(bm, bm->first_block + 3);
  std::vector<uint8_t> copy;
  int64_t first = 0;
  BitmapListGetValidBitmap(bm, &copy, &first);
  BitmapListGetCount(bm);
  BitmapListCheckCompleted(bm);
  uint8_t node[64];
  int len = sizeof node;
  int64_t off = 0;
  BitmapListGetFirstNode(bm, node, &len, &off);
}

void RoundTrip(BitmapList *bm) {
  std::vector<uint8_t> file;
  if (QMFEncode(bm, &file) != 0) return;
  BitmapList *again = nullptr;
  int rc = QMFParse(file.data(), file.size(), &again);
  if (bm->offset % bm->block_size == 0) {
    if (rc != 0 || again->file_size != bm->file_size || again->block_size != bm->block_size ||
        again->offset != bm->offset || again->bits != bm->bits || again->held != bm->held ||
        again->mark != bm->mark)
      __builtin_trap();
  }
  DestroyBitmapList(again);
}

void ParseAndUse(const uint8_t *data, size_t size) {
  BitmapList *bm = nullptr;
  if (QMFParse(data, size, &bm) != 0) {
    if (bm != nullptr) __builtin_trap();
    return;
  }
  RoundTrip(bm);
  Exercise(bm);
  DestroyBitmapList(bm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ParseAndUse(data, size);
  if (size >= QMF_MIN_LEN) {
    std::vector<uint8_t> fixed(data, data + size);
    uint32_t crc = dolv_crc32(fixed.data(), size - QMF_TRAILER_LEN);
    for (int i = 0; i < 4; i++) fixed[size - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    ParseAndUse(fixed.data(), fixed.size());
  }
  return 0;
}
