/*
 * Checks the zone client's requests against the zone stub: paths, methods, JSON bodies and headers
 * of register, login, keepalive, task reports and logout. After a login the client keeps the token
 * with SetToken and sends it as a bearer header. The tests also show how failures come back: the
 * zone's error records carry the reply status, undecodable or oversized answers become plain
 * errors starting with "json: ", and time-outs or tokens with line breaks fail without a record.
 * Further tests cover token swaps under concurrent reports, TLS trust settings against self-signed
 * certificates, and the process-wide client.
 */
#include "node/service/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../utils/http/test_servers.h"
#include "node/service/settings.h"
#include "transfer/service/error.h"
#include "zone_stub.h"

namespace node::service {
namespace {

using namespace std::chrono_literals;
using transfer::api::msg::TaskState;
using utils::json::Json;
namespace msg = zone::api::msg;

// The account the stub accepts for login.
constexpr const char* kStubNodeId = "5f0c1a2b3c4d5e6f70819203";
constexpr const char* kStubPassword = "stub-password";

// A client pointed at a stand-in of its own.
class ZoneClientTest : public ::testing::Test {
 protected:
  // The zone URL is process-wide, so it is pointed at this fixture's stub before each test.
  void SetUp() override {
    ASSERT_TRUE(stub_.Started()) << "zone stand-in did not start";
    SetZoneUrl(stub_.Url());
  }

  // Logs in with the stand-in's account and keeps the token.
  void LogIn() {
    // login returns the token without keeping it; SetToken makes later requests carry it.
    auto rsp = client_.login(LoginReq());
    ASSERT_TRUE(rsp) << rsp.error().Text();
    client_.SetToken(rsp->Token);
  }

  // A fully filled login request; its serialized form is compared byte for byte in the register
  // and login test.
  static msg::NodeLoginReq LoginReq() {
    msg::NodeLoginReq req;
    req.ID = kStubNodeId;
    req.Password = kStubPassword;
    req.Version = "1.0.0";
    req.DolvVersion = "2.1";
    req.OS = "Linux version 6.1";
    req.InterfaceAddrs = {"10.0.0.5/24", "fe80::1/64"};
    // Fields in the order the JSON shows: type, name, total, free, cache total, cache used.
    req.Storages = {{"fs", "data", 1000, 400, 0, 0}};
    return req;
  }

  // Joins the client's API prefix to a path so that tests compare full paths.
  static std::string Api(std::string_view path) { return std::string(kZoneApiPrefix) + std::string(path); }

  testing_zone::ZoneStub stub_;
  // The fixture's client has a 5 s time-out.
  Client client_{ClientOptions{.timeout = 5s}};
};

TEST_F(ZoneClientTest, RegisterAndLoginBodiesAndReplies) {
  msg::NodeRegisterReq reg;
  reg.Type = "common";
  auto account = client_.registerNode(reg);
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ(account->NodeID, kStubNodeId);
  EXPECT_EQ(account->Password, kStubPassword);

  auto login = client_.login(LoginReq());
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->Token, "stub-token-1");
  EXPECT_EQ(login->ZoneID, "zone-1");

  const auto seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, Api("/nodes/register"));
  EXPECT_EQ(seen[0].body, R"({"priority":0,"type":"common"})");
  EXPECT_EQ(seen[1].path, Api("/nodes/login"));
  // Login fields are written in this fixed order, with storages as an array of objects.
  EXPECT_EQ(seen[1].body,
            R"({"id":"5f0c1a2b3c4d5e6f70819203","password":"stub-password","version":"1.0.0","dolv_version":"2.1",)"
            R"("os":"Linux version 6.1","interface_addrs":["10.0.0.5/24","fe80::1/64"],)"
            R"("storages":[{"type":"fs","name":"data","total_size":1000,"free_size":400,"cache_total_size":0,)"
            R"("cache_used_size":0}]})");
  // Neither register nor login carries an Authorization header, though both are JSON POSTs.
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << r.path;
    EXPECT_FALSE(r.headers.Has("Authorization")) << r.path;
  }
}

// The requests that carry the login token.
struct BearerCase {
  const char* name;
  // Makes the single request under test with the logged-in client.
  std::function<ZoneResult<void>(Client&)> call;
  const char* path;
  const char* body;  // nullptr: no body and no content type
};

void PrintTo(const BearerCase& c, std::ostream* os) { *os << c.name; }

// A task state for file f1 with operation 1; the fields left unset show up as zeros and empty
// strings in the expected JSON.
TaskState State(const char* segment, int state) {
  TaskState s;
  s.TaskId = "t1";
  s.FileId = "f1";
  s.SegmentId = segment;
  s.State = state;
  s.Operation = 1;
  return s;
}

class ZoneBearerTest : public ZoneClientTest, public ::testing::WithParamInterface<BearerCase> {};

TEST_P(ZoneBearerTest, SendsTokenAndBody) {
  const auto& c = GetParam();
  LogIn();
  // Reset clears the recorded login, so the request under test is the only one seen.
  ASSERT_TRUE(stub_.Reset());
  auto got = c.call(client_);
  ASSERT_TRUE(got) << got.error().Text();
  const auto seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, Api(c.path));
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer stub-token-1");
  if (c.body != nullptr) {
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  } else {
    // A request without a body still sends Content-Length 0, but no Content-Type.
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].headers.Has("Content-Type"));
    EXPECT_EQ(seen[0].headers.Get("Content-Length"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ZoneBearerTest,
    ::testing::Values(
        BearerCase{"lightKeepalive", [](Client& c) { return c.keepalive({}); }, "/nodes/keepalive", "{}"},
        BearerCase{"fullKeepalive",
                   [](Client& c) {
                     msg::NodeKeepaliveReq req;
                     req.NodeInfo.emplace();
                     req.NodeInfo->CPUUsage = 7;
                     // A value above 32 bits must arrive unchanged.
                     req.NodeInfo->TxBandwidthUsage = 5000000000ULL;
                     req.NodeInfo->DownloadTasksNum = 2;
                     return c.keepalive(req);
                   },
                   "/nodes/keepalive",
                   R"({"cpu_usage":7,"mem_usage":0,"storages":null,"total_storage_size":0,"free_storage_size":0,)"
                   R"("rx_bandwidth_usage":0,"tx_bandwidth_usage":5000000000,"upload_tasks_num":0,"download_tasks_num":2})"},
        BearerCase{"taskStates",
                   [](Client& c) { return c.ReportTaskStates({State("f1-0", 2), State("f1-1", 1)}); },
                   "/nodes/tasks/state",
                   R"([{"manage_center_codename":"","task_id":"t1","file_id":"f1","state":2,"segment_id":"f1-0",)"
                   R"("traffic":0,"bitrate":0,"bytes":0,"accu_bytes":0,"total_bytes":0,"total_traffic":0,"timestamp":0,)"
                   R"("storage_name":"","operation":1},{"manage_center_codename":"","task_id":"t1","file_id":"f1",)"
                   R"("state":1,"segment_id":"f1-1","traffic":0,"bitrate":0,"bytes":0,"accu_bytes":0,"total_bytes":0,)"
                   R"("total_traffic":0,"timestamp":0,"storage_name":"","operation":1}])"},
        BearerCase{"logout", [](Client& c) { return c.logout(); }, "/nodes/logout", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty list succeeds without any request.
TEST_F(ZoneClientTest, EmptyStateListIsNotSent) {
  LogIn();
  ASSERT_TRUE(stub_.Reset());
  EXPECT_TRUE(client_.ReportTaskStates({}));
  EXPECT_TRUE(stub_.Requests().empty());
}

TEST_F(ZoneClientTest, ZoneUrlIsConcatenatedAsWritten) {
  // The URL and path are joined as written: a trailing slash gives a double slash in the path.
  SetZoneUrl(stub_.Url() + "/");
  auto got = client_.login(LoginReq());
  const auto seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "//zone/api/v1/nodes/login");
  // The stand-in knows no such path: its error record comes back.
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().Record(), nullptr) << got.error().Text();
  // The stub's not-found record is decoded as it was sent, with status, code and message.
  EXPECT_EQ(*got.error().Record(), (transfer::service::Error{404, 108, "resouece not found"}));
}

TEST_F(ZoneClientTest, ZoneErrorRecordsCarryTheReplyStatus) {
  LogIn();
  // Each rule answers one keepalive: the first with errno 106 at the default status, which comes
  // back as 403; the second at status 500; the third keepalive gets a normal answer.
  ASSERT_TRUE(stub_.AddRule(Json{{"path", "/nodes/keepalive"}, {"errno", 106}, {"count", 1}}));
  ASSERT_TRUE(stub_.AddRule(Json{{"path", "/nodes/keepalive"}, {"errno", 106}, {"status", 500}, {"count", 1}}));
  auto first = client_.keepalive({});
  auto second = client_.keepalive({});
  auto third = client_.keepalive({});
  ASSERT_FALSE(first);
  ASSERT_NE(first.error().Record(), nullptr);
  EXPECT_EQ(*first.error().Record(), (transfer::service::Error{403, 106, "not allowed"}));
  ASSERT_FALSE(second);
  ASSERT_NE(second.error().Record(), nullptr);
  EXPECT_EQ(*second.error().Record(), (transfer::service::Error{500, 106, "not allowed"}));
  EXPECT_TRUE(third) << third.error().Text();

  // A logged-out token is refused by the zone.
  ASSERT_TRUE(client_.logout());
  auto after = client_.ReportTaskStates({State("f1-0", 1)});
  ASSERT_FALSE(after);
  ASSERT_NE(after.error().Record(), nullptr);
  EXPECT_EQ(after.error().Record()->Code, 106);
}

// A token that would break the header block is never sent.
TEST_F(ZoneClientTest, TokenWithLineBreakIsNotSent) {
  // The stub builds its tokens from this prefix, so the token from login contains CR LF.
  ASSERT_TRUE(stub_.Configure(Json{{"token_prefix", "t\r\nX-Injected: 1\r\n"}}));
  LogIn();
  ASSERT_TRUE(stub_.Reset());
  auto got = client_.keepalive({});
  ASSERT_FALSE(got);
  // The client refuses the request before sending: there is no error record and the stub records
  // nothing.
  EXPECT_EQ(got.error().Record(), nullptr);
  EXPECT_NE(got.error().Text().find("invalid header field value"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(stub_.Requests().empty());
}

// Bad answers from the zone: each is an ordinary failure with the decoding
// error, never an error record and never a crash.
struct BadAnswer {
  const char* name;
  const char* path;  // the request made
  int status;
  std::string body;
  // Set only for a 200 reply whose body the request ignores, so success is expected.
  bool ok;  // a 200 body that the request ignores
};

void PrintTo(const BadAnswer& c, std::ostream* os) { *os << c.name; }

class ZoneBadAnswerTest : public ZoneClientTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(ZoneBadAnswerTest, GivesTheDecodingFailure) {
  const auto& c = GetParam();
  LogIn();
  // The rule replaces the answer on this path with the given status and body, served as text/html.
  ASSERT_TRUE(stub_.AddRule(Json{{"path", c.path}, {"status", c.status}, {"body", c.body}, {"content_type", "text/html"}}));
  ZoneResult<void> got;
  // Register and login results are reduced to a void result, so all three requests are checked the
  // same way.
  if (std::string_view(c.path) == "/nodes/login") {
    auto rsp = client_.login(LoginReq());
    if (!rsp) got = std::unexpected(rsp.error());
  } else if (std::string_view(c.path) == "/nodes/register") {
    auto rsp = client_.registerNode(msg::NodeRegisterReq{});
    if (!rsp) got = std::unexpected(rsp.error());
  } else {
    got = client_.keepalive({});
  }
  if (c.ok) {
    EXPECT_TRUE(got) << got.error().Text();
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Record(), nullptr) << got.error().Text();
  // Decoding errors start with "json: "; only the first 200 characters are printed, because of the
  // 2 MiB cases.
  EXPECT_TRUE(got.error().Text().starts_with("json: ")) << got.error().Text().substr(0, 200);
}

// 2u << 20 is 2,097,152 copies of one character: plain garbage, or deeply nested arrays or
// objects.
std::string TwoMiB(char c) { return std::string(2u << 20, c); }

INSTANTIATE_TEST_SUITE_P(
    Answers, ZoneBadAnswerTest,
    ::testing::Values(BadAnswer{"loginMalformed", "/nodes/login", 200, R"({"Token":"t","zone_id":)", false},
                      BadAnswer{"loginWrongTypes", "/nodes/login", 200, R"({"Token":5,"zone_id":["z"]})", false},
                      BadAnswer{"loginNotAnObject", "/nodes/login", 200, R"(["t"])", false},
                      BadAnswer{"registerWrongTypes", "/nodes/register", 200, R"({"node_id":true})", false},
                      BadAnswer{"login2MiBGarbage", "/nodes/login", 200, TwoMiB('x'), false},
                      BadAnswer{"login2MiBNesting", "/nodes/login", 200, TwoMiB('['), false},
                      BadAnswer{"keepaliveHtmlPage", "/nodes/keepalive", 502,
                                "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>", false},
                      BadAnswer{"keepaliveErrorWrongTypes", "/nodes/keepalive", 403, R"({"errno":"106"})", false},
                      BadAnswer{"keepalive2MiBError", "/nodes/keepalive", 500, TwoMiB('{'), false},
                      BadAnswer{"keepaliveEmptyError", "/nodes/keepalive", 500, "", false},
                      BadAnswer{"keepaliveOkBodyIgnored", "/nodes/keepalive", 200, "<html>ok</html>", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZoneClientTest, ZoneThatDoesNotAnswerInTimeFails) {
  Client quick(ClientOptions{.timeout = 300ms});
  // The register answer is delayed 3 s against a 300 ms time-out, so the failure is a plain
  // time-out with no record.
  ASSERT_TRUE(stub_.AddRule(Json{{"path", "/nodes/register"}, {"delay_ms", 3000}}));
  auto got = quick.registerNode(msg::NodeRegisterReq{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Record(), nullptr);
  EXPECT_NE(got.error().Text().find("timed out"), std::string::npos) << got.error().Text();
}

// Reports go out while logins replace the token: every request carries one
// whole token.
TEST_F(ZoneClientTest, TokenReplacedWhileReportsRun) {
  // Two logins give two different tokens; four threads then send 10 reports each while this thread
  // swaps the token 200 times.
  LogIn();
  const std::string first = client_.Token();
  LogIn();
  const std::string second = client_.Token();
  ASSERT_NE(first, second);
  ASSERT_TRUE(stub_.Reset());
  std::atomic<int> failures{0};
  std::vector<std::jthread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client_.ReportTaskStates({State("f1-0", 1)})) ++failures;
      }
    });
  }
  for (int i = 0; i < 200; ++i) client_.SetToken(i % 2 ? first : second);
  reporters.clear();
  // All 40 reports succeed, and each header holds one of the two tokens whole, never a mix.
  EXPECT_EQ(failures.load(), 0);
  const std::set<std::string> allowed = {"Bearer " + first, "Bearer " + second};
  const auto seen = stub_.Requests();
  EXPECT_EQ(seen.size(), 40u);
  for (const auto& r : seen) EXPECT_TRUE(allowed.contains(r.headers.Get("Authorization"))) << r.headers.Get("Authorization");
}

// A zone server with a certificate of a private authority is reached once
// the client trusts that authority, or where verification is switched off.
TEST(ZoneClient, TlsSettingsOfTheZone) {
  SelfSignedCerts certs;
  // The server uses the zone certificate; other is an unrelated authority used as a wrong trust
  // anchor.
  ASSERT_TRUE(certs.Make("zone"));
  ASSERT_TRUE(certs.Make("other"));
  LocalHttpServer zone(
      [](httplib::Server& s) {
        s.Post(".*", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"token":"t","zone_id":"z"})", "application/json");
        });
      },
      certs.Server("zone"));
  SetZoneUrl(zone.Url("https"));
  struct Case {
    const char* name;
    std::optional<utils::http::Tls> tls;  // none: the default
    bool reached;
  };
  // The default trust store rejects the private certificate; trusting the zone's authority reaches
  // the server; another authority does not; switching verification off reaches it.
  const Case cases[] = {
      {"Default", std::nullopt, false},
      {"TheZonesAuthority", utils::http::Tls{.ca_file = certs.Cert("zone")}, true},
      {"AnotherAuthority", utils::http::Tls{.ca_file = certs.Cert("other")}, false},
      {"VerificationOff", utils::http::Tls{.verify = false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ClientOptions{.timeout = 5s});
    if (c.tls) client.SetTLS(*c.tls);
    // An empty login request is enough, since the server answers any POST with a token.
    auto rsp = client.login(msg::NodeLoginReq{});
    EXPECT_EQ(rsp.has_value(), c.reached) << (rsp ? "" : rsp.error().Text());
    if (rsp) {
      EXPECT_EQ(rsp->Token, "t");
    }
  }
}

TEST(ZoneClient, PrintableFormAndProcessClient) {
  Client c;
  c.SetAccount("abc", "pw");
  // The string form names the account id.
  EXPECT_EQ(c.String(), "<Client(abc)>");
  // A default client keeps alive every 60 s, and NodeClient returns the same instance on each
  // call, with no account set.
  EXPECT_EQ(c.KeepaliveInterval(), 60s);
  EXPECT_EQ(&NodeClient(), &NodeClient());
  EXPECT_EQ(NodeClient().NodeId(), "");
}

}  // namespace
}  // namespace node::service
