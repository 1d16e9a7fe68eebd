// Sending side of a vanq transfer; see send.h for the threads and locks.
#include "engine/vanq/send.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/vanq/scheduler.h"

namespace {

constexpr char kModule[] = "send";

bool Closing(const VanqSession *s) { return s->state.load() == VANQ_STATE_CLOSING; }

// Takes one token of the first channel that has one (channel 0 first), or
// -1. The token thread takes the tokens of a channel that does not draw.
int TryTakeToken(VanqSession *s) {
  const int count = std::min(s->channel_count.load(std::memory_order_relaxed), VANQ_MAX_CHANNELS);
  for (int c = 0; c < count; ++c) {
    std::atomic<int64_t> &tokens = s->channels[c].tokens;
    int64_t have = tokens.load(std::memory_order_relaxed);
    // A CAS, not a subtraction: the acknowledgement processor may zero the
    // counter between the look and the take, and it must never go negative.
    while (have > 0) {
      if (tokens.compare_exchange_weak(have, have - 1, std::memory_order_relaxed)) return c;
    }
  }
  return -1;
}

// Why a loop ended that neither completed nor failed by itself: the cause
// whoever closed the session gave, else a stop.
int StopCause(const VanqSession *s) {
  const int err = s->last_error.load();
  return err != 0 ? err : DOLV_ERR_STOPPED;
}

int ReadAheadChunk(const VanqSession *s) {
  int64_t chunk = int64_t(s->block_size.load()) * SEND_READ_AHEAD_FACTOR *
                  int64_t(std::max(0, s->blocks_per_chunk.load()));
  // The option is unchecked above 0: an overflowing product would turn into
  // a negative or tiny chunk.
  return int(std::min<int64_t>(chunk, INT32_MAX / 3 * 3));
}

// Sum of the rates (bytes/s) the channels are paced at now, each capped by
// the session's maximum rate as the token thread caps it.
int64_t PacedRate(const VanqSession *s) {
  const int count = std::min(s->channel_count.load(std::memory_order_relaxed), VANQ_MAX_CHANNELS);
  const int64_t max_rate = SessionPayloadCap(s);
  int64_t total = 0;
  for (int c = 0; c < count; ++c) {
    const VanqChannel &ch = s->channels[c];
    if (ch.state.load(std::memory_order_relaxed) != VANQ_CHANNEL_ESTABLISHED ||
        !ch.drawing.load(std::memory_order_relaxed))
      continue;
    int64_t r = ch.send_rate.load(std::memory_order_relaxed);
    if (max_rate > 0 && r > max_rate) r = max_rate;
    if (r > 0) total += r;
  }
  return total;
}

// Releases the batches of the sending loop evenly in time. Only the sending
// loop uses it.
class BatchPacer {
 public:
  // Packets the next batch may hold, after waiting until it may leave; 0
  // when its turn is more than a token period away (the caller comes back).
  int Begin(const VanqSession *s, int block_size) {
    const int64_t rate = PacedRate(s);
    if (rate <= 0 || block_size <= 0) {
      gap_us_ = 0;
      return SEND_BATCH_MAX;
    }
    gap_us_ = 1e6 * double(block_size) * 100.0 / (double(rate) * SEND_PACE_HEADROOM_PCT);
    const int64_t now = MonotonicUs();
    if (next_us_ < double(now - SEND_PACE_CREDIT_US)) next_us_ = double(now - SEND_PACE_CREDIT_US);
    const double wait = next_us_ - double(now);
    // At most one token period at a time, so that the loop's checks run.
    if (wait > SEND_TOKEN_PERIOD_US) {
      TimeDelay(SEND_TOKEN_PERIOD_US);
      return 0;
    }
    // Sleeps shorter than the timer's slack would overshoot more than they
    // wait; the schedule, kept in absolute time, makes up either way.
    if (wait >= 20) TimeDelay(long(wait));
    const double per_batch = SEND_PACE_BATCH_US / gap_us_;
    return int(std::clamp(per_batch, 1.0, double(SEND_BATCH_MAX)));
  }
  // n packets left: the next batch waits for their share of time.
  void Sent(int n) { next_us_ += gap_us_ * n; }

 private:
  double next_us_ = 0;
  double gap_us_ = 0;
};

}  // namespace

int FinishSend(VanqSession *s, int result) {
  s->last_error.store(result);
  s->state.store(VANQ_STATE_CLOSING);
  SessionEndWithEvent(s, result == 0 ? DOLV_EVENT_COMPLETED : DOLV_EVENT_FAILED);
  return result;
}

int64_t TokenGrantStep(int64_t rate, int64_t max_rate, int block_size, int64_t elapsed_us,
                       double *remainder_us) {
  if (rate <= 0 || block_size <= 0 || remainder_us == nullptr) return 0;
  if (max_rate > 0 && rate > max_rate) rate = max_rate;
  const double interval = 1e6 * double(block_size) / double(rate);
  const double total = *remainder_us + double(std::max<int64_t>(0, elapsed_us));
  const double n = std::floor(total / interval);
  if (n < 1) return 0;
  *remainder_us = std::max(0.0, total - n * interval);
  return n >= 1e15 ? int64_t(1e15) : int64_t(n);
}

int64_t AckAheadAllowed(uint32_t packets, uint32_t elapsed_ms) {
  return SEND_ACK_AHEAD_SLACK + int64_t{packets} + int64_t{elapsed_ms} / VANQ_ACK_INTERVAL_MS;
}

bool KeepAliveExpired(uint32_t now, uint32_t last_ack, uint32_t limit_ms) {
  const int64_t since = static_cast<int32_t>(now - last_ack);
  return since >= int64_t{limit_ms};
}

void TokenBucketGenerator(VanqSession *s) {
  int64_t now = MonotonicUs();
  for (VanqChannel &ch : s->channels) ch.last_grant_us = now;
  while (!Closing(s)) {
    const int count = std::min(s->channel_count.load(), VANQ_MAX_CHANNELS);
    const int64_t max_rate = SessionPayloadCap(s);
    const int block_size = s->block_size.load(std::memory_order_relaxed);
    const uint32_t clock = SessionNow(s);
    now = MonotonicUs();
    for (int c = 0; c < count; ++c) {
      VanqChannel &ch = s->channels[c];
      const int64_t rate = ch.send_rate.load(std::memory_order_relaxed);
      const bool draws = ChannelDraws(s, ch, clock, DatagramBytes(block_size));
      ch.drawing.store(draws, std::memory_order_relaxed);
      if (!draws) {
        // What a pause would earn must not leave as a burst when it ends.
        if (ch.tokens.load(std::memory_order_relaxed) != 0) ch.tokens.store(0);
        ch.last_grant_us = now;
        ch.remainder_us = 0;
        continue;
      }
      if (rate == 0) continue;
      int64_t n = TokenGrantStep(rate, max_rate, block_size, now - ch.last_grant_us,
                                 &ch.remainder_us);
      if (n <= 0) continue;
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "[%d] Generate %d tokens, send rate %d \n", c, int(n),
               int(std::min<int64_t>(rate, INT32_MAX)));
      ch.tokens.fetch_add(n, std::memory_order_relaxed);
      ch.last_grant_us = now;
    }
    TimeDelay(SEND_TOKEN_PERIOD_US);
  }
}

int WaitForToken(VanqSession *s) {
  while (!Closing(s)) {
    int c = TryTakeToken(s);
    if (c >= 0) return c;
    TimeDelay(SEND_TOKEN_PERIOD_US);
  }
  return -1;
}

namespace {

// A server's send holds its file from the handshake (s->send_file): the
// sending loop reads that very file; the hold goes when the send ends.
class SendHold {
 public:
  explicit SendHold(VanqSession *s)
      : io_(&s->io_ops), file_(std::exchange(s->send_file, nullptr)) {}
  ~SendHold() { dolv_release_send(io_, file_); }
  SendHold(const SendHold &) = delete;
  SendHold &operator=(const SendHold &) = delete;
  void *Take() { return std::exchange(file_, nullptr); }

 private:
  const IOUtilOps *io_;
  void *file_;
};

}  // namespace

int SendFileRoutine(VanqSession *s) {
  SendHold held(s);
  TimeDelay(SEND_START_DELAY_US);
  const int64_t init_rate = s->init_rate.load();
  for (VanqChannel &ch : s->channels) ch.send_rate.store(init_rate);

  const int64_t file_size = s->file_size.load();
  const int block_size = s->block_size.load();
  BitmapList *bitmap = s->bitmap.load();
  if (file_size == 0 && s->role == VANQ_ROLE_SERVER) {
    // Nothing to send: the receiver holds the whole (empty) file already.
    s->complete.store(1);
    DOLV_LOG(DOLV_LOG_INFO, kModule, "%s finished \n", s->name);
    return FinishSend(s, 0);
  }
  if (file_size == 0) {
    // A client's empty file counts as sent only once the server says it
    // holds it (its final acknowledgement), as for any other file.
    int err = 0;
    while (!Closing(s) && !s->complete.load()) {
      if (int32_t(SessionNow(s) - s->last_ack_time.load()) >= int32_t(s->keepalive_ms.load())) {
        err = SessionSilenceCause(s);
        DOLV_LOG(DOLV_LOG_WARNING, kModule, "Keep alive timeout, connection interrupt [%s]\n",
                 s->name);
        break;
      }
      TimeDelay(SEND_TOKEN_PERIOD_US);
    }
    return FinishSend(s, s->complete.load() ? 0 : (err != 0 ? err : StopCause(s)));
  }
  if (file_size < 0 || block_size <= 0 || block_size > VANQ_MAX_BLOCK_SIZE || bitmap == nullptr)
    return FinishSend(s, DOLV_ERR_INVALID_ARG);

  void *file = held.Take();
  s->io_buffer = file != nullptr ? CreateIOBufferOn(file, IOBUFFER_MODE_READ, ReadAheadChunk(s),
                                                    &s->io_ops, long(file_size))
                                 : CreateIOBuffer(s->name, IOBUFFER_MODE_READ, ReadAheadChunk(s),
                                                  &s->io_ops, long(file_size));
  if (s->io_buffer == nullptr) return FinishSend(s, DOLV_ERR_STORAGE);

  try {
    s->token_thread = std::thread(TokenBucketGenerator, s);
    s->token_started.store(true);
  } catch (const std::system_error &) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Create token bucket generator failed \n");
    return FinishSend(s, DOLV_ERR_NO_MEMORY);
  }

  // Packets gather while tokens are at hand and leave together; allocated
  // once per transfer, never per packet.
  std::unique_ptr<VanqSendPacket[]> batch(new (std::nothrow) VanqSendPacket[SEND_BATCH_MAX]);
  if (!batch) return FinishSend(s, DOLV_ERR_NO_MEMORY);
  int pending = 0;
  int batch_limit = SEND_BATCH_MAX;
  BatchPacer pacer;
  // A client's channels leave by different sockets, so its batches hold one
  // channel each.
  const bool one_channel_batches = s->role != VANQ_ROLE_SERVER;
  auto flush = [&] {
    int rc = SendPackets(s, batch.get(), pending);
    pacer.Sent(pending);
    pending = 0;
    return rc;
  };

  const uint32_t keepalive_ms = s->keepalive_ms.load();
  // A client's peer answered its handshake from the address it sends to; a
  // server's may be a forged source that never asked (FirstFlightSpent).
  bool first_flight = s->role == VANQ_ROLE_SERVER;
  const uint32_t flight_start = SessionNow(s);
  Prober prober;
  const int64_t draw_limit = SEND_FIRST_FLIGHT_BYTES - SEND_PROBE_RESERVE_BYTES;
  int err = 0;
  while (!Closing(s)) {
    if (s->complete.load()) break;
    if (KeepAliveExpired(SessionNow(s), s->last_ack_time.load(), keepalive_ms)) {
      err = SessionSilenceCause(s);
      s->state.store(VANQ_STATE_CLOSING);
      DOLV_LOG(DOLV_LOG_WARNING, kModule, "Keep alive timeout, connection interrupt [%s]\n",
               s->name);
      break;
    }
    first_flight = first_flight && !s->peer_acked.load();
    if (first_flight &&
        FirstFlightSpent(s, pending, block_size, SessionNow(s) - flight_start)) {
      if (pending > 0 && flush() != 0) {
        err = DOLV_ERR_RESET;
        break;
      }
      // What the wait earns would leave as a burst once the peer answers.
      HoldTokens(s);
      if (prober.Idle(s, &batch[0], block_size, file_size) != 0) {
        err = DOLV_ERR_RESET;
        break;
      }
      TimeDelay(SEND_TOKEN_PERIOD_US);
      continue;
    }
    // A new batch waits for its turn before it takes a token, so that its
    // packets are stamped when they leave.
    if (pending == 0 && (batch_limit = pacer.Begin(s, block_size)) == 0) continue;
    // Polling here rather than blocking in WaitForToken keeps the
    // completion and keep-alive checks running while no token comes.
    int channel = TryTakeToken(s);
    if (channel < 0) {
      if (pending > 0) {
        if (flush() != 0) {
          err = DOLV_ERR_RESET;
          break;
        }
        continue;
      }
      if (!AnyDrawing(s) && prober.Idle(s, &batch[0], block_size, file_size) != 0) {
        err = DOLV_ERR_RESET;
        break;
      }
      TimeDelay(SEND_TOKEN_PERIOD_US);
      continue;
    }
    prober.Drawing();
    VanqChannel &ch = s->channels[channel];
    // The token thread may have granted a few blocks past a first flight.
    if (!FlightLeft(s, ch, DatagramBytes(block_size), draw_limit)) {
      ch.tokens.store(0);
      continue;
    }
    if (pending > 0 && one_channel_batches && batch[0].channel != channel && flush() != 0) {
      err = DOLV_ERR_RESET;
      break;
    }
    const int64_t block = BitmapListNextBlock(bitmap);
    // Nothing due until the next acknowledgement: the token lapses, so that
    // no burst builds up meanwhile.
    if (block == BITMAP_NOTHING_DUE) continue;
    const int64_t offset = block * block_size;
    const int64_t len = offset + block_size >= file_size ? file_size - offset : block_size;
    if (len <= 0) continue;  // a position past the last block
    if (ReadAndPack(s, &batch[pending], channel, block, block_size, int(len)) != 0) {
      err = DOLV_ERR_RESET;
      break;
    }
    CountFlight(ch, int(len));
    if (++pending >= batch_limit && flush() != 0) {
      err = DOLV_ERR_RESET;
      break;
    }
  }
  // What was packed before the end goes out as it would have one by one.
  if (flush() != 0 && err == 0) err = DOLV_ERR_RESET;
  if (err == DOLV_ERR_RESET)
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Send block err : %s\n", strerror(errno));
  int result = s->complete.load() ? 0 : (err != 0 ? err : StopCause(s));
  return FinishSend(s, result);
}

int processDolvAck(VanqSession *s, const uint8_t *dgram, int len) {
  if (s == nullptr || dgram == nullptr || len < 0) return DOLV_ERR_INVALID_ARG;
  VanqAck ack;
  VanqAckReader reader;
  if (VanqParseAck(dgram, size_t(len), &ack, &reader) != 0) return DOLV_ERR_INVALID_ARG;
  const uint16_t no = ack.ack_no;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Proc Ack no: %d ,len : %d\n", no, len);
  const int ahead = seqnoOffset(no, s->last_ack_no.load());
  if (ahead < 0) return DOLV_ERR_STALE_ACK;
  const uint32_t now = SessionNow(s);
  const uint32_t sent = s->data_sent.load();
  const int32_t since = static_cast<int32_t>(now - s->last_ack_time.load());
  if (ahead > AckAheadAllowed(sent - s->data_sent_at_ack, uint32_t(std::max(since, 0)))) {
    DOLV_LOG(DOLV_LOG_INFO, kModule, "Ack no %d far ahead of %d dropped [%s]\n", no,
             s->last_ack_no.load(), s->name);
    return DOLV_ERR_STALE_ACK;
  }
  if (!VanqEncryptionAgrees(s, ack.header.encrypted, "acknowledgements")) return DOLV_ERR_RESET;

  s->last_ack_time.store(now);
  s->data_sent_at_ack = sent;
  s->peer_acked.store(true);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Ack recv time %u \n", now);
  if (ack.is_reset) {
    DOLV_LOG(DOLV_LOG_INFO, kModule, " [0x%p]===CONNECTION RST \n", static_cast<void *>(s));
    return DOLV_ERR_RESET;
  }

  BitmapList *bitmap = s->bitmap.load();
  VanqAckRecord rec;
  while (VanqAckNextRecord(&reader, &rec) == 1) {
    if (rec.type == VANQ_REC_CHANNEL_REPORT) {
      if (rec.sub >= VANQ_MAX_CHANNELS) continue;
      VanqChannel &ch = s->channels[rec.sub];
      const VanqChannelReport &r = rec.report;
      if (r.dictated_rate != 0) {
        if (int64_t(r.dictated_rate) != ch.send_rate.load()) ch.tokens.exchange(0);
        ch.send_rate.store(r.dictated_rate);
      }
      if (r.rtt_ms > 0) {
        const int rtt = r.rtt_ms;
        ch.rtt.store(rtt);
        const int connect_rtt = ch.connect_rtt.load();
        if (connect_rtt > 0 && rtt > SEND_RTT_CUT_MIN_MS &&
            int64_t(rtt) > SEND_RTT_CUT_FACTOR * int64_t(connect_rtt))
          ch.send_rate.store(ch.send_rate.load() * SEND_RTT_CUT_KEEP_PCT / 100);
        BitmapUpdateRTMO(bitmap, rtt);
      }
      ch.jitter.store(r.jitter_ms);
      ch.last_packets.store(int(std::min<uint32_t>(r.received, INT32_MAX)));
      ch.last_lost.store(int(std::min<uint32_t>(r.lost, INT32_MAX)));
      ch.rate_bps.store(r.rate_bps);
    } else if (rec.type == VANQ_REC_BITMAP) {
      BitmapListUpdateFirstIndex(bitmap, rec.first_missing);
      if (rec.value_len > 8)
        BitmapListUpdateInfo(bitmap, rec.bitmap, rec.bitmap_len, rec.first_bit);
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Proc ack : bitmap off: %d  length: %d\n",
               int(rec.first_bit), rec.bitmap_len);
      if (rec.sub == 1) {
        s->complete.store(1);
        s->state.store(VANQ_STATE_CLOSING);
        DOLV_LOG(DOLV_LOG_INFO, kModule, "%s finished \n", s->name);
      }
    }
  }
  s->last_ack_no.store(no);
  return 0;
}
