// Whole-file guarantees of both backends through dolv_xfer processes over
// 127.0.0.1: a file is served only when every byte of it is stored and no
// receive of it runs, whatever process or crash came between.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "dolv.h"
#include "engine/bitmap.h"
#include "ws/ws_test_util.h"
#include "xfer_process.h"

namespace {

using ws_test::Bytes;
using ws_test::kMiB;
using ws_test::Pattern;
using ws_test::TempDir;
using xfer_process::Exit;
using xfer_process::JsonLines;
using xfer_process::Spawn;
using xfer_process::XferServer;
using Clock = std::chrono::steady_clock;

const std::string kName = "x.bin";

// Bytes the resume file of name in dir vouches for; -1 without one.
long Vouched(const TempDir &dir, const std::string &name) {
  StdStorageInfo info = testing_dolv::WholeFiles(dir.path());
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> ops(std_storage_new(&info), std_storage_free);
  BitmapList *bm = LoadQMFFile(ops.get(), name.c_str());
  if (bm == nullptr) return -1;
  const long end = static_cast<long>(BitmapListGetHeldEnd(bm));
  DestroyBitmapList(bm);
  return end;
}

template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class XferBoth : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!xfer_process::Built()) GTEST_SKIP() << "dolv_xfer is not built here";
  }
  const std::string &backend() const { return GetParam(); }

  // put of dir/name (rate: bits/s, empty for none); the process id.
  pid_t StartPut(uint16_t port, const TempDir &dir, const std::string &out,
                 const std::string &rate = "") {
    std::vector<std::string> args = {"put",  "--backend", backend(), "--host", "127.0.0.1",
                                     "--port", std::to_string(port), "--file",
                                     dir.path() + "/" + kName};
    if (!rate.empty()) args.insert(args.end(), {"--rate", rate});
    return Spawn(args, out);
  }
  int Put(uint16_t port, const TempDir &dir) {
    return Exit(StartPut(port, dir, outs_.path() + "/put.out"));
  }
  // get of kName into dir (rate as for StartPut); the process id.
  pid_t StartGet(uint16_t port, const TempDir &dir, const std::string &out,
                 const std::string &rate = "") {
    std::vector<std::string> args = {"get",  "--backend", backend(), "--host", "127.0.0.1",
                                     "--port", std::to_string(port), "--name", kName,
                                     "--dir", dir.path()};
    if (!rate.empty()) args.insert(args.end(), {"--rate", rate});
    return Spawn(args, out);
  }
  // get of kName into dir: dolv_xfer's exit status.
  int Get(uint16_t port, const TempDir &dir) {
    return Exit(StartGet(port, dir, outs_.path() + "/get.out"));
  }

  // A put of size bytes at 8 Mbit/s into a server of one transfer over sdir,
  // mishap done to the folder once blocks are stored; checks that the put
  // fails and returns the server's JSON lines.
  std::vector<nlohmann::json> PutWithMishap(const TempDir &sdir, long size, unsigned seed,
                                            const std::function<void()> &mishap) {
    TempDir cdir;
    cdir.Write(kName, Pattern(static_cast<size_t>(size), seed));
    XferServer srv(sdir.path(), outs_.path() + "/srv.out", {"--count", "1"}, backend());
    EXPECT_TRUE(srv.ok());
    const pid_t put = StartPut(srv.port(), cdir, outs_.path() + "/put.out", "8M");
    EXPECT_GT(put, 0);
    if (!srv.ok() || put <= 0) return {};
    // Blocks are being stored: the receive runs past its handshake.
    if (!WaitFor([&] { return Vouched(sdir, kName) > 0; }, 30000)) {
      ADD_FAILURE() << "no block was stored";
      kill(put, SIGKILL);
      Exit(put);
      return {};
    }
    mishap();
    EXPECT_NE(Exit(put), 0);
    std::vector<nlohmann::json> lines;
    EXPECT_TRUE(WaitFor([&] { return !(lines = JsonLines(outs_.path() + "/srv.out")).empty(); },
                        20000));
    return lines;
  }

  TempDir outs_;
};

// A server killed during a put leaves a file that is refused, never served
// as whole; a second put moves only what is missing.
TEST_P(XferBoth, ServerKilledDuringPutThenRefusedThenResumed) {
  TempDir sdir, cdir, gdir;
  const long size = 4 * kMiB + 321;
  const Bytes data = Pattern(static_cast<size_t>(size), 31);
  cdir.Write(kName, data);
  {
    XferServer first(sdir.path(), outs_.path() + "/first.out", {}, backend());
    ASSERT_TRUE(first.ok());
    const pid_t put = StartPut(first.port(), cdir, outs_.path() + "/killed.out", "8M");
    ASSERT_GT(put, 0);
    // The periodic save has stored a resume point that vouches for some bytes.
    const bool saved = WaitFor([&] { return Vouched(sdir, kName) > 0; }, 30000);
    first.Kill();
    kill(put, SIGKILL);
    Exit(put);
    ASSERT_TRUE(saved);
  }
  ASSERT_TRUE(sdir.Exists(kName));
  const long kept = Vouched(sdir, kName);
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, size);

  XferServer again(sdir.path(), outs_.path() + "/again.out", {}, backend());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(Get(again.port(), gdir), 0) << "a half-stored file was served";
  EXPECT_FALSE(gdir.Exists(kName) && gdir.Read(kName) != data);

  ASSERT_EQ(Put(again.port(), cdir), 0);
  // The server's line comes when its side of the transfer has ended (the
  // refused get has a line of its own before it).
  std::vector<nlohmann::json> lines;
  EXPECT_TRUE(WaitFor(
      [&] {
        lines = JsonLines(outs_.path() + "/again.out");
        return !lines.empty() && lines.back().value("event", "") != "refused";
      },
      15000));
  ASSERT_FALSE(lines.empty());
  const auto &put = lines.back();
  EXPECT_EQ(put["event"], "completed");
  EXPECT_LT(put["payload"].get<long>(), size) << "the whole file moved again";
  EXPECT_EQ(sdir.Read(kName), data);
  EXPECT_FALSE(sdir.Exists("." + kName + ".qmf"));
  ASSERT_EQ(Get(again.port(), gdir), 0);
  EXPECT_EQ(gdir.Read(kName), data);
}

// While a put of a name runs, a get of it is refused by the same server and
// by a second server process over the same folder.
TEST_P(XferBoth, GetDuringPutIsRefusedByEveryServer) {
  TempDir sdir, cdir, gdir;
  const long size = 4 * kMiB;
  const Bytes data = Pattern(static_cast<size_t>(size), 32);
  cdir.Write(kName, data);
  XferServer one(sdir.path(), outs_.path() + "/one.out", {}, backend());
  XferServer two(sdir.path(), outs_.path() + "/two.out", {}, backend());
  ASSERT_TRUE(one.ok() && two.ok());
  const pid_t put = StartPut(one.port(), cdir, outs_.path() + "/slow.out", "8M");
  ASSERT_GT(put, 0);
  ASSERT_TRUE(WaitFor([&] { return sdir.Exists(kName); }, 20000));
  // Refused; only a put that ended meanwhile (a slow machine) lets the whole
  // file through.
  for (const XferServer *srv : {&one, &two}) {
    TempDir got;
    if (Get(srv->port(), got) == 0) {
      EXPECT_EQ(got.Read(kName), data) << "a file being received was served";
    } else {
      EXPECT_FALSE(got.Exists(kName));
    }
  }
  ASSERT_EQ(Exit(put), 0);
  ASSERT_EQ(Get(two.port(), gdir), 0);
  EXPECT_EQ(gdir.Read(kName), data);
}

// A folder removed under a running put (as a task's file deletion does) fails
// the put on both ends: it is never reported completed with nothing stored.
TEST_P(XferBoth, FolderRemovedDuringPutFailsIt) {
  TempDir sdir;
  const auto lines =
      PutWithMishap(sdir, 3 * kMiB, 33, [&] { std::filesystem::remove_all(sdir.path()); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "failed");
  EXPECT_NE(lines[0]["error"], 0);
}

// A put told "completed" leaves the name free: a get right after it is
// served, round after round; an empty file travels both ways.
TEST_P(XferBoth, GetRightAfterPutIsServed) {
  TempDir sdir;
  XferServer srv(sdir.path(), outs_.path() + "/srv.out", {}, backend());
  ASSERT_TRUE(srv.ok());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir cdir, gdir;
    const Bytes data = Pattern(static_cast<size_t>(round % 2), static_cast<unsigned>(round));
    cdir.Write(kName, data);
    ASSERT_EQ(Put(srv.port(), cdir), 0);
    ASSERT_EQ(Get(srv.port(), gdir), 0);
    EXPECT_TRUE(gdir.Exists(kName));
    EXPECT_EQ(gdir.Read(kName), data);
  }
}

// A put with no resume state for it replaces a stored file of another size,
// and the name stays usable for later puts and gets.
TEST_P(XferBoth, PutReplacesStoredFileOfOtherSize) {
  TempDir sdir;
  XferServer srv(sdir.path(), outs_.path() + "/srv.out", {}, backend());
  ASSERT_TRUE(srv.ok());
  for (long size : {3 * kMiB, kMiB + 5, 2 * kMiB + 7, 0L, 100L}) {
    SCOPED_TRACE(size);
    TempDir cdir, gdir;
    const Bytes data = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size));
    cdir.Write(kName, data);
    ASSERT_EQ(Put(srv.port(), cdir), 0);
    EXPECT_EQ(sdir.Read(kName), data);
    EXPECT_FALSE(sdir.Exists("." + kName + ".qmf"));
    ASSERT_EQ(Get(srv.port(), gdir), 0);
    EXPECT_EQ(gdir.Read(kName), data);
  }
}

// The error of the last JSON line of a dolv_xfer output; 1 without one.
long LastError(const std::string &out) {
  const auto lines = JsonLines(out);
  return lines.empty() ? 1 : lines.back()["error"].get<long>();
}

// A transfer (its exit status and output) refused busy, as the client
// reports it: the datagram reply code, or the websocket server's answer.
void ExpectRefusedBusy(int rc, const std::string &out, const char *what) {
  EXPECT_NE(rc, 0) << what;
  const long error = LastError(out);
  EXPECT_TRUE(error == DOLV_ERR_REMOTE_BUSY || error == DOLV_ERR_BUSY) << error;
}

// Two dolv_xfer servers of backend over one folder.
struct TwoServers {
  TwoServers(const TempDir &dir, const TempDir &outs, const std::string &backend)
      : one(dir.path(), outs.path() + "/one.out", {}, backend),
        two(dir.path(), outs.path() + "/two.out", {}, backend) {}
  bool ok() const { return one.ok() && two.ok(); }
  XferServer one, two;
};

// A child process whose end can be asked about without losing its status.
struct Child {
  pid_t pid;
  int status = -1;
  bool Running() {
    if (status >= 0) return false;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return true;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  int Wait() {
    if (status < 0) status = Exit(pid);
    return status;
  }
};

// Two servers over one folder, two puts of one name with other bytes: the
// one that comes while the other runs is refused busy before it writes a
// byte, and the stored file is the other's, served as such.
TEST_P(XferBoth, SecondPutOfOneNameIntoASharedFolderIsRefused) {
  TempDir sdir, adir, bdir, gdir;
  const size_t size = 4000000;
  const Bytes a = Pattern(size, 41);
  const Bytes b = Pattern(size, 42);
  adir.Write(kName, a);
  bdir.Write(kName, b);
  TwoServers srv(sdir, outs_, backend());
  ASSERT_TRUE(srv.ok());
  Child first{StartPut(srv.one.port(), adir, outs_.path() + "/first.out", "8M")};
  ASSERT_GT(first.pid, 0);
  // The first receive runs: it has stored some blocks.
  ASSERT_TRUE(WaitFor([&] { return Vouched(sdir, kName) > 0; }, 30000));
  const int second = Exit(StartPut(srv.two.port(), bdir, outs_.path() + "/second.out"));
  // Only a machine so slow that the first put ended meanwhile lets both through.
  const bool overlapped = first.Running();
  EXPECT_EQ(first.Wait(), 0);
  if (overlapped) {
    ExpectRefusedBusy(second, outs_.path() + "/second.out",
                      "a second writer of a file being received was let in");
  }
  const Bytes &stored = second == 0 ? b : a;
  EXPECT_EQ(sdir.Read(kName), stored);
  EXPECT_FALSE(sdir.Exists("." + kName + ".qmf"));
  ASSERT_EQ(Get(srv.two.port(), gdir), 0);
  EXPECT_EQ(gdir.Read(kName), stored);
}

// A put of a name that a get is fetching, through the serving process or
// another one over the folder, never changes what the get receives: while
// the serving side reads the file (the datagram backend reads as it sends)
// the put is refused busy and the file stays; a websocket server reads up to
// 8 MiB ahead, so a put after that read may replace the file.
TEST_P(XferBoth, PutBesideARunningGetIsRefused) {
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another server" : "the serving server");
    TempDir sdir, bdir, gdir;
    const size_t size = 4000000;
    const Bytes a = Pattern(size, 43);
    sdir.Write(kName, a);
    bdir.Write(kName, Pattern(size, 44));
    TwoServers srv(sdir, outs_, backend());
    ASSERT_TRUE(srv.ok());
    Child get{StartGet(srv.one.port(), gdir, outs_.path() + "/slow-get.out", "8M")};
    ASSERT_GT(get.pid, 0);
    // The get runs: the fetched file holds some blocks.
    ASSERT_TRUE(WaitFor([&] { return Vouched(gdir, kName) > 0; }, 30000));
    const int put =
        Exit(StartPut((other ? srv.two : srv.one).port(), bdir, outs_.path() + "/put.out"));
    const bool overlapped = get.Running();
    EXPECT_EQ(get.Wait(), 0);
    EXPECT_EQ(gdir.Read(kName), a) << "the get served a file overwritten meanwhile";
    if (overlapped && backend() == "vanq") {
      ExpectRefusedBusy(put, outs_.path() + "/put.out", "a file being served was overwritten");
    }
    EXPECT_EQ(sdir.Read(kName), put == 0 ? Pattern(size, 44) : a);
  }
}

// A data file replaced under a running put (removed, and a file of the same
// size written in its place) fails the put on both ends.
TEST_P(XferBoth, DataFileReplacedDuringPutFailsIt) {
  TempDir sdir;
  const size_t size = 6000000;
  const auto lines = PutWithMishap(sdir, static_cast<long>(size), 45, [&] {
    std::filesystem::remove(sdir.path() + "/" + kName);
    sdir.Write(kName, Bytes(size, 0));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "failed");
  EXPECT_EQ(lines[0]["error"], DOLV_ERR_STORAGE);
}

INSTANTIATE_TEST_SUITE_P(Backends, XferBoth, ::testing::Values("vanq", "ws"),
                         [](const auto &info) { return info.param; });

}  // namespace
