// The handshake of both sides: a server admits a peer's session into the
// group of its name; the client role sends its request and takes the reply.
#include "engine/ws/admission.h"

#include <libwebsockets.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "engine/bitmap.h"
#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/ws/group.h"
#include "engine/ws/outgoing.h"
#include "engine/ws/workers.h"

namespace {

constexpr const char *kModule = "ws";

// ---- server side ------------------------------------------------------------

// The group of a name in the server's lists that a new session may join, or
// null. Caller holds the server mutex.
ws_client *FindGroup(ws_server *srv, const char *name) {
  // A finished group waits only to be closed by its owner: never joined.
  for (ws_client *g : srv->active)
    if (strcmp(g->name, name) == 0 && !client_finished(g)) return g;
  for (ws_client *g : srv->pending)
    if (strcmp(g->name, name) == 0 && !client_finished(g)) return g;
  return nullptr;
}

// Adds a handshaked session to the group of its name, creating a pending
// group (and waking dolv_accept) when none.
int AddToGroup(ws_server *srv, ws_session *s) {
  std::lock_guard<std::mutex> lk(srv->mutex);
  ws_client *g = FindGroup(srv, s->hs.name);
  if (g != nullptr) return client_add_session(g, s);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "no client found, create client to add session(%p)\n",
           static_cast<void *>(s));
  g = client_new(srv);
  if (g == nullptr) return DOLV_ERR_NO_MEMORY;
  // Listed first, the session after: a group that could not be listed has
  // no session to give back.
  try {
    srv->pending.push_back(g);
  } catch (const std::bad_alloc &) {
    client_free(g);
    return DOLV_ERR_NO_MEMORY;
  }
  const int rc = client_add_session(g, s);
  if (rc != 0) {
    srv->pending.pop_back();
    client_free(g);
    return rc;
  }
  srv->accept_cond.notify_all();
  return 0;
}

// Checks a handshaked session against the group of its name (when there is
// one) and, for a new receive, claims the name. Service thread.
int CheckGroup(ws_server *srv, ws_session *s, bool *claimed) {
  const IOUtilOps &io = srv->io;
  std::lock_guard<std::mutex> lk(srv->mutex);
  ws_client *g = FindGroup(srv, s->hs.name);
  if (g != nullptr) return client_admits(g, s);
  if (s->hs.method == WS_METHOD_RECEIVE) {
    if (!dolv_claim_receive(io.pPrivData, s->hs.name)) return DOLV_ERR_BUSY;
    *claimed = true;
  }
  return 0;
}

// How long a put's handshake waits for the ending receive of its name.
constexpr auto kEndingWait = std::chrono::milliseconds(2000);

// CheckGroup; a put refused only because the receive of its name is ending
// (its sender gone: a put rerun at once after the last one was interrupted)
// waits for that receive to let go of the name, which it does as soon as it
// has stored what came, a bounded while. Service thread.
int CheckGroupAfterEnding(ws_server *srv, ws_session *s, bool *claimed) {
  const int code = CheckGroup(srv, s, claimed);
  if (code != DOLV_ERR_BUSY || s->hs.method != WS_METHOD_RECEIVE) return code;
  const void *priv = srv->io.pPrivData;
  const auto until = std::chrono::steady_clock::now() + kEndingWait;
  bool waited = false;
  while (dolv_receive_ending(priv, s->hs.name) && std::chrono::steady_clock::now() < until) {
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return waited ? CheckGroup(srv, s, claimed) : code;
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
    if (rc != 0) return rc;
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
  // The file checked here is the file sent, at the size announced: held
  // until the worker has read it, no receive can change it meanwhile.
  long size = -1;
  if (const int rc = dolv_hold_send(&io, name, &s->send_file, &size, kModule); rc != 0) return rc;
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

}  // namespace

int session_admit(ws_session *s, const ws_msg &m) {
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
  if (!dolv_transfer_name_ok(hs.name, kModule)) {
    if (srv->refusal_cb != nullptr) srv->refusal_cb(hs.name, hs.method == WS_METHOD_SEND ? 1 : 0, DOLV_ERR_INVALID_ARG);
    return DOLV_ERR_INVALID_ARG;
  }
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
    // The peer hears a refused token (what peers know); the log says which
    // direction it asked for.
    DOLV_LOG(DOLV_LOG_WARNING, kModule,
             "session(%p): a %s refused: this server takes only %s (answered as a refused token)\n",
             static_cast<void *>(s), peer_method == WS_METHOD_SEND ? "put" : "get",
             srv->serve_direction == WS_METHOD_SEND ? "puts" : "gets");
    code = DOLV_ERR_AUTH_REJECTED;
  } else if (srv->auth_cb != nullptr) {
    int rc = DOLV_ERR_AUTH_REJECTED;
    if (hs.auth_len > 0) {
      DolvHandleData hd{static_cast<int>(DOLV_BACKEND_WS), srv, ws_backend_ops()};
      rc = srv->auth_cb(&hd, reinterpret_cast<const char *>(hs.auth), hs.auth_len);
    }
    if (rc != 0) {
      DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) auth failed\n", static_cast<void *>(s));
      code = DOLV_ERR_AUTH_REJECTED;
    }
  }
  bool claimed = false;
  bool made_file = false;
  if (code == 0) code = CheckGroupAfterEnding(srv, s, &claimed);
  if (code == 0) {
    code = hs.method == WS_METHOD_SEND ? PrepareSend(srv, s) : PrepareReceive(srv, s, claimed, &made_file);
  }
  if (code == 0) {
    s->handshaked.store(1);
    code = AddToGroup(srv, s);
    if (code != 0) s->handshaked.store(0);
  }
  if (code != 0) {
    // A refused receive leaves nothing behind and frees its name; a refused
    // send lets its file go.
    dolv_undo_receive(&srv->io, hs.name, made_file);
    if (claimed) dolv_release_receive(srv->io.pPrivData, hs.name);
    dolv_release_send(&srv->io, std::exchange(s->send_file, nullptr));
    s->error.store(code);
  } else {
    if (claimed) client_hold_receive(s->group);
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
    if (hs.method == WS_METHOD_SEND) client_lower_bitrate(g, hs.max_bitrate);
    items.method = hs.method;
    items.file_size = hs.file_size;
    items.offset = hs.offset;
    items.max_bitrate = client_max_bitrate(g);
    with = &items;
  }
  // A folder that cannot hold the file is this server's DOLV_ERR_STORAGE;
  // its peers know that refusal as DOLV_ERR_NOT_FOUND on the wire.
  const int wire_code = code == DOLV_ERR_STORAGE ? DOLV_ERR_NOT_FOUND : code;
  const int n = msg_build_reply(reply->data, WS_MSG_MAX_LEN, m.header, &m.req, wire_code, with);
  if (session_send_built(s, reply, n) != 0) return DOLV_ERR_NO_MEMORY;
  if (s->conn != nullptr) lws_callback_on_writable(s->conn);
  if (code != 0) {
    if (srv->refusal_cb != nullptr) srv->refusal_cb(hs.name, peer_method == WS_METHOD_SEND ? 1 : 0, code);
    return 0;  // the handshake timer closes a refused peer
  }
  if (hs.method == WS_METHOD_SEND && s->conn != nullptr)
    lws_set_timer_usecs(s->conn, LWS_US_PER_SEC);
  int rc = session_start_worker(s);
  if (rc != 0) {
    session_set_error(s, rc);
    dolv_release_send(&srv->io, std::exchange(s->send_file, nullptr));
  }
  return rc;
}

// ---- client role -------------------------------------------------------------

int session_handshake(ws_session *s) {
  ws_client *g = s->group;
  handshake_info &hs = s->hs;
  handshake_info_init(&hs);
  snprintf(hs.name, sizeof hs.name, "%s", g->name);
  hs.method = g->direction;
  hs.file_size = static_cast<uint64_t>(g->file_size);
  hs.offset = static_cast<uint64_t>(g->offset);
  hs.size = static_cast<uint64_t>(g->size);
  hs.max_bitrate = client_max_bitrate(g);
  hs.auth_len = std::clamp(g->auth.len, 0, HS_AUTH_MAX);
  memcpy(hs.auth, g->auth.data, static_cast<size_t>(hs.auth_len));
  hs.mtu = g->mtu > 0 ? g->mtu : 1024;
  s->block_size = ws_block_for_mtu(hs.mtu);
  s->ranged = g->size > 0;
  buffer *b = buffer_new();
  if (b == nullptr) return DOLV_ERR_NO_MEMORY;
  const int n = msg_build_request(b->data, WS_MSG_MAX_LEN, WS_CMD_HANDSHAKE, s->req_number++, 0, &hs);
  if (session_send_built(s, b, n) != 0) return DOLV_ERR_NO_MEMORY;
  if (s->conn != nullptr) lws_callback_on_writable(s->conn);
  return 0;
}

int session_take_reply(ws_session *s, const ws_msg &m) {
  ws_client *g = s->group;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) handle rsp:%d code:%d\n", static_cast<void *>(s),
           m.rsp.command, m.rsp.code);
  if (m.rsp.command != WS_CMD_HANDSHAKE) return m.rsp.code;
  if (s->server != nullptr || s->handshaked.load()) return DOLV_ERR_INVALID_ARG;
  if (m.rsp.code != 0) {
    s->error.store(m.rsp.code);
    client_set_error(g, m.rsp.code);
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
    client_lower_bitrate(g, r.max_bitrate);
    if (s->conn != nullptr) lws_set_timer_usecs(s->conn, LWS_US_PER_SEC);
  } else {
    // The sender resumes where we asked or from the start, nowhere else.
    if (r.offset != 0 && r.offset != hs.offset) err = DOLV_ERR_INVALID_DATA;
    if (r.file_size > static_cast<uint64_t>(LONG_MAX)) err = DOLV_ERR_INVALID_DATA;
    if (err == 0) {
      hs.offset = r.offset;
      hs.file_size = r.file_size;
      client_set_file_size(g, static_cast<long>(r.file_size));
    }
  }
  if (err != 0) {
    s->error.store(err);
    client_set_error(g, err);
    return err;
  }
  s->range_end = static_cast<long>(s->ranged ? hs.offset + hs.size : hs.file_size);
  {
    std::lock_guard<std::mutex> lk(s->stat_mutex);
    s->bytes_done = s->ranged ? 0 : static_cast<long>(hs.offset);
  }
  s->handshaked.store(1);
  client_lower_bitrate(g, s->pending_rate.exchange(0));
  int rc = session_start_worker(s);
  client_wake(g);
  return rc;
}
