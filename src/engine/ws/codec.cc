// Websocket message codec. Parsers check each length against the bytes really
// there before reading; builders sum what they will write and check it against
// the room before writing.
#include "codec.h"

#include <assert.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "engine/engine_log.h"

namespace {

// Encodes and decodes the engine's websocket messages. Each message is a header of magic, version,
// type and a zero byte, then a little-endian fixed request or response part, then handshake items
// as big-endian type-length-value records padded to four bytes. msg_build_request and
// msg_build_reply go through PutItemsAfter into handshake_build, where CollectItems picks the
// items of a handshake_info and tlv_raw_put writes each one. msg_parse reads the header and fixed
// part and hands back the rest as payload. handshake_parse then reads that payload item by item
// into a handshake_info, which should be set with handshake_info_init first.
constexpr const char *kModule = "ws";

// Header and bodies: little-endian on the wire whatever the host.
void PutLe16(uint8_t *p, uint16_t v) {
  // Low byte first: PutLe32 of 0x12345678 writes 78 56 34 12 through two PutLe16 calls.
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t *p, uint32_t v) {
  PutLe16(p, static_cast<uint16_t>(v));
  PutLe16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t GetLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t GetLe32(const uint8_t *p) {
  return static_cast<uint32_t>(GetLe16(p)) | static_cast<uint32_t>(GetLe16(p + 2)) << 16;
}

// Items: big-endian.
void PutBe(uint8_t *p, uint64_t v, size_t width) {
  // Most significant byte first over width bytes: width 2 and 0x0102 give 01 02, and bytes above
  // width are dropped.
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
uint64_t GetBe(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

constexpr size_t kU32 = 4;
constexpr size_t kU64 = 8;

// Value length rounded up to a multiple of four, plus the item header: a 5-byte value takes 8
// value bytes, and a 0-byte value only the header.
size_t PaddedTotal(size_t length) { return HS_TLV_HEADER_LEN + (length + 3) / 4 * 4; }

// A type is valid when it lies numerically from WS_MSG_REQUEST up to WS_MSG_DATA.
bool ValidType(int type) { return type >= WS_MSG_REQUEST && type <= WS_MSG_DATA; }

// One item the builder will write: its type and value bytes.
struct Item {
  uint16_t type;
  // Points into scratch or into info and is not copied, so both must outlive the writes in
  // handshake_build.
  const void *value;
  size_t length;
};

// The items of info in wire order; returns how many, or -1 when info holds a
// value no peer may be sent.
int CollectItems(const handshake_info *info, uint8_t (&scratch)[6][kU64], Item (&items)[8]) {
  // The limits match those handshake_parse applies: a known method, auth length in range, no
  // negative rate or MTU, and a name no longer than HS_NAME_MAX.
  if (info->method != WS_METHOD_RECEIVE && info->method != WS_METHOD_SEND) return -1;
  if (info->auth_len < 0 || info->auth_len > HS_AUTH_MAX) return -1;
  if (info->max_bitrate < 0 || info->mtu < 0) return -1;
  // strnlen stops at HS_NAME_CAP, so an unterminated name is not read past it.
  const size_t name_len = strnlen(info->name, HS_NAME_CAP);
  if (name_len > HS_NAME_MAX) return -1;

  // Method and file size always go out. Name, auth, offset, size, MTU and the rate go out only
  // when set, giving at most eight items and six numeric values, the sizes of items and scratch.
  int n = 0;
  PutBe(scratch[0], static_cast<uint32_t>(info->method), kU32);
  items[n++] = {HS_TLV_METHOD, scratch[0], kU32};
  if (name_len > 0) items[n++] = {HS_TLV_NAME, info->name, name_len};
  PutBe(scratch[1], info->file_size, kU64);
  items[n++] = {HS_TLV_FILE_SIZE, scratch[1], kU64};
  if (info->auth_len > 0) items[n++] = {HS_TLV_AUTH, info->auth, static_cast<size_t>(info->auth_len)};
  if (info->offset != 0) {
    PutBe(scratch[2], info->offset, kU64);
    items[n++] = {HS_TLV_OFFSET, scratch[2], kU64};
  }
  if (info->size != 0) {
    PutBe(scratch[3], info->size, kU64);
    items[n++] = {HS_TLV_SIZE, scratch[3], kU64};
  }
  if (info->mtu != 0) {
    PutBe(scratch[4], static_cast<uint32_t>(info->mtu), kU32);
    items[n++] = {HS_TLV_MTU, scratch[4], kU32};
  }
  // Only a receiver asks the sender to keep under a rate.
  if (info->method == WS_METHOD_RECEIVE && info->max_bitrate != 0) {
    PutBe(scratch[5], static_cast<uint32_t>(info->max_bitrate), kU32);
    items[n++] = {HS_TLV_MAX_BITRATE, scratch[5], kU32};
  }
  return n;
}

// A u64 item for a byte count: 8 bytes, and small enough for the signed
// offsets and sizes the session keeps (so offset + size cannot wrap either).
bool ReadCount(const tlv &t, uint64_t *out) {
  // Exactly 8 bytes and no more than INT64_MAX, so 0x8000000000000000 is refused.
  if (t.length != kU64) return false;
  const uint64_t v = GetBe(t.value, kU64);
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = v;
  return true;
}

// A u32 item kept in an int (bit rate, MTU).
bool ReadInt(const tlv &t, int *out) {
  // Exactly 4 bytes and no more than INT32_MAX, so 0x80000000 is refused rather than turning
  // negative.
  if (t.length != kU32) return false;
  const uint64_t v = GetBe(t.value, kU32);
  if (v > static_cast<uint64_t>(INT32_MAX)) return false;
  *out = static_cast<int>(v);
  return true;
}

// The items of a request or reply after its fixed part (none without a
// record), kept within one message whatever room the caller has.
int PutItemsAfter(uint8_t *out, size_t cap, size_t fixed, const handshake_info *items) {
  // Without a record, only the fixed part is built.
  if (items == nullptr) return 0;
  size_t room = cap - fixed;
  // Room is cut so the fixed part plus the items stay within WS_MSG_MAX_LEN, which
  // msg_parse_header enforces on receipt. Callers check cap >= fixed first, so cap - fixed does
  // not wrap.
  if (room > WS_MSG_MAX_LEN - fixed) room = WS_MSG_MAX_LEN - fixed;
  return handshake_build(items, out + fixed, room);
}

}  // namespace

extern "C" {

int msg_build_header(uint8_t out[WS_MSG_HEADER_LEN], int type) {
  // Checking the type keeps a header from carrying a type that msg_parse would reject.
  if (out == nullptr || !ValidType(type)) return DOLV_ERR_INVALID_ARG;
  out[0] = WS_MSG_MAGIC;
  out[1] = WS_MSG_VERSION;
  out[2] = static_cast<uint8_t>(type);
  out[3] = 0;
  return 0;
}

int msg_parse_header(uint8_t out[WS_MSG_HEADER_LEN], const uint8_t *msg, size_t len) {
  if (out == nullptr || msg == nullptr) return DOLV_ERR_INVALID_ARG;
  // Every valid message carries something behind its header.
  if (len <= WS_MSG_HEADER_LEN || len > WS_MSG_MAX_LEN) return DOLV_ERR_BAD_MESSAGE;
  // Only the magic is checked here; the version is never looked at, and the type is checked in
  // msg_parse.
  if (msg[0] != WS_MSG_MAGIC) return DOLV_ERR_BAD_MESSAGE;
  memcpy(out, msg, WS_MSG_HEADER_LEN);
  return 0;
}

int msg_build_req(uint8_t out[WS_MSG_REQ_LEN], int command, uint16_t number, int32_t value) {
  if (out == nullptr || command < 0 || command > UINT8_MAX) return DOLV_ERR_INVALID_ARG;
  // Zeroing first leaves byte 1 and any bytes past the value at zero. Layout: command at 0, number
  // at 2, value at 4.
  memset(out, 0, WS_MSG_REQ_LEN);
  out[0] = static_cast<uint8_t>(command);
  PutLe16(out + 2, number);
  // A negative value goes out as two's complement: -1 becomes FF FF FF FF, and msg_parse_req turns
  // it back into -1.
  PutLe32(out + 4, static_cast<uint32_t>(value));
  return 0;
}

int msg_parse_req(ws_req *out, const uint8_t *body, size_t len) {
  if (out == nullptr || body == nullptr) return DOLV_ERR_INVALID_ARG;
  if (len < WS_MSG_REQ_LEN) return DOLV_ERR_BAD_MESSAGE;
  out->command = body[0];
  out->number = GetLe16(body + 2);
  out->value = static_cast<int32_t>(GetLe32(body + 4));
  return 0;
}

int msg_build_rsp(uint8_t out[WS_MSG_RSP_LEN], const ws_req *req, int code) {
  if (out == nullptr || req == nullptr) return DOLV_ERR_INVALID_ARG;
  // The code must fit in 16 bits: -3 goes out as FD FF, and msg_parse_rsp's int16_t cast reads it
  // back as -3.
  if (code < INT16_MIN || code > INT16_MAX) return DOLV_ERR_INVALID_ARG;
  out[0] = req->command;
  out[1] = 0;
  PutLe16(out + 2, req->number);
  PutLe16(out + 4, static_cast<uint16_t>(code));
  return 0;
}

int msg_parse_rsp(ws_rsp *out, const uint8_t *body, size_t len) {
  if (out == nullptr || body == nullptr) return DOLV_ERR_INVALID_ARG;
  if (len < WS_MSG_RSP_LEN) return DOLV_ERR_BAD_MESSAGE;
  out->command = body[0];
  out->number = GetLe16(body + 2);
  out->code = static_cast<int16_t>(GetLe16(body + 4));
  return 0;
}

int msg_parse(const uint8_t *msg, size_t len, ws_msg *out) {
  if (msg == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  // Cleared first, so any field this parse does not set reads as zero.
  memset(out, 0, sizeof *out);
  int rc = msg_parse_header(out->header, msg, len);
  if (rc != 0) return rc;
  out->type = msg_header_type(out->header);
  const uint8_t *body = msg + WS_MSG_HEADER_LEN;
  const size_t body_len = len - WS_MSG_HEADER_LEN;  // above 0: msg_parse_header checked
  size_t fixed = 0;
  switch (out->type) {
    case WS_MSG_REQUEST:
      rc = msg_parse_req(&out->req, body, body_len);
      fixed = WS_MSG_REQ_LEN;
      break;
    case WS_MSG_RESPONSE:
      rc = msg_parse_rsp(&out->rsp, body, body_len);
      fixed = WS_MSG_RSP_LEN;
      break;
    // Data has no fixed part, so the whole body is payload.
    case WS_MSG_DATA:
      break;
    default:
      return DOLV_ERR_BAD_MESSAGE;
  }
  if (rc != 0) return rc;
  // The payload points into msg and is valid only while msg is. A request body of exactly
  // WS_MSG_REQ_LEN gives an empty payload.
  out->payload = body + fixed;
  out->payload_len = body_len - fixed;
  return 0;
}

int msg_build_request(uint8_t *out, size_t cap, int command, uint16_t number, int32_t value,
                      const handshake_info *items) {
  if (out == nullptr) return DOLV_ERR_INVALID_ARG;
  const size_t fixed = WS_MSG_HEADER_LEN + WS_MSG_REQ_LEN;
  if (cap < fixed) return DOLV_ERR_INVALID_ARG;
  if (command < 0 || command > UINT8_MAX) return DOLV_ERR_INVALID_ARG;
  // Items are written first, behind the fixed part. The header and fixed part are filled only on
  // success, so a failed build leaves out's first bytes as they were.
  const int n = PutItemsAfter(out, cap, fixed, items);
  if (n < 0) return n;
  msg_build_header(out, WS_MSG_REQUEST);
  msg_build_req(out + WS_MSG_HEADER_LEN, command, number, value);
  return static_cast<int>(fixed) + n;
}

int msg_build_reply(uint8_t *out, size_t cap, const uint8_t req_header[WS_MSG_HEADER_LEN],
                    const ws_req *req, int code, const handshake_info *items) {
  if (out == nullptr || req_header == nullptr || req == nullptr) return DOLV_ERR_INVALID_ARG;
  const size_t fixed = WS_MSG_HEADER_LEN + WS_MSG_RSP_LEN;
  if (cap < fixed) return DOLV_ERR_INVALID_ARG;
  if (code < INT16_MIN || code > INT16_MAX) return DOLV_ERR_INVALID_ARG;
  // Items land behind the fixed part, so a req_header lying in out's first bytes is still intact
  // when copied; memmove allows that overlap.
  const int n = PutItemsAfter(out, cap, fixed, items);
  if (n < 0) return n;
  // The reply keeps the request's header bytes but for its type.
  memmove(out, req_header, WS_MSG_HEADER_LEN);
  out[2] = WS_MSG_RESPONSE;
  msg_build_rsp(out + WS_MSG_HEADER_LEN, req, code);
  return static_cast<int>(fixed) + n;
}

void handshake_info_init(handshake_info *info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof *info);
  // -1 means no method, which CollectItems refuses, so a record must be given a method before
  // handshake_build.
  info->method = -1;
}

void tlv_init(tlv *t) {
  if (t != nullptr) memset(t, 0, sizeof *t);
}

int tlv_set(tlv *t, uint16_t type, const void *value, size_t length) {
  if (t == nullptr || value == nullptr || length == 0 || length > UINT16_MAX)
    return DOLV_ERR_INVALID_ARG;
  // The value is kept as a pointer, so it must stay valid until tlv_put. Empty values and lengths
  // above 16 bits are refused.
  t->type = type;
  t->length = static_cast<uint16_t>(length);
  t->value = static_cast<const uint8_t *>(value);
  t->total = PaddedTotal(length);
  return 0;
}

int tlv_put(const tlv *t, uint8_t *out, size_t room) {
  if (t == nullptr || out == nullptr || t->value == nullptr || t->length == 0)
    return DOLV_ERR_INVALID_ARG;
  const size_t total = PaddedTotal(t->length);
  if (room < total) return DOLV_ERR_INVALID_ARG;
  PutBe(out, t->type, 2);
  PutBe(out + 2, t->length, 2);
  // memmove, so the value may overlap out.
  memmove(out + HS_TLV_HEADER_LEN, t->value, t->length);
  // Zero padding whatever the buffer held before: no stale bytes go out.
  memset(out + HS_TLV_HEADER_LEN + t->length, 0, total - HS_TLV_HEADER_LEN - t->length);
  return 0;
}

int tlv_raw_put(uint8_t *out, size_t room, uint16_t type, const void *value, size_t length) {
  tlv t;
  tlv_init(&t);
  int rc = tlv_set(&t, type, value, length);
  if (rc == 0) rc = tlv_put(&t, out, room);
  // Returns the padded size written, which is the step handshake_build advances by.
  return rc == 0 ? static_cast<int>(t.total) : rc;
}

int tlv_parse(tlv *t, const uint8_t *in, size_t remaining) {
  if (t == nullptr || in == nullptr) return DOLV_ERR_INVALID_ARG;
  if (remaining < HS_TLV_HEADER_LEN) return DOLV_ERR_BAD_MESSAGE;
  const size_t length = static_cast<size_t>(GetBe(in + 2, 2));
  const size_t total = PaddedTotal(length);
  // The padding must also lie within remaining. A zero length parses here, but handshake_parse
  // refuses an empty value for every type.
  if (total > remaining) return DOLV_ERR_BAD_MESSAGE;
  t->type = static_cast<uint16_t>(GetBe(in, 2));
  t->length = static_cast<uint16_t>(length);
  t->value = in + HS_TLV_HEADER_LEN;
  t->total = total;
  return 0;
}

int handshake_build(const handshake_info *info, uint8_t *out, size_t room) {
  if (info == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  uint8_t scratch[6][kU64];
  Item items[8];
  const int count = CollectItems(info, scratch, items);
  if (count < 0) return DOLV_ERR_INVALID_ARG;
  // Sizes are summed first, so nothing is written when room is short. After this check each
  // tlv_raw_put has room, as the asserts state.
  size_t need = 0;
  for (int i = 0; i < count; ++i) need += PaddedTotal(items[i].length);
  if (need > room || need > INT32_MAX) return DOLV_ERR_INVALID_ARG;

  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    const int n = tlv_raw_put(out + pos, room - pos, items[i].type, items[i].value, items[i].length);
    assert(n > 0);
    pos += static_cast<size_t>(n);
  }
  assert(pos == need);
  return static_cast<int>(pos);
}

int handshake_parse(const uint8_t *items, size_t len, handshake_info *info) {
  if (info == nullptr || (items == nullptr && len > 0)) return DOLV_ERR_INVALID_ARG;
  DOLV_LOG(DOLV_LOG_DEBUG, kModule, "start len:%d\n", static_cast<int>(len));
  size_t pos = 0;
  // Items must fill len exactly, each step moving by the padded total. An empty list succeeds and
  // leaves info as it was.
  while (pos < len) {
    tlv t;
    if (tlv_parse(&t, items + pos, len - pos) != 0) return DOLV_ERR_INVALID_ARG;
    DOLV_LOG(DOLV_LOG_DEBUG, kModule, "t:%d len:%d\n", t.type, t.length);
    bool ok = false;
    // Unknown types fall to default with ok still false, so any unknown item fails the whole
    // parse. A repeated item overwrites the earlier one.
    switch (t.type) {
      case HS_TLV_METHOD: {
        // A method item that is not 4 bytes long becomes UINT64_MAX, which matches no method.
        const uint64_t m = t.length == kU32 ? GetBe(t.value, kU32) : UINT64_MAX;
        ok = m == WS_METHOD_RECEIVE || m == WS_METHOD_SEND;
        if (ok) {
          info->method = static_cast<int>(m);
          DOLV_LOG(DOLV_LOG_DEBUG, kModule, "method:%d\n", info->method);
        }
        break;
      }
      case HS_TLV_NAME:
        // A zero inside would make the name we use differ from the one sent.
        ok = t.length > 0 && t.length <= HS_NAME_MAX && memchr(t.value, 0, t.length) == nullptr;
        if (ok) {
          // Copied and terminated, so info keeps no pointer into items.
          memcpy(info->name, t.value, t.length);
          info->name[t.length] = '\0';
        }
        break;
      case HS_TLV_FILE_SIZE: ok = ReadCount(t, &info->file_size); break;
      case HS_TLV_OFFSET: ok = ReadCount(t, &info->offset); break;
      case HS_TLV_SIZE: ok = ReadCount(t, &info->size); break;
      case HS_TLV_AUTH:
        ok = t.length > 0 && t.length <= HS_AUTH_MAX;
        if (ok) {
          memcpy(info->auth, t.value, t.length);
          info->auth_len = t.length;
        }
        break;
      case HS_TLV_MAX_BITRATE: ok = ReadInt(t, &info->max_bitrate); break;
      case HS_TLV_MTU: ok = ReadInt(t, &info->mtu); break;
      default: break;
    }
    if (!ok) return DOLV_ERR_INVALID_ARG;
    pos += t.total;
  }
  return 0;
}

}  // extern "C"
