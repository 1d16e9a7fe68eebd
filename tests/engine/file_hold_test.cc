// What a send holds and what a crash leaves, through dolv_xfer processes of
// both backends over 127.0.0.1: a get is served the file it checked at its
// handshake, whole, whatever a put of the name does beside it; a server
// killed inside a receive's set-up leaves no file that a later get is served
// as whole; a folder's name is refused at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "dolv.h"
#include "engine/bitmap.h"
#include "ws/ws_test_util.h"
#include "xfer_process.h"

namespace {

using ws_test::Bytes;
using ws_test::Pattern;
using ws_test::TempDir;
using xfer_process::Exit;
using xfer_process::JsonLines;
using xfer_process::Spawn;
using xfer_process::XferServer;

const std::string kName = "held.bin";

class FileHold : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!xfer_process::Built()) GTEST_SKIP() << "dolv_xfer is not built here";
  }
  const std::string &backend() const { return GetParam(); }

  pid_t StartPut(uint16_t port, const TempDir &from, const std::string &out) {
    return Spawn({"put", "--backend", backend(), "--host", "127.0.0.1", "--port",
                  std::to_string(port), "--file", from.path() + "/" + kName},
                 out);
  }
  pid_t StartGet(uint16_t port, const TempDir &into, const std::string &out) {
    return Spawn({"get", "--backend", backend(), "--host", "127.0.0.1", "--port",
                  std::to_string(port), "--name", kName, "--dir", into.path()},
                 out);
  }
  // A server over dir whose opens of kind ("create" or "read") of files
  // named like match, after the first skip of them, wait ms milliseconds
  // (mark, when not empty, is created as each wait begins).
  std::unique_ptr<XferServer> SlowedServer(const TempDir &dir, const std::string &out,
                                           const std::string &match, const std::string &kind,
                                           int skip, int ms, const std::string &mark = "") {
    const char *was = getenv("ASAN_OPTIONS");
    const std::string asan = was != nullptr ? was : "";
    // Spawned processes inherit the environment: only this server is slowed.
    setenv("LD_PRELOAD", PALUN_BINARY_DIR "/bin/slow_open_shim.so", 1);
    setenv("SLOW_OPEN_MATCH", match.c_str(), 1);
    setenv("SLOW_OPEN_KIND", kind.c_str(), 1);
    setenv("SLOW_OPEN_SKIP", std::to_string(skip).c_str(), 1);
    setenv("SLOW_OPEN_MS", std::to_string(ms).c_str(), 1);
    if (!mark.empty()) setenv("SLOW_OPEN_MARK", mark.c_str(), 1);
    // A sanitizer runtime otherwise insists on being loaded first.
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
    auto srv = std::make_unique<XferServer>(dir.path(), out, std::vector<std::string>{}, backend());
    for (const char *var : {"LD_PRELOAD", "SLOW_OPEN_MATCH", "SLOW_OPEN_KIND", "SLOW_OPEN_SKIP",
                            "SLOW_OPEN_MS", "SLOW_OPEN_MARK"})
      unsetenv(var);
    if (was != nullptr) {
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    return srv;
  }
  // The error of the last JSON line of a dolv_xfer output; 1 without one.
  static long LastError(const std::string &out) {
    const auto lines = JsonLines(out);
    return lines.empty() ? 1 : lines.back()["error"].get<long>();
  }

  TempDir outs_;
};

// Two servers over one folder; a get from the first and, 0 to 50 ms later, a
// put of the name at another size through the second, round after round.
// Every open of the file by the first server after the two of a get's check
// (its hold and its size) is slowed, which stretches any gap between the
// check and the reading of the file. A get that completes holds a whole file: the old one it checked (or
// the new one, put before the get looked); never the head of the new one at
// the old size.
TEST_P(FileHold, GetBesideAPutOfAnotherSizeServesAWholeFile) {
  TempDir sdir, cdir;
  const Bytes old = Pattern(13160, 51);
  const Bytes bigger = Pattern(26320, 52);
  cdir.Write(kName, bigger);
  XferServer two(sdir.path(), outs_.path() + "/two.out", {}, backend());
  ASSERT_TRUE(two.ok());
  constexpr int kRounds = 20;
  int old_served = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(sdir.path() + "/" + kName);
    std::filesystem::remove(sdir.path() + "/." + kName + ".qmf");
    sdir.Write(kName, old);
    auto one = SlowedServer(sdir, outs_.path() + "/one.out", kName, "read", 2, 300);
    ASSERT_TRUE(one->ok());
    TempDir gdir;
    const pid_t get = StartGet(one->port(), gdir, outs_.path() + "/get.out");
    ASSERT_GT(get, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50000 / (kRounds - 1)));
    const pid_t put = StartPut(two.port(), cdir, outs_.path() + "/put.out");
    ASSERT_GT(put, 0);
    const int got = Exit(get);
    Exit(put);
    if (got != 0) continue;
    const Bytes fetched = gdir.Read(kName);
    EXPECT_TRUE(fetched == old || fetched == bigger)
        << "a get completed with " << fetched.size() << " bytes of no whole file";
    old_served += fetched == old;
  }
  // The puts ran beside gets that held the file: most of them were refused.
  EXPECT_GT(old_served, 0);
}

// How the server is killed while a put's receive sets itself up.
struct CrashCase {
  const char *name;
  long stored;  // bytes of the name stored before the put; -1 for none
};

class SetUpCrash : public FileHold {};

// A server is killed while the receive of a 2 MB put makes its resume file
// (slowed by a preloaded library until the test has killed it). A fresh
// server then serves a get of the name only with whole bytes of a sender:
// the file stored before (replace), never zeros; and the name stays usable.
TEST_P(SetUpCrash, KilledWhileTheResumeFileIsMadeServesNoFileAsWhole) {
  for (const CrashCase &c : {CrashCase{"new name", -1}, CrashCase{"replace by another size", 700000}}) {
    SCOPED_TRACE(c.name);
    TempDir sdir, cdir;
    const Bytes data = Pattern(2000000, 61);
    const Bytes stored = c.stored < 0 ? Bytes{} : Pattern(static_cast<size_t>(c.stored), 62);
    cdir.Write(kName, data);
    if (c.stored >= 0) sdir.Write(kName, stored);
    const std::string mark = outs_.path() + "/in-resume-file";
    std::filesystem::remove(mark);
    // Every making of a resume file waits until the test has killed the server.
    auto slowed = SlowedServer(sdir, outs_.path() + "/slowed.out", ".*.qmf", "create", 0, 60000,
                               mark);
    ASSERT_TRUE(slowed->ok());
    const pid_t put = StartPut(slowed->port(), cdir, outs_.path() + "/put.out");
    ASSERT_GT(put, 0);
    const bool inside = testing_util::Eventually(
        [&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30));
    slowed->Kill();
    kill(put, SIGKILL);
    Exit(put);
    ASSERT_TRUE(inside) << "the receive never made a resume file";

    XferServer fresh(sdir.path(), outs_.path() + "/fresh.out", {}, backend());
    ASSERT_TRUE(fresh.ok());
    TempDir gdir;
    if (Exit(StartGet(fresh.port(), gdir, outs_.path() + "/get.out")) == 0) {
      EXPECT_TRUE(c.stored >= 0 && gdir.Read(kName) == stored)
          << "served " << gdir.Read(kName).size() << " bytes as whole";
    }
    ASSERT_EQ(Exit(StartPut(fresh.port(), cdir, outs_.path() + "/again.out")), 0);
    TempDir again;
    ASSERT_EQ(Exit(StartGet(fresh.port(), again, outs_.path() + "/get2.out")), 0);
    EXPECT_EQ(again.Read(kName), data);
  }
}

// A get of a name that is a folder is refused at its handshake as not found,
// not left to time out.
TEST_P(FileHold, GetOfAFolderIsRefusedAtOnce) {
  TempDir sdir, gdir;
  ASSERT_EQ(mkdir((sdir.path() + "/" + kName).c_str(), 0755), 0);
  XferServer srv(sdir.path(), outs_.path() + "/srv.out", {}, backend());
  ASSERT_TRUE(srv.ok());
  const std::string out = outs_.path() + "/get.out";
  EXPECT_NE(Exit(StartGet(srv.port(), gdir, out)), 0);
  EXPECT_EQ(LastError(out), backend() == "vanq" ? DOLV_ERR_REMOTE_NOT_FOUND : DOLV_ERR_NOT_FOUND);
  EXPECT_FALSE(gdir.Exists(kName));
}

// The exit status of pid within 60 s; otherwise it is killed and -2.
int ExitWithin(pid_t pid) {
  int status = 0;
  const bool ended = testing_util::Eventually(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    kill(pid, SIGKILL);
    Exit(pid);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Block size of the backend's dolv_xfer transfers.
int BlockOf(const std::string &backend) { return backend == "vanq" ? 1316 : 992; }

// How a get's folder holds an older, longer copy of the 3 MB file it fetches.
struct LocalCopy {
  const char *what;
  long bytes;         // of the older copy
  long state_size;    // file size of a resume file beside it; 0 for none
  long state_blocks;  // blocks that resume file claims
};

// A get into a folder holding a longer copy of the name (left by an older
// 6 MB file, with or without a resume file of an interrupted or failed
// get) starts from scratch and completes with the server's 3 MB, whatever
// the resume file claims.
TEST_P(FileHold, GetOverALongerLocalCopyStartsFromScratch) {
  const Bytes served = Pattern(3000000, 71);
  const Bytes older = Pattern(6000000, 72);
  const long all = (3000000 + BlockOf(backend()) - 1) / BlockOf(backend());
  const long part = 4000000 / BlockOf(backend());
  for (const LocalCopy &c : {LocalCopy{"no resume file", 6000000, 0, 0},
                             LocalCopy{"a resume file claiming every block", 6000000, 3000000, all},
                             LocalCopy{"cut short, then the served file shrank",
                                       part * BlockOf(backend()), 6000000, part}}) {
    SCOPED_TRACE(c.what);
    TempDir sdir, gdir;
    sdir.Write(kName, served);
    gdir.Write(kName, Bytes(older.begin(), older.begin() + c.bytes));
    if (c.state_size > 0) {
      const StdStorageInfo info = ws_test::WholeFiles(gdir.path());
      IOUtilOps *io = std_storage_new(&info);
      ASSERT_NE(io, nullptr);
      BitmapList *bm = CreateBitmapList(c.state_size, 0, BlockOf(backend()));
      ASSERT_NE(bm, nullptr);
      for (long b = 0; b < c.state_blocks; ++b) BitmapListSetBit(bm, b);
      EXPECT_EQ(SaveQMFFile(bm, io, kName.c_str()), 0);
      DestroyBitmapList(bm);
      std_storage_free(io);
    }
    XferServer srv(sdir.path(), outs_.path() + "/srv.out", {}, backend());
    ASSERT_TRUE(srv.ok());
    const std::string out = outs_.path() + "/get.out";
    ASSERT_EQ(ExitWithin(StartGet(srv.port(), gdir, out)), 0) << "error " << LastError(out);
    EXPECT_TRUE(gdir.Read(kName) == served) << gdir.Read(kName).size() << " bytes";
    EXPECT_FALSE(gdir.Exists("." + kName + ".qmf"));
  }
}

// Lets every open of the FIFO at path that waits for a writer go on: a
// server stuck in one would otherwise outlive the test.
struct FifoReleaser {
  std::string path;
  ~FifoReleaser() {
    const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
  }
};

// A FIFO and a socket in the served folder: a get of either is refused at
// once as not found, the server goes on serving its files and ends on
// SIGTERM; a get into a folder where the name is a FIFO is refused at once
// and leaves the FIFO as it was.
TEST_P(FileHold, FifoOrSocketInTheFolderIsRefusedAtOnce) {
  TempDir sdir, gdir, fdir;
  const Bytes data = Pattern(200000, 81);
  sdir.Write(kName, data);
  ASSERT_EQ(mkfifo((sdir.path() + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((fdir.path() + "/" + kName).c_str(), 0644), 0);
  FifoReleaser release_served{sdir.path() + "/pipe"}, release_local{fdir.path() + "/" + kName};
  testing_dolv::BoundSocket sock(sdir.path() + "/sock");
  ASSERT_TRUE(sock.ok);
  auto srv = std::make_unique<XferServer>(sdir.path(), outs_.path() + "/srv.out",
                                          std::vector<std::string>{}, backend());
  ASSERT_TRUE(srv->ok());
  const long not_found = backend() == "vanq" ? DOLV_ERR_REMOTE_NOT_FOUND : DOLV_ERR_NOT_FOUND;
  for (const char *name : {"pipe", "sock"}) {
    SCOPED_TRACE(name);
    const std::string out = outs_.path() + "/get.out";
    const pid_t get = Spawn({"get", "--backend", backend(), "--host", "127.0.0.1", "--port",
                             std::to_string(srv->port()), "--name", name, "--dir", gdir.path()},
                            out);
    EXPECT_NE(ExitWithin(get), 0);
    EXPECT_EQ(LastError(out), not_found);
    EXPECT_FALSE(gdir.Exists(name));
  }
  const std::string out = outs_.path() + "/get.out";
  EXPECT_EQ(ExitWithin(StartGet(srv->port(), gdir, out)), 0) << "error " << LastError(out);
  EXPECT_TRUE(gdir.Read(kName) == data);

  const int into_fifo = ExitWithin(StartGet(srv->port(), fdir, out));
  EXPECT_NE(into_fifo, 0);
  EXPECT_NE(into_fifo, -2) << "the get blocked on the local FIFO";
  struct stat st;
  ASSERT_EQ(lstat((fdir.path() + "/" + kName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const pid_t pid = srv->Pid();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_NE(ExitWithin(pid), -2) << "the server did not end on SIGTERM";
  srv->Forget();
}

// A served name swapped by rename(2) between a 300,000- and a 900,000-byte
// file while gets run: a get that completes holds one of the two whole,
// never the head of the larger at the smaller's size.
TEST_P(FileHold, RenameSwapUnderGetsNeverCompletesAShortFile) {
  TempDir sdir;
  const Bytes small = Pattern(300000, 91);
  const Bytes big = Pattern(900000, 92);
  sdir.Write("small.src", small);
  sdir.Write("big.src", big);
  const std::string at = sdir.path() + "/" + kName;
  const std::string tmp = sdir.path() + "/swap.tmp";
  ASSERT_EQ(link((sdir.path() + "/small.src").c_str(), at.c_str()), 0);
  XferServer srv(sdir.path(), outs_.path() + "/srv.out", {}, backend());
  ASSERT_TRUE(srv.ok());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (bool to_big = true; !stop.load(); to_big = !to_big) {
      link((sdir.path() + (to_big ? "/big.src" : "/small.src")).c_str(), tmp.c_str());
      rename(tmp.c_str(), at.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int completed = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    TempDir gdir;
    if (ExitWithin(StartGet(srv.port(), gdir, outs_.path() + "/get.out")) != 0) continue;
    ++completed;
    const Bytes got = gdir.Read(kName);
    EXPECT_TRUE(got == small || got == big) << "completed with " << got.size() << " bytes";
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(completed, 0);
}

// Two gets of the name into one folder from two servers with other bytes:
// the second, started once the first writes, is refused at once as busy
// with a sentence that names the local file; the first completes with its
// server's bytes.
TEST_P(FileHold, SecondGetIntoOneFolderIsRefusedBusy) {
  TempDir xdir, ydir, gdir;
  const Bytes x = Pattern(2000000, 101);
  xdir.Write(kName, x);
  ydir.Write(kName, Pattern(2000000, 102));
  XferServer one(xdir.path(), outs_.path() + "/one.out", {}, backend());
  XferServer two(ydir.path(), outs_.path() + "/two.out", {}, backend());
  ASSERT_TRUE(one.ok() && two.ok());
  const std::string first_out = outs_.path() + "/first.out";
  const pid_t first = Spawn({"get", "--backend", backend(), "--host", "127.0.0.1", "--port",
                             std::to_string(one.port()), "--name", kName, "--dir", gdir.path(),
                             "--rate", "4M"},
                            first_out);
  ASSERT_GT(first, 0);
  // The first get has written the head of its file: it holds the file.
  const Bytes head(x.begin(), x.begin() + 1000);
  auto wrote = [&] { return testing_dolv::ReadAt(gdir.path() + "/" + kName, 0, 1000) == head; };
  bool ended = false;
  ASSERT_TRUE(testing_util::Eventually(
      [&] { return wrote() || (ended = waitpid(first, nullptr, WNOHANG) == first); },
      std::chrono::seconds(60)));
  ASSERT_FALSE(ended) << "the first get ended before it wrote";
  const std::string second_out = outs_.path() + "/second.out";
  EXPECT_EQ(ExitWithin(StartGet(two.port(), gdir, second_out)), 1);
  const auto lines = JsonLines(second_out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["error"].get<long>(), DOLV_ERR_BUSY);
  const std::string message = lines.back()["message"].get<std::string>();
  EXPECT_NE(message.find("the local file is busy"), std::string::npos) << message;
  EXPECT_NE(message.find(gdir.path() + "/" + kName), std::string::npos) << message;
  EXPECT_EQ(ExitWithin(first), 0) << "error " << LastError(first_out);
  EXPECT_TRUE(gdir.Read(kName) == x);
}

// How a get ends before its first byte.
enum class Before { kRefused, kInterrupted, kServerKilled };

// A complete local file of the name, without a resume file, is left exactly
// as it was (bytes, size, no resume file) by a get that ends before its
// first byte: refused (the server has no such file), interrupted (SIGINT)
// or left by its server (killed) while the server checks the file.
TEST_P(FileHold, GetEndedBeforeItsFirstByteLeavesTheLocalFile) {
  const Bytes local = Pattern(500000, 111);
  for (Before how : {Before::kRefused, Before::kInterrupted, Before::kServerKilled}) {
    SCOPED_TRACE(int(how));
    TempDir sdir, gdir;
    gdir.Write(kName, local);
    if (how != Before::kRefused) sdir.Write(kName, Pattern(2000000, 112));
    const std::string mark = outs_.path() + "/in-open";
    std::filesystem::remove(mark);
    // The server's check of the file (its first read-only open) waits until
    // the test is done with it.
    auto srv = how == Before::kRefused
                   ? std::make_unique<XferServer>(sdir.path(), outs_.path() + "/srv.out",
                                                  std::vector<std::string>{}, backend())
                   : SlowedServer(sdir, outs_.path() + "/srv.out", kName, "read", 0, 60000, mark);
    ASSERT_TRUE(srv->ok());
    const std::string out = outs_.path() + "/get.out";
    const pid_t get = StartGet(srv->port(), gdir, out);
    ASSERT_GT(get, 0);
    if (how != Before::kRefused) {
      ASSERT_TRUE(testing_util::Eventually([&] { return std::filesystem::exists(mark); },
                                           std::chrono::seconds(30)));
      if (how == Before::kInterrupted) kill(get, SIGINT);
      if (how == Before::kServerKilled) srv->Kill();
    }
    const int rc = ExitWithin(get);
    EXPECT_EQ(rc, how == Before::kInterrupted ? 128 + SIGINT : 1) << "error " << LastError(out);
    EXPECT_TRUE(gdir.Read(kName) == local) << gdir.Read(kName).size() << " bytes";
    EXPECT_FALSE(gdir.Exists("." + kName + ".qmf"));
    srv->Kill();  // a server still stalled in its open would hold up its stop
  }
}

// A get interrupted once it has written keeps what it has with a resume
// file that vouches only for served bytes; run again, it completes.
TEST_P(FileHold, GetInterruptedAfterItsFirstByteResumes) {
  TempDir sdir, gdir;
  const Bytes served = Pattern(2000000, 121);
  sdir.Write(kName, served);
  gdir.Write(kName, Pattern(500000, 122));
  XferServer srv(sdir.path(), outs_.path() + "/srv.out", {}, backend());
  ASSERT_TRUE(srv.ok());
  const std::string out = outs_.path() + "/get.out";
  const pid_t get = Spawn({"get", "--backend", backend(), "--host", "127.0.0.1", "--port",
                           std::to_string(srv.port()), "--name", kName, "--dir", gdir.path(),
                           "--rate", "4M"},
                          out);
  ASSERT_GT(get, 0);
  int status = 0;
  ASSERT_TRUE(testing_util::Eventually(
      [&] { return gdir.Exists("." + kName + ".qmf") || waitpid(get, &status, WNOHANG) == get; },
      std::chrono::seconds(60)));
  ASSERT_TRUE(gdir.Exists("." + kName + ".qmf")) << "the get ended before it wrote";
  kill(get, SIGINT);
  EXPECT_EQ(ExitWithin(get), 128 + SIGINT);
  ASSERT_TRUE(gdir.Exists("." + kName + ".qmf"));
  const StdStorageInfo info = ws_test::WholeFiles(gdir.path());
  IOUtilOps *io = std_storage_new(&info);
  ASSERT_NE(io, nullptr);
  BitmapList *bm = LoadQMFFile(io, kName.c_str());
  std_storage_free(io);
  ASSERT_NE(bm, nullptr);
  const Bytes part = gdir.Read(kName);
  const int64_t block = bm->block_size;
  for (int64_t b = 0; b * block < int64_t(served.size()); ++b) {
    // Newly set: the resume file did not vouch for it.
    if (BitmapListSetBit(bm, b) == 1) continue;
    const size_t at = size_t(b * block);
    const size_t n = std::min(size_t(block), served.size() - at);
    ASSERT_GE(part.size(), at + n);
    ASSERT_TRUE(std::equal(part.begin() + long(at), part.begin() + long(at + n),
                           served.begin() + long(at)))
        << "block " << b << " vouched for but not served bytes";
  }
  DestroyBitmapList(bm);
  EXPECT_EQ(ExitWithin(StartGet(srv.port(), gdir, out)), 0) << "error " << LastError(out);
  EXPECT_TRUE(gdir.Read(kName) == served);
  EXPECT_FALSE(gdir.Exists("." + kName + ".qmf"));
}

// A put interrupted (SIGINT) while the server receives it, run again at
// once, round after round: the server is still ending the interrupted
// receive, and the rerun waits for it rather than being refused busy; it
// completes, and the server refuses nothing.
TEST_P(FileHold, PutRerunAtOnceAfterAnInterruptIsServed) {
  TempDir sdir, cdir;
  const Bytes data = Pattern(4000000, 131);
  cdir.Write(kName, data);
  const std::string srv_out = outs_.path() + "/srv.out";
  XferServer srv(sdir.path(), srv_out, {}, backend());
  ASSERT_TRUE(srv.ok());
  const std::string out = outs_.path() + "/put.out";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(sdir.path() + "/" + kName);
    std::filesystem::remove(sdir.path() + "/." + kName + ".qmf");
    const pid_t put = Spawn({"put", "--backend", backend(), "--host", "127.0.0.1", "--port",
                             std::to_string(srv.port()), "--file", cdir.path() + "/" + kName,
                             "--rate", "8M"},
                            outs_.path() + "/first.out");
    ASSERT_GT(put, 0);
    // The server receives it: the file and its resume file are there.
    bool ended = false;
    ASSERT_TRUE(testing_util::Eventually(
        [&] {
          ended = waitpid(put, nullptr, WNOHANG) == put;
          return ended || (sdir.Exists(kName) && sdir.Exists("." + kName + ".qmf"));
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(ended) << "the put ended before it was interrupted";
    kill(put, SIGINT);
    ExitWithin(put);
    EXPECT_EQ(ExitWithin(StartPut(srv.port(), cdir, out)), 0) << "error " << LastError(out);
  }
  EXPECT_TRUE(sdir.Read(kName) == data);
  for (const auto &line : JsonLines(srv_out)) EXPECT_NE(line["event"], "refused") << line.dump();
}

INSTANTIATE_TEST_SUITE_P(Backends, FileHold, ::testing::Values("vanq", "ws"),
                         [](const auto &info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, SetUpCrash, ::testing::Values("vanq", "ws"),
                         [](const auto &info) { return info.param; });

}  // namespace
