// Receiving side of a vanq transfer: data packets are handed to the intake the
// way the listener hands them over, acknowledgements go out through a real
// UDP socket to a raw test peer on 127.0.0.1, files land in a temp folder.
// Covers the bitmap and loss accounting, the bytes written, the completion
// rule (every byte in storage before the final acknowledgement), failures
// that must never look like completion, the end of a receive and the rate
// rules of the tick.
#include "engine/vanq/recv.h"
#include "engine/vanq/v2_impl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/encryption.h"
#include "../../eventually.h"
#include "vanq_test_peer.h"

namespace {

using vanq_test::Bytes;
using vanq_test::TempDir;
using vanq_test::TestPeer;

constexpr char kName[] = "seg-1";
constexpr char kResume[] = ".seg-1.qmf";

// ---- acknowledgements as the sender reads them ----------------------------

struct Ack {
  VanqAck fixed{};
  std::vector<VanqChannelReport> reports;
  int bitmap_sub = -1;  // -1: no bitmap record
  uint32_t first_missing = 0;
  uint32_t first_bit = 0;
  Bytes bitmap;
};

bool ReadAck(const Bytes &d, Ack *a) {
  *a = Ack{};
  VanqAckReader rd{};
  if (VanqParseAck(d.data(), d.size(), &a->fixed, &rd) != 0) return false;
  VanqAckRecord rec{};
  while (VanqAckNextRecord(&rd, &rec) == 1) {
    if (rec.type == VANQ_REC_CHANNEL_REPORT) a->reports.push_back(rec.report);
    if (rec.type == VANQ_REC_BITMAP) {
      a->bitmap_sub = rec.sub;
      a->first_missing = rec.first_missing;
      a->first_bit = rec.first_bit;
      a->bitmap.assign(rec.bitmap, rec.bitmap + rec.bitmap_len);
    }
  }
  return true;
}

// ---- storage ---------------------------------------------------------------

using vanq_test::TestStorage;

int BoundUdp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// ---- a receiving server session, set up as the listener's handshake does --

struct Shape {
  int64_t size = 0;
  int block = 992;
  int blocks_per_chunk = VANQ_DEFAULT_BLOCKS_PER_CHUNK;
  int encrypt = 0;
  int channels = 1;
};

class Receiver : public ::testing::Test {
 protected:
  void TearDown() override {
    if (s_ != nullptr) _dolv_close(s_);
  }

  void Open(const Shape &su) {
    su_ = su;
    storage_ = std::make_unique<TestStorage>(dir_.path());
    ASSERT_TRUE(storage_->ok());
    content_ = vanq_test::Pattern(size_t(su.size), 7);
    s_ = CreateSession(VANQ_ROLE_SERVER);
    ASSERT_NE(s_, nullptr);
    sid_ = s_->session_id;
    s_->sock = BoundUdp();
    ASSERT_GE(s_->sock, 0);
    s_->io_ops = storage_->ops();
    snprintf(s_->name, sizeof s_->name, "%s", kName);
    s_->direction = 1;
    s_->file_size = su.size;
    s_->block_size = su.block;
    s_->blocks_per_chunk = su.blocks_per_chunk;
    s_->encrypt_type = su.encrypt;
    dolv_generate_encrypt_key(su.encrypt, kName, s_->key, s_->iv);
    ASSERT_EQ(s_->io_ops.Create(kName, long(su.size), 0, s_->io_ops.pPrivData), 0);
    if (su.size > 0) {
      s_->io_buffer = CreateIOBuffer(kName, IOBUFFER_MODE_WRITE, su.block * su.blocks_per_chunk,
                                     &s_->io_ops, long(su.size));
      ASSERT_NE(s_->io_buffer, nullptr);
    }
    s_->bitmap = CreateBitmapList(su.size, 0, su.block);
    ASSERT_NE(s_->bitmap.load(), nullptr);
    for (int c = 0; c < su.channels; ++c) Establish(c, c == 0 ? peer_ : peer2_);
    s_->state = VANQ_STATE_CREATED;
  }

  void Establish(int c, const TestPeer &peer) {
    VanqChannel &ch = s_->channels[c];
    const sockaddr_in a = peer.addr();
    VanqChannelSetPeer(&ch, &a);
    ch.addr_len = int(sizeof a);
    ch.window_period = VANQ_WINDOW_PERIOD_MS;
    ch.last_arrival = SessionNow(s_);
    ch.state = VANQ_CHANNEL_ESTABLISHED;
    s_->channel_count.fetch_add(1);
  }

  int64_t Blocks() const { return (su_.size + su_.block - 1) / su_.block; }

  Bytes Plain(uint32_t block) const {
    const size_t from = size_t(block) * size_t(su_.block);
    const size_t n = std::min(size_t(su_.block), content_.size() - from);
    return Bytes(content_.begin() + long(from), content_.begin() + long(from + n));
  }

  // Hands a data packet to the intake as the listener does: arrival on the
  // session's clock, first data turns the session to state 3.
  void FeedRaw(uint32_t block, uint16_t seq, const Bytes &payload, uint8_t channel = 0,
               bool ack_fresh = false, uint16_t ack_echo = 0) {
    vanq_test::DataSpec d;
    d.session_id = s_->session_id;
    d.channel = d.iface = channel;
    d.channel_seq = seq;
    d.timestamp = ++stamp_;
    d.block = block;
    d.encrypted = su_.encrypt != 0;
    d.ack_fresh = ack_fresh;
    d.ack_echo = ack_echo;
    d.send_rate = echo_;
    const Bytes dg = vanq_test::BuildData(d, payload);
    auto pkt = std::make_unique<VanqPacket>();
    ASSERT_EQ(VanqParseData(dg.data(), dg.size(), pkt.get()), 0);
    pkt->arrival_time = SessionNow(s_);
    int st = s_->state.load();
    if (st == VANQ_STATE_CREATED || st == VANQ_STATE_HANDSHAKING)
      s_->state.compare_exchange_strong(st, VANQ_STATE_DATA);
    dolv_processPacket(s_, pkt.get());
  }

  void Feed(uint32_t block, uint16_t seq, uint8_t channel = 0) {
    FeedRaw(block, seq, Plain(block), channel);
  }

  // One acknowledgement batch now.
  void Tick() {
    s_->next_ack_time = SessionNow(s_);
    dolv_checkTimers(s_);
  }

  bool NextAck(Ack *a, int ms = 1000, const TestPeer *peer = nullptr) {
    Bytes d;
    if (!(peer ? *peer : peer_).RecvKind(VANQ_KIND_ACK, &d, ms, sid_)) return false;
    return ReadAck(d, a);
  }

  // Ticks until a final acknowledgement arrives: the write-behind drains
  // first. False after about two seconds.
  bool TickUntilFinal(Ack *a) {
    for (int i = 0; i < 200; ++i) {
      Tick();
      while (NextAck(a, 10)) {
        if (a->bitmap_sub == 1) return true;
      }
    }
    return false;
  }

  void StartTimer() {
    s_->transfer_thread = std::thread(RecvTimer, s_);
    s_->transfer_started = true;
  }

  Shape su_;
  TempDir dir_;
  TestPeer peer_, peer2_;
  std::unique_ptr<TestStorage> storage_;
  Bytes content_;
  VanqSession *s_ = nullptr;
  uint32_t sid_ = 0;
  uint32_t stamp_ = 100;
  uint32_t echo_ = 5242880;  // the rate the fed packets say their sender applies
};

// ---- data in, bytes out ------------------------------------------------------

// The final acknowledgement goes out only once the file holds every byte: the
// file is checked while the session is still open.
TEST_F(Receiver, InOrderDataIsInTheFileWhenTheFinalAckArrives) {
  Open({.size = 5 * 992 + 40});
  for (uint32_t b = 0; b < Blocks(); ++b) Feed(b, uint16_t(b));
  Ack a;
  ASSERT_TRUE(TickUntilFinal(&a));
  EXPECT_EQ(dir_.Read(kName), content_);
  EXPECT_TRUE(a.bitmap.empty());
  ASSERT_EQ(a.reports.size(), 1u);
  EXPECT_EQ(a.reports[0].highest_seq, 5);
  EXPECT_NE(s_->complete.load(), 0);
}

// The block that completes the file brings the final acknowledgement with
// it: no tick runs here. Blocks before it bring none (in-progress
// acknowledgements keep to the tick), nor does a duplicate.
TEST_F(Receiver, LastBlockSendsTheFinalAckWithoutATick) {
  Open({.size = 6 * 992 + 10});
  for (uint32_t b = 1; b < Blocks(); ++b) Feed(b, uint16_t(b));
  Feed(2, 7);
  Ack a;
  EXPECT_FALSE(NextAck(&a, 200));
  Feed(0, 8);
  ASSERT_TRUE(NextAck(&a, 5000));
  EXPECT_EQ(a.bitmap_sub, 1);
  EXPECT_NE(s_->complete.load(), 0);
  EXPECT_EQ(dir_.Read(kName), content_);
}

TEST_F(Receiver, OutOfOrderDuplicatesAndHolesWriteEachBlockOnce) {
  Open({.size = 40 * 992 - 300, .blocks_per_chunk = 4});
  // Backwards, every block twice.
  for (int b = int(Blocks()) - 1, seq = 0; b >= 0; --b, seq += 2) {
    Feed(uint32_t(b), uint16_t(seq));
    Feed(uint32_t(b), uint16_t(seq + 1));
  }
  Ack a;
  ASSERT_TRUE(TickUntilFinal(&a));
  EXPECT_EQ(dir_.Read(kName), content_);
  DolvStat st{};
  ASSERT_EQ(_dolv_getOpt(s_, DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.totalBytes, su_.size);
  EXPECT_EQ(st.totalPayload, su_.size);
  EXPECT_EQ(st.totalTraffic, 2 * su_.size);
}

// Bitmap records and loss accounting for packet sequences on channel 0.
struct OrderCase {
  const char *name;
  uint16_t start_highest;                       // the channel's highest sequence before
  std::vector<std::pair<uint32_t, uint16_t>> packets;  // {block, channel sequence}
  uint32_t first_missing;
  Bytes bitmap;                                 // bytes the acknowledgement carries
  uint16_t highest;
  uint32_t lost;
  uint32_t late;
  int new_blocks;
};

class ReceiverOrder : public Receiver, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReceiverOrder, AcknowledgementAndLossAccounting) {
  const OrderCase &c = GetParam();
  Open({.size = 24 * 992});
  s_->channels[0].highest_seq = c.start_highest;
  for (auto [block, seq] : c.packets) Feed(block, seq);

  // Turn the measuring window so the report carries it.
  s_->channels[0].window_start = SessionNow(s_) - 1000;
  Tick();
  Ack a;
  ASSERT_TRUE(NextAck(&a));
  EXPECT_EQ(a.bitmap_sub, 0);
  EXPECT_EQ(a.first_missing, c.first_missing);
  EXPECT_EQ(a.first_bit, c.first_missing);
  EXPECT_EQ(a.bitmap, c.bitmap);
  ASSERT_EQ(a.reports.size(), 1u);
  const VanqChannelReport &r = a.reports[0];
  EXPECT_EQ(r.highest_seq, c.highest);
  EXPECT_EQ(r.received, c.packets.size());
  EXPECT_EQ(r.lost, c.lost);
  EXPECT_EQ(s_->packets_lost.load(), c.lost);
  EXPECT_EQ(s_->channels[0].late_packets.load(), c.late);
  EXPECT_EQ(int64_t(s_->new_payload.load()), int64_t{c.new_blocks} * 992);
  EXPECT_EQ(int64_t(s_->total_traffic.load()), int64_t(c.packets.size()) * 992);
  // The window's loss reached the estimator as per mille.
  Bwe *bwe = s_->channels[0].bwe;
  ASSERT_EQ(bwe->count, 1);
  const uint32_t all = uint32_t(c.packets.size()) + c.lost;
  EXPECT_EQ(bwe->samples[0].loss, int(c.lost * 1000 / all));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverOrder,
    ::testing::Values(
        // Each bitmap runs from the first incomplete byte through the byte of
        // the highest block: byte 2 holds block 16 (0x80) or 17 (0x40).
        // Block 9 never sent: the sender skipped it, no packet was lost.
        OrderCase{"hole", 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7},
                              {8, 8}, {10, 9}, {17, 10}},
                  8, {0xA0, 0x40}, 10, 0, 0, 11},
        // Sequences 4 to 6 lost on the way.
        OrderCase{"lost", 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 7}, {16, 8}},
                  0, {0xF1, 0x00, 0x80}, 8, 3, 0, 6},
        // 3 arrives after 4 (late, its loss stays counted); block 4 repeated.
        OrderCase{"late_and_repeat", 0, {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {3, 3}, {4, 5}, {16, 6}},
                  0, {0xF8, 0x00, 0x80}, 6, 1, 1, 6},
        // 65534 then 1: 65535 and 0 are missing.
        OrderCase{"wrap", 65533, {{0, 65534}, {16, 1}}, 0, {0x80, 0x00, 0x80}, 1, 2, 0, 2}),
    [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

TEST_F(Receiver, FreshEchoMeasuresRoundTrip) {
  Open({.size = 8 * 992});
  Feed(0, 0);
  Tick();
  Ack a;
  ASSERT_TRUE(NextAck(&a));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  FeedRaw(1, 1, Plain(1), 0, /*ack_fresh=*/true, a.fixed.ack_no);
  EXPECT_GE(s_->channels[0].rtt.load(), 25);
  // A stale echo (not flagged fresh) leaves it.
  const int rtt = s_->channels[0].rtt.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  FeedRaw(2, 2, Plain(2), 0, /*ack_fresh=*/false, a.fixed.ack_no);
  EXPECT_EQ(s_->channels[0].rtt.load(), rtt);
}

class ReceiverCrypt : public Receiver, public ::testing::WithParamInterface<int> {};

// Each type decrypts what the sender's cipher made; 980-byte blocks leave a
// 4-byte clear tail and the 10-byte last block travels clear.
TEST_P(ReceiverCrypt, DecryptsEveryType) {
  Open({.size = 2 * 980 + 10, .block = 980, .encrypt = GetParam()});
  DolvCipher *enc = nullptr;
  ASSERT_EQ(DolvCipherCreate(&enc, GetParam(), DOLV_CIPHER_ENCRYPT, s_->key, s_->iv,
                             DOLV_KEY_FORM_TEXT),
            0);
  for (uint32_t b = 0; b < Blocks(); ++b) {
    const Bytes plain = Plain(b);
    Bytes wire(plain.size());
    ASSERT_EQ(DolvCipherApply(enc, plain.data(), wire.data(), int(wire.size()), int(wire.size())),
              int(wire.size()));
    if (plain.size() >= 16) {
      ASSERT_NE(wire, plain);
    }
    FeedRaw(b, uint16_t(b), wire);
  }
  DolvCipherDestroy(enc);
  Ack a;
  ASSERT_TRUE(TickUntilFinal(&a));
  EXPECT_EQ(dir_.Read(kName), content_);
}

INSTANTIATE_TEST_SUITE_P(Types, ReceiverCrypt, ::testing::Values(1, 2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return "type" + std::to_string(i.param);
                         });

// Block 16000 is in byte 2000, the last of 2001: the bitmap leaves as three
// datagrams of 800, 800 and 401 bytes, each with the report of every
// established channel, to every channel.
TEST_F(Receiver, LargeBitmapSpansABatch) {
  Open({.size = 16008 * 16, .block = 16, .channels = 2});
  Feed(16000, 0, 0);
  Feed(5, 0, 1);
  Tick();
  for (const TestPeer *peer : {&peer_, &peer2_}) {
    const size_t lens[] = {800, 800, 401};
    for (int k = 0; k < 3; ++k) {
      Ack a;
      ASSERT_TRUE(NextAck(&a, 1000, peer)) << k;
      EXPECT_EQ(a.bitmap.size(), lens[k]);
      EXPECT_EQ(a.first_missing, 0u);
      EXPECT_EQ(a.first_bit, uint32_t(k) * 6400);
      ASSERT_EQ(a.reports.size(), 2u);
      EXPECT_EQ(a.reports[0].channel, 0);
      EXPECT_EQ(a.reports[1].channel, 1);
      if (k == 0) {
        EXPECT_EQ(a.bitmap[0], 0x04);  // block 5
      }
      if (k == 2) {
        EXPECT_EQ(a.bitmap.back(), 0x80);  // block 16000
      }
    }
    Ack extra;
    EXPECT_FALSE(NextAck(&extra, 50, peer));
  }
}

TEST_F(Receiver, ZeroByteFileCompletesAtOnce) {
  Open({.size = 0});
  Tick();
  Ack a;
  ASSERT_TRUE(NextAck(&a));
  EXPECT_EQ(a.bitmap_sub, 1);
  EXPECT_EQ(s_->state.load(), VANQ_STATE_DATA);
  StartTimer();
  _dolv_stopFile(s_);
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_COMPLETED);
}

// ---- failures never look like completion --------------------------------------

struct FailCase {
  const char *name;
  int passing_writes;  // storage writes that succeed before the failures
};

class ReceiverStorageFail : public Receiver, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ReceiverStorageFail, ResetsAndNeverAcknowledgesCompletion) {
  Open({.size = 10 * 992, .blocks_per_chunk = 4});
  storage_->FailAfter(GetParam().passing_writes);
  StartTimer();
  for (uint32_t b = 0; b < Blocks(); ++b) Feed(b, uint16_t(b));
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_FAILED);
  EXPECT_EQ(_dolv_getLastError(s_), DOLV_ERR_STORAGE);
  EXPECT_EQ(s_->complete.load(), 0);

  VanqSession *s = s_;
  s_ = nullptr;
  _dolv_close(s);
  // The resume file stays and vouches only for the chunks (4 blocks each)
  // that storage accepted: the file is never taken as whole.
  int err = 0;
  BitmapList *bm = LoadQMFFileFor(&storage_->ops(), kName, 10 * 992, 992, &err);
  ASSERT_NE(bm, nullptr) << err;
  EXPECT_EQ(BitmapListGetHeldEnd(bm), GetParam().passing_writes * 4 * 992);
  EXPECT_EQ(BitmapListGetCount(bm), GetParam().passing_writes * 4);
  DestroyBitmapList(bm);
  // Everything the peer heard: acknowledgements, none final, then a reset.
  bool reset = false;
  Ack a;
  while (NextAck(&a, 200)) {
    EXPECT_NE(a.bitmap_sub, 1);
    if (a.fixed.is_reset) reset = true;
  }
  EXPECT_TRUE(reset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverStorageFail,
    ::testing::Values(FailCase{"every_write", 0},
                      // Chunks of blocks 0-3 and 4-7 are written; blocks 8 and 9
                      // wait in the last chunk until the completion flush.
                      FailCase{"last_chunk", 2}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

struct ExcessCase {
  const char *name;
  uint32_t block;
  size_t length;
};

class ReceiverExcess : public Receiver, public ::testing::WithParamInterface<ExcessCase> {};

// A block past the end or of the wrong length is dropped and counted, never
// written and never fatal: the right blocks still complete the file, which
// ends exactly as long as announced.
TEST_P(ReceiverExcess, DroppedAndCountedNeverFatal) {
  Open({.size = 3 * 992 + 40});
  Feed(0, 0);
  Feed(1, 1);
  FeedRaw(GetParam().block, 2, vanq_test::Pattern(GetParam().length, 9));
  EXPECT_EQ(s_->dropped_packets.load(), 1u);
  EXPECT_EQ(s_->state.load(), VANQ_STATE_DATA);
  EXPECT_EQ(_dolv_getLastError(s_), 0);
  Feed(2, 3);
  Feed(3, 4);
  Ack a;
  ASSERT_TRUE(TickUntilFinal(&a));
  EXPECT_EQ(dir_.Read(kName), content_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverExcess,
    ::testing::Values(ExcessCase{"block_past_the_end", 4, 40},
                      ExcessCase{"last_block_too_long", 3, 992},
                      ExcessCase{"short_middle_block", 1, 500}),
    [](const ::testing::TestParamInfo<ExcessCase> &i) { return std::string(i.param.name); });

// A file that was longer than announced before the receive stays longer:
// holding every block is then no success.
TEST_F(Receiver, FileLongerThanAnnouncedFails) {
  ASSERT_TRUE(dir_.Write(kName, Bytes(5 * 992, 0xEE)));
  Open({.size = 3 * 992});
  for (uint32_t b = 0; b < Blocks(); ++b) Feed(b, uint16_t(b));
  // Ticks until the write-behind drained and the completion check ran.
  testing_util::Eventually(
      [&] {
        if (s_->state.load() == VANQ_STATE_CLOSING) return true;
        Tick();
        return false;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(s_->state.load(), VANQ_STATE_CLOSING);
  EXPECT_EQ(_dolv_getLastError(s_), DOLV_ERR_INVALID_DATA);
  Ack a;
  while (NextAck(&a, 50)) EXPECT_NE(a.bitmap_sub, 1);
  StartTimer();
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_FAILED);
}

// ---- the end of a receive -----------------------------------------------------

class ReceiverSilence : public Receiver, public ::testing::WithParamInterface<bool> {};

// Silence ends the receive with a time-out; what arrived is kept for resuming.
TEST_P(ReceiverSilence, EndsWithTimeout) {
  Open({.size = 20 * 992});
  s_->recv_timeout_ms = 150;
  const bool with_data = GetParam();
  if (with_data) {
    for (uint32_t b = 0; b < 12; ++b) Feed(b, uint16_t(b));
  }
  StartTimer();
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_FAILED);
  EXPECT_EQ(_dolv_getLastError(s_), DOLV_ERR_TIMEOUT);
  EXPECT_EQ(s_->state.load(), VANQ_STATE_CLOSING);
  VanqSession *s = s_;
  s_ = nullptr;
  _dolv_close(s);

  ASSERT_TRUE(dir_.Exists(kResume));
  int err = 0;
  BitmapList *bm = LoadQMFFileFor(&storage_->ops(), kName, 20 * 992, 992, &err);
  ASSERT_NE(bm, nullptr) << err;
  // Blocks 0-7 (a whole byte) lie before the stored bytes; blocks 8-11 are
  // kept in the first stored byte. All twelve are in the file.
  EXPECT_EQ(BitmapListGetFirstBitIndex(bm), with_data ? 8 : 0);
  EXPECT_EQ(bm->held, with_data ? 4 : 0);
  DestroyBitmapList(bm);
  if (with_data) {
    const Bytes file = dir_.Read(kName);
    ASSERT_GE(file.size(), size_t(12 * 992));
    EXPECT_TRUE(std::equal(content_.begin(), content_.begin() + 12 * 992, file.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(Silence, ReceiverSilence, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "after_data" : "from_the_start");
                         });

// Once complete, a later stop (the peer's FIN) keeps the completion: event 1,
// set once, and the resume file of an earlier attempt is gone.
TEST_F(Receiver, CompletedReceiveEndsOnceWithCompletion) {
  Open({.size = 6 * 992});
  ASSERT_TRUE(dir_.Write(kResume, Bytes(40, 1)));
  for (uint32_t b = 0; b < Blocks(); ++b) Feed(b, uint16_t(b));
  Feed(2, 6);
  Ack a;
  ASSERT_TRUE(TickUntilFinal(&a));
  StartTimer();
  SessionStop(s_, DOLV_ERR_STOPPED);
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_COMPLETED);
  s_->transfer_thread.join();
  s_->transfer_started = false;
  EXPECT_EQ(SessionEndWithEvent(s_, DOLV_EVENT_FAILED), DOLV_ERR_BUSY);
  EXPECT_EQ(_dolv_wait(s_), DOLV_EVENT_COMPLETED);
  EXPECT_FALSE(dir_.Exists(kResume));

  DolvStat st{};
  ASSERT_EQ(_dolv_getOpt(s_, DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.state, VANQ_STATE_CLOSING);
  EXPECT_EQ(st.totalBytes, 6 * 992);
  EXPECT_EQ(st.totalPayload, 6 * 992);
  EXPECT_EQ(st.totalTraffic, 7 * 992);
  EXPECT_EQ(dir_.Read(kName), content_);
}

// The intake may complete the receive while the tick saves a resume
// snapshot: that save must not bring back the resume file the completion
// removed, or the whole file would never be served again.
TEST_F(Receiver, ResumeSaveBesideTheLastBlockLeavesNoResumeFile) {
  Open({.size = 6 * 992 + 10, .blocks_per_chunk = 1});
  ASSERT_TRUE(dir_.Write(kResume, Bytes(40, 1)));
  s_->resume_kept = true;
  // The first block takes a snapshot; the tick saves it once it is stored.
  for (uint32_t b = 1; b < Blocks(); ++b) Feed(b, uint16_t(b));
  ASSERT_TRUE(testing_util::Eventually(
      [&] {
        std::lock_guard<std::mutex> lk(s_->resume_mutex);
        return s_->resume_mark >= 0 && IOBufferMarkWritten(s_->io_buffer, s_->resume_mark);
      },
      std::chrono::seconds(10)));
  storage_->CloseGate(true);
  std::thread tick([&] { dolv_checkTimers(s_); });
  ASSERT_TRUE(testing_util::Eventually([&] { return storage_->Waiting() == 1; },
                                       std::chrono::seconds(10)));
  Feed(0, uint16_t(Blocks()));  // completes the bitmap while the save waits
  storage_->OpenGate();
  tick.join();
  Ack a;
  ASSERT_TRUE(TickUntilFinal(&a));
  EXPECT_NE(s_->complete.load(), 0);
  EXPECT_FALSE(dir_.Exists(kResume));
  EXPECT_EQ(dir_.Read(kName), content_);
}

// ---- rates -------------------------------------------------------------------

TEST(RecvRates, WindowSmoothingAndDictation) {
  EXPECT_EQ(RecvWindowRate(125000, 1000), 1000000);
  EXPECT_EQ(RecvWindowRate(125000, 0), 0);
  EXPECT_EQ(RecvWindowRate(0, 1000), 0);
  // Above 2^32 bits/s.
  EXPECT_EQ(RecvWindowRate(INT64_C(1250000000), 1000), INT64_C(10000000000));

  EXPECT_EQ(RecvSmoothRate(2000000, 1000000), 1400000);
  EXPECT_EQ(RecvSmoothRate(0, 1000000), 1000000);
  EXPECT_EQ(RecvSmoothRate(2000000, 0), 0);

  struct Case {
    int64_t current, estimate;
    int state, list;
    int64_t speed, want;
    bool slow;
  };
  const Case cases[] = {
      {7, 5000000, BWE_STATE_BALANCING, 4000, 3000000, 3000000, true},   // disk behind
      {7, 5000000, BWE_STATE_BALANCING, 4000, 6000000, 7, false},        // disk keeps up: stays
      {7, 5000000, BWE_STATE_BALANCING, 3999, 3000000, 5000000, false},  // short queue
      {7, 5000000, BWE_STATE_TUNING, 4000, 3000000, 5000000, false},     // not balancing
  };
  for (const Case &c : cases) {
    bool slow = !c.slow;
    EXPECT_EQ(RecvDictateRate(c.current, c.estimate, c.state, c.list, c.speed, &slow), c.want);
    EXPECT_EQ(slow, c.slow);
  }
}

TEST(RecvRates, ACapOrTheSendersOwnLimitHoldsWhileCarriedCleanly) {
  struct Case {
    const char *name;
    int64_t dictated, cap, echoed;
    int loss;
    int64_t want;
  };
  const Case cases[] = {
      {"estimate below a clean cap", 468000, 500000, 500000, 0, 500000},
      {"loss at the threshold", 468000, 500000, 500000, RECV_CLEAN_LOSS, 500000},
      {"loss above it", 468000, 500000, 500000, RECV_CLEAN_LOSS + 1, 468000},
      {"sender below the cap", 468000, 500000, 480000, 0, 468000},
      {"no cap", 468000, 0, 500000, 0, 468000},
      {"estimate above the cap", 900000, 500000, 500000, 0, 900000},
  };
  for (const Case &c : cases)
    EXPECT_EQ(RecvHoldCap(c.dictated, c.cap, c.echoed, c.loss), c.want) << c.name;

  EXPECT_EQ(RecvReportedRate(0, 500000), 500000);  // before the first estimate
  EXPECT_EQ(RecvReportedRate(0, 0), 0);
  EXPECT_EQ(RecvReportedRate(900000, 500000), 500000);
  EXPECT_EQ(RecvReportedRate(400000, 500000), 400000);

  // A sender echoing less than it may send holds itself there, as long as it
  // keeps echoing that; one that follows the reports has no limit of its own.
  EXPECT_EQ(RecvSenderLimit(0, 1000000, 500000), 500000);
  EXPECT_EQ(RecvSenderLimit(500000, 500000, 500000), 500000);
  EXPECT_EQ(RecvSenderLimit(500000, 468000, 468000), 0);
  EXPECT_EQ(RecvSenderLimit(0, 700000, 700000), 0);
  EXPECT_EQ(RecvSenderLimit(0, 0, 5242880), 0);  // nothing reported yet
}

// A receiver with a maximum rate tells a sender running above it at its
// first data packet, without waiting for a batch, and once per rate the
// sender shows; its batches carry the cap until the estimator speaks.
class ReceiverCap : public Receiver, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ReceiverCap, FirstPacketAboveTheCapIsAnsweredAtOnce) {
  // The cap is a rate on the wire; the reports carry the payload rate that
  // fills it.
  const int64_t wire_cap = GetParam();
  Open({.size = 40 * 992});
  s_->max_rate = wire_cap;
  const int64_t cap = VanqPayloadCap(wire_cap, 992);
  Feed(0, 0);  // at the initial rate
  Ack a;
  ASSERT_EQ(NextAck(&a, 1000), cap > 0);  // no tick has run
  if (cap > 0) {
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(int64_t{a.reports[0].dictated_rate}, cap);
    EXPECT_EQ(a.bitmap_sub, 0);
  }
  Feed(1, 1);  // the same rate again: the report is on its way
  echo_ = uint32_t(cap);
  Feed(2, 2);  // at the cap
  EXPECT_FALSE(NextAck(&a, 100));
  Tick();
  ASSERT_TRUE(NextAck(&a));
  ASSERT_EQ(a.reports.size(), 1u);
  EXPECT_EQ(int64_t{a.reports[0].dictated_rate}, cap);  // 0: the sender keeps its rate
}

INSTANTIATE_TEST_SUITE_P(Caps, ReceiverCap, ::testing::Values(int64_t{0}, int64_t{125000}),
                         [](const auto &info) { return "Cap" + std::to_string(info.param); });

// After a window in which the sender ran cleanly at the cap, the cap stays
// what the receiver dictates, even where the estimate fell below it.
TEST_F(Receiver, CleanWindowAtTheCapKeepsTheCap) {
  Open({.size = 40 * 992});
  s_->max_rate = 125000;  // on the wire
  const int64_t cap = VanqPayloadCap(125000, 992);
  echo_ = uint32_t(cap);
  Bwe *bwe = s_->channels[0].bwe;
  bwe->state = BWE_STATE_BALANCING;
  bwe->estimate = 117000;  // as after a probe the capped sender could not follow
  for (uint32_t b = 0; b < 10; ++b) Feed(b, uint16_t(b));
  s_->channels[0].window_start = SessionNow(s_) - 1000;
  Tick();
  Ack a;
  ASSERT_TRUE(NextAck(&a));
  ASSERT_EQ(a.reports.size(), 1u);
  EXPECT_EQ(int64_t{a.reports[0].dictated_rate}, cap);
  EXPECT_EQ(BweGetEstimate(bwe), 117000);  // the estimator itself is left alone
}

// A disk far behind makes the tick dictate its write speed and tell the
// notifier, which may call back into the engine from there.
TEST_F(Receiver, SlowDiskNotifies) {
  Open({.size = 8200 * 992, .blocks_per_chunk = 2});
  storage_->CloseGate();
  for (uint32_t b = 0; b < 8100; ++b) Feed(b, uint16_t(b));
  ASSERT_GT(IOBufferGetWriteListSize(s_->io_buffer), RECV_IO_BACKLOG_CHUNKS);

  struct Seen {
    VanqSession *s = nullptr;
    int event = 0, value = -1, calls = 0;
    int64_t bytes = 0;
  } seen;
  s_->notifier_user = &seen;
  s_->notifier = [](void *t, int event, int *value, void *user) {
    auto *n = static_cast<Seen *>(user);
    n->event = event;
    n->value = *value;
    n->calls++;
    DolvStat st{};
    if (_dolv_getOpt(t, DOLV_OPT_STAT, &st, sizeof st) == 0) n->bytes = st.totalTraffic;
  };
  Bwe *bwe = s_->channels[0].bwe;
  bwe->state = BWE_STATE_BALANCING;
  bwe->estimate = 5000000;
  bwe->balancing_time = SessionNow(s_);
  s_->channels[0].window_start = SessionNow(s_) - 1000;
  Tick();
  storage_->OpenGate();

  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.event, DOLV_EVENT_IO_SLOW);
  EXPECT_LT(seen.value, 5000000);
  EXPECT_EQ(s_->channels[0].send_rate.load(), seen.value);
  EXPECT_EQ(seen.bytes, int64_t{8100} * 992);
}

// ---- through a listening server ---------------------------------------------

// How a transfer through a real listener ends.
enum class Ending { kComplete, kFinMidway, kStorageFails };

struct EndCase {
  const char *name;
  Ending ending;
  int event;
  int error;
};

class ListenerReceive : public ::testing::TestWithParam<EndCase> {
 protected:
  static void SetUpTestSuite() { dolv_global_init(); }

  void SetUp() override {
    storage_ = std::make_unique<TestStorage>(dir_.path());
    ASSERT_TRUE(storage_->ok());
    server_ = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_VANQ);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(dolv_setCallbacks(server_, &storage_->ops()), 0);
    ASSERT_EQ(dolv_bind(server_, "127.0.0.1", 0), 0);
    ASSERT_EQ(dolv_listen(server_, 5), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(static_cast<VanqSession *>(server_->impl)->sock,
                          reinterpret_cast<sockaddr *>(&a), &len),
              0);
    peer_.SetTarget(ntohs(a.sin_port));
  }

  void TearDown() override {
    if (transfer_ != nullptr) dolv_close(transfer_);
    if (server_ != nullptr) dolv_close(server_);
  }

  // The peer's handshake for sending content_, then the accepted transfer.
  void Connect() {
    vanq_test::HandshakeSpec hs;
    hs.session_id = kId;
    hs.direction = 1;
    hs.file_size = content_.size();
    hs.name = kName;
    ASSERT_TRUE(peer_.Send(vanq_test::BuildHandshake(hs)));
    Bytes reply;
    ASSERT_TRUE(peer_.RecvKind(VANQ_KIND_HANDSHAKE, &reply, 2000, kId));
    ASSERT_EQ(vanq_test::ReplyCode(reply), 0);
    transfer_ = dolv_accept(server_, 2000000);
    ASSERT_NE(transfer_, nullptr);
  }

  void SendBlock(uint32_t block, uint16_t seq) {
    const size_t from = size_t(block) * 992;
    const size_t n = std::min<size_t>(992, content_.size() - from);
    vanq_test::DataSpec d;
    d.session_id = kId;
    d.channel_seq = d.packet_seq = seq;
    d.timestamp = seq + 1u;
    d.block = block;
    const Bytes payload(content_.begin() + long(from), content_.begin() + long(from + n));
    ASSERT_TRUE(peer_.Send(vanq_test::BuildData(d, payload)));
  }

  static constexpr uint32_t kId = 0x5EED0001;
  TempDir dir_;
  TestPeer peer_;
  std::unique_ptr<TestStorage> storage_;
  DolvHandle server_ = nullptr;
  DolvHandle transfer_ = nullptr;
  Bytes content_ = vanq_test::Pattern(10 * 992 + 123, 3);
};

TEST_P(ListenerReceive, EndsWithItsEventAndError) {
  const EndCase &c = GetParam();
  if (c.ending == Ending::kStorageFails) storage_->FailAfter(0);
  Connect();
  const uint32_t blocks = c.ending == Ending::kFinMidway ? 9 : 11;
  for (uint32_t b = 0; b < blocks; ++b) SendBlock(b, uint16_t(b));

  bool final_ack = false, reset = false;
  Bytes d;
  for (int i = 0; i < 40 && !final_ack && !reset; ++i) {
    // Once a failed receive has stopped, data is answered with a reset.
    if (c.ending == Ending::kStorageFails && dolv_getLastError(transfer_) != 0)
      SendBlock(0, uint16_t(100 + i));
    if (!peer_.RecvKind(VANQ_KIND_ACK, &d, 100, kId)) continue;
    Ack a;
    ASSERT_TRUE(ReadAck(d, &a));
    final_ack = a.bitmap_sub == 1;
    reset = a.fixed.is_reset;
    if (c.ending == Ending::kFinMidway) break;
  }
  EXPECT_EQ(final_ack, c.ending == Ending::kComplete);
  EXPECT_EQ(reset, c.ending == Ending::kStorageFails);
  if (final_ack) {
    EXPECT_EQ(dir_.Read(kName), content_);
  }

  // The receive's own failure is read before the peer's FIN arrives.
  if (c.ending == Ending::kStorageFails) {
    EXPECT_EQ(dolv_getLastError(transfer_), c.error);
  }
  ASSERT_TRUE(peer_.Send(vanq_test::BuildFin(kId)));
  EXPECT_EQ(dolv_wait(transfer_), c.event);
  // A FIN after a failure keeps the failure's own cause.
  EXPECT_EQ(dolv_getLastError(transfer_), c.error);
  // A failed receive keeps a resume file (for the blocks storage took).
  EXPECT_EQ(dir_.Exists(".seg-1.qmf"), c.ending != Ending::kComplete);

  if (c.ending == Ending::kComplete) {
    DolvStat st{};
    ASSERT_EQ(dolv_getOpt(transfer_, DOLV_OPT_STAT, &st, sizeof st), 0);
    EXPECT_EQ(st.totalBytes, long(content_.size()));
    EXPECT_EQ(st.totalPayload, long(content_.size()));
    EXPECT_EQ(st.totalTraffic, long(content_.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ListenerReceive,
    ::testing::Values(
        // The peer's FIN after the final acknowledgement does not undo completion.
        EndCase{"complete_then_fin", Ending::kComplete, DOLV_EVENT_COMPLETED, DOLV_ERR_STOPPED},
        EndCase{"fin_midway", Ending::kFinMidway, DOLV_EVENT_FAILED, DOLV_ERR_STOPPED},
        EndCase{"storage_fails", Ending::kStorageFails, DOLV_EVENT_FAILED, DOLV_ERR_STORAGE}),
    [](const ::testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

}  // namespace
