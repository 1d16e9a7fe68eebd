/*
 * Websocket backend: the token bucket that paces a sending group.
 *
 * Tokens are bytes; the rate is bits per second; the clock is the group's
 * millisecond clock. A message is written only when the bucket holds its
 * whole length (header included); the length is taken after the write. Rate
 * 0 limits nothing. Tokens start at 0 and grow on service passes (at least
 * every 100 ms) up to five seconds of traffic; one update may carry them past
 * the capacity, none adds while they are at or above it.
 *
 * Thread-safety: none; the group's bucket mutex guards a bucket.
 */
#ifndef DOLV_ENGINE_WS_TOKEN_BUCKET_H
#define DOLV_ENGINE_WS_TOKEN_BUCKET_H

#include <stdint.h>

struct token_bucket {
  int64_t rate;         /* bits per second; 0 = no limit */
  int64_t last_update;  /* ms of the group's clock; 0 = clock not started */
  /* Bytes, with the fraction of a byte kept in millibytes beside them, so a
   * low rate (below a byte per update) still accrues. */
  int64_t tokens;
  int64_t fraction;     /* 0..7999: rate x ms not yet a whole byte (x 1/8000) */
  int64_t capacity;     /* bytes: rate x 5 / 8 */
};

/* All fields 0. A null bucket is ignored. */
void token_bucket_init(token_bucket *b);
/* rate = bits/s (a negative rate counts as 0), capacity = five seconds of it;
 * tokens and clock are kept. */
void token_bucket_set_bitrate(token_bucket *b, int64_t rate);
/* Adds rate x (now - last) / 8000 bytes when the rate is not 0, the clock has
 * started, now is later and the tokens are below the capacity; then last =
 * now in every case (so the first call starts the clock). */
void token_bucket_update(token_bucket *b, int64_t now_ms);
/* Takes n tokens. Returns n (rate 0: n, nothing counted), or 0 when fewer
 * than n are there (nothing taken).
 * Errors: -1 for a null bucket or n of 0 or less. */
int64_t token_bucket_consume(token_bucket *b, int64_t n);
/* n when n tokens could be taken now (always with rate 0), else 0.
 * Errors: -1 for a null bucket or n of 0 or less. */
int64_t token_bucket_can_consume(const token_bucket *b, int64_t n);

#endif
