// The API's request gate: where a request ends or why it is refused and how
// the router gets it (a table of framings, fed whole and byte by byte), and
// over real sockets on 127.0.0.0/8 that refused framings run nothing, that
// compressed bodies are refused undecoded, that every route answers alike
// however its request is framed, that slow clients are closed at the limit
// and that neither one address, slow or churning, nor many holding one
// connection each can keep clients of another from their replies.
#include "node/api/gate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "../../eventually.h"
#include "../../sanitized.h"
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
  std::string framed = {};  // kWhole, kCut: the request as the router gets it
  bool unsupported = false;  // kRefused: for its content coding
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

// kPost with one Content-Length line last, as the router gets a request.
std::string Posted(const std::string& body, const std::string& headers = "") {
  return kPost + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<FramingCase> FramingCases() {
  const std::string at_cap(64, 'b');
  return {
      {"NoBody", "DELETE /p/x HTTP/1.1\r\nHost: h\r\n\r\n|GET /next", State::kWhole,
       "DELETE /p/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"ContentLength", kPost + "Content-Length: 5\r\n\r\nhello|extra", State::kWhole, Posted("hello")},
      {"NamesInAnyCase", kPost + "content-LENGTH:  3 \r\n\r\nabc|", State::kWhole, Posted("abc")},
      {"SameLengthTwice", kPost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc|", State::kWhole, Posted("abc")},
      {"LengthAtTheCap", kPost + "Content-Length: 64\r\n\r\n" + at_cap + "|", State::kWhole, Posted(at_cap)},
      {"BodyBytesAreNotHeaderBytes", kPost + "Content-Length: 4\r\n\r\n\n\r\0\x7f|"s, State::kWhole,
       Posted("\n\r\0\x7f"s)},
      {"ChunkedIsDechunked",
       kPost + "Transfer-Encoding: Chunked\r\nX-After: 1\r\n\r\n3;x=1\r\nabc\r\n10\r\n" + std::string(16, 'c') +
           "\r\n0\r\n\r\n|X",
       State::kWhole, Posted("abc" + std::string(16, 'c'), "X-After: 1\r\n")},
      {"ChunkedEmpty", kChunked + "0\r\n\r\n|", State::kWhole, Posted("")},
      {"ChunkedAtTheCap", kChunked + "40\r\n" + at_cap + "\r\n0\r\n\r\n|", State::kWhole, Posted(at_cap)},
      {"ExpectIsRemoved", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole, Posted("hi")},
      {"ExpectBeforeLengthAndMore", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\nX-More: 1\r\n\r\nhi|",
       State::kWhole, Posted("hi", "X-More: 1\r\n")},
      {"ExpectLast", kPost + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\nhi|", State::kWhole, Posted("hi")},
      {"RangeIsRemoved", kPost + "Range: bytes=0-,0-,0-\r\nrange: x\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole,
       Posted("hi")},
      {"AcceptEncodingIsRemoved", kPost + "Accept-Encoding: gzip, br\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole,
       Posted("hi")},
      {"IdentityCodingPasses", kPost + "Content-Encoding: Identity\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole,
       Posted("hi", "Content-Encoding: Identity\r\n")},
      {"EmptyLineBeforeTheRequest", "\r\nDELETE /p/x HTTP/1.1\r\nHost: h\r\n\r\n|", State::kWhole,
       "DELETE /p/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"Http10WithoutHost", "DELETE /p/x HTTP/1.0\r\n\r\n|", State::kWhole,
       "DELETE /p/x HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"TinyChunksUnderTheRawCap", kChunked + TinyChunks(5) + "0\r\n\r\n|", State::kWhole, Posted("xxxxx")},
      // A target in absolute form reaches the router in origin form, its
      // host in place of the Host line sent.
      {"AbsoluteForm", "DELETE http://h:80/p/x?q=1 HTTP/1.1\r\nHost: other\r\nX-A: 1\r\n\r\n|", State::kWhole,
       "DELETE /p/x?q=1 HTTP/1.1\r\nX-A: 1\r\nHost: h:80\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteFormAnyCaseAndHttps", "DELETE HTTPS://[::1]:8/p/x HTTP/1.1\r\nHost: h\r\n\r\n|", State::kWhole,
       "DELETE /p/x HTTP/1.1\r\nHost: [::1]:8\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteFormWithoutPath", "DELETE http://h HTTP/1.1\r\nHost: h\r\n\r\n|", State::kWhole,
       "DELETE / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteFormQueryOnly", "DELETE http://h?q HTTP/1.1\r\nHost: h\r\n\r\n|", State::kWhole,
       "DELETE /?q HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteFormHttp10WithoutHost", "DELETE http://h/p/x HTTP/1.0\r\n\r\n|", State::kWhole,
       "DELETE /p/x HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteFormWithABody", "POST http://h/a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi|", State::kWhole,
       Posted("hi")},
      {"HeadersUnfinished", kPost + "X-Slow: 1\r\n", State::kMore},
      {"BodyUnfinished", kPost + "Content-Length: 10\r\n\r\nabc", State::kMore},
      {"ChunkUnfinished", kChunked + "5\r\nab", State::kMore},
      {"LastChunkWithoutItsLine", kChunked + "0\r\n", State::kMore},
      // A cut request reaches the router as its header block, with a length
      // over the cap, which the router refuses.
      {"LengthOverTheCap", kPost + "Content-Length: 65\r\n\r\n" + std::string(65, 'b'), State::kCut,
       kPost + "Content-Length: 65\r\n\r\n"},
      {"ChunkOverTheCap", kChunked + "41\r\n" + std::string(65, 'c'), State::kCut,
       kPost + "Content-Length: 65\r\n\r\n"},
      {"ChunksOverTheCapTogether", kChunked + "20\r\n" + std::string(32, 'c') + "\r\n21\r\n", State::kCut,
       kPost + "Content-Length: 65\r\n\r\n"},
      // 7 bytes decoded, but the chunk-size lines take the request past
      // max_header + max_body bytes as sent.
      {"TinyChunksOverTheRawCap", kChunked + TinyChunks(7) + "0\r\n\r\n", State::kCut,
       kPost + "Content-Length: 65\r\n\r\n"},
      {"GzipCoding", kPost + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi", State::kRefused, "", true},
      {"CodingBeforeItsBody", kPost + "Content-Encoding: deflate\r\nContent-Length: 50\r\n\r\n", State::kRefused, "",
       true},
      {"ChunkedBrotli", kPost + "Content-Encoding: BR\r\nTransfer-Encoding: chunked\r\n\r\n", State::kRefused, "",
       true},
      {"CodingAfterIdentity", kPost + "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n\r\n", State::kRefused,
       "", true},
      {"CodingList", kPost + "Content-Encoding: identity, br\r\n\r\n", State::kRefused, "", true},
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
      {"NoHost", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", State::kRefused},
      {"TwoHosts", kPost + "host: other\r\nContent-Length: 0\r\n\r\n", State::kRefused},
      {"TwoHostsInHttp10", "POST /a HTTP/1.0\r\nHost: h\r\nHost: h\r\n\r\n", State::kRefused},
      {"HostList", "POST /a HTTP/1.1\r\nHost: a, b\r\nContent-Length: 0\r\n\r\n", State::kRefused},
      // The router would read these versions otherwise than the gate.
      {"Http10AndATab", "POST /a HTTP/1.0\t\r\nContent-Length: 0\r\n\r\n", State::kRefused},
      {"Http10AndABlank", "POST /a HTTP/1.0 \r\nContent-Length: 0\r\n\r\n", State::kRefused},
      {"TwoBlanksBeforeTheTarget", "POST  /a HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      {"TabBeforeTheVersion", "POST /a\tHTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      {"NoTarget", "POST HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      {"AnotherVersion", "POST /a HTTP/1.2\r\nHost: h\r\n\r\n", State::kRefused},
      {"LowerCaseVersion", "POST /a http/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      // An absolute-form target's host is checked as a Host line is.
      {"AbsoluteFormHostList", "DELETE http://a,b/p HTTP/1.1\r\nHost: a\r\n\r\n", State::kRefused},
      {"AbsoluteFormWithoutHost", "DELETE http:///p HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      {"AbsoluteFormUserInfo", "DELETE http://u:p@h/p HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      {"AbsoluteFormOtherScheme", "DELETE ftp://h/p HTTP/1.1\r\nHost: h\r\n\r\n", State::kRefused},
      {"AbsoluteFormWithoutHostLine", "DELETE http://h/p HTTP/1.1\r\n\r\n", State::kRefused},
      {"AbsoluteFormAndTwoHosts", "DELETE http://h/p HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", State::kRefused},
  };
}

struct Framed {
  State state;
  std::string request;
  bool unsupported;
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
  return {s, s == State::kMore ? "" : buf.substr(0, f.Length()), f.Unsupported()};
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
    if (c.want == State::kWhole || c.want == State::kCut) {
      EXPECT_EQ(got.request, c.framed);
    }
    EXPECT_EQ(got.unsupported, c.unsupported);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FramingTest, testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only an HTTP/1.0 request with a Transfer-Encoding closes its connection
// after it: HTTP/1.0 knows no such framing.
TEST(Framing, Http10WithTransferEncodingClosesAfter) {
  struct Case {
    std::string bytes;
    bool close_after;
  };
  for (const Case& c : {Case{"POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", true},
                        Case{"POST /a HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n", true},
                        Case{"POST /a HTTP/1.0\r\nContent-Length: 2\r\n\r\n[]", false},
                        Case{kChunked + "2\r\n[]\r\n0\r\n\r\n", false}}) {
    SCOPED_TRACE(c.bytes);
    RequestFraming f(kLimits);
    std::string buf = c.bytes;
    EXPECT_NE(f.Scan(buf), State::kMore);
    EXPECT_EQ(f.CloseAfter(), c.close_after);
  }
}

// A connection carries another request only after an HTTP/1.1 request whose
// Connection lines do not name "close" (in any case, anywhere in a list); an
// HTTP/1.0 one is never kept, whatever it asks.
TEST(Framing, OnlyHttp11WithoutCloseKeepsTheConnection) {
  struct Case {
    std::string headers;
    bool http10;
    bool persists;
  };
  for (const Case& c : {Case{"", false, true}, Case{"Connection: keep-alive\r\n", false, true},
                        Case{"Connection: closed, x-close\r\n", false, true}, Case{"Connection: close\r\n", false, false},
                        Case{"connection: CLOSE\r\n", false, false}, Case{"Connection: Keep-Alive , Close\r\n", false, false},
                        Case{"Connection: x\r\nConnection: close\r\n", false, false}, Case{"", true, false},
                        Case{"Connection: keep-alive\r\n", true, false}, Case{"Connection: Keep-Alive\r\n", true, false}}) {
    const std::string bytes =
        std::string("DELETE /p/x HTTP/1.") + (c.http10 ? "0" : "1") + "\r\nHost: h\r\n" + c.headers + "\r\n";
    SCOPED_TRACE(bytes);
    RequestFraming f(kLimits);
    std::string buf = bytes;
    EXPECT_EQ(f.Scan(buf), State::kWhole);
    EXPECT_EQ(f.Persists(), c.persists);
  }
}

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
  // rcvbuf: the socket's receive buffer, set before connecting (0: the default).
  explicit RawClient(int port, uint32_t from = INADDR_LOOPBACK, int rcvbuf = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf > 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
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

  // Shuts the sending side, as a client that has sent all it will and waits
  // for its replies.
  void HalfClose() const { ::shutdown(fd_, SHUT_WR); }
  // Closes the connection with a reset (a zero linger time).
  void Reset() {
    const linger now{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
  }
  // Closes the connection in order (its end of stream goes out).
  void Close() {
    ::close(fd_);
    fd_ = -1;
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
// longest-waiting connection at once, so one address cannot lock others out.
TEST(Gate, AtTheCapAnAddressOverItsShareMakesRoom) {
  auto server = StartServer({.request_limit = 600s, .max_connections = 8, .grace = 600s});
  ASSERT_TRUE(server);
  const auto slow = Waiting(server->Port(), 8, kOtherAddress);
  EXPECT_TRUE(Refused(server->Port(), kOtherAddress));
  EXPECT_EQ(Honest(server->Port()), (std::pair<int, std::string>{200, "null"}));
  EXPECT_TRUE(slow.front()->UntilClosed()) << "the first one waited longest";
  EXPECT_TRUE(slow.back()->Open());
}

const std::string kTimeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The address of the i-th of many clients, in 127.1.0.0/16.
uint32_t ManyAddress(int i) { return 0x7f010001u + static_cast<uint32_t>(i); }

// With every address within its share, a full table takes a newcomer by
// closing the connection that has waited longest, once it has waited the
// grace; the address that lost it cannot then close another's.
TEST(Gate, AtTheCapTheLongestWaitingPastTheGraceMakesRoom) {
  auto patient = StartServer({.request_limit = 600s, .max_connections = 8, .grace = 600s});
  ASSERT_TRUE(patient);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    auto w = Waiting(patient->Port(), 1, ManyAddress(i));
    waiting.push_back(std::move(w.front()));
  }
  EXPECT_TRUE(Refused(patient->Port(), kOtherAddress)) << "none has waited the grace";
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_TRUE(waiting[i]->Open()) << i;

  auto server = StartServer({.request_limit = 600s, .max_connections = 8, .grace = 0ms});
  ASSERT_TRUE(server);
  const int port = server->Port();
  waiting.clear();
  for (int i = 0; i < 8; ++i) {
    auto w = Waiting(port, 1, ManyAddress(i));
    waiting.push_back(std::move(w.front()));
  }
  // Kept open after its reply, so that the table stays full.
  RawClient kept(port, kOtherAddress);
  ASSERT_TRUE(kept.Send(kDeletePackage));
  EXPECT_TRUE(kept.Until("null").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(waiting[0]->UntilClosed(), kTimeout) << "the first one waited longest";
  EXPECT_TRUE(Refused(port, ManyAddress(0)));
  EXPECT_EQ(Honest(port), (std::pair<int, std::string>{200, "null"}));
  EXPECT_TRUE(waiting[1]->UntilClosed());
  for (std::size_t i = 2; i < waiting.size(); ++i) EXPECT_TRUE(waiting[i]->Open()) << i;
}

// Holds one connection with half a request from each of n addresses of
// 127.1.0.0/16, connecting again as soon as the server closes one.
class Holders {
 public:
  Holders(int port, int n) : thread_([this, port, n](std::stop_token stop) { Run(stop, port, n); }) {}
  int Connects() const { return connects_; }

 private:
  void Run(const std::stop_token& stop, int port, int n) {
    std::vector<std::unique_ptr<RawClient>> held(static_cast<std::size_t>(n));
    std::vector<pollfd> polled(held.size());
    auto connect = [&](std::size_t i) {
      held[i] = std::make_unique<RawClient>(port, ManyAddress(static_cast<int>(i)));
      (void)held[i]->Send("DELETE /node/api/v1/pack");
      polled[i] = {held[i]->Fd(), POLLIN | POLLRDHUP, 0};
      ++connects_;
    };
    for (std::size_t i = 0; i < held.size(); ++i) connect(i);
    while (!stop.stop_requested()) {
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char sink[512];
        const ssize_t n_read = ::recv(held[i]->Fd(), sink, sizeof sink, MSG_DONTWAIT);
        if (n_read == 0 || (n_read < 0 && errno != EAGAIN) || (polled[i].revents & (POLLHUP | POLLERR))) connect(i);
      }
    }
  }

  std::atomic<int> connects_{0};
  std::jthread thread_;
};

// Lines of what the connection limits did.
int LimitLines(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("too many connections") != std::string::npos || l.find("no whole request") != std::string::npos;
  }));
}

// 512 addresses each holding a connection with half a request, and taking
// another as soon as one is closed, fill the table without shutting out a
// client of another address, also while their connections reach the request
// limit; the log says what the limits did in a few lines.
TEST(Gate, ManyAddressesHoldingHalfRequestsLeaveRoom) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const int port = server->Port();
  Capture()->Take();
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  constexpr int kRequests = 60;
  {
    Holders holders(port, 512);
    ASSERT_TRUE(testing_util::Eventually([&] { return holders.Connects() >= 512; }, 60s));
    // Let the holders' connections wait past the grace, as an attack that
    // has lasted a while.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < kRequests; ++i) {
      RawClient c(port, kOtherAddress);
      if (c.Send("DELETE /node/api/v1/packages/x HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")) {
        const auto got = c.UntilClosed(30s);
        if (got && got->starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_GE(answered, kRequests * 8 / 10);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(LimitLines(Capture()->Take()), 2 + seconds.count() / 10) << "over " << seconds.count() << " s";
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
// reply, and what the limits did is logged once per interval.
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
  const auto lines = Capture()->Take();
  EXPECT_GE(LimitLines(lines), 1);
  EXPECT_LE(LimitLines(lines), 2 + seconds.count() / 10) << "over " << seconds.count() << " s";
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
      {"NoHost", "DELETE /node/api/v1/packages/OUTER HTTP/1.1\r\n\r\n"},
      {"TwoHosts", kDeleteOuter + "Host: other\r\n\r\n"},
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

struct RouteCase {
  const char* name;
  std::string method;
  std::string path;  // under the group
  std::string body;
  int status;        // of the request with a Content-Length
  bool reads_body;   // the handler decodes the body
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

std::vector<RouteCase> RouteCases() {
  return {
      {"Download", "POST", "/download", "{}", 400, true},
      {"Upload", "POST", "/upload", "{}", 400, true},
      {"StopTasks", "POST", "/tasks/stop", R"(["no-such-task"])", 200, true},
      {"DeleteFiles", "DELETE", "/files", "[]", 200, true},
      {"DeleteFilesWithoutBody", "DELETE", "/files", "", 400, true},
      {"DolvTest", "POST", "/dolv_test", R"({"max_bytes":"many"})", 400, true},
      {"DeletePackage", "DELETE", "/packages/x", "", 200, false},
      {"DeletePackageWithBody", "DELETE", "/packages/x", "{}", 200, false},
      {"Unmatched", "POST", "/nope", "[]", 404, false},
  };
}

// The request of a case with its own header lines and framed body; the
// connection closes after its reply.
std::string RouteRequest(const RouteCase& c, const std::string& headers, const std::string& framed) {
  return c.method + " " + kGroupV1 + c.path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n" + headers + "\r\n" +
         framed;
}

// The whole reply to bytes sent on a connection of its own.
std::string ReplyTo(int port, const std::string& bytes) {
  RawClient c(port);
  if (!c.Send(bytes)) return "not sent";
  return c.UntilClosed().value_or("still open");
}

class RouteTest : public testing::TestWithParam<RouteCase> {};

// A body chunked or with a Content-Length, a Range header or none: each
// route answers the same.
TEST_P(RouteTest, FramingAndRangeChangeNoReply) {
  const RouteCase& c = GetParam();
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string want = ReplyTo(port, RouteRequest(c, json + Length(c.body), c.body));
  EXPECT_TRUE(want.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << want;

  std::string chunks;
  for (char ch : c.body) chunks += "1;ext\r\n" + std::string(1, ch) + "\r\n";
  chunks += "0\r\n\r\n";
  const std::string chunked = json + "Transfer-Encoding: chunked\r\n";
  std::string ranges = "Range: bytes=0-0";
  for (int i = 0; i < 40; ++i) ranges += ",0-";
  ranges += "\r\n";
  for (const auto& [variant, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"chunked", RouteRequest(c, chunked, chunks)},
           {"chunked with ranges", RouteRequest(c, chunked + ranges, chunks)},
           {"ranges", RouteRequest(c, json + ranges + Length(c.body), c.body)},
           {"an unparsable range", RouteRequest(c, json + "Range: bytes=x\r\n" + Length(c.body), c.body)},
       }) {
    EXPECT_EQ(ReplyTo(port, bytes), want) << variant;
  }
  if (c.body.empty()) {
    EXPECT_EQ(ReplyTo(port, RouteRequest(c, json, "")), want) << "no length";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RouteTest, testing::ValuesIn(RouteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A multipart body is no JSON: the handlers answer it "invalid param".
TEST(Gate, MultipartBodyIsAnInvalidParam) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  for (const RouteCase& c : RouteCases()) {
    if (!c.reads_body) continue;
    SCOPED_TRACE(c.name);
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + c.body + "\r\n--XyZ--\r\n";
    const std::string reply = ReplyTo(
        server->Port(), RouteRequest(c, "Content-Type: multipart/form-data; boundary=XyZ\r\n" + Length(part), part));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"errno":107,"errmsg":"invalid param"})")) << reply;
  }
}

// size zero bytes in a content coding: "gzip", "deflate" (zlib) or "br".
std::string Bomb(std::string_view coding, std::size_t size) {
  const std::string zeros(1u << 20, '\0');
  std::string out;
  unsigned char buf[1u << 16];
  if (coding == "br") {
    BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 5);
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, 24);
    for (std::size_t fed = 0; !BrotliEncoderIsFinished(enc); fed += zeros.size()) {
      const bool last = fed >= size;
      std::size_t in_left = last ? 0 : zeros.size();
      const auto* in = reinterpret_cast<const uint8_t*>(zeros.data());
      do {
        std::size_t out_left = sizeof buf;
        uint8_t* o = buf;
        BrotliEncoderCompressStream(enc, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &in_left, &in,
                                    &out_left, &o, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - out_left);
      } while (in_left > 0 || BrotliEncoderHasMoreOutput(enc));
    }
    BrotliEncoderDestroyInstance(enc);
    return out;
  }
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, coding == "gzip" ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
  for (std::size_t fed = 0;; fed += zeros.size()) {
    const bool last = fed >= size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
    int rc = Z_OK;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    if (last && rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// The process's resident memory in bytes, now and at its peak since the
// peak was last reset.
std::pair<std::size_t, std::size_t> Resident() {
  std::ifstream status("/proc/self/status");
  std::size_t now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now = std::stoull(line.substr(6)) << 10;
    if (line.starts_with("VmHWM:")) peak = std::stoull(line.substr(6)) << 10;
  }
  return {now, peak};
}

// Compressed bodies that expand to 64 MiB each, sent at once to routes that
// read a body, to one that does not and to no route, are refused undecoded:
// the server's memory stays within what the requests may hold as sent, and
// each is answered 415, a header block announcing one before its body.
TEST(Gate, CompressedBodiesRefusedUndecoded) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const int port = server->Port();
  std::vector<std::string> requests;
  for (const char* coding : {"gzip", "deflate", "br"}) {
    const std::string bomb = Bomb(coding, 64u << 20);
    ASSERT_LT(bomb.size(), 256u << 10) << coding;
    for (const char* target : {"POST /node/api/v1/upload", "POST /node/api/v1/tasks/stop",
                               "DELETE /node/api/v1/packages/x", "POST /node/api/v1/nope"}) {
      requests.push_back(std::string(target) + " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
                         "Content-Encoding: " + coding + "\r\n" + Length(bomb) + "\r\n" + bomb);
    }
  }
  requests.push_back(kStop + "Content-Encoding: gzip\r\nContent-Length: 100000\r\n\r\n");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const auto [before, reset_peak] = Resident();
  ASSERT_LE(reset_peak, before + (8u << 20)) << "the peak was not reset";

  std::vector<std::string> replies(requests.size());
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      clients.emplace_back([&, i] {
        RawClient c(port);
        replies[i] = c.Send(requests[i]) ? c.Until("\r\n\r\n") : "not sent";
      });
    }
  }
  const std::string refusal =
      "HTTP/1.1 415 Unsupported Media Type\r\nAccept-Encoding: identity\r\nConnection: close\r\nContent-Length: 0\r\n"
      "\r\n";
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], refusal) << requests[i].substr(0, 40);
  const std::size_t per_request = (1u << 20) + (64u << 10);
  EXPECT_LE(Resident().second, before + requests.size() * per_request + (32u << 20));
}

// An HTTP/1.0 request with a Transfer-Encoding is answered and its
// connection closed, whatever it asked: what follows it is never run. An
// HTTP/1.0 request needs no Host.
TEST(Gate, Http10WithTransferEncodingClosesAfterItsReply) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  Capture()->Take();
  RawClient c(server->Port());
  ASSERT_TRUE(c.Send("POST /node/api/v1/tasks/stop HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: application/json\r\n\r\n2\r\n[]\r\n0\r\n\r\n" +
                     kSmuggled));
  const auto got = c.UntilClosed();
  ASSERT_TRUE(got) << "still open";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
  EXPECT_EQ(got->find("HTTP/1.1 ", 1), std::string::npos) << *got;
  EXPECT_EQ(Capture()->Count("SMUGGLED"), 0);

  // A version the router reads as HTTP/1.0 and the gate would not is refused,
  // and what follows it is not run either.
  for (const char* after : {"\t", " "}) {
    RawClient loose(server->Port());
    ASSERT_TRUE(loose.Send(std::string("POST /node/api/v1/tasks/stop HTTP/1.0") + after +
                           "\r\nConnection: Keep-Alive\r\nHost: node\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Type: application/json\r\n\r\n2\r\n[]\r\n0\r\n\r\n" +
                           kSmuggled));
    const auto refused = loose.UntilClosed();
    ASSERT_TRUE(refused) << "still open";
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *refused;
    EXPECT_EQ(refused->find("HTTP/1.1 ", 1), std::string::npos) << *refused;
  }
  EXPECT_EQ(Capture()->Count("SMUGGLED"), 0);

  RawClient old(server->Port());
  ASSERT_TRUE(old.Send("DELETE /node/api/v1/packages/x HTTP/1.0\r\n\r\n"));
  const auto answer = old.UntilClosed();
  ASSERT_TRUE(answer) << "still open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
}

// A client that shuts its sending side after its request is still reading:
// each route answers it, then closes the connection.
TEST_P(RouteTest, AnsweredAfterAHalfClose) {
  const RouteCase& c = GetParam();
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const std::string request = c.method + " " + kGroupV1 + c.path +
                              " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" + Length(c.body) + "\r\n" +
                              c.body;
  for (int i = 0; i < 3; ++i) {
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(request));
    client.HalfClose();
    const auto got = client.UntilClosed();
    ASSERT_TRUE(got) << "still open";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << *got;
    EXPECT_EQ(got->find("HTTP/1.1 ", 1), std::string::npos) << *got;
  }
}

// A gate of one worker in front of a handler that answers each request with
// its target and that a test can hold, so that requests wait for the worker.
class HeldGate {
 public:
  HeldGate()
      : gate_({.request_limit = 60s, .workers = 1}, [this](httplib::Stream& s, bool, bool) { return Handle(s); }) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        gate_.Add(fd);
      }
    });
  }
  ~HeldGate() {
    Release();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    gate_.Stop();
    ::close(listener_);
  }
  HeldGate(const HeldGate&) = delete;
  HeldGate& operator=(const HeldGate&) = delete;

  int Port() const { return port_; }
  // Takes the worker: a request to /hold waits in the handler until Release.
  void Hold() {
    {
      std::lock_guard lock(mu_);
      held_ = true;
    }
    holder_ = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(holder_->Send(Request("/hold")));
    ASSERT_TRUE(testing_util::Eventually([&] { return !Ran().empty(); }, 60s));
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  // The targets of the requests run, in order.
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  static std::string Request(const std::string& target) { return "DELETE " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }
  static std::string Reply(const std::string& target) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target;
  }

 private:
  bool Handle(httplib::Stream& s) {
    std::string request;
    char buf[4096];
    for (ssize_t n; (n = s.read(buf, sizeof buf)) > 0;) request.append(buf, static_cast<std::size_t>(n));
    const std::size_t from = request.find(' ') + 1;
    const std::string target = request.substr(from, request.find(' ', from) - from);
    {
      std::unique_lock lock(mu_);
      ran_.push_back(target);
      released_.wait(lock, [&] { return !held_; });
    }
    const std::string reply = Reply(target);
    return s.write(reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  }

  RequestGate gate_;
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::thread acceptor_;
  std::unique_ptr<RawClient> holder_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;               // guarded by mu_
  std::vector<std::string> ran_;    // guarded by mu_
};

// Requests that wait for a worker while their client has shut its sending
// side are answered, pipelined ones each in order; then the connection is
// closed.
TEST(Gate, HalfClosedRequestsAreAnsweredInOrderThenClosed) {
  HeldGate gate;
  ASSERT_NO_FATAL_FAILURE(gate.Hold());
  RawClient one(gate.Port());
  ASSERT_TRUE(one.Send(HeldGate::Request("/one")));
  one.HalfClose();
  RawClient piped(gate.Port());
  ASSERT_TRUE(piped.Send(HeldGate::Request("/a") + HeldGate::Request("/b") + HeldGate::Request("/c")));
  piped.HalfClose();
  gate.Release();
  EXPECT_EQ(one.UntilClosed(), HeldGate::Reply("/one"));
  EXPECT_EQ(piped.UntilClosed(), HeldGate::Reply("/a") + HeldGate::Reply("/b") + HeldGate::Reply("/c"));
}

// A request whose connection was reset while it waited for a worker is
// dropped unrun, with a line; one whose client closed its connection in
// order (which looks as a half-close does until a reply is written) runs.
TEST(Gate, AResetRequestIsDroppedAndAClosedOneRuns) {
  Capture()->Take();
  HeldGate gate;
  ASSERT_NO_FATAL_FAILURE(gate.Hold());
  RawClient reset(gate.Port());
  ASSERT_TRUE(reset.Send(HeldGate::Request("/reset")));
  reset.Reset();
  RawClient closed(gate.Port());
  ASSERT_TRUE(closed.Send(HeldGate::Request("/closed")));
  closed.Close();
  gate.Release();
  // Served after both, which waited longer.
  RawClient after(gate.Port());
  ASSERT_TRUE(after.Send(HeldGate::Request("/after")));
  EXPECT_EQ(after.Until("/after"), HeldGate::Reply("/after"));
  EXPECT_EQ(gate.Ran(), (std::vector<std::string>{"/hold", "/closed", "/after"}));
  EXPECT_TRUE(Capture()->Awaits("its connection was reset before a worker was free"));
}

// A target in absolute form reaches its route, its host checked as a Host
// line's value is.
TEST(Gate, AbsoluteFormTargetsReachTheirRoutes) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const int port = server->Port();
  for (const std::string& target : {"http://node/node/api/v1/packages/x"s,
                                    "HTTP://127.0.0.1:" + std::to_string(port) + "/node/api/v1/packages/x"}) {
    const std::string got = ReplyTo(port, "DELETE " + target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nnull")) << got;
  }
  const std::string stop = ReplyTo(port, "POST http://node/node/api/v1/tasks/stop HTTP/1.1\r\nHost: node\r\n"
                                         "Connection: close\r\nContent-Type: application/json\r\n" + Length("[]") +
                                         "\r\n[]");
  EXPECT_TRUE(stop.starts_with("HTTP/1.1 200 OK\r\n")) << stop;
  EXPECT_EQ(ReplyTo(port, "DELETE http://a,b/node/api/v1/packages/x HTTP/1.1\r\nHost: a\r\n\r\n"), kRefusal);
}

// A reply says what its connection does: one that closes after it says
// "Connection: close" and offers no keep-alive; one that stays takes the
// next request.
TEST(Gate, RepliesSayWhetherTheConnectionStays) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    bool stays;
  };
  const std::string path = "DELETE /node/api/v1/packages/x ";
  for (const Case& c : {Case{path + "HTTP/1.0\r\n\r\n", false},
                        Case{path + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
                        Case{path + "HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
                        Case{path + "HTTP/1.1\r\nHost: node\r\nConnection: Close\r\n\r\n", false},
                        Case{path + "HTTP/1.1\r\nHost: node\r\nConnection: keep-alive\r\n\r\n", true},
                        Case{path + "HTTP/1.1\r\nHost: node\r\n\r\n", true}}) {
    SCOPED_TRACE(c.request);
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string got = client.Until("null");
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    if (c.stays) {
      EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
      ASSERT_TRUE(client.Send(kDeletePackage));
      EXPECT_EQ(client.Until("null", 2).find("HTTP/1.1 200 OK\r\n", 1) != std::string::npos, true);
    } else {
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
      EXPECT_TRUE(client.UntilClosed()) << "still open";
    }
  }
}

// 2,000 requests refused in mixed ways, by the gate or cut for their body,
// write a line and then a count per interval, not a line each; the request
// line of a long path shows only its start.
TEST(Gate, RefusedRequestsLogALineAndThenCounts) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::vector<std::string> kinds = {
      kStop + "X-A: 1\nContent-Length: 2\r\n\r\n[]",                   // a bare LF
      kDeleteOuter + "X-A: \x01\r\n\r\n",                              // a control byte
      kStop + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n[]",  // 415
      kStop + "Transfer-Encoding: gzip\r\n\r\n",                        // not chunked
      kStop + "X-Big: " + std::string(65u << 10, 'h') + "\r\n\r\n",     // a header block over its limit
      kStop + "Content-Length: 2000000\r\n\r\n",                        // a body over its limit
      "DELETE /node/api/v1/packages/OUTER HTTP/1.1\r\n\r\n",            // no Host
  };
  constexpr int kRequests = 2000;
  constexpr int kClients = 8;
  Capture()->Take();
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        for (int i = t; i < kRequests; i += kClients) {
          RawClient c(port);
          (void)c.Send(kinds[static_cast<std::size_t>(i) % kinds.size()]);
          if (c.UntilClosed().value_or("").starts_with("HTTP/1.1 4")) ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kRequests);
  std::size_t bytes = 0, handler_lines = 0;
  for (const std::string& l : Capture()->Take()) {
    bytes += l.size();
    // A body over its limit is refused with no line of the handler's or the reply's.
    handler_lines += l.find("invalid param") != l.npos || l.find("[http rsp]") != l.npos;
  }
  EXPECT_LT(bytes, 64u << 10);
  EXPECT_EQ(handler_lines, 0u);

  const std::string path = "/node/api/v1/" + std::string(8000, 'p');
  RawClient c(port);
  ASSERT_TRUE(c.Send("DELETE " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.UntilClosed());
  ASSERT_TRUE(Capture()->Awaits("/node/api/v1/pppp"));
  for (const std::string& l : Capture()->Take()) EXPECT_LT(l.size(), 512u) << l;
}

// Four DELETE /files bodies of 1 MiB at once, each of 349,525 empty records:
// the records are decoded one at a time, so the server's memory grows by a
// small multiple of the bodies, not by hundreds of bytes a record.
TEST(Gate, DeleteFilesOfManyRecordsCostsNearItsBody) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  std::string body = "[";
  while (body.size() + 3 < (1u << 20)) body += "{},";
  body += "{}]";
  ASSERT_EQ(body.size(), 1u << 20);
  const std::string request = "DELETE /node/api/v1/files HTTP/1.1\r\nHost: node\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\n" +
                              Length(body) + "\r\n" + body;
  std::vector<std::string> replies(4);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const auto [before, reset_peak] = Resident();
  ASSERT_LE(reset_peak, before + (8u << 20)) << "the peak was not reset";
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      clients.emplace_back([&, i] {
        RawClient c(server->Port());
        replies[i] = c.Send(request) ? c.UntilClosed().value_or("still open") : "not sent";
      });
    }
  }
  for (const std::string& r : replies) {
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with("null")) << r;
  }
  if (!kSanitizedAllocator) {
    EXPECT_LT(Resident().second - before, 64u << 20);
  }
}

// 4 addresses, each with as many connections as one address may hold, each
// with a 4 KiB receive buffer, pipelining three POST /download whose storage
// URL is 1 MB long and never reading a reply, fill the table and hold
// requests for every worker: a client of another address still gets its
// replies, and the error reply quotes only a short prefix of the URL. The
// table is a quarter of the default one (128 connections of 32 per address,
// 16 workers), so that a loaded machine moves the 400 MB in time; the
// request limit is long for the same reason (which makes a reply's write
// limit long too). Every honest request must be answered: the least served
// address gets the next free worker, so it waits at most for one decode; its
// wait's limit is only a safety net (it is answered within milliseconds on an
// idle machine, seconds on a loaded one under a sanitizer).
TEST(Gate, ClientsThatReadNothingShutNobodyOut) {
  constexpr int kPerAddress = 32;
  auto server = StartServer(
      {.request_limit = 60s, .workers = 16, .max_connections = 4 * kPerAddress, .max_per_address = kPerAddress});
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::string body = R"({"task_id":"t","file":{"Storage":")" + std::string(1'000'000, 'A') + R"("}})";
  const std::string request = "POST /node/api/v1/download HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
                              Length(body) + "\r\n" + body;
  const std::string three = request + request + request;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (uint32_t a = 0; a < 4; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      idle.push_back(std::make_unique<RawClient>(port, 0x7f000301u + a, 4096));  // 127.0.3.1-4
      ASSERT_TRUE(idle.back()->Connected());
    }
  }
  std::atomic<std::size_t> first_sent{0};  // clients that have sent their first request, or were closed
  std::jthread pump([&](std::stop_token stop) {
    std::vector<std::size_t> sent(idle.size(), 0);
    while (!stop.stop_requested()) {
      bool moved = false;
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (sent[i] == three.size()) continue;
        const ssize_t n =
            ::send(idle[i]->Fd(), three.data() + sent[i], three.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          if (sent[i] < request.size()) ++first_sent;
          sent[i] = three.size();  // closed by the server
          continue;
        }
        if (n <= 0) continue;
        moved = true;
        if (sent[i] < request.size() && sent[i] + static_cast<std::size_t>(n) >= request.size()) ++first_sent;
        sent[i] += static_cast<std::size_t>(n);
      }
      if (!moved) std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(testing_util::Eventually([&] { return first_sent.load() == idle.size(); }, 120s));

  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    RawClient honest(port, kOtherAddress);
    if (honest.Send(kDeletePackage) && honest.Until("null", 1, 120s).find("HTTP/1.1 200 OK\r\n") == 0) ++answered;
  }
  EXPECT_EQ(answered, 10);

  // The newest connection was never closed for a newcomer: it has its
  // replies, each a short error. Its first request is served after the
  // first requests of the connections before it, each a megabyte to decode:
  // minutes on a loaded machine under a sanitizer, so the wait is a wide
  // safety net.
  // (A storage URL of a megabyte is over its bound: 400 "invalid param".)
  const std::string got = idle.back()->Until("invalid param", 1, 300s);
  EXPECT_NE(got.find("HTTP/1.1 400 "), std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("invalid param"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.find(std::string(100, 'A')), std::string::npos) << got.substr(0, 200);
}

}  // namespace
}  // namespace node::api
