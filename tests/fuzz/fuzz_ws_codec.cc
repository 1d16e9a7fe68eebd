// Feeds one input to the websocket message and handshake-item parsers, both as
// a whole message and as a bare item block, and to the frame reader as a
// stream from a server. Besides memory safety (the sanitizers), it checks
// that what a parser accepts stays inside the input and survives a rebuild:
// items built from a parsed record parse back to the same record, a reply
// built to a parsed request echoes it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "engine/ws/codec.h"
#include "engine/ws/frame.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool SameInfo(const handshake_info &a, const handshake_info &b) {
  return a.method == b.method && strcmp(a.name, b.name) == 0 && a.file_size == b.file_size &&
         a.offset == b.offset && a.size == b.size && a.auth_len == b.auth_len &&
         memcmp(a.auth, b.auth, static_cast<size_t>(a.auth_len)) == 0 && a.mtu == b.mtu;
}

void FuzzItems(const uint8_t *items, size_t len) {
  auto p = std::make_unique<handshake_info>();
  handshake_info_init(p.get());
  if (handshake_parse(items, len, p.get()) != 0) return;
  Check(strnlen(p->name, HS_NAME_CAP) <= HS_NAME_MAX);
  Check(p->auth_len >= 0 && p->auth_len <= HS_AUTH_MAX);
  Check(p->file_size <= INT64_MAX && p->offset <= INT64_MAX && p->size <= INT64_MAX);
  Check(p->max_bitrate >= 0 && p->mtu >= 0);
  if (p->method < 0) return;  // a block without a method cannot be rebuilt

  auto out = std::make_unique<uint8_t[]>(WS_MSG_MAX_LEN);
  int n = msg_build_request(out.get(), WS_MSG_MAX_LEN, WS_CMD_HANDSHAKE, 1, 0, p.get());
  Check(n > 0);  // every accepted record fits: the name and blob are bounded
  ws_msg m;
  Check(msg_parse(out.get(), static_cast<size_t>(n), &m) == 0);
  auto q = std::make_unique<handshake_info>();
  handshake_info_init(q.get());
  Check(handshake_parse(m.payload, m.payload_len, q.get()) == 0);
  Check(SameInfo(*p, *q));
  // The rate goes out only from a receiver.
  Check(q->max_bitrate == (p->method == WS_METHOD_RECEIVE ? p->max_bitrate : 0));
}

void FuzzMessage(const uint8_t *msg, size_t len) {
  ws_msg m;
  if (msg_parse(msg, len, &m) != 0) return;
  Check(m.payload >= msg && m.payload + m.payload_len == msg + len);
  Check(m.type >= WS_MSG_REQUEST && m.type <= WS_MSG_DATA);
  if (m.type == WS_MSG_DATA) {
    Check(m.payload_len > 0 && m.payload_len <= WS_MSG_MAX_BODY);
    return;
  }
  if (m.type == WS_MSG_REQUEST) {
    uint8_t out[WS_MSG_HEADER_LEN + WS_MSG_RSP_LEN];
    Check(msg_build_reply(out, sizeof out, m.header, &m.req, DOLV_ERR_AUTH_REJECTED, nullptr) ==
          static_cast<int>(sizeof out));
    ws_msg r;
    Check(msg_parse(out, sizeof out, &r) == 0);
    Check(r.type == WS_MSG_RESPONSE && r.header[1] == m.header[1] && r.header[3] == m.header[3]);
    Check(r.rsp.command == m.req.command && r.rsp.number == m.req.number &&
          r.rsp.code == DOLV_ERR_AUTH_REJECTED);
  }
  FuzzItems(m.payload, m.payload_len);
}

// Reads the input as a server's frame stream cut in two at a place its first
// byte picks: every piece handed out lies inside the input, and messages and
// control frames stay within their limits.
void FuzzFrames(const uint8_t *data, size_t size) {
  ws_frame_reader r;
  ws_frame_reader_init(&r, WS_MSG_MAX_LEN);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const size_t pieces[2][2] = {{0, cut}, {cut, size}};
  size_t message = 0;
  for (const auto &p : pieces) {
    const uint8_t *in = data + p[0];
    size_t len = p[1] - p[0];
    for (;;) {
      ws_frame_event ev;
      const int kind = ws_frame_next(&r, &in, &len, &ev);
      if (kind < 0) return;
      if (kind == WS_EV_NEED_MORE) break;
      if (kind == WS_EV_DATA) {
        Check(ev.data >= data + p[0] && ev.data + ev.len <= data + p[1] && ev.len > 0);
        message += ev.len;
        Check(message <= WS_MSG_MAX_LEN);
      } else if (kind == WS_EV_MESSAGE_END) {
        Check(ev.len == message);
        message = 0;
      } else {
        Check(kind == WS_EV_CONTROL && ev.len <= WS_CONTROL_MAX);
      }
    }
    Check(len == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // handshake_parse traces every item to standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read past the message is caught.
  auto buf = std::make_unique<uint8_t[]>(size);
  if (size) memcpy(buf.get(), data, size);
  FuzzMessage(buf.get(), size);
  FuzzItems(buf.get(), size);
  FuzzFrames(buf.get(), size);
  return 0;
}
