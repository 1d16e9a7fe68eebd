/*
 * Websocket backend: one session = one websocket connection carrying one
 * transfer of one file (or segment) in one direction. This header holds the
 * session record and its life cycle and statistics; what a session does is
 * spread over the rooms named for it:
 *   - admission.h: the handshake of both sides (a server admits a peer into
 *     the group of its name; the client role asks and takes the reply);
 *   - incoming.h: received frames and messages, the receive queue's service
 *     end and its flow control;
 *   - outgoing.h: the send queue's service end (the write path);
 *   - workers.h: the sending and the receiving worker.
 * A session changes its group (group.h) only through the group's functions.
 *
 * Design note: threads, queues and the life of a session
 * -------------------------------------------------------
 * Threads that touch a session:
 *   - the service thread of its context (the server's, or the client
 *     role's): every libwebsockets callback (establishment, receive, write
 *     opportunity, timer, close), hence session_process_message, the
 *     handshake with its storage calls and the authentication callback,
 *     session_on_writable and the close event;
 *   - its worker (one std::thread, started at the handshake): the sending
 *     worker reads, encrypts and queues data messages; the receiving worker
 *     takes data messages, decrypts and writes them, and keeps the resume file;
 *   - the caller's threads: session_stop (dolv_stopPutFile), session_close
 *     and session_free (dolv_close), statistics reads (session_get_stat,
 *     dolv_getOpt).
 * The worker is started and joined by the session (joined in session_close).
 * Locks, each guarding what is named beside its member below:
 *   send_mutex (send queue; send_cond wakes the sending worker when a message
 *   went out or the connection closed), recv_mutex (receive queue and receive
 *   flow control; recv_cond wakes the receiving worker), stat_mutex
 *   (statistics). None is held across a storage call, a socket write or a
 *   user callback; none is taken while another of them is held, except that
 *   session_need_write asks the group's bucket (client_bucket_can_pay, which
 *   takes the group's bucket mutex, a leaf) under send_mutex, and that the
 *   group takes stat_mutex and recv_mutex under its list mutex
 *   (client_get_stat, client_each_session with session_serve).
 * Lock order (whole backend): server mutex -> group list mutex -> one
 * session's mutex or the group's bucket mutex.
 * Flags read across threads (stop, connected, handshaked, end event, error)
 * are std::atomic.
 * Memory: each direction holds at most about WS_QUEUE_HIGH (8 MiB) of queued messages per
 * session (the sending worker waits above it; the receiver switches reading
 * off above it and on again at WS_QUEUE_LOW (4 MiB) or less); a message being reassembled
 * from websocket fragments is at most WS_MSG_MAX_LEN bytes.
 *
 * Life: connected (5 s handshake timer) -> handshaked (worker running) ->
 * end event set -> stopped -> connection closed (close event: not connected,
 * waiters woken, end semaphore posted) -> session_close -> session_free. A
 * session whose connection closes before its handshake is freed by the close
 * event.
 *
 * Safe forms and mended faults this session keeps (beyond the message layout;
 * the handshake ones in admission.cc, storage and completion in workers.cc,
 * the close status in outgoing.cc and session.cc):
 *   - nothing but a handshake request is accepted before the handshake
 *     completed: a data message or a command-3 request before it closes the
 *     connection (DOLV_ERR_INVALID_ARG), a second handshake too;
 *   - with an authentication callback set, a handshake without a blob is
 *     refused with DOLV_ERR_AUTH_REJECTED (the callback is not called);
 *   - a server whose serve direction (DOLV_OPT_SERVE_DIRECTION) excludes the
 *     peer's method refuses it with DOLV_ERR_AUTH_REJECTED;
 *   - the name passes the engine's one transfer-name rule (one path
 *     component, at most 250 bytes so its resume file name fits, not a
 *     resume-file name ".NAME.qmf"; transfer_rules.h, shared with the
 *     datagram backend): else DOLV_ERR_INVALID_ARG, no reply, nothing
 *     created;
 *   - while a receive of a name runs (the engine's receive claims, shared
 *     with the datagram backend), another transfer of that name outside its
 *     group is refused with DOLV_ERR_BUSY; a file whose receive failed (its
 *     resume file exists) is not served to a fetching peer
 *     (DOLV_ERR_NOT_FOUND);
 *   - a receive whose file or resume file cannot be made (a folder missing,
 *     read-only or full) is refused with DOLV_ERR_STORAGE, the server's own
 *     number, which goes on the wire as DOLV_ERR_NOT_FOUND, the code its
 *     peers know for it;
 *   - a resume file is used only when it was written for this file size and
 *     block size (LoadQMFFileFor) and the data file holds at least the bytes
 *     it vouches for; else the receive starts at 0, and a stored file of
 *     another size is replaced (dolv_open_receive);
 *   - a receive's resume file is on disk from its handshake until it
 *     completes (saved again every DOLV_RESUME_SAVE_MS), so a file being
 *     received, or left by a crash or a broken put, is never served;
 *   - a refused handshake leaves no file behind (a file it created is
 *     removed);
 *   - a receive reports completion only after every byte was written, the
 *     file closed, its stored size equals the announced size and its resume
 *     file is still there (the file was not removed meanwhile); more bytes
 *     than announced is a failure (DOLV_ERR_INVALID_DATA), not a completion;
 *   - a zero-byte file completes at once at its handshake (created empty).
 *   - completion of a send rests on the receiver: it closes the connection
 *     with status 1000 only after every byte is stored at the announced size
 *     (any failure: 1011); the sender completes only on a 1000 close after
 *     writing all its bytes;
 *   - a handshake may name a range (offset, size below the file size): the
 *     receiving sessions of one group then take disjoint ranges (an overlap
 *     is refused with DOLV_ERR_BUSY) and keep no resume file; without a
 *     range a name has one receiving session at a time.
 */
#ifndef DOLV_ENGINE_WS_SESSION_H
#define DOLV_ENGINE_WS_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "dolv.h"
#include "engine/ws/buffer.h"
#include "engine/ws/codec.h"

struct lws;
struct ws_handle;
struct ws_server;
struct ws_client;
struct ws_wire;

/* End events of a session, the values dolv_wait returns. */
#define WS_EVENT_NONE 0
#define WS_EVENT_COMPLETED DOLV_EVENT_COMPLETED
#define WS_EVENT_FAILED DOLV_EVENT_FAILED

/* Byte thresholds of each queue of a session: they bound the memory a peer
 * that never reads (or never stops sending) can hold on this side. */
#define WS_QUEUE_HIGH 0x800000L  /* 8 MiB: sender waits / receiver stops reading */
#define WS_QUEUE_LOW 0x400000L   /* 4 MiB: receiving switched on again */
#define WS_RX_LOW_BYTES WS_QUEUE_LOW
#define WS_READ_CHUNK 0x100000   /* 1 MiB storage reads of the sending worker */

struct ws_session {
  /* Set at creation; never change. */
  ws_handle *host = nullptr;       /* the server, or the client-role group, whose context serves it */
  ws_server *server = nullptr;     /* server side (passive); null in the client role */
  ws_client *group = nullptr;      /* server side: null until the handshake joined a group */

  std::atomic<int> stop{0};        /* set by session_stop / session_close */
  std::atomic<int> connected{0};   /* 1 from establishment to the close event */
  std::atomic<int> handshaked{0};  /* 1 once the handshake succeeded */
  std::atomic<int> closed{0};      /* the close event ran */
  lws *conn = nullptr;             /* service thread only; null after the close event */
  ws_wire *wire = nullptr;         /* the connection's framing (wire.h); service thread only,
                                      null with conn */
  int peer_close_status = 0;       /* service thread: status of the peer's close frame */

  /* Written on the service thread before the worker starts, read-only after. */
  handshake_info hs;               /* method = this session's own direction */
  int block_size = 0;              /* unit of the cipher and of resume offsets */
  int ranged = 0;                  /* the session moves [hs.offset, range_end) only */
  long range_end = 0;              /* end of what this session moves */
  bool resume_kept = false;        /* receive: the storage showed its resume file at the start */
  void *send_file = nullptr;       /* server send: its file's hold from the handshake, taken by
                                      the sending worker (admission.cc, workers.cc) */
  uint16_t req_number = 0;         /* service thread: next request number */
  buffer *rx_partial = nullptr;    /* service thread: message being reassembled */

  std::mutex send_mutex;
  std::condition_variable send_cond;
  buffer_queue *send_queue = nullptr;  /* guarded by send_mutex */

  std::mutex recv_mutex;
  std::condition_variable recv_cond;
  buffer_queue *recv_queue = nullptr;  /* guarded by recv_mutex */
  int rx_flow_off = 0;                 /* guarded by recv_mutex: reading switched off */

  std::binary_semaphore end_sem{0};  /* posted by the close event */
  std::thread worker;                /* started by the handshake, joined by session_close */
  std::atomic<int> worker_done{0};   /* the worker ended (or none was started) */
  std::atomic<int> end_event{WS_EVENT_NONE};
  std::atomic<int> error{0};         /* engine error number, 0 none */

  std::mutex stat_mutex;
  int bitrate = 0;                 /* guarded by stat_mutex: bits/s */
  long bytes_done = 0;             /* guarded by stat_mutex: resume offset + bytes moved */
  long traffic = 0;                /* guarded by stat_mutex: all bytes carried */
  long payload = 0;                /* guarded by stat_mutex: file bytes carried */

  /* Meter: guarded by stat_mutex. */
  uint32_t meter_start_ms = 0;
  uint64_t meter_bits = 0;
  uint64_t meter_smoothed = 0;     /* bits/s */

  std::atomic<int> pending_rate{0};  /* a rate the peer asked for before it could apply */
  int encrypt_type = 0;            /* from the group, 0..5 */
  uint8_t key[64];                 /* from the engine's secrets; never logged */
  uint8_t iv[64];

  ws_session *next = nullptr;      /* guarded by the group's list mutex */
};

/* A zeroed session served by host's context: on the server side host is the
 * server and server is set, group is null until the handshake; in the client
 * role host is the group. With its queues and the engine's key and IV, not
 * connected. Null when an allocation fails. Any thread. */
ws_session *session_new(ws_handle *host, ws_server *server, ws_client *group);

/* Service thread, both roles: binds a session to its connection and the
 * connection's wire; the session is connected from here. */
void session_attach(ws_session *s, ws_wire *w, lws *wsi);

/* Sets the session's encryption type and derives its key and IV from name
 * (none for type 0). Before the worker starts. */
void session_set_key(ws_session *s, int encrypt_type, const char *name);

/* Target of bytes_done at which the session has moved all it should. */
long session_target(const ws_session *s);

/* Wakes the service thread of the session's context (any thread). */
void session_wake_service(const ws_session *s);

/* Keeps err as the session's error unless it has one already (any thread). */
void session_set_error(ws_session *s, int err);

/* Adds to the statistics and to the meter's bits; takes stat_mutex. */
void session_add_stats(ws_session *s, long done, long payload, long traffic, long bits);

/* The bit-rate meter: recomputes the smoothed bit rate once per second of
 * its window: sample = bits x 1000 / elapsed ms; smoothed = sample when it
 * was 0, else smoothed x 2 / 5 + sample x 3 / 5. Takes stat_mutex. */
void session_calc_bitrate(ws_session *s);

/* Adds bytes done, payload, traffic and bit rate into *st; takes stat_mutex
 * (the group calls it under its list mutex). */
void session_get_stat(ws_session *s, DolvStat *st);

/* Service thread, both roles: a session's timer (the handshake time-out, the
 * sender's bit-rate meter, the wait for the peer's close frame). Returns 0,
 * or -1 when the connection is to close at once. */
int session_on_timer(ws_session *s, lws *wsi);

/* Sets the stop flag and returns at once; the service thread closes the
 * connection at its next write callback. */
void session_stop(ws_session *s);

/* Sets the stop flag, waits for the close event (end semaphore), joins the
 * worker. Must not run on the service thread, nor with the server's or the
 * group's list mutex held: the service thread takes them between passes. */
void session_close(ws_session *s);

/* Frees the queues with every buffer in them, the partial message and the
 * session. After session_close, or from the close event
 * of a session that never completed its handshake. */
void session_free(ws_session *s);

#endif
