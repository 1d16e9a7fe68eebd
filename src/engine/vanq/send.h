/*
 * Sending side of a vanq transfer: the sending loop, the token thread that
 * paces it, data packets, and the processing of the receiver's
 * acknowledgements.
 *
 * Design note
 * -----------
 * Three threads work on a sending session:
 *   - the sending loop (SendFileRoutine: the transfer thread of a server
 *     session, the caller's thread in dolv_sendfile on a client) takes one
 *     token per block, asks the bitmap scheduler for the block, reads it
 *     through the read-ahead IO buffer, encrypts it and sends it;
 *   - the token thread (TokenBucketGenerator) grants every established
 *     channel tokens of one block each, every millisecond, at the rate the
 *     receiver dictates (capped by the session's maximum rate, a rate on
 *     the wire: SessionPayloadCap turns it into the payload rate that,
 *     with every datagram's headers, fills it and no more). The part of
 *     a block not yet earned is carried from pass to pass, so the long-run
 *     rate follows the dictated rate at any rate, however low;
 *   - the acknowledgement processor (processDolvAck: the listener thread
 *     with the session pinned, or the client's acknowledgement thread) takes the
 *     dictated rates, round-trip times and bitmaps, and reports completion.
 * Tokens are the only counter that several threads change (added by the
 * token thread, taken by the sending loop, reset by the acknowledgement
 * processor); the other shared fields are single atomic words. The bitmap's
 * own mutex serialises the scheduler against acknowledgement merges. The
 * per-packet path allocates nothing and takes no lock beyond the bitmap's
 * and the IO buffer's. While tokens are at hand the loop packs up to
 * SEND_BATCH_MAX packets (each stamped, numbered and encrypted as it would
 * be alone) and hands them to the kernel in one call (a segmented send of
 * equal datagrams, UDP_SEGMENT, where the socket takes it: the kernel then
 * carries the run through its stack once; sendmmsg otherwise, with the
 * same datagrams on the wire); it flushes as soon as no token is left, so
 * at low rates every packet leaves at once. A server sends a bounded first
 * flight until its peer's first acknowledgement (SEND_FIRST_FLIGHT_BYTES).
 * Every channel, on either role, draws blocks only while its own path
 * carries acknowledgements: until the first one only while no other
 * channel has had one (on a server, a bounded first flight; a client's
 * channel was answered from the address it sends to and sends at its rate
 * from its handshake on), then as long as they keep coming
 * (SEND_CHANNEL_SILENT_MS), so that a dead or late path neither takes the
 * file's blocks nor their resends. While no channel may draw, one block
 * goes out on each channel on a backing-off timer (SEND_PROBE_FIRST_MS):
 * a receiver that could not take the first flight (still handshaking) or
 * whose acknowledgements were lost hears from the sender again.
 * Batches
 * are paced: each holds about SEND_PACE_BATCH_US of sending and leaves no
 * earlier than its share of time at SEND_PACE_HEADROOM_PCT of the rates, so
 * the link's queue never sees the whole grant of a pass at once.
 *
 * Entry points (declared below; error numbers of dolv.h):
 *   SendFileRoutine (session) -> 0 when the receiver reported the whole file,
 *     else DOLV_ERR_TIMEOUT (-483, no acknowledgement for keepalive_ms),
 *     DOLV_ERR_SOCKET (-497, the same while this side's sends failed:
 *     SessionSilenceCause),
 *     DOLV_ERR_STORAGE (-484, the IO buffer cannot be made),
 *     DOLV_ERR_NO_MEMORY (-498, no token thread), DOLV_ERR_RESET (-499, a
 *     block could not be read or sent), DOLV_ERR_STOPPED (-490, stopped
 *     locally, by a FIN or a reset), DOLV_ERR_INVALID_ARG (-500, negative
 *     file size, bad block size, no bitmap). Sets the last error to the
 *     result, VANQ_STATE_CLOSING, and the end event once (1 for 0, else 2). A server
 *     sending a zero-byte file completes at once; a client waits for the
 *     server's final acknowledgement as for any file (DOLV_ERR_TIMEOUT
 *     without one). A loop stopped from outside ends with the cause the
 *     stopper set (DOLV_ERR_STOPPED without one). Runs on one thread per
 *     session.
 *   TokenBucketGenerator (session): token thread body; returns at VANQ_STATE_CLOSING.
 *   WaitForToken (session) -> a channel index with one token taken, or -1
 *     once the state is VANQ_STATE_CLOSING. Sending thread.
 *   packData (session, packet, channel, data, length) -> 0,
 *     DOLV_ERR_INVALID_ARG, or DOLV_ERR_NO_MEMORY when the cipher cannot be
 *     made or fails (nothing is ever sent in clear instead).
 *   initVanqHeader (session, packet): writes the packet's 32-byte header.
 *   processDolvAck (session, datagram, length) -> 0, DOLV_ERR_INVALID_ARG
 *     (-500, not an acknowledgement), DOLV_ERR_STALE_ACK (-495, older than
 *     the last one processed, or numbered further ahead than its receiver
 *     can have come since: a forged number far ahead would make every real
 *     one after it look stale; nothing changes), DOLV_ERR_RESET (-499, the
 *     peer reset the transfer; the caller ends the session). One
 *     acknowledgement processor per session at a time.
 *   dolv_sendfile (session) -> the result of SendFileRoutine, or
 *     DOLV_ERR_NO_MEMORY when the acknowledgement thread cannot start.
 */
#ifndef DOLV_ENGINE_SEND_H
#define DOLV_ENGINE_SEND_H

#include <stdint.h>

#include "engine/vanq/flight.h"
#include "engine/vanq/session.h"

/* Read-ahead of the sending side: chunk = block size x this x blocks per
 * chunk (three read-ahead blocks of a third each). */
#define SEND_READ_AHEAD_FACTOR 96
/* Token thread period and the sending loop's poll for tokens, microseconds. */
#define SEND_TOKEN_PERIOD_US 1000
/* Wait before the first block, microseconds. */
#define SEND_START_DELAY_US 100000
/* Spreading of the tokens at hand: batches leave at most this much faster
 * than the channels' rates (percent), so a millisecond's tokens go out over
 * most of the millisecond instead of in one burst; the tokens still bound
 * the long-run rate. */
#define SEND_PACE_HEADROOM_PCT 125
/* A batch holds about this much time of sending at the pacing rate (us), at
 * least one packet and at most SEND_BATCH_MAX. */
#define SEND_PACE_BATCH_US 100
/* Most a late pacer may catch up at once (us): after a stall the backlog of
 * tokens still leaves spread, not as one burst. */
#define SEND_PACE_CREDIT_US 200
/* Acknowledgement numbers a receiver may have used beyond one per data
 * packet and one per batch interval (rate reports, resets). */
#define SEND_ACK_AHEAD_SLACK 64
/* A channel whose reported round trip exceeds both SEND_RTT_CUT_MIN_MS and
 * SEND_RTT_CUT_FACTOR times its handshake round trip keeps
 * SEND_RTT_CUT_KEEP_PCT percent of its rate at each such report. */
#define SEND_RTT_CUT_MIN_MS 2000
#define SEND_RTT_CUT_FACTOR 4
#define SEND_RTT_CUT_KEEP_PCT 90

/* One pacing step of one channel: the whole blocks earned at rate bytes/s
 * (capped by max_rate when that is positive) over elapsed_us plus the time
 * carried in *remainder_us from earlier passes. When blocks were earned,
 * *remainder_us becomes the time not yet turned into a block (below one
 * block's interval) and the caller restarts its elapsed clock; when none
 * was, nothing changes and the caller keeps its clock, so short passes add
 * up. The interval of a block is not rounded, so the long-run rate is the
 * given rate at any rate. Returns the blocks earned (0 for a rate or block
 * size of 0 or less, or a null remainder). Pure; thread-safe. */
int64_t TokenGrantStep(int64_t rate, int64_t max_rate, int block_size, int64_t elapsed_us,
                       double *remainder_us);

/* How far ahead of the last one processed an acknowledgement number may be:
 * its receiver numbers at most one acknowledgement per data packet it got
 * (final acknowledgements and resets answer packets) and one batch per
 * VANQ_ACK_INTERVAL_MS, plus SEND_ACK_AHEAD_SLACK. packets: data packets
 * sent since the last acknowledgement processed; elapsed_ms: the time since.
 * Pure. */
int64_t AckAheadAllowed(uint32_t packets, uint32_t elapsed_ms);

/* True when the last acknowledgement (last_ack, session clock) is limit_ms or
 * more before now. The difference is signed: the acknowledgement processor may
 * store a time later than the now the loop read, which is no time-out. Pure. */
bool KeepAliveExpired(uint32_t now, uint32_t last_ack, uint32_t limit_ms);

/* The sending loop. Returns 0 when the peer reported completion, else the
 * error; sets the end event. */
int SendFileRoutine(VanqSession *s);
/* Thread body of the token thread. */
void TokenBucketGenerator(VanqSession *s);
/* Takes one token; returns its channel index, or -1 when the state is VANQ_STATE_CLOSING. */
int WaitForToken(VanqSession *s);
/* Processes one acknowledgement or reset. Returns 0, DOLV_ERR_INVALID_ARG,
 * DOLV_ERR_STALE_ACK (older than the last one processed, or further ahead
 * than AckAheadAllowed: nothing changes) or DOLV_ERR_RESET (the peer reset
 * the transfer). */
int processDolvAck(VanqSession *s, const uint8_t *dgram, int len);
/* Ends the sending loop: result becomes the last error, the session closes
 * (so the token thread stops) and the end event is set once. Returns result. */
int FinishSend(VanqSession *s, int result);

#endif
