// Segment mode over both backends: the segments of one file, moved one by
// one into a folder that holds an older, longer copy of it, leave exactly the
// new file, also after a segment's transfer was cut short and run again; a
// plain get then serves exactly that file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "../eventually.h"
#include "ws/ws_test_util.h"

// The backends register themselves through a hook only dolv_global_init
// calls; these references make the linker keep both backends' objects.
extern "C" const DolvBackendOps *(*const volatile segment_vanq_hook)(void) = &v2_backend_ops;
extern "C" const DolvBackendOps *(*const volatile segment_ws_hook)(void) = &ws_backend_ops;

using namespace ws_test;

namespace {

constexpr long kWhole = 3500000;
constexpr long kSeg = 2097152;  // two segments: 2097152 and 1402848 bytes
constexpr long kOlder = 6000000;
const std::string kFile = "whole.bin";

struct Case {
  uint32_t backend;
  Dir dir;
  bool cut_short;  // segment 1's first transfer is stopped part-way
};

std::string CaseName(const ::testing::TestParamInfo<Case> &i) {
  return std::string(i.param.backend == DOLV_BACKEND_WS ? "Ws" : "Vanq") +
         (i.param.dir == Dir::kPut ? "Put" : "Get") + (i.param.cut_short ? "CutShort" : "");
}

class SegmentWhole : public ::testing::TestWithParam<Case> {};

// Segment 1 moved at 8 Mbit/s (about 2 s) and stopped at the client once
// the server has moved some of it and the receiving end (to_dir) has begun
// to write it (a get changes its local file only from its first byte on):
// the receiving end keeps a part and its resume state, as after a killed
// client.
int MoveCutShort(uint32_t backend, Dir dir, const std::string &client_dir, const std::string &to_dir,
                 Server &srv) {
  std::atomic<DolvHandle> h{nullptr};
  ClientOpts o;
  o.backend = backend;
  o.rate = 8000000;
  o.publish = &h;
  int rc = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    rc = Move(Segments(client_dir, kFile, kWhole, kSeg), srv.port(), dir, kFile + "-1", o);
    done = true;
  });
  const std::string resume = to_dir + "/." + kFile + "-1.qmf";
  testing_util::Eventually(
      [&] { return done || (srv.Progress() > 0 && access(resume.c_str(), F_OK) == 0); },
      std::chrono::seconds(30));
  if (DolvHandle handle = h.load(); handle != nullptr && !done) dolv_stopPutFile(handle);
  t.join();
  return rc;
}

TEST_P(SegmentWhole, LeavesExactlyTheWholeFile) {
  const Case c = GetParam();
  TempDir sdir, cdir;
  const Bytes data = Pattern(size_t(kWhole), 5);
  const TempDir &from = c.dir == Dir::kPut ? cdir : sdir;
  const TempDir &to = c.dir == Dir::kPut ? sdir : cdir;
  from.Write(kFile, data);
  to.Write(kFile, Pattern(size_t(kOlder), 9));
  Server srv(Segments(sdir.path(), kFile, kWhole, kSeg), 0, -1, 0, c.backend);
  ASSERT_TRUE(srv.ok());
  ClientOpts o;
  o.backend = c.backend;
  size_t ended = 0;
  if (c.cut_short) {
    EXPECT_NE(MoveCutShort(c.backend, c.dir, cdir.path(), to.path(), srv), 0);
    ASSERT_EQ(srv.WaitEnded(++ended).size(), ended);
    EXPECT_TRUE(to.Exists("." + kFile + "-1.qmf"));
  }
  for (int n : {1, 2}) {
    const std::string name = kFile + "-" + std::to_string(n);
    ASSERT_EQ(Move(Segments(cdir.path(), kFile, kWhole, kSeg), srv.port(), c.dir, name, o), 0)
        << name;
    ASSERT_EQ(srv.WaitEnded(++ended).size(), ended);
    EXPECT_FALSE(to.Exists("." + name + ".qmf"));
  }
  EXPECT_EQ(to.Read(kFile), data);

  // A plain get of the file serves exactly the new one.
  Server plain(WholeFiles(to.path()), 0, -1, 0, c.backend);
  ASSERT_TRUE(plain.ok());
  TempDir fetched;
  DolvStat st{};
  ASSERT_EQ(Move(WholeFiles(fetched.path()), plain.port(), Dir::kGet, kFile, o, &st), 0);
  EXPECT_EQ(st.totalBytes, kWhole);
  EXPECT_EQ(fetched.Read(kFile), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentWhole,
    ::testing::Values(Case{DOLV_BACKEND_VANQ, Dir::kPut, false}, Case{DOLV_BACKEND_VANQ, Dir::kGet, false},
                      Case{DOLV_BACKEND_VANQ, Dir::kPut, true}, Case{DOLV_BACKEND_VANQ, Dir::kGet, true},
                      Case{DOLV_BACKEND_WS, Dir::kPut, false}, Case{DOLV_BACKEND_WS, Dir::kGet, false},
                      Case{DOLV_BACKEND_WS, Dir::kPut, true}, Case{DOLV_BACKEND_WS, Dir::kGet, true}),
    CaseName);

}  // namespace
