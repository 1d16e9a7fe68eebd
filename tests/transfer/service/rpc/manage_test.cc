/*
 * Runs the Manage client against a local HTTP server that records every request and answers with a
 * status and body the test chooses, or holds it until released. Each operation appears once in a
 * table with the exact method, target and body it must send and its result for a given 200 reply.
 * The same table checks that a non-200 JSON error record comes back as the call's error. Further
 * tests cover the time-out, ids encoded or refused before any request, an empty base address, TLS
 * verification and the query encoders.
 */
#include "transfer/service/rpc/manage.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/api/msg/package.h"
#include "transfer/service/rpc/url.h"
#include "test_servers.h"

namespace transfer::service::rpc {
namespace {

namespace msg = api::msg;

// These ids are 24 lowercase hex digits. HostileIds shows that an uppercase copy, or one with an
// extra character, is refused as a project id.
const std::string kP = "65a1b2c3d4e5f60718293a4b";   // a project id
const std::string kU = "0123456789abcdef01234567";   // a user id
const std::string kU2 = "fedcba9876543210fedcba98";  // another

// What the fake management centre saw of one request.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent, not decoded
  std::string body;
  std::string content_type;
  std::string auth_type, token;
};

// A management centre on 127.0.0.1 that records each request and answers
// with the status and body the test sets, or holds the request until released.
class FakeCentre {
 public:
  // One handler answers every GET and POST. It records the request before it may wait, so a held
  // request still shows up in Take.
  FakeCentre() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      seen_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("X-Us-Authtype"), req.get_header_value("X-Us-Token")});
      // The wait releases mu_, so Answer, Release and Take from the test thread do not block while
      // a request is held.
      if (hang_) released_.wait(lock, [&] { return !hang_; });
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the server runs is lost, and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCentre() {
    // A held handler is released first. Otherwise it would stay in its wait while the server stops
    // and the join waits on it.
    Release();
    server_.stop();
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hang_ = false;
    released_.notify_all();
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    // The record is emptied as it is taken, so each check sees only the requests since the last
    // Take.
    return std::exchange(seen_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<Seen> seen_;
  int status_ = 200;
  // Until Answer is called, every reply is 200 with the JSON null.
  std::string body_ = "null";
  bool hang_ = false;
};

class ManageTest : public testing::Test {
 protected:
  // The client reads the global ManageServiceURL. TearDown clears it so later tests start with no
  // base address.
  void SetUp() override { ManageServiceURL = centre_.BaseURL(); }
  void TearDown() override { ManageServiceURL.clear(); }

  // The one request the last call made.
  Seen One() {
    // Exactly one request is expected. An empty Seen is returned when there was none, so field
    // checks fail rather than crash.
    auto seen = centre_.Take();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Seen{} : seen.front();
  }

  FakeCentre centre_;
  Manage m_;
};

const std::string kAPI = "/manager_private/api/v1";

// One operation: the request it must send and what it makes of a reply.
struct Op {
  std::string name;
  // Each call converts its result to text so that one comparison covers success and error alike.
  std::function<std::string(const Manage&)> call;  // the result as text, or "error: ..."
  std::string method, target, body;
  std::string reply;       // 200 body
  std::string want;        // the call's result as text
};

// Gives "error: " plus the error's text form, or the value passed through text.
template <class R, class F>
std::string Outcome(const R& r, F text) {
  if (!r) return "error: " + r.error().Text();
  return text(*r);
}

std::string Ints(const std::vector<int>& v) {
  std::string s;
  // Joins the integers with commas: {1,0} gives "1,0".
  for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s;
}

std::string Int(int v) { return std::to_string(v); }

// For calls whose value is ignored: "ok" or the error text.
template <class R>
std::string StatusOutcome(const R& r) {
  return r ? "ok" : "error: " + r.error().Text();
}

std::vector<Op> Ops() {
  // Only Time is set, so the posted body is {"topic":"","time":7}.
  msg::Event ev;
  ev.Time = 7;
  // The rows show the rules. GetUserInfo gives a user only when the reply lists exactly one. The
  // two POST notifications ignore the 200 body, even when it is not JSON. UserAuth and
  // CheckTransfer read "ret" and give 0 for {} or null. CheckTransfer sends size only when it is
  // not zero. Query keys are sorted and the list comma is sent as %2C.
  return {
      {"CheckUsers", [](const Manage& m) { return Outcome(m.CheckUsers(kP, {kU, kU2}), Ints); }, "GET",
       kAPI + "/chk_project_user?project_id=" + kP + "&users_id=" + kU + "%2C" + kU2, "", "[1,0]", "1,0"},
      {"GetZoneA", [](const Manage& m) { return Outcome(m.GetZoneA("z-1"), [](auto& z) { return z.SecretKey; }); },
       "GET", kAPI + "/zones/z-1", "", R"({"id":"z-1","secret_key":"k"})", "k"},
      {"GetProject", [](const Manage& m) { return Outcome(m.GetProject(kP), [](auto& p) { return p.Name; }); }, "GET",
       kAPI + "/projects/" + kP, "", R"({"id":"x","name":"Films","creater":null})", "Films"},
      {"GetUserPermission",
       [](const Manage& m) {
         // The role id is read from the reply's "rold_id" key inside "permission".
         return Outcome(m.GetUserPermission(kP, kU), [](auto& r) { return std::to_string(r.Permission->RoleId); });
       },
       "GET", kAPI + "/projects/" + kP + "/members/permission?user_id=" + kU, "", R"({"permission":{"rold_id":2}})",
       "2"},
      {"GetUsersInfo",
       [](const Manage& m) { return Outcome(m.GetUsersInfo({kU, kU2}), [](auto& v) { return v.at(1).Name; }); },
       "GET", kAPI + "/user_info?users_id=" + kU + "%2C" + kU2, "", R"([{"id":"a"},{"id":"b","name":"Bo"}])", "Bo"},
      {"GetUsersInfoNone",
       [](const Manage& m) { return Outcome(m.GetUsersInfo({}), [](auto& v) { return std::to_string(v.size()); }); },
       "GET", kAPI + "/user_info?users_id=", "", R"([{"id":"a"}])", "1"},
      {"GetUserInfo",
       [](const Manage& m) { return Outcome(m.GetUserInfo(kU), [](auto& u) { return u ? u->Name : "none"; }); },
       "GET", kAPI + "/user_info?users_id=" + kU, "", R"([{"id":"a","name":"Ann"}])", "Ann"},
      {"GetUserInfoNotListed",
       [](const Manage& m) { return Outcome(m.GetUserInfo(kU), [](auto& u) { return u ? u->Name : "none"; }); },
       "GET", kAPI + "/user_info?users_id=" + kU, "", "[]", "none"},
      {"GetUserInfoSeveral",
       [](const Manage& m) { return Outcome(m.GetUserInfo(kU), [](auto& u) { return u ? u->Name : "none"; }); },
       "GET", kAPI + "/user_info?users_id=" + kU, "", R"([{"id":"a"},{"id":"b"}])", "none"},
      {"NotifyPackageEvent", [ev](const Manage& m) { return StatusOutcome(m.NotifyPackageEvent(ev)); }, "POST",
       kAPI + "/pkg_events", R"({"topic":"","time":7})", "not json at all", "ok"},
      {"Notification",
       [](const Manage& m) { return StatusOutcome(m.Notification(3, "p-1", utils::json::Json{{"a", 1}})); }, "POST",
       kAPI + "/notification", R"({"type":3,"id":"p-1","params":{"a":1}})", "", "ok"},
      {"UserAuth", [](const Manage& m) { return Outcome(m.UserAuth("wx", "tok en"), Int); }, "GET", kAPI + "/auth",
       "", R"({"ret":5})", "5"},
      {"UserAuthEmpty", [](const Manage& m) { return Outcome(m.UserAuth("wx", "t"), Int); }, "GET", kAPI + "/auth",
       "", "{}", "0"},
      {"UserAuthNull", [](const Manage& m) { return Outcome(m.UserAuth("wx", "t"), Int); }, "GET", kAPI + "/auth",
       "", "null", "0"},
      {"CheckTransferNoSize", [](const Manage& m) { return Outcome(m.CheckTransfer(kU, 1, 0), Int); }, "GET",
       kAPI + "/check_op?op_type=1&user_id=" + kU, "", R"({"ret":1,"other":2})", "1"},
      {"CheckTransferSize", [](const Manage& m) { return Outcome(m.CheckTransfer(kU, 2, 1048576), Int); }, "GET",
       kAPI + "/check_op?op_type=2&size=1048576&user_id=" + kU, "", "null", "0"},
      {"PrivateKeepalive", [](const Manage& m) { return StatusOutcome(m.PrivateKeepalive(kU)); }, "POST",
       kAPI + "/keepalive", R"({"user_id":")" + kU + R"("})", "{}", "ok"},
  };
}

void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

class Operations : public ManageTest, public testing::WithParamInterface<Op> {};

TEST_P(Operations, RequestAndReply) {
  const Op& op = GetParam();
  // Every operation gets its own 200 reply, so the result text shows how that reply was decoded.
  centre_.Answer(200, op.reply);
  EXPECT_EQ(op.call(m_), op.want);
  Seen s = One();
  EXPECT_EQ(s.method, op.method);
  EXPECT_EQ(s.target, op.target);
  EXPECT_EQ(s.body, op.body);
  // GET requests carry no body and no content type; POST requests are JSON.
  EXPECT_EQ(s.content_type, op.method == "POST" ? "application/json" : "");
  // UserAuth passes its type and token as request headers. The token header must be present and
  // not empty.
  if (op.name.starts_with("UserAuth")) {
    EXPECT_EQ(s.auth_type, "wx");
    EXPECT_NE(s.token, "");
  }
}

// Every operation returns the centre's error record of a non-200 reply.
TEST_P(Operations, ErrorRecord) {
  const Op& op = GetParam();
  // The centre's record comes back with the reply's status as its HTTP code.
  centre_.Answer(403, R"({"errno":106,"errmsg":"not allowed"})");
  EXPECT_EQ(op.call(m_), "error: <Error(http:403 code:106 reason:not allowed)>");
  centre_.Answer(500, "oops");  // not a record: the decoding failure instead
  const auto out = op.call(m_);
  EXPECT_TRUE(out.starts_with("error: ")) << out;
  // An undecodable error body is not turned into a record with the reply's status, so "http:500"
  // must not appear.
  EXPECT_EQ(out.find("http:500"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Manage, Operations, testing::ValuesIn(Ops()), [](const auto& i) { return i.param.name; });

TEST_F(ManageTest, ErrorRecordFields) {
  centre_.Answer(404, R"({"errno":108,"errmsg":"resouece not found"})");
  auto r = m_.GetProject(kP);
  ASSERT_FALSE(r);
  // Record is not null only when the reply decoded as an error record. Its three fields are the
  // status and the body's errno and errmsg.
  ASSERT_NE(r.error().Record(), nullptr);
  EXPECT_EQ(r.error().Record()->HttpCode, 404);
  EXPECT_EQ(r.error().Record()->Code, 108);
  EXPECT_EQ(r.error().Record()->Reason, "resouece not found");
}

TEST_F(ManageTest, UndecodableResultIsAnError) {
  // A 200 reply whose id is a number cannot be decoded as a project, so the call fails without a
  // centre record.
  centre_.Answer(200, R"({"id":5})");
  auto r = m_.GetProject(kP);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Record(), nullptr);
}

TEST_F(ManageTest, HangingCentreIsCutOffAtTheTimeOut) {
  // The request is held until the client gives up. Release comes after the call returns, so the
  // failure can only come from the client's own time-out.
  centre_.Hang();
  auto r = m_.GetProject(kP);
  centre_.Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Record(), nullptr);
}

// A zone id is encoded into one path segment; project ids must be record ids;
// user ids are encoded query values without the list's comma. Nothing hostile
// reaches the path or the query.
TEST_F(ManageTest, HostileIds) {
  // The zone ids are each encoded into one path segment: "/", space, "&", "=", "?" and "#" become
  // percent escapes.
  centre_.Answer(200, "{}");
  struct {
    std::string id, target;
  } zones[] = {
      {"../x", "/zones/..%2Fx"},
      {"a b", "/zones/a%20b"},
      {"&a=b", "/zones/%26a%3Db"},
      {"x?y=1#f", "/zones/x%3Fy%3D1%23f"},
  };
  for (const auto& z : zones) {
    ASSERT_TRUE(m_.GetZoneA(z.id)) << z.id;
    EXPECT_EQ(One().target, kAPI + z.target) << z.id;
  }
  // Empty, "." and ".." are refused outright as zone ids.
  for (const std::string bad : {"", ".", ".."}) EXPECT_FALSE(m_.GetZoneA(bad)) << bad;

  const std::string hostile[] = {"../x", "a b", "&a=b", "", "65A1B2C3D4E5F60718293A4B", kP + "0", kP + "/.."};
  for (const auto& id : hostile) {
    EXPECT_FALSE(m_.GetProject(id)) << id;
    EXPECT_FALSE(m_.GetUserPermission(id, kU)) << id;
    EXPECT_FALSE(m_.CheckUsers(id, {kU})) << id;
  }
  for (const std::string bad : {"", "a,b"}) {
    EXPECT_FALSE(m_.GetUserPermission(kP, bad)) << bad;
    EXPECT_FALSE(m_.CheckUsers(kP, {kU, bad})) << bad;
    EXPECT_FALSE(m_.GetUsersInfo({bad})) << bad;
    EXPECT_FALSE(m_.GetUserInfo(bad)) << bad;
    EXPECT_FALSE(m_.CheckTransfer(bad, 1, 0)) << bad;
  }
  // Every refused call above failed before sending anything, so the server saw no request.
  EXPECT_TRUE(centre_.Take().empty()) << "a refused id sent a request";

  // A company's manager ("company:<id>") is looked up like any user, encoded.
  centre_.Answer(200, "[]");
  ASSERT_TRUE(m_.GetUsersInfo({"company:c7", "&a=b"}));
  // Both ids go in one request, joined by a comma. The comma and the special characters of the ids
  // are all percent-encoded.
  EXPECT_EQ(One().target, kAPI + "/user_info?users_id=company%3Ac7%2C%26a%3Db");

  // Header values cannot carry a line end into the request.
  EXPECT_FALSE(m_.UserAuth("wx", "t\r\nX-Evil: 1"));
  EXPECT_TRUE(centre_.Take().empty());
}

TEST_F(ManageTest, NoBaseAddressSendsNothing) {
  // With no base address the calls fail without sending a request.
  ManageServiceURL.clear();
  EXPECT_FALSE(m_.GetProject(kP));
  EXPECT_FALSE(m_.PrivateKeepalive(kU));
  EXPECT_TRUE(centre_.Take().empty());
}

// The management centre's endpoints take the TLS settings given at start.
TEST(ManageTLS, VerifiedAgainstTheConfiguredAuthority) {
  // The server presents a certificate from a self-made authority that the client knows nothing
  // about by default.
  SelfSignedCerts certs;
  ASSERT_TRUE(certs.Make("centre"));
  LocalHttpServer centre(
      [](httplib::Server& s) {
        s.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
      },
      certs.Server("centre"));
  ManageServiceURL = centre.Url("https");
  // With default settings verification fails against the self-made authority, so the call fails.
  EXPECT_FALSE(Manage().Notification(1, "x", nullptr));
  ManageTLS = {.ca_file = certs.Cert("centre")};
  EXPECT_TRUE(Manage().Notification(1, "x", nullptr));
  ManageTLS = {.verify = false};
  EXPECT_TRUE(Manage().Notification(1, "x", nullptr));
  // The TLS settings and the URL are globals shared with later tests, so both are reset.
  ManageTLS = {};
  ManageServiceURL.clear();
}

TEST(Query, SortedAndEncoded) {
  // Keys come out sorted, whatever the input order, and the comma in a value is encoded.
  EXPECT_EQ(EncodeQuery({{"users_id", "a,b"}, {"project_id", "P"}}), "project_id=P&users_id=a%2Cb");
  // Repeated keys keep their input order. A space becomes "+", and non-ASCII text is
  // percent-encoded by its UTF-8 bytes.
  EXPECT_EQ(EncodeQuery({{"b", "1"}, {"a", "x y&z=é"}, {"b", "0"}}), "a=x+y%26z%3D%C3%A9&b=1&b=0");
  EXPECT_EQ(EncodeQuery({{"k", ""}}), "k=");
  EXPECT_EQ(EncodeQuery({}), "");
  // Unreserved characters pass through unchanged.
  EXPECT_EQ(QueryEscape("Az09-._~"), "Az09-._~");
  // In a path segment a space becomes %20, not "+", and "/" is encoded so it cannot split the
  // path.
  EXPECT_EQ(PathSegment("a b/c").value(), "a%20b%2Fc");
}

}  // namespace
}  // namespace transfer::service::rpc
