// Data packets of a vanq sender: packing, and the batches handed to the
// kernel; see sendbatch.h.
#include "engine/vanq/sendbatch.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

#include "engine/engine_log.h"

namespace {

constexpr char kModule[] = "send";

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

}  // namespace

int64_t MonotonicUs() {
  // Monotonic, unlike a wall clock: a clock step must not grant a burst.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Bytes one data datagram of a full block takes (payload and header).
int64_t DatagramBytes(int block_size) { return int64_t{block_size} + VANQ_HEADER_LEN; }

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

}  // namespace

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

namespace {

// Bookkeeping of a packet that left: interface bytes, the channel's sent
// count and one-second window, the session's traffic. A packet whose send
// failed is counted nowhere: it did not leave.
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

// Where a server session's packet goes: its channel's peer, and this host's
// address the packet leaves from.
struct Route {
  sockaddr_in peer;
  uint32_t local;
};

bool SameRoute(const Route &a, const Route &b) {
  return a.peer.sin_addr.s_addr == b.peer.sin_addr.s_addr && a.peer.sin_port == b.peer.sin_port &&
         a.local == b.local;
}

// How many packets from first on may leave as one segmented send: the same
// route (a server's batch may mix channels), all of the first one's size but
// the last, which may be shorter, within the kernel's limits.
int SegmentRun(const VanqSendPacket *pkts, const Route *routes, bool server, int first, int n) {
  const size_t size = DatagramLen(pkts[first]);
  size_t total = size;
  int k = first + 1;
  while (k < n && k - first < kSegmentsMax) {
    const size_t len = DatagramLen(pkts[k]);
    if (len > size || total + len > kSegmentedBytesMax) break;
    if (server && !SameRoute(routes[k], routes[first])) break;
    total += len;
    ++k;
    if (len < size) break;
  }
  return k - first;
}

// One sendmsg of count datagrams, an iovec each, that the kernel cuts into
// datagrams of iov[0]'s size (the last one may be shorter); route null: the
// socket's connected peer. Returns sendmsg's result.
ssize_t SendSegmented(int fd, iovec *iov, int count, Route *route) {
  const uint16_t segment = uint16_t(iov[0].iov_len);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment) + VANQ_SOURCE_SPACE] = {};
  auto *c = reinterpret_cast<cmsghdr *>(control);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  memcpy(CMSG_DATA(c), &segment, sizeof segment);
  size_t used = CMSG_SPACE(sizeof segment);
  if (route != nullptr) used += VanqSourceControl(control + used, route->local);
  msghdr m{};
  m.msg_name = route != nullptr ? &route->peer : nullptr;
  m.msg_namelen = route != nullptr ? sizeof route->peer : 0;
  m.msg_iov = iov;
  m.msg_iovlen = size_t(count);
  m.msg_control = control;
  m.msg_controllen = used;
  return sendmsg(fd, &m, MSG_DONTWAIT);
}

}  // namespace

int SendPackets(VanqSession *s, VanqSendPacket *pkts, int n) {
  if (n <= 0) return 0;
  const bool server = s->role == VANQ_ROLE_SERVER;
  const int fd = ChannelSocket(s, pkts[0].channel);
  struct mmsghdr msgs[SEND_BATCH_MAX];
  struct iovec iov[SEND_BATCH_MAX];
  Route routes[SEND_BATCH_MAX];
  alignas(cmsghdr) char control[SEND_BATCH_MAX][VANQ_SOURCE_SPACE];
  for (int i = 0; i < n; ++i) {
    iov[i] = {pkts[i].data, DatagramLen(pkts[i])};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (server) {
      const VanqChannel &ch = s->channels[pkts[i].channel];
      routes[i] = {VanqChannelGetPeer(&ch), ch.local.load(std::memory_order_relaxed)};
      msgs[i].msg_hdr.msg_name = &routes[i].peer;
      msgs[i].msg_hdr.msg_namelen = sizeof routes[i].peer;
      memset(control[i], 0, sizeof control[i]);
      msgs[i].msg_hdr.msg_controllen = VanqSourceControl(control[i], routes[i].local);
      if (msgs[i].msg_hdr.msg_controllen > 0) msgs[i].msg_hdr.msg_control = control[i];
    }
  }
  int done = 0;
  while (done < n) {
    const bool offload = n - done >= 2 && OffloadUsable(s, fd, pkts[done].channel);
    const int run = offload ? SegmentRun(pkts, routes, server, done, n) : 1;
    int rc;
    if (run < 2) {
      // Through sendmmsg up to where the next run begins.
      int upto = offload ? done + 1 : n;
      while (upto < n && SegmentRun(pkts, routes, server, upto, n) < 2) ++upto;
      rc = sendmmsg(fd, msgs + done, unsigned(upto - done), MSG_DONTWAIT);
    } else if (SendSegmented(fd, &iov[done], run, server ? &routes[done] : nullptr) >= 0) {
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
      SessionSendPassed(s);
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
    // The packet did not leave and its path stays in use: the failure may
    // pass (sendfail.h). Its block stays missing and goes again; the numbers
    // it took show as a loss, which it is.
    SessionSendFailed(s, errno, "data");
    ++done;
  }
  return 0;
}
