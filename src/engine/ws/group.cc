// Connection groups: the sessions of one name, their wait, statistics, bit
// rate and stop, and the client role with its own context and service thread.
#include "engine/ws/group.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/engine_log.h"
#include "engine/secrets.h"
#include "engine/transfer_rules.h"
#include "engine/bitmap.h"
#include "engine/ws/frame.h"
#include "engine/ws/wire.h"

namespace {

constexpr const char *kModule = "ws";
// Pause between connection attempts to a server not listening yet.
constexpr int64_t kReconnectMs = 100;

// Monotonic milliseconds, unaffected by changes to the wall clock; client_now_ms measures from the
// group's creation with it.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether the completed ranges of a receiving group cover its whole file.
// Caller holds the list mutex.
bool CoversFile(const ws_client *g) {
  // A completed unranged session covers the file on its own. Otherwise the sizes of completed
  // ranges are summed: ranges of 1000 and 2000 bytes cover a 3000-byte file.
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
  // With no sessions there is nothing to wait for.
  if (g->sessions == nullptr) return true;
  bool failed = false;
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) {
    const int ev = s->end_event.load();
    // A session that is still connected and has no end event is still moving data.
    if (s->connected.load() && ev == WS_EVENT_NONE) return false;
    // A worker still running has not recorded its outcome (its error) yet.
    if (!s->worker_done.load()) return false;
    // A session that disconnected without an event counts as failed. This also ends a ranged
    // receive's wait for the rest of the file.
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
  // The tail pointer keeps sessions in join order and makes appending constant-time; session_count
  // counts every append.
  if (g->sessions_tail != nullptr) {
    g->sessions_tail->next = s;
  } else {
    g->sessions = s;
  }
  g->sessions_tail = s;
  g->session_count++;
}

void AppendSession(ws_client *g, ws_session *s) {
  std::lock_guard<std::mutex> lk(g->list_mutex);
  AppendSessionLocked(g, s);
}

// Reschedules itself every 100 ms and does nothing else, so the context keeps a pending timer
// until ws_tick_cancel. The cast takes the sul's address as its ws_tick's.
void Tick(lws_sorted_usec_list_t *sul) {
  ws_handle *h = reinterpret_cast<ws_tick *>(sul)->owner;
  lws_sul_schedule(h->ctx, 0, &h->tick.sul, Tick, 100 * LWS_US_PER_MS);
}

int CallbackClient(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len);

// One protocol whose receive buffer holds a whole engine message, followed by the all-null entry
// that ends the table.
const lws_protocols kClientProtocols[] = {
    {WS_PROTOCOL_NAME, CallbackClient, 0, WS_MSG_MAX_LEN, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A connection that ended before its upgrade: tried again until the
// handshake wait ends, else the group fails.
void RetryOrFail(ws_client *g) {
  // Failures are counted even when a retry follows, so client_start can report a socket error
  // rather than a timeout.
  g->connect_failures.fetch_add(1);
  const int64_t now = client_now_ms(g);
  // A retry is scheduled only if it starts before connect_until_ms: at now = 4950 with the limit
  // at 5000, 5050 is too late and the group fails. ClientRun makes the attempt once
  // reconnect_at_ms has come.
  if (!g->stop.load() && now + kReconnectMs < g->connect_until_ms) {
    g->reconnect_at_ms = now + kReconnectMs;
    return;
  }
  int zero = 0;
  // The compare-exchange from 0 keeps the first error recorded for the group.
  g->error.compare_exchange_strong(zero, DOLV_ERR_SOCKET);
  client_wake(g);
}

// The upgrade was accepted: the connection's session is made and sends its
// handshake request.
int Established(ws_client *g, ws_wire *w, lws *wsi) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session connnected\n");
  // The session is listed before its handshake request goes out, so client_start's wait can see
  // it. The 5 s timer then bounds the handshake through client_on_timer; a -1 return makes the
  // callback close the connection.
  ws_session *ns = session_new(g);
  if (ns == nullptr) return -1;
  client_attach(ns, w, wsi);
  g->session_counter++;
  AppendSession(g, ns);
  if (session_handshake(ns) != 0) return -1;
  lws_set_timer_usecs(wsi, 5 * LWS_US_PER_SEC);
  return 0;
}

int CallbackClient(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len) {
  // The wire is the opaque data Connect gave this connection; the group is the context's user data
  // set in client_start.
  auto *w = static_cast<ws_wire *>(lws_get_opaque_user_data(wsi));
  ws_session *s = w != nullptr ? w->session : nullptr;
  lws_context *ctx = lws_get_context(wsi);
  auto *g = ctx != nullptr ? static_cast<ws_client *>(lws_context_user(ctx)) : nullptr;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_RAW_CLOSE:
      if (reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR)
        DOLV_LOG(DOLV_LOG_ERROR, kModule, "ws connect failed: %s\n",
                 in != nullptr ? static_cast<const char *>(in) : "");
      // The wire is unhooked first, so later callbacks on this wsi see no wire.
      lws_set_opaque_user_data(wsi, nullptr);
      if (w != nullptr) ws_wire_stop(w);
      // A connection with a session ends that session. One without a session ended before the
      // upgrade and counts as a failed attempt.
      if (s != nullptr) {
        w->session = nullptr;
        s->wire = nullptr;
        DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) ws closed\n", static_cast<void *>(s));
        lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
        // A close before the handshake fails the whole group, with the session's own error or
        // DOLV_ERR_RESET, unless the group already has an error.
        if (!s->handshaked.load()) {
          int zero = 0;
          g->error.compare_exchange_strong(zero,
                                           s->error.load() != 0 ? s->error.load() : DOLV_ERR_RESET);
        }
        session_on_closed(s);
      } else if (w != nullptr && g != nullptr) {
        lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
        RetryOrFail(g);
      }
      return 0;
    case LWS_CALLBACK_RAW_CONNECTED:
      if (w == nullptr) return -1;
      w->conn = wsi;
      // The 5 s timer bounds the upgrade: a TIMER callback without a session returns -1.
      lws_set_timer_usecs(wsi, 5 * LWS_US_PER_SEC);
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_RAW_RX: {
      if (w == nullptr || g == nullptr) return -1;
      const auto *p = static_cast<const uint8_t *>(in);
      // Until the upgrade reply is complete, bytes go to ws_wire_take_reply: 0 wants more,
      // negative is a refusal, positive means done with used bytes consumed. A 200-byte read
      // holding a 129-byte reply passes the other 71 bytes on as frames.
      if (!w->upgraded) {
        size_t used = 0;
        const int rc = ws_wire_take_reply(w, p, len, &used);
        if (rc == 0) return 0;
        if (rc < 0) {
          DOLV_LOG(DOLV_LOG_ERROR, kModule, "ws upgrade refused by %s:%d\n", g->addr, g->port);
          return -1;
        }
        if (Established(g, w, wsi) != 0) return -1;
        p += used;
        len -= used;
      }
      return ws_wire_take_frames(w, wsi, p, len, client_on_frame);
    }
    case LWS_CALLBACK_RAW_WRITEABLE: {
      if (w == nullptr || g == nullptr) return -1;
      if (!w->request_sent) {
        // The upgrade request is built after LWS_PRE bytes of headroom, which lws_write needs in
        // front of the data.
        char req[LWS_PRE + 512];
        const int n = ws_wire_request(w, req + LWS_PRE, sizeof req - LWS_PRE, g->addr, g->port);
        // The request is marked sent before the result is checked, so a failure is not retried on
        // the next writable callback.
        w->request_sent = 1;
        if (n < 0) return -1;
        auto *p = reinterpret_cast<uint8_t *>(req + LWS_PRE);
        return lws_write(wsi, p, static_cast<size_t>(n), LWS_WRITE_RAW) == n ? 0 : -1;
      }
      if (s == nullptr) return 0;
      // Wire-level output is served first; the session writes only when the wire has nothing due.
      const int due = ws_wire_on_writable(w, wsi);
      if (due != 0) return due < 0 ? -1 : 0;
      return session_on_writable(s, wsi) < 0 ? -1 : 0;
    }
    case LWS_CALLBACK_TIMER:
      // Without a session, the upgrade did not come in time.
      return s != nullptr ? client_on_timer(s, wsi) : -1;
    default:
      return 0;
  }
}

void Connect(ws_client *g) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "connect %s:%d\n", g->addr, g->port);
  // Each attempt gets a new wire.
  auto w = std::make_unique<ws_wire>();
  if (ws_wire_init(w.get(), 0) != 0) {
    int zero = 0;
    g->error.compare_exchange_strong(zero, DOLV_ERR_NO_MEMORY);
    client_wake(g);
    return;
  }
  lws_client_connect_info ci{};
  ci.context = g->ctx;
  ci.address = g->addr;
  ci.port = g->port;
  ci.path = "/";
  ci.host = g->addr;
  ci.method = "RAW";
  ci.local_protocol_name = WS_PROTOCOL_NAME;
  ci.opaque_user_data = w.get();
  // Kept until the group is freed: a failed attempt may still report
  // through it.
  g->wires.push_back(std::move(w));
  // A failure to start the attempt at all is not retried.
  if (lws_client_connect_via_info(&ci) == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "client start connect failed: %d\n", DOLV_ERR_SOCKET);
    int zero = 0;
    g->error.compare_exchange_strong(zero, DOLV_ERR_SOCKET);
    client_wake(g);
  }
}

void ClientRun(ws_client *g) {
  // The tick is started and the first attempt is made on this thread, before the service loop.
  ws_tick_start(g);
  Connect(g);
  while (g->run.load()) {
    // The service call uses a zero timeout. Every pass then handles a due reconnect and
    // client_serve's work.
    if (lws_service(g->ctx, 0) < 0) break;
    if (g->reconnect_at_ms >= 0 && client_now_ms(g) >= g->reconnect_at_ms) {
      g->reconnect_at_ms = -1;
      if (!g->stop.load()) Connect(g);
    }
    client_serve(g);
  }
  ws_tick_cancel(g);
  // service_alive is cleared before the wake, so client_start's wait stops as soon as the thread
  // quits.
  g->service_alive.store(0);
  client_wake(g);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "client thread quit\n");
}

}  // namespace

int ws_block_for_mtu(int mtu) {
  // mtu 1052 gives 980, 1024 gives 992, and any other value, 0 included, gives 1316.
  if (mtu == 1052) return 980;
  if (mtu == 1024) return 992;
  return 1316;
}

void ws_tick_start(ws_handle *h) {
  h->tick.owner = h;
  lws_sul_schedule(h->ctx, 0, &h->tick.sul, Tick, 100 * LWS_US_PER_MS);
}

void ws_tick_cancel(ws_handle *h) { lws_sul_cancel(&h->tick.sul); }

int client_deliver_message(ws_session *s) {
  // rx_partial is cleared before processing, so the next message starts in a fresh buffer whatever
  // the outcome.
  buffer *msg = s->rx_partial;
  s->rx_partial = nullptr;
  const int rc = session_process_buffer(s, msg);
  if (rc == 0) return 0;
  DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) process message failed, ret:%d\n",
           static_cast<void *>(s), rc);
  // The return is a close status: 1002 for a malformed message, 1008 for any other failure.
  return rc == DOLV_ERR_BAD_MESSAGE ? WS_CLOSE_PROTOCOL_ERROR : WS_CLOSE_POLICY;
}

void client_attach(ws_session *s, ws_wire *w, lws *wsi) {
  s->conn = wsi;
  s->wire = w;
  w->session = s;
  w->conn = wsi;
  // connected is set last, once both links are in place.
  s->connected.store(1);
}

int client_on_frame(ws_session *s, const ws_frame_event &ev) {
  if (ev.kind == WS_EV_CONTROL) {
    // Every control event is passed to session_on_peer_close with its unmasked payload.
    session_on_peer_close(s, ev.data, ev.len);
    return 0;
  }
  // Pieces of a message are gathered into one whole message.
  if (s->rx_partial == nullptr && (s->rx_partial = buffer_new()) == nullptr)
    return WS_CLOSE_UNEXPECTED;
  if (ev.kind == WS_EV_MESSAGE_END) return client_deliver_message(s);
  // at marks where the new bytes land, so the unmasking works on the copy and the input stays as
  // it came.
  uint8_t *at = s->rx_partial->data + s->rx_partial->len;
  if (buffer_input(s->rx_partial, ev.data, static_cast<int>(ev.len)) != 0) return WS_CLOSE_TOO_BIG;
  if (ev.masked) ws_frame_mask(at, ev.len, ev.key);
  return 0;
}

int client_on_timer(ws_session *s, lws *wsi) {
  ws_wire *w = s->wire;
  // Our close frame is out and the peer's did not come in time.
  if (w != nullptr && w->close_sent) return -1;
  if (s->handshaked.load()) {
    // After the handshake, only a sending session re-arms the timer, recomputing its bit rate each
    // second.
    if (s->hs.method == WS_METHOD_SEND) {
      session_calc_bitrate(s);
      lws_set_timer_usecs(wsi, LWS_US_PER_SEC);
    }
    return 0;
  }
  DOLV_LOG(DOLV_LOG_WARNING, kModule, "session(%p) handshake timeout\n", static_cast<void *>(s));
  // Before the upgrade there is no websocket to close.
  if (w == nullptr || !w->upgraded || w->close_status != 0) return -1;
  // A handshake timeout on an upgraded connection closes it with 1008, once; otherwise -1 drops
  // it.
  return ws_wire_close(w, wsi, WS_CLOSE_POLICY);
}

void client_release_receive(ws_client *g) {
  // The exchange to 0 releases the claim at most once, however often this is called.
  if (g->receive_claimed.exchange(0) != 0) dolv_release_receive(g->io.pPrivData, g->name);
}

bool client_finished(ws_client *g) {
  std::lock_guard<std::mutex> ll(g->list_mutex);
  // A stop ends the wait regardless of the sessions.
  return g->stop.load() || WaitOver(g);
}

// Milliseconds since the group was created, plus 1, so the value is at least 1.
int64_t client_now_ms(const ws_client *g) { return SteadyMs() - g->clock_base_ms + 1; }

void client_wake(ws_client *g) {
  // Notifying under wait_mutex closes the gap between a waiter's check, made under that mutex, and
  // its wait, so no wake is lost.
  std::lock_guard<std::mutex> lk(g->wait_mutex);
  g->wait_cond.notify_all();
}

ws_client *client_new(ws_server *server) {
  auto *g = new (std::nothrow) ws_client;
  if (g == nullptr) return nullptr;
  g->kind = WS_KIND_GROUP;
  // The defaults pair mtu 1024 with block 992, which is what ws_block_for_mtu gives for it. A
  // server's positive settings override them.
  g->mtu = 1024;
  g->block_size = 992;
  g->clock_base_ms = SteadyMs();
  // A group made for a server is passive (client_is_passive): its sessions join from accepted
  // connections.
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
  // Only a passive group takes the list lock here; an active one already listed the session in
  // Established.
  std::unique_lock<std::mutex> lk(g->list_mutex, std::defer_lock);
  if (client_is_passive(g)) {
    lk.lock();
    // A closing group has taken the list of sessions it closes: one joining
    // now would be freed with the group while its connection still runs.
    if (g->stop.load()) return DOLV_ERR_BUSY;
    // The first session to join sets the group's name, direction, file size and MTU, and its MTU,
    // if set, also sets the block size. Any later session must have the same method.
    if (g->sessions == nullptr && g->name[0] == '\0') {
      // %.4095s bounds the copy whatever the source holds.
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
  s->encrypt_type = g->encrypt_type;
  // Key material is reset for every session and derived from the group's name only when encryption
  // is on.
  dolv_init_key_material(s->key, s->iv);
  if (s->encrypt_type != 0) dolv_generate_encrypt_key(s->encrypt_type, g->name, s->key, s->iv);
  if (!client_is_passive(g)) return 0;  // the client role listed it at establishment
  AppendSessionLocked(g, s);
  return 0;
}

int client_wait(ws_client *g) {
  {
    // Each round checks WaitOver under wait_mutex and then list_mutex, and waits at most 500 ms,
    // so a missed wake only delays the check.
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
      // The compare-exchange leaves in place an event the worker set in the meantime.
      s->end_event.compare_exchange_strong(none, ev);
      ev = s->end_event.load();
    }
    // A failure without a cause of its own was the connection's end.
    int zero = 0;
    if (ev == WS_EVENT_FAILED) s->error.compare_exchange_strong(zero, DOLV_ERR_RESET);
    // The group takes a session's error only if it has none yet.
    if (g->error.load() == 0 && s->error.load() != 0) g->error.store(s->error.load());
    // The result is the last session's event, or the first FAILED one, which stops the scan; an
    // empty list gives 0.
    event = ev;
    if (ev == WS_EVENT_FAILED) break;
  }
  // A ranged receive whose completed ranges do not cover the file is reported as failed.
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
  // The name is copied before the list lock is taken, cut to 63 bytes.
  snprintf(st->name, sizeof st->name, "%.63s", g->name);
  std::lock_guard<std::mutex> ll(g->list_mutex);
  for (ws_session *s = g->sessions; s != nullptr; s = s->next) {
    // The lock order is list_mutex, then each session's stat_mutex; the totals add up every
    // session's counters.
    std::lock_guard<std::mutex> sl(s->stat_mutex);
    st->totalBytes += s->bytes_done;
    st->totalPayload += s->payload;
    st->totalTraffic += s->traffic;
    st->bitrate += s->bitrate;
  }
  return 0;
}

int client_set_bitrate(ws_client *g, int rate) {
  // Negative rates are stored as 0.
  if (rate < 0) rate = 0;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "client(%p, method:%d) set max bitrate:%d\n",
           static_cast<void *>(g), g->direction, rate);
  g->max_bitrate.store(rate);
  ws_session *first = nullptr;
  {
    std::lock_guard<std::mutex> ll(g->list_mutex);
    first = g->sessions;
    if (first == nullptr) return 0;
    // A sending group paces itself with its own token bucket. A receiving group asks the peer
    // through its first session, and only once that session is connected and handshaked.
    if (g->direction == WS_METHOD_SEND) {
      std::lock_guard<std::mutex> bl(g->bucket_mutex);
      token_bucket_set_bitrate(&g->bucket, rate);
      return 0;
    }
    if (!first->connected.load() || !first->handshaked.load()) return 0;
  }
  buffer *b = buffer_new();
  if (b == nullptr) return DOLV_ERR_NO_MEMORY;
  // The request number belongs to the service thread once the session runs;
  // a rate request from here uses the next free one without advancing it.
  const int n = msg_build_request(b->data, WS_MSG_MAX_LEN, WS_CMD_SET_BITRATE, first->req_number,
                                  rate, nullptr);
  // Any send failure is reported as DOLV_ERR_NO_MEMORY.
  if (session_send_built(first, b, n) != 0) return DOLV_ERR_NO_MEMORY;
  session_wake_service(first);
  return 0;
}

int client_stop(ws_client *g) {
  DOLV_LOG(DOLV_LOG_INFO, kModule, "[ws] client(%p) stop\n", static_cast<void *>(g));
  // Stopping only flags the group and its sessions and wakes the waiters; nothing is closed,
  // joined or freed here.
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
  // Sessions are closed from the snapshot, outside the list lock.
  for (ws_session *s : list) session_close(s);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "client(%p) all sessions close\n", static_cast<void *>(g));
  if (!client_is_passive(g)) {
    // run is cleared and lws_service is interrupted so ClientRun's loop ends. The thread is joined
    // before the context it uses is destroyed.
    g->run.store(0);
    if (g->ctx != nullptr) lws_cancel_service(g->ctx);
    if (g->service.joinable()) g->service.join();
    if (g->ctx != nullptr) {
      lws_context_destroy(g->ctx);
      g->ctx = nullptr;
    }
  } else {
    server_del_client(g->server, g);
  }
  // The receive claim is released last, after every session is closed.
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
      // next is read before the session is freed.
      ws_session *next = s->next;
      DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) free\n", static_cast<void *>(s));
      session_free(s);
      s = next;
    }
    g->sessions = g->sessions_tail = nullptr;
  }
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "client(%p) freed\n", static_cast<void *>(g));
  // For an active group, client_close must have joined the service thread first: destroying a
  // joinable std::thread calls std::terminate.
  delete g;
}

void client_serve(ws_client *g) {
  {
    std::lock_guard<std::mutex> ll(g->list_mutex);
    for (ws_session *s = g->sessions; s != nullptr; s = s->next) {
      // Sessions not connected yet, or no longer connected, are skipped.
      if (s->conn == nullptr) continue;
      if (session_need_write(s)) lws_callback_on_writable(s->conn);
      if (s->handshaked.load() && s->hs.method == WS_METHOD_RECEIVE) {
        std::lock_guard<std::mutex> rl(s->recv_mutex);
        // Receiving resumes once the queue has drained to WS_RX_RESUME_BYTES; the wire's rx_paused
        // is cleared along with the session's flag.
        if (s->rx_flow_off && s->recv_queue->bytes <= WS_RX_RESUME_BYTES) {
          s->rx_flow_off = 0;
          if (s->wire != nullptr) s->wire->rx_paused = 0;
          lws_rx_flow_control(s->conn, 1);
        }
      }
    }
  }
  if (g->direction == WS_METHOD_SEND) {
    std::lock_guard<std::mutex> bl(g->bucket_mutex);
    // The bucket is refilled on each pass, but only once its last_update is set.
    if (g->bucket.last_update != 0) token_bucket_update(&g->bucket, client_now_ms(g));
  }
}

int client_start(ws_client *g, const char *name, int method, long offset, long size) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, " client start , file:%s, method:%d, offset:%ld, size:%ld\n",
           name != nullptr ? name : "", method, offset, size);
  // A group starts only once: an existing context or session means it is in use.
  if (g->ctx != nullptr || g->sessions != nullptr) return DOLV_ERR_BUSY;
  if (!dolv_transfer_name_ok(name, kModule)) return DOLV_ERR_INVALID_ARG;
  snprintf(g->name, sizeof g->name, "%s", name);
  g->direction = method;
  const IOUtilOps &io = g->io;
  if (io.Open == nullptr || io.Stat == nullptr) return DOLV_ERR_INVALID_ARG;
  // bs is the block size for this side's MTU; it is used only to accept resume state.
  const int bs = ws_block_for_mtu(g->mtu > 0 ? g->mtu : 1024);
  if (method == WS_METHOD_SEND) {
    // The file is opened only to show that it can be read, then closed.
    void *f = io.Open(name, IOUTIL_MODE_READ, io.pPrivData);
    if (f == nullptr) return DOLV_ERR_NOT_FOUND;
    io.Close(f, io.pPrivData);
    const long fsize = dolv_data_file_size(&io, name);
    if (fsize < 0) return DOLV_ERR_NOT_FOUND;
    g->file_size = fsize;
    // A range (offset, size) of the file, sent beside other ranges of it.
    if (size > 0 && (offset < 0 || offset > fsize || size > fsize - offset))
      return DOLV_ERR_INVALID_ARG;
    // With a 1000-byte file, offset 900 and size 200 are refused because 200 > 100. A range that
    // covers the whole file, or a size of 0 or below, is sent as the whole file with offset and
    // size 0.
    const bool ranged = size > 0 && !(offset == 0 && size == fsize);
    g->offset = ranged ? offset : 0;
    g->size = ranged ? size : 0;
  } else {
    // The claim is recorded so that client_close releases it, including after a failure further
    // down.
    if (!dolv_claim_receive(io.pPrivData, name)) return DOLV_ERR_BUSY;
    g->receive_claimed.store(1);
    g->offset = 0;
    g->size = 0;
    g->file_size = 0;
    const long held = dolv_data_file_size(&io, name);
    if (held >= 0) {
      BitmapList *bm = dolv_vouched_resume_state(&io, name, LoadQMFFile(&io, name), held, kModule);
      // Resume state is used only if it was made with the same block size and its offset lies in
      // 1..file_size; otherwise the file starts from offset 0.
      if (bm != nullptr && bm->block_size == bs && bm->offset > 0 && bm->offset <= bm->file_size) {
        DOLV_LOG(DOLV_LOG_INFO, kModule, "load qmf for %s, offset:%lld\n", name,
                 static_cast<long long>(bm->offset));
        g->offset = static_cast<long>(bm->offset);
        g->file_size = static_cast<long>(bm->file_size);
      }
      DestroyBitmapList(bm);
    } else {
      // With no data file held, any leftover resume file is deleted.
      DeleteQMFFile(&io, name);
    }
  }

  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kClientProtocols;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.user = g;
  // A 1 MiB service buffer.
  info.pt_serv_buf_size = 0x100000;
  g->ctx = lws_create_context(&info);
  if (g->ctx == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "create lws context failed\n");
    return DOLV_ERR_SOCKET;
  }
  // Wait for the handshake, a refusal, a failure or a stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WS_HANDSHAKE_WAIT_MS);
  // The same wait also bounds reconnection: RetryOrFail stops retrying at connect_until_ms.
  g->connect_until_ms = client_now_ms(g) + WS_HANDSHAKE_WAIT_MS;
  g->run.store(1);
  g->service_alive.store(1);
  try {
    // std::thread reports a failure to start by throwing std::system_error.
    g->service = std::thread(ClientRun, g);
  } catch (const std::system_error &) {
    g->run.store(0);
    g->service_alive.store(0);
    return DOLV_ERR_NO_MEMORY;
  }

  bool handshaked = false;
  {
    std::unique_lock<std::mutex> wl(g->wait_mutex);
    for (;;) {
      // The wait ends on a stop, an error, the end of the service thread, every listed session
      // being handshaked, or the deadline.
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
  }
  if (g->error.load() != 0) return g->error.load();
  // A stop before the handshake is reported as a socket error.
  if (g->stop.load()) return DOLV_ERR_SOCKET;
  // Connections that kept failing are the reason, whether or not the last
  // attempt ended before the wait did.
  if (!handshaked)
    return g->service_alive.load() && g->connect_failures.load() == 0 ? DOLV_ERR_TIMEOUT
                                                                       : DOLV_ERR_SOCKET;
  // After the handshake the call blocks until the transfer ends. Anything but completion returns
  // the group's error, or DOLV_ERR_RESET if none was set.
  const int event = client_wait(g);
  if (event == WS_EVENT_COMPLETED) return 0;
  int zero = 0;
  g->error.compare_exchange_strong(zero, DOLV_ERR_RESET);
  return g->error.load();
}
