/*
 * vanq datagram backend: its operation table, the 17 operations the facade
 * calls through slot 0. Threads and locks: see session.h.
 */
#ifndef DOLV_ENGINE_VANQ_V2_IMPL_H
#define DOLV_ENGINE_VANQ_V2_IMPL_H

#include "dolv.h"
#include "engine/vanq/session.h"

/* A client sends a FIN on every interface socket; a server session sends a
 * reset to every established channel address. Returns 0, or
 * DOLV_ERR_INVALID_ARG for null. */
int dolv_fin(VanqSession *s);

/* The 17 backend operations, in the slot order of DolvBackendOps. impl is a
 * VanqSession; a null impl gives DOLV_ERR_INVALID_ARG (null for the two
 * that return objects). Operations marked "any thread" may run while other
 * threads wait on, poll or close the same session; the rest belong to the
 * owner's thread. */

/* New session of role (1 server, 0 client); null when out of memory. The
 * caller owns it until _dolv_close. Any thread. */
void *_dolv_open(int role);
/* Stops and releases the session: a listener first closes the sessions
 * still in its backlog; then VANQ_STATE_CLOSING, the transfer, listener and token
 * threads are joined, a FIN (client) or resets (server session) go out, the
 * acknowledgement thread is joined, sockets, buffers and the record are
 * released once operations running on other threads have returned. Returns
 * 0, or DOLV_ERR_BUSY when a close of it is already under way. Close
 * accepted sessions before their listener. */
int _dolv_close(void *impl);
/* Copies the storage table. Returns 0. Owner's thread, before transfers. */
int _dolv_setCallbacks(void *impl, IOUtilOps ops);
/* Client: a new interface socket bound to network device dev. Errors:
 * DOLV_ERR_INVALID_ARG (null dev), DOLV_ERR_NO_MEMORY (16 interfaces),
 * DOLV_ERR_BIND_DEVICE (no socket or the device binding failed). */
int _dolv_addInterface(void *impl, const char *dev);
/* As _dolv_addInterface, then binds 0.0.0.0:port; a failed bind removes the
 * interface again (DOLV_ERR_BIND_DEVICE). */
int _dolv_addInterface2(void *impl, const char *dev, uint16_t port);
/* Server: the UDP socket (receive buffer 1 MiB) bound to addr:port; client:
 * a new interface bound there. Errors: DOLV_ERR_INVALID_ARG (null addr),
 * DOLV_ERR_BIND (bad address, socket or bind failure, server bound already),
 * DOLV_ERR_NO_MEMORY (client with 16 interfaces). */
int _dolv_bind(void *impl, const char *addr, uint16_t port);
/* Server: starts the listener thread for at most limit sessions in the
 * backlog and active lists together. Errors: DOLV_ERR_INVALID_ARG (client),
 * DOLV_ERR_BUSY (listening already), DOLV_ERR_SOCKET (not bound),
 * DOLV_ERR_NO_MEMORY (no thread). */
int _dolv_listen(void *impl, int limit);
/* Waits up to timeout_us for a handshaked session and moves it from the
 * backlog to the active list. Returns it (owned by the caller: close it
 * before the listener), or null on time-out or when not listening. Any
 * thread. */
void *_dolv_accept(void *impl, int timeout_us);
/* Client: sends name (size < 1: asks the storage) and returns when done:
 * 0 only once the server confirmed it holds the whole file, an empty one
 * included. Names VanqTransferNameOk refuses give DOLV_ERR_INVALID_ARG
 * before anything else. A _dolv_close on another
 * thread ends it and waits for it. Errors: DOLV_ERR_NOT_FOUND (no such
 * file), DOLV_ERR_INVALID_ARG, DOLV_ERR_STOPPED (closed or stopped), and
 * those of dolv_connect2 and SendFileRoutine. */
int _dolv_putFile(void *impl, const char *addr, uint16_t port, const char *name, long offset,
                  long size);
/* Client: fetches name and returns when done; closing as for
 * _dolv_putFile. Errors: DOLV_ERR_STORAGE (create or IO buffer),
 * DOLV_ERR_INVALID_ARG, DOLV_ERR_STOPPED, and those of dolv_connect2 and
 * dolv_recvfile. */
int _dolv_getFile(void *impl, const char *addr, uint16_t port, const char *name);
/* Sets an option (value by pointer, len its bytes: at least sizeof(int) for
 * int options, sizeof(DolvAuthBlob) for DOLV_OPT_AUTH, sizeof(void *) for
 * DOLV_OPT_AUTH_CALLBACK; option 10 reads nothing). Errors:
 * DOLV_ERR_INVALID_ARG (len short, null value, rate below 8 bits/s, block size outside
 * 1..VANQ_MAX_BLOCK_SIZE, blob length outside 1..128, negative blocks per
 * chunk, serve direction not -1/0/1), DOLV_ERR_UNSUPPORTED (encryption type
 * outside 0..5), DOLV_ERR_NOT_FOUND (unknown option). Any thread. */
int _dolv_setOpt(void *impl, int opt, const void *value, int len);
/* DOLV_OPT_STAT fills a DolvStat (a len below its size is refused);
 * DOLV_OPT_BLOCK_SIZE gives an int. Errors: DOLV_ERR_INVALID_ARG (null out,
 * short len), DOLV_ERR_NOT_FOUND (other options). Any thread. */
int _dolv_getOpt(void *impl, int opt, void *out, int len);
/* Stops the transfer: last error DOLV_ERR_STOPPED, VANQ_STATE_CLOSING; does not wait.
 * Returns 0. Any thread. */
int _dolv_stopFile(void *impl);
/* Copies the name with its terminator. Errors: DOLV_ERR_INVALID_ARG (null
 * buffer, len <= 0, or the name does not fit: never a cut name). Any
 * thread. */
int _dolv_getName(void *impl, char *buf, int len);
/* The last error (0 when none). Any thread. */
int _dolv_getLastError(void *impl);
/* Blocks until the transfer ended and returns its end event
 * (DOLV_EVENT_COMPLETED or DOLV_EVENT_FAILED). A running transfer thread
 * decides the outcome; without one, a stopped session ends with
 * COMPLETED when its complete flag is set, else FAILED. Any thread. */
int _dolv_wait(void *impl);
/* Stores the notifier (called on the receiving tick's thread with
 * DOLV_EVENT_IO_SLOW). Returns 0. Any thread. */
int _dolv_registNotifier(void *impl, DolvNotifyCallback cb, void *user);

/* The operation table of this backend; v2_backend_ops hands it to the
 * engine, which registers it in slot 0. */
extern const DolvBackendOps v2_impl;

#endif
