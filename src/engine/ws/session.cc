// Websocket sessions: the handshake of both sides, the message handlers, the
// sending and receiving workers and the write path.
#include "engine/ws/session.h"

#include <libwebsockets.h>
#include <sys/prctl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/encryption.h"
#include "engine/engine_log.h"
#include "engine/secrets.h"
#include "engine/transfer_rules.h"
#include "engine/bitmap.h"
#include "engine/ws/group.h"
#include "engine/ws/wire.h"

static_assert(WS_BUFFER_FRONT >= LWS_PRE, "room in front of a message too small for lws");

namespace {

constexpr const char *kModule = "ws";
constexpr int kRunMax = WS_MSG_MAX_BODY;  // file bytes per data message at most

uint32_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SetError(ws_session *s, int err) {
  int zero = 0;
  s->error.compare_exchange_strong(zero, err);
}

// A message with a header of type and room for the rest.
buffer *NewMessage(int type) {
  buffer *b = buffer_new();
  if (b == nullptr) return nullptr;
  msg_build_header(b->data, type);
  b->len = WS_MSG_HEADER_LEN;
  return b;
}

// Derives the session's key material for its encryption type.
void SetKey(ws_session *s, const char *name) {
  dolv_init_key_material(s->key, s->iv);
  if (s->encrypt_type != DOLV_CRYPT_NONE)
    dolv_generate_encrypt_key(s->encrypt_type, name, s->key, s->iv);
}

void AddStats(ws_session *s, long done, long payload, long traffic, long bits) {
  std::lock_guard<std::mutex> lk(s->stat_mutex);
  s->bytes_done += done;
  s->payload += payload;
  s->traffic += traffic;
  s->meter_bits += static_cast<uint64_t>(bits);
}

// ---- workers ---------------------------------------------------------------

void SendRoutine(ws_session *s) {
  // The pause after each queued message is meant to be 10 microseconds; the
  // default timer slack of 50 would stretch it several times over.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  ws_client *g = s->group;
  const IOUtilOps io = g->io;
  const char *name = s->hs.name;
  const int bs = s->block_size;
  int err = 0;
  DolvCipher *cipher = nullptr;
  void *f = nullptr;
  auto *chunk = new (std::nothrow) uint8_t[WS_READ_CHUNK];
  long left = s->range_end - static_cast<long>(s->hs.offset);
  if (chunk == nullptr) {
    err = DOLV_ERR_NO_MEMORY;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) malloc buffer failed\n", static_cast<void *>(s));
  } else if (DolvCipherCreate(&cipher, s->encrypt_type, 0, s->key, s->iv, DOLV_KEY_FORM_BYTES) !=
             0) {
    err = DOLV_ERR_NO_MEMORY;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) evpssl create failed\n", static_cast<void *>(s));
  } else if ((f = io.Open(name, IOUTIL_MODE_READ, io.pPrivData)) == nullptr) {
    err = DOLV_ERR_STORAGE;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) open file %s failed\n", static_cast<void *>(s),
             name);
  } else if (s->hs.offset != 0 &&
             io.Seek(f, static_cast<long>(s->hs.offset), 0, io.pPrivData) != 0) {
    err = DOLV_ERR_STORAGE;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) seek %llu failed\n", static_cast<void *>(s),
             static_cast<unsigned long long>(s->hs.offset));
  }
  if (err == 0) {
    {
      std::lock_guard<std::mutex> lk(g->bucket_mutex);
      token_bucket_set_bitrate(&g->bucket, g->max_bitrate.load());
      token_bucket_update(&g->bucket, client_now_ms(g));
    }
    DOLV_LOG(DOLV_LOG_INFO, kModule,
             "session(%p) send file %s, size:%ld, offset:%llu, encrypt:%d, block_size:%d\n",
             static_cast<void *>(s), name, left, static_cast<unsigned long long>(s->hs.offset),
             s->encrypt_type, bs);
    session_wake_service(s);
    const int read_max = WS_READ_CHUNK / bs * bs;
    const int run_max = kRunMax / bs * bs;
    while (left > 0 && s->connected.load() && !s->stop.load() && err == 0) {
      const int want = static_cast<int>(std::min<long>(read_max, left));
      const int got = io.Read(f, chunk, want, io.pPrivData);
      if (got <= 0) {
        // The file is shorter than announced: this send cannot complete.
        err = DOLV_ERR_STORAGE;
        break;
      }
      left -= got;
      for (int pos = 0; pos < got && err == 0;) {
        const int run = std::min(run_max, got - pos);
        buffer *b = NewMessage(WS_MSG_DATA);
        if (b == nullptr) {
          err = DOLV_ERR_NO_MEMORY;
          break;
        }
        if (DolvCipherApply(cipher, chunk + pos, b->data + b->len, run, bs) != run) {
          buffer_free(b);
          err = DOLV_ERR_NO_MEMORY;
          break;
        }
        b->len += run;
        pos += run;
        bool was_empty = false;
        {
          std::unique_lock<std::mutex> lk(s->send_mutex);
          s->send_cond.wait(lk, [s] {
            return s->send_queue->bytes <= WS_QUEUE_HIGH || !s->connected.load() || s->stop.load();
          });
          if (!s->connected.load() || s->stop.load()) {
            lk.unlock();
            buffer_free(b);
            break;
          }
          was_empty = buffer_queue_empty(s->send_queue);
          buffer_queue_push(s->send_queue, b);
        }
        // A non-empty queue keeps the write callbacks coming by itself.
        if (was_empty) session_wake_service(s);
        // A short pause after each message leaves the service thread its turn.
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
    }
    DOLV_LOG(DOLV_LOG_DEBUG, kModule, "%s read end\n", name);
  }
  if (f != nullptr) io.Close(f, io.pPrivData);
  delete[] chunk;
  DolvCipherDestroy(cipher);
  if (err != 0) {
    SetError(s, err);
    s->stop.store(1);
    session_wake_service(s);
  }
  s->worker_done.store(1);
  client_wake(g);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session:%p send routine quit\n", static_cast<void *>(s));
}

// Saves the resume point of a failed whole-file receive: the bytes held from
// the start, in whole blocks.
void SaveResume(ws_session *s, const IOUtilOps &io, long received) {
  const long offset = received / s->block_size * s->block_size;
  if (offset <= 0) return;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "[ws] save qmf for %s, offset:%ld, block_size:%d\n", s->hs.name,
           offset, s->block_size);
  BitmapList *bm =
      CreateBitmapList(static_cast<int64_t>(s->hs.file_size), offset, s->block_size);
  if (bm == nullptr) return;
  SaveQMFFile(bm, &io, s->hs.name);
  DestroyBitmapList(bm);
}

// Whether the completed ranges of s's group, s's own included, cover the
// whole file. Marks s completed under the group's list lock, so that of two
// ranges completing at once the second sees the first.
bool RangesCoverFile(ws_session *s) {
  ws_client *g = s->group;
  std::lock_guard<std::mutex> lk(g->list_mutex);
  int none = WS_EVENT_NONE;
  s->end_event.compare_exchange_strong(none, WS_EVENT_COMPLETED);
  long covered = 0;
  for (ws_session *o = g->sessions; o != nullptr; o = o->next) {
    if (o->ranged && o->end_event.load() == WS_EVENT_COMPLETED)
      covered += o->range_end - static_cast<long>(o->hs.offset);
  }
  return covered >= g->file_size;
}

void RecvRoutine(ws_session *s) {
  ws_client *g = s->group;
  const IOUtilOps io = g->io;
  const char *name = s->hs.name;
  const long start = static_cast<long>(s->hs.offset);
  const long target = s->range_end;
  long received = start;
  int err = 0;
  DolvCipher *cipher = nullptr;
  void *f = nullptr;
  if (DolvCipherCreate(&cipher, s->encrypt_type, 1, s->key, s->iv, DOLV_KEY_FORM_BYTES) != 0) {
    err = DOLV_ERR_NO_MEMORY;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) create evpssl failed\n", static_cast<void *>(s));
  } else if ((f = io.Open(name, IOUTIL_MODE_RDWR, io.pPrivData)) == nullptr) {
    err = DOLV_ERR_STORAGE;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) open file %s failed\n", static_cast<void *>(s),
             name);
  } else if (start != 0 && io.Seek(f, start, 0, io.pPrivData) != 0) {
    err = DOLV_ERR_STORAGE;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) seek %ld failed\n", static_cast<void *>(s),
             start);
  }
  if (err == 0) {
    DOLV_LOG(DOLV_LOG_INFO, kModule,
             "session(%p) recv file %s, offset:%ld, encrypt:%d, block_size:%d\n",
             static_cast<void *>(s), name, start, s->encrypt_type, s->block_size);
    // Every write goes straight to storage: the resume point saved each
    // DOLV_RESUME_SAVE_MS vouches for what the file holds.
    auto next_save = std::chrono::steady_clock::now();
    while (received < target) {
      buffer *b = nullptr;
      bool resume_reading = false;
      {
        std::unique_lock<std::mutex> lk(s->recv_mutex);
        s->recv_cond.wait_for(lk, std::chrono::seconds(1), [s] {
          return !buffer_queue_empty(s->recv_queue) || !s->connected.load() || s->stop.load();
        });
        b = buffer_queue_pop(s->recv_queue);
        // Reading was switched off above the high mark: the service thread
        // may sleep until woken, so wake it once the queue is low enough.
        resume_reading = s->rx_flow_off && s->recv_queue->bytes <= WS_RX_LOW_BYTES;
      }
      if (resume_reading) session_wake_service(s);
      if (b == nullptr) {
        if (!s->connected.load() || s->stop.load()) break;
        continue;
      }
      const int n = b->len;
      if (n > target - received) {
        // More than announced would write past the file: refused, not stored.
        DOLV_LOG(DOLV_LOG_WARNING, kModule, "received size(%ld) was greater than file size(%ld)\n",
                 received + n, target);
        buffer_free(b);
        err = DOLV_ERR_INVALID_DATA;
        break;
      }
      const bool ok = DolvCipherApply(cipher, b->data, b->data, n, s->block_size) == n &&
                      io.Write(f, b->data, n, io.pPrivData) == n;
      buffer_free(b);
      if (!ok) {
        err = DOLV_ERR_STORAGE;
        break;
      }
      received += n;
      if (!s->ranged && std::chrono::steady_clock::now() >= next_save) {
        next_save += std::chrono::milliseconds(DOLV_RESUME_SAVE_MS);
        SaveResume(s, io, received);
      }
      AddStats(s, n, n, 0, 8L * n);
      session_calc_bitrate(s);
    }
  }
  if (f != nullptr) io.Close(f, io.pPrivData);
  DolvCipherDestroy(cipher);
  int event = WS_EVENT_FAILED;
  if (err == 0 && received == target) {
    // Completion rests on the file read back after the close: still the one
    // written, at the announced size.
    err = dolv_receive_intact(&io, name, static_cast<long>(s->hs.file_size), s->resume_kept,
                              kModule);
    if (err == 0) event = WS_EVENT_COMPLETED;
  }
  if (event == WS_EVENT_COMPLETED) {
    // The file is whole once every range of it is (a whole-file receive at once).
    if (!s->ranged || RangesCoverFile(s)) DeleteQMFFile(&io, name);
  } else {
    SetError(s, err != 0 ? err : DOLV_ERR_RESET);
    if (!s->ranged && received != start) SaveResume(s, io, received);
  }
  int none = WS_EVENT_NONE;
  s->end_event.compare_exchange_strong(none, event);
  // A completed name is free before the sender hears so: a fetch of it
  // right after the put is served, by a new group.
  if (s->end_event.load() == WS_EVENT_COMPLETED && !s->ranged) client_release_receive(g);
  s->worker_done.store(1);
  // The receiver ends the connection: status 1000 tells the sender that
  // every byte is stored.
  s->stop.store(1);
  session_wake_service(s);
  client_wake(g);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session:%p recv routine quit\n", static_cast<void *>(s));
}

int StartWorker(ws_session *s) {
  const bool sending = s->hs.method == WS_METHOD_SEND;
  // Running from here: a second receive of the name is refused meanwhile,
  // and the group's wait lasts until the worker has recorded its outcome.
  s->worker_done.store(0);
  try {
    s->worker = std::thread(sending ? SendRoutine : RecvRoutine, s);
  } catch (const std::system_error &) {
    s->worker_done.store(1);
    return DOLV_ERR_NO_MEMORY;
  }
  return 0;
}

// ---- server-side handshake ------------------------------------------------

bool Overlaps(const ws_session *a, long start, long end) {
  return static_cast<long>(a->hs.offset) < end && start < a->range_end;
}

// Whether a receiving session may join g: ranges must be disjoint from every
// running or completed range; a whole-file receive runs alone.
int CheckReceiveJoin(ws_client *g, const ws_session *s) {
  std::lock_guard<std::mutex> lk(g->list_mutex);
  for (ws_session *o = g->sessions; o != nullptr; o = o->next) {
    const bool running = !o->worker_done.load();
    const bool done = o->end_event.load() == WS_EVENT_COMPLETED;
    if (!running && !done) continue;
    if (!s->ranged || !o->ranged) {
      if (running || !s->ranged) return DOLV_ERR_BUSY;
      continue;
    }
    if (Overlaps(o, static_cast<long>(s->hs.offset), s->range_end)) return DOLV_ERR_BUSY;
  }
  return 0;
}

// Checks a handshaked session against the group of its name (when there is
// one) and, for a new receive, claims the name. Service thread.
int CheckGroup(ws_server *srv, ws_session *s, bool *claimed) {
  const IOUtilOps &io = srv->io;
  std::lock_guard<std::mutex> lk(srv->mutex);
  ws_client *g = server_find_group(srv, s->hs.name);
  if (g != nullptr) {
    if (g->direction != s->hs.method ||
        (s->hs.method == WS_METHOD_RECEIVE && g->file_size != static_cast<long>(s->hs.file_size)))
      return DOLV_ERR_INVALID_ARG;
    {
      std::lock_guard<std::mutex> ll(g->list_mutex);
      if (g->session_count >= WS_MAX_GROUP_SESSIONS) return DOLV_ERR_BUSY;
    }
    return s->hs.method == WS_METHOD_RECEIVE ? CheckReceiveJoin(g, s) : 0;
  }
  if (s->hs.method == WS_METHOD_RECEIVE) {
    if (!dolv_claim_receive(io.pPrivData, s->hs.name)) return DOLV_ERR_BUSY;
    *claimed = true;
  }
  return 0;
}

// Prepares the storage of a receiving server session; sets the offset.
// The session that opens a name's group (or a whole-file receive after failed
// ones) opens the file and its resume state (dolv_open_receive: a file of
// another size is replaced); a range joining a group writes into the file
// the group opened, whose size was checked against the group's.
int PrepareReceive(ws_server *srv, ws_session *s, bool new_group, bool *made_file) {
  const IOUtilOps &io = srv->io;
  const char *name = s->hs.name;
  const long size = static_cast<long>(s->hs.file_size);
  BitmapList *bm = nullptr;
  if (new_group || !s->ranged) {
    // Ranges keep no resume point: the state saved vouches for nothing.
    bool kept = false;
    const int rc = dolv_open_receive(&io, name, size, s->block_size, !s->ranged, &bm, made_file,
                                     &kept, kModule);
    if (rc != 0) return rc == DOLV_ERR_NO_MEMORY ? rc : DOLV_ERR_NOT_FOUND;
    s->resume_kept = kept;
  } else {
    s->resume_kept = QMFFileExists(&io, name);
  }
  if (s->ranged) {
    DestroyBitmapList(bm);
    return 0;
  }
  s->hs.offset = 0;
  if (bm->offset > 0 && bm->offset <= static_cast<int64_t>(s->hs.file_size)) {
    s->hs.offset = static_cast<uint64_t>(bm->offset);
    DOLV_LOG(DOLV_LOG_INFO, kModule, "load qmf for %s, offset:%lld\n", name,
             static_cast<long long>(bm->offset));
  }
  DestroyBitmapList(bm);
  s->range_end = static_cast<long>(s->hs.file_size);
  return 0;
}

// Sizes the file a sending server session serves; checks the asked range.
int PrepareSend(ws_server *srv, ws_session *s) {
  const IOUtilOps &io = srv->io;
  const char *name = s->hs.name;
  // A file still being received, or whose receive failed, is not whole.
  if (dolv_receive_running(io.pPrivData, name)) return DOLV_ERR_BUSY;
  if (QMFFileExists(&io, name)) return DOLV_ERR_NOT_FOUND;
  void *f = io.Open != nullptr ? io.Open(name, IOUTIL_MODE_READ, io.pPrivData) : nullptr;
  if (f == nullptr) return DOLV_ERR_NOT_FOUND;
  io.Close(f, io.pPrivData);
  const long size = dolv_data_file_size(&io, name);
  if (size < 0) return DOLV_ERR_NOT_FOUND;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "get offset %llu from peer for file %s\n",
           static_cast<unsigned long long>(s->hs.offset), name);
  if (s->ranged) {
    if (s->hs.offset + s->hs.size > static_cast<uint64_t>(size)) return DOLV_ERR_INVALID_ARG;
  } else if (s->hs.file_size != static_cast<uint64_t>(size) ||
             s->hs.offset > static_cast<uint64_t>(size) || s->hs.offset % s->block_size != 0) {
    // A resume point for another file, or no resume point: from the start.
    s->hs.offset = 0;
  }
  s->hs.file_size = static_cast<uint64_t>(size);
  if (!s->ranged) s->range_end = size;
  return 0;
}

int HandshakeProcess(ws_session *s, const ws_msg &m) {
  ws_server *srv = s->server;
  handshake_info &hs = s->hs;
  handshake_info_init(&hs);
  if (handshake_parse(m.payload, m.payload_len, &hs) != 0) return DOLV_ERR_INVALID_ARG;
  if (hs.method < 0 || hs.name[0] == '\0') {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "handshake failed, method:%d, filename len:%zu\n", hs.method,
             strlen(hs.name));
    return DOLV_ERR_INVALID_ARG;
  }
  if (hs.mtu == 0) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "handshake failed, mtu_size:%d\n", hs.mtu);
    return DOLV_ERR_INVALID_ARG;
  }
  if (hs.offset > hs.file_size || hs.size > hs.file_size - hs.offset) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "handshake failed, file_size:%llu, size:%llu, offset:%llu\n",
             static_cast<unsigned long long>(hs.file_size),
             static_cast<unsigned long long>(hs.size), static_cast<unsigned long long>(hs.offset));
    return DOLV_ERR_INVALID_ARG;
  }
  if (!dolv_transfer_name_ok(hs.name, kModule)) return DOLV_ERR_INVALID_ARG;
  const int peer_method = hs.method;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "Remote method is: %d\n", peer_method);
  hs.method = peer_method == WS_METHOD_SEND ? WS_METHOD_RECEIVE : WS_METHOD_SEND;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "My method is: %d\n", hs.method);
  snprintf(srv->auth_name, sizeof srv->auth_name, "%.4095s", hs.name);
  s->block_size = ws_block_for_mtu(hs.mtu);
  // A range is a size below what is left of the file from the offset.
  s->ranged = hs.size > 0 && !(hs.offset == 0 && hs.size == hs.file_size);
  s->range_end = static_cast<long>(s->ranged ? hs.offset + hs.size : hs.file_size);

  int code = 0;
  if (srv->serve_direction >= 0 && srv->serve_direction != peer_method) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "session(%p) direction %d not served\n",
             static_cast<void *>(s), peer_method);
    code = DOLV_ERR_AUTH_REJECTED;
  } else if (srv->auth_cb != nullptr) {
    int rc = DOLV_ERR_AUTH_REJECTED;
    if (hs.auth_len > 0) {
      DolvHandleData hd;
      dolv_backend_init(&hd);
      dolv_backend_set(&hd, srv, DOLV_BACKEND_WS);
      rc = srv->auth_cb(&hd, reinterpret_cast<const char *>(hs.auth), hs.auth_len);
    }
    if (rc != 0) {
      DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) auth failed\n", static_cast<void *>(s));
      code = DOLV_ERR_AUTH_REJECTED;
    }
  }
  bool claimed = false;
  bool made_file = false;
  if (code == 0) code = CheckGroup(srv, s, &claimed);
  if (code == 0) {
    code = hs.method == WS_METHOD_SEND ? PrepareSend(srv, s) : PrepareReceive(srv, s, claimed, &made_file);
  }
  if (code == 0) {
    s->handshaked.store(1);
    code = server_add_session(srv, s);
    if (code != 0) s->handshaked.store(0);
  }
  if (code != 0) {
    // A refused receive leaves nothing behind and frees its name.
    dolv_undo_receive(&srv->io, hs.name, made_file);
    if (claimed) dolv_release_receive(srv->io.pPrivData, hs.name);
    s->error.store(code);
  } else {
    if (claimed) s->group->receive_claimed.store(1);
    std::lock_guard<std::mutex> lk(s->stat_mutex);
    s->bytes_done = s->ranged ? 0 : static_cast<long>(hs.offset);
  }

  buffer *reply = buffer_new();
  if (reply == nullptr) return DOLV_ERR_NO_MEMORY;
  handshake_info items;
  handshake_info_init(&items);
  const handshake_info *with = nullptr;
  if (code == 0) {
    DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) handshaked ok\n", static_cast<void *>(s));
    ws_client *g = s->group;
    if (hs.method == WS_METHOD_SEND && hs.max_bitrate > 0) {
      const int cur = g->max_bitrate.load();
      if (cur == 0 || hs.max_bitrate < cur) client_set_bitrate(g, hs.max_bitrate);
    }
    items.method = hs.method;
    items.file_size = hs.file_size;
    items.offset = hs.offset;
    items.max_bitrate = g->max_bitrate.load();
    with = &items;
  }
  const int n = msg_build_reply(reply->data, WS_MSG_MAX_LEN, m.header, &m.req, code, with);
  if (session_send_built(s, reply, n) != 0) return DOLV_ERR_NO_MEMORY;
  if (s->conn != nullptr) lws_callback_on_writable(s->conn);
  if (code != 0) return 0;  // the handshake timer closes a refused peer
  if (hs.method == WS_METHOD_SEND && s->conn != nullptr)
    lws_set_timer_usecs(s->conn, LWS_US_PER_SEC);
  int rc = StartWorker(s);
  if (rc != 0) SetError(s, rc);
  return rc;
}

int AdjustBitrate(ws_session *s, const ws_msg &m) {
  const int rate = m.req.value;
  ws_client *g = s->group;
  if (g == nullptr || g->direction != WS_METHOD_SEND) {
    s->pending_rate.store(rate);
  } else {
    const int cur = g->max_bitrate.load();
    if (cur == 0 || (rate > 0 && rate < cur)) client_set_bitrate(g, rate);
  }
  buffer *reply = buffer_new();
  if (reply == nullptr) return DOLV_ERR_NO_MEMORY;
  const int n = msg_build_reply(reply->data, WS_MSG_MAX_LEN, m.header, &m.req, 0, nullptr);
  if (session_send_built(s, reply, n) != 0) return DOLV_ERR_NO_MEMORY;
  session_wake_service(s);
  return 0;
}

// ---- client side ------------------------------------------------------------

int ProcessRsp(ws_session *s, const ws_msg &m) {
  ws_client *g = s->group;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) handle rsp:%d code:%d\n", static_cast<void *>(s),
           m.rsp.command, m.rsp.code);
  if (m.rsp.command != WS_CMD_HANDSHAKE) return m.rsp.code;
  if (s->server != nullptr || s->handshaked.load()) return DOLV_ERR_INVALID_ARG;
  if (m.rsp.code != 0) {
    s->error.store(m.rsp.code);
    int zero = 0;
    g->error.compare_exchange_strong(zero, m.rsp.code);
    client_wake(g);
    return m.rsp.code;
  }
  handshake_info r;
  handshake_info_init(&r);
  if (handshake_parse(m.payload, m.payload_len, &r) != 0) return DOLV_ERR_INVALID_ARG;
  handshake_info &hs = s->hs;
  int err = 0;
  if (hs.method == WS_METHOD_SEND) {
    // The receiver says where it stands; it cannot ask beyond what we send.
    if (r.offset > hs.file_size || (s->ranged && r.offset != hs.offset))
      err = DOLV_ERR_INVALID_DATA;
    if (err == 0) hs.offset = r.offset;
    DOLV_LOG(DOLV_LOG_INFO, kModule, "get offset %llu from peer for file %s, file_size:%llu\n",
             static_cast<unsigned long long>(hs.offset), hs.name,
             static_cast<unsigned long long>(hs.file_size));
    if (r.max_bitrate > 0) {
      const int cur = g->max_bitrate.load();
      if (cur == 0 || r.max_bitrate < cur) client_set_bitrate(g, r.max_bitrate);
    }
    if (s->conn != nullptr) lws_set_timer_usecs(s->conn, LWS_US_PER_SEC);
  } else {
    // The sender resumes where we asked or from the start, nowhere else.
    if (r.offset != 0 && r.offset != hs.offset) err = DOLV_ERR_INVALID_DATA;
    if (r.file_size > static_cast<uint64_t>(LONG_MAX)) err = DOLV_ERR_INVALID_DATA;
    if (err == 0) {
      if (r.offset == 0 && hs.offset != 0) DeleteQMFFile(&g->io, hs.name);
      hs.offset = r.offset;
      hs.file_size = r.file_size;
      g->file_size = static_cast<long>(r.file_size);
    }
  }
  if (err != 0) {
    s->error.store(err);
    int zero = 0;
    g->error.compare_exchange_strong(zero, err);
    client_wake(g);
    return err;
  }
  s->range_end = static_cast<long>(s->ranged ? hs.offset + hs.size : hs.file_size);
  {
    std::lock_guard<std::mutex> lk(s->stat_mutex);
    s->bytes_done = s->ranged ? 0 : static_cast<long>(hs.offset);
  }
  s->handshaked.store(1);
  const int pending = s->pending_rate.exchange(0);
  if (pending > 0) {
    const int cur = g->max_bitrate.load();
    if (cur == 0 || pending < cur) client_set_bitrate(g, pending);
  }
  if (hs.method == WS_METHOD_RECEIVE) {
    const IOUtilOps &io = g->io;
    void *f = io.Open(hs.name, IOUTIL_MODE_READ, io.pPrivData);
    if (f != nullptr) {
      io.Close(f, io.pPrivData);
    } else if (io.Create(hs.name, static_cast<long>(hs.file_size), 0, io.pPrivData) != 0) {
      s->error.store(DOLV_ERR_STORAGE);
      client_wake(g);
      return DOLV_ERR_STORAGE;
    }
  }
  int rc = StartWorker(s);
  client_wake(g);
  return rc;
}

// Closes the connection with status after what is queued on it: a close
// frame (0: the connection closes after the close handshake), or at once
// (-1) without a wire.
int CloseConn(ws_session *s, lws *conn, int status) {
  return s->wire != nullptr ? ws_wire_close(s->wire, conn, status) : -1;
}

// A whole data message (header included) in b, taken over: queued for the
// receiving worker with the header cut off.
int QueueData(ws_session *s, buffer *b) {
  // Data only after the handshake, only towards a receiving session.
  if (!s->handshaked.load() || s->hs.method != WS_METHOD_RECEIVE || s->recv_queue == nullptr) {
    buffer_free(b);
    return DOLV_ERR_INVALID_ARG;
  }
  const long len = b->len;
  if (len - WS_MSG_HEADER_LEN > WS_MSG_MAX_BODY) {
    buffer_free(b);
    return DOLV_ERR_BAD_MESSAGE;
  }
  b->data += WS_MSG_HEADER_LEN;
  b->len -= WS_MSG_HEADER_LEN;
  bool off = false;
  {
    std::lock_guard<std::mutex> lk(s->recv_mutex);
    buffer_queue_push(s->recv_queue, b);
    if (s->recv_queue->bytes > WS_QUEUE_HIGH && !s->rx_flow_off) {
      s->rx_flow_off = 1;
      off = true;
    }
  }
  s->recv_cond.notify_one();
  AddStats(s, 0, 0, len, 0);
  if (off) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "session(%p) rx flow control 0\n", static_cast<void *>(s));
    if (s->wire != nullptr) s->wire->rx_paused = 1;
    if (s->conn != nullptr) lws_rx_flow_control(s->conn, 0);
  }
  return 0;
}

}  // namespace

// ---- public ----------------------------------------------------------------

ws_session *session_new(ws_client *group) {
  auto *s = new (std::nothrow) ws_session;
  if (s == nullptr) return nullptr;
  s->group = group;
  s->send_queue = buffer_queue_new();
  s->recv_queue = buffer_queue_new();
  handshake_info_init(&s->hs);
  dolv_init_key_material(s->key, s->iv);
  s->worker_done.store(1);
  if (s->send_queue == nullptr || s->recv_queue == nullptr) {
    session_free(s);
    return nullptr;
  }
  return s;
}

long session_target(const ws_session *s) {
  return s->ranged ? static_cast<long>(s->hs.size) : static_cast<long>(s->hs.file_size);
}

void session_wake_service(const ws_session *s) {
  const ws_handle *h = s->server != nullptr ? static_cast<const ws_handle *>(s->server)
                                            : static_cast<const ws_handle *>(s->group);
  if (h != nullptr && h->ctx != nullptr && h->service_alive.load()) lws_cancel_service(h->ctx);
}

int session_process_buffer(ws_session *s, buffer *b) {
  if (b->len > WS_MSG_HEADER_LEN && b->data[0] == WS_MSG_MAGIC && b->data[2] == WS_MSG_DATA) {
    ws_msg m;
    const int rc = msg_parse(b->data, static_cast<size_t>(b->len), &m);
    if (rc != 0) {
      buffer_free(b);
      return rc;
    }
    return QueueData(s, b);
  }
  const int rc = session_process_message(s, b->data, static_cast<size_t>(b->len));
  buffer_free(b);
  return rc;
}

int session_process_message(ws_session *s, const uint8_t *msg, size_t len) {
  ws_msg m;
  int rc = msg_parse(msg, len, &m);
  if (rc != 0) {
    if (rc == DOLV_ERR_BAD_MESSAGE && len > WS_MSG_HEADER_LEN && msg[0] == WS_MSG_MAGIC)
      DOLV_LOG(DOLV_LOG_ERROR, kModule, "unknown msg type:%d\n", m.type);
    return rc;
  }
  switch (m.type) {
    case WS_MSG_RESPONSE:
      return ProcessRsp(s, m);
    case WS_MSG_DATA: {
      buffer *b = buffer_new();
      if (b == nullptr) return DOLV_ERR_NO_MEMORY;
      buffer_input(b, msg, static_cast<int>(len));
      return QueueData(s, b);
    }
    case WS_MSG_REQUEST:
      if (s->server != nullptr && !s->handshaked.load()) {
        if (m.req.command != WS_CMD_HANDSHAKE) return DOLV_ERR_INVALID_ARG;
        return HandshakeProcess(s, m);
      }
      if (s->handshaked.load() && m.req.command == WS_CMD_SET_BITRATE) return AdjustBitrate(s, m);
      return DOLV_ERR_INVALID_ARG;
    default:
      return DOLV_ERR_BAD_MESSAGE;
  }
}

int session_send_built(ws_session *s, buffer *b, int n) {
  if (n < 0) {
    buffer_free(b);
    return DOLV_ERR_NO_MEMORY;
  }
  b->len = n;
  const int rc = session_send_buf(s, b, 0);
  if (rc != 0) buffer_free(b);
  return rc;
}

int session_send_buf(ws_session *s, buffer *b, int at_head) {
  if (s == nullptr || b == nullptr || b->len <= 0) return DOLV_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lk(s->send_mutex);
  if (at_head) {
    buffer_queue_push_head(s->send_queue, b);
  } else {
    buffer_queue_push(s->send_queue, b);
  }
  return 0;
}

int session_handshake(ws_session *s) {
  ws_client *g = s->group;
  handshake_info &hs = s->hs;
  handshake_info_init(&hs);
  snprintf(hs.name, sizeof hs.name, "%s", g->name);
  hs.method = g->direction;
  hs.file_size = static_cast<uint64_t>(g->file_size);
  hs.offset = static_cast<uint64_t>(g->offset);
  hs.size = static_cast<uint64_t>(g->size);
  hs.max_bitrate = g->max_bitrate.load();
  hs.auth_len = std::clamp(g->auth.len, 0, HS_AUTH_MAX);
  memcpy(hs.auth, g->auth.data, static_cast<size_t>(hs.auth_len));
  hs.mtu = g->mtu > 0 ? g->mtu : 1024;
  s->block_size = ws_block_for_mtu(hs.mtu);
  s->ranged = g->size > 0;
  s->encrypt_type = g->encrypt_type;
  SetKey(s, g->name);
  buffer *b = buffer_new();
  if (b == nullptr) return DOLV_ERR_NO_MEMORY;
  const int n = msg_build_request(b->data, WS_MSG_MAX_LEN, WS_CMD_HANDSHAKE, s->req_number++, 0, &hs);
  if (session_send_built(s, b, n) != 0) return DOLV_ERR_NO_MEMORY;
  if (s->conn != nullptr) lws_callback_on_writable(s->conn);
  return 0;
}

int session_need_write(ws_session *s) {
  if (s->conn == nullptr) return 0;
  // Closing: the wire asks for its own write callbacks.
  if (s->wire != nullptr && s->wire->close_status != 0) return 0;
  if (s->stop.load()) return 1;
  std::lock_guard<std::mutex> lk(s->send_mutex);
  buffer *b = buffer_queue_peek(s->send_queue);
  if (b == nullptr) return 0;
  if (!s->handshaked.load() || s->hs.method != WS_METHOD_SEND) return 1;
  ws_client *g = s->group;
  if (g == nullptr) return 0;
  std::lock_guard<std::mutex> bl(g->bucket_mutex);
  if (g->bucket.last_update == 0) return 0;
  return token_bucket_can_consume(&g->bucket, b->len) > 0;
}

// Whether a stopping session still has a message for its peer: a receiver
// (or a session not yet handshaked) sends its replies before it closes.
static bool FlushBeforeClose(ws_session *s) {
  if (s->handshaked.load() && s->hs.method == WS_METHOD_SEND) return false;
  std::lock_guard<std::mutex> lk(s->send_mutex);
  return !buffer_queue_empty(s->send_queue);
}

int session_on_writable(ws_session *s, lws *conn) {
  if (s->stop.load() && !FlushBeforeClose(s)) {
    int none = WS_EVENT_NONE;
    // A sender stopped here has no proof of storage: failed. A receiver
    // closes with 1000 only when its bytes are stored.
    s->end_event.compare_exchange_strong(none, WS_EVENT_FAILED);
    const bool stored =
        s->hs.method == WS_METHOD_RECEIVE && s->end_event.load() == WS_EVENT_COMPLETED;
    if (s->group != nullptr) client_wake(s->group);
    return CloseConn(s, conn, stored ? WS_CLOSE_NORMAL : WS_CLOSE_UNEXPECTED);
  }
  if (!s->stop.load() && !session_need_write(s)) return 0;
  buffer *b = nullptr;
  {
    std::lock_guard<std::mutex> lk(s->send_mutex);
    b = buffer_queue_pop(s->send_queue);
  }
  s->send_cond.notify_all();
  if (b == nullptr) return 0;
  // Read before the write: a client's frame is masked in place.
  const bool data = b->len > WS_MSG_HEADER_LEN && b->data[2] == WS_MSG_DATA;
  const int n = s->wire != nullptr ? ws_wire_write_message(s->wire, conn, b) : -1;
  if (n < 1) {
    buffer_free(b);
    return -1;
  }
  const long body = b->len - WS_MSG_HEADER_LEN;
  if (data) {
    AddStats(s, body, body, b->len, 8L * body);
    session_calc_bitrate(s);
    ws_client *g = s->group;
    if (g != nullptr) {
      std::lock_guard<std::mutex> bl(g->bucket_mutex);
      token_bucket_consume(&g->bucket, b->len);
    }
  } else {
    AddStats(s, 0, 0, b->len, 0);
  }
  buffer_free(b);
  if (session_need_write(s)) lws_callback_on_writable(conn);
  return 0;
}

void session_calc_bitrate(ws_session *s) {
  const uint32_t now = NowMs();
  std::lock_guard<std::mutex> lk(s->stat_mutex);
  if (s->meter_start_ms == 0) {
    s->meter_start_ms = now == 0 ? 1 : now;
    return;
  }
  const uint32_t elapsed = now - s->meter_start_ms;
  if (elapsed < 1000) return;
  const uint64_t sample = s->meter_bits * 1000 / elapsed;
  s->meter_smoothed = s->meter_smoothed == 0 ? sample : s->meter_smoothed * 2 / 5 + sample * 3 / 5;
  s->meter_start_ms = now == 0 ? 1 : now;
  s->meter_bits = 0;
  s->bitrate = static_cast<int>(std::min<uint64_t>(s->meter_smoothed, INT_MAX));
}

void session_on_peer_close(ws_session *s, const uint8_t *payload, size_t len) {
  int status = WS_CLOSE_NO_STATUS;
  if (ws_close_parse(payload, len, &status) == 0) s->peer_close_status = status;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) peer closed with %d\n", static_cast<void *>(s),
           s->peer_close_status);
}

void session_on_closed(ws_session *s) {
  s->conn = nullptr;
  if (s->hs.method == WS_METHOD_SEND && s->handshaked.load()) {
    // A send is complete only when the receiver closed with 1000 after we
    // wrote every byte.
    long done;
    {
      std::lock_guard<std::mutex> lk(s->stat_mutex);
      done = s->bytes_done;
    }
    const bool ok = s->peer_close_status == WS_CLOSE_NORMAL && done >= session_target(s);
    DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) sent %ld of %ld, peer status %d\n",
             static_cast<void *>(s), done, session_target(s), s->peer_close_status);
    int none = WS_EVENT_NONE;
    s->end_event.compare_exchange_strong(none, ok ? WS_EVENT_COMPLETED : WS_EVENT_FAILED);
    if (!ok) SetError(s, DOLV_ERR_RESET);
  }
  s->connected.store(0);
  { std::lock_guard<std::mutex> lk(s->recv_mutex); }
  s->recv_cond.notify_all();
  { std::lock_guard<std::mutex> lk(s->send_mutex); }
  s->send_cond.notify_all();
  if (s->group != nullptr) client_wake(s->group);
  s->end_sem.release();
  // Last: session_close may free the session as soon as it sees this.
  s->closed.store(1);
}

void session_stop(ws_session *s) {
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) stop\n", static_cast<void *>(s));
  s->stop.store(1);
  s->send_cond.notify_all();
  s->recv_cond.notify_all();
  session_wake_service(s);
}

void session_close(ws_session *s) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) of client(%p) close step 1\n",
           static_cast<void *>(s), static_cast<void *>(s->group));
  session_stop(s);
  const ws_handle *h = s->server != nullptr ? static_cast<const ws_handle *>(s->server)
                                            : static_cast<const ws_handle *>(s->group);
  // The close event comes from the service thread; without one, nothing will.
  while (!s->closed.load() && h->service_alive.load()) {
    s->end_sem.try_acquire_for(std::chrono::milliseconds(100));
    session_wake_service(s);
  }
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) of client(%p) close step 2\n",
           static_cast<void *>(s), static_cast<void *>(s->group));
  s->connected.store(0);
  s->send_cond.notify_all();
  s->recv_cond.notify_all();
  if (s->worker.joinable()) s->worker.join();
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) of client(%p) close over\n",
           static_cast<void *>(s), static_cast<void *>(s->group));
}

void session_free(ws_session *s) {
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(s->send_mutex);
    buffer_queue_free(s->send_queue);
    s->send_queue = nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(s->recv_mutex);
    buffer_queue_free(s->recv_queue);
    s->recv_queue = nullptr;
  }
  buffer_free(s->rx_partial);
  OPENSSL_cleanse(s->key, sizeof s->key);
  OPENSSL_cleanse(s->iv, sizeof s->iv);
  delete s;
}

int session_is_passive(const ws_session *s) { return s->server != nullptr; }
