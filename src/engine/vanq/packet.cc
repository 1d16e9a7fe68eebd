// vanq datagram codec. Parsers first add up what they will read and check it
// against the datagram's real length, then decode; builders check the output
// capacity the same way before writing a byte.
#include "engine/vanq/packet.h"

#include "engine/byte_order.h"

#include <assert.h>
#include <string.h>

namespace {

// The listener's first test: anything whose first two bits are not 10 is not ours.
inline bool HasMarker(const uint8_t *dgram) { return dgram[0] >= 0x80 && dgram[0] <= 0xBF; }

// Largest distance taken as a plain difference; seqnoOffset treats a bigger gap between two 16-bit
// numbers as a wrap across 65535 to 0.
constexpr int kSeqWindow = 16382;

// Option header: type, 0, u16 value length.
constexpr size_t kOptHeaderLen = 4;
// Width of the u64 offset that precedes the resume bitmap bytes in the handshake bitmap option.
constexpr size_t kBitmapOffsetLen = 8;
// Report value: rtt, jitter, highest seq and a zero u16 (4 x 2 bytes), then received, lost, rate
// and dictated rate (4 x 4 bytes), 24 in all.
constexpr size_t kReportValueLen = 24;
// Fixed part of a bitmap record: first_missing (u32) and first_bit (u32).
constexpr size_t kBitmapRecFixedLen = 8;

// Name option value length: padded to a multiple of 4, at least 4.
inline size_t NameValueLen(size_t name_len) {
  // For example, length 5 gives 4*(1+1)=8, length 4 gives 4 and length 0 gives 4. A name whose
  // length is a multiple of 4 gets no terminating zero, so readers bound it by the value length.
  return name_len == 0 ? 4 : 4 * (1 + (name_len - 1) / 4);
}

}  // namespace

extern "C" {

// Writes v as big-endian bytes and reads them back in host order. A little-endian host gets the
// bytes swapped; a big-endian host gets v unchanged.
uint64_t htonl64(uint64_t v) {
  uint8_t b[8];
  PutBe64(b, v);
  uint64_t out;
  memcpy(&out, b, sizeof out);
  return out;
}

// Inverse of htonl64: reads the stored bytes as a big-endian value.
uint64_t ntohl64(uint64_t v) {
  uint8_t b[8];
  memcpy(b, &v, sizeof v);
  return GetBe64(b);
}

// Signed distance from b to a on the 16-bit circle. For example, a=3 and b=65533 give d=-65530,
// which is below -16382, so the result is -65530+65536=6: a is six steps after b.
int seqnoOffset(uint16_t a, uint16_t b) {
  int d = static_cast<int>(a) - static_cast<int>(b);
  if (d > kSeqWindow) return d - 65536;
  if (d < -kSeqWindow) return d + 65536;
  return d;
}

// Beyond the window the plain difference has the wrong sign; the distance
// across the wrap has the right one, so both routines agree.
int seqnoCompare(uint16_t a, uint16_t b) { return seqnoOffset(a, b); }

// The cast makes 65535 wrap to 0.
uint16_t seqnoNext(uint16_t n) { return static_cast<uint16_t>(n + 1); }

// Each field is written only for the kinds that carry it; the memset leaves every other byte zero.
// Channel and interface must fit in 4 bits because they share byte 3 as its high and low nibble.
// Bit 4 of byte 1 is the encrypted flag and bit 7 is ack_fresh, beside the kind in the low nibble,
// which is why kinds above VANQ_KIND_FIN are refused.
int VanqEncodeHeader(const VanqHeader *h, uint8_t *out, size_t cap) {
  if (h == nullptr || out == nullptr || cap < VANQ_HEADER_LEN) return DOLV_ERR_INVALID_ARG;
  if (h->kind > VANQ_KIND_FIN || h->channel > 15 || h->iface > 15) return DOLV_ERR_INVALID_ARG;
  memset(out, 0, VANQ_HEADER_LEN);
  const bool data = h->kind == VANQ_KIND_DATA;
  const bool ack = h->kind == VANQ_KIND_ACK;
  const bool handshake = h->kind == VANQ_KIND_HANDSHAKE;
  // A handshake carries its channel twice: in the low nibble of byte 0 and in the high nibble of
  // byte 3. Both 0xB0|channel and 0x80 pass HasMarker.
  out[0] = handshake ? static_cast<uint8_t>(0xB0 | h->channel) : 0x80;
  uint8_t b1 = h->kind;
  if ((data || ack) && h->encrypted) b1 |= 0x10;
  if (data && h->ack_fresh) b1 |= 0x80;
  out[1] = b1;
  if (data || ack) out[2] = VANQ_BYTE2_MARK;
  if (data) out[3] = static_cast<uint8_t>((h->channel << 4) | h->iface);
  if (handshake) out[3] = static_cast<uint8_t>(h->channel << 4);
  if (data) {
    PutBe16(out + 4, h->packet_seq);
    PutBe16(out + 8, h->ack_echo);
    PutBe32(out + 20, h->block);
    PutBe16(out + 24, h->payload_len);
    PutBe32(out + 28, h->send_rate);
  }
  if (data || handshake) PutBe16(out + 6, h->channel_seq);
  if (data || ack) PutBe32(out + 12, h->timestamp);
  PutBe32(out + 16, h->session_id);
  return VANQ_HEADER_LEN;
}

// Every field is decoded whatever the kind, and the caller uses only those its kind defines.
// encrypted takes bits 4-6, while the encoder sets only bit 4.
int VanqDecodeHeader(const uint8_t *dgram, size_t len, VanqHeader *out) {
  if (dgram == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  if (len < VANQ_HEADER_LEN || !HasMarker(dgram)) return DOLV_ERR_BAD_MESSAGE;
  out->kind = dgram[1] & 0x0F;
  out->encrypted = (dgram[1] >> 4) & 0x07;
  out->ack_fresh = dgram[1] >> 7;
  out->byte2 = dgram[2];
  out->channel = dgram[3] >> 4;
  out->iface = dgram[3] & 0x0F;
  out->packet_seq = GetBe16(dgram + 4);
  out->channel_seq = GetBe16(dgram + 6);
  out->ack_echo = GetBe16(dgram + 8);
  out->reserved = GetBe16(dgram + 10);
  out->timestamp = GetBe32(dgram + 12);
  out->session_id = GetBe32(dgram + 16);
  out->block = GetBe32(dgram + 20);
  out->payload_len = GetBe16(dgram + 24);
  out->send_rate = GetBe32(dgram + 28);
  return 0;
}

// Lets the listener dispatch on the kind without a full decode. The value is the raw low nibble
// and may exceed VANQ_KIND_FIN.
int VanqPeekKind(const uint8_t *dgram, size_t len) {
  if (dgram == nullptr) return DOLV_ERR_INVALID_ARG;
  if (len < VANQ_HEADER_LEN || !HasMarker(dgram)) return DOLV_ERR_BAD_MESSAGE;
  return dgram[1] & 0x0F;
}

// The payload must be 1 to VANQ_MAX_BLOCK_SIZE bytes, and the kind is forced to data whatever h
// says.
int VanqBuildDataHeader(const VanqHeader *h, uint8_t *out, size_t cap) {
  if (h == nullptr) return DOLV_ERR_INVALID_ARG;
  if (h->payload_len == 0 || h->payload_len > VANQ_MAX_BLOCK_SIZE) return DOLV_ERR_INVALID_ARG;
  VanqHeader d = *h;
  d.kind = VANQ_KIND_DATA;
  return VanqEncodeHeader(&d, out, cap);
}

// The arrival, transit and flag fields are zeroed for the caller to fill. The whole datagram,
// header included, is copied into out->data. memmove allows the datagram to already sit in that
// buffer or to overlap it.
int VanqParseData(const uint8_t *dgram, size_t len, VanqPacket *out) {
  if (dgram == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  // A data packet without payload would mark a block held that never came.
  if (len <= VANQ_HEADER_LEN || len > VANQ_RECV_BUF_LEN) return DOLV_ERR_BAD_MESSAGE;
  VanqHeader h;
  int rc = VanqDecodeHeader(dgram, len, &h);
  if (rc != 0) return rc;
  if (h.kind != VANQ_KIND_DATA) return DOLV_ERR_BAD_MESSAGE;
  // The declared payload length must match the bytes that really follow the header. For example, a
  // datagram cut to 100 payload bytes whose field says 1024 is refused.
  if (h.payload_len != len - VANQ_HEADER_LEN) return DOLV_ERR_BAD_MESSAGE;
  out->session_id = h.session_id;
  out->channel_seq = h.channel_seq;
  out->packet_seq = h.packet_seq;
  out->channel = h.channel;
  out->iface = h.iface;
  out->enc_bits = h.encrypted;
  out->ack_fresh = h.ack_fresh;
  out->sent_time = h.timestamp;
  out->arrival_time = 0;
  out->transit_diff = 0;
  out->ack_echo = h.ack_echo;
  out->reserved = h.reserved;
  out->block = h.block;
  out->send_rate = h.send_rate;
  out->payload_len = static_cast<int>(len - VANQ_HEADER_LEN);
  out->flag = 0;
  if (dgram != out->data) memmove(out->data, dgram, len);
  return 0;
}

int VanqBuildHandshakeHeader(uint8_t *out, size_t cap, uint8_t channel, uint16_t seq,
                             uint32_t session_id) {
  // Value-initialised, so every field the handshake does not set encodes as zero.
  VanqHeader h{};
  h.kind = VANQ_KIND_HANDSHAKE;
  h.channel = channel;
  h.channel_seq = seq;
  h.session_id = session_id;
  return VanqEncodeHeader(&h, out, cap);
}

// Writes the handshake body that follows the header. It holds the fixed part (magic, direction,
// reply code, zero, file size as u64, block size as u32), the name option, a blob option only when
// blob_len > 0, then the bitmap option if asked. It returns the byte count written.
int GenerateHandshake(const VanqHandshakeInfo *info, uint8_t *out, size_t cap, int code) {
  if (info == nullptr || out == nullptr || info->name == nullptr) return DOLV_ERR_INVALID_ARG;
  if (code < 0 || code > 255) return DOLV_ERR_INVALID_ARG;
  if (info->direction != VANQ_DIRECTION_FETCH && info->direction != VANQ_DIRECTION_SEND)
    return DOLV_ERR_INVALID_ARG;
  if (info->blob_len < 0 || info->blob_len > VANQ_HS_BLOB_MAX) return DOLV_ERR_INVALID_ARG;
  if (info->blob_len > 0 && info->blob == nullptr) return DOLV_ERR_INVALID_ARG;
  // The bound of VANQ_HS_NAME_MAX+1 lets an overlong or unterminated name be refused without
  // scanning past that many bytes.
  const size_t name_len = strnlen(info->name, VANQ_HS_NAME_MAX + 1);
  if (name_len > VANQ_HS_NAME_MAX) return DOLV_ERR_INVALID_ARG;
  const size_t name_value = NameValueLen(name_len);
  const size_t blob_len = static_cast<size_t>(info->blob_len);

  // Sum what must fit before writing anything.
  size_t need = VANQ_HS_FIXED_LEN + kOptHeaderLen + name_value;
  if (blob_len > 0) need += kOptHeaderLen + blob_len;
  // Kept only for the assert after the blob option.
  [[maybe_unused]] const size_t before_bitmap = need;
  if (info->has_bitmap) need += kOptHeaderLen + kBitmapOffsetLen;
  // Everything but the resume bitmap bytes must fit. Those bytes alone are cut to the room left;
  // for example, 100 free bytes and a 300-byte bitmap carry 100 bytes. When 0 bytes are carried,
  // only the 8-byte offset is sent.
  if (need > cap) return DOLV_ERR_INVALID_ARG;
  size_t carried = 0;
  if (info->has_bitmap) {
    carried = info->bitmap_len;
    if (carried > VANQ_HS_MAX_BITMAP) carried = VANQ_HS_MAX_BITMAP;
    if (carried > cap - need) carried = cap - need;  // the resume bytes give way, nothing else
    // The null check applies only when bytes are actually copied.
    if (carried > 0 && info->bitmap == nullptr) return DOLV_ERR_INVALID_ARG;
  }

  uint8_t *p = out;
  p[0] = VANQ_HS_MAGIC;
  p[1] = static_cast<uint8_t>(info->direction);
  p[2] = static_cast<uint8_t>(code);
  p[3] = 0;
  PutBe64(p + 4, info->file_size);
  PutBe32(p + 12, info->block_size);
  p += VANQ_HS_FIXED_LEN;

  p[0] = VANQ_HS_OPT_NAME;
  p[1] = 0;
  PutBe16(p + 2, static_cast<uint16_t>(name_value));
  memcpy(p + kOptHeaderLen, info->name, name_len);
  // The zero padding is required: ParseHandshake refuses any nonzero byte after the name.
  memset(p + kOptHeaderLen + name_len, 0, name_value - name_len);
  p += kOptHeaderLen + name_value;

  if (blob_len > 0) {
    p[0] = VANQ_HS_OPT_BLOB;
    p[1] = 0;
    PutBe16(p + 2, static_cast<uint16_t>(blob_len));
    memcpy(p + kOptHeaderLen, info->blob, blob_len);
    p += kOptHeaderLen + blob_len;
  }
  assert(static_cast<size_t>(p - out) == before_bitmap);

  if (info->has_bitmap) {
    p[0] = VANQ_HS_OPT_BITMAP;
    p[1] = 0;
    // The value length counts the offset plus the carried bitmap bytes.
    PutBe16(p + 2, static_cast<uint16_t>(kBitmapOffsetLen + carried));
    PutBe64(p + kOptHeaderLen, info->bitmap_offset);
    if (carried > 0) memcpy(p + kOptHeaderLen + kBitmapOffsetLen, info->bitmap, carried);
    p += kOptHeaderLen + kBitmapOffsetLen + carried;
  }
  assert(static_cast<size_t>(p - out) == need + carried);
  return static_cast<int>(p - out);
}

// out is cleared first, so a missing option reads as an empty name, no blob or no bitmap. A
// nonzero reply code returns its mapped remote error before the sizes are read. out->bitmap points
// into payload and is valid only while payload is. Unknown option types are skipped, and a
// repeated option overwrites the earlier one.
int ParseHandshake(const uint8_t *payload, size_t len, VanqHandshakeParse *out) {
  if (payload == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  memset(out, 0, sizeof *out);
  if (len < VANQ_HS_FIXED_LEN || len > VANQ_HS_REQUEST_CAP) return DOLV_ERR_BAD_MESSAGE;
  if (payload[0] != VANQ_HS_MAGIC) return DOLV_ERR_BAD_MESSAGE;
  if (payload[1] > 1) return DOLV_ERR_BAD_MESSAGE;
  out->direction = payload[1];
  out->reply_code = payload[2];
  if (out->reply_code != VANQ_REPLY_OK) return RemoteErrToLocal(out->reply_code);
  out->file_size = GetBe64(payload + 4);
  out->block_size = GetBe32(payload + 12);
  // A peer's block size sizes our buffers: keep it to what a datagram holds.
  if (out->block_size == 0 || out->block_size > VANQ_MAX_BLOCK_SIZE) return DOLV_ERR_BAD_MESSAGE;
  // An empty file is a file too: size 0 creates it at the receiving end.
  if (out->direction == VANQ_DIRECTION_SEND && out->file_size > INT64_MAX)
    return DOLV_ERR_BAD_MESSAGE;

  size_t pos = VANQ_HS_FIXED_LEN;
  // The walk ends when fewer than 4 bytes remain or an option overruns the datagram. Options
  // already read stay in out, and the result is still 0.
  while (len - pos >= kOptHeaderLen) {
    const uint8_t type = payload[pos];
    const size_t vlen = GetBe16(payload + pos + 2);
    if (vlen > len - pos - kOptHeaderLen) break;  // runs past the end: stop, keep what we have
    const uint8_t *v = payload + pos + kOptHeaderLen;
    if (type == VANQ_HS_OPT_NAME) {
      // Bounded by vlen, so a name filling its value without a zero is still measured safely.
      // out->name must hold VANQ_HS_NAME_MAX+1 bytes.
      size_t n = strnlen(reinterpret_cast<const char *>(v), vlen);
      if (n > VANQ_HS_NAME_MAX) return DOLV_ERR_BAD_MESSAGE;
      // Only zero padding may follow the name; anything else hides a second name.
      for (size_t i = n; i < vlen; ++i)
        if (v[i] != 0) return DOLV_ERR_BAD_MESSAGE;
      memcpy(out->name, v, n);
      out->name[n] = '\0';
    } else if (type == VANQ_HS_OPT_BLOB) {
      if (vlen > VANQ_HS_BLOB_MAX) return DOLV_ERR_BAD_MESSAGE;
      memcpy(out->blob, v, vlen);
      out->blob_len = static_cast<int>(vlen);
    } else if (type == VANQ_HS_OPT_BITMAP) {
      if (vlen < kBitmapOffsetLen || vlen - kBitmapOffsetLen > VANQ_HS_MAX_BITMAP)
        return DOLV_ERR_BAD_MESSAGE;
      out->has_bitmap = 1;
      out->bitmap_offset = GetBe64(v);
      out->bitmap_len = static_cast<int>(vlen - kBitmapOffsetLen);
      out->bitmap = v + kBitmapOffsetLen;
    }
    pos += kOptHeaderLen + vlen;
  }
  return 0;
}

// Overwrites the reply code, byte 2 of the handshake body, in an already built datagram, so a
// received request can be sent back as its own answer.
int VanqHandshakeSetCode(uint8_t *dgram, size_t len, int code) {
  if (dgram == nullptr || code < 0 || code > 255) return DOLV_ERR_INVALID_ARG;
  if (len < VANQ_HEADER_LEN + 3) return DOLV_ERR_BAD_MESSAGE;
  dgram[VANQ_HEADER_LEN + 2] = static_cast<uint8_t>(code);
  return 0;
}

// Only the listed errors keep a distinct code on the wire; any other, such as
// DOLV_ERR_BAD_MESSAGE, goes out as VANQ_REPLY_OTHER.
int LocalErrToRemote(int err) {
  switch (err) {
    case 0: return VANQ_REPLY_OK;
    case DOLV_ERR_NOT_FOUND: return VANQ_REPLY_NOT_FOUND;
    case DOLV_ERR_STORAGE: return VANQ_REPLY_STORAGE;
    case DOLV_ERR_BUSY: return VANQ_REPLY_BUSY;
    case DOLV_ERR_AUTH_REJECTED: return VANQ_REPLY_AUTH;
    default: return VANQ_REPLY_OTHER;
  }
}

// Maps to DOLV_ERR_REMOTE_* values, separate from local errors, so a caller can tell a peer's
// refusal from its own. Unknown codes become DOLV_ERR_REMOTE_OTHER.
int RemoteErrToLocal(int code) {
  switch (code) {
    case VANQ_REPLY_OK: return 0;
    case VANQ_REPLY_NOT_FOUND: return DOLV_ERR_REMOTE_NOT_FOUND;
    case VANQ_REPLY_STORAGE: return DOLV_ERR_REMOTE_STORAGE;
    case VANQ_REPLY_BUSY: return DOLV_ERR_REMOTE_BUSY;
    case VANQ_REPLY_AUTH: return DOLV_ERR_REMOTE_AUTH;
    default: return DOLV_ERR_REMOTE_OTHER;
  }
}

namespace {

// Header, marker, number, reserved, flags: the first 40 bytes of every
// acknowledgement and reset. The caller has checked the capacity.
void PutAckFixed(uint8_t *out, uint32_t session_id, uint32_t timestamp, int encrypted,
                 uint16_t ack_no, uint16_t reserved, uint8_t flags) {
  // The capacity is exactly one header, so the encode result goes unchecked. Bytes 32 and 33 are
  // the marker VanqParseAck requires.
  VanqHeader h{};
  h.kind = VANQ_KIND_ACK;
  h.encrypted = encrypted ? 1 : 0;
  h.timestamp = timestamp;
  h.session_id = session_id;
  VanqEncodeHeader(&h, out, VANQ_HEADER_LEN);
  out[32] = 0x0A;
  out[33] = 0x02;
  PutBe16(out + 34, ack_no);
  PutBe16(out + 36, reserved);
  out[38] = flags;
  out[39] = 0;
}

}  // namespace

// Counts the datagrams needed to carry the bitmap, at least one and at most limit. A final batch
// or an empty bitmap needs one. For example, 1601 bytes at 800 per datagram gives (1600/800)+1=3.
int VanqAckBatchCount(const VanqAckBatch *b, int limit) {
  if (b == nullptr || limit < 1) return DOLV_ERR_INVALID_ARG;
  size_t needed = 1;
  if (!b->final && b->bitmap_len > 0)
    needed = (b->bitmap_len - 1) / VANQ_ACK_BITMAP_PER_DGRAM + 1;
  return needed < static_cast<size_t>(limit) ? static_cast<int>(needed) : limit;
}

// Builds datagram k of a batch. Each datagram repeats the same fixed part, every channel report
// and first_missing; only the bitmap slice and its first_bit differ. A final batch sends sub byte
// 1 and no bitmap bytes.
int VanqBuildAckDatagram(const VanqAckBatch *b, int k, uint8_t *out, size_t cap) {
  if (b == nullptr || out == nullptr || k < 0) return DOLV_ERR_INVALID_ARG;
  if (b->report_count < 0 || b->report_count > VANQ_MAX_CHANNELS) return DOLV_ERR_INVALID_ARG;
  if (b->report_count > 0 && b->reports == nullptr) return DOLV_ERR_INVALID_ARG;
  if (!b->final && b->bitmap_len > 0 && b->bitmap == nullptr) return DOLV_ERR_INVALID_ARG;
  const int count = VanqAckBatchCount(b, VANQ_ACK_MAX_BATCH);
  // k is checked against the count with the VANQ_ACK_MAX_BATCH cap, so a bitmap longer than the
  // cap allows is only partly sent.
  if (k >= count) return DOLV_ERR_INVALID_ARG;

  const size_t from = static_cast<size_t>(k) * VANQ_ACK_BITMAP_PER_DGRAM;
  size_t carried = 0;
  if (!b->final && b->bitmap_len > from) {
    carried = b->bitmap_len - from;
    if (carried > VANQ_ACK_BITMAP_PER_DGRAM) carried = VANQ_ACK_BITMAP_PER_DGRAM;
  }
  const size_t reports = static_cast<size_t>(b->report_count);
  const size_t total = VANQ_ACK_FIXED_LEN + reports * VANQ_ACK_REPORT_LEN +
                       VANQ_ACK_BITMAP_REC_LEN + carried;
  if (total > cap) return DOLV_ERR_INVALID_ARG;
  for (size_t i = 0; i < reports; ++i)
    if (b->reports[i].channel > 15) return DOLV_ERR_INVALID_ARG;

  PutAckFixed(out, b->session_id, b->timestamp, b->encrypted, b->ack_no, 0, 0);
  uint8_t *p = out + VANQ_ACK_FIXED_LEN;
  for (size_t i = 0; i < reports; ++i) {
    const VanqChannelReport &r = b->reports[i];
    p[0] = VANQ_REC_CHANNEL_REPORT;
    p[1] = r.channel;
    PutBe16(p + 2, static_cast<uint16_t>(kReportValueLen));
    PutBe16(p + 4, r.rtt_ms);
    PutBe16(p + 6, r.jitter_ms);
    PutBe16(p + 8, r.highest_seq);
    PutBe16(p + 10, 0);
    PutBe32(p + 12, r.received);
    PutBe32(p + 16, r.lost);
    PutBe32(p + 20, r.rate_bps);
    PutBe32(p + 24, r.dictated_rate);
    p += VANQ_ACK_REPORT_LEN;
  }
  p[0] = VANQ_REC_BITMAP;
  p[1] = b->final ? 1 : 0;
  PutBe16(p + 2, static_cast<uint16_t>(kBitmapRecFixedLen + carried));
  PutBe32(p + 4, b->first_missing);
  // Each datagram's bytes start 6400 blocks after the previous one's.
  PutBe32(p + 8, b->first_bit + static_cast<uint32_t>(from * 8));
  if (carried > 0) memcpy(p + VANQ_ACK_BITMAP_REC_LEN, b->bitmap + from, carried);
  return static_cast<int>(total);
}

// A reset is the fixed acknowledgement part with the reset reserved value and flag, and no records
// after it.
int VanqBuildReset(uint8_t *out, size_t cap, uint32_t session_id, uint32_t timestamp,
                   int encrypted, uint16_t ack_no) {
  if (out == nullptr || cap < VANQ_RESET_LEN) return DOLV_ERR_INVALID_ARG;
  PutAckFixed(out, session_id, timestamp, encrypted, ack_no, VANQ_ACK_RESET_RESERVED,
              VANQ_ACK_FLAG_RESET);
  return VANQ_RESET_LEN;
}

// A FIN is a bare header holding only the kind and session id; VanqParseFin requires exactly that
// length.
int VanqBuildFin(uint8_t *out, size_t cap, uint32_t session_id) {
  VanqHeader h{};
  h.kind = VANQ_KIND_FIN;
  h.session_id = session_id;
  return VanqEncodeHeader(&h, out, cap);
}

// Every failure, malformed input included, returns DOLV_ERR_INVALID_ARG. Either reset flag marks a
// reset. The reader keeps a pointer into dgram and starts after the fixed part for
// VanqAckNextRecord.
int VanqParseAck(const uint8_t *dgram, size_t len, VanqAck *out, VanqAckReader *reader) {
  if (dgram == nullptr || out == nullptr) return DOLV_ERR_INVALID_ARG;
  if (len < VANQ_ACK_FIXED_LEN || len > VANQ_ACK_BUF_LEN) return DOLV_ERR_INVALID_ARG;
  if (VanqDecodeHeader(dgram, len, &out->header) != 0) return DOLV_ERR_INVALID_ARG;
  if (out->header.kind != VANQ_KIND_ACK) return DOLV_ERR_INVALID_ARG;
  if (dgram[32] != 0x0A || dgram[33] != 0x02) return DOLV_ERR_INVALID_ARG;
  out->ack_no = GetBe16(dgram + 34);
  out->reserved = GetBe16(dgram + 36);
  out->flags = dgram[38];
  out->is_reset = (out->flags & (VANQ_ACK_FLAG_RESET | VANQ_ACK_FLAG_RESET_ALT)) != 0;
  if (reader != nullptr) {
    reader->dgram = dgram;
    reader->len = len;
    reader->pos = VANQ_ACK_FIXED_LEN;
  }
  return 0;
}

// Returns 1 per record, 0 at the end, or DOLV_ERR_BAD_MESSAGE for a report or bitmap record of the
// wrong size, which also ends the walk. Other record types come back with only type, sub and value
// set, because the record is cleared first.
int VanqAckNextRecord(VanqAckReader *reader, VanqAckRecord *rec) {
  if (reader == nullptr || rec == nullptr || reader->dgram == nullptr) return DOLV_ERR_INVALID_ARG;
  if (reader->pos > reader->len || reader->len - reader->pos <= kOptHeaderLen) return 0;
  const uint8_t *p = reader->dgram + reader->pos;
  const size_t vlen = GetBe16(p + 2);
  if (vlen > reader->len - reader->pos - kOptHeaderLen) {
    reader->pos = reader->len;  // a record that does not fit ends the walk
    return 0;
  }
  memset(rec, 0, sizeof *rec);
  rec->type = p[0];
  rec->sub = p[1];
  rec->value_len = static_cast<uint16_t>(vlen);
  rec->value = p + kOptHeaderLen;
  const uint8_t *v = rec->value;
  if (rec->type == VANQ_REC_CHANNEL_REPORT) {
    if (vlen != kReportValueLen) {
      reader->pos = reader->len;
      return DOLV_ERR_BAD_MESSAGE;
    }
    rec->report.channel = rec->sub;
    rec->report.rtt_ms = GetBe16(v);
    rec->report.jitter_ms = GetBe16(v + 2);
    rec->report.highest_seq = GetBe16(v + 4);
    // Skips the two zero bytes at value offset 6 that the builder writes.
    rec->report.received = GetBe32(v + 8);
    rec->report.lost = GetBe32(v + 12);
    rec->report.rate_bps = GetBe32(v + 16);
    rec->report.dictated_rate = GetBe32(v + 20);
  } else if (rec->type == VANQ_REC_BITMAP) {
    if (vlen < kBitmapRecFixedLen || vlen - kBitmapRecFixedLen > VANQ_ACK_BITMAP_PER_DGRAM) {
      reader->pos = reader->len;
      return DOLV_ERR_BAD_MESSAGE;
    }
    rec->first_missing = GetBe32(v);
    rec->first_bit = GetBe32(v + 4);
    rec->bitmap = v + kBitmapRecFixedLen;
    rec->bitmap_len = static_cast<int>(vlen - kBitmapRecFixedLen);
  }
  reader->pos += kOptHeaderLen + vlen;
  return 1;
}

// Accepts only a datagram of exactly header length whose kind nibble is FIN; the session id is
// read from bytes 16-19.
int VanqParseFin(const uint8_t *dgram, size_t len, uint32_t *session_id) {
  if (dgram == nullptr || session_id == nullptr) return DOLV_ERR_INVALID_ARG;
  if (len != VANQ_HEADER_LEN || !HasMarker(dgram)) return DOLV_ERR_BAD_MESSAGE;
  if ((dgram[1] & 0x0F) != VANQ_KIND_FIN) return DOLV_ERR_BAD_MESSAGE;
  *session_id = GetBe32(dgram + 16);
  return 0;
}

}  // extern "C"
