#include "utils/http/http.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_servers.h"
#include "utils/http/service.h"

namespace utils::http {
namespace {

using namespace std::chrono_literals;

// What a test server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  // Kept as httplib's own header map so tests can count duplicate or absent names, not just read
  // one value.
  httplib::Headers headers;
  std::string body;

  // An absent header and an empty one both give an empty string, which is why the tests use
  // headers.count to prove absence.
  std::string Field(const std::string& key) const {
    const auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A cpp-httplib server on 127.0.0.1 that records every request and answers
// through the handler the test gives it.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The server can be passed in so SelfSignedTLS can hand over an SSLServer; the routes and
  // recording below are the same either way.
  explicit TestServer(Handler handler, std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)), handler_(std::move(handler)) {
    // The request is copied under the lock, and the handler runs after the lock is released, so a
    // slow handler never blocks Requests().
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.headers, req.body});
      }
      handler_(req, res);
    };
    // The ".*" pattern sends every path of these four methods to record; a request with any other
    // method gets no handler and is not recorded.
    server_->Get(".*", record);
    server_->Post(".*", record);
    server_->Put(".*", record);
    server_->Delete(".*", record);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server whose loop has not begun yet.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() must come first, because listen_after_bind only returns, and the thread only ends, once
  // the server is stopped.
  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  std::string Url(std::string_view scheme = "http") const { return fmt::format("{}://127.0.0.1:{}", scheme, port_); }
  // Returns a copy taken under the lock, so a test can inspect it while server threads keep
  // appending.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  Handler handler_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::jthread thread_;
};

// The content type is always application/json, whatever the body holds, and the reply-header check
// in the first test relies on that.
TestServer::Handler Answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

struct Payload {
  std::string name;
  int count = 0;
  static json::Fields<Payload> JsonFields() { return {{"Name", &Payload::name, "name"}, {"Count", &Payload::count}}; }
};

TEST(CallJSONAPI, SendsValueWithCallersHeadersAndReturnsReply) {
  TestServer server(Answer(200, R"({"ok":true})"));
  Header header;
  header.Set("authorization", "Bearer t0k");
  auto rsp = CallJSONAPI("POST", server.Url() + "/a/b", Payload{"n<1>", 3}, &header, 5s);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(rsp->StatusCode, 200);
  EXPECT_EQ(rsp->Headers.Get("content-type"), "application/json");
  auto body = ResponseBody(*rsp);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, R"({"ok":true})");
  // The caller's own Header object also gets Content-Type written into it by CallJSONAPI.
  EXPECT_EQ(header.Get("Content-Type"), "application/json");

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a/b");
  EXPECT_EQ(seen[0].body, R"({"name":"n\u003c1\u003e","Count":3})");
  EXPECT_EQ(seen[0].Field("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].Field("Content-Type"), "application/json");
  // Exactly one Content-Type header goes out, not one from the caller and another from the
  // function.
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
}

// With nullptr as the value the POST carries no body and no Content-Type, but it still states a
// length of zero.
TEST(CallJSONAPI, NoValueSendsNoBodyAndNoContentType) {
  TestServer server(Answer(200, ""));
  auto rsp = CallJSONAPI("POST", server.Url() + "/logout", nullptr, nullptr, 5s);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen[0].Field("Content-Length"), "0");

  // A GET without a body carries no length at all.
  rsp = CallAPI("GET", server.Url() + "/meta", {}, nullptr, 5s);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  // Each Requests() call takes a fresh copy; index 1 is the GET, sent after the POST.
  EXPECT_EQ(server.Requests().at(1).method, "GET");
  EXPECT_EQ(server.Requests().at(1).headers.count("Content-Length"), 0u);
}

// The service convention over a table of replies.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  // Expected: the body (status 200), an error record, or a decoding failure.
  std::optional<std::string> ok;
  std::optional<ErrorRecord> record;
};

// Lets gtest print only the case name rather than dumping the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ServiceReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// The reply is always labelled text/html, so CallService has to judge a reply by its status and
// body alone.
TEST_P(ServiceReplyTest, FollowsTheConvention) {
  const auto& c = GetParam();
  TestServer server([&c](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    res.set_content(c.body, "text/html");
  });
  auto got = CallService("POST", server.Url() + "/x", Payload{}, nullptr, 5s);
  // Exactly one of three outcomes is expected: ok means success with that body, record means an
  // error that carries that ErrorRecord, and neither means a decoding failure with no record.
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, *c.ok);
  } else if (c.record) {
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().Record(), nullptr) << got.error().Text();
    EXPECT_EQ(*got.error().Record(), *c.record);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Record(), nullptr);
    EXPECT_TRUE(got.error().Text().starts_with("json: ")) << got.error().Text();
  }
}

// An error record takes its status from the reply and errno/errmsg from the body, in any letter
// case (ERRNO, ErrMsg). An empty or HTML body on 500 or 502, a quoted errno such as "150", or a
// fractional errno such as 1.5 each give a decoding failure instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServiceReplyTest,
    ::testing::Values(
        ReplyCase{"ok", 200, R"({"node_id":"n"})", R"({"node_id":"n"})", std::nullopt},
        ReplyCase{"okEmpty", 200, "", "", std::nullopt},
        ReplyCase{"record", 404, R"({"errno": 108, "errmsg": "resouece not found"})", std::nullopt,
                  ErrorRecord{404, 108, "resouece not found"}},
        ReplyCase{"recordAnyCase", 403, R"({"ERRNO":106,"ErrMsg":"not allowed"})", std::nullopt,
                  ErrorRecord{403, 106, "not allowed"}},
        ReplyCase{"emptyBody", 500, "", std::nullopt, std::nullopt},
        ReplyCase{"html", 502, "<html><body>Bad Gateway</body></html>", std::nullopt, std::nullopt},
        ReplyCase{"wrongType", 500, R"({"errno":"150","errmsg":"x"})", std::nullopt, std::nullopt},
        ReplyCase{"fraction", 500, R"({"errno":1.5})", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallAPI, BodyLargerThanAnyBufferArrivesWhole) {
  // 9u << 20 is 9437184 bytes. The letter depends on i / 4096 as well as on i, so a dropped,
  // repeated or reordered 4096-byte block changes the content and makes the comparison fail.
  std::string big(9u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  TestServer server([&big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  auto rsp = CallAPI("GET", server.Url() + "/big", {}, nullptr, 30s);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  auto body = ResponseBody(*rsp);
  ASSERT_TRUE(body) << body.error().Text();
  // The strings are compared with == inside EXPECT_TRUE so that a failure prints only the size and
  // not nine megabytes.
  EXPECT_TRUE(*body == big) << "got " << body->size() << " bytes";

  // Over the caller's limit: the reply is there, reading its body fails.
  rsp = CallAPI("GET", server.Url() + "/big", {}, nullptr, 30s, Options{.max_body = 1u << 20});
  // The limit 1u << 20 is 1048576 bytes, the number the error text must name. The call itself
  // still succeeds with status 200, because the limit is only applied when the body is read.
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(rsp->StatusCode, 200);
  body = ResponseBody(*rsp);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Text().find("larger than 1048576 bytes"), std::string::npos) << body.error().Text();
}

TEST(CallAPI, ServerThatNeverAnswersEndsAtTheTimeOut) {
  // Listening but never accepting: the connection is made, no reply comes.
  RawSocket silent(true);
  auto rsp = CallJSONAPI("POST", silent.Url() + "/nodes/login", Payload{}, nullptr, 500ms);
  ASSERT_FALSE(rsp);
  EXPECT_NE(rsp.error().Text().find("timed out"), std::string::npos) << rsp.error().Text();
}

TEST(CallAPI, BodyStalledAfterHeadersFailsReading) {
  RawSocket listener(true);
  // The peer reads the request in one read, sends headers that promise 100 bytes but gives only 3,
  // then blocks in a second read until the client closes its end.
  std::jthread peer([&listener] {
    const int fd = ::accept(listener.fd(), nullptr, nullptr);
    char buf[4096];
    (void)!::read(fd, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    (void)!::write(fd, head.data(), head.size());
    // Hold the connection until the client has given up.
    (void)!::read(fd, buf, sizeof buf);
    ::close(fd);
  });
  // CallAPI returns as soon as the headers arrive, so the stall only shows up later, when
  // ResponseBody reads the body.
  auto rsp = CallAPI("GET", listener.Url() + "/slow", {}, nullptr, 500ms);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(rsp->StatusCode, 200);
  auto body = ResponseBody(*rsp);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Text().find("reading body"), std::string::npos) << body.error().Text();
}

TEST(CallAPI, ConnectionRefused) {
  RawSocket closed(false);  // bound, not listening: connecting is refused
  auto rsp = CallAPI("POST", closed.Url() + "/x", "{}", nullptr, 5s);
  ASSERT_FALSE(rsp);
  EXPECT_NE(rsp.error().Text().find("Post \"" + closed.Url() + "/x\""), std::string::npos) << rsp.error().Text();
}

// Each call is refused before any connection is made: CR LF inside a value, a space in a header
// name or in the method, a string that is not a URL, and the file or gopher schemes. The empty
// request list confirms that nothing reached the server.
TEST(CallAPI, RefusesWhatWouldBreakTheRequest) {
  TestServer server(Answer(200, ""));
  Header injected;
  injected.Set("Authorization", "Bearer x\r\nX-Injected: 1");
  EXPECT_FALSE(CallAPI("POST", server.Url(), "", &injected, 5s));
  Header bad_name;
  bad_name.Set("Bad Name", "v");
  EXPECT_FALSE(CallAPI("POST", server.Url(), "", &bad_name, 5s));
  EXPECT_FALSE(CallAPI("PO ST", server.Url(), "", nullptr, 5s));
  EXPECT_FALSE(CallAPI("POST", "not a url", "", nullptr, 5s));
  EXPECT_FALSE(CallAPI("GET", "file:///etc/passwd", "", nullptr, 5s));
  EXPECT_FALSE(CallAPI("GET", "file://localhost/etc/passwd", "", nullptr, 5s));
  EXPECT_FALSE(CallAPI("GET", "gopher://127.0.0.1/", "", nullptr, 5s));
  EXPECT_TRUE(server.Requests().empty());
}

// Proxies come from the environment, but loopback hosts are reached directly.
TEST(CallAPI, ProxyFromEnvironmentExceptForLoopback) {
  // dead is bound but not listening, so if it were used as a proxy, connecting would be refused
  // and the direct call further down would fail.
  TestServer proxy(Answer(200, "via proxy"));
  RawSocket dead(false);
  ::setenv("http_proxy", proxy.Url().c_str(), 1);
  // A name under .invalid never resolves, so a successful call proves the request went through the
  // proxy; the Host header still names the original host.
  auto rsp = CallAPI("GET", "http://zone.invalid/zone/api/v1/x", {}, nullptr, 5s);
  ASSERT_TRUE(rsp) << rsp.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Field("Host"), "zone.invalid");

  TestServer direct(Answer(200, "direct"));
  ::setenv("http_proxy", dead.Url().c_str(), 1);
  rsp = CallAPI("GET", direct.Url() + "/y", {}, nullptr, 5s);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(*ResponseBody(*rsp), "direct");
}

// A self-signed certificate made for this run.
class SelfSignedTLS : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test when the openssl tool fails, before any server is built.
  void SetUp() override { ASSERT_TRUE(certs_.Make("cert")); }
  std::unique_ptr<httplib::Server> MakeServer() const { return certs_.Server("cert"); }

  SelfSignedCerts certs_;
};

// A self-signed certificate is rejected during the handshake, so the handler never runs; only
// Options with verify set to false gets the body.
TEST_F(SelfSignedTLS, RefusedByDefaultAcceptedOnlyWhereSwitchedOff) {
  TestServer server(Answer(200, "secret"), MakeServer());
  auto rsp = CallAPI("GET", server.Url("https") + "/s", {}, nullptr, 5s);
  ASSERT_FALSE(rsp);
  EXPECT_NE(rsp.error().Text().find("certificate"), std::string::npos) << rsp.error().Text();
  EXPECT_TRUE(server.Requests().empty());

  rsp = CallAPI("GET", server.Url("https") + "/s", {}, nullptr, 5s, Options{.tls = {.verify = false}});
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(*ResponseBody(*rsp), "secret");
}

// A private certificate authority is trusted through a bundle of the caller's,
// in place of the system's; a bundle without it still refuses the server.
TEST_F(SelfSignedTLS, TrustedThroughTheCallersBundle) {
  // other is a separate self-signed certificate and its own authority, so a bundle holding it does
  // not vouch for the server's cert. The single recorded request shows that only the first call
  // got through.
  ASSERT_TRUE(certs_.Make("other"));
  TestServer server(Answer(200, "secret"), MakeServer());
  const std::string url = server.Url("https") + "/s";
  auto rsp = CallAPI("GET", url, {}, nullptr, 5s, Options{.tls = {.ca_file = certs_.Cert("cert")}});
  ASSERT_TRUE(rsp) << rsp.error().Text();
  EXPECT_EQ(*ResponseBody(*rsp), "secret");

  rsp = CallAPI("GET", url, {}, nullptr, 5s, Options{.tls = {.ca_file = certs_.Cert("other")}});
  ASSERT_FALSE(rsp);
  EXPECT_NE(rsp.error().Text().find("certificate"), std::string::npos) << rsp.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Keys are stored in canonical form, so x-trace-id and X-TRACE-ID are one key holding both values,
// in the order they were added. Set replaces every value of its key, a key containing a space is
// left as it is, and Get on an absent key gives an empty string.
TEST(Header, CanonicalKeysAndReplacement) {
  Header h;
  h.Add("x-trace-id", "1");
  h.Add("X-TRACE-ID", "2");
  h.Set("content-type", "text/plain");
  h.Set("Content-type", "application/json");
  EXPECT_EQ(h.Values("X-Trace-Id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(Header::CanonicalKey("bad key"), "bad key");
  h.Del("x-trace-id");
  EXPECT_FALSE(h.Has("X-Trace-Id"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace utils::http
