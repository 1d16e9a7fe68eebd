/*
 * Listener of the vanq backend: the thread that reads a server's UDP socket
 * (ListenRoutine) and the server side of a handshake (dolvProcHandshake).
 * Its entry points, declared below:
 *
 *   ListenRoutine (listener): thread body started by _dolv_listen, joined by
 *     _dolv_close; returns within 100 ms once the listener's state is VANQ_STATE_CLOSING.
 *     Dispatches every datagram by kind and session id: handshakes create or
 *     extend sessions (new ones wait in the backlog list until dolv_accept),
 *     data goes to accepted receiving sessions, acknowledgements to accepted
 *     sending sessions, FIN ends an accepted session. Malformed datagrams are
 *     dropped; nothing a peer sends ends the thread.
 *   dolvProcHandshake (session, datagram, length, address, address length)
 *     -> 0 or DOLV_ERR_BAD_MESSAGE (-494: short or malformed, session id 0,
 *     a later handshake naming another file or direction),
 *     DOLV_ERR_AUTH_REJECTED (-479: the callback refused the channel's own
 *     token, the listener does not serve that direction, or a further
 *     channel came after the session's join window or, while a callback is
 *     set, without a token of its own, whatever its address), DOLV_ERR_BUSY (-486: the name is being
 *     received), DOLV_ERR_STORAGE (-484: create or reservation refused),
 *     DOLV_ERR_NOT_FOUND (-493: no such file, or a fetch of a file whose
 *     resume file says it is incomplete), DOLV_ERR_INVALID_ARG (-500: no
 *     Stat slot, or a name VanqTransferNameOk refuses), DOLV_ERR_NO_MEMORY
 *     (-498: bitmap, thread, or a channel without an estimator, 6 and above).
 *     A receive refused at its first handshake removes the data file it
 *     created and frees its name. Listener thread only. A channel counts as
 *     established only when the whole handshake succeeded, so a refused
 *     channel is asked again next time.
 *   ListenerRememberEnded (listener, session): _dolv_close of a session the
 *     listener handed out, as it leaves the lists. For VANQ_ENDED_HOLD_MS
 *     a handshake for its id starts nothing: it is refused
 *     (DOLV_ERR_AUTH_REJECTED), except that a transfer that completed with
 *     an empty file answers a request for the same file and direction (and
 *     a token the callback accepts) as it did, with nothing started.
 *   FindSession, GetSessionConcurrent, ListenerRememberEnded: the caller
 *     holds the list mutex.
 */
#ifndef DOLV_ENGINE_LISTEN_H
#define DOLV_ENGINE_LISTEN_H

#include "engine/vanq/ended.h"
#include "engine/vanq/session.h"

/* Thread body of a listener; returns when its state is VANQ_STATE_CLOSING. */
void ListenRoutine(VanqSession *listener);
/* Server side of one handshake on one channel. Returns 0 or an error of
 * dolv.h (the reply code is LocalErrToRemote of it). */
int dolvProcHandshake(VanqSession *s, const uint8_t *dgram, int len,
                      const struct sockaddr_in *addr, socklen_t addr_len);
/* dolvProcHandshake of a datagram that arrived at this host's address local
 * (network order; 0: unknown), which the channel then sends from. */
int dolvProcHandshakeAt(VanqSession *s, const uint8_t *dgram, int len,
                        const struct sockaddr_in *addr, socklen_t addr_len, uint32_t local);
/* The session of id in list (caller holds the list mutex), or null. */
VanqSession *FindSession(list_head *list, uint32_t id);
/* Sessions in the active and backlog lists (caller holds the list mutex). */
int GetSessionConcurrent(VanqSession *listener);
/* Starts the session's transfer thread: the sending loop (direction 0) or
 * the receiving tick (direction 1) of a listener-made session. The thread
 * sets the end event when its body did not, then clears transfer_running.
 * Returns 0 or DOLV_ERR_NO_MEMORY (no thread). Call once, before the
 * session becomes visible to dolv_accept. */
int SessionStartTransfer(VanqSession *s);

#endif
