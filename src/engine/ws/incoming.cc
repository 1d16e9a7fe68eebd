// What a session receives: frames gathered into messages, each message
// handled or its data queued for the receiving worker, with the receive
// queue's flow control.
#include "engine/ws/incoming.h"

#include <libwebsockets.h>

#include "engine/engine_log.h"
#include "engine/transfer_rules.h"
#include "engine/ws/admission.h"
#include "engine/ws/group.h"
#include "engine/ws/outgoing.h"
#include "engine/ws/wire.h"

namespace {

constexpr const char *kModule = "ws";

// A whole data message (header included) in b, taken over: queued for the
// receiving worker with the header cut off.
int QueueData(ws_session *s, buffer *b) {
  // Data only after the handshake, only towards a receiving session.
  if (!s->handshaked.load() || s->hs.method != WS_METHOD_RECEIVE || s->recv_queue == nullptr) {
    buffer_free(b);
    return DOLV_ERR_INVALID_ARG;
  }
  const long len = b->len;
  if (len - WS_MSG_HEADER_LEN > WS_MSG_MAX_BODY) {
    buffer_free(b);
    return DOLV_ERR_BAD_MESSAGE;
  }
  b->data += WS_MSG_HEADER_LEN;
  b->len -= WS_MSG_HEADER_LEN;
  bool off = false;
  {
    std::lock_guard<std::mutex> lk(s->recv_mutex);
    buffer_queue_push(s->recv_queue, b);
    if (s->recv_queue->bytes > WS_QUEUE_HIGH && !s->rx_flow_off) {
      s->rx_flow_off = 1;
      off = true;
    }
  }
  s->recv_cond.notify_one();
  session_add_stats(s, 0, 0, len, 0);
  if (off) {
    DOLV_LOG(DOLV_LOG_WARNING, kModule, "session(%p) rx flow control 0\n", static_cast<void *>(s));
    if (s->wire != nullptr) s->wire->rx_paused = 1;
    if (s->conn != nullptr) lws_rx_flow_control(s->conn, 0);
  }
  return 0;
}

// A command-3 rate request: it lowers a sending group's limit; elsewhere it
// waits for the handshake reply (client role). Answered at once.
int AdjustBitrate(ws_session *s, const ws_msg &m) {
  const int rate = m.req.value;
  ws_client *g = s->group;
  if (g == nullptr || g->direction != WS_METHOD_SEND) {
    s->pending_rate.store(rate);
  } else {
    client_lower_bitrate(g, rate);
  }
  buffer *reply = buffer_new();
  if (reply == nullptr) return DOLV_ERR_NO_MEMORY;
  const int n = msg_build_reply(reply->data, WS_MSG_MAX_LEN, m.header, &m.req, 0, nullptr);
  if (session_send_built(s, reply, n) != 0) return DOLV_ERR_NO_MEMORY;
  session_wake_service(s);
  return 0;
}

// Hands the whole message gathered in s->rx_partial to the session. Returns
// 0, or the close status its failure calls for.
int DeliverMessage(ws_session *s) {
  buffer *msg = s->rx_partial;
  s->rx_partial = nullptr;
  const int rc = session_process_buffer(s, msg);
  if (rc == 0) return 0;
  DOLV_LOG(DOLV_LOG_ERROR, kModule, "session(%p) process message failed, ret:%d\n",
           static_cast<void *>(s), rc);
  return rc == DOLV_ERR_BAD_MESSAGE ? WS_CLOSE_PROTOCOL_ERROR : WS_CLOSE_POLICY;
}

}  // namespace

int session_on_frame(ws_session *s, const ws_frame_event &ev) {
  if (ev.kind == WS_EV_CONTROL) {
    session_on_peer_close(s, ev.data, ev.len);
    return 0;
  }
  // Pieces of a message are gathered into one whole message.
  if (s->rx_partial == nullptr && (s->rx_partial = buffer_new()) == nullptr)
    return WS_CLOSE_UNEXPECTED;
  if (ev.kind == WS_EV_MESSAGE_END) return DeliverMessage(s);
  uint8_t *at = s->rx_partial->data + s->rx_partial->len;
  if (buffer_input(s->rx_partial, ev.data, static_cast<int>(ev.len)) != 0) return WS_CLOSE_TOO_BIG;
  if (ev.masked) ws_frame_mask(at, ev.len, ev.key);
  return 0;
}

int session_process_buffer(ws_session *s, buffer *b) {
  if (b->len > WS_MSG_HEADER_LEN && b->data[0] == WS_MSG_MAGIC && b->data[2] == WS_MSG_DATA) {
    ws_msg m;
    const int rc = msg_parse(b->data, static_cast<size_t>(b->len), &m);
    if (rc != 0) {
      buffer_free(b);
      return rc;
    }
    return QueueData(s, b);
  }
  const int rc = session_process_message(s, b->data, static_cast<size_t>(b->len));
  buffer_free(b);
  return rc;
}

int session_process_message(ws_session *s, const uint8_t *msg, size_t len) {
  ws_msg m;
  int rc = msg_parse(msg, len, &m);
  if (rc != 0) {
    if (rc == DOLV_ERR_BAD_MESSAGE && len > WS_MSG_HEADER_LEN && msg[0] == WS_MSG_MAGIC)
      DOLV_LOG(DOLV_LOG_ERROR, kModule, "unknown msg type:%d\n", m.type);
    return rc;
  }
  switch (m.type) {
    case WS_MSG_RESPONSE:
      return session_take_reply(s, m);
    case WS_MSG_DATA: {
      buffer *b = buffer_new();
      if (b == nullptr) return DOLV_ERR_NO_MEMORY;
      buffer_input(b, msg, static_cast<int>(len));
      return QueueData(s, b);
    }
    case WS_MSG_REQUEST:
      if (s->server != nullptr && !s->handshaked.load()) {
        if (m.req.command != WS_CMD_HANDSHAKE) return DOLV_ERR_INVALID_ARG;
        return session_admit(s, m);
      }
      if (s->handshaked.load() && m.req.command == WS_CMD_SET_BITRATE) return AdjustBitrate(s, m);
      return DOLV_ERR_INVALID_ARG;
    default:
      return DOLV_ERR_BAD_MESSAGE;
  }
}

void ws_service_pass(ws_client *g) {
  client_each_session(g, session_serve);
  client_bucket_tick(g);
}

void session_serve(ws_session *s) {
  if (s->conn == nullptr) return;
  if (session_need_write(s)) lws_callback_on_writable(s->conn);
  if (s->handshaked.load() && s->hs.method == WS_METHOD_RECEIVE) {
    std::lock_guard<std::mutex> rl(s->recv_mutex);
    if (s->rx_flow_off && s->recv_queue->bytes <= WS_RX_LOW_BYTES) {
      s->rx_flow_off = 0;
      if (s->wire != nullptr) s->wire->rx_paused = 0;
      lws_rx_flow_control(s->conn, 1);
    }
  }
}

void session_on_peer_close(ws_session *s, const uint8_t *payload, size_t len) {
  int status = WS_CLOSE_NO_STATUS;
  if (ws_close_parse(payload, len, &status) == 0) s->peer_close_status = status;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) peer closed with %d\n", static_cast<void *>(s),
           s->peer_close_status);
}

void session_on_closed(ws_session *s) {
  s->conn = nullptr;
  if (s->hs.method == WS_METHOD_SEND && s->handshaked.load()) {
    // A send is complete only when the receiver closed with 1000 after we
    // wrote every byte.
    long done;
    {
      std::lock_guard<std::mutex> lk(s->stat_mutex);
      done = s->bytes_done;
    }
    const bool ok = s->peer_close_status == WS_CLOSE_NORMAL && done >= session_target(s);
    DOLV_LOG(DOLV_LOG_DEBUG, kModule, "session(%p) sent %ld of %ld, peer status %d\n",
             static_cast<void *>(s), done, session_target(s), s->peer_close_status);
    int none = WS_EVENT_NONE;
    s->end_event.compare_exchange_strong(none, ok ? WS_EVENT_COMPLETED : WS_EVENT_FAILED);
    if (!ok) session_set_error(s, DOLV_ERR_RESET);
  }
  // A server's receive whose sender has gone lets go of its name once it has
  // stored what came: a put of the name meanwhile may wait for that.
  ws_client *g = s->group;
  if (s->hs.method == WS_METHOD_RECEIVE && g != nullptr && client_is_passive(g) &&
      g->receive_claimed.load() != 0)
    dolv_mark_receive_ending(g->io.pPrivData, g->name);
  s->connected.store(0);
  { std::lock_guard<std::mutex> lk(s->recv_mutex); }
  s->recv_cond.notify_all();
  { std::lock_guard<std::mutex> lk(s->send_mutex); }
  s->send_cond.notify_all();
  if (s->group != nullptr) client_wake(s->group);
  s->end_sem.release();
  // Last: session_close may free the session as soon as it sees this.
  s->closed.store(1);
}
