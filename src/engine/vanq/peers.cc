// Which source addresses speak for a session of a vanq server; see peers.h.
#include "engine/vanq/peers.h"

#include "engine/engine_log.h"

#define MODULE "listen"

// Whether src is on the host (IP address) of channel c of s (established).
bool ChannelHost(VanqSession *s, int c, const sockaddr_in *src) {
  const VanqChannel &ch = s->channels[c];
  return ch.state.load() == VANQ_CHANNEL_ESTABLISHED &&
         VanqChannelGetPeer(&ch).sin_addr.s_addr == src->sin_addr.s_addr;
}

// Whether src is on the host of any established channel of s.
bool OnPeerHost(VanqSession *s, const sockaddr_in *src) {
  for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
    if (ChannelHost(s, c, src)) return true;
  }
  return false;
}

// Whether src is on the host of any established channel of s. Data, FIN and
// acknowledgements (resets among them) count only from there: session ids
// are no secret, and another host must not write into, stop or complete a
// transfer. A datagram from elsewhere is dropped and counted.
bool FromPeer(VanqSession *s, const sockaddr_in *src) {
  if (OnPeerHost(s, src)) return true;
  s->dropped_packets.fetch_add(1);
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Datagram for 0x%x from no peer of it dropped\n",
           s->session_id);
  return false;
}

// A NAT may give the peer a new port mid-way, but any process on the peer's
// host can send from a port of its own with the session id it read: the
// channel changes hands only once its address has gone quiet, so a forged
// datagram from there never competes with the real peer.
PeerMatch MatchChannel(VanqSession *s, int c, const sockaddr_in *src, uint32_t now) {
  const VanqChannel &ch = s->channels[c];
  if (!ChannelHost(s, c, src)) return PeerMatch::kNone;
  if (VanqChannelGetPeer(&ch).sin_port == src->sin_port) return PeerMatch::kCurrent;
  const int32_t silent = static_cast<int32_t>(now - ch.last_heard.load());
  const uint32_t quiet = VanqQuietMs(ch.rtt.load(), s->rebind_quiet_ms.load());
  return silent >= 0 && uint32_t(silent) >= quiet ? PeerMatch::kMovable : PeerMatch::kBusy;
}

// Whether a datagram that names no channel (acknowledgement, FIN, data on a
// channel not set up) may speak for s: src is a channel's address, or
// another port of its host whose channel went quiet. *movable (may be null)
// receives the lowest such quiet channel when src is no channel's address,
// else -1. One that may not is dropped and counted.
bool SpeaksForSession(VanqSession *s, const sockaddr_in *src, uint32_t now, int *movable) {
  int first_movable = -1;
  bool current = false;
  for (int c = 0; c < VANQ_MAX_CHANNELS && !current; ++c) {
    const PeerMatch m = MatchChannel(s, c, src, now);
    current = m == PeerMatch::kCurrent;
    if (m == PeerMatch::kMovable && first_movable < 0) first_movable = c;
  }
  if (movable != nullptr) *movable = current ? -1 : first_movable;
  if (current || first_movable >= 0) return true;
  s->dropped_packets.fetch_add(1);
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE,
           "Datagram for 0x%x from port %d while its peer is active dropped\n", s->session_id,
           int(ntohs(src->sin_port)));
  return false;
}

// Channel c (on src's host, gone quiet) now reaches its peer at src: what
// this side sends on it goes to the port the peer moved to.
void FollowPeer(VanqSession *s, int c, const sockaddr_in *src, uint32_t local) {
  VanqChannel &ch = s->channels[c];
  const sockaddr_in was = VanqChannelGetPeer(&ch);
  if (was.sin_port == src->sin_port) return;
  VanqChannelSetPeer(&ch, src);
  ch.local.store(local);
  DOLV_LOG(DOLV_LOG_INFO, MODULE, "Channel %d of 0x%x moved from port %d to %d\n", c,
           s->session_id, int(ntohs(was.sin_port)), int(ntohs(src->sin_port)));
}

// The peer was heard at src: every channel whose address it is stays its.
void HeardFrom(VanqSession *s, const sockaddr_in *src, uint32_t now) {
  for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
    if (MatchChannel(s, c, src, now) == PeerMatch::kCurrent) s->channels[c].last_heard.store(now);
  }
}
