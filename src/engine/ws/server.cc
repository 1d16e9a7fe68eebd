// The websocket server, its service thread and callback, the options shared
// by servers and groups, and the backend's operations table (slot 1).
#include <dirent.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "engine/engine_log.h"
#include "engine/ws/client_role.h"
#include "engine/ws/group.h"
#include "engine/ws/incoming.h"
#include "engine/ws/outgoing.h"
#include "engine/ws/session.h"
#include "engine/ws/wire.h"

namespace {

constexpr const char *kModule = "ws";

ws_server *ServerOf(lws *wsi) {
  lws_context *ctx = lws_get_context(wsi);
  return ctx != nullptr ? static_cast<ws_server *>(lws_context_user(ctx)) : nullptr;
}

// The address of a connection's peer (an IPv4 one mapped into IPv6); all
// zero when it cannot be read.
ws_peer_address PeerAddress(lws *wsi) {
  ws_peer_address a{};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = lws_get_socket_fd(wsi);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return a;
  if (ss.ss_family == AF_INET6) {
    memcpy(a.data(), &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, a.size());
  } else if (ss.ss_family == AF_INET) {
    a[10] = 0xff;
    a[11] = 0xff;
    memcpy(a.data() + 12, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, 4);
  }
  return a;
}

// Takes a connection's place in the server's counts: refused when the server
// or the peer's address holds its most already, so that one address cannot
// take every place.
bool TakePlace(ws_server *srv, const ws_peer_address &peer) {
  int &mine = srv->per_address[peer];
  if (srv->connections >= srv->max_connections || mine >= srv->max_per_address) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "connection refused: %d connections, %d from its address\n",
             srv->connections, mine);
    if (mine == 0) srv->per_address.erase(peer);
    return false;
  }
  mine++;
  srv->connections++;
  return true;
}

void LeavePlace(ws_server *srv, const ws_peer_address &peer) {
  srv->connections--;
  auto it = srv->per_address.find(peer);
  if (it != srv->per_address.end() && --it->second <= 0) srv->per_address.erase(it);
}

// A new connection: its session (without a group until its handshake) and
// its wire. Refused above the connection caps.
int Adopt(lws *wsi) {
  ws_server *srv = ServerOf(wsi);
  if (srv == nullptr) return -1;
  const ws_peer_address peer = PeerAddress(wsi);
  if (!TakePlace(srv, peer)) return -1;
  auto *w = new (std::nothrow) ws_wire;
  ws_session *ns = w != nullptr ? session_new(srv, srv, nullptr) : nullptr;
  if (ns == nullptr) {
    delete w;
    LeavePlace(srv, peer);
    return -1;
  }
  ws_wire_init(w, 1);
  w->peer = peer;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) connected\n", static_cast<void *>(ns));
  session_attach(ns, w, wsi);
  lws_set_opaque_user_data(wsi, w);
  // The upgrade and the engine's handshake must both be done by then.
  lws_set_timer_usecs(wsi, 5 * LWS_US_PER_SEC);
  return 0;
}

int Receive(ws_wire *w, lws *wsi, const uint8_t *in, size_t len) {
  if (!w->upgraded) {
    size_t used = 0;
    const int rc = ws_wire_take_request(w, in, len, &used);
    if (rc == 0) return 0;
    lws_callback_on_writable(wsi);
    if (rc < 0) return 0;  // the refusal goes out, then the connection closes
    ws_server *srv = ServerOf(wsi);
    ws_wire_keepalive_start(w, lws_get_context(wsi), srv != nullptr ? srv->ping_interval_ms : 0);
    in += used;
    len -= used;
  }
  return ws_wire_take_frames(w, wsi, in, len, session_on_frame);
}

void Closed(ws_wire *w, lws *wsi) {
  lws_set_opaque_user_data(wsi, nullptr);
  lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
  ws_wire_stop(w);
  ws_session *s = w->session;
  const ws_peer_address peer = w->peer;
  delete w;
  if (s == nullptr) return;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "session(%p) LWS closed\n", static_cast<void *>(s));
  s->wire = nullptr;
  LeavePlace(s->server, peer);
  if (s->handshaked.load()) {
    session_on_closed(s);
  } else {
    // Never part of a group: nobody else holds it.
    session_free(s);
  }
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) LWS closed over\n", static_cast<void *>(s));
}

// The server's connections run in the raw socket role: the upgrade and the
// frames are the wire's (wire.h).
int CallbackServer(lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len) {
  auto *w = static_cast<ws_wire *>(lws_get_opaque_user_data(wsi));
  switch (reason) {
    case LWS_CALLBACK_RAW_ADOPT:
      return Adopt(wsi);
    case LWS_CALLBACK_RAW_RX:
      return w != nullptr ? Receive(w, wsi, static_cast<const uint8_t *>(in), len) : -1;
    case LWS_CALLBACK_RAW_WRITEABLE: {
      if (w == nullptr) return -1;
      const int due = ws_wire_on_writable(w, wsi);
      if (due != 0) return due < 0 ? -1 : 0;
      return w->session != nullptr && session_on_writable(w->session, wsi) < 0 ? -1 : 0;
    }
    case LWS_CALLBACK_TIMER:
      return w != nullptr && w->session != nullptr ? session_on_timer(w->session, wsi) : -1;
    case LWS_CALLBACK_RAW_CLOSE:
      if (w != nullptr) Closed(w, wsi);
      return 0;
    default:
      return 0;
  }
}

const lws_protocols kServerProtocols[] = {
    {WS_PROTOCOL_NAME, CallbackServer, 0, WS_MSG_MAX_LEN, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void ServerRun(ws_server *srv) {
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "[ws] server run\n");
  ws_tick_start(srv);
  while (!srv->stop.load()) {
    if (lws_service(srv->ctx, 0) < 0) break;
    // Pending groups are served too: their transfers run from the
    // handshake, and closing them needs their write callbacks.
    std::lock_guard<std::mutex> lk(srv->mutex);
    for (ws_client *g : srv->pending) ws_service_pass(g);
    for (ws_client *g : srv->active) ws_service_pass(g);
  }
  ws_tick_cancel(srv);
  srv->service_alive.store(0);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "server lws service thread quit\n");
}

// Takes a closed group off the server's lists.
void DelGroup(ws_server *srv, ws_client *g) {
  std::lock_guard<std::mutex> lk(srv->mutex);
  auto a = std::find(srv->active.begin(), srv->active.end(), g);
  if (a != srv->active.end()) {
    srv->active.erase(a);
    return;
  }
  auto p = std::find(srv->pending.begin(), srv->pending.end(), g);
  if (p != srv->pending.end()) srv->pending.erase(p);
}

ws_server *ServerNew() {
  auto *srv = new (std::nothrow) ws_server;
  if (srv == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "out of memeory\n");
    return nullptr;
  }
  srv->kind = WS_KIND_SERVER;
  return srv;
}

// Whether a socket still listens on port, so that the listening socket
// cannot bind it (the library sets SO_REUSEADDR on it, so connections a
// former server left in TIME_WAIT or closing do not count).
bool PortHeld(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_any;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  const int rc = v6 ? bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6)
                    : bind(fd, reinterpret_cast<sockaddr *>(&a4), sizeof a4);
  const bool held = rc != 0 && errno == EADDRINUSE;
  close(fd);
  return held;
}

// The inodes of the TCP sockets listening on port, on any address, by the
// kernel's tables; *read_any tells whether any table could be read.
std::set<unsigned long> ListeningInodes(uint16_t port, bool *read_any) {
  std::set<unsigned long> inodes;
  *read_any = false;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE *f = fopen(table, "re");
    if (f == nullptr) continue;
    *read_any = true;
    char line[512];
    if (fgets(line, sizeof line, f) == nullptr) {  // the heading
      fclose(f);
      continue;
    }
    while (fgets(line, sizeof line, f) != nullptr) {
      char local[64] = {};
      unsigned state = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (sscanf(line, "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
      const char *colon = strrchr(local, ':');
      if (colon != nullptr && state == 0x0A && strtoul(colon + 1, nullptr, 16) == port)  // TCP_LISTEN
        inodes.insert(inode);
    }
    fclose(f);
  }
  return inodes;
}

// Whether the process at base (/proc/PID) has a SIGKILL pending: killed, but
// not yet exiting (a thread in disk I/O delays that).
bool KillPending(const std::string &base) {
  FILE *f = fopen((base + "/status").c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  bool pending = false;
  while (!pending && fgets(line, sizeof line, f) != nullptr) {
    unsigned long long mask = 0;
    if (sscanf(line, "ShdPnd: %llx", &mask) == 1 || sscanf(line, "SigPnd: %llx", &mask) == 1)
      pending = (mask & (1ULL << (SIGKILL - 1))) != 0;
  }
  fclose(f);
  return pending;
}

// Whether another process that is not exiting holds one of the listening
// sockets inodes: such a port will not come free, so waiting for it is
// pointless. The holder is looked for among the processes whose descriptors
// this process may read; a holder not found, one being torn down
// (PF_EXITING, or a zombie), or this process itself (a server of it may be
// closing on another thread) counts as going away.
bool HeldByLiveProcess(const std::set<unsigned long> &inodes) {
  if (inodes.empty() || inodes.count(0) != 0) return false;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool live = false;
  while (!live) {
    const dirent *e = readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (strtol(e->d_name, nullptr, 10) == static_cast<long>(getpid())) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    DIR *fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    for (const dirent *d = readdir(fds); d != nullptr && !holds; d = readdir(fds)) {
      char target[64] = {};
      const std::string link = base + "/fd/" + d->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      unsigned long inode = 0;
      holds = sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0;
    }
    closedir(fds);
    if (!holds) continue;
    // Field 3 of stat is the state, field 9 the flags (after the name in parentheses).
    FILE *st = fopen((base + "/stat").c_str(), "re");
    if (st == nullptr) continue;
    char buf[1024] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, st);
    fclose(st);
    buf[n] = '\0';
    const char *close_paren = strrchr(buf, ')');
    char state = 0;
    unsigned long flags = 0;
    if (close_paren != nullptr &&
        sscanf(close_paren + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) == 2) {
      constexpr unsigned long kExiting = 0x4;  // PF_EXITING
      live = state != 'Z' && state != 'X' && (flags & kExiting) == 0 && !KillPending(base);
    }
  }
  closedir(proc);
  return live;
}

// The context, listening on the server's port. A process killed a moment
// ago may still hold the port: its listening socket goes only when the
// kernel has torn the process down, later than the kill returns (a thread
// in disk I/O delays it). A restart waits for that, up to
// WS_LISTEN_WAIT_MS, instead of failing. A port held by no listener is the
// own port of a connection (from any address of the machine, open or in
// TIME_WAIT for a minute): that fails at once, as does a port that a running
// process listens on. The listener is a vhost added to a context made
// without one: the library leaks a little of a context that fails to bind,
// and another process can take the port between the wait and the bind.
lws_context *CreateListening(lws_context_creation_info info, uint16_t port, bool *in_use) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(WS_LISTEN_WAIT_MS);
  // Seen held by no listener at the previous look, 20 ms ago: a listener
  // being closed leaves the tables a moment before it gives up the port.
  bool connection = false;
  while (port != 0 && PortHeld(port)) {
    bool read_any = false;
    const std::set<unsigned long> inodes = ListeningInodes(port, &read_any);
    const bool listener = !inodes.empty() || !read_any;
    if (!listener && connection) {
      DOLV_LOG(DOLV_LOG_ERROR, kModule, "port %d is in use by a connection\n", port);
      *in_use = true;
      return nullptr;
    }
    connection = !listener;
    if (std::chrono::steady_clock::now() >= deadline || HeldByLiveProcess(inodes)) {
      DOLV_LOG(DOLV_LOG_ERROR, kModule, "port %d is in use\n", port);
      *in_use = true;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  info.options |= LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  lws_context *ctx = lws_create_context(&info);
  if (ctx == nullptr) return nullptr;
  if (lws_create_vhost(ctx, &info) == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "listen on port %d failed\n", port);
    lws_context_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

int ServerStart(ws_server *srv) {
  if (srv->ctx != nullptr) return DOLV_ERR_BUSY;
  lws_context_creation_info info{};
  info.port = srv->port;
  info.protocols = kServerProtocols;
  info.options = LWS_SERVER_OPTION_ADOPT_APPLY_LISTEN_ACCEPT_CONFIG;
  info.listen_accept_role = "raw-skt";
  info.listen_accept_protocol = WS_PROTOCOL_NAME;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.user = srv;
  info.max_http_header_pool = 256;
  info.timeout_secs = 5;
  info.pt_serv_buf_size = 0x100000;
  bool in_use = false;
  srv->ctx = CreateListening(info, srv->port, &in_use);
  if (srv->ctx == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, kModule, "create context failed\n");
    return in_use ? DOLV_ERR_BIND : DOLV_ERR_SOCKET;
  }
  DOLV_LOG(DOLV_LOG_INFO, kModule, "[ws] listen port:%d\n", srv->port);
  srv->service_alive.store(1);
  try {
    srv->service = std::thread(ServerRun, srv);
  } catch (const std::system_error &) {
    srv->service_alive.store(0);
    lws_context_destroy(srv->ctx);
    srv->ctx = nullptr;
    return DOLV_ERR_NO_MEMORY;
  }
  return 0;
}

ws_client *ServerAccept(ws_server *srv, int timeout_us) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(timeout_us, 0));
  std::unique_lock<std::mutex> lk(srv->mutex);
  srv->accept_cond.wait_until(lk, deadline,
                              [srv] { return !srv->pending.empty() || srv->stop.load(); });
  if (srv->pending.empty() || srv->stop.load()) return nullptr;
  ws_client *g = srv->pending.front();
  srv->pending.pop_front();
  srv->active.push_back(g);
  return g;
}

int ServerClose(ws_server *srv) {
  DOLV_LOG(DOLV_LOG_INFO, kModule, "server(%p) close\n", static_cast<void *>(srv));
  std::vector<ws_client *> groups;
  {
    std::lock_guard<std::mutex> lk(srv->mutex);
    groups.assign(srv->pending.begin(), srv->pending.end());
    groups.insert(groups.end(), srv->active.begin(), srv->active.end());
  }
  // The groups stay listed while they close: the service thread delivers
  // their close events between passes over the lists.
  for (ws_client *g : groups) client_stop(g);
  for (ws_client *g : groups) {
    client_close(g);
    DelGroup(srv, g);
  }
  DOLV_LOG(DOLV_LOG_INFO, kModule, "server(%p) all clients close\n", static_cast<void *>(srv));
  srv->stop.store(1);
  srv->accept_cond.notify_all();
  if (srv->ctx != nullptr) lws_cancel_service(srv->ctx);
  if (srv->service.joinable()) srv->service.join();
  DOLV_LOG(DOLV_LOG_INFO, kModule, "server(%p) lws serve thread joined\n",
           static_cast<void *>(srv));
  // Connections still open (refused or handshaking peers) close here; their
  // sessions belong to no group.
  if (srv->ctx != nullptr) lws_context_destroy(srv->ctx);
  srv->ctx = nullptr;
  for (ws_client *g : groups) client_free(g);
  DOLV_LOG(DOLV_LOG_INFO, kModule, "server(%p) close and freed\n", static_cast<void *>(srv));
  delete srv;
  return 0;
}

int SetMtu(ws_handle *h, int mtu) {
  h->mtu = mtu;
  h->block_size = ws_block_for_mtu(mtu);
  return 0;
}

// ---- operations table ---------------------------------------------------------

ws_handle *H(void *impl) { return static_cast<ws_handle *>(impl); }
ws_client *GroupOf(void *impl) {
  return impl != nullptr && H(impl)->kind == WS_KIND_GROUP ? static_cast<ws_client *>(H(impl))
                                                           : nullptr;
}
ws_server *ServerOfImpl(void *impl) {
  return impl != nullptr && H(impl)->kind == WS_KIND_SERVER ? static_cast<ws_server *>(H(impl))
                                                            : nullptr;
}

void *OpOpen(int role) {
  if (role == DOLV_ROLE_SERVER) return static_cast<ws_handle *>(ServerNew());
  if (role == DOLV_ROLE_CLIENT) return static_cast<ws_handle *>(client_new(nullptr));
  return nullptr;
}

int OpClose(void *impl) {
  if (ws_server *srv = ServerOfImpl(impl)) return ServerClose(srv);
  if (ws_client *g = GroupOf(impl)) {
    client_close(g);
    if (g->server != nullptr) DelGroup(g->server, g);
    client_free(g);
    return 0;
  }
  return DOLV_ERR_INVALID_ARG;
}

int OpSetCallbacks(void *impl, IOUtilOps ops) {
  if (impl == nullptr) return DOLV_ERR_INVALID_ARG;
  H(impl)->io = ops;
  return 0;
}

void KeepAddr(ws_handle *h, const char *addr, uint16_t port) {
  snprintf(h->addr, sizeof h->addr, "%s", addr != nullptr ? addr : "");
  h->port = port;
}

int OpBind(void *impl, const char *addr, uint16_t port) {
  ws_server *srv = ServerOfImpl(impl);
  if (srv == nullptr) return DOLV_ERR_UNSUPPORTED;
  KeepAddr(srv, addr, port);
  return 0;
}

int OpListen(void *impl, int) {
  ws_server *srv = ServerOfImpl(impl);
  return srv == nullptr ? DOLV_ERR_UNSUPPORTED : ServerStart(srv);
}

void *OpAccept(void *impl, int timeout_us) {
  ws_server *srv = ServerOfImpl(impl);
  return srv == nullptr ? nullptr : static_cast<ws_handle *>(ServerAccept(srv, timeout_us));
}

int OpPutFile(void *impl, const char *addr, uint16_t port, const char *name, long offset,
              long size) {
  ws_client *g = GroupOf(impl);
  if (g == nullptr || g->server != nullptr) return DOLV_ERR_UNSUPPORTED;
  KeepAddr(g, addr, port);
  return client_start(g, name, WS_METHOD_SEND, offset, size);
}

int OpGetFile(void *impl, const char *addr, uint16_t port, const char *name) {
  ws_client *g = GroupOf(impl);
  if (g == nullptr || g->server != nullptr) return DOLV_ERR_UNSUPPORTED;
  KeepAddr(g, addr, port);
  return client_start(g, name, WS_METHOD_RECEIVE, 0, 0);
}

int OpSetOpt(void *impl, int opt, const void *value, int len) {
  if (impl == nullptr || value == nullptr || len <= 0) return DOLV_ERR_INVALID_ARG;
  ws_handle *h = H(impl);
  int v = 0;
  if (opt == DOLV_OPT_MAX_BITRATE || opt == DOLV_OPT_BLOCK_SIZE || opt == DOLV_OPT_ENCRYPT_TYPE ||
      opt == DOLV_OPT_MTU || opt == DOLV_OPT_SERVE_DIRECTION || opt == DOLV_OPT_PING_INTERVAL ||
      opt == DOLV_OPT_MAX_CONNECTIONS || opt == DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS) {
    if (len != static_cast<int>(sizeof(int))) return DOLV_ERR_INVALID_ARG;
    memcpy(&v, value, sizeof v);
  }
  switch (opt) {
    case DOLV_OPT_MAX_BITRATE:
      if (v < 0) v = 0;
      if (ws_client *g = GroupOf(impl)) return client_set_bitrate(g, v);
      h->max_bitrate.store(v);
      return 0;
    case DOLV_OPT_BLOCK_SIZE:
      if (v <= 0 || v > WS_MSG_MAX_BODY) return DOLV_ERR_INVALID_ARG;
      h->block_size = v;
      return 0;
    case DOLV_OPT_ENCRYPT_TYPE:
      if (v < 0 || v > 5) return DOLV_ERR_UNSUPPORTED;
      h->encrypt_type = v;
      return 0;
    case DOLV_OPT_MTU:
      if (v <= 0) return DOLV_ERR_INVALID_ARG;
      return SetMtu(h, v);
    case DOLV_OPT_AUTH:
      if (len != static_cast<int>(sizeof(DolvAuthBlob))) return DOLV_ERR_INVALID_ARG;
      memcpy(&h->auth, value, sizeof h->auth);
      if (h->auth.len < 0 || h->auth.len > HS_AUTH_MAX) {
        h->auth = DolvAuthBlob{};
        return DOLV_ERR_INVALID_ARG;
      }
      return 0;
    case DOLV_OPT_AUTH_CALLBACK:
      if (len != static_cast<int>(sizeof(void *))) return DOLV_ERR_INVALID_ARG;
      h->auth_cb = reinterpret_cast<DolvAuthCallback>(const_cast<void *>(value));
      return 0;
    case DOLV_OPT_REFUSAL_CALLBACK:
      if (len != static_cast<int>(sizeof(void *))) return DOLV_ERR_INVALID_ARG;
      h->refusal_cb = reinterpret_cast<DolvRefusalCallback>(const_cast<void *>(value));
      return 0;
    case DOLV_OPT_SERVE_DIRECTION:
      if (v < -1 || v > 1) return DOLV_ERR_INVALID_ARG;
      h->serve_direction = v;
      return 0;
    case DOLV_OPT_PING_INTERVAL: {
      ws_server *srv = ServerOfImpl(impl);
      if (srv == nullptr) return DOLV_ERR_UNSUPPORTED;
      if (v <= 0) return DOLV_ERR_INVALID_ARG;
      srv->ping_interval_ms = v;
      return 0;
    }
    case DOLV_OPT_MAX_CONNECTIONS:
    case DOLV_OPT_MAX_CONNECTIONS_PER_ADDRESS: {
      ws_server *srv = ServerOfImpl(impl);
      if (srv == nullptr) return DOLV_ERR_UNSUPPORTED;
      // The service thread reads the caps without a lock.
      if (srv->ctx != nullptr) return DOLV_ERR_BUSY;
      if (v <= 0) return DOLV_ERR_INVALID_ARG;
      (opt == DOLV_OPT_MAX_CONNECTIONS ? srv->max_connections : srv->max_per_address) = v;
      return 0;
    }
    case DOLV_OPT_INIT_BITRATE:
    case 2:
    case 3:
    case DOLV_OPT_STAT:
    case DOLV_OPT_RESERVED_10:
      return DOLV_ERR_UNSUPPORTED;
    default:
      return DOLV_ERR_INVALID_ARG;
  }
}

int OpGetOpt(void *impl, int opt, void *out, int len) {
  if (impl == nullptr || out == nullptr || len <= 0 || opt > DOLV_OPT_RESERVED_10)
    return DOLV_ERR_INVALID_ARG;
  ws_handle *h = H(impl);
  if (opt == DOLV_OPT_STAT) {
    ws_client *g = GroupOf(impl);
    if (g == nullptr) return DOLV_ERR_UNSUPPORTED;
    if (len != static_cast<int>(sizeof(DolvStat))) return DOLV_ERR_INVALID_ARG;
    return client_get_stat(g, static_cast<DolvStat *>(out));
  }
  int v;
  switch (opt) {
    case DOLV_OPT_MAX_BITRATE:
      if (ws_client *g = GroupOf(impl)) {
        v = client_max_bitrate(g);
      } else {
        v = h->max_bitrate.load();
      }
      break;
    case DOLV_OPT_BLOCK_SIZE:
      v = h->block_size;
      break;
    case DOLV_OPT_ENCRYPT_TYPE:
      v = h->encrypt_type;
      break;
    case DOLV_OPT_MTU:
      v = h->mtu;
      break;
    default:
      return DOLV_ERR_UNSUPPORTED;
  }
  if (len != static_cast<int>(sizeof(int))) return DOLV_ERR_INVALID_ARG;
  memcpy(out, &v, sizeof v);
  return 0;
}

int OpStop(void *impl) {
  ws_client *g = GroupOf(impl);
  return g == nullptr ? DOLV_ERR_UNSUPPORTED : client_stop(g);
}

int OpGetName(void *impl, char *buf, int len) {
  if (impl == nullptr || buf == nullptr || len <= 0) return DOLV_ERR_INVALID_ARG;
  memset(buf, 0, static_cast<size_t>(len));
  const char *name = nullptr;
  if (ws_server *srv = ServerOfImpl(impl)) name = srv->auth_name;
  if (ws_client *g = GroupOf(impl)) name = g->name;
  if (name == nullptr) return DOLV_ERR_INVALID_ARG;
  const size_t n = strlen(name);
  if (n >= static_cast<size_t>(len)) return DOLV_ERR_INVALID_ARG;
  memcpy(buf, name, n);
  return 0;
}

int OpGetLastError(void *impl) {
  ws_client *g = GroupOf(impl);
  return g == nullptr ? DOLV_ERR_UNSUPPORTED : client_last_error(g);
}

int OpWait(void *impl) {
  ws_client *g = GroupOf(impl);
  return g == nullptr ? DOLV_ERR_UNSUPPORTED : client_wait(g);
}

const DolvBackendOps ws_impl = {
    OpOpen,   OpClose,   OpSetCallbacks, nullptr,   nullptr,  OpBind,
    OpListen, OpAccept,  OpPutFile,      OpGetFile, OpSetOpt, OpGetOpt,
    OpStop,   OpGetName, OpGetLastError, OpWait,    nullptr,
};

}  // namespace

extern "C" const DolvBackendOps *ws_backend_ops(void) {
  // The library formats every log line, whatever its level, into one static
  // buffer before any emit function sees it: two contexts logging at once
  // (a server and a client, or two servers) race on it. Its logging stays
  // off; this backend logs its own errors through the engine log. The
  // engine asks for the table before any context exists.
  static std::once_flag quiet;
  std::call_once(quiet, [] { lws_set_log_level(0, nullptr); });
  return &ws_impl;
}
