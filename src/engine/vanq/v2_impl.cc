// vanq operation table: the 17 backend operations, options and statistics.
// Threads and locks: see session.h.
#include "engine/vanq/v2_impl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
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
#include "engine/vanq/connect.h"
#include "engine/vanq/listen.h"
#include "engine/vanq/recv.h"
#include "engine/vanq/send.h"
#include "engine/storage.h"

#define MODULE "v2_impl"

/* ------------------------------------------------------------------------ */
/* Operations                                                               */
/* ------------------------------------------------------------------------ */

int dolv_fin(VanqSession *s) {
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  if (s->role == VANQ_ROLE_CLIENT) {
    uint8_t fin[VANQ_HEADER_LEN];
    VanqBuildFin(fin, sizeof fin, s->session_id);
    for (int i = 0; i < s->iface_count; ++i) {
      VanqInterface &itf = s->ifaces[i];
      if (itf.sock >= 0 && itf.state.load() >= VANQ_IFACE_CONNECTED)
        sock_send(itf.sock, fin, sizeof fin);
    }
    DOLV_LOG(DOLV_LOG_INFO, MODULE, "Dolv fin :%s\n", s->name);
    return 0;
  }
  if (s->sock < 0) return 0;
  for (auto &ch : s->channels) {
    if (ch.state.load() != VANQ_CHANNEL_ESTABLISHED) continue;
    uint8_t rst[VANQ_RESET_LEN];
    int n = generateRstAck(s, rst);
    if (n <= 0) continue;
    SessionSendToChannel(s, rst, size_t(n), ch);
  }
  return 0;
}


namespace {

VanqSession *AsSession(void *impl) { return static_cast<VanqSession *>(impl); }

int ReadInt(const void *value) {
  int v;
  memcpy(&v, value, sizeof v);
  return v;
}

// Bytes an option's value must at least have, so that a short buffer is
// refused rather than read (set) or written (get) past its end.
int OptionLength(int opt) {
  switch (opt) {
    case DOLV_OPT_STAT:
      return int(sizeof(DolvStat));
    case DOLV_OPT_AUTH:
      return int(sizeof(DolvAuthBlob));
    case DOLV_OPT_AUTH_CALLBACK:
      return int(sizeof(DolvAuthCallback));
    case DOLV_OPT_REFUSAL_CALLBACK:
      return int(sizeof(DolvRefusalCallback));
    default:
      return int(sizeof(int));
  }
}

// Block size for a DOLV_OPT_MTU value: the two small path MTUs the option
// names get their own sizes, anything else the largest block.
constexpr int kMtuSmall = 1052, kMtuSmallBlock = 980;
constexpr int kMtu1024 = 1024, kMtu1024Block = 992;
constexpr int kMtuOtherBlock = 1316;
int BlockSizeForMtu(int mtu) {
  return mtu == kMtuSmall ? kMtuSmallBlock : mtu == kMtu1024 ? kMtu1024Block : kMtuOtherBlock;
}

// Sum of channel rates (bits/s), kept within an int.
int SumRates(VanqSession *s, int from, int to) {
  int64_t sum = 0;
  for (int i = from; i < to; ++i) sum += s->channels[i].rate_bps.load();
  return sum > INT_MAX ? INT_MAX : (sum < 0 ? 0 : int(sum));
}

void FillStat(VanqSession *s, DolvStat *st) {
  char dev[sizeof st->name];
  memcpy(dev, st->name, sizeof dev);
  dev[sizeof dev - 1] = '\0';
  memset(st, 0, sizeof *st);
  st->state = s->state.load();
  if (s->role == VANQ_ROLE_CLIENT) {
    int chosen = -1;
    for (int i = 0; dev[0] != '\0' && i < s->iface_count; ++i) {
      if (strncmp(s->ifaces[i].dev, dev, sizeof s->ifaces[i].dev) == 0) chosen = i;
    }
    st->bitrate = chosen >= 0 ? SumRates(s, chosen, chosen + 1) : SumRates(s, 0, s->iface_count);
  } else {
    st->bitrate = SumRates(s, 0, VANQ_MAX_CHANNELS);
  }
  const int64_t size = s->file_size.load();
  if (s->complete.load()) {
    st->totalBytes = size;
  } else if (BitmapList *bm = s->bitmap.load()) {
    int64_t held = BitmapListGetCount(bm) * int64_t(s->block_size.load());
    st->totalBytes = held > size ? size : held;
  }
  st->totalTraffic = long(s->total_traffic.load());
  st->totalPayload = long(s->new_payload.load());
  // A sender's new payload is what its peer newly holds: the blocks the
  // peer held at the handshake were not moved again. (direction is the
  // client's: a server sends to a fetching client.)
  const bool sends = (s->role == VANQ_ROLE_CLIENT) == (s->direction.load() == VANQ_DIRECTION_SEND);
  if (sends) st->totalPayload = std::max<long>(0, st->totalBytes - long(s->resumed_bytes.load()));
}

}  // namespace


void *_dolv_open(int role) {
  DOLV_LOG(DOLV_LOG_INFO, MODULE, "DOLV Version %d.%d.%d\n", VANQ_VERSION_MAJOR,
           VANQ_VERSION_MINOR, VANQ_VERSION_PATCH);
  return CreateSession(role);
}

int _dolv_setCallbacks(void *impl, IOUtilOps ops) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  s->io_ops = ops;
  return 0;
}

int _dolv_addInterface(void *impl, const char *dev) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr || dev == nullptr) return DOLV_ERR_INVALID_ARG;
  int idx;
  int rc = NewInterfaceSocket(s, &idx);
  if (rc == DOLV_ERR_SOCKET) return DOLV_ERR_BIND_DEVICE;
  if (rc != 0) return rc;
  VanqInterface &itf = s->ifaces[idx];
  char ifname[IFNAMSIZ] = {};
  strncpy(ifname, dev, IFNAMSIZ - 1);
  if (setsockopt(itf.sock, SOL_SOCKET, SO_BINDTODEVICE, ifname, socklen_t(strlen(ifname) + 1)) !=
      0) {
    DropInterfaceSocket(s, idx);
    return DOLV_ERR_BIND_DEVICE;
  }
  strncpy(itf.dev, dev, sizeof itf.dev - 1);
  itf.state.store(VANQ_IFACE_BOUND);
  s->iface_count++;
  return 0;
}

int _dolv_addInterface2(void *impl, const char *dev, uint16_t port) {
  VanqSession *s = AsSession(impl);
  int rc = _dolv_addInterface(impl, dev);
  if (rc != 0) return rc;
  int idx = s->iface_count - 1;
  if (BindAddress(s->ifaces[idx].sock, "0.0.0.0", port) != 0) {
    // A half-made interface would hold a socket no transfer can use.
    DropInterfaceSocket(s, idx);
    s->iface_count--;
    return DOLV_ERR_BIND_DEVICE;
  }
  return 0;
}

int _dolv_bind(void *impl, const char *addr, uint16_t port) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr || addr == nullptr) return DOLV_ERR_INVALID_ARG;
  return SessionBind(s, addr, port);
}

int _dolv_listen(void *impl, int limit) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr || s->role != VANQ_ROLE_SERVER) return DOLV_ERR_INVALID_ARG;
  if (s->state.load() == VANQ_STATE_LISTENING || s->listen_started.load()) return DOLV_ERR_BUSY;
  if (s->sock < 0) return DOLV_ERR_SOCKET;
  s->listen_limit = limit;
  s->ops = &v2_impl;
  // Before any peer's datagram is queued: the kernel notes the address a
  // datagram arrived at only when the socket asked before it came.
  RecvBatch::AskLocal(s->sock);
  s->state.store(VANQ_STATE_LISTENING);
  if (!StartThread(&s->listen_thread, [s] { ListenRoutine(s); })) {
    s->state.store(VANQ_STATE_CREATED);
    return DOLV_ERR_NO_MEMORY;
  }
  s->listen_started.store(true);
  return 0;
}

void *_dolv_accept(void *impl, int timeout_us) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return nullptr;
  CallGuard guard(s);
  if (s->state.load() != VANQ_STATE_LISTENING) return nullptr;
  os_sem_wait_timeout(s->accept_sem, timeout_us);
  std::lock_guard<std::mutex> lk(s->list_mutex);
  if (s->state.load() != VANQ_STATE_LISTENING) return nullptr;
  list_head *node = list_peek_head(&s->backlog_list);
  if (node == nullptr) return nullptr;
  list_del(node);
  list_add_tail(node, &s->active_list);
  return SessionOfNode(node);
}

int _dolv_putFile(void *impl, const char *addr, uint16_t port, const char *name, long offset,
                  long size) {
  (void)offset;
  VanqSession *s = AsSession(impl);
  if (s == nullptr || addr == nullptr || !VanqTransferNameOk(name)) return DOLV_ERR_INVALID_ARG;
  // The threads this call starts are joined by _dolv_close, which waits for it.
  CallGuard guard(s);
  if (guard.closing()) return DOLV_ERR_STOPPED;
  if (size < 1) {
    const IOUtilOps &io = s->io_ops;
    void *h = io.Open ? io.Open(name, IOUTIL_MODE_READ, io.pPrivData) : nullptr;
    if (h == nullptr) return DOLV_ERR_NOT_FOUND;
    if (io.Close) io.Close(h, io.pPrivData);
    long st = -1;
    if (io.Stat == nullptr || io.Stat(name, IOUTIL_MODE_READ, &st, io.pPrivData) < 0 || st < 0)
      return DOLV_ERR_NOT_FOUND;
    size = st;
  }
  const int bs = s->block_size.load();
  if (size < 0 || bs <= 0) {
    DOLV_LOG(DOLV_LOG_ERROR, MODULE, "Invalid file size %lld or block size %d\n",
             static_cast<long long>(size), bs);
    return DOLV_ERR_INVALID_ARG;
  }
  int rc = dolv_connect2(s, VANQ_DIRECTION_SEND, addr, port, name, size, bs);
  if (rc != 0) {
    s->last_error.store(rc);
    return rc;
  }
  return dolv_sendfile(s);
}

int _dolv_getFile(void *impl, const char *addr, uint16_t port, const char *name) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr || addr == nullptr || !VanqTransferNameOk(name)) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  if (guard.closing()) return DOLV_ERR_STOPPED;
  const IOUtilOps &io = s->io_ops;
  // A fetch is a writer: its name and its local file are held as a
  // receive's are, before its resume file is read, until it ends. The file
  // itself changes only once the first byte is here (RecvFetchBegin).
  snprintf(s->name, sizeof s->name, "%s", name);
  if (!VanqClaimReceive(s)) {
    DOLV_LOG(DOLV_LOG_WARNING, MODULE, "[%s] is being received or fetched already\n", name);
    return DOLV_ERR_BUSY;
  }
  const int bs = s->block_size.load();
  int rc = dolv_hold_fetch(&io, name, MODULE);
  if (rc == 0) rc = dolv_connect2(s, VANQ_DIRECTION_FETCH, addr, port, name, 0, bs);
  if (rc == 0) rc = dolv_recvfile(s, name, s->file_size.load(), bs);
  if (rc != 0) {
    s->last_error.store(rc);
    // A file this fetch made and nothing reached goes again: an empty one
    // would pass for the fetched file.
    if (s->made_data_file) {
      DestroyIOBuffer(s->io_buffer);
      s->io_buffer = nullptr;
      dolv_undo_receive(&io, name, true);
      s->made_data_file = false;
    }
  }
  VanqReleaseReceive(s);
  return rc;
}

int _dolv_setOpt(void *impl, int opt, const void *value, int len) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  if (opt == DOLV_OPT_RESERVED_10) return 0;
  const bool known = opt == DOLV_OPT_MAX_BITRATE || opt == DOLV_OPT_INIT_BITRATE ||
                     opt == DOLV_OPT_BLOCK_SIZE || opt == DOLV_OPT_ENCRYPT_TYPE ||
                     opt == DOLV_OPT_MTU || opt == DOLV_OPT_AUTH ||
                     opt == DOLV_OPT_AUTH_CALLBACK || opt == DOLV_OPT_BLOCKS_PER_CHUNK ||
                     opt == VANQ_OPT_SERVE_DIRECTION || opt == DOLV_OPT_HANDSHAKE_WAIT ||
                     opt == DOLV_OPT_REFUSAL_CALLBACK;
  if (!known) return DOLV_ERR_NOT_FOUND;
  if (len < OptionLength(opt)) return DOLV_ERR_INVALID_ARG;
  if (opt == DOLV_OPT_AUTH_CALLBACK) {
    // The value pointer itself is the callback.
    s->auth_cb = reinterpret_cast<DolvAuthCallback>(const_cast<void *>(value));
    return 0;
  }
  if (opt == DOLV_OPT_REFUSAL_CALLBACK) {
    s->refusal_cb = reinterpret_cast<DolvRefusalCallback>(const_cast<void *>(value));
    return 0;
  }
  if (value == nullptr) return DOLV_ERR_INVALID_ARG;
  switch (opt) {
    case DOLV_OPT_MAX_BITRATE: {
      int v = ReadInt(value) / 8;
      if (v <= 0) return DOLV_ERR_INVALID_ARG;
      DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Set max bitrate %d \n", v);
      s->max_rate.store(v);
      s->init_rate.store(v);
      return 0;
    }
    case DOLV_OPT_INIT_BITRATE: {
      int v = ReadInt(value) / 8;
      if (v <= 0) return DOLV_ERR_INVALID_ARG;
      s->init_rate.store(v);
      return 0;
    }
    case DOLV_OPT_BLOCK_SIZE: {
      // A block must fit one receive buffer; 0 would divide by zero later.
      int v = ReadInt(value);
      if (v < 1 || v > VANQ_MAX_BLOCK_SIZE) return DOLV_ERR_INVALID_ARG;
      s->block_size.store(v);
      return 0;
    }
    case DOLV_OPT_ENCRYPT_TYPE: {
      int v = ReadInt(value);
      if (v < 0 || v > DOLV_CRYPT_TYPE_MAX) return DOLV_ERR_UNSUPPORTED;
      s->encrypt_type.store(v);
      return 0;
    }
    case DOLV_OPT_MTU: {
      int v = ReadInt(value);
      s->block_size.store(BlockSizeForMtu(v));
      return 0;
    }
    case DOLV_OPT_AUTH: {
      DolvAuthBlob blob;
      memcpy(&blob, value, sizeof blob);
      if (blob.len < 1 || blob.len > VANQ_HS_BLOB_MAX) return DOLV_ERR_INVALID_ARG;
      memcpy(s->auth_blob, blob.data, size_t(blob.len));
      s->auth_len = blob.len;
      return 0;
    }
    case DOLV_OPT_BLOCKS_PER_CHUNK: {
      int v = ReadInt(value);
      if (v < 0) return DOLV_ERR_INVALID_ARG;
      s->blocks_per_chunk.store(v);
      return 0;
    }
    case VANQ_OPT_SERVE_DIRECTION: {
      int v = ReadInt(value);
      if (v != VANQ_SERVE_BOTH && v != 0 && v != 1) return DOLV_ERR_INVALID_ARG;
      s->serve_direction.store(v);
      return 0;
    }
    case DOLV_OPT_HANDSHAKE_WAIT: {
      int v = ReadInt(value);
      if (v < 1) return DOLV_ERR_INVALID_ARG;
      s->hs_attempt_ms.store(v);
      return 0;
    }
  }
  return DOLV_ERR_NOT_FOUND;
}

int _dolv_getOpt(void *impl, int opt, void *out, int len) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  if (opt != DOLV_OPT_STAT && opt != DOLV_OPT_BLOCK_SIZE && opt != DOLV_OPT_SEND_ERRNO)
    return DOLV_ERR_NOT_FOUND;
  if (out == nullptr) return DOLV_ERR_INVALID_ARG;
  if (opt == DOLV_OPT_SEND_ERRNO) {
    if (len < OptionLength(opt)) return DOLV_ERR_INVALID_ARG;
    const int err = s->send_end_errno.load();
    memcpy(out, &err, sizeof err);
    return 0;
  }
  if (opt == DOLV_OPT_STAT) {
    // Writing a whole record into a shorter buffer would overrun it.
    if (len < OptionLength(opt)) return DOLV_ERR_INVALID_ARG;
    FillStat(s, static_cast<DolvStat *>(out));
    return 0;
  }
  if (len < OptionLength(opt)) return DOLV_ERR_INVALID_ARG;
  int bs = s->block_size.load();
  memcpy(out, &bs, sizeof bs);
  return 0;
}

int _dolv_stopFile(void *impl) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Stop upload/download file\n");
  SessionStop(s, DOLV_ERR_STOPPED);
  return 0;
}

int _dolv_getName(void *impl, char *buf, int len) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr || buf == nullptr || len <= 0) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  size_t n = strnlen(s->name, sizeof s->name);
  // A cut name would let a callback authorise another file than the one asked.
  if (n >= size_t(len)) return DOLV_ERR_INVALID_ARG;
  memcpy(buf, s->name, n);
  buf[n] = '\0';
  return 0;
}

int _dolv_getLastError(void *impl) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  return s->last_error.load();
}

int _dolv_wait(void *impl) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  std::unique_lock<std::mutex> lk(s->wait_mutex);
  // A running transfer thread sets the real outcome (after its last write
  // reached storage); only without one does wait decide by itself.
  auto ended = [s] {
    return s->end_event.load() != 0 ||
           (s->state.load() == VANQ_STATE_CLOSING && !s->transfer_running.load());
  };
  while (!ended()) s->wait_cond.wait_for(lk, std::chrono::milliseconds(VANQ_TICK_MS));
  if (s->end_event.load() == 0) {
    s->end_event.store(s->complete.load() ? DOLV_EVENT_COMPLETED : DOLV_EVENT_FAILED);
    s->wait_cond.notify_all();
  }
  return s->end_event.load();
}

int _dolv_registNotifier(void *impl, DolvNotifyCallback cb, void *user) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  CallGuard guard(s);
  s->notifier_user.store(user);
  s->notifier.store(cb);
  return 0;
}

namespace {

// Closes the handshaked sessions nobody accepted: they go with their listener.
void CloseBacklog(VanqSession *l) {
  std::vector<VanqSession *> waiting;
  {
    std::lock_guard<std::mutex> lk(l->list_mutex);
    while (list_head *node = list_peek_head(&l->backlog_list)) {
      list_del(node);
      waiting.push_back(SessionOfNode(node));
    }
  }
  // All told to stop first, so that their threads wind down together.
  for (VanqSession *w : waiting) SessionStop(w, 0);
  for (VanqSession *w : waiting) _dolv_close(w);
}

}  // namespace

int _dolv_close(void *impl) {
  VanqSession *s = AsSession(impl);
  if (s == nullptr) return DOLV_ERR_INVALID_ARG;
  {
    std::lock_guard<std::mutex> lk(s->wait_mutex);
    if (s->closing) return DOLV_ERR_BUSY;  // a second close of the same object
    s->closing = true;
  }
  const bool listener = s->parent == nullptr && s->listen_started.load();
  if (listener) {
    // Closing first: from here the listener thread queues no new session
    // (it checks under the list mutex), so the backlog emptied below stays so.
    SessionStop(s, 0);
    CloseBacklog(s);
  }
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Enter dolv_close for [%s]\n", s->name);
  SessionStop(s, 0);
  if (s->accept_sem) os_sem_post(s->accept_sem);
  {
    // A put or get on another thread starts threads of its own: it returns
    // (VANQ_STATE_CLOSING ends it within a tick) before they are joined below.
    std::unique_lock<std::mutex> lk(s->wait_mutex);
    s->wait_cond.notify_all();
    s->wait_cond.wait(lk, [s] { return s->callers == 0; });
  }
  if (s->transfer_started.load()) {
    if (s->transfer_thread.joinable()) s->transfer_thread.join();
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Session processing routine exited.\n");
  }
  if (s->listen_started.load() && s->listen_thread.joinable()) {
    s->listen_thread.join();
    DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Listen routine exited.\n");
  }
  if (listener) CloseBacklog(s);  // belt and braces: nothing can be queued any more
  if (s->token_started.load() && s->token_thread.joinable()) s->token_thread.join();
  dolv_fin(s);
  if (s->ack_started.load() && s->ack_thread.joinable()) s->ack_thread.join();
  if (s->parent == nullptr && s->sock >= 0) {
    close(s->sock);
    s->sock = -1;
  }
  if (VanqSession *p = s->parent) {
    std::lock_guard<std::mutex> lk(p->list_mutex);
    list_del(&s->list);
    // Out of the lists and remembered at once: a handshake for its id finds
    // the one or the other.
    ListenerRememberEnded(p, s);
  }
  {
    // Operations still running on other threads (wait, getOpt, stop) finish
    // before the record goes.
    std::unique_lock<std::mutex> lk(s->wait_mutex);
    s->wait_cond.notify_all();
    s->wait_cond.wait(lk, [s] { return s->callers == 0; });
  }
  DOLV_LOG(DOLV_LOG_DEBUG, MODULE, "Session released.\n");
  DestroySession(s);
  return 0;
}

const DolvBackendOps v2_impl = {
    _dolv_open,    _dolv_close,   _dolv_setCallbacks, _dolv_addInterface, _dolv_addInterface2,
    _dolv_bind,    _dolv_listen,  _dolv_accept,       _dolv_putFile,      _dolv_getFile,
    _dolv_setOpt,  _dolv_getOpt,  _dolv_stopFile,     _dolv_getName,      _dolv_getLastError,
    _dolv_wait,    _dolv_registNotifier,
};

extern "C" const DolvBackendOps *v2_backend_ops(void) { return &v2_impl; }
