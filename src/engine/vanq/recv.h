/*
 * Receiving side of a vanq transfer: data intake, per-channel measurement,
 * dictated rates, acknowledgement batches and the end of a receive.
 *
 * Design note
 * -----------
 * Two threads work on a receiving session:
 *   - the intake (the listener thread, with the session pinned but no lock
 *     held, or the client's receive loop) calls dolv_processPacket for each data packet: counters,
 *     jitter, loss, round-trip time, then the block bitmap and a write of a
 *     new block into the IO buffer (decrypted first);
 *   - the tick (RecvTimer on a server, the client's receive loop otherwise)
 *     calls dolv_checkTimers every 100 ms: once a second per channel it turns
 *     the measuring window, feeds the channel's estimator and sets the rate it
 *     dictates; it ends a silent receive; every 200 ms it sends one
 *     acknowledgement batch (the bitmap and a report per channel): from the
 *     first data on, on a fetching client from its connection on.
 * The final acknowledgement does not wait for that turn: the intake that
 * stores the last block completes the receive and sends it at once
 * (FinalAckAtOnce), or, while the write-behind is long, the next tick does.
 * A receiver with a maximum rate dictates it from its first report on: the
 * intake answers a packet whose sender runs above the cap with one
 * acknowledgement at once (RecvReportRate), and the tick keeps the cap while
 * the sender runs at it without loss (RecvHoldCap), whatever the estimate;
 * a sender that echoes less than it is allowed holds itself to that rate,
 * which is kept alike (RecvSenderLimit). Acknowledgements leave one at a time
 * under ack_mutex, so their numbers stay in order.
 * The statistics mutex covers the window turn and the intake's window
 * restart; the counters are atomics that may land in either window.
 *
 * A receive is complete only once every block is in the bitmap AND the IO
 * buffer has put every byte into storage: the tick waits for the intake to
 * leave its last write (recv_writing), lets the write-behind drain while it
 * keeps acknowledging, flushes, checks that the data file is still the one
 * written (dolv_complete_receive: its size, its resume file), removes the
 * resume file, frees the name, and only then sets the complete flag and
 * sends final acknowledgements: a sender told "completed" may fetch the
 * name at once.
 *
 * Resume state on disk: the handshake saves one before the first block
 * (dolv_open_receive); while blocks arrive the intake takes a snapshot of the
 * bitmap and an IO buffer mark every DOLV_RESUME_SAVE_MS, and the tick saves
 * it once the storage holds everything up to the mark; a failed receive saves
 * its final state. So a crash leaves a resume file that vouches only for
 * stored blocks, and the file is never served as whole. A failed flush fails the receive. A receive
 * that failed never sends a final acknowledgement. A data packet for a block
 * past the announced size or of the wrong length is dropped and counted
 * (dropped_packets), never written: it ends nothing, and the file cannot
 * grow beyond the announced size.
 *
 * Ownership: the functions here own nothing beyond a call; acknowledgement
 * datagrams from generateDolvAck belong to the caller (freeDolvAck).
 * This header declares the entry points the other modules call and the pure
 * rate rules, shared with tests.
 */
#ifndef DOLV_ENGINE_RECV_H
#define DOLV_ENGINE_RECV_H

#include <stdint.h>

#include "engine/vanq/session.h"

/* Write-list length (chunks) up to which the intake flushes and completes a
 * receive itself when the last block arrives; a longer one drains first and
 * the tick completes it. */
#define RECV_FLUSH_AT_ONCE_CHUNKS 8
/* Write-list length (chunks) above which the disk counts as behind. */
#define RECV_IO_BACKLOG_CHUNKS 3999

/* Rate of one window in bits/s: bytes x 8000 / elapsed ms; 0 for an empty
 * window or an elapsed time of 0. Pure; thread-safe. */
int64_t RecvWindowRate(int64_t bytes, uint32_t elapsed_ms);

/* Smoothed receive rate after a window of rate current (bits/s): 0 when
 * current is 0, current when smoothed is 0, else 2/5 of smoothed plus 3/5 of
 * current. Pure; thread-safe. */
int64_t RecvSmoothRate(int64_t smoothed, int64_t current);

/* The rate (bytes/s) a channel dictates after a window: the estimate, except
 * while more than RECV_IO_BACKLOG_CHUNKS chunks wait for the disk and the
 * estimator balances: then a write speed below the estimate becomes the rate
 * (*io_slow set) and otherwise the current rate stays. Pure; thread-safe. */
int64_t RecvDictateRate(int64_t current, int64_t estimate, int bwe_state, int write_list,
                        int64_t write_speed, bool *io_slow);

/* Loss (per mille) up to which a window counts as carried cleanly. */
#define RECV_CLEAN_LOSS 3

/* The rate (bytes/s) a channel dictates after a window when a cap holds the
 * transfer (this side's maximum rate, or the limit the sender holds itself
 * to; 0: none): the rate from RecvDictateRate, except that a window in which
 * the sender ran at the cap (echoed rate at least cap) with at most
 * RECV_CLEAN_LOSS per mille lost keeps the cap: the path carried it, and an
 * estimate below it only shows that the sender was held there. Pure;
 * thread-safe. */
int64_t RecvHoldCap(int64_t dictated, int64_t cap, int64_t echoed, int loss_permille);

/* The rate a channel's reports carry for a dictated rate: the receiver's
 * maximum rate cap (bytes/s, 0: none) when the rate is above it or not yet
 * known (0), else the rate. Pure; thread-safe. */
int64_t RecvReportedRate(int64_t dictated, int64_t cap);

/* What a window tells of the rate a sender holds itself to, from the limit
 * seen before, the rate this side reported during the window and the rate the
 * sender echoed: the echo when it is below the report (the sender keeps under
 * what it may send: its own maximum rate), the limit still while the echo
 * stays at it, else 0 (the sender follows this side). Pure; thread-safe. */
int64_t RecvSenderLimit(int64_t limit, int64_t reported, int64_t echoed);

/* One acknowledgement datagram built by generateDolvAck (malloc'ed buffer;
 * free with freeDolvAck). */
struct AckDatagram {
  uint8_t *buf;
  int len;
};

/* Thread body of a receiving server session: 100 ms ticks until VANQ_STATE_CLOSING,
 * then RecvFinish. */
void RecvTimer(VanqSession *s);
/* End of a receive (server tick or client receive loop, once the state is VANQ_STATE_CLOSING):
 * waits for a write in progress, flushes the IO buffer of an incomplete
 * receive and saves its resume file (RecvSaveResumeState; a complete one
 * removed it already), sets the end event. Returns the event: 1 complete, 2 failed. */
int RecvFinish(VanqSession *s);
/* The resume file of a receive that did not complete, once its IO buffer was
 * flushed: it vouches only for blocks the storage accepted (none at or past
 * the first refused write), so that the file is never taken as whole and a
 * later transfer resends what is missing. Returns SaveQMFFile's result (0
 * without a bitmap, or for a fetch whose first byte never came: its file and
 * resume file stay as they were). */
int RecvSaveResumeState(VanqSession *s);
/* A fetching client's first byte is about to be written (an empty file: it
 * completes): its local file, held since the fetch began (dolv_hold_fetch),
 * starts over or resumes (dolv_fetch_begin), its resume state goes on disk
 * and the IO buffer opens over it. Until then the file and its resume file
 * are as they were, and a fetch that ends keeps them so. Client receive
 * loop only. Returns 0, DOLV_ERR_BUSY, DOLV_ERR_STORAGE or
 * DOLV_ERR_NO_MEMORY. */
int RecvFetchBegin(VanqSession *s);
/* One receiving tick: window turn, receive time-out (DOLV_ERR_TIMEOUT, or
 * DOLV_ERR_SOCKET while this side's sends fail: SessionSilenceCause),
 * acknowledgement batch. */
void dolv_checkTimers(VanqSession *s);
/* Intake of one data packet (listener thread, the session pinned, or the
 * client's receive loop). */
void dolv_processPacket(VanqSession *s, VanqPacket *pkt);
/* Bitmap, decryption and write of one data packet. Returns 0 or an error
 * (DOLV_ERR_INVALID_DATA: a block past the end or of the wrong length, dropped). */
int dolv_writePackToFile(VanqSession *s, VanqPacket *pkt);
/* Builds up to limit acknowledgement datagrams into out. Returns the number
 * built (0 on failure). */
int generateDolvAck(VanqSession *s, int final_ack, AckDatagram *out, int limit);
/* Frees n datagrams of generateDolvAck. */
void freeDolvAck(AckDatagram *out, int n);
/* Rate report of the intake: when the receiver has a maximum rate and a data
 * packet shows the sender above it at an echoed rate no report answered yet,
 * one acknowledgement (first bitmap datagram, the cap as the dictated rate of
 * each channel whose estimator has not spoken) goes out at once on every
 * established channel, instead of at the next batch. */
void RecvReportRate(VanqSession *s, const VanqPacket *pkt);
/* Intake, once a block completed the bitmap: completes the receive (flush,
 * checks, resume file removed) and sends a final acknowledgement batch at
 * once, unless the write-behind still holds more than
 * RECV_FLUSH_AT_ONCE_CHUNKS chunks (the tick then completes it). */
void FinalAckAtOnce(VanqSession *s);
/* Sends the final acknowledgement (the whole file is held) to `to` from this
 * host's address local (0: the kernel's choice), or, when to is null, on the
 * client's established interfaces, then advances the acknowledgement number.
 * Sends nothing when it cannot be built. */
void SendFinalAck(VanqSession *s, const struct sockaddr_in *to, uint32_t local = 0);
/* Writes a reset with the current acknowledgement number into out
 * (VANQ_RESET_LEN bytes) and records it in the session's AckBuf. Returns 40.
 * The caller advances the number after sending it (except dolv_fin). */
int generateRstAck(VanqSession *s, uint8_t *out);

#endif
