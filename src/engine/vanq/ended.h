/*
 * A vanq listener's memory of the transfers it handed out and that have
 * been closed (VanqEnded, in the listener's ended list): for
 * VANQ_ENDED_HOLD_MS a handshake for such an id starts nothing (listen.cc
 * answers it). Both calls need the listener's list mutex held.
 *
 *   ListenerRememberEnded (listener, session): _dolv_close of a session the
 *     listener handed out, as it leaves the lists.
 *   FindEnded (listener, id, out) -> whether a closed transfer of id is
 *     remembered; forgets those older than VANQ_ENDED_HOLD_MS first.
 */
#ifndef DOLV_ENGINE_ENDED_H
#define DOLV_ENGINE_ENDED_H

#include <stdint.h>

#include "engine/vanq/session.h"

/* Records s, a session of listener that is leaving its lists, as ended
 * (caller holds the listener's list mutex). */
void ListenerRememberEnded(VanqSession *listener, const VanqSession *s);
/* The closed transfer of listener with id, copied into *e; false when there
 * is none (or it was forgotten). The caller holds the list mutex. */
bool FindEnded(VanqSession *listener, uint32_t id, VanqEnded *e);

#endif
