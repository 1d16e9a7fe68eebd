// vanq session record and backend operations: options, statistics, end event,
// wait and close under concurrent callers, the acknowledgement send-time ring,
// socket set-up errors.
#include "engine/vanq/v2_impl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "vanq_test_peer.h"

namespace {

// A session closed at the end of the test unless the test closed it.
struct SessionPtr {
  // Holds the record CreateSession returns for the role; s may be null if creation failed, which
  // the destructor tolerates.
  explicit SessionPtr(int role) : s(CreateSession(role)) {}
  ~SessionPtr() {
    // A session given up through release() or never created is left alone, so each pointer is
    // closed at most once.
    if (s) _dolv_close(s);
  }
  // Hands ownership back to the caller, who must then close the session itself.
  VanqSession *release() {
    VanqSession *r = s;
    s = nullptr;
    return r;
  }
  VanqSession *operator->() const { return s; }
  VanqSession *get() const { return s; }
  VanqSession *s;
};

// Passes the address of a local int with length sizeof(int), the 4 bytes each integer option
// requires; the return code of _dolv_setOpt comes back unchanged.
int SetInt(VanqSession *s, int opt, int v) { return _dolv_setOpt(s, opt, &v, sizeof v); }

// Two sessions of different roles are created so the id check can compare them; the remaining
// expectations read the server's defaults straight from the record.
TEST(VanqSessionCreate, DefaultsAndDistinctNonZeroIds) {
  SessionPtr a(VANQ_ROLE_SERVER), b(VANQ_ROLE_CLIENT);
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  EXPECT_NE(a->session_id, 0u);
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_EQ(a->role, VANQ_ROLE_SERVER);
  EXPECT_EQ(a->state.load(), VANQ_STATE_CREATED);
  EXPECT_EQ(a->block_size.load(), 992);
  EXPECT_EQ(a->blocks_per_chunk.load(), 128);
  EXPECT_EQ(a->init_rate.load(), 5242880);
  EXPECT_EQ(a->max_rate.load(), 0);
  EXPECT_EQ(a->recv_buf_size, 1048576);
  // Only the first VANQ_BWE_COUNT channels get a bandwidth estimator; every later channel up to
  // VANQ_MAX_CHANNELS must have none.
  for (int i = 0; i < VANQ_MAX_CHANNELS; ++i)
    EXPECT_EQ(a->channels[i].bwe != nullptr, i < VANQ_BWE_COUNT) << i;
  // The default key sits at the start of a zeroed 64-byte field.
  EXPECT_NE(a->key[0], 0);
  EXPECT_EQ(a->key[63], 0);
  // A first index of -1 in the snapshot marks an acknowledgement ring with no entries, and both
  // scheduling lists start empty.
  EXPECT_EQ(AckBufSnapshot(&a->ack_buf).first, -1);
  EXPECT_TRUE(list_empty(&a->active_list));
  EXPECT_TRUE(list_empty(&a->backlog_list));
}

// One row of the option table: the value is passed as an int, rc is the return code expected, and
// check, when set, inspects the record after the call.
struct OptCase {
  const char *label;
  int opt;
  int value;
  int rc;
  std::function<void(VanqSession *)> check;
};

TEST(VanqSessionOptions, SetOptTable) {
  // Bitrates are given in bits per second and stored in bytes per second: 8000000 becomes 1000000
  // and 16 becomes 2, so 7 bits/s, under one byte, is refused. Setting a maximum of 1000000 also
  // lowers the default initial rate to it, while setting an initial rate leaves the maximum at 0.
  const std::vector<OptCase> cases = {
      {"max below 8 bits/s", DOLV_OPT_MAX_BITRATE, 7, DOLV_ERR_INVALID_ARG, nullptr},
      {"max negative", DOLV_OPT_MAX_BITRATE, -800, DOLV_ERR_INVALID_ARG, nullptr},
      {"max 8 Mbit/s", DOLV_OPT_MAX_BITRATE, 8000000, 0,
       [](VanqSession *s) {
         EXPECT_EQ(s->max_rate.load(), 1000000);
         EXPECT_EQ(s->init_rate.load(), 1000000);
       }},
      {"init 0", DOLV_OPT_INIT_BITRATE, 0, DOLV_ERR_INVALID_ARG, nullptr},
      {"init 16 bits/s", DOLV_OPT_INIT_BITRATE, 16, 0,
       [](VanqSession *s) {
         EXPECT_EQ(s->init_rate.load(), 2);
         EXPECT_EQ(s->max_rate.load(), 0);
       }},
      {"block 1000", DOLV_OPT_BLOCK_SIZE, 1000, 0,
       [](VanqSession *s) { EXPECT_EQ(s->block_size.load(), 1000); }},
      {"block 0", DOLV_OPT_BLOCK_SIZE, 0, DOLV_ERR_INVALID_ARG, nullptr},
      {"block above a datagram", DOLV_OPT_BLOCK_SIZE, VANQ_MAX_BLOCK_SIZE + 1,
       DOLV_ERR_INVALID_ARG, nullptr},
      {"encrypt 5", DOLV_OPT_ENCRYPT_TYPE, 5, 0,
       [](VanqSession *s) { EXPECT_EQ(s->encrypt_type.load(), 5); }},
      {"encrypt 6", DOLV_OPT_ENCRYPT_TYPE, 6, DOLV_ERR_UNSUPPORTED, nullptr},
      {"encrypt -1", DOLV_OPT_ENCRYPT_TYPE, -1, DOLV_ERR_UNSUPPORTED, nullptr},
      {"mtu 1052", DOLV_OPT_MTU, 1052, 0,
       [](VanqSession *s) { EXPECT_EQ(s->block_size.load(), 980); }},
      {"mtu 1024", DOLV_OPT_MTU, 1024, 0,
       [](VanqSession *s) { EXPECT_EQ(s->block_size.load(), 992); }},
      {"mtu 1500", DOLV_OPT_MTU, 1500, 0,
       [](VanqSession *s) { EXPECT_EQ(s->block_size.load(), 1316); }},
      {"option 10", DOLV_OPT_RESERVED_10, 99, 0, nullptr},
      {"chunk 0", DOLV_OPT_BLOCKS_PER_CHUNK, 0, 0,
       [](VanqSession *s) { EXPECT_EQ(s->blocks_per_chunk.load(), 0); }},
      {"chunk -1", DOLV_OPT_BLOCKS_PER_CHUNK, -1, DOLV_ERR_INVALID_ARG, nullptr},
      {"serve direction 1", VANQ_OPT_SERVE_DIRECTION, 1, 0,
       [](VanqSession *s) { EXPECT_EQ(s->serve_direction.load(), 1); }},
      {"serve direction 2", VANQ_OPT_SERVE_DIRECTION, 2, DOLV_ERR_INVALID_ARG, nullptr},
      {"option 2", 2, 1, DOLV_ERR_NOT_FOUND, nullptr},
      {"option 3", 3, 1, DOLV_ERR_NOT_FOUND, nullptr},
      {"option 4 set", DOLV_OPT_STAT, 1, DOLV_ERR_NOT_FOUND, nullptr},
      {"option 99", 99, 1, DOLV_ERR_NOT_FOUND, nullptr},
  };
  // Every row gets a fresh client session so earlier rows cannot leak state. Unknown numbers such
  // as 2, 3 and 99, and setting the read-only statistics option, answer DOLV_ERR_NOT_FOUND.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SessionPtr s(VANQ_ROLE_CLIENT);
    const int bs_before = s->block_size.load();
    const int64_t init_before = s->init_rate.load();
    EXPECT_EQ(SetInt(s.get(), c.opt, c.value), c.rc);
    if (c.check) c.check(s.get());
    if (c.rc != 0) {
      // A refused value leaves the session as it was.
      EXPECT_EQ(s->block_size.load(), bs_before);
      EXPECT_EQ(s->init_rate.load(), init_before);
    }
  }
}

// Blob lengths of 0 and 129 are refused; a length of 5 is stored together with its bytes. A null
// value is refused even with a plausible length.
TEST(VanqSessionOptions, AuthBlobCallbackAndGetOpt) {
  SessionPtr s(VANQ_ROLE_CLIENT);
  DolvAuthBlob blob{};
  blob.len = 0;
  EXPECT_EQ(_dolv_setOpt(s.get(), DOLV_OPT_AUTH, &blob, sizeof blob), DOLV_ERR_INVALID_ARG);
  blob.len = 129;
  EXPECT_EQ(_dolv_setOpt(s.get(), DOLV_OPT_AUTH, &blob, sizeof blob), DOLV_ERR_INVALID_ARG);
  memcpy(blob.data, "token", 5);
  blob.len = 5;
  EXPECT_EQ(_dolv_setOpt(s.get(), DOLV_OPT_AUTH, &blob, sizeof blob), 0);
  EXPECT_EQ(s->auth_len, 5);
  EXPECT_EQ(memcmp(s->auth_blob, "token", 5), 0);
  EXPECT_EQ(_dolv_setOpt(s.get(), DOLV_OPT_MAX_BITRATE, nullptr, 4), DOLV_ERR_INVALID_ARG);

  // The callback option takes the function pointer itself as the value pointer, not its address,
  // with a length of 8.
  DolvAuthCallback cb = [](DolvHandle, const char *, int) { return 0; };
  EXPECT_EQ(_dolv_setOpt(s.get(), DOLV_OPT_AUTH_CALLBACK, reinterpret_cast<void *>(cb), 8), 0);
  EXPECT_EQ(s->auth_cb, cb);

  // Block size reads back what was set, while reading the maximum bitrate answers
  // DOLV_ERR_NOT_FOUND.
  int bs = 0;
  ASSERT_EQ(SetInt(s.get(), DOLV_OPT_BLOCK_SIZE, 1200), 0);
  EXPECT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_BLOCK_SIZE, &bs, sizeof bs), 0);
  EXPECT_EQ(bs, 1200);
  EXPECT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_MAX_BITRATE, &bs, sizeof bs), DOLV_ERR_NOT_FOUND);
  EXPECT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, nullptr, 0), DOLV_ERR_INVALID_ARG);
  // A record shorter than DolvStat would be overrun.
  char small[16];
  EXPECT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, small, sizeof small), DOLV_ERR_INVALID_ARG);
}

// Every option reads or writes only the bytes its caller says it has: one
// byte short is refused and changes nothing; the full size is taken.
TEST(VanqSessionOptions, ValueLengthIsCheckedPerOption) {
  // need is the smallest length the option accepts; get selects _dolv_getOpt instead of
  // _dolv_setOpt.
  struct LenCase {
    const char *label;
    int opt;
    bool get;
    int need;
  };
  const std::vector<LenCase> cases = {
      {"max bitrate", DOLV_OPT_MAX_BITRATE, false, 4},
      {"init bitrate", DOLV_OPT_INIT_BITRATE, false, 4},
      {"block size", DOLV_OPT_BLOCK_SIZE, false, 4},
      {"encrypt type", DOLV_OPT_ENCRYPT_TYPE, false, 4},
      {"mtu", DOLV_OPT_MTU, false, 4},
      {"auth blob", DOLV_OPT_AUTH, false, int(sizeof(DolvAuthBlob))},
      {"auth callback", DOLV_OPT_AUTH_CALLBACK, false, int(sizeof(void *))},
      {"blocks per chunk", DOLV_OPT_BLOCKS_PER_CHUNK, false, 4},
      {"serve direction", VANQ_OPT_SERVE_DIRECTION, false, 4},
      {"get stat", DOLV_OPT_STAT, true, int(sizeof(DolvStat))},
      {"get block size", DOLV_OPT_BLOCK_SIZE, true, 4},
  };
  for (const LenCase &c : cases) {
    SCOPED_TRACE(c.label);
    SessionPtr s(VANQ_ROLE_CLIENT);
    // A value each option accepts: an int of 1024 (1 for the direction and
    // the encryption type), or
    // a blob of 4 bytes.
    alignas(8) unsigned char buf[sizeof(DolvStat) + 8] = {};
    const int v = c.opt == VANQ_OPT_SERVE_DIRECTION || c.opt == DOLV_OPT_ENCRYPT_TYPE ? 1 : 1024;
    memcpy(buf, &v, sizeof v);
    // For the auth option the blob overwrites the int, giving a length of 4 with zeroed data,
    // which the option accepts.
    if (c.opt == DOLV_OPT_AUTH) {
      DolvAuthBlob blob{};
      blob.len = 4;
      memcpy(buf, &blob, sizeof blob);
    }
    // The unary plus turns the capture-less lambda into a plain function pointer, which the
    // callback option takes as the value itself.
    void *value = c.opt == DOLV_OPT_AUTH_CALLBACK
                      ? reinterpret_cast<void *>(+[](DolvHandle, const char *, int) { return 0; })
                      : static_cast<void *>(buf);
    const int before = s->block_size.load();
    // Length 0 and one byte short must both be refused; for the four-byte options these are
    // lengths 0 and 3.
    for (int len : {0, c.need - 1}) {
      const int rc = c.get ? _dolv_getOpt(s.get(), c.opt, buf, len)
                           : _dolv_setOpt(s.get(), c.opt, value, len);
      EXPECT_EQ(rc, DOLV_ERR_INVALID_ARG) << len;
    }
    // None of the refused calls may have written the record: block size, auth length and callback
    // keep their fresh values.
    EXPECT_EQ(s->block_size.load(), before);
    EXPECT_EQ(s->auth_len, 0);
    EXPECT_EQ(s->auth_cb, nullptr);
    // With exactly need bytes each option succeeds; for the stat read the buffer has 8 spare bytes
    // beyond DolvStat.
    const int rc = c.get ? _dolv_getOpt(s.get(), c.opt, buf, c.need)
                         : _dolv_setOpt(s.get(), c.opt, value, c.need);
    EXPECT_EQ(rc, 0);
  }
  // Option 10 reads nothing and answers 0 whatever the length.
  SessionPtr s(VANQ_ROLE_CLIENT);
  EXPECT_EQ(_dolv_setOpt(s.get(), DOLV_OPT_RESERVED_10, nullptr, 0), 0);
}

// A null buffer or a zero length is refused; the 12-character name needs a buffer of at least 13.
TEST(VanqSessionName, GetNameCopiesWholeNamesOnly) {
  SessionPtr s(VANQ_ROLE_SERVER);
  strcpy(s->name, "segment-0007");
  char buf[64];
  EXPECT_EQ(_dolv_getName(s.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "segment-0007");
  EXPECT_EQ(_dolv_getName(s.get(), nullptr, 10), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(_dolv_getName(s.get(), buf, 0), DOLV_ERR_INVALID_ARG);
  // Exactly the name's length leaves no room for the terminator.
  EXPECT_EQ(_dolv_getName(s.get(), buf, 12), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(_dolv_getName(s.get(), buf, 13), 0);
  EXPECT_STREQ(buf, "segment-0007");
}

// On a server the bitrate sums every channel's rate, channel 9 included, so 3000000 + 2000000 +
// 1000 gives 5001000.
TEST(VanqSessionStat, FillsFromChannelsBitmapAndCounters) {
  SessionPtr s(VANQ_ROLE_SERVER);
  s->state.store(VANQ_STATE_DATA);
  // A server that receives: its new payload is what it took in.
  s->direction.store(VANQ_DIRECTION_SEND);
  s->file_size.store(9500);
  s->block_size.store(1000);
  s->channels[0].rate_bps.store(3000000);
  s->channels[1].rate_bps.store(2000000);
  s->channels[9].rate_bps.store(1000);
  s->total_traffic.store(123456);
  s->new_payload.store(65432);
  DolvStat st;
  // Filling with 0x5A shows which fields the call writes: name, rtt, totalPack and totalLost must
  // come back zero.
  memset(&st, 0x5A, sizeof st);
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.name[0], '\0');
  EXPECT_EQ(st.rtt, 0);
  EXPECT_EQ(st.totalPack, 0);
  EXPECT_EQ(st.totalLost, 0u);
  EXPECT_EQ(st.state, VANQ_STATE_DATA);
  EXPECT_EQ(st.bitrate, 5001000);
  EXPECT_EQ(st.totalBytes, 0);  // no bitmap yet
  EXPECT_EQ(st.totalTraffic, 123456);
  EXPECT_EQ(st.totalPayload, 65432);

  // 16 blocks in 2 bytes; every held block counts as a whole block, the
  // newest (block 8, alone in byte 1) included.
  BitmapList *bm = CreateBitmapList(15500, 0, 1000);
  ASSERT_NE(bm, nullptr);
  s->file_size.store(15500);
  s->bitmap.store(bm);
  for (int b : {0, 1, 5, 8}) BitmapListSetBit(bm, b);
  // Four bits set, blocks 0, 1, 5 and 8, give 4 × 1000 = 4000 bytes.
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.totalBytes, 4000);
  // Sixteen blocks of 1000 bytes held: 16000, capped at the file's 15500.
  for (int b = 0; b < 16; ++b) BitmapListSetBit(bm, b);
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.totalBytes, 15500);
  // Block 3 given back: 15 blocks.
  BitmapListClearBit(bm, 3);
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.totalBytes, 15000);

  // Once complete, the whole file whatever the bitmap says.
  s->complete.store(1);
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.totalBytes, 15500);

  // Rates above what an int holds are capped, not wrapped.
  s->channels[2].rate_bps.store(int64_t{3} << 31);
  // 3 << 31 is 6442450944, over INT32_MAX, so the summed bitrate is clamped to 2147483647.
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.bitrate, INT32_MAX);
}

// A client sums only the channels of its first iface_count interfaces, 100 + 20 = 120, leaving
// channel 2 out; a name in the request selects that interface's channel alone, 20 for eth1, and
// the call clears the name afterwards.
TEST(VanqSessionStat, ClientSumsInterfacesOrTheNamedOne) {
  SessionPtr s(VANQ_ROLE_CLIENT);
  s->iface_count = 2;
  strcpy(s->ifaces[0].dev, "eth0");
  strcpy(s->ifaces[1].dev, "eth1");
  s->channels[0].rate_bps.store(100);
  s->channels[1].rate_bps.store(20);
  s->channels[2].rate_bps.store(7);  // beyond the interfaces
  DolvStat st{};
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.bitrate, 120);
  strcpy(st.name, "eth1");
  ASSERT_EQ(_dolv_getOpt(s.get(), DOLV_OPT_STAT, &st, sizeof st), 0);
  EXPECT_EQ(st.bitrate, 20);
  EXPECT_EQ(st.name[0], '\0');
  // The interface count goes back to zero before the session is closed, so close finds none of the
  // entries filled in by hand.
  s->iface_count = 0;
}

// The first end event wins: a later one answers DOLV_ERR_BUSY and leaves end_event unchanged, and
// wait returns the stored event.
TEST(VanqSessionEvent, SetOnceAndWaitReturnsIt) {
  SessionPtr s(VANQ_ROLE_SERVER);
  EXPECT_EQ(SessionEndWithEvent(s.get(), DOLV_EVENT_FAILED), 0);
  EXPECT_EQ(SessionEndWithEvent(s.get(), DOLV_EVENT_COMPLETED), DOLV_ERR_BUSY);
  EXPECT_EQ(s->end_event.load(), DOLV_EVENT_FAILED);
  EXPECT_EQ(_dolv_wait(s.get()), DOLV_EVENT_FAILED);
}

TEST(VanqSessionEvent, WaitOnStoppedSessionWithoutThread) {
  // Stopping a session with no transfer thread sets last_error and state at once; wait then picks
  // the event from the complete flag alone.
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    SessionPtr s(VANQ_ROLE_SERVER);
    s->complete.store(complete);
    EXPECT_EQ(_dolv_stopFile(s.get()), 0);
    EXPECT_EQ(s->last_error.load(), DOLV_ERR_STOPPED);
    EXPECT_EQ(s->state.load(), VANQ_STATE_CLOSING);
    EXPECT_EQ(_dolv_wait(s.get()), complete ? DOLV_EVENT_COMPLETED : DOLV_EVENT_FAILED);
    // The event wait decided is kept.
    EXPECT_EQ(SessionEndWithEvent(s.get(), DOLV_EVENT_FAILED), DOLV_ERR_BUSY);
  }
}

// A stand-in transfer thread that ends when told, so a test can hold the
// session in "running" while other threads call into it.
void StartHeldTransfer(VanqSession *s, std::latch *release, int event) {
  // transfer_running is set before the thread exists, so once this returns every caller sees the
  // transfer as running.
  s->transfer_running.store(true);
  s->transfer_thread = std::thread([s, release, event] {
    // Blocks until the test counts the latch down, keeping the session running meanwhile.
    release->wait();
    SessionEndWithEvent(s, event);
    // Clearing the flag under wait_mutex before notifying means a waiter that checks it under the
    // same mutex cannot miss the wake-up.
    std::lock_guard<std::mutex> lk(s->wait_mutex);
    s->transfer_running.store(false);
    s->wait_cond.notify_all();
  });
  // transfer_started is set only after transfer_thread holds the started thread.
  s->transfer_started.store(true);
}

TEST(VanqSessionEvent, WaitWaitsForTheTransferThreadsOutcome) {
  // Stopped with the complete flag set, but the transfer thread decides
  // (e.g. its last write failed): wait must not guess "completed".
  SessionPtr s(VANQ_ROLE_SERVER);
  // The latch holds the thread until after the stop and the waiter's start, so wait has to block
  // on the thread rather than decide from the complete flag.
  std::latch release(1);
  StartHeldTransfer(s.get(), &release, DOLV_EVENT_FAILED);
  s->complete.store(1);
  _dolv_stopFile(s.get());
  std::atomic<int> got{0};
  std::thread waiter([&] { got = _dolv_wait(s.get()); });
  release.count_down();
  waiter.join();
  EXPECT_EQ(got.load(), DOLV_EVENT_FAILED);
}

TEST(VanqSessionClose, RacesWithWaitGetOptStopAndGetName) {
  // Twenty rounds repeat the race so differing interleavings get a chance; the session is a raw
  // pointer because _dolv_close in the closer thread releases it.
  for (int round = 0; round < 20; ++round) {
    VanqSession *s = CreateSession(VANQ_ROLE_SERVER);
    ASSERT_NE(s, nullptr);
    strcpy(s->name, "racing");
    std::latch release(1);
    StartHeldTransfer(s, &release, DOLV_EVENT_COMPLETED);
    std::vector<int> events(3, -1);
    std::vector<std::thread> waiters;
    // Each waiter writes its own slot, so the three results need no lock.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { events[i] = _dolv_wait(s); });
    // Callers that poll while close begins; they stop before the transfer
    // thread ends, which close joins before releasing the record.
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i) {
      pollers.emplace_back([&, i] {
        for (int k = 0; k < 200; ++k) {
          DolvStat st;
          _dolv_getOpt(s, DOLV_OPT_STAT, &st, sizeof st);
          char name[16];
          _dolv_getName(s, name, sizeof name);
          _dolv_getLastError(s);
          // One poller stops the session halfway through its calls, while close may already be
          // running.
          if (i == 1 && k == 100) _dolv_stopFile(s);
        }
      });
    }
    std::thread closer([&] { EXPECT_EQ(_dolv_close(s), 0); });
    for (auto &t : pollers) t.join();
    // Every waiter is inside dolv_wait before the transfer may end.
    for (;;) {
      // Spins until the session counts three callers inside wait, read under wait_mutex; close
      // cannot have released the record yet because the transfer thread is still held.
      std::lock_guard<std::mutex> lk(s->wait_mutex);
      if (s->callers == 3) break;
    }
    // Releasing the latch lets the transfer thread end with COMPLETED; close then finishes, and
    // every waiter must return that event.
    release.count_down();
    closer.join();
    for (auto &t : waiters) t.join();
    for (int e : events) EXPECT_EQ(e, DOLV_EVENT_COMPLETED);
  }
}

// Server side: listen before any bind fails with DOLV_ERR_SOCKET, an unparsable or null address is
// refused, a second bind fails, and a second listen answers DOLV_ERR_BUSY.
TEST(VanqSessionSockets, ListenBindAndInterfaceErrors) {
  SessionPtr srv(VANQ_ROLE_SERVER);
  EXPECT_EQ(_dolv_listen(srv.get(), 5), DOLV_ERR_SOCKET);  // nothing bound
  EXPECT_EQ(_dolv_bind(srv.get(), "not-an-address", 0), DOLV_ERR_BIND);
  EXPECT_EQ(_dolv_bind(srv.get(), nullptr, 0), DOLV_ERR_INVALID_ARG);
  ASSERT_EQ(_dolv_bind(srv.get(), "127.0.0.1", 0), 0);
  EXPECT_EQ(_dolv_bind(srv.get(), "127.0.0.1", 0), DOLV_ERR_BIND);  // bound already
  EXPECT_EQ(_dolv_listen(srv.get(), 5), 0);
  EXPECT_EQ(_dolv_listen(srv.get(), 5), DOLV_ERR_BUSY);
  EXPECT_EQ(srv->state.load(), VANQ_STATE_LISTENING);

  // A port somebody holds cannot be bound.
  vanq_test::TestPeer holder;
  ASSERT_TRUE(holder.ok());
  SessionPtr other(VANQ_ROLE_SERVER);
  // holder keeps the port open, so binding the same address and port fails with DOLV_ERR_BIND.
  EXPECT_EQ(_dolv_bind(other.get(), "127.0.0.1", holder.port()), DOLV_ERR_BIND);

  // A client cannot listen, and a device that does not exist is refused by both interface calls
  // without adding an entry.
  SessionPtr cli(VANQ_ROLE_CLIENT);
  EXPECT_EQ(_dolv_listen(cli.get(), 5), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(_dolv_addInterface(cli.get(), nullptr), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(_dolv_addInterface(cli.get(), "no-such-dev0"), DOLV_ERR_BIND_DEVICE);
  EXPECT_EQ(_dolv_addInterface2(cli.get(), "no-such-dev0", 0), DOLV_ERR_BIND_DEVICE);
  EXPECT_EQ(cli->iface_count, 0);
  // Each client bind adds one interface until every slot is filled; the next bind or addInterface
  // then answers DOLV_ERR_NO_MEMORY.
  for (int i = 0; i < VANQ_MAX_INTERFACES; ++i) ASSERT_EQ(_dolv_bind(cli.get(), "127.0.0.1", 0), 0);
  EXPECT_EQ(cli->iface_count, VANQ_MAX_INTERFACES);
  EXPECT_EQ(cli->ifaces[3].state.load(), VANQ_IFACE_BOUND);
  EXPECT_EQ(_dolv_bind(cli.get(), "127.0.0.1", 0), DOLV_ERR_NO_MEMORY);
  EXPECT_EQ(_dolv_addInterface(cli.get(), "lo"), DOLV_ERR_NO_MEMORY);
}

// Accept needs a listening session, and with a listener but no peer it returns nullptr once its
// timeout runs out.
TEST(VanqSessionSockets, AcceptTimesOutAndNeedsAListener) {
  SessionPtr srv(VANQ_ROLE_SERVER);
  EXPECT_EQ(_dolv_accept(srv.get(), 1000), nullptr);  // not listening
  ASSERT_EQ(_dolv_bind(srv.get(), "127.0.0.1", 0), 0);
  ASSERT_EQ(_dolv_listen(srv.get(), 5), 0);
  EXPECT_EQ(_dolv_accept(srv.get(), 20000), nullptr);
}

// A receive batch hands over every datagram on its own, with its sender and
// decodable in Packet(i), whether the socket coalesces runs of equal
// datagrams (a segmented send, equal datagrams and a short last one, arrives
// as one buffer) or not.
class RecvBatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecvBatchTest, EveryDatagramOnItsOwnWithItsSender) {
  // Parameter true asks the batch to coalesce; a kernel without that support skips the case.
  const bool coalesce = GetParam();
  vanq_test::TestPeer rx, a, b;
  ASSERT_TRUE(rx.ok() && a.ok() && b.ok());
  RecvBatch batch;
  if (coalesce && !batch.Coalesce(rx.fd())) GTEST_SKIP() << "no UDP_GRO on this kernel";
  // Four full data packets and a short one from a, as one segmented send.
  std::vector<vanq_test::Bytes> run;
  // Five data packets, four with a 992-byte payload and the last with 100, built with block and
  // packet numbers 0 to 4.
  for (uint32_t i = 0; i < 5; ++i) {
    vanq_test::DataSpec d;
    d.block = i;
    d.packet_seq = uint16_t(i);
    run.push_back(vanq_test::BuildData(d, vanq_test::Pattern(i < 4 ? 992 : 100, i + 1)));
  }
  std::vector<iovec> iov;
  for (auto &d : run) iov.push_back({d.data(), d.size()});
  // The segment size is the length of the first, full packet; UDP_SEGMENT makes the kernel cut the
  // one send into datagrams of that size, the last one shorter.
  const uint16_t segment = uint16_t(run[0].size());
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
  sockaddr_in to = rx.addr();
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  memcpy(CMSG_DATA(c), &segment, sizeof segment);
  // A kernel that rejects UDP_SEGMENT skips the test rather than failing it.
  if (sendmsg(a.fd(), &m, 0) < 0) GTEST_SKIP() << "no UDP_SEGMENT on this kernel";
  // Then a lone datagram from b, and one of the largest size from a.
  const vanq_test::Bytes lone = vanq_test::Pattern(77, 9);
  const vanq_test::Bytes largest = vanq_test::Pattern(VANQ_RECV_BUF_LEN, 10);
  ASSERT_TRUE(b.SendTo(lone, to));
  ASSERT_TRUE(a.SendTo(largest, to));

  std::vector<std::pair<vanq_test::Bytes, uint16_t>> got;
  std::vector<uint32_t> blocks;
  // Reads until all seven datagrams have arrived or 300 empty rounds, each with a 10 ms poll, have
  // passed.
  for (int waits = 0; got.size() < 7 && waits < 300;) {
    const int n = batch.Receive(rx.fd());
    if (n <= 0) {
      pollfd p{rx.fd(), POLLIN, 0};
      poll(&p, 1, 10);
      ++waits;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const uint8_t *d = batch.Data(i);
      // Each datagram is copied with the sender's port, converted to host order, to compare with
      // the sending peer's port.
      got.emplace_back(vanq_test::Bytes(d, d + batch.Length(i)), ntohs(batch.From(i).sin_port));
      EXPECT_EQ(batch.FromLength(i), sizeof(sockaddr_in));
      VanqPacket &pkt = batch.Packet(i);
      // Packet(i) serves as the parse target; only datagrams that parse as data add their block
      // number, which the test expects for the five built packets alone.
      if (VanqParseData(d, size_t(batch.Length(i)), &pkt) == 0) blocks.push_back(pkt.block);
    }
  }
  std::vector<std::pair<vanq_test::Bytes, uint16_t>> want;
  for (auto &d : run) want.emplace_back(d, a.port());
  want.emplace_back(lone, b.port());
  want.emplace_back(largest, a.port());
  // Order matters: the run from a comes first in send order, then b's lone datagram, then a's
  // largest one.
  EXPECT_EQ(got, want);
  EXPECT_EQ(blocks, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// Names the two instances On and Off after the parameter.
INSTANTIATE_TEST_SUITE_P(Coalescing, RecvBatchTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "On" : "Off"); });

// Through the facade, dolv_open with the vanq backend must give a handle whose ops are v2_impl,
// and calls through it reach the same session defaults, such as the 992-byte block size.
TEST(VanqSessionFacade, RegisteredInSlotZeroAndReachable) {
  ASSERT_NE(v2_backend_ops(), nullptr);
  dolv_global_init();
  DolvHandle h = dolv_open(DOLV_ROLE_SERVER, DOLV_BACKEND_VANQ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dolv_get_backend(h), int(DOLV_BACKEND_VANQ));
  EXPECT_EQ(h->ops, &v2_impl);
  int bs = 0;
  EXPECT_EQ(dolv_getOpt(h, DOLV_OPT_BLOCK_SIZE, &bs, sizeof bs), 0);
  EXPECT_EQ(bs, 992);
  EXPECT_EQ(dolv_bind(h, "127.0.0.1", 0), 0);
  EXPECT_EQ(dolv_listen(h, 1), 0);
  EXPECT_EQ(dolv_close(h), 0);
}

// ---- acknowledgement send-time ring ------------------------------------

TEST(VanqAckBuf, LookupsOnEmptyPartAndFullRings) {
  AckBuf ab;
  uint32_t t = 0;
  // An empty ring finds nothing. Entries numbered 10 to 19 carry times 1000 + n: 15 gives 1015, 9
  // lies before the first kept number and is an argument error, and 20 is not yet appended.
  EXPECT_EQ(getAckSendTime(&ab, 0, &t), DOLV_ERR_NOT_FOUND);
  for (uint16_t n = 10; n < 20; ++n) appendAckRec(&ab, n, 1000u + n);
  EXPECT_EQ(getAckSendTime(&ab, 15, &t), 0);
  EXPECT_EQ(t, 1015u);
  EXPECT_EQ(getAckSendTime(&ab, 9, &t), DOLV_ERR_INVALID_ARG);  // older than the first
  EXPECT_EQ(getAckSendTime(&ab, 20, &t), DOLV_ERR_NOT_FOUND);   // not yet sent

  // initAckBuf empties the ring again, back to a first index of -1.
  initAckBuf(&ab);
  EXPECT_EQ(AckBufSnapshot(&ab).first, -1);
  EXPECT_EQ(getAckSendTime(&ab, 15, &t), DOLV_ERR_NOT_FOUND);

  // 200 entries into 128 places: 72..199 remain.
  for (uint16_t n = 0; n < 200; ++n) appendAckRec(&ab, n, 5u * n);
  AckBufState st = AckBufSnapshot(&ab);
  // 200 - 128 = 72, so the oldest 72 entries were overwritten; the ring is full, so last sits one
  // place before first.
  EXPECT_EQ(st.first_no, 72);
  EXPECT_EQ(st.last_no, 199);
  EXPECT_EQ((st.last + 1) % ACKBUF_SIZE, st.first);
  EXPECT_EQ(getAckSendTime(&ab, 71, &t), DOLV_ERR_INVALID_ARG);
  for (uint16_t n : {72, 130, 199}) {
    ASSERT_EQ(getAckSendTime(&ab, n, &t), 0) << n;
    EXPECT_EQ(t, 5u * n);
  }
  EXPECT_EQ(getAckSendTime(&ab, 200, &t), DOLV_ERR_NOT_FOUND);
}

TEST(VanqAckBuf, NumbersWrapAt65535) {
  AckBuf ab;
  uint16_t n = 65500;
  // Numbers wrap: i = 35 is number 65535, and i = 39 gives 65539 - 65536 = 3. The 60 entries end
  // at 23, so 24 is not yet sent and 65499 lies before the first.
  for (int i = 0; i < 60; ++i, ++n) appendAckRec(&ab, n, uint32_t(i));
  uint32_t t = 0;
  ASSERT_EQ(getAckSendTime(&ab, 65535, &t), 0);
  EXPECT_EQ(t, 35u);
  ASSERT_EQ(getAckSendTime(&ab, 3, &t), 0);
  EXPECT_EQ(t, 39u);
  EXPECT_EQ(getAckSendTime(&ab, 65499, &t), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(getAckSendTime(&ab, 24, &t), DOLV_ERR_NOT_FOUND);
}

TEST(VanqAckBuf, ReadersNeverSeeATornEntry) {
  AckBuf ab;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each time is 7 × number + 3 with numbers below 20000, so a time can be traced back to the
    // number it was written with.
    for (int i = 0; i < 20000; ++i) appendAckRec(&ab, uint16_t(i), uint32_t(i) * 7u + 3u);
    done = true;
  });
  int found = 0;
  for (bool last = false; !last;) {
    // done is read before the snapshot, so the loop makes one more pass after the writer has
    // finished.
    last = done.load();
    AckBufState st = AckBufSnapshot(&ab);
    // A negative first index means the writer has not appended anything yet.
    if (st.first < 0) continue;
    uint32_t t = 0;
    if (getAckSendTime(&ab, st.last_no, &t) == 0) {
      // The time belongs to the number asked for, whatever moved meanwhile.
      EXPECT_EQ(t % 7u, 3u);
      EXPECT_EQ(uint16_t((t - 3u) / 7u), st.last_no);
      ++found;
    }
  }
  writer.join();
  EXPECT_GT(found, 0);
}

// ---- helpers -------------------------------------------------------------

// A peer's address must be silent for its round trip plus 200 ms, and at
// least the session's floor, before another port of its host takes over.
TEST(VanqHelpers, QuietTimeBeforeAPeerMayMove) {
  struct Case {
    const char *name;
    int rtt_ms;
    uint32_t min_ms, quiet_ms;
  } cases[] = {
      {"no round trip yet", 0, VANQ_REBIND_QUIET_MS, VANQ_REBIND_QUIET_MS},
      {"short round trip", 100, VANQ_REBIND_QUIET_MS, VANQ_REBIND_QUIET_MS},
      {"round trip plus slack at the floor", 300, VANQ_REBIND_QUIET_MS, 500},
      {"long round trip", 900, VANQ_REBIND_QUIET_MS, 900 + VANQ_REBIND_RTT_SLACK_MS},
      {"negative round trip", -5, 0, VANQ_REBIND_RTT_SLACK_MS},
      {"higher floor", 900, 3000, 3000},
  };
  // Each case expects the larger of min_ms and rtt_ms + VANQ_REBIND_RTT_SLACK_MS; the negative
  // round trip with a floor of 0 gives the slack alone, so it counts as zero.
  for (const Case &c : cases) EXPECT_EQ(VanqQuietMs(c.rtt_ms, c.min_ms), c.quiet_ms) << c.name;
}

TEST(VanqHelpers, SemaphoreTimeAndLists) {
  os_sem_t *sem = nullptr;
  // A semaphore starting at 1: the first timed wait takes it, the second times out with -1, and a
  // post from another thread releases the blocking wait.
  ASSERT_EQ(os_sem_init(&sem, 1), 0);
  EXPECT_EQ(os_sem_wait_timeout(sem, 1000), 0);
  EXPECT_EQ(os_sem_wait_timeout(sem, 1000), -1);
  std::thread poster([&] { os_sem_post(sem); });
  os_sem_wait(sem);
  poster.join();
  os_sem_destroy(sem);

  timeval a{10, 999000};
  // 10 s 999000 us plus 2500 us carries into the seconds, giving 11 s 1500 us, and subtracting the
  // start gives 2500 back.
  TimeAddUsec(&a, 2500);
  EXPECT_EQ(a.tv_sec, 11);
  EXPECT_EQ(a.tv_usec, 1500);
  timeval b{10, 999000};
  EXPECT_EQ(TimeSubUsec(&a, &b), 2500u);

  list_head head;
  INIT_LIST_HEAD(&head);
  EXPECT_EQ(list_peek_head(&head), nullptr);
  list_head n1, n2, n3;
  // n1 and n2 go to the tail and n3 to the front, so the head is n3; after n3 is deleted the head
  // is n1.
  list_add_tail(&n1, &head);
  list_add_tail(&n2, &head);
  list_add(&n3, &head);  // front
  EXPECT_EQ(list_peek_head(&head), &n3);
  list_del(&n3);
  list_del(&n3);  // harmless twice
  EXPECT_EQ(list_peek_head(&head), &n1);
  list_del(&n1);
  list_del(&n2);
  EXPECT_TRUE(list_empty(&head));
}

}  // namespace
