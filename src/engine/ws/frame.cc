// Websocket frame headers, masking, the frame reader and close statuses.
#include "engine/ws/frame.h"

#include <string.h>

#include <algorithm>

namespace {

// Control opcodes are those with bit 3 set (0x8 to 0xF); of these, only close, ping and pong pass
// KnownOpcode.
bool IsControl(int opcode) { return (opcode & 0x8) != 0; }

bool KnownOpcode(int opcode) {
  return opcode == WS_OP_CONTINUATION || opcode == WS_OP_TEXT || opcode == WS_OP_BINARY ||
         opcode == WS_OP_CLOSE || opcode == WS_OP_PING || opcode == WS_OP_PONG;
}

// Bytes of a header whose first two bytes are b0 and b1.
int HeadLen(uint8_t b1) {
  // The header length follows from the second byte alone: b1 = 0xFE (masked, length code 126)
  // gives 2 + 2 + 4 = 8 bytes, and b1 = 0x05 gives 2.
  const int n = b1 & 0x7F;
  return 2 + (n == 126 ? 2 : n == 127 ? 8 : 0) + ((b1 & 0x80) != 0 ? 4 : 0);
}

// Checks the gathered header and starts its frame.
int StartFrame(ws_frame_reader *r) {
  const uint8_t b0 = r->head[0];
  const uint8_t b1 = r->head[1];
  const int opcode = b0 & 0x0F;
  // Mask 0x70 selects the three reserved bits of the first byte.
  if ((b0 & 0x70) != 0 || !KnownOpcode(opcode)) return DOLV_ERR_BAD_MESSAGE;
  // A client masks every frame, a server none.
  const int masked = (b1 & 0x80) != 0;
  // from_client is always 0 or 1 (ws_frame_reader_init makes it so), so it compares directly with
  // masked.
  if (masked != r->from_client) return DOLV_ERR_BAD_MESSAGE;
  // The key is always the last four bytes of the header, wherever the length field ends.
  if (masked) memcpy(r->key, r->head + HeadLen(b1) - 4, 4);
  r->key_pos = 0;
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    len = (static_cast<uint64_t>(r->head[2]) << 8) | r->head[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 2; i < 10; i++) len = (len << 8) | r->head[i];
    // The eight-byte length is big-endian. Refusing a set top bit keeps left at or below
    // INT64_MAX.
    if ((len >> 63) != 0) return DOLV_ERR_BAD_MESSAGE;
  }
  const int fin = (b0 & 0x80) != 0;
  if (IsControl(opcode)) {
    if (!fin || len > WS_CONTROL_MAX) return DOLV_ERR_BAD_MESSAGE;
    // A control frame may come between the fragments of a data message. It fills its own buffer
    // and leaves in_message and message_len alone.
    r->control_len = 0;
  } else if (opcode == WS_OP_CONTINUATION) {
    if (!r->in_message) return DOLV_ERR_BAD_MESSAGE;
  } else {
    if (r->in_message) return DOLV_ERR_BAD_MESSAGE;
    r->in_message = 1;
    r->message_opcode = opcode;
    r->message_len = 0;
  }
  // message_len never exceeds max_message, so the subtraction cannot wrap. With a maximum of 1000
  // and 900 bytes gathered, a 200-byte frame is refused with DOLV_ERR_NO_MEMORY before any of its
  // payload is read.
  if (!IsControl(opcode) && len > r->max_message - r->message_len) return DOLV_ERR_NO_MEMORY;
  r->in_frame = 1;
  r->fin = fin;
  r->opcode = opcode;
  r->left = len;
  r->head_have = 0;
  return 0;
}

}  // namespace

int ws_frame_build_head(uint8_t *out, int opcode, uint64_t len, const uint8_t *mask) {
  int n = 0;
  out[n++] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  const uint8_t mbit = mask != nullptr ? 0x80 : 0;
  // A length of 300 yields the bytes 0x7E (with the mask bit if set), 0x01, 0x2C; a length of
  // 70000 takes the 8-byte form.
  if (len < 126) {
    out[n++] = static_cast<uint8_t>(mbit | len);
  } else if (len <= 0xFFFF) {
    out[n++] = static_cast<uint8_t>(mbit | 126);
    out[n++] = static_cast<uint8_t>(len >> 8);
    out[n++] = static_cast<uint8_t>(len);
  } else {
    out[n++] = static_cast<uint8_t>(mbit | 127);
    for (int i = 7; i >= 0; i--) out[n++] = static_cast<uint8_t>(len >> (8 * i));
  }
  if (mask != nullptr) {
    memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

void ws_frame_mask(uint8_t *p, size_t n, const uint8_t *key) {
  uint8_t k8[8];
  // The key is repeated into an 8-byte word built from memory, so XOR by word matches the
  // byte-wise cycle on any byte order.
  memcpy(k8, key, 4);
  memcpy(k8 + 4, key, 4);
  uint64_t k;
  memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    w ^= k;
    memcpy(p + i, &w, 8);
  }
  // After the word loop, i is a multiple of 8, so i & 3 continues the key cycle where the words
  // left off.
  for (; i < n; i++) p[i] ^= key[i & 3];
}

void ws_frame_reader_init(ws_frame_reader *r, size_t max_message, int from_client) {
  memset(r, 0, sizeof *r);
  r->max_message = max_message;
  r->from_client = from_client != 0;
}

bool ws_utf8_valid(const uint8_t *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    int more;
    uint32_t cp;
    // Lead bytes 0xC0, 0xC1 and 0xF5 upward, and any continuation byte 0x80-0xBF in lead position,
    // fall through to false.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // All continuation bytes must lie inside the input. With n = 3, i = 1 and more = 2, only one
    // byte follows the lead, so 2 <= 2 refuses it.
    if (n - i <= static_cast<size_t>(more)) return false;
    for (int k = 1; k <= more; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

int ws_close_parse(const uint8_t *payload, size_t len, int *status) {
  *status = WS_CLOSE_NO_STATUS;
  // status already holds 1005 here and keeps it on every error below; an empty payload is a close
  // without a status.
  if (len == 0) return 0;
  if (len == 1) return DOLV_ERR_BAD_MESSAGE;
  // The status is the first two payload bytes, big-endian; the rest is the reason text.
  const int code = (payload[0] << 8) | payload[1];
  const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                        (code >= 3000 && code <= 4999);
  if (!sendable) return DOLV_ERR_BAD_MESSAGE;
  if (!ws_utf8_valid(payload + 2, len - 2)) return DOLV_ERR_INVALID_DATA;
  *status = code;
  return 0;
}

int ws_close_status_for(int err) {
  if (err == DOLV_ERR_NO_MEMORY) return WS_CLOSE_TOO_BIG;
  if (err == DOLV_ERR_INVALID_DATA) return WS_CLOSE_INVALID_DATA;
  return WS_CLOSE_PROTOCOL_ERROR;
}

int ws_frame_next(ws_frame_reader *r, const uint8_t **in, size_t *len, ws_frame_event *ev) {
  *ev = ws_frame_event{};
  for (;;) {
    if (!r->in_frame) {
      // Gather the header: two bytes tell how long it is.
      const int need = r->head_have < 2 ? 2 : HeadLen(r->head[1]);
      if (r->head_have < need) {
        if (*len == 0) return WS_EV_NEED_MORE;
        const size_t take = std::min(*len, static_cast<size_t>(need - r->head_have));
        memcpy(r->head + r->head_have, *in, take);
        r->head_have += static_cast<int>(take);
        *in += take;
        *len -= take;
        continue;
      }
      const int rc = StartFrame(r);
      if (rc != 0) return rc;
    }
    if (IsControl(r->opcode)) {
      // A control payload is copied into the reader so it can be handed out whole. It is at most
      // 125 bytes, the size of control.
      const size_t take = std::min<uint64_t>(*len, r->left);
      memcpy(r->control + r->control_len, *in, take);
      r->control_len += take;
      // Unmasking happens once, on the last piece, so the key cycle starts at control[0]. A
      // zero-length control frame completes here even with no input left.
      if (r->left == take && r->from_client) ws_frame_mask(r->control, r->control_len, r->key);
      r->left -= take;
      *in += take;
      *len -= take;
      if (r->left != 0) return WS_EV_NEED_MORE;
      r->in_frame = 0;
      ev->kind = WS_EV_CONTROL;
      ev->opcode = r->opcode;
      ev->data = r->control;
      ev->len = r->control_len;
      return ev->kind;
    }
    if (r->left > 0) {
      if (*len == 0) return WS_EV_NEED_MORE;
      const size_t take = std::min<uint64_t>(*len, r->left);
      r->left -= take;
      r->message_len += take;
      ev->kind = WS_EV_DATA;
      ev->data = *in;
      ev->len = take;
      if (r->from_client) {
        ev->masked = 1;
        // The event key is rotated by key_pos so that masking from data's first byte lines up:
        // after 5 bytes it is key[1], key[2], key[3], key[0].
        for (int i = 0; i < 4; i++) ev->key[i] = r->key[(r->key_pos + static_cast<uint64_t>(i)) & 3];
        r->key_pos += take;
      }
      *in += take;
      *len -= take;
      return ev->kind;
    }
    // The frame's payload is all there.
    r->in_frame = 0;
    if (r->fin) {
      r->in_message = 0;
      ev->kind = WS_EV_MESSAGE_END;
      ev->opcode = r->message_opcode;
      ev->len = r->message_len;
      return ev->kind;
    }
  }
}
