/*
 * The datagram backend's send scheduler: which block a sender sends next,
 * from its block bitmap and the receiver's acknowledgements.
 *
 * The sending side merges the receiver's bitmap copies into its own bitmap
 * and asks BitmapListNextBlock which block to send next: buckets whose resend
 * time-out passed first, then the holes acknowledgements showed, then a
 * first-time window that opens one byte per call; when none of these is due
 * the answer is BITMAP_NOTHING_DUE (the sender lets that token lapse).
 *
 * Holes: each acknowledgement names the receiver's highest held block; the
 * missing blocks below it, but for the last BITMAP_REORDER_BLOCKS (which
 * may only be overtaken), are resent once in a pass. A pass that ended a
 * round trip (plus BITMAP_ACK_SLACK_MS) ago starts over from the first
 * missing block at the next acknowledgement; else the acknowledgement only
 * extends the running pass. The blocks past the receiver's highest (the
 * tail, still on their way) are never cycled: once every block went out, an
 * acknowledgement a round trip later that still lacks some extends the pass
 * to the end of the file, and so on after each such pass. The bucket
 * time-out stays as the last resort; a hole resend restarts its bucket's.
 *
 * The scheduler keeps its state (BitmapSendState) in the bitmap's send_state,
 * made on first use, so that it shares the bitmap's mutex: every call here
 * takes that mutex, and the sending loop and the acknowledgement processor
 * may share one bitmap.
 */
#ifndef DOLV_VANQ_SCHEDULER_H
#define DOLV_VANQ_SCHEDULER_H

#include <stdint.h>

#include <vector>

#include "engine/bitmap.h"

#define BITMAP_BUCKET_BYTES 800      /* bitmap bytes per resend bucket (6400 blocks) */
#define BITMAP_WINDOW_LIMIT 80000    /* first-time window, bytes ahead of the first incomplete byte */
#define BITMAP_RTMO_DEFAULT 2000     /* bucket resend time-out at creation, ms */
#define BITMAP_REORDER_BLOCKS 4      /* blocks below the receiver's highest that may be overtaken */
#define BITMAP_ACK_SLACK_MS 25       /* beyond a round trip before an acknowledgement must show a block */
#define BITMAP_NOTHING_DUE (-1)      /* BitmapListNextBlock: no block is due now */

/* One resend bucket: bucket_size bitmap bytes (the last one the rest). */
struct BucketRec {
  uint32_t last_send;  /* bucket clock, ms; 0 = never sent */
  int64_t first_bit;   /* relative to the first block */
  int bytes;           /* bitmap bytes covered */
};

/* Guarded by the bitmap's mutex. */
struct BitmapSendState {
  int bucket_size = BITMAP_BUCKET_BYTES;
  int64_t scan = 0;          /* cursor, bit position */
  int64_t window = BITMAP_WINDOW_LIMIT;
  std::vector<BucketRec> buckets;
  int resend_bucket = -1;    /* -1: none */
  int64_t resend_cursor = 0; /* bit position */
  int64_t first_bucket = 0;  /* first incomplete bucket */
  int rtmo = BITMAP_RTMO_DEFAULT;
  bool due_valid = false;    /* next_due holds: no sent bucket falls due before it */
  uint32_t next_due = 0;     /* bucket clock, ms */
  uint32_t base_time = 0;    /* engine clock when made; the bucket clock counts from it */
  int rtt = 0;               /* round trip, ms (BitmapUpdateRTMO) */
  int64_t peer_high = -1;    /* highest block the receiver reported held, bit position */
  int64_t hole_cursor = 0;   /* hole pass: next bit position */
  int64_t hole_end = 0;      /* hole pass: end, exclusive */
  uint32_t hole_sent = 0;    /* bucket clock of the last hole resent */
  bool sent_all = false;     /* every block went out (first time, or a pass to the end) */
  uint32_t sent_all_at = 0;  /* bucket clock when it did */
};

/* (bytes - 1) / bucket_bytes + 1 buckets, bucket i from bit i x bucket_bytes
 * x 8 covering min(bucket_bytes, what remains) bytes; empty for bytes <= 0
 * or bucket_bytes <= 0. Throws std::bad_alloc when memory runs out. */
std::vector<BucketRec> BucketRecCreate(int64_t bytes, int bucket_bytes);

/* The bitmap's send state; when it has none yet, one is made with buckets of
 * bucket_size bitmap bytes (<= 0 means BITMAP_BUCKET_BYTES). Null for null
 * or when memory runs out. Takes the bitmap's mutex: the fields of the
 * answer are read or changed under it, or by the bitmap's only user. */
BitmapSendState *BitmapSendStateOf(BitmapList *bm, int bucket_size = 0);

/* A sender's bitmap: CreateBitmapList with its send state made at once, so
 * that running out of memory shows here. Null on the errors of
 * CreateBitmapList or when memory runs out. */
BitmapList *CreateSendBitmap(int64_t file_size, int64_t offset, int block_size);

/* Merges a peer's bitmap bytes whose first bit is block_index (a multiple of
 * 8 blocks from the first block). Blocks held is not changed.
 * Errors: DOLV_ERR_BITMAP_RANGE (-478) when the bytes fall outside the bitmap
 * or are not byte-aligned with it (nothing changes); DOLV_ERR_INVALID_ARG
 * (-500) for null arguments. */
int BitmapListUpdateInfo(BitmapList *bm, const uint8_t *data, int len, int64_t block_index);
/* As BitmapListUpdateInfo at bucket clock now (ms). */
int BitmapListUpdateInfoAt(BitmapList *bm, const uint8_t *data, int len, int64_t block_index,
                           uint32_t now);
/* Takes the peer's first missing block: moves the first incomplete byte (and
 * bucket) there; when that reaches the end the bitmap counts as complete.
 * Returns 0, or DOLV_ERR_INVALID_ARG (-500) for null. */
int BitmapListUpdateFirstIndex(BitmapList *bm, int64_t first_missing);
/* As BitmapListUpdateFirstIndex at bucket clock now (ms). */
int BitmapListUpdateFirstIndexAt(BitmapList *bm, int64_t first_missing, uint32_t now);
/* Bucket resend time-out from a round-trip time (ms): 2 x rtt, at least 500;
 * rtt x 3 / 2 when 2 x rtt is above 4000. The hole passes wait rtt. */
void BitmapUpdateRTMO(BitmapList *bm, int rtt);
/* The first block the bitmap does not hold, or BITMAP_NOTHING_DUE when it
 * holds every one (or for null). Leaves the scheduler's state alone. */
int64_t BitmapListFirstMissing(BitmapList *bm);
/* The next block to send (a block index, first block + bit position), or
 * BITMAP_NOTHING_DUE. Within the last byte it may name positions past the
 * file's last block; the sender skips those. An empty bitmap answers its first block. now is the bucket
 * clock in ms (BitmapListNextBlock reads it from the engine clock). When
 * memory for the send state runs out it answers the first incomplete byte's
 * first block. */
int64_t BitmapListNextBlockAt(BitmapList *bm, uint32_t now);
int64_t BitmapListNextBlock(BitmapList *bm);

#endif
