// A fetch is a writer: over both backends, in one process through storage
// tables of their own (separate tasks), a get holds its local file as a
// server's receive does. A get into a file that a server sends (whole or one
// segment of it) and a segment receive that would cut the tail of a file a
// get writes are refused busy at once, and the running transfer completes
// with its own bytes. A get stopped by its server before any byte leaves the
// local file as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../eventually.h"
#include "ws/ws_test_util.h"

// The backends register themselves through a hook only dolv_global_init
// calls; these references make the linker keep both backends' objects.
extern "C" const DolvBackendOps *(*const volatile fetch_hold_vanq_hook)(void) = &v2_backend_ops;
extern "C" const DolvBackendOps *(*const volatile fetch_hold_ws_hook)(void) = &ws_backend_ops;

using namespace ws_test;

namespace {

const std::string kFile = "f.bin";

// A file and a rate that keep a server's send (and so its hold) running for
// seconds: a websocket send lets its file go once it has read it, 8 MiB
// ahead of the connection, a datagram send at its end.
struct Geometry {
  long size;
  int rate;  // bits/s
};

Geometry For(uint32_t backend) {
  return backend == DOLV_BACKEND_WS ? Geometry{12000000, 8000000} : Geometry{2000000, 4000000};
}

// A busy answer from the other end: a datagram server's reply code, a
// websocket server's own number.
int RemoteBusy(uint32_t backend) {
  return backend == DOLV_BACKEND_WS ? DOLV_ERR_BUSY : DOLV_ERR_REMOTE_BUSY;
}

// A get of kFile at a capped rate on a thread of its own.
class RunningGet {
 public:
  RunningGet(const StdStorageInfo &info, uint16_t port, int rate, uint32_t backend)
      : thread_([this, info, port, rate, backend] {
          ClientOpts o;
          o.backend = backend;
          o.rate = rate;
          rc_ = Move(info, port, Dir::kGet, kFile, o);
          done_ = true;
        }) {}
  ~RunningGet() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  int Join() {
    thread_.join();
    return rc_;
  }

 private:
  std::atomic<bool> done_{false};
  int rc_ = 0;
  std::thread thread_;  // last: started once the rest is set
};

class FetchHold : public ::testing::TestWithParam<uint32_t> {
 protected:
  uint32_t backend() const { return GetParam(); }
  ClientOpts Opts() const {
    ClientOpts o;
    o.backend = backend();
    return o;
  }
  // Waits until the get has written the head of want into dir (so it holds
  // the file by then), while it still runs.
  static bool Writing(const TempDir &dir, const RunningGet &get, const Bytes &want) {
    const Bytes head(want.begin(), want.begin() + 1000);
    auto wrote = [&] { return ReadAt(dir.path() + "/" + kFile, 0, head.size()) == head; };
    testing_util::Eventually([&] { return get.done() || wrote(); }, std::chrono::seconds(60));
    return !get.done() && wrote();
  }
};

// A get into the folder a server sends kFile from, while it sends it, whole
// or as one segment of that file, is refused busy; the send's client gets
// the served bytes and the served file stays as it was.
TEST_P(FetchHold, GetIntoAFileBeingServedIsBusy) {
  const Geometry g = For(backend());
  const Bytes x = Pattern(size_t(g.size), 11);
  const Bytes y = Pattern(size_t(g.size), 12);
  TempDir served, reader_dir, other;
  served.Write(kFile, x);
  other.Write(kFile, y);
  other.Write(kFile + "-2", Bytes(y.begin() + g.size / 2, y.end()));
  Server from(WholeFiles(served.path()), 0, -1, 0, backend());
  Server second(WholeFiles(other.path()), 0, -1, 0, backend());
  ASSERT_TRUE(from.ok() && second.ok());
  RunningGet reader(WholeFiles(reader_dir.path()), from.port(), g.rate, backend());
  ASSERT_TRUE(Writing(reader_dir, reader, x));

  EXPECT_EQ(Move(WholeFiles(served.path()), second.port(), Dir::kGet, kFile, Opts()),
            DOLV_ERR_BUSY);
  EXPECT_EQ(Move(Segments(served.path(), kFile, g.size, g.size / 2), second.port(), Dir::kGet,
                 kFile + "-2", Opts()),
            DOLV_ERR_BUSY);
  EXPECT_FALSE(served.Exists("." + kFile + ".qmf"));
  EXPECT_FALSE(served.Exists("." + kFile + "-2.qmf"));

  ASSERT_EQ(reader.Join(), 0);
  EXPECT_TRUE(reader_dir.Read(kFile) == x);
  EXPECT_TRUE(served.Read(kFile) == x);
}

// A server in segment mode over the folder a get writes kFile into, for a
// whole file shorter than the one fetched: a put of a segment, whose receive
// would cut the file's tail, is refused busy, and the get completes with
// every byte it fetched (no zeros where the tail was).
TEST_P(FetchHold, SegmentCutBesideAGetIsBusy) {
  // A get holds its file until it ends, over either backend.
  const Geometry g = For(DOLV_BACKEND_VANQ);
  const Bytes x = Pattern(size_t(g.size), 21);
  TempDir source, into, segment_source;
  source.Write(kFile, x);
  const long whole = g.size / 2, seg = g.size / 4;
  segment_source.Write(kFile + "-1", Pattern(size_t(seg), 22));
  Server from(WholeFiles(source.path()), 0, -1, 0, backend());
  Server segments(Segments(into.path(), kFile, whole, seg), 0, -1, 0, backend());
  ASSERT_TRUE(from.ok() && segments.ok());
  RunningGet get(WholeFiles(into.path()), from.port(), g.rate, backend());
  ASSERT_TRUE(Writing(into, get, x));

  EXPECT_EQ(Move(WholeFiles(segment_source.path()), segments.port(), Dir::kPut, kFile + "-1",
                 Opts()),
            RemoteBusy(backend()));
  ASSERT_EQ(get.Join(), 0);
  EXPECT_TRUE(into.Read(kFile) == x) << into.Read(kFile).size() << " bytes";
  EXPECT_FALSE(into.Exists("." + kFile + ".qmf"));
}

// A get that its server stops as soon as it has accepted it, before any
// byte: the complete local file of the name and its lack of a resume file
// stay as they were.
TEST_P(FetchHold, GetStoppedBeforeAnyByteLeavesTheLocalFile) {
  const Bytes local = Pattern(300000, 31);
  TempDir served, into;
  served.Write(kFile, Pattern(900000, 32));
  into.Write(kFile, local);
  Server from(WholeFiles(served.path()), 0, -1, 0, backend());
  ASSERT_TRUE(from.ok());
  from.StopOnAccept();
  EXPECT_NE(Move(WholeFiles(into.path()), from.port(), Dir::kGet, kFile, Opts()), 0);
  EXPECT_TRUE(into.Read(kFile) == local) << into.Read(kFile).size() << " bytes";
  EXPECT_FALSE(into.Exists("." + kFile + ".qmf"));
}

INSTANTIATE_TEST_SUITE_P(Backends, FetchHold, ::testing::Values(DOLV_BACKEND_VANQ, DOLV_BACKEND_WS),
                         [](const auto &info) {
                           return std::string(info.param == DOLV_BACKEND_WS ? "ws" : "vanq");
                         });

}  // namespace
