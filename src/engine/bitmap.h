/*
 * Block bitmap of one transfer and the resume files (".%s.qmf") that keep a
 * receiver's bitmap between transfers; both backends use them.
 *
 * A BitmapList has one bit per block of the file from a starting offset to
 * its end. Bit b (relative to the first block) is bit 7 - (b mod 8) of byte
 * b / 8: the first block of a byte is its most significant bit; 1 = held.
 * The receiving side sets bits as blocks arrive and copies the bitmap into
 * acknowledgements and resume files. A sending backend may keep its own
 * state over a bitmap in it (send_state); this module only releases it.
 *
 * Positions (bits, bytes, block indices, offsets) are 64-bit; a transfer has
 * at most BITMAP_MAX_BLOCKS blocks (the wire carries 32-bit block indices),
 * which also caps the bitmap's allocation at 512 MiB.
 *
 * Resume file, all multi-byte fields big-endian:
 *   0  "QMF"   3  version 2   4  u32 length = n + 24
 *   8  u16 block size   10  six zero bytes   16  u64 file size
 *   24 u64 byte offset of the first block the stored bytes cover
 *   32 n bitmap bytes (first incomplete byte up to the high-water mark)
 *   32 + n  u32 CRC-32/MPEG-2 over bytes 0 .. 32 + n - 1
 *
 * Thread-safety: every BitmapList* call takes the bitmap's own mutex; the
 * receiving intake and the tick (or a sender's loop and its acknowledgement
 * processor) may share one bitmap. Lock order: a listener's list mutex
 * before a bitmap's mutex; no other lock is taken while it is held. The
 * geometry fields (file_size, block_size, offset, first_block, bits, size,
 * valid_end) are fixed after creation or loading and may be read without the
 * mutex; every other field only under it.
 */
#ifndef DOLV_ENGINE_BITMAP_H
#define DOLV_ENGINE_BITMAP_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "dolv.h"

#define BITMAP_MAX_BLOCKS (INT64_C(1) << 32)
#define BITMAP_NAME_CAP 4096         /* resume file name buffer */
#define QMF_NAME_EXTRA 5             /* "." and ".qmf" around a transfer name */

#define QMF_MAGIC "QMF"
#define QMF_VERSION 2
#define QMF_HEADER_LEN 32
#define QMF_TRAILER_LEN 4
#define QMF_MIN_LEN (QMF_HEADER_LEN + QMF_TRAILER_LEN)
#define QMF_MAX_BLOCK_SIZE 0xFFFF    /* the file keeps the block size in 16 bits */

/* Storage flags of resume files: a plain file under the storage's directory. */
#define QMF_FLAGS_READ (IOUTIL_FLAG_PLAIN | IOUTIL_MODE_READ)
#define QMF_FLAGS_WRITE (IOUTIL_FLAG_PLAIN | IOUTIL_MODE_WRITE)

/* A sending backend's own state over one bitmap; that backend defines it. */
struct BitmapSendState;

struct BitmapList {
  int64_t file_size = 0;
  int block_size = 0;
  uint8_t *bytes = nullptr;  /* size bytes, owned */
  int64_t size = 0;          /* bitmap bytes */
  int64_t bits = 0;          /* blocks covered */
  int64_t held = 0;          /* blocks held */
  int64_t offset = 0;        /* byte offset of the first block */
  int64_t first_block = 0;   /* offset / block_size */
  int64_t first_byte = 0;    /* first incomplete byte: every byte before it is 0xFF */
  int64_t mark = 0;          /* high-water mark, bytes in use */
  int64_t valid_end = 0;     /* loaded from a resume file: bytes it vouches for */
  std::mutex mutex;
  /* Made by the sending backend on first use, guarded by mutex, released
   * with the bitmap. */
  std::shared_ptr<BitmapSendState> send_state;

  BitmapList() = default;
  BitmapList(const BitmapList &) = delete;
  BitmapList &operator=(const BitmapList &) = delete;
  ~BitmapList();
};

/* ---- creation ---------------------------------------------------------- */

/* A bitmap for the blocks of a file from offset to its end, all missing.
 * A file size of 0 gives a bitmap without bytes that counts as complete
 * (ParseQMFVer2 fills such a one). Returns null for a negative size or
 * offset, a block size <= 0 with a positive size, an offset not below a
 * positive size, more than BITMAP_MAX_BLOCKS blocks, or when memory runs
 * out. The caller owns it and releases it with DestroyBitmapList.
 * Thread-safe (touches nothing shared). */
BitmapList *CreateBitmapList(int64_t file_size, int64_t offset, int block_size);
/* Releases a bitmap; null is ignored. No other thread may use it. */
void DestroyBitmapList(BitmapList *bm);

/* ---- receiving side ---------------------------------------------------- */

/* Marks a block held. Returns 1 when the bit was newly set, 0 when it was
 * already set or the block lies outside the bitmap (or bm is null). */
int BitmapListSetBit(BitmapList *bm, int64_t block);
/* Marks a block missing again (a failed write). Returns 1 when it was set,
 * else 0. */
int BitmapListClearBit(BitmapList *bm, int64_t block);
/* True when every block is held. */
bool BitmapListCheckCompleted(BitmapList *bm);
/* Block index of the first bit of the first incomplete byte: first incomplete
 * byte x 8 + first block (0 for null). */
int64_t BitmapListGetFirstBitIndex(BitmapList *bm);
/* Copies the bytes from the first incomplete byte up to (not including) the
 * high-water mark into *out and gives their first bit's block index. Returns
 * the number of bytes, 0 when there are none, when memory runs out or for
 * null arguments (then *out is empty). */
int64_t BitmapListGetValidBitmap(BitmapList *bm, std::vector<uint8_t> *out, int64_t *first_bit);
/* Copies min(*len, high-water mark - first incomplete byte) bytes from the
 * first incomplete byte into out, sets *len to that count and *offset to the
 * byte offset of their first block. Returns 0, or DOLV_ERR_INVALID_ARG (-500)
 * for null arguments or a negative *len. */
int BitmapListGetFirstNode(BitmapList *bm, uint8_t *out, int *len, int64_t *offset);
/* Blocks counted as held: first block + first incomplete byte x 8 + the set
 * bits from the first incomplete byte up to the high-water mark. */
int64_t BitmapListGetCount(BitmapList *bm);
/* The end (bytes) that a loaded resume file vouches for; 0 otherwise. */
int64_t BitmapListGetValidEnd(BitmapList *bm);
/* Bytes a data file must hold for the bitmap to be true: the offset, or the
 * end of the last held block (at most the file size). 0 for null. Locked. */
int64_t BitmapListGetHeldEnd(BitmapList *bm);
/* Clears every held block at or after block (absolute index): what lies
 * there is no longer vouched for. Locked. */
void BitmapListClearFrom(BitmapList *bm, int64_t block);

/* Moves the first incomplete byte past the full bytes below the high-water
 * mark, after bytes were set in bulk. The caller holds bm->mutex. */
void BitmapListAdvanceFirstByteLocked(BitmapList *bm);

/* ---- resume files ------------------------------------------------------ */

/* CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no
 * final inversion). Thread-safe. */
extern "C" uint32_t dolv_crc32(const uint8_t *data, size_t len);

/* True when name has the form of a resume file name (".<x>.qmf", the suffix
 * in any letter case, since a storage may not tell cases apart). Such a name
 * must never be a transfer's: its data would be taken for a resume state. */
bool IsResumeFileName(const char *name);

/* Resume file name ".<name>.qmf" into buf. Errors: DOLV_ERR_INVALID_ARG
 * (-500) when strlen(name) + 6 is not below cap, for null arguments, an empty
 * name or a name with "/" (it must stay one file in the storage's folder). */
int GetBitmapFilename(const char *name, char *buf, size_t cap);

/* Fills an empty bitmap (CreateBitmapList(0, 0, 0)) from resume file bytes
 * whose magic and version the caller checked. Reads only inside [data, len).
 * Errors: DOLV_ERR_QMF_CRC (-480); DOLV_ERR_INVALID_DATA (-482) for a length
 * that disagrees with the file, block size 0, a file size that is not
 * positive, an offset outside the file, or too many blocks;
 * DOLV_ERR_NO_MEMORY (-498); DOLV_ERR_INVALID_ARG (-500) for null or a
 * bitmap that is not empty. On error the bitmap stays empty. */
int ParseQMFVer2(BitmapList *bm, const uint8_t *data, size_t len);
/* Parses resume file bytes from memory: magic, version, then ParseQMFVer2.
 * On success *out is a new bitmap the caller owns. Errors: those of
 * ParseQMFVer2, and DOLV_ERR_INVALID_DATA (-482) for another magic or version
 * or fewer than QMF_MIN_LEN bytes. */
int QMFParse(const uint8_t *data, size_t len, BitmapList **out);
/* Encodes a bitmap as resume file bytes (the bytes from the first incomplete
 * byte to the high-water mark, with their offset; the last byte when every
 * byte is full). Takes the bitmap's mutex.
 * Errors: DOLV_ERR_INVALID_ARG (-500) for null or a block size that 16 bits
 * cannot hold; DOLV_ERR_NO_MEMORY (-498). */
int QMFEncode(BitmapList *bm, std::vector<uint8_t> *out);

/* Loads ".<name>.qmf" through the storage table. Returns a new bitmap the
 * caller owns, or null; *err (when given) receives 0 or why: -500 name too
 * long or not one component, -493 no resume file (Stat failed or size <= 0),
 * -484 open or read failed, -482 too large, wrong magic, version or fields,
 * -480 checksum, -498 memory. Not locked: touches only the storage. */
BitmapList *LoadQMFFile(const IOUtilOps *ops, const char *name, int *err = nullptr);
/* As LoadQMFFile, for a transfer of file_size bytes in blocks of block_size:
 * a resume file longer than such a transfer's bitmap needs is refused before
 * it is read, and one written for another file size or block size is
 * discarded (null, *err = DOLV_ERR_INVALID_DATA) so that the transfer starts
 * over. */
BitmapList *LoadQMFFileFor(const IOUtilOps *ops, const char *name, int64_t file_size,
                           int block_size, int *err = nullptr);
/* Writes the bitmap's resume file ".<name>.qmf" through the storage table.
 * Errors: DOLV_ERR_INVALID_ARG (-500) name too long or invalid, block size
 * above 65535, null arguments; DOLV_ERR_NO_MEMORY (-498); DOLV_ERR_STORAGE
 * (-484) when the file cannot be opened or fully written. */
int SaveQMFFile(BitmapList *bm, const IOUtilOps *ops, const char *name);
/* Writes resume file bytes made by QMFEncode as ".<name>.qmf"; the errors
 * of SaveQMFFile. SaveQMFFile is QMFEncode and this. */
int SaveQMFBytes(const std::vector<uint8_t> &bytes, const IOUtilOps *ops, const char *name);
/* True when ".<name>.qmf" exists through the storage table (Stat succeeds):
 * the data file of name is not whole. */
bool QMFFileExists(const IOUtilOps *ops, const char *name);
/* Removes ".<name>.qmf". Returns 0 whether or not it existed, or
 * DOLV_ERR_INVALID_ARG (-500) for an invalid name or null arguments. */
int DeleteQMFFile(const IOUtilOps *ops, const char *name);

#endif
