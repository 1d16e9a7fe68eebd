// Receiving side of a vanq transfer. Threads, locks and the completion rule:
// see recv.h.
#include "engine/vanq/recv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "engine/engine_log.h"
#include "engine/transfer_rules.h"

#define MODULE "recv"

namespace {

// Signed distance from b to a on the 32-bit millisecond clock.
int32_t ClockDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

uint16_t ClampU16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); }
uint32_t ClampU32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, INT64_C(0xFFFFFFFF)));
}

// Expected payload length of a block: a whole block, the rest of the file for
// the last one, -1 for a block past the announced size.
int64_t BlockLength(int64_t block, int64_t block_size, int64_t file_size) {
  const int64_t start = block * block_size;
  if (block_size <= 0 || start >= file_size) return -1;
  return std::min(block_size, file_size - start);
}

// Sets the complete flag once every block is in the bitmap and in storage,
// flushing when at most backlog chunks still wait for the write-behind.
// Returns true when the receive is complete. The intake and the tick may both
// try; one attempt runs at a time (complete_mutex), the other returns false.
bool TryCompleteOnce(VanqSession *s, int backlog) {
  BitmapList *bm = s->bitmap.load();
  if (bm == nullptr || !BitmapListCheckCompleted(bm)) return false;
  // The intake may still carry the last block between its bit and its write.
  if (s->recv_writing.load() != 0) return false;
  // Let a long write-behind drain while acknowledgements keep the sender
  // alive; the flush below then waits for a few chunks only.
  if (IOBufferGetWriteListSize(s->io_buffer) > backlog) return false;
  if (s->io_buffer != nullptr) {
    const int rc = IOBufferFlush(s->io_buffer);
    if (rc < 0) {
      DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Flush received data failed: %d [%s]\n", rc, s->name);
      SessionStop(s, rc == IOBUFFER_ERR_WRITE ? DOLV_ERR_STORAGE : DOLV_ERR_NO_MEMORY);
      return false;
    }
  }
  // The file must still be the one written (not removed, replaced or cut
  // meanwhile); then its resume file goes and, before the final
  // acknowledgement tells the sender, the name is free for the next transfer.
  const int rc = dolv_complete_receive(&s->io_ops, s->name, long(s->file_size.load()),
                                       s->resume_kept, MODULE);
  if (rc != 0) {
    SessionStop(s, rc);
    return false;
  }
  VanqReleaseReceive(s);
  s->complete.store(1);
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "%s receive finished , 0x%x, %d\n", s->name, s->session_id, 1);
  return true;
}

bool TryComplete(VanqSession *s, int backlog) {
  if (s->complete.load() != 0) return true;
  std::unique_lock<std::mutex> lk(s->complete_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  if (s->complete.load() != 0) return true;
  // Once the session closes, its end decides between complete and resumable.
  if (s->state.load() == VANQ_STATE_CLOSING) return false;
  return TryCompleteOnce(s, backlog);
}

// Intake: every DOLV_RESUME_SAVE_MS a snapshot of the bitmap and a mark of
// the IO buffer, taken after the write of the snapshot's last block, so that
// every block it holds lies before the mark.
void TakeResumeSnapshot(VanqSession *s, uint32_t now) {
  if (!s->resume_kept || ClockDiff(now, s->resume_next) < 0) return;
  s->resume_next = now + DOLV_RESUME_SAVE_MS;
  std::lock_guard<std::mutex> lk(s->resume_mutex);
  if (s->resume_mark >= 0) return;  // the last one still waits for storage
  std::vector<uint8_t> bytes;
  if (QMFEncode(s->bitmap.load(), &bytes) != 0) return;
  const long long mark = IOBufferMark(s->io_buffer);
  if (mark < 0) return;
  s->resume_snapshot = std::move(bytes);
  s->resume_mark = mark;
}

// Tick: saves the waiting snapshot once storage holds every byte it vouches
// for. Never after completion, which removed the resume file for good: the
// intake may complete meanwhile, so the save holds the completion's mutex.
void SaveResumeSnapshot(VanqSession *s) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lk(s->resume_mutex);
    if (s->resume_mark < 0 || !IOBufferMarkWritten(s->io_buffer, s->resume_mark)) return;
    bytes.swap(s->resume_snapshot);
    s->resume_mark = -1;
  }
  std::lock_guard<std::mutex> lk(s->complete_mutex);
  if (s->complete.load() != 0 || s->state.load() == VANQ_STATE_CLOSING) return;
  // A file lost meanwhile gets no resume state: it would vouch for another.
  if (!dolv_receive_file_held(&s->io_ops, s->name, MODULE)) return;
  if (const int rc = SaveQMFBytes(bytes, &s->io_ops, s->name); rc != 0)
    DOLV_LOG(DOLV_LOG_WARNING, MODULE, "Save resume file failed: %d [%s]\n", rc, s->name);
}

// Turns the measuring window of channel c. Caller holds the statistics mutex.
// A disk too slow for the estimate sets *noted and the write speed in *slow_value,
// for the notifier.
void TurnWindow(VanqSession *s, int c, uint32_t now, int *slow_value, bool *noted) {
  VanqChannel &ch = s->channels[c];
  const uint32_t start = ch.window_start.load();
  const uint32_t elapsed = now - start;
  const int64_t rate = RecvWindowRate(ch.win_bytes.load(), elapsed);
  ch.rate_bps.store(RecvSmoothRate(ch.rate_bps.load(), rate));
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "time : %d , %d\n", int(now), int(start));

  const int packets = ch.win_packets.exchange(0);
  const int lost = ch.win_lost.exchange(0);
  const int jitter_sum = ch.win_jitter_sum.exchange(0);
  ch.last_jitter_sum.store(jitter_sum);
  ch.last_packets.store(packets);
  ch.last_lost.store(lost);
  ch.last_bytes.store(ch.win_bytes.exchange(0));
  if (packets > 0) ch.jitter.store(jitter_sum / packets);
  ch.window_start.store(now);

  const StatSample sample = MakeStatSample(now, rate / 8, packets, lost, ch.echoed_rate.load());
  // Only channels 0 to 5 have an estimator; the others keep their rate.
  if (c < s->bwe_count && ch.bwe != nullptr) {
    PushStatSample(ch.bwe, &sample);
    EstimateBandwidth(ch.bwe);
    bool slow = false;
    const int64_t w = IOBufferGetWriteSpeed(s->io_buffer);
    const int64_t dictated =
        RecvDictateRate(ch.send_rate.load(), BweGetEstimate(ch.bwe), BweGetState(ch.bwe),
                        IOBufferGetWriteListSize(s->io_buffer), w, &slow);
    const int64_t cap = SessionPayloadCap(s);
    const int64_t limit = RecvSenderLimit(
        ch.sender_limit.load(), RecvReportedRate(ch.send_rate.load(), cap), sample.echoed_rate);
    ch.sender_limit.store(limit);
    const int64_t hold = cap > 0 && (limit <= 0 || cap < limit) ? cap : limit;
    ch.send_rate.store(slow || packets == 0
                           ? dictated
                           : RecvHoldCap(dictated, hold, sample.echoed_rate, sample.loss));
    if (slow) {
      DOLV_LOG(DOLV_LOG_WARNING, MODULE, "IO speed too slow : %d Bps\n", int(w));
      *slow_value = int(std::min<int64_t>(w, INT32_MAX));
      *noted = true;
    }
  }
  DOLV_LOG(DOLV_LOG_INFO, MODULE,
           "[%d]rtt : %d; jitter: %d; twPack: %d; twLoss: %d; twBitrate: %u , Sbr: %u, loss: "
           "%d%%\n ",
           c, ch.rtt.load(), ch.jitter.load(), packets, lost, ClampU32(rate),
           ClampU32(ch.send_rate.load()), sample.loss / 10);
}

// The window pass of one tick over every channel in use.
void MeasureChannels(VanqSession *s, uint32_t now) {
  // IO_SLOW goes out after the statistics mutex is released, so that the
  // notifier may call back into the engine.
  int slow[VANQ_MAX_CHANNELS] = {};
  bool noted[VANQ_MAX_CHANNELS] = {};
  {
    std::lock_guard<std::mutex> lk(s->stat_mutex);
    for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
      VanqChannel &ch = s->channels[c];
      const int period = ch.window_period.load();
      const uint32_t start = ch.window_start.load();
      if (period <= 0 || start == 0 || ClockDiff(now, start) < period) continue;
      TurnWindow(s, c, now, &slow[c], &noted[c]);
    }
  }
  const DolvNotifyCallback cb = s->notifier.load();
  if (cb == nullptr) return;
  for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
    if (noted[c]) cb(s, DOLV_EVENT_IO_SLOW, &slow[c], s->notifier_user.load());
  }
}

// Sends one batch: a server session to every established channel through the
// listener's socket, a client on every established interface.
void SendAckBatch(VanqSession *s, AckDatagram *out, int n) {
  if (s->role == VANQ_ROLE_SERVER) {
    for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
      VanqChannel &ch = s->channels[c];
      if (ch.state.load() != VANQ_CHANNEL_ESTABLISHED) continue;
      // A failed send is noted and may pass: the channel stays, and the
      // next batch tries again (sendfail.h).
      for (int k = 0; k < n; ++k) {
        if (SessionSendToChannel(s, out[k].buf, size_t(out[k].len), ch) < 0) break;
      }
    }
    return;
  }
  for (int i = 0; i < s->iface_count; ++i) {
    VanqInterface &itf = s->ifaces[i];
    if (itf.sock < 0 || itf.state.load() != VANQ_IFACE_ESTABLISHED) continue;
    for (int k = 0; k < n; ++k) {
      if (SessionSendOn(s, itf.sock, out[k].buf, size_t(out[k].len), "acknowledgement") < 0) break;
    }
  }
}

// Builds up to limit acknowledgement datagrams (final or not) and sends the
// first to `to` (from local), or all as a batch when to is null; the number
// they carry is recorded and advanced. Returns the datagrams built. The
// caller holds ack_mutex.
int EmitAck(VanqSession *s, int final_ack, int limit, const sockaddr_in *to, uint32_t local = 0) {
  AckDatagram out[VANQ_ACK_MAX_BATCH];
  const int n = generateDolvAck(s, final_ack, out, std::min(limit, VANQ_ACK_MAX_BATCH));
  if (n <= 0) return 0;
  // The number the batch carries: the listener may advance the counter
  // meanwhile for a reset of its own.
  VanqAck sent{};
  VanqParseAck(out[0].buf, size_t(out[0].len), &sent, nullptr);
  if (to != nullptr) {
    SessionSendTo(s, out[0].buf, size_t(out[0].len), to, local);
  } else {
    SendAckBatch(s, out, n);
  }
  freeDolvAck(out, n);
  appendAckRec(&s->ack_buf, sent.ack_no, SessionNow(s));
  SessionAdvanceAckNo(s);
  return n;
}

}  // namespace

void FinalAckAtOnce(VanqSession *s) {
  if (s->state.load() != VANQ_STATE_DATA || !TryComplete(s, RECV_FLUSH_AT_ONCE_CHUNKS)) return;
  if (s->state.load() != VANQ_STATE_DATA) return;
  std::lock_guard<std::mutex> lk(s->ack_mutex);
  EmitAck(s, 1, VANQ_ACK_MAX_BATCH, nullptr);
}

void SendFinalAck(VanqSession *s, const struct sockaddr_in *to, uint32_t local) {
  std::lock_guard<std::mutex> lk(s->ack_mutex);
  EmitAck(s, 1, 1, to, local);
}

void RecvReportRate(VanqSession *s, const VanqPacket *pkt) {
  const int64_t cap = SessionPayloadCap(s);
  if (cap <= 0 || int64_t{pkt->send_rate} <= cap || s->complete.load() != 0) return;
  // Once per rate the sender shows: the batches repeat the cap anyway, and a
  // lost report must not turn every packet in flight into another one.
  VanqChannel &in = s->channels[pkt->iface & 0x0F];
  if (in.rate_answered.exchange(pkt->send_rate) == pkt->send_rate) return;
  std::lock_guard<std::mutex> lk(s->ack_mutex);
  EmitAck(s, 0, 1, nullptr);
}

int64_t RecvReportedRate(int64_t dictated, int64_t cap) {
  return cap > 0 && (dictated > cap || dictated <= 0) ? cap : dictated;
}

int64_t RecvSenderLimit(int64_t limit, int64_t reported, int64_t echoed) {
  if (echoed > 0 && echoed < reported) return echoed;
  return echoed > 0 && echoed == limit ? limit : 0;
}

int64_t RecvHoldCap(int64_t dictated, int64_t cap, int64_t echoed, int loss_permille) {
  if (cap > 0 && dictated < cap && echoed >= cap && loss_permille <= RECV_CLEAN_LOSS) return cap;
  return dictated;
}

int64_t RecvWindowRate(int64_t bytes, uint32_t elapsed_ms) {
  if (bytes <= 0 || elapsed_ms == 0) return 0;
  return bytes * 8000 / int64_t{elapsed_ms};
}

int64_t RecvSmoothRate(int64_t smoothed, int64_t current) {
  if (current <= 0) return 0;
  if (smoothed <= 0) return current;
  const uint64_t s = uint64_t(smoothed), c = uint64_t(current);
  return int64_t(s * 2 / 5 + c * 3 / 5);
}

int64_t RecvDictateRate(int64_t current, int64_t estimate, int bwe_state, int write_list,
                        int64_t write_speed, bool *io_slow) {
  if (io_slow != nullptr) *io_slow = false;
  if (write_list > RECV_IO_BACKLOG_CHUNKS && bwe_state == BWE_STATE_BALANCING) {
    if (write_speed < estimate) {
      if (io_slow != nullptr) *io_slow = true;
      return write_speed;
    }
    return current;
  }
  return estimate;
}

void dolv_processPacket(VanqSession *s, VanqPacket *pkt) {
  if (s == nullptr || pkt == nullptr || pkt->payload_len <= 0) return;
  if (!VanqEncryptionAgrees(s, pkt->enc_bits, "data packets")) return;
  const uint32_t now = pkt->arrival_time;
  const int len = pkt->payload_len;
  VanqChannel &in = s->channels[pkt->iface & 0x0F];
  VanqChannel &ch = s->channels[pkt->channel & 0x0F];

  in.total_received.fetch_add(1);
  in.win_packets.fetch_add(1);
  in.total_bytes.fetch_add(len);
  in.win_bytes.fetch_add(len);
  s->last_packet_time.store(now);

  // The sender changed its rate: what this window measured belongs to the
  // old rate.
  if (in.echoed_rate.load() != pkt->send_rate) {
    std::lock_guard<std::mutex> lk(s->stat_mutex);
    in.window_start.store(now);
    in.echoed_rate.store(pkt->send_rate);
    in.win_packets.store(1);
    in.win_bytes.store(len);
  }

  // Transit-time difference against the channel's previous packet.
  int32_t d = 0;
  if (ch.has_packet.exchange(1) != 0) {
    d = static_cast<int32_t>((ch.last_sender_stamp.load() + now) -
                             (pkt->sent_time + ch.last_arrival.load()));
  }
  pkt->transit_diff = d;

  if (pkt->ack_fresh) {
    uint32_t sent = 0;
    if (getAckSendTime(&s->ack_buf, pkt->ack_echo, &sent) == 0 && ClockDiff(now, sent) >= 0)
      ch.rtt.store(ClockDiff(now, sent));
  }

  ch.last_arrival.store(now);
  ch.last_sender_stamp.store(pkt->sent_time);
  if (d > ch.max_jitter.load()) ch.max_jitter.store(d);
  // |d| bounded so that a clock jump cannot overflow the window's sum.
  const int64_t ad = d < 0 ? -int64_t{d} : int64_t{d};
  in.win_jitter_sum.fetch_add(int(std::min<int64_t>(ad, 0xFFFF)));

  const uint16_t seq = pkt->channel_seq;
  const uint16_t highest = ch.highest_seq.load();
  if (seqnoCompare(seq, seqnoNext(highest)) > 0) {
    const uint32_t gap = uint16_t(seq - highest - 1);
    ch.total_lost.fetch_add(gap);
    ch.win_lost.fetch_add(int(gap));
    s->packets_lost.fetch_add(gap);
  }
  if (seqnoCompare(seq, highest) > 0) {
    ch.highest_seq.store(seq);
  } else if (seqnoCompare(seq, highest) < 0) {
    in.late_packets.fetch_add(1);
  }

  RecvReportRate(s, pkt);
  dolv_writePackToFile(s, pkt);
}

int dolv_writePackToFile(VanqSession *s, VanqPacket *pkt) {
  if (s == nullptr || pkt == nullptr || pkt->payload_len <= 0) return DOLV_ERR_INVALID_ARG;
  const int len = pkt->payload_len;
  s->total_traffic.fetch_add(uint64_t(len));

  // Announce the write before looking at the state: the end of a receive
  // either sees this mark or this call sees VANQ_STATE_CLOSING (both sequentially
  // consistent), so no write overlaps the final flush.
  s->recv_writing.store(1);
  int rc = 0;
  bool last = false;  // this block completed the bitmap
  BitmapList *bm = s->bitmap.load();
  const int64_t block = int64_t{pkt->block};
  const int64_t expect = BlockLength(block, s->block_size.load(), s->file_size.load());
  if (s->state.load() == VANQ_STATE_CLOSING || bm == nullptr) {
    rc = DOLV_ERR_STOPPED;
  } else if (expect != len) {
    // Bytes past the announced size, or a block of the wrong length, would
    // leave a file that differs from the one announced: never written. One
    // such datagram ends nothing; the right block may still come.
    s->dropped_packets.fetch_add(1);
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE,
             "Data beyond the announced size dropped: block %lld, length %d [%s]\n",
             static_cast<long long>(block), len, s->name);
    rc = DOLV_ERR_INVALID_DATA;
  } else if (BitmapListSetBit(bm, block) == 1 && s->io_ops.WriteAt != nullptr) {
    uint8_t *payload = pkt->data + VANQ_HEADER_LEN;
    const int type = s->encrypt_type.load();
    if (type != DOLV_CRYPT_NONE) {
      EVPOSSL *ctx = SessionCipher(s, type, DOLV_CIPHER_DECRYPT);
      // Ciphertext written as the file would corrupt it without a trace.
      if (ctx == nullptr || EVPOSSL_Decrypt(ctx, payload, len, payload) != len)
        rc = DOLV_ERR_NO_MEMORY;
    }
    if (rc == 0 && s->io_buffer == nullptr) rc = RecvFetchBegin(s);
    if (rc == 0) {
      const int w = IOBufferWriteAt(s->io_buffer, long(block * s->block_size.load()), payload, len);
      if (w < 0) rc = w == IOBUFFER_ERR_WRITE ? DOLV_ERR_STORAGE : DOLV_ERR_NO_MEMORY;
      // A direct buffer answers with the storage's count: short is a failure.
      if (w >= 0 && w != len) rc = DOLV_ERR_STORAGE;
    }
    if (rc != 0) {
      // The block stays missing: neither acknowledged nor counted.
      BitmapListClearBit(bm, block);
      DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Write block %lld failed: %d [%s]\n",
               static_cast<long long>(block), rc, s->name);
      SessionStop(s, rc);
    }
    s->new_payload.fetch_add(uint64_t(len));
    if (rc == 0) TakeResumeSnapshot(s, pkt->arrival_time);
    last = rc == 0 && BitmapListCheckCompleted(bm);
  }
  s->recv_writing.store(0);
  if (last) FinalAckAtOnce(s);
  return rc;
}

int generateDolvAck(VanqSession *s, int final_ack, AckDatagram *out, int limit) {
  if (s == nullptr || out == nullptr || limit < 1) return 0;
  // Only a receive whose every byte is in storage may tell the sender so.
  if (final_ack && s->complete.load() == 0) return 0;

  VanqChannelReport reports[VANQ_MAX_CHANNELS];
  int nrep = 0;
  const int64_t cap = SessionPayloadCap(s);
  for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
    VanqChannel &ch = s->channels[c];
    if (ch.state.load() != VANQ_CHANNEL_ESTABLISHED) continue;
    // Before the estimator's first window the cap is what this side takes.
    const int64_t dictated = RecvReportedRate(ch.send_rate.load(), cap);
    VanqChannelReport &r = reports[nrep++];
    r.channel = uint8_t(c);
    r.rtt_ms = ClampU16(ch.rtt.load());
    r.jitter_ms = ClampU16(ch.jitter.load());
    r.highest_seq = ch.highest_seq.load();
    r.received = ClampU32(ch.last_packets.load());
    r.lost = ClampU32(ch.last_lost.load());
    r.rate_bps = ClampU32(ch.rate_bps.load());
    r.dictated_rate = ClampU32(dictated);
  }

  BitmapList *bm = s->bitmap.load();
  std::vector<uint8_t> copy;
  int64_t first_bit = BitmapListGetFirstBitIndex(bm);
  if (!final_ack) {
    BitmapListGetValidBitmap(bm, &copy, &first_bit);
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Generate ACK : valid bitmap data length %d, offset: %u\n",
             int(copy.size()), uint32_t(first_bit));
  }

  VanqAckBatch batch{};
  batch.session_id = s->session_id;
  batch.timestamp = SessionNow(s);
  batch.encrypted = s->encrypt_type.load() != 0;
  batch.ack_no = s->ack_no.load();
  batch.reports = reports;
  batch.report_count = nrep;
  batch.final = final_ack ? 1 : 0;
  batch.first_missing = uint32_t(BitmapListGetFirstBitIndex(bm));
  batch.first_bit = uint32_t(first_bit);
  batch.bitmap = copy.empty() ? nullptr : copy.data();
  batch.bitmap_len = copy.size();

  const int count = VanqAckBatchCount(&batch, limit);
  int built = 0;
  for (int k = 0; k < count; ++k) {
    for (int i = 0; i < nrep; ++i) {
      DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "[%d , %d]SBR %d\n", reports[i].channel, k,
               int(std::min<uint32_t>(reports[i].dictated_rate, INT32_MAX)));
    }
    auto *buf = static_cast<uint8_t *>(malloc(VANQ_ACK_BUF_LEN));
    if (buf == nullptr) break;
    const int n = VanqBuildAckDatagram(&batch, k, buf, VANQ_ACK_BUF_LEN);
    if (n <= 0) {
      free(buf);
      break;
    }
    out[built++] = AckDatagram{buf, n};
  }
  return built;
}

void freeDolvAck(AckDatagram *out, int n) {
  if (out == nullptr) return;
  for (int i = 0; i < n; ++i) {
    free(out[i].buf);
    out[i].buf = nullptr;
    out[i].len = 0;
  }
}

int generateRstAck(VanqSession *s, uint8_t *out) {
  if (s == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  const uint32_t now = SessionNow(s);
  const uint16_t no = s->ack_no.load();
  const int n = VanqBuildReset(out, VANQ_RESET_LEN, s->session_id, now,
                               s->encrypt_type.load() != 0, no);
  if (n < 0) return n;
  appendAckRec(&s->ack_buf, no, now);
  return n;
}

int RecvFetchBegin(VanqSession *s) {
  BitmapList *bm = s->bitmap.load();
  const long size = long(s->file_size.load());
  const int bs = s->block_size.load();
  const bool resumed = s->fetch_resumes;
  bool made = false;
  const int rc = dolv_fetch_begin(&s->io_ops, s->name, size, bs, resumed, &made, MODULE);
  s->made_data_file = made;
  if (rc != 0) return rc;
  // A resumed state is saved again at once: the storage shows whether it
  // keeps resume files (one that keeps none cannot vouch for the file).
  if (resumed && size > 0) SaveQMFFile(bm, &s->io_ops, s->name);
  s->resume_kept = size > 0 && QMFFileExists(&s->io_ops, s->name);
  if (size == 0) return 0;
  const int64_t chunk = int64_t(bs) * s->blocks_per_chunk.load();
  if (chunk > INT_MAX) return DOLV_ERR_NO_MEMORY;
  s->io_buffer = CreateIOBuffer(s->name, IOBUFFER_MODE_WRITE, int(chunk), &s->io_ops, 0);
  if (s->io_buffer == nullptr) return DOLV_ERR_STORAGE;
  IOBufferSetValidData(s->io_buffer, long(BitmapListGetValidEnd(bm)));
  return 0;
}

void dolv_checkTimers(VanqSession *s) {
  if (s == nullptr) return;
  const uint32_t now = SessionNow(s);

  MeasureChannels(s, now);
  SaveResumeSnapshot(s);

  const int32_t silent = ClockDiff(now, s->last_packet_time.load());
  if (s->state.load() != VANQ_STATE_CLOSING && silent > 0 &&
      uint32_t(silent) > s->recv_timeout_ms.load()) {
    SessionStop(s, SessionSilenceCause(s));
    DOLV_LOG(DOLV_LOG_WARNING, MODULE, "Receive timeout, connection interupt [%s]\n", s->name);
  }

  // A file with nothing left to receive (empty, or every block resumed)
  // completes without waiting for data that will never come.
  int created = VANQ_STATE_CREATED;
  if (s->state.load() == VANQ_STATE_CREATED && BitmapListCheckCompleted(s->bitmap.load()))
    s->state.compare_exchange_strong(created, VANQ_STATE_DATA);

  // A fetching client acknowledges from its connection on, before any data:
  // the sender's first flight may have come while this side still
  // handshook, and the sender waits for word before it sends more.
  const int state = s->state.load();
  const bool early = s->role == VANQ_ROLE_CLIENT && state == VANQ_STATE_CREATED;
  if (state != VANQ_STATE_DATA && !early) return;
  // A bitmap complete but not yet in storage is tried at every tick: its
  // final acknowledgement does not wait for the next batch's turn.
  const bool due = ClockDiff(now, s->next_ack_time) >= 0;
  if (!due && (s->complete.load() != 0 || !BitmapListCheckCompleted(s->bitmap.load()))) return;
  const bool final_ack = TryComplete(s, 0);
  if (s->state.load() == VANQ_STATE_CLOSING) return;  // the flush failed
  if (!due && !final_ack) return;

  {
    std::lock_guard<std::mutex> lk(s->ack_mutex);
    EmitAck(s, final_ack ? 1 : 0, VANQ_ACK_MAX_BATCH, nullptr);
  }
  s->next_ack_time = now + VANQ_ACK_INTERVAL_MS;
}

int RecvFinish(VanqSession *s) {
  if (s == nullptr) return DOLV_EVENT_FAILED;
  if (s->state.load() != VANQ_STATE_CLOSING) SessionStop(s, 0);
  // A write that began before the state turned 4 ends within the IO buffer's
  // own wait (2 s at most); every later one sees VANQ_STATE_CLOSING and writes nothing.
  while (s->recv_writing.load() != 0) TimeDelay(1000);

  // A complete receive removed its resume file when it completed. An
  // attempt of the intake that is still running ends first; none starts later.
  std::unique_lock<std::mutex> lk(s->complete_mutex);
  const bool complete = s->complete.load() != 0;
  if (!complete) {
    if (s->io_buffer != nullptr && IOBufferFlush(s->io_buffer) < 0) {
      int none = 0;
      s->last_error.compare_exchange_strong(none, DOLV_ERR_STORAGE);
    }
    RecvSaveResumeState(s);
  }
  lk.unlock();
  const int event = complete ? DOLV_EVENT_COMPLETED : DOLV_EVENT_FAILED;
  SessionEndWithEvent(s, event);
  return event;
}

int RecvSaveResumeState(VanqSession *s) {
  BitmapList *bm = s->bitmap.load();
  if (bm == nullptr || s->io_buffer == nullptr) return 0;
  // Bits are set as blocks enter the write-behind; a refused write took
  // those at and after its offset out of storage's keeping.
  const long failed = IOBufferGetFailedOffset(s->io_buffer);
  const int bs = s->block_size.load();
  if (failed >= 0 && bs > 0) BitmapListClearFrom(bm, failed / bs);
  if (!dolv_receive_file_held(&s->io_ops, s->name, MODULE)) return DOLV_ERR_STORAGE;
  const int rc = SaveQMFFile(bm, &s->io_ops, s->name);
  if (rc != 0) DOLV_LOG(DOLV_LOG_WARNING, MODULE, "Save resume file failed: %d [%s]\n", rc, s->name);
  return rc;
}

void RecvTimer(VanqSession *s) {
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Enter timer [%d]\n", VANQ_STATE_CLOSING);
  while (s->state.load() != VANQ_STATE_CLOSING) {
    TimeDelay(VANQ_TICK_MS * 1000);
    dolv_checkTimers(s);
  }
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Exit timer %s \n", s->name);
  RecvFinish(s);
  // The file is whole (the name was freed then), or its resume file says
  // what it holds: the name is free.
  VanqReleaseReceive(s);
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "After event handler \n");
  if (s->end_sem != nullptr) os_sem_post(s->end_sem);
}
