#include "transfer/api/controllers/response.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/api/msg/task.h"
#include "../../../utils/log/capture.h"
#include "utils/log/log.h"

namespace transfer::api::controllers {
namespace {

// Keeps the reply lines that the default logger writes at DEBUG.
std::shared_ptr<LogCapture> Capture() {
  // The static makes the capture get added once for the whole test program, however many tests
  // call Capture().
  static const auto mux = AddLogCapture("[http rsp]: ", utils::log::kDebug);
  return mux;
}

// A result record whose encoding is longer than the logged part; the "é"s make
// byte 256 of the logged text fall inside a character.
msg::TaskRsp LongResult() {
  msg::TaskRsp r;
  r.TaskId = "x";
  // "x" plus 120 two-byte pairs makes a 241-byte TaskId, which is enough to push the encoded reply
  // past 256 bytes.
  for (int i = 0; i < 120; ++i) r.TaskId += "\xC3\xA9";
  r.Port = 4000;
  return r;
}

msg::CommonRsp WithResult(const utils::json::Json& result) {
  msg::CommonRsp rsp = msg::NewCommonRsp();
  rsp.Result = result;
  return rsp;
}

msg::CommonRsp WithError(const service::Error& err) {
  msg::CommonRsp rsp = msg::NewCommonRsp();
  rsp.Error = err;
  return rsp;
}

// A real server on 127.0.0.1 whose routes answer through Response.
class ReplyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Capture()->Take();
    replies_ = {
        {"long", WithResult(utils::json::ToJson(LongResult()).value())},
        {"none", msg::NewCommonRsp()},
        {"invalid", WithError(service::ErrInvalidParam)},
        {"peer-status-0", WithError(service::Error{0, 106, "not allowed"})},
        {"peer-status-700", WithError(service::Error{700, 106, "not allowed"})},
    };
    server_.Get(R"(/reply/([a-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Capture group 1 of the route pattern is the reply name, used as the key into replies_.
      Response(req, res, replies_.at(req.matches[1].str()));
    });
    server_.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      msg::CommonRsp rsp = msg::NewCommonRsp();
      // On a failed bind the error goes into the reply, which Response sends with status 400 as
      // the BindJSON test shows.
      if (auto body = BindJSON<msg::UploadReq>(req)) {
        rsp.Result = utils::json::ToJson(msg::TaskRsp{body->TaskId, body->MaxBitrate, "", 1, "", "", 0}).value();
      } else {
        rsp.Error = body.error();
      }
      Response(req, res, rsp);
    });
    // bind_to_any_port picks a free port; serving happens on its own thread so SetUp returns while
    // the server is listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    // ShowRspContent is global, and one test switches it off, so it is reset here for the next
    // test.
    ShowRspContent = true;
  }

  httplib::Result Get(const std::string& name) {
    // A new client per call, connecting to the port chosen in SetUp.
    httplib::Client client("127.0.0.1", port_);
    return client.Get("/reply/" + name);
  }

  httplib::Result PostUpload(const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post("/upload", body, "application/json");
  }

  std::map<std::string, msg::CommonRsp> replies_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ReplyServer, ResultIsTheBodyAndTheLogLineIsCut) {
  auto res = Get("long");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const std::string result = utils::json::Marshal(LongResult()).value();
  EXPECT_EQ(res->body, result);

  // The body is only the Result, but the logged text is the whole reply record; only its first 256
  // bytes are logged, followed by " ...", even though byte 256 falls inside a character.
  const std::string whole = R"({"Error":null,"Result":)" + result + "}";
  ASSERT_GT(whole.size(), 256u);
  EXPECT_EQ(Capture()->Take(), std::vector<std::string>{"[http rsp]: " + whole.substr(0, 256) + " ...\n"});
}

TEST_F(ReplyServer, ErrorGetsItsStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* logged;
  } cases[] = {
      {"invalid", 400, R"({"errno":107,"errmsg":"invalid param"})",
       R"([http rsp]: {"Error":{"errno":107,"errmsg":"invalid param"},"Result":null} ...)"
       "\n"},
      {"none", 200, "null", "[http rsp]: {\"Error\":null,\"Result\":null} ...\n"},
      // A status no reply can carry (from a peer's record) becomes 500.
      {"peer-status-0", 500, R"({"errno":106,"errmsg":"not allowed"})",
       R"([http rsp]: {"Error":{"errno":106,"errmsg":"not allowed"},"Result":null} ...)"
       "\n"},
      {"peer-status-700", 500, R"({"errno":106,"errmsg":"not allowed"})",
       R"([http rsp]: {"Error":{"errno":106,"errmsg":"not allowed"},"Result":null} ...)"
       "\n"},
  };
  // Every logged line ends in " ...", even when the whole reply fits and nothing was cut.
  for (const auto& c : cases) {
    auto res = Get(c.name);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(Capture()->Take(), std::vector<std::string>{c.logged}) << c.name;
  }
}

TEST_F(ReplyServer, NoLogLineWhenSwitchedOffOrBelowDebug) {
  // With ShowRspContent off, the reply is still sent but nothing is logged.
  ShowRspContent = false;
  auto res = Get("invalid");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(Capture()->Take().empty());

  ShowRspContent = true;
  utils::log::SetLevel(utils::log::kInfo);
  res = Get("invalid");
  // The level is restored before the checks so a failed assertion cannot leave the logger at INFO
  // for later tests.
  utils::log::SetLevel(utils::log::kDebug);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"errno":107,"errmsg":"invalid param"})");
  EXPECT_TRUE(Capture()->Take().empty());
}

TEST_F(ReplyServer, BindJSON) {
  // An empty body, a truncated object, an array, a wrongly typed task_id, a fractional max_bitrate
  // and trailing text after the object all give status 400 with errno 107.
  for (const char* body : {"", "{", "[1]", R"({"task_id":1})", R"({"max_bitrate":1.5})", R"({"task_id":"t"} x)"}) {
    auto res = PostUpload(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, R"({"errno":107,"errmsg":"invalid param"})") << body;
  }
  // "MAX_BITRATE" still fills MaxBitrate because keys are matched without regard to letter case,
  // and the unknown key is ignored.
  auto res = PostUpload(R"({"task_id":"t9","MAX_BITRATE":8,"unknown":[1]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"task_id":"t9","max_bitrate":8,"host":"","port":1,"token":"","storage_url":"","dolv_backend":0})");
}

}  // namespace
}  // namespace transfer::api::controllers
