// Block bitmap, send scheduler and resume files. The scheduler's scans skip
// whole 0xFF bytes (and 64-bit words of them) so that a mostly held bitmap
// costs little per block; the result is the same as a bit-by-bit scan.
#include "engine/vanq/bitmap.h"

#include "engine/vanq/byte_order.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "engine/engine_log.h"

namespace {

constexpr const char *kModule = "bitmap";

// Largest resume file worth reading: the header, the trailer and a bitmap of
// BITMAP_MAX_BLOCKS blocks.
constexpr int64_t kQmfMaxFileLen = QMF_MIN_LEN + BITMAP_MAX_BLOCKS / 8;

// Builds the lookup table for an MSB-first CRC over polynomial 0x04C11DB7 at compile time: entry i
// is the remainder of byte i shifted into the top eight bits, after eight shift-and-xor steps.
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

// Adds the set bits of n bytes one byte at a time; callers pass only bytes inside the bitmap, so n
// is at most its size.
int64_t CountBits64(const uint8_t *p, int64_t n) {
  int64_t c = 0;
  for (int64_t i = 0; i < n; i++) c += __builtin_popcount(p[i]);
  return c;
}

// Bits are numbered from the most significant bit of each byte: block 10 is byte 1, mask 0x80 >> 2
// = 0x20.
bool Held(const BitmapList *bm, int64_t b) { return bm->bytes[b >> 3] & (0x80 >> (b & 7)); }

// First position in [from, to) whose block is not held, or -1.
int64_t FindMissing(const BitmapList *bm, int64_t from, int64_t to) {
  to = std::min(to, bm->size * 8);
  int64_t i = std::max<int64_t>(from, 0);
  for (; i < to && (i & 7); i++) {
    if (!Held(bm, i)) return i;
  }
  while (i + 8 <= to) {
    const uint8_t *p = bm->bytes + (i >> 3);
    // The word test runs only when all 64 bits lie inside the range, so the eight-byte memcpy
    // never reads past the bitmap and never skips a missing block beyond to.
    if (i + 64 <= to) {
      uint64_t w;
      memcpy(&w, p, sizeof w);
      if (w == ~UINT64_C(0)) {
        i += 64;
        continue;
      }
    }
    // ~*p & 0xFF has a 1 where a block is missing; clz on the 32-bit value minus 24 gives its
    // MSB-first position: *p = 0xE0 gives ~ 0x1F, clz 27, so block i + 3.
    if (*p != 0xFF) return i + (__builtin_clz(static_cast<unsigned>(~*p & 0xFF)) - 24);
    i += 8;
  }
  for (; i < to; i++) {
    if (!Held(bm, i)) return i;
  }
  return -1;
}

// Moves first_byte over full bytes but never past mark, keeping first_byte <= mark for the copies
// and counts that use [first_byte, mark).
void AdvanceFirstByte(BitmapList *bm) {
  while (bm->first_byte < bm->mark && bm->bytes[bm->first_byte] == 0xFF) bm->first_byte++;
}

// 0 means "never sent", so a stamp taken in the bitmap's first millisecond
// must not read as that.
void Stamp(BucketRec &b, uint32_t now) { b.last_send = now == 0 ? 1 : now; }

// Allocates the bytes and buckets of a bitmap whose geometry is set.
int AllocateBitmap(BitmapList *bm) {
  // calloc zeroes the bits, so every block starts missing.
  bm->bytes = static_cast<uint8_t *>(calloc(static_cast<size_t>(bm->size), 1));
  if (bm->bytes == nullptr) return DOLV_ERR_NO_MEMORY;
  try {
    // BucketRecCreate sizes a vector and may throw; the catch turns that into an error code and
    // frees the bytes so the caller is left with nothing allocated.
    bm->buckets = BucketRecCreate(bm->size, bm->bucket_size);
  } catch (const std::bad_alloc &) {
    free(bm->bytes);
    bm->bytes = nullptr;
    return DOLV_ERR_NO_MEMORY;
  }
  return 0;
}

// Geometry of the blocks from offset to the end of the file; false when it
// does not describe a transfer this engine can address.
bool SetGeometry(BitmapList *bm, int64_t file_size, int64_t offset, int block_size) {
  // An empty file, a negative block size or offset, or an offset at or past the end describes no
  // block to move.
  if (file_size <= 0 || block_size <= 0 || offset < 0 || offset >= file_size) return false;
  // f is the last block's index counted from the offset's block: file 10000, offset 0, block 4096
  // gives f = 9999 / 4096 = 2, so bits = 3 and size = 1 byte.
  int64_t f = (file_size - offset - 1) / block_size;
  int64_t first_block = offset / block_size;
  // Written as a subtraction so that first_block + f + 1 is bounded by BITMAP_MAX_BLOCKS without
  // computing a sum that could overflow.
  if (f + 1 > BITMAP_MAX_BLOCKS - first_block) return false;
  bm->file_size = file_size;
  bm->block_size = block_size;
  bm->offset = offset;
  bm->first_block = first_block;
  bm->bits = f + 1;
  bm->size = f / 8 + 1;
  return true;
}

// Picks the next block to send in four steps of falling priority: finish a bucket being resent,
// start resending a bucket whose time-out passed, open one more byte of the first-time window,
// then cycle over what is missing. Returns an absolute block number (first_block added); the
// caller holds the mutex.
int64_t NextBlockLocked(BitmapList *bm, uint32_t now) {
  const int64_t fb = bm->first_block;
  // A bitmap of no bytes (an empty file) has nothing to schedule: it always answers first_block.
  if (bm->size == 0) return fb;
  const int64_t nbuckets = static_cast<int64_t>(bm->buckets.size());

  // 1. Finish the bucket being resent.
  if (bm->resend_bucket >= 0) {
    BucketRec &b = bm->buckets[bm->resend_bucket];
    // A bucket ends at its first bit plus eight bits per byte it covers.
    int64_t end = b.first_bit + int64_t{b.bytes} * 8;
    int64_t i = FindMissing(bm, bm->resend_cursor, end);
    if (i >= 0) {
      bm->resend_cursor = i + 1;
      // Finding the bucket's last bit ends the resend now: it is stamped so it is not due again
      // until rtmo passes.
      if (i + 1 == end) {
        Stamp(b, now);
        bm->resend_bucket = -1;
      }
      return fb + i;
    }
    // No missing block left in the bucket: stamp it and fall through to the other steps in this
    // same call.
    Stamp(b, now);
    bm->resend_bucket = -1;
  }

  // 2. Buckets sent before whose time-out passed, up to the first never sent.
  // A full pass remembers when the earliest of them falls due, so that the
  // calls before that skip the pass.
  if (!bm->due_valid || static_cast<int32_t>(now - bm->next_due) >= 0) {
    bm->due_valid = false;
    const uint32_t rtmo = static_cast<uint32_t>(bm->rtmo);
    // The latest due time a signed difference can still order, so any real due time replaces it.
    uint32_t earliest = now + 0x7FFFFFFFu;
    for (int64_t k = bm->first_bucket; k < nbuckets; k++) {
      BucketRec &b = bm->buckets[k];
      // Buckets are stamped in order as the window opens, so the first never stamped ends those
      // already sent once.
      if (b.last_send == 0) break;
      // Still inside its time-out: only its due time (last_send + rtmo) is noted as a candidate
      // for the earliest.
      if (static_cast<uint32_t>(now - b.last_send) < rtmo) {
        if (static_cast<int32_t>(b.last_send + rtmo - earliest) < 0) earliest = b.last_send + rtmo;
        continue;
      }
      int64_t end = b.first_bit + int64_t{b.bytes} * 8;
      // Starts no lower than first_byte's first bit, since every block before it is held.
      int64_t i = FindMissing(bm, std::max(b.first_bit, bm->first_byte * 8), end);
      if (i < 0) {
        // Nothing left to resend here: restart its time-out so that later
        // calls do not scan it again.
        Stamp(b, now);
        if (static_cast<int32_t>(now + rtmo - earliest) < 0) earliest = now + rtmo;
        continue;
      }
      // The rest of this bucket goes out through step 1 on the next calls, from resend_cursor on.
      bm->resend_bucket = static_cast<int>(k);
      bm->resend_cursor = i + 1;
      DOLV_LOG(DOLV_LOG_INFO, kModule, "Start resent bucket %d, block id %d\n",
               static_cast<int>(k), static_cast<int>(i));
      if (i + 1 == end) {
        Stamp(b, now);
        bm->resend_bucket = -1;
      }
      return fb + i;
    }
    // Reached only when no bucket was due: the earliest due time is cached, and calls before it
    // skip the pass.
    bm->due_valid = true;
    bm->next_due = earliest;
  }

  // 3. The first-time window.
  if (bm->mark < 1) bm->mark = 1;
  // Last block inside the window: the last bit of byte mark - 1, capped at the last block, e.g.
  // mark 2 and 12 bits give min(15, 11) = 11.
  const int64_t last = std::min(bm->mark * 8 - 1, bm->bits - 1);
  if (bm->scan <= last) {
    int64_t i = FindMissing(bm, bm->scan, last + 1);
    if (i >= 0) {
      // After the last block the scan wraps to first_byte's first bit.
      bm->scan = i + 1 >= bm->bits ? bm->first_byte * 8 : i + 1;
      return fb + i;
    }
  }
  // Nothing missing up to last: the scan sits on last, or wraps when the window already covers
  // every block.
  bm->scan = bm->mark * 8 - 1 >= bm->bits ? bm->first_byte * 8 : last;
  // A byte is opened only while the window (bytes from first_byte to mark) is below window, bytes
  // remain and blocks remain past the scan.
  if (bm->mark - bm->first_byte < bm->window && bm->mark < bm->size && bm->scan < bm->bits - 1) {
    // scan moves from last = mark * 8 - 1 to mark * 8, the first bit of the byte mark++ now brings
    // into the window.
    bm->scan++;
    bm->mark++;
    // A bucket is stamped once its last byte is opened, or at the last byte of the bitmap, so its
    // time-out counts from its first send.
    if (bm->mark % bm->bucket_size == 0 || bm->mark * 8 >= bm->bits) {
      int64_t k = (bm->mark - 1) / bm->bucket_size;
      Stamp(bm->buckets[k], now);
      bm->due_valid = false;  // one more bucket for the time-out pass
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Send bucket [%d] first time \n", static_cast<int>(k));
    }
    // The first block of the newly opened byte goes out without a test.
    return fb + bm->scan++;
  }

  // 4. Cycle over what is still missing.
  bm->scan = bm->first_byte * 8;
  // Searches from first_byte to the window's end; with nothing missing there, the first block of
  // byte first_byte is returned.
  int64_t i = FindMissing(bm, bm->scan, last + 1);
  if (i >= 0) {
    bm->scan = i + 1 >= bm->bits ? bm->first_byte * 8 : i + 1;
    return fb + i;
  }
  return fb + bm->first_byte * 8;
}

}  // namespace

// Only the calloc'd bytes need freeing; the bucket vector and the mutex release themselves.
BitmapList::~BitmapList() { free(bytes); }

// Splits bytes into buckets of bucket_bytes, the last one shorter: 10 bytes in buckets of 4 give
// three buckets of 4, 4 and 2 bytes, first bits 0, 32 and 64.
std::vector<BucketRec> BucketRecCreate(int64_t bytes, int bucket_bytes) {
  std::vector<BucketRec> v;
  if (bytes <= 0 || bucket_bytes <= 0) return v;
  int64_t n = (bytes - 1) / bucket_bytes + 1;
  v.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    v[i].reserved = 0;
    v[i].last_send = 0;
    v[i].first_bit = i * bucket_bytes * 8;
    v[i].bytes = static_cast<int>(std::min<int64_t>(bucket_bytes, bytes - i * bucket_bytes));
  }
  return v;
}

// A file_size of 0 yields a shell with no bytes, which QMFParse fills from a resume file;
// otherwise the geometry is set and the bytes and buckets allocated.
BitmapList *CreateBitmapList(int64_t file_size, int64_t offset, int block_size, int bucket_size) {
  if (file_size < 0 || offset < 0) return nullptr;
  BitmapList *bm = new (std::nothrow) BitmapList();
  if (bm == nullptr) return nullptr;
  bm->bucket_size = bucket_size > 0 ? bucket_size : BITMAP_BUCKET_BYTES;
  // Origin of the millisecond clock BitmapListNextBlock passes to the scheduler.
  bm->base_time = TimeNowJiffies();
  if (file_size == 0) {
    bm->block_size = block_size;
    bm->offset = offset;
    bm->first_block = block_size > 0 ? offset / block_size : 0;
    return bm;
  }
  // delete runs the destructor, which frees the bytes when allocation got that far.
  if (!SetGeometry(bm, file_size, offset, block_size) || AllocateBitmap(bm) != 0) {
    delete bm;
    return nullptr;
  }
  return bm;
}

void DestroyBitmapList(BitmapList *bm) { delete bm; }

// Returns 1 only when the block becomes held; a block out of range or already held returns 0 and
// leaves held unchanged, so each block is counted once.
int BitmapListSetBit(BitmapList *bm, int64_t block) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t b = block - bm->first_block;
  if (b < 0 || b >= bm->bits) return 0;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (b & 7));
  if (bm->bytes[b >> 3] & mask) return 0;
  bm->bytes[b >> 3] |= mask;
  // The mark is an exclusive end (bytes in use): the byte holding this block counts,
  // or acknowledgements, resume files and the held count would leave it out.
  bm->mark = std::max(bm->mark, b / 8 + 1);
  AdvanceFirstByte(bm);
  bm->held++;
  return 1;
}

// first_byte moves back so the scheduler and the copies start at the cleared block again; mark
// stays where it was.
int BitmapListClearBit(BitmapList *bm, int64_t block) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t b = block - bm->first_block;
  if (b < 0 || b >= bm->bits) return 0;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (b & 7));
  if (!(bm->bytes[b >> 3] & mask)) return 0;
  bm->bytes[b >> 3] &= static_cast<uint8_t>(~mask);
  bm->first_byte = std::min(bm->first_byte, b / 8);
  bm->held--;
  return 1;
}

// Complete once held reaches the block count.
bool BitmapListCheckCompleted(BitmapList *bm) {
  if (bm == nullptr) return false;
  std::lock_guard<std::mutex> lock(bm->mutex);
  return bm->held >= bm->bits;
}

// Absolute block number of the first bit of the first byte that is not full.
int64_t BitmapListGetFirstBitIndex(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  return bm->first_byte * 8 + bm->first_block;
}

// Copies bytes [first_byte, mark) and the absolute block of their first bit; returns how many
// bytes, or 0 on null arguments, an empty range or a failed allocation.
int64_t BitmapListGetValidBitmap(BitmapList *bm, std::vector<uint8_t> *out, int64_t *first_bit) {
  if (out != nullptr) out->clear();
  if (bm == nullptr || out == nullptr || first_bit == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  *first_bit = bm->first_byte * 8 + bm->first_block;
  int64_t n = bm->mark - bm->first_byte;
  if (n <= 0) return 0;
  try {
    out->assign(bm->bytes + bm->first_byte, bm->bytes + bm->mark);
  } catch (const std::bad_alloc &) {
    out->clear();
    return 0;
  }
  return n;
}

// Copies at most *len bytes starting at first_byte; *offset is the file byte offset of their first
// block, e.g. first_byte 2, first_block 0 and blocks of 1024 give 16384.
int BitmapListGetFirstNode(BitmapList *bm, uint8_t *out, int *len, int64_t *offset) {
  if (bm == nullptr || out == nullptr || len == nullptr || offset == nullptr || *len < 0)
    return DOLV_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(*len, bm->mark - bm->first_byte));
  if (n > 0) memcpy(out, bm->bytes + bm->first_byte, static_cast<size_t>(n));
  *len = static_cast<int>(n);
  *offset = (bm->first_byte * 8 + bm->first_block) * bm->block_size;
  return 0;
}

// Blocks before first_byte count as held: first_block plus eight per full byte, plus the set bits
// from first_byte to mark.
int64_t BitmapListGetCount(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t n = bm->mark - bm->first_byte;
  return bm->first_block + bm->first_byte * 8 +
         (n > 0 ? CountBits64(bm->bytes + bm->first_byte, n) : 0);
}

int64_t BitmapListGetValidEnd(BitmapList *bm) { return bm == nullptr ? 0 : bm->valid_end; }

// Walks back from the last byte in use to the last set bit: byte 1 holding 0x60 has ctz 5, so
// block 8 + 7 - 5 = 10, and the result is the end of that block capped at the file size; nothing
// held gives the offset.
int64_t BitmapListGetHeldEnd(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  for (int64_t i = std::min(bm->mark, bm->size) - 1; i >= 0; --i) {
    const uint8_t b = bm->bytes[i];
    if (b == 0) continue;
    // Bit 7 is the byte's first block: the lowest set bit is the last held.
    const int64_t last = i * 8 + 7 - __builtin_ctz(b);
    return std::min(bm->file_size, (bm->first_block + last + 1) * bm->block_size);
  }
  return bm->offset;
}

// Clears every held block from block on, lowering held and first_byte for each; mark is left as it
// was.
void BitmapListClearFrom(BitmapList *bm, int64_t block) {
  if (bm == nullptr) return;
  std::lock_guard<std::mutex> lock(bm->mutex);
  const int64_t from = std::max<int64_t>(block - bm->first_block, 0);
  for (int64_t b = from; b < bm->bits; ++b) {
    uint8_t &byte = bm->bytes[b / 8];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (b % 8));
    if ((byte & bit) == 0) continue;
    byte = static_cast<uint8_t>(byte & ~bit);
    --bm->held;
    bm->first_byte = std::min(bm->first_byte, b / 8);
  }
}

// Overwrites len bytes of the bitmap starting at the byte of block_index, which must lie on a byte
// boundary counted from first_block.
int BitmapListUpdateInfo(BitmapList *bm, const uint8_t *data, int len, int64_t block_index) {
  if (bm == nullptr || len < 0 || (data == nullptr && len > 0)) return DOLV_ERR_INVALID_ARG;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Update bitmap: off: %u , len %d\n",
           static_cast<unsigned>(block_index), len);
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t rel = block_index - bm->first_block;
  // A shifted merge would mark the wrong blocks held.
  if (rel < 0 || rel % 8 != 0) return DOLV_ERR_BITMAP_RANGE;
  int64_t byte = rel / 8;
  // byte may equal size only with len 0; any copy that would run past the bytes is refused before
  // anything changes.
  if (byte > bm->size || len > bm->size - byte) return DOLV_ERR_BITMAP_RANGE;
  if (len > 0) memcpy(bm->bytes + byte, data, static_cast<size_t>(len));
  bm->mark = std::max(bm->mark, byte + len);
  AdvanceFirstByte(bm);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "posFirst %d, %d \n", static_cast<int>(bm->first_byte),
           static_cast<int>(bm->mark));
  return 0;
}

// Moves the window's start to the byte holding first_missing: rel 15 gives (15 + 1) / 8 = 2, rel
// 14 gives 1. A value at or past the end selects the last byte and marks every block held.
int BitmapListUpdateFirstIndex(BitmapList *bm, int64_t first_missing) {
  if (bm == nullptr) return DOLV_ERR_INVALID_ARG;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Update first index %u \n",
           static_cast<unsigned>(first_missing));
  std::lock_guard<std::mutex> lock(bm->mutex);
  // A bitmap of no bytes has nothing to send, so it counts as complete.
  if (bm->size == 0) {
    bm->held = bm->bits;
    return 0;
  }
  int64_t rel = first_missing - bm->first_block;
  int64_t byte = rel < 0 ? 0 : (rel + 1) / 8;
  if (byte >= bm->size) {
    byte = bm->size - 1;
    bm->held = bm->bits;
  }
  bm->first_byte = byte;
  bm->mark = std::max(bm->mark, byte);
  // The time-out pass then starts at this byte's bucket, and the cached due time is dropped
  // because that range changed.
  bm->first_bucket = byte / bm->bucket_size;
  bm->due_valid = false;
  return 0;
}

// rtmo is twice rtt, at least 500, and above 4000 falls to 1.5 times rtt: rtt 100 gives 500, rtt
// 1000 gives 2000, rtt 3000 gives 4500.
void BitmapUpdateRTMO(BitmapList *bm, int rtt) {
  if (bm == nullptr) return;
  int64_t t = int64_t{rtt} * 2;
  if (t <= 499) {
    t = 500;
  } else if (t > 4000) {
    t = std::min<int64_t>(int64_t{rtt} * 3 / 2, INT32_MAX);
  }
  std::lock_guard<std::mutex> lock(bm->mutex);
  bm->rtmo = static_cast<int>(t);
  // Due times depend on rtmo, so the cached one is dropped.
  bm->due_valid = false;
}

int64_t BitmapListNextBlockAt(BitmapList *bm, uint32_t now) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  return NextBlockLocked(bm, now);
}

int64_t BitmapListNextBlock(BitmapList *bm) {
  if (bm == nullptr) return 0;
  // The clock passed on is the time since creation, taken from base_time.
  return BitmapListNextBlockAt(bm, TimeNowJiffies() - bm->base_time);
}

// MSB-first CRC with initial value 0xFFFFFFFF and no final xor; it must stay the same for resume
// files to load after they are written.
extern "C" uint32_t dolv_crc32(const uint8_t *data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// A resume file's name starts with a dot and ends in ".qmf" in any case, and is at least
// QMF_NAME_EXTRA bytes long.
bool IsResumeFileName(const char *name) {
  if (name == nullptr) return false;
  const size_t n = strlen(name);
  return n >= QMF_NAME_EXTRA && name[0] == '.' && strcasecmp(name + n - 4, ".qmf") == 0;
}

// "a.bin" becomes ".a.bin.qmf"; a name with '/' is refused so the resume file stays beside its
// data file, and n + 6 >= cap refuses names that would not fit with the terminator.
int GetBitmapFilename(const char *name, char *buf, size_t cap) {
  if (name == nullptr || buf == nullptr) return DOLV_ERR_INVALID_ARG;
  size_t n = strlen(name);
  if (n == 0 || n + 6 >= cap || strchr(name, '/') != nullptr) return DOLV_ERR_INVALID_ARG;
  snprintf(buf, cap, ".%s.qmf", name);
  return 0;
}

// Layout: magic and version in bytes 0..3, a big-endian length at 4 equal to the file length minus
// 12, the block size in 16 bits at 8, the file size at 16 and the offset at 24 (64 bits each), the
// bitmap at QMF_HEADER_LEN and a CRC of all before it as the trailer.
int ParseQMFVer2(BitmapList *bm, const uint8_t *data, size_t len) {
  // bm must be an empty shell such as CreateBitmapList(0, 0, 0, 0) makes.
  if (bm == nullptr || data == nullptr || bm->bytes != nullptr || bm->size != 0)
    return DOLV_ERR_INVALID_ARG;
  if (len < QMF_MIN_LEN) return DOLV_ERR_INVALID_DATA;
  uint32_t stored = GetBe32(data + len - QMF_TRAILER_LEN);
  // The checksum is checked before any field is trusted.
  if (dolv_crc32(data, len - QMF_TRAILER_LEN) != stored) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "CRC incorrect 0x%x, length: %d \n", stored,
             static_cast<int>(len - QMF_TRAILER_LEN));
    return DOLV_ERR_QMF_CRC;
  }
  uint64_t length_field = GetBe32(data + 4);
  if (len != length_field + 12) return DOLV_ERR_INVALID_DATA;
  uint32_t block_size = GetBe16(data + 8);
  uint64_t file_size = GetBe64(data + 16);
  uint64_t offset = GetBe64(data + 24);
  // Values above INT64_MAX would turn negative when cast below.
  if (file_size > static_cast<uint64_t>(INT64_MAX) || offset > static_cast<uint64_t>(INT64_MAX))
    return DOLV_ERR_INVALID_DATA;
  // Built aside so that the caller's bitmap stays empty on every error.
  BitmapList geometry;
  geometry.bucket_size = bm->bucket_size;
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
  geometry.bytes = nullptr;
  bm->buckets = std::move(geometry.buckets);
  bm->scan = 0;
  // A stored bitmap shorter than the geometry leaves the later blocks missing; a longer one is cut
  // to size.
  int64_t stored_bytes = std::min<int64_t>(static_cast<int64_t>(length_field) - 24, bm->size);
  memcpy(bm->bytes, data + QMF_HEADER_LEN, static_cast<size_t>(stored_bytes));
  // Bits past the last block are never set by this engine; a file that has
  // them would otherwise count phantom blocks as held.
  if (stored_bytes == bm->size && bm->bits % 8 != 0)
    bm->bytes[bm->size - 1] &= static_cast<uint8_t>(0xFF00 >> (bm->bits % 8));
  bm->first_byte = 0;
  bm->mark = stored_bytes;
  // valid_end is the byte end of the blocks the stored bytes cover, capped at the file's end:
  // offset 0, 2 bytes and blocks of 1024 give 16384, or the file size if smaller.
  bm->valid_end =
      bm->offset + std::min(stored_bytes * 8 * bm->block_size, bm->file_size - bm->offset);
  bm->held = CountBits64(bm->bytes, stored_bytes);
  DOLV_LOG(DOLV_LOG_INFO, kModule,
           "Load qmf-> file size: %lld, offset: %lld, bits: %d, bits_count:%d\n",
           static_cast<long long>(bm->file_size), static_cast<long long>(bm->offset),
           static_cast<int>(bm->bits), static_cast<int>(bm->held));
  return 0;
}

// Checks the magic and version before parsing; a failed parse destroys the shell, so *out is null
// on every error.
int QMFParse(const uint8_t *data, size_t len, BitmapList **out) {
  if (data == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  *out = nullptr;
  if (len < QMF_MIN_LEN || memcmp(data, QMF_MAGIC, 3) != 0 || data[3] != QMF_VERSION)
    return DOLV_ERR_INVALID_DATA;
  BitmapList *bm = CreateBitmapList(0, 0, 0, 0);
  if (bm == nullptr) return DOLV_ERR_NO_MEMORY;
  int rc = ParseQMFVer2(bm, data, len);
  if (rc != 0) {
    DestroyBitmapList(bm);
    return rc;
  }
  *out = bm;
  return 0;
}

// Writes bytes [first, mark) under the mutex; the offset field names the first block of byte
// first, so a reload rebuilds the bitmap from that block on.
int QMFEncode(BitmapList *bm, std::vector<uint8_t> *out) {
  if (bm == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(bm->mutex);
  // The header stores the block size in 16 bits.
  if (bm->block_size <= 0 || bm->block_size > QMF_MAX_BLOCK_SIZE) return DOLV_ERR_INVALID_ARG;
  // With every byte full the first incomplete byte is past the end; a file
  // starting there would name an offset outside the file and be refused on
  // load, so it keeps the last byte instead.
  const int64_t first = std::min(bm->first_byte, std::max<int64_t>(bm->size - 1, 0));
  int64_t n = std::max<int64_t>(0, bm->mark - first);
  try {
    out->assign(static_cast<size_t>(n) + QMF_MIN_LEN, 0);
  } catch (const std::bad_alloc &) {
    return DOLV_ERR_NO_MEMORY;
  }
  uint8_t *p = out->data();
  memcpy(p, QMF_MAGIC, 3);
  p[3] = QMF_VERSION;
  // n + 24 in the length field makes the file's length equal to that field plus 12, the rule
  // ParseQMFVer2 checks.
  PutBe32(p + 4, static_cast<uint32_t>(n + 24));
  PutBe16(p + 8, static_cast<uint32_t>(bm->block_size));
  PutBe64(p + 16, static_cast<uint64_t>(bm->file_size));
  PutBe64(p + 24, static_cast<uint64_t>((first * 8 + bm->first_block) * bm->block_size));
  if (n > 0) memcpy(p + QMF_HEADER_LEN, bm->bytes + first, static_cast<size_t>(n));
  // The CRC covers the header and the bitmap and is stored after them.
  uint32_t crc = dolv_crc32(p, static_cast<size_t>(n) + QMF_HEADER_LEN);
  PutBe32(p + QMF_HEADER_LEN + n, crc);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Save QMF file: crc-> 0x%x, len->%d\n", crc,
           static_cast<int>(n + QMF_HEADER_LEN));
  return 0;
}

namespace {

// Stats, checks the size against cap before allocating, reads the whole file, then parses; with
// err null the error goes to a local.
BitmapList *LoadQMFFileCapped(const IOUtilOps *ops, const char *name, int64_t cap, int *err) {
  int dummy;
  int &rc = err != nullptr ? *err : dummy;
  rc = DOLV_ERR_INVALID_ARG;
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || name == nullptr || GetBitmapFilename(name, fn, sizeof fn) != 0)
    return nullptr;
  if (ops->Stat == nullptr || ops->Open == nullptr || ops->Read == nullptr ||
      ops->Close == nullptr)
    return nullptr;
  long size = 0;
  // A missing or empty resume file reads as not found.
  if (ops->Stat(fn, QMF_FLAGS_READ, &size, ops->pPrivData) < 0 || size <= 0) {
    rc = DOLV_ERR_NOT_FOUND;
    return nullptr;
  }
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
  // Reads until the whole file is in or Read returns 0 or less; anything short is a storage error.
  while (got < size) {
    int r = ops->Read(h, buf.data() + got, static_cast<int>(size - got), ops->pPrivData);
    if (r <= 0) break;
    got += r;
  }
  ops->Close(h, ops->pPrivData);
  if (got != size) {
    rc = DOLV_ERR_STORAGE;
    return nullptr;
  }
  BitmapList *bm = nullptr;
  rc = QMFParse(buf.data(), buf.size(), &bm);
  return bm;
}

}  // namespace

// Caps the read at the largest resume file any transfer could have.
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
  // Cap for this transfer's bitmap from offset 0: 10485760 bytes in blocks of 1024 give (10485759
  // / 1024) / 8 + 1 = 1280 bitmap bytes.
  if (file_size > 0 && block_size > 0) cap += (file_size - 1) / block_size / 8 + 1;
  BitmapList *bm = LoadQMFFileCapped(ops, name, std::min(cap, kQmfMaxFileLen), &rc);
  // A state written for another size or block size would mark the wrong blocks held, so it is
  // dropped and the transfer starts over.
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

// Encodes under the bitmap's mutex, then writes after releasing it.
int SaveQMFFile(BitmapList *bm, const IOUtilOps *ops, const char *name) {
  if (bm == nullptr) return DOLV_ERR_INVALID_ARG;
  std::vector<uint8_t> buf;
  int rc = QMFEncode(bm, &buf);
  return rc != 0 ? rc : SaveQMFBytes(buf, ops, name);
}

int SaveQMFBytes(const std::vector<uint8_t> &buf, const IOUtilOps *ops, const char *name) {
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || name == nullptr || GetBitmapFilename(name, fn, sizeof fn) != 0)
    return DOLV_ERR_INVALID_ARG;
  if (ops->Open == nullptr || ops->Write == nullptr || ops->Close == nullptr)
    return DOLV_ERR_INVALID_ARG;
  // Create is tried first with its result ignored; only a failing Open is reported.
  if (ops->Create != nullptr) ops->Create(fn, 1, IOUTIL_FLAG_PLAIN, ops->pPrivData);
  void *h = ops->Open(fn, QMF_FLAGS_WRITE, ops->pPrivData);
  if (h == nullptr) return DOLV_ERR_STORAGE;
  // A short write leaves a file whose checksum fails on load: the transfer
  // then starts over, but the caller must hear that the save failed.
  int w = ops->Write(h, buf.data(), static_cast<int>(buf.size()), ops->pPrivData);
  ops->Close(h, ops->pPrivData);
  return w == static_cast<int>(buf.size()) ? 0 : DOLV_ERR_STORAGE;
}

// Only whether Stat succeeds counts; the size it gives is not used.
bool QMFFileExists(const IOUtilOps *ops, const char *name) {
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || ops->Stat == nullptr || name == nullptr ||
      GetBitmapFilename(name, fn, sizeof fn) != 0)
    return false;
  long size = 0;
  return ops->Stat(fn, QMF_FLAGS_READ, &size, ops->pPrivData) == 0;
}

// Returns 0 whether or not anything was deleted or a Delete operation exists; only a bad name or
// null argument is an error.
int DeleteQMFFile(const IOUtilOps *ops, const char *name) {
  char fn[BITMAP_NAME_CAP];
  if (ops == nullptr || name == nullptr || GetBitmapFilename(name, fn, sizeof fn) != 0)
    return DOLV_ERR_INVALID_ARG;
  if (ops->Delete != nullptr) ops->Delete(fn, IOUTIL_FLAG_PLAIN, ops->pPrivData);
  return 0;
}
