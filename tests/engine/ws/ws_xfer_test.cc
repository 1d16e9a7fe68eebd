// Transfers over the websocket backend through dolv_xfer (serve, put, get
// --backend ws) over 127.0.0.1, and a resume after a killed client process.
// Skipped where dolv_xfer is not built (thread-sanitizer builds).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "ws_test_util.h"
#include "../xfer_process.h"

extern "C" const DolvBackendOps *(*const volatile ws_xfer_backend_hook)(void) = &ws_backend_ops;

using namespace ws_test;

namespace {

using xfer_process::Exit;
using xfer_process::JsonLines;
using xfer_process::kXfer;
using xfer_process::Spawn;

// A dolv_xfer websocket server of one transfer.
class XferServer : public xfer_process::XferServer {
 public:
  XferServer(const std::string &dir, const std::string &out, int encrypt)
      : xfer_process::XferServer(dir, out, {"--count", "1", "--encrypt", std::to_string(encrypt)}) {}
};

using Case = std::tuple<long, int, Dir>;

class WsXfer : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (access(kXfer.c_str(), X_OK) != 0) GTEST_SKIP() << "dolv_xfer is not built here";
  }
};

TEST_P(WsXfer, ServePutGetWithJsonLines) {
  const auto [size, encrypt, dir] = GetParam();
  TempDir sdir, cdir, outs;
  const std::string name = "x.bin";
  const Bytes data = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size * 7 + encrypt));
  (dir == Dir::kPut ? cdir : sdir).Write(name, data);
  XferServer srv(sdir.path(), outs.path() + "/serve.out", encrypt);
  ASSERT_TRUE(srv.ok());
  const std::string cout = outs.path() + "/client.out";
  std::vector<std::string> args = {dir == Dir::kPut ? "put" : "get",
                                   "--backend",
                                   "ws",
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(srv.port()),
                                   "--encrypt",
                                   std::to_string(encrypt)};
  if (dir == Dir::kPut) {
    args.insert(args.end(), {"--file", cdir.path() + "/" + name});
  } else {
    args.insert(args.end(), {"--name", name, "--dir", cdir.path()});
  }
  pid_t pid = Spawn(args, cout);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Exit(pid), 0);
  EXPECT_EQ(srv.Wait(), 0);
  auto c = JsonLines(cout);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["event"], "completed");
  EXPECT_EQ(c[0]["error"], 0);
  EXPECT_EQ(c[0]["bytes"], size);
  auto s = JsonLines(outs.path() + "/serve.out");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["name"], name);
  EXPECT_EQ(s[0]["event"], "completed");
  EXPECT_EQ(s[0]["bytes"], size);
  EXPECT_EQ((dir == Dir::kPut ? sdir : cdir).Read(name), data);
}

std::string CaseName(const ::testing::TestParamInfo<Case> &i) {
  return "Size" + std::to_string(std::get<0>(i.param)) + "Enc" +
         std::to_string(std::get<1>(i.param)) + (std::get<2>(i.param) == Dir::kPut ? "Put" : "Get");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WsXfer,
                         ::testing::Combine(::testing::Values(0L, 1L, kBlock - 1, kBlock,
                                                              kBlock + 1, 5 * kMiB),
                                            ::testing::Values(0, 1, 2, 3, 4, 5),
                                            ::testing::Values(Dir::kPut, Dir::kGet)),
                         CaseName);

// A client killed part-way leaves the server a resume point; the next put
// of the file moves only what was missing.
TEST(WsResume, KilledClientThenOnlyTheRestMoves) {
  if (access(kXfer.c_str(), X_OK) != 0) GTEST_SKIP() << "dolv_xfer is not built here";
  TempDir sdir, cdir, outs;
  const long size = 5 * kMiB + 123;
  const Bytes data = Pattern(static_cast<size_t>(size), 9);
  cdir.Write("r.bin", data);
  Server srv(WholeFiles(sdir.path()));
  ASSERT_TRUE(srv.ok());
  pid_t pid = Spawn({"put", "--backend", "ws", "--host", "127.0.0.1", "--port",
                     std::to_string(srv.port()), "--file", cdir.path() + "/r.bin", "--rate", "16M"},
                    outs.path() + "/killed.out");
  ASSERT_GT(pid, 0);
  while (srv.Progress() < static_cast<long>(kMiB) && waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGKILL);
  Exit(pid);
  auto first = srv.WaitEnded(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].event, DOLV_EVENT_FAILED);
  const long kept = first[0].stat.totalBytes / kBlock * kBlock;
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, size);
  EXPECT_TRUE(sdir.Exists(".r.bin.qmf"));

  ASSERT_EQ(Move(WholeFiles(cdir.path()), srv.port(), Dir::kPut, "r.bin"), 0);
  auto both = srv.WaitEnded(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].event, DOLV_EVENT_COMPLETED);
  EXPECT_EQ(both[1].stat.totalBytes, size);
  EXPECT_EQ(both[1].stat.totalPayload, size - kept);
  EXPECT_EQ(sdir.Read("r.bin"), data);
  EXPECT_FALSE(sdir.Exists(".r.bin.qmf"));
}

// A name that is not UTF-8 reaches the server's end line as replacement
// characters: the line is valid JSON and the server lives on to the end.
TEST(WsXferNames, ANameThatIsNotUtf8IsPrintedSafely) {
  if (access(kXfer.c_str(), X_OK) != 0) GTEST_SKIP() << "dolv_xfer is not built here";
  TempDir sdir, cdir, outs;
  const std::string name = "\xff\xfe";
  const Bytes data = Pattern(3000, 5);
  cdir.Write(name, data);
  XferServer srv(sdir.path(), outs.path() + "/serve.out", 0);
  ASSERT_TRUE(srv.ok());
  pid_t pid = Spawn({"put", "--backend", "ws", "--host", "127.0.0.1", "--port",
                     std::to_string(srv.port()), "--file", cdir.path() + "/" + name},
                    outs.path() + "/client.out");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Exit(pid), 0);
  EXPECT_EQ(srv.Wait(), 0) << "the server ended on a signal";
  auto s = JsonLines(outs.path() + "/serve.out");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["name"], "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(s[0]["event"], "completed");
  EXPECT_EQ(sdir.Read(name), data);
}

}  // namespace
