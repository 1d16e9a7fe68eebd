// The API's request gate: where a request ends (a table of framings, fed
// whole and byte by byte), and over real sockets on 127.0.0.1 that slow
// clients are closed at the limit while honest requests are answered.
#include "node/api/gate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "node/api/router.h"
#include "node/api/server.h"

namespace node::api {
namespace {

using namespace std::chrono_literals;
using State = RequestFraming::State;

struct FramingCase {
  const char* name;
  std::string bytes;  // "|" marks where the request ends; bytes after it belong to the next one
  State want;
  std::size_t cut_at = 0;  // kCut: the length
  std::string framed = {};  // the request as the router gets it, when the gate edits it
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

constexpr RequestFraming::Limits kLimits{.max_header = 256, .max_body = 64};

const std::string kPost = "POST /a HTTP/1.1\r\nHost: h\r\n";

std::vector<FramingCase> FramingCases() {
  return {
      {"NoBody", "DELETE /p/x HTTP/1.1\r\nHost: h\r\n\r\n|GET /next", State::kWhole},
      {"ContentLength", kPost + "Content-Length: 5\r\n\r\nhello|extra", State::kWhole},
      {"NamesInAnyCase", kPost + "content-LENGTH:  3 \r\n\r\nabc|", State::kWhole},
      {"LengthAtTheCap", kPost + "Content-Length: 64\r\n\r\n" + std::string(64, 'b') + "|", State::kWhole},
      {"Chunked", kPost + "Transfer-Encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\n10\r\n" + std::string(16, 'c') +
                      "\r\n0\r\n\r\n|X",
       State::kWhole},
      {"ChunkedWinsOverLength", kPost + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n|",
       State::kWhole},
      {"ExpectIsRemoved", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole, 0,
       kPost + "Content-Length: 2\r\n\r\nhi"},
      {"HeadersUnfinished", kPost + "X-Slow: 1\r\n", State::kMore},
      {"BodyUnfinished", kPost + "Content-Length: 10\r\n\r\nabc", State::kMore},
      {"ChunkUnfinished", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", State::kMore},
      {"LastChunkWithoutItsLine", kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\n", State::kMore},
      {"LengthOverTheCap", kPost + "Content-Length: 65\r\n\r\n" + std::string(65, 'b'), State::kCut,
       kPost.size() + 22},
      {"LengthNotANumber", kPost + "Content-Length: 5x\r\n\r\nhello", State::kCut, kPost.size() + 22},
      {"TwoLengths", kPost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::kCut, kPost.size() + 40},
      {"HeaderBlockOverTheCap", kPost + "X: " + std::string(300, 'h'), State::kCut, 256},
      {"ChunkOverTheCap", kPost + "Transfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'c'), State::kCut,
       kPost.size() + 30},
      {"ChunksOverTheCapTogether",
       kPost + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') + "\r\n21\r\n", State::kCut,
       kPost.size() + 30 + 4 + 34},
      {"NoChunkSize", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::kCut, kPost.size() + 30},
      {"ChunkWithoutItsLineEnd", kPost + "Transfer-Encoding: chunked\r\n\r\n1\r\naXY", State::kCut,
       kPost.size() + 30 + 4},
      {"Trailer", kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", State::kCut, kPost.size() + 30 + 5},
  };
}

struct Framed {
  State state;
  std::size_t length;
  std::string request;
};

// Scans bytes given all at once, or one at a time.
Framed Frame(const std::string& bytes, bool bytewise) {
  RequestFraming f(kLimits);
  std::string buf;
  State s = State::kMore;
  if (bytewise) {
    for (std::size_t i = 0; i < bytes.size() && s == State::kMore; ++i) {
      buf.push_back(bytes[i]);
      s = f.Scan(buf);
    }
  } else {
    buf = bytes;
    s = f.Scan(buf);
  }
  return {s, f.Length(), s == State::kMore ? "" : buf.substr(0, f.Length())};
}

class FramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, FoundWholeAndByteByByte) {
  const FramingCase& c = GetParam();
  std::string bytes = c.bytes;
  const std::size_t mark = bytes.find('|');
  if (mark != std::string::npos) bytes.erase(mark, 1);
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    const Framed got = Frame(bytes, bytewise);
    EXPECT_EQ(got.state, c.want);
    if (c.want == State::kWhole) {
      const std::string want = c.framed.empty() ? bytes.substr(0, mark) : c.framed;
      EXPECT_EQ(got.request, want);
    } else if (c.want == State::kCut) {
      EXPECT_EQ(got.length, c.cut_at);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FramingTest, testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, ContinueIsWantedOnlyWhileTheBodyIsToCome) {
  RequestFraming f(kLimits);
  std::string buf = kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(f.Scan(buf), State::kMore);
  EXPECT_TRUE(f.WantsContinue());
  EXPECT_EQ(buf, kPost + "Content-Length: 2\r\n\r\n");
  buf += "hi";
  EXPECT_EQ(f.Scan(buf), State::kWhole);
  EXPECT_FALSE(f.WantsContinue());
}

// A TCP client written to as a test wishes.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  // False once the server has closed its end (or reset it).
  bool Send(std::string_view s) const { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

  // What arrives until the server closes the connection; none when it is
  // still open at the guard (which only keeps a broken test from hanging).
  std::optional<std::string> UntilClosed(std::chrono::seconds guard = 60s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got_;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // What arrives until it holds part n times (or the guard ends it).
  std::string Until(std::string_view part, int n = 1, std::chrono::seconds guard = 60s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    auto count = [&] {
      int c = 0;
      for (auto at = got_.find(part); at != std::string::npos; at = got_.find(part, at + part.size())) ++c;
      return c;
    };
    while (count() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n_read = ::recv(fd_, buf, sizeof buf, 0);
      if (n_read <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n_read));
    }
    return got_;
  }

  // Still open: nothing says the server closed it.
  bool Open() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    char c;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string got_;
};

// Sends each client its unit of bytes every period, for as long as it lives.
class Trickler {
 public:
  Trickler(std::vector<std::pair<RawClient*, std::string>> clients, std::chrono::milliseconds period)
      : thread_([this, clients = std::move(clients), period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (const auto& [client, unit] : clients) {
              if (!unit.empty()) (void)client->Send(unit);
            }
            std::this_thread::sleep_for(period);
          }
        }) {}

 private:
  std::jthread thread_;
};

std::string Head(std::string_view extra) {
  return "POST /node/api/v1/upload HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" + std::string(extra);
}

const std::string kDeletePackage = "DELETE /node/api/v1/packages/x HTTP/1.1\r\nHost: node\r\n\r\n";

std::unique_ptr<Server> StartServer(GateOptions gate) {
  auto server = Server::Start("127.0.0.1", 0, {}, gate);
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

// The reply of an honest request by the router's own client, which gives up
// only after a minute.
std::optional<std::pair<int, std::string>> Honest(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(60s);
  client.set_read_timeout(60s);
  auto r = client.Delete(std::string(kGroupV1) + "/packages/x");
  if (!r) return std::nullopt;
  return std::pair{r->status, r->body};
}

struct SlowCase {
  const char* name;
  std::string first;  // sent at once
  std::string unit;   // then sent again and again
  bool answered_408;  // part of a request had come when the limit passed
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowClientTest : public testing::TestWithParam<SlowCase> {};

// A client that keeps sending but never finishes its request is closed at the
// limit; the server goes on answering.
TEST_P(SlowClientTest, ClosedAtTheLimit) {
  const SlowCase& c = GetParam();
  auto server = StartServer({.request_limit = 200ms});
  ASSERT_TRUE(server);
  RawClient slow(server->Port());
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(slow.Send(c.first));
  Trickler trickle({{&slow, c.unit}}, 20ms);
  const auto got = slow.UntilClosed();
  ASSERT_TRUE(got) << "still open";
  if (c.answered_408) {
    EXPECT_TRUE(got->ends_with("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"))
        << *got;
  } else {
    EXPECT_EQ(got->find("408"), std::string::npos) << *got;
  }
  EXPECT_EQ(Honest(server->Port()), (std::pair<int, std::string>{200, "null"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowClientTest,
    testing::Values(SlowCase{"Headers", Head(""), "X-Slow: 1\r\n", true},
                    SlowCase{"Body", Head("Content-Length: 100000\r\n\r\n"), "x", true},
                    SlowCase{"ChunkedBody", Head("Transfer-Encoding: chunked\r\n\r\n"), "1\r\nx\r\n", true},
                    SlowCase{"SilentFromTheStart", "", "", false},
                    SlowCase{"SilentAfterAReply", kDeletePackage, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 250 clients that keep sending a header line or a body byte now and then do
// not keep an honest request from its reply; they stay connected meanwhile.
TEST(Gate, HonestRequestAnsweredBesideManySlowClients) {
  auto server = StartServer({.request_limit = 600s});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawClient>> slow;
  std::vector<std::pair<RawClient*, std::string>> units;
  for (int i = 0; i < 250; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(slow.back()->Connected());
    const bool body = i % 2 == 1;
    ASSERT_TRUE(slow.back()->Send(body ? Head("Content-Length: 100000\r\n\r\n") : Head("")));
    units.emplace_back(slow.back().get(), body ? "x" : "X-Slow: 1\r\n");
  }
  Trickler trickle(units, 500ms);
  EXPECT_EQ(Honest(server->Port()), (std::pair<int, std::string>{200, "null"}));
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->Open()) << i;
}

// At the connection cap a newcomer closes the connection that has waited
// longest, so clients that hold connections open cannot lock others out.
TEST(Gate, TooManyConnectionsCloseTheLongestWaiting) {
  auto server = StartServer({.request_limit = 600s, .max_connections = 8});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(slow.back()->Send(Head("")));
  }
  EXPECT_TRUE(slow.front()->UntilClosed()) << "the first one waited longest";
  EXPECT_EQ(Honest(server->Port()), (std::pair<int, std::string>{200, "null"}));
  EXPECT_TRUE(slow.back()->Open());
}

// "Expect: 100-continue" is answered by the gate, once, and the body then
// comes; pipelined requests each get their reply in order.
TEST(Gate, ContinueAnsweredOnceAndPipelinedRequestsServed) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  RawClient c(server->Port());
  ASSERT_TRUE(c.Send("POST /node/api/v1/tasks/stop HTTP/1.1\r\nHost: node\r\nExpect: 100-continue\r\n"
                     "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(c.Until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("[]"));
  std::string got = c.Until("null");
  EXPECT_TRUE(got.find("HTTP/1.1 200 OK\r\n") != std::string::npos) << got;
  EXPECT_EQ(got.find("100 Continue", 10), std::string::npos) << got;

  RawClient p(server->Port());
  ASSERT_TRUE(p.Send(kDeletePackage + kDeletePackage + "DELETE /node/api/v1/nope HTTP/1.1\r\nHost: node\r\n\r\n"));
  got = p.Until("HTTP/1.1 ", 3);
  EXPECT_EQ(got.find("HTTP/1.1 200"), 0u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200", 1), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 404"), std::string::npos) << got;
}

}  // namespace
}  // namespace node::api
