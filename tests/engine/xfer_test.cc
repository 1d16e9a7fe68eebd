// Whole-file guarantees of both backends through dolv_xfer processes over
// 127.0.0.1: a file is served only when every byte of it is stored and no
// receive of it runs, whatever process or crash came between.
#include <gtest/gtest.h>

#include <filesystem>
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
  // get of kName into dir: dolv_xfer's exit status.
  int Get(uint16_t port, const TempDir &dir) {
    return Exit(Spawn({"get", "--backend", backend(), "--host", "127.0.0.1", "--port",
                       std::to_string(port), "--name", kName, "--dir", dir.path()},
                      outs_.path() + "/get.out"));
  }

  TempDir outs_;
};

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
  // The server's line comes when its side of the transfer has ended.
  std::vector<nlohmann::json> lines;
  EXPECT_TRUE(WaitFor([&] { return !(lines = JsonLines(outs_.path() + "/again.out")).empty(); },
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
  TempDir sdir, cdir;
  const long size = 3 * kMiB;
  cdir.Write(kName, Pattern(static_cast<size_t>(size), 33));
  XferServer srv(sdir.path(), outs_.path() + "/srv.out", {"--count", "1"}, backend());
  ASSERT_TRUE(srv.ok());
  const pid_t put = StartPut(srv.port(), cdir, outs_.path() + "/put.out", "8M");
  ASSERT_GT(put, 0);
  // Blocks are being stored: the receive runs past its handshake.
  ASSERT_TRUE(WaitFor([&] { return Vouched(sdir, kName) > 0; }, 20000));
  std::filesystem::remove_all(sdir.path());
  EXPECT_NE(Exit(put), 0);
  std::vector<nlohmann::json> lines;
  EXPECT_TRUE(WaitFor([&] { return !(lines = JsonLines(outs_.path() + "/srv.out")).empty(); },
                      20000));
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

INSTANTIATE_TEST_SUITE_P(Backends, XferBoth, ::testing::Values("vanq", "ws"),
                         [](const auto &info) { return info.param; });

}  // namespace
