// The API's request gate: where a request ends or why it is refused (a table
// of framings, fed whole and byte by byte), and over real sockets on
// 127.0.0.0/8 that refused framings run nothing, that slow clients are closed
// at the limit and that one address, slow or churning, cannot keep clients
// of another from their replies.
#include "node/api/gate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../../eventually.h"
#include "../../utils/log/capture.h"
#include "node/api/router.h"
#include "node/api/server.h"

namespace node::api {
namespace {

using namespace std::chrono_literals;
using State = RequestFraming::State;
using namespace std::string_literals;

struct FramingCase {
  const char* name;
  std::string bytes;  // "|" marks where the request ends; bytes after it belong to the next one
  State want;
  std::size_t cut_at = 0;  // kCut: the length, that of the header block
  std::string framed = {};  // the request as the router gets it, when the gate edits it
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

constexpr RequestFraming::Limits kLimits{.max_header = 256, .max_body = 64};

const std::string kPost = "POST /a HTTP/1.1\r\nHost: h\r\n";

const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

// A chunk of one byte behind a chunk-size line padded by an extension.
std::string TinyChunks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "1;" + std::string(36, 'e') + "\r\nx\r\n";
  return out;
}

std::vector<FramingCase> FramingCases() {
  return {
      {"NoBody", "DELETE /p/x HTTP/1.1\r\nHost: h\r\n\r\n|GET /next", State::kWhole},
      {"ContentLength", kPost + "Content-Length: 5\r\n\r\nhello|extra", State::kWhole},
      {"NamesInAnyCase", kPost + "content-LENGTH:  3 \r\n\r\nabc|", State::kWhole},
      {"SameLengthTwice", kPost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc|", State::kWhole},
      {"LengthAtTheCap", kPost + "Content-Length: 64\r\n\r\n" + std::string(64, 'b') + "|", State::kWhole},
      {"BodyBytesAreNotHeaderBytes", kPost + "Content-Length: 4\r\n\r\n\n\r\0\x7f|"s, State::kWhole},
      {"Chunked", kPost + "Transfer-Encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\n10\r\n" + std::string(16, 'c') +
                      "\r\n0\r\n\r\n|X",
       State::kWhole},
      {"ExpectIsRemoved", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole, 0,
       kPost + "Content-Length: 2\r\n\r\nhi"},
      {"ExpectBeforeLengthAndMore", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\nX-More: 1\r\n\r\nhi|",
       State::kWhole, 0, kPost + "Content-Length: 2\r\nX-More: 1\r\n\r\nhi"},
      {"ExpectLast", kPost + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\nhi|", State::kWhole, 0,
       kPost + "Content-Length: 2\r\n\r\nhi"},
      {"EmptyLineBeforeTheRequest", "\r\nDELETE /p/x HTTP/1.1\r\n\r\n|", State::kWhole, 0,
       "DELETE /p/x HTTP/1.1\r\n\r\n"},
      {"TinyChunksUnderTheRawCap", kChunked + TinyChunks(5) + "0\r\n\r\n|", State::kWhole},
      {"HeadersUnfinished", kPost + "X-Slow: 1\r\n", State::kMore},
      {"BodyUnfinished", kPost + "Content-Length: 10\r\n\r\nabc", State::kMore},
      {"ChunkUnfinished", kChunked + "5\r\nab", State::kMore},
      {"LastChunkWithoutItsLine", kChunked + "0\r\n", State::kMore},
      {"LengthOverTheCap", kPost + "Content-Length: 65\r\n\r\n" + std::string(65, 'b'), State::kCut,
       kPost.size() + 22},
      {"ChunkOverTheCap", kChunked + "41\r\n" + std::string(65, 'c'), State::kCut, kChunked.size()},
      {"ChunksOverTheCapTogether", kChunked + "20\r\n" + std::string(32, 'c') + "\r\n21\r\n", State::kCut,
       kChunked.size()},
      // 7 bytes decoded, but the chunk-size lines take the request past
      // max_header + max_body bytes as sent.
      {"TinyChunksOverTheRawCap", kChunked + TinyChunks(7) + "0\r\n\r\n", State::kCut, kChunked.size()},
      {"LengthNotANumber", kPost + "Content-Length: 5x\r\n\r\nhello", State::kRefused},
      {"LengthEmpty", kPost + "Content-Length: \r\n\r\n", State::kRefused},
      {"LengthSigned", kPost + "Content-Length: +5\r\n\r\nhello", State::kRefused},
      {"TwoLengths", kPost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::kRefused},
      {"LengthZeroAndFive", "DELETE /p/x HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello",
       State::kRefused},
      {"HeaderBlockOverTheCap", kPost + "X: " + std::string(300, 'h'), State::kRefused},
      {"ChunkedBesideLength", kPost + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       State::kRefused},
      {"GzipChunkedBesideLength",
       kPost + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", State::kRefused},
      {"GzipChunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", State::kRefused},
      {"IdentityThenChunked", kPost + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       State::kRefused},
      {"ChunkedTwice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       State::kRefused},
      {"EncodingEmpty", kPost + "Transfer-Encoding:\r\n\r\n", State::kRefused},
      {"FoldedEncoding", kPost + "X-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", State::kRefused},
      {"FoldedByTab", kPost + "X-A: 1\r\n\tTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", State::kRefused},
      {"SpaceBeforeColon", kPost + "Content-Length : 2\r\n\r\nhi", State::kRefused},
      {"LineWithoutColon", kPost + "Content-Length 2\r\n\r\nhi", State::kRefused},
      {"BareLineFeedHidesALength", kPost + "X-A: 1\nContent-Length: 2\r\n\r\nhi", State::kRefused},
      {"BareLineFeedEndsTheHeaders", kPost + "Content-Length: 2\r\n\n\r\nhi", State::kRefused},
      {"BareCarriageReturn", kPost + "X-A: 1\rContent-Length: 2\r\n\r\nhi", State::kRefused},
      {"NulInAValue", kPost + "X-A: a\0b\r\n\r\n"s, State::kRefused},
      {"DeleteInAValue", kPost + "X-A: a\x7f\r\n\r\n", State::kRefused},
      {"ControlInTheRequestLine", "DELETE /p/x\x01 HTTP/1.1\r\n\r\n", State::kRefused},
      {"TwoEmptyLinesBeforeTheRequest", "\r\n\r\nDELETE /p/x HTTP/1.1\r\n\r\n", State::kRefused},
      {"ChunkSizeWithJunk", kChunked + "2 junk\r\nab\r\n0\r\n\r\n", State::kRefused},
      {"ChunkSizeWithPrefix", kChunked + "0x2\r\nab\r\n0\r\n\r\n", State::kRefused},
      {"ChunkSizeWithSpace", kChunked + " 2\r\nab\r\n0\r\n\r\n", State::kRefused},
      {"ChunkSizeBareLineFeed", kChunked + "2\nab\r\n0\r\n\r\n", State::kRefused},
      {"ChunkExtensionWithControl", kChunked + "2;a\x01\r\nab\r\n0\r\n\r\n", State::kRefused},
      {"NoChunkSize", kChunked + "zz\r\n", State::kRefused},
      {"ChunkWithoutItsLineEnd", kChunked + "1\r\naXY", State::kRefused},
      {"Trailer", kChunked + "0\r\nX: y\r\n\r\n", State::kRefused},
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

// Another address of the machine, for a client that is not 127.0.0.1.
constexpr uint32_t kOtherAddress = 0x7f000002;  // 127.0.0.2

// A TCP client written to as a test wishes, from 127.0.0.1 or from.
class RawClient {
 public:
  explicit RawClient(int port, uint32_t from = INADDR_LOOPBACK)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != INADDR_LOOPBACK) {
      // The port is then chosen at connect, for the pair of addresses, so
      // that many clients do not run out of ports.
      int yes = 1;
      (void)::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
      a.sin_addr.s_addr = htonl(from);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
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

// One capture for the process (outputs are never removed from the logger).
std::shared_ptr<LogCapture> Capture() {
  static const auto capture = AddLogCapture();
  return capture;
}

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
  auto server = StartServer({.request_limit = 600s, .max_per_address = 512});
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

// n connections from an address, each waiting in the middle of its headers.
std::vector<std::unique_ptr<RawClient>> Waiting(int port, int n, uint32_t from) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawClient>(port, from));
    EXPECT_TRUE(out.back()->Send(Head("")));
  }
  return out;
}

// A newcomer from the address is closed at once.
bool Refused(int port, uint32_t from) {
  RawClient newcomer(port, from);
  (void)newcomer.Send(Head(""));
  return newcomer.UntilClosed().has_value();
}

// At the connection cap a newcomer of the address holding them all is
// refused, while one of another address closes that address's
// longest-waiting connection, so one address cannot lock others out.
TEST(Gate, AtTheCapAnAddressOverItsShareMakesRoom) {
  auto server = StartServer({.request_limit = 600s, .max_connections = 8});
  ASSERT_TRUE(server);
  const auto slow = Waiting(server->Port(), 8, kOtherAddress);
  EXPECT_TRUE(Refused(server->Port(), kOtherAddress));
  EXPECT_EQ(Honest(server->Port()), (std::pair<int, std::string>{200, "null"}));
  EXPECT_TRUE(slow.front()->UntilClosed()) << "the first one waited longest";
  EXPECT_TRUE(slow.back()->Open());
}

// Past the cap of one address its newcomers are refused at once, while its
// connections already open stay.
TEST(Gate, AnAddressOverItsCapIsRefused) {
  auto server = StartServer({.request_limit = 600s, .max_per_address = 4});
  ASSERT_TRUE(server);
  const auto slow = Waiting(server->Port(), 4, kOtherAddress);
  EXPECT_TRUE(Refused(server->Port(), kOtherAddress));
  EXPECT_EQ(Honest(server->Port()), (std::pair<int, std::string>{200, "null"}));
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->Open()) << i;
}

struct ChurnCase {
  const char* name;
  int max_connections;
  int max_per_address;
};

void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class ChurnTest : public testing::TestWithParam<ChurnCase> {};

// An honest request on its own connection whose head and end come apart.
std::string PausedRequest(int port) {
  RawClient c(port);
  if (!c.Send("DELETE /node/api/v1/packages/x HTTP/1.1\r\n")) return "not sent";
  std::this_thread::sleep_for(50ms);
  (void)c.Send("Host: node\r\n\r\n");
  return c.Until("null");
}

// One address opening connections as fast as it can, each left open after
// part of a request line, does not keep clients of another address from any
// reply, and what the limits did to it is logged once per interval.
TEST_P(ChurnTest, ClientsOfAnotherAddressAnswered) {
  const ChurnCase& c = GetParam();
  auto server = StartServer(
      {.request_limit = 600s, .max_connections = c.max_connections, .max_per_address = c.max_per_address});
  ASSERT_TRUE(server);
  const int port = server->Port();
  Capture()->Take();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> opened{0};
  std::vector<std::string> replies;
  {
    std::vector<std::jthread> churn;
    for (int t = 0; t < 4; ++t) {
      churn.emplace_back([&](std::stop_token stop) {
        std::deque<std::unique_ptr<RawClient>> open;
        while (!stop.stop_requested()) {
          open.push_back(std::make_unique<RawClient>(port, kOtherAddress));
          (void)open.back()->Send("DELETE /node/api/v1/pack");
          if (open.size() > 64) open.pop_front();
          ++opened;
        }
      });
    }
    ASSERT_TRUE(testing_util::Eventually([&] { return opened > 4 * c.max_connections; }, 60s));
    std::mutex mu;
    std::vector<std::jthread> honest;
    for (int t = 0; t < 3; ++t) {
      honest.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          std::string reply = PausedRequest(port);
          std::lock_guard lock(mu);
          replies.push_back(std::move(reply));
        }
      });
    }
  }
  ASSERT_EQ(replies.size(), 15u);
  for (const std::string& r : replies) EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n") && r.ends_with("null")) << r;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  int lines = 0;
  for (const std::string& l : Capture()->Take()) {
    if (l.find("too many connections") == std::string::npos) continue;
    EXPECT_NE(l.find("127.0.0.2"), std::string::npos) << l;
    ++lines;
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2 + seconds.count() / 5) << "over " << seconds.count() << " s";
}

INSTANTIATE_TEST_SUITE_P(Table, ChurnTest,
                         testing::Values(ChurnCase{"AddressCap", 64, 16}, ChurnCase{"TotalFull", 16, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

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

const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// A request hidden in the body of the ones below: it runs only if a body is
// taken for a request.
const std::string kSmuggled = "DELETE /node/api/v1/packages/SMUGGLED HTTP/1.1\r\nHost: node\r\n\r\n";
const std::string kStop = "POST /node/api/v1/tasks/stop HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n";
const std::string kDeleteOuter = "DELETE /node/api/v1/packages/OUTER HTTP/1.1\r\nHost: node\r\n";

std::string Length(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }

struct RefusedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusedCase> RefusedCases() {
  const std::string chunks = "0\r\n\r\n" + kSmuggled;
  return {
      {"GzipChunkedBesideLength", kStop + "Transfer-Encoding: gzip, chunked\r\n" + Length(chunks) + "\r\n" + chunks},
      {"IdentityThenChunked", kStop + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
      {"FoldedEncoding", kStop + "X-A: 1\r\n Transfer-Encoding: chunked\r\n" + Length(chunks) + "\r\n" + chunks},
      {"SpaceBeforeColon", kStop + "Content-Length : " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled},
      {"BareLineFeedHidesALength", kStop + "X-A: 1\n" + Length(kSmuggled) + "\r\n" + kSmuggled},
      {"LengthsZeroAndFive", kDeleteOuter + "Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello"},
      {"LengthNotANumber", kDeleteOuter + "Content-Length: abc\r\n\r\n"},
      {"ChunkSizeWithJunk", kStop + "Transfer-Encoding: chunked\r\n\r\n2 junk\r\n[]\r\n0\r\n\r\n"},
      {"NulInAValue", kDeleteOuter + "X-A: a\0b\r\n\r\n"s},
  };
}

class RefusedTest : public testing::TestWithParam<RefusedCase> {};

// A request framed otherwise than HTTP/1.1 frames it is answered 400 by the
// gate and its connection closed; the router runs nothing of it.
TEST_P(RefusedTest, AnsweredByTheGateAndNothingRuns) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  Capture()->Take();
  RawClient c(server->Port());
  ASSERT_TRUE(c.Send(GetParam().bytes));
  EXPECT_EQ(c.UntilClosed(), kRefusal);
  for (const std::string& l : Capture()->Take()) EXPECT_EQ(l.find("/node/api/v1/"), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedTest, testing::ValuesIn(RefusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// "Expect: 100-continue" is answered wherever it stands among the headers;
// the body it announces is read as a body, never as a request.
TEST(Gate, ContinueInAnyHeaderOrder) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string length = "Content-Length: 2\r\n";
  for (const std::string& headers :
       {expect + length + "X-More: 1\r\n", length + expect + "X-More: 1\r\n", "X-More: 1\r\n" + length + expect}) {
    SCOPED_TRACE(headers);
    RawClient c(server->Port());
    ASSERT_TRUE(c.Send(kStop + headers + "\r\n"));
    EXPECT_EQ(c.Until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("[]"));
    const std::string got = c.Until("null");
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  }

  Capture()->Take();
  RawClient c(server->Port());
  ASSERT_TRUE(c.Send(kStop + expect + Length(kSmuggled) + "X-More: 1\r\n\r\n" + kSmuggled + kDeletePackage));
  const std::string got = c.Until("HTTP/1.1 ", 2);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_TRUE(Capture()->Awaits("/node/api/v1/packages/x"));
  EXPECT_EQ(Capture()->Count("SMUGGLED"), 0);
}

// One empty line before a request line is skipped, alone or after a body.
TEST(Gate, EmptyLineBeforeARequestSkipped) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  RawClient c(server->Port());
  ASSERT_TRUE(c.Send("\r\n" + kDeletePackage + kStop + "Content-Length: 2\r\n\r\n[]\r\n" + kDeletePackage));
  const std::string got = c.Until("HTTP/1.1 ", 3);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  std::size_t ok = 0;
  for (auto at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1)) ++ok;
  EXPECT_EQ(ok, 3u) << got;
}

// The chunk-size lines of a body count against what a request may hold: a
// body of one-byte chunks whose bytes as sent pass max_header + max_body is
// cut, though it decodes to a small valid one; the router refuses it.
TEST(Gate, ChunkSizeLinesCountAgainstTheRequestLimit) {
  auto server = StartServer({.max_header = 1024, .max_body = 1024});
  ASSERT_TRUE(server);
  std::string body = "1\r\n[\r\n";
  while (body.size() < 2200) body += "1;" + std::string(40, 'e') + "\r\n \r\n";
  body += "1\r\n]\r\n0\r\n\r\n";
  RawClient c(server->Port());
  ASSERT_TRUE(c.Send(kStop + "Transfer-Encoding: chunked\r\n\r\n" + body));
  const auto got = c.UntilClosed();
  ASSERT_TRUE(got) << "still open";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *got;
  EXPECT_NE(got->find(R"({"errno":107,"errmsg":"invalid param"})"), std::string::npos) << *got;
}

}  // namespace
}  // namespace node::api
