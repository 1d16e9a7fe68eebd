/*
 * Websocket backend: what a session receives, on the service thread of its
 * context (both roles).
 *
 * The wire (wire.h) hands on pieces of binary messages, their ends and the
 * peer's close frame (session_on_frame); the pieces are gathered and
 * unmasked into s->rx_partial (at most WS_MSG_MAX_LEN bytes) and each whole
 * message is handled: before the handshake only a handshake request (server
 * side) or its reply (client role, admission.h); after it, data messages
 * towards a receiving session and command-3 rate requests. A data message
 * is queued for the receiving worker as it is, without a copy; above
 * WS_QUEUE_HIGH queued bytes reading is switched off, and session_serve
 * switches it on again at WS_RX_LOW_BYTES or less. A rate request lowers a
 * sending group's limit (client_lower_bitrate, outgoing.h), or is kept for
 * the handshake reply (client role); it is answered at once.
 *
 * Locking: the receive queue and its flow control under the session's
 * recv_mutex; the group changes only through its functions (group.h).
 */
#ifndef DOLV_ENGINE_WS_INCOMING_H
#define DOLV_ENGINE_WS_INCOMING_H

#include <stddef.h>
#include <stdint.h>

#include "engine/ws/buffer.h"
#include "engine/ws/frame.h"
#include "engine/ws/session.h"

/* What the wire hands on (ws_wire_take_frames): pieces of a message,
 * gathered and unmasked into s->rx_partial, the message's end (it is
 * handled) and the peer's close frame. Returns 0 or the close status a
 * failure calls for: WS_CLOSE_TOO_BIG (a message above WS_MSG_MAX_LEN),
 * WS_CLOSE_PROTOCOL_ERROR (a message msg_parse refuses), WS_CLOSE_POLICY
 * (any other refusal), WS_CLOSE_UNEXPECTED (no buffer). */
int session_on_frame(ws_session *s, const ws_frame_event &ev);

/* One whole received message. Returns 0; any error closes the connection.
 * Errors: DOLV_ERR_BAD_MESSAGE (msg_parse refuses it, an unknown type, a
 * data message above WS_MSG_MAX_BODY), DOLV_ERR_INVALID_ARG (a bad
 * handshake: no reply; data or a request that the session's state does not
 * allow), DOLV_ERR_NO_MEMORY, or a non-zero response code (client side); see
 * admission.h for the handshake's. */
int session_process_message(ws_session *s, const uint8_t *msg, size_t len);

/* The same for a whole received message in b, which the session takes over:
 * a data message is queued for the receiving worker as it is, without a
 * copy; any other message is handled and b freed. */
int session_process_buffer(ws_session *s, buffer *b);

/* Service thread: a websocket close frame from the peer (its status) and
 * the connection's close event. session_on_closed decides a handshaked
 * send's end (complete only on the peer's 1000 after every byte), wakes the
 * workers and the group's waiters and posts the end semaphore; the session
 * may be freed by session_close as soon as it returns. */
void session_on_peer_close(ws_session *s, const uint8_t *payload, size_t len);
void session_on_closed(ws_session *s);

/* The session's share of a service pass: asks a write callback when
 * session_need_write says so, and switches reading on again for a
 * handshaked receiving session whose queue holds WS_RX_LOW_BYTES or less.
 * Takes send_mutex, then recv_mutex, one at a time. */
void session_serve(ws_session *s);

/* One service pass over a group, on the service thread after each service
 * call: each session's share (session_serve, under the group's list mutex),
 * then the group's bucket (client_bucket_tick). */
void ws_service_pass(ws_client *g);

#endif
