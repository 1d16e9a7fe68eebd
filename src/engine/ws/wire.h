/*
 * The websocket wire of one connection, at either end. Both the server's and
 * the client role's connections run in libwebsockets' raw socket role (the
 * library keeps the event loop, the timers and receive flow control); the
 * upgrade and the frames are ours, so that every rule of the websocket
 * standard is kept at both ends and frames are masked a word at a time and
 * cut from the stream in bulk (frame.h).
 *
 * Upgrade, client: GET / over HTTP/1.1 with Upgrade, Connection, a random
 * Sec-WebSocket-Key and version 13, no subprotocol asked for; the reply must
 * be 101 with the matching Sec-WebSocket-Accept, and names no subprotocol or
 * "dolv" (a server that answers clients asking for it).
 * Upgrade, server: a GET over HTTP/1.1 with Host, Upgrade: websocket,
 * Connection: Upgrade and a key of 16 bytes gets 101; a subprotocol list
 * must hold "dolv", which the reply then names. Another version than 13 is
 * answered 426 with Sec-WebSocket-Version: 13, anything else malformed 400;
 * the connection closes once the refusal is out. Up to
 * WS_LEADING_EMPTY_LINES_MAX empty lines (CRLF) before the request line are
 * skipped, as HTTP clients may send one; more, or a CR without its LF, are
 * answered 400.
 *
 * Frames: a client masks what it sends and a server does not; each end
 * refuses a frame masked the wrong way, reserved bits, a bad opcode, a
 * control frame above 125 bytes and a bad close payload with a 1002 close,
 * a message above WS_MSG_MAX_LEN with 1009 and a text message with 1003.
 * Pings are answered with pongs.
 *
 * Closing: ws_wire_close writes a close frame with its status; the
 * connection then closes when the peer's close frame comes, or after
 * WS_CLOSE_WAIT_US. A close frame from the peer is answered with its status
 * and the connection closes once the answer is out.
 *
 * Keep-alive (server): every ping interval, a connection that neither sent
 * anything nor took any of our bytes since the last look gets a ping; one
 * still silent at the next look is closed (its session then ends failed).
 *
 * Thread-safety: a wire belongs to one connection and is used only on its
 * context's service thread.
 */
#ifndef DOLV_ENGINE_WS_WIRE_H
#define DOLV_ENGINE_WS_WIRE_H

#include <libwebsockets.h>
#include <stddef.h>
#include <stdint.h>

#include <array>

#include "engine/ws/buffer.h"
#include "engine/ws/frame.h"

struct ws_session;

/* The peer's upgrade header block at most. */
#define WS_UPGRADE_HEAD_MAX 4096
/* Empty lines a server skips before the request line; more are refused. */
#define WS_LEADING_EMPTY_LINES_MAX 4
/* How long a connection waits for the peer's close frame after its own. */
#define WS_CLOSE_WAIT_US (1 * LWS_US_PER_SEC)
/* The server's ping interval unless set otherwise. */
#define WS_PING_INTERVAL_MS 5000

/* A peer's IP address, an IPv4 one mapped into IPv6. */
using ws_peer_address = std::array<uint8_t, 16>;

struct ws_wire {
  lws_sorted_usec_list_t ping_sul{};  /* first: the ping timer's callback gets its address */
  int server = 0;                     /* the server's end of the connection */
  ws_peer_address peer{};             /* server: the peer's address, counted against its cap */
  lws *conn = nullptr;
  ws_session *session = nullptr;      /* client: made once the upgrade is accepted; server:
                                         from the connection's start; null after the close */
  int request_sent = 0;               /* client */
  int upgraded = 0;                   /* the upgrade was checked and accepted */
  char key[32] = {};                  /* client: base64 of 16 random bytes */
  char head[WS_UPGRADE_HEAD_MAX] = {};  /* the peer's upgrade request or reply */
  size_t head_len = 0;
  size_t lead = 0;                    /* server: CR and LF bytes skipped before the request */
  char out[512] = {};                 /* server: the HTTP reply still to write */
  size_t out_len = 0;
  int refused = 0;                    /* server: out refuses the upgrade */
  ws_frame_reader reader{};
  int reader_failed = 0;              /* the peer's stream is no longer read */
  int pong_pending = 0;               /* a ping waits for its pong */
  uint8_t pong[WS_CONTROL_MAX] = {};
  size_t pong_len = 0;
  int close_status = 0;               /* a close frame to send, 0 none; -1 one without status */
  int close_sent = 0;                 /* our close frame is out */
  int peer_closed = 0;                /* the peer's close frame came */
  int ping_interval_ms = 0;           /* server: 0 no keep-alive */
  int heard = 0;                      /* bytes came or went since the last look */
  int rx_paused = 0;                  /* receiving is switched off (flow control) */
  int ping_due = 0;                   /* a ping to write */
  int ping_out = 0;                   /* a ping was sent and nothing heard since */
};

/* A wire for one side (server: 1). The client gets a new key from the random
 * source. Returns 0, or DOLV_ERR_NO_MEMORY when no random bytes could be had. */
int ws_wire_init(ws_wire *w, int server);

/* Client: the upgrade request for host:port into out. Returns its length, or
 * DOLV_ERR_NO_MEMORY when room is too small. */
int ws_wire_request(const ws_wire *w, char *out, size_t room, const char *host, int port);

/* Client: takes reply bytes until the header block is whole. Returns 0 when
 * more are needed (all of in used), 1 when the upgrade is accepted (*used:
 * the bytes of in that belong to the reply; the rest are frames), or
 * DOLV_ERR_BAD_MESSAGE (not a 101, a wrong accept hash or subprotocol, a
 * header block above WS_UPGRADE_HEAD_MAX). */
int ws_wire_take_reply(ws_wire *w, const uint8_t *in, size_t len, size_t *used);

/* Server: takes request bytes until the header block is whole. Returns 0
 * when more are needed, 1 when the upgrade is accepted (the 101 reply is in
 * out; *used as above), or -1 when it is refused (the 400 or 426 reply is in
 * out, refused is set; the rest of the input is not to be read). */
int ws_wire_take_request(ws_wire *w, const uint8_t *in, size_t len, size_t *used);

/* The Sec-WebSocket-Accept value of a key (RFC 6455) into out (29 bytes of
 * room). Returns 0, or DOLV_ERR_NO_MEMORY. */
int ws_wire_accept_for(const char *key, char *out);

/* Writes the message in b as one binary frame (masked in place by a
 * client); the header goes into the buffer's room in front. Returns the
 * message's length, or -1 when the write failed. */
int ws_wire_write_message(ws_wire *w, lws *conn, buffer *b);

/* Service thread, in a write callback: sends what is due on the wire before
 * any message (the HTTP reply, a close frame, a pong, a ping). Returns 1 when
 * the callback is done (something was written, or the connection waits for
 * the peer's close), -1 when the connection is to be closed now, 0 when the
 * session may write. */
int ws_wire_on_writable(ws_wire *w, lws *conn);

/* Asks for a close frame with status (-1: none); the connection closes after
 * the close handshake. Returns 0 (the callback's result). */
int ws_wire_close(ws_wire *w, lws *conn, int status);

/* Service thread: reads frames of the peer's stream after the upgrade and
 * hands the session's pieces of binary messages (WS_EV_DATA, still masked as
 * the event says), their ends (WS_EV_MESSAGE_END) and the peer's valid close
 * frame (WS_EV_CONTROL) to deliver, which returns 0 or the close status its
 * failure calls for. Answers control frames; after a close, messages are no
 * longer handed on. Returns 0, or -1 to close the connection at once. */
int ws_wire_take_frames(ws_wire *w, lws *conn, const uint8_t *in, size_t len,
                        int (*deliver)(ws_session *s, const ws_frame_event &ev));

/* Server: starts the keep-alive of an upgraded connection (interval_ms > 0). */
void ws_wire_keepalive_start(ws_wire *w, lws_context *ctx, int interval_ms);

/* Stops the wire's timer; before the wire is freed. */
void ws_wire_stop(ws_wire *w);

#endif
