/*
 * vanq datagrams: the 32-byte header, data packets, handshakes and their
 * options, acknowledgements with their records, resets and FIN, the handshake
 * reply codes, 16-bit sequence arithmetic and 64-bit byte order.
 *
 * Every multi-byte field on the wire is big-endian. Parsers read only inside
 * the datagram's real length: a short, oversized or inconsistent datagram is
 * refused with an error number, never read past its end. Parsers allocate
 * nothing; pointers they hand out point into the caller's datagram, which must
 * outlive them. Builders write only inside the capacity they are given.
 *
 * Thread-safety: every function here is pure (no state); concurrent calls on
 * distinct buffers are safe.
 */
#ifndef DOLV_ENGINE_PACKET_H
#define DOLV_ENGINE_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "dolv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Sizes and constants                                                      */
/* ------------------------------------------------------------------------ */

#define VANQ_HEADER_LEN 32
#define VANQ_MAX_CHANNELS 16
/* A receiver reads at most this much per datagram; a data payload (one block)
 * is therefore at most 1324 bytes, and block sizes above that are refused. */
#define VANQ_RECV_BUF_LEN 1356
#define VANQ_MAX_BLOCK_SIZE (VANQ_RECV_BUF_LEN - VANQ_HEADER_LEN)
/* Acknowledgement buffers; the largest acknowledgement is 1300 bytes. */
#define VANQ_ACK_BUF_LEN 1324
#define VANQ_ACK_FIXED_LEN 40          /* header + marker, number, reserved, flags */
#define VANQ_RESET_LEN 40
#define VANQ_ACK_BITMAP_PER_DGRAM 800  /* bitmap bytes per acknowledgement datagram */
#define VANQ_ACK_MAX_BATCH 128         /* datagrams per acknowledgement batch */
#define VANQ_ACK_REPORT_LEN 28         /* channel report record, header included */
#define VANQ_ACK_BITMAP_REC_LEN 12     /* bitmap record without its bytes */

/* Packet kinds (header byte 1, bits 3-0). */
#define VANQ_KIND_DATA 0
#define VANQ_KIND_HANDSHAKE 1
#define VANQ_KIND_ACK 2 /* acknowledgement and reset */
#define VANQ_KIND_FIN 3

/* Header byte 2 of data packets, acknowledgements and resets. */
#define VANQ_BYTE2_MARK 30
/* Handshake header bytes 6-7 of the client's confirmation (bytes 0x01 0x00). */
#define VANQ_HS_CONFIRM 0x0100
/* Acknowledgement flags (byte 38); the reader treats either bit as a reset. */
#define VANQ_ACK_FLAG_RESET 0x40
#define VANQ_ACK_FLAG_RESET_ALT 0x20
#define VANQ_ACK_RESET_RESERVED 0xFFFF

/* Handshake payload. */
#define VANQ_HS_MAGIC 'Z'
#define VANQ_HS_FIXED_LEN 16
#define VANQ_HS_REQUEST_CAP 1192 /* largest request payload */
#define VANQ_HS_REPLY_CAP 992    /* largest reply payload */
#define VANQ_HS_MAX_BITMAP 1024  /* resume bytes carried at most */
#define VANQ_HS_NAME_MAX 4095    /* longest name a handshake may carry */
#define VANQ_HS_BLOB_MAX 128
#define VANQ_HS_OPT_NAME 1
#define VANQ_HS_OPT_BLOB 2
#define VANQ_HS_OPT_BITMAP 3

/* Handshake reply codes (payload byte 2). */
#define VANQ_REPLY_OK 0
#define VANQ_REPLY_NOT_FOUND 1
#define VANQ_REPLY_STORAGE 2
#define VANQ_REPLY_BUSY 4
#define VANQ_REPLY_AUTH 5
#define VANQ_REPLY_OTHER 6

/* Acknowledgement record types. */
#define VANQ_REC_CHANNEL_REPORT 2
#define VANQ_REC_BITMAP 3

/* ------------------------------------------------------------------------ */
/* Byte order and sequence numbers                                          */
/* ------------------------------------------------------------------------ */

/* 64-bit host to network order and back: two 32-bit halves, high half first. */
uint64_t htonl64(uint64_t v);
uint64_t ntohl64(uint64_t v);

/* Signed distance from b forward to a on the 16-bit circle: |result| is at
 * most 32768 and a positive result means a is later than b. Differences of
 * more than 16382 are taken across the wrap (seqnoOffset(2, 65534) is 4). */
int seqnoOffset(uint16_t a, uint16_t b);
/* Order of two 16-bit numbers: positive when a is later than b, negative when
 * earlier, 0 when equal (seqnoCompare(1, 65535) is 2). Only the sign is
 * meaningful to callers. */
int seqnoCompare(uint16_t a, uint16_t b);
/* The number after n (65535 wraps to 0). */
uint16_t seqnoNext(uint16_t n);

/* ------------------------------------------------------------------------ */
/* Common header                                                            */
/* ------------------------------------------------------------------------ */

/* The decoded 32-byte header. The encoder writes only the fields the kind
 * uses and 0 everywhere else; the decoder reads every field as it stands. */
typedef struct VanqHeader {
  uint8_t kind;         /* byte 1 bits 3-0 */
  uint8_t encrypted;    /* byte 1 bits 6-4 = 001 (data, acknowledgement, reset) */
  uint8_t ack_fresh;    /* byte 1 bit 7 (data): the echoed number is fresh */
  uint8_t byte2;        /* decode only: 30 or 0 */
  uint8_t channel;      /* byte 3 bits 7-4; handshake also byte 0 bits 3-0 */
  uint8_t iface;        /* byte 3 bits 3-0 (data) */
  uint16_t packet_seq;  /* bytes 4-5 (data) */
  uint16_t channel_seq; /* bytes 6-7: data sequence, handshake attempt or confirmation */
  uint16_t ack_echo;    /* bytes 8-9 (data) */
  uint16_t reserved;    /* decode only: bytes 10-11 */
  uint32_t timestamp;   /* bytes 12-15 (data, acknowledgement, reset) */
  uint32_t session_id;  /* bytes 16-19 */
  uint32_t block;       /* bytes 20-23 (data) */
  uint16_t payload_len; /* bytes 24-25 (data) */
  uint32_t send_rate;   /* bytes 28-31 (data), bytes/s */
} VanqHeader;

/* Writes the 32-byte header of h->kind into out. Byte 0 is 0x80, or 0xB0 +
 * channel for a handshake; byte 2 is 30 for data and acknowledgements.
 * Returns 32.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, capacity below 32, kind above
 * 3, channel or interface index above 15). */
int VanqEncodeHeader(const VanqHeader *h, uint8_t *out, size_t cap);

/* Reads the header of any datagram. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (shorter
 * than 32 bytes, or byte 0 outside 0x80..0xBF). */
int VanqDecodeHeader(const uint8_t *dgram, size_t len, VanqHeader *out);

/* The kind of a datagram that passes the listener's first check, without
 * decoding the rest. Returns 0..15.
 * Errors: DOLV_ERR_BAD_MESSAGE (shorter than 32 bytes, byte 0 outside
 * 0x80..0xBF), DOLV_ERR_INVALID_ARG (null datagram). */
int VanqPeekKind(const uint8_t *dgram, size_t len);

/* ------------------------------------------------------------------------ */
/* Data packets                                                             */
/* ------------------------------------------------------------------------ */

/* A received data packet, decoded; the whole datagram follows in data. */
typedef struct VanqPacket {
  uint32_t session_id;   /* bytes 16-19 */
  uint16_t channel_seq;  /* bytes 6-7 */
  uint16_t packet_seq;   /* bytes 4-5 */
  uint8_t channel;       /* byte 3 high nibble */
  uint8_t iface;         /* byte 3 low nibble */
  uint8_t enc_bits;      /* byte 1 bits 6-4 */
  uint8_t ack_fresh;     /* byte 1 bit 7 */
  uint32_t sent_time;    /* bytes 12-15, the sender's clock */
  uint32_t arrival_time; /* the receiving session's clock (set by the intake) */
  int transit_diff;      /* set by the intake */
  uint16_t ack_echo;     /* bytes 8-9 */
  uint16_t reserved;     /* bytes 10-11 */
  uint32_t block;        /* bytes 20-23 */
  uint32_t send_rate;    /* bytes 28-31, bytes/s */
  int payload_len;       /* datagram length - 32 */
  int flag;              /* 0 */
  uint8_t data[VANQ_RECV_BUF_LEN]; /* header and payload as received */
} VanqPacket;

/* Writes the header of a data packet (kind 0) from h into out; the payload of
 * h->payload_len bytes goes after it. Returns 32.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, capacity below 32, channel or
 * interface above 15, payload length 0 or above VANQ_MAX_BLOCK_SIZE). */
int VanqBuildDataHeader(const VanqHeader *h, uint8_t *out, size_t cap);

/* Decodes a data datagram into out and copies it into out->data (no copy when
 * dgram is out->data). arrival_time and transit_diff are left 0. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (byte 0
 * outside 0x80..0xBF, kind not 0, no payload, longer than VANQ_RECV_BUF_LEN,
 * payload length field not the datagram length - 32). */
int VanqParseData(const uint8_t *dgram, size_t len, VanqPacket *out);

/* The payload of a packet decoded by VanqParseData. */
static inline const uint8_t *VanqPacketPayload(const VanqPacket *p) {
  return p->data + VANQ_HEADER_LEN;
}

/* ------------------------------------------------------------------------ */
/* Handshakes                                                               */
/* ------------------------------------------------------------------------ */

/* The handshake's direction: what the requesting client does with the file. */
enum VanqDirection {
  VANQ_DIRECTION_FETCH = 0, /* the client receives it (get) */
  VANQ_DIRECTION_SEND = 1   /* the client sends it (put) */
};

/* What a handshake payload says about a transfer (the builder's input). */
typedef struct VanqHandshakeInfo {
  int direction;           /* a VanqDirection */
  uint64_t file_size;      /* bytes */
  uint32_t block_size;     /* bytes */
  const char *name;        /* file or segment name, zero-terminated */
  const uint8_t *blob;     /* authentication blob, or null */
  int blob_len;            /* 0 (none) or 1..128 */
  int has_bitmap;          /* non-zero: carry the resume bitmap option */
  uint64_t bitmap_offset;  /* byte offset of the first block the bytes cover */
  const uint8_t *bitmap;   /* resume bytes (may be null when bitmap_len is 0) */
  size_t bitmap_len;       /* bytes available; the builder may carry fewer */
} VanqHandshakeInfo;

/* A parsed handshake payload. Pointers point into the parsed payload. */
typedef struct VanqHandshakeParse {
  int direction;
  int reply_code;
  uint64_t file_size;
  uint32_t block_size;
  char name[VANQ_HS_NAME_MAX + 1];  /* zero-terminated; empty without a name option */
  int blob_len;
  uint8_t blob[VANQ_HS_BLOB_MAX];
  int has_bitmap;                   /* a resume bitmap option was present */
  uint64_t bitmap_offset;
  int bitmap_len;
  const uint8_t *bitmap;
} VanqHandshakeParse;

/* Writes the 32-byte header of a handshake request on channel with bytes 6-7
 * = seq (attempt 1..4, or VANQ_HS_CONFIRM) and the session id. Returns 32.
 * Errors: DOLV_ERR_INVALID_ARG (null buffer, capacity below 32, channel
 * above 15). */
int VanqBuildHandshakeHeader(uint8_t *out, size_t cap, uint8_t channel, uint16_t seq,
                             uint32_t session_id);

/* Writes the handshake payload of info with the given reply code into out,
 * never more than cap bytes (VANQ_HS_REQUEST_CAP for requests,
 * VANQ_HS_REPLY_CAP for replies). The resume bytes are cut to fit (at most
 * 1024), never the other options. Returns the payload length.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, code outside 0..255, direction
 * not 0 or 1, blob length outside 0..128, name longer than 4095 bytes, or the
 * fixed part, name, blob and bitmap option header do not fit in cap). */
int GenerateHandshake(const VanqHandshakeInfo *info, uint8_t *out, size_t cap, int code);

/* Parses a handshake payload (the bytes after the 32-byte header). Options
 * after one that would pass the payload's end are ignored. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer); DOLV_ERR_BAD_MESSAGE (shorter
 * than 16 or longer than VANQ_HS_REQUEST_CAP bytes, no 'Z', direction not 0
 * or 1, block size 0 or above VANQ_MAX_BLOCK_SIZE, direction 1 with a file
 * size above 2^63 - 1 (0 is an empty file), a name longer than 4095 bytes or a name option with
 * bytes after its padding, a blob option longer than 128 bytes, a bitmap
 * option shorter than 8 bytes or carrying more than 1024); a non-zero reply
 * code gives RemoteErrToLocal(code) (DOLV_ERR_REMOTE_*), with the fields
 * before it filled. */
int ParseHandshake(const uint8_t *payload, size_t len, VanqHandshakeParse *out);

/* Sets the reply code of a handshake datagram in place (datagram byte 34):
 * the listener sends a refused request back this way. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG (null datagram, code outside 0..255),
 * DOLV_ERR_BAD_MESSAGE (datagram shorter than 35 bytes). */
int VanqHandshakeSetCode(uint8_t *dgram, size_t len, int code);

/* The reply code for a server-side handshake result, and the error a client
 * reports for a reply code: 0 <-> 0, DOLV_ERR_NOT_FOUND -> 1 -> REMOTE_NOT_FOUND,
 * DOLV_ERR_STORAGE -> 2 -> REMOTE_STORAGE, DOLV_ERR_BUSY -> 4 -> REMOTE_BUSY,
 * DOLV_ERR_AUTH_REJECTED -> 5 -> REMOTE_AUTH, any other error -> 6; codes 3,
 * 6 and above 6 -> DOLV_ERR_REMOTE_OTHER. */
int LocalErrToRemote(int err);
int RemoteErrToLocal(int code);

/* ------------------------------------------------------------------------ */
/* Acknowledgements, resets, FIN                                            */
/* ------------------------------------------------------------------------ */

/* One channel report (acknowledgement record type 2). */
typedef struct VanqChannelReport {
  uint8_t channel;        /* record sub byte */
  uint16_t rtt_ms;
  uint16_t jitter_ms;
  uint16_t highest_seq;   /* highest channel sequence number received */
  uint32_t received;      /* packets received in the last window */
  uint32_t lost;          /* packets lost in the last window */
  uint32_t rate_bps;      /* smoothed receive rate, bits/s */
  uint32_t dictated_rate; /* send rate the receiver dictates, bytes/s */
} VanqChannelReport;

/* One acknowledgement batch: every datagram k carries every report, then the
 * bitmap record with bitmap bytes k x 800 onwards. */
typedef struct VanqAckBatch {
  uint32_t session_id;
  uint32_t timestamp;     /* the receiving session's clock, ms */
  int encrypted;          /* the session's encryption type is not 0 */
  uint16_t ack_no;
  const VanqChannelReport *reports; /* established channels, ascending */
  int report_count;                 /* 0..16 */
  int final;              /* the receiver holds the whole file: no bitmap bytes */
  uint32_t first_missing; /* block index of the first incomplete bitmap byte's first bit */
  uint32_t first_bit;     /* block index of the first bit of bitmap[0] */
  const uint8_t *bitmap;  /* the valid bitmap copy (ignored when final) */
  size_t bitmap_len;
} VanqAckBatch;

/* Number of datagrams the batch needs, at most limit: 1 when final or when
 * the bitmap is empty, else one per 800 bitmap bytes.
 * Errors: DOLV_ERR_INVALID_ARG (null batch, limit below 1). */
int VanqAckBatchCount(const VanqAckBatch *b, int limit);

/* Writes datagram k of the batch into out (VANQ_ACK_BUF_LEN bytes always
 * suffice). Returns its length.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer, k outside the batch, more than
 * 16 reports, a report's channel above 15, null bitmap with a length, the
 * datagram does not fit in cap). */
int VanqBuildAckDatagram(const VanqAckBatch *b, int k, uint8_t *out, size_t cap);

/* Writes a reset: an acknowledgement of exactly 40 bytes with the number,
 * 0xFFFF in bytes 36-37 and flags 0x40. Returns 40.
 * Errors: DOLV_ERR_INVALID_ARG (null buffer, capacity below 40). */
int VanqBuildReset(uint8_t *out, size_t cap, uint32_t session_id, uint32_t timestamp,
                   int encrypted, uint16_t ack_no);

/* Writes a FIN: the 32-byte header with kind 3 and the session id. Returns 32.
 * Errors: DOLV_ERR_INVALID_ARG (null buffer, capacity below 32). */
int VanqBuildFin(uint8_t *out, size_t cap, uint32_t session_id);

/* The fixed part of a received acknowledgement or reset. */
typedef struct VanqAck {
  VanqHeader header;
  uint16_t ack_no;    /* bytes 34-35 */
  uint16_t reserved;  /* bytes 36-37 (0xFFFF in a reset) */
  uint8_t flags;      /* byte 38 */
  int is_reset;       /* flags carry 0x40 or 0x20 */
} VanqAck;

/* Walks the records of an acknowledgement parsed by VanqParseAck. */
typedef struct VanqAckReader {
  const uint8_t *dgram;
  size_t len;
  size_t pos;
} VanqAckReader;

/* One record; the decoded fields of its type are filled, value points into
 * the datagram. */
typedef struct VanqAckRecord {
  uint8_t type;
  uint8_t sub;
  uint16_t value_len;
  const uint8_t *value;
  VanqChannelReport report; /* type 2; report.channel = sub, any byte: skip 16 and above */
  uint32_t first_missing;   /* type 3 */
  uint32_t first_bit;       /* type 3 */
  const uint8_t *bitmap;    /* type 3: value + 8 */
  int bitmap_len;           /* type 3: value length - 8 */
} VanqAckRecord;

/* Reads the fixed part of an acknowledgement and readies reader (may be null)
 * for its records. Returns 0.
 * Errors: DOLV_ERR_INVALID_ARG: not an acknowledgement (null pointer, shorter
 * than 40 or longer than VANQ_ACK_BUF_LEN bytes, byte 0 outside 0x80..0xBF,
 * kind not 2, marker bytes 32-33 not 0x0A 0x02), the same number the sender
 * gives such a datagram. */
int VanqParseAck(const uint8_t *dgram, size_t len, VanqAck *out, VanqAckReader *reader);

/* The next record: 1 with rec filled, 0 when no further whole record remains
 * (4 bytes or fewer left, or a record whose value would pass the end).
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (a
 * channel report whose value is not 24 bytes, a bitmap record shorter than 8
 * bytes or carrying more than 800); the walk stops there. */
int VanqAckNextRecord(VanqAckReader *reader, VanqAckRecord *rec);

/* Reads a FIN. Returns 0 and the session id.
 * Errors: DOLV_ERR_INVALID_ARG (null pointer), DOLV_ERR_BAD_MESSAGE (not 32
 * bytes, byte 0 outside 0x80..0xBF, kind not 3). */
int VanqParseFin(const uint8_t *dgram, size_t len, uint32_t *session_id);

#ifdef __cplusplus
}
#endif

#endif /* DOLV_ENGINE_PACKET_H */
