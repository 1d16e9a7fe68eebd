/*
 * Websocket backend: the worker of a handshaked session, one std::thread.
 *
 *   - sending worker: opens the file, reads it in WS_READ_CHUNK pieces from
 *     the session's offset to its range end, encrypts it and queues data
 *     messages of whole blocks (at most WS_MSG_MAX_BODY bytes); it waits
 *     while the send queue holds more than WS_QUEUE_HIGH bytes and ends when
 *     all is queued, the connection closed or the session stopped. A file
 *     shorter than announced is DOLV_ERR_STORAGE; whether the send completed
 *     is decided at the close (session_on_closed).
 *   - receiving worker: takes data messages from the receive queue, decrypts
 *     and writes them straight to storage, saves the resume point of a
 *     whole-file receive every DOLV_RESUME_SAVE_MS (and when it fails), and
 *     completes only when every byte up to the range end was written, the
 *     file closed and read back at the announced size with its resume file
 *     still there (dolv_receive_intact); more bytes than announced is
 *     DOLV_ERR_INVALID_DATA. A completed whole file (or the range that
 *     completes a group's ranges) removes its resume file; a completed
 *     whole-file receive gives its name back to the running receives. It
 *     then stops the session: the service thread closes the connection with
 *     1000 (completed) or 1011.
 * Either worker records its error on the session (session_set_error), sets
 * worker_done and wakes the group's waiters last.
 *
 * Locking: a worker takes the session's send_mutex or recv_mutex (waiting on
 * send_cond / recv_cond), its stat_mutex, and the group's locks only through
 * the group's functions (client_bucket_start, client_complete_range); none
 * is held across a storage call.
 */
#ifndef DOLV_ENGINE_WS_WORKERS_H
#define DOLV_ENGINE_WS_WORKERS_H

#include "engine/ws/session.h"

/* Service thread, at a successful handshake of a session that has its group:
 * starts its sending (method WS_METHOD_SEND) or receiving worker. Returns 0.
 * Errors: DOLV_ERR_NO_MEMORY (no thread; worker_done stays 1). */
int session_start_worker(ws_session *s);

#endif
