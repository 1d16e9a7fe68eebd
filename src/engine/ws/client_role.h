/*
 * Websocket backend: the client role. A group opened with role 0 gets its
 * own libwebsockets context and service thread at dolv_putFile /
 * dolv_getFile; the thread connects (again every 100 ms while the server is
 * not listening yet, until the handshake wait ends), upgrades the
 * connection (wire.h), makes its session once the upgrade is accepted and
 * sends the handshake request (admission.h), then serves the group
 * (ws_service_pass) after each service call until client_close stops it.
 *
 * Threads: the caller's thread runs client_start; the group's service
 * thread runs the callback and the connection attempts. The group's state
 * changes only through the group's functions (group.h); the client-role
 * fields of the group (connection attempts, wires) belong to the service
 * thread once it runs.
 */
#ifndef DOLV_ENGINE_WS_CLIENT_ROLE_H
#define DOLV_ENGINE_WS_CLIENT_ROLE_H

#include "engine/ws/group.h"

/* Client role, for putFile (method WS_METHOD_SEND) and getFile (method
 * WS_METHOD_RECEIVE) with the group's address and port set. Checks the
 * name with the engine's transfer-name rule, reads the local file's size
 * (sending) or its resume state (receiving; kept only when it matches the
 * local file, else removed), creates the context, starts the service thread,
 * waits up to WS_HANDSHAKE_WAIT_MS for the handshake, then for the end.
 * Returns 0 when the transfer completed.
 * Errors: DOLV_ERR_BUSY (the group was started before, or the name is being
 * received), DOLV_ERR_INVALID_ARG (bad name, no storage table, a range
 * outside the file), DOLV_ERR_NOT_FOUND (sending: the local file cannot be
 * opened or sized), DOLV_ERR_SOCKET (context failed; the server answered
 * but no handshake came about; stopped before the handshake),
 * DOLV_ERR_NO_ANSWER (no byte came from the server within the wait: refused,
 * unreachable, or accepted and closed or left silent), DOLV_ERR_TIMEOUT (the
 * upgrade was taken and the handshake not answered in time),
 * DOLV_ERR_NO_MEMORY, the peer's refusal code (DOLV_ERR_AUTH_REJECTED,
 * DOLV_ERR_NOT_FOUND, DOLV_ERR_BUSY ...), a session error (DOLV_ERR_STORAGE
 * ...), or DOLV_ERR_RESET when the transfer failed with no other error.
 * Not on a service thread; takes the group's locks only through its
 * functions. */
int client_start(ws_client *g, const char *name, int method, long offset, long size);

#endif
