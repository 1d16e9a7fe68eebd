/*
 * Websocket backend messages: the 4-byte header, the request and response
 * bodies, data messages, and the handshake items (type, length, value, padded
 * to 4 bytes) a handshake request and its reply carry.
 *
 * Every websocket message is one binary frame holding one engine message:
 *   header   'Z', 1, type (1 request, 2 response, 3 data), 0
 *   request  command, 0, u16 number, i32 value (command 3: bits/s), 8 zeros
 *   response command, 0, u16 number, i16 code
 *   items    u16 type, u16 length (big-endian), value, zeros to a multiple of 4
 * The header and bodies are little-endian, the items big-endian, whatever the
 * host. A message is at most WS_MSG_MAX_LEN bytes.
 *
 * Parsers read only inside the length they are given: a short, oversized or
 * inconsistent message is refused with an error number, never read past its
 * end. Parsers allocate nothing; pointers they hand out point into the
 * caller's message, which must outlive them. Builders add up what they will
 * write and check it against the room they are given before writing a byte.
 *
 * Thread-safety: no state; concurrent calls on distinct buffers are safe.
 * handshake_parse writes a trace of each item to standard output.
 */
#ifndef DOLV_ENGINE_WS_CODEC_H
#define DOLV_ENGINE_WS_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "dolv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Sizes and constants                                                      */
/* ------------------------------------------------------------------------ */

#define WS_PROTOCOL_NAME "dolv" /* the websocket subprotocol the server offers */

#define WS_MSG_MAGIC 'Z'
#define WS_MSG_VERSION 1
#define WS_MSG_HEADER_LEN 4
#define WS_MSG_REQ_LEN 16
#define WS_MSG_RSP_LEN 6
#define WS_MSG_MAX_BODY 65536 /* bytes behind the header */
#define WS_MSG_MAX_LEN (WS_MSG_HEADER_LEN + WS_MSG_MAX_BODY)

/* Message types (header byte 2). */
#define WS_MSG_REQUEST 1
#define WS_MSG_RESPONSE 2
#define WS_MSG_DATA 3

/* Request commands (body byte 0). */
#define WS_CMD_HANDSHAKE 1
#define WS_CMD_SET_BITRATE 3

/* Handshake item types. */
#define HS_TLV_METHOD 1
#define HS_TLV_NAME 2
#define HS_TLV_FILE_SIZE 3
#define HS_TLV_AUTH 4
#define HS_TLV_OFFSET 6
#define HS_TLV_SIZE 7
#define HS_TLV_MAX_BITRATE 8
#define HS_TLV_MTU 10
#define HS_TLV_HEADER_LEN 4

/* Method: what the writer of the items does with the file. */
#define WS_METHOD_RECEIVE 0
#define WS_METHOD_SEND 1

#define HS_NAME_CAP 4100
/* The server keeps a name in a 4096-byte field: longer names are refused. */
#define HS_NAME_MAX 4095
#define HS_AUTH_MAX 128

/* ------------------------------------------------------------------------ */
/* Header and bodies                                                        */
/* ------------------------------------------------------------------------ */

/* A decoded request body. Bytes 1 and 8-15 are not kept (always 0). */
typedef struct ws_req {
  uint8_t command; /* WS_CMD_* */
  uint16_t number; /* per connection, from 0, +1 per request sent, wrapping */
  int32_t value;   /* command 3: maximum bit rate, bits/s; command 1: 0 */
} ws_req;

/* A decoded response body. */
typedef struct ws_rsp {
  uint8_t command; /* the request's command */
  uint16_t number; /* the request's number */
  int16_t code;    /* 0, or the answering side's engine error number */
} ws_rsp;

/* Writes 'Z', 1, type, 0 into out. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null output, type not 1, 2 or 3). */
int msg_build_header(uint8_t out[WS_MSG_HEADER_LEN], int type);

/* Copies the header of a received message of len bytes into out (its bytes
 * 1 and 3 as they came: a response echoes them). The type is not checked
 * here. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (len of 4
 * or less or above WS_MSG_MAX_LEN, byte 0 not 'Z'). */
int msg_parse_header(uint8_t out[WS_MSG_HEADER_LEN], const uint8_t *msg, size_t len);

/* The type byte of a header. */
static inline int msg_header_type(const uint8_t header[WS_MSG_HEADER_LEN]) { return header[2]; }

/* Writes a zero-filled request body with command, number and value (the bit
 * rate of command 3, 0 otherwise). Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null output, command outside 0..255). */
int msg_build_req(uint8_t out[WS_MSG_REQ_LEN], int command, uint16_t number, int32_t value);

/* Decodes the request body at body, len bytes remaining. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (fewer
 * than 16 bytes). */
int msg_parse_req(ws_req *out, const uint8_t *body, size_t len);

/* Writes the response body to req: its command and number, and code. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, code outside the i16 range). */
int msg_build_rsp(uint8_t out[WS_MSG_RSP_LEN], const ws_req *req, int code);

/* Decodes the response body at body, len bytes remaining. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (fewer
 * than 6 bytes). */
int msg_parse_rsp(ws_rsp *out, const uint8_t *body, size_t len);

/* ------------------------------------------------------------------------ */
/* Whole messages                                                           */
/* ------------------------------------------------------------------------ */

/* A received message split into its parts. payload points into the message:
 * the handshake items behind a request or response body (possibly none), or
 * a data message's file bytes (at least 1). */
typedef struct ws_msg {
  uint8_t header[WS_MSG_HEADER_LEN];
  int type;     /* header byte 2, set even when the type is refused */
  ws_req req;   /* type 1 */
  ws_rsp rsp;   /* type 2 */
  const uint8_t *payload;
  size_t payload_len;
} ws_msg;

/* Splits one received message of len bytes. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (header
 * refused by msg_parse_header, type not 1, 2 or 3 (out->type holds it), a
 * request shorter than 4 + 16 or a response shorter than 4 + 6 bytes). */
int msg_parse(const uint8_t *msg, size_t len, ws_msg *out);

typedef struct handshake_info handshake_info;

/* Writes a request message: header, body (command, number, value) and, when
 * items is not null, the handshake items of *items. Returns its length.
 * Errors: DOLV_ERR_INVALID_ARG (null output, bad command, the message does
 * not fit in cap, or handshake_build refuses the items). */
int msg_build_request(uint8_t *out, size_t cap, int command, uint16_t number, int32_t value,
                      const handshake_info *items);

/* Writes the response to a request: the request's header with type 2, the
 * response body with code and, when items is not null, its handshake items.
 * Returns its length.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, code outside i16, the message
 * does not fit in cap, or handshake_build refuses the items). */
int msg_build_reply(uint8_t *out, size_t cap, const uint8_t req_header[WS_MSG_HEADER_LEN],
                    const ws_req *req, int code, const handshake_info *items);

/* ------------------------------------------------------------------------ */
/* Handshake items                                                          */
/* ------------------------------------------------------------------------ */

/* The record behind the handshake items. */
struct handshake_info {
  int method;               /* WS_METHOD_*; -1 before parsing */
  char name[HS_NAME_CAP];   /* zero-terminated, at most HS_NAME_MAX bytes */
  uint64_t file_size;       /* bytes; at most INT64_MAX */
  uint64_t offset;          /* resume offset, bytes; at most INT64_MAX */
  uint64_t size;            /* bytes to move; at most INT64_MAX */
  uint8_t auth[HS_AUTH_MAX];
  int auth_len;             /* 0..128 */
  int max_bitrate;          /* bits/s, 0 = none */
  int mtu;                  /* 0 = none */
};

/* Clears the record and sets its method to -1 (nothing parsed yet). */
void handshake_info_init(handshake_info *info);

/* One item being built or read. */
typedef struct tlv {
  uint16_t type;
  uint16_t length;       /* value bytes, without padding */
  const uint8_t *value;  /* the caller's bytes (set) or into the input (parse) */
  size_t total;          /* 4 + length rounded up to a multiple of 4 */
} tlv;

/* Clears the item. */
void tlv_init(tlv *t);

/* Points the item at length value bytes. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null item or value, length 0 or above 65535). */
int tlv_set(tlv *t, uint16_t type, const void *value, size_t length);

/* Writes type, length, value and zero padding into out. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, unset item, room below the
 * item's total size). */
int tlv_put(const tlv *t, uint8_t *out, size_t room);

/* tlv_set and tlv_put in one. Returns the item's total size.
 * Errors: those of tlv_set and tlv_put. */
int tlv_raw_put(uint8_t *out, size_t room, uint16_t type, const void *value, size_t length);

/* Reads the item at in, remaining bytes left; value points into in. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (fewer
 * than 4 bytes, or the value with its padding runs past the remaining bytes). */
int tlv_parse(tlv *t, const uint8_t *in, size_t remaining);

/* Writes the items of info in the order method, name (when not empty), file
 * size, authentication blob (when auth_len > 0), offset (when not 0), size
 * (when not 0), MTU (when not 0), maximum bit rate (when the method is 0 and
 * the rate is not 0). Returns the bytes written; nothing is written on error.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, method not 0 or 1, name without
 * a terminating zero within HS_NAME_CAP or longer than HS_NAME_MAX, auth_len
 * outside 0..128, a negative rate or MTU, the items do not fit in room). */
int handshake_build(const handshake_info *info, uint8_t *out, size_t room);

/* Reads len bytes of items into info, item by item (an empty block leaves
 * info as it was; a later item of a type overrides an earlier one). On error
 * info may hold the items before the bad one. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG for any bad item: cut short, an unknown type
 * (5, 9, above 10), a method not 4 bytes of 0 or 1, a size, offset or file
 * size not 8 bytes or above INT64_MAX, a rate or MTU not 4 bytes or above
 * INT32_MAX, an empty name, a name above HS_NAME_MAX bytes or holding a zero
 * byte, an empty blob or one above 128 bytes. */
int handshake_parse(const uint8_t *items, size_t len, handshake_info *info);

#ifdef __cplusplus
}
#endif

#endif
