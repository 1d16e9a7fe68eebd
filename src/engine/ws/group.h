/*
 * Websocket backend: connection groups (ws_client).
 *
 * A group is the object behind a websocket transfer handle: the sessions
 * (session.h) that carry the same file name, the group's options, the token
 * bucket that paces sending, and the wait, statistics, bit-rate and stop
 * operations. Server side: the server creates a group at the first handshake
 * of a name (admission.h) and hands it out through dolv_accept; it is passive
 * (it has a server). Client role (client_role.h): dolv_open (role 0) creates
 * an empty group and dolv_putFile / dolv_getFile connect it, run the transfer
 * and return when it ended; the group then owns a libwebsockets context and
 * its service thread.
 *
 * The group's locks, its error, its maximum bit rate, its bucket and its
 * session list are touched only here (group.cc): sessions, admission, the
 * client role and the server change a group through the functions below,
 * each of which takes the locks it needs.
 *
 * Design note: threads and locks
 * ------------------------------
 *   - service thread (the server's, or the group's own in the client role):
 *     every callback, the handshakes, and a service pass (ws_service_pass,
 *     incoming.h) after each service call; the only thread that adds
 *     sessions to a group;
 *   - each session's worker (see workers.h);
 *   - the caller's threads: client_wait, client_get_stat,
 *     client_apply_bitrate (through client_set_bitrate), client_last_error,
 *     client_stop, client_close, client_free, client_start (which sleeps in
 *     client_wait_handshakes).
 * Mutexes of a group:
 *   - wait_mutex with wait_cond: client_wait and client_wait_handshakes
 *     sleep there; sessions' end, the close event and an error
 *     (client_set_error) wake it;
 *   - list_mutex: the session list, its count, and a receiving client
 *     role's file size (taken by client_add_session, client_admits,
 *     client_complete_range, client_each_session, client_get_stat,
 *     client_stop, client_close, client_free, client_wait,
 *     client_wait_handshakes, client_finished, client_last_error,
 *     client_session_count, client_set_file_size, client_apply_bitrate);
 *   - bucket_mutex: the token bucket (client_bucket_start from the sending
 *     worker, client_bucket_can_pay and client_bucket_pay from the write
 *     path, client_bucket_tick from service passes, client_apply_bitrate).
 *     A leaf: nothing is taken under it.
 * Lock order: server mutex -> list_mutex -> one session's mutex or
 * bucket_mutex; a session's send_mutex -> bucket_mutex (session_need_write);
 * wait_mutex -> list_mutex, never the other way round. No lock is held
 * across a storage call, a user callback or a wait for the service
 * thread: client_close waits for each connection's close event, which the
 * service thread delivers between passes that take the server mutex and the
 * list mutex, so client_close takes the session list out under list_mutex
 * and closes the sessions with no lock held.
 *
 * Completion (what a reported success rests on):
 *   - receiving: the receiving sessions' own end events, set only after the
 *     stored size equals the announced size (session.h); a group of ranged
 *     sessions completes when its completed ranges cover the whole file;
 *   - sending: every byte written to the connection and the connection then
 *     closed by the receiver with status 1000.
 *
 * Bounds: at most WS_MAX_GROUP_SESSIONS sessions per group and the
 * server's connection caps, in all and per peer address (handle.h; more
 * are refused: DOLV_ERR_BUSY at the handshake, a closed connection at
 * establishment); each session queues at most about WS_QUEUE_HIGH bytes per
 * direction. A later session of a name with another direction or file size
 * is refused (DOLV_ERR_INVALID_ARG).
 */
#ifndef DOLV_ENGINE_WS_GROUP_H
#define DOLV_ENGINE_WS_GROUP_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "dolv.h"
#include "engine/ws/handle.h"
#include "engine/ws/token_bucket.h"
#include "engine/ws/wire.h"

struct ws_session;

/* Client role: how long client_start waits for every session's handshake. */
#define WS_HANDSHAKE_WAIT_MS 5000
/* Sessions of one group at most; more are refused at the handshake. */
#define WS_MAX_GROUP_SESSIONS 64

struct ws_client : ws_handle {
  std::atomic<int> error{0};       /* group error, 0 or an engine error number */
  ws_server *server = nullptr;     /* passive group; null in the client role */
  std::atomic<int> run{0};         /* client role: the service thread runs while 1 */

  std::mutex wait_mutex;
  std::condition_variable wait_cond;

  std::mutex list_mutex;
  ws_session *sessions = nullptr;      /* guarded by list_mutex; grows on the service thread only */
  ws_session *sessions_tail = nullptr; /* guarded by list_mutex */
  int session_count = 0;               /* guarded by list_mutex */

  /* Client role, service thread: a connection that failed before its
   * upgrade (the server not listening yet) is tried again until the
   * handshake wait ends. */
  int64_t connect_until_ms = 0;        /* on the group clock; set before the thread */
  int64_t reconnect_at_ms = -1;        /* next attempt, -1 for none */
  std::atomic<int> connect_failures{0}; /* attempts that ended before their upgrade */
  std::atomic<bool> answered{false};    /* a byte came from the server on an attempt */
  /* Client role, service thread: the wire of every connection attempt, kept
   * until the group is freed (a failed attempt may still report through it). */
  std::vector<std::unique_ptr<ws_wire>> wires;

  std::mutex bucket_mutex;
  token_bucket bucket{};           /* guarded by bucket_mutex */
  int64_t clock_base_ms = 0;       /* start of the group's millisecond clock */

  /* Set by the first session (passive) or by client_start; read-only after. */
  int direction = 0;               /* WS_METHOD_SEND: the group sends the file */
  char name[4096] = {};
  long file_size = 0;
  long offset = 0;
  long size = 0;
  int peer_mtu = 0;
  std::atomic<int> receive_claimed{0}; /* holds the name in the running receives */
};

/* ---- life ---------------------------------------------------------------- */

/* A zeroed group of kind WS_KIND_GROUP with MTU 1024 (block size 992), an
 * empty session list and a zero bucket; with a server, it copies the server's
 * storage table, callback, encryption type, MTU and block size (when above 0),
 * blob, serve direction and maximum bit rate. Null on allocation failure. */
ws_client *client_new(ws_server *server);

/* 1 when the group has a server. */
int client_is_passive(const ws_client *g);

/* Sets the stop flag of the group and of every session; returns at once.
 * Takes the list mutex. */
int client_stop(ws_client *g);

/* Closes every session (waiting for each connection's close event, no lock
 * held), stops and joins a client-role group's service thread and frees its
 * context, and gives the name back to the running receives. A passive group
 * stays in its server's lists: the server takes it off. Not on a service
 * thread. Returns 0. */
int client_close(ws_client *g);

/* Frees every session, then the group. After client_close. */
void client_free(ws_client *g);

/* ---- sessions ------------------------------------------------------------ */

/* Service thread, server side, caller holds the server mutex: whether a
 * handshaked session may join g. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (another direction, or a receive of another
 * file size), DOLV_ERR_BUSY (the group holds WS_MAX_GROUP_SESSIONS sessions;
 * a receive overlapping a running or completed range, or beside a running
 * or completed whole-file receive). Takes the list mutex. */
int client_admits(ws_client *g, const ws_session *s);

/* Service thread: appends a session, under the list mutex. A passive
 * group's first session sets its name, direction, file size and MTU (and the
 * block size the MTU selects). The session then points to the group, takes
 * its encryption type and derives its key from the name. Returns 0.
 * Errors (passive groups): DOLV_ERR_INVALID_ARG (a later session disagrees
 * with the group's direction), DOLV_ERR_BUSY (the group is stopping). */
int client_add_session(ws_client *g, ws_session *s);

/* Sessions listed (the list mutex is taken). */
int client_session_count(ws_client *g);

/* Receiving worker of a ranged session that completed: marks s completed
 * and tells whether the completed ranges of g, s's own included, cover the
 * whole file. Under the list mutex, so that of two ranges completing at once
 * the second sees the first. */
bool client_complete_range(ws_client *g, ws_session *s);

/* Client role, receiving: the file size the sender's reply announced. Takes
 * the list mutex. */
void client_set_file_size(ws_client *g, long file_size);

/* Service thread: calls fn for each session, under the list mutex (fn
 * takes no group lock; a session's own mutexes one at a time). */
void client_each_session(ws_client *g, void (*fn)(ws_session *s));

/* ---- the name's receive claim -------------------------------------------- */

/* The group now holds its name's claim in the running receives (taken by the
 * handshake or client_start); client_release_receive gives it back, once
 * (any thread). */
void client_hold_receive(ws_client *g);
void client_release_receive(ws_client *g);

/* ---- waiting and errors -------------------------------------------------- */

/* Whether the group's transfer is over (stopped, or client_wait would not
 * wait): a new session of its name starts a group of its own. Takes the
 * list mutex (caller may hold the server mutex). */
bool client_finished(ws_client *g);

/* Wakes the waiters of client_wait and client_wait_handshakes (any thread
 * but one holding the list mutex). */
void client_wake(ws_client *g);

/* Blocks until no session is both connected and without an end event, and
 * no worker runs (a group without session does not wait; a group of ranges
 * being received waits until they cover the file, one fails or it is
 * stopped); then marks each session without an end event failed (a receive
 * completes only by its worker) and returns the first failed event met,
 * else the last session's (failed when received ranges leave a gap); 0
 * without a session. Keeps the first session error as the group error. Takes
 * wait_mutex, and list_mutex under it. */
int client_wait(ws_client *g);

/* Client role: blocks until every listed session (at least one) is
 * handshaked, the group is stopped or has an error, its service thread
 * ended, or deadline passed. Returns whether they all are handshaked. Takes
 * wait_mutex, and list_mutex under it. */
bool client_wait_handshakes(ws_client *g, std::chrono::steady_clock::time_point deadline);

/* Keeps err as the group error unless it has one, and wakes the waiters
 * (any thread but one holding the list mutex). */
void client_set_error(ws_client *g, int err);

/* The group error, 0 for none. */
int client_error(const ws_client *g);

/* The group error, else its first session's error, else 0 (dolv_getLastError).
 * Takes the list mutex. */
int client_last_error(ws_client *g);

/* ---- statistics, bit rate and bucket ------------------------------------- */

/* Sums bytes done, payload, traffic and bit rate over the sessions into a
 * cleared *st. Returns 0. Errors: DOLV_ERR_INVALID_ARG (null argument).
 * Takes the list mutex, and each session's stat_mutex under it. */
int client_get_stat(ws_client *g, DolvStat *st);

/* The group's millisecond clock (1 at its creation). */
int64_t client_now_ms(const ws_client *g);

/* The maximum bit rate, bits/s, 0 for no limit. */
int client_max_bitrate(const ws_client *g);

/* Keeps rate (0 or more) as the maximum bit rate. A sending group with
 * sessions changes its bucket's rate and capacity at once, keeping its
 * tokens. Returns the session that is to carry the new rate to the peer: a
 * receiving group's first session when it is connected and handshaked, else
 * null. Takes the list mutex, and the bucket mutex under it; not under a
 * session's mutex. The whole change, with the request, is client_set_bitrate
 * (outgoing.h). */
ws_session *client_apply_bitrate(ws_client *g, int rate);

/* Sending worker, at its start: sets the bucket's rate to the maximum bit
 * rate and starts its clock. Takes the bucket mutex. */
void client_bucket_start(ws_client *g);

/* Write path: whether the bucket's clock has started and it can pay len
 * bytes now; consumes len bytes after a write. Take the bucket mutex (a
 * leaf: may be called under a session's send_mutex). */
bool client_bucket_can_pay(ws_client *g, int len);
void client_bucket_pay(ws_client *g, int len);

/* Service pass: a sending group's bucket gains the tokens of the time since
 * its last update, once its clock has started. Takes the bucket mutex. */
void client_bucket_tick(ws_client *g);

#endif
