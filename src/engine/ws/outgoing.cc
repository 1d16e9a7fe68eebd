// The write path of a session (its send queue's service end), and the
// group's rate changes, which may queue a request to the peer.
#include "engine/ws/outgoing.h"

#include <libwebsockets.h>

#include "engine/engine_log.h"
#include "engine/ws/group.h"
#include "engine/ws/wire.h"

static_assert(WS_BUFFER_FRONT >= LWS_PRE, "room in front of a message too small for lws");

namespace {

constexpr const char *kModule = "ws";

// Whether a stopping session still has a message for its peer: a receiver
// (or a session not yet handshaked) sends its replies before it closes.
bool FlushBeforeClose(ws_session *s) {
  if (s->handshaked.load() && s->hs.method == WS_METHOD_SEND) return false;
  std::lock_guard<std::mutex> lk(s->send_mutex);
  return !buffer_queue_empty(s->send_queue);
}

// Closes the connection with status after what is queued on it: a close
// frame (0: the connection closes after the close handshake), or at once
// (-1) without a wire.
int CloseConn(ws_session *s, lws *conn, int status) {
  return s->wire != nullptr ? ws_wire_close(s->wire, conn, status) : -1;
}

}  // namespace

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

int session_need_write(ws_session *s) {
  if (s->conn == nullptr) return 0;
  // Closing: the wire asks for its own write callbacks.
  if (s->wire != nullptr && s->wire->close_status != 0) return 0;
  if (s->stop.load()) return 1;
  std::lock_guard<std::mutex> lk(s->send_mutex);
  buffer *b = buffer_queue_peek(s->send_queue);
  if (b == nullptr) return 0;
  if (!s->handshaked.load() || s->hs.method != WS_METHOD_SEND) return 1;
  if (s->group == nullptr) return 0;
  return client_bucket_can_pay(s->group, b->len) ? 1 : 0;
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
    session_add_stats(s, body, body, b->len, 8L * body);
    session_calc_bitrate(s);
    if (s->group != nullptr) client_bucket_pay(s->group, b->len);
  } else {
    session_add_stats(s, 0, 0, b->len, 0);
  }
  buffer_free(b);
  if (session_need_write(s)) lws_callback_on_writable(conn);
  return 0;
}

int client_set_bitrate(ws_client *g, int rate) {
  if (rate < 0) rate = 0;
  DOLV_LOG(DOLV_LOG_INFO, kModule, "client(%p, method:%d) set max bitrate:%d\n",
           static_cast<void *>(g), g->direction, rate);
  ws_session *first = client_apply_bitrate(g, rate);
  if (first == nullptr) return 0;
  buffer *b = buffer_new();
  if (b == nullptr) return DOLV_ERR_NO_MEMORY;
  // The request number belongs to the service thread once the session runs;
  // a rate request from here uses the next free one without advancing it.
  const int n = msg_build_request(b->data, WS_MSG_MAX_LEN, WS_CMD_SET_BITRATE, first->req_number,
                                  rate, nullptr);
  if (session_send_built(first, b, n) != 0) return DOLV_ERR_NO_MEMORY;
  session_wake_service(first);
  return 0;
}

int client_lower_bitrate(ws_client *g, int rate) {
  if (rate <= 0) return 0;
  const int cur = client_max_bitrate(g);
  return cur == 0 || rate < cur ? client_set_bitrate(g, rate) : 0;
}
