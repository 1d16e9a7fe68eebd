// Sending side of the vanq backend: a server session sends a real file over
// UDP on 127.0.0.1 to a raw test peer that plays the receiver, parsing every
// data packet and answering with hand-built acknowledgements.
#include "engine/vanq/listen.h"
#include "engine/vanq/scheduler.h"
#include "engine/vanq/send.h"
#include "engine/vanq/v2_impl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/encryption.h"
#include "vanq_test_peer.h"

namespace {

using vanq_test::Bytes;
using vanq_test::BuildAck;
using vanq_test::BuildReset;
using vanq_test::TempDir;
using vanq_test::TestPeer;

constexpr int kBlock = 992;
constexpr char kName[] = "file.bin";

// Block payload of a file, as the receiver must see it after decryption.
Bytes BlockOf(const Bytes &file, int64_t block, int block_size) {
  size_t from = size_t(block) * size_t(block_size);
  size_t to = std::min(file.size(), from + size_t(block_size));
  return Bytes(file.begin() + long(from), file.begin() + long(to));
}

VanqChannelReport Report(uint8_t channel, uint32_t dictated, uint16_t rtt = 0) {
  VanqChannelReport r{};
  r.channel = channel;
  r.rtt_ms = rtt;
  r.jitter_ms = 3;
  r.received = 100;
  r.lost = 2;
  r.rate_bps = 1600000;
  r.dictated_rate = dictated;
  return r;
}

// A server sending session created directly (no listener): its own UDP socket
// on 127.0.0.1, channel 0 aimed at the test peer, a file in a temp folder.
// Acknowledgements are handed to processDolvAck as the listener would.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.ok()); }

  void TearDown() override {
    if (s_ != nullptr) _dolv_close(s_);
    if (ops_ != nullptr) std_storage_free(ops_);
  }

  // announced: the file size the session believes (default the real one).
  void MakeSession(const Bytes &content, int64_t rate, int block_size = kBlock,
                   int64_t announced = -1) {
    file_ = content;
    ASSERT_TRUE(dir_.Write(kName, content));
    StdStorageInfo info{};
    snprintf(info.path, sizeof info.path, "%s", dir_.path().c_str());
    ops_ = std_storage_new(&info);
    ASSERT_NE(ops_, nullptr);

    s_ = CreateSession(VANQ_ROLE_SERVER);
    ASSERT_NE(s_, nullptr);
    s_->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // the session closes it
    ASSERT_GE(s_->sock, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s_->sock, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);

    const int64_t size = announced >= 0 ? announced : int64_t(content.size());
    snprintf(s_->name, sizeof s_->name, "%s", kName);
    s_->direction.store(0);
    s_->file_size.store(size);
    s_->block_size.store(block_size);
    s_->init_rate.store(rate);
    s_->io_ops = *ops_;
    if (size > 0) s_->bitmap.store(CreateSendBitmap(size, 0, block_size));
    sockaddr_in to = peer_.addr();
    VanqChannel &ch = s_->channels[0];
    VanqChannelSetPeer(&ch, &to);
    ch.addr_len.store(sizeof to);
    ch.window_period.store(VANQ_WINDOW_PERIOD_MS);
    ch.state.store(VANQ_CHANNEL_ESTABLISHED);
    s_->channel_count.store(1);
    s_->state.store(VANQ_STATE_HANDSHAKING);
  }

  void Start() { ASSERT_EQ(SessionStartTransfer(s_), 0); }

  // Next data packet of the session within timeout_ms.
  bool NextData(VanqPacket *pkt, int timeout_ms = 3000) {
    Bytes d;
    if (!peer_.RecvKind(VANQ_KIND_DATA, &d, timeout_ms, s_->session_id)) return false;
    return VanqParseData(d.data(), d.size(), pkt) == 0;
  }

  // Collects data packets until every block has arrived at least once;
  // *enc_bits (when given) gets the last packet's encryption bits.
  std::map<uint32_t, Bytes> CollectAllBlocks(int64_t blocks, int *enc_bits = nullptr) {
    std::map<uint32_t, Bytes> seen;
    VanqPacket pkt;
    while (int64_t(seen.size()) < blocks && NextData(&pkt)) {
      const uint8_t *p = VanqPacketPayload(&pkt);
      seen.emplace(pkt.block, Bytes(p, p + pkt.payload_len));
      if (enc_bits != nullptr) *enc_bits = pkt.enc_bits;
    }
    return seen;
  }

  int Ack(const Bytes &d) { return processDolvAck(s_, d.data(), int(d.size())); }

  TestPeer peer_;
  TempDir dir_;
  IOUtilOps *ops_ = nullptr;
  VanqSession *s_ = nullptr;
  Bytes file_;
};

// ---------------------------------------------------------------------------
// Pacing

// Mirrors the token thread's bookkeeping for one channel: elapsed time runs
// from the last grant, passes of step_us for total_us.
int64_t TokensOver(int64_t rate, int64_t max_rate, int block, int64_t step_us, int64_t total_us) {
  double remainder = 0;
  int64_t since_grant = 0, tokens = 0;
  for (int64_t t = step_us; t <= total_us; t += step_us) {
    since_grant += step_us;
    int64_t n = TokenGrantStep(rate, max_rate, block, since_grant, &remainder);
    if (n > 0) {
      tokens += n;
      since_grant = 0;
    }
  }
  return tokens;
}

TEST(TokenGrant, LongRunRateFollowsTheDictatedRateAtAnyRate) {
  struct Case {
    const char *name;
    int64_t rate, max_rate;
    int block;
    int64_t step_us, total_us, tokens;
  } cases[] = {
      {"one per ms at 992000 B/s", 992000, 0, 992, 1000, 1000, 1},
      {"992000 B/s over 1 s", 992000, 0, 992, 1000, 1000000, 1000},
      {"100 kbit/s over 1 s", 12500, 0, 992, 1000, 1000000, 12},   // 12.6 blocks
      {"8 kbit/s over 10 s", 1000, 0, 992, 1000, 10000000, 10},    // 10.08 blocks
      {"800 bit/s over 100 s", 100, 0, 992, 1000, 100000000, 10},  // 10.08 blocks
      {"uneven passes", 12500, 0, 992, 1700, 10200000, 128},       // 128.5 blocks
      {"max rate caps the dictated rate", 800000, 500000, 992, 1000, 1000000, 504},
      {"max rate above the dictated rate", 800000, 900000, 992, 1000, 1000000, 806},
      {"5 Gbit/s over 10 ms", 625000000, 0, 1316, 1000, 10000, 4749},
      {"no rate", 0, 0, 992, 1000, 1000000, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TokensOver(c.rate, c.max_rate, c.block, c.step_us, c.total_us), c.tokens) << c.name;
  }
}

// A maximum rate caps the wire: the blocks granted in a second of pacing,
// each with its header, UDP and IPv4 bytes, fill the cap to within one
// datagram and never pass it, however fast the receiver lets the sender go.
TEST(TokenGrant, MaximumRateCountsEveryDatagramsHeaders) {
  struct Case {
    const char *name;
    int64_t cap_bps;
    int block;
  } cases[] = {
      {"4 Mbit/s", 4000000, 1316},   {"8 Mbit/s", 8000000, 1316},
      {"100 Mbit/s", 100000000, 1316}, {"1 Gbit/s", 1000000000, 1316},
      {"small blocks", 8000000, 200}, {"64 kbit/s", 64000, 992},
  };
  for (const Case &c : cases) {
    const int64_t wire_cap = c.cap_bps / 8;
    const int64_t payload_cap = VanqPayloadCap(wire_cap, c.block);
    const int64_t wire =
        TokensOver(INT64_C(1) << 40, payload_cap, c.block, 1000, 1000000) * (c.block + 60);
    EXPECT_LE(wire, wire_cap) << c.name;
    EXPECT_GT(wire, wire_cap - (c.block + 60)) << c.name;
  }
  EXPECT_EQ(VanqPayloadCap(0, 1316), 0);    // no cap
  EXPECT_EQ(VanqPayloadCap(-5, 1316), 0);
  EXPECT_EQ(VanqPayloadCap(1376, 0), 1376);  // block size not known yet
  EXPECT_EQ(VanqPayloadCap(1, 1316), 1);     // a cap never turns into none
  EXPECT_EQ(VanqPayloadCap(1376000, 1316), 1316000);
}

TEST(TokenGrant, RemainderIsKeptOnlyWhenABlockWasEarned) {
  double remainder = 250;
  // 992000 B/s: 1000 us per block. 600 us + 250 carried: no block yet.
  EXPECT_EQ(TokenGrantStep(992000, 0, 992, 600, &remainder), 0);
  EXPECT_DOUBLE_EQ(remainder, 250);
  // 2900 us since the last grant + 250: three blocks, 150 us carried.
  EXPECT_EQ(TokenGrantStep(992000, 0, 992, 2900, &remainder), 3);
  EXPECT_NEAR(remainder, 150, 1e-6);
  EXPECT_EQ(TokenGrantStep(992000, 0, 992, -5, &remainder), 0);  // a clock going back
  EXPECT_EQ(TokenGrantStep(992000, 0, 0, 5000, &remainder), 0);
  EXPECT_EQ(TokenGrantStep(992000, 0, 992, 5000, nullptr), 0);
}

// The loop reads its clock, then the listener may store a newer
// acknowledgement time: that is a fresh acknowledgement, never a time-out.
TEST(KeepAlive, SignedDifferenceOnTheSessionClock) {
  struct Case {
    const char *name;
    uint32_t now, last_ack;
    bool expired;
  } cases[] = {
      {"just heard", 1000, 1000, false},
      {"ack stored after the clock was read", 1000, 1001, false},
      {"ack far newer than the read clock", 1000, 1300, false},
      {"4999 ms silent", 5999, 1000, false},
      {"5000 ms silent", 6000, 1000, true},
      {"silent across the clock's wrap", 4000, 0xFFFFF000u, true},
      {"fresh across the clock's wrap", 10, 0xFFFFFFF0u, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(KeepAliveExpired(c.now, c.last_ack, 5000), c.expired) << c.name;
}

TEST_F(SendTest, WaitForTokenPrefersChannelZeroAndEndsAtClose) {
  MakeSession(vanq_test::Pattern(10), 992000);
  s_->channel_count.store(2);
  s_->channels[0].tokens.store(1);
  s_->channels[1].tokens.store(2);
  EXPECT_EQ(WaitForToken(s_), 0);
  EXPECT_EQ(WaitForToken(s_), 1);
  s_->channels[0].tokens.store(1);
  EXPECT_EQ(WaitForToken(s_), 0);
  EXPECT_EQ(WaitForToken(s_), 1);
  EXPECT_EQ(s_->channels[1].tokens.load(), 0);
  s_->state.store(VANQ_STATE_CLOSING);
  EXPECT_EQ(WaitForToken(s_), -1);
}

// ---------------------------------------------------------------------------
// Acknowledgements

// The rate a user sets is the cap the session paces its payload under, net
// of every datagram's headers.
TEST_F(SendTest, MaximumRateOptionIsAWireRate) {
  MakeSession(vanq_test::Pattern(20 * kBlock), 5242880);
  const int bps = 8000000;
  ASSERT_EQ(_dolv_setOpt(s_, DOLV_OPT_MAX_BITRATE, &bps, sizeof bps), 0);
  EXPECT_EQ(s_->max_rate.load(), bps / 8);
  EXPECT_EQ(SessionPayloadCap(s_), VanqPayloadCap(bps / 8, s_->block_size.load()));
  EXPECT_LT(SessionPayloadCap(s_), bps / 8);
}

TEST_F(SendTest, AcknowledgementReportsSetRatesRoundTripAndTokens) {
  MakeSession(vanq_test::Pattern(20 * kBlock), 5242880);
  VanqChannel &ch = s_->channels[0];
  BitmapList *bm = s_->bitmap.load();
  ch.send_rate.store(992000);
  ch.connect_rtt.store(500);
  uint16_t no = 0;
  struct Case {
    const char *name;
    uint32_t dictated;
    uint16_t rtt;
    int64_t tokens_before, tokens_after, rate_after;
    int rtmo;
  } cases[] = {
      {"same rate keeps the tokens", 992000, 200, 7, 7, 992000, 500},
      {"a new rate resets the tokens", 1984000, 1500, 7, 0, 1984000, 3000},
      {"no dictated rate keeps rate and tokens", 0, 0, 7, 7, 1984000, 3000},
      {"long rtt against the connect rtt lowers the rate", 1984000, 3000, 7, 7, 1785600, 4500},
      {"rtt of 2000 is not long", 1984000, 2000, 7, 0, 1984000, 4000},
  };
  for (const Case &c : cases) {
    ch.tokens.store(c.tokens_before);
    ASSERT_EQ(Ack(BuildAck(s_->session_id, no, false, 0, 0, {}, {Report(0, c.dictated, c.rtt)})),
              0)
        << c.name;
    EXPECT_EQ(ch.tokens.load(), c.tokens_after) << c.name;
    EXPECT_EQ(ch.send_rate.load(), c.rate_after) << c.name;
    EXPECT_EQ(BitmapSendStateOf(bm)->rtmo, c.rtmo) << c.name;
    EXPECT_EQ(s_->last_ack_no.load(), no) << c.name;
    ++no;
  }
  EXPECT_EQ(ch.rtt.load(), 2000);
  EXPECT_EQ(ch.jitter.load(), 3);
  EXPECT_EQ(ch.rate_bps.load(), 1600000);
  EXPECT_EQ(ch.last_lost.load(), 2);

  // A report naming channel 16 or above is skipped, the rest of the
  // acknowledgement still counts.
  Bytes d = BuildAck(s_->session_id, no, false, 0, 0, {},
                     {Report(15, 4000000), Report(0, 3000000)});
  d[VANQ_ACK_FIXED_LEN + 1] = 16;  // sub byte of the first report
  ASSERT_EQ(Ack(d), 0);
  EXPECT_EQ(ch.send_rate.load(), 3000000);
  EXPECT_EQ(s_->channels[15].send_rate.load(), 0);
}

TEST_F(SendTest, StaleMalformedAndResetAcknowledgements) {
  MakeSession(vanq_test::Pattern(20 * kBlock), 5242880);
  BitmapList *bm = s_->bitmap.load();
  VanqChannel &ch = s_->channels[0];
  ASSERT_EQ(Ack(BuildAck(s_->session_id, 5, false, 0, 0, {0x80}, {Report(0, 1984000)})), 0);
  // The datagrams of one batch share a number: the same number again counts.
  ASSERT_EQ(Ack(BuildAck(s_->session_id, 5, false, 0, 0, {0xC0}, {Report(0, 1984000)})), 0);

  // Older than the last one processed: nothing changes.
  EXPECT_EQ(Ack(BuildAck(s_->session_id, 4, true, 16, 0, {}, {Report(0, 3000000, 900)})),
            DOLV_ERR_STALE_ACK);
  EXPECT_EQ(ch.send_rate.load(), 1984000);
  EXPECT_EQ(ch.rtt.load(), 0);
  EXPECT_EQ(BitmapListGetCount(bm), 2);
  EXPECT_EQ(s_->complete.load(), 0);
  EXPECT_EQ(s_->last_ack_no.load(), 5);

  Bytes bad = BuildAck(s_->session_id, 6, true, 16, 0, {});
  bad[33] = 0x03;  // marker bytes 0x0A 0x02
  EXPECT_EQ(Ack(bad), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(Ack(Bytes(bad.begin(), bad.begin() + 39)), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(s_->complete.load(), 0);
  EXPECT_EQ(s_->last_ack_no.load(), 5);

  EXPECT_EQ(Ack(BuildReset(s_->session_id, 6)), DOLV_ERR_RESET);
  EXPECT_EQ(s_->complete.load(), 0);
}

// An acknowledgement numbered further ahead than its receiver can have come
// (one number per data packet sent and per batch interval, plus a slack)
// changes nothing, and the real ones after it still count: taken as the
// newest, it would make every real one look stale.
TEST(AckAhead, OnePerPacketAndPerBatchIntervalPlusSlack) {
  struct Case {
    const char *name;
    uint32_t packets, elapsed_ms;
    int64_t allowed;
  } cases[] = {
      {"nothing sent, no time", 0, 0, SEND_ACK_AHEAD_SLACK},
      {"one batch interval", 0, VANQ_ACK_INTERVAL_MS, SEND_ACK_AHEAD_SLACK + 1},
      {"just short of two", 0, 2 * VANQ_ACK_INTERVAL_MS - 1, SEND_ACK_AHEAD_SLACK + 1},
      {"packets answered one by one", 5000, 0, SEND_ACK_AHEAD_SLACK + 5000},
      {"both", 100, 5 * VANQ_ACK_INTERVAL_MS, SEND_ACK_AHEAD_SLACK + 105},
  };
  for (const Case &c : cases)
    EXPECT_EQ(AckAheadAllowed(c.packets, c.elapsed_ms), c.allowed) << c.name;
}

TEST_F(SendTest, AcknowledgementFarAheadIsDroppedAndLaterOnesCount) {
  MakeSession(vanq_test::Pattern(20 * kBlock), 5242880);
  VanqChannel &ch = s_->channels[0];
  ASSERT_EQ(Ack(BuildAck(s_->session_id, 0, false, 0, 0, {0x80}, {Report(0, 1984000)})), 0);
  for (const int far : {16000, 1000, SEND_ACK_AHEAD_SLACK + 200}) {
    SCOPED_TRACE(far);
    EXPECT_EQ(Ack(BuildAck(s_->session_id, uint16_t(far), true, 20, 0, {}, {Report(0, 3000000)})),
              DOLV_ERR_STALE_ACK);
    EXPECT_EQ(s_->complete.load(), 0);
    EXPECT_EQ(s_->last_ack_no.load(), 0);
    EXPECT_EQ(ch.send_rate.load(), 1984000);
  }
  // The receiver's next one counts.
  ASSERT_EQ(Ack(BuildAck(s_->session_id, 1, false, 0, 0, {0xC0}, {Report(0, 992000)})), 0);
  EXPECT_EQ(ch.send_rate.load(), 992000);
  EXPECT_EQ(s_->last_ack_no.load(), 1);
  // A receiver that answered each of 2000 data packets (final acknowledgements
  // of a completed receive) is that far ahead, and counts.
  s_->data_sent.fetch_add(2000);
  ASSERT_EQ(Ack(BuildAck(s_->session_id, 2001, true, 20, 0, {})), 0);
  EXPECT_EQ(s_->complete.load(), 1);
}

// ---------------------------------------------------------------------------
// Transfers

TEST_F(SendTest, BlocksGoOutWithTheirLengthsAndHeaders) {
  // 2500 bytes in blocks of 992: 992, 992, 516.
  MakeSession(vanq_test::Pattern(2500), 992 * 500);
  Start();
  std::vector<VanqPacket> first(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextData(&first[size_t(i)]));
  for (int i = 0; i < 3; ++i) {
    const VanqPacket &p = first[size_t(i)];
    EXPECT_EQ(p.block, uint32_t(i));
    EXPECT_EQ(p.payload_len, i < 2 ? 992 : 516);
    EXPECT_EQ(Bytes(VanqPacketPayload(&p), VanqPacketPayload(&p) + p.payload_len),
              BlockOf(file_, i, kBlock));
    EXPECT_EQ(p.channel, 0);
    EXPECT_EQ(p.iface, 0);
    EXPECT_EQ(p.channel_seq, uint16_t(i));
    EXPECT_EQ(p.packet_seq, uint16_t(i));
    EXPECT_EQ(p.send_rate, 992u * 500);
    EXPECT_EQ(p.enc_bits, 0);
    EXPECT_EQ(p.data[2], VANQ_BYTE2_MARK);
  }
  EXPECT_LE(first[0].sent_time, first[2].sent_time);
}

// Once every block went out nothing more does until an acknowledgement shows
// what is missing; then exactly those blocks, each once.
TEST_F(SendTest, ResendsExactlyTheBlocksTheReceiverMissesOnce) {
  // 20 blocks, the last one short.
  MakeSession(vanq_test::Pattern(19 * kBlock + 516), 992 * 2000);
  Start();
  ASSERT_EQ(CollectAllBlocks(20).size(), 20u);
  VanqPacket pkt;
  EXPECT_FALSE(NextData(&pkt, 200));  // no cycling over blocks on their way

  // Blocks 3, 7 and 15 missing; bits past block 19 are never set.
  const Bytes held = {0xEE, 0xFE, 0xF0};
  ASSERT_EQ(Ack(BuildAck(s_->session_id, 1, false, 0, 0, held)), 0);
  std::set<uint32_t> resent;
  while (NextData(&pkt, 500)) {
    EXPECT_TRUE(resent.insert(pkt.block).second) << "block " << pkt.block << " sent twice";
    EXPECT_EQ(Bytes(VanqPacketPayload(&pkt), VanqPacketPayload(&pkt) + pkt.payload_len),
              BlockOf(file_, pkt.block, kBlock));
  }
  EXPECT_EQ(resent, (std::set<uint32_t>{3, 7, 15}));
}

TEST_F(SendTest, FinalAcknowledgementCompletesWithStatistics) {
  const int64_t size = 5 * kBlock + 100;
  MakeSession(vanq_test::Pattern(size_t(size)), 992 * 300);
  Start();
  int64_t received = 0;
  VanqPacket pkt;
  std::set<uint32_t> blocks;
  while (blocks.size() < 6 && NextData(&pkt)) {
    blocks.insert(pkt.block);
    received += pkt.payload_len;
  }
  ASSERT_EQ(blocks.size(), 6u);
  // A final acknowledgement whose bitmap cannot be merged (it lies past the
  // file) still completes.
  Bytes fin = BuildAck(s_->session_id, 0, false, 6, 4096, {0xFF}, {Report(0, 992 * 300, 20)});
  fin[VANQ_ACK_FIXED_LEN + VANQ_ACK_REPORT_LEN + 1] = 1;  // sub byte of the bitmap record: final
  ASSERT_EQ(Ack(fin), 0);
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_COMPLETED);
  EXPECT_EQ(_dolv_getLastError(s_), 0);
  EXPECT_EQ(SessionEndWithEvent(s_, DOLV_EVENT_FAILED), DOLV_ERR_BUSY);
  EXPECT_EQ(s_->end_event.load(), DOLV_EVENT_COMPLETED);

  // Once the end event is set nothing more is sent: what is queued now is
  // the rest of what went out.
  Bytes d;
  while (peer_.Recv(&d, 50)) {
    if (vanq_test::Header(d).kind == VANQ_KIND_DATA) received += int64_t(d.size()) - 32;
  }
  DolvStat st{};
  ASSERT_EQ(_dolv_getOpt(s_, DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.state, VANQ_STATE_CLOSING);
  EXPECT_EQ(st.totalBytes, size);
  EXPECT_EQ(st.totalTraffic, received);
  // The peer held nothing at its handshake: the whole file is new to it.
  EXPECT_EQ(st.totalPayload, size);
}

// A server whose peer never acknowledges sends its first flight, then the
// first block again on a backing-off timer (a peer that could not take the
// flight hears from it again), and never more than the flight in all.
TEST_F(SendTest, UnacknowledgedSenderProbesWithinItsFirstFlight) {
  MakeSession(vanq_test::Pattern(3 << 20), 992 * 20000);
  int rcvbuf = 16 << 20;  // so that the count below sees what was sent
  setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  // Seconds of probes to spare before the keep-alive time-out, for a loaded machine.
  s_->keepalive_ms.store(10000);
  Start();
  int64_t bytes = 0;
  int first_block = 0;
  auto count = [&](const Bytes &d) {
    VanqPacket pkt;
    if (vanq_test::Header(d).kind != VANQ_KIND_DATA || VanqParseData(d.data(), d.size(), &pkt) != 0) return;
    bytes += int64_t(d.size());
    if (pkt.block == 0) ++first_block;
  };
  Bytes d;
  // Once in the flight, then probes.
  while (first_block < 3 && peer_.Recv(&d, 30000)) count(d);
  // The keep-alive time-out ends the session; loopback delivers at once, so
  // what it sent is queued by then.
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_FAILED);
  while (peer_.Recv(&d, 0)) count(d);
  EXPECT_EQ(_dolv_getLastError(s_), DOLV_ERR_TIMEOUT);
  EXPECT_GE(first_block, 3);  // once in the flight, then probes
  EXPECT_LE(bytes, SEND_FIRST_FLIGHT_BYTES);
}

TEST_F(SendTest, ZeroByteFileCompletesAtOnce) {
  MakeSession({}, 992000);
  Start();
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_COMPLETED);
  EXPECT_EQ(_dolv_getLastError(s_), 0);
  Bytes d;
  EXPECT_FALSE(peer_.RecvKind(VANQ_KIND_DATA, &d, 100));
}

// ---------------------------------------------------------------------------
// Batches on the socket: a run of equal datagrams to one peer leaves as one
// segmented send, and every datagram arrives exactly as it was built, whether
// segmented, sent one by one, or resent one by one after the socket refused.

// A socket of the test that takes segmented sends whole (UDP_GRO): a segmented
// send on loopback arrives as one buffer, which shows how the datagrams left.
struct GroPeer {
  vanq_test::TestPeer peer;
  bool ok = false;
  GroPeer() {
    int on = 1;
    ok = peer.ok() && setsockopt(peer.fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  // Receives until n datagrams arrived (or 3 s passed); returns them split
  // at the segment size each buffer came with, and counts the buffers.
  std::vector<Bytes> Take(size_t n, int *buffers) {
    std::vector<Bytes> got;
    *buffers = 0;
    std::vector<uint8_t> buf(65536);
    for (int waits = 0; got.size() < n && waits < 300;) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      iovec iov{buf.data(), buf.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t len = recvmsg(peer.fd(), &m, MSG_DONTWAIT);
      if (len < 0) {
        pollfd p{peer.fd(), POLLIN, 0};
        poll(&p, 1, 10);
        ++waits;
        continue;
      }
      ++*buffers;
      size_t segment = size_t(len);
      for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        int v = 0;
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        memcpy(&v, CMSG_DATA(c), sizeof v);
        segment = size_t(v);
      }
      for (size_t at = 0; at < size_t(len); at += segment) {
        const size_t end = std::min(size_t(len), at + segment);
        got.emplace_back(buf.begin() + long(at), buf.begin() + long(end));
      }
    }
    return got;
  }
};

struct BatchCase {
  const char *name;
  bool offload;             // the session's setting
  bool refusing_socket;     // no UDP checksums: the kernel refuses segmented sends
  std::vector<int> lens;    // payload lengths, one packet each
  std::vector<int> channels;  // channel of each packet (empty: all channel 0)
  int8_t state_after;       // the socket's offload state after the batch
  int buffers0, buffers1;   // buffers each peer receives
};

class SendBatchTest : public SendTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SendBatchTest, DatagramsArriveAsBuiltWhateverPathTheyTake) {
  const BatchCase &c = GetParam();
  GroPeer peers[2];
  if (!peers[0].ok || !peers[1].ok) GTEST_SKIP() << "no UDP_GRO on this kernel";
  MakeSession(vanq_test::Pattern(64 * kBlock), 992000);
  int probe = 0;
  socklen_t probe_len = sizeof probe;
  if (getsockopt(s_->sock, SOL_UDP, UDP_SEGMENT, &probe, &probe_len) != 0)
    GTEST_SKIP() << "no UDP_SEGMENT on this kernel";
  for (int ch = 0; ch < 2; ++ch) {
    sockaddr_in to = peers[ch].peer.addr();
    VanqChannelSetPeer(&s_->channels[ch], &to);
    s_->channels[ch].addr_len.store(sizeof to);
    s_->channels[ch].state.store(VANQ_CHANNEL_ESTABLISHED);
  }
  s_->channel_count.store(2);
  s_->send_offload.store(c.offload);
  if (c.refusing_socket) {
    int on = 1;
    ASSERT_EQ(setsockopt(s_->sock, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  const size_t n = c.lens.size();
  std::vector<VanqSendPacket> pkts(n);
  std::vector<Bytes> want[2];
  for (size_t i = 0; i < n; ++i) {
    const int ch = c.channels.empty() ? 0 : c.channels[i];
    const Bytes payload = BlockOf(file_, int64_t(i), kBlock);
    ASSERT_EQ(packData(s_, &pkts[i], ch, payload.data(), c.lens[i]), 0);
    pkts[i].block = uint32_t(i);
    pkts[i].send_time = SessionNow(s_);
    pkts[i].send_rate = 992000;
    initVanqHeader(s_, &pkts[i]);
    want[ch].emplace_back(pkts[i].data, pkts[i].data + VANQ_HEADER_LEN + c.lens[i]);
  }
  ASSERT_EQ(SendPackets(s_, pkts.data(), int(n)), 0);
  const int expect_buffers[2] = {c.buffers0, c.buffers1};
  for (int ch = 0; ch < 2; ++ch) {
    int buffers = 0;
    EXPECT_EQ(peers[ch].Take(want[ch].size(), &buffers), want[ch]) << "peer " << ch;
    EXPECT_EQ(buffers, expect_buffers[ch]) << "peer " << ch;
  }
  EXPECT_EQ(s_->offload_state[0], c.state_after);
  EXPECT_EQ(s_->ifaces[0].state.load(), 0);
  EXPECT_EQ(s_->total_traffic.load(),
            uint64_t(std::accumulate(c.lens.begin(), c.lens.end(), 0)));
  // Sequence numbers run on without a gap.
  EXPECT_EQ(s_->packet_seq, uint16_t(n));
}

const std::vector<int> kRun = {992, 992, 992, 992, 100};

INSTANTIATE_TEST_SUITE_P(
    Paths, SendBatchTest,
    ::testing::Values(
        BatchCase{"segmented_with_a_short_last_one", true, false, kRun, {}, 1, 1, 0},
        BatchCase{"setting_off_one_by_one", false, false, kRun, {}, 0, 5, 0},
        BatchCase{"refused_and_resent_one_by_one", true, true, kRun, {}, -1, 5, 0},
        BatchCase{"a_longer_one_starts_a_new_run", true, false, {100, 992, 992, 992}, {}, 1, 2, 0},
        BatchCase{"runs_end_where_the_peer_changes", true, false, {992, 992, 992, 992, 992},
                  {0, 0, 1, 1, 0}, 1, 2, 1},
        BatchCase{"one_packet_alone", true, false, {500}, {}, 0, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A whole file arrives block for block over each path, and the socket ends
// in the state its path gives.
struct PathCase {
  const char *name;
  bool offload;
  bool refusing_socket;
  int8_t state_after;
};

class SendPathTest : public SendTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SendPathTest, EveryBlockArrivesWhole) {
  const PathCase &c = GetParam();
  // 40 blocks, the last one short; fast enough that batches form.
  MakeSession(vanq_test::Pattern(39 * kBlock + 300, 3), 992 * 20000);
  int probe = 0;
  socklen_t probe_len = sizeof probe;
  if (c.state_after == 1 && getsockopt(s_->sock, SOL_UDP, UDP_SEGMENT, &probe, &probe_len) != 0)
    GTEST_SKIP() << "no UDP_SEGMENT on this kernel";
  s_->send_offload.store(c.offload);
  int on = 1;
  if (c.refusing_socket) {
    ASSERT_EQ(setsockopt(s_->sock, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  Start();
  std::map<uint32_t, Bytes> seen = CollectAllBlocks(40);
  ASSERT_EQ(seen.size(), 40u);
  for (auto &[block, payload] : seen)
    EXPECT_EQ(payload, BlockOf(file_, block, kBlock)) << "block " << block;
  ASSERT_EQ(_dolv_stopFile(s_), 0);
  _dolv_wait(s_);
  EXPECT_EQ(s_->offload_state[0], c.state_after);
}

INSTANTIATE_TEST_SUITE_P(Paths, SendPathTest,
                         ::testing::Values(PathCase{"segmented", true, false, 1},
                                           PathCase{"one_by_one", false, false, 0},
                                           PathCase{"refused", true, true, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// How a sending session ends when no completion comes.
struct EndCase {
  const char *name;
  int error;
};

class SendEndTest : public SendTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SendEndTest, EndsWithItsErrorAndOneFailedEvent) {
  const EndCase &c = GetParam();
  // "short file": the storage holds less than the size announced.
  const bool short_file = c.error == DOLV_ERR_RESET;
  MakeSession(vanq_test::Pattern(8 * kBlock), 992 * 1000, kBlock,
              short_file ? 20 * kBlock : -1);
  // Long enough that a slow (sanitizer) start still sends before the silence counts.
  s_->keepalive_ms.store(c.error == DOLV_ERR_TIMEOUT ? 1500 : 60000);
  Start();
  VanqPacket pkt;
  ASSERT_TRUE(NextData(&pkt));
  if (c.error == DOLV_ERR_STOPPED) {
    ASSERT_EQ(_dolv_stopFile(s_), 0);
  } else if (c.error == DOLV_ERR_TIMEOUT) {
    // Acknowledgements keep it alive for a while, then silence.
    for (uint16_t no = 0; no < 3; ++no) {
      ASSERT_TRUE(NextData(&pkt));
      ASSERT_EQ(Ack(BuildAck(s_->session_id, no, false, 0, 0, {})), 0);
    }
  }
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_FAILED);
  EXPECT_EQ(_dolv_getLastError(s_), c.error);
  EXPECT_EQ(s_->state.load(), VANQ_STATE_CLOSING);
  EXPECT_EQ(SessionEndWithEvent(s_, DOLV_EVENT_COMPLETED), DOLV_ERR_BUSY);
  EXPECT_EQ(s_->end_event.load(), DOLV_EVENT_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Ends, SendEndTest,
                         ::testing::Values(EndCase{"stop", DOLV_ERR_STOPPED},
                                           EndCase{"silence", DOLV_ERR_TIMEOUT},
                                           EndCase{"short_file", DOLV_ERR_RESET}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Encryption: what the receiver decrypts with its own cipher is the file.

class SendCryptTest : public SendTest, public ::testing::WithParamInterface<int> {};

TEST_P(SendCryptTest, ReceiverDecryptsEveryBlock) {
  const int type = GetParam();
  MakeSession(vanq_test::Pattern(2500, 7), 992 * 500);
  s_->encrypt_type.store(type);
  if (type == 1 || type == 2 || type == 5) {
    ASSERT_EQ(dolv_generate_encrypt_key(type, kName, s_->key, s_->iv), 0);
  }
  DolvCipher *raw = nullptr;
  ASSERT_EQ(
      DolvCipherCreate(&raw, type, DOLV_CIPHER_DECRYPT, s_->key, s_->iv, DOLV_KEY_FORM_TEXT), 0);
  std::unique_ptr<DolvCipher, void (*)(DolvCipher *)> dec(raw, DolvCipherDestroy);
  Start();
  int enc_bits = -1;
  std::map<uint32_t, Bytes> seen = CollectAllBlocks(3, &enc_bits);
  ASSERT_EQ(seen.size(), 3u);
  for (auto &[block, payload] : seen) {
    Bytes plain(payload.size());
    ASSERT_EQ(DolvCipherApply(dec.get(), payload.data(), plain.data(), int(payload.size()), kBlock),
              int(payload.size()));
    EXPECT_EQ(plain, BlockOf(file_, block, kBlock)) << "block " << block;
    if (type != 0) {
      EXPECT_NE(payload, plain) << "block " << block;
    }
  }
  EXPECT_EQ(enc_bits, type != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Types, SendCryptTest, ::testing::Range(0, 6),
                         [](const auto &i) { return "type" + std::to_string(i.param); });

// ---------------------------------------------------------------------------
// Through a listening server: the peer fetches a file (handshake direction 0).

TEST(SendListenTest, PeerFetchesThroughTheListener) {
  TestPeer peer;
  ASSERT_TRUE(peer.ok());
  TempDir dir;
  const Bytes file = vanq_test::Pattern(10000, 3);  // 11 blocks
  ASSERT_TRUE(dir.Write(kName, file));
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.path().c_str());
  IOUtilOps *ops = std_storage_new(&info);
  ASSERT_NE(ops, nullptr);

  auto *l = static_cast<VanqSession *>(_dolv_open(VANQ_ROLE_SERVER));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(_dolv_setCallbacks(l, *ops), 0);
  ASSERT_EQ(_dolv_bind(l, "127.0.0.1", 0), 0);
  ASSERT_EQ(_dolv_listen(l, 4), 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ASSERT_EQ(getsockname(l->sock, reinterpret_cast<sockaddr *>(&bound), &blen), 0);
  peer.SetTarget(ntohs(bound.sin_port));

  vanq_test::HandshakeSpec hs;
  hs.session_id = 0x51E0D;
  hs.direction = 0;
  hs.name = kName;
  ASSERT_TRUE(peer.Send(vanq_test::BuildHandshake(hs)));
  Bytes reply;
  VanqHandshakeParse parse;
  ASSERT_TRUE(peer.RecvKind(VANQ_KIND_HANDSHAKE, &reply, 2000, hs.session_id));
  ASSERT_EQ(vanq_test::ReplyCode(reply, &parse), 0);
  EXPECT_EQ(parse.file_size, file.size());
  auto *s = static_cast<VanqSession *>(_dolv_accept(l, 2000000));
  ASSERT_NE(s, nullptr);

  Bytes got(file.size());
  std::set<uint32_t> blocks;
  Bytes d;
  while (blocks.size() < 11 && peer.RecvKind(VANQ_KIND_DATA, &d, 3000, hs.session_id)) {
    VanqPacket pkt;
    ASSERT_EQ(VanqParseData(d.data(), d.size(), &pkt), 0);
    ASSERT_LE(size_t(pkt.block) * kBlock + size_t(pkt.payload_len), got.size());
    memcpy(got.data() + size_t(pkt.block) * kBlock, VanqPacketPayload(&pkt),
           size_t(pkt.payload_len));
    blocks.insert(pkt.block);
  }
  EXPECT_EQ(got, file);
  ASSERT_TRUE(peer.Send(BuildAck(hs.session_id, 0, true, 11, 0, {}, {Report(0, 992000, 5)})));
  // The listener answers the final acknowledgement with a FIN.
  EXPECT_TRUE(peer.RecvKind(VANQ_KIND_FIN, &d, 10000, hs.session_id));
  EXPECT_EQ(_dolv_wait(s), DOLV_EVENT_COMPLETED);
  EXPECT_EQ(_dolv_getLastError(s), 0);
  EXPECT_EQ(s->channels[0].rtt.load(), 5);

  EXPECT_EQ(_dolv_close(s), 0);
  EXPECT_EQ(_dolv_close(l), 0);
  std_storage_free(ops);
}

}  // namespace
