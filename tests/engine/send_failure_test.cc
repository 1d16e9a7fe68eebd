// Sends that fail for a while, through dolv_xfer processes of the datagram
// backend in a network namespace of the test's own: every datagram of a
// transfer leaves from 10.77.0.1 (a server answers from the address it was
// asked at; its client's socket is connected from there), which the test
// takes away and puts back. A short outage is ridden out by puts and gets;
// a lasting one ends both sides naming the failed sends, and a datagram that
// did not leave never counts as traffic. Skipped where no namespace may be
// made.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "dolv.h"
#include "engine/bitmap.h"
#include "ws/ws_test_util.h"
#include "xfer_process.h"

namespace {

using nlohmann::json;
using ws_test::kMiB;
using ws_test::Pattern;
using ws_test::TempDir;
using xfer_process::Exit;
using xfer_process::JsonLines;
using xfer_process::Slurp;
using xfer_process::Spawn;
using xfer_process::XferServer;

const std::string kName = "f.bin";
const std::string kAddr = "10.77.0.1";
// Bytes the datagram backend's dolv_xfer puts in one data datagram.
constexpr long kDatagram = 1316;

// Runs a command (argv), in the calling thread's network namespace; its exit
// status, or -1 when it could not run.
int Command(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? Exit(pid) : -1;
}

bool AddressUp() { return Command({"ip", "addr", "add", kAddr + "/24", "dev", "lo"}) == 0; }
bool AddressDown() { return Command({"ip", "addr", "del", kAddr + "/24", "dev", "lo"}) == 0; }

// Runs body on a thread of its own in a new network namespace whose loopback
// is up and holds kAddr: the processes it starts live there too, and the
// namespace goes with its last process. Returns why it could not be made,
// empty when body ran.
std::string InOwnNetwork(const std::function<void()> &body) {
  std::string why;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("no network namespace may be made here: ") + std::strerror(errno);
      return;
    }
    if (Command({"ip", "link", "set", "lo", "up"}) != 0 || !AddressUp()) {
      why = "the ip command cannot set up the namespace's loopback";
      return;
    }
    body();
  });
  t.join();
  return why;
}

// Bytes the resume file of name in dir vouches for; -1 without one.
long Vouched(const std::string &dir, const std::string &name) {
  StdStorageInfo info = testing_dolv::WholeFiles(dir);
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> ops(std_storage_new(&info), std_storage_free);
  BitmapList *bm = LoadQMFFile(ops.get(), name.c_str());
  if (bm == nullptr) return -1;
  const long end = static_cast<long>(BitmapListGetHeldEnd(bm));
  DestroyBitmapList(bm);
  return end;
}

class SendFailure : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!xfer_process::Built()) GTEST_SKIP() << "dolv_xfer is not built here";
  }
  bool put() const { return GetParam() == "put"; }

  // A put or get of kName (size bytes at 8 Mbit/s) through a server of one
  // transfer, both in a namespace of their own; outage runs once blocks are
  // stored (the receiving side's resume state vouches for some). Fills the
  // client's and the server's last lines and exit statuses.
  void Run(long size, const std::function<void()> &outage) {
    const std::string why = InOwnNetwork([&] {
      const std::string data_dir = put() ? cdir_.path() : sdir_.path();
      (put() ? cdir_ : sdir_).Write(kName, Pattern(static_cast<size_t>(size), 41));
      XferServer srv(sdir_.path(), outs_.path() + "/srv.out",
                     {"--count", "1", "--log-level", "2"}, "vanq");
      ASSERT_TRUE(srv.ok());
      std::vector<std::string> args = {GetParam(), "--host", kAddr, "--port",
                                       std::to_string(srv.port()), "--rate", "8M",
                                       "--log-level", "2"};
      if (put()) {
        args.insert(args.end(), {"--file", cdir_.path() + "/" + kName});
      } else {
        args.insert(args.end(), {"--name", kName, "--dir", cdir_.path()});
      }
      const pid_t client = Spawn(args, outs_.path() + "/client.out", outs_.path() + "/client.err");
      ASSERT_GT(client, 0);
      const std::string receiver = put() ? sdir_.path() : cdir_.path();
      const bool moving = testing_util::Eventually([&] { return Vouched(receiver, kName) > 0; },
                                                   std::chrono::seconds(60));
      EXPECT_TRUE(moving) << "no block was stored";
      if (moving) outage();
      client_exit_ = Exit(client);
      server_exit_ = srv.Wait();
      srv.Forget();
    });
    if (!why.empty()) GTEST_SKIP() << why;
    const auto client = JsonLines(outs_.path() + "/client.out");
    const auto server = JsonLines(outs_.path() + "/srv.out");
    ASSERT_EQ(client.size(), 1u) << Slurp(outs_.path() + "/client.out");
    ASSERT_EQ(server.size(), 1u) << Slurp(outs_.path() + "/srv.out");
    client_ = client[0];
    server_ = server[0];
  }
  // Either side's log says a send failed.
  bool SendFailed() const {
    const std::string fail = "Send failed (";
    return Slurp(outs_.path() + "/client.err").find(fail) != std::string::npos ||
           Slurp(outs_.path() + "/srv.err").find(fail) != std::string::npos;
  }
  // The sender's traffic is what left it: no more than what reached the
  // receiver, bar datagrams on their way when the address went.
  void ExpectTrafficLeftOnly() const {
    const json &sender = put() ? client_ : server_;
    const json &receiver = put() ? server_ : client_;
    EXPECT_LE(sender.value("traffic", 0L), receiver.value("traffic", 0L) + 64 * kDatagram)
        << "sender " << sender.dump() << "\nreceiver " << receiver.dump();
  }

  TempDir sdir_, cdir_, outs_;
  json client_, server_;
  int client_exit_ = -1, server_exit_ = -1;
};

// The address is gone until a send has failed, then back: the transfer
// finishes whole, on its own silence limit never reached.
TEST_P(SendFailure, AddressGoneForAMomentIsRiddenOut) {
  const long size = 4 * kMiB + 77;
  Run(size, [&] {
    ASSERT_TRUE(AddressDown());
    const bool failed =
        testing_util::Eventually([&] { return SendFailed(); }, std::chrono::seconds(30));
    ASSERT_TRUE(AddressUp());
    EXPECT_TRUE(failed) << "no send failed while the address was gone";
  });
  EXPECT_EQ(client_exit_, 0) << client_.dump();
  EXPECT_EQ(client_.value("event", ""), "completed") << client_.dump();
  EXPECT_EQ(server_.value("event", ""), "completed") << server_.dump();
  EXPECT_EQ(cdir_.Read(kName), sdir_.Read(kName));
  ExpectTrafficLeftOnly();
}

// The address does not come back: both sides end naming the sends that
// failed with the system's reason; what did not leave is not traffic.
TEST_P(SendFailure, AddressGoneForGoodIsNamedOnBothEnds) {
  Run(8 * kMiB, [&] { ASSERT_TRUE(AddressDown()); });
  EXPECT_EQ(client_exit_, 1) << client_.dump();
  for (const json *line : {&client_, &server_}) {
    SCOPED_TRACE(line->dump());
    EXPECT_EQ(line->value("event", ""), "failed");
    EXPECT_EQ(line->value("error", 0), DOLV_ERR_SOCKET);
    const std::string message = line->value("message", "");
    EXPECT_NE(message.find("could not be sent"), std::string::npos);
    EXPECT_NE(message.find(std::strerror(ENETUNREACH)), std::string::npos);
  }
  ExpectTrafficLeftOnly();
  // At most a line a second with a count, never one per datagram.
  const std::string log = Slurp(outs_.path() + "/srv.err") + Slurp(outs_.path() + "/client.err");
  size_t lines = 0;
  for (size_t at = log.find("Send failed ("); at != std::string::npos; at = log.find("Send failed (", at + 1))
    ++lines;
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, 60u) << log;
}

INSTANTIATE_TEST_SUITE_P(Directions, SendFailure, ::testing::Values("put", "get"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// A handshake whose requests cannot leave says so, with the reason, instead
// of blaming a server that never heard it.
TEST(SendFailureHandshake, RequestsThatCannotLeaveAreNamed) {
  if (!xfer_process::Built()) GTEST_SKIP() << "dolv_xfer is not built here";
  TempDir dir, outs;
  const std::string why = InOwnNetwork([&] {
    ASSERT_TRUE(AddressDown());
    const pid_t get = Spawn({"get", "--host", kAddr, "--port", "9", "--name", kName, "--dir",
                             dir.path()},
                            outs.path() + "/out", outs.path() + "/err");
    ASSERT_GT(get, 0);
    EXPECT_EQ(Exit(get), 1);
  });
  if (!why.empty()) GTEST_SKIP() << why;
  const auto lines = JsonLines(outs.path() + "/out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("error", 0), DOLV_ERR_NO_ANSWER);
  const std::string message = lines[0].value("message", "");
  EXPECT_EQ(message.rfind("the handshake to " + kAddr + ":9 could not be sent from this host: " +
                              std::strerror(ENETUNREACH),
                          0),
            0u)
      << message;
  EXPECT_NE(Slurp(outs.path() + "/err").find(message), std::string::npos);
}

}  // namespace
