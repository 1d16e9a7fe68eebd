// Transfer tasks end to end, in process: a file-system entry on a temp folder,
// the zone server stand-in receiving the state reports, a stub firewall
// program recording its argv, and real engine clients on 127.0.0.1 sending
// and fetching segments through the tasks' servers.
#include "node/service/task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <sstream>

#include "../../utils/log/capture.h"
#include "../../free_port.h"
#include "task_fixture.h"
#include "tests/utils/db/test_db.h"

extern char** environ;

namespace node::service {
namespace {

PeerOptions Rate(int bps) {
  PeerOptions o;
  o.rate_bps = bps;
  return o;
}
PeerOptions TokenOf(std::string name) {
  PeerOptions o;
  o.token_name = std::move(name);
  return o;
}

// The transfer tests run on both backends: the same tasks, segment gate,
// authorization and reports whatever carries the bytes.
class TransferTest : public TaskTest, public ::testing::WithParamInterface<int> {
 protected:
  UploadReq Upload(const FileInfo& f, std::vector<std::string> segs, std::string task_id = "task-up") {
    UploadReq req = TaskTest::Upload(f, std::move(segs), std::move(task_id));
    req.DolvBackend = GetParam();
    return req;
  }
  DownloadReq Download(const FileInfo& f, std::vector<std::string> segs, std::string task_id = "task-down") {
    DownloadReq req;
    req.TaskId = std::move(task_id);
    req.File = f;
    req.Segments = std::move(segs);
    req.DolvBackend = GetParam();
    return req;
  }
  PeerOptions Backend(PeerOptions o = {}) const {
    o.backend = static_cast<DOLV_BACKEND_TYPE>(GetParam());
    return o;
  }
  testing_dolv::PeerResult Put(const std::string& dir, int port, const std::string& name, PeerOptions o = {}) {
    return PeerPut(dir, static_cast<uint16_t>(port), name, Backend(std::move(o)));
  }
  testing_dolv::PeerResult Get(const std::string& dir, int port, const std::string& name, PeerOptions o = {}) {
    return PeerGet(dir, static_cast<uint16_t>(port), name, Backend(std::move(o)));
  }
  std::string Protocol() const { return GetParam() == 1 ? "tcp" : "udp"; }
};

INSTANTIATE_TEST_SUITE_P(Backends, TransferTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 1 ? "ws" : "vanq"; });

TEST_P(TransferTest, UploadOfTwoSegmentsThenDownloadBack) {
  const FileInfo file = File(500000, 2, 300000);
  const std::string data = Pattern(500000, 1);
  WriteClient(Seg(1), data.substr(0, 300000));
  WriteClient(Seg(2), data.substr(300000));

  TaskRsp up = StartUpload(Upload(file, {Seg(1), Seg(2)}));
  ASSERT_GT(up.Port, 0);
  EXPECT_EQ(up.StorageUrl, fmt::format("fs://zone-1/5f0c1a2b3c4d5e6f70819203/{}/{}/{}", entry_name_, kPackage, kFileId));
  EXPECT_TRUE(up.Host.empty());
  EXPECT_TRUE(up.Token.empty());
  EXPECT_EQ(up.DolvBackend, GetParam());
  EXPECT_EQ(Put(tmp_ / "client", up.Port, Seg(1)).rc, 0);
  EXPECT_EQ(Put(tmp_ / "client", up.Port, Seg(2)).rc, 0);
  mng_->Wait();

  EXPECT_EQ(ReadAll(Stored(Seg(1))), data.substr(0, 300000));
  EXPECT_EQ(ReadAll(Stored(Seg(2))), data.substr(300000));
  EXPECT_FALSE(fs::exists(Stored("." + Seg(1) + ".qmf")));
  for (auto [seg, size] : {std::pair{Seg(1), 300000}, std::pair{Seg(2), 200000}}) {
    auto last = LastOf(seg);
    ASSERT_TRUE(last) << seg;
    EXPECT_EQ(last->State, TaskState::kFinished);
    EXPECT_EQ(last->AccuBytes, static_cast<uint64_t>(size));
    EXPECT_EQ(last->StorageName, entry_name_);
    EXPECT_EQ(last->Operation, 1);
  }
  // The report loop may post a segment in progress before the task's own
  // report thread posts its start record; of the task's records the start
  // comes first.
  const auto states = States();
  auto first = std::find_if(states.begin(), states.end(), [](const TaskState& st) { return st.SegmentId.empty(); });
  ASSERT_NE(first, states.end());
  EXPECT_EQ(first->State, TaskState::kRunning) << "the start record comes first";
  auto end = EndRecord("task-up");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, TaskState::kFinished);
  EXPECT_EQ(end->TotalBytes, 500000u);
  EXPECT_EQ(mng_->Count(), 0u);
  // The port is free again: handed out once more.
  scheduler_->SetNext(static_cast<uint16_t>(up.Port));
  auto again = FetchPort(Protocol());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, up.Port);
  ReleasePort(Protocol(), *again);
  EXPECT_EQ(FirewallLog(), fmt::format("-I INPUT -p {0} --dport {1} -m comment --comment palun_node -j ACCEPT\n"
                                       "-D INPUT -p {0} --dport {1} -m comment --comment palun_node -j ACCEPT\n",
                                       Protocol(), up.Port));

  DownloadReq down = Download(file, {Seg(1), Seg(2)});
  down.File->Storage = up.StorageUrl;
  TaskRsp rsp;
  ASSERT_TRUE(CreateDownloadTask(down, rsp, *mng_));
  EXPECT_TRUE(rsp.StorageUrl.empty());
  EXPECT_EQ(rsp.DolvBackend, GetParam());
  fs::create_directories(tmp_ / "back");
  EXPECT_EQ(Get(tmp_ / "back", rsp.Port, Seg(1)).rc, 0);
  EXPECT_EQ(Get(tmp_ / "back", rsp.Port, Seg(2)).rc, 0);
  mng_->Wait();
  EXPECT_TRUE(Same(ReadAll(tmp_ / "back" + "/" + Seg(1)) + ReadAll(tmp_ / "back" + "/" + Seg(2)), data));
  auto down_end = EndRecord("task-down");
  ASSERT_TRUE(down_end);
  EXPECT_EQ(down_end->State, TaskState::kFinished);
}

// Whole-file mode: the segments land at their offsets in one file bearing the
// file's name, which gets the file's permission bits only (no setuid).
TEST_P(TransferTest, WholeFileUploadAssemblesTheFile) {
  FileInfo file = File(500000, 2, 300000);
  file.StorageMode = 1;
  file.Name = "data.bin";
  file.Path = "dir";
  file.Mode = 04640;
  const std::string data = Pattern(500000, 10);
  WriteClient(Seg(1), data.substr(0, 300000));
  WriteClient(Seg(2), data.substr(300000));
  TaskRsp rsp = StartUpload(Upload(file, {Seg(2), Seg(1)}));
  EXPECT_EQ(rsp.StorageUrl,
            fmt::format("fs://zone-1/5f0c1a2b3c4d5e6f70819203/{}/{}/dir/data.bin", entry_name_, kPackage));
  EXPECT_EQ(Put(tmp_ / "client", rsp.Port, Seg(2)).rc, 0);
  EXPECT_EQ(Put(tmp_ / "client", rsp.Port, Seg(1)).rc, 0);
  mng_->Wait();
  const std::string stored = tmp_ / "store/" + kPackage + "/dir/data.bin";
  EXPECT_TRUE(Same(ReadAll(stored), data));
  EXPECT_EQ(static_cast<int>(fs::status(stored).permissions() & fs::perms::all), 0640);
  EXPECT_EQ(EndRecord("task-up")->State, TaskState::kFinished);
}

TEST_F(TaskTest, StopBeforeConnectEndsWithStateThree) {
  const FileInfo file = File(1000, 1, 1000);
  TaskRsp rsp = StartUpload(Upload(file, {Seg(1)}));
  mng_->StopTask("task-up");
  mng_->StopTask("no-such-task");
  mng_->Wait();
  auto end = EndRecord("task-up");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, TaskState::kFailed);
  EXPECT_FALSE(fs::exists(Stored(Seg(1))));
}

// Upload tasks nobody sends to leave none of the folders their write path
// made, in either storage mode; a folder that holds other data stays.
TEST_F(TaskTest, UploadThatStoresNothingLeavesNoFolders) {
  FileInfo whole = File(1000, 1, 1000);
  whole.StorageMode = 1;
  whole.Name = "data.bin";
  whole.Path = "a/b";
  int n = 0;
  for (const FileInfo& file : {File(1000, 1, 1000), whole}) {
    const std::string id = fmt::format("idle-{}", n++);
    StartUpload(Upload(file, {Seg(1)}, id));
    ASSERT_FALSE(fs::is_empty(tmp_ / "store")) << id;
    mng_->StopTask(id);
    mng_->Wait();
    EXPECT_EQ(EndRecord(id)->State, TaskState::kFailed) << id;
    EXPECT_TRUE(fs::is_empty(tmp_ / "store")) << id;
  }
  fs::create_directories(tmp_ / "store" + "/" + kPackage + "/other");
  StartUpload(Upload(File(1000, 1, 1000), {Seg(1)}, "idle-beside"));
  mng_->StopTask("idle-beside");
  mng_->Wait();
  EXPECT_FALSE(fs::exists(tmp_ / "store" + "/" + kPackage + "/" + kFileId));
  EXPECT_TRUE(fs::is_directory(tmp_ / "store" + "/" + kPackage + "/other"));
}

// The data root taken away under the node: the next upload makes it again
// where its write path makes folders; a root that cannot be used is named in
// the answer, and in the log of an upload that ends without its data.
TEST_F(TaskTest, GoneDataRootIsMadeAgainOrNamed) {
  auto capture = AddLogCapture();
  const std::string root = tmp_ / "store";
  const FileInfo file = File(1000, 1, 1000);
  StartUpload(Upload(file, {Seg(1)}, "gone-1"));
  fs::remove_all(root);
  mng_->StopTask("gone-1");
  mng_->Wait();
  EXPECT_TRUE(capture->Awaits(fmt::format("storage root {}: No such file or directory", root)));

  for (const bool by_url : {false, true}) {
    fs::remove_all(root);
    UploadReq req = Upload(file, {Seg(1)}, by_url ? "gone-url" : "gone-name");
    if (by_url) {
      req.StorageName.clear();
      req.File->Storage = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
    }
    StartUpload(req);
    EXPECT_TRUE(fs::is_directory(root + "/" + kPackage + "/" + kFileId)) << by_url;
    mng_->StopTask(req.TaskId);
    mng_->Wait();
  }

  // A root that cannot be measured: the answer says which and why.
  fs::remove_all(root);
  fs::create_symlink(root, root);
  UploadReq req = Upload(file, {Seg(1)}, "gone-loop");
  req.StorageName.clear();
  req.File->Storage = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
  TaskRsp rsp;
  auto r = CreateUploadTask(req, rsp, *mng_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 153);
  EXPECT_EQ(r.error().Reason,
            fmt::format("no storage space: storage root {}: {}", root, std::strerror(ELOOP)));
  fs::remove(root);
  fs::create_directory(root);
}

TEST_P(TransferTest, StopMidTransferEndsSegmentAndTaskWithStateThree) {
  const uint64_t size = 4 << 20;
  const FileInfo file = File(size, 1, size);
  WriteClient(Seg(1), Pattern(size, 2));
  TaskRsp rsp = StartUpload(Upload(file, {Seg(1)}));
  testing_dolv::PeerResult put;
  std::thread client([&] { put = Put(tmp_ / "client", rsp.Port, Seg(1), Rate(4000000)); });
  WaitBytes("task-up", Seg(1), 1);
  mng_->StopTask("task-up");
  client.join();
  mng_->Wait();
  EXPECT_NE(put.rc, 0);
  auto seg = LastOf(Seg(1));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->State, TaskState::kFailed);
  auto end = EndRecord("task-up");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, TaskState::kFailed);
}

TEST_P(TransferTest, ResumeAfterKilledClientMovesOnlyTheMissingPart) {
  const uint64_t size = 4 << 20;
  const FileInfo file = File(size, 1, size);
  const std::string data = Pattern(size, 3);
  WriteClient(Seg(1), data);
  TaskRsp rsp = StartUpload(Upload(file, {Seg(1)}));

  const std::string tool = PALUN_DOLV_PEER;
  const std::string port = std::to_string(rsp.Port);
  std::vector<std::string> args = {tool, "put", tmp_ / "client", port, Seg(1), "4000000", std::to_string(GetParam())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  WaitBytes("task-up", Seg(1), size / 4);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);

  // The node's side of the killed transfer ends by its receive time-out; the
  // client comes back after that.
  auto task = mng_->Get("task-up");
  ASSERT_TRUE(task);
  testing_util::Eventually([&] { return task->SegmentState(Seg(1))->State != TaskState::kRunning; }, 30s);
  ASSERT_EQ(task->SegmentState(Seg(1))->State, TaskState::kFailed);
  task.reset();
  // The segment is reported failed a moment before the engine lets go of
  // the killed transfer's file: a client back within it is told busy.
  int rc = 0;
  testing_util::Eventually([&] {
    rc = Put(tmp_ / "client", rsp.Port, Seg(1)).rc;
    return rc != DOLV_ERR_BUSY && rc != DOLV_ERR_REMOTE_BUSY;
  }, 30s);
  ASSERT_EQ(rc, 0);
  mng_->Wait();
  EXPECT_EQ(ReadAll(Stored(Seg(1))), data);
  auto seg = LastOf(Seg(1));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->State, TaskState::kFinished);
  EXPECT_EQ(seg->AccuBytes, size);
  EXPECT_GT(seg->Bytes, 0u);
  EXPECT_LT(seg->Bytes, size) << "the resumed transfer moved the whole segment again";
  // While it ran, the report loop posted the segment in progress.
  const auto states = States();
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [&](const TaskState& st) {
    return st.SegmentId == Seg(1) && st.State == TaskState::kRunning && st.AccuBytes > 0;
  }));
}

TEST_P(TransferTest, DishonestPeersAreRefusedAndTheHonestOneServed) {
  // Four refused clients, each a start of its own, come before the honest one
  // without a peer accepted in between: the fast options' three 1 s waits were
  // a guess at how quickly a machine runs them.
  TaskOptions slow_peers = FastOptions();
  slow_peers.accept_timeout = 5s;
  UseOptions(slow_peers);
  auto capture = AddLogCapture();
  const FileInfo file = File(500000, 2, 300000);
  const std::string data = Pattern(300000, 4);
  WriteClient(Seg(1), data);
  WriteClient(Seg(2) + "x", Pattern(100, 5));
  WriteClient(Seg(3), Pattern(1000, 6));
  WriteClient("long", Pattern(300001, 7));
  TaskRsp rsp = StartUpload(Upload(file, {Seg(1), Seg(2)}));
  const std::string dir = tmp_ / "client";

  struct Case {
    const char* what;
    std::function<testing_dolv::PeerResult()> attempt;
    std::string name;  // must not appear in storage
  };
  // The size case sends a file of another size under the segment's name.
  fs::create_directories(tmp_ / "big");
  std::ofstream(tmp_ / "big" + "/" + Seg(2), std::ios::binary) << Pattern(300000, 8);
  const std::vector<Case> cases = {
      {"wrong token", [&] { return Put(dir, rsp.Port, Seg(1), TokenOf(Seg(2))); }, Seg(1)},
      {"another segment's name", [&] { return Put(dir, rsp.Port, Seg(3)); }, Seg(3)},
      {"another size", [&] { return Put(tmp_ / "big", rsp.Port, Seg(2)); }, Seg(2)},
      {"fetch from an upload task", [&] { return Get(tmp_ / "big", rsp.Port, Seg(1)); }, Seg(1)},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.attempt().rc, 0) << c.what;
    EXPECT_FALSE(fs::exists(Stored(c.name))) << c.what;
    EXPECT_FALSE(fs::exists(Stored("." + c.name + ".qmf"))) << c.what;
  }
  // The log names the cause of each refusal of the gate.
  EXPECT_TRUE(capture->Awaits(fmt::format("refused to store \"{}\": not a segment of this task", Seg(3))));
  EXPECT_TRUE(capture->Awaits(
      fmt::format("refused to store \"{}\": the peer announced 300000 bytes, the segment holds 200000", Seg(2))));
  ASSERT_TRUE(mng_->Get("task-up")) << "the task ended before the honest client came";
  EXPECT_EQ(Put(dir, rsp.Port, Seg(1)).rc, 0);
  EXPECT_EQ(ReadAll(Stored(Seg(1))), data);
  mng_->StopTask("task-up");
  mng_->Wait();
  EXPECT_EQ(LastOf(Seg(1))->State, TaskState::kFinished);
  EXPECT_FALSE(LastOf(Seg(2)));

  // A download task takes nothing in.
  DownloadReq down = Download(file, {Seg(1), Seg(2)});
  down.File->Storage = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
  TaskRsp drsp;
  ASSERT_TRUE(CreateDownloadTask(down, drsp, *mng_));
  EXPECT_NE(Put(tmp_ / "big", drsp.Port, Seg(2)).rc, 0);
  EXPECT_FALSE(fs::exists(Stored(Seg(2))));
  fs::create_directories(tmp_ / "back");
  EXPECT_EQ(Get(tmp_ / "back", drsp.Port, Seg(1)).rc, 0);
  EXPECT_TRUE(Same(ReadAll(tmp_ / "back" + "/" + Seg(1)), data));
  mng_->StopTask("task-down");
  mng_->Wait();
}

// In whole-file mode every segment after the first finds the file there: a
// peer announcing more bytes than its segment holds must not write over the
// next segment's part.
TEST_P(TransferTest, WholeFileSegmentTakesNoBytePastItsEnd) {
  FileInfo file = File(500000, 2, 300000);
  file.StorageMode = 1;
  file.Name = "data.bin";
  const std::string data = Pattern(500000, 11);
  WriteClient(Seg(2), data.substr(300000));
  fs::create_directories(tmp_ / "big");
  std::ofstream(tmp_ / "big" + "/" + Seg(1), std::ios::binary) << Pattern(500000, 12);
  TaskRsp rsp = StartUpload(Upload(file, {Seg(1), Seg(2)}));
  EXPECT_EQ(Put(tmp_ / "client", rsp.Port, Seg(2)).rc, 0);
  EXPECT_NE(Put(tmp_ / "big", rsp.Port, Seg(1)).rc, 0);
  const std::string stored = tmp_ / "store/" + kPackage + "/data.bin";
  EXPECT_TRUE(Same(ReadAll(stored).substr(300000), data.substr(300000))) << "the second segment was overwritten";
  WriteClient(Seg(1), data.substr(0, 300000));
  EXPECT_EQ(Put(tmp_ / "client", rsp.Port, Seg(1)).rc, 0);
  mng_->Wait();
  EXPECT_TRUE(Same(ReadAll(stored), data));
  EXPECT_EQ(EndRecord("task-up")->State, TaskState::kFinished);
}

// A segment id of the task that names no segment of a file with data has no
// stored size: nothing a peer announces for it is accepted. (An empty file's
// segments are empty: see ExpectedSegmentSizeTest; the engine's client role
// completes an empty file without contacting the server.)
TEST_P(TransferTest, SegmentWithoutStoredSizeIsRefused) {
  WriteClient(Seg(2), "x");
  TaskRsp rsp = StartUpload(Upload(File(1000, 1, 1000), {Seg(2)}));
  EXPECT_NE(Put(tmp_ / "client", rsp.Port, Seg(2)).rc, 0);
  mng_->StopTask("task-up");
  mng_->Wait();
  EXPECT_FALSE(fs::exists(Stored(Seg(2))));
  EXPECT_FALSE(LastOf(Seg(2)));
  auto end = EndRecord("task-up");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, TaskState::kFailed);
}

// A download reads only beneath its entry's root: a link planted at the
// package folder, at a nested folder or at the file, before the task or while
// it serves, is refused and nothing of its target is sent; on the file-system
// and the S3 entry alike.
TEST_P(TransferTest, DownloadRefusesLinksPlantedOnItsPath) {
  auto s3 = S3Entry::NewS3Entry(entry_name_ + "-s3", tmp_ / "mnt", tmp_ / "cache", tmp_ / "rm.sh");
  ASSERT_TRUE(s3);
  StorageMng().AddEntry(s3);
  FileInfo file = File(1000, 1, 1000);
  file.StorageMode = 1;
  file.Name = "data.bin";
  file.Path = "dir/sub";
  const std::string real = Pattern(1000, 6);
  const std::string secret = Pattern(1000, 5);
  // Outside every root, a tree like a package's.
  fs::create_directories(tmp_ / "outside/dir/sub");
  const std::string target = tmp_.Write("outside/dir/sub/data.bin", secret);

  enum class Plant { kNone, kPackage, kNested, kFile, kPackageAfterCreation };
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {{"no link", Plant::kNone},
                        {"package folder", Plant::kPackage},
                        {"nested folder", Plant::kNested},
                        {"file", Plant::kFile},
                        {"package folder after creation", Plant::kPackageAfterCreation}};
  struct Store {
    std::string url;
    std::string package;  // the package folder
  };
  const Store stores[] = {
      {fmt::format("fs://zone-1/n/{}/{}/dir/sub/data.bin", entry_name_, kPackage), tmp_ / "store/" + kPackage},
      {fmt::format("s3://zone-1/n/{}/{}/dir/sub/data.bin", s3->Name(), ReverseString(kPackage)),
       tmp_ / "mnt/" + ReverseString(kPackage)},
  };
  int n = 0;
  for (const Store& store : stores) {
    for (const Case& c : cases) {
      const std::string label = store.url.substr(0, 2) + ", link at the " + c.what;
      fs::remove_all(store.package);
      fs::create_directories(store.package + "/dir/sub");
      std::ofstream(store.package + "/dir/sub/data.bin", std::ios::binary) << real;
      if (c.plant == Plant::kPackage) {
        fs::remove_all(store.package);
        fs::create_directory_symlink(tmp_ / "outside", store.package);
      } else if (c.plant == Plant::kNested) {
        fs::remove_all(store.package + "/dir");
        fs::create_directory_symlink(tmp_ / "outside/dir", store.package + "/dir");
      } else if (c.plant == Plant::kFile) {
        fs::remove(store.package + "/dir/sub/data.bin");
        fs::create_symlink(target, store.package + "/dir/sub/data.bin");
      }
      const std::string task_id = fmt::format("down-{}", ++n);
      DownloadReq req = Download(file, {Seg(1)}, task_id);
      req.File->Storage = store.url;
      TaskRsp rsp;
      auto created = CreateDownloadTask(req, rsp, *mng_);
      if (c.plant == Plant::kPackage || c.plant == Plant::kNested) {
        ASSERT_FALSE(created) << label;
        EXPECT_NE(created.error().Text().find("is a symbolic link, not followed"), std::string::npos)
            << label << ": " << created.error().Text();
        continue;
      }
      ASSERT_TRUE(created) << label << ": " << created.error().Text();
      if (c.plant == Plant::kPackageAfterCreation) {
        fs::remove_all(store.package);
        fs::create_directory_symlink(tmp_ / "outside", store.package);
      }
      const std::string back = tmp_ / fmt::format("back{}", n);
      fs::create_directories(back);
      const int rc = Get(back, rsp.Port, Seg(1)).rc;
      if (c.plant == Plant::kNone) {
        EXPECT_EQ(rc, 0) << label;
        EXPECT_TRUE(Same(ReadAll(back + "/" + Seg(1)), real)) << label;
      } else {
        EXPECT_NE(rc, 0) << label;
        EXPECT_NE(ReadAll(back + "/" + Seg(1)), secret) << label;
      }
      mng_->StopTask(task_id);
      mng_->Wait();
    }
  }
  EXPECT_EQ(ReadAll(target), secret);
}

// A download whose stored segment is a FIFO: the get is refused at once, and
// the task ends when stopped (nothing waits in an open of the FIFO).
TEST_P(TransferTest, DownloadOfAFifoIsRefusedAndTheTaskStops) {
  const FileInfo file = File(1000, 1, 1000);
  fs::create_directories(fs::path(Stored(Seg(1))).parent_path());
  ASSERT_EQ(::mkfifo(Stored(Seg(1)).c_str(), 0644), 0);
  DownloadReq req = Download(file, {Seg(1)});
  req.File->Storage = fmt::format("fs://zone-1/5f0c1a2b3c4d5e6f70819203/{}/{}/{}", entry_name_, kPackage, kFileId);
  TaskRsp rsp;
  auto created = CreateDownloadTask(req, rsp, *mng_);
  ASSERT_TRUE(created) << created.error().Text();
  fs::create_directories(tmp_ / "back");
  auto got = std::async(std::launch::async, [&] { return Get(tmp_ / "back", rsp.Port, Seg(1)).rc; });
  bool ended = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  mng_->StopTask("task-down");
  auto waited = std::async(std::launch::async, [&] { mng_->Wait(); });
  ended = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready && ended;
  if (!ended) {
    // Let an open stuck on the FIFO go on, so that the test can end.
    const int w = ::open(Stored(Seg(1)).c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  EXPECT_TRUE(ended) << "the task or the get blocked on the FIFO";
  EXPECT_NE(got.get(), 0);
  waited.get();
  const std::string back = tmp_ / "back" + "/" + Seg(1);
  EXPECT_FALSE(fs::exists(back) && fs::file_size(back) > 0);
  auto end = EndRecord("task-down");
  ASSERT_TRUE(end);
  EXPECT_NE(end->State, TaskState::kFinished);
}

// A backend code the engine does not know fails the task at its open; its
// port comes from the datagram range, as for every code but 1.
TEST_F(TaskTest, UnknownBackendFailsAtOpenAndReportsItsSegmentsFailed) {
  UploadReq req = Upload(File(1000, 1, 1000), {Seg(1)});
  req.DolvBackend = 2;
  TaskRsp rsp = StartUpload(req);
  EXPECT_EQ(rsp.DolvBackend, 2);
  mng_->Wait();
  auto seg = LastOf(Seg(1));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->State, TaskState::kFailed);
  auto end = EndRecord("task-up");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, 0);
  // The task may end before its rule's turn comes: then it adds none.
  const std::string log = FirewallLog();
  if (!log.empty()) {
    EXPECT_EQ(log, fmt::format("-I INPUT -p udp --dport {0} -m comment --comment palun_node -j ACCEPT\n"
                               "-D INPUT -p udp --dport {0} -m comment --comment palun_node -j ACCEPT\n",
                               rsp.Port));
  }
}

TEST_F(TaskTest, TestTaskServesForItsDurationAndEndsByItself) {
  transfer::api::msg::DolvTestTaskReq req;
  req.TaskId = "bw";
  req.MaxDuration = 1;
  req.MaxBitrate = 8000000;
  transfer::api::msg::DolvTestTaskRsp rsp;
  const uint16_t port = testing_util::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_TRUE(CreateDolvTestTask(req, rsp, TestTaskOptions{.port = port, .task = FastOptions()}));
  EXPECT_EQ(rsp.Port, port);
  EXPECT_EQ(rsp.MaxBytes, kTestFileSize);
  EXPECT_EQ(rsp.MaxDuration, 1u);
  auto got = PeerGet("", port, "anything", Dummy());
  EXPECT_NE(got.rc, 0) << "stopped at the time limit";
  EXPECT_GT(got.stat.totalBytes, 0);
  EXPECT_LT(static_cast<uint64_t>(got.stat.totalBytes), kTestFileSize);
  WaitDolvTestTasks();  // returns only once the task ended by itself
  EXPECT_EQ(stub_.Requests().size(), 1u) << "only the login: the test task reports nothing";
  EXPECT_EQ(FirewallLog(), fmt::format("-I INPUT -p udp --dport {0} -m comment --comment palun_node -j ACCEPT\n"
                                       "-D INPUT -p udp --dport {0} -m comment --comment palun_node -j ACCEPT\n",
                                       port));
}

// Choice of the storage entry and the errors of creation; a refused request
// leaves no task behind.
TEST_F(TaskTest, CreationChoosesTheEntryOrRefuses) {
  const uint64_t huge = uint64_t{1} << 62;
  const std::string url = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
  struct Case {
    const char* what;
    std::string storage_url;
    std::string storage_name;
    uint64_t size;
    int code;  // 0: created
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"URL of an unknown entry", "fs://zone-1/n/nope/p/f", entry_name_, 10, 152, "storage not found"},
      {"URL of a full entry", url, "", huge, 153, "no storage space"},
      {"URL that does not parse", "fs://zone-1", "", 10, 100, "invalid storage url"},
      {"named entry without room", "", entry_name_, huge, 0, ""},
      {"unknown name placed by free size", "", "nope", 10, 0, ""},
      {"no entry with room", "", "", huge, 153, "no storage space"},
  };
  int n = 0;
  for (const auto& c : cases) {
    UploadReq req = Upload(File(10, 1, 10), {Seg(1)}, fmt::format("create-{}", n++));
    req.File->Storage = c.storage_url;
    req.StorageName = c.storage_name;
    req.Size = c.size;
    TaskRsp rsp;
    auto r = CreateUploadTask(req, rsp, *mng_);
    EXPECT_EQ(r ? 0 : r.error().Code, c.code) << c.what;
    if (!r) {
      // Entries of earlier cases in this process may add their roots' problems.
      EXPECT_TRUE(r.error().Reason.starts_with(c.reason)) << c.what << ": " << r.error().Reason;
    }
    EXPECT_EQ(mng_->Get(req.TaskId) != nullptr, c.code == 0) << c.what;
    EXPECT_EQ(rsp.Port != 0, c.code == 0) << c.what;
  }

  DownloadReq down;
  down.TaskId = "down-missing";
  down.File = File(10, 1, 10);
  down.File->Id = "5f0c1a2b3c4d5e6f708192cc";  // never uploaded
  down.File->Storage = url;
  TaskRsp rsp;
  auto missing = CreateDownloadTask(down, rsp, *mng_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Reason, fmt::format("path {} is not existed", tmp_ / "store/" + kPackage + "/" + down.File->Id));
  down.File->Storage = "fs://zone-1/n/nope/p/f";
  EXPECT_EQ(CreateDownloadTask(down, rsp, *mng_).error().Code, 152);
  EXPECT_FALSE(mng_->Get("down-missing"));

  FileInfo plain = File(10, 1, 10);
  EXPECT_TRUE(DeleteFile(plain));
  plain.Storage = "fs://zone-1/n/nope/p/f";
  EXPECT_EQ(DeleteFile(plain).error().Reason, "not found storage entry");
}

// A deletion removes what the record's storage URL names whatever ids the
// record lacks; a removal that fails returns its reason.
TEST_F(TaskTest, DeleteFileWithoutIdsRemovesTheStoredFileAndReturnsFailures) {
  const std::string dir = tmp_ / "store/" + kPackage + "/" + kFileId;
  const std::string url = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
  struct Case {
    const char* what;
    const char* package;
    const char* id;
  };
  for (const Case& c : {Case{"no ids", "", ""}, Case{"no package id", "", kFileId}, Case{"no file id", kPackage, ""}}) {
    fs::create_directories(dir);
    std::ofstream(dir + "/" + Seg(1)) << "stored";
    FileInfo f;
    f.PackageId = c.package;
    f.Id = c.id;
    f.Storage = url;
    EXPECT_TRUE(DeleteFile(f)) << c.what;
    EXPECT_FALSE(fs::exists(dir)) << c.what;
  }
  FileInfo climbing;
  climbing.Storage = fmt::format("fs://zone-1/n/{}/..", entry_name_);
  auto r = DeleteFile(climbing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Reason.find("climbs out of its root"), std::string::npos) << r.error().Reason;
  EXPECT_TRUE(fs::is_directory(tmp_ / "store"));
}

// Tasks of an S3 entry on temp folders, its records in a real SQLite file.
class S3TaskTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    ASSERT_TRUE(db_.engine());
    node::models::SetDBEngine(db_.engine());
    ASSERT_TRUE(node::models::SyncTables());
    bucket_ = entry_name_ + "-s3";
    s3_ = S3Entry::NewS3Entry(bucket_, tmp_ / "mnt", tmp_ / "cache", tmp_ / "rm.sh");
    ASSERT_TRUE(s3_);
    StorageMng().AddEntry(s3_);
  }
  void TearDown() override {
    TaskTest::TearDown();
    node::models::SetDBEngine(nullptr);
  }
  std::vector<node::models::S3Cache> Rows() {
    auto session = db_.engine()->NewSession();
    return utils::db::Find<node::models::S3Cache>(session, "").value_or(std::vector<node::models::S3Cache>{});
  }

  TestDb db_{TestDriver::kSqlite};
  std::string bucket_;
  std::shared_ptr<S3Entry> s3_;
};

// A finished upload segment of an S3 entry counts only once it reached the
// bucket: a copy that fails fails the segment and the task.
TEST_F(S3TaskTest, FailedCopyToTheBucketFailsTheSegment) {
  const std::string data = Pattern(500000, 9);
  WriteClient(Seg(1), data.substr(0, 300000));
  WriteClient(Seg(2), data.substr(300000));
  // A folder where the second segment's object would go makes its copy fail.
  const std::string objects = tmp_ / "mnt/" + ReverseString(kPackage) + "/" + kFileId;
  fs::create_directories(objects + "/" + Seg(2));
  // No progress tick before the segments end: their cache records come from their ends.
  TaskOptions no_ticks = FastOptions();
  no_ticks.monitor_period = std::chrono::hours(1);
  UseOptions(no_ticks);

  UploadReq req = Upload(File(500000, 2, 300000), {Seg(1), Seg(2)});
  req.StorageName = bucket_;
  TaskRsp rsp = StartUpload(req);
  EXPECT_EQ(PeerPut(tmp_ / "client", rsp.Port, Seg(1)).rc, 0);
  EXPECT_EQ(PeerPut(tmp_ / "client", rsp.Port, Seg(2)).rc, 0);
  mng_->Wait();
  // The failed copy's cache copy is the only copy of its data: it and its record stay.
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows().front().ResourceId, Seg(2));
  EXPECT_EQ(s3_->CacheUsedSize(), 200000u);

  EXPECT_TRUE(Same(ReadAll(objects + "/" + Seg(1)), data.substr(0, 300000)));
  EXPECT_EQ(LastOf(Seg(1))->State, TaskState::kFinished);
  EXPECT_EQ(LastOf(Seg(2))->State, TaskState::kFailed);
  EXPECT_TRUE(Same(ReadAll(tmp_ / "cache/" + Seg(2)), data.substr(300000)));
  EXPECT_FALSE(fs::exists(tmp_ / "cache/" + Seg(1))) << "copied: its cache copy goes";
  auto end = EndRecord("task-up");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, TaskState::kFailed);
}

// Whole-file mode on an S3 entry whose bucket cannot take the package folder:
// the last segment's copy fails and fails that segment, while the file's
// cache copy, markers and record stay; once the bucket works again, the
// segment sent again in a new task copies the whole file.
TEST_F(S3TaskTest, FailedWholeFileCopyIsMadeWhenItsSegmentIsSentAgain) {
  FileInfo file = File(700000, 3, 300000);
  file.StorageMode = 1;
  file.Name = "data.bin";
  file.Path = "dir";
  const std::string data = Pattern(700000, 14);
  WriteClient(Seg(1), data.substr(0, 300000));
  WriteClient(Seg(2), data.substr(300000, 300000));
  WriteClient(Seg(3), data.substr(600000));
  const std::string package = tmp_ / "mnt/" + ReverseString(kPackage);
  std::ofstream(package) << "the package folder cannot be made";

  UploadReq req = Upload(file, {Seg(1), Seg(2), Seg(3)});
  req.StorageName = bucket_;
  TaskRsp rsp = StartUpload(req);
  for (int seg = 1; seg <= 3; ++seg) EXPECT_EQ(PeerPut(tmp_ / "client", rsp.Port, Seg(seg)).rc, 0) << seg;
  mng_->Wait();
  EXPECT_EQ(LastOf(Seg(1))->State, TaskState::kFinished);
  EXPECT_EQ(LastOf(Seg(2))->State, TaskState::kFinished);
  EXPECT_EQ(LastOf(Seg(3))->State, TaskState::kFailed);
  EXPECT_EQ(EndRecord("task-up")->State, TaskState::kFailed);
  const std::string cached = tmp_ / "cache/" + kFileId;
  EXPECT_TRUE(Same(ReadAll(cached + "/data.bin"), data)) << "the only copy of the data stays";
  for (const char* marker : {"/.1.ok", "/.2.ok", "/.3.ok"}) EXPECT_TRUE(fs::exists(cached + marker)) << marker;
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows().front().ResourceId, kFileId);

  fs::remove(package);
  UploadReq again = Upload(file, {Seg(3)}, "task-again");
  again.StorageName = bucket_;
  TaskRsp rsp2 = StartUpload(again);
  EXPECT_EQ(PeerPut(tmp_ / "client", rsp2.Port, Seg(3)).rc, 0);
  mng_->Wait();
  EXPECT_EQ(LastOf(Seg(3))->State, TaskState::kFinished);
  EXPECT_EQ(EndRecord("task-again")->State, TaskState::kFinished);
  EXPECT_TRUE(Same(ReadAll(package + "/dir/data.bin"), data));
  EXPECT_FALSE(fs::exists(cached)) << "copied: the cache copy and its markers go";
  EXPECT_TRUE(Rows().empty());
}

// Whole-file mode: segment 2 sent again and cut off loses its marker, so
// segment 3 finishing copies nothing; segment 2 sent once more completes the
// file, copied byte-identical with no cache copy, marker or record behind.
// Segment 2 sent again in a later task goes into the stored file and leaves
// nothing behind either.
TEST_F(S3TaskTest, SegmentSentAgainAndCutOffHoldsTheCopyUntilItFinishes) {
  constexpr uint64_t kSeg = 1 << 20;
  FileInfo file = File(3 * kSeg, 3, kSeg);
  file.StorageMode = 1;
  file.Name = "data.bin";
  file.Path = "dir";
  const std::string data = Pattern(3 * kSeg, 15);
  for (int seg = 1; seg <= 3; ++seg) WriteClient(Seg(seg), data.substr((seg - 1) * kSeg, kSeg));
  const std::string cached = tmp_ / "cache/" + kFileId;
  const std::string stored = tmp_ / "mnt/" + ReverseString(kPackage) + "/dir/data.bin";
  // The websocket backend: a killed client's connection ends at once.
  PeerOptions ws;
  ws.backend = DOLV_BACKEND_WS;
  auto upload = [&](std::vector<std::string> segs, std::string task_id) {
    UploadReq req = Upload(file, std::move(segs), std::move(task_id));
    req.StorageName = bucket_;
    req.DolvBackend = transfer::api::msg::kBackendWebsocket;
    return StartUpload(req).Port;
  };

  const int port = upload({Seg(1), Seg(2), Seg(3)}, "task-up");
  ASSERT_EQ(PeerPut(tmp_ / "client", port, Seg(1), ws).rc, 0);
  ASSERT_EQ(PeerPut(tmp_ / "client", port, Seg(2), ws).rc, 0);
  ASSERT_TRUE(testing_util::Eventually([&] { return fs::exists(cached + "/.2.ok"); }, 30s));

  const std::string tool = PALUN_DOLV_PEER;
  // Slow, as it is killed anyway: the marker's absence is seen while it writes.
  std::vector<std::string> args = {tool, "put", tmp_ / "client", std::to_string(port), Seg(2), "400000", "1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const bool rewriting = testing_util::Eventually([&] { return !fs::exists(cached + "/.2.ok"); }, 30s);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(rewriting) << "segment 2 sent again kept its marker";
  auto task = mng_->Get("task-up");
  ASSERT_TRUE(task);
  ASSERT_TRUE(
      testing_util::Eventually([&] { return task->SegmentState(Seg(2))->State != TaskState::kRunning; }, 30s));
  task.reset();

  auto finished_whole = [&](const std::string& task_id) {
    mng_->Wait();
    EXPECT_EQ(EndRecord(task_id)->State, TaskState::kFinished) << task_id;
    EXPECT_TRUE(Same(ReadAll(stored), data)) << task_id;
    EXPECT_FALSE(fs::exists(cached)) << task_id << ": a cache copy or marker left behind";
    EXPECT_TRUE(Rows().empty()) << task_id;
  };
  ASSERT_EQ(PeerPut(tmp_ / "client", port, Seg(3), ws).rc, 0);
  // The segment is reported failed a moment before the engine lets go of the
  // killed transfer's file: a client back within it is told busy.
  int rc = 0;
  testing_util::Eventually(
      [&] {
        rc = PeerPut(tmp_ / "client", port, Seg(2), ws).rc;
        return rc != DOLV_ERR_BUSY && rc != DOLV_ERR_REMOTE_BUSY;
      },
      30s);
  ASSERT_EQ(rc, 0);
  finished_whole("task-up");

  const int again = upload({Seg(2)}, "task-again");
  ASSERT_EQ(PeerPut(tmp_ / "client", again, Seg(2), ws).rc, 0);
  finished_whole("task-again");
}

// Downloads from an S3 entry on both backends: a segment is served only when
// the bucket holds it at exactly its stored size. A short object (as a copy
// cut off by a kill leaves it), or only a copy's temporary object (a copy
// still running), is refused as no complete file and never reported
// finished; a whole segment beside it is served. Both storage modes.
class S3DownloadTest : public S3TaskTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Backends, S3DownloadTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 1 ? "ws" : "vanq"; });

TEST_P(S3DownloadTest, SegmentShorterThanItsSizeIsRefused) {
  const int backend = GetParam();
  const std::string data = Pattern(500000, 21);
  const std::string package = tmp_ / "mnt/" + ReverseString(kPackage);
  struct Case {
    int mode;
    std::map<std::string, std::string> objects;  // relative to the package folder
    std::string refused, served;
    uint64_t served_at;  // the served segment's offset in the file
  };
  const Case cases[] = {
      // A copy cut off: 100000 of segment 1's 300000 bytes.
      {0, {{fmt::format("{}/{}", kFileId, Seg(1)), data.substr(0, 100000)},
           {fmt::format("{}/{}", kFileId, Seg(2)), data.substr(300000)}},
       Seg(1), Seg(2), 300000},
      // A copy running: only its temporary object.
      {0, {{fmt::format("{}/{}", kFileId, S3CopyName(Seg(2))), data.substr(300000, 50000)},
           {fmt::format("{}/{}", kFileId, Seg(1)), data.substr(0, 300000)}},
       Seg(2), Seg(1), 0},
      // Whole-file mode: the file cut inside segment 2.
      {1, {{"dir/data.bin", data.substr(0, 400000)}}, Seg(2), Seg(1), 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string task_id = fmt::format("task-down-{}", ++round);
    SCOPED_TRACE(task_id);
    fs::remove_all(package);
    for (const auto& [rel, bytes] : c.objects) {
      fs::create_directories(fs::path(package + "/" + rel).parent_path());
      std::ofstream(package + "/" + rel, std::ios::binary) << bytes;
    }
    FileInfo file = File(500000, 2, 300000);
    file.StorageMode = c.mode;
    file.Name = "data.bin";
    file.Path = "dir";
    file.Storage = fmt::format("s3://zone-1/5f0c1a2b3c4d5e6f70819203/{}/{}", bucket_,
                               c.mode == 0 ? ReverseString(kPackage) + "/" + kFileId
                                           : ReverseString(kPackage) + "/dir/data.bin");
    DownloadReq req;
    req.TaskId = task_id;
    req.File = file;
    req.Segments = {Seg(1), Seg(2)};
    req.DolvBackend = backend;
    TaskRsp rsp;
    auto created = CreateDownloadTask(req, rsp, *mng_);
    ASSERT_TRUE(created) << created.error().Text();
    const std::string back = tmp_ / fmt::format("back{}", round);
    fs::create_directories(back);
    PeerOptions o;
    o.backend = static_cast<DOLV_BACKEND_TYPE>(backend);
    const int refused = PeerGet(back, static_cast<uint16_t>(rsp.Port), c.refused, o).rc;
    EXPECT_EQ(refused, backend == 1 ? DOLV_ERR_NOT_FOUND : DOLV_ERR_REMOTE_NOT_FOUND) << "no complete file";
    EXPECT_FALSE(fs::exists(back + "/" + c.refused) && fs::file_size(back + "/" + c.refused) > 0);
    EXPECT_EQ(PeerGet(back, static_cast<uint16_t>(rsp.Port), c.served, o).rc, 0);
    const uint64_t size = c.served == Seg(1) ? 300000 : 200000;
    EXPECT_TRUE(Same(ReadAll(back + "/" + c.served), data.substr(c.served_at, size)));
    EXPECT_TRUE(testing_util::Eventually(
        [&] {
          auto last = LastOf(c.served);
          return last && last->TaskId == task_id && last->State == TaskState::kFinished;
        },
        30s));
    mng_->StopTask(task_id);
    mng_->Wait();
    for (const auto& st : States()) {
      if (st.TaskId != task_id) continue;
      EXPECT_FALSE(st.SegmentId == c.refused && st.State == TaskState::kFinished) << "reported finished";
      if (st.SegmentId.empty()) {
        EXPECT_NE(st.State, TaskState::kFinished) << "the task reported finished";
      }
    }
  }
}

TEST_F(TaskTest, ReplacedTaskDoesNotRemoveItsSuccessor) {
  BaseTask base;
  base.TaskId = "same";
  auto older = NewTask(base, 1, *mng_);
  auto newer = NewTask(base, 1, *mng_);
  EXPECT_EQ(mng_->Get("same"), newer);
  mng_->delTask("same", older.get());
  EXPECT_EQ(mng_->Get("same"), newer);
  mng_->delTask("same", newer.get());
  EXPECT_EQ(mng_->Count(), 0u);
}

TEST(AuthorizeTest, RefusesBadArgumentsAndUnknownNames) {
  const char token[41] = "0123456789012345678901234567890123456789";
  DolvHandleData nameless{};  // no backend: the name cannot be learnt
  EXPECT_EQ(authorize(nullptr, token, 40), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(authorize(&nameless, nullptr, 40), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(authorize(&nameless, token, 0), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(authorize(&nameless, token, 129), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(authorize(&nameless, token, 40), DOLV_ERR_INVALID_DATA);
}

TEST(ExpectedSegmentSizeTest, Table) {
  FileInfo f;
  f.Size = 700;
  f.NumSegs = 3;
  f.SegAvgSize = 300;
  f.SegStartNo = 1;
  FileInfo empty;
  empty.SegStartNo = 1;
  struct Case {
    const char* seg;
    const FileInfo* file;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"f-1", &f, 300}, {"f-3", &f, 100}, {"f-0", &f, std::nullopt}, {"f-4", &f, std::nullopt},
      {"f", &f, std::nullopt}, {"f-x", &f, std::nullopt}, {"f-1", &empty, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpectedSegmentSize(c.seg, *c.file), c.want) << c.seg;
}

}  // namespace
}  // namespace node::service
