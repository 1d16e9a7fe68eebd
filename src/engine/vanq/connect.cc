// Client role of the vanq backend: connect, handshake on every interface at
// once, the fetching client's receive loop and the sending client's
// acknowledgement thread.
//
// Threads: dolv_connect2 and dolv_recvfile run on the caller's thread (a
// fetching client has no tick thread: the loop runs the receiving tick itself);
// dolv_ackRoutine runs on the thread dolv_sendfile starts. Interface states and
// the session state are atomics; the interface table itself is fixed once
// dolv_connect2 returns.
#include "engine/vanq/connect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "engine/engine_log.h"
#include "engine/vanq/recv.h"
#include "engine/vanq/scheduler.h"
#include "engine/vanq/send.h"

namespace {

constexpr const char *kModule = "connect";

using SteadyClock = std::chrono::steady_clock;

bool IfaceInState(const VanqSession *s, int i, int state) {
  return s->ifaces[i].state.load() == state;
}

// Sends one datagram on every established interface. A failure is noted
// (sendfail.h) and leaves the interface for the next datagram.
void SendOnEstablished(VanqSession *s, const uint8_t *buf, size_t len) {
  for (int i = 0; i < s->iface_count; ++i) {
    if (!IfaceInState(s, i, VANQ_IFACE_ESTABLISHED)) continue;
    if (send(s->ifaces[i].sock, buf, len, MSG_DONTWAIT) < 0) {
      SessionSendFailed(s, errno, "reset");
    } else {
      SessionSendPassed(s);
    }
  }
}

// Waits out the rest of a handshake attempt that has nothing to wait for
// (every send of it failed), seeing a stop within a tick. False when stopped.
bool WaitOutAttempt(VanqSession *s, SteadyClock::time_point deadline) {
  for (;;) {
    if (s->state.load() == VANQ_STATE_CLOSING) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return true;
    poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), VANQ_TICK_MS)));
  }
}

// Waits up to timeout_ms for any interface in state `state` to be readable.
// Returns poll's result; ready[i] tells which (indexes of the interface table).
int PollInterfaces(VanqSession *s, int state, int timeout_ms, bool *ready) {
  pollfd pfds[VANQ_MAX_INTERFACES];
  int idx[VANQ_MAX_INTERFACES];
  int n = 0;
  for (int i = 0; i < s->iface_count; ++i) {
    ready[i] = false;
    if (!IfaceInState(s, i, state)) continue;
    pfds[n] = {s->ifaces[i].sock, POLLIN, 0};
    idx[n++] = i;
  }
  if (n == 0) {
    // Nothing to wait on: keep the loops' pace instead of spinning.
    poll(nullptr, 0, timeout_ms);
    return 0;
  }
  int rc = poll(pfds, n, timeout_ms);
  for (int k = 0; rc > 0 && k < n; ++k) {
    if (pfds[k].revents & (POLLIN | POLLERR)) ready[idx[k]] = true;
  }
  return rc;
}

// What one handshake round ended with, beyond its result.
enum class Round { kDone, kRestart };

// Drops a fetch's resume state so the transfer starts over: the bitmap (never
// published on the session) goes, the server's session under the old id is
// told to stop, and the client takes a new id. The resume file stays until
// the first byte (RecvFetchBegin replaces it): a fetch that gets nothing
// leaves the local file and what it says of itself as they were.
void DropResumeState(VanqSession *s, BitmapList **resume) {
  DestroyBitmapList(*resume);
  *resume = nullptr;
  uint8_t fin[VANQ_HEADER_LEN];
  if (VanqBuildFin(fin, sizeof fin, s->session_id) == VANQ_HEADER_LEN) {
    for (int i = 0; i < s->iface_count; ++i) {
      if (IfaceInState(s, i, VANQ_IFACE_CONNECTED)) send(s->ifaces[i].sock, fin, sizeof fin, MSG_DONTWAIT);
    }
  }
  uint32_t id;
  do {
    id = random_uint();
  } while (id == 0 || id == s->session_id);
  s->session_id = id;
  for (int i = 0; i < s->iface_count; ++i) initAckBuf(&s->ifaces[i].ack_buf);
}

// The request payload. A fetch's resume state is offered from *resume, which
// is not on the session yet: another thread reading the session's bitmap
// (statistics) must never see one that may still be dropped.
int BuildRequest(VanqSession *s, const BitmapList *resume, uint8_t *out, size_t cap) {
  if (resume == nullptr) return GenerateHandshake(s, out, cap, 0);
  VanqHandshakeInfo info{};
  info.direction = VANQ_DIRECTION_FETCH;
  info.file_size = 0;
  info.block_size = static_cast<uint32_t>(s->block_size.load());
  info.name = s->name;
  if (s->auth_len > 0) {
    info.blob = s->auth_blob;
    info.blob_len = s->auth_len;
  }
  uint8_t bytes[VANQ_HS_MAX_BITMAP];
  int len = static_cast<int>(sizeof bytes);
  int64_t offset = 0;
  if (BitmapListGetFirstNode(const_cast<BitmapList *>(resume), bytes, &len, &offset) == 0) {
    info.has_bitmap = 1;
    info.bitmap_offset = static_cast<uint64_t>(offset);
    info.bitmap = bytes;
    info.bitmap_len = static_cast<size_t>(len);
  }
  return GenerateHandshake(&info, out, cap, 0);
}

// The first good reply fixes the transfer's geometry and publishes the
// session's bitmap. Returns 0, a negative error, or 1 when a fetch must start
// over without its resume state.
int TakeFirstReply(VanqSession *s, const VanqHandshakeParse &p, BitmapList **resume) {
  const int block_size = s->block_size.load();
  if (s->direction.load() == VANQ_DIRECTION_FETCH) {
    if (p.file_size > static_cast<uint64_t>(INT64_MAX)) return DOLV_ERR_BAD_MESSAGE;
    const int64_t size = static_cast<int64_t>(p.file_size);
    BitmapList *bm = *resume;
    if (bm != nullptr && bm->file_size != size) {
      DOLV_LOG(DOLV_LOG_WARNING, kModule,
               "Resume state of %s is for size %lld, the server has %lld: start over\n", s->name,
               static_cast<long long>(bm->file_size), static_cast<long long>(size));
      return 1;
    }
    s->file_size = size;
    if (bm != nullptr) {
      *resume = nullptr;
    } else {
      bm = CreateBitmapList(size, 0, block_size);
      if (bm == nullptr) {
        DOLV_LOG(DOLV_LOG_ERROR, kModule, "Can not create bitmap list for [%s]\n", s->name);
        return DOLV_ERR_NO_MEMORY;
      }
    }
    DestroyBitmapList(s->bitmap.exchange(bm));
    return 0;
  }

  // Sending: the server's resume state says what it holds. A state that does
  // not fit this file is ignored; sending every block again is always safe.
  const int64_t size = s->file_size.load();
  int64_t offset = 0;
  if (p.has_bitmap && p.bitmap_offset < static_cast<uint64_t>(size) &&
      p.bitmap_offset % static_cast<uint64_t>(block_size) == 0) {
    offset = static_cast<int64_t>(p.bitmap_offset);
  }
  BitmapList *bm = CreateSendBitmap(size, offset, block_size);
  if (bm == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Can not create bitmap list for [%s]\n", s->name);
    return DOLV_ERR_NO_MEMORY;
  }
  const bool use_bytes = p.has_bitmap && p.bitmap_len > 0 && static_cast<uint64_t>(offset) == p.bitmap_offset;
  if (use_bytes && BitmapListUpdateInfo(bm, p.bitmap, p.bitmap_len, offset / block_size) != 0) {
    // Nothing merged: every block after the offset goes out.
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "Resume bytes of %s do not fit, sending all\n", s->name);
  }
  // Before the bitmap goes public: a statistics reader that sees it sees this too.
  const int64_t held = BitmapListGetCount(bm) * int64_t(block_size);
  s->resumed_bytes.store(held > size ? size : held);
  DestroyBitmapList(s->bitmap.exchange(bm));
  return 0;
}

// One handshake: up to four attempts on every connected interface.
int HandshakeRound(VanqSession *s, BitmapList **resume, Round *round) {
  *round = Round::kDone;
  uint8_t req[VANQ_HEADER_LEN + VANQ_HS_REQUEST_CAP];
  int plen = BuildRequest(s, *resume, req + VANQ_HEADER_LEN, VANQ_HS_REQUEST_CAP);
  if (plen < 0) return plen;
  const size_t req_len = VANQ_HEADER_LEN + static_cast<size_t>(plen);
  const bool offered_resume = *resume != nullptr;
  bool have_geometry = false;
  bool answered = false;  // any reply of the server to this session's request
  uint8_t buf[VANQ_CLIENT_RECV_LEN];

  for (int attempt = 1; attempt <= VANQ_HS_ATTEMPTS; ++attempt) {
    if (s->state.load() == VANQ_STATE_CLOSING) return DOLV_ERR_STOPPED;
    bool waiting[VANQ_MAX_INTERFACES] = {};
    int nwait = 0;
    int tried = 0;
    for (int i = 0; i < s->iface_count; ++i) {
      VanqInterface &ifc = s->ifaces[i];
      if (ifc.state.load() != VANQ_IFACE_CONNECTED) continue;
      ++tried;
      VanqBuildHandshakeHeader(req, VANQ_HEADER_LEN, static_cast<uint8_t>(i),
                               static_cast<uint16_t>(attempt), s->session_id);
      // The refusal of an earlier request (a port unreachable that came
      // after its attempt) is reported by this send, which then sent
      // nothing: once more.
      ssize_t sent = send(ifc.sock, req, req_len, 0);
      if (sent < 0 && errno == ECONNREFUSED) sent = send(ifc.sock, req, req_len, 0);
      // A request that cannot leave now may at the next attempt (an address
      // or route back): the interface stays.
      if (sent != static_cast<ssize_t>(req_len)) {
        SessionSendFailed(s, errno, "handshake");
        continue;
      }
      SessionSendPassed(s);
      appendAckRec(&ifc.ack_buf, static_cast<uint16_t>(attempt), SessionNow(s));
      waiting[i] = true;
      ++nwait;
    }
    if (tried == 0) break;

    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(s->hs_attempt_ms.load());
    if (nwait == 0 && !WaitOutAttempt(s, deadline)) return DOLV_ERR_STOPPED;
    while (nwait > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Select timeout\n");
        break;
      }
      pollfd pfds[VANQ_MAX_INTERFACES];
      int idx[VANQ_MAX_INTERFACES];
      int n = 0;
      for (int i = 0; i < s->iface_count; ++i) {
        if (waiting[i]) {
          pfds[n] = {s->ifaces[i].sock, POLLIN, 0};
          idx[n++] = i;
        }
      }
      // A stop or close is seen within a tick, not after the whole attempt.
      if (s->state.load() == VANQ_STATE_CLOSING) return DOLV_ERR_STOPPED;
      int rc = poll(pfds, n, static_cast<int>(std::min<int64_t>(left.count(), VANQ_TICK_MS)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        DOLV_LOG(DOLV_LOG_ERROR, kModule, "Select err \n");
        DOLV_LOG(DOLV_LOG_ERROR, kModule, "select err: %s\n", strerror(errno));
        break;
      }
      if (rc == 0) continue;  // the deadline above ends the attempt
      for (int k = 0; k < n; ++k) {
        if (!(pfds[k].revents & (POLLIN | POLLERR))) continue;
        const int i = idx[k];
        VanqInterface &ifc = s->ifaces[i];
        ssize_t got = recv(ifc.sock, buf, sizeof buf, MSG_DONTWAIT);
        // A refused port (the server is not up yet) or a stray datagram is
        // no answer; the next attempt asks again.
        if (got < static_cast<ssize_t>(VANQ_HEADER_LEN)) continue;
        VanqHeader h;
        if (VanqDecodeHeader(buf, static_cast<size_t>(got), &h) != 0 ||
            h.kind != VANQ_KIND_HANDSHAKE || h.session_id != s->session_id) {
          continue;
        }
        answered = true;
        VanqHandshakeParse p;
        rc = ParseHandshake(buf + VANQ_HEADER_LEN, static_cast<size_t>(got) - VANQ_HEADER_LEN, &p);
        if (rc == DOLV_ERR_REMOTE_OTHER && offered_resume && !have_geometry) {
          // The server could not use the offered resume state.
          *round = Round::kRestart;
          return rc;
        }
        if (rc != 0) return rc;
        if (strncmp(p.name, s->name, VANQ_NAME_LEN) != 0 ||
            p.block_size != static_cast<uint32_t>(s->block_size.load())) {
          return DOLV_ERR_BAD_MESSAGE;
        }
        if (!have_geometry) {
          rc = TakeFirstReply(s, p, resume);
          if (rc == 1) {
            *round = Round::kRestart;
            return DOLV_ERR_INVALID_DATA;
          }
          if (rc != 0) return rc;
          have_geometry = true;
        }
        dolv_generate_encrypt_key(s->encrypt_type.load(), p.name, s->key, s->iv);
        const uint32_t now = SessionNow(s);
        uint32_t sent = 0;
        VanqChannel &ch = s->channels[i];
        if (getAckSendTime(&ifc.ack_buf, h.channel_seq, &sent) == 0) {
          ch.rtt = static_cast<int>(now - sent);
          ch.connect_rtt = static_cast<int>(now - sent);
        }
        VanqBuildHandshakeHeader(req, VANQ_HEADER_LEN, static_cast<uint8_t>(i), VANQ_HS_CONFIRM,
                                 s->session_id);
        waiting[i] = false;
        --nwait;
        if (send(ifc.sock, req, req_len, 0) != static_cast<ssize_t>(req_len)) {
          SessionSendFailed(s, errno, "handshake");
          ifc.state = VANQ_IFACE_ERROR;
          continue;
        }
        SessionSendPassed(s);
        ifc.state = VANQ_IFACE_ESTABLISHED;
        ifc.last_ack_time = now;
        DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Channel %d connected , rtt : %d, retry %d\n", i,
                 ch.rtt.load(), attempt);
      }
    }
  }
  for (int i = 0; i < s->iface_count; ++i) {
    if (IfaceInState(s, i, VANQ_IFACE_ESTABLISHED)) return 0;
  }
  // Silence from the first attempt to the last: nothing listens there, or
  // something drops the requests or the replies; or the requests could not
  // leave at all, whose reason the caller may ask for (DOLV_OPT_SEND_ERRNO).
  if (answered) return DOLV_ERR_TIMEOUT;
  s->send_end_errno.store(s->send_failures.Failing());
  return DOLV_ERR_NO_ANSWER;
}

// The handshake, restarting once without the resume state when the server's
// file does not fit it. *resume is the fetch's loaded resume state (or null);
// it is consumed: published on the session or released.
int HandshakeWithResume(VanqSession *s, BitmapList **resume) {
  Round round;
  int rc = HandshakeRound(s, resume, &round);
  if (round == Round::kRestart) {
    // Once only: the second round offers no resume state, so it cannot ask
    // for another restart.
    DropResumeState(s, resume);
    rc = HandshakeRound(s, resume, &round);
  }
  DestroyBitmapList(*resume);
  *resume = nullptr;
  return rc;
}

}  // namespace

int dolv_connect2(VanqSession *s, int direction, const char *addr, uint16_t port,
                  const char *name, int64_t file_size, int block_size) {
  if (s == nullptr || addr == nullptr || !VanqTransferNameOk(name) ||
      (direction != VANQ_DIRECTION_FETCH && direction != VANQ_DIRECTION_SEND) || block_size <= 0 ||
      block_size > VANQ_MAX_BLOCK_SIZE) {
    return DOLV_ERR_INVALID_ARG;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (inet_pton(AF_INET, addr, &server.sin_addr) != 1) return DOLV_ERR_INVALID_ARG;

  if (s->iface_count == 0) {
    int rc = SessionBind(s, "0.0.0.0", 0);
    if (rc != 0) return rc;
  }
  for (int i = 0; i < s->iface_count; ++i) {
    VanqInterface &ifc = s->ifaces[i];
    if (ifc.state.load() == VANQ_IFACE_ERROR) continue;
    bool ok = connect(ifc.sock, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0;
    // No route from here to the server: the handshake cannot be sent, which
    // the end of an unanswered handshake names.
    if (!ok) SessionSendFailed(s, errno, "handshake");
    ifc.state = ok ? VANQ_IFACE_CONNECTED : VANQ_IFACE_ERROR;
    if (ok) VanqChannelSetPeer(&s->channels[i], &server);
  }

  s->direction = direction;
  s->file_size = direction == VANQ_DIRECTION_FETCH ? 0 : file_size;
  // A fetch wrote its name before it claimed it; a claimed name is read by
  // a stop from another thread, so it is not written again.
  if (name != s->name && strcmp(s->name, name) != 0) snprintf(s->name, sizeof s->name, "%s", name);
  s->block_size = block_size;

  BitmapList *bm = nullptr;
  if (direction == VANQ_DIRECTION_FETCH) {
    int err = 0;
    bm = LoadQMFFile(&s->io_ops, name, &err);
    DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Load QMF file for %s %s\n", name, bm ? "success" : "failed");
    if (bm != nullptr && bm->block_size != block_size) {
      // Offering it would make the server skip blocks this side never got.
      DOLV_LOG(DOLV_LOG_WARNING, kModule, "Resume file of %s is for block size %d, not %d: start over\n",
               name, bm->block_size, block_size);
      DestroyBitmapList(bm);
      bm = nullptr;
    }
    // The fetch made no reservation: the file holds what was written.
    bm = VanqVouchedResumeState(&s->io_ops, name, bm, VanqDataFileSize(&s->io_ops, name));
  }
  BitmapList *resume = bm;
  int rc = HandshakeWithResume(s, &resume);

  bool any = false;
  for (int i = 0; i < s->iface_count; ++i) {
    int st = s->ifaces[i].state.load();
    DOLV_LOG(DOLV_LOG_INFO, kModule, "Channel [%d] state :%d\n", i, st);
    if (st == VANQ_IFACE_ESTABLISHED) {
      s->channels[i].window_period = VANQ_WINDOW_PERIOD_MS;
      s->channels[i].state = VANQ_CHANNEL_ESTABLISHED;
      any = true;
    }
  }
  s->channel_count = s->iface_count;
  if (any) {
    // The receive and keep-alive time-outs count from the connection, not from
    // dolv_open: a handle may wait long before its transfer starts.
    const uint32_t now = SessionNow(s);
    s->last_ack_time = now;
    s->last_packet_time = now;
  }
  return any ? 0 : rc;
}

int dolv_recvfile(VanqSession *s, const char *name, int64_t file_size, int block_size) {
  if (s == nullptr || name == nullptr || file_size < 0 || block_size <= 0) return DOLV_ERR_INVALID_ARG;

  RecvBatch batch;
  bool ready[VANQ_MAX_INTERFACES];
  int loop_error = 0;
  // This loop is the interfaces' only reader until it ends.
  for (int i = 0; i < s->iface_count; ++i) batch.Coalesce(s->ifaces[i].sock);

  // The local file changes only once the first byte is here (an empty file:
  // at once, it is complete): a fetch stopped, refused or failed before
  // leaves it as it was. From then on its resume state is on disk (and saved
  // again as blocks reach storage) until the fetch completes.
  s->fetch_resumes = BitmapListGetHeldEnd(s->bitmap.load()) > 0;
  if (file_size == 0) {
    int rc = RecvFetchBegin(s);
    if (rc == 0) rc = dolv_complete_receive(&s->io_ops, name, 0, false, kModule);
    if (rc == 0) {
      s->complete = 1;
    } else {
      loop_error = rc;
      SessionStop(s, rc);
    }
  }

  // The first acknowledgement leaves at once: the sender waits for it after
  // its first flight, which may have come while this side still handshook.
  if (file_size > 0) dolv_checkTimers(s);
  // After completion the loop goes on until the sender's FIN (or the receive
  // time-out): the tick keeps repeating the final acknowledgement meanwhile.
  while (file_size > 0 && s->state.load() != VANQ_STATE_CLOSING) {
    int rc = PollInterfaces(s, VANQ_IFACE_ESTABLISHED, VANQ_CLIENT_POLL_MS, ready);
    if (rc < 0 && errno != EINTR) {
      loop_error = DOLV_ERR_SOCKET;
      break;
    }
    for (int i = 0; rc > 0 && i < s->iface_count && loop_error == 0; ++i) {
      if (!ready[i]) continue;
      const int count = batch.Receive(s->ifaces[i].sock);
      if (count < 0) {
        // The network's word that an earlier datagram met an unreachable
        // host or network may pass as a failed send does.
        if (VanqEarlierSendFailed(errno)) {
          SessionSendFailed(s, errno, "acknowledgement");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          loop_error = DOLV_ERR_SOCKET;
        }
        continue;
      }
      for (int k = 0; k < count; ++k) {
        const ssize_t got = batch.Length(k);
        const uint8_t *buf = batch.Data(k);
        const sockaddr_in &from = batch.From(k);
        VanqPacket &pkt = batch.Packet(k);
        const int kind = VanqPeekKind(buf, static_cast<size_t>(got));
        if (kind < 0) {
          DOLV_LOG(DOLV_LOG_INFO, kModule, "Invalid packet \n");
          continue;
        }
        if (kind == VANQ_KIND_DATA) {
          if (VanqParseData(buf, static_cast<size_t>(got), &pkt) != 0) continue;
          if (pkt.session_id == s->session_id) {
            VanqChannelSetPeer(&s->channels[pkt.iface], &from);
            int expected = VANQ_STATE_CREATED;
            s->state.compare_exchange_strong(expected, VANQ_STATE_DATA);
            if (s->complete.load()) {
              SendFinalAck(s, nullptr);
            } else {
              pkt.arrival_time = SessionNow(s);
              dolv_processPacket(s, &pkt);
            }
          } else {
            // Data of a session this client no longer runs (an abandoned
            // attempt): tell that session to stop. The reset carries its
            // id, so it cannot end this client's own transfer.
            uint8_t rst[VANQ_RESET_LEN];
            if (VanqBuildReset(rst, sizeof rst, pkt.session_id, SessionNow(s),
                               s->encrypt_type.load() != 0, s->ack_no.load()) == VANQ_RESET_LEN) {
              SendOnEstablished(s, rst, sizeof rst);
            }
            DOLV_LOG(DOLV_LOG_INFO, kModule, "send RST resp , 0x%x, 0x%x, state : %d\n",
                     pkt.session_id, s->session_id, s->state.load());
            SessionAdvanceAckNo(s);
          }
        } else if (kind == VANQ_KIND_FIN) {
          uint32_t id = 0;
          if (VanqParseFin(buf, static_cast<size_t>(got), &id) == 0 && id == s->session_id) {
            SessionStop(s, DOLV_ERR_RESET);
            DOLV_LOG(DOLV_LOG_DEBUG, kModule, "===CONNECTION CLOSED\n");
          }
        } else if (kind == VANQ_KIND_ACK) {
          // A sender that failed (on this side's acknowledgements, which may
          // come before any data) answers them with a reset. Its encryption
          // bits tell a mismatch as data's would.
          VanqAck ack;
          if (VanqParseAck(buf, static_cast<size_t>(got), &ack, nullptr) == 0 && ack.is_reset &&
              ack.header.session_id == s->session_id &&
              VanqEncryptionAgrees(s, ack.header.encrypted, "resets")) {
            SessionStop(s, DOLV_ERR_RESET);
            DOLV_LOG(DOLV_LOG_INFO, kModule, " [0x%p]===CONNECTION RST \n", static_cast<void *>(s));
          }
        }
      }
    }
    if (loop_error != 0) break;
    dolv_checkTimers(s);
  }
  for (int i = 0; i < s->iface_count; ++i) batch.Coalesce(s->ifaces[i].sock, false);

  // Completion counts only once every block is in storage; the resume file
  // must not claim blocks that never reached it either.
  bool complete = s->complete.load() != 0;
  int err = loop_error != 0 ? loop_error : s->last_error.load();
  if (s->io_buffer != nullptr && IOBufferFlush(s->io_buffer) != 0) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Write of %s to storage failed\n", name);
    complete = false;
    s->complete.store(0);
    err = DOLV_ERR_STORAGE;
  }
  if (complete && file_size == 0) {
    // The sender may still wait for word that this side holds the file.
    SendFinalAck(s, nullptr);
  }
  if (!complete) {
    if (err == 0) err = DOLV_ERR_RESET;
    SessionStop(s, err);
  }
  // The rest of the end (resume file, end event) is the server's too.
  RecvFinish(s);
  return complete ? 0 : err;
}

void dolv_ackRoutine(VanqSession *s) {
  if (s == nullptr) return;
  uint8_t buf[VANQ_CLIENT_RECV_LEN];
  bool ready[VANQ_MAX_INTERFACES];
  while (s->state.load() != VANQ_STATE_CLOSING) {
    if (PollInterfaces(s, VANQ_IFACE_ESTABLISHED, VANQ_CLIENT_POLL_MS, ready) < 0) {
      if (errno != EINTR) {
        DOLV_LOG(DOLV_LOG_ERROR, kModule, "Ack  select error: %s\n", strerror(errno));
        poll(nullptr, 0, VANQ_CLIENT_POLL_MS);
      }
      continue;
    }
    for (int i = 0; i < s->iface_count; ++i) {
      if (!ready[i]) continue;
      VanqInterface &ifc = s->ifaces[i];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(ifc.sock, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
          DOLV_LOG(DOLV_LOG_ERROR, kModule, "Recv ack error: %s\n", strerror(errno));
        } else if (VanqEarlierSendFailed(errno)) {
          // An earlier data datagram met an unreachable host or network:
          // that may pass, as a failed send does.
          SessionSendFailed(s, errno, "data");
        } else {
          ifc.state = VANQ_IFACE_ERROR;
        }
        continue;
      }
      // Late answers to handshake attempts.
      if (VanqPeekKind(buf, static_cast<size_t>(got)) == VANQ_KIND_HANDSHAKE) continue;
      int ack = processDolvAck(s, buf, static_cast<int>(got));
      if (ack != DOLV_ERR_INVALID_ARG) ifc.last_ack_time = SessionNow(s);
      if (ack == 0 || ack == DOLV_ERR_STALE_ACK) SendChannelAcked(s, i, SessionNow(s));
      if (ack == DOLV_ERR_RESET) {
        SessionStop(s, DOLV_ERR_RESET);
      } else if (ack == 0) {
        VanqChannelSetPeer(&s->channels[i], &from);
      }
    }
  }
}

int dolv_sendfile(VanqSession *s) {
  try {
    s->ack_thread = std::thread(dolv_ackRoutine, s);
    s->ack_started.store(true);
  } catch (const std::system_error &) {
    return FinishSend(s, DOLV_ERR_NO_MEMORY);
  }
  return SendFileRoutine(s);
}
