// A burst of tasks through the node's API with firewall rules on, in a
// network namespace of the test's own whose INPUT policy drops (the real
// iptables changes only its table; the host's firewall is never touched):
// every task's client gets in through its rule, and one stop of them all
// brings the node back to its threads, descriptors and rules.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../../sanitized.h"
#include "../../eventually.h"
#include "../../utils/ini/temp_dir.h"
#include "node_burst.h"
#include "node_process.h"
#include "zone_stub.h"

namespace {

using namespace std::chrono_literals;

// 300 datagram upload tasks, 16 requests at a time, that wait for their
// clients until stopped (that a task's accept wait counts from its rule is
// the firewall tests' to show, where no scheduling of probes decides it);
// each client probes its port from the reply on, retrying as the client role
// does, and gets in only through its task's rule. Every client must get in,
// no rule change may fail, and the node must be back within kBack of the
// stop: a safety net for a loaded machine, not a figure (the figures are
// printed, and measured by bench/burst.sh).
constexpr int kTasks = 300;
constexpr auto kBack = 120s;
constexpr long kKeptKb = 48 * 1024;

TEST(NodeBurst, EveryClientGetsInThroughADroppingPolicyAndTheNodeIsBackAfterOneStop) {
  PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace of the test's own here; no firewall was touched";
  if (node_burst::Rules() < 0) GTEST_SKIP() << "iptables does not run in the test's network namespace";
  // The probes' sockets take ephemeral ports: kept above the node's task
  // ranges, none can take a port a task was given before its server binds it.
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "61000 65000";
  testing_zone::ZoneStub zone;
  ASSERT_TRUE(zone.Started());
  const int api_port = 18000;  // the namespace is the test's own
  ASSERT_TRUE(node_burst::DropPolicy(api_port, zone.Port()));
  const int policy_rules = node_burst::Rules();
  std::filesystem::create_directories(NodeProcess::kBase);
  TempDir base, work, out;
  const std::string profile = node_burst::Profile(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/profile.ini"),
                                                  zone.Url(), api_port, true, true);
  const std::string config = node_burst::Config(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/config.ini"));
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(config.empty());
  base.Write("profile.ini", profile);
  base.Write("config.ini", config);
  NodeProcess node(base.path(), work.path(), out / "out", out / "err", false);
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(node_burst::WaitApi(api_port, 60s, [&] { return node.Running(); })) << node.Err();
  std::this_thread::sleep_for(1s);  // the start-up's short-lived threads end
  const node_burst::Usage before = node_burst::Measure(node.Pid());
  ASSERT_EQ(before.rules, policy_rules);

  node_burst::Options opt;
  opt.api_port = api_port;
  opt.count = kTasks;
  opt.serve_limit = 120s;
  opt.handshake_wait_ms = 0;
  const auto tasks = node_burst::Burst(opt);
  const node_burst::Usage peak = node_burst::Measure(node.Pid());
  for (const auto& t : tasks) {
    ASSERT_EQ(t.status, 200) << t.id;
    EXPECT_GE(t.served, 0) << t.id << " on port " << t.port << " never got in (last probe " << t.probe_rc << ")";
  }
  std::printf("reachable after the reply: median %.3f s, 90%% %.3f s, max %.3f s; at the burst's end %d threads, "
              "%d fds, %d rules, RSS %ld kB\n",
              node_burst::Quantile(tasks, 0.5), node_burst::Quantile(tasks, 0.9), node_burst::Quantile(tasks, 1.0),
              peak.threads, peak.fds, peak.rules, peak.rss_kb);

  ASSERT_EQ(node_burst::StopAll(api_port, tasks).status, 200);
  node_burst::Usage after;
  const double back = node_burst::WaitBaseline(node.Pid(), before, kBack, after);
  EXPECT_GE(back, 0) << "not back after " << kBack.count() << " s: threads " << after.threads << " of "
                     << before.threads << ", fds " << after.fds << " of " << before.fds << ", rules " << after.rules
                     << " of " << before.rules;
  std::printf("back after the stop in %.3f s: threads %d (before %d), fds %d (%d), rules %d; RSS %ld kB (before %ld kB)\n",
              back, after.threads, before.threads, after.fds, before.fds, after.rules, after.rss_kb, before.rss_kb);
  // Every rule was added and removed: no change failed.
  const std::string log = node.Out() + node.Err();
  EXPECT_EQ(log.find("Iptables"), std::string::npos) << log.substr(log.find("Iptables"), 500);
  // What the allocator keeps of the burst once every task has ended (see the
  // README): well under the 300 tasks' own peak.
  if (!kSanitizedAllocator) {
    EXPECT_LE(after.rss_kb, before.rss_kb + kKeptKb) << "peak " << peak.rss_kb << " kB";
  }
  EXPECT_TRUE(node.Running()) << node.Err();
}

// Firewall programs in flight end with a node killed with -9: restarted at
// once on the same folder, the node finds no run of the killed one still
// going, and once they have all ended no rule with the node's mark is left
// (none for a task, as the new node has none). The stand-in takes 20 s (of
// a 60 s limit) for an addition before it runs the real iptables, and notes
// each run's pid, its changes and its end; its sleep does not keep the
// descriptors the node gave it.
TEST(NodeBurst, RunsInFlightEndWithAKilledNode) {
  PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace of the test's own here; no firewall was touched";
  if (node_burst::Rules() < 0) GTEST_SKIP() << "iptables does not run in the test's network namespace";
  testing_zone::ZoneStub zone;
  ASSERT_TRUE(zone.Started());
  const int api_port = 18000;
  std::filesystem::create_directories(NodeProcess::kBase);
  TempDir base, work, out, tools;
  std::string profile =
      node_burst::Profile(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/profile.ini"), zone.Url(), api_port, true);
  ASSERT_TRUE(node_burst::Replace(profile, "auto_iptables = true", "auto_iptables = true\niptables_timeout_ms = 60000"));
  base.Write("profile.ini", profile);
  base.Write("config.ini", node_burst::Config(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/config.ini")));
  const std::string d = tools.path();
  for (const std::string name : {"iptables", "iptables-restore"}) {
    const bool restore = name == "iptables-restore";
    tools.Write(name, fmt::format("#!/bin/sh\n"
                                  "PATH=\"${{PATH#*:}}\"\n"
                                  "{0}\n"
                                  "case \"$1\" in -S) exec {1} \"$@\";; esac\n"
                                  "echo $$ >> '{2}/pids'\n"
                                  "echo {3} >> '{2}/changes'\n"
                                  "sleep 20 3>&-\n"
                                  "{4} {1} \"$@\"\n"
                                  "rc=$?\necho $$ >> '{2}/ended'\nexit $rc\n",
                                  restore ? "input=$(cat)" : "", name, d,
                                  restore ? "$(printf '%s\\n' \"$input\" | grep -c '^-')" : "1",
                                  restore ? "printf '%s\\n' \"$input\" |" : ""));
    ::chmod((tools / name).c_str(), 0755);
  }
  const std::string path = "PATH=\"" + d + ":$PATH\"; export PATH";
  auto node = std::make_unique<NodeProcess>(base.path(), work.path(), out / "out", out / "err", false, path);
  ASSERT_TRUE(node->Started());
  ASSERT_TRUE(node_burst::WaitApi(api_port, 60s, [&] { return node->Running(); })) << node->Err();
  node_burst::Options opt;
  opt.api_port = api_port;
  opt.count = 3;
  opt.concurrency = 3;
  const auto tasks = node_burst::Burst(opt);
  for (const auto& t : tasks) ASSERT_EQ(t.status, 200) << t.id;
  // Both workers run additions (a third one may wait for them).
  auto changes = [&] {
    std::istringstream in(tools.Read("changes"));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += std::atoi(l.c_str());
    return n;
  };
  ASSERT_TRUE(testing_util::Eventually([&] { return changes() >= 2; }, 60s)) << changes();
  ASSERT_EQ(tools.Read("ended"), "") << "the stand-in's runs ended before the kill";
  node->Kill();
  node = std::make_unique<NodeProcess>(base.path(), work.path(), out / "out2", out / "err2", false, path);
  ASSERT_TRUE(node->Started());
  ASSERT_TRUE(node_burst::WaitApi(api_port, 60s, [&] { return node->Running(); })) << node->Err();
  std::vector<pid_t> pids;
  {
    std::istringstream in(tools.Read("pids"));
    for (std::string l; std::getline(in, l);) pids.push_back(std::atoi(l.c_str()));
  }
  ASSERT_FALSE(pids.empty());
  auto gone = [](pid_t pid) {
    const std::string stat = node_burst::ReadText(fmt::format("/proc/{}/stat", pid));
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(testing_util::Eventually([&] { return std::all_of(pids.begin(), pids.end(), gone); }, 60s));
  EXPECT_EQ(tools.Read("ended"), "") << "a run of the killed node went on";
  EXPECT_EQ(node_burst::Rules(), 0) << node_burst::ReadText(out / "err2");
  EXPECT_TRUE(node->Running()) << node->Err();
}

}  // namespace
