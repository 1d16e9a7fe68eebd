// Tasks and their firewall rules, in process: the rule changes go through the
// node's queue to a stand-in firewall program that the test holds, lets go
// or leaves hanging, while real engine clients on 127.0.0.1 reach the tasks'
// servers.
#include <signal.h>

#include <mutex>
#include <sstream>

#include "task_fixture.h"

namespace node::service {
namespace {

// The log's lines, sorted.
std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Rule(const char* op, int port) {
  return fmt::format("{} INPUT -p udp --dport {} -m comment --comment palun_node -j ACCEPT", op, port);
}

class TaskRuleTest : public TaskTest {
 protected:
  void TearDown() override {
    std::ofstream{Go()};
    TaskTest::TearDown();
    EXPECT_TRUE(WaitFirewallIdle(60s));
    SetFirewallTimeLimit(5s);
  }
  std::string Go() const { return tmp_ / "go"; }
  // A firewall program held until Go() exists (TearDown makes it; at most
  // 600 s, so a failure cannot hang, and far past what a loaded machine
  // needs for the rest of a case), each run noted in "started" when it
  // starts and in "ended" once let go.
  void HeldFirewall() {
    SetFirewallTimeLimit(660s);
    SetFirewallProgram(FirewallStub(
        "iptables-held", fmt::format("echo >> '{0}/started'\ni=0\nwhile [ ! -e '{1}' ] && [ $i -lt 12000 ]; do "
                                     "sleep 0.05; i=$((i+1)); done\necho >> '{0}/ended'",
                                     tmp_.path(), Go())));
  }
  // Runs of the held program started (or ended) so far.
  int Count(const char* what) const {
    const std::string text = ReadAll(tmp_ / what);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void WaitStarted(int n) {
    testing_util::Eventually([&] { return Count("started") >= n; }, 30s);
    ASSERT_EQ(Count("started"), n);
  }
};

// The accept wait of a task counts from the moment its rule is in place:
// while the firewall program adds the rule, a task whose whole wait is a
// fifth of a second serves (a handshake with a wrong token is answered) and
// stays; once the rule is added, its wait runs and ends it.
TEST_F(TaskRuleTest, AcceptWaitCountsFromTheRule) {
  TaskOptions o = FastOptions();
  o.accept_timeout = 100ms;
  o.accept_failures = 2;
  UseOptions(o);
  HeldFirewall();
  TaskRsp rsp = StartUpload(Upload(File(1000, 1, 1000), {Seg(1)}));
  WaitStarted(1);
  PeerOptions wrong = Dummy();
  wrong.token_name = Seg(2);
  EXPECT_EQ(PeerGet("", static_cast<uint16_t>(rsp.Port), Seg(1), wrong).rc, DOLV_ERR_REMOTE_AUTH)
      << "the handshake was not answered while the firewall program ran";
  std::this_thread::sleep_for(1s);  // five of the task's whole waits
  EXPECT_TRUE(mng_->Get("task-up")) << "the task ended before its rule was added";
  EXPECT_EQ(Count("ended"), 0);
  std::ofstream{Go()};
  mng_->Wait();  // ends by its accept wait alone
  EXPECT_EQ(EndRecord("task-up")->State, TaskState::kFailed);
  EXPECT_EQ(Lines(FirewallLog()), (std::vector<std::string>{Rule("-D", rsp.Port), Rule("-I", rsp.Port)}));
}

// A stopped task ends at once whatever its rule's state: two tasks whose
// additions the held program runs (one per worker) and a third whose
// addition waits behind them all end while the program still holds; once it
// lets go, the two rules are added and removed and the third is never added.
TEST_F(TaskRuleTest, StoppedTasksEndWhileTheirRulesWait) {
  HeldFirewall();
  std::vector<int> ports;
  for (int i = 0; i < kFirewallWorkers + 1; ++i) {
    ports.push_back(StartUpload(Upload(File(1000, 1, 1000), {Seg(1)}, fmt::format("t{}", i))).Port);
    if (i < kFirewallWorkers) WaitStarted(i + 1);
  }
  for (int i = 0; i < kFirewallWorkers + 1; ++i) mng_->StopTask(fmt::format("t{}", i));
  mng_->Wait();
  EXPECT_EQ(mng_->Count(), 0u);
  EXPECT_EQ(Count("ended"), 0) << "a task waited for the firewall program";
  std::ofstream{Go()};
  std::vector<std::string> want;
  for (int i = 0; i < kFirewallWorkers; ++i) {
    want.push_back(Rule("-I", ports[static_cast<size_t>(i)]));
    want.push_back(Rule("-D", ports[static_cast<size_t>(i)]));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Lines(FirewallLog()), want) << "last task's port " << ports.back();
}

// A run past the time limit is killed with what it started and fails; the
// queue goes on; the killed addition is tried again (a lookup first finds
// the rule absent), and the rule is removed on close.
TEST_F(TaskRuleTest, HungCallIsKilledAndTheQueueGoesOn) {
  // Long enough for any run of the stand-in on a loaded machine: only the
  // hung one reaches it.
  SetFirewallTimeLimit(10s);
  SetFirewallRetries(kFirewallTries, 50ms);
  const std::string child = tmp_ / "child";
  const std::string once = tmp_ / "hang-once";
  std::ofstream{once};
  SetFirewallProgram(FirewallStub(
      "iptables-hung", fmt::format("case \"$*\" in \"{}\") rm '{}' 2>/dev/null && {{ sleep 600 & echo $! > '{}'; "
                                   "wait; }};; esac",
                                   Rule("-I", 7), once, child)));
  std::mutex mu;
  std::vector<std::string> failures;
  auto note = [&](bool add, const Error& e) {
    std::lock_guard lock(mu);
    failures.push_back(fmt::format("{} {}", add ? "add" : "remove", e.text));
  };
  auto hung = PortRule::Open("INPUT", "udp", 7, note);
  testing_util::Eventually([&] { return !ReadAll(child).empty(); }, 30s);  // a lone run, hung
  ASSERT_FALSE(ReadAll(child).empty());
  auto next = PortRule::Open("INPUT", "udp", 8, note);
  testing_util::Eventually([&] { return next->Settled(); }, 30s);
  EXPECT_TRUE(next->Settled());
  testing_util::Eventually([&] { return hung->Settled(); }, 30s);
  ASSERT_TRUE(hung->Settled());
  hung->Close();
  next->Close();
  EXPECT_EQ(Lines(FirewallLog()), (std::vector<std::string>{Rule("-D", 7), Rule("-D", 8), Rule("-I", 7), Rule("-I", 8),
                                                            "-S INPUT"}));
  SetFirewallRetries(kFirewallTries, 1s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failures,
              std::vector<std::string>{fmt::format("add killed after 10000 ms (try 1 of {}; again in 50 ms with a limit of 20000 ms)",
                                                   kFirewallTries)});
  }
  // The program's own child went with it.
  const int pid = std::atoi(ReadAll(child).c_str());
  ASSERT_GT(pid, 0);
  testing_util::Eventually(
      [&] {
        const std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid));
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      30s);
  const std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid));
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

}  // namespace
}  // namespace node::service
