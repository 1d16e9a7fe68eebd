/*
 * Websocket frames as both ends write and read them: frame headers, masking,
 * a reader that cuts a byte stream into messages and control frames, and the
 * close frame's status.
 *
 * A client masks every frame it sends with a fresh 4-byte key and a server
 * sends its frames unmasked: a reader of a client's stream refuses an
 * unmasked frame, a reader of a server's stream a masked one. No extension is
 * negotiated, so reserved bits are refused too. The reader hands out message
 * bytes as pieces of its input (no copy, nothing allocated); the caller
 * gathers them. It checks every length against what it was given: a
 * truncated frame waits for more bytes, an oversized, malformed or
 * out-of-order one is an error, and nothing is ever read past the input.
 *
 * Thread-safety: no shared state; a reader belongs to one connection and is
 * used by one thread at a time.
 */
#ifndef DOLV_ENGINE_WS_FRAME_H
#define DOLV_ENGINE_WS_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "dolv.h"

/* Opcodes. */
#define WS_OP_CONTINUATION 0x0
#define WS_OP_TEXT 0x1
#define WS_OP_BINARY 0x2
#define WS_OP_CLOSE 0x8
#define WS_OP_PING 0x9
#define WS_OP_PONG 0xA

#define WS_FRAME_HEAD_MAX 14   /* 2 + 8 bytes of length + 4 bytes of mask */
#define WS_CONTROL_MAX 125     /* payload of a control frame at most */

/* Close status codes this side sends or checks. */
#define WS_CLOSE_NORMAL 1000
#define WS_CLOSE_PROTOCOL_ERROR 1002
#define WS_CLOSE_UNSUPPORTED_DATA 1003
#define WS_CLOSE_NO_STATUS 1005    /* a close frame without a status (never sent) */
#define WS_CLOSE_INVALID_DATA 1007
#define WS_CLOSE_POLICY 1008
#define WS_CLOSE_TOO_BIG 1009
#define WS_CLOSE_UNEXPECTED 1011

/* Reads the payload of a received close frame. *status: its status, or
 * WS_CLOSE_NO_STATUS for an empty payload. Returns 0.
 * Errors: DOLV_ERR_BAD_MESSAGE (a 1-byte payload, a status no peer may send:
 * below 1000, 1004-1006, 1015, 1016-2999, 5000 and above),
 * DOLV_ERR_INVALID_DATA (a reason that is not UTF-8). */
int ws_close_parse(const uint8_t *payload, size_t len, int *status);

/* The close status that answers an error of ws_frame_next or
 * ws_close_parse: 1009 for an oversized message, 1007 for a reason that is
 * not UTF-8, else 1002. */
int ws_close_status_for(int err);

/* Whether n bytes at p are well-formed UTF-8. */
bool ws_utf8_valid(const uint8_t *p, size_t n);

/* Writes the header of a final frame of opcode carrying len payload bytes
 * into out (WS_FRAME_HEAD_MAX bytes of room), with the mask bit and the key
 * when mask is not null. Returns the header's length (2 to 14). */
int ws_frame_build_head(uint8_t *out, int opcode, uint64_t len, const uint8_t *mask);

/* XORs n bytes in place with the 4-byte key, the first byte with key[0]
 * (a frame's payload starts the key's cycle). Works a 64-bit word at a time. */
void ws_frame_mask(uint8_t *p, size_t n, const uint8_t *key);

/* What ws_frame_next found. */
#define WS_EV_NEED_MORE 0   /* the input is used up */
#define WS_EV_DATA 1        /* data/len: the next bytes of the current message */
#define WS_EV_MESSAGE_END 2 /* the current message is whole; opcode: its first frame's */
#define WS_EV_CONTROL 3     /* opcode and data/len: a whole control frame's payload */

struct ws_frame_event {
  int kind;            /* WS_EV_* */
  int opcode;          /* WS_EV_MESSAGE_END, WS_EV_CONTROL */
  const uint8_t *data; /* WS_EV_DATA: points into the input; WS_EV_CONTROL: into the reader */
  size_t len;
  int masked;          /* WS_EV_DATA: data is still masked; ws_frame_mask with key unmasks
                          a copy of it */
  uint8_t key[4];      /* the frame's key turned to data's first byte */
};

/* Reader state of one connection: a header or control payload cut by the end
 * of an input is kept here until the next input. */
struct ws_frame_reader {
  size_t max_message;                 /* message bytes allowed, summed over its frames */
  int from_client;                    /* frames must be masked (else: must not be) */
  uint8_t key[4];                     /* the masked frame being read */
  uint64_t key_pos;                   /* its payload bytes handed out so far */
  uint8_t head[WS_FRAME_HEAD_MAX];    /* header bytes gathered so far */
  int head_have;
  int in_frame;                       /* 1 while a frame's payload is being read */
  int fin;                            /* the frame being read is final */
  int opcode;                         /* the frame being read */
  uint64_t left;                      /* payload bytes of that frame still to come */
  int in_message;                     /* a data message is under way */
  int message_opcode;
  size_t message_len;                 /* bytes of the message so far */
  uint8_t control[WS_CONTROL_MAX];    /* control payload gathered so far */
  size_t control_len;
};

/* Clears r for a new connection; a message may hold up to max_message bytes.
 * from_client: r reads what a client sends (every frame masked); else what
 * a server sends (no frame masked). */
void ws_frame_reader_init(ws_frame_reader *r, size_t max_message, int from_client = 0);

/* Reads from *in (*len bytes), advancing both, until one event or the end of
 * the input. Control payloads are handed out unmasked; message bytes as they
 * came (ev->masked, ev->key). Returns WS_EV_* (>= 0), or DOLV_ERR_BAD_MESSAGE
 * for a malformed or out-of-order frame (reserved bits, unknown opcode, a
 * frame masked or not against the reader's side, a
 * fragmented or oversized control frame, a continuation without a message,
 * a new message inside one, a length with its top bit set) and
 * DOLV_ERR_NO_MEMORY for a message above max_message. After an error the
 * reader must not be used again. */
int ws_frame_next(ws_frame_reader *r, const uint8_t **in, size_t *len, ws_frame_event *ev);

#endif
