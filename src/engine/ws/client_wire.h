/*
 * The client role's websocket wire. The client's connection runs in
 * libwebsockets' raw socket role (the library keeps the event loop, the
 * timers and receive flow control); the upgrade and the frames are ours, so
 * that outgoing frames are masked a word at a time and incoming frames are
 * cut from the stream in bulk (frame.h).
 *
 * Upgrade: GET / with Upgrade, a random Sec-WebSocket-Key, protocol "dolv"
 * and version 13; the reply must be 101 with the matching
 * Sec-WebSocket-Accept and the protocol "dolv".
 *
 * Closing: ws_wire_close writes a close frame with its status; the
 * connection is closed at the next write callback, once the library has
 * flushed it. A close frame from the server is answered the same way.
 *
 * Thread-safety: a wire belongs to one connection and is used only on its
 * context's service thread.
 */
#ifndef DOLV_ENGINE_WS_CLIENT_WIRE_H
#define DOLV_ENGINE_WS_CLIENT_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "engine/ws/buffer.h"
#include "engine/ws/frame.h"

struct lws;
struct ws_session;

/* The reply's header block at most. */
#define WS_UPGRADE_REPLY_MAX 4096

struct ws_wire {
  ws_session *session = nullptr;      /* made once the upgrade is accepted; null after the close */
  int request_sent = 0;
  int upgraded = 0;                   /* the 101 reply was checked */
  char key[32] = {};                  /* base64 of 16 random bytes */
  char reply[WS_UPGRADE_REPLY_MAX] = {};
  size_t reply_len = 0;
  ws_frame_reader reader{};
  int pong_pending = 0;               /* a ping waits for its pong */
  uint8_t pong[WS_CONTROL_MAX] = {};
  size_t pong_len = 0;
  int close_status = 0;               /* a close frame to send, 0 none */
  int close_sent = 0;                 /* our close frame is out: close when flushed */
};

/* A new key from the random source. Returns 0, or DOLV_ERR_NO_MEMORY when
 * no random bytes could be had. */
int ws_wire_init(ws_wire *w);

/* The upgrade request for host:port into out. Returns its length, or
 * DOLV_ERR_NO_MEMORY when room is too small. */
int ws_wire_request(const ws_wire *w, char *out, size_t room, const char *host, int port);

/* Takes reply bytes until the header block is whole. Returns 0 when more
 * are needed (all of in used), 1 when the upgrade is accepted (*used: the
 * bytes of in that belong to the reply; the rest are frames), or
 * DOLV_ERR_BAD_MESSAGE (not a 101, a wrong accept hash or protocol, a header
 * block above WS_UPGRADE_REPLY_MAX). */
int ws_wire_take_reply(ws_wire *w, const uint8_t *in, size_t len, size_t *used);

/* The Sec-WebSocket-Accept value of a key (RFC 6455) into out (29 bytes of
 * room). Returns 0, or DOLV_ERR_NO_MEMORY. */
int ws_wire_accept_for(const char *key, char *out);

/* Writes the message in b as one masked binary frame; the header goes into
 * the buffer's room in front and the payload is masked in place. Returns the
 * message's length, or -1 when the write failed. */
int ws_wire_write_message(lws *conn, buffer *b);

/* Service thread, in a write callback: sends what is due on the wire before
 * any message (a pong, a close frame). Returns 1 when the callback is done
 * (something was written, or the connection waits to close), -1 when the
 * connection is to be closed now, 0 when the session may write. */
int ws_wire_on_writable(ws_wire *w, lws *conn);

/* Asks for a close frame with status; the connection closes after it.
 * Returns 0 (the callback's result). */
int ws_wire_close(ws_wire *w, lws *conn, int status);

#endif
