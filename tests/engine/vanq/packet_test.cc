// vanq datagram codec: fixed byte fixtures written from the wire layout, both
// directions; every truncated prefix and oversized datagram; sequence wrap;
// reply-code mapping; acknowledgement batches.
#include "engine/vanq/packet.h"

#include <gtest/gtest.h>

#include "../wire_bytes.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const Bytes kZeros12 = Hex("00 00 00 00 00 00 00 00 00 00 00 00");

// Data: channel 2 (both nibbles), encrypted, fresh echo, packet 0x1234,
// channel sequence 0xFFFE, echoed acknowledgement 7, clock 0x01020304,
// session 0xDEADBEEF, block 5, 4 payload bytes, rate 5242880 bytes/s.
const Bytes kData = Hex(
    "80 90 1e 22 | 12 34 ff fe | 00 07 00 00 | 01 02 03 04 | de ad be ef | 00 00 00 05 |"
    "00 04 00 00 | 00 50 00 00 | 41 42 43 44");

// Handshake request, channel 1, attempt 2, session 0x0A0B0C0D.
const Bytes kHsHeader = Hex(
    "b1 01 00 10 | 00 00 00 02 | 00 00 00 00 | 00 00 00 00 | 0a 0b 0c 0d | 00 00 00 00 |"
    "00 00 00 00 | 00 00 00 00");
// Request payload: sends (1), code 0, 5000 bytes, block 992, name "file-0001"
// (9 bytes -> 12 with three zeros), blob 01 02 03 04.
const Bytes kHsRequest = Hex(
    "5a 01 00 00 | 00 00 00 00 00 00 13 88 | 00 00 03 e0 |"
    "01 00 00 0c | 66 69 6c 65 2d 30 30 30 31 00 00 00 |"
    "02 00 00 04 | 01 02 03 04");
// Reply payload: name "abcdefgh" (8 bytes, no zero), resume offset 7936 with
// bytes F0 0F.
const Bytes kHsReply = Hex(
    "5a 01 00 00 | 00 00 00 00 00 00 13 88 | 00 00 03 e0 |"
    "01 00 00 08 | 61 62 63 64 65 66 67 68 |"
    "03 00 00 0a | 00 00 00 00 00 00 1f 00 | f0 0f");

// Acknowledgement: encrypted, clock 100, session 0x11223344, number 0x0102;
// reports for channels 0 and 3; bitmap record (not final) first missing 16,
// first bit 16, bytes 7F FF 01.
const Bytes kAck = Hex(
    "80 12 1e 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 64 | 11 22 33 44 | 00 00 00 00 |"
    "00 00 00 00 | 00 00 00 00 |"
    "0a 02 01 02 | 00 00 00 00 |"
    "02 00 00 18 | 00 14 00 03 | 01 00 00 00 | 00 00 03 e8 | 00 00 00 0a | 00 7a 12 00 |"
    "00 0f 42 40 |"
    "02 03 00 18 | 01 f4 00 0a | ff ff 00 00 | 00 00 00 01 | 00 00 00 00 | 00 00 00 00 |"
    "00 00 00 00 |"
    "03 00 00 0b | 00 00 00 10 | 00 00 00 10 | 7f ff 01");

// Reset: clock 100, session 0x11223344, number 5.
const Bytes kReset = Hex(
    "80 02 1e 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 64 | 11 22 33 44 | 00 00 00 00 |"
    "00 00 00 00 | 00 00 00 00 | 0a 02 00 05 | ff ff 40 00");

const Bytes kFin = Hex(
    "80 03 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 11 22 33 44 | 00 00 00 00 |"
    "00 00 00 00 | 00 00 00 00");

// Builds the header record that the first 32 bytes of kData encode. Tests copy it and change one
// field at a time, so each failure comes from that one field.
VanqHeader DataHeader() {
  VanqHeader h{};
  h.channel = 2;
  h.iface = 2;
  h.encrypted = 1;
  h.ack_fresh = 1;
  h.packet_seq = 0x1234;
  h.channel_seq = 0xFFFE;
  h.ack_echo = 7;
  h.timestamp = 0x01020304;
  h.session_id = 0xDEADBEEF;
  h.block = 5;
  h.payload_len = 4;
  h.send_rate = 5242880;
  return h;
}

// Two channel reports, one for each report record in kAck. AckBuildsAndParses compares them field
// by field with what the reader returns, and every batch test sends both of them.
const VanqChannelReport kReports[] = {
    {0, 20, 3, 0x0100, 1000, 10, 8000000, 1000000},
    {3, 500, 10, 0xFFFF, 1, 0, 0, 0},
};

// Fills a batch with the values from the kAck header and with both kReports. The batch keeps the
// caller's bitmap pointer and does not copy the bytes, so the bitmap must live as long as the
// batch is used. The final flag stays 0 because of value-initialisation.
VanqAckBatch FixtureBatch(const uint8_t *bitmap, size_t n) {
  VanqAckBatch b{};
  b.session_id = 0x11223344;
  b.timestamp = 100;
  b.encrypted = 1;
  b.ack_no = 0x0102;
  b.reports = kReports;
  b.report_count = 2;
  b.first_missing = 16;
  b.first_bit = 16;
  b.bitmap = bitmap;
  b.bitmap_len = n;
  return b;
}

// ---------------------------------------------------------------------------
// Fixtures both ways

TEST(PacketFixture, DataBuildsAndParses) {
  // The output buffer is sized to the receive buffer, so the 32-byte header and the 4 payload
  // bytes written after it both fit.
  uint8_t out[VANQ_RECV_BUF_LEN];
  VanqHeader h = DataHeader();
  // The builder writes only the 32-byte header and returns its length. The caller places the
  // payload after it, which the next line does.
  ASSERT_EQ(VanqBuildDataHeader(&h, out, sizeof out), 32);
  memcpy(out + 32, "ABCD", 4);
  EXPECT_EQ(Bytes(out, out + 36), kData);

  Exact d(kData, kData.size());
  VanqPacket p;
  ASSERT_EQ(VanqParseData(d.buf.get(), d.len, &p), 0);
  EXPECT_EQ(p.session_id, 0xDEADBEEFu);
  EXPECT_EQ(p.channel_seq, 0xFFFE);
  EXPECT_EQ(p.packet_seq, 0x1234);
  EXPECT_EQ(p.channel, 2);
  EXPECT_EQ(p.iface, 2);
  EXPECT_EQ(p.enc_bits, 1);
  EXPECT_EQ(p.ack_fresh, 1);
  EXPECT_EQ(p.sent_time, 0x01020304u);
  EXPECT_EQ(p.ack_echo, 7);
  EXPECT_EQ(p.reserved, 0);
  EXPECT_EQ(p.block, 5u);
  EXPECT_EQ(p.send_rate, 5242880u);
  EXPECT_EQ(p.payload_len, 4);
  EXPECT_EQ(p.flag, 0);
  EXPECT_EQ(memcmp(VanqPacketPayload(&p), "ABCD", 4), 0);
  // p.data holds a copy of the whole 36-byte datagram, header included. The copy is made even
  // though the parse read from a separate buffer.
  EXPECT_EQ(Bytes(p.data, p.data + 36), kData);

  // The listener may receive straight into the packet record.
  VanqPacket in_place;
  // Here the source and the destination of the parse's copy are the same memory. The parse must
  // give the same fields as it does from a separate buffer.
  memcpy(in_place.data, kData.data(), kData.size());
  ASSERT_EQ(VanqParseData(in_place.data, kData.size(), &in_place), 0);
  EXPECT_EQ(in_place.block, 5u);
  EXPECT_EQ(Bytes(in_place.data, in_place.data + 36), kData);
}

TEST(PacketFixture, HandshakeRequestBuildsAndParses) {
  // Room for the 32-byte header followed by the largest request payload.
  uint8_t out[32 + VANQ_HS_REQUEST_CAP];
  ASSERT_EQ(VanqBuildHandshakeHeader(out, sizeof out, 1, 2, 0x0A0B0C0D), 32);
  EXPECT_EQ(Bytes(out, out + 32), kHsHeader);

  const uint8_t blob[] = {1, 2, 3, 4};
  VanqHandshakeInfo info{};
  info.direction = 1;
  info.file_size = 5000;
  info.block_size = 992;
  info.name = "file-0001";
  info.blob = blob;
  info.blob_len = 4;
  // The last argument must lie in 0..255, because GenerateRefusesBadDescriptions rejects 256 and
  // -1. With 0 here the parse reports reply_code 0.
  int n = GenerateHandshake(&info, out + 32, VANQ_HS_REQUEST_CAP, 0);
  ASSERT_EQ(n, static_cast<int>(kHsRequest.size()));
  EXPECT_EQ(Bytes(out + 32, out + 32 + n), kHsRequest);

  Exact d(kHsRequest, kHsRequest.size());
  VanqHandshakeParse p;
  ASSERT_EQ(ParseHandshake(d.buf.get(), d.len, &p), 0);
  EXPECT_EQ(p.direction, 1);
  EXPECT_EQ(p.reply_code, 0);
  EXPECT_EQ(p.file_size, 5000u);
  EXPECT_EQ(p.block_size, 992u);
  EXPECT_STREQ(p.name, "file-0001");
  ASSERT_EQ(p.blob_len, 4);
  EXPECT_EQ(memcmp(p.blob, blob, 4), 0);
  EXPECT_EQ(p.has_bitmap, 0);

  VanqHeader h;
  // The header decoder is given the header together with its payload. It reads only the first 32
  // bytes and takes the kind from them.
  Exact hd(Cat({kHsHeader, kHsRequest}), 32 + kHsRequest.size());
  ASSERT_EQ(VanqDecodeHeader(hd.buf.get(), hd.len, &h), 0);
  EXPECT_EQ(h.kind, VANQ_KIND_HANDSHAKE);
  EXPECT_EQ(h.channel, 1);
  EXPECT_EQ(h.channel_seq, 2);
  EXPECT_EQ(h.session_id, 0x0A0B0C0Du);
}

TEST(PacketFixture, HandshakeReplyWithBitmapBuildsAndParses) {
  const uint8_t bits[] = {0xF0, 0x0F};
  VanqHandshakeInfo info{};
  info.direction = 1;
  info.file_size = 5000;
  info.block_size = 992;
  info.name = "abcdefgh";
  info.has_bitmap = 1;
  info.bitmap_offset = 7936;
  info.bitmap = bits;
  info.bitmap_len = 2;
  uint8_t out[VANQ_HS_REPLY_CAP];
  // This reply has no blob option, so the parse reports blob_len 0. The name is 8 bytes and
  // already a multiple of 4, so no padding zero follows it.
  int n = GenerateHandshake(&info, out, sizeof out, 0);
  ASSERT_EQ(n, static_cast<int>(kHsReply.size()));
  EXPECT_EQ(Bytes(out, out + n), kHsReply);

  Exact d(kHsReply, kHsReply.size());
  VanqHandshakeParse p;
  ASSERT_EQ(ParseHandshake(d.buf.get(), d.len, &p), 0);
  EXPECT_STREQ(p.name, "abcdefgh");
  EXPECT_EQ(p.blob_len, 0);
  ASSERT_EQ(p.has_bitmap, 1);
  EXPECT_EQ(p.bitmap_offset, 7936u);
  ASSERT_EQ(p.bitmap_len, 2);
  // The bitmap is not copied. It points at the last two bytes of the input buffer, so that buffer
  // must outlive p.
  EXPECT_EQ(p.bitmap, d.buf.get() + kHsReply.size() - 2);
}

TEST(PacketFixture, AckBuildsAndParses) {
  const uint8_t bits[] = {0x7F, 0xFF, 0x01};
  VanqAckBatch b = FixtureBatch(bits, 3);
  // Three bitmap bytes fit in one datagram, so the batch needs exactly one.
  ASSERT_EQ(VanqAckBatchCount(&b, VANQ_ACK_MAX_BATCH), 1);
  uint8_t out[VANQ_ACK_BUF_LEN];
  int n = VanqBuildAckDatagram(&b, 0, out, sizeof out);
  ASSERT_EQ(n, static_cast<int>(kAck.size()));
  EXPECT_EQ(Bytes(out, out + n), kAck);

  Exact d(kAck, kAck.size());
  VanqAck a;
  VanqAckReader r;
  // Besides filling the fixed fields, the parse sets up r to walk the records that follow the
  // 40-byte fixed part.
  ASSERT_EQ(VanqParseAck(d.buf.get(), d.len, &a, &r), 0);
  EXPECT_EQ(a.header.session_id, 0x11223344u);
  EXPECT_EQ(a.header.timestamp, 100u);
  EXPECT_EQ(a.header.encrypted, 1);
  EXPECT_EQ(a.ack_no, 0x0102);
  EXPECT_EQ(a.is_reset, 0);

  VanqAckRecord rec;
  // Records come back in the order they were written: the two channel reports first, then the
  // bitmap record.
  for (const auto &want : kReports) {
    ASSERT_EQ(VanqAckNextRecord(&r, &rec), 1);
    ASSERT_EQ(rec.type, VANQ_REC_CHANNEL_REPORT);
    EXPECT_EQ(rec.report.channel, want.channel);
    EXPECT_EQ(rec.report.rtt_ms, want.rtt_ms);
    EXPECT_EQ(rec.report.jitter_ms, want.jitter_ms);
    EXPECT_EQ(rec.report.highest_seq, want.highest_seq);
    EXPECT_EQ(rec.report.received, want.received);
    EXPECT_EQ(rec.report.lost, want.lost);
    EXPECT_EQ(rec.report.rate_bps, want.rate_bps);
    EXPECT_EQ(rec.report.dictated_rate, want.dictated_rate);
  }
  ASSERT_EQ(VanqAckNextRecord(&r, &rec), 1);
  EXPECT_EQ(rec.type, VANQ_REC_BITMAP);
  // sub carries the final flag. The batch was not final, so it is 0 here, matching
  // FinalAndEmptyBatchesAreOneDatagramWithoutBytes.
  EXPECT_EQ(rec.sub, 0);
  EXPECT_EQ(rec.first_missing, 16u);
  EXPECT_EQ(rec.first_bit, 16u);
  ASSERT_EQ(rec.bitmap_len, 3);
  EXPECT_EQ(memcmp(rec.bitmap, bits, 3), 0);
  // A return of 0 means the records are used up. It is not an error.
  EXPECT_EQ(VanqAckNextRecord(&r, &rec), 0);
}

TEST(PacketFixture, ResetAndFinBuildAndParse) {
  uint8_t out[64];
  ASSERT_EQ(VanqBuildReset(out, sizeof out, 0x11223344, 100, 0, 5), VANQ_RESET_LEN);
  EXPECT_EQ(Bytes(out, out + 40), kReset);
  Exact r(kReset, kReset.size());
  VanqAck a;
  VanqAckReader rd;
  ASSERT_EQ(VanqParseAck(r.buf.get(), r.len, &a, &rd), 0);
  EXPECT_EQ(a.is_reset, 1);
  // A reset carries 0xFFFF in reserved and its number in ack_no. Its reader yields no records.
  EXPECT_EQ(a.reserved, 0xFFFF);
  EXPECT_EQ(a.ack_no, 5);
  VanqAckRecord rec;
  EXPECT_EQ(VanqAckNextRecord(&rd, &rec), 0);

  // A Fin is the 32-byte header alone. Its only content is the session, which VanqParseFin returns
  // through sid.
  ASSERT_EQ(VanqBuildFin(out, sizeof out, 0x11223344), 32);
  EXPECT_EQ(Bytes(out, out + 32), kFin);
  Exact f(kFin, kFin.size());
  uint32_t sid = 0;
  ASSERT_EQ(VanqParseFin(f.buf.get(), f.len, &sid), 0);
  EXPECT_EQ(sid, 0x11223344u);
}

// The encoder sends every byte a kind does not use as 0, whatever the record holds.
TEST(PacketHeader, EncoderZeroesFieldsTheKindDoesNotUse) {
  // The record starts as a fully populated data header. Switching the kind to FIN must still give
  // exactly kFin, so every field FIN does not use is written as 0.
  VanqHeader h = DataHeader();
  uint8_t out[32];
  h.kind = VANQ_KIND_FIN;
  h.session_id = 0x11223344;
  ASSERT_EQ(VanqEncodeHeader(&h, out, sizeof out), 32);
  EXPECT_EQ(Bytes(out, out + 32), kFin);

  h.kind = VANQ_KIND_HANDSHAKE;
  h.channel = 1;
  // The confirm marker replaces the attempt number in bytes 6 and 7. All the other bytes must
  // match kHsHeader, whatever the data fields still held.
  h.channel_seq = VANQ_HS_CONFIRM;
  h.session_id = 0x0A0B0C0D;
  ASSERT_EQ(VanqEncodeHeader(&h, out, sizeof out), 32);
  Bytes confirm = kHsHeader;
  confirm[6] = 0x01;
  confirm[7] = 0x00;
  EXPECT_EQ(Bytes(out, out + 32), confirm);
}

TEST(PacketHeader, BuildersRefuseBadArgumentsAndSmallBuffers) {
  uint8_t out[VANQ_ACK_BUF_LEN];
  VanqHeader h = DataHeader();
  // Output is one byte short of the 32-byte header.
  EXPECT_EQ(VanqBuildDataHeader(&h, out, 31), DOLV_ERR_INVALID_ARG);
  h.channel = 16;
  EXPECT_EQ(VanqBuildDataHeader(&h, out, sizeof out), DOLV_ERR_INVALID_ARG);
  h = DataHeader();
  // A data header must state at least one payload byte and no more than VANQ_MAX_BLOCK_SIZE. The
  // limit itself is accepted and one more is refused.
  h.payload_len = 0;
  EXPECT_EQ(VanqBuildDataHeader(&h, out, sizeof out), DOLV_ERR_INVALID_ARG);
  h.payload_len = VANQ_MAX_BLOCK_SIZE + 1;
  EXPECT_EQ(VanqBuildDataHeader(&h, out, sizeof out), DOLV_ERR_INVALID_ARG);
  h.payload_len = VANQ_MAX_BLOCK_SIZE;
  EXPECT_EQ(VanqBuildDataHeader(&h, out, sizeof out), 32);
  EXPECT_EQ(VanqBuildHandshakeHeader(out, sizeof out, 16, 1, 1), DOLV_ERR_INVALID_ARG);
  // A reset needs 40 bytes, so 39 is refused. A Fin needs 32, so 31 is refused, and a null output
  // is refused even when the length would be enough.
  EXPECT_EQ(VanqBuildReset(out, 39, 1, 0, 0, 0), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(VanqBuildFin(out, 31, 1), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(VanqBuildFin(nullptr, 32, 1), DOLV_ERR_INVALID_ARG);

  const uint8_t bits[3] = {};
  VanqAckBatch b = FixtureBatch(bits, 3);
  // The builder needs room for the whole datagram. One byte less than kAck's size is refused, so
  // is index 1 when the batch counts only one datagram, and so are 17 reports.
  // LargestAcknowledgementIs1300Bytes accepts VANQ_MAX_CHANNELS reports.
  EXPECT_EQ(VanqBuildAckDatagram(&b, 0, out, kAck.size() - 1), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(VanqBuildAckDatagram(&b, 1, out, sizeof out), DOLV_ERR_INVALID_ARG);
  b.report_count = 17;
  EXPECT_EQ(VanqBuildAckDatagram(&b, 0, out, sizeof out), DOLV_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// Hostile input: truncation, oversize, first-byte checks

// Every prefix of a datagram that is not whole is refused cleanly.
TEST(PacketHostile, EveryTruncatedPrefixIsRefused) {
  // Every length short of the full 36 bytes is refused. Lengths from 32 up hold a whole header,
  // but it states 4 payload bytes that did not all arrive.
  for (size_t n = 0; n < kData.size(); ++n) {
    Exact d(kData, n);
    VanqPacket p;
    EXPECT_EQ(VanqParseData(d.buf.get(), d.len, &p), DOLV_ERR_BAD_MESSAGE) << n;
  }
  for (size_t n = 0; n < kFin.size(); ++n) {
    Exact d(kFin, n);
    uint32_t sid;
    EXPECT_EQ(VanqParseFin(d.buf.get(), d.len, &sid), DOLV_ERR_BAD_MESSAGE) << n;
  }
  // Acknowledgements and resets shorter than the fixed part are refused with INVALID_ARG rather
  // than BAD_MESSAGE. The reader argument may be null when records are not wanted.
  for (size_t n = 0; n < VANQ_ACK_FIXED_LEN; ++n) {
    Exact a(kAck, n), r(kReset, n);
    VanqAck ack;
    EXPECT_EQ(VanqParseAck(a.buf.get(), a.len, &ack, nullptr), DOLV_ERR_INVALID_ARG) << n;
    EXPECT_EQ(VanqParseAck(r.buf.get(), r.len, &ack, nullptr), DOLV_ERR_INVALID_ARG) << n;
  }
  // Both peeking at the kind and decoding the header need all 32 header bytes.
  for (size_t n = 0; n < 32; ++n) {
    Exact d(kHsHeader, n);
    VanqHeader h;
    EXPECT_EQ(VanqDecodeHeader(d.buf.get(), d.len, &h), DOLV_ERR_BAD_MESSAGE) << n;
    EXPECT_EQ(VanqPeekKind(d.buf.get(), d.len), DOLV_ERR_BAD_MESSAGE) << n;
  }
  // The handshake payload's fixed part is the 16 bytes HsPayload builds: marker, direction, code,
  // one zero byte, size and block.
  for (size_t n = 0; n < VANQ_HS_FIXED_LEN; ++n) {
    Exact d(kHsRequest, n);
    VanqHandshakeParse p;
    EXPECT_EQ(ParseHandshake(d.buf.get(), d.len, &p), DOLV_ERR_BAD_MESSAGE) << n;
  }
}

// Past the fixed part a cut record or option ends the walk: what was whole
// before the cut stays, nothing after it is read.
TEST(PacketHostile, TruncatedRecordsAndOptionsEndTheWalk) {
  // Each channel report spans 28 bytes after the 40-byte fixed part, and the bitmap record ends at
  // the datagram's end. The count of these ends that are at or below n is how many records the
  // walk must yield.
  const size_t rec_ends[] = {40 + 28, 40 + 56, kAck.size()};
  for (size_t n = VANQ_ACK_FIXED_LEN; n < kAck.size(); ++n) {
    Exact d(kAck, n);
    VanqAck a;
    VanqAckReader r;
    // Any length from the fixed part up parses. A cut only shortens the record walk.
    ASSERT_EQ(VanqParseAck(d.buf.get(), d.len, &a, &r), 0) << n;
    int whole = 0;
    for (size_t e : rec_ends) whole += e <= n;
    VanqAckRecord rec;
    int got = 0, rc;
    while ((rc = VanqAckNextRecord(&r, &rec)) == 1) ++got;
    // A cut record ends the walk with 0, not with an error, after the whole records before it.
    EXPECT_EQ(rc, 0) << n;
    EXPECT_EQ(got, whole) << n;
  }

  // The name option is 4 bytes of option header plus 12 bytes of padded name, ending at 32. The
  // blob option adds 4 + 4 bytes, ending at 40.
  const size_t name_end = 16 + 16, blob_end = name_end + 8;
  for (size_t n = VANQ_HS_FIXED_LEN; n < kHsRequest.size(); ++n) {
    Exact d(kHsRequest, n);
    VanqHandshakeParse p;
    ASSERT_EQ(ParseHandshake(d.buf.get(), d.len, &p), 0) << n;
    // Until the name option is whole, the name stays the empty string rather than a partial name.
    EXPECT_STREQ(p.name, n >= name_end ? "file-0001" : "") << n;
    EXPECT_EQ(p.blob_len, n >= blob_end ? 4 : 0) << n;
  }
  for (size_t n = VANQ_HS_FIXED_LEN; n < kHsReply.size(); ++n) {
    Exact d(kHsReply, n);
    VanqHandshakeParse p;
    ASSERT_EQ(ParseHandshake(d.buf.get(), d.len, &p), 0) << n;
    // The bitmap option comes last in the reply, so every cut loses it, and has_bitmap stays 0.
    EXPECT_EQ(p.has_bitmap, 0) << n;
  }
}

TEST(PacketHostile, OversizedDatagramsAreRefused) {
  // Each case gives a parser, its largest accepted length and the error it returns for anything
  // longer. Acknowledgements use INVALID_ARG, the others BAD_MESSAGE.
  struct Case {
    const char *what;
    size_t largest;  // largest accepted length
    int (*parse)(const uint8_t *, size_t);
    int refused;
  };
  const Case cases[] = {
      {"data", VANQ_RECV_BUF_LEN,
       [](const uint8_t *d, size_t n) {
         VanqPacket p;
         return VanqParseData(d, n, &p);
       },
       DOLV_ERR_BAD_MESSAGE},
      {"handshake payload", VANQ_HS_REQUEST_CAP,
       [](const uint8_t *d, size_t n) {
         VanqHandshakeParse p;
         return ParseHandshake(d, n, &p);
       },
       DOLV_ERR_BAD_MESSAGE},
      {"acknowledgement", VANQ_ACK_BUF_LEN,
       [](const uint8_t *d, size_t n) {
         VanqAck a;
         return VanqParseAck(d, n, &a, nullptr);
       },
       DOLV_ERR_INVALID_ARG},
      {"fin", 32,
       [](const uint8_t *d, size_t n) {
         uint32_t sid;
         return VanqParseFin(d, n, &sid);
       },
       DOLV_ERR_BAD_MESSAGE},
  };
  const Bytes *base[] = {&kData, &kHsRequest, &kAck, &kFin};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    // Each parser is probed at its limit, just past it, and at two much larger lengths.
    for (size_t n : {c.largest, c.largest + 1, size_t{4000}, size_t{65536 + 40}}) {
      Bytes b = *base[i];
      // The zero bytes added keep the content as it was, so only the length can cause a refusal.
      b.resize(n, 0);
      // Bytes 24 and 25 hold the stated payload length in big-endian order, set here to n - 32.
      // This keeps a mismatch between stated and arrived length out of the result.
      if (i == 0) {  // a data packet states its payload length
        b[24] = static_cast<uint8_t>((n - 32) >> 8);
        b[25] = static_cast<uint8_t>(n - 32);
      }
      Exact d(b, n);
      int rc = c.parse(d.buf.get(), d.len);
      // Only the exact limit is accepted. Every longer length must get the case's refusal.
      if (n == c.largest)
        EXPECT_EQ(rc, 0) << c.what << " " << n;
      else
        EXPECT_EQ(rc, c.refused) << c.what << " " << n;
    }
  }
}

TEST(PacketHostile, FirstByteOutsideMarkerRangeIsRefusedBeforeTheKind) {
  // A first byte outside 0x80..0xBF is refused by peek, decode and data parse, before the kind in
  // byte 1 is looked at.
  for (uint8_t b0 : {0x00, 0x7F, 0xC0, 0xFF}) {
    Bytes d = kData;
    d[0] = b0;
    VanqHeader h;
    VanqPacket p;
    EXPECT_EQ(VanqPeekKind(d.data(), d.size()), DOLV_ERR_BAD_MESSAGE);
    EXPECT_EQ(VanqDecodeHeader(d.data(), d.size(), &h), DOLV_ERR_BAD_MESSAGE);
    EXPECT_EQ(VanqParseData(d.data(), d.size(), &p), DOLV_ERR_BAD_MESSAGE);
  }
  // Both ends of the range and a value inside it keep the first byte valid, so the peek returns
  // kData's kind.
  for (uint8_t b0 : {0x80, 0xB5, 0xBF}) {
    Bytes d = kData;
    d[0] = b0;
    EXPECT_EQ(VanqPeekKind(d.data(), d.size()), VANQ_KIND_DATA);
  }
}

TEST(PacketHostile, InconsistentDataPacketsAreRefused) {
  VanqPacket p;
  Bytes d = kData;
  d[25] = 5;  // states one byte more than arrived
  EXPECT_EQ(VanqParseData(d.data(), d.size(), &p), DOLV_ERR_BAD_MESSAGE);
  d = kData;
  // The data parse checks the kind itself, so it refuses another kind even though the layout is
  // otherwise intact.
  d[1] = 0x92;  // an acknowledgement kind
  EXPECT_EQ(VanqParseData(d.data(), d.size(), &p), DOLV_ERR_BAD_MESSAGE);
  // Header only: a block with no bytes must not be taken as held.
  d.assign(kData.begin(), kData.begin() + 32);
  d[24] = d[25] = 0;
  EXPECT_EQ(VanqParseData(d.data(), d.size(), &p), DOLV_ERR_BAD_MESSAGE);
}

TEST(PacketHostile, AckThatIsNotAnAckIsRefused) {
  VanqAck a;
  Bytes d = kAck;
  // After changing byte 33, within the four bytes that follow the header, the datagram is no
  // longer taken as an acknowledgement, although the kind byte is unchanged.
  d[33] = 0x03;
  EXPECT_EQ(VanqParseAck(d.data(), d.size(), &a, nullptr), DOLV_ERR_INVALID_ARG);
  d = kAck;
  d[1] = 0x10;  // data kind with the marker bytes by chance
  EXPECT_EQ(VanqParseAck(d.data(), d.size(), &a, nullptr), DOLV_ERR_INVALID_ARG);
  d = kReset;
  // Byte 38 holds the reset flag. The alternate flag value is also read as a reset.
  d[38] = VANQ_ACK_FLAG_RESET_ALT;
  ASSERT_EQ(VanqParseAck(d.data(), d.size(), &a, nullptr), 0);
  EXPECT_EQ(a.is_reset, 1);
}

TEST(PacketHostile, MalformedAckRecords) {
  struct Case {
    const char *what;
    Bytes record;
    int first;   // first result of the walk
    int second;  // what follows
  };
  const Case cases[] = {
      {"short report", Cat({Hex("02 00 00 10"), Bytes(16, 0)}), DOLV_ERR_BAD_MESSAGE, 0},
      {"bitmap below 8", Hex("03 00 00 04 00 00 00 01"), DOLV_ERR_BAD_MESSAGE, 0},
      {"unknown type skipped", Hex("07 01 00 02 aa bb | 03 01 00 08 00 00 00 01 00 00 00 02"), 1, 1},
      {"value past end", Hex("03 00 00 ff 00 00"), 0, 0},
      {"four bytes left", Hex("03 00 00 00"), 0, 0},
  };
  for (const auto &c : cases) {
    Bytes d = Cat({kReset, c.record});
    // Without this the datagram would stay a reset and the appended record would never be read.
    d[38] = 0;
    Exact e(d, d.size());
    VanqAck a;
    VanqAckReader r;
    ASSERT_EQ(VanqParseAck(e.buf.get(), e.len, &a, &r), 0) << c.what;
    VanqAckRecord out;
    EXPECT_EQ(VanqAckNextRecord(&r, &out), c.first) << c.what;
    EXPECT_EQ(VanqAckNextRecord(&r, &out), c.second) << c.what;
  }

  // A bitmap record may carry at most 800 bytes.
  Bytes big = Hex("03 00 03 29");  // 8 + 801
  // The value length is 8 + 801, one bitmap byte over the limit. The buffer is grown to hold the
  // whole value, so the refusal comes from the size limit and not from a cut.
  big.resize(4 + 809, 0);
  Bytes d = Cat({kReset, big});
  d[38] = 0;
  VanqAck a;
  VanqAckReader r;
  ASSERT_EQ(VanqParseAck(d.data(), d.size(), &a, &r), 0);
  VanqAckRecord out;
  EXPECT_EQ(VanqAckNextRecord(&r, &out), DOLV_ERR_BAD_MESSAGE);
}

// ---------------------------------------------------------------------------
// Handshake payload rules

// Handshake payload with its fixed part and the given options.
Bytes HsPayload(uint8_t dir, uint8_t code, uint64_t size, uint32_t block, const Bytes &opts) {
  // The layout matches kHsRequest: marker 'Z', direction, code and one zero byte, then an 8-byte
  // size and a 4-byte block, both most significant byte first, 16 bytes in all before the options.
  Bytes p = {'Z', dir, code, 0};
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>(size >> (8 * i)));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(block >> (8 * i)));
  p.insert(p.end(), opts.begin(), opts.end());
  return p;
}

TEST(PacketHandshake, ParseRules) {
  const Bytes name = Hex("01 00 00 04 61 62 63 00");
  struct Case {
    const char *what;
    Bytes payload;
    int rc;
  };
  // A copy of the well-formed payload with only the marker byte changed.
  Bytes no_z = HsPayload(1, 0, 10, 992, name);
  no_z[0] = 'Y';
  const Case cases[] = {
      {"well formed", HsPayload(1, 0, 10, 992, name), 0},
      {"no Z", no_z, DOLV_ERR_BAD_MESSAGE},
      {"direction 2", HsPayload(2, 0, 10, 992, name), DOLV_ERR_BAD_MESSAGE},
      {"code 1", HsPayload(1, 1, 10, 992, name), DOLV_ERR_REMOTE_NOT_FOUND},
      {"code 3", HsPayload(1, 3, 10, 992, name), DOLV_ERR_REMOTE_OTHER},
      {"code before block size", HsPayload(1, 4, 0, 0, {}), DOLV_ERR_REMOTE_BUSY},
      {"block size 0", HsPayload(1, 0, 10, 0, name), DOLV_ERR_BAD_MESSAGE},
      {"block size too large", HsPayload(1, 0, 10, VANQ_MAX_BLOCK_SIZE + 1, name),
       DOLV_ERR_BAD_MESSAGE},
      {"block size largest", HsPayload(1, 0, 10, VANQ_MAX_BLOCK_SIZE, name), 0},
      {"block size negative as int", HsPayload(1, 0, 10, 0x80000000u, name),
       DOLV_ERR_BAD_MESSAGE},
      {"sending an empty file", HsPayload(1, 0, 0, 992, name), 0},
      {"sending negative size", HsPayload(1, 0, 1ull << 63, 992, name), DOLV_ERR_BAD_MESSAGE},
      {"fetch with size 0", HsPayload(0, 0, 0, 992, name), 0},
      {"name with bytes after padding", HsPayload(1, 0, 10, 992, Hex("01 00 00 04 61 00 62 00")),
       DOLV_ERR_BAD_MESSAGE},
      {"blob of 129", HsPayload(1, 0, 10, 992, Cat({Hex("02 00 00 81"), Bytes(129, 7)})),
       DOLV_ERR_BAD_MESSAGE},
      {"bitmap below 8", HsPayload(0, 0, 0, 992, Hex("03 00 00 07 00 00 00 00 00 00 00")),
       DOLV_ERR_BAD_MESSAGE},
      {"bitmap over 1024",
       HsPayload(0, 0, 0, 992, Cat({Hex("03 00 04 09"), Bytes(8 + 1025, 0)})),
       DOLV_ERR_BAD_MESSAGE},
      {"unknown option skipped", HsPayload(1, 0, 10, 992, Cat({Hex("09 00 00 02 ff ff"), name})),
       0},
  };
  // The name option "abc" is present in every accepted case except the one whose options are
  // empty. That case is refused because of its code, so each accepted parse must report "abc".
  for (const auto &c : cases) {
    Exact d(c.payload, c.payload.size());
    VanqHandshakeParse p;
    EXPECT_EQ(ParseHandshake(d.buf.get(), d.len, &p), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_STREQ(p.name, "abc") << c.what;
    }
  }
}

// An option whose length reaches past the payload ends the parse; options
// before it stay in force.
TEST(PacketHandshake, OverlongOptionEndsParseKeepingEarlierOptions) {
  // The name and the 2-byte blob come before a bitmap option whose stated length runs past the
  // payload. The parse still succeeds: the first two options are kept and the bitmap is dropped.
  Bytes opts = Cat({Hex("01 00 00 04 61 62 63 00 | 02 00 00 02 05 06 | 03 00 00 40 00 00")});
  Bytes pl = HsPayload(0, 0, 0, 992, opts);
  Exact d(pl, pl.size());
  VanqHandshakeParse p;
  ASSERT_EQ(ParseHandshake(d.buf.get(), d.len, &p), 0);
  EXPECT_STREQ(p.name, "abc");
  EXPECT_EQ(p.blob_len, 2);
  EXPECT_EQ(p.has_bitmap, 0);
}

TEST(PacketHandshake, NamePadding) {
  struct Case {
    const char *name;
    uint16_t value_len;
  };
  // The name value is padded with zeros to a multiple of 4, with a minimum of 4. A name already a
  // multiple of 4, such as "abcd", gets no trailing zero, and "abcdefghi" (9) gets 3 zeros to
  // reach 12.
  const Case cases[] = {{"", 4}, {"a", 4}, {"abcd", 4}, {"abcde", 8}, {"abcdefgh", 8},
                        {"abcdefghi", 12}};
  for (const auto &c : cases) {
    VanqHandshakeInfo info{};
    info.direction = 0;
    info.block_size = 992;
    info.name = c.name;
    uint8_t out[VANQ_HS_REQUEST_CAP];
    int n = GenerateHandshake(&info, out, sizeof out, 0);
    // 16 fixed bytes, 4 bytes of option header, then the padded name.
    ASSERT_EQ(n, 16 + 4 + c.value_len) << c.name;
    EXPECT_EQ(out[16], VANQ_HS_OPT_NAME);
    // The value length is big-endian in bytes 18 and 19.
    EXPECT_EQ(out[18] << 8 | out[19], c.value_len) << c.name;
    size_t len = strlen(c.name);
    EXPECT_EQ(memcmp(out + 20, c.name, len), 0);
    for (size_t i = len; i < c.value_len; ++i) EXPECT_EQ(out[20 + i], 0) << c.name;
    VanqHandshakeParse p;
    ASSERT_EQ(ParseHandshake(out, n, &p), 0);
    EXPECT_STREQ(p.name, c.name);
  }
}

// A resume bitmap that does not fit is cut, never the other options; the value
// length states the cut length plus 8.
TEST(PacketHandshake, ResumeBitmapIsCutToFitTheCapacity) {
  // The other options are made as large as allowed, so the bitmap is the only thing that can
  // shrink. A 255-byte name pads to 256 and the blob is 128 bytes.
  std::string name(255, 'n');
  uint8_t blob[128];
  memset(blob, 0xAB, sizeof blob);
  Bytes bits(2000);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i);
  VanqHandshakeInfo info{};
  info.direction = 1;
  info.file_size = 1 << 30;
  info.block_size = 1316;
  info.name = name.c_str();
  info.blob = blob;
  info.blob_len = 128;
  info.has_bitmap = 1;
  info.bitmap_offset = 1316 * 8;
  info.bitmap = bits.data();
  info.bitmap_len = bits.size();

  struct Case {
    size_t cap;
    int carried;
  };
  // 16 fixed, 4 + 256 for the name option and 4 + 128 for the blob option, which puts the bitmap
  // option at byte 408.
  const size_t before = 16 + 4 + 256 + 4 + 128;  // 408
  // The bitmap option takes 4 bytes of header and an 8-byte offset, so it carries cap - 408 - 12
  // bytes. When there is plenty of room it stops at VANQ_HS_MAX_BITMAP, and when there is exactly
  // room for header and offset it carries 0.
  const Case cases[] = {
      {VANQ_HS_REPLY_CAP, static_cast<int>(VANQ_HS_REPLY_CAP - before - 12)},
      {VANQ_HS_REQUEST_CAP, static_cast<int>(VANQ_HS_REQUEST_CAP - before - 12)},
      {4000, VANQ_HS_MAX_BITMAP},
      {before + 12, 0},
  };
  for (const auto &c : cases) {
    Bytes out(c.cap);
    int n = GenerateHandshake(&info, out.data(), out.size(), 0);
    ASSERT_EQ(n, static_cast<int>(before + 12 + c.carried)) << c.cap;
    EXPECT_EQ(out[before], VANQ_HS_OPT_BITMAP);
    EXPECT_EQ(out[before + 2] << 8 | out[before + 3], 8 + c.carried) << c.cap;
    VanqHandshakeParse p;
    // A reply built to the reply capacity can be longer than any request parse accepts. Such a
    // datagram must be refused rather than partly read.
    if (n > VANQ_HS_REQUEST_CAP) {  // larger than any peer may send
      EXPECT_EQ(ParseHandshake(out.data(), n, &p), DOLV_ERR_BAD_MESSAGE);
      continue;
    }
    ASSERT_EQ(ParseHandshake(out.data(), n, &p), 0) << c.cap;
    EXPECT_EQ(std::string(p.name), name);
    EXPECT_EQ(p.blob_len, 128);
    ASSERT_EQ(p.has_bitmap, 1);
    EXPECT_EQ(p.bitmap_offset, 1316u * 8);
    ASSERT_EQ(p.bitmap_len, c.carried);
    EXPECT_EQ(memcmp(p.bitmap, bits.data(), c.carried), 0);
  }
  // Without room for the option header and offset the caller's description is refused.
  uint8_t small[before + 11];
  EXPECT_EQ(GenerateHandshake(&info, small, sizeof small, 0), DOLV_ERR_INVALID_ARG);
}

TEST(PacketHandshake, GenerateRefusesBadDescriptions) {
  uint8_t out[VANQ_HS_REQUEST_CAP];
  VanqHandshakeInfo info{};
  info.block_size = 992;
  info.name = "x";
  EXPECT_GT(GenerateHandshake(&info, out, sizeof out, 0), 0);
  // The final argument must lie in 0..255. The blob is limited to 128 bytes, the direction to 0 or
  // 1, a name is required, and its length is at most VANQ_HS_NAME_MAX even with a large buffer.
  EXPECT_EQ(GenerateHandshake(&info, out, sizeof out, 256), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(GenerateHandshake(&info, out, sizeof out, -1), DOLV_ERR_INVALID_ARG);
  info.blob_len = 129;
  EXPECT_EQ(GenerateHandshake(&info, out, sizeof out, 0), DOLV_ERR_INVALID_ARG);
  info.blob_len = 0;
  info.direction = 2;
  EXPECT_EQ(GenerateHandshake(&info, out, sizeof out, 0), DOLV_ERR_INVALID_ARG);
  info.direction = 0;
  info.name = nullptr;
  EXPECT_EQ(GenerateHandshake(&info, out, sizeof out, 0), DOLV_ERR_INVALID_ARG);
  std::string huge(VANQ_HS_NAME_MAX + 1, 'a');
  info.name = huge.c_str();
  Bytes big(8192);
  EXPECT_EQ(GenerateHandshake(&info, big.data(), big.size(), 0), DOLV_ERR_INVALID_ARG);
  info.name = "x";
  // 23 bytes is one short of the 24 the payload needs: 16 fixed + 4 option header + "x" padded to
  // 4.
  EXPECT_EQ(GenerateHandshake(&info, out, 23, 0), DOLV_ERR_INVALID_ARG);
}

TEST(PacketHandshake, ReplyCodeIsWrittenInPlace) {
  Bytes d = Cat({kHsHeader, kHsRequest});
  // The code is written into the whole datagram, header included, at byte 34, which is byte 2 of
  // the payload. A later parse of the payload then reports the matching remote error.
  ASSERT_EQ(VanqHandshakeSetCode(d.data(), d.size(), VANQ_REPLY_BUSY), 0);
  EXPECT_EQ(d[34], 4);
  VanqHandshakeParse p;
  EXPECT_EQ(ParseHandshake(d.data() + 32, d.size() - 32, &p), DOLV_ERR_REMOTE_BUSY);
  // A 34-byte buffer ends just before the code byte, so the call is refused.
  EXPECT_EQ(VanqHandshakeSetCode(d.data(), 34, 4), DOLV_ERR_BAD_MESSAGE);
}

TEST(PacketHandshake, ReplyCodeMapping) {
  struct Case {
    int local;
    int code;
    int reported;
  };
  // Local errors map to wire codes and back to remote errors. Any local error not listed,
  // including -1, goes out as 6.
  const Case cases[] = {
      {0, 0, 0},
      {DOLV_ERR_NOT_FOUND, 1, DOLV_ERR_REMOTE_NOT_FOUND},
      {DOLV_ERR_STORAGE, 2, DOLV_ERR_REMOTE_STORAGE},
      {DOLV_ERR_BUSY, 4, DOLV_ERR_REMOTE_BUSY},
      {DOLV_ERR_AUTH_REJECTED, 5, DOLV_ERR_REMOTE_AUTH},
      {DOLV_ERR_BAD_MESSAGE, 6, DOLV_ERR_REMOTE_OTHER},
      {DOLV_ERR_NO_MEMORY, 6, DOLV_ERR_REMOTE_OTHER},
      {-1, 6, DOLV_ERR_REMOTE_OTHER},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LocalErrToRemote(c.local), c.code) << c.local;
    EXPECT_EQ(RemoteErrToLocal(c.code), c.reported) << c.code;
  }
  // Code 3 is never produced by the local mapping above. It and every code from 7 up, like 6, are
  // reported as REMOTE_OTHER.
  for (int code : {3, 7, 200, 255}) EXPECT_EQ(RemoteErrToLocal(code), DOLV_ERR_REMOTE_OTHER);
}

// ---------------------------------------------------------------------------
// Acknowledgement batches

TEST(PacketAck, BatchSplitsBitmapIn800ByteDatagrams) {
  Bytes bits(2000);
  // The bytes are made distinct, so each datagram's slice can be checked against its own offset.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 7);
  VanqAckBatch b = FixtureBatch(bits.data(), bits.size());
  b.first_bit = 100;
  // 2000 bytes at 800 per datagram need 3 datagrams. A maximum of 2 caps the count at 2.
  ASSERT_EQ(VanqAckBatchCount(&b, VANQ_ACK_MAX_BATCH), 3);
  EXPECT_EQ(VanqAckBatchCount(&b, 2), 2);
  const int want[] = {800, 800, 400};
  for (int k = 0; k < 3; ++k) {
    uint8_t out[VANQ_ACK_BUF_LEN];
    int n = VanqBuildAckDatagram(&b, k, out, sizeof out);
    // 40 fixed bytes, 2 reports of 28, a 12-byte bitmap record head (type, sub, length, first
    // missing, first bit) and the slice.
    ASSERT_EQ(n, 40 + 2 * 28 + 12 + want[k]) << k;
    VanqAck a;
    VanqAckReader r;
    ASSERT_EQ(VanqParseAck(out, n, &a, &r), 0);
    EXPECT_EQ(a.ack_no, 0x0102);
    VanqAckRecord rec;
    int reports = 0;
    while (VanqAckNextRecord(&r, &rec) == 1) {
      if (rec.type == VANQ_REC_CHANNEL_REPORT) {
        EXPECT_EQ(rec.report.channel, kReports[reports].channel);
        ++reports;
        continue;
      }
      ASSERT_EQ(rec.type, VANQ_REC_BITMAP);
      EXPECT_EQ(rec.first_missing, 16u);
      // first_bit advances by 800 bytes x 8 = 6400 bits per datagram: 100, 6500, 12900.
      // first_missing and both reports repeat in every datagram.
      EXPECT_EQ(rec.first_bit, 100u + k * 6400u);
      ASSERT_EQ(rec.bitmap_len, want[k]);
      EXPECT_EQ(memcmp(rec.bitmap, bits.data() + k * 800, want[k]), 0);
    }
    EXPECT_EQ(reports, 2);
  }
}

TEST(PacketAck, FinalAndEmptyBatchesAreOneDatagramWithoutBytes) {
  Bytes bits(2000, 0xFF);
  for (int final : {1, 0}) {
    // A final batch carries no bitmap bytes even when 2000 are supplied. An empty batch passes a
    // null bitmap. Both need one datagram.
    VanqAckBatch b = FixtureBatch(final ? bits.data() : nullptr, final ? bits.size() : 0);
    b.final = final;
    ASSERT_EQ(VanqAckBatchCount(&b, VANQ_ACK_MAX_BATCH), 1);
    uint8_t out[VANQ_ACK_BUF_LEN];
    int n = VanqBuildAckDatagram(&b, 0, out, sizeof out);
    // The bitmap record is sent with no bytes. Its value length is 8, the two 32-bit fields alone,
    // and its sub byte carries the final flag.
    ASSERT_EQ(n, 40 + 56 + 12);
    EXPECT_EQ(out[40 + 56], VANQ_REC_BITMAP);
    EXPECT_EQ(out[40 + 56 + 1], final);
    EXPECT_EQ(out[40 + 56 + 3], 8);
  }
}

TEST(PacketAck, LargestAcknowledgementIs1300Bytes) {
  VanqChannelReport reports[VANQ_MAX_CHANNELS];
  for (int i = 0; i < VANQ_MAX_CHANNELS; ++i) reports[i] = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
  Bytes bits(800, 0x55);
  VanqAckBatch b = FixtureBatch(bits.data(), bits.size());
  b.reports = reports;
  b.report_count = VANQ_MAX_CHANNELS;
  uint8_t out[VANQ_ACK_BUF_LEN];
  // 40 fixed + 16 reports of 28 + 12 record head + 800 bitmap bytes = 1300. The count of 17
  // records below is VANQ_MAX_CHANNELS reports plus the bitmap.
  EXPECT_EQ(VanqBuildAckDatagram(&b, 0, out, sizeof out), 1300);
  EXPECT_EQ(VanqBuildAckDatagram(&b, 0, out, 1299), DOLV_ERR_INVALID_ARG);
  VanqAck a;
  VanqAckReader r;
  ASSERT_EQ(VanqParseAck(out, 1300, &a, &r), 0);
  VanqAckRecord rec;
  int records = 0;
  while (VanqAckNextRecord(&r, &rec) == 1) ++records;
  EXPECT_EQ(records, 17);
}

// ---------------------------------------------------------------------------
// Sequence numbers and byte order

TEST(PacketSeq, CompareAndOffsetAcrossTheWrap) {
  struct Case {
    uint16_t a, b;
    int offset;
  };
  // A raw difference of 16383 or more in either direction is taken as crossing the wrap. For
  // example 16383 vs 0 gives 16383 - 65536 = -49153, and 0 vs 16383 gives -16383 + 65536 = 49153,
  // while 40000 vs 30000 stays 10000.
  const Case cases[] = {
      {1, 65535, 2},     {65535, 1, -2},       {2, 65534, 4},    {65534, 2, -4},
      {10, 14, -4},      {14, 10, 4},          {5, 5, 0},        {16382, 0, 16382},
      {16383, 0, -49153}, {0, 16383, 49153},   {65535, 0, -1},   {0, 65535, 1},
      {40000, 30000, 10000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(seqnoOffset(c.a, c.b), c.offset) << c.a << " " << c.b;
    int cmp = seqnoCompare(c.a, c.b);
    EXPECT_EQ(cmp > 0, c.offset > 0) << c.a << " " << c.b;
    EXPECT_EQ(cmp < 0, c.offset < 0) << c.a << " " << c.b;
  }
  // For these pairs the compare returns the offset itself, not just its sign.
  EXPECT_EQ(seqnoCompare(1, 65535), 2);
  EXPECT_EQ(seqnoCompare(65535, 1), -2);
  EXPECT_EQ(seqnoNext(65535), 0);
  EXPECT_EQ(seqnoNext(7), 8);
}

TEST(PacketSeq, Htonl64PutsTheHighHalfFirst) {
  // The value's bytes in memory are most significant first on any host, and ntohl64 reverses the
  // conversion, all-ones included.
  uint64_t v = htonl64(0x0102030405060708ull);
  uint8_t b[8];
  memcpy(b, &v, 8);
  EXPECT_EQ(Bytes(b, b + 8), Hex("01 02 03 04 05 06 07 08"));
  EXPECT_EQ(ntohl64(v), 0x0102030405060708ull);
  EXPECT_EQ(ntohl64(htonl64(~0ull)), ~0ull);
}

}  // namespace
