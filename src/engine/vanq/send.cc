// Sending side of a vanq transfer; see send.h for the threads and locks.
#include "engine/vanq/send.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/vanq/scheduler.h"

namespace {

constexpr char kModule[] = "send";

int64_t MonotonicUs() {
  // Monotonic, unlike a wall clock: a clock step must not grant a burst.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool Closing(const VanqSession *s) { return s->state.load() == VANQ_STATE_CLOSING; }

// Bytes one data datagram of a full block takes (payload and header).
int64_t DatagramBytes(int block_size) { return int64_t{block_size} + VANQ_HEADER_LEN; }

// Whether channel c draws blocks now (SendChannelDraws on its state).
bool ChannelDraws(const VanqSession *s, const VanqChannel &ch, uint32_t now, int64_t datagram) {
  if (ch.state.load(std::memory_order_relaxed) != VANQ_CHANNEL_ESTABLISHED) return false;
  const bool acked = ch.acked.load();
  return SendChannelDraws(acked, acked ? int32_t(now - ch.acked_at.load()) : 0,
                          ch.flight_wire.load(std::memory_order_relaxed),
                          s->channel_acked.load(), datagram);
}

// Whether one more block may go out on a channel that has not acknowledged
// yet: its first flight leaves room (limit: the drawing or the probing one).
bool FlightLeft(const VanqChannel &ch, int64_t datagram, int64_t limit) {
  return ch.acked.load() || ch.flight_wire.load(std::memory_order_relaxed) + datagram <= limit;
}

// Takes one token of the first channel that has one (channel 0 first), or
// -1. The token thread takes the tokens of a channel that does not draw.
int TryTakeToken(VanqSession *s) {
  const int count = std::min(s->channel_count.load(std::memory_order_relaxed), VANQ_MAX_CHANNELS);
  for (int c = 0; c < count; ++c) {
    std::atomic<int64_t> &tokens = s->channels[c].tokens;
    int64_t have = tokens.load(std::memory_order_relaxed);
    // A CAS, not a subtraction: the acknowledgement processor may zero the
    // counter between the look and the take, and it must never go negative.
    while (have > 0) {
      if (tokens.compare_exchange_weak(have, have - 1, std::memory_order_relaxed)) return c;
    }
  }
  return -1;
}

// The socket a channel's packets leave by: the shared listener socket on a
// server session, the channel's interface socket on a client.
int ChannelSocket(const VanqSession *s, int channel) {
  return s->role == VANQ_ROLE_SERVER ? s->sock : s->ifaces[channel].sock;
}

// Waits up to SEND_WRITABLE_WAIT_MS for fd to take a datagram: 1 ready, 0
// time-out, -1 failure.
int WaitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  int64_t deadline = MonotonicUs() + SEND_WRITABLE_WAIT_MS * 1000;
  for (;;) {
    int left = int(std::max<int64_t>(0, (deadline - MonotonicUs()) / 1000));
    int rc = poll(&p, 1, left);
    // An error condition counts as ready: the send reports it.
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Why a loop ended that neither completed nor failed by itself: the cause
// whoever closed the session gave, else a stop.
int StopCause(const VanqSession *s) {
  const int err = s->last_error.load();
  return err != 0 ? err : DOLV_ERR_STOPPED;
}

int ReadAheadChunk(const VanqSession *s) {
  int64_t chunk = int64_t(s->block_size.load()) * SEND_READ_AHEAD_FACTOR *
                  int64_t(std::max(0, s->blocks_per_chunk.load()));
  // The option is unchecked above 0: an overflowing product would turn into
  // a negative or tiny chunk.
  return int(std::min<int64_t>(chunk, INT32_MAX / 3 * 3));
}

// Sum of the rates (bytes/s) the channels are paced at now, each capped by
// the session's maximum rate as the token thread caps it.
int64_t PacedRate(const VanqSession *s) {
  const int count = std::min(s->channel_count.load(std::memory_order_relaxed), VANQ_MAX_CHANNELS);
  const int64_t max_rate = SessionPayloadCap(s);
  int64_t total = 0;
  for (int c = 0; c < count; ++c) {
    const VanqChannel &ch = s->channels[c];
    if (ch.state.load(std::memory_order_relaxed) != VANQ_CHANNEL_ESTABLISHED ||
        !ch.drawing.load(std::memory_order_relaxed))
      continue;
    int64_t r = ch.send_rate.load(std::memory_order_relaxed);
    if (max_rate > 0 && r > max_rate) r = max_rate;
    if (r > 0) total += r;
  }
  return total;
}

// Releases the batches of the sending loop evenly in time. Only the sending
// loop uses it.
class BatchPacer {
 public:
  // Packets the next batch may hold, after waiting until it may leave; 0
  // when its turn is more than a token period away (the caller comes back).
  int Begin(const VanqSession *s, int block_size) {
    const int64_t rate = PacedRate(s);
    if (rate <= 0 || block_size <= 0) {
      gap_us_ = 0;
      return SEND_BATCH_MAX;
    }
    gap_us_ = 1e6 * double(block_size) * 100.0 / (double(rate) * SEND_PACE_HEADROOM_PCT);
    const int64_t now = MonotonicUs();
    if (next_us_ < double(now - SEND_PACE_CREDIT_US)) next_us_ = double(now - SEND_PACE_CREDIT_US);
    const double wait = next_us_ - double(now);
    // At most one token period at a time, so that the loop's checks run.
    if (wait > SEND_TOKEN_PERIOD_US) {
      TimeDelay(SEND_TOKEN_PERIOD_US);
      return 0;
    }
    // Sleeps shorter than the timer's slack would overshoot more than they
    // wait; the schedule, kept in absolute time, makes up either way.
    if (wait >= 20) TimeDelay(long(wait));
    const double per_batch = SEND_PACE_BATCH_US / gap_us_;
    return int(std::clamp(per_batch, 1.0, double(SEND_BATCH_MAX)));
  }
  // n packets left: the next batch waits for their share of time.
  void Sent(int n) { next_us_ += gap_us_ * n; }

 private:
  double next_us_ = 0;
  double gap_us_ = 0;
};

}  // namespace

int FinishSend(VanqSession *s, int result) {
  s->last_error.store(result);
  s->state.store(VANQ_STATE_CLOSING);
  SessionEndWithEvent(s, result == 0 ? DOLV_EVENT_COMPLETED : DOLV_EVENT_FAILED);
  return result;
}

int64_t TokenGrantStep(int64_t rate, int64_t max_rate, int block_size, int64_t elapsed_us,
                       double *remainder_us) {
  if (rate <= 0 || block_size <= 0 || remainder_us == nullptr) return 0;
  if (max_rate > 0 && rate > max_rate) rate = max_rate;
  const double interval = 1e6 * double(block_size) / double(rate);
  const double total = *remainder_us + double(std::max<int64_t>(0, elapsed_us));
  const double n = std::floor(total / interval);
  if (n < 1) return 0;
  *remainder_us = std::max(0.0, total - n * interval);
  return n >= 1e15 ? int64_t(1e15) : int64_t(n);
}

int64_t AckAheadAllowed(uint32_t packets, uint32_t elapsed_ms) {
  return SEND_ACK_AHEAD_SLACK + int64_t{packets} + int64_t{elapsed_ms} / VANQ_ACK_INTERVAL_MS;
}

bool KeepAliveExpired(uint32_t now, uint32_t last_ack, uint32_t limit_ms) {
  const int64_t since = static_cast<int32_t>(now - last_ack);
  return since >= int64_t{limit_ms};
}

bool SendChannelDraws(bool acked, int32_t silent_ms, int64_t flight_wire, bool others_acked,
                      int64_t datagram) {
  if (acked) return silent_ms < SEND_CHANNEL_SILENT_MS;
  // Never heard from: a first flight, and only while no other path has
  // shown where the receiver is (then blocks, resends above all, go where
  // acknowledgements come from).
  return !others_acked &&
         flight_wire + datagram <= SEND_FIRST_FLIGHT_BYTES - SEND_PROBE_RESERVE_BYTES;
}

void SendChannelAcked(VanqSession *s, int channel, uint32_t now) {
  if (s == nullptr || channel < 0 || channel >= VANQ_MAX_CHANNELS) return;
  VanqChannel &ch = s->channels[channel];
  ch.acked_at.store(now);
  ch.acked.store(true);
  s->channel_acked.store(true);
}

void TokenBucketGenerator(VanqSession *s) {
  int64_t now = MonotonicUs();
  for (VanqChannel &ch : s->channels) ch.last_grant_us = now;
  while (!Closing(s)) {
    const int count = std::min(s->channel_count.load(), VANQ_MAX_CHANNELS);
    const int64_t max_rate = SessionPayloadCap(s);
    const int block_size = s->block_size.load(std::memory_order_relaxed);
    const uint32_t clock = SessionNow(s);
    now = MonotonicUs();
    for (int c = 0; c < count; ++c) {
      VanqChannel &ch = s->channels[c];
      const int64_t rate = ch.send_rate.load(std::memory_order_relaxed);
      const bool draws = ChannelDraws(s, ch, clock, DatagramBytes(block_size));
      ch.drawing.store(draws, std::memory_order_relaxed);
      if (!draws) {
        // What a pause would earn must not leave as a burst when it ends.
        if (ch.tokens.load(std::memory_order_relaxed) != 0) ch.tokens.store(0);
        ch.last_grant_us = now;
        ch.remainder_us = 0;
        continue;
      }
      if (rate == 0) continue;
      int64_t n = TokenGrantStep(rate, max_rate, block_size, now - ch.last_grant_us,
                                 &ch.remainder_us);
      if (n <= 0) continue;
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "[%d] Generate %d tokens, send rate %d \n", c, int(n),
               int(std::min<int64_t>(rate, INT32_MAX)));
      ch.tokens.fetch_add(n, std::memory_order_relaxed);
      ch.last_grant_us = now;
    }
    TimeDelay(SEND_TOKEN_PERIOD_US);
  }
}

int WaitForToken(VanqSession *s) {
  while (!Closing(s)) {
    int c = TryTakeToken(s);
    if (c >= 0) return c;
    TimeDelay(SEND_TOKEN_PERIOD_US);
  }
  return -1;
}

int packData(VanqSession *s, VanqSendPacket *pkt, int channel, const uint8_t *data, int len) {
  if (pkt == nullptr || data == nullptr || channel < 0 || channel >= VANQ_MAX_CHANNELS ||
      len <= 0 || len > VANQ_MAX_BLOCK_SIZE)
    return DOLV_ERR_INVALID_ARG;
  pkt->payload_len = len;
  pkt->channel = uint8_t(channel);
  pkt->iface = uint8_t(channel);
  pkt->channel_seq = s->channel_seq[channel];
  s->channel_seq[channel] = seqnoNext(pkt->channel_seq);
  pkt->packet_seq = s->packet_seq;
  s->packet_seq = seqnoNext(pkt->packet_seq);
  uint8_t *payload = pkt->data + VANQ_HEADER_LEN;
  const int type = s->encrypt_type.load(std::memory_order_relaxed);
  if (type == DOLV_CRYPT_NONE) {
    if (payload != data) memcpy(payload, data, size_t(len));
    return 0;
  }
  EVPOSSL *ctx = SessionCipher(s, type, DOLV_CIPHER_ENCRYPT);
  // Never fall back to sending the block in clear.
  if (ctx == nullptr || EVPOSSL_Encrypt(ctx, data, len, payload) != len) return DOLV_ERR_NO_MEMORY;
  return 0;
}

void initVanqHeader(VanqSession *s, VanqSendPacket *pkt) {
  VanqHeader h = {};
  h.kind = VANQ_KIND_DATA;
  h.encrypted = s->encrypt_type.load(std::memory_order_relaxed) != DOLV_CRYPT_NONE;
  h.ack_fresh = uint32_t(pkt->send_time - s->last_ack_time.load(std::memory_order_relaxed)) <=
                SEND_FRESH_ACK_MS;
  h.channel = pkt->channel;
  h.iface = pkt->iface;
  h.packet_seq = pkt->packet_seq;
  h.channel_seq = pkt->channel_seq;
  h.ack_echo = s->last_ack_no.load(std::memory_order_relaxed);
  h.timestamp = pkt->send_time;
  h.session_id = s->session_id;
  h.block = pkt->block;
  h.payload_len = uint16_t(pkt->payload_len);
  h.send_rate = pkt->send_rate;
  VanqBuildDataHeader(&h, pkt->data, VANQ_HEADER_LEN);
}

namespace {

// Time stamp, block, echoed rate and header of a packed packet. The echo is
// the rate the channel is paced at: the dictated one, or this side's maximum
// rate below it, so that the receiver sees a sender holding itself back.
void StampPacket(VanqSession *s, VanqSendPacket *pkt) {
  pkt->send_time = SessionNow(s);
  int64_t rate = s->channels[pkt->channel].send_rate.load(std::memory_order_relaxed);
  const int64_t max_rate = SessionPayloadCap(s);
  if (max_rate > 0 && rate > max_rate) rate = max_rate;
  pkt->send_rate = uint32_t(std::clamp<int64_t>(rate, 0, UINT32_MAX));
  initVanqHeader(s, pkt);
}

// Packs a block already read into pkt's payload, in place.
int PackBlock(VanqSession *s, VanqSendPacket *pkt, int channel, int64_t block, const uint8_t *data,
              int len) {
  if (packData(s, pkt, channel, data, len) != 0) return DOLV_ERR_RESET;
  pkt->block = uint32_t(block);
  StampPacket(s, pkt);
  return 0;
}

// Reads a block straight into pkt's payload and packs it there.
int ReadAndPack(VanqSession *s, VanqSendPacket *pkt, int channel, int64_t block, int block_size,
                int len) {
  if (len <= 0 || len > VANQ_MAX_BLOCK_SIZE) return DOLV_ERR_INVALID_ARG;
  if (channel < 0 || channel >= VANQ_MAX_CHANNELS) return DOLV_ERR_RESET;
  uint8_t *payload = pkt->data + VANQ_HEADER_LEN;
  // A short read means the file shrank under us: sending the block would
  // put stale bytes into the receiver's copy.
  if (IOBufferReadAt(s->io_buffer, long(block * block_size), payload, len) != len)
    return DOLV_ERR_STORAGE;
  int rc = PackBlock(s, pkt, channel, block, payload, len);
  if (rc != 0) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Send data err: %d \n", rc);
    s->ifaces[channel].state.store(VANQ_IFACE_ERROR);
  }
  return rc;
}

// Bookkeeping of a packet that left (or failed on the socket, which counts
// the same): interface bytes, the channel's sent count and one-second
// window, the session's traffic.
void CountSent(VanqSession *s, const VanqSendPacket &pkt) {
  const int len = pkt.payload_len;
  VanqChannel &ch = s->channels[pkt.channel];
  s->ifaces[pkt.channel].bytes_sent.fetch_add(len, std::memory_order_relaxed);
  ch.last_packets.fetch_add(1, std::memory_order_relaxed);
  const uint32_t now = SessionNow(s);
  if (now - ch.window_start.load(std::memory_order_relaxed) >= VANQ_WINDOW_PERIOD_MS) {
    ch.rate_bps.store(ch.win_bytes.exchange(0, std::memory_order_relaxed) * 8,
                      std::memory_order_relaxed);
    ch.window_start.store(now, std::memory_order_relaxed);
  }
  ch.win_bytes.fetch_add(len, std::memory_order_relaxed);
  s->total_traffic.fetch_add(uint64_t(len), std::memory_order_relaxed);
  s->data_sent.fetch_add(1, std::memory_order_relaxed);
}

// Packets that never left give their sequence numbers back, so the wire
// shows no gap for them. They are the tail of a batch, so the first one of
// each channel holds the number to resume from.
void Unsend(VanqSession *s, const VanqSendPacket *pkts, int n) {
  for (int i = n - 1; i >= 0; --i) {
    s->channel_seq[pkts[i].channel] = pkts[i].channel_seq;
    s->packet_seq = pkts[i].packet_seq;
  }
}

// Kernel limits of one segmented send: segments per call, and the payload
// of one IPv4 datagram before it is cut (65535 less the IP and UDP headers).
constexpr int kSegmentsMax = 64;
constexpr size_t kSegmentedBytesMax = 65535 - 20 - 8;

size_t DatagramLen(const VanqSendPacket &pkt) { return size_t(VANQ_HEADER_LEN + pkt.payload_len); }

// The entry of s->offload_state for the socket channel's packets leave by.
int8_t &OffloadState(VanqSession *s, int channel) {
  return s->offload_state[s->role == VANQ_ROLE_SERVER ? 0 : channel];
}

// Whether channel's socket may take a segmented send. The first time, the
// kernel is asked whether it knows the option at all: one that does not
// would ignore the control message and send one large datagram.
bool OffloadUsable(VanqSession *s, int fd, int channel) {
  if (!s->send_offload.load(std::memory_order_relaxed)) return false;
  int8_t &state = OffloadState(s, channel);
  if (state == 0) {
    int size = 0;
    socklen_t len = sizeof size;
    state = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0 ? 1 : -1;
  }
  return state > 0;
}

// Errors by which a socket refuses segmented sends as such (the kernel or
// the route cannot cut them, e.g. no checksum offload), as opposed to
// errors that would have met the same datagrams sent one by one.
bool OffloadRefusal(int err) {
  return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP ||
         err == EMSGSIZE;
}

// How many packets from first on may leave as one segmented send: the same
// peer (a server's batch may mix channels), all of the first one's size but
// the last, which may be shorter, within the kernel's limits.
int SegmentRun(const VanqSendPacket *pkts, const sockaddr_in *peers, bool server, int first,
               int n) {
  const size_t size = DatagramLen(pkts[first]);
  size_t total = size;
  int k = first + 1;
  while (k < n && k - first < kSegmentsMax) {
    const size_t len = DatagramLen(pkts[k]);
    if (len > size || total + len > kSegmentedBytesMax) break;
    if (server && (peers[k].sin_addr.s_addr != peers[first].sin_addr.s_addr ||
                   peers[k].sin_port != peers[first].sin_port))
      break;
    total += len;
    ++k;
    if (len < size) break;
  }
  return k - first;
}

// One sendmsg of count datagrams, an iovec each, that the kernel cuts into
// datagrams of iov[0]'s size (the last one may be shorter); peer null: the
// socket's connected peer. Returns sendmsg's result.
ssize_t SendSegmented(int fd, iovec *iov, int count, sockaddr_in *peer) {
  const uint16_t segment = uint16_t(iov[0].iov_len);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
  msghdr m{};
  m.msg_name = peer;
  m.msg_namelen = peer != nullptr ? sizeof *peer : 0;
  m.msg_iov = iov;
  m.msg_iovlen = size_t(count);
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return sendmsg(fd, &m, MSG_DONTWAIT);
}

// Bytes of the data datagrams that left.
int64_t SessionWire(const VanqSession *s) {
  return int64_t(s->total_traffic.load(std::memory_order_relaxed)) +
         int64_t{s->data_sent.load(std::memory_order_relaxed)} * VANQ_HEADER_LEN;
}

// Whether the first flight is spent: one more block (after the pending
// ones) would put more than SEND_FIRST_FLIGHT_BYTES of data datagrams, less
// the probes' reserve, on the wire, or it has lasted SEND_FIRST_FLIGHT_MS
// (elapsed_ms).
bool FirstFlightSpent(const VanqSession *s, int pending, int block_size, uint32_t elapsed_ms) {
  if (elapsed_ms >= SEND_FIRST_FLIGHT_MS) return true;
  return SessionWire(s) + int64_t{pending + 1} * DatagramBytes(block_size) >
         SEND_FIRST_FLIGHT_BYTES - SEND_PROBE_RESERVE_BYTES;
}

// Lets the tokens granted so far lapse.
void HoldTokens(VanqSession *s) {
  for (VanqChannel &ch : s->channels) ch.tokens.store(0, std::memory_order_relaxed);
}

}  // namespace

int SendPackets(VanqSession *s, VanqSendPacket *pkts, int n) {
  if (n <= 0) return 0;
  const bool server = s->role == VANQ_ROLE_SERVER;
  const int fd = ChannelSocket(s, pkts[0].channel);
  struct mmsghdr msgs[SEND_BATCH_MAX];
  struct iovec iov[SEND_BATCH_MAX];
  struct sockaddr_in peers[SEND_BATCH_MAX];
  for (int i = 0; i < n; ++i) {
    iov[i] = {pkts[i].data, DatagramLen(pkts[i])};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (server) {
      peers[i] = VanqChannelGetPeer(&s->channels[pkts[i].channel]);
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
    }
  }
  int done = 0;
  while (done < n) {
    const bool offload = n - done >= 2 && OffloadUsable(s, fd, pkts[done].channel);
    const int run = offload ? SegmentRun(pkts, peers, server, done, n) : 1;
    int rc;
    if (run < 2) {
      // Through sendmmsg up to where the next run begins.
      int upto = offload ? done + 1 : n;
      while (upto < n && SegmentRun(pkts, peers, server, upto, n) < 2) ++upto;
      rc = sendmmsg(fd, msgs + done, unsigned(upto - done), MSG_DONTWAIT);
    } else if (SendSegmented(fd, &iov[done], run, server ? &peers[done] : nullptr) >= 0) {
      rc = run;
    } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      rc = -1;
    } else {
      // Nothing of the run left. It goes again datagram by datagram, where
      // each datagram meets the error handling below; a refusal of the
      // segmented send itself holds for this socket from now on.
      if (OffloadRefusal(errno)) {
        DOLV_LOG(DOLV_LOG_INFO, kModule, "Segmented send refused (%s): datagram by datagram\n",
                 strerror(errno));
        OffloadState(s, pkts[done].channel) = -1;
      }
      rc = sendmmsg(fd, msgs + done, unsigned(run), MSG_DONTWAIT);
    }
    if (rc > 0) {
      for (int i = done; i < done + rc; ++i) CountSent(s, pkts[i]);
      done += rc;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = WaitWritable(fd);
      if (ready <= 0) {
        Unsend(s, pkts + done, n - done);
        return ready == 0 ? 0 : -1;
      }
      // Stamped again: the receiver measures delay from the send time.
      for (int i = done; i < n; ++i) StampPacket(s, &pkts[i]);
      continue;
    }
    s->ifaces[pkts[done].channel].state.store(VANQ_IFACE_ERROR);
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Send pack error: %s\n", strerror(errno));
    CountSent(s, pkts[done]);
    ++done;
  }
  return 0;
}

namespace {

// A server's send holds its file from the handshake (s->send_file): the
// sending loop reads that very file; the hold goes when the send ends.
class SendHold {
 public:
  explicit SendHold(VanqSession *s)
      : io_(&s->io_ops), file_(std::exchange(s->send_file, nullptr)) {}
  ~SendHold() { dolv_release_send(io_, file_); }
  SendHold(const SendHold &) = delete;
  SendHold &operator=(const SendHold &) = delete;
  void *Take() { return std::exchange(file_, nullptr); }

 private:
  const IOUtilOps *io_;
  void *file_;
};

// Whether any channel draws blocks now.
bool AnyDrawing(const VanqSession *s) {
  const int count = std::min(s->channel_count.load(std::memory_order_relaxed), VANQ_MAX_CHANNELS);
  for (int c = 0; c < count; ++c) {
    if (s->channels[c].drawing.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

// Notes a block packed for a channel that has not acknowledged yet.
void CountFlight(VanqChannel &ch, int len) {
  if (!ch.acked.load()) ch.flight_wire.fetch_add(int64_t{len} + VANQ_HEADER_LEN);
}

// While no channel may draw, one block (the first the receiver lacks) goes
// out on every established channel whose first flight still has room, on a
// timer whose gaps double from SEND_PROBE_FIRST_MS and start again after
// every acknowledgement. Sending loop only.
class Prober {
 public:
  // A channel draws: the next stall starts a new series.
  void Drawing() { armed_ = false; }

  // Nothing may draw. Returns 0, or an error of ReadAndPack or SendPackets.
  int Idle(VanqSession *s, VanqSendPacket *pkt, int block_size, int64_t file_size) {
    const uint32_t now = SessionNow(s);
    const uint32_t ack = s->last_ack_time.load();
    if (!armed_ || ack != ack_seen_) {
      armed_ = true;
      ack_seen_ = ack;
      gap_ = SEND_PROBE_FIRST_MS;
      next_ = now + gap_;
      return 0;
    }
    if (int32_t(now - next_) < 0) return 0;
    gap_ = std::min<uint32_t>(gap_ * 2, SEND_PROBE_MAX_MS);
    next_ = now + gap_;
    return Probe(s, pkt, block_size, file_size);
  }

 private:
  static int Probe(VanqSession *s, VanqSendPacket *pkt, int block_size, int64_t file_size) {
    BitmapList *bm = s->bitmap.load();
    int64_t block = BitmapListFirstMissing(bm);
    // Every block is held, but the final acknowledgement did not come: any
    // block draws it.
    if (block == BITMAP_NOTHING_DUE) block = bm->first_block;
    const int64_t offset = block * block_size;
    const int64_t len = offset + block_size >= file_size ? file_size - offset : block_size;
    if (len <= 0) return 0;
    const int64_t datagram = len + VANQ_HEADER_LEN;
    const int count = std::min(s->channel_count.load(), VANQ_MAX_CHANNELS);
    for (int c = 0; c < count; ++c) {
      VanqChannel &ch = s->channels[c];
      if (ch.state.load() != VANQ_CHANNEL_ESTABLISHED ||
          !FlightLeft(ch, datagram, SEND_FIRST_FLIGHT_BYTES))
        continue;
      // A server that its peer never acknowledged keeps to one first flight
      // in all: the request's source may be forged.
      if (s->role == VANQ_ROLE_SERVER && !s->peer_acked.load() &&
          SessionWire(s) + datagram > SEND_FIRST_FLIGHT_BYTES)
        return 0;
      if (int rc = ReadAndPack(s, pkt, c, block, block_size, int(len)); rc != 0) return rc;
      CountFlight(ch, int(len));
      if (SendPackets(s, pkt, 1) != 0) return DOLV_ERR_RESET;
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Probe with block %lld on channel %d [%s]\n",
               static_cast<long long>(block), c, s->name);
    }
    return 0;
  }

  bool armed_ = false;
  uint32_t ack_seen_ = 0;
  uint32_t next_ = 0;
  uint32_t gap_ = 0;
};

}  // namespace

int SendFileRoutine(VanqSession *s) {
  SendHold held(s);
  TimeDelay(SEND_START_DELAY_US);
  const int64_t init_rate = s->init_rate.load();
  for (VanqChannel &ch : s->channels) ch.send_rate.store(init_rate);

  const int64_t file_size = s->file_size.load();
  const int block_size = s->block_size.load();
  BitmapList *bitmap = s->bitmap.load();
  if (file_size == 0 && s->role == VANQ_ROLE_SERVER) {
    // Nothing to send: the receiver holds the whole (empty) file already.
    s->complete.store(1);
    DOLV_LOG(DOLV_LOG_INFO, kModule, "%s finished \n", s->name);
    return FinishSend(s, 0);
  }
  if (file_size == 0) {
    // A client's empty file counts as sent only once the server says it
    // holds it (its final acknowledgement), as for any other file.
    int err = 0;
    while (!Closing(s) && !s->complete.load()) {
      if (int32_t(SessionNow(s) - s->last_ack_time.load()) >= int32_t(s->keepalive_ms.load())) {
        err = DOLV_ERR_TIMEOUT;
        DOLV_LOG(DOLV_LOG_WARNING, kModule, "Keep alive timeout, connection interrupt [%s]\n",
                 s->name);
        break;
      }
      TimeDelay(SEND_TOKEN_PERIOD_US);
    }
    return FinishSend(s, s->complete.load() ? 0 : (err != 0 ? err : StopCause(s)));
  }
  if (file_size < 0 || block_size <= 0 || block_size > VANQ_MAX_BLOCK_SIZE || bitmap == nullptr)
    return FinishSend(s, DOLV_ERR_INVALID_ARG);

  void *file = held.Take();
  s->io_buffer = file != nullptr ? CreateIOBufferOn(file, IOBUFFER_MODE_READ, ReadAheadChunk(s),
                                                    &s->io_ops, long(file_size))
                                 : CreateIOBuffer(s->name, IOBUFFER_MODE_READ, ReadAheadChunk(s),
                                                  &s->io_ops, long(file_size));
  if (s->io_buffer == nullptr) return FinishSend(s, DOLV_ERR_STORAGE);

  try {
    s->token_thread = std::thread(TokenBucketGenerator, s);
    s->token_started.store(true);
  } catch (const std::system_error &) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Create token bucket generator failed \n");
    return FinishSend(s, DOLV_ERR_NO_MEMORY);
  }

  // Packets gather while tokens are at hand and leave together; allocated
  // once per transfer, never per packet.
  std::unique_ptr<VanqSendPacket[]> batch(new (std::nothrow) VanqSendPacket[SEND_BATCH_MAX]);
  if (!batch) return FinishSend(s, DOLV_ERR_NO_MEMORY);
  int pending = 0;
  int batch_limit = SEND_BATCH_MAX;
  BatchPacer pacer;
  // A client's channels leave by different sockets, so its batches hold one
  // channel each.
  const bool one_channel_batches = s->role != VANQ_ROLE_SERVER;
  auto flush = [&] {
    int rc = SendPackets(s, batch.get(), pending);
    pacer.Sent(pending);
    pending = 0;
    return rc;
  };

  const uint32_t keepalive_ms = s->keepalive_ms.load();
  // A client's peer answered its handshake from the address it sends to; a
  // server's may be a forged source that never asked (FirstFlightSpent).
  bool first_flight = s->role == VANQ_ROLE_SERVER;
  const uint32_t flight_start = SessionNow(s);
  Prober prober;
  const int64_t draw_limit = SEND_FIRST_FLIGHT_BYTES - SEND_PROBE_RESERVE_BYTES;
  int err = 0;
  while (!Closing(s)) {
    if (s->complete.load()) break;
    if (KeepAliveExpired(SessionNow(s), s->last_ack_time.load(), keepalive_ms)) {
      err = DOLV_ERR_TIMEOUT;
      s->state.store(VANQ_STATE_CLOSING);
      DOLV_LOG(DOLV_LOG_WARNING, kModule, "Keep alive timeout, connection interrupt [%s]\n",
               s->name);
      break;
    }
    first_flight = first_flight && !s->peer_acked.load();
    if (first_flight &&
        FirstFlightSpent(s, pending, block_size, SessionNow(s) - flight_start)) {
      if (pending > 0 && flush() != 0) {
        err = DOLV_ERR_RESET;
        break;
      }
      // What the wait earns would leave as a burst once the peer answers.
      HoldTokens(s);
      if (prober.Idle(s, &batch[0], block_size, file_size) != 0) {
        err = DOLV_ERR_RESET;
        break;
      }
      TimeDelay(SEND_TOKEN_PERIOD_US);
      continue;
    }
    // A new batch waits for its turn before it takes a token, so that its
    // packets are stamped when they leave.
    if (pending == 0 && (batch_limit = pacer.Begin(s, block_size)) == 0) continue;
    // Polling here rather than blocking in WaitForToken keeps the
    // completion and keep-alive checks running while no token comes.
    int channel = TryTakeToken(s);
    if (channel < 0) {
      if (pending > 0) {
        if (flush() != 0) {
          err = DOLV_ERR_RESET;
          break;
        }
        continue;
      }
      if (!AnyDrawing(s) && prober.Idle(s, &batch[0], block_size, file_size) != 0) {
        err = DOLV_ERR_RESET;
        break;
      }
      TimeDelay(SEND_TOKEN_PERIOD_US);
      continue;
    }
    prober.Drawing();
    VanqChannel &ch = s->channels[channel];
    // The token thread may have granted a few blocks past a first flight.
    if (!FlightLeft(ch, DatagramBytes(block_size), draw_limit)) {
      ch.tokens.store(0);
      continue;
    }
    if (pending > 0 && one_channel_batches && batch[0].channel != channel && flush() != 0) {
      err = DOLV_ERR_RESET;
      break;
    }
    const int64_t block = BitmapListNextBlock(bitmap);
    // Nothing due until the next acknowledgement: the token lapses, so that
    // no burst builds up meanwhile.
    if (block == BITMAP_NOTHING_DUE) continue;
    const int64_t offset = block * block_size;
    const int64_t len = offset + block_size >= file_size ? file_size - offset : block_size;
    if (len <= 0) continue;  // a position past the last block
    if (ReadAndPack(s, &batch[pending], channel, block, block_size, int(len)) != 0) {
      err = DOLV_ERR_RESET;
      break;
    }
    CountFlight(ch, int(len));
    if (++pending >= batch_limit && flush() != 0) {
      err = DOLV_ERR_RESET;
      break;
    }
  }
  // What was packed before the end goes out as it would have one by one.
  if (flush() != 0 && err == 0) err = DOLV_ERR_RESET;
  if (err == DOLV_ERR_RESET)
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "Send block err : %s\n", strerror(errno));
  int result = s->complete.load() ? 0 : (err != 0 ? err : StopCause(s));
  return FinishSend(s, result);
}

int processDolvAck(VanqSession *s, const uint8_t *dgram, int len) {
  if (s == nullptr || dgram == nullptr || len < 0) return DOLV_ERR_INVALID_ARG;
  VanqAck ack;
  VanqAckReader reader;
  if (VanqParseAck(dgram, size_t(len), &ack, &reader) != 0) return DOLV_ERR_INVALID_ARG;
  const uint16_t no = ack.ack_no;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Proc Ack no: %d ,len : %d\n", no, len);
  const int ahead = seqnoOffset(no, s->last_ack_no.load());
  if (ahead < 0) return DOLV_ERR_STALE_ACK;
  const uint32_t now = SessionNow(s);
  const uint32_t sent = s->data_sent.load();
  const int32_t since = static_cast<int32_t>(now - s->last_ack_time.load());
  if (ahead > AckAheadAllowed(sent - s->data_sent_at_ack, uint32_t(std::max(since, 0)))) {
    DOLV_LOG(DOLV_LOG_INFO, kModule, "Ack no %d far ahead of %d dropped [%s]\n", no,
             s->last_ack_no.load(), s->name);
    return DOLV_ERR_STALE_ACK;
  }
  if (!VanqEncryptionAgrees(s, ack.header.encrypted, "acknowledgements")) return DOLV_ERR_RESET;

  s->last_ack_time.store(now);
  s->data_sent_at_ack = sent;
  s->peer_acked.store(true);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Ack recv time %u \n", now);
  if (ack.is_reset) {
    DOLV_LOG(DOLV_LOG_INFO, kModule, " [0x%p]===CONNECTION RST \n", static_cast<void *>(s));
    return DOLV_ERR_RESET;
  }

  BitmapList *bitmap = s->bitmap.load();
  VanqAckRecord rec;
  while (VanqAckNextRecord(&reader, &rec) == 1) {
    if (rec.type == VANQ_REC_CHANNEL_REPORT) {
      if (rec.sub >= VANQ_MAX_CHANNELS) continue;
      VanqChannel &ch = s->channels[rec.sub];
      const VanqChannelReport &r = rec.report;
      if (r.dictated_rate != 0) {
        if (int64_t(r.dictated_rate) != ch.send_rate.load()) ch.tokens.exchange(0);
        ch.send_rate.store(r.dictated_rate);
      }
      if (r.rtt_ms > 0) {
        const int rtt = r.rtt_ms;
        ch.rtt.store(rtt);
        const int connect_rtt = ch.connect_rtt.load();
        if (connect_rtt > 0 && rtt > SEND_RTT_CUT_MIN_MS &&
            int64_t(rtt) > SEND_RTT_CUT_FACTOR * int64_t(connect_rtt))
          ch.send_rate.store(ch.send_rate.load() * SEND_RTT_CUT_KEEP_PCT / 100);
        BitmapUpdateRTMO(bitmap, rtt);
      }
      ch.jitter.store(r.jitter_ms);
      ch.last_packets.store(int(std::min<uint32_t>(r.received, INT32_MAX)));
      ch.last_lost.store(int(std::min<uint32_t>(r.lost, INT32_MAX)));
      ch.rate_bps.store(r.rate_bps);
    } else if (rec.type == VANQ_REC_BITMAP) {
      BitmapListUpdateFirstIndex(bitmap, rec.first_missing);
      if (rec.value_len > 8)
        BitmapListUpdateInfo(bitmap, rec.bitmap, rec.bitmap_len, rec.first_bit);
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Proc ack : bitmap off: %d  length: %d\n",
               int(rec.first_bit), rec.bitmap_len);
      if (rec.sub == 1) {
        s->complete.store(1);
        s->state.store(VANQ_STATE_CLOSING);
        DOLV_LOG(DOLV_LOG_INFO, kModule, "%s finished \n", s->name);
      }
    }
  }
  s->last_ack_no.store(no);
  return 0;
}
