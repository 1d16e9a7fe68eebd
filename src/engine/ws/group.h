/*
 * Websocket backend: connection groups (ws_client) and the client role.
 *
 * A group is the object behind a websocket transfer handle: the sessions
 * (session.h) that carry the same file name, the group's options, the token
 * bucket that paces sending, and the wait, statistics, bit-rate and stop
 * operations. Server side: the server creates a group at the first handshake
 * of a name and hands it out through dolv_accept; it is passive (it has a
 * server). Client role: dolv_open (role 0) creates an empty group and
 * dolv_putFile / dolv_getFile connect it, run the transfer and return when it
 * ended; the group then owns a libwebsockets context and its service thread.
 *
 * Design note: threads and locks
 * ------------------------------
 *   - service thread (the server's, or the group's own in the client role):
 *     every callback, the handshakes, and client_serve after each service
 *     call; the only thread that adds sessions to a group;
 *   - each session's worker (see session.h);
 *   - the caller's threads: client_wait, client_get_stat, client_set_bitrate,
 *     client_stop, client_close, client_free, client_start.
 * Mutexes of a group:
 *   - wait_mutex with wait_cond: client_wait and client_start sleep there;
 *     sessions' end, the close event and a response's error wake it;
 *   - list_mutex: the session list (walked by client_serve, client_get_stat,
 *     client_stop, client_wait, getLastError);
 *   - bucket_mutex: the token bucket (sending worker, write callbacks,
 *     service passes, client_set_bitrate). A leaf: nothing is taken under it.
 * Lock order: server mutex -> list_mutex -> one session's mutex or
 * bucket_mutex; wait_mutex -> list_mutex, never the other way round. No lock
 * is held across a storage call, a user callback or a wait for the service
 * thread: client_close waits for each connection's close event, which the
 * service thread delivers between passes that take the server mutex and the
 * list mutex, so client_close takes the session list out under list_mutex
 * and closes the sessions with no lock held.
 *
 * Completion (what a reported success rests on):
 *   - receiving: the receiving session's own end event, set only after the
 *     stored size equals the announced size (session.h);
 *   - sending: every byte of the file written to the connection and the
 *     connection then closed by the peer; the protocol carries no final
 *     acknowledgement (open question 1).
 *
 * Open questions for the implementer (decide with the lead; the messages
 * must stay as peers speak them):
 *   1. A sending session cannot tell a receiver that closed after storing
 *      every byte from one that closed on a storage failure: both just close.
 *      Candidates that keep the message layout: treat only a websocket close
 *      with status 1000 as the end of a complete transfer, or leave the
 *      sender's event as the text has it and document that only the
 *      receiving side's event proves storage.
 *   2. Several sessions of one name in one group (the client's parallel
 *      connections) each write the file from their own offset to its end, and
 *      each keeps the same resume file: two writers of one file. Either the
 *      sessions of a group take disjoint ranges (offset, size) and one resume
 *      state shared by the group, or a group receives over one session at a
 *      time (a second receiving session of the name refused with
 *      DOLV_ERR_BUSY).
 *   3. Memory per server: each session may queue about 50 MiB per direction;
 *      the number of sessions per group and of connections per server has no
 *      bound in the text. A cap (and a refusal past it) keeps a crowd of
 *      peers that never read from exhausting memory.
 *   4. A passive group takes name, direction and file size from its first
 *      session; a later session of the same name with another direction or
 *      size must be refused (DOLV_ERR_INVALID_ARG) rather than join.
 *
 * Declarations only: the implementation is still to be written.
 */
#ifndef DOLV_ENGINE_WS_GROUP_H
#define DOLV_ENGINE_WS_GROUP_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dolv.h"
#include "engine/ws/session.h"
#include "engine/ws/token_bucket.h"

struct lws_context;
struct ws_server;

/* Kinds of ws_handle. */
#define WS_KIND_GROUP 0
#define WS_KIND_SERVER 1

/* Client role: how long client_start waits for every session's handshake. */
#define WS_HANDSHAKE_WAIT_MS 5000
/* Receiving is switched on again by client_serve at or below this. */
#define WS_RX_RESUME_BYTES WS_QUEUE_LOW

/* The common head of a ws_server and a ws_client. Options are set by the
 * caller's thread before the transfer starts (dolv_setOpt); the maximum bit
 * rate also while it runs (client_set_bitrate). */
struct ws_handle {
  int kind;                        /* WS_KIND_* */
  std::atomic<int> stop{0};        /* server: service thread ends; group: stopped */
  char addr[32];                   /* at most 31 characters kept */
  uint16_t port;
  std::atomic<int> max_bitrate{0}; /* bits/s, 0 = no limit */
  int mtu;
  int block_size;                  /* option 5, or chosen by the MTU */
  DolvAuthBlob auth;               /* option 8 */
  DolvAuthCallback auth_cb;        /* option 9 */
  int serve_direction;             /* option 12: -1 both, 1 peers that send, 0 peers that fetch */
  IOUtilOps io;                    /* copied by setCallbacks */
  int encrypt_type;                /* option 6, 0..5 */
};

/* The server (ws_server) derives from ws_handle the same way; the backend's
 * slots tell the two apart by kind. */
struct ws_client : ws_handle {
  std::atomic<int> error{0};       /* group error, 0 or an engine error number */
  ws_server *server;               /* passive group; null in the client role */

  /* Client role only. */
  lws_context *ctx;
  std::atomic<int> run{0};         /* the client service thread runs while 1 */
  std::thread service;             /* started by client_start, joined by client_close */

  std::mutex wait_mutex;
  std::condition_variable wait_cond;

  std::mutex list_mutex;
  ws_session *sessions;            /* guarded by list_mutex; grows on the service thread only */
  ws_session *sessions_tail;       /* guarded by list_mutex */
  int session_counter;             /* service thread: numbers client-role sessions */

  std::mutex bucket_mutex;
  token_bucket bucket;             /* guarded by bucket_mutex */
  uint32_t clock_base_ms;          /* start of the group's millisecond clock */

  /* Set by the first session (passive) or by client_start; read-only after. */
  int direction;                   /* WS_METHOD_SEND: the group sends the file */
  char name[4096];
  long file_size;
  long offset;
  long size;
  int peer_mtu;

  ws_client *link;                 /* next group of the server's pending or active list;
                                      guarded by the server mutex */
};

/* A zeroed group of kind WS_KIND_GROUP with MTU 1024 (block size 992), an
 * empty session list and a zero bucket; with a server, it copies the server's
 * storage table, callback, encryption type, MTU and block size (when above 0),
 * blob, serve direction and maximum bit rate. Null on allocation failure. */
ws_client *client_new(ws_server *server);

/* 1 when the group has a server. */
int client_is_passive(const ws_client *g);

/* Service thread: appends a handshaked session. A passive group's first
 * session sets its name, direction, file size and MTU (and the block size the
 * MTU selects). The session then points to the group, takes its encryption
 * type and derives its key from the name. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (a later session disagrees with the group's
 * direction or file size; open question 4). */
int client_add_session(ws_client *g, ws_session *s);

/* Blocks until no session is both connected and without an end event (a
 * group without session does not wait); then sets the end event of each
 * session that has none (1 when its bytes done equal its file size, else 2)
 * and returns the first failed event met, else the last session's; 0 without
 * a session. Keeps the first session error as the group error. */
int client_wait(ws_client *g);

/* Sums bytes done, payload, traffic and bit rate over the sessions into a
 * cleared *st. Returns 0. Errors: DOLV_ERR_INVALID_ARG (null argument). */
int client_get_stat(ws_client *g, DolvStat *st);

/* Sets the maximum bit rate (a negative rate counts as 0). A sending group
 * changes its bucket's rate and capacity at once, keeping its tokens; a
 * receiving group asks its peer with a command-3 request on its first
 * connected session (the peer applies it only to lower its limit). Returns 0.
 * Errors: DOLV_ERR_NO_MEMORY (no buffer for the request). */
int client_set_bitrate(ws_client *g, int rate);

/* Sets the stop flag of the group and of every session; returns at once. */
int client_stop(ws_client *g);

/* Closes every session (waiting for each connection's close event, no lock
 * held), stops and joins the client service thread, and takes a passive
 * group off its server's lists. Not on a service thread. Returns 0. */
int client_close(ws_client *g);

/* Frees every session, then the group. After client_close. */
void client_free(ws_client *g);

/* One service pass, on the service thread after each service call: asks a
 * write callback for each session that needs one, switches receiving on
 * again for a handshaked receiving session whose queue holds
 * WS_RX_RESUME_BYTES or less, and updates a sending group's bucket once its
 * clock has started. */
void client_serve(ws_client *g);

/* Client role, for putFile (method WS_METHOD_SEND) and getFile (method
 * WS_METHOD_RECEIVE) with the group's address and port set. Checks the
 * name with the engine's transfer-name rule, reads the local file's size
 * (sending) or its resume state (receiving; kept only when it matches the
 * local file, else removed), creates the context, starts the service thread,
 * waits up to WS_HANDSHAKE_WAIT_MS for the handshake, then for the end.
 * Returns 0 when the transfer completed.
 * Errors: DOLV_ERR_INVALID_ARG (bad name), DOLV_ERR_NOT_FOUND (sending: the
 * local file cannot be opened or sized), DOLV_ERR_SOCKET (context or
 * connection failed; stopped before the handshake), DOLV_ERR_TIMEOUT (no
 * handshake in time), DOLV_ERR_NO_MEMORY, the peer's refusal code
 * (DOLV_ERR_AUTH_REJECTED, DOLV_ERR_NOT_FOUND, DOLV_ERR_BUSY ...), a session
 * error (DOLV_ERR_STORAGE ...), or DOLV_ERR_RESET when the transfer failed
 * with no other error. */
int client_start(ws_client *g, const char *name, int method, long offset, long size);

#endif
