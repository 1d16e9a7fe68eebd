/*
 * Paces a sending group in bytes: update accrues tokens from the elapsed milliseconds, consume
 * takes a whole message's length or nothing, and can_consume only checks.
 */
#include "engine/ws/token_bucket.h"

void token_bucket_init(token_bucket *b) {
  if (b != nullptr) *b = token_bucket{};
}

void token_bucket_set_bitrate(token_bucket *b, int64_t rate) {
  if (b == nullptr) return;
  if (rate < 0) rate = 0;
  b->rate = rate;
  // 8000 bits/s gives 5000 bytes, five seconds of traffic.
  b->capacity = rate * 5 / 8;
}

void token_bucket_update(token_bucket *b, int64_t now_ms) {
  if (b == nullptr) return;
  if (b->rate != 0 && b->last_update != 0 && now_ms > b->last_update && b->tokens < b->capacity) {
    // rate x ms / 8000 bytes, the remainder kept so slow rates still accrue.
    const int64_t milli = b->rate * (now_ms - b->last_update) + b->fraction;
    // At 8 bits/s, each 100 ms update adds 800 to fraction; the tenth reaches 8000, one byte.
    b->tokens += milli / 8000;
    b->fraction = milli % 8000;
  }
  b->last_update = now_ms;
}

int64_t token_bucket_consume(token_bucket *b, int64_t n) {
  if (b == nullptr || n <= 0) return -1;
  if (b->rate == 0) return n;
  if (b->tokens < n) return 0;
  b->tokens -= n;
  return n;
}

int64_t token_bucket_can_consume(const token_bucket *b, int64_t n) {
  if (b == nullptr || n <= 0) return -1;
  if (b->rate != 0 && b->tokens < n) return 0;
  return n;
}
