// The client role: a group's own context and service thread, its
// connection attempts, its callback, and putFile / getFile from the local
// file's state to the transfer's end.
#include "engine/ws/client_role.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/bitmap.h"
#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/ws/admission.h"
#include "engine/ws/group.h"
#include "engine/ws/incoming.h"
#include "engine/ws/outgoing.h"
#include "engine/ws/session.h"
#include "engine/ws/wire.h"

namespace {

constexpr const char *kModule = "ws";
// Pause between connection attempts to a server not listening yet.
constexpr int64_t kReconnectMs = 100;

int CallbackClient(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len);

const lws_protocols kClientProtocols[] = {
    {WS_PROTOCOL_NAME, CallbackClient, 0, WS_MSG_MAX_LEN, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// What a handshake that never came about ends with: a server that answered
// something (a refused or malformed upgrade) is a network failure; one that
// never sent a byte answered nothing (nothing listens there, or something
// drops it: refused, unreachable, or accepted and closed or left silent).
int NoHandshakeError(const ws_client *g) {
  return g->answered.load() ? DOLV_ERR_SOCKET : DOLV_ERR_NO_ANSWER;
}

// A connection that ended before its upgrade: tried again until the
// handshake wait ends, else the group fails.
void RetryOrFail(ws_client *g) {
  g->connect_failures.fetch_add(1);
  const int64_t now = client_now_ms(g);
  if (!g->stop.load() && now + kReconnectMs < g->connect_until_ms) {
    g->reconnect_at_ms = now + kReconnectMs;
    return;
  }
  client_set_error(g, NoHandshakeError(g));
}

// The upgrade was accepted: the connection's session is made and sends its
// handshake request.
int Established(ws_client *g, ws_wire *w, lws *wsi) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session connnected\n");
  ws_session *ns = session_new(g, nullptr, g);
  if (ns == nullptr) return -1;
  session_attach(ns, w, wsi);
  client_add_session(g, ns);
  if (session_handshake(ns) != 0) return -1;
  lws_set_timer_usecs(wsi, 5 * LWS_US_PER_SEC);
  return 0;
}

int CallbackClient(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len) {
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
      lws_set_opaque_user_data(wsi, nullptr);
      if (w != nullptr) ws_wire_stop(w);
      if (s != nullptr) {
        w->session = nullptr;
        s->wire = nullptr;
        DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) ws closed\n", static_cast<void *>(s));
        lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
        if (!s->handshaked.load())
          client_set_error(g, s->error.load() != 0 ? s->error.load() : DOLV_ERR_RESET);
        session_on_closed(s);
      } else if (w != nullptr && g != nullptr) {
        lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
        RetryOrFail(g);
      }
      return 0;
    case LWS_CALLBACK_RAW_CONNECTED:
      if (w == nullptr) return -1;
      w->conn = wsi;
      lws_set_timer_usecs(wsi, 5 * LWS_US_PER_SEC);
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_RAW_RX: {
      if (w == nullptr || g == nullptr) return -1;
      if (len > 0) g->answered.store(true);
      const auto *p = static_cast<const uint8_t *>(in);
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
      return ws_wire_take_frames(w, wsi, p, len, session_on_frame);
    }
    case LWS_CALLBACK_RAW_WRITEABLE: {
      if (w == nullptr || g == nullptr) return -1;
      if (!w->request_sent) {
        char req[LWS_PRE + 512];
        const int n = ws_wire_request(w, req + LWS_PRE, sizeof req - LWS_PRE, g->addr, g->port);
        w->request_sent = 1;
        if (n < 0) return -1;
        auto *p = reinterpret_cast<uint8_t *>(req + LWS_PRE);
        return lws_write(wsi, p, static_cast<size_t>(n), LWS_WRITE_RAW) == n ? 0 : -1;
      }
      if (s == nullptr) return 0;
      const int due = ws_wire_on_writable(w, wsi);
      if (due != 0) return due < 0 ? -1 : 0;
      return session_on_writable(s, wsi) < 0 ? -1 : 0;
    }
    case LWS_CALLBACK_TIMER:
      // Without a session, the upgrade did not come in time.
      return s != nullptr ? session_on_timer(s, wsi) : -1;
    default:
      return 0;
  }
}

void Connect(ws_client *g) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "connect %s:%d\n", g->addr, g->port);
  auto w = std::make_unique<ws_wire>();
  if (ws_wire_init(w.get(), 0) != 0) {
    client_set_error(g, DOLV_ERR_NO_MEMORY);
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
  if (lws_client_connect_via_info(&ci) == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "client start connect failed: %d\n", DOLV_ERR_SOCKET);
    client_set_error(g, DOLV_ERR_SOCKET);
  }
}

void ClientRun(ws_client *g) {
  ws_tick_start(g);
  Connect(g);
  while (g->run.load()) {
    if (lws_service(g->ctx, 0) < 0) break;
    if (g->reconnect_at_ms >= 0 && client_now_ms(g) >= g->reconnect_at_ms) {
      g->reconnect_at_ms = -1;
      if (!g->stop.load()) Connect(g);
    }
    ws_service_pass(g);
  }
  ws_tick_cancel(g);
  g->service_alive.store(0);
  client_wake(g);
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "client thread quit\n");
}

}  // namespace

int client_start(ws_client *g, const char *name, int method, long offset, long size) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, " client start , file:%s, method:%d, offset:%ld, size:%ld\n",
           name != nullptr ? name : "", method, offset, size);
  if (g->ctx != nullptr || client_session_count(g) != 0) return DOLV_ERR_BUSY;
  if (!dolv_transfer_name_ok(name, kModule)) return DOLV_ERR_INVALID_ARG;
  snprintf(g->name, sizeof g->name, "%s", name);
  g->direction = method;
  const IOUtilOps &io = g->io;
  if (io.Open == nullptr || io.Stat == nullptr) return DOLV_ERR_INVALID_ARG;
  const int bs = ws_block_for_mtu(g->mtu > 0 ? g->mtu : 1024);
  if (method == WS_METHOD_SEND) {
    void *f = io.Open(name, IOUTIL_MODE_READ, io.pPrivData);
    if (f == nullptr) return DOLV_ERR_NOT_FOUND;
    io.Close(f, io.pPrivData);
    const long fsize = dolv_data_file_size(&io, name);
    if (fsize < 0) return DOLV_ERR_NOT_FOUND;
    g->file_size = fsize;
    // A range (offset, size) of the file, sent beside other ranges of it.
    if (size > 0 && (offset < 0 || offset > fsize || size > fsize - offset))
      return DOLV_ERR_INVALID_ARG;
    const bool ranged = size > 0 && !(offset == 0 && size == fsize);
    g->offset = ranged ? offset : 0;
    g->size = ranged ? size : 0;
  } else {
    if (!dolv_claim_receive(io.pPrivData, name)) {
      DOLV_LOG(DOLV_LOG_WARNING, kModule, "%s is being received or fetched already\n", name);
      return DOLV_ERR_BUSY;
    }
    client_hold_receive(g);
    // A fetch is a writer: its local file is held as a receive's is, before
    // its resume file is read, until the fetch ends. The file itself changes
    // only once the first byte is here (the receiving worker).
    if (const int rc = dolv_hold_fetch(&io, name, kModule); rc != 0) return rc;
    g->offset = 0;
    g->size = 0;
    g->file_size = 0;
    const long held = dolv_data_file_size(&io, name);
    if (held >= 0) {
      BitmapList *bm = dolv_vouched_resume_state(&io, name, LoadQMFFile(&io, name), held, kModule);
      if (bm != nullptr && bm->block_size == bs && bm->offset > 0 && bm->offset <= bm->file_size) {
        DOLV_LOG(DOLV_LOG_INFO, kModule, "load qmf for %s, offset:%lld\n", name,
                 static_cast<long long>(bm->offset));
        g->offset = static_cast<long>(bm->offset);
        g->file_size = static_cast<long>(bm->file_size);
      }
      DestroyBitmapList(bm);
    } else {
      DeleteQMFFile(&io, name);
    }
  }

  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kClientProtocols;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.user = g;
  info.pt_serv_buf_size = 0x100000;
  g->ctx = lws_create_context(&info);
  if (g->ctx == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "create lws context failed\n");
    return DOLV_ERR_SOCKET;
  }
  // Wait for the handshake, a refusal, a failure or a stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WS_HANDSHAKE_WAIT_MS);
  g->connect_until_ms = client_now_ms(g) + WS_HANDSHAKE_WAIT_MS;
  g->run.store(1);
  g->service_alive.store(1);
  try {
    g->service = std::thread(ClientRun, g);
  } catch (const std::system_error &) {
    g->run.store(0);
    g->service_alive.store(0);
    return DOLV_ERR_NO_MEMORY;
  }

  const bool handshaked = client_wait_handshakes(g, deadline);
  if (client_error(g) != 0) return client_error(g);
  if (g->stop.load()) return DOLV_ERR_SOCKET;
  // Connections that kept failing are the reason, whether or not the last
  // attempt ended before the wait did; a server that took the upgrade and
  // left the handshake unanswered went silent.
  if (!handshaked) {
    if (!g->service_alive.load()) return DOLV_ERR_SOCKET;
    if (!g->answered.load()) return DOLV_ERR_NO_ANSWER;
    return g->connect_failures.load() == 0 ? DOLV_ERR_TIMEOUT : DOLV_ERR_SOCKET;
  }
  const int event = client_wait(g);
  if (event == WS_EVENT_COMPLETED) return 0;
  client_set_error(g, DOLV_ERR_RESET);
  return client_error(g);
}
