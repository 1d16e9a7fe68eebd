// Block bitmap and resume files.
#include "engine/bitmap.h"

#include "engine/byte_order.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <new>

#include "engine/engine_log.h"

namespace {

constexpr const char *kModule = "bitmap";

// Largest resume file worth reading: the header, the trailer and a bitmap of
// BITMAP_MAX_BLOCKS blocks.
constexpr int64_t kQmfMaxFileLen = QMF_MIN_LEN + BITMAP_MAX_BLOCKS / 8;

// Table for the MSB-first CRC: entry i is byte i placed in the top eight bits and shifted through
// eight steps of the polynomial; it is built at compile time.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> crc_table = MakeCrcTable();

int64_t CountBits64(const uint8_t *p, int64_t n) {
  int64_t c = 0;
  for (int64_t i = 0; i < n; i++) c += __builtin_popcount(p[i]);
  return c;
}

// Allocates the bytes of a bitmap whose geometry is set.
int AllocateBitmap(BitmapList *bm) {
  // calloc zeroes the bytes, so every block starts missing.
  bm->bytes = static_cast<uint8_t *>(calloc(static_cast<size_t>(bm->size), 1));
  return bm->bytes == nullptr ? DOLV_ERR_NO_MEMORY : 0;
}

// Geometry of the blocks from offset to the end of the file; false when it
// does not describe a transfer this engine can address.
bool SetGeometry(BitmapList *bm, int64_t file_size, int64_t offset, int block_size) {
  if (file_size <= 0 || block_size <= 0 || offset < 0 || offset >= file_size) return false;
  // f is the index of the last block relative to the first block; with file_size 10000, offset
  // 3000 and block_size 1000, f = 6999 / 1000 = 6, giving 7 bits in one byte, and first_block = 3.
  int64_t f = (file_size - offset - 1) / block_size;
  int64_t first_block = offset / block_size;
  // Keeps first_block + bits within BITMAP_MAX_BLOCKS, so every absolute block index fits the
  // 32-bit wire field.
  if (f + 1 > BITMAP_MAX_BLOCKS - first_block) return false;
  bm->file_size = file_size;
  bm->block_size = block_size;
  bm->offset = offset;
  bm->first_block = first_block;
  bm->bits = f + 1;
  bm->size = f / 8 + 1;
  return true;
}

}  // namespace

BitmapList::~BitmapList() { free(bytes); }

// Stops at mark, so first_byte never passes the high-water mark even when all bytes below it are
// full.
void BitmapListAdvanceFirstByteLocked(BitmapList *bm) {
  while (bm->first_byte < bm->mark && bm->bytes[bm->first_byte] == 0xFF) bm->first_byte++;
}

BitmapList *CreateBitmapList(int64_t file_size, int64_t offset, int block_size) {
  if (file_size < 0 || offset < 0) return nullptr;
  BitmapList *bm = new (std::nothrow) BitmapList();
  if (bm == nullptr) return nullptr;
  // No bytes and zero bits: BitmapListCheckCompleted sees held >= bits, and ParseQMFVer2 accepts
  // this as the empty bitmap it fills.
  if (file_size == 0) {
    bm->block_size = block_size;
    bm->offset = offset;
    bm->first_block = block_size > 0 ? offset / block_size : 0;
    return bm;
  }
  if (!SetGeometry(bm, file_size, offset, block_size) || AllocateBitmap(bm) != 0) {
    delete bm;
    return nullptr;
  }
  return bm;
}

void DestroyBitmapList(BitmapList *bm) { delete bm; }

int BitmapListSetBit(BitmapList *bm, int64_t block) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // Callers pass absolute block indices; bits are relative to first_block.
  int64_t b = block - bm->first_block;
  if (b < 0 || b >= bm->bits) return 0;
  // Relative block 10 is byte 1, mask 0x80 >> 2 = 0x20.
  uint8_t mask = static_cast<uint8_t>(0x80 >> (b & 7));
  if (bm->bytes[b >> 3] & mask) return 0;
  bm->bytes[b >> 3] |= mask;
  // The mark is an exclusive end (bytes in use): the byte holding this block counts,
  // or acknowledgements, resume files and the held count would leave it out.
  bm->mark = std::max(bm->mark, b / 8 + 1);
  BitmapListAdvanceFirstByteLocked(bm);
  bm->held++;
  return 1;
}

int BitmapListClearBit(BitmapList *bm, int64_t block) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t b = block - bm->first_block;
  if (b < 0 || b >= bm->bits) return 0;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (b & 7));
  if (!(bm->bytes[b >> 3] & mask)) return 0;
  bm->bytes[b >> 3] &= static_cast<uint8_t>(~mask);
  // The cleared byte is incomplete again, so first_byte moves back to it; mark stays where it was.
  bm->first_byte = std::min(bm->first_byte, b / 8);
  bm->held--;
  return 1;
}

bool BitmapListCheckCompleted(BitmapList *bm) {
  if (bm == nullptr) return false;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // Zero bits, as in a bitmap made for a file of size 0, counts as complete.
  return bm->held >= bm->bits;
}

int64_t BitmapListGetFirstBitIndex(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // With first_block 3 and first_byte 2 this gives 19.
  return bm->first_byte * 8 + bm->first_block;
}

int64_t BitmapListGetValidBitmap(BitmapList *bm, std::vector<uint8_t> *out, int64_t *first_bit) {
  if (out != nullptr) out->clear();
  if (bm == nullptr || out == nullptr || first_bit == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  *first_bit = bm->first_byte * 8 + bm->first_block;
  // Zero when every byte below the mark is full, since first_byte can then reach mark.
  int64_t n = bm->mark - bm->first_byte;
  if (n <= 0) return 0;
  try {
    // assign may throw on allocation; the catch keeps the promise of an empty *out and 0.
    out->assign(bm->bytes + bm->first_byte, bm->bytes + bm->mark);
  } catch (const std::bad_alloc &) {
    out->clear();
    return 0;
  }
  return n;
}

int BitmapListGetFirstNode(BitmapList *bm, uint8_t *out, int *len, int64_t *offset) {
  if (bm == nullptr || out == nullptr || len == nullptr || offset == nullptr || *len < 0)
    return DOLV_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // Clamped to [0, *len], so out is never written past the length the caller gave.
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(*len, bm->mark - bm->first_byte));
  if (n > 0) memcpy(out, bm->bytes + bm->first_byte, static_cast<size_t>(n));
  *len = static_cast<int>(n);
  *offset = (bm->first_byte * 8 + bm->first_block) * bm->block_size;
  return 0;
}

int64_t BitmapListGetCount(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t n = bm->mark - bm->first_byte;
  // Blocks before the bitmap and the full bytes before first_byte count as held without being
  // scanned.
  return bm->first_block + bm->first_byte * 8 +
         (n > 0 ? CountBits64(bm->bytes + bm->first_byte, n) : 0);
}

// Read without the lock: valid_end is a geometry field, fixed after loading.
int64_t BitmapListGetValidEnd(BitmapList *bm) { return bm == nullptr ? 0 : bm->valid_end; }

int64_t BitmapListGetHeldEnd(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // Scans back from the last byte in use; the min with size keeps the index inside the allocation.
  for (int64_t i = std::min(bm->mark, bm->size) - 1; i >= 0; --i) {
    const uint8_t b = bm->bytes[i];
    if (b == 0) continue;
    // Bit 7 is the byte's first block: the lowest set bit is the last held.
    const int64_t last = i * 8 + 7 - __builtin_ctz(b);
    // The last block may be short, hence the cap; with first_block 3, last 6 and block_size 1000
    // the end is (3 + 6 + 1) x 1000 = 10000, the file size.
    return std::min(bm->file_size, (bm->first_block + last + 1) * bm->block_size);
  }
  // No held block: the data file need hold nothing past the offset.
  return bm->offset;
}

void BitmapListClearFrom(BitmapList *bm, int64_t block) {
  if (bm == nullptr) return;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // A block before the bitmap start clamps to 0 and clears every bit.
  const int64_t from = std::max<int64_t>(block - bm->first_block, 0);
  // Visits every bit to the end so held stays exact; mark is not lowered.
  for (int64_t b = from; b < bm->bits; ++b) {
    uint8_t &byte = bm->bytes[b / 8];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (b % 8));
    if ((byte & bit) == 0) continue;
    byte = static_cast<uint8_t>(byte & ~bit);
    --bm->held;
    bm->first_byte = std::min(bm->first_byte, b / 8);
  }
}

extern "C" uint32_t dolv_crc32(const uint8_t *data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  // MSB-first update with no final inversion, matching the table built above.
  for (size_t i = 0; i < len; i++) crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

bool IsResumeFileName(const char *name) {
  if (name == nullptr) return false;
  const size_t n = strlen(name);
  // n >= QMF_NAME_EXTRA keeps name + n - 4 inside the string and requires at least "." and ".qmf".
  return n >= QMF_NAME_EXTRA && name[0] == '.' && strcasecmp(name + n - 4, ".qmf") == 0;
}

int GetBitmapFilename(const char *name, char *buf, size_t cap) {
  if (name == nullptr || buf == nullptr) return DOLV_ERR_INVALID_ARG;
  size_t n = strlen(name);
  // The result takes n + 6 bytes: the dot, the name, ".qmf" and the zero.
  if (n == 0 || n + 6 >= cap || strchr(name, '/') != nullptr) return DOLV_ERR_INVALID_ARG;
  snprintf(buf, cap, ".%s.qmf", name);
  return 0;
}

int ParseQMFVer2(BitmapList *bm, const uint8_t *data, size_t len) {
  // Only an empty bitmap is accepted, so a filled one is never overwritten or its bytes leaked.
  if (bm == nullptr || data == nullptr || bm->bytes != nullptr || bm->size != 0)
    return DOLV_ERR_INVALID_ARG;
  if (len < QMF_MIN_LEN) return DOLV_ERR_INVALID_DATA;
  // The CRC is stored in the last four bytes and covers everything before them.
  uint32_t stored = GetBe32(data + len - QMF_TRAILER_LEN);
  if (dolv_crc32(data, len - QMF_TRAILER_LEN) != stored) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "CRC incorrect 0x%x, length: %d \n", stored,
             static_cast<int>(len - QMF_TRAILER_LEN));
    return DOLV_ERR_QMF_CRC;
  }
  uint64_t length_field = GetBe32(data + 4);
  // The length field counts the bitmap bytes plus 24, so the file is 12 bytes longer: with 100
  // bitmap bytes the field is 124 and the file 136 bytes.
  if (len != length_field + 12) return DOLV_ERR_INVALID_DATA;
  // The block size is 16 bits; bytes 10 to 15 are not read.
  uint32_t block_size = GetBe16(data + 8);
  uint64_t file_size = GetBe64(data + 16);
  uint64_t offset = GetBe64(data + 24);
  // Refused before the cast to signed, which would otherwise turn them negative.
  if (file_size > static_cast<uint64_t>(INT64_MAX) || offset > static_cast<uint64_t>(INT64_MAX))
    return DOLV_ERR_INVALID_DATA;
  // Built aside so that the caller's bitmap stays empty on every error.
  BitmapList geometry;
  // SetGeometry refuses block size 0, a file size that is not positive, an offset outside the file
  // and too many blocks.
  if (!SetGeometry(&geometry, static_cast<int64_t>(file_size), static_cast<int64_t>(offset),
                   static_cast<int>(block_size)))
    return DOLV_ERR_INVALID_DATA;

  if (AllocateBitmap(&geometry) != 0) return DOLV_ERR_NO_MEMORY;
  bm->file_size = geometry.file_size;
  bm->block_size = geometry.block_size;
  bm->offset = geometry.offset;
  bm->first_block = geometry.first_block;
  bm->bits = geometry.bits;
  bm->size = geometry.size;
  bm->bytes = geometry.bytes;
  // The bytes now belong to bm; nulling the pointer keeps the destructor of geometry from freeing
  // them.
  geometry.bytes = nullptr;
  // Stored bytes map onto the start of the bitmap because the stored offset is that of their first
  // block; bytes beyond them stay zero, that is missing.
  int64_t stored_bytes = std::min<int64_t>(static_cast<int64_t>(length_field) - 24, bm->size);
  memcpy(bm->bytes, data + QMF_HEADER_LEN, static_cast<size_t>(stored_bytes));
  // Bits past the last block are never set by this engine; a file that has
  // them would otherwise count phantom blocks as held.
  if (stored_bytes == bm->size && bm->bits % 8 != 0)
    bm->bytes[bm->size - 1] &= static_cast<uint8_t>(0xFF00 >> (bm->bits % 8));
  bm->first_byte = 0;
  // first_byte is 0 even if leading bytes are full; later set calls advance it.
  bm->mark = stored_bytes;
  // With offset 3000, one stored byte and block_size 1000 this is 3000 + min(8000, 7000) = 10000.
  bm->valid_end =
      bm->offset + std::min(stored_bytes * 8 * bm->block_size, bm->file_size - bm->offset);
  // held comes from the bits themselves, after the masking above.
  bm->held = CountBits64(bm->bytes, stored_bytes);
  DOLV_LOG(DOLV_LOG_INFO, kModule,
           "Load qmf-> file size: %lld, offset: %lld, bits: %d, bits_count:%d\n",
           static_cast<long long>(bm->file_size), static_cast<long long>(bm->offset),
           static_cast<int>(bm->bits), static_cast<int>(bm->held));
  return 0;
}

int QMFParse(const uint8_t *data, size_t len, BitmapList **out) {
  if (data == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  *out = nullptr;
  // QMF_MAGIC is compared over its three letters only; byte 3 is the version.
  if (len < QMF_MIN_LEN || memcmp(data, QMF_MAGIC, 3) != 0 || data[3] != QMF_VERSION)
    return DOLV_ERR_INVALID_DATA;
  // An empty bitmap, the only kind ParseQMFVer2 fills.
  BitmapList *bm = CreateBitmapList(0, 0, 0);
  if (bm == nullptr) return DOLV_ERR_NO_MEMORY;
  int rc = ParseQMFVer2(bm, data, len);
  if (rc != 0) {
    DestroyBitmapList(bm);
    return rc;
  }
  *out = bm;
  return 0;
}

int QMFEncode(BitmapList *bm, std::vector<uint8_t> *out) {
  if (bm == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // The file keeps the block size in 16 bits; a larger one could not be read back.
  if (bm->block_size <= 0 || bm->block_size > QMF_MAX_BLOCK_SIZE) return DOLV_ERR_INVALID_ARG;
  // With every byte full the first incomplete byte is past the end; a file
  // starting there would name an offset outside the file and be refused on
  // load, so it keeps the last byte instead.
  const int64_t first = std::min(bm->first_byte, std::max<int64_t>(bm->size - 1, 0));
  // n is 0 when the mark is at or below first.
  int64_t n = std::max<int64_t>(0, bm->mark - first);
  try {
    // Zero-filled, so the six reserved header bytes are written as zeros.
    out->assign(static_cast<size_t>(n) + QMF_MIN_LEN, 0);
  } catch (const std::bad_alloc &) {
    return DOLV_ERR_NO_MEMORY;
  }
  uint8_t *p = out->data();
  memcpy(p, QMF_MAGIC, 3);
  p[3] = QMF_VERSION;
  PutBe32(p + 4, static_cast<uint32_t>(n + 24));
  PutBe16(p + 8, static_cast<uint32_t>(bm->block_size));
  PutBe64(p + 16, static_cast<uint64_t>(bm->file_size));
  // Loading turns this into the offset and first_block, so the reloaded bitmap starts at byte
  // first: first_block 3, first 1 and block_size 1000 give 11000.
  PutBe64(p + 24, static_cast<uint64_t>((first * 8 + bm->first_block) * bm->block_size));
  if (n > 0) memcpy(p + QMF_HEADER_LEN, bm->bytes + first, static_cast<size_t>(n));
  // The CRC covers the header and the bitmap bytes and is placed right after them.
  uint32_t crc = dolv_crc32(p, static_cast<size_t>(n) + QMF_HEADER_LEN);
  PutBe32(p + QMF_HEADER_LEN + n, crc);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Save QMF file: crc-> 0x%x, len->%d\n", crc,
           static_cast<int>(n + QMF_HEADER_LEN));
  return 0;
}

namespace {

BitmapList *LoadQMFFileCapped(const IOUtilOps *ops, const char *name, int64_t cap, int *err) {
  int dummy;
  // rc refers to *err or to a local, so every path can set it without testing err.
  int &rc = err != nullptr ? *err : dummy;
  rc = DOLV_ERR_INVALID_ARG;
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || name == nullptr || GetBitmapFilename(name, fn, sizeof fn) != 0)
    return nullptr;
  if (ops->Stat == nullptr || ops->Open == nullptr || ops->Read == nullptr ||
      ops->Close == nullptr)
    return nullptr;
  long size = 0;
  // A failed Stat or a size of zero or less means no resume file.
  if (ops->Stat(fn, QMF_FLAGS_READ, &size, ops->pPrivData) < 0 || size <= 0) {
    rc = DOLV_ERR_NOT_FOUND;
    return nullptr;
  }
  // Checked before allocating or reading, so an oversized file costs neither.
  if (size > cap) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "Resume file of %s is %ld bytes, at most %lld fit\n", name,
             size, static_cast<long long>(cap));
    rc = DOLV_ERR_INVALID_DATA;
    return nullptr;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc &) {
    rc = DOLV_ERR_NO_MEMORY;
    return nullptr;
  }
  void *h = ops->Open(fn, QMF_FLAGS_READ, ops->pPrivData);
  if (h == nullptr) {
    rc = DOLV_ERR_STORAGE;
    return nullptr;
  }
  long got = 0;
  // Reads may return fewer bytes than asked; the loop stops at zero or an error, and a short total
  // fails below.
  while (got < size) {
    int r = ops->Read(h, buf.data() + got, static_cast<int>(size - got), ops->pPrivData);
    if (r <= 0) break;
    got += r;
  }
  // Closed on every path once opened, before the count is checked.
  ops->Close(h, ops->pPrivData);
  if (got != size) {
    rc = DOLV_ERR_STORAGE;
    return nullptr;
  }
  BitmapList *bm = nullptr;
  // QMFParse leaves bm null on error, and rc carries its code, 0 on success.
  rc = QMFParse(buf.data(), buf.size(), &bm);
  return bm;
}

}  // namespace

BitmapList *LoadQMFFile(const IOUtilOps *ops, const char *name, int *err) {
  return LoadQMFFileCapped(ops, name, kQmfMaxFileLen, err);
}

BitmapList *LoadQMFFileFor(const IOUtilOps *ops, const char *name, int64_t file_size,
                           int block_size, int *err) {
  int dummy;
  int &rc = err != nullptr ? *err : dummy;
  // The file holds at most the bitmap of this transfer from offset 0: a
  // larger one is not for it, and reading it would cost for nothing.
  int64_t cap = QMF_MIN_LEN;
  // A file of 10000 bytes in blocks of 1000 needs 9999 / 1000 / 8 + 1 = 2 bitmap bytes, so the cap
  // is QMF_MIN_LEN + 2.
  if (file_size > 0 && block_size > 0) cap += (file_size - 1) / block_size / 8 + 1;
  BitmapList *bm = LoadQMFFileCapped(ops, name, std::min(cap, kQmfMaxFileLen), &rc);
  // A file written from a nonzero offset is still accepted, because only the file size and block
  // size must match.
  if (bm != nullptr && (bm->file_size != file_size || bm->block_size != block_size)) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule,
             "Resume file of %s is for size %lld block %d, not %lld block %d: start over\n", name,
             static_cast<long long>(bm->file_size), bm->block_size,
             static_cast<long long>(file_size), block_size);
    DestroyBitmapList(bm);
    rc = DOLV_ERR_INVALID_DATA;
    return nullptr;
  }
  return bm;
}

int SaveQMFFile(BitmapList *bm, const IOUtilOps *ops, const char *name) {
  if (bm == nullptr) return DOLV_ERR_INVALID_ARG;
  std::vector<uint8_t> buf;
  int rc = QMFEncode(bm, &buf);
  // Encoding takes the lock; the write happens after it is released.
  return rc != 0 ? rc : SaveQMFBytes(buf, ops, name);
}

int SaveQMFBytes(const std::vector<uint8_t> &buf, const IOUtilOps *ops, const char *name) {
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || name == nullptr || GetBitmapFilename(name, fn, sizeof fn) != 0)
    return DOLV_ERR_INVALID_ARG;
  if (ops->Open == nullptr || ops->Write == nullptr || ops->Close == nullptr)
    return DOLV_ERR_INVALID_ARG;
  // Create's result is not checked; the Open below decides whether the save can go on.
  if (ops->Create != nullptr) ops->Create(fn, 1, IOUTIL_FLAG_PLAIN, ops->pPrivData);
  void *h = ops->Open(fn, QMF_FLAGS_WRITE, ops->pPrivData);
  if (h == nullptr) return DOLV_ERR_STORAGE;
  // A short write leaves a file whose checksum fails on load: the transfer
  // then starts over, but the caller must hear that the save failed.
  int w = ops->Write(h, buf.data(), static_cast<int>(buf.size()), ops->pPrivData);
  ops->Close(h, ops->pPrivData);
  return w == static_cast<int>(buf.size()) ? 0 : DOLV_ERR_STORAGE;
}

bool QMFFileExists(const IOUtilOps *ops, const char *name) {
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || ops->Stat == nullptr || name == nullptr ||
      GetBitmapFilename(name, fn, sizeof fn) != 0)
    return false;
  long size = 0;
  // Only a return of exactly 0 counts as existing, while the loader treats only negative values as
  // failure.
  return ops->Stat(fn, QMF_FLAGS_READ, &size, ops->pPrivData) == 0;
}

int DeleteQMFFile(const IOUtilOps *ops, const char *name) {
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || name == nullptr || GetBitmapFilename(name, fn, sizeof fn) != 0)
    return DOLV_ERR_INVALID_ARG;
  // Without a Delete entry nothing is removed and 0 is still returned.
  if (ops->Delete != nullptr) ops->Delete(fn, IOUTIL_FLAG_PLAIN, ops->pPrivData);
  return 0;
}
