// Port ranges, draws, the port allocator's taken set and bind tests, firewall
// argument lists, a recording stand-in for iptables, and a real iptables run
// inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../free_port.h"
#include "../../utils/ini/temp_dir.h"
#include "node/service/firewall.h"
#include "node/service/ports.h"

namespace node::service {
namespace {

// A range is accepted only when 1 <= low < high <= 65535, so equal bounds are refused. A refusal's
// text shows both bounds as given. NewRandomPortScheduler accepts exactly the same ranges.
TEST(PortRangeTest, Table) {
  struct Case {
    int64_t low, high;
    bool ok;
  };
  const Case cases[] = {{40000, 40001, true}, {1, 65535, true},  {5, 5, false},    {6, 5, false},
                        {0, 10, false},       {-1, 10, false},   {1, 65536, false}, {65535, 65536, false},
                        {40000, 105536, false}};
  for (const auto& c : cases) {
    auto r = CheckRange(c.low, c.high);
    EXPECT_EQ(r.has_value(), c.ok) << c.low << " " << c.high;
    if (!c.ok) {
      EXPECT_EQ(r.error().text, fmt::format("Invalid range [{} {}]", c.low, c.high));
    }
    EXPECT_EQ(NewRandomPortScheduler(c.low, c.high).has_value(), c.ok);
  }
}

// The fixed seed keeps the test repeatable. Every draw must fall within the closed range.
TEST(RandomPortSchedulerTest, DrawsStayInRangeAndCoverIt) {
  const RangePort ranges[] = {{40000, 40001}, {1, 2}, {65530, 65535}, {1000, 1009}, {1, 65535}};
  for (const auto& r : ranges) {
    RandomPortScheduler s(r, 7);
    std::set<uint16_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const uint16_t p = s.Port();
      ASSERT_GE(p, r.Low);
      ASSERT_LE(p, r.High);
      seen.insert(p);
    }
    // Coverage is checked only for ranges of at most 100 ports, where 2000 draws are expected to
    // hit every port; {1, 2} must show both ports and {1000, 1009} all ten.
    if (r.High - r.Low < 100) {
      EXPECT_EQ(seen.size(), static_cast<size_t>(r.High - r.Low + 1)) << r.Low;
    }
  }
}

// The seed alone fixes the sequence: equal seeds repeat it draw for draw, and seeds one apart
// diverge within 20 draws.
TEST(RandomPortSchedulerTest, SameSeedSameSequence) {
  RandomPortScheduler a({40000, 50000}, 1700000000), b({40000, 50000}, 1700000000), c({40000, 50000}, 1700000001);
  std::vector<uint16_t> sa, sb, sc;
  for (int i = 0; i < 20; ++i) {
    sa.push_back(a.Port());
    sb.push_back(b.Port());
    sc.push_back(c.Port());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
}

// Two nodes started in the same second offer different ports: a client of
// one must not find its port served by the other.
TEST(RandomPortSchedulerTest, SchedulersMadeAtOnceDrawApart) {
  // Both schedulers are made back to back through the factory, which must seed them so that their
  // first eight draws differ.
  auto a = NewRandomPortScheduler(40000, 50000).value();
  auto b = NewRandomPortScheduler(40000, 50000).value();
  std::vector<uint16_t> sa, sb;
  for (int i = 0; i < 8; ++i) {
    sa.push_back(a->Port());
    sb.push_back(b->Port());
  }
  EXPECT_NE(sa, sb);
}

// Hands out low, low+1, ..., high, low, ... and counts draws.
class CyclingScheduler : public PortScheduler {
 public:
  // The cycle starts at low. For 40000..40001 it gives 40000, 40001, 40000, and so on.
  CyclingScheduler(uint16_t low, uint16_t high) : low_(low), high_(high), next_(low) {}
  uint16_t Port() override {
    ++draws;
    uint16_t p = next_;
    // The cycle wraps to low after high.
    next_ = next_ == high_ ? low_ : static_cast<uint16_t>(next_ + 1);
    return p;
  }
  // draws is public so tests can read and reset it.
  int draws = 0;

 private:
  uint16_t low_, high_, next_;
};

// Wraps another checker (or passes everything) and counts calls.
class CountingChecker : public PortChecker {
 public:
  // With no inner checker, every port passes, so only the allocator's taken set can refuse a port.
  explicit CountingChecker(std::shared_ptr<PortChecker> inner = nullptr) : inner_(std::move(inner)) {}
  bool IsValid(std::string_view protocol, uint16_t port) override {
    ++calls;
    return inner_ ? inner_->IsValid(protocol, port) : true;
  }
  int calls = 0;

 private:
  std::shared_ptr<PortChecker> inner_;
};

// The protocol must be exactly "udp" or "tcp" (case counts), and a bad name is refused before any
// draw or check.
TEST(PortAllocatorTest, RefusalsBeforeAnyDraw) {
  auto udp = std::make_shared<CyclingScheduler>(40000, 40001);
  auto tcp = std::make_shared<CyclingScheduler>(50000, 50001);
  auto checker = std::make_shared<CountingChecker>();
  PortAllocator alloc(udp, tcp, checker);
  EXPECT_EQ(alloc.FetchPort("sctp").error().text, "Invalid protocol sctp");
  EXPECT_EQ(alloc.FetchPort("UDP").error().text, "Invalid protocol UDP");
  EXPECT_EQ(udp->draws + tcp->draws + checker->calls, 0);

  // Each allocator lacks one of its three parts, and each refuses both protocols with the same
  // text.
  PortAllocator missing[] = {{nullptr, tcp, checker}, {udp, nullptr, checker}, {udp, tcp, nullptr}};
  for (auto& a : missing) {
    EXPECT_EQ(a.FetchPort("udp").error().text, "no port scheduler or checker");
    EXPECT_EQ(a.FetchPort("tcp").error().text, "no port scheduler or checker");
  }
  // With no global allocator set, the free FetchPort refuses in the same way.
  SetPortAllocator(nullptr);
  EXPECT_EQ(FetchPort("udp").error().text, "no port scheduler or checker");
}

// The allocator keeps a taken set per protocol. The three draws take all three ports, so the
// fourth fetch draws kFetchPortTries times, finds each port taken, and fails.
TEST(PortAllocatorTest, PortStaysTakenUntilGivenBack) {
  auto udp = std::make_shared<CyclingScheduler>(40000, 40002);
  auto tcp = std::make_shared<CyclingScheduler>(40000, 40002);
  PortAllocator alloc(udp, tcp, std::make_shared<CountingChecker>());
  std::set<uint16_t> got;
  for (int i = 0; i < 3; ++i) got.insert(alloc.FetchPort("udp").value());
  EXPECT_EQ(got, (std::set<uint16_t>{40000, 40001, 40002}));
  // The range is exhausted although every bind test would pass.
  udp->draws = 0;
  EXPECT_EQ(alloc.FetchPort("udp").error().text, "Fetch Udp Port failed too many times");
  EXPECT_EQ(udp->draws, kFetchPortTries);
  // The other protocol keeps its own set.
  EXPECT_EQ(alloc.FetchPort("tcp").value(), 40000);
  alloc.ReleasePort("udp", 40001);
  alloc.ReleasePort("tcp", 40002);  // never taken: changes nothing
  // 40001 is now the only free udp port, and the cycling draws reach it within the tries; once it
  // is taken again, the next fetch fails.
  EXPECT_EQ(alloc.FetchPort("udp").value(), 40001);
  EXPECT_FALSE(alloc.FetchPort("udp"));
}

// Two consecutive ports that this process holds bound for UDP and TCP.
struct HeldPorts {
  uint16_t low = 0;
  std::vector<int> fds;
  ~HeldPorts() {
    for (int fd : fds) close(fd);
  }
  // Binds a UDP socket and then a listening TCP socket on the port across all addresses. A socket
  // that fails is closed and false is returned, but sockets bound earlier stay in fds.
  bool Bind(uint16_t port) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        close(fd);
        return false;
      }
      fds.push_back(fd);
    }
    return true;
  }
};

TEST(PortAllocatorTest, BoundRangeFailsAfterFiveBindTests) {
  HeldPorts held;
  // Up to 100 attempts are made to hold a pair p, p+1. Each retry first closes what a partial
  // attempt bound. p < 65535 keeps p+1 a valid port.
  for (int tries = 0; held.low == 0 && tries < 100; ++tries) {
    for (int fd : held.fds) close(fd);
    held.fds.clear();
    const uint16_t p = testing_util::FreeLoopbackPort(SOCK_DGRAM);
    if (p != 0 && p < 65535 && held.Bind(p) && held.Bind(static_cast<uint16_t>(p + 1))) held.low = p;
  }
  ASSERT_NE(held.low, 0) << "no two consecutive free ports found";
  for (const char* proto : {"udp", "tcp"}) {
    // The range is exactly the two held ports, and the same scheduler serves both protocols, so
    // every draw fails the bind test.
    auto sched = std::shared_ptr<RandomPortScheduler>(NewRandomPortScheduler(held.low, held.low + 1).value());
    auto checker = std::make_shared<CountingChecker>(std::make_shared<PortCheckByListen>());
    PortAllocator alloc(sched, sched, checker);
    ::testing::internal::CaptureStdout();
    auto r = alloc.FetchPort(proto);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << proto;
    EXPECT_EQ(r.error().text, "Fetch Udp Port failed too many times");
    // Every try reaches the bind checker, so it is called exactly kFetchPortTries times.
    EXPECT_EQ(checker->calls, kFetchPortTries) << proto;
    // The expected stdout carries "already in use" and no newline.
    EXPECT_NE(out.find("already in use"), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
  PortCheckByListen check;
  // PortCheckByListen refuses any protocol other than udp and tcp.
  EXPECT_FALSE(check.IsValid("sctp", 40000));
}

TEST(PortCheckByListenTest, FreePortPasses) {
  // A port the kernel just gave out and took back is free for both tests.
  for (const char* proto : {"udp", "tcp"}) {
    // Binding with a zeroed address lets the kernel pick the port, which getsockname then reads
    // back.
    int fd = socket(AF_INET, std::string(proto) == "tcp" ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    EXPECT_TRUE(PortCheckByListen().IsValid(proto, ntohs(a.sin_port))) << proto;
  }
}

TEST(FirewallArgsTest, RuleLists) {
  struct Case {
    bool add;
    const char* proto;
    int64_t port;
    std::vector<std::string> want;
  };
  // Every rule carries the node's mark, so a later run can tell it apart.
  auto rule = [](const char* op, const char* proto, const char* port) {
    return std::vector<std::string>{"iptables", op, "INPUT", "-p", proto, "--dport", port, "-m", "comment",
                                    "--comment", "palun_node", "-j", "ACCEPT"};
  };
  const Case cases[] = {
      {true, "udp", 40000, rule("-I", "udp", "40000")},
      {false, "udp", 40000, rule("-D", "udp", "40000")},
      {true, "tcp", 1, rule("-I", "tcp", "1")},
      {false, "tcp", 65535, rule("-D", "tcp", "65535")},
  };
  // Adding inserts with -I and removing deletes with -D, and the port is written in decimal.
  for (const auto& c : cases) {
    EXPECT_EQ(FirewallArgs("iptables", c.add, "INPUT", c.proto, c.port).value(), c.want);
  }
}

TEST(FirewallArgsTest, Marks) {
  EXPECT_EQ(FirewallMark(), "palun_node");
  // The refused marks include the empty one, space, double quote, semicolon, newline, 201
  // characters and an embedded NUL. The NUL case is built with an explicit length so the byte
  // survives.
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a\"b", "x;y", "a\n", std::string(201, 'm'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(SetFirewallMark(bad)) << bad;
  }
  // A refused mark leaves the current mark unchanged.
  EXPECT_EQ(FirewallMark(), "palun_node");
  ASSERT_TRUE(SetFirewallMark("palun_node@[::1]:18000"));
  // Index 10 of the argument list is the comment value, which carries whatever mark is currently
  // set.
  EXPECT_EQ(FirewallArgs("iptables", true, "INPUT", "udp", 1).value()[10], "palun_node@[::1]:18000");
  // The default mark is restored so later tests see it.
  ASSERT_TRUE(SetFirewallMark("palun_node"));
}

// A chain is refused when it is empty, starts with '-', contains ';', a space or a newline, or has
// 29 characters; 28 are accepted. The protocol must be exactly udp or tcp, and the port must be
// within 1..65535.
TEST(FirewallArgsTest, RefusedArguments) {
  struct Case {
    const char* chain;
    const char* proto;
    int64_t port;
  };
  const Case cases[] = {
      {"", "udp", 40000},        {"-F", "udp", 40000},       {"INPUT; reboot", "udp", 40000},
      {"IN PUT", "udp", 40000},  {"INPUT\n", "udp", 40000},  {"ABCDEFGHIJKLMNOPQRSTUVWXYZ123", "udp", 40000},
      {"INPUT", "sctp", 40000},  {"INPUT", "udp ", 40000},   {"INPUT", "", 40000},
      {"INPUT", "udp", 0},       {"INPUT", "tcp", 65536},    {"INPUT", "tcp", -1},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(FirewallArgs("iptables", true, c.chain, c.proto, c.port)) << c.chain << "|" << c.proto << "|" << c.port;
    // Refused before anything runs: the program does not even exist.
    EXPECT_FALSE(PortManageWith("/nonexistent/iptables", true, c.chain, c.proto, c.port));
  }
  EXPECT_TRUE(FirewallArgs("iptables", true, std::string(28, 'C'), "udp", 1));
}

TEST(FirewallTest, StandInRecordsArgumentsAndExitStatus) {
  TempDir tmp;
  const std::string log = tmp / "argv";
  // The stub appends each argument followed by '|' and then a newline, and exits with STUB_EXIT (0
  // by default). The program name itself is not recorded.
  const std::string stub = tmp.Write("iptables", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log +
                                                     "'\necho >> '" + log + "'\nexit ${STUB_EXIT:-0}\n");
  // The script must be executable to be run.
  chmod(stub.c_str(), 0755);
  ASSERT_TRUE(PortManageWith(stub, true, "INPUT", "udp", 40000));
  // SetFirewallProgram changes the program PortManage runs; it is reset to "iptables" before
  // anything is checked.
  SetFirewallProgram(stub);
  EXPECT_EQ(FirewallProgram(), stub);
  ASSERT_TRUE(PortManage(false, "INPUT", "tcp", 50001));
  SetFirewallProgram("iptables");
  EXPECT_EQ(tmp.Read("argv"),
            "-I|INPUT|-p|udp|--dport|40000|-m|comment|--comment|palun_node|-j|ACCEPT|\n"
            "-D|INPUT|-p|tcp|--dport|50001|-m|comment|--comment|palun_node|-j|ACCEPT|\n");
  // The stub inherits the environment, so this makes it exit with status 3, which comes back as an
  // error.
  setenv("STUB_EXIT", "3", 1);
  auto r = PortManageWith(stub, true, "INPUT", "udp", 40000);
  unsetenv("STUB_EXIT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exit status 3");
}

// Output of a program run in this process (the namespace's own view).
std::string Capture(const char* cmd) {
  // Gathers the command's whole stdout; the result is empty if popen fails, and the exit status is
  // ignored.
  std::string out;
  if (FILE* p = popen(cmd, "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Runs fn in a child process, inside a network namespace of its own when
// own_network, and returns what it wrote; "skip" when namespaces are not
// allowed here. The host's firewall is never touched.
std::string InChild(const std::function<std::string()>& fn, bool own_network) {
  // The child unshares its network namespace, when asked, before running fn; exit code 99 marks
  // that the unshare was refused.
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (own_network && unshare(CLONE_NEWNET) != 0) _exit(99);
    const std::string report = fn();
    (void)!write(pipefd[1], report.data(), report.size());
    // _exit ends the child without running the test framework's exit handlers in the forked copy.
    _exit(0);
  }
  // The parent closes its write end so the read loop sees end of file once the child exits.
  close(pipefd[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A refused unshare becomes "skip", and anything else is the child's report.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 99) return "skip";
  return report;
}

std::string InPrivateNetwork(const std::function<std::string()>& fn) { return InChild(fn, true); }

// LockFirewallMark's outcome in words.
std::string LockReport() {
  // Runs the lock in the current process and turns its result into text so it can cross a pipe
  // from a child.
  auto locked = LockFirewallMark();
  return locked ? "locked" : locked.error().text;
}

// One holder of a mark per network namespace: another process here is
// refused with the holder's pid (a child's inherited copy is no hold), one
// in another namespace takes the same mark, and marks longer than a socket
// name are told apart by all of their bytes.
TEST(FirewallTest, MarkLockHasOneHolderPerNetworkNamespace) {
  // The pid keeps marks from different test runs apart. The two long marks differ only in their
  // last byte.
  const std::string mark = fmt::format("palun_node@lock-test-{}", getpid());
  const std::string long_mark = mark + std::string(150, 'a');
  const std::string long_other = mark + std::string(149, 'a') + "b";
  for (const std::string& held : {mark, long_mark}) {
    ASSERT_TRUE(SetFirewallMark(held));
    ASSERT_EQ(LockReport(), "locked");
    // The process that holds the lock can take it again without being refused.
    EXPECT_EQ(LockReport(), "locked") << "taken again by its holder";
    // A forked child in the same namespace is refused, and the message names the parent's pid and
    // the mark.
    EXPECT_EQ(InChild(LockReport, false), fmt::format("another node (pid {}) holds the firewall rules marked {} in "
                                                      "this network namespace",
                                                      getpid(), held));
    const std::string apart = InPrivateNetwork(LockReport);
    // Skipping ends the whole test, even partway through the loop.
    if (apart == "skip") GTEST_SKIP() << "network namespaces are not allowed here";
    EXPECT_EQ(apart, "locked");
  }
  // long_other differs from the held long_mark only in its last byte, yet it locks, so the whole
  // mark tells holders apart.
  EXPECT_EQ(InChild(
                [&] {
                  SetFirewallMark(long_other);
                  return LockReport();
                },
                false),
            "locked");
  // The default mark is restored for later tests.
  ASSERT_TRUE(SetFirewallMark("palun_node"));
}

// Without the mark's lock nothing is listed or removed: the marked rules may
// be a running node's.
TEST(FirewallTest, LeftoversStayWithoutTheMarksLock) {
  TempDir tmp;
  // The stub records the arguments of every call, so an empty log proves iptables was never run.
  const std::string stub = tmp.Write("iptables", "#!/bin/sh\necho \"$@\" >> '" + (tmp / "argv") + "'\n");
  chmod(stub.c_str(), 0755);
  SetFirewallProgram(stub);
  const std::string mark = fmt::format("palun_node@unlocked-{}", getpid());
  ASSERT_TRUE(SetFirewallMark(mark));
  auto removed = RemoveMarkedRules("INPUT");
  // The program and mark are reset before the assertions, because a failing ASSERT would return
  // before they could be restored.
  SetFirewallProgram("iptables");
  ASSERT_TRUE(SetFirewallMark("palun_node"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "firewall rules marked " + mark + " are not locked by this node");
  EXPECT_EQ(tmp.Read("argv"), "");
}

// Within a private namespace, the real iptables adds the rule, lists it in its normal form with
// the "-m udp" or "-m tcp" match, and deletes it. Deleting a rule that is not there makes iptables
// exit 1, which comes back as "exit status 1".
TEST(FirewallTest, RealRuleInPrivateNetworkNamespace) {
  const std::string report = InPrivateNetwork([] {
    std::string report;
    for (const char* proto : {"udp", "tcp"}) {
      auto add = PortManageWith("iptables", true, "INPUT", proto, 40000);
      report += "add:" + (add ? std::string("ok") : add.error().text) + "\n";
      report += Capture("iptables -S INPUT");
      auto del = PortManageWith("iptables", false, "INPUT", proto, 40000);
      report += "del:" + (del ? std::string("ok") : del.error().text) + "\n";
      report += Capture("iptables -S INPUT");
    }
    auto again = PortManageWith("iptables", false, "INPUT", "udp", 40000);
    report += "del-missing:" + (again ? std::string("ok") : again.error().text) + "\n";
    return report;
  });
  if (report == "skip") GTEST_SKIP() << "network namespaces are not allowed here; no firewall was touched";
  EXPECT_EQ(report,
            "add:ok\n-P INPUT ACCEPT\n-A INPUT -p udp -m udp --dport 40000 -m comment --comment palun_node -j ACCEPT\n"
            "del:ok\n-P INPUT ACCEPT\n"
            "add:ok\n-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 40000 -m comment --comment palun_node -j ACCEPT\n"
            "del:ok\n-P INPUT ACCEPT\n"
            "del-missing:exit status 1\n");
}

// Rules a killed run left behind go; every rule without the node's own mark
// and form stays.
TEST(FirewallTest, LeftoverMarkedRulesAreRemovedAndNoOthers) {
  const std::string report = InPrivateNetwork([] {
    // The seeded rules carry this mark. RemoveMarkedRules acts only after the mark is set and
    // locked in this namespace.
    const std::string mark = "palun_node@127.0.0.1:18000";
    const char* seed[] = {
        "iptables -I INPUT -p udp --dport 40000 -m comment --comment palun_node@127.0.0.1:18000 -j ACCEPT",
        "iptables -I INPUT -p tcp --dport 40001 -m comment --comment palun_node@127.0.0.1:18000 -j ACCEPT",
        "iptables -I INPUT -p tcp --dport 40001 -m comment --comment palun_node@127.0.0.1:18000 -j ACCEPT",
        // Not this node's: no mark, another node's mark, another target, another match.
        "iptables -A INPUT -p udp --dport 40000 -j ACCEPT",
        "iptables -A INPUT -p udp --dport 40002 -m comment --comment palun_node@127.0.0.1:18001 -j ACCEPT",
        "iptables -A INPUT -p udp --dport 40003 -m comment --comment palun_node@127.0.0.1:18000 -j DROP",
        "iptables -A INPUT -s 10.0.0.1 -p udp --dport 40004 -m comment --comment palun_node@127.0.0.1:18000 -j ACCEPT",
        "iptables -A INPUT -p udp --dport 40005 -m comment --comment \"palun_node@127.0.0.1:18000 x\" -j ACCEPT",
    };
    std::string out;
    for (const char* cmd : seed) {
      // A failed seed command is written into the report, so the comparison shows it.
      if (std::system(cmd) != 0) out += std::string("seed failed: ") + cmd + "\n";
    }
    if (!SetFirewallMark(mark)) return std::string("mark refused");
    if (auto locked = LockFirewallMark(); !locked) return locked.error().text;
    auto removed = RemoveMarkedRules("INPUT");
    if (!removed) return out + "error: " + removed.error().text + "\n";
    // Removed rules come back as protocol and port pairs in listing order. The rules were inserted
    // with -I, so the two tcp rules are listed above the udp rule.
    for (const auto& [proto, port] : *removed) out += fmt::format("removed {} {}\n", proto, port);
    out += Capture("iptables -S INPUT");
    auto again = RemoveMarkedRules("INPUT");
    // A second pass finds no marked rule and reports 0; 99 stands for a failed second call.
    out += fmt::format("again: {}\n", again ? again->size() : 99);
    return out;
  });
  if (report == "skip") GTEST_SKIP() << "network namespaces are not allowed here; no firewall was touched";
  EXPECT_EQ(report,
            "removed tcp 40001\nremoved tcp 40001\nremoved udp 40000\n"
            "-P INPUT ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 40000 -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 40002 -m comment --comment \"palun_node@127.0.0.1:18001\" -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 40003 -m comment --comment \"palun_node@127.0.0.1:18000\" -j DROP\n"
            "-A INPUT -s 10.0.0.1/32 -p udp -m udp --dport 40004 -m comment --comment \"palun_node@127.0.0.1:18000\" -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 40005 -m comment --comment \"palun_node@127.0.0.1:18000 x\" -j ACCEPT\n"
            "again: 0\n");
}

}  // namespace
}  // namespace node::service
