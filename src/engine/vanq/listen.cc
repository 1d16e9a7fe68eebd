// Listener thread of a vanq server and the server side of the handshake.
#include "engine/vanq/listen.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/vanq/connect.h"
#include "engine/vanq/peers.h"
#include "engine/vanq/recv.h"
#include "engine/vanq/scheduler.h"
#include "engine/vanq/send.h"

#define MODULE "listen"

VanqSession *FindSession(list_head *list, uint32_t id) {
  for (list_head *n = list->next; n != list; n = n->next) {
    if (n->owner != nullptr && n->owner->session_id == id) return n->owner;
  }
  return nullptr;
}

int GetSessionConcurrent(VanqSession *listener) {
  int count = 0;
  for (list_head *n = listener->active_list.next; n != &listener->active_list; n = n->next) ++count;
  for (list_head *n = listener->backlog_list.next; n != &listener->backlog_list; n = n->next)
    ++count;
  return count;
}

namespace {

// Marks channel c established for addr, asking at this host's address
// local; the caller made sure it is free.
void CommitChannel(VanqSession *s, int c, const sockaddr_in *addr, uint32_t local) {
  VanqChannel &ch = s->channels[c];
  VanqChannelSetPeer(&ch, addr);
  ch.local.store(local);
  ch.last_heard.store(SessionNow(s));
  ch.window_period.store(VANQ_WINDOW_PERIOD_MS);
  ch.last_arrival.store(SessionNow(s));
  ch.state.store(VANQ_CHANNEL_ESTABLISHED);
  // Loops run over the channels below the count: a peer whose channel 0
  // failed must still be served on channel 1.
  int count = s->channel_count.load();
  s->channel_count.store(std::max(count + 1, c + 1) > VANQ_MAX_CHANNELS
                             ? VANQ_MAX_CHANNELS
                             : std::max(count + 1, c + 1));
}

void RollbackChannel(VanqSession *s, int c, int old_count) {
  VanqChannel &ch = s->channels[c];
  ch.state.store(VANQ_CHANNEL_FREE);
  ch.window_period.store(0);
  ch.peer.store(0);
  ch.local.store(0);
  s->channel_count.store(old_count);
}

// Asks the authentication callback about blob through a handle that lives
// for the call.
bool Authorized(VanqSession *s, const uint8_t *blob, int blob_len) {
  DolvAuthCallback cb = s->auth_cb;
  if (cb == nullptr) return true;
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Authorize connecting request [CB addr: %p], size : %d \n",
           reinterpret_cast<void *>(cb), blob_len);
  DolvHandleData hd{static_cast<int>(DOLV_BACKEND_VANQ), s, s->ops};
  return cb(&hd, reinterpret_cast<const char *>(blob), blob_len) == 0;
}

// Whether a handshake may add channel c to s, which has one already. Session
// ids travel in clear, so a new channel is taken only while the client is
// still handshaking, and, where a callback checks peers, only with a token
// of its own: any process on the client's host (or behind its NAT) can send
// from a port of its own, so the address proves nothing.
int MayJoin(VanqSession *s, int c, const VanqHandshakeParse &hs) {
  if (SessionNow(s) >= s->join_window_ms.load()) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Channel %d of 0x%x asked after the handshake: refused\n", c,
             s->session_id);
    return DOLV_ERR_AUTH_REJECTED;
  }
  if (hs.blob_len == 0 && s->auth_cb != nullptr) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Channel %d of 0x%x has no token: refused\n", c,
             s->session_id);
    return DOLV_ERR_AUTH_REJECTED;
  }
  return 0;
}

// The listener thread's parse of the handshake at hand (too large for its
// stack frames).
VanqHandshakeParse &ParsedRequest() {
  static thread_local VanqHandshakeParse hs;
  return hs;
}

// Parses the payload of a handshake datagram of len bytes (longer than its
// header) into *hs.
int ParseRequest(const uint8_t *dgram, int len, VanqHandshakeParse *hs) {
  *hs = VanqHandshakeParse{};
  const int rc = ParseHandshake(dgram + VANQ_HEADER_LEN, size_t(len - VANQ_HEADER_LEN), hs);
  if (rc != 0) DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Parse handshake error: %d \n", rc);
  return rc;
}

// The first handshake of s names its file, direction and sizes.
int TakeRequest(VanqSession *s, const VanqHandshakeParse &hs) {
  // The name is joined to storage paths and names a resume file too.
  if (!VanqTransferNameOk(hs.name)) return DOLV_ERR_INVALID_ARG;
  const int serve = s->serve_direction.load();
  if (serve != VANQ_SERVE_BOTH && serve != hs.direction) {
    // The peer hears a refused token (reply code 5, what peers know); the
    // log says which direction it asked for.
    DOLV_LOG(DOLV_LOG_WARNING, MODULE,
             "A %s of [%s] refused: this server takes only %s (answered as a refused token)\n",
             hs.direction == VANQ_DIRECTION_SEND ? "put" : "get", hs.name,
             serve == VANQ_DIRECTION_SEND ? "puts" : "gets");
    return DOLV_ERR_AUTH_REJECTED;
  }
  s->direction.store(hs.direction);
  // VanqTransferNameOk bounds the name to 250 bytes.
  memset(s->name, 0, sizeof s->name);
  memcpy(s->name, hs.name, strnlen(hs.name, sizeof s->name - 1));
  s->name[sizeof s->name - 1] = '\0';
  s->file_size.store(hs.direction == VANQ_DIRECTION_SEND ? int64_t(hs.file_size) : 0);
  s->block_size.store(int(hs.block_size));
  return 0;
}

// Storage and bitmap of a session that receives the file from its peer.
int PrepareReceive(VanqSession *s) {
  const IOUtilOps &io = s->io_ops;
  const int64_t size = s->file_size.load();
  const int bs = s->block_size.load();
  // Two writers of one file would mix it.
  if (!VanqClaimReceive(s)) {
    DOLV_LOG(DOLV_LOG_WARNING, MODULE, "[%s] is being received already\n", s->name);
    return DOLV_ERR_BUSY;
  }
  // A resume file for another size or block size, or one whose data file
  // does not hold what it vouches for, starts the receive over.
  BitmapList *bm = nullptr;
  bool made = false;
  bool kept = false;
  const int rc = dolv_open_receive(&io, s->name, long(size), bs, true, &bm, &made, &kept, MODULE);
  if (rc != 0) return rc;
  s->made_data_file = made;
  s->resume_kept = kept;
  const int64_t chunk = int64_t(bs) * s->blocks_per_chunk.load();
  if (chunk <= INT_MAX) {
    s->io_buffer = CreateIOBuffer(s->name, IOBUFFER_MODE_WRITE, int(chunk), &s->io_ops, long(size));
  }
  if (s->io_buffer == nullptr) {
    DestroyBitmapList(bm);
    return chunk > INT_MAX ? DOLV_ERR_NO_MEMORY : DOLV_ERR_STORAGE;
  }
  IOBufferSetValidData(s->io_buffer, long(BitmapListGetValidEnd(bm)));
  s->bitmap.store(bm);
  s->state.store(VANQ_STATE_CREATED);
  return 0;
}

// Size and bitmap of a session that sends the file to its peer.
int PrepareSend(VanqSession *s, const VanqHandshakeParse &hs) {
  const IOUtilOps &io = s->io_ops;
  if (io.Stat == nullptr) return DOLV_ERR_INVALID_ARG;
  // The file checked here is the file sent, at the size announced: held
  // until the send ends, no receive can change it meanwhile.
  long size = -1;
  if (const int rc = dolv_hold_send(&io, s->name, &s->send_file, &size, MODULE); rc != 0)
    return rc;
  s->file_size.store(size);
  if (size == 0) {
    // Nothing of an empty file is read, and its peer is done once it has
    // the size: the name is free for the next put at once.
    dolv_release_send(&io, s->send_file);
    s->send_file = nullptr;
  }
  if (s->bitmap.load() != nullptr) return 0;
  const int bs = s->block_size.load();
  // A resume point that does not fit this file starts the transfer over
  // rather than leaving the peer waiting for blocks nobody will send.
  uint64_t offset = hs.has_bitmap ? hs.bitmap_offset : 0;
  bool resume = hs.has_bitmap && offset < uint64_t(size) && offset % uint64_t(bs) == 0;
  if (!resume) offset = 0;
  BitmapList *bm = CreateSendBitmap(size, int64_t(offset), bs);
  if (bm == nullptr) return DOLV_ERR_NO_MEMORY;
  if (resume && hs.bitmap_len > 0 && hs.bitmap != nullptr) {
    int rc = BitmapListUpdateInfo(bm, hs.bitmap, hs.bitmap_len, int64_t(offset) / bs);
    if (rc != 0) DOLV_LOG(DOLV_LOG_WARNING, MODULE, "Resume bitmap refused: %d\n", rc);
  }
  // What the peer held already was not moved again (the statistics' new
  // payload); before the bitmap goes public, as a sending client does.
  const int64_t held = BitmapListGetCount(bm) * int64_t(bs);
  s->resumed_bytes.store(held > size ? size : held);
  s->bitmap.store(bm);
  return 0;
}

// A transfer refused at its handshake leaves nothing behind: the data file a
// receive created goes, its name is free again, a send's hold goes.
void UndoTransfer(VanqSession *s) {
  const IOUtilOps &io = s->io_ops;
  dolv_undo_receive(&io, s->name, s->made_data_file);
  s->made_data_file = false;
  VanqReleaseReceive(s);
  dolv_release_send(&io, s->send_file);
  s->send_file = nullptr;
}

}  // namespace

int SessionStartTransfer(VanqSession *s) {
  s->transfer_running.store(true);
  const bool sending = s->direction.load() == VANQ_DIRECTION_FETCH;
  bool ok = StartThread(&s->transfer_thread, [s, sending] {
    try {
      if (sending) {
        SendFileRoutine(s);
      } else {
        RecvTimer(s);
      }
    } catch (const std::exception &e) {
      DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Transfer thread failed: %s\n", e.what());
      SessionStop(s, DOLV_ERR_NO_MEMORY);
    }
    {
      // dolv_wait relies on an outcome once the thread is gone.
      std::lock_guard<std::mutex> lk(s->wait_mutex);
      if (s->end_event.load() == 0) s->end_event.store(DOLV_EVENT_FAILED);
      s->transfer_running.store(false);
      s->wait_cond.notify_all();
    }
  });
  if (!ok) {
    s->transfer_running.store(false);
    return DOLV_ERR_NO_MEMORY;
  }
  s->transfer_started.store(true);
  return 0;
}

int dolvProcHandshake(VanqSession *s, const uint8_t *dgram, int len,
                      const struct sockaddr_in *addr, socklen_t addr_len) {
  return dolvProcHandshakeAt(s, dgram, len, addr, addr_len, 0);
}

int dolvProcHandshakeAt(VanqSession *s, const uint8_t *dgram, int len,
                        const struct sockaddr_in *addr, socklen_t addr_len, uint32_t local) {
  (void)addr_len;
  if (len <= VANQ_HEADER_LEN) {
    DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Invalid packet length : %d\n", len);
    return DOLV_ERR_BAD_MESSAGE;
  }
  // Id 0 is never a session's: the peer does not speak this protocol.
  if (s->session_id == 0) return DOLV_ERR_BAD_MESSAGE;
  VanqHeader h{};
  if (VanqDecodeHeader(dgram, size_t(len), &h) != 0) return DOLV_ERR_BAD_MESSAGE;
  const int c = h.channel;
  if (s->channels[c].state.load() == VANQ_CHANNEL_ESTABLISHED) return 0;
  // Only channels with an estimator can be measured and paced.
  if (c >= s->bwe_count || s->channels[c].bwe == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Channel %d not supported\n", c);
    return DOLV_ERR_NO_MEMORY;
  }

  VanqHandshakeParse &hs = ParsedRequest();
  int rc = ParseRequest(dgram, len, &hs);
  if (rc != 0) return rc;
  if (s->handshaken) {
    // A further channel of the same transfer: same file, same direction.
    if (hs.direction != s->direction.load() || strcmp(hs.name, s->name) != 0)
      return DOLV_ERR_BAD_MESSAGE;
    rc = MayJoin(s, c, hs);
    if (rc != 0) return rc;
  } else {
    rc = TakeRequest(s, hs);
    if (rc != 0) return rc;
  }
  // Every channel is asked with the token it brought.
  if (!Authorized(s, hs.blob, hs.blob_len)) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Authorization refused for [%s]\n", s->name);
    return DOLV_ERR_AUTH_REJECTED;
  }
  if (s->handshaken) {
    CommitChannel(s, c, addr, local);
    return 0;
  }
  // The key depends on the name only; later channels would derive the same.
  dolv_generate_encrypt_key(s->encrypt_type.load(), s->name, s->key, s->iv);

  rc = hs.direction == VANQ_DIRECTION_SEND ? PrepareReceive(s) : PrepareSend(s, hs);
  if (rc != 0) {
    UndoTransfer(s);
    return rc;
  }
  const int old_count = s->channel_count.load();
  CommitChannel(s, c, addr, local);
  rc = SessionStartTransfer(s);
  if (rc != 0) {
    RollbackChannel(s, c, old_count);
    UndoTransfer(s);
    return rc;
  }
  s->handshaken = true;
  return 0;
}

namespace {

constexpr int kReplyLen = VANQ_HEADER_LEN + VANQ_HS_REPLY_CAP;

// Reply = the request's header, then the session's payload with the code.
int BuildReply(VanqSession *s, const uint8_t *request, int result, uint8_t *reply) {
  memcpy(reply, request, VANQ_HEADER_LEN);
  int n = GenerateHandshake(s, reply + VANQ_HEADER_LEN, VANQ_HS_REPLY_CAP, LocalErrToRemote(result));
  return n < 0 ? -1 : VANQ_HEADER_LEN + n;
}

// Tells the listener's refusal callback of a first handshake it refused,
// when the handshake names a transfer (parsed again: the session is gone).
void ReportRefusal(VanqSession *l, const uint8_t *dgram, int len, int err) {
  DolvRefusalCallback cb = l->refusal_cb;
  if (cb == nullptr || len <= VANQ_HEADER_LEN) return;
  static thread_local VanqHandshakeParse hs;
  hs = VanqHandshakeParse{};
  if (ParseHandshake(dgram + VANQ_HEADER_LEN, size_t(len - VANQ_HEADER_LEN), &hs) != 0 ||
      hs.name[0] == '\0')
    return;
  cb(hs.name, hs.direction == VANQ_DIRECTION_SEND ? 1 : 0, err);
}

void SendRaw(VanqSession *l, const void *buf, size_t len, const sockaddr_in *to, uint32_t local) {
  SessionSendTo(l, buf, len, to, local);
}

// The session of id in list, pinned in *pin: _dolv_close takes a session out
// of the list under the list mutex and then waits for its pins, so the
// listener works on it outside the mutex (intake that may wait for storage,
// acknowledgements) without it being freed. Null when there is none.
VanqSession *FindAndPin(VanqSession *l, list_head *list, uint32_t id,
                        std::optional<CallGuard> *pin) {
  std::lock_guard<std::mutex> lk(l->list_mutex);
  VanqSession *s = FindSession(list, id);
  if (s != nullptr) pin->emplace(s);
  return s;
}

void SendReset(VanqSession *s, const sockaddr_in *to, uint32_t local) {
  uint8_t rst[VANQ_RESET_LEN];
  if (generateRstAck(s, rst) > 0) {
    SessionSendTo(s, rst, sizeof rst, to, local);
    SessionAdvanceAckNo(s);
  }
}

void OnData(VanqSession *l, const uint8_t *buf, int n, const sockaddr_in *src, uint32_t local,
            VanqPacket *pkt) {
  if (VanqParseData(buf, size_t(n), pkt) != 0) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Invalid packet \n");
    return;
  }
  std::optional<CallGuard> pin;
  VanqSession *s = FindAndPin(l, &l->active_list, pkt->session_id, &pin);
  // Only a session that receives the file takes data.
  if (s == nullptr || s->direction.load() != VANQ_DIRECTION_SEND) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Invalid sessid 0x%x \n", pkt->session_id);
    return;
  }
  if (!FromPeer(s, src)) return;
  const uint32_t now = SessionNow(s);
  pkt->arrival_time = now;
  VanqChannel &ch = s->channels[pkt->channel];
  const bool known = ch.state.load() == VANQ_CHANNEL_ESTABLISHED;
  // A channel not set up names no address to check: its reset is drawn only
  // where the session's own datagrams may come from (it uses up a number
  // of the acknowledgements).
  if (!known && !SpeaksForSession(s, src, now, nullptr)) return;
  // Both nibbles name a path of this host: a peer's packets never count on
  // another host's channel. The interface's path is the peer's address, or
  // follows the peer to a new port once the old one went quiet.
  const PeerMatch via = known ? MatchChannel(s, pkt->iface, src, now) : PeerMatch::kNone;
  if (known && (!ChannelHost(s, pkt->channel, src) ||
                (via != PeerMatch::kCurrent && via != PeerMatch::kMovable))) {
    s->dropped_packets.fetch_add(1);
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE,
             "Data for 0x%x from port %d while its peer is active dropped\n", s->session_id,
             int(ntohs(src->sin_port)));
    return;
  }
  int st = s->state.load();
  while ((st == VANQ_STATE_CREATED || st == VANQ_STATE_HANDSHAKING) &&
         !s->state.compare_exchange_weak(st, VANQ_STATE_DATA)) {
  }
  if (!known) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "RST: 0x%x , 0x%x , state : %d:%d\n", pkt->packet_seq,
             pkt->session_id, pkt->channel, ch.state.load());
    SendReset(s, src, local);
    return;
  }
  if (via == PeerMatch::kMovable) FollowPeer(s, pkt->iface, src, local);
  s->channels[pkt->iface].last_heard.store(now);
  // A receive that failed answers with a reset, never with "complete".
  const bool done = s->complete.load() && s->end_event.load() != DOLV_EVENT_FAILED;
  if (done) {
    SendFinalAck(s, src, local);
  } else if (s->state.load() == VANQ_STATE_CLOSING) {
    SendReset(s, src, local);
  } else {
    dolv_processPacket(s, pkt);
  }
}

// A session of listener l for a peer's first handshake under id, with the
// listener's settings; null without memory.
VanqSession *NewPeerSession(VanqSession *l, uint32_t id) {
  VanqSession *ns = CreateSession(VANQ_ROLE_SERVER);
  if (ns == nullptr) return nullptr;
  ns->ops = l->ops;
  ns->session_id = id;
  ns->sock = l->sock;
  ns->parent = l;
  ns->io_ops = l->io_ops;
  ns->encrypt_type.store(l->encrypt_type.load());
  ns->block_size.store(l->block_size.load());
  ns->max_rate.store(l->max_rate.load());
  ns->notifier.store(l->notifier.load());
  ns->notifier_user.store(l->notifier_user.load());
  ns->auth_cb = l->auth_cb;
  ns->serve_direction.store(l->serve_direction.load());
  ns->send_offload.store(l->send_offload.load());
  ns->rebind_quiet_ms.store(l->rebind_quiet_ms.load());
  ns->join_window_ms.store(l->join_window_ms.load());
  ns->state.store(VANQ_STATE_HANDSHAKING);
  return ns;
}

// Whether the handshake in dgram asks again for the closed transfer e of an
// empty file, checked on ns (a session of e's id that is never queued) as a
// first handshake is: 0 when it is answered as that transfer's was.
int AskAgainForEmpty(VanqSession *ns, const VanqEnded &e, const uint8_t *dgram, int len) {
  VanqHandshakeParse &hs = ParsedRequest();
  if (len <= VANQ_HEADER_LEN || ParseRequest(dgram, len, &hs) != 0) return DOLV_ERR_BAD_MESSAGE;
  const bool same = e.empty_done && hs.direction == e.direction && strcmp(hs.name, e.name) == 0 &&
                    (hs.direction != VANQ_DIRECTION_SEND || hs.file_size == 0);
  if (!same) {
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Handshake for the ended session 0x%x: refused\n", e.id);
    return DOLV_ERR_AUTH_REJECTED;
  }
  const int rc = TakeRequest(ns, hs);
  if (rc != 0) return rc;
  ns->file_size.store(0);
  return Authorized(ns, hs.blob, hs.blob_len) ? 0 : DOLV_ERR_AUTH_REJECTED;
}

// A handshake for the id of a transfer that has been closed starts nothing:
// it is a late channel of that transfer or a copy the network held back, and
// a new receive under the id would take over the name it has just finished.
// A transfer of an empty file is over as soon as it begins, while its client
// may still be asking on another interface, or again after a lost answer: a
// request for the same file and direction is answered as the first was.
void AnswerEnded(VanqSession *l, const VanqEnded &e, uint8_t *buf, int n, const sockaddr_in *src,
                 uint32_t local) {
  VanqSession *ns = NewPeerSession(l, e.id);
  if (ns == nullptr) {
    if (VanqHandshakeSetCode(buf, size_t(n), VANQ_REPLY_OTHER) == 0)
      SendRaw(l, buf, size_t(n), src, local);
    return;
  }
  uint8_t reply[kReplyLen];
  const int len = BuildReply(ns, buf, AskAgainForEmpty(ns, e, buf, n), reply);
  if (len > 0) SendRaw(l, reply, size_t(len), src, local);
  DestroySession(ns);
}

// Whether a put refused busy (rc) only because the receive of its name is
// ending (stopped, or its sender gone: a put rerun at once after the last
// one was interrupted) is left unanswered: that receive lets go of the name
// within a tick or so, and the client asks again. Its last attempt is
// answered either way.
bool AskedAgainAfterEnding(VanqSession *ns, const VanqHeader &h, int rc) {
  return rc == DOLV_ERR_BUSY && h.channel_seq < VANQ_HS_ATTEMPTS &&
         ns->direction.load() == VANQ_DIRECTION_SEND &&
         dolv_receive_ending(ns->io_ops.pPrivData, ns->name);
}

void OnHandshake(VanqSession *l, uint8_t *buf, int n, const sockaddr_in *src, socklen_t slen,
                 uint32_t local) {
  VanqHeader h;
  if (VanqDecodeHeader(buf, size_t(n), &h) != 0) return;
  uint8_t reply[kReplyLen];
  std::unique_lock<std::mutex> lk(l->list_mutex);
  VanqSession *s = FindSession(&l->active_list, h.session_id);
  if (s == nullptr) s = FindSession(&l->backlog_list, h.session_id);
  if (s != nullptr) {
    // The callback and the storage run outside the list mutex: pinned, the
    // session cannot be freed meanwhile.
    CallGuard pin(s);
    lk.unlock();
    int rc = dolvProcHandshakeAt(s, buf, n, src, slen, local);
    int len = BuildReply(s, buf, rc, reply);
    if (len > 0) SendRaw(l, reply, size_t(len), src, local);
    return;
  }
  VanqEnded ended;
  if (FindEnded(l, h.session_id, &ended)) {
    lk.unlock();
    AnswerEnded(l, ended, buf, n, src, local);
    return;
  }
  // A closing listener takes no new session: its close empties the backlog
  // once and would never see one queued after that.
  if (l->state.load() == VANQ_STATE_CLOSING || GetSessionConcurrent(l) >= l->listen_limit) {
    lk.unlock();
    if (VanqHandshakeSetCode(buf, size_t(n), VANQ_REPLY_BUSY) == 0)
      SendRaw(l, buf, size_t(n), src, local);
    return;
  }
  // Only this thread adds to the lists, so the count cannot grow meanwhile.
  lk.unlock();
  VanqSession *ns = NewPeerSession(l, h.session_id);
  if (ns == nullptr) {
    if (VanqHandshakeSetCode(buf, size_t(n), VANQ_REPLY_OTHER) == 0)
      SendRaw(l, buf, size_t(n), src, local);
    return;
  }
  int rc = dolvProcHandshakeAt(ns, buf, n, src, slen, local);
  if (AskedAgainAfterEnding(ns, h, rc)) {
    DestroySession(ns);
    return;
  }
  // The reply is built while the session is still ours alone: once queued,
  // dolv_accept may hand it out and the caller may close it.
  int len = BuildReply(ns, buf, rc, reply);
  bool queued = false;
  if (rc == 0) {
    std::lock_guard<std::mutex> g(l->list_mutex);
    queued = l->state.load() != VANQ_STATE_CLOSING;
    if (queued) list_add_tail(&ns->list, &l->backlog_list);
  }
  if (queued) {
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Add sess 0x%p [0x%x] to backlog list\n",
             static_cast<void *>(ns), h.session_id);
    os_sem_post(l->accept_sem);
  } else if (rc == 0) {
    // The listener began closing meanwhile: the session and its threads go
    // now, while the storage table is still the caller's.
    l->ops->close(ns);
    if (VanqHandshakeSetCode(buf, size_t(n), VANQ_REPLY_BUSY) == 0)
      SendRaw(l, buf, size_t(n), src, local);
    return;
  }
  if (len > 0) SendRaw(l, reply, size_t(len), src, local);
  // A session whose first handshake failed was never queued: nothing else
  // knows it, and no thread of it runs.
  if (rc != 0) {
    DestroySession(ns);
    ReportRefusal(l, buf, n, rc);
  }
}

void OnAck(VanqSession *l, const uint8_t *buf, int n, const sockaddr_in *src, uint32_t local) {
  VanqHeader h;
  if (VanqDecodeHeader(buf, size_t(n), &h) != 0) return;
  std::optional<CallGuard> pin;
  VanqSession *s = FindAndPin(l, &l->active_list, h.session_id, &pin);
  // Only a session that sends the file takes acknowledgements.
  if (s == nullptr || s->direction.load() != VANQ_DIRECTION_FETCH || !FromPeer(s, src)) return;
  // An acknowledgement names no channel: from another port of the peer's
  // host it moves the (lowest) channel there that went quiet.
  const uint32_t now = SessionNow(s);
  int movable = -1;
  if (!SpeaksForSession(s, src, now, &movable)) return;
  const int rc = processDolvAck(s, buf, n);
  if (rc == DOLV_ERR_RESET) SessionStop(s, 0);
  // A send that failed answers its receiver with a reset, as a failed
  // receive answers data: a fetching client acknowledges before any data
  // and would otherwise wait for its time-out.
  if (s->state.load() == VANQ_STATE_CLOSING && !s->complete.load() && rc != DOLV_ERR_STALE_ACK) {
    SendReset(s, src, local);
    return;
  }
  // A stale one (replayed, or late from a port the peer left) moves nothing.
  if (rc == 0) {
    if (movable >= 0) FollowPeer(s, movable, src, local);
    HeardFrom(s, src, now);
  }
  // The channels of that address carry acknowledgements, late ones too.
  if (rc == 0 || rc == DOLV_ERR_STALE_ACK) {
    for (int c = 0; c < VANQ_MAX_CHANNELS; ++c) {
      if (MatchChannel(s, c, src, now) == PeerMatch::kCurrent) SendChannelAcked(s, c, now);
    }
  }
  if (!s->complete.load()) return;
  uint8_t fin[VANQ_HEADER_LEN];
  VanqBuildFin(fin, sizeof fin, s->session_id);
  for (auto &ch : s->channels) {
    if (ch.state.load() == VANQ_CHANNEL_ESTABLISHED) SessionSendToChannel(s, fin, sizeof fin, ch);
  }
}

void OnFin(VanqSession *l, const uint8_t *buf, int n, const sockaddr_in *src) {
  uint32_t id = 0;
  if (VanqParseFin(buf, size_t(n), &id) != 0) return;
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "===CONNECTION CLOSED\n");
  std::lock_guard<std::mutex> lk(l->list_mutex);
  VanqSession *s = FindSession(&l->active_list, id);
  if (s == nullptr) {
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Close a waiting session  0x%x\n", id);
    return;
  }
  if (!FromPeer(s, src) || !SpeaksForSession(s, src, SessionNow(s), nullptr)) return;
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Close session 0x%x : parent: 0x%x\n", id, l->session_id);
  SessionStop(s, DOLV_ERR_STOPPED);
}

}  // namespace

void ListenRoutine(VanqSession *l) {
  RecvBatch batch;
  // This loop is the socket's only reader.
  batch.Coalesce(l->sock);
  // A socket bound to every address answers from the one it was asked at.
  batch.KnowLocal(l->sock);
  while (l->state.load() != VANQ_STATE_CLOSING) {
    pollfd p{l->sock, POLLIN, 0};
    int r = poll(&p, 1, VANQ_TICK_MS);
    if (r == 0) continue;
    if (r < 0) {
      if (errno != EINTR) {
        l->last_error.store(DOLV_ERR_SOCKET);
        DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Listen fd select err: %s\n", strerror(errno));
        TimeDelay(10000);  // a broken socket must not spin the thread
      }
      continue;
    }
    int got = batch.Receive(l->sock);
    if (got < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        l->last_error.store(DOLV_ERR_SOCKET);
        DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Listen fd recv err: %s\n", strerror(errno));
        TimeDelay(10000);
      }
      continue;
    }
    for (int i = 0; i < got; ++i) {
      uint8_t *buf = batch.Data(i);
      const int n = batch.Length(i);
      const sockaddr_in *src = &batch.From(i);
      const socklen_t slen = batch.FromLength(i);
      const uint32_t local = batch.Local(i);
      const int kind = VanqPeekKind(buf, size_t(n));
      if (kind < 0 || src->sin_family != AF_INET) {
        DOLV_LOG(DOLV_LOG_INFO, MODULE, "Invalid packet \n");
        continue;
      }
      switch (kind) {
        case VANQ_KIND_DATA:
          OnData(l, buf, n, src, local, &batch.Packet(i));
          break;
        case VANQ_KIND_HANDSHAKE:
          OnHandshake(l, buf, n, src, slen, local);
          break;
        case VANQ_KIND_ACK:
          OnAck(l, buf, n, src, local);
          break;
        case VANQ_KIND_FIN:
          OnFin(l, buf, n, src);
          break;
        default:
          break;
      }
    }
  }
}
