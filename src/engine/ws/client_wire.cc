// The client role's upgrade and frames over libwebsockets' raw socket role.
#include "engine/ws/client_wire.h"

#include <libwebsockets.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/ws/codec.h"

namespace {

// Speaks the client side of the websocket upgrade and writes masked frames on a libwebsockets raw
// connection. ws_wire_init makes a random key, and ws_wire_request writes the GET that carries it.
// ws_wire_take_reply gathers the reply in the wire's buffer until the blank line, then CheckReply
// checks the 101 status and the headers against the accept value that ws_wire_accept_for derives
// from the same key. After the upgrade, ws_wire_write_message sends binary frames. A close asked
// for by ws_wire_close and a pending pong wait in the wire until ws_wire_on_writable writes them
// at the next write callback, ahead of any message and with the close first.
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A case-insensitive match of views of equal length, since header names and these tokens ignore
// case.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs at both ends; an all-blank view becomes empty.
std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether a comma-separated header value lists token.
bool ListHas(std::string_view v, std::string_view token) {
  // Each pass tests the element before the next comma: "keep-alive, Upgrade" fails on
  // "keep-alive", drops it with its comma, then matches " Upgrade" once trimmed.
  while (!v.empty()) {
    const size_t comma = v.find(',');
    if (IEquals(Trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// Checks a whole reply header block (without its blank line).
int CheckReply(const ws_wire *w, std::string_view head) {
  // The first line is the status: "HTTP/1.1 101" passes alone or followed by a space, so "HTTP/1.1
  // 1010" fails.
  size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  if (status.substr(0, 12) != "HTTP/1.1 101" || (status.size() > 12 && status[12] != ' '))
    return DOLV_ERR_BAD_MESSAGE;
  char accept[32];
  // The value the server must echo, derived from our own key; its 28 characters and terminator fit
  // in accept.
  if (ws_wire_accept_for(w->key, accept) != 0) return DOLV_ERR_NO_MEMORY;
  bool upgrade = false, connection = false, accepted = false, protocol = false;
  // Each line is split at its first colon and lines without one are skipped. With a repeated
  // header, the last one sets the flag. Any Sec-WebSocket-Extensions header fails the reply, as
  // the request offers none.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Upgrade")) upgrade = IEquals(value, "websocket");
    else if (IEquals(name, "Connection")) connection = ListHas(value, "Upgrade");
    else if (IEquals(name, "Sec-WebSocket-Accept")) accepted = value == accept;
    else if (IEquals(name, "Sec-WebSocket-Protocol")) protocol = value == WS_PROTOCOL_NAME;
    else if (IEquals(name, "Sec-WebSocket-Extensions")) return DOLV_ERR_BAD_MESSAGE;
  }
  // Acceptance is 1 rather than 0, so ws_wire_take_reply's caller can tell it from "more bytes
  // needed".
  return upgrade && connection && accepted && protocol ? 1 : DOLV_ERR_BAD_MESSAGE;
}

// Writes a control frame (masked) of opcode with payload.
int WriteControl(lws *conn, int opcode, const uint8_t *payload, size_t len) {
  // LWS_PRE bytes in front are left free for the library, as lws_write requires.
  uint8_t frame[LWS_PRE + WS_FRAME_HEAD_MAX + WS_CONTROL_MAX];
  uint8_t key[4];
  // A payload over WS_CONTROL_MAX is refused, and each frame gets a fresh random mask key; a
  // failing random source fails the write.
  if (len > WS_CONTROL_MAX || RAND_bytes(key, sizeof key) != 1) return -1;
  uint8_t *p = frame + LWS_PRE;
  const int hl = ws_frame_build_head(p, opcode, len, key);
  if (len > 0) memcpy(p + hl, payload, len);
  ws_frame_mask(p + hl, len, key);
  const size_t n = static_cast<size_t>(hl) + len;
  // A short write counts as a failure.
  return lws_write(conn, p, n, LWS_WRITE_RAW) == static_cast<int>(n) ? 0 : -1;
}

}  // namespace

int ws_wire_init(ws_wire *w) {
  *w = ws_wire{};
  // Resetting first means a reused wire starts with no reply bytes, no pending pong and no close.
  ws_frame_reader_init(&w->reader, WS_MSG_MAX_LEN);
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return DOLV_ERR_NO_MEMORY;
  // 16 random bytes give a 24-character base64 key, which fits key's 32 bytes with its terminator.
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(w->key), raw, sizeof raw);
  return 0;
}

int ws_wire_accept_for(const char *key, char *out) {
  char text[64];
  // The key followed by the fixed RFC 6455 GUID makes 24 + 36 = 60 characters. Their SHA-1 is 20
  // bytes, which encode to 28 base64 characters.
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
                         "Sec-WebSocket-Protocol: %s\r\n"
                         "Sec-WebSocket-Version: 13\r\n"
                         "\r\n",
                         host, port, w->key, WS_PROTOCOL_NAME);
  // snprintf returns the length it wanted, so n >= room means the request was cut, and it is
  // refused rather than sent in part.
  if (n <= 0 || static_cast<size_t>(n) >= room) return DOLV_ERR_NO_MEMORY;
  return n;
}

int ws_wire_take_reply(ws_wire *w, const uint8_t *in, size_t len, size_t *used) {
  *used = 0;
  // Look for the blank line, starting 3 bytes back: it may straddle inputs.
  const size_t from = w->reply_len >= 3 ? w->reply_len - 3 : 0;
  // Bytes past the buffer's room are not kept. If the blank line is still missing when the buffer
  // is full, the reply is refused.
  const size_t take = std::min(len, sizeof w->reply - w->reply_len);
  memcpy(w->reply + w->reply_len, in, take);
  w->reply_len += take;
  const std::string_view all(w->reply, w->reply_len);
  const size_t end = all.find("\r\n\r\n", from);
  if (end == std::string_view::npos) {
    if (w->reply_len == sizeof w->reply) return DOLV_ERR_BAD_MESSAGE;
    *used = take;
    return 0;
  }
  const size_t head_len = end + 4;
  *used = head_len - (w->reply_len - take);
  const int rc = CheckReply(w, all.substr(0, end));
  if (rc == 1) w->upgraded = 1;
  return rc;
}

int ws_wire_write_message(lws *conn, buffer *b) {
  uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) return -1;
  uint8_t head[WS_FRAME_HEAD_MAX];
  const size_t len = static_cast<size_t>(b->len);
  const int hl = ws_frame_build_head(head, WS_OP_BINARY, len, key);
  // The header goes into the room in front of the message, LWS_PRE bytes
  // still free before it for the library.
  static_assert(WS_BUFFER_FRONT >= LWS_PRE + WS_FRAME_HEAD_MAX, "no room for a frame header");
  // The header is laid directly in front of the payload, so both go out in one write without
  // copying the message. The payload is masked in place, so afterwards b no longer holds the plain
  // message.
  uint8_t *start = b->data - hl;
  memcpy(start, head, static_cast<size_t>(hl));
  ws_frame_mask(b->data, len, key);
  const size_t n = static_cast<size_t>(hl) + len;
  return lws_write(conn, start, n, LWS_WRITE_RAW) == static_cast<int>(n) ? b->len : -1;
}

int ws_wire_on_writable(ws_wire *w, lws *conn) {
  if (w->close_sent) return -1;  // the library flushed it before this callback
  // A queued close goes out before any pong. close_sent is set before the write, so the further
  // write callback asked for here returns -1 and closes the connection.
  if (w->close_status != 0) {
    uint8_t status[2] = {static_cast<uint8_t>(w->close_status >> 8),
                         static_cast<uint8_t>(w->close_status)};
    w->close_sent = 1;
    if (WriteControl(conn, WS_OP_CLOSE, status, sizeof status) != 0) return -1;
    lws_callback_on_writable(conn);
    return 1;
  }
  // The pong echoes the ping's stored payload; another write callback is asked for so the session
  // can write after it.
  if (w->pong_pending) {
    w->pong_pending = 0;
    if (WriteControl(conn, WS_OP_PONG, w->pong, w->pong_len) != 0) return -1;
    lws_callback_on_writable(conn);
    return 1;
  }
  return 0;
}

int ws_wire_close(ws_wire *w, lws *conn, int status) {
  // Only the first status is kept; later calls just ask for the write callback again.
  if (w->close_status == 0) w->close_status = status;
  lws_callback_on_writable(conn);
  return 0;
}
