// Connection groups: the sessions of one name, their admission, wait,
// errors, statistics, bit rate, bucket and stop.
#include "engine/ws/group.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/ws/session.h"

namespace {

constexpr const char *kModule = "ws";

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether the completed ranges of a receiving group cover its whole file.
// Caller holds the list mutex.
bool CoversFile(const ws_client *g) {
  long covered = 0;
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) {
    if (s->end_event.load() != WS_EVENT_COMPLETED) continue;
    if (!s->ranged) return true;
    covered += static_cast<long>(s->hs.size);
  }
  return covered >= g->file_size;
}

bool HasRanges(const ws_client *g) {
  for (ws_session *s = g->sessions; s != nullptr; s = s->next)
    if (s->ranged) return true;
  return false;
}

// Whether client_wait may stop waiting. Caller holds the list mutex.
bool WaitOver(ws_client *g) {
  if (g->sessions == nullptr) return true;
  bool failed = false;
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) {
    const int ev = s->end_event.load();
    if (s->connected.load() && ev == WS_EVENT_NONE) return false;
    // A worker still running has not recorded its outcome (its error) yet.
    if (!s->worker_done.load()) return false;
    if (ev == WS_EVENT_FAILED || (ev == WS_EVENT_NONE && !s->connected.load())) failed = true;
  }
  // Ranges of one file: the group waits for the rest of the file until a
  // range fails or the group is stopped.
  if (g->direction == WS_METHOD_RECEIVE && HasRanges(g) && !failed && !g->stop.load())
    return CoversFile(g);
  return true;
}

// Caller holds g->list_mutex.
void AppendSessionLocked(ws_client *g, ws_session *s) {
  if (g->sessions_tail != nullptr) {
    g->sessions_tail->next = s;
  } else {
    g->sessions = s;
  }
  g->sessions_tail = s;
  g->session_count++;
}

bool Overlaps(const ws_session *a, long start, long end) {
  return static_cast<long>(a->hs.offset) < end && start < a->range_end;
}

// Whether a receiving session may join g: ranges must be disjoint from every
// running or completed range; a whole-file receive runs alone. Caller holds
// the list mutex.
int ReceiveJoinLocked(ws_client *g, const ws_session *s) {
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

}  // namespace

void client_release_receive(ws_client *g) {
  if (g->receive_claimed.exchange(0) != 0) dolv_release_receive(g->io.pPrivData, g->name);
}

bool client_finished(ws_client *g) {
  std::lock_guard<std::mutex> ll(g->list_mutex);
  return g->stop.load() || WaitOver(g);
}

int64_t client_now_ms(const ws_client *g) { return SteadyMs() - g->clock_base_ms + 1; }

void client_wake(ws_client *g) {
  std::lock_guard<std::mutex> lk(g->wait_mutex);
  g->wait_cond.notify_all();
}

ws_client *client_new(ws_server *server) {
  auto *g = new (std::nothrow) ws_client;
  if (g == nullptr) return nullptr;
  g->kind = WS_KIND_GROUP;
  g->mtu = 1024;
  g->block_size = 992;
  g->clock_base_ms = SteadyMs();
  if (server != nullptr) {
    const ws_handle &h = *server;
    g->server = server;
    g->io = h.io;
    g->auth_cb = h.auth_cb;
    g->encrypt_type = h.encrypt_type;
    if (h.mtu > 0) g->mtu = h.mtu;
    if (h.block_size > 0) g->block_size = h.block_size;
    g->auth = h.auth;
    g->serve_direction = h.serve_direction;
    g->max_bitrate.store(h.max_bitrate.load());
  }
  return g;
}

int client_is_passive(const ws_client *g) { return g->server != nullptr; }

int client_add_session(ws_client *g, ws_session *s) {
  std::lock_guard<std::mutex> lk(g->list_mutex);
  if (client_is_passive(g)) {
    // A closing group has taken the list of sessions it closes: one joining
    // now would be freed with the group while its connection still runs.
    if (g->stop.load()) return DOLV_ERR_BUSY;
    if (g->sessions == nullptr && g->name[0] == '\0') {
      snprintf(g->name, sizeof g->name, "%.4095s", s->hs.name);
      g->direction = s->hs.method;
      g->file_size = static_cast<long>(s->hs.file_size);
      g->peer_mtu = s->hs.mtu;
      if (s->hs.mtu != 0) g->block_size = ws_block_for_mtu(s->hs.mtu);
    } else if (g->direction != s->hs.method) {
      return DOLV_ERR_INVALID_ARG;
    }
  }
  s->group = g;
  session_set_key(s, g->encrypt_type, g->name);
  AppendSessionLocked(g, s);
  return 0;
}

int client_wait(ws_client *g) {
  {
    std::unique_lock<std::mutex> wl(g->wait_mutex);
    for (;;) {
      {
        std::lock_guard<std::mutex> ll(g->list_mutex);
        if (WaitOver(g)) break;
      }
      g->wait_cond.wait_for(wl, std::chrono::milliseconds(500));
    }
  }
  int event = 0;
  std::lock_guard<std::mutex> ll(g->list_mutex);
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) {
    int ev = s->end_event.load();
    if (ev == WS_EVENT_NONE) {
      // A session that ended without an event of its own: complete only
      // as a receive that stored everything (the worker decides that).
      ev = WS_EVENT_FAILED;
      int none = WS_EVENT_NONE;
      s->end_event.compare_exchange_strong(none, ev);
      ev = s->end_event.load();
    }
    // A failure without a cause of its own was the connection's end.
    int zero = 0;
    if (ev == WS_EVENT_FAILED) s->error.compare_exchange_strong(zero, DOLV_ERR_RESET);
    if (g->error.load() == 0 && s->error.load() != 0) g->error.store(s->error.load());
    event = ev;
    if (ev == WS_EVENT_FAILED) break;
  }
  if (event == WS_EVENT_COMPLETED && g->direction == WS_METHOD_RECEIVE && HasRanges(g) &&
      !CoversFile(g))
    event = WS_EVENT_FAILED;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "client(%p) wait over, event:%d\n", static_cast<void *>(g),
           event);
  return event;
}

int client_get_stat(ws_client *g, DolvStat *st) {
  if (g == nullptr || st == nullptr) return DOLV_ERR_INVALID_ARG;
  *st = DolvStat{};
  snprintf(st->name, sizeof st->name, "%.63s", g->name);
  std::lock_guard<std::mutex> ll(g->list_mutex);
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) session_get_stat(s, st);
  return 0;
}

ws_session *client_apply_bitrate(ws_client *g, int rate) {
  g->max_bitrate.store(rate);
  std::lock_guard<std::mutex> ll(g->list_mutex);
  ws_session *first = g->sessions;
  if (first == nullptr) return nullptr;
  if (g->direction == WS_METHOD_SEND) {
    std::lock_guard<std::mutex> bl(g->bucket_mutex);
    token_bucket_set_bitrate(&g->bucket, rate);
    return nullptr;
  }
  return first->connected.load() && first->handshaked.load() ? first : nullptr;
}

int client_stop(ws_client *g) {
  DOLV_LOG(DOLV_LOG_INFO, kModule, "[ws] client(%p) stop\n", static_cast<void *>(g));
  g->stop.store(1);
  {
    std::lock_guard<std::mutex> ll(g->list_mutex);
    for (ws_session *s = g->sessions; s != nullptr; s = s->next) session_stop(s);
  }
  client_wake(g);
  return 0;
}

int client_close(ws_client *g) {
  DOLV_LOG(DOLV_LOG_INFO, kModule, "client(%p) close start\n", static_cast<void *>(g));
  std::vector<ws_session *> list;
  {
    // Stopped under the list's lock: a session joins before the list is
    // taken, or is refused.
    std::lock_guard<std::mutex> ll(g->list_mutex);
    g->stop.store(1);
    for (ws_session *s = g->sessions; s != nullptr; s = s->next) list.push_back(s);
  }
  for (ws_session *s : list) session_close(s);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "client(%p) all sessions close\n", static_cast<void *>(g));
  if (!client_is_passive(g)) {
    g->run.store(0);
    if (g->ctx != nullptr) lws_cancel_service(g->ctx);
    if (g->service.joinable()) g->service.join();
    if (g->ctx != nullptr) {
      lws_context_destroy(g->ctx);
      g->ctx = nullptr;
    }
  }
  client_release_receive(g);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "client(%p) close end\n", static_cast<void *>(g));
  return 0;
}

void client_free(ws_client *g) {
  if (g == nullptr) return;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "client(%p) star to free\n", static_cast<void *>(g));
  {
    std::lock_guard<std::mutex> ll(g->list_mutex);
    ws_session *s = g->sessions;
    while (s != nullptr) {
      ws_session *next = s->next;
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) free\n", static_cast<void *>(s));
      session_free(s);
      s = next;
    }
    g->sessions = g->sessions_tail = nullptr;
  }
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "client(%p) freed\n", static_cast<void *>(g));
  delete g;
}

void client_each_session(ws_client *g, void (*fn)(ws_session *s)) {
  std::lock_guard<std::mutex> ll(g->list_mutex);
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) fn(s);
}

void client_bucket_tick(ws_client *g) {
  if (g->direction != WS_METHOD_SEND) return;
  std::lock_guard<std::mutex> bl(g->bucket_mutex);
  if (g->bucket.last_update != 0) token_bucket_update(&g->bucket, client_now_ms(g));
}

int client_admits(ws_client *g, const ws_session *s) {
  if (g->direction != s->hs.method ||
      (s->hs.method == WS_METHOD_RECEIVE && g->file_size != static_cast<long>(s->hs.file_size)))
    return DOLV_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lk(g->list_mutex);
  if (g->session_count >= WS_MAX_GROUP_SESSIONS) return DOLV_ERR_BUSY;
  return s->hs.method == WS_METHOD_RECEIVE ? ReceiveJoinLocked(g, s) : 0;
}

void client_hold_receive(ws_client *g) { g->receive_claimed.store(1); }

int client_session_count(ws_client *g) {
  std::lock_guard<std::mutex> lk(g->list_mutex);
  return g->session_count;
}

void client_set_file_size(ws_client *g, long file_size) {
  std::lock_guard<std::mutex> lk(g->list_mutex);
  g->file_size = file_size;
}

bool client_complete_range(ws_client *g, ws_session *s) {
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

void client_set_error(ws_client *g, int err) {
  int zero = 0;
  g->error.compare_exchange_strong(zero, err);
  client_wake(g);
}

int client_error(const ws_client *g) { return g->error.load(); }

int client_last_error(ws_client *g) {
  if (g->error.load() != 0) return g->error.load();
  std::lock_guard<std::mutex> ll(g->list_mutex);
  return g->sessions != nullptr ? g->sessions->error.load() : 0;
}

int client_max_bitrate(const ws_client *g) { return g->max_bitrate.load(); }


void client_bucket_start(ws_client *g) {
  std::lock_guard<std::mutex> lk(g->bucket_mutex);
  token_bucket_set_bitrate(&g->bucket, g->max_bitrate.load());
  token_bucket_update(&g->bucket, client_now_ms(g));
}

bool client_bucket_can_pay(ws_client *g, int len) {
  std::lock_guard<std::mutex> bl(g->bucket_mutex);
  if (g->bucket.last_update == 0) return false;
  return token_bucket_can_consume(&g->bucket, len) > 0;
}

void client_bucket_pay(ws_client *g, int len) {
  std::lock_guard<std::mutex> bl(g->bucket_mutex);
  token_bucket_consume(&g->bucket, len);
}

bool client_wait_handshakes(ws_client *g, std::chrono::steady_clock::time_point deadline) {
  bool handshaked = false;
  std::unique_lock<std::mutex> wl(g->wait_mutex);
  for (;;) {
    if (g->stop.load() || g->error.load() != 0 || !g->service_alive.load()) break;
    {
      std::lock_guard<std::mutex> ll(g->list_mutex);
      handshaked = g->sessions != nullptr;
      for (ws_session *s = g->sessions; s != nullptr; s = s->next)
        if (!s->handshaked.load()) handshaked = false;
    }
    if (handshaked) break;
    if (g->wait_cond.wait_until(wl, deadline) == std::cv_status::timeout) break;
  }
  return handshaked;
}
