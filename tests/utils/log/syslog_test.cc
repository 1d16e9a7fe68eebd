#include "utils/log/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace utils::log {
namespace {

using utils::log::test_util::Pipe;
using utils::log::test_util::RunChild;
using utils::log::test_util::TempDir;
using testing_util::Eventually;

constexpr int kLocal0 = 16 << 3;  // facility local0, as start-up passes it (facility * 8)

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Receive time-outs only keep a broken test from hanging.
void SetReceiveGuard(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A datagram socket of the test: udp on 127.0.0.1 (port 0) or unixgram in a temp folder.
class DatagramServer {
 public:
  static DatagramServer Udp() {
    DatagramServer s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(s.fd_, reinterpret_cast<sockaddr*>(&a), &len);
    s.address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    return s;
  }
  static DatagramServer Unixgram(const std::string& path) {
    DatagramServer s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    s.address_ = path;
    return s;
  }
  DatagramServer(DatagramServer&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), address_(std::move(o.address_)) {}
  ~DatagramServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& address() const { return address_; }
  int fd() const { return fd_; }
  std::string Recv() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Next datagram without waiting; empty when none is there.
  std::string RecvNow() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  explicit DatagramServer(int fd) : fd_(fd) { SetReceiveGuard(fd_); }
  int fd_;
  std::string address_;
};

// A tcp listener on 127.0.0.1 (port 0) that reads newline-terminated records.
class TcpServer {
 public:
  TcpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~TcpServer() {
    CloseConnection();
    ::close(listen_fd_);
  }
  const std::string& address() const { return address_; }
  bool Pending() {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool Accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    CloseConnection();
    conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    SetReceiveGuard(conn_);
    buffered_.clear();
    return conn_ >= 0;
  }
  // Closes the accepted connection with a reset, so that the client's next write fails.
  void ResetConnection() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseConnection();
  }
  // One record, newline included; empty on end of stream.
  std::string ReadRecord() {
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string rec = buffered_.substr(0, nl + 1);
        buffered_.erase(0, nl + 1);
        return rec;
      }
      char buf[4096];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void CloseConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  int listen_fd_ = -1, conn_ = -1;
  std::string address_;
  std::string buffered_;
};

struct Parsed {
  int pri = -1;
  std::string host;  // empty: no host name field
  std::string tag;
  int pid = 0;
  std::string msg;
};

// Splits "<PRI>Mmm dd hh:mm:ss [HOST ]TAG[PID]: MSG"; pri -1 when the record has another form.
Parsed Parse(const std::string& record) {
  static const std::regex re(
      R"(<(\d+)>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d (?:(\S+) )?(\S+)\[(\d+)\]: ([\s\S]*))");
  std::smatch m;
  Parsed p;
  if (!std::regex_match(record, m, re)) return p;
  p.pri = std::stoi(m[1]);
  p.host = m[2];
  p.tag = m[3];
  p.pid = std::stoi(m[4]);
  p.msg = m[5];
  return p;
}

std::unique_ptr<SyslogClient> MustDial(const std::string& network, const std::string& raddr,
                                       int priority = kLocal0,
                                       const std::vector<std::string>& local_paths = kLocalSyslogPaths) {
  auto c = SyslogClient::Dial(network, raddr, priority, "palun", local_paths);
  if (!c) ADD_FAILURE() << c.error();
  return c ? std::move(*c) : nullptr;
}

TEST(SyslogClientTest, UdpRecordHasHostName) {
  auto srv = DatagramServer::Udp();
  auto c = MustDial("udp", srv.address());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(kInfo, "hello"));
  std::string rec = srv.Recv();
  Parsed p = Parse(rec);
  EXPECT_EQ(p.pri, kLocal0 | kInfo) << rec;
  EXPECT_EQ(p.host, HostName());
  EXPECT_EQ(p.tag, "palun");
  EXPECT_EQ(p.pid, ::getpid());
  EXPECT_EQ(p.msg, "hello\n");
}

TEST(SyslogClientTest, TcpRecordsEndInOneNewline) {
  TcpServer srv;
  auto c = MustDial("tcp", srv.address(), 3 << 3);
  ASSERT_TRUE(c);
  ASSERT_TRUE(srv.Accept());
  ASSERT_TRUE(c->Write(kError, "one"));
  ASSERT_TRUE(c->Write(kDebug, "two\n"));
  Parsed one = Parse(srv.ReadRecord());
  Parsed two = Parse(srv.ReadRecord());
  EXPECT_EQ(one.pri, (3 << 3) | kError);
  EXPECT_EQ(one.host, HostName());
  EXPECT_EQ(one.msg, "one\n");
  EXPECT_EQ(two.pri, (3 << 3) | kDebug);
  EXPECT_EQ(two.msg, "two\n");
}

TEST(SyslogClientTest, UnixgramRecordHasNoHostName) {
  TempDir dir;
  auto srv = DatagramServer::Unixgram(dir / "log");
  auto c = MustDial("unixgram", srv.address());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(kWarning, "w"));
  std::string rec = srv.Recv();
  Parsed p = Parse(rec);
  EXPECT_EQ(p.pri, kLocal0 | kWarning) << rec;
  EXPECT_EQ(p.host, "");
  EXPECT_EQ(p.tag, "palun");
  EXPECT_EQ(p.msg, "w\n");
}

TEST(SyslogClientTest, EmptyNetworkUsesFirstLocalSocketThatAnswers) {
  TempDir dir;
  auto srv = DatagramServer::Unixgram(dir / "log");
  auto c = MustDial("", "", kLocal0, {dir / "missing", srv.address()});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(kNotice, "local"));
  Parsed p = Parse(srv.Recv());
  EXPECT_EQ(p.pri, kLocal0 | kNotice);
  EXPECT_EQ(p.host, "");
  EXPECT_EQ(p.msg, "local\n");
}

TEST(SyslogClientTest, DialFailures) {
  TempDir dir;
  auto none = SyslogClient::Dial("", "", kLocal0, "t", {dir / "a", dir / "b"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("Unix syslog delivery error"), std::string::npos) << none.error();
  auto bad_priority = SyslogClient::Dial("udp", "127.0.0.1:514", 192, "t");
  ASSERT_FALSE(bad_priority);
  EXPECT_NE(bad_priority.error().find("invalid priority"), std::string::npos);
  auto bad_network = SyslogClient::Dial("sctp", "127.0.0.1:514", kLocal0, "t");
  ASSERT_FALSE(bad_network);
  EXPECT_NE(bad_network.error().find("unknown network"), std::string::npos);
  auto no_port = SyslogClient::Dial("udp", "127.0.0.1", kLocal0, "t");
  ASSERT_FALSE(no_port);
  EXPECT_NE(no_port.error().find("missing port"), std::string::npos);
  auto missing = SyslogClient::Dial("unixgram", dir / "nobody", kLocal0, "t");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("dial unixgram"), std::string::npos);
}

TEST(SyslogClientTest, UnixgramReconnectsAfterTheServerRestarts) {
  TempDir dir;
  const std::string path = dir / "log";
  std::optional<DatagramServer> srv(DatagramServer::Unixgram(path));
  auto c = MustDial("unixgram", path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(kInfo, "before"));
  EXPECT_EQ(Parse(srv->Recv()).msg, "before\n");
  srv.reset();
  srv.emplace(DatagramServer::Unixgram(path));
  ASSERT_TRUE(c->Write(kInfo, "after"));
  EXPECT_EQ(Parse(srv->Recv()).msg, "after\n");
}

TEST(SyslogClientTest, TcpReconnectsAfterAReset) {
  TcpServer srv;
  auto c = MustDial("tcp", srv.address());
  ASSERT_TRUE(c);
  ASSERT_TRUE(srv.Accept());
  ASSERT_TRUE(c->Write(kInfo, "first"));
  EXPECT_EQ(Parse(srv.ReadRecord()).msg, "first\n");
  srv.ResetConnection();
  // A write may still go into the dead connection before the reset is seen; the one
  // that fails reconnects and is written on the new connection.
  int last = -1;
  for (int i = 0; i < 100 && !srv.Pending(); ++i) {
    ASSERT_TRUE(c->Write(kInfo, "again " + std::to_string(i)));
    last = i;
  }
  ASSERT_TRUE(srv.Accept());
  EXPECT_EQ(Parse(srv.ReadRecord()).msg, "again " + std::to_string(last) + "\n");
}

TEST(SyslogMuxTest, RecordIsPositionAndTextWithSeverity) {
  auto srv = DatagramServer::Udp();
  auto mux = NewSyslogMux("udp", srv.address(), kLocal0, "palun", false, 100);
  ASSERT_TRUE(mux);
  Logger lg(8, {mux});
  const unsigned info_line = __LINE__ + 1;
  lg.Info("reserved 20.00\n");
  const unsigned warn_line = __LINE__ + 1;
  lg.Warningf("keepalive {}", 3);
  EXPECT_TRUE(mux->Output(8, std::source_location::current(), "level 8 is dropped"));
  lg.Output(8, std::source_location::current(), std::string_view("dropped too"));
  const unsigned last_line = __LINE__ + 1;
  lg.Debug("last");

  Parsed info = Parse(srv.Recv());
  EXPECT_EQ(info.pri, kLocal0 | kInfo);
  EXPECT_EQ(info.msg, fmt::format("syslog_test.cc:{}: reserved 20.00\n", info_line));
  Parsed warn = Parse(srv.Recv());
  EXPECT_EQ(warn.pri, kLocal0 | kWarning);
  EXPECT_EQ(warn.msg, fmt::format("syslog_test.cc:{}: keepalive 3\n", warn_line));
  Parsed last = Parse(srv.Recv());
  EXPECT_EQ(last.pri, kLocal0 | kDebug);
  EXPECT_EQ(last.msg, fmt::format("syslog_test.cc:{}: last\n", last_line));
}

// A message with a line break and a NUL from outside is one record, escaped.
TEST(SyslogMuxTest, ControlBytesOfAMessageAreEscaped) {
  auto srv = DatagramServer::Udp();
  auto mux = NewSyslogMux("udp", srv.address(), kLocal0, "palun", false, 100);
  ASSERT_TRUE(mux);
  Logger lg(kDebug, {mux});
  const unsigned line = __LINE__ + 1;
  lg.Infof("task {} quit\n", std::string("\0\n<14>forged", 12));
  EXPECT_EQ(Parse(srv.Recv()).msg, fmt::format("syslog_test.cc:{}: task \\x00\\n<14>forged quit\n", line));
  EXPECT_EQ(srv.RecvNow(), "");
}

TEST(SyslogMuxTest, UnreachableServiceGivesNullAndTextOnStandardError) {
  test_util::RefusingPort refusing;
  const std::string addr = "127.0.0.1:" + std::to_string(refusing.port());

  ::testing::internal::CaptureStderr();
  auto mux = NewSyslogMux("tcp", addr, kLocal0, "palun", true, 100);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mux, nullptr);
  EXPECT_EQ(err, "dial tcp " + addr + ": Connection refused\n");
}

TEST(SyslogMuxTest, AsyncTcpKeepsOrderAndPositions) {
  TcpServer srv;
  auto mux = NewSyslogMux("tcp", srv.address(), kLocal0, "palun", true, 10);
  ASSERT_TRUE(mux);
  ASSERT_TRUE(srv.Accept());
  constexpr int kCount = 300;
  unsigned line = 0;
  {
    Logger lg(kDebug, {mux});
    for (int i = 0; i < kCount; ++i) {
      line = __LINE__ + 1;
      lg.Noticef("message {}", i);
    }
  }
  for (int i = 0; i < kCount; ++i) {
    Parsed p = Parse(srv.ReadRecord());
    EXPECT_EQ(p.pri, kLocal0 | kNotice);
    ASSERT_EQ(p.msg, fmt::format("syslog_test.cc:{}: message {}\n", line, i));
  }
}

TEST(SyslogMuxTest, AsyncFlushWaitsUntilEverythingIsWritten) {
  auto srv = DatagramServer::Udp();
  auto mux = NewSyslogMux("udp", srv.address(), kLocal0, "palun", true, 100);
  ASSERT_TRUE(mux);
  Logger lg(kDebug, {mux});
  for (int i = 0; i < 50; ++i) lg.Infof("m{}", i);
  lg.Flush();
  // Everything was sent before Flush returned, so it is all there without waiting.
  std::vector<std::string> got;
  for (std::string rec = srv.RecvNow(); !rec.empty(); rec = srv.RecvNow()) got.push_back(Parse(rec).msg);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_TRUE(got.back().ends_with(": m49\n")) << got.back();
}

// Fills the receive queue of a unixgram socket, so that a blocking sender to it stalls.
// Several senders are used, since one sender's own buffer may fill up first.
std::vector<int> FillReceiveQueue(const std::string& path) {
  std::vector<int> fillers;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    fillers.push_back(fd);
    int sent = 0;
    while (::send(fd, "x", 1, 0) == 1) ++sent;
    if (sent == 0) return fillers;  // a fresh sender is refused: the queue itself is full
  }
}

// The consumer is stalled on a service that reads nothing: with a queue of size bufsize,
// bufsize further messages are queued and the next one waits in Output until the
// consumer takes one.
void CheckStalledQueue(int bufsize) {
  TempDir dir;
  auto srv = DatagramServer::Unixgram(dir / "log");
  std::vector<int> fillers = FillReceiveQueue(srv.address());
  auto client = MustDial("unixgram", srv.address());
  ASSERT_TRUE(client);
  auto mux = std::make_shared<SyslogMux>(std::move(client), true, bufsize);
  Logger lg(kDebug, {mux});

  // The consumer takes this one and stalls writing it.
  lg.Info("stall");
  ASSERT_TRUE(Eventually([&] { return mux->State().taken == 1; }, std::chrono::seconds(60)));

  const int total = bufsize + 1;
  std::atomic<int> done{0};
  std::jthread producer([&] {
    for (int i = 1; i <= total; ++i) {
      lg.Infof("msg {}", i);
      done.store(i);
    }
  });
  // Stable state: the queue holds what it can and the last message waits in Output.
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = mux->State();
        return s.waiting == 1 && s.queued == static_cast<std::size_t>(bufsize > 0 ? bufsize : 1);
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(done.load(), bufsize);
  EXPECT_EQ(mux->State().taken, 1u);

  // Reading the service's socket lets the consumer go on; everything arrives in order.
  std::vector<std::string> msgs;
  while (msgs.size() < static_cast<std::size_t>(total) + 1) {
    std::string rec = srv.Recv();
    ASSERT_FALSE(rec.empty()) << "after " << msgs.size() << " records";
    if (rec == "x") continue;  // filler
    std::string msg = Parse(rec).msg;
    msgs.push_back(msg.substr(msg.find(": ") + 2));
  }
  producer.join();
  EXPECT_EQ(done.load(), total);
  EXPECT_EQ(msgs.front(), "stall\n");
  for (int i = 1; i <= total; ++i) EXPECT_EQ(msgs[i], fmt::format("msg {}\n", i));
  for (int fd : fillers) ::close(fd);
}

TEST(SyslogMuxTest, AsyncQueueOf100Stalls101stMessage) { CheckStalledQueue(100); }

TEST(SyslogMuxTest, AsyncQueueOf0WaitsForEveryMessage) { CheckStalledQueue(0); }

// The fatal record reaches syslog before the process ends, even behind a queue.
TEST(SyslogMuxTest, FatalRecordArrivesBeforeExit) {
  auto srv = DatagramServer::Udp();
  Pipe err;
  constexpr unsigned kLine = __LINE__ + 1;
  auto fatal = [](Logger& lg) { lg.Fatalf("cannot start: {}", "no storage"); };
  int status = RunChild([&] {
    auto mux = NewSyslogMux("udp", srv.address(), kLocal0, "palun", true, 100);
    if (!mux) ::_exit(3);
    Logger lg(kDebug, {NewLogMux(err.write_fd(), "", kFlagShortFile), mux});
    for (int i = 0; i < 50; ++i) lg.Infof("queued {}", i);
    fatal(lg);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(
      err.Drain().ends_with(fmt::format("syslog_test.cc:{}: [EMERG] cannot start: no storage\n", kLine)));
  for (int i = 0; i < 50; ++i) {
    std::string rec = srv.Recv();
    ASSERT_TRUE(Parse(rec).msg.ends_with(fmt::format(": queued {}\n", i))) << i << ": " << rec;
  }
  std::string rec = srv.Recv();
  Parsed p = Parse(rec);
  EXPECT_EQ(p.pri, kLocal0 | kEmerg) << rec;
  EXPECT_EQ(p.msg, fmt::format("syslog_test.cc:{}: cannot start: no storage\n", kLine));
}

// A fatal error ends the process although the syslog service reads nothing: the record
// reaches standard error and the process exits 1 instead of waiting for queue room.
// Cases: the queue is full; another thread waits for queue room inside the logger.
TEST(SyslogMuxTest, FatalEndsBehindAStalledService) {
  for (bool blocked_thread : {false, true}) {
    SCOPED_TRACE(blocked_thread ? "a thread waits in the logger" : "queue full");
    TempDir dir;
    auto srv = DatagramServer::Unixgram(dir / "log");
    std::vector<int> fillers = FillReceiveQueue(srv.address());
    Pipe err;
    int status = RunChild([&] {
      ::alarm(60);  // a hang ends as SIGALRM, which fails the test
      ::dup2(err.write_fd(), STDERR_FILENO);  // the last resort writes there
      auto client = MustDial("unixgram", srv.address());
      if (!client) ::_exit(3);
      auto mux = std::make_shared<SyslogMux>(std::move(client), true, 1);
      Logger lg(kDebug, {NewLogMux(STDERR_FILENO, "", 0), mux}, std::chrono::milliseconds(200));
      lg.Info("stall");  // taken by the consumer, which then stalls writing it
      if (!Eventually([&] { return mux->State().taken == 1; }, std::chrono::seconds(60))) ::_exit(4);
      lg.Info("fills the queue");
      std::thread producer;
      if (blocked_thread) {
        producer = std::thread([&] { lg.Info("waits for room"); });
        if (!Eventually([&] { return mux->State().waiting == 1; }, std::chrono::seconds(60))) ::_exit(5);
      }
      lg.Fatal("no way out");
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(err.Drain().ends_with("no way out\n"));
    for (int fd : fillers) ::close(fd);
  }
}

}  // namespace
}  // namespace utils::log
