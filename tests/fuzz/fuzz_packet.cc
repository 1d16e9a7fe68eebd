// Feeds one datagram to every vanq parser. Besides memory safety (the
// sanitizers), it checks that what a parser accepts survives a rebuild: a
// data header and a handshake payload built from the parsed fields parse back
// to the same fields.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "engine/vanq/packet.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void FuzzData(const uint8_t *data, size_t size) {
  auto pkt = std::make_unique<VanqPacket>();
  if (VanqParseData(data, size, pkt.get()) != 0) return;
  Check(pkt->payload_len == static_cast<int>(size) - VANQ_HEADER_LEN);
  Check(memcmp(pkt->data, data, size) == 0);

  // Rebuilt from its decoded header, the packet matches what arrived except
  // for the bytes a sender always writes the same way.
  VanqHeader h;
  Check(VanqDecodeHeader(data, size, &h) == 0);
  Check(h.session_id == pkt->session_id && h.block == pkt->block &&
        h.channel_seq == pkt->channel_seq && h.send_rate == pkt->send_rate);
  uint8_t rebuilt[VANQ_HEADER_LEN];
  Check(VanqBuildDataHeader(&h, rebuilt, sizeof rebuilt) == VANQ_HEADER_LEN);
  uint8_t want[VANQ_HEADER_LEN];
  memcpy(want, data, sizeof want);
  want[0] = 0x80;
  want[1] = static_cast<uint8_t>((data[1] & 0x80) | ((data[1] & 0x70) ? 0x10 : 0));
  want[2] = VANQ_BYTE2_MARK;
  want[10] = want[11] = want[26] = want[27] = 0;
  Check(memcmp(rebuilt, want, sizeof want) == 0);
}

void FuzzHandshake(const uint8_t *payload, size_t size) {
  auto p = std::make_unique<VanqHandshakeParse>();
  if (ParseHandshake(payload, size, p.get()) != 0) return;
  Check(strlen(p->name) <= VANQ_HS_NAME_MAX);
  Check(p->blob_len >= 0 && p->blob_len <= VANQ_HS_BLOB_MAX);
  if (p->has_bitmap) {
    Check(p->bitmap_len >= 0 && p->bitmap_len <= VANQ_HS_MAX_BITMAP);
    Check(p->bitmap >= payload && p->bitmap + p->bitmap_len <= payload + size);
  }

  VanqHandshakeInfo info{};
  info.direction = p->direction;
  info.file_size = p->file_size;
  info.block_size = p->block_size;
  info.name = p->name;
  info.blob = p->blob;
  info.blob_len = p->blob_len;
  info.has_bitmap = p->has_bitmap;
  info.bitmap_offset = p->bitmap_offset;
  info.bitmap = p->bitmap;
  info.bitmap_len = static_cast<size_t>(p->bitmap_len);
  uint8_t out[VANQ_HS_REQUEST_CAP];
  int n = GenerateHandshake(&info, out, sizeof out, 0);
  if (n < 0) return;  // a padded name may not fit where the peer's unpadded one did
  auto q = std::make_unique<VanqHandshakeParse>();
  Check(ParseHandshake(out, static_cast<size_t>(n), q.get()) == 0);
  Check(q->direction == p->direction && q->file_size == p->file_size &&
        q->block_size == p->block_size && strcmp(q->name, p->name) == 0 &&
        q->blob_len == p->blob_len && memcmp(q->blob, p->blob, p->blob_len) == 0 &&
        q->has_bitmap == p->has_bitmap);
  if (p->has_bitmap) {
    Check(q->bitmap_offset == p->bitmap_offset && q->bitmap_len <= p->bitmap_len);
    Check(memcmp(q->bitmap, p->bitmap, q->bitmap_len) == 0);
  }
}

void FuzzAck(const uint8_t *data, size_t size) {
  VanqAck ack;
  VanqAckReader reader;
  if (VanqParseAck(data, size, &ack, &reader) != 0) return;
  VanqAckRecord rec;
  int records = 0;
  while (VanqAckNextRecord(&reader, &rec) == 1) {
    Check(rec.value >= data && rec.value + rec.value_len <= data + size);
    if (rec.type == VANQ_REC_BITMAP)
      Check(rec.bitmap_len >= 0 && rec.bitmap_len <= VANQ_ACK_BITMAP_PER_DGRAM);
    Check(++records <= static_cast<int>(size / 4));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that any read past the datagram is caught.
  auto buf = std::make_unique<uint8_t[]>(size);
  if (size) memcpy(buf.get(), data, size);
  const uint8_t *d = buf.get();

  VanqHeader h;
  int kind = VanqPeekKind(d, size);
  Check((kind >= 0) == (VanqDecodeHeader(d, size, &h) == 0));
  if (kind >= 0) Check(kind == h.kind);

  FuzzData(d, size);
  FuzzAck(d, size);
  uint32_t sid;
  (void)VanqParseFin(d, size, &sid);
  // Handshake payloads arrive both behind a header and on their own.
  FuzzHandshake(d, size);
  if (size >= VANQ_HEADER_LEN) {
    auto payload = std::make_unique<uint8_t[]>(size - VANQ_HEADER_LEN);
    if (size > VANQ_HEADER_LEN) memcpy(payload.get(), d + VANQ_HEADER_LEN, size - VANQ_HEADER_LEN);
    FuzzHandshake(payload.get(), size - VANQ_HEADER_LEN);
  }
  return 0;
}
