// The instance metadata reader against fakes on 127.0.0.1: a cpp-httplib
// server, a socket that never answers and one that answers with bytes that
// are no HTTP reply.
#include "node/contrib/aws/metadata.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_servers.h"

namespace node::contrib::aws {
namespace {

using namespace std::chrono_literals;

// A metadata service of the test's own: every GET goes to the handler, and
// its path is recorded.
class FakeMetadata {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeMetadata(Handler handler)
      : handler_(std::move(handler)), server_([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lock(mu_);
              paths_.push_back(req.path);
            }
            handler_(req, res);
          });
        }) {}
  std::string Url() const { return server_.Url(); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  LocalHttpServer server_;  // last: stops before the members its handler uses go
};

// A listening socket that, with a reply, accepts one connection, reads the
// request, writes the reply and closes; without one it never accepts (the
// connection is made, no answer comes).
class RawListener {
 public:
  explicit RawListener(std::optional<std::string> reply = std::nullopt) {
    if (reply) {
      thread_ = std::jthread([this, r = *reply] {
        const int c = ::accept(socket_.fd(), nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, r.data(), r.size(), MSG_NOSIGNAL);
        ::close(c);
      });
    }
  }
  ~RawListener() {
    ::shutdown(socket_.fd(), SHUT_RDWR);  // wakes a pending accept
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return socket_.Url(); }

 private:
  RawSocket socket_{true};
  std::jthread thread_;
};

TEST(InstanceMetadata, ReadsTheFourKeysInOrder) {
  FakeMetadata fake([](const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.path.substr(std::string("/latest/meta-data/").size());
    if (key == "public-ipv4") {
      // No public address: the service's 404 page is the value, as it came.
      res.status = 404;
      res.set_content("<?xml version=\"1.0\"?>\n<title>404 - Not Found</title>\n", "text/html");
      return;
    }
    res.set_content(key == "instance-type" ? "t3.large" : key == "instance-id" ? "i-0abc" : "10.1.2.3", "text/plain");
  });
  auto meta = FetchInstanceMetaData(fake.Url(), 5s);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(*meta, (std::map<std::string, std::string>{
                       {"instance-type", "t3.large"},
                       {"instance-id", "i-0abc"},
                       {"local-ipv4", "10.1.2.3"},
                       {"public-ipv4", "<?xml version=\"1.0\"?>\n<title>404 - Not Found</title>\n"}}));
  EXPECT_EQ(fake.Paths(), (std::vector<std::string>{"/latest/meta-data/instance-type", "/latest/meta-data/instance-id",
                                                    "/latest/meta-data/local-ipv4",
                                                    "/latest/meta-data/public-ipv4"}));
}

// A service that fails part-way gives its error and no map; one that never
// answers fails at the time-out instead of hanging.
TEST(InstanceMetadata, FailuresEndTheFetch) {
  {
    std::atomic<int> calls{0};
    FakeMetadata fake([&](const httplib::Request&, httplib::Response& res) {
      if (++calls == 2) std::this_thread::sleep_for(1500ms);  // past the time-out
      res.set_content("x", "text/plain");
    });
    auto meta = FetchInstanceMetaData(fake.Url(), 300ms);
    ASSERT_FALSE(meta);
    EXPECT_NE(meta.error().Text().find("imed out"), std::string::npos) << meta.error().Text();
    EXPECT_EQ(fake.Paths().size(), 2u) << "nothing is asked after the first failure";
  }
  {
    RawListener silent;
    auto meta = FetchInstanceMetaData(silent.Url(), 300ms);
    ASSERT_FALSE(meta);
    EXPECT_NE(meta.error().Text().find("imed out"), std::string::npos) << meta.error().Text();
  }
  {
    RawListener garbage(std::string("\x16\x03\x01 not http at all\r\n\r\n", 24));
    auto meta = FetchInstanceMetaData(garbage.Url(), 2s);
    ASSERT_FALSE(meta);
    EXPECT_FALSE(meta.error().Text().empty());
  }
  {
    RawListener cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    auto meta = FetchInstanceMetaData(cut.Url(), 2s);
    ASSERT_FALSE(meta) << "a body cut short is no value";
  }
}

// The metadata endpoint group has TLS settings of its own: verified by
// default, against the configured authority, or not at all.
TEST(FetchInstanceMetaData, TlsSettingsOfTheEndpoint) {
  SelfSignedCerts certs;
  ASSERT_TRUE(certs.Make("meta"));
  LocalHttpServer meta(
      [](httplib::Server& s) {
        s.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("v", "text/plain"); });
      },
      certs.Server("meta"));
  EXPECT_FALSE(FetchInstanceMetaData(meta.Url("https"), 5s));
  EXPECT_TRUE(FetchInstanceMetaData(meta.Url("https"), 5s, {.ca_file = certs.Cert("meta")}));
  EXPECT_TRUE(FetchInstanceMetaData(meta.Url("https"), 5s, {.verify = false}));
}

}  // namespace
}  // namespace node::contrib::aws
