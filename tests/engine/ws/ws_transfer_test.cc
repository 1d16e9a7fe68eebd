// Whole transfers over the websocket backend through the public C interface:
// an engine server and engine clients in one process over 127.0.0.1, real
// files in temp folders.
#include <gtest/gtest.h>

#include "../log_capture.h"
#include "ws_test_util.h"

// The backend registers itself through a hook only dolv_global_init calls;
// this reference makes the linker keep the backend's object.
extern "C" const DolvBackendOps *(*const volatile ws_transfer_backend_hook)(void) = &ws_backend_ops;

using namespace ws_test;

namespace {

// ---- sizes x encryption x direction ----------------------------------------

using Case = std::tuple<long, int, Dir>;

class WsTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(WsTransfer, MovesTheWholeFileAndBothEndsAgree) {
  const auto [size, encrypt, dir] = GetParam();
  TempDir sdir, cdir;
  const std::string name = "file.bin";
  const Bytes data = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size + encrypt));
  const TempDir &from = dir == Dir::kPut ? cdir : sdir;
  const TempDir &to = dir == Dir::kPut ? sdir : cdir;
  from.Write(name, data);
  Server srv(WholeFiles(sdir.path()), encrypt);
  ASSERT_TRUE(srv.ok());
  DolvStat st{};
  ClientOpts o;
  o.encrypt = encrypt;
  ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), dir, name, o, &st), 0);
  EXPECT_EQ(st.totalBytes, size);
  EXPECT_EQ(to.Read(name), data);
  EXPECT_FALSE(to.Exists("." + name + ".qmf"));
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].name, name);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
  EXPECT_EQ(ended[0].stat.totalBytes, size);
}

std::string CaseName(const ::testing::TestParamInfo<Case> &i) {
  return "Size" + std::to_string(std::get<0>(i.param)) + "Enc" +
         std::to_string(std::get<1>(i.param)) + (std::get<2>(i.param) == Dir::kPut ? "Put" : "Get");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WsTransfer,
                         ::testing::Combine(::testing::Values(0L, 1L, kBlock - 1, kBlock,
                                                              kBlock + 1, 5 * kMiB),
                                            ::testing::Values(0, 1, 2, 3, 4, 5),
                                            ::testing::Values(Dir::kPut, Dir::kGet)),
                         CaseName);

class WsSegment : public ::testing::TestWithParam<Dir> {};

// The last segment of a sparse file beyond 4 GiB moves on its own; offsets
// above 32 bits reach the storage whole.
TEST_P(WsSegment, SegmentBeyond4GiBMoves) {
  const Dir dir = GetParam();
  const long seg = 1L << 30;
  const long size = 4 * seg + 3 * kBlock + 17;
  const long offset = 4 * seg;
  const std::string file = "big.img";
  const std::string name = "big-5";
  TempDir sdir, cdir;
  const Bytes data = Pattern(static_cast<size_t>(size - offset), 11);
  const std::string &from = dir == Dir::kPut ? cdir.path() : sdir.path();
  const std::string &to = dir == Dir::kPut ? sdir.path() : cdir.path();
  ASSERT_TRUE(WriteSparse(from + "/" + file, size, offset, data));
  ASSERT_TRUE(WriteSparse(to + "/" + file, size, 0, {}));
  Server srv(Segments(sdir.path(), file, size, seg));
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(Move(Segments(cdir.path(), file, size, seg), srv.port(), dir, name), 0);
  EXPECT_EQ(ReadAt(to + "/" + file, offset, data.size() + 1), data);
  struct stat sb {};
  ASSERT_EQ(stat((to + "/" + file).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, size);
}

INSTANTIATE_TEST_SUITE_P(Dirs, WsSegment, ::testing::Values(Dir::kPut, Dir::kGet),
                         [](const auto &i) { return std::string(i.param == Dir::kPut ? "Put" : "Get"); });

// ---- refusals ----------------------------------------------------------------

struct Refusal {
  const char *id;
  const char *what;
  int serve_direction;  // of the server
  Dir dir;
  int token;  // 0 right, 1 wrong, 2 none
  const char *name;
  int want;
  long held = -1;  // size of the server's own f.bin before, -1 for none
};

class WsRefusal : public ::testing::TestWithParam<Refusal> {};

// A refused peer gets its code, nothing is stored, and an honest client of
// the same server is served right after.
TEST_P(WsRefusal, RefusedThenHonestClientServed) {
  const Refusal &r = GetParam();
  TempDir sdir, cdir;
  const Bytes data = Pattern(3 * kBlock + 5, 7);
  (r.dir == Dir::kPut ? cdir : sdir).Write("f.bin", data);
  const Bytes held = r.held >= 0 ? Pattern(static_cast<size_t>(r.held), 3) : Bytes{};
  if (r.held >= 0) sdir.Write("f.bin", held);
  Server srv(WholeFiles(sdir.path()), 0, r.serve_direction);
  ASSERT_TRUE(srv.ok());
  ClientOpts bad;
  bad.wrong_token = r.token == 1;
  bad.no_token = r.token == 2;
  EXPECT_EQ(Move(WholeFiles(cdir.path()), srv.port(), r.dir, r.name, bad), r.want) << r.what;
  if (r.held >= 0) {
    EXPECT_EQ(sdir.Read("f.bin"), held) << r.what;
    EXPECT_FALSE(sdir.Exists(".f.bin.qmf")) << r.what;
  } else if (r.dir == Dir::kPut) {
    EXPECT_FALSE(sdir.Exists("f.bin")) << r.what;
  }
  const Dir honest = r.serve_direction == 0 ? Dir::kGet : r.serve_direction == 1 ? Dir::kPut : r.dir;
  (honest == Dir::kPut ? cdir : sdir).Write("h.bin", data);
  ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), honest, "h.bin"), 0) << r.what;
  EXPECT_EQ((honest == Dir::kPut ? sdir : cdir).Read("h.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsRefusal,
    ::testing::Values(Refusal{"WrongTokenPut", "wrong token, put", -1, Dir::kPut, 1, "f.bin",
                              DOLV_ERR_AUTH_REJECTED},
                      Refusal{"NoToken", "no token while the server checks one", -1, Dir::kPut, 2,
                              "f.bin", DOLV_ERR_AUTH_REJECTED},
                      Refusal{"WrongTokenGet", "wrong token, get", -1, Dir::kGet, 1, "f.bin",
                              DOLV_ERR_AUTH_REJECTED},
                      Refusal{"FetchFromTakeOnly", "fetch from a server that only takes files", 1,
                              Dir::kGet, 0, "f.bin", DOLV_ERR_AUTH_REJECTED},
                      Refusal{"SendToServeOnly", "send to a server that only serves files", 0,
                              Dir::kPut, 0, "f.bin", DOLV_ERR_AUTH_REJECTED},
                      Refusal{"MissingFile", "fetch of a missing file", -1, Dir::kGet, 0,
                              "none.bin", DOLV_ERR_NOT_FOUND},
                      Refusal{"ResumeFileName", "name of a resume file", -1, Dir::kGet, 0,
                              ".f.bin.qmf", DOLV_ERR_INVALID_ARG}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.id); });

// ---- a client started before its server ------------------------------------

// A node answers with its port before its server listens: the client keeps
// trying a connection closed before its upgrade, or refused, until the
// server is up. Its first attempt meets a plain socket that hangs up.
TEST(WsConnect, PutStartedBeforeTheServerListensCompletes) {
  dolv_global_init();
  TempDir sdir, cdir;
  const Bytes data = Pattern(2 * kBlock + 3, 5);
  cdir.Write("f.bin", data);
  std::atomic<int> rc{1};
  bool served = false;
  // A port below the local-port range: no connection can take it between
  // the plain socket's close and the server's bind. Should it be taken all
  // the same (another program of the machine), all starts again on another.
  for (int attempt = 0; attempt < 5 && !served; ++attempt) {
    uint16_t port = 0;
    const int plain = ListenLoopback(&port, true);
    ASSERT_GE(plain, 0);
    rc = 1;
    std::thread client([&] { rc = Move(WholeFiles(cdir.path()), port, Dir::kPut, "f.bin"); });
    const int first = accept(plain, nullptr, nullptr);
    EXPECT_GE(first, 0);
    close(first);
    close(plain);
    Server srv(WholeFiles(sdir.path()), 0, -1, port);
    client.join();
    if (!srv.ok()) continue;
    served = true;
    EXPECT_EQ(srv.WaitEnded(1).size(), 1u);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(sdir.Read("f.bin"), data);
}

// A port that is a connection's own one (here from 127.0.0.2, open or in
// TIME_WAIT after its client closed first) is not released by waiting as a
// killed server's listener is: the start fails at once and says why.
TEST(WsConnect, PortOfAConnectionFailsTheStartAtOnce) {
  dolv_global_init();
  TempDir sdir;
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "in TIME_WAIT");
    uint16_t to = 0;
    const int listener = ListenLoopback(&to);
    ASSERT_GE(listener, 0);
    const int client = ConnectFrom(to, "127.0.0.2");
    ASSERT_GE(client, 0);
    const int accepted = accept(listener, nullptr, nullptr);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr *>(&own), &len), 0);
    const uint16_t port = ntohs(own.sin_port);
    if (!open) close(client);
    LogCapture log;
    {
      Server srv(WholeFiles(sdir.path()), 0, -1, port);
      EXPECT_FALSE(srv.ok());
    }
    EXPECT_NE(log.Text().find("port " + std::to_string(port) + " is in use by a connection"),
              std::string::npos)
        << log.Text();
    if (open) close(client);
    close(accepted);
    close(listener);
  }
}

// ---- several sessions of one file in one group ----------------------------------

// Ranges of one file sent by separate connections join one group: the group
// completes when they cover the file, and a range overlapping a stored one is
// refused rather than written twice.
TEST(WsGroup, DisjointRangesCompleteOneFileOverlapRefused) {
  TempDir sdir, cdir;
  const long size = 2 * kMiB + 333;
  const long half = kMiB + 7;
  const Bytes data = Pattern(static_cast<size_t>(size), 5);
  cdir.Write("r.bin", data);
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  ClientOpts first, overlap, second;
  first.size = half;
  overlap.offset = half - 10;
  overlap.size = 20;
  second.offset = half;
  second.size = size - half;
  ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), Dir::kPut, "r.bin", first), 0);
  EXPECT_EQ(Move(WholeFiles(cdir.path()), srv.port(), Dir::kPut, "r.bin", overlap), DOLV_ERR_BUSY);
  ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), Dir::kPut, "r.bin", second), 0);
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_COMPLETED);
  EXPECT_EQ(ended[0].stat.totalBytes, size);
  EXPECT_EQ(sdir.Read("r.bin"), data);
}

// ---- stops --------------------------------------------------------------------

// A stop on either side ends both ends failed; the receiver keeps a resume
// point and no side reports completion.
TEST(WsStop, ServerSideStopFailsBothEnds) {
  TempDir sdir, cdir;
  cdir.Write("s.bin", Pattern(5 * kMiB, 3));
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  srv.StopOnAccept();
  ClientOpts slow;
  slow.rate = 8000000;  // the file needs seconds: the stop comes first
  EXPECT_NE(Move(WholeFiles(cdir.path()), srv.port(), Dir::kPut, "s.bin", slow), 0);
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_FAILED);
}

// A put of 5 MiB at 8 Mbit/s on its own thread, under way once constructed;
// its handle is published while the call runs.
class SlowPut {
 public:
  SlowPut(const std::string &dir, Server &srv, const std::string &name) {
    ClientOpts slow;
    slow.rate = 8000000;
    slow.publish = &h_;
    t_ = std::thread([this, dir, &srv, name, slow] {
      rc_ = Move(WholeFiles(dir), srv.port(), Dir::kPut, name, slow);
      done_ = true;
    });
    while (srv.Progress() == 0 && !done_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SlowPut() { Join(); }
  DolvHandle handle() const { return h_.load(); }
  int Join() {
    if (t_.joinable()) t_.join();
    return rc_;
  }

 private:
  std::atomic<DolvHandle> h_{nullptr};
  std::atomic<bool> done_{false};
  int rc_ = 0;
  std::thread t_;
};

TEST(WsStop, ClientSideStopFailsBothEnds) {
  TempDir sdir, cdir;
  cdir.Write("s.bin", Pattern(5 * kMiB, 3));
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  SlowPut put(cdir.path(), srv, "s.bin");
  ASSERT_NE(put.handle(), nullptr);
  dolv_stopPutFile(put.handle());
  EXPECT_NE(put.Join(), 0);
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].event, DOLV_EVENT_FAILED);
  EXPECT_LT(ended[0].stat.totalBytes, 5 * kMiB);
}

// A rate set on the receiving end reaches the sender, which takes it only
// to lower its limit.
TEST(WsRate, ReceiverLowersTheSendersLimit) {
  TempDir sdir, cdir;
  cdir.Write("b.bin", Pattern(5 * kMiB, 4));
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  SlowPut put(cdir.path(), srv, "b.bin");
  ASSERT_NE(put.handle(), nullptr);
  srv.SetRunningRate(4000000);
  int seen = 0;
  while (put.handle() != nullptr && seen != 4000000) {
    dolv_getOpt(put.handle(), DOLV_OPT_MAX_BITRATE, &seen, sizeof seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, 4000000);
  if (put.handle() != nullptr) dolv_stopPutFile(put.handle());
}

// Once a put was told it completed, its name is free: a get of it right
// after is served, round after round.
TEST(WsGroup, GetRightAfterACompletedPutIsServed) {
  TempDir sdir, cdir;
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  for (int round = 0; round < 20; ++round) {
    const std::string name = "again-" + std::to_string(round) + ".bin";
    const Bytes data = Pattern(static_cast<size_t>(1 + round * 997), static_cast<unsigned>(round));
    cdir.Write(name, data);
    ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), Dir::kPut, name), 0) << round;
    TempDir fetched;
    ASSERT_EQ(Move(WholeFiles(fetched.path()), srv.port(), Dir::kGet, name), 0) << round;
    EXPECT_EQ(fetched.Read(name), data) << round;
  }
}

}  // namespace
