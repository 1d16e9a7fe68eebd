// Websocket sessions: their life (creation, connection, timer, stop, close,
// free), their key and their statistics with the bit-rate meter.
#include "engine/ws/session.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>

#include "engine/encryption.h"
#include "engine/engine_log.h"
#include "engine/secrets.h"
#include "engine/ws/handle.h"
#include "engine/ws/wire.h"

namespace {

constexpr const char *kModule = "ws";

uint32_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

ws_session *session_new(ws_handle *host, ws_server *server, ws_client *group) {
  auto *s = new (std::nothrow) ws_session;
  if (s == nullptr) return nullptr;
  s->host = host;
  s->server = server;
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

void session_attach(ws_session *s, ws_wire *w, lws *wsi) {
  s->conn = wsi;
  s->wire = w;
  w->session = s;
  w->conn = wsi;
  s->connected.store(1);
}

void session_set_key(ws_session *s, int encrypt_type, const char *name) {
  s->encrypt_type = encrypt_type;
  dolv_init_key_material(s->key, s->iv);
  if (s->encrypt_type != DOLV_CRYPT_NONE)
    dolv_generate_encrypt_key(s->encrypt_type, name, s->key, s->iv);
}

long session_target(const ws_session *s) {
  return s->ranged ? static_cast<long>(s->hs.size) : static_cast<long>(s->hs.file_size);
}

void session_wake_service(const ws_session *s) {
  const ws_handle *h = s->host;
  if (h != nullptr && h->ctx != nullptr && h->service_alive.load()) lws_cancel_service(h->ctx);
}

void session_set_error(ws_session *s, int err) {
  int zero = 0;
  s->error.compare_exchange_strong(zero, err);
}

void session_add_stats(ws_session *s, long done, long payload, long traffic, long bits) {
  std::lock_guard<std::mutex> lk(s->stat_mutex);
  s->bytes_done += done;
  s->payload += payload;
  s->traffic += traffic;
  s->meter_bits += static_cast<uint64_t>(bits);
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

void session_get_stat(ws_session *s, DolvStat *st) {
  std::lock_guard<std::mutex> sl(s->stat_mutex);
  st->totalBytes += s->bytes_done;
  st->totalPayload += s->payload;
  st->totalTraffic += s->traffic;
  st->bitrate += s->bitrate;
}

int session_on_timer(ws_session *s, lws *wsi) {
  ws_wire *w = s->wire;
  // Our close frame is out and the peer's did not come in time.
  if (w != nullptr && w->close_sent) return -1;
  if (s->handshaked.load()) {
    if (s->hs.method == WS_METHOD_SEND) {
      session_calc_bitrate(s);
      lws_set_timer_usecs(wsi, LWS_US_PER_SEC);
    }
    return 0;
  }
  DOLV_LOG(DOLV_LOG_WARNING, kModule, "session(%p) handshake timeout\n", static_cast<void *>(s));
  // Before the upgrade there is no websocket to close.
  if (w == nullptr || !w->upgraded || w->close_status != 0) return -1;
  return ws_wire_close(w, wsi, WS_CLOSE_POLICY);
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
  const ws_handle *h = s->host;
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
