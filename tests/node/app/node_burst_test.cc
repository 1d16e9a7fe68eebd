// A burst of tasks through the node's API with firewall rules on, in a
// network namespace of the test's own whose INPUT policy drops (the real
// iptables changes only its table; the host's firewall is never touched):
// every task's client gets in through its rule, and one stop of them all
// brings the node back to its threads, descriptors and rules.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../../sanitized.h"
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

}  // namespace
