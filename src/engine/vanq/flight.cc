// Which channels of a vanq sender draw blocks, and the prober; see flight.h.
#include "engine/vanq/flight.h"

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/vanq/scheduler.h"

namespace {

constexpr char kModule[] = "send";

}  // namespace

bool FlightBounded(const VanqSession *s) { return s->role == VANQ_ROLE_SERVER; }

bool ChannelDraws(const VanqSession *s, const VanqChannel &ch, uint32_t now, int64_t datagram) {
  if (ch.state.load(std::memory_order_relaxed) != VANQ_CHANNEL_ESTABLISHED) return false;
  const bool acked = ch.acked.load();
  return SendChannelDraws(acked, acked ? int32_t(now - ch.acked_at.load()) : 0,
                          ch.flight_wire.load(std::memory_order_relaxed),
                          s->channel_acked.load(), FlightBounded(s), datagram);
}

bool FlightLeft(const VanqSession *s, const VanqChannel &ch, int64_t datagram, int64_t limit) {
  return ch.acked.load() || !FlightBounded(s) ||
         ch.flight_wire.load(std::memory_order_relaxed) + datagram <= limit;
}

bool SendChannelDraws(bool acked, int32_t silent_ms, int64_t flight_wire, bool others_acked,
                      bool bounded, int64_t datagram) {
  if (acked) return silent_ms < SEND_CHANNEL_SILENT_MS;
  // Never heard from: only while no other path has shown where the receiver
  // is (then blocks, resends above all, go where acknowledgements come
  // from), and, where the peer's address may be forged, a first flight.
  return !others_acked &&
         (!bounded || flight_wire + datagram <= SEND_FIRST_FLIGHT_BYTES - SEND_PROBE_RESERVE_BYTES);
}

void SendChannelAcked(VanqSession *s, int channel, uint32_t now) {
  if (s == nullptr || channel < 0 || channel >= VANQ_MAX_CHANNELS) return;
  VanqChannel &ch = s->channels[channel];
  ch.acked_at.store(now);
  ch.acked.store(true);
  s->channel_acked.store(true);
}

// Bytes of the data datagrams that left.
int64_t SessionWire(const VanqSession *s) {
  return int64_t(s->total_traffic.load(std::memory_order_relaxed)) +
         int64_t{s->data_sent.load(std::memory_order_relaxed)} * VANQ_HEADER_LEN;
}

// Whether the first flight is spent: one more block (after the pending
// ones) would put more than SEND_FIRST_FLIGHT_BYTES of data datagrams, less
// the probes' reserve, on the wire, or it has lasted SEND_FIRST_FLIGHT_MS
// (elapsed_ms).
bool FirstFlightSpent(const VanqSession *s, int pending, int block_size, uint32_t elapsed_ms) {
  if (elapsed_ms >= SEND_FIRST_FLIGHT_MS) return true;
  return SessionWire(s) + int64_t{pending + 1} * DatagramBytes(block_size) >
         SEND_FIRST_FLIGHT_BYTES - SEND_PROBE_RESERVE_BYTES;
}

// Lets the tokens granted so far lapse.
void HoldTokens(VanqSession *s) {
  for (VanqChannel &ch : s->channels) ch.tokens.store(0, std::memory_order_relaxed);
}

// Whether any channel draws blocks now.
bool AnyDrawing(const VanqSession *s) {
  const int count = std::min(s->channel_count.load(std::memory_order_relaxed), VANQ_MAX_CHANNELS);
  for (int c = 0; c < count; ++c) {
    if (s->channels[c].drawing.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

// Notes a block packed for a channel that has not acknowledged yet.
void CountFlight(VanqChannel &ch, int len) {
  if (!ch.acked.load()) ch.flight_wire.fetch_add(int64_t{len} + VANQ_HEADER_LEN);
}

int Prober::Idle(VanqSession *s, VanqSendPacket *pkt, int block_size, int64_t file_size) {
  const uint32_t now = SessionNow(s);
  const uint32_t ack = s->last_ack_time.load();
  if (!armed_ || ack != ack_seen_) {
    armed_ = true;
    ack_seen_ = ack;
    gap_ = SEND_PROBE_FIRST_MS;
    next_ = now + gap_;
    return 0;
  }
  if (int32_t(now - next_) < 0) return 0;
  gap_ = std::min<uint32_t>(gap_ * 2, SEND_PROBE_MAX_MS);
  next_ = now + gap_;
  return Probe(s, pkt, block_size, file_size);
}

int Prober::Probe(VanqSession *s, VanqSendPacket *pkt, int block_size, int64_t file_size) {
  BitmapList *bm = s->bitmap.load();
  int64_t block = BitmapListFirstMissing(bm);
  // Every block is held, but the final acknowledgement did not come: any
  // block draws it.
  if (block == BITMAP_NOTHING_DUE) block = bm->first_block;
  const int64_t offset = block * block_size;
  const int64_t len = offset + block_size >= file_size ? file_size - offset : block_size;
  if (len <= 0) return 0;
  const int64_t datagram = len + VANQ_HEADER_LEN;
  const int count = std::min(s->channel_count.load(), VANQ_MAX_CHANNELS);
  for (int c = 0; c < count; ++c) {
    VanqChannel &ch = s->channels[c];
    if (ch.state.load() != VANQ_CHANNEL_ESTABLISHED ||
        !FlightLeft(s, ch, datagram, SEND_FIRST_FLIGHT_BYTES))
      continue;
    // A server that its peer never acknowledged keeps to one first flight
    // in all: the request's source may be forged.
    if (s->role == VANQ_ROLE_SERVER && !s->peer_acked.load() &&
        SessionWire(s) + datagram > SEND_FIRST_FLIGHT_BYTES)
      return 0;
    if (int rc = ReadAndPack(s, pkt, c, block, block_size, int(len)); rc != 0) return rc;
    CountFlight(ch, int(len));
    if (SendPackets(s, pkt, 1) != 0) return DOLV_ERR_RESET;
    DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Probe with block %lld on channel %d [%s]\n",
             static_cast<long long>(block), c, s->name);
  }
  return 0;
}
