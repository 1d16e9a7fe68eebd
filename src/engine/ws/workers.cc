// The sending and the receiving worker of a session.
#include "engine/ws/workers.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "engine/bitmap.h"
#include "engine/encryption.h"
#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/ws/group.h"

namespace {

constexpr const char *kModule = "ws";
constexpr int kRunMax = WS_MSG_MAX_BODY;  // file bytes per data message at most

// A message with a header of type and room for the rest.
buffer *NewMessage(int type) {
  buffer *b = buffer_new();
  if (b == nullptr) return nullptr;
  msg_build_header(b->data, type);
  b->len = WS_MSG_HEADER_LEN;
  return b;
}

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
  } else if (DolvCipherCreate(&cipher, s->encrypt_type, DOLV_CIPHER_ENCRYPT, s->key, s->iv,
                              DOLV_KEY_FORM_BYTES) !=
             0) {
    err = DOLV_ERR_NO_MEMORY;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) evpssl create failed\n", static_cast<void *>(s));
  } else if ((f = s->send_file != nullptr ? s->send_file
                                           : io.Open(name, IOUTIL_MODE_READ, io.pPrivData)) ==
             nullptr) {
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
    client_bucket_start(g);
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
  // The hold taken at the handshake (a server's send) goes with the file.
  if (f == nullptr) f = s->send_file;
  s->send_file = nullptr;
  if (f != nullptr) io.Close(f, io.pPrivData);
  delete[] chunk;
  DolvCipherDestroy(cipher);
  if (err != 0) {
    session_set_error(s, err);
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
  // A file lost meanwhile gets no resume state: it would vouch for another.
  if (!dolv_receive_file_held(&io, s->hs.name, kModule)) return;
  BitmapList *bm =
      CreateBitmapList(static_cast<int64_t>(s->hs.file_size), offset, s->block_size);
  if (bm == nullptr) return;
  SaveQMFFile(bm, &io, s->hs.name);
  DestroyBitmapList(bm);
}

// Opens the file a receiving session writes, at its offset. A fetch that
// starts from scratch (fresh) first begins its local file, which it held
// since its start unchanged (dolv_fetch_begin: a resume state vouching for
// nothing, then the file emptied, or made and held); *made as there.
int OpenReceived(ws_session *s, const IOUtilOps &io, bool fresh, bool *made, void **f) {
  const char *name = s->hs.name;
  const long start = static_cast<long>(s->hs.offset);
  if (fresh) {
    const long size = static_cast<long>(s->hs.file_size);
    const int rc = dolv_fetch_begin(&io, name, size, s->block_size, false, made, kModule);
    if (rc != 0) return rc;
    s->resume_kept = size > 0 && QMFFileExists(&io, name);
  }
  if ((*f = io.Open(name, IOUTIL_MODE_RDWR, io.pPrivData)) == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) open file %s failed\n", static_cast<void *>(s),
             name);
    return DOLV_ERR_STORAGE;
  }
  if (start != 0 && io.Seek(*f, start, 0, io.pPrivData) != 0) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) seek %ld failed\n", static_cast<void *>(s),
             start);
    return DOLV_ERR_STORAGE;
  }
  return 0;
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
  // A fetch from scratch leaves its local file as it was until its first
  // byte is here (an empty file: at once, it is complete).
  const bool fresh = !client_is_passive(g) && start == 0;
  bool made = false;
  if (DolvCipherCreate(&cipher, s->encrypt_type, DOLV_CIPHER_DECRYPT, s->key, s->iv,
                       DOLV_KEY_FORM_BYTES) != 0) {
    err = DOLV_ERR_NO_MEMORY;
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) create evpssl failed\n", static_cast<void *>(s));
  } else if (!fresh || target == 0) {
    err = OpenReceived(s, io, fresh, &made, &f);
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
      if (f == nullptr && (err = OpenReceived(s, io, fresh, &made, &f)) != 0) {
        buffer_free(b);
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
      session_add_stats(s, n, n, 0, 8L * n);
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
    if (!s->ranged || client_complete_range(g, s)) DeleteQMFFile(&io, name);
  } else {
    session_set_error(s, err != 0 ? err : DOLV_ERR_RESET);
    if (!s->ranged && received != start) SaveResume(s, io, received);
    // A file this fetch made and nothing reached goes again: an empty one
    // would pass for the fetched file.
    if (received == start) dolv_undo_receive(&io, name, made);
  }
  int none = WS_EVENT_NONE;
  s->end_event.compare_exchange_strong(none, event);
  // A completed name is free before the sender hears so: a fetch of it
  // right after the put is served, by a new group. A failed whole-file
  // receive ends its group's receive: once its resume state is saved the name
  // is free too, for a put rerun at once.
  if (!s->ranged) client_release_receive(g);
  s->worker_done.store(1);
  // The receiver ends the connection: status 1000 tells the sender that
  // every byte is stored.
  s->stop.store(1);
  session_wake_service(s);
  client_wake(g);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session:%p recv routine quit\n", static_cast<void *>(s));
}

}  // namespace

int session_start_worker(ws_session *s) {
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
