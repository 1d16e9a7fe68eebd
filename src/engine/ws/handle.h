/*
 * Websocket backend: the common head of a server and a group (ws_handle):
 * the options, the libwebsockets context and its service thread; and the
 * server's record (ws_server), whose lists of groups the admission of a
 * session (admission.h) and the server (server.cc) share under its mutex.
 *
 * Lock order (whole backend): server mutex -> a group's list mutex -> one
 * session's mutex or the group's bucket mutex (group.h, session.h).
 */
#ifndef DOLV_ENGINE_WS_HANDLE_H
#define DOLV_ENGINE_WS_HANDLE_H

#include <stdint.h>

#include <libwebsockets.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "dolv.h"
#include "engine/ws/wire.h"

struct ws_client;

/* Kinds of ws_handle. */
#define WS_KIND_GROUP 0
#define WS_KIND_SERVER 1

/* Connections a server keeps established at once, all peers together and
 * from one peer address (DOLV_OPT_MAX_CONNECTIONS and
 * DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS unless set); more are closed at
 * establishment. One address fills at most an eighth of the server, and
 * still as many connections as one group takes. */
#define WS_MAX_CONNECTIONS 512
#define WS_MAX_CONNECTIONS_PER_ADDRESS 64

/* How long dolv_listen waits for a port that a socket still listens on
 * (a server process killed a moment ago: a loaded host can take seconds
 * to tear it down) before it fails. */
#define WS_LISTEN_WAIT_MS 10000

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
  DolvRefusalCallback refusal_cb = nullptr; /* option 17, server only */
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

/* The server: its options and context (the head), the groups it made (one
 * per name being moved), the name its authentication callback is asked
 * about, its connections. */
struct ws_server : ws_handle {
  std::mutex mutex;
  std::condition_variable accept_cond;
  std::deque<ws_client *> pending;  /* guarded by mutex: handshaked, not yet accepted */
  std::vector<ws_client *> active;  /* guarded by mutex: accepted */
  char auth_name[4096] = {};        /* service thread: the name being authorised */
  int connections = 0;              /* service thread: established connections */
  std::map<ws_peer_address, int> per_address; /* service thread: connections per peer address */
  int ping_interval_ms = WS_PING_INTERVAL_MS; /* set before dolv_listen */
  int max_connections = WS_MAX_CONNECTIONS;   /* set before dolv_listen */
  int max_per_address = WS_MAX_CONNECTIONS_PER_ADDRESS; /* set before dolv_listen */
};

/* Block size an MTU selects: 1052 -> 980, 1024 -> 992, any other -> 1316. */
int ws_block_for_mtu(int mtu);

/* Service thread: starts (cancel: stops) the context's 100 ms timer. */
void ws_tick_start(ws_handle *h);
void ws_tick_cancel(ws_handle *h);

#endif
