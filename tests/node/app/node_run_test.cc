// Black-box runs of palun_node against the zone stand-in: going online and
// staying there, and the API's tasks end to end with dolv_xfer as the remote
// client. Each test is one run of the executable in a private mount namespace
// (its base folder a temp folder), on the sample configuration pointed at the
// stand-in, with short intervals of going online.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../engine/storage_files.h"
#include "../../eventually.h"
#include "../../engine/test_pattern.h"
#include "../../engine/xfer_process.h"
#include "../../free_port.h"
#include "../../utils/ini/temp_dir.h"
#include "engine/bitmap.h"
#include "node_process.h"
#include "utils/http/http.h"
#include "utils/ini/ini.h"
#include "zone_stub.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing_zone::ZoneStub;

constexpr const char *kStubNodeId =
    "5f0c1a2b3c4d5e6f70819203"; // the stand-in's start account
constexpr const char *kStubPassword = "stub-password";
constexpr const char *kPackage = "5f0c1a2b3c4d5e6f708192bb";
constexpr const char *kFileId = "5f0c1a2b3c4d5e6f708192aa";
constexpr auto kLimit = 30s; // bound of every wait for the node
constexpr const char *kBackendNames[] = {
    "vanq", "ws"}; // dolv_xfer's names of backends 0 and 1

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Replace(std::string &text, const std::string &from,
             const std::string &to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// A TCP socket bound to a free 127.0.0.1 port: its descriptor and port (0 on
// failure).
std::pair<int, int> BindLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return {fd, port};
}

using testing_dolv::Pattern;

std::string Seg(int n) { return fmt::format("{}-{}", kFileId, n); }

// The node on the sample configuration, the stand-in as its zone.
class NodeRun : public testing::Test {
protected:
  // The account already in config.ini ("" = none, the node registers); the
  // API on api_port (0: a free one).
  void StartNode(const std::string &node_id, const std::string &password,
                 int api_port = 0) {
    ASSERT_TRUE(stub_.Started());
    // The node binds its API only after its login, seconds from now: the
    // port lies below both the local-port range and its task ports.
    api_port_ = api_port > 0 ? api_port : testing_util::FreeLoopbackPortIn(10000, 20000);
    ASSERT_GT(api_port_, 0);
    std::string profile = ReadFile(PALUN_SOURCE_DIR "/etc/profile.ini");
    Replace(profile, "zone_url = http://127.0.0.1:18080",
            "zone_url = " + stub_.Url());
    Replace(profile, "auto_iptables = true", "auto_iptables = false");
    // Short light keepalives and retries: the same roads, in a fraction of
    // the node's own intervals.
    Replace(profile, "; light_keepalive_ms = 5000", "light_keepalive_ms = 200");
    Replace(profile, "; online_retry_ms = 5000", "online_retry_ms = 200");
    Replace(profile, "; registered_wait_ms = 1000", "registered_wait_ms = 100");
    // Stops are seen at each accept wait's end; twelve waits in a row give
    // a late dolv_xfer as long as the node's own three do.
    Replace(profile, "; accept_wait_ms = 2000", "accept_wait_ms = 500");
    Replace(profile, "; accept_failures = 3", "accept_failures = 12");
    // Task ports below Linux's default ephemeral range (32768-60999): a port
    // another test draws from the kernel, or a client's own port, is never
    // one a node offers.
    Replace(profile, "port_range = 40000,50000", "port_range = 20000,26000");
    Replace(profile, "tcp_port_range = 50001,60000",
            "tcp_port_range = 26001,32000");
    Replace(profile, "addr = 127.0.0.1:18000",
            fmt::format("addr = 127.0.0.1:{}", api_port_));
    if (edit_profile_) edit_profile_(profile);
    base_.Write("profile.ini", profile);
    config_ = ReadFile(PALUN_SOURCE_DIR "/etc/config.ini");
    if (!node_id.empty()) {
      Replace(config_, "node_id =\n", "node_id = " + node_id + "\n");
      Replace(config_, "password =\n", "password = " + password + "\n");
    }
    base_.Write("config.ini", config_);
    ::chmod((base_ / "config.ini").c_str(), 0644);
    node_.emplace(base_.path(), work_.path(), out_ / "out", out_ / "err",
                  false, before_);
    ASSERT_TRUE(node_->Started());
  }

  void TearDown() override {
    if (HasFailure() && node_)
      std::fprintf(stderr, "node log:\n%s\n", node_->Err().c_str());
  }

  std::vector<ZoneStub::Request> Requests(const std::string &path_end) const {
    std::vector<ZoneStub::Request> out;
    for (auto &r : stub_.Requests()) {
      if (r.path.ends_with(path_end))
        out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until at least n requests to path_end arrived; they, or fewer past
  // the limit.
  std::vector<ZoneStub::Request> WaitRequests(const std::string &path_end,
                                              std::size_t n) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      auto got = Requests(path_end);
      if (got.size() >= n || std::chrono::steady_clock::now() >= end ||
          !node_->Running())
        return got;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Every segment state the stand-in received, in arrival order.
  std::vector<Json> States() const {
    std::vector<Json> out;
    for (const auto &r : Requests("/nodes/tasks/state")) {
      auto body = Json::parse(r.body, nullptr, false);
      if (!body.is_array())
        continue;
      for (auto &s : body)
        out.push_back(s);
    }
    return out;
  }
  // Waits for the state of the task (segment "" = the task's own record) in
  // state.
  bool WaitState(const std::string &task, const std::string &seg, int state) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      for (const auto &s : States()) {
        if (s.value("task_id", "") == task &&
            s.value("segment_id", "") == seg && s.value("state", -1) == state) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= end || !node_->Running())
        return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The node's thread count, the least of a few reads so that a thread that
  // only lives for one request does not count; -1 when it cannot be read.
  int SettledThreads() {
    int least = -1;
    for (int i = 0; i < 5; ++i) {
      std::string status =
          ReadFile(fmt::format("/proc/{}/status", node_->Pid()));
      auto at = status.find("\nThreads:");
      if (at == std::string::npos)
        return -1;
      int n = std::atoi(status.c_str() + at + 9);
      if (least < 0 || n < least)
        least = n;
      std::this_thread::sleep_for(20ms);
    }
    return least;
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply Api(std::string_view method, const std::string &path,
            const std::string &body) {
    auto url =
        fmt::format("http://127.0.0.1:{}/node/api/v1{}", api_port_, path);
    auto rsp = utils::http::CallAPI(method, url, body, nullptr, 10s);
    if (!rsp)
      return {-1, rsp.error().Text()};
    auto text = utils::http::ResponseBody(*rsp);
    return {rsp->StatusCode, text ? *text : ""};
  }
  // Waits until the API answers at all.
  bool WaitApi() {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (Api("DELETE", "/packages/x", "").status != 200) {
      if (std::chrono::steady_clock::now() >= end || !node_->Running())
        return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // One dolv_xfer run; its JSON outcome line ({"event": ...}), or null.
  Json Xfer(const std::vector<std::string> &args) {
    std::string cmd = PALUN_BINARY_DIR "/bin/dolv_xfer";
    for (const auto &a : args)
      cmd += " '" + a + "'";
    cmd += " 2>/dev/null";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
      return nullptr;
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), p))
      out += buf;
    int rc = ::pclose(p);
    // The outcome is the last line; the engine may print trace lines before it.
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    auto j = Json::parse(out.substr(out.rfind('\n') == std::string::npos
                                        ? 0
                                        : out.rfind('\n') + 1),
                         nullptr, false);
    if (j.is_discarded() || rc != 0)
      return Json{{"event", "failed"}, {"rc", rc}, {"out", out}};
    return j;
  }

  static Json File(std::size_t size, int segs, std::size_t avg) {
    return Json{{"Id", kFileId},   {"PackageId", kPackage},
                {"size", size},    {"StorageMode", 0},
                {"NumSegs", segs}, {"SegAvgSize", avg},
                {"SegStartNo", 1}};
  }

  // A 2-segment file up through an upload task and dolv_xfer on the backend,
  // then back through a download task: byte-identical, every segment and both
  // tasks reported finished. The file's storage URL.
  std::string UpAndBack(int backend) {
    // Upload of two segments.
    const std::string data = Pattern(500000, 7);
    client_.Write(Seg(1), data.substr(0, 300000));
    client_.Write(Seg(2), data.substr(300000));
    Json up{{"task_id", "t-up"},
            {"file", File(500000, 2, 300000)},
            {"segments", {Seg(1), Seg(2)}},
            {"Size", 500000},
            {"dolv_backend", backend}};
    auto up_rsp = Api("POST", "/upload", up.dump());
    EXPECT_EQ(up_rsp.status, 200) << up_rsp.body;
    auto up_task = Json::parse(up_rsp.body);
    const int up_port = up_task.value("port", 0);
    EXPECT_GT(up_port, 0);
    const std::string url = up_task.value("storage_url", "");
    EXPECT_EQ(url, fmt::format("fs://zone-1/{}/data/{}/{}", kStubNodeId,
                               kPackage, kFileId));
    for (int i : {1, 2}) {
      auto put = Xfer({"put", "--backend", kBackendNames[backend], "--host",
                       "127.0.0.1", "--port", std::to_string(up_port), "--file",
                       client_ / Seg(i)});
      EXPECT_EQ(put.value("event", ""), "completed") << put.dump();
    }
    EXPECT_TRUE(WaitState("t-up", Seg(1), 2));
    EXPECT_TRUE(WaitState("t-up", Seg(2), 2));
    EXPECT_TRUE(WaitState("t-up", "", 2));
    const std::string stored =
        base_ / fmt::format("data/{}/{}", kPackage, kFileId);
    EXPECT_EQ(ReadFile(stored + "/" + Seg(1)) + ReadFile(stored + "/" + Seg(2)),
              data);

    // And back.
    Json down{{"task_id", "t-down"},
              {"file", File(500000, 2, 300000)},
              {"segments", {Seg(1), Seg(2)}},
              {"dolv_backend", backend}};
    down["file"]["Storage"] = url;
    auto down_rsp = Api("POST", "/download", down.dump());
    EXPECT_EQ(down_rsp.status, 200) << down_rsp.body;
    const int down_port = Json::parse(down_rsp.body).value("port", 0);
    EXPECT_GT(down_port, 0);
    TempDir back;
    for (int i : {1, 2}) {
      auto get = Xfer({"get", "--backend", kBackendNames[backend], "--host",
                       "127.0.0.1", "--port", std::to_string(down_port),
                       "--name", Seg(i), "--dir", back.path()});
      EXPECT_EQ(get.value("event", ""), "completed") << get.dump();
    }
    EXPECT_EQ(back.Read(Seg(1)) + back.Read(Seg(2)), data);
    EXPECT_TRUE(WaitState("t-down", Seg(2), 2));
    EXPECT_TRUE(WaitState("t-down", "", 2));
    return url;
  }

  ZoneStub stub_;
  TempDir base_, work_, out_, client_, bucket_;
  std::string config_;
  std::function<void(std::string &)> edit_profile_; // changes the sample profile
  std::string before_ = ":"; // shell text run just before the node starts
  int api_port_ = 0;
  std::optional<NodeProcess> node_;
};

// A node without an account registers, keeps the account in its file, logs
// in and keeps alive; a keepalive refused with errno 106, and three failed
// keepalives, each bring a new login.
TEST_F(NodeRun, RegistersLogsInKeepsAliveAndLogsInAgain) {
  ASSERT_TRUE(
      stub_.Configure(Json{{"node_id", "node-b16"}, {"password", "pw;#\"x"}}));
  StartNode("", "");
  auto regs = WaitRequests("/nodes/register", 1);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(Json::parse(regs[0].body).value("type", ""), "common");

  auto keepalives = WaitRequests("/nodes/keepalive", 2);
  ASSERT_EQ(keepalives.size(), 2u);
  // Online with the package services built and idle: the count must not grow
  // over the logins and keepalives that follow. The API's threads start after
  // the first login, all before it answers; a keepalive says nothing of them.
  ASSERT_TRUE(WaitApi());
  const int threads_online = SettledThreads();
  ASSERT_GT(threads_online, 0);
  auto logins = Requests("/nodes/login");
  ASSERT_EQ(logins.size(), 1u);
  auto login = Json::parse(logins[0].body);
  EXPECT_EQ(login.value("id", ""), "node-b16");
  EXPECT_EQ(login.value("password", ""), "pw;#\"x");
  EXPECT_EQ(login.value("version", ""), "1.0.0");
  // A full keepalive with the node's information at once, then light ones.
  for (const auto &k : keepalives)
    EXPECT_EQ(k.headers.Get("Authorization"), "Bearer stub-token-1");
  auto full = Json::parse(keepalives[0].body);
  ASSERT_TRUE(full.is_object());
  ASSERT_TRUE(full.contains("storages")) << keepalives[0].body;
  ASSERT_EQ(full["storages"].size(), 1u) << keepalives[0].body;
  EXPECT_EQ(full["storages"][0].value("name", ""), "data");
  EXPECT_GT(full["storages"][0].value("total_size", 0ull), 0u);
  EXPECT_GT(full.value("total_storage_size", 0ull), 0u);
  EXPECT_EQ(keepalives[1].body, "{}");

  // The account is in the file the node writes back to, which stays private
  // and otherwise as it was.
  std::string path = base_ / "config.ini";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto saved = utils::ini::File::Read(path);
  ASSERT_TRUE(saved);
  auto account = saved->GetSection("account");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->StringOr("node_id"), "node-b16");
  EXPECT_EQ(account->StringOr("password"), "pw;#\"x");
  std::string text = ReadFile(path);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            config_.substr(0, config_.find('\n')));
  ASSERT_NE(text.find("[dolv]"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("[dolv]")),
            config_.substr(config_.find("[dolv]")));

  // Refused as not allowed: logged in again without waiting for more failures.
  ASSERT_TRUE(stub_.AddRule(
      Json{{"path", "/nodes/keepalive"}, {"errno", 106}, {"count", 1}}));
  ASSERT_EQ(WaitRequests("/nodes/login", 2).size(), 2u);
  // Three failures in a row: logged in again.
  ASSERT_TRUE(stub_.AddRule(Json{{"path", "/nodes/keepalive"},
                                 {"status", 502},
                                 {"body", "down"},
                                 {"count", 3}}));
  ASSERT_EQ(WaitRequests("/nodes/login", 3).size(), 3u);
  auto after = Requests("/nodes/keepalive");
  auto n = after.size();
  after = WaitRequests("/nodes/keepalive", n + 1);
  ASSERT_GT(after.size(), n);
  EXPECT_EQ(after.back().headers.Get("Authorization"), "Bearer stub-token-3");
  EXPECT_EQ(Requests("/nodes/register").size(), 1u);
  EXPECT_LE(SettledThreads(), threads_online);
  EXPECT_NE(node_->Err().find(
                "node keepalive not allowed, maybe offline, try online again"),
            std::string::npos);
  EXPECT_NE(node_->Err().find(
                "node keepalive failed too many times, try online again"),
            std::string::npos);
}

// A node with an account logs in directly and serves its API: a 2-segment
// file up and back through dolv_xfer, a test task, a stop, a deletion and
// the error replies.
TEST_F(NodeRun, ServesTasksEndToEnd) {
  // The API stays closed while the zone refuses the login.
  ASSERT_TRUE(stub_.AddRule(
      Json{{"path", "/nodes/login"}, {"errno", 106}, {"count", 1}}));
  StartNode(kStubNodeId, kStubPassword);
  ASSERT_TRUE(node_->WaitErrHas("node login failed"));
  EXPECT_EQ(Api("DELETE", "/packages/x", "").status, -1)
      << "the API answered before a login";
  ASSERT_TRUE(WaitApi());
  EXPECT_TRUE(Requests("/nodes/register").empty());
  ASSERT_EQ(Requests("/nodes/login").size(), 2u);
  EXPECT_EQ(ReadFile(base_ / "config.ini"), config_)
      << "nothing is written without a registration";

  // Errors: a malformed body, a storage the node does not have.
  auto bad = Api("POST", "/upload", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"errno":107,"errmsg":"invalid param"})");
  Json unknown{
      {"task_id", "t-none"}, {"file", File(10, 1, 10)}, {"segments", {Seg(1)}}};
  unknown["file"]["Storage"] =
      fmt::format("fs://zone-1/{}/nope/{}/{}", kStubNodeId, kPackage, kFileId);
  auto missing = Api("POST", "/download", unknown.dump());
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"errno":152,"errmsg":"storage not found"})");

  const std::string url = UpAndBack(0);
  const std::string stored =
      base_ / fmt::format("data/{}/{}", kPackage, kFileId);

  // A bandwidth test task answers with its port.
  auto test = Api("POST", "/dolv_test",
                  Json{{"task_id", "t-bw"}, {"operation", 1}}.dump());
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_GT(Json::parse(test.body).value("port", 0), 0);

  // A stopped task ends failed.
  Json idle{{"task_id", "t-stop"},
            {"file", File(10, 1, 10)},
            {"segments", {Seg(9)}},
            {"Size", 10}};
  idle["file"]["Id"] = "5f0c1a2b3c4d5e6f708192cc";
  idle["segments"] = {"5f0c1a2b3c4d5e6f708192cc-1"};
  ASSERT_EQ(Api("POST", "/upload", idle.dump()).status, 200);
  auto stop = Api("POST", "/tasks/stop", R"(["t-stop"])");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "null");
  EXPECT_TRUE(WaitState("t-stop", "", 3));

  // Deleting the file removes what was stored, after the reply.
  Json files = Json::array({File(500000, 2, 300000)});
  files[0]["Storage"] = url;
  auto del = Api("DELETE", "/files", files.dump());
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "null");
  EXPECT_TRUE(testing_util::Eventually([&] { return !std::filesystem::exists(stored); }, std::chrono::seconds(30)));
  EXPECT_TRUE(node_->Running());
}

// An upload task's bit rate holds from the first data packet on: a put
// through dolv_xfer never moves more than the rate allows over the time it
// took (plus the initial rate's burst until the first acknowledgement
// reaches the sender, and 3%). One-sided, so a slow machine only passes
// more easily.
TEST_F(NodeRun, UploadTaskBitRateHoldsFromTheFirstPacket) {
  StartNode(kStubNodeId, kStubPassword);
  ASSERT_TRUE(WaitApi());
  constexpr int64_t kRate = 8000000;  // bits/s
  client_.Write(Seg(1), Pattern(1000000, 3));
  Json up{{"task_id", "t-cap"},
          {"file", File(1000000, 1, 1000000)},
          {"segments", {Seg(1)}},
          {"Size", 1000000},
          {"max_bitrate", kRate}};
  auto rsp = Api("POST", "/upload", up.dump());
  ASSERT_EQ(rsp.status, 200) << rsp.body;
  const int port = Json::parse(rsp.body).value("port", 0);
  auto put = Xfer({"put", "--host", "127.0.0.1", "--port", std::to_string(port),
                   "--file", client_ / Seg(1)});
  ASSERT_EQ(put.value("event", ""), "completed") << put.dump();
  const double allowed =
      kRate / 8.0 * 1.03 * put.value("seconds", 0.0) + 200 * 1024;
  EXPECT_LE(put.value("traffic", 0.0), allowed) << put.dump();
  EXPECT_TRUE(WaitState("t-cap", Seg(1), 2));
}

// The websocket backend's tasks through the same API and dolv_xfer.
TEST_F(NodeRun, ServesWebsocketTasksEndToEnd) {
  StartNode(kStubNodeId, kStubPassword);
  ASSERT_TRUE(WaitApi());
  UpAndBack(1);
  EXPECT_TRUE(node_->Running());
}

// Bytes the resume file of name in folder vouches for; -1 without one.
long Vouched(const std::string &folder, const std::string &name) {
  StdStorageInfo info = testing_dolv::WholeFiles(folder);
  std::unique_ptr<IOUtilOps, void (*)(IOUtilOps *)> ops(std_storage_new(&info),
                                                        std_storage_free);
  BitmapList *bm = LoadQMFFile(ops.get(), name.c_str());
  if (bm == nullptr)
    return -1;
  const long end = static_cast<long>(BitmapListGetHeldEnd(bm));
  DestroyBitmapList(bm);
  return end;
}

// The node killed during an upload of a segment, on either backend.
class NodeKilled : public NodeRun, public testing::WithParamInterface<int> {
protected:
  // A task of one segment through the API (path "/upload" or "/download");
  // its port, 0 when refused.
  int OneSegmentTask(const std::string &path, const std::string &task,
                     std::size_t size) {
    Json body{{"task_id", task},
              {"file", File(size, 1, size)},
              {"segments", {Seg(1)}},
              {"dolv_backend", GetParam()}};
    if (path == "/upload")
      body["Size"] = size;
    else
      body["file"]["Storage"] = fmt::format("fs://zone-1/{}/data/{}/{}",
                                            kStubNodeId, kPackage, kFileId);
    auto rsp = Api("POST", path, body.dump());
    EXPECT_EQ(rsp.status, 200) << rsp.body;
    return rsp.status == 200 ? Json::parse(rsp.body).value("port", 0) : 0;
  }
  std::vector<std::string> PutArgs(int port) const {
    return {"put",  "--backend", kBackendNames[GetParam()],
            "--host", "127.0.0.1", "--port",
            std::to_string(port), "--file", client_ / Seg(1)};
  }
  Json Get(int port, const TempDir &into) {
    return Xfer({"get", "--backend", kBackendNames[GetParam()], "--host",
                 "127.0.0.1", "--port", std::to_string(port), "--name",
                 Seg(1), "--dir", into.path()});
  }
  // The states the stand-in received for the task's segment.
  std::vector<Json> SegStates(const std::string &task) const {
    std::vector<Json> out;
    for (auto &s : States()) {
      if (s.value("task_id", "") == task && s.value("segment_id", "") == Seg(1))
        out.push_back(s);
    }
    return out;
  }
};

// Killed with SIGKILL mid-upload and started again on the same folder, the
// node never serves the partly stored segment as whole nor reports it
// finished; a second upload moves only what is missing.
TEST_P(NodeKilled, DuringUploadNeverServesPartAndResumes) {
  constexpr std::size_t kSize = 3000000;
  const std::string data = Pattern(kSize, 41);
  client_.Write(Seg(1), data);
  const std::string folder =
      base_ / fmt::format("data/{}/{}", kPackage, kFileId);
  StartNode(kStubNodeId, kStubPassword);
  ASSERT_TRUE(WaitApi());
  const int up_port = OneSegmentTask("/upload", "t-up", kSize);
  ASSERT_GT(up_port, 0);
  auto args = PutArgs(up_port);
  args.insert(args.end(), {"--rate", "8M"}); // about 3 s for the whole
  const pid_t put = xfer_process::Spawn(args, out_ / "put.out");
  ASSERT_GT(put, 0);
  // Killed once a periodic save (each second) vouches for a tenth: the
  // first save only vouches for the first block.
  const bool saved = testing_util::Eventually(
      [&] { return Vouched(folder, Seg(1)) > static_cast<long>(kSize / 10); },
      kLimit);
  node_->Kill();
  ::kill(put, SIGKILL);
  xfer_process::Exit(put);
  ASSERT_TRUE(saved) << "dolv_xfer put printed:\n" << ReadFile(out_ / "put.out");
  const long kept = Vouched(folder, Seg(1));
  ASSERT_LT(kept, static_cast<long>(kSize));
  for (const auto &s : SegStates("t-up"))
    EXPECT_NE(s.value("state", -1), 2) << s.dump();

  StartNode(kStubNodeId, kStubPassword);
  ASSERT_TRUE(WaitApi());
  const int down_port = OneSegmentTask("/download", "t-down", kSize);
  ASSERT_GT(down_port, 0);
  TempDir back;
  auto get = Get(down_port, back);
  const bool served = get.value("event", "") == "completed";
  if (served)
    EXPECT_EQ(back.Read(Seg(1)), data) << "a partly stored segment was served";
  else
    std::printf("get refused: %s\n", get.dump().c_str());
  // The task's end comes after every segment state it reports: finished
  // only with the whole bytes.
  ASSERT_EQ(Api("POST", "/tasks/stop", R"(["t-down"])").status, 200);
  EXPECT_TRUE(WaitState("t-down", "", served ? 2 : 3));
  for (const auto &s : SegStates("t-down"))
    EXPECT_TRUE(s.value("state", -1) != 2 || served) << s.dump();

  const int again_port = OneSegmentTask("/upload", "t-up2", kSize);
  ASSERT_GT(again_port, 0);
  auto again = Xfer(PutArgs(again_port));
  ASSERT_EQ(again.value("event", ""), "completed") << again.dump();
  ASSERT_TRUE(WaitState("t-up2", Seg(1), 2));
  for (const auto &s : SegStates("t-up2")) {
    if (s.value("state", -1) == 2) {
      const long moved = s.value("bytes", 0L);
      std::printf("kept %ld, second put moved %ld of %zu bytes\n", kept, moved,
                  kSize);
      EXPECT_GT(moved, 0);
      EXPECT_LE(moved, static_cast<long>(kSize) - kept)
          << "moved more than was missing";
    }
  }
  EXPECT_EQ(ReadFile(folder + "/" + Seg(1)), data);
  EXPECT_FALSE(std::filesystem::exists(folder + "/." + Seg(1) + ".qmf"));

  const int last_port = OneSegmentTask("/download", "t-down2", kSize);
  ASSERT_GT(last_port, 0);
  TempDir whole;
  auto last = Get(last_port, whole);
  ASSERT_EQ(last.value("event", ""), "completed") << last.dump();
  EXPECT_EQ(whole.Read(Seg(1)), data);
  EXPECT_TRUE(WaitState("t-down2", Seg(1), 2));
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeKilled, testing::Values(0, 1),
                         [](const auto &info) {
                           return std::string(kBackendNames[info.param]);
                         });

// The node killed with SIGKILL in the middle of a copy to its S3 bucket
// mount (held there by a preloaded library, as a slow bucket would hold it),
// the copy replacing an object already stored: while the copy runs, the
// object at its name is still the older one, whole; started again, the node
// finishes the copy without a new send and the download serves the new
// object whole. Segment mode: the segment sent again with new bytes;
// whole-file mode: another file at the same path.
class NodeS3Killed : public NodeRun, public testing::WithParamInterface<int> {};

TEST_P(NodeS3Killed, MidCopyIsFinishedAtTheNextStart) {
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a private mount namespace (unshare -m) for the node";
  const int mode = GetParam();
  constexpr std::size_t kSize = 6 << 20; // three 2 MiB writes of the copy
  const std::string mnt = bucket_ / "mnt", cache = bucket_ / "cache";
  edit_profile_ = [&](std::string &profile) {
    Replace(profile, "entries = data\n",
            fmt::format("entries = bucket\n\n[bucket]\ntype = s3\nmnt_path = "
                        "{}\ncache_path = {}\n",
                        mnt, cache));
  };
  const std::string flag = bucket_ / "hold", mark = bucket_ / "held";
  before_ = fmt::format("export LD_PRELOAD='{}' PALUN_TEST_HOLD_DIR='{}' "
                        "PALUN_TEST_HOLD_FLAG='{}' PALUN_TEST_HOLD_MARK='{}' "
                        "ASAN_OPTIONS=verify_asan_link_order=0",
                        PALUN_HOLD_COPY_SHIM, mnt, flag, mark);
  std::string reversed(kPackage);
  std::reverse(reversed.begin(), reversed.end());
  const std::string object =
      mode == 0 ? fmt::format("{}/{}/{}/{}", mnt, reversed, kFileId, Seg(1))
                : fmt::format("{}/{}/dir/data.bin", mnt, reversed);
  // The upload of one segment of kSize bytes of file id; its storage URL.
  auto upload = [&](const std::string &task, const std::string &id,
                    const std::string &data) {
    const std::string seg = id + "-1";
    client_.Write(seg, data);
    Json file{{"Id", id},          {"PackageId", kPackage}, {"size", kSize},
              {"StorageMode", mode}, {"NumSegs", 1},        {"SegAvgSize", kSize},
              {"SegStartNo", 1},   {"path", "dir"},         {"name", "data.bin"}};
    Json body{{"task_id", task},
              {"file", file},
              {"segments", {seg}},
              {"Size", kSize},
              {"dolv_backend", 0}};
    auto rsp = Api("POST", "/upload", body.dump());
    EXPECT_EQ(rsp.status, 200) << rsp.body;
    if (rsp.status != 200)
      return std::string();
    auto task_rsp = Json::parse(rsp.body);
    auto put = Xfer({"put", "--backend", "vanq", "--host", "127.0.0.1",
                     "--port", std::to_string(task_rsp.value("port", 0)),
                     "--file", client_ / seg});
    EXPECT_EQ(put.value("event", ""), "completed") << put.dump();
    return task_rsp.value("storage_url", "");
  };

  StartNode(kStubNodeId, kStubPassword);
  ASSERT_TRUE(WaitApi());
  const std::string older = Pattern(kSize, 61), newer = Pattern(kSize, 62);
  ASSERT_FALSE(upload("t-up1", kFileId, older).empty());
  ASSERT_TRUE(WaitState("t-up1", Seg(1), 2));
  ASSERT_EQ(ReadFile(object), older);

  std::ofstream(flag) << "";
  const std::string id = mode == 0 ? kFileId : "5f0c1a2b3c4d5e6f708192cc";
  const std::string url = upload("t-up2", id, newer);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(testing_util::Eventually(
      [&] { return std::filesystem::exists(mark); }, kLimit))
      << "the copy was not held";
  const std::string temp =
      std::filesystem::path(object).parent_path().string() + "/.s3copy." +
      (mode == 0 ? Seg(1) : id);
  EXPECT_EQ(ReadFile(object), older) << "the object changed before its copy was whole";
  EXPECT_LT(std::filesystem::file_size(temp), kSize);
  node_->Kill();
  for (const auto &s : States())
    EXPECT_FALSE(s.value("task_id", "") == "t-up2" && s.value("state", -1) == 2)
        << s.dump();
  EXPECT_TRUE(std::filesystem::exists(cache + "/.s3copy." + (mode == 0 ? Seg(1) : id)));

  // Started again, no segment sent.
  before_ = ":";
  StartNode(kStubNodeId, kStubPassword);
  EXPECT_TRUE(testing_util::Eventually(
      [&] {
        return ReadFile(object) == newer && !std::filesystem::exists(temp) &&
               std::filesystem::is_empty(cache);
      },
      kLimit));
  EXPECT_NE(node_->Err().find("copy to the bucket run again"), std::string::npos);
  ASSERT_TRUE(WaitApi());
  Json file{{"Id", id},          {"PackageId", kPackage}, {"size", kSize},
            {"StorageMode", mode}, {"NumSegs", 1},        {"SegAvgSize", kSize},
            {"SegStartNo", 1},   {"path", "dir"},         {"name", "data.bin"},
            {"Storage", url}};
  Json down{{"task_id", "t-down"}, {"file", file}, {"segments", {id + "-1"}}, {"dolv_backend", 0}};
  auto rsp = Api("POST", "/download", down.dump());
  ASSERT_EQ(rsp.status, 200) << rsp.body;
  TempDir back;
  auto get = Xfer({"get", "--backend", "vanq", "--host", "127.0.0.1", "--port",
                   std::to_string(Json::parse(rsp.body).value("port", 0)),
                   "--name", id + "-1", "--dir", back.path()});
  EXPECT_EQ(get.value("event", ""), "completed") << get.dump();
  EXPECT_TRUE(back.Read(id + "-1") == newer) << "the download differs";
  EXPECT_TRUE(WaitState("t-down", id + "-1", 2));
}

INSTANTIATE_TEST_SUITE_P(Modes, NodeS3Killed, testing::Values(0, 1),
                         [](const auto &info) {
                           return std::string(info.param == 0 ? "segments" : "whole_file");
                         });

// An API address the node cannot serve ends it through the fatal log once it
// is online.
TEST_F(NodeRun, ApiAddressInUseEndsTheNode) {
  auto [fd, port] = BindLoopback();
  ASSERT_GT(port, 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  api_port_ = port;
  StartNode(kStubNodeId, kStubPassword, api_port_);
  EXPECT_EQ(node_->WaitExit(kLimit), 1);
  ::close(fd);
  std::string err = node_->Err();
  EXPECT_NE(err.find("login ok"), std::string::npos) << err;
  EXPECT_NE(err.find("[EMERG] "), std::string::npos) << err;
}

} // namespace
