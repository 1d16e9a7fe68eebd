// The online state machine and keepalive loop against the zone stand-in, with
// short intervals. Tests wait for what the stand-in records, never for time.
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/service/client.h"
#include "node/service/dolv_binding.h"
#include "node/service/settings.h"
#include "test_servers.h"
#include "zone_stub.h"

namespace node::service {
namespace {

using namespace std::chrono_literals;
using utils::json::Json;
namespace msg = zone::api::msg;

// The account the stub hands out on registration; tests compare against it and log in with it
// directly.
constexpr const char* kStubNodeId = "5f0c1a2b3c4d5e6f70819203";
constexpr const char* kStubPassword = "stub-password";
// Path prefix that the stub records ahead of every endpoint.
const std::string kApi = "/zone/api/v1";

using Requests = std::vector<testing_zone::ZoneStub::Request>;

// Matches a recorded request by its full path under the API prefix.
bool Is(const testing_zone::ZoneStub::Request& r, std::string_view path) { return r.path == kApi + std::string(path); }

int Count(const Requests& seen, std::string_view path) {
  return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return Is(r, path); }));
}

// Short intervals keep the full keepalives every 300 ms, the light ones every 40 ms and the
// retries within test time.
ClientOptions Quick() {
  return ClientOptions{.timeout = 5s,
                       .keepalive_interval = 300ms,
                       .light_interval = 40ms,
                       .retry_wait = 20ms,
                       .registered_wait = 10ms};
}

class OnlineTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clients read the zone URL, node type and version from process settings, so these are set
    // anew before each test.
    ASSERT_TRUE(stub_.Started()) << "zone stand-in did not start";
    SetZoneUrl(stub_.Url());
    SetType("common");
    SetVersion("1.0.0");
  }

  // The stand-in's requests once pred holds for them (the test fails after 20 s).
  Requests WaitFor(const std::function<bool(const Requests&)>& pred) {
    // Polls every 10 ms; at the deadline it records a failure but still returns what was seen, so
    // the assertions that follow report the details.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto seen = stub_.Requests();
      if (pred(seen)) return seen;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the stand-in never saw what was waited for; it saw " << seen.size() << " requests";
        return seen;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  testing_zone::ZoneStub stub_;
};

TEST_F(OnlineTest, RegistersLogsInAndKeepsAliveLightAndFull) {
  Client client(Quick());
  std::vector<msg::NodeRegisterRsp> registered;
  // The handler's error does not stop Online; the account is still taken from the register
  // response.
  client.SetRegistedHandle([&](const msg::NodeRegisterRsp& rsp) -> std::expected<void, utils::TextError> {
    registered.push_back(rsp);
    return std::unexpected(utils::TextError("saving failed"));  // going online does not depend on it
  });
  client.SetOnlineSources({.dolv_version = [] { return std::string("3.0.8"); }});
  ASSERT_TRUE(client.Online());

  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].NodeID, kStubNodeId);
  EXPECT_EQ(registered[0].Password, kStubPassword);
  EXPECT_EQ(client.NodeId(), kStubNodeId);
  EXPECT_EQ(client.Password(), kStubPassword);
  // The process-wide NodeID and ZoneID are set as well as the client's own fields.
  EXPECT_EQ(NodeID(), kStubNodeId);
  EXPECT_EQ(ZoneID(), "zone-1");
  EXPECT_EQ(client.Token(), "stub-token-1");

  // Two full keepalives: the one at once and one of the full timer.
  const auto seen = WaitFor([](const Requests& s) {
    int full = 0;
    for (const auto& r : s) full += Is(r, "/nodes/keepalive") && r.body != "{}";
    return full >= 2;
  });
  // At least register, login and two full keepalives.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_TRUE(Is(seen[0], "/nodes/register"));
  EXPECT_EQ(seen[0].body, R"({"priority":0,"type":"common"})");
  ASSERT_TRUE(Is(seen[1], "/nodes/login"));
  auto login = utils::json::Decode<msg::NodeLoginReq>(seen[1].body);
  ASSERT_TRUE(login) << seen[1].body;
  EXPECT_EQ(login->ID, kStubNodeId);
  EXPECT_EQ(login->Password, kStubPassword);
  EXPECT_EQ(login->Version, "1.0.0");
  EXPECT_EQ(login->DolvVersion, "3.0.8");
  EXPECT_FALSE(login->OS.empty());
  // With no storage entry the field is written as null rather than as an empty array.
  EXPECT_NE(seen[1].body.find(R"("storages":null)"), std::string::npos) << "no storage entry: null";

  ASSERT_TRUE(Is(seen[2], "/nodes/keepalive"));
  auto first = utils::json::Decode<msg::NodeKeepaliveReq>(seen[2].body);
  ASSERT_TRUE(first && first->NodeInfo) << seen[2].body;
  // No transfers are running, so both task counters are zero in the first full keepalive.
  EXPECT_NE(seen[2].body.find(R"("upload_tasks_num":0,"download_tasks_num":0)"), std::string::npos) << seen[2].body;
  int light = 0;
  // From the first keepalive on, every request is a keepalive with the login token; because the
  // light interval is shorter, at least one light keepalive falls between the two full ones.
  for (std::size_t i = 2; i < seen.size(); ++i) {
    ASSERT_TRUE(Is(seen[i], "/nodes/keepalive")) << seen[i].path;
    EXPECT_EQ(seen[i].headers.Get("Authorization"), "Bearer stub-token-1");
    light += seen[i].body == "{}";
  }
  EXPECT_GE(light, 1);

  // Logout is sent with the same token and ends the loop, so a forced keepalive afterwards has
  // nothing to wake.
  ASSERT_TRUE(client.Logout());
  const auto after = stub_.Requests();
  EXPECT_TRUE(Is(after.back(), "/nodes/logout"));
  EXPECT_EQ(after.back().headers.Get("Authorization"), "Bearer stub-token-1");
  EXPECT_FALSE(client.ForceKeepalive(3)) << "no loop after logout";
}

// SetAccount skips registration; the stub rejects the unknown password, and Online keeps retrying
// the login until Configure gives the stub that password.
TEST_F(OnlineTest, NodeWithIdLogsInDirectlyAndRetriesARejectedLogin) {
  Client client(Quick());
  client.SetAccount(kStubNodeId, "new-password");
  bool online = false;
  // Online blocks until a login succeeds, so it runs on its own thread while the test changes the
  // stub.
  std::jthread going([&] { online = client.Online(); });
  // The zone refuses the password until it learns it.
  WaitFor([](const Requests& s) { return Count(s, "/nodes/login") >= 3; });
  ASSERT_TRUE(stub_.Configure(Json{{"password", "new-password"}}));
  going.join();
  EXPECT_TRUE(online);
  const auto seen = WaitFor([](const Requests& s) { return Count(s, "/nodes/keepalive") >= 1; });
  EXPECT_EQ(Count(seen, "/nodes/register"), 0);
  // Without sources of its own the client sends the engine's version.
  auto login = utils::json::Decode<msg::NodeLoginReq>(seen[0].body);
  ASSERT_TRUE(login) << seen[0].body;
  // Without online sources the login falls back to DolvVersion().
  EXPECT_EQ(login->DolvVersion, DolvVersion());
  EXPECT_FALSE(login->DolvVersion.empty());
  client.Stop();
}

// What the stand-in answers to keepalives, in order, and how many keepalives
// the node sends before it logs in again.
struct Rule {
  // How many consecutive keepalives receive this answer before the next rule applies.
  int count;
  Json answer;  // added to {"path": keepalive, "count": count}
};

// A named case: its rules in order, and how many keepalives are expected between the first and the
// second login.
struct ReloginCase {
  const char* name;
  std::vector<Rule> rules;
  int keepalives_before_relogin;
};

// gtest prints each case by its name only.
void PrintTo(const ReloginCase& c, std::ostream* os) { *os << c.name; }

// kFail answers with this error number, kGarbage with a 502 HTML page, kOk normally after a 1 ms
// delay; kNotAllowed and kNotAllowed500 give the same error number, once with the default status
// and once with 500.
const Json kFail = Json{{"errno", 150}};
const Json kGarbage = Json{{"status", 502}, {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}};
const Json kOk = Json{{"delay_ms", 1}};
const Json kNotAllowed = Json{{"errno", 106}};
const Json kNotAllowed500 = Json{{"errno", 106}, {"status", 500}};

class ReloginTest : public OnlineTest, public testing::WithParamInterface<ReloginCase> {};

TEST_P(ReloginTest, LogsInAgainWithANewToken) {
  const auto& c = GetParam();
  // Each rule gets the keepalive path and its count added before it is sent to the stub, so the
  // rules answer successive keepalives in order.
  for (const auto& rule : c.rules) {
    Json r = rule.answer;
    r["path"] = "/nodes/keepalive";
    r["count"] = rule.count;
    ASSERT_TRUE(stub_.AddRule(r));
  }
  Client client(Quick());
  client.SetAccount(kStubNodeId, kStubPassword);
  ASSERT_TRUE(client.Online());
  // Waits for the first keepalive after the second login, which shows that the relogin happened
  // and the loop went on.
  const auto seen = WaitFor([](const Requests& s) {
    int logins = 0;
    for (const auto& r : s) {
      logins += Is(r, "/nodes/login");
      if (logins == 2 && Is(r, "/nodes/keepalive")) return true;
    }
    return false;
  });
  client.Stop();
  // Counts the keepalives between the first and second login, and takes the Authorization header
  // of the first keepalive after the second.
  int logins = 0, before = 0;
  std::string after_token;
  for (const auto& r : seen) {
    if (Is(r, "/nodes/login")) ++logins;
    if (!Is(r, "/nodes/keepalive")) continue;
    if (logins == 1) ++before;
    if (logins == 2 && after_token.empty()) after_token = r.headers.Get("Authorization");
  }
  EXPECT_EQ(before, c.keepalives_before_relogin);
  // Each login gets the next numbered token from the stub, so the relogin carries stub-token-2.
  EXPECT_EQ(after_token, "Bearer stub-token-2");
  EXPECT_EQ(Count(seen, "/nodes/register"), 0);
}

// Traces: successStartsTheCountAgain is two failures, a success that resets the count, then three
// failures, giving 2 + 1 + 3 = 6; undecodable answers count as failures, giving 3; not-allowed
// after two successes relogs at once, giving 3; a first not-allowed only counts, and two failures
// then make 3.
INSTANTIATE_TEST_SUITE_P(
    Keepalives, ReloginTest,
    testing::Values(ReloginCase{"threeFailures", {{3, kFail}}, 3},
                    ReloginCase{"undecodableAnswersCount", {{1, kGarbage}, {1, kFail}, {1, kGarbage}}, 3},
                    ReloginCase{"successStartsTheCountAgain", {{2, kFail}, {1, kOk}, {3, kFail}}, 6},
                    ReloginCase{"notAllowed", {{2, kOk}, {1, kNotAllowed}}, 3},
                    ReloginCase{"notAllowedWhateverTheStatus", {{1, kOk}, {1, kNotAllowed500}}, 2},
                    // The first keepalive's failure only starts the count.
                    ReloginCase{"firstNotAllowedOnlyCounts", {{1, kNotAllowed}, {2, kFail}}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// With hour-long intervals, only the first keepalive and forced ones are sent. ForceKeepalive is
// refused before Online, for a negative count and after Stop, and a very large count is accepted.
TEST_F(OnlineTest, ForcedKeepaliveIsTakenOnlyByAWaitingLoop) {
  ClientOptions slow = Quick();
  slow.light_interval = 1h;
  slow.keepalive_interval = 1h;
  Client client(slow);
  EXPECT_FALSE(client.ForceKeepalive(2)) << "no loop yet";
  client.SetAccount(kStubNodeId, kStubPassword);
  ASSERT_TRUE(client.Online());
  EXPECT_FALSE(client.ForceKeepalive(-1));
  EXPECT_TRUE(client.ForceKeepalive(1000000));
  const auto seen = WaitFor([](const Requests& s) { return Count(s, "/nodes/keepalive") >= 2; });
  // Exactly two keepalives: seen[0] is the login, seen[1] the first full keepalive and seen[2] the
  // forced light one.
  ASSERT_EQ(Count(seen, "/nodes/keepalive"), 2);
  EXPECT_NE(seen[1].body, "{}") << "the first keepalive is full";
  EXPECT_EQ(seen[2].body, "{}") << "the forced one is light";
  client.Stop();
  EXPECT_FALSE(client.ForceKeepalive(2));
}

// A fake instance metadata service of the test's own; the first read of
// instance-type answers after the node's time-out.
class FakeMetadata {
 public:
  std::string Url() const { return server_.Url(); }
  int Calls() const { return calls_.load(); }

 private:
  // Counts every metadata request; the first one sleeps 800 ms, well past the node's 200 ms
  // time-out.
  std::atomic<int> calls_{0};
  LocalHttpServer server_{[this](httplib::Server& s) {
    s.Get("/latest/meta-data/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (calls_++ == 0) std::this_thread::sleep_for(800ms);
      // Answers v- plus the key, so the register body shows which key each value came from.
      res.set_content("v-" + std::string(req.matches[1]), "text/plain");
    });
  }};
};

// The first fetch ends at the timed-out read. A whole fetch of four keys follows, and both
// registrations send it, because the first one is rejected; that makes 1 + 4 = 5 calls.
TEST_F(OnlineTest, AwsNodeRegistersWithItsInstanceMetadata) {
  SetType("aws");
  FakeMetadata meta;
  // One rejected registration forces a retry.
  ASSERT_TRUE(stub_.AddRule(Json{{"path", "/nodes/register"}, {"errno", 150}, {"count", 1}}));
  Client client(Quick());
  client.SetOnlineSources({.aws_metadata_url = meta.Url(), .aws_metadata_timeout = 200ms});
  ASSERT_TRUE(client.Online());
  client.Stop();
  // One failed read, then one whole fetch reused by the retried registration.
  EXPECT_EQ(meta.Calls(), 5);
  const auto seen = stub_.Requests();
  ASSERT_EQ(Count(seen, "/nodes/register"), 2);
  const std::string want =
      R"({"priority":0,"type":"aws","aws":{"instance-id":"v-instance-id","instance-type":"v-instance-type",)"
      R"("local-ipv4":"v-local-ipv4","public-ipv4":"v-public-ipv4"}})";
  EXPECT_EQ(seen[0].body, want);
  EXPECT_EQ(seen[1].body, want);
  // The login follows the second registration directly.
  EXPECT_TRUE(Is(seen[2], "/nodes/login"));
}

// Without a metadata address an "aws" node cannot register and never sends
// anything; Stop ends the attempt.
TEST_F(OnlineTest, AwsNodeWithoutMetadataAddressWaitsUntilStopped) {
  // An aws node with no metadata URL keeps retrying without sending anything to the stub.
  SetType("aws");
  Client client(Quick());
  std::atomic<int> result{-1};
  // result stays -1 until Online returns; 0 means it returned false once Stop ended the attempt.
  std::jthread going([&] { result = client.Online() ? 1 : 0; });
  std::this_thread::sleep_for(100ms);  // a few retries; no assertion on time
  client.Stop();
  going.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(stub_.Requests().empty());
}

}  // namespace
}  // namespace node::service
