// Transfers over the websocket backend through dolv_xfer (serve, put, get
// --backend ws) over 127.0.0.1, and a resume after a killed client process.
// Skipped where dolv_xfer is not built (thread-sanitizer builds).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "../../eventually.h"
#include "ws_test_util.h"

extern char **environ;

extern "C" void (*const volatile ws_xfer_backend_hook)(void) = &ws_backend_init;

using namespace ws_test;

namespace {

const std::string kXfer = PALUN_BINARY_DIR "/bin/dolv_xfer";

// Starts dolv_xfer with args, its standard output into out; -1 on failure.
pid_t Spawn(const std::vector<std::string> &args, const std::string &out) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(kXfer.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, kXfer.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The JSON lines of a dolv_xfer output (other trace lines are skipped).
std::vector<nlohmann::json> JsonLines(const std::string &path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A dolv_xfer server of one transfer; stopped by its pid when still running.
class XferServer {
 public:
  XferServer(const std::string &dir, const std::string &out, int encrypt) : out_(out) {
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
      port_ = FreePort();
      pid_ = Spawn({"serve", "--backend", "ws", "--port", std::to_string(port_), "--dir", dir,
                    "--count", "1", "--encrypt", std::to_string(encrypt)},
                   out);
      if (pid_ < 0) return;
      bool exited = false;  // exited: port taken
      testing_util::Eventually(
          [&] {
            exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
            ok_ = !exited && Accepts(port_);
            return exited || ok_;
          },
          std::chrono::seconds(10));
      if (!ok_) Stop();
    }
  }
  ~XferServer() { Stop(); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Waits for the server to end after its one transfer.
  int Wait() {
    int rc = pid_ > 0 ? Exit(pid_) : -1;
    pid_ = -1;
    return rc;
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Exit(pid_);
    }
    pid_ = -1;
  }
  std::string out_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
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

}  // namespace
