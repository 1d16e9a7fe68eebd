/*
 * Data packets of a vanq sender: a block packed into a data packet (its
 * sequence numbers, stamp, cipher and header) and batches of packed packets
 * handed to the kernel. Sending thread only (the sending loop and its
 * prober); the socket is the listener's on a server session, the channel's
 * interface socket on a client.
 *
 *   packData (session, packet, channel, data, length) -> 0,
 *     DOLV_ERR_INVALID_ARG, or DOLV_ERR_NO_MEMORY when the cipher cannot be
 *     made or fails (nothing is ever sent in clear instead).
 *   initVanqHeader (session, packet): writes the packet's 32-byte header.
 *   ReadAndPack (session, packet, channel, block, block size, length) -> 0,
 *     DOLV_ERR_INVALID_ARG, DOLV_ERR_STORAGE (short read) or DOLV_ERR_RESET.
 *   SendPackets: below.
 */
#ifndef DOLV_ENGINE_SENDBATCH_H
#define DOLV_ENGINE_SENDBATCH_H

#include <stdint.h>

#include "engine/vanq/session.h"

/* Packets that leave in one system call at most (one segmented sendmsg, or
 * sendmmsg); each is built exactly as it would be alone. */
#define SEND_BATCH_MAX 32
/* Longest wait for a writable socket before a packet is dropped, ms. */
#define SEND_WRITABLE_WAIT_MS 100
/* Data packets carry a fresh-echo mark when the last acknowledgement was
 * processed at most this long before (ms). */
#define SEND_FRESH_ACK_MS 14

/* An outgoing data packet: its fields, then header and payload. */
struct VanqSendPacket {
  uint8_t channel;
  uint8_t iface;
  uint16_t channel_seq;
  uint16_t packet_seq;
  uint32_t send_time;
  uint32_t block;
  uint32_t send_rate;
  int payload_len;
  uint8_t data[VANQ_HEADER_LEN + VANQ_MAX_BLOCK_SIZE];
};

/* Monotonic clock in microseconds: a clock step must not grant a burst. */
int64_t MonotonicUs();
/* Bytes one data datagram of a full block takes (payload and header). */
int64_t DatagramBytes(int block_size);
/* Fills pkt (fields and encrypted payload) for channel. Returns 0 or an
 * error. */
int packData(VanqSession *s, VanqSendPacket *pkt, int channel, const uint8_t *data, int len);
/* Writes pkt's 32-byte header. */
void initVanqHeader(VanqSession *s, VanqSendPacket *pkt);
/* Reads block (len bytes of block_size) straight into pkt's payload and
 * packs it there for channel. */
int ReadAndPack(VanqSession *s, VanqSendPacket *pkt, int channel, int64_t block, int block_size,
                int len);
/* Sends n packed packets of one socket (a server's; on a client, all of one
 * channel), in as few system calls as the kernel takes: each run of equal
 * datagrams to one peer (the last may be shorter) as one segmented send
 * while s->send_offload is set and the socket takes it, the rest through
 * sendmmsg. A socket that refuses a segmented send gets the run again
 * datagram by datagram and is remembered in s->offload_state. A packet the
 * socket refuses is noted as a failed send (sendfail.h), counted nowhere, and
 * the rest go on; its channel stays in use;
 * when the socket stays full for SEND_WRITABLE_WAIT_MS the remaining packets
 * are dropped unsent and give their sequence numbers back (the scheduler
 * resends their blocks while they stay missing); packets that waited are
 * stamped again. Returns 0, or -1 when waiting for the socket failed.
 * Sending thread. */
int SendPackets(VanqSession *s, VanqSendPacket *pkts, int n);

#endif
