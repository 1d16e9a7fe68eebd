// vanq session record and lifecycle: creation defaults, the end event, the
// acknowledgement send-time ring, channel addresses and the small time,
// semaphore and socket helpers. Threads and locks: see session.h.
#include "engine/vanq/session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine_log.h"
#include "engine/storage.h"
#include "engine/transfer_rules.h"

// Module tag that every log line and transfer-rule helper call in this file passes along.
#define MODULE "v2_impl"

/* ------------------------------------------------------------------------ */
/* AckBuf                                                                   */
/* ------------------------------------------------------------------------ */

namespace {

// Entry: bit 48 valid, bits 47-32 number, bits 31-0 send time.
constexpr uint64_t kEntryValid = uint64_t{1} << 48;

// Valid bit, 16-bit number and 32-bit time share one word, so a lockless reader gets all three
// from one atomic load. The valid bit tells a real entry from a zeroed slot even when number and
// time are both 0. Example: no 5, time 1000 gives (1<<48)|(5<<32)|1000.
uint64_t PackEntry(uint16_t no, uint32_t time) {
  return kEntryValid | (uint64_t{no} << 32) | time;
}

// Head: first + 1, last + 1 (0 = -1), first number, last number; 16 bits each.
uint64_t PackHead(const AckBufState &st) {
  // Both indices are stored plus one so that -1 (empty) packs as 0; first 3 and last 7 pack as 4
  // and 8. This holds only while ACKBUF_SIZE is at most 65535. The whole ring state fits one
  // atomic word, so readers never see first and first_no out of step.
  return (uint64_t(uint16_t(st.first + 1)) << 48) | (uint64_t(uint16_t(st.last + 1)) << 32) |
         (uint64_t{st.first_no} << 16) | st.last_no;
}

AckBufState UnpackHead(uint64_t h) {
  AckBufState st;
  // Subtracting one restores the stored index; a zero field gives back -1, the empty mark.
  st.first = int((h >> 48) & 0xFFFF) - 1;
  st.last = int((h >> 32) & 0xFFFF) - 1;
  st.first_no = uint16_t(h >> 16);
  st.last_no = uint16_t(h);
  return st;
}

// First and last of -1 mark an empty ring; the numbers are unused then.
constexpr AckBufState kEmptyRing{-1, -1, 0, 0};

}  // namespace

// With every slot zero no entry carries the valid bit, so each lookup misses until appendAckRec
// fills a slot.
AckBuf::AckBuf() {
  for (auto &r : recs) r.store(0, std::memory_order_relaxed);
  head.store(PackHead(kEmptyRing), std::memory_order_relaxed);
}

// Runs under the write mutex so it cannot interleave with an append. The head is emptied before
// the slots, so a reader that loads the new head reports not-found at once.
void initAckBuf(AckBuf *ab) {
  if (ab == nullptr) return;
  std::lock_guard<std::mutex> lk(ab->write_mutex);
  ab->head.store(PackHead(kEmptyRing), std::memory_order_release);
  for (auto &r : ab->recs) r.store(0, std::memory_order_relaxed);
}

// Writers serialize on write_mutex; readers take no lock. Each entry is stored with release before
// the head that covers it, so a reader that acquires the new head also sees its entry.
void appendAckRec(AckBuf *ab, uint16_t no, uint32_t time) {
  if (ab == nullptr) return;
  std::lock_guard<std::mutex> lk(ab->write_mutex);
  AckBufState st = UnpackHead(ab->head.load(std::memory_order_relaxed));
  // The first append starts the ring at slot 0, with first and last number both set to no.
  if (st.first < 0) {
    st = AckBufState{0, 0, no, no};
    ab->recs[0].store(PackEntry(no, time), std::memory_order_release);
  } else {
    // When last catches up with first, the ring is full. Example with ACKBUF_SIZE N: after N
    // appends first is 0 and last is N-1; the next append moves last to 0, first moves to 1, and
    // slot 0 is overwritten, so N entries stay.
    st.last = (st.last + 1) % ACKBUF_SIZE;
    if (st.last == st.first) {
      // Full: the oldest entry gives way.
      st.first = (st.first + 1) % ACKBUF_SIZE;
      // The new first slot still holds the oldest surviving entry, so its number becomes first_no.
      st.first_no = uint16_t(ab->recs[st.first].load(std::memory_order_relaxed) >> 32);
    }
    ab->recs[st.last].store(PackEntry(no, time), std::memory_order_release);
    st.last_no = no;
  }
  ab->head.store(PackHead(st), std::memory_order_release);
}

// Lookup assumes numbers were appended one apart, so an entry's slot follows from its distance to
// first_no. An offset larger than the ring wraps onto another entry, which the number check then
// rejects.
int getAckSendTime(AckBuf *ab, uint16_t no, uint32_t *time) {
  if (ab == nullptr || time == nullptr) return DOLV_ERR_INVALID_ARG;
  AckBufState st = UnpackHead(ab->head.load(std::memory_order_acquire));
  if (st.first < 0) return DOLV_ERR_NOT_FOUND;
  int offset = seqnoOffset(no, st.first_no);
  // A negative offset from seqnoOffset is reported as an invalid argument, not as a miss.
  if (offset < 0) return DOLV_ERR_INVALID_ARG;
  int pos = (offset + st.first) % ACKBUF_SIZE;
  uint64_t e = ab->recs[pos].load(std::memory_order_acquire);
  // The slot may already hold a newer entry than the head snapshot covered; comparing the stored
  // number makes sure the returned time belongs to no.
  if ((e & kEntryValid) == 0 || uint16_t(e >> 32) != no) return DOLV_ERR_NOT_FOUND;
  *time = uint32_t(e);
  return 0;
}

// One acquire load gives first, last and both numbers as one consistent set.
AckBufState AckBufSnapshot(const AckBuf *ab) {
  return UnpackHead(ab->head.load(std::memory_order_acquire));
}

/* ------------------------------------------------------------------------ */
/* Channel addresses                                                        */
/* ------------------------------------------------------------------------ */

namespace {
constexpr uint64_t kPeerValid = uint64_t{1} << 48;
}

void VanqChannelSetPeer(VanqChannel *ch, const struct sockaddr_in *addr) {
  uint64_t v = kPeerValid | (uint64_t{ntohl(addr->sin_addr.s_addr)} << 16) | ntohs(addr->sin_port);
  ch->peer.store(v, std::memory_order_release);
  ch->addr_len.store(int(sizeof(sockaddr_in)), std::memory_order_relaxed);
}

struct sockaddr_in VanqChannelGetPeer(const VanqChannel *ch) {
  uint64_t v = ch->peer.load(std::memory_order_acquire);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(uint32_t(v >> 16));
  a.sin_port = htons(uint16_t(v));
  return a;
}

/* ------------------------------------------------------------------------ */
/* Time, randomness, semaphores, sockets                                    */
/* ------------------------------------------------------------------------ */

uint32_t TimeNowJiffies(uint32_t base) {
  // A base of 0 returns the absolute clock; any other base gives the wrapping difference from it.
  uint32_t now = TimeNowJiffies();
  return base != 0 ? now - base : now;
}

void TimeDelay(long usec) {
  if (usec <= 0) return;
  // Splits microseconds into a timespec: 1500000 becomes 1 s and 500000000 ns.
  struct timespec req{usec / 1000000, (usec % 1000000) * 1000};
  struct timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

uint32_t TimeSubUsec(const struct timeval *a, const struct timeval *b) {
  // Computes a minus b in microseconds and truncates it to 32 bits, so a negative difference wraps
  // to a large value.
  int64_t d = (int64_t(a->tv_sec) - b->tv_sec) * 1000000 + (a->tv_usec - b->tv_usec);
  return uint32_t(d);
}

void TimeAddUsec(struct timeval *tv, long usec) {
  int64_t total = int64_t(tv->tv_usec) + usec;
  tv->tv_sec += total / 1000000;
  tv->tv_usec = total % 1000000;
  // Division truncates toward zero, so a negative total needs borrowing. Example: tv_usec 200000
  // plus -500000 gives -300000 with no seconds moved; the borrow makes it 700000 and takes one
  // second off.
  if (tv->tv_usec < 0) {
    tv->tv_usec += 1000000;
    tv->tv_sec -= 1;
  }
}

uint32_t random_uint(void) {
  uint32_t v = 0;
  // A failure also returns 0, so callers cannot tell it from a random 0.
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) return 0;
  return v;
}

// Counting semaphore built from a mutex and a condition variable; count is read and changed only
// under m.
struct os_sem {
  std::mutex m;
  std::condition_variable cv;
  unsigned int count = 0;
};

int os_sem_init(os_sem_t **sem, unsigned int value) {
  if (sem == nullptr) return DOLV_ERR_INVALID_ARG;
  *sem = new (std::nothrow) os_sem;
  if (*sem == nullptr) return DOLV_ERR_NO_MEMORY;
  (*sem)->count = value;
  return 0;
}

void os_sem_destroy(os_sem_t *sem) { delete sem; }

void os_sem_wait(os_sem_t *sem) {
  std::unique_lock<std::mutex> lk(sem->m);
  // The predicate form absorbs spurious wakeups; the count only drops once it is positive.
  sem->cv.wait(lk, [sem] { return sem->count > 0; });
  --sem->count;
}

void os_sem_post(os_sem_t *sem) {
  {
    std::lock_guard<std::mutex> lk(sem->m);
    ++sem->count;
  }
  // Notifying after the lock is released spares the woken waiter an immediate block on m; one post
  // wakes at most one waiter.
  sem->cv.notify_one();
}

int os_sem_wait_timeout(os_sem_t *sem, long usec) {
  std::unique_lock<std::mutex> lk(sem->m);
  // A steady-clock deadline keeps wall-clock changes from stretching or cutting the wait; a
  // negative timeout only checks the count once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(usec < 0 ? 0 : usec);
  if (!sem->cv.wait_until(lk, deadline, [sem] { return sem->count > 0; })) return -1;
  --sem->count;
  return 0;
}

namespace {
// A socket that keeps refusing would otherwise spin for ever.
constexpr int kSockRetries = 100;
}

// Retries EINTR at once and EAGAIN or EWOULDBLOCK after a 1 ms sleep, at most kSockRetries times,
// so a full socket is given up after about 100 ms. The return is send's last result.
int sock_send(int fd, const void *buf, size_t len) {
  ssize_t n = -1;
  for (int i = 0; i < kSockRetries; ++i) {
    n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    const int err = errno;
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "send error: %s\n", strerror(err));
    if (err != EINTR) TimeDelay(1000);
  }
  return int(n);
}

void SessionSendFailed(VanqSession *s, int err, const char *what) {
  // Failed returns a count only when a log line is due, so this warning appears at most once per
  // VANQ_SEND_FAIL_LOG_MS for each session.
  const uint32_t count = s->send_failures.Failed(err, SessionNow(s));
  if (count == 0) return;
  DOLV_LOG(DOLV_LOG_WARNING, MODULE,
           "Send failed (%s): %s; %u datagram(s) not sent since the last line, tried again "
           "until the peer's silence ends the transfer [%s]\n",
           what, strerror(err), count, s->name);
}

void SessionSendPassed(VanqSession *s) {
  // Passing clears the failing mark; the failures still unlogged are reported once their line is
  // due.
  const uint32_t count = s->send_failures.Passed(SessionNow(s));
  if (count == 0) return;
  DOLV_LOG(DOLV_LOG_WARNING, MODULE, "Sends pass again; %u datagram(s) not sent before [%s]\n",
           count, s->name);
}

// Called when silence ends a session. If sends were failing at that moment, their errno is kept in
// send_end_errno and the end becomes a socket error rather than a timeout.
int SessionSilenceCause(VanqSession *s) {
  const int err = s->send_failures.Failing();
  if (err == 0) return DOLV_ERR_TIMEOUT;
  s->send_end_errno.store(err);
  DOLV_LOG(DOLV_LOG_ERROR, MODULE, "The peer went silent while sends failed: %s [%s]\n",
           strerror(err), s->name);
  return DOLV_ERR_SOCKET;
}

int SessionSendOn(VanqSession *s, int fd, const void *buf, size_t len, const char *what) {
  const int n = sock_send(fd, buf, len);
  // errno is saved right after the send and restored after the bookkeeping, so the caller sees the
  // send's own errno and not one left by logging.
  const int err = errno;
  if (n < 0) {
    SessionSendFailed(s, err, what);
  } else {
    SessionSendPassed(s);
  }
  errno = err;
  return n;
}

/* ------------------------------------------------------------------------ */
/* Session record                                                           */
/* ------------------------------------------------------------------------ */

VanqSession::VanqSession() {
  INIT_LIST_HEAD(&list);
  // The owner back-pointer lets code that walks the list get from a node to its session.
  list.owner = this;
  INIT_LIST_HEAD(&active_list);
  INIT_LIST_HEAD(&backlog_list);
}

VanqSession::~VanqSession() = default;

bool VanqTransferNameOk(const char *name) { return dolv_transfer_name_ok(name, MODULE); }

long VanqDataFileSize(const IOUtilOps *io, const char *name) {
  return dolv_data_file_size(io, name);
}

BitmapList *VanqVouchedResumeState(const IOUtilOps *io, const char *name, BitmapList *bm,
                                   long data_size) {
  return dolv_vouched_resume_state(io, name, bm, data_size, MODULE);
}

// A nonzero bits value means the peer encrypts. Any disagreement with this side's encryption type
// stops the session with DOLV_ERR_INVALID_DATA. Example: peer bits 0 while encrypt_type is not
// DOLV_CRYPT_NONE.
bool VanqEncryptionAgrees(VanqSession *s, int bits, const char *what) {
  const int type = s->encrypt_type.load();
  const bool peer_encrypts = bits != 0;
  if (peer_encrypts == (type != DOLV_CRYPT_NONE)) return true;
  DOLV_LOG(DOLV_LOG_ERROR, MODULE,
           "Encryption mismatch: the peer's %s are %s, this side's encryption type is %d [%s]\n",
           what, peer_encrypts ? "encrypted" : "not encrypted", type, s->name);
  SessionStop(s, DOLV_ERR_INVALID_DATA);
  return false;
}

bool VanqClaimReceive(VanqSession *s) {
  // Claiming again after a success is a no-op; the flag is set only once the claim has succeeded.
  if (s->receive_claimed.load()) return true;
  if (!dolv_claim_receive(s->io_ops.pPrivData, s->name)) return false;
  s->receive_claimed.store(true);
  return true;
}

void VanqReleaseReceive(VanqSession *s) {
  // The exchange lets only the caller that flips the flag release the claim.
  if (s->receive_claimed.exchange(false)) dolv_release_receive(s->io_ops.pPrivData, s->name);
}

// Counts callers under wait_mutex and records whether closing had already begun when this caller
// entered.
CallGuard::CallGuard(VanqSession *s) : s_(s) {
  std::lock_guard<std::mutex> lk(s_->wait_mutex);
  ++s_->callers;
  closing_ = s_->closing;
}

CallGuard::~CallGuard() {
  std::lock_guard<std::mutex> lk(s_->wait_mutex);
  --s_->callers;
  // Each departure wakes every wait_cond waiter so that any of them can re-check callers.
  s_->wait_cond.notify_all();
}

// Time since base_time, which CreateSession sets; the subtraction wraps at 32 bits.
uint32_t SessionNow(const VanqSession *s) { return TimeNowJiffies() - s->base_time; }

int64_t VanqPayloadCap(int64_t wire_cap, int block_size) {
  if (wire_cap <= 0) return 0;
  if (block_size <= 0) return wire_cap;
  // Scales a wire rate to its payload share, block_size / (block_size + VANQ_WIRE_OVERHEAD). The
  // 128-bit product cannot overflow.
  const auto payload = static_cast<__int128>(wire_cap) * block_size / (block_size + VANQ_WIRE_OVERHEAD);
  // A positive cap never rounds down to 0: a wire cap of 1 gives 0 after division and is raised to
  // 1.
  return std::max<int64_t>(1, static_cast<int64_t>(payload));
}

int64_t SessionPayloadCap(const VanqSession *s) {
  return VanqPayloadCap(s->max_rate.load(std::memory_order_relaxed),
                        s->block_size.load(std::memory_order_relaxed));
}

uint32_t VanqQuietMs(int rtt_ms, uint32_t min_ms) {
  // A negative rtt counts as 0; the slack is added, and the result never falls below min_ms.
  const int64_t quiet = int64_t{std::max(rtt_ms, 0)} + VANQ_REBIND_RTT_SLACK_MS;
  return uint32_t(std::max<int64_t>(quiet, min_ms));
}

// Returns the number before the increment, wrapping at 16 bits.
uint16_t SessionAdvanceAckNo(VanqSession *s) { return s->ack_no.fetch_add(1); }

VanqSession *CreateSession(int role) {
  VanqSession *s = new (std::nothrow) VanqSession;
  if (s == nullptr) return nullptr;
  // A predictable id would let an outsider inject into or reset a transfer.
  for (int i = 0; i < 8 && s->session_id == 0; ++i) {
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&s->session_id), sizeof s->session_id) != 1)
      s->session_id = 0;
  }
  bool ok = s->session_id != 0;
  s->role = role;
  dolv_init_key_material(s->key, s->iv);
  // Gives each of the first bwe_count channels an estimator, stopping at the first that cannot be
  // made.
  for (int i = 0; ok && i < s->bwe_count; ++i) {
    s->channels[i].bwe = BweCreate();
    ok = s->channels[i].bwe != nullptr;
  }
  ok = ok && os_sem_init(&s->accept_sem, 0) == 0 && os_sem_init(&s->end_sem, 0) == 0;
  if (!ok) {
    // Cleans up whatever was built before the failure.
    DestroySession(s);
    return nullptr;
  }
  // base_time is set only on success, so SessionNow counts from creation.
  s->base_time = TimeNowJiffies();
  DOLV_LOG(DOLV_LOG_INFO, MODULE, "Create session id: 0x%x\n", s->session_id);
  return s;
}

void DestroySession(VanqSession *s) {
  if (s == nullptr) return;
  VanqReleaseReceive(s);
  if (s->io_buffer != nullptr) {
    DestroyIOBuffer(s->io_buffer);
    s->io_buffer = nullptr;
  }
  DestroyBitmapList(s->bitmap.exchange(nullptr));
  // A session with a parent leaves the socket open, since the parent closes it.
  if (s->parent == nullptr && s->sock >= 0) close(s->sock);
  s->sock = -1;
  for (auto &itf : s->ifaces) {
    if (itf.sock >= 0) close(itf.sock);
    itf.sock = -1;
  }
  os_sem_destroy(s->accept_sem);
  os_sem_destroy(s->end_sem);
  for (auto &ch : s->channels) {
    BweDestroy(ch.bwe);
    ch.bwe = nullptr;
  }
  EVPOSSL_Destroy(s->evp);
  delete s;
}

// Only the first event sticks; a later one is logged and refused with DOLV_ERR_BUSY. The test and
// the set share wait_mutex, so two callers cannot both win.
int SessionEndWithEvent(VanqSession *s, int event) {
  std::lock_guard<std::mutex> lk(s->wait_mutex);
  int was = s->end_event.load();
  if (was != 0) {
    DOLV_LOG(DOLV_LOG_WARNING, MODULE, "session(%p) event has been set to %d already\n",
             static_cast<void *>(s), was);
    return DOLV_ERR_BUSY;
  }
  s->end_event.store(event);
  s->wait_cond.notify_all();
  return 0;
}

void SessionStop(VanqSession *s, int err) {
  if (err != 0) {
    // The first cause of an end is what the caller needs: a FIN or stop arriving after
    // a failure must not replace it.
    int none = 0;
    // Before closing, err overwrites last_error; once closing, it fills last_error only while it
    // is still 0. Example: a failure stores X and closes; a later FIN stop with Y leaves X. A call
    // with err 0 leaves last_error as it is.
    if (s->state.load() != VANQ_STATE_CLOSING) {
      s->last_error.store(err);
    } else {
      s->last_error.compare_exchange_strong(none, err);
    }
  }
  // Its name is free once what came is stored: a handshake of the name
  // meanwhile may wait for that.
  if (s->receive_claimed.load()) dolv_mark_receive_ending(s->io_ops.pPrivData, s->name);
  // Setting the state under wait_mutex keeps a waiter that checks it under the same lock from
  // missing the notify.
  std::lock_guard<std::mutex> lk(s->wait_mutex);
  s->state.store(VANQ_STATE_CLOSING);
  s->wait_cond.notify_all();
}

// Builds one IP_PKTINFO control message that fixes the source address (network order). A local of
// 0 adds no control, and the kernel picks the source.
size_t VanqSourceControl(void *control, uint32_t local) {
  if (local == 0) return 0;
  auto *c = static_cast<cmsghdr *>(control);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = local;
  memcpy(CMSG_DATA(c), &info, sizeof info);
  return VANQ_SOURCE_SPACE;
}

int SessionSendTo(VanqSession *s, const void *buf, size_t len, const struct sockaddr_in *addr,
                  uint32_t local) {
  alignas(cmsghdr) char control[VANQ_SOURCE_SPACE] = {};
  iovec iov{const_cast<void *>(buf), len};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in *>(addr);
  m.msg_namelen = sizeof *addr;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_controllen = VanqSourceControl(control, local);
  if (m.msg_controllen > 0) m.msg_control = control;
  // A child session sends on its parent's socket, so it locks the parent's send_mutex; sends
  // sharing one socket are serialized.
  VanqSession *owner = s->parent != nullptr ? s->parent : s;
  ssize_t n;
  {
    std::lock_guard<std::mutex> lk(owner->send_mutex);
    n = sendmsg(s->sock, &m, MSG_NOSIGNAL);
  }
  const int err = errno;
  if (n < 0) {
    SessionSendFailed(s, err, "acknowledgement or control");
  } else {
    SessionSendPassed(s);
  }
  errno = err;
  return int(n);
}

int SessionSendToChannel(VanqSession *s, const void *buf, size_t len, const VanqChannel &ch) {
  const sockaddr_in to = VanqChannelGetPeer(&ch);
  // Peer and local address are read from the channel's atomics on every call, so a rebinding takes
  // effect on the next send.
  return SessionSendTo(s, buf, len, &to, ch.local.load(std::memory_order_relaxed));
}

int GenerateHandshake(VanqSession *s, uint8_t *out, size_t cap, int code) {
  VanqHandshakeInfo info{};
  const int direction = s->direction.load();
  info.direction = direction;
  int64_t size = s->file_size.load();
  // A negative or zero file size is sent as 0.
  info.file_size = size > 0 ? uint64_t(size) : 0;
  info.block_size = uint32_t(s->block_size.load());
  info.name = s->name;
  if (s->role == VANQ_ROLE_CLIENT && s->auth_len > 0) {
    info.blob = s->auth_blob;
    info.blob_len = s->auth_len;
  }
  // Only the side that receives the file tells the other what it holds.
  const bool receives = (s->role == VANQ_ROLE_SERVER) == (direction == VANQ_DIRECTION_SEND);
  uint8_t resume[VANQ_HS_MAX_BITMAP];
  BitmapList *bm = s->bitmap.load();
  if (receives && bm != nullptr) {
    int len = int(sizeof resume);
    int64_t offset = 0;
    // Only the first bitmap node goes out; len is the buffer size in and the node's length out.
    if (BitmapListGetFirstNode(bm, resume, &len, &offset) == 0) {
      info.has_bitmap = 1;
      info.bitmap_offset = uint64_t(offset);
      info.bitmap = resume;
      info.bitmap_len = size_t(len);
    }
  }
  // Hands the filled info to the GenerateHandshake overload that encodes it.
  return GenerateHandshake(&info, out, cap, code);
}

// The context is built on the first call and cached. Later calls return it whatever type and
// direction they pass; a failed build is tried again on the next call.
EVPOSSL *SessionCipher(VanqSession *s, int type, DolvCipherDirection direction) {
  if (s->evp == nullptr)
    s->evp = DolvKeyedContext(type, direction, s->key, s->iv, DOLV_KEY_FORM_TEXT);
  return s->evp;
}

namespace {

// The FORCE variants pass the host's rmem_max / wmem_max when privileged;
// the plain ones (clamped by the kernel) are the fallback.
void SizeSocketBuffers(int fd, int rcv) {
  // The receive buffer asked for is never below VANQ_SOCKET_RCVBUF_MIN.
  int r = std::max(rcv, VANQ_SOCKET_RCVBUF_MIN);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &r, sizeof r) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r, sizeof r);
  int w = VANQ_SOCKET_SNDBUF;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &w, sizeof w) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &w, sizeof w);
}

}  // namespace

// A UDP socket for a new client interface at index iface_count.
int NewInterfaceSocket(VanqSession *s, int *idx) {
  // iface_count is not raised here; SessionBind raises it only after a successful bind, so a
  // failed bind leaves the slot free for reuse.
  if (s->iface_count >= VANQ_MAX_INTERFACES) return DOLV_ERR_NO_MEMORY;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DOLV_ERR_SOCKET;
  SizeSocketBuffers(fd, s->recv_buf_size);
  *idx = s->iface_count;
  VanqInterface &itf = s->ifaces[*idx];
  itf.sock = fd;
  memset(itf.dev, 0, sizeof itf.dev);
  initAckBuf(&itf.ack_buf);
  return 0;
}

void DropInterfaceSocket(VanqSession *s, int idx) {
  VanqInterface &itf = s->ifaces[idx];
  if (itf.sock >= 0) close(itf.sock);
  itf.sock = -1;
  // A dropped slot goes back to state 0.
  itf.state.store(0);
}

// Returns -1 when addr is not a dotted IPv4 address, otherwise bind's own result.
int BindAddress(int fd, const char *addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) return -1;
  return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

int SessionBind(VanqSession *s, const char *addr, uint16_t port) {
  if (s->role == VANQ_ROLE_SERVER) {
    // A server has one listening socket; a second bind is refused.
    if (s->sock >= 0) return DOLV_ERR_BIND;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return DOLV_ERR_BIND;
    SizeSocketBuffers(fd, s->recv_buf_size);
    if (BindAddress(fd, addr, port) != 0) {
      close(fd);
      return DOLV_ERR_BIND;
    }
    s->sock = fd;
    return 0;
  }
  int idx;
  int rc = NewInterfaceSocket(s, &idx);
  // A failed socket() counts as a bind failure; the interface limit's DOLV_ERR_NO_MEMORY passes
  // through as is.
  if (rc == DOLV_ERR_SOCKET) return DOLV_ERR_BIND;
  if (rc != 0) return rc;
  if (BindAddress(s->ifaces[idx].sock, addr, port) != 0) {
    DropInterfaceSocket(s, idx);
    return DOLV_ERR_BIND;
  }
  s->ifaces[idx].state.store(VANQ_IFACE_BOUND);
  s->iface_count++;
  return 0;
}

// If the batch cannot be allocated, falls back to the one inline packet and receives one datagram
// per call.
RecvBatch::RecvBatch()
    : heap_(new (std::nothrow) VanqPacket[VANQ_RECV_BATCH]),
      pkts_(heap_ ? heap_.get() : &one_),
      size_(heap_ ? VANQ_RECV_BATCH : 1) {
  // Each iovec points at its packet's data, so plain datagrams land straight in their slots.
  for (unsigned i = 0; i < size_; ++i) iov_[i] = {pkts_[i].data, sizeof pkts_[i].data};
}

// Asks the kernel to report each datagram's local address in an IP_PKTINFO control message.
bool RecvBatch::AskLocal(int fd) {
  int v = 1;
  return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &v, sizeof v) == 0;
}

bool RecvBatch::KnowLocal(int fd) {
  know_local_ = AskLocal(fd);
  return know_local_;
}

int RecvBatch::Receive(int fd) {
  if (wide_ != nullptr) return ReceiveWide(fd);
  // Headers are rebuilt on every call because recvmmsg overwrites name and control lengths.
  ResetHeaders(size_);
  const int got = recvmmsg(fd, msgs_, size_, MSG_DONTWAIT, nullptr);
  ReadControl(got);
  return got;
}

void RecvBatch::ResetHeaders(unsigned count) {
  // Control buffers are attached when local addresses are wanted or coalescing is on, since its
  // segment size also arrives as control data.
  const bool control = know_local_ || wide_ != nullptr;
  for (unsigned i = 0; i < count; ++i) {
    from_[i] = sockaddr_in{};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    if (control) {
      msgs_[i].msg_hdr.msg_control = control_[i];
      msgs_[i].msg_hdr.msg_controllen = kControl;
    }
  }
}

void RecvBatch::ReadControl(int got) {
  for (int m = 0; m < got; ++m) {
    // Both values are cleared for each message so that a message without control data keeps no
    // stale value.
    local_[m] = 0;
    segment_[m] = 0;
    msghdr &h = msgs_[m].msg_hdr;
    if (h.msg_control == nullptr) continue;
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int v = 0;
        memcpy(&v, CMSG_DATA(c), sizeof v);
        // A positive UDP_GRO value is the size of each coalesced datagram; 0 leaves the message
        // uncoalesced.
        if (v > 0) segment_[m] = uint32_t(v);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                 c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        // The address a reply leaves from (the packet's own destination
        // for a local one).
        local_[m] = info.ipi_spec_dst.s_addr;
      }
    }
  }
}

bool RecvBatch::Coalesce(int fd, bool on) {
  int v = on ? 1 : 0;
  // Turning it off keeps any wide buffers and the iovecs as they are.
  if (!on) {
    setsockopt(fd, SOL_UDP, UDP_GRO, &v, sizeof v);
    return false;
  }
  // Wide before the socket coalesces, so that no run is ever read cut.
  const bool made = wide_ == nullptr;
  if (made) {
    const size_t datagrams = size_t(VANQ_RECV_BATCH) * kSegmentsMax;
    // Not zeroed: the pages of the wide buffers are touched only as far as
    // datagrams fill them.
    wide_.reset(new (std::nothrow) uint8_t[VANQ_RECV_BATCH * kWideBuffer]);
    at_.reset(new (std::nothrow) uint32_t[datagrams]);
    len_.reset(new (std::nothrow) uint16_t[datagrams]);
    msg_of_.reset(new (std::nothrow) uint8_t[datagrams]);
    // A failed allocation drops the wide buffer, so ReceiveWide is never used; the other arrays
    // may stay allocated.
    if (!wide_ || !at_ || !len_ || !msg_of_) {
      wide_.reset();
      return false;
    }
  }
  if (setsockopt(fd, SOL_UDP, UDP_GRO, &v, sizeof v) == 0) {
    // Once the socket coalesces, every message lands in its own kWideBuffer area.
    for (unsigned i = 0; i < VANQ_RECV_BATCH; ++i)
      iov_[i] = {wide_.get() + i * kWideBuffer, kWideBuffer};
    return true;
  }
  // Plain datagrams are read straight into their slots again.
  if (made) wide_.reset();
  return false;
}

int RecvBatch::ReceiveWide(int fd) {
  ResetHeaders(VANQ_RECV_BATCH);
  const int got = recvmmsg(fd, msgs_, VANQ_RECV_BATCH, MSG_DONTWAIT, nullptr);
  ReadControl(got);
  int n = 0;
  // Splits each message into datagrams of its segment size and records offset, length and source
  // message. Example: 3000 bytes with segment 1400 yield pieces at 0, 1400 and 2800, of 1400, 1400
  // and 200 bytes.
  for (int m = 0; m < got; ++m) {
    const size_t len = msgs_[m].msg_len;
    const size_t segment = segment_[m] > 0 ? size_t(segment_[m]) : len;
    // Each piece is a datagram as its sender sent it; one longer than a
    // datagram slot is cut, as a plain receive would cut it.
    for (size_t off = 0; off < len && n < VANQ_RECV_BATCH * kSegmentsMax; off += segment) {
      at_[n] = uint32_t(size_t(m) * kWideBuffer + off);
      len_[n] = uint16_t(std::min({len - off, segment, sizeof(VanqPacket::data)}));
      msg_of_[n] = uint8_t(m);
      ++n;
    }
  }
  // A receive error passes through; otherwise the count of datagrams, not of messages, is
  // returned.
  return got < 0 ? got : n;
}
