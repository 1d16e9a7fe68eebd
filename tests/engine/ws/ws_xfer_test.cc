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

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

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

// A server process killed while a put runs is started again on its port at
// once, round after round: what the killed one left behind (connections
// closing or in TIME_WAIT, its client still running) does not keep the new
// one from listening, and it serves the next put.
TEST(WsRestart, ServerKilledMidPutListensAgainOnItsPortAtOnce) {
  if (access(kXfer.c_str(), X_OK) != 0) GTEST_SKIP() << "dolv_xfer is not built here";
  TempDir sdir, cdir, outs;
  const Bytes data = Pattern(static_cast<size_t>(4 * kMiB), 12);
  cdir.Write("k.bin", data);
  uint16_t port = 0;
  pid_t srv = -1;
  // Whatever ends the test, the server goes with it.
  struct Reaper {
    pid_t *pid;
    ~Reaper() {
      if (*pid > 0) {
        kill(*pid, SIGKILL);
        Exit(*pid);
      }
    }
  } reaper{&srv};
  // Whether the server started on port listens; one that ended (the port
  // was taken) is reaped and forgotten.
  auto listens = [&] {
    bool ended = false;
    const bool up = testing_util::Eventually(
        [&] {
          ended = waitpid(srv, nullptr, WNOHANG) == srv;
          return ended || xfer_process::Listening(port, "ws");
        },
        std::chrono::seconds(20));
    if (ended) srv = -1;
    return up && !ended;
  };
  auto serve = [&](int round) {
    return Spawn({"serve", "--backend", "ws", "--port", std::to_string(port), "--dir", sdir.path()},
                 outs.path() + "/serve-" + std::to_string(round) + ".out",
                 outs.path() + "/serve-" + std::to_string(round) + ".err");
  };
  auto put = [&](const std::string &name, const char *rate) {
    std::vector<std::string> args = {"put", "--backend", "ws", "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--file", cdir.path() + "/k.bin",
                                     "--name", name};
    if (rate != nullptr) args.insert(args.end(), {"--rate", rate});
    return Spawn(args, outs.path() + "/" + name + ".out");
  };
  // Tests running side by side may be handed the same free port: the first
  // server takes another when it loses.
  for (int attempt = 0; attempt < 5 && srv < 0; ++attempt) {
    port = FreePort();
    srv = serve(0);
    ASSERT_GT(srv, 0);
    if (!listens() && srv > 0) {
      kill(srv, SIGKILL);
      Exit(srv);
      srv = -1;
    }
  }
  ASSERT_GT(srv, 0) << "no server listened";
  for (int round = 1; round <= 4; ++round) {
    const std::string name = "k" + std::to_string(round) + ".bin";
    const pid_t client = put(name, "16M");
    ASSERT_GT(client, 0);
    ASSERT_TRUE(
        testing_util::Eventually([&] { return sdir.Exists(name); }, std::chrono::seconds(30)))
        << "round " << round << ": the put did not start; put: " << Text(outs.Read(name + ".out"))
        << "server: " << Text(outs.Read("serve-" + std::to_string(round - 1) + ".err"));
    kill(srv, SIGKILL);
    const pid_t next = serve(round);
    ASSERT_GT(next, 0);
    Exit(srv);
    srv = next;
    const bool up = listens();
    Exit(client);
    ASSERT_TRUE(up) << "round " << round << ": the restarted server did not listen; server: "
                    << Text(outs.Read("serve-" + std::to_string(round) + ".err"));
  }
  const pid_t last = put("last.bin", nullptr);
  ASSERT_GT(last, 0);
  EXPECT_EQ(Exit(last), 0) << "the restarted server did not serve";
  EXPECT_EQ(sdir.Read("last.bin"), data);
}

// What the server answers an upgrade request on fd before it closes the
// connection (or before a generous bound).
std::string UpgradeAnswer(int fd, uint16_t port) {
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  std::string got;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return got;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// serve's caps reach the engine: with one connection per address, a second
// one from an address that holds one is closed unanswered, while another
// address is served.
TEST(WsXferCaps, ServeTakesOneConnectionPerAddressWhenSoSet) {
  if (access(kXfer.c_str(), X_OK) != 0) GTEST_SKIP() << "dolv_xfer is not built here";
  TempDir sdir, cdir, outs;
  const Bytes data = Pattern(3000, 4);
  cdir.Write("c.bin", data);
  xfer_process::XferServer srv(sdir.path(), outs.path() + "/serve.out",
                               {"--max-per-address", "1", "--max-connections", "8"});
  ASSERT_TRUE(srv.ok());
  const int first = ConnectFrom(srv.port(), "127.0.0.2");
  ASSERT_GE(first, 0);
  EXPECT_TRUE(UpgradeAnswer(first, srv.port()).starts_with("HTTP/1.1 101"));
  const int second = ConnectFrom(srv.port(), "127.0.0.2");
  ASSERT_GE(second, 0);
  EXPECT_EQ(UpgradeAnswer(second, srv.port()), "") << "a second connection from one address";
  close(second);
  pid_t pid = Spawn({"put", "--backend", "ws", "--host", "127.0.0.1", "--port",
                     std::to_string(srv.port()), "--file", cdir.path() + "/c.bin"},
                    outs.path() + "/client.out");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Exit(pid), 0);
  EXPECT_EQ(sdir.Read("c.bin"), data);
  close(first);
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
