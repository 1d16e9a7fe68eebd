/*
 * Client role of the vanq backend: connect and handshake on every local
 * interface at once, the fetching client's receive loop and the sending
 * client's acknowledgement thread. Its entry points, declared below:
 *
 *   dolv_connect2 (session, direction, server address, port, name, file
 *     size, block size) -> 0 when any interface finished its handshake, else
 *     the handshake's error: DOLV_ERR_NO_ANSWER (-481) when no attempt got
 *     any answer (when the requests could not even leave, connect or send
 *     failing until the last attempt, s->send_end_errno holds the reason;
 *     a request that fails to leave is sent again at the next attempt),
 *     DOLV_ERR_TIMEOUT (-483) when answers came but no interface finished,
 *     DOLV_ERR_REMOTE_* (-396..-400) for the server's reply code,
 *     DOLV_ERR_BAD_MESSAGE (-494) for a malformed reply or one naming another
 *     file, DOLV_ERR_NO_MEMORY (-498), DOLV_ERR_INVALID_ARG (-500) for a bad
 *     argument or address, DOLV_ERR_BIND (-485) when no interface can be
 *     bound. Caller's thread; no other thread may use the session meanwhile.
 *   dolv_recvfile (session, name, file size, block size) -> 0 when the whole
 *     file reached the storage, else the session's last error; sets the end
 *     event. Runs on the caller's thread; dolv_stopGetFile from another thread
 *     ends it within 100 ms. It acknowledges at once and every
 *     VANQ_ACK_INTERVAL_MS from its connection on, before any data, and ends
 *     at its sender's FIN or reset (DOLV_ERR_RESET; DOLV_ERR_INVALID_DATA when
 *     the reset's encryption bits disagree with this side's type).
 *   dolv_ackRoutine (session): the sending client's acknowledgement thread,
 *     started by dolv_sendfile and joined by _dolv_close.
 *
 * A fetch never trusts a resume file that does not fit the server's file: one
 * written for another block size is not offered, and when the server's reply
 * names another file size (or refuses the offered resume state), the client
 * drops the resume state and starts the transfer over once, under a new
 * session id, so a stale resume file can never make retries fail for ever.
 */
#ifndef DOLV_ENGINE_CONNECT_H
#define DOLV_ENGINE_CONNECT_H

#include "engine/vanq/session.h"

#define VANQ_HS_ATTEMPTS 4          /* handshake attempts */
#define VANQ_HS_ATTEMPT_MS 1000     /* default wait for replies per attempt (DOLV_OPT_HANDSHAKE_WAIT) */
/* A server takes a session's channels for as long as the attempts last: the
 * last one leaves three waits after the first, the fourth is slack. */
static_assert(VANQ_JOIN_WINDOW_MS == VANQ_HS_ATTEMPTS * VANQ_HS_ATTEMPT_MS,
              "the join window spans the client's handshake attempts");
#define VANQ_CLIENT_RECV_LEN 1500   /* handshake replies and acknowledgements */
#define VANQ_CLIENT_POLL_MS 100     /* receive loops wake at least this often */

/* Connects every interface and runs the handshake. Returns 0 or an error. */
int dolv_connect2(VanqSession *s, int direction, const char *addr, uint16_t port,
                  const char *name, int64_t file_size, int block_size);
/* Client receive loop. Returns 0 or the last error. */
int dolv_recvfile(VanqSession *s, const char *name, int64_t file_size, int block_size);
/* Thread body of the client's acknowledgement thread. */
void dolv_ackRoutine(VanqSession *s);

/* Client send: starts the acknowledgement thread, then runs the sending loop
 * on the caller's thread. */
int dolv_sendfile(VanqSession *s);

#endif
