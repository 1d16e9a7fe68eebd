/*
 * Which channels of a vanq sender draw blocks, and when: a bounded first
 * flight before a path has carried an acknowledgement, then as long as
 * acknowledgements keep coming; and the prober, which sends one block per
 * channel on a backing-off timer while no channel may draw. The channel
 * fields it reads and writes are atomic words (see session.h); Prober and
 * the rules the sending loop applies run on the sending thread,
 * SendChannelAcked on the acknowledgement processor.
 */
#ifndef DOLV_ENGINE_FLIGHT_H
#define DOLV_ENGINE_FLIGHT_H

#include <stdint.h>

#include "engine/vanq/sendbatch.h"
#include "engine/vanq/session.h"

/* A server's first flight: until the first acknowledgement from its peer's
 * address, a sending session puts at most SEND_FIRST_FLIGHT_BYTES of data
 * datagrams (headers included) on the wire, and sends for at most
 * SEND_FIRST_FLIGHT_MS, then waits for that acknowledgement (or its
 * keep-alive time-out). A handshake's source address can be forged; a peer
 * that asked for the file acknowledges within a batch interval and a round
 * trip of the first data packet. */
#define SEND_FIRST_FLIGHT_BYTES (1024 * 1024)
#define SEND_FIRST_FLIGHT_MS 1000
/* Of a first flight, the part kept for the probes: the blocks a sender
 * sends while no acknowledgement comes stay within SEND_FIRST_FLIGHT_BYTES,
 * probes included. */
#define SEND_PROBE_RESERVE_BYTES (16 * 1024)
/* A channel that has acknowledged draws no blocks once its path carried no
 * acknowledgement for this long (ms); the receiver sends one every
 * VANQ_ACK_INTERVAL_MS on every channel. */
#define SEND_CHANNEL_SILENT_MS 1000
/* While no channel may draw: the first probe this long (ms) after the
 * sender stalled or last heard an acknowledgement, then at doubling gaps
 * up to SEND_PROBE_MAX_MS. */
#define SEND_PROBE_FIRST_MS 250
#define SEND_PROBE_MAX_MS 2000

/* Whether a channel draws blocks now. acked: its path has carried an
 * acknowledgement, the latest silent_ms ago (signed: the processor may
 * store a time later than the now the caller read); flight_wire: data
 * datagram bytes it carried before the first; others_acked: another
 * channel's path has carried one; bounded: it keeps to a first flight
 * until then (FlightBounded); datagram: the bytes of one more block. Pure. */
bool SendChannelDraws(bool acked, int32_t silent_ms, int64_t flight_wire, bool others_acked,
                      bool bounded, int64_t datagram);

/* An acknowledgement (a processed one, or a stale one: a late path still
 * carries them) came over channel's path at session clock now. Thread-safe. */
void SendChannelAcked(VanqSession *s, int channel, uint32_t now);

/* Whether the channels of s keep to a first flight until they acknowledge:
 * a server's, whose peer's source address may be forged. A client's
 * channels were answered from the address they send to. */
bool FlightBounded(const VanqSession *s);
/* Whether channel ch of s draws blocks now (SendChannelDraws on its state). */
bool ChannelDraws(const VanqSession *s, const VanqChannel &ch, uint32_t now, int64_t datagram);
/* Whether one more block may go out on channel ch of s: it acknowledged, it
 * is not bounded (FlightBounded), or its first flight leaves room (limit:
 * the drawing or the probing one). */
bool FlightLeft(const VanqSession *s, const VanqChannel &ch, int64_t datagram, int64_t limit);
/* Bytes of the data datagrams that left. */
int64_t SessionWire(const VanqSession *s);
/* Whether a server's first flight is spent: one more block (after the
 * pending ones) would put more than SEND_FIRST_FLIGHT_BYTES of data
 * datagrams, less the probes' reserve, on the wire, or it has lasted
 * SEND_FIRST_FLIGHT_MS (elapsed_ms). */
bool FirstFlightSpent(const VanqSession *s, int pending, int block_size, uint32_t elapsed_ms);
/* Lets the tokens granted so far lapse. */
void HoldTokens(VanqSession *s);
/* Whether any channel draws blocks now. */
bool AnyDrawing(const VanqSession *s);
/* Notes a block packed for a channel that has not acknowledged yet. */
void CountFlight(VanqChannel &ch, int len);

/* While no channel may draw, one block (the first the receiver lacks) goes
 * out on every established channel whose first flight still has room, on a
 * timer whose gaps double from SEND_PROBE_FIRST_MS and start again after
 * every acknowledgement. Sending loop only. */
class Prober {
 public:
  // A channel draws: the next stall starts a new series.
  void Drawing() { armed_ = false; }

  // Nothing may draw. Returns 0, or an error of ReadAndPack or SendPackets.
  int Idle(VanqSession *s, VanqSendPacket *pkt, int block_size, int64_t file_size);

 private:
  static int Probe(VanqSession *s, VanqSendPacket *pkt, int block_size, int64_t file_size);

  bool armed_ = false;
  uint32_t ack_seen_ = 0;
  uint32_t next_ = 0;
  uint32_t gap_ = 0;
};

#endif
