// The firewall queue against the real iptables of a network namespace that
// the whole test process enters before any thread exists (never the host's
// table), through stand-ins that record each run and slow it past the time
// limit, kill it after its change was made, or refuse it, as the test tells,
// before they run the real program.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../eventually.h"
#include "../../utils/ini/temp_dir.h"
#include "node/service/firewall.h"

namespace node::service {
namespace {

using namespace std::chrono_literals;

// The process's own network namespace, entered while it has one thread (a
// thread of its own would stay in the host's): true when it worked.
const bool kOwnNetwork = [] {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:") && std::atoi(line.c_str() + 8) != 1) return false;
  }
  return ::unshare(CLONE_NEWNET) == 0;
}();

std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

constexpr const char* kMark = "palun_node";

// The ports of the rules with the node's mark in INPUT, one per rule.
std::multiset<int> MarkedPorts() {
  std::multiset<int> ports;
  std::istringstream in(Capture("iptables -S INPUT 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    if (line.find(std::string("--comment ") + kMark + " ") == std::string::npos) continue;
    const auto at = line.find("--dport ");
    if (at != std::string::npos) ports.insert(std::atoi(line.c_str() + at + 8));
  }
  return ports;
}

class FirewallQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) GTEST_SKIP() << "no network namespace of the test's own here; no firewall was touched";
    real_ = Capture("command -v iptables");
    while (!real_.empty() && real_.back() == '\n') real_.pop_back();
    if (real_.empty() || std::system("iptables -S INPUT >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "iptables does not run in the test's network namespace";
    }
    ASSERT_EQ(std::system("iptables -F INPUT"), 0);
    WriteStandIns();
    SetFirewallProgram(tmp_ / "iptables");
    SetFirewallTimeLimit(3s);
    SetFirewallRetries(kFirewallTries, 50ms);
  }
  void TearDown() override {
    if (!kOwnNetwork || real_.empty()) return;
    std::ofstream{tmp_ / "go"};
    EXPECT_TRUE(WaitFirewallIdle(120s));
    SetFirewallProgram("iptables");
    SetFirewallTimeLimit(5s);
    SetFirewallRetries(kFirewallTries, 1s);
  }

  // iptables and iptables-restore stand-ins: each run is noted in "runs"
  // ("-I ...", "-S INPUT", "restore N" with its number of changes); then, as
  // files in the test's folder say, it waits while "hold" exists (until
  // "go"), hangs (one file "hang-OP.*" taken per run, OP the option letter
  // or R for a restore), sleeps the seconds "slow-OP" holds, refuses a
  // change of port P while "refuse-P" exists, runs the real program, and
  // hangs after it (one "after-OP.*" per run).
  void WriteStandIns() {
    const std::string d = tmp_.path();
    const std::string common = fmt::format(
        "d='{0}'\n"
        "while [ -e \"$d/hold\" ] && [ ! -e \"$d/go\" ]; do sleep 0.02; done\n"
        "for f in \"$d\"/hang-$op.*; do rm \"$f\" 2>/dev/null && {{ sleep 600 & wait; }}; done\n"
        "[ -e \"$d/slow-$op\" ] && sleep \"$(cat \"$d/slow-$op\")\"\n"
        "for f in \"$d\"/refuse-*; do [ -e \"$f\" ] && case \" $what \" in *\" --dport ${{f##*refuse-}} \"*) exit 1;; "
        "esac; done\n"
        "after=\n"
        "for f in \"$d\"/after-$op.*; do rm \"$f\" 2>/dev/null && {{ after=1; break; }}; done\n",
        d);
    const std::string hang_after = "rc=$?\n[ -n \"$after\" ] && { sleep 600 & wait; }\nexit $rc\n";
    std::ofstream(tmp_ / "iptables") << "#!/bin/sh\nop=${1#-}\nwhat=\"$*\"\necho \"$*\" >> '" << d << "/runs'\n"
                                     << common << "'" << real_ << "' \"$@\"\n"
                                     << hang_after;
    std::ofstream(tmp_ / "iptables-restore")
        << "#!/bin/sh\nop=R\nwhat=$(cat)\necho \"restore $(printf '%s\\n' \"$what\" | grep -c '^-')\" >> '" << d
        << "/runs'\n"
        << common << "printf '%s\\n' \"$what\" | '" << real_ << "-restore' \"$@\"\n"
        << hang_after;
    ::chmod((tmp_ / "iptables").c_str(), 0755);
    ::chmod((tmp_ / "iptables-restore").c_str(), 0755);
  }
  void Touch(const std::string& name) { std::ofstream{tmp_ / name}; }

  // The runs so far, one a line.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    std::istringstream in(tmp_.Read("runs"));
    for (std::string l; std::getline(in, l);) runs.push_back(l);
    return runs;
  }
  int CountRuns(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : Runs()) n += r.starts_with(prefix);
    return n;
  }

  // A rule whose failures are noted ("add|remove <port>: <text>").
  std::shared_ptr<PortRule> Open(int port) {
    return PortRule::Open("INPUT", "udp", port, [this, port](bool add, const Error& e) {
      std::lock_guard lock(mu_);
      failures_.push_back(fmt::format("{} {}: {}", add ? "add" : "remove", port, e.text));
    });
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<std::string> FailuresOf(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& f : Failures()) {
      if (f.starts_with(prefix)) out.push_back(f);
    }
    return out;
  }

  TempDir tmp_;
  std::string real_;
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Removals killed at the time limit (a restore run of many, and a lone run)
// are tried again until every rule is gone, each try logged.
TEST_F(FirewallQueueTest, KilledRemovalsAreTriedAgainUntilTheRulesAreGone) {
  std::vector<std::shared_ptr<PortRule>> rules;
  std::multiset<int> want;
  for (int port = 41000; port < 41020; ++port) {
    rules.push_back(Open(port));
    want.insert(port);
  }
  ASSERT_TRUE(testing_util::Eventually([&] { return MarkedPorts() == want; }, 60s));
  ASSERT_TRUE(WaitFirewallIdle(60s));
  for (const char* f : {"hang-R.1", "hang-R.2", "hang-D.1", "hang-D.2"}) Touch(f);
  for (auto& r : rules) r->Close();
  ASSERT_TRUE(WaitFirewallIdle(120s));
  EXPECT_EQ(MarkedPorts(), std::multiset<int>{});
  const auto failed = Failures();
  EXPECT_FALSE(failed.empty()) << "no run was killed";
  for (const auto& f : failed) {
    EXPECT_TRUE(f.starts_with("remove ")) << f;
    EXPECT_NE(f.find(": killed after "), std::string::npos) << f;
    EXPECT_NE(f.find("; again in "), std::string::npos) << f;
  }
  // The rules a killed run left unsure are looked up before they go.
  EXPECT_GE(CountRuns("-S INPUT"), 1);
}

// Removals that take longer than the time limit (each run killed before it
// made its change) end once a retry's longer limit lets them finish: each
// retry after a killed run gets twice the limit of the last.
TEST_F(FirewallQueueTest, SlowRemovalsEndUnderALongerLimit) {
  SetFirewallTimeLimit(2s);
  std::vector<std::shared_ptr<PortRule>> rules;
  std::multiset<int> want;
  for (int port = 45000; port < 45010; ++port) {
    rules.push_back(Open(port));
    want.insert(port);
  }
  ASSERT_TRUE(testing_util::Eventually([&] { return MarkedPorts() == want; }, 60s));
  ASSERT_TRUE(WaitFirewallIdle(60s));
  for (const char* op : {"slow-D", "slow-R"}) tmp_.Write(op, "3");
  for (auto& r : rules) r->Close();
  ASSERT_TRUE(WaitFirewallIdle(120s));
  EXPECT_EQ(MarkedPorts(), std::multiset<int>{});
  const auto failed = Failures();
  int first = 0;
  for (const auto& f : failed) {
    EXPECT_NE(f.find(": killed after "), std::string::npos) << f;
    first += f.find(": killed after 2000 ms (try 1 of ") != std::string::npos &&
             f.find(" with a limit of 4000 ms)") != std::string::npos;
  }
  EXPECT_GE(first, 1) << "no run was killed at the first limit";
}

// An addition killed after (or before) it made the rule leaves the rule
// unsure: a lookup tells whether it is there, and a killed lookup tells
// nothing. The rule ends up there once, and gone after its close.
TEST_F(FirewallQueueTest, KilledAdditionsAndLookupsLeaveTheRuleUnsure) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    int additions;  // "-I" runs
    int lookups;    // "-S" runs
  };
  const Case cases[] = {
      {"killed after the rule was made", {"after-I.1"}, 1, 1},
      {"killed before it was made", {"hang-I.1"}, 2, 1},
      {"made, then the lookup killed", {"after-I.1", "hang-S.1"}, 1, 2},
  };
  int port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    std::filesystem::remove(tmp_ / "runs");
    {
      std::lock_guard lock(mu_);
      failures_.clear();
    }
    for (const char* f : c.files) Touch(f);
    auto rule = Open(port);
    ASSERT_TRUE(testing_util::Eventually([&] { return rule->Settled(); }, 60s));
    ASSERT_TRUE(WaitFirewallIdle(60s));
    EXPECT_EQ(MarkedPorts(), std::multiset<int>{port});
    EXPECT_EQ(CountRuns("-I "), c.additions);
    EXPECT_EQ(CountRuns("-S "), c.lookups);
    const auto failed = Failures();
    ASSERT_EQ(failed.size(), c.files.size());
    for (size_t i = 0; i < failed.size(); ++i) {
      EXPECT_TRUE(failed[i].starts_with(fmt::format("add {}: ", port))) << failed[i];
      // Each retry after a killed run gets twice the limit of the last.
      EXPECT_NE(failed[i].find(fmt::format("killed after {} ms (try {} of {}; again in ", 3000 << i, i + 1,
                                           kFirewallTries)),
                std::string::npos)
          << failed[i];
    }
    rule->Close();
    ASSERT_TRUE(WaitFirewallIdle(60s));
    EXPECT_EQ(MarkedPorts(), std::multiset<int>{});
  }
}

// One batch of 98 removals holds two bad ones: a rule removed by hand (its
// removal refused; a lookup then finds it gone) and one whose every change is
// refused. The batch is made in halves, in a few runs rather than one per
// change; every other rule goes, the refused one is tried a bounded number
// of times, each failure logged with its own port.
TEST_F(FirewallQueueTest, RefusedBatchFindsItsBadChangesInAFewRuns) {
  constexpr int kRules = 100, kFirst = 43000;
  constexpr int kGone = kFirst + 50, kRefused = kFirst + 70;
  SetFirewallTimeLimit(60s);  // no run here is to be killed, however loaded the machine
  std::vector<std::shared_ptr<PortRule>> rules;
  std::multiset<int> want;
  for (int i = 0; i < kRules; ++i) {
    rules.push_back(Open(kFirst + i));
    want.insert(kFirst + i);
  }
  ASSERT_TRUE(testing_util::Eventually([&] { return MarkedPorts() == want; }, 60s));
  ASSERT_TRUE(WaitFirewallIdle(60s));
  ASSERT_EQ(std::system(fmt::format("iptables -D INPUT -p udp --dport {} -m comment --comment {} -j ACCEPT", kGone,
                                    kMark)
                            .c_str()),
            0);
  Touch(fmt::format("refuse-{}", kRefused));
  std::filesystem::remove(tmp_ / "runs");
  // Held, the first two removals keep both workers while the others queue
  // behind them: one batch of the rest.
  Touch("hold");
  for (auto& r : rules) r->Close();
  Touch("go");
  ASSERT_TRUE(WaitFirewallIdle(120s));
  EXPECT_EQ(MarkedPorts(), std::multiset<int>{kRefused});
  // Halving 100 changes with 2 bad ones costs at most 1 + 4 runs per level
  // of 7, then come the retries of the refused one: well below one run per
  // change.
  const int removal_runs = CountRuns("restore ") + CountRuns("-D ");
  EXPECT_LE(removal_runs, 40) << tmp_.Read("runs");
  EXPECT_LE(CountRuns("-S "), kFirewallTries) << tmp_.Read("runs");
  const auto gone = FailuresOf(fmt::format("remove {}: ", kGone));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], fmt::format("remove {}: exit status 1 (try 1 of {}; again in 50 ms)", kGone, kFirewallTries));
  const auto refused = FailuresOf(fmt::format("remove {}: ", kRefused));
  ASSERT_EQ(refused.size(), static_cast<size_t>(kFirewallTries));
  EXPECT_EQ(refused.back(), fmt::format("remove {0}: exit status 1 (try {1} of {1}; given up)", kRefused,
                                        kFirewallTries));
  EXPECT_EQ(Failures().size(), gone.size() + refused.size());
}

// The removals of many rules whose additions were killed look the rules up
// in one listing per batch, not one run (of up to the time limit) each.
TEST_F(FirewallQueueTest, RemovalsOfKilledAdditionsLookUpOnce) {
  constexpr int kRules = 50, kFirst = 44000;
  SetFirewallRetries(kFirewallTries, 3600s);  // no retry of the additions before the close
  for (int i = 1; i <= kRules; ++i) Touch(fmt::format("after-I.{}", i));
  for (int i = 1; i <= kRules; ++i) Touch(fmt::format("after-R.{}", i));
  std::vector<std::shared_ptr<PortRule>> rules;
  std::multiset<int> want;
  for (int i = 0; i < kRules; ++i) {
    rules.push_back(Open(kFirst + i));
    want.insert(kFirst + i);
  }
  ASSERT_TRUE(testing_util::Eventually([&] { return Failures().size() == kRules; }, 120s)) << Failures().size();
  EXPECT_EQ(MarkedPorts(), want);
  for (const char* prefix : {"after-I.", "after-R."}) {
    for (int i = 1; i <= kRules; ++i) std::filesystem::remove(tmp_ / fmt::format("{}{}", prefix, i));
  }
  std::filesystem::remove(tmp_ / "runs");
  for (auto& r : rules) r->Close();
  ASSERT_TRUE(WaitFirewallIdle(120s));
  EXPECT_EQ(MarkedPorts(), std::multiset<int>{});
  EXPECT_LE(CountRuns("-S "), 2 * kFirewallWorkers) << tmp_.Read("runs");
  EXPECT_EQ(Failures().size(), static_cast<size_t>(kRules));
}

}  // namespace
}  // namespace node::service
