// The node's HTTP API over real sockets on 127.0.0.1: each route's main path
// with real engine clients, the error replies, hostile bodies and many
// requests at once.
#include "node/api/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include <httplib.h>

#include "node/api/router.h"
#include "../../eventually.h"
#include "../../free_port.h"
#include "task_fixture.h"
#include "tests/utils/log/capture.h"
#include "tree.h"
#include "utils/log/log.h"

namespace node::service {
namespace {

using api::Server;
using namespace std::chrono_literals;
using utils::json::Json;

constexpr const char* kInvalidParam = R"({"errno":107,"errmsg":"invalid param"})";

// A relative path of n bytes whose parts are names a folder may have.
std::string PathOf(std::size_t n) {
  std::string out(n, 'd');
  for (std::size_t i = 200; i + 1 < n; i += 201) out[i] = '/';
  return out;
}

// One capture for the process (outputs are never removed from the logger);
// each test starts it empty.
std::shared_ptr<LogCapture> Capture() {
  static const auto mux = AddLogCapture();
  return mux;
}

std::shared_ptr<LogCapture> FreshCapture() {
  Capture()->Take();
  return Capture();
}

// A client of the API on port; the reply's wait is only a safety net, as it
// depends on how busy the machine is.
httplib::Client PatientClient(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120s);
  return client;
}

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
};

class ApiTest : public TaskTest {
 protected:
  void SetUp() override {
    FreshCapture();
    api::SetReleaseMode(false);
    TaskTest::SetUp();
    test_port_ = testing_util::FreeLoopbackPort(SOCK_DGRAM);
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  // (Re)starts the API server with the gate's limits.
  void StartServer(const api::GateOptions& gate = {}) {
    server_.reset();
    api::controllers::Env env{mng_.get(), TestTaskOptions{.port = test_port_, .task = FastOptions()}, &removals_};
    auto server = Server::Start("127.0.0.1", 0, env, gate);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    TaskTest::TearDown();
  }

  // method, a path under the group, a body.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client client = PatientClient(server_->Port());
    const std::string full = std::string(api::kGroupV1) + path;
    httplib::Result r = method == "POST" ? client.Post(full, body, "application/json")
                                         : client.Delete(full, body, "application/json");
    if (!r) return {};
    return {r->status, r->body};
  }

  std::string UploadBody(const UploadReq& req) const { return utils::json::Marshal(req).value(); }
  // The body of a one-segment upload after fn changed it.
  std::string EditedUpload(const std::function<void(Json&)>& fn) {
    Json j = utils::json::ToJson(Upload(File(10, 1, 10), {Seg(1)}, "bad")).value();
    fn(j);
    return utils::json::Dump(j);
  }

  uint16_t test_port_ = 0;
  // The removals of DELETE /files run here, after the reply: Wait() before
  // looking at what they removed.
  BoundedWork removals_{4, 32};
  std::unique_ptr<Server> server_;
};

TEST_F(ApiTest, UploadThenDownloadTwoSegmentsByteIdentical) {
  const FileInfo file = File(500000, 2, 300000);
  const std::string data = Pattern(500000, 21);
  WriteClient(Seg(1), data.substr(0, 300000));
  WriteClient(Seg(2), data.substr(300000));

  // Keys in another letter case fill the same fields.
  std::string body = UploadBody(Upload(file, {Seg(1), Seg(2)}, "api-up"));
  body.replace(body.find("\"task_id\""), 9, "\"TASK_ID\"");
  Reply up = Call("POST", "/upload", body);
  ASSERT_EQ(up.status, 200) << up.body;
  auto rsp = utils::json::Decode<TaskRsp>(up.body);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->TaskId, "api-up");
  EXPECT_EQ(rsp->StorageUrl,
            fmt::format("fs://zone-1/5f0c1a2b3c4d5e6f70819203/{}/{}/{}", entry_name_, kPackage, kFileId));
  ASSERT_GT(rsp->Port, 0);
  EXPECT_EQ(PeerPut(tmp_ / "client", rsp->Port, Seg(1)).rc, 0);
  EXPECT_EQ(PeerPut(tmp_ / "client", rsp->Port, Seg(2)).rc, 0);
  mng_->Wait();
  EXPECT_EQ(ReadAll(Stored(Seg(1))) + ReadAll(Stored(Seg(2))), data);
  ASSERT_TRUE(EndRecord("api-up"));
  EXPECT_EQ(EndRecord("api-up")->State, TaskState::kFinished);

  DownloadReq down;
  down.TaskId = "api-down";
  down.File = file;
  down.File->Storage = rsp->StorageUrl;
  down.Segments = {Seg(1), Seg(2)};
  Reply got = Call("POST", "/download", utils::json::Marshal(down).value());
  ASSERT_EQ(got.status, 200) << got.body;
  auto drsp = utils::json::Decode<TaskRsp>(got.body);
  ASSERT_TRUE(drsp);
  fs::create_directories(tmp_ / "back");
  EXPECT_EQ(PeerGet(tmp_ / "back", drsp->Port, Seg(1)).rc, 0);
  EXPECT_EQ(PeerGet(tmp_ / "back", drsp->Port, Seg(2)).rc, 0);
  mng_->Wait();
  EXPECT_EQ(ReadAll(tmp_ / "back/" + Seg(1)) + ReadAll(tmp_ / "back/" + Seg(2)), data);
  EXPECT_EQ(EndRecord("api-down")->State, TaskState::kFinished);
}

// POST /download of a file with a link planted on its read path: refused
// with the reason, and a link at the file itself gives a task that sends
// nothing of its target.
TEST_F(ApiTest, DownloadRefusesLinksOnItsReadPath) {
  const std::string package = tmp_ / "store/" + kPackage;
  const std::string secret = Pattern(1000, 3);
  fs::create_directories(tmp_ / "outside/" + kFileId);
  const std::string target = tmp_.Write(std::string("outside/") + kFileId + "/" + Seg(1), secret);
  struct Case {
    const char* what;
    std::string link, to;
  };
  const Case cases[] = {
      {"package folder", package, tmp_ / "outside"},
      {"file folder", package + "/" + kFileId, tmp_ / "outside/" + kFileId},
      {"file", package + "/" + kFileId + "/" + Seg(1), target},
  };
  for (const Case& c : cases) {
    fs::remove_all(package);
    fs::create_directories(package + "/" + kFileId);
    fs::remove_all(c.link);
    fs::create_symlink(c.to, c.link);
    DownloadReq down;
    down.TaskId = std::string("down-") + c.what;
    down.File = File(1000, 1, 1000);
    down.File->Storage = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
    down.Segments = {Seg(1)};
    Reply r = Call("POST", "/download", utils::json::Marshal(down).value());
    if (c.link != cases[2].link) {
      EXPECT_EQ(r.status, 500) << c.what;
      EXPECT_NE(r.body.find(c.link + ": is a symbolic link, not followed"), std::string::npos) << c.what << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto rsp = utils::json::Decode<TaskRsp>(r.body);
    ASSERT_TRUE(rsp);
    fs::create_directories(tmp_ / "back");
    EXPECT_NE(PeerGet(tmp_ / "back", rsp->Port, Seg(1)).rc, 0);
    EXPECT_NE(ReadAll(tmp_ / "back/" + Seg(1)), secret);
    mng_->StopTask(down.TaskId);
    mng_->Wait();
  }
}

TEST_F(ApiTest, TestTaskAnswersItsPortAndServes) {
  Reply r = Call("POST", "/dolv_test", R"({"task_id":"bw","max_duration":1,"max_bitrate":8000000})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rsp = utils::json::Decode<transfer::api::msg::DolvTestTaskRsp>(r.body);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->Port, test_port_);
  EXPECT_EQ(rsp->MaxDuration, 1u);
  auto got = PeerGet("", test_port_, "anything", Dummy());
  EXPECT_GT(got.stat.totalBytes, 0);
  WaitDolvTestTasks();
}

TEST_F(ApiTest, StopAndDeletesAnswerNull) {
  const FileInfo file = File(1000, 1, 1000);
  ASSERT_EQ(Call("POST", "/upload", UploadBody(Upload(file, {Seg(1)}, "to-stop"))).status, 200);
  for (const char* ids : {"[]", R"(["no-such-task"])", "null", R"(["to-stop","to-stop"])"}) {
    Reply r = Call("POST", "/tasks/stop", ids);
    EXPECT_EQ(r.status, 200) << ids;
    EXPECT_EQ(r.body, "null") << ids;
  }
  mng_->Wait();
  ASSERT_TRUE(EndRecord("to-stop"));
  EXPECT_EQ(EndRecord("to-stop")->State, TaskState::kFailed);

  // A stored file goes; a null element and records of bad URLs are passed over.
  WriteClient(Seg(1), Pattern(1000, 22));
  Reply up = Call("POST", "/upload", UploadBody(Upload(file, {Seg(1)}, "stored")));
  auto rsp = utils::json::Decode<TaskRsp>(up.body);
  ASSERT_TRUE(rsp) << up.body;
  ASSERT_EQ(PeerPut(tmp_ / "client", rsp->Port, Seg(1)).rc, 0);
  mng_->Wait();
  ASSERT_TRUE(fs::exists(Stored(Seg(1))));
  FileInfo stored = file;
  stored.Storage = rsp->StorageUrl;
  FileInfo bad = file;
  bad.Storage = "fs://zone-1";
  const std::string list = fmt::format("[null,{},{}]", utils::json::Marshal(bad).value(),
                                       utils::json::Marshal(stored).value());
  Reply del = Call("DELETE", "/files", list);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "null");
  removals_.Wait();
  EXPECT_FALSE(fs::exists(tmp_ / "store/" + kPackage));

  Reply pkg = Call("DELETE", "/packages/" + std::string(kPackage));
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, "null");
}

// Hostile and malformed requests: each gets its error reply, nothing is
// written outside the storage root and the server goes on serving.
TEST_F(ApiTest, BadInputGetsClearErrors) {
  const std::string escape = fmt::format("palun-escape-{}", getpid());
  const std::string big(10u << 20, 'x');
  const std::string storage_not_found = R"({"errno":152,"errmsg":"storage not found"})";
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string reply;  // "" when only the errno is checked
    int errno_;
  };
  const std::vector<Case> cases = {
      {"empty body", "POST", "/upload", "", 400, kInvalidParam, 107},
      {"null body", "POST", "/upload", "null", 400, kInvalidParam, 107},
      {"not JSON", "POST", "/upload", "{\"task_id\":", 400, kInvalidParam, 107},
      {"array for a record", "POST", "/download", "[1]", 400, kInvalidParam, 107},
      {"download without file", "POST", "/download", R"({"task_id":"d"})", 400, kInvalidParam, 107},
      {"text for a number", "POST", "/upload", EditedUpload([](Json& j) { j["Size"] = "10"; }), 400, kInvalidParam,
       107},
      {"number for a text", "POST", "/upload", EditedUpload([](Json& j) { j["task_id"] = 5; }), 400, kInvalidParam,
       107},
      {"size past 64 bits", "POST", "/upload", R"({"file":{},"Size":18446744073709551616})", 400, kInvalidParam, 107},
      {"segment count past 32 bits", "POST", "/upload",
       EditedUpload([](Json& j) { j["file"]["NumSegs"] = 4294967296; }), 400, kInvalidParam, 107},
      {"fractional size", "POST", "/upload", EditedUpload([](Json& j) { j["Size"] = 1.5; }), 400, kInvalidParam, 107},
      {"negative size", "POST", "/upload", EditedUpload([](Json& j) { j["Size"] = -1; }), 400, kInvalidParam, 107},
      {"negative file size", "POST", "/upload", EditedUpload([](Json& j) { j["file"]["size"] = -1; }), 400,
       kInvalidParam, 107},
      {"largest size finds no entry", "POST", "/upload",
       EditedUpload([](Json& j) {
         j["Size"] = UINT64_MAX;
         j["storage_name"] = "";
       }),
       500, R"({"errno":153,"errmsg":"no storage space"})", 153},
      {"storage mode 2", "POST", "/upload", EditedUpload([](Json& j) { j["file"]["StorageMode"] = 2; }), 400,
       kInvalidParam, 107},
      {"download in storage mode -1", "POST", "/download",
       EditedUpload([&](Json& j) {
         j["file"]["StorageMode"] = -1;
         j["file"]["Storage"] = fmt::format("fs://zone-1/n/{}/{}/{}", entry_name_, kPackage, kFileId);
       }),
       400, kInvalidParam, 107},
      {"unknown storage", "POST", "/upload",
       EditedUpload([](Json& j) { j["file"]["Storage"] = "fs://zone-1/n/nope/p/f"; }), 500, storage_not_found, 152},
      {"unknown storage to download", "POST", "/download",
       EditedUpload([](Json& j) { j["file"]["Storage"] = "fs://zone-1/n/nope/p/f"; }), 500, storage_not_found, 152},
      {"storage URL without path", "POST", "/upload", EditedUpload([](Json& j) { j["file"]["Storage"] = "fs://zone-1"; }),
       500, R"({"errno":100,"errmsg":"invalid storage url"})", 100},
      {"file id with a slash", "POST", "/upload", EditedUpload([&](Json& j) { j["file"]["Id"] = "../" + escape; }),
       500, "", 100},
      {"package id ..", "POST", "/upload", EditedUpload([&](Json& j) { j["file"]["PackageId"] = ".."; }), 500, "",
       100},
      {"package id climbing out", "POST", "/upload",
       EditedUpload([&](Json& j) {
         j["file"]["PackageId"] = "../..";
         j["file"]["Id"] = escape;
       }),
       500, "", 100},
      {"whole-file name climbing out", "POST", "/upload",
       EditedUpload([&](Json& j) {
         j["file"]["StorageMode"] = 1;
         j["file"]["name"] = "../../" + escape;
       }),
       500, "", 100},
      {"whole-file path climbing out", "POST", "/upload",
       EditedUpload([&](Json& j) {
         j["file"]["StorageMode"] = 1;
         j["file"]["name"] = escape;
         j["file"]["path"] = "../../..";
       }),
       500, "", 100},
      {"stop with an object", "POST", "/tasks/stop", R"({"ids":["a"]})", 400, kInvalidParam, 107},
      {"stop with numbers", "POST", "/tasks/stop", "[1,2]", 400, kInvalidParam, 107},
      {"delete with an object", "DELETE", "/files", "{}", 400, kInvalidParam, 107},
      {"test task with a text count", "POST", "/dolv_test", R"({"max_bytes":"many"})", 400, kInvalidParam, 107},
      {"10 MiB upload body", "POST", "/upload", big, 400, kInvalidParam, 107},
      {"10 MiB stop body", "POST", "/tasks/stop", big, 400, kInvalidParam, 107},
      {"10 MiB body to a route without one", "DELETE", "/packages/x", big, 400, kInvalidParam, 107},
  };
  const auto before = TreeOutside(tmp_.path(), "store");
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    } else {
      auto err = utils::json::Decode<transfer::service::Error>(r.body);
      ASSERT_TRUE(err) << c.what << ": " << r.body;
      EXPECT_EQ(err->Code, c.errno_) << c.what << ": " << r.body;
    }
  }
  EXPECT_EQ(mng_->Count(), 0u) << "a refused request left a task";
  EXPECT_EQ(TreeOutside(tmp_.path(), "store"), before) << "written outside the storage root";
  EXPECT_FALSE(fs::exists("/tmp/" + escape));
  EXPECT_EQ(Call("DELETE", "/packages/x").body, "null") << "the server goes on";
}

// A 400 "invalid param" keeps its fixed reply, and the log says which field
// was wrong and how: the decoder's reason, quoted and cut.
TEST_F(ApiTest, InvalidParamLogsTheReason) {
  struct Case {
    const char* what;
    std::string path, body;
    std::vector<std::string> logged;  // parts of the reason's line
  };
  const std::vector<Case> cases = {
      {"text for a size", "/upload", EditedUpload([](Json& j) { j["Size"] = "10"; }), {"Size"}},
      {"text for the segments", "/upload", EditedUpload([](Json& j) { j["segments"] = "s-1"; }), {"segments"}},
      {"storage mode 2", "/upload", EditedUpload([](Json& j) { j["file"]["StorageMode"] = 2; }), {"StorageMode 2"}},
      {"negative bit rate", "/upload", EditedUpload([](Json& j) { j["max_bitrate"] = -5; }), {"max_bitrate"}},
      {"misspelled file key", "/upload",
       EditedUpload([](Json& j) {
         j["fiel"] = j["file"];
         j.erase("file");
       }),
       {"file: missing"}},
      {"no file", "/download", R"({"task_id":"d"})", {"file: missing"}},
      {"segment id over the limit", "/upload",
       EditedUpload([](Json& j) { j["segments"] = std::vector<std::string>{std::string(251, 's')}; }),
       {"segment id", "longer than 250 bytes"}},
      {"task id over the limit", "/upload", EditedUpload([](Json& j) { j["task_id"] = std::string(251, 't'); }),
       {"task_id: 251 bytes, over 250"}},
      {"test task id over the limit", "/dolv_test", R"({"task_id":")" + std::string(251, 't') + R"("})",
       {"task_id: 251 bytes, over 250"}},
      {"storage url over the limit", "/download",
       EditedUpload([](Json& j) { j["file"]["Storage"] = std::string(4097, 'u'); }), {"file.storage: 4097 bytes"}},
      {"codename over the limit", "/upload",
       EditedUpload([](Json& j) { j["manage_center_codename"] = std::string(256, 'm'); }),
       {"manage_center_codename: 256 bytes, over 255"}},
      {"whole-file path over the limit", "/upload",
       EditedUpload([](Json& j) {
         j["file"]["StorageMode"] = 1;
         j["file"]["name"] = "n";
         j["file"]["path"] = std::string(4096, 'p');
       }),
       {"file.path: 4096 bytes, over 4095"}},
      {"absolute path over the limit", "/download",
       EditedUpload([](Json& j) { j["file"]["abs_path"] = std::string(4096, 'p'); }),
       {"file.abs_path: 4096 bytes, over 4095"}},
      {"whole-file folder over the limit", "/upload",
       EditedUpload([](Json& j) {
         j["file"]["StorageMode"] = 1;
         j["file"]["name"] = "n";
         j["file"]["path"] = "/" + PathOf(4094);
       }),
       {fmt::format("a folder of {} bytes, over 4095", std::strlen(kPackage) + 1 + 4094)}},
  };
  for (const auto& c : cases) {
    FreshCapture();
    Reply r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, kInvalidParam) << c.what;
    std::vector<std::string> lines;
    ASSERT_TRUE(testing_util::Eventually([&] {
      for (auto& l : Capture()->Take()) lines.push_back(std::move(l));
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::all_of(c.logged.begin(), c.logged.end(), [&](const std::string& p) {
          return l.find(p) != std::string::npos;
        });
      });
    }, std::chrono::seconds(10))) << c.what;
    for (const auto& l : lines) {
      EXPECT_LT(l.size(), 4096u + 512u) << c.what << ": the reason is cut";
      if (l.find("invalid param") != std::string::npos) {
        EXPECT_LT(l.size(), 512u) << l;
      }
    }
  }
}

// Paths are taken up to their bound, 4095 bytes, and refused one byte over
// with 400 (InvalidParamLogsTheReason): a segment file's record carries its
// path and absolute path as they are.
TEST_F(ApiTest, PathsAtTheirBoundAreTaken) {
  const std::string at_bound = PathOf(4095);
  Reply r = Call("POST", "/upload", EditedUpload([&](Json& j) {
                   j["task_id"] = "at-bound";
                   j["file"]["path"] = at_bound;
                   j["file"]["abs_path"] = at_bound;
                 }));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Call("POST", "/tasks/stop", R"(["at-bound"])").status, 200);
}

// A chunked body carries no length for the router to check: it is capped while read.
TEST_F(ApiTest, ChunkedBodyOverTheCapIsRefused) {
  httplib::Client client = PatientClient(server_->Port());
  const std::string chunk(64u << 10, ' ');
  auto r = client.Post(
      std::string(api::kGroupV1) + "/tasks/stop",
      [&](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= (10u << 20)) {
          sink.done();
        } else {
          sink.write(chunk.data(), chunk.size());
        }
        return true;
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, kInvalidParam);
  // A body near the cap is still taken.
  std::string ids = "[";
  while (ids.size() < api::controllers::kMaxBody - 100) ids += "\"no-such-task-id\",";
  ids += "\"x\"]";
  Reply ok = Call("POST", "/tasks/stop", ids);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "null");
}

TEST_F(ApiTest, ManyConcurrentRequestsEachGetTheirReply) {
  const std::vector<std::pair<std::string, Reply>> kinds = {
      {"{", {400, kInvalidParam}},
      {EditedUpload([](Json& j) { j["file"]["Storage"] = "fs://zone-1/n/nope/p/f"; }),
       {500, R"({"errno":152,"errmsg":"storage not found"})"}},
      {"", {200, "null"}},  // DELETE /packages/:id
  };
  constexpr int kRequests = 200;
  // All of them may be open at once from the one address, however slowly the
  // machine answers them, and each may wait its turn as long as it takes.
  ASSERT_NO_FATAL_FAILURE(StartServer({.request_limit = 120s, .max_per_address = kRequests}));
  std::vector<Reply> got(kRequests);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        const auto& [body, _] = kinds[i % kinds.size()];
        got[i] = i % 3 == 2 ? Call("DELETE", fmt::format("/packages/p{}", i)) : Call("POST", "/upload", body);
      });
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    const Reply& want = kinds[i % kinds.size()].second;
    EXPECT_EQ(got[i].status, want.status) << i;
    EXPECT_EQ(got[i].body, want.body) << i;
  }
  EXPECT_EQ(Call("POST", "/tasks/stop", "[]").body, "null");
}

TEST_F(ApiTest, RequestsAreLoggedAndUnknownRoutesAnswer404) {
  EXPECT_EQ(Call("POST", "/upload").status, 400);
  EXPECT_EQ(Capture()->Count("[http] (POST /node/api/v1/upload) \n"), 1);
  EXPECT_TRUE(Capture()->Awaits("[api] 400 |       127.0.0.1 | POST    \"/node/api/v1/upload\""));
  EXPECT_EQ(Capture()->Count("[api-debug] POST    /node/api/v1/upload --> Upload"), 1);
  EXPECT_EQ(Call("POST", "/nope").status, 404);
  EXPECT_TRUE(Capture()->Awaits("[api] 404 |"));
}

// A task id from a request reaches the log with its control bytes escaped:
// it can neither break a line nor forge one.
TEST_F(ApiTest, OutsideIdsReachTheLogEscaped) {
  const std::string id("\0\n../\xc3\xbf", 7);
  Reply up = Call("POST", "/upload", UploadBody(Upload(File(1000, 1, 1000), {Seg(1)}, id)));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(Call("POST", "/tasks/stop", utils::json::Marshal(std::vector<std::string>{id}).value()).status, 200);
  mng_->Wait();
  EXPECT_TRUE(Capture()->Awaits("<Task(\\x00\\n../\xc3\xbf op:1"));
  for (const std::string& line : Capture()->Take()) {
    const std::string_view text(line.data(), line.ends_with('\n') ? line.size() - 1 : line.size());
    EXPECT_EQ(text.find_first_of(std::string_view("\0\n\r", 3)), std::string_view::npos) << line;
  }
}

// A task id of any length costs the log a few KiB: one over the bound is
// refused with its reason, one at the bound shows in the task's lines cut,
// with its length.
TEST_F(ApiTest, LongTaskIdsCostAFewKiBOfLog) {
  for (const char* path : {"/upload", "/dolv_test"}) {
    auto capture = FreshCapture();
    Reply r = Call("POST", path,
                   UploadBody(Upload(File(1000, 1, 1000), {Seg(1)}, std::string(1000000, 'x'))));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(capture->Awaits("task_id: 1000000 bytes, over 250")) << path;
    EXPECT_TRUE(capture->Awaits("[api] 400")) << path;
    std::size_t bytes = 0;
    for (const auto& l : capture->Take()) bytes += l.size();
    EXPECT_LT(bytes, 8192u) << path;
  }
  const std::string id(250, 'y');
  Reply up = Call("POST", "/upload", UploadBody(Upload(File(1000, 1, 1000), {Seg(1)}, id)));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(Call("POST", "/tasks/stop", utils::json::Marshal(std::vector<std::string>{id}).value()).status, 200);
  mng_->Wait();
  EXPECT_TRUE(Capture()->Awaits("<Task(" + std::string(64, 'y') + "...(250 bytes) op:1"));
  // The task's own lines; the debug lines of bodies show their first KiBs.
  for (const std::string& line : Capture()->Take()) {
    if (line.find("<Task(") != line.npos) {
      EXPECT_EQ(line.find(std::string(65, 'y')), line.npos) << line;
    }
  }
}

// A request whose connection was reset while it waited for a worker is
// dropped unrun: an upload whose client has gone creates no task. One whose
// client closed its connection in order (the end of stream a half-close sends
// too) runs: its task, which no client reaches, ends as any unused task does.
TEST_F(ApiTest, RequestsWhoseConnectionsWereResetWhileWaitingCreateNoTask) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.request_limit = 120s, .workers = 1}));
  // The one worker is held: an upload waits to register its task for the
  // registry's lock, which the walk below holds until released.
  StartUpload(Upload(File(1000, 1, 1000), {Seg(1)}, "holder"));
  std::promise<void> walking, release;
  std::jthread walker([&, released = release.get_future()] {
    bool first = true;
    mng_->WalkTasks([&](Task&) {
      if (!std::exchange(first, false)) return;
      walking.set_value();
      released.wait();
    });
  });
  walking.get_future().wait();
  auto capture = FreshCapture();
  std::jthread blocker([&] { (void)Call("POST", "/upload", UploadBody(Upload(File(1000, 1, 1000), {Seg(1)}, "blocker"))); });
  // Its body is logged before it waits: the worker is taken.
  EXPECT_TRUE(capture->Awaits("\"task_id\":\"blocker\""));
  constexpr int kEach = 3;
  for (const bool reset : {true, false}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string body =
          UploadBody(Upload(File(1000, 1, 1000), {Seg(1)}, fmt::format("{}-{}", reset ? "reset" : "closed", i)));
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server_->Port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const std::string request = fmt::format(
          "POST {}/upload HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          api::kGroupV1, body.size(), body);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      if (reset) {
        // Closing with a zero linger time resets the connection.
        const linger now{1, 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
      }
      ::close(fd);
    }
  }
  release.set_value();
  walker.join();
  blocker.join();
  // Served after the others, which waited longer.
  Reply honest = Call("POST", "/upload", UploadBody(Upload(File(1000, 1, 1000), {Seg(1)}, "honest")));
  EXPECT_EQ(honest.status, 200) << honest.body;
  EXPECT_TRUE(capture->Awaits("its connection was reset before a worker was free"));
  ASSERT_EQ(Call("POST", "/tasks/stop", R"(["holder","blocker","honest"])").status, 200);
  for (int i = 0; i < kEach; ++i) {
    const std::string closed = fmt::format("closed-{}", i);
    EXPECT_TRUE(testing_util::Eventually([&] { return EndRecord(closed).has_value(); }, 60s)) << closed;
  }
  mng_->Wait();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_FALSE(mng_->Get(fmt::format("reset-{}", i)));
    EXPECT_FALSE(EndRecord(fmt::format("reset-{}", i))) << i;
  }
  EXPECT_TRUE(EndRecord("honest"));
}

// Names with control characters are refused before anything is stored, so
// they reach no file name and no storage trace; where they are logged (the
// request's debug line, the refusal) they are escaped.
TEST_F(ApiTest, NamesWithControlCharactersAreRefused) {
  const std::string forged =
      "2026-12-14 17:59:59 task.cc:88: [ERROR] FORGED-BY-NAME zone account revoked, node stopping";
  struct Case {
    const char* what;
    const char* key;  // of the file record
    std::string value;
  };
  const std::vector<Case> cases = {
      {"newline in the name", "name", "report\n" + forged},
      {"carriage return in the name", "name", "report\r" + forged},
      {"escape sequence in the name", "name", "report\x1b[2K\x1b[1G" + forged},
      {"DEL in the name", "name", "report\x7f"},
      {"C1 NEL in the name", "name", "report\xc2\x85" + forged},
      {"C1 CSI in the name", "name", "report\xc2\x9b" "2K"},
      {"newline in the folder", "path", "dir\n" + forged},
      {"newline in the file id", "Id", "f\n" + forged},
      {"newline in the package id", "PackageId", "p\n" + forged},
  };
  for (const auto& c : cases) {
    Reply r = Call("POST", "/upload", EditedUpload([&](Json& j) {
                     j["file"]["StorageMode"] = 1;
                     if (std::string_view(c.key) != "name") j["file"]["name"] = "report";
                     j["file"][c.key] = c.value;
                   }));
    EXPECT_EQ(r.status, 500) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("holds a control character"), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(mng_->Count(), 0u) << "a refused request left a task";
  EXPECT_TRUE(fs::is_empty(tmp_ / "store")) << "a refused name reached the storage";
  EXPECT_GT(Capture()->Count("report\\n2026-12-14 17:59:59 task.cc:88"), 0);
  for (const std::string& line : Capture()->Take()) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_FALSE(line.starts_with("2026-12-14")) << line;
  }
}

// A path from the request line is one quoted field of the request log line:
// a '"' cannot end it, and no control character, separator or stray byte is
// written raw.
TEST_F(ApiTest, RequestLogLineQuotesThePath) {
  struct Case {
    const char* what;
    std::string sent;    // after /packages/, percent-encoded on the wire
    std::string logged;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"quote adding fields", "a%22%20200%20|%20x=%22y", R"(a\" 200 | x=\"y)"},
      {"backslash before the quote", "a%5C%22", R"(a\\\")"},
      {"CR LF with a forged line", "a%0D%0A2026-12-14%2017:59:59%20task.cc:88:%20[ERROR]%20forged",
       R"(a\r\n2026-12-14 17:59:59 task.cc:88: [ERROR] forged)"},
      {"C1 NEL", "a%C2%85b", R"(a\u0085b)"},
      {"line separator", "a%E2%80%A8b%E2%80%A9c", R"(a\u2028b\u2029c)"},
      {"stray bytes", "a%FF%FE%9Bb", R"(a\xff\xfe\x9bb)"},
      {"printable UTF-8", "caf%C3%A9", "caf\xc3\xa9"},
  };
  httplib::Client client = PatientClient(server_->Port());
  client.set_url_encode(false);
  for (const auto& c : cases) {
    const std::string path = std::string(api::kGroupV1) + "/packages/" + c.sent;
    auto r = client.Delete(path);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    const std::string want =
        fmt::format("[api] 200 |       127.0.0.1 | DELETE  \"{}/packages/{}\"\n", api::kGroupV1, c.logged);
    EXPECT_TRUE(Capture()->Awaits(want)) << c.what << "\nwant: " << want;
  }
  for (const std::string& line : Capture()->Take()) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_FALSE(line.starts_with("2026-12-14")) << line;
  }
}

// The debug line of a request body shows its first 4 KiB and its length, so a
// client sending large bodies does not grow the log by as much.
TEST_F(ApiTest, LoggedRequestBodyIsCutAt4KiB) {
  const std::string prefix = "[http] (POST /node/api/v1/upload) ";
  const std::string big = R"({"task_id":")" + std::string(api::controllers::kMaxBody - 20, 'x') + R"("})";
  EXPECT_EQ(Call("POST", "/upload", big).status, 400);
  const std::string exact(4096 - 4, 'y');
  const std::string at_limit = "[\"" + exact + "\"]";
  EXPECT_EQ(Call("POST", "/upload", at_limit).status, 400);
  std::vector<std::string> lines;
  for (std::string& line : Capture()->Take()) {
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], prefix + big.substr(0, 4096) + fmt::format("... ({} bytes)\n", big.size()));
  EXPECT_EQ(lines[1], prefix + at_limit + "\n");
}

TEST(ServeTest, ServesUntilShutdownAndReportsBadAddresses) {
  FreshCapture();
  api::SetReleaseMode(true);
  const int port = testing_util::FreeLoopbackPort();
  std::expected<void, std::string> result = std::unexpected("not returned");
  std::thread serving([&] { result = api::Serve(fmt::format("127.0.0.1:{}", port)); });
  httplib::Client client = PatientClient(port);
  std::string body;
  testing_util::Eventually(
      [&] {
        if (auto r = client.Delete("/node/api/v1/packages/x")) body = r->body;
        return !body.empty();
      },
      std::chrono::seconds(60));
  EXPECT_EQ(body, "null");
  const std::string in_use = fmt::format("127.0.0.1:{}", port);
  auto second = api::Serve(in_use);
  ASSERT_FALSE(second);
  api::Shutdown();
  serving.join();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(Capture()->Count("[api-debug]"), 0) << "release mode writes no route lines";
  api::SetReleaseMode(false);

  // The address is busy while something else holds it.
  httplib::Server other;
  const int held = other.bind_to_any_port("127.0.0.1");
  for (const std::string& addr : {std::string("nonsense"), std::string("127.0.0.1:65536"), std::string("127.0.0.1:x"),
                                  fmt::format("127.0.0.1:{}", held)}) {
    auto err = api::Serve(addr);
    ASSERT_FALSE(err) << addr;
    EXPECT_FALSE(err.error().empty()) << addr;
  }
  api::Shutdown();  // none runs: returns at once
}

// DELETE /files decodes every record before it deletes any: a list one
// record of which does not decode deletes nothing. The records that fail,
// however many, are logged in one line that names the first few, each field
// cut and escaped.
TEST_F(ApiTest, DeleteFilesDecodesEveryRecordFirstAndLogsOneLine) {
  const std::string dir = tmp_ / "store/" + kPackage + "/" + kFileId;
  fs::create_directories(dir);
  std::ofstream(dir + "/" + Seg(1)) << "stored";
  const std::string stored =
      fmt::format(R"({{"Storage":"fs://zone-1/n/{}/{}/{}"}})", entry_name_, kPackage, kFileId);
  for (const std::string& bad : {"[" + stored + R"(,{"Storage":5}])", "[" + stored + ",]", "[" + stored + "] x",
                                 "[" + stored + R"(,{"Storage":"a"])", "[" + stored + R"(,{"a":[)" +
                                     std::string(70000, '0').replace(1, 69998, std::string(69998, ',')) + "]}]"}) {
    Reply r = Call("DELETE", "/files", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 100);
    EXPECT_EQ(r.body, kInvalidParam) << bad.substr(0, 100);
    EXPECT_TRUE(fs::exists(dir)) << bad.substr(0, 100);
  }

  std::string body = R"([{"Storage":")" + std::string(4000, 'A') + R"(\u0001\"","Id":")" + std::string(255, 'i') +
                     R"("})";
  for (int i = 0; i < 60000; ++i) body += R"(,{"Storage":"x"})";
  body += "," + stored + "]";
  auto capture = FreshCapture();
  Reply r = Call("DELETE", "/files", body);
  EXPECT_EQ(r.status, 200) << r.body;
  removals_.Wait();
  EXPECT_FALSE(fs::exists(dir));
  const auto lines = capture->Take();
  const auto failed = std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("missing protocol scheme") != l.npos; });
  EXPECT_EQ(failed, 1);
  for (const std::string& l : lines) {
    if (l.find("records failed") == l.npos) continue;
    EXPECT_NE(l.find("60001 of 60002 records failed"), l.npos) << l;
    EXPECT_LT(l.size(), 1024u) << l;
    EXPECT_EQ(l.find('\x01'), l.npos) << l;
  }
}

// A removal answered before an upload of its file runs before that upload
// stores anything, however the removal's storage path is spelt: the upload
// waits for it (and says so in the log), and keeps what it stores.
TEST_F(ApiTest, AnUploadWaitsForTheRemovalOfItsFile) {
  const FileInfo file = File(1000, 1, 1000);
  const std::string k = kFileId;
  const std::string pk = kPackage;
  int round = 0;
  for (const std::string& spelling :
       {pk + "/" + k, pk + "/./" + k, pk + "//" + k, pk + "/" + k + "/", pk + "/q/../" + k}) {
    SCOPED_TRACE(spelling);
    fs::create_directories(tmp_ / "store/" + kPackage + "/" + kFileId);
    std::ofstream(Stored(Seg(1))) << "old";
    FileInfo stored = file;
    stored.Storage = fmt::format("fs://zone-1/n/{}/{}", entry_name_, spelling);
    // Every removal worker busy: the deletion's removal waits in the queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 4; ++i) removals_.Run([released] { released.wait(); });
    Reply del = Call("DELETE", "/files", "[" + utils::json::Marshal(stored).value() + "]");
    ASSERT_EQ(del.status, 200);
    auto capture = FreshCapture();
    const std::string task = fmt::format("after-delete-{}", ++round);
    UploadReq up = Upload(file, {Seg(1)}, task);
    auto creating = std::async(std::launch::async, [&] { return Call("POST", "/upload", UploadBody(up)); });
    // Either the upload waits, which it logs, or it is answered at once.
    const std::string waits = fmt::format("upload \"{}\" waits for a removal", task);
    EXPECT_TRUE(testing_util::Eventually(
        [&] { return capture->Count(waits) > 0 || creating.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(capture->Count(waits), 1);
    EXPECT_NE(creating.wait_for(0s), std::future_status::ready) << "answered while the removal was still to run";
    release.set_value();
    const Reply created = creating.get();
    ASSERT_EQ(created.status, 200) << created.body;
    auto rsp = utils::json::Decode<TaskRsp>(created.body);
    ASSERT_TRUE(rsp) << created.body;
    WriteClient(Seg(1), Pattern(1000, 5 + round));
    ASSERT_EQ(PeerPut(tmp_ / "client", rsp->Port, Seg(1)).rc, 0);
    mng_->Wait();
    removals_.Wait();
    EXPECT_EQ(ReadAll(Stored(Seg(1))), Pattern(1000, 5 + round));
  }
}

// The threads of this process.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// DELETE /files answers before its removals, which run on a bounded set of
// workers: many large requests at once add a handful of threads, not one per
// record, and every removal is done in the end.
TEST_F(ApiTest, DeleteFilesRemovesOnBoundedWorkersAfterItsReply) {
  constexpr int kRequests = 16;
  constexpr int kRecords = 2000;  // each: a missing file of a real entry, and one stored file
  std::vector<std::string> bodies;
  for (int r = 0; r < kRequests; ++r) {
    const std::string dir = tmp_ / "store/" + kPackage + "/" + fmt::format("f{}", r);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + Seg(1)) << "stored";
    std::string body = "[";
    for (int i = 0; i < kRecords; ++i) {
      body += fmt::format(R"({{"Id":"m{}-{}","PackageId":"{}","Storage":"fs://zone-1/n/{}/{}/m{}-{}"}},)", r, i,
                          kPackage, entry_name_, kPackage, r, i);
    }
    body += fmt::format(R"({{"Id":"f{}","PackageId":"{}","Storage":"fs://zone-1/n/{}/{}/f{}"}}])", r, kPackage,
                        entry_name_, kPackage, r);
    bodies.push_back(std::move(body));
  }
  ASSERT_NO_FATAL_FAILURE(StartServer({.request_limit = 120s}));
  const int before = Threads();
  std::atomic<bool> done = false;
  std::atomic<int> peak = before;
  std::jthread sampler([&] {
    while (!done) {
      int n = Threads();
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<Reply> got(kRequests);
  {
    std::vector<std::jthread> clients;
    for (int r = 0; r < kRequests; ++r) clients.emplace_back([&, r] { got[r] = Call("DELETE", "/files", bodies[r]); });
  }
  removals_.Wait();
  entry_->WaitBackground();
  done = true;
  sampler.join();
  for (int r = 0; r < kRequests; ++r) {
    EXPECT_EQ(got[r].status, 200) << r;
    EXPECT_EQ(got[r].body, "null") << r;
  }
  EXPECT_LT(peak - before, 2 * kRequests + 16) << "threads: " << before << " before, " << peak << " at most";
  EXPECT_FALSE(fs::exists(tmp_ / "store/" + kPackage));
}

}  // namespace
}  // namespace node::service
