/*
 * Websocket backend: the write path of a session, the service end of its
 * send queue, and a group's rate changes (which may queue a request). Replies and requests are queued from any thread (the service
 * thread, or a caller asking for a new rate); data messages are queued by
 * the sending worker (workers.h); only the service thread writes them out.
 *
 * Locking: each function takes the session's send_mutex for as long as it
 * looks at the queue; session_need_write also asks the group's bucket under
 * it (client_bucket_can_pay, group.h, which takes the bucket mutex, a leaf).
 * No lock is held across a socket write.
 */
#ifndef DOLV_ENGINE_WS_OUTGOING_H
#define DOLV_ENGINE_WS_OUTGOING_H

#include "engine/ws/buffer.h"
#include "engine/ws/session.h"

/* Queues a whole message at the tail (or the head) of the send queue and
 * takes ownership of it. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null session or buffer, empty buffer). */
int session_send_buf(ws_session *s, buffer *b, int at_head);

/* Queues a message that a builder wrote into b, given the builder's result
 * n (the message length, or negative when it did not fit). Returns 0.
 * Errors: DOLV_ERR_NO_MEMORY (n < 0), DOLV_ERR_INVALID_ARG (as
 * session_send_buf); b is freed on any error. */
int session_send_built(ws_session *s, buffer *b, int n);

/* Whether a write callback should be requested: the stop flag is set, or a
 * message is queued and (for a handshaked sending session) the group's clock
 * has started and its bucket can pay the message's whole length. 0 while
 * the wire closes (it asks for its own callbacks) and without a connection.
 * Service thread. */
int session_need_write(ws_session *s);

/* On the service thread when libwebsockets allows a write: writes the first
 * queued message as one binary frame, counts it (statistics, meter, group's
 * bucket) and asks for the next callback when there is more. A stopped
 * session sends what a receiver (or a session not yet handshaked) still has
 * queued, then sets its end event (failed unless it is a receive that
 * completed) and closes the connection: status 1000 only for a completed
 * receive, else 1011. Returns 0, or -1 when the connection is to close at
 * once (no wire, a failed write). */
int session_on_writable(ws_session *s, lws *conn);

/* Sets a group's maximum bit rate (a negative rate counts as 0): a sending
 * group's bucket takes it at once (client_apply_bitrate); a receiving group
 * asks its peer with a command-3 request on its first connected session
 * (the peer applies it only to lower its limit). Any thread but a worker;
 * no lock held. Returns 0.
 * Errors: DOLV_ERR_NO_MEMORY (no buffer for the request). */
int client_set_bitrate(ws_client *g, int rate);

/* A rate the peer asked for or announced: applied (client_set_bitrate) only
 * when it is above 0 and the group has no limit or a higher one. Returns 0,
 * or client_set_bitrate's error. */
int client_lower_bitrate(ws_client *g, int rate);

#endif
