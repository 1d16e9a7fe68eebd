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
 *   - receiving: the receiving sessions' own end events, set only after the
 *     stored size equals the announced size (session.h); a group of ranged
 *     sessions completes when its completed ranges cover the whole file;
 *   - sending: every byte written to the connection and the connection then
 *     closed by the receiver with status 1000.
 *
 * Bounds: at most WS_MAX_GROUP_SESSIONS sessions per group and
 * WS_MAX_CONNECTIONS connections per server (more are refused: DOLV_ERR_BUSY
 * at the handshake, a closed connection at establishment); each session
 * queues at most about WS_QUEUE_HIGH bytes per direction. A later session of
 * a name with another direction or file size is refused
 * (DOLV_ERR_INVALID_ARG).
 */
#ifndef DOLV_ENGINE_WS_GROUP_H
#define DOLV_ENGINE_WS_GROUP_H

#include <stdint.h>

#include <libwebsockets.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dolv.h"
#include "engine/ws/session.h"
#include "engine/ws/wire.h"
#include "engine/ws/token_bucket.h"

struct ws_server;

/* Kinds of ws_handle. */
#define WS_KIND_GROUP 0
#define WS_KIND_SERVER 1

/* Client role: how long client_start waits for every session's handshake. */
#define WS_HANDSHAKE_WAIT_MS 5000
/* Receiving is switched on again by client_serve at or below this. */
#define WS_RX_RESUME_BYTES WS_QUEUE_LOW
#define WS_MAX_GROUP_SESSIONS 64
#define WS_MAX_CONNECTIONS 512

/* A repeating 100 ms timer of a context: lws_service returns at least that
 * often, so service passes run even when no socket is ready. */
struct ws_tick {
  lws_sorted_usec_list_t sul;  /* first: the timer's callback gets its address */
  struct ws_handle *owner;
};

/* The common head of a ws_server and a ws_client. Options are set by the
 * caller's thread before the transfer starts (dolv_setOpt); the maximum bit
 * rate also while it runs (client_set_bitrate). */
struct ws_handle {
  int kind = WS_KIND_GROUP;        /* WS_KIND_* */
  std::atomic<int> stop{0};        /* server: service thread ends; group: stopped */
  char addr[32] = {};              /* at most 31 characters kept */
  uint16_t port = 0;
  std::atomic<int> max_bitrate{0}; /* bits/s, 0 = no limit */
  int mtu = 0;
  int block_size = 0;              /* option 5, or chosen by the MTU */
  DolvAuthBlob auth{};             /* option 8 */
  DolvAuthCallback auth_cb = nullptr; /* option 9 */
  int serve_direction = -1;        /* option 12: -1 both, 1 peers that send, 0 peers that fetch */
  IOUtilOps io{};                  /* copied by setCallbacks */
  int encrypt_type = 0;            /* option 6, 0..5 */

  /* The libwebsockets context and its service thread: the server's, or a
   * client-role group's own. */
  lws_context *ctx = nullptr;
  std::thread service;
  std::atomic<int> service_alive{0}; /* the service thread still serves */
  ws_tick tick{};                     /* wakes the service at least every 100 ms */
};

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
  int session_counter = 0;             /* service thread: numbers client-role sessions */

  /* Client role, service thread: a connection that failed before its
   * upgrade (the server not listening yet) is tried again until the
   * handshake wait ends. */
  int64_t connect_until_ms = 0;        /* on the group clock; set before the thread */
  int64_t reconnect_at_ms = -1;        /* next attempt, -1 for none */
  std::atomic<int> connect_failures{0}; /* attempts that ended before their upgrade */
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

  ws_client *link = nullptr;       /* unused: the server keeps its lists itself */
};

struct ws_server : ws_handle {
  std::mutex mutex;
  std::condition_variable accept_cond;
  std::deque<ws_client *> pending;  /* guarded by mutex: handshaked, not yet accepted */
  std::vector<ws_client *> active;  /* guarded by mutex: accepted */
  char auth_name[4096] = {};        /* service thread: the name being authorised */
  int connections = 0;              /* service thread: established connections */
  int ping_interval_ms = WS_PING_INTERVAL_MS; /* set before dolv_listen */
};

/* Block size an MTU selects: 1052 -> 980, 1024 -> 992, any other -> 1316. */
int ws_block_for_mtu(int mtu);

/* Service thread: starts (cancel: stops) the context's 100 ms timer. */
void ws_tick_start(ws_handle *h);
void ws_tick_cancel(ws_handle *h);

/* Service thread, both roles: binds a session to its connection and the
 * connection's wire; the session is connected from here. */
void client_attach(ws_session *s, ws_wire *w, lws *wsi);
/* Service thread, both roles: what the wire hands on (ws_wire_take_frames):
 * pieces of a message, gathered and unmasked into s->rx_partial, the
 * message's end (it is handled) and the peer's close frame. Returns 0 or the
 * close status a failure calls for. */
int client_on_frame(ws_session *s, const ws_frame_event &ev);
/* Service thread, both roles: a session's timer (the handshake time-out, the
 * sender's bit-rate meter, the wait for the peer's close frame). -1 closes
 * the connection. */
/* Service thread: hands the whole message gathered in s->rx_partial to the
 * session. Returns 0, or the close status its failure calls for. */
int client_deliver_message(ws_session *s);
int client_on_timer(ws_session *s, lws *wsi);

/* Gives the group's name back to the running receives, once (any thread). */
void client_release_receive(ws_client *g);

/* Whether the group's transfer is over (stopped, or client_wait would not
 * wait): a new session of its name starts a group of its own. Takes the
 * list mutex (caller may hold the server mutex). */
bool client_finished(ws_client *g);

/* The group's millisecond clock (1 at its creation). */
int64_t client_now_ms(const ws_client *g);

/* Wakes the waiters of client_wait and client_start (any thread but one
 * holding the list mutex). */
void client_wake(ws_client *g);

/* Server side: the group of a name in the server's lists, or null; caller
 * holds the server mutex. */
ws_client *server_find_group(ws_server *srv, const char *name);
/* Server side, service thread: adds a handshaked session to the group of
 * its name, creating a pending group (and waking dolv_accept) when none. */
int server_add_session(ws_server *srv, ws_session *s);
/* Takes the group off the server's lists. */
int server_del_client(ws_server *srv, ws_client *g);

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
 * direction or file size), DOLV_ERR_BUSY (the group is full, or its range
 * or receive is taken). */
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
