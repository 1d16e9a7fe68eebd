/*
 * Which source addresses speak for a session of a vanq server. Session ids
 * travel in clear: data, FIN and acknowledgements (resets among them) count
 * only from the host of an established channel, and a channel follows its
 * peer to another port of that host only once its current port has gone
 * quiet. What is dropped is counted in the session's dropped_packets.
 * Listener thread; the channel fields are atomic words.
 */
#ifndef DOLV_ENGINE_PEERS_H
#define DOLV_ENGINE_PEERS_H

#include <netinet/in.h>
#include <stdint.h>

#include "engine/vanq/session.h"

/* How a datagram's source stands to one channel of its session. */
enum class PeerMatch {
  kNone,     // channel not in use, or src on another host
  kCurrent,  // the channel's peer address itself
  kMovable,  // another port of the peer's host, its current port silent: the peer moved
  kBusy,     // another port of the peer's host while the peer is active
};

/* Whether src is on the host (IP address) of channel c of s (established). */
bool ChannelHost(VanqSession *s, int c, const sockaddr_in *src);
/* Whether src is on the host of any established channel of s. */
bool OnPeerHost(VanqSession *s, const sockaddr_in *src);
/* OnPeerHost, counting and dropping a datagram from elsewhere. */
bool FromPeer(VanqSession *s, const sockaddr_in *src);
/* How src stands to channel c of s at session clock now. */
PeerMatch MatchChannel(VanqSession *s, int c, const sockaddr_in *src, uint32_t now);
/* Whether a datagram that names no channel may speak for s; *movable (may
 * be null) receives the lowest quiet channel of src's host when src is no
 * channel's address, else -1. */
bool SpeaksForSession(VanqSession *s, const sockaddr_in *src, uint32_t now, int *movable);
/* Channel c (on src's host, gone quiet) now reaches its peer at src, which
 * sent to this host's address local. */
void FollowPeer(VanqSession *s, int c, const sockaddr_in *src, uint32_t local);
/* The peer was heard at src: every channel whose address it is stays its. */
void HeardFrom(VanqSession *s, const sockaddr_in *src, uint32_t now);

#endif
