// The datagram backend's send scheduler. Its scans skip whole 0xFF bytes (and
// 64-bit words of them) so that a mostly held bitmap costs little per block;
// the result is the same as a bit-by-bit scan.
#include "engine/vanq/scheduler.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "engine/engine_log.h"

namespace {

constexpr const char *kModule = "bitmap";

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
    if (i + 64 <= to) {
      uint64_t w;
      memcpy(&w, p, sizeof w);
      if (w == ~UINT64_C(0)) {
        i += 64;
        continue;
      }
    }
    if (*p != 0xFF) return i + (__builtin_clz(static_cast<unsigned>(~*p & 0xFF)) - 24);
    i += 8;
  }
  for (; i < to; i++) {
    if (!Held(bm, i)) return i;
  }
  return -1;
}

// 0 means "never sent", so a stamp taken in the bitmap's first millisecond
// must not read as that.
void Stamp(BucketRec &b, uint32_t now) { b.last_send = now == 0 ? 1 : now; }

// The send state of a bitmap whose mutex the caller holds, made when missing.
BitmapSendState *StateLocked(BitmapList *bm, int bucket_size) {
  if (bm->send_state) return bm->send_state.get();
  try {
    auto st = std::make_shared<BitmapSendState>();
    if (bucket_size > 0) st->bucket_size = bucket_size;
    st->buckets = BucketRecCreate(bm->size, st->bucket_size);
    st->base_time = TimeNowJiffies();
    bm->send_state = std::move(st);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return bm->send_state.get();
}

// An acknowledgement (caller holds the mutex) names high as a block the
// receiver holds: see the hole passes in scheduler.h.
void NoteAckLocked(BitmapList *bm, BitmapSendState *st, int64_t high, uint32_t now) {
  st->peer_high = std::max(st->peer_high, std::min(high, bm->bits - 1));
  const uint32_t wait = static_cast<uint32_t>(std::max(st->rtt, 0)) + BITMAP_ACK_SLACK_MS;
  int64_t end = std::max<int64_t>(0, st->peer_high + 1 - BITMAP_REORDER_BLOCKS);
  if (st->sent_all && now - st->sent_all_at >= wait) {
    end = bm->bits;
    st->sent_all = false;
  }
  if (st->hole_cursor >= st->hole_end && now - st->hole_sent >= wait) {
    st->hole_cursor = 0;
    st->hole_end = end;
  } else {
    st->hole_end = std::max(st->hole_end, end);
  }
}

// Position i goes out now from a pass that ends at end; reaching the file's
// end counts as every block having gone out.
int64_t SentFrom(BitmapList *bm, BitmapSendState *st, int64_t i, int64_t end, uint32_t now) {
  if (i + 1 >= end && end >= bm->bits) {
    st->sent_all = true;
    st->sent_all_at = now;
  }
  return bm->first_block + i;
}

int64_t NextBlockLocked(BitmapList *bm, BitmapSendState *st, uint32_t now) {
  const int64_t fb = bm->first_block;
  const int64_t nbuckets = static_cast<int64_t>(st->buckets.size());

  // 1. Finish the bucket being resent.
  if (st->resend_bucket >= 0) {
    BucketRec &b = st->buckets[st->resend_bucket];
    int64_t end = b.first_bit + int64_t{b.bytes} * 8;
    int64_t i = FindMissing(bm, st->resend_cursor, end);
    if (i >= 0) {
      st->resend_cursor = i + 1;
      if (i + 1 == end) {
        Stamp(b, now);
        st->resend_bucket = -1;
      }
      return fb + i;
    }
    Stamp(b, now);
    st->resend_bucket = -1;
  }

  // 2. Buckets sent before whose time-out passed, up to the first never sent.
  // A full pass remembers when the earliest of them falls due, so that the
  // calls before that skip the pass.
  if (!st->due_valid || static_cast<int32_t>(now - st->next_due) >= 0) {
    st->due_valid = false;
    const uint32_t rtmo = static_cast<uint32_t>(st->rtmo);
    uint32_t earliest = now + 0x7FFFFFFFu;
    for (int64_t k = st->first_bucket; k < nbuckets; k++) {
      BucketRec &b = st->buckets[k];
      if (b.last_send == 0) break;
      if (static_cast<uint32_t>(now - b.last_send) < rtmo) {
        if (static_cast<int32_t>(b.last_send + rtmo - earliest) < 0) earliest = b.last_send + rtmo;
        continue;
      }
      int64_t end = b.first_bit + int64_t{b.bytes} * 8;
      int64_t i = FindMissing(bm, std::max(b.first_bit, bm->first_byte * 8), end);
      if (i < 0) {
        // Nothing left to resend here: restart its time-out so that later
        // calls do not scan it again.
        Stamp(b, now);
        if (static_cast<int32_t>(now + rtmo - earliest) < 0) earliest = now + rtmo;
        continue;
      }
      st->resend_bucket = static_cast<int>(k);
      st->resend_cursor = i + 1;
      DOLV_LOG(DOLV_LOG_INFO, kModule, "Start resent bucket %d, block id %d\n",
               static_cast<int>(k), static_cast<int>(i));
      if (i + 1 == end) {
        Stamp(b, now);
        st->resend_bucket = -1;
      }
      return fb + i;
    }
    st->due_valid = true;
    st->next_due = earliest;
  }

  // 3. The holes acknowledgements showed, each once per pass.
  if (st->hole_cursor < st->hole_end) {
    const int64_t i = FindMissing(bm, std::max(st->hole_cursor, bm->first_byte * 8), st->hole_end);
    if (i >= 0) {
      st->hole_cursor = i + 1;
      st->hole_sent = now;
      // The bucket's time-out counts from its latest resend.
      BucketRec &b = st->buckets[static_cast<size_t>(i / (int64_t{st->bucket_size} * 8))];
      if (b.last_send != 0) Stamp(b, now);
      return SentFrom(bm, st, i, st->hole_end, now);
    }
    if (st->hole_end >= bm->bits) SentFrom(bm, st, st->hole_end - 1, st->hole_end, now);
    st->hole_cursor = st->hole_end;
  }

  // 4. The first-time window: every block once, in order.
  if (bm->mark < 1) bm->mark = 1;
  const int64_t last = std::min(bm->mark * 8 - 1, bm->bits - 1);
  if (st->scan <= last) {
    const int64_t i = FindMissing(bm, st->scan, last + 1);
    if (i >= 0) {
      st->scan = i + 1;
      return SentFrom(bm, st, i, bm->bits, now);
    }
    if (st->scan < bm->bits) SentFrom(bm, st, last, bm->bits, now);
    st->scan = last + 1;
  }
  if (st->scan < bm->bits && bm->mark < bm->size && bm->mark - bm->first_byte < st->window) {
    bm->mark++;
    if (bm->mark % st->bucket_size == 0 || bm->mark * 8 >= bm->bits) {
      int64_t k = (bm->mark - 1) / st->bucket_size;
      Stamp(st->buckets[k], now);
      st->due_valid = false;  // one more bucket for the time-out pass
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Send bucket [%d] first time \n", static_cast<int>(k));
    }
    // The first block of the newly opened byte goes out without a test.
    const int64_t i = st->scan++;
    return SentFrom(bm, st, i, bm->bits, now);
  }
  return BITMAP_NOTHING_DUE;
}

// The bucket clock of a bitmap (0 before its send state exists).
uint32_t Clock(BitmapList *bm) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  return bm->send_state ? TimeNowJiffies() - bm->send_state->base_time : 0;
}

// now: the bucket clock, or null to read it from the engine clock.
int64_t NextBlock(BitmapList *bm, const uint32_t *now) {
  if (bm == nullptr) return 0;
  std::lock_guard<std::mutex> lock(bm->mutex);
  if (bm->size == 0) return bm->first_block;
  BitmapSendState *st = StateLocked(bm, 0);
  if (st == nullptr) return bm->first_block + bm->first_byte * 8;
  return NextBlockLocked(bm, st, now != nullptr ? *now : TimeNowJiffies() - st->base_time);
}

}  // namespace

std::vector<BucketRec> BucketRecCreate(int64_t bytes, int bucket_bytes) {
  std::vector<BucketRec> v;
  if (bytes <= 0 || bucket_bytes <= 0) return v;
  int64_t n = (bytes - 1) / bucket_bytes + 1;
  v.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    v[i].last_send = 0;
    v[i].first_bit = i * bucket_bytes * 8;
    v[i].bytes = static_cast<int>(std::min<int64_t>(bucket_bytes, bytes - i * bucket_bytes));
  }
  return v;
}

BitmapSendState *BitmapSendStateOf(BitmapList *bm, int bucket_size) {
  if (bm == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(bm->mutex);
  return StateLocked(bm, bucket_size);
}

BitmapList *CreateSendBitmap(int64_t file_size, int64_t offset, int block_size) {
  BitmapList *bm = CreateBitmapList(file_size, offset, block_size);
  if (bm != nullptr && BitmapSendStateOf(bm) == nullptr) {
    DestroyBitmapList(bm);
    return nullptr;
  }
  return bm;
}

int BitmapListUpdateInfo(BitmapList *bm, const uint8_t *data, int len, int64_t block_index) {
  return BitmapListUpdateInfoAt(bm, data, len, block_index, Clock(bm));
}

int BitmapListUpdateInfoAt(BitmapList *bm, const uint8_t *data, int len, int64_t block_index,
                           uint32_t now) {
  if (bm == nullptr || len < 0 || (data == nullptr && len > 0)) return DOLV_ERR_INVALID_ARG;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Update bitmap: off: %u , len %d\n",
           static_cast<unsigned>(block_index), len);
  std::lock_guard<std::mutex> lock(bm->mutex);
  int64_t rel = block_index - bm->first_block;
  // A shifted merge would mark the wrong blocks held.
  if (rel < 0 || rel % 8 != 0) return DOLV_ERR_BITMAP_RANGE;
  int64_t byte = rel / 8;
  if (byte > bm->size || len > bm->size - byte) return DOLV_ERR_BITMAP_RANGE;
  if (len > 0) memcpy(bm->bytes + byte, data, static_cast<size_t>(len));
  bm->mark = std::max(bm->mark, byte + len);
  BitmapListAdvanceFirstByteLocked(bm);
  if (BitmapSendState *st = bm->send_state.get()) {
    // The last set bit of what the receiver sent is the highest it holds.
    for (int64_t k = byte + len - 1; k >= byte; --k) {
      if (bm->bytes[k] == 0) continue;
      NoteAckLocked(bm, st, k * 8 + 7 - __builtin_ctz(bm->bytes[k]), now);
      break;
    }
  }
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "posFirst %d, %d \n", static_cast<int>(bm->first_byte),
           static_cast<int>(bm->mark));
  return 0;
}

int BitmapListUpdateFirstIndex(BitmapList *bm, int64_t first_missing) {
  return BitmapListUpdateFirstIndexAt(bm, first_missing, Clock(bm));
}

int BitmapListUpdateFirstIndexAt(BitmapList *bm, int64_t first_missing, uint32_t now) {
  if (bm == nullptr) return DOLV_ERR_INVALID_ARG;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Update first index %u \n",
           static_cast<unsigned>(first_missing));
  std::lock_guard<std::mutex> lock(bm->mutex);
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
  if (BitmapSendState *st = StateLocked(bm, 0)) {
    st->first_bucket = byte / st->bucket_size;
    st->due_valid = false;
    // Every block before the first missing one is held.
    if (rel > 0) NoteAckLocked(bm, st, rel - 1, now);
  }
  return 0;
}

void BitmapUpdateRTMO(BitmapList *bm, int rtt) {
  if (bm == nullptr) return;
  int64_t t = int64_t{rtt} * 2;
  if (t <= 499) {
    t = 500;
  } else if (t > 4000) {
    t = std::min<int64_t>(int64_t{rtt} * 3 / 2, INT32_MAX);
  }
  std::lock_guard<std::mutex> lock(bm->mutex);
  if (BitmapSendState *st = StateLocked(bm, 0)) {
    st->rtt = std::max(rtt, 0);
    st->rtmo = static_cast<int>(t);
    st->due_valid = false;
  }
}

int64_t BitmapListFirstMissing(BitmapList *bm) {
  if (bm == nullptr) return BITMAP_NOTHING_DUE;
  std::lock_guard<std::mutex> lock(bm->mutex);
  const int64_t i = FindMissing(bm, bm->first_byte * 8, bm->bits);
  return i < 0 ? BITMAP_NOTHING_DUE : bm->first_block + i;
}

int64_t BitmapListNextBlockAt(BitmapList *bm, uint32_t now) { return NextBlock(bm, &now); }

int64_t BitmapListNextBlock(BitmapList *bm) { return NextBlock(bm, nullptr); }
