// The websocket upgrade and frames of both ends over libwebsockets' raw
// socket role.
#include "engine/ws/wire.h"

#include <libwebsockets.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/engine_log.h"
#include "engine/ws/codec.h"

namespace {

constexpr const char *kModule = "ws";
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether a comma-separated header value lists token.
bool ListHas(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    if (IEquals(Trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// The header lines of a block after its first line, as name and value.
template <typename F>
void ForEachHeader(std::string_view head, F &&f) {
  size_t eol = head.find("\r\n");
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    f(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
}

// Checks a whole reply header block (without its blank line).
int CheckReply(const ws_wire *w, std::string_view head) {
  const std::string_view status = head.substr(0, head.find("\r\n"));
  if (status.substr(0, 12) != "HTTP/1.1 101" || (status.size() > 12 && status[12] != ' '))
    return DOLV_ERR_BAD_MESSAGE;
  char accept[32];
  if (ws_wire_accept_for(w->key, accept) != 0) return DOLV_ERR_NO_MEMORY;
  bool upgrade = false, connection = false, accepted = false, protocol = true, extension = false;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (IEquals(name, "Upgrade")) upgrade = IEquals(value, "websocket");
    else if (IEquals(name, "Connection")) connection = ListHas(value, "Upgrade");
    else if (IEquals(name, "Sec-WebSocket-Accept")) accepted = value == accept;
    // None was asked for: a server that names one names ours or is refused.
    else if (IEquals(name, "Sec-WebSocket-Protocol")) protocol = value == WS_PROTOCOL_NAME;
    else if (IEquals(name, "Sec-WebSocket-Extensions")) extension = true;
  });
  return upgrade && connection && accepted && protocol && !extension ? 1 : DOLV_ERR_BAD_MESSAGE;
}

// Whether a Sec-WebSocket-Key is the base64 form of 16 bytes.
bool KeyOk(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  // The last character carries 2 bits: the rest of its 6 must be 0.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// Checks a whole request header block; the reply goes into w->out.
// Returns 1 (upgrade), else the HTTP status of the refusal.
int CheckRequest(ws_wire *w, std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
  if (line.substr(0, sp1) != "GET" || line.substr(sp2 + 1) != "HTTP/1.1") return 400;
  bool host = false, upgrade = false, connection = false, key_ok = false, asked = false;
  bool ours = false;
  std::string_view key, version;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (IEquals(name, "Host")) host = !value.empty();
    else if (IEquals(name, "Upgrade")) upgrade = ListHas(value, "websocket");
    else if (IEquals(name, "Connection")) connection = ListHas(value, "Upgrade");
    else if (IEquals(name, "Sec-WebSocket-Key")) key = value;
    else if (IEquals(name, "Sec-WebSocket-Version")) version = value;
    else if (IEquals(name, "Sec-WebSocket-Protocol")) {
      asked = true;
      ours = ours || ListHas(value, WS_PROTOCOL_NAME);
    }
  });
  key_ok = KeyOk(key);
  if (!host || !upgrade || !connection || !key_ok || version.empty()) return 400;
  if (version != "13") return 426;
  if (asked && !ours) return 400;
  char k[32] = {};
  char accept[32] = {};
  memcpy(k, key.data(), key.size());
  if (ws_wire_accept_for(k, accept) != 0) return 400;
  const int n = snprintf(w->out, sizeof w->out,
                         "HTTP/1.1 101 Switching Protocols\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: %s\r\n"
                         "%s"
                         "\r\n",
                         accept, asked ? "Sec-WebSocket-Protocol: " WS_PROTOCOL_NAME "\r\n" : "");
  if (n <= 0 || static_cast<size_t>(n) >= sizeof w->out) return 400;
  w->out_len = static_cast<size_t>(n);
  return 1;
}

void Refuse(ws_wire *w, int status) {
  const char *text = status == 426 ? "HTTP/1.1 426 Upgrade Required\r\n"
                                     "Sec-WebSocket-Version: 13\r\n"
                                   : "HTTP/1.1 400 Bad Request\r\n";
  const int n = snprintf(w->out, sizeof w->out, "%sConnection: close\r\nContent-Length: 0\r\n\r\n",
                         text);
  w->out_len = n > 0 ? static_cast<size_t>(n) : 0;
  w->refused = 1;
}

// Gathers an upgrade header block; the offset of its end (blank line
// included) once whole, 0 while more is needed, -1 when it grew too long.
long GatherHead(ws_wire *w, const uint8_t *in, size_t len, size_t *used) {
  *used = 0;
  // Look for the blank line, starting 3 bytes back: it may straddle inputs.
  const size_t from = w->head_len >= 3 ? w->head_len - 3 : 0;
  const size_t take = std::min(len, sizeof w->head - w->head_len);
  memcpy(w->head + w->head_len, in, take);
  w->head_len += take;
  const std::string_view all(w->head, w->head_len);
  const size_t end = all.find("\r\n\r\n", from);
  if (end == std::string_view::npos) {
    *used = take;
    return w->head_len == sizeof w->head ? -1 : 0;
  }
  *used = end + 4 - (w->head_len - take);
  return static_cast<long>(end);
}

// Server: skips the empty lines before the request line, which may straddle
// inputs. Returns the bytes of in skipped, or -1 when there were too many or
// a CR came without its LF.
long SkipLeadingEmptyLines(ws_wire *w, const uint8_t *in, size_t len) {
  size_t i = 0;
  for (; i < len; ++i) {
    const bool after_cr = w->lead % 2 == 1;
    if (in[i] != (after_cr ? '\n' : '\r')) return after_cr ? -1 : static_cast<long>(i);
    if (++w->lead > 2 * WS_LEADING_EMPTY_LINES_MAX) return -1;
  }
  return static_cast<long>(i);
}

// Writes a control frame of opcode with payload, masked by a client.
int WriteControl(ws_wire *w, lws *conn, int opcode, const uint8_t *payload, size_t len) {
  uint8_t frame[LWS_PRE + WS_FRAME_HEAD_MAX + WS_CONTROL_MAX];
  uint8_t key[4];
  if (len > WS_CONTROL_MAX || (!w->server && RAND_bytes(key, sizeof key) != 1)) return -1;
  uint8_t *p = frame + LWS_PRE;
  const int hl = ws_frame_build_head(p, opcode, len, w->server ? nullptr : key);
  if (len > 0) memcpy(p + hl, payload, len);
  if (!w->server) ws_frame_mask(p + hl, len, key);
  const size_t n = static_cast<size_t>(hl) + len;
  return lws_write(conn, p, n, LWS_WRITE_RAW) == static_cast<int>(n) ? 0 : -1;
}

void PingTick(lws_sorted_usec_list_t *sul) {
  auto *w = reinterpret_cast<ws_wire *>(sul);
  if (w->conn == nullptr || w->close_status != 0) return;
  // A peer whose bytes we hold back (receive flow control) is not silent.
  const bool alive = w->heard || w->rx_paused;
  w->heard = 0;
  if (alive) {
    w->ping_out = 0;
  } else if (w->ping_out) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "connection(%p) silent for two ping intervals: closed\n",
             static_cast<void *>(w->conn));
    lws_set_timeout(w->conn, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    return;
  } else {
    w->ping_out = 1;
    w->ping_due = 1;
    lws_callback_on_writable(w->conn);
  }
  lws_sul_schedule(lws_get_context(w->conn), 0, &w->ping_sul, PingTick,
                   static_cast<lws_usec_t>(w->ping_interval_ms) * LWS_US_PER_MS);
}

}  // namespace

int ws_wire_init(ws_wire *w, int server) {
  *w = ws_wire{};
  w->server = server != 0;
  ws_frame_reader_init(&w->reader, WS_MSG_MAX_LEN, w->server);
  if (w->server) return 0;
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return DOLV_ERR_NO_MEMORY;
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(w->key), raw, sizeof raw);
  return 0;
}

int ws_wire_accept_for(const char *key, char *out) {
  char text[64];
  const int n = snprintf(text, sizeof text, "%s%s", key, kGuid);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return DOLV_ERR_NO_MEMORY;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(text, static_cast<size_t>(n), md, &md_len, EVP_sha1(), nullptr) != 1 ||
      md_len != 20)
    return DOLV_ERR_NO_MEMORY;
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), md, md_len);
  return 0;
}

int ws_wire_request(const ws_wire *w, char *out, size_t room, const char *host, int port) {
  const int n = snprintf(out, room,
                         "GET / HTTP/1.1\r\n"
                         "Host: %s:%d\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Key: %s\r\n"
                         "Sec-WebSocket-Version: 13\r\n"
                         "\r\n",
                         host, port, w->key);
  if (n <= 0 || static_cast<size_t>(n) >= room) return DOLV_ERR_NO_MEMORY;
  return n;
}

int ws_wire_take_reply(ws_wire *w, const uint8_t *in, size_t len, size_t *used) {
  const long end = GatherHead(w, in, len, used);
  if (end <= 0) return end < 0 ? DOLV_ERR_BAD_MESSAGE : 0;
  const int rc = CheckReply(w, std::string_view(w->head, static_cast<size_t>(end)));
  if (rc == 1) w->upgraded = 1;
  return rc;
}

int ws_wire_take_request(ws_wire *w, const uint8_t *in, size_t len, size_t *used) {
  size_t skipped = 0;
  if (w->head_len == 0) {
    const long n = SkipLeadingEmptyLines(w, in, len);
    if (n < 0) {
      DOLV_LOG(DOLV_LOG_WARNING, kModule, "upgrade refused with 400: bad lines before the request\n");
      Refuse(w, 400);
      return -1;
    }
    skipped = static_cast<size_t>(n);
    if (skipped == len) {
      *used = len;
      return 0;
    }
  }
  const long end = GatherHead(w, in + skipped, len - skipped, used);
  *used += skipped;
  if (end == 0) return 0;
  const int rc = end < 0 ? 400 : CheckRequest(w, std::string_view(w->head, static_cast<size_t>(end)));
  if (rc == 1) {
    w->upgraded = 1;
    return 1;
  }
  DOLV_LOG(DOLV_LOG_WARNING, kModule, "upgrade refused with %d\n", rc);
  Refuse(w, rc);
  return -1;
}

int ws_wire_write_message(ws_wire *w, lws *conn, buffer *b) {
  uint8_t key[4];
  if (!w->server && RAND_bytes(key, sizeof key) != 1) return -1;
  uint8_t head[WS_FRAME_HEAD_MAX];
  const size_t len = static_cast<size_t>(b->len);
  const int hl = ws_frame_build_head(head, WS_OP_BINARY, len, w->server ? nullptr : key);
  // The header goes into the room in front of the message, LWS_PRE bytes
  // still free before it for the library.
  static_assert(WS_BUFFER_FRONT >= LWS_PRE + WS_FRAME_HEAD_MAX, "no room for a frame header");
  uint8_t *start = b->data - hl;
  memcpy(start, head, static_cast<size_t>(hl));
  if (!w->server) ws_frame_mask(b->data, len, key);
  const size_t n = static_cast<size_t>(hl) + len;
  if (lws_write(conn, start, n, LWS_WRITE_RAW) != static_cast<int>(n)) return -1;
  w->heard = 1;
  return b->len;
}

int ws_wire_on_writable(ws_wire *w, lws *conn) {
  if (w->out_len > 0) {
    uint8_t frame[LWS_PRE + sizeof w->out];
    memcpy(frame + LWS_PRE, w->out, w->out_len);
    const int n = static_cast<int>(w->out_len);
    w->out_len = 0;
    if (lws_write(conn, frame + LWS_PRE, static_cast<size_t>(n), LWS_WRITE_RAW) != n) return -1;
    if (w->refused) {
      // Nothing follows a refusal: close once it is out.
      w->close_sent = 1;
      w->peer_closed = 1;
    }
    lws_callback_on_writable(conn);
    return 1;
  }
  if (w->close_sent) return w->peer_closed ? -1 : 1;
  if (w->close_status != 0) {
    uint8_t status[2] = {static_cast<uint8_t>(w->close_status >> 8),
                         static_cast<uint8_t>(w->close_status)};
    w->close_sent = 1;
    if (WriteControl(w, conn, WS_OP_CLOSE, status, w->close_status > 0 ? sizeof status : 0) != 0)
      return -1;
    if (w->peer_closed) {
      lws_callback_on_writable(conn);
    } else {
      // The peer's close frame ends the handshake; a peer that sends none is
      // not waited for long.
      lws_set_timer_usecs(conn, WS_CLOSE_WAIT_US);
    }
    return 1;
  }
  if (w->pong_pending) {
    w->pong_pending = 0;
    if (WriteControl(w, conn, WS_OP_PONG, w->pong, w->pong_len) != 0) return -1;
    lws_callback_on_writable(conn);
    return 1;
  }
  if (w->ping_due) {
    w->ping_due = 0;
    if (WriteControl(w, conn, WS_OP_PING, nullptr, 0) != 0) return -1;
    lws_callback_on_writable(conn);
    return 1;
  }
  return 0;
}

int ws_wire_close(ws_wire *w, lws *conn, int status) {
  if (w->close_status == 0) w->close_status = status;
  lws_callback_on_writable(conn);
  return 0;
}

int ws_wire_take_frames(ws_wire *w, lws *conn, const uint8_t *in, size_t len,
                        int (*deliver)(ws_session *s, const ws_frame_event &ev)) {
  if (w->reader_failed || w->refused) return 0;  // what follows is not read
  if (len > 0) w->heard = 1;
  for (;;) {
    ws_frame_event ev;
    const int kind = ws_frame_next(&w->reader, &in, &len, &ev);
    if (kind == WS_EV_NEED_MORE) return 0;
    if (kind < 0) {
      DOLV_LOG(DOLV_LOG_ERROR, kModule, "connection(%p) bad frame from the peer: %d\n",
               static_cast<void *>(conn), kind);
      w->reader_failed = 1;
      return ws_wire_close(w, conn, ws_close_status_for(kind));
    }
    const bool closing = w->close_status != 0;
    if (kind == WS_EV_DATA || kind == WS_EV_MESSAGE_END) {
      if (closing || w->session == nullptr) continue;  // after a close nothing is taken
      // Engine messages are binary; a failed one ends the connection, whose
      // stream is still read for the peer's close frame.
      if (kind == WS_EV_MESSAGE_END && ev.opcode != WS_OP_BINARY) {
        ws_wire_close(w, conn, WS_CLOSE_UNSUPPORTED_DATA);
        continue;
      }
      const int status = deliver(w->session, ev);
      if (status != 0) ws_wire_close(w, conn, status);
    } else if (ev.opcode == WS_OP_CLOSE) {
      int status = 0;
      const int rc = ws_close_parse(ev.data, ev.len, &status);
      if (rc != 0) {
        w->reader_failed = 1;
        return ws_wire_close(w, conn, ws_close_status_for(rc));
      }
      w->peer_closed = 1;
      w->reader_failed = 1;  // nothing may follow a close frame
      if (w->session != nullptr) deliver(w->session, ev);
      // Our own close went out first: the handshake is over.
      if (w->close_sent) return -1;
      return ws_wire_close(w, conn, status == WS_CLOSE_NO_STATUS ? -1 : status);
    } else if (ev.opcode == WS_OP_PING && !closing) {
      memcpy(w->pong, ev.data, ev.len);
      w->pong_len = ev.len;
      w->pong_pending = 1;
      lws_callback_on_writable(conn);
    }
  }
}

void ws_wire_keepalive_start(ws_wire *w, lws_context *ctx, int interval_ms) {
  if (interval_ms <= 0) return;
  w->ping_interval_ms = interval_ms;
  lws_sul_schedule(ctx, 0, &w->ping_sul, PingTick,
                   static_cast<lws_usec_t>(interval_ms) * LWS_US_PER_MS);
}

void ws_wire_stop(ws_wire *w) {
  lws_sul_cancel(&w->ping_sul);
  w->conn = nullptr;
}
