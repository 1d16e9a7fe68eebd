/*
 * Websocket backend: the handshake of both sides, on the service thread.
 *
 * Server side (session_admit): a peer's handshake request is checked (the
 * message, the transfer-name rule, the serve direction, the authentication
 * callback), then against the group of its name in the server's lists (same
 * direction and file size, room in the group, disjoint ranges, one
 * whole-file receive) or, for a new receive, against the engine's running
 * receives; the storage is prepared (the file sized for a send; for a
 * receive the file and its resume state, dolv_open_receive), and the session
 * joins the group of its name, a new pending group when there is none
 * (dolv_accept hands it out). The reply carries the method, file size,
 * offset and maximum bit rate, or the refusal code; the worker starts.
 * Client role: session_handshake sends the request built from the group's
 * record; session_take_reply checks the server's reply and starts the worker.
 * The handshake's safe forms are listed in session.h.
 *
 * Locking: session_admit takes the server mutex while it looks at the
 * server's lists, and under it the group's list mutex (through client_admits
 * and client_add_session); the group's other state changes only through the
 * group's functions (group.h). No lock is held across a storage call or the
 * authentication callback. The server's lists are also read and changed by
 * server.cc (dolv_accept, dolv_close) under the same mutex.
 */
#ifndef DOLV_ENGINE_WS_ADMISSION_H
#define DOLV_ENGINE_WS_ADMISSION_H

#include "engine/ws/codec.h"
#include "engine/ws/session.h"

/* Server side: a handshake request m of a session not yet handshaked. A
 * refusal is answered with its code (the handshake timer closes the
 * connection later) and returns 0, a refused receive leaving no file and no
 * claim behind; a bad request is not answered. Returns 0 (admitted or
 * refused).
 * Errors: DOLV_ERR_INVALID_ARG (a request that does not parse, no method or
 * name, MTU 0, a range outside the file, a name the transfer-name rule
 * refuses), DOLV_ERR_NO_MEMORY (no reply buffer, the reply does not fit, no
 * worker thread). */
int session_admit(ws_session *s, const ws_msg &m);

/* Client role: queues the handshake request built from the group's record
 * (name, method, file size, offset, size, maximum bit rate, blob, MTU) and
 * requests a write callback. The session's key was set when it joined its
 * group (client_add_session). Returns 0.
 * Errors: DOLV_ERR_NO_MEMORY (no buffer, the items do not fit). */
int session_handshake(ws_session *s);

/* Client role: a response m. A handshake reply is taken once: a refusal
 * becomes the session's and the group's error; a sender takes the
 * receiver's offset (never beyond its file, the asked one for a range) and
 * lower rate, a receiver the file size and the sender's offset (0 or the one
 * it asked; at 0 its resume file is removed), creating the file when there
 * is none; then the worker starts. Returns 0.
 * Errors: the response's code for any other command or a refusal,
 * DOLV_ERR_INVALID_ARG (a server session, a second reply, a payload that
 * does not parse), DOLV_ERR_INVALID_DATA (an offset or size out of the
 * bounds above), DOLV_ERR_STORAGE (the file cannot be created),
 * DOLV_ERR_NO_MEMORY (no worker thread). */
int session_take_reply(ws_session *s, const ws_msg &m);

#endif
