// Time from the API's reply to a reachable port for a burst of tasks, with
// the node's firewall rules off (INPUT accepts) and on (INPUT drops what no
// rule lets in, so a handshake is answered only through the task's rule), in
// a network namespace of the process's own (the real iptables changes only
// its table). Usage:
//   node_burst_bench [--counts 100,1000] [--backend 0|1]
// One JSON line per burst, contender "rules_off_N" or "rules_on_N":
//   served_{median,p90,max}_s (reply to an answered handshake, per task),
//   unserved, peak_{threads,fds,rules}, back_s (stop to threads, fds and
//   rules back to what they were before the burst; -1: not within 120 s),
//   rss_{before,peak,after}_kb, rss_settled_kb (6 s after back); then {"burst_served_max_ratio_N": ..} (rules
//   on / off: what waiting for the rules costs a client).
#include <sched.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_burst.h"
#include "node_process.h"
#include "utils/ini/temp_dir.h"
#include "zone_stub.h"

namespace {

void Line(const nlohmann::ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// One node, one burst, one stop; the JSON line, or null when the node did not serve.
nlohmann::ordered_json Run(int count, int backend, bool rules) {
  using namespace std::chrono_literals;
  const std::string name = fmt::format("rules_{}_{}", rules ? "on" : "off", count);
  testing_zone::ZoneStub zone;
  if (!zone.Started()) return nullptr;
  std::filesystem::create_directories(NodeProcess::kBase);
  TempDir base, work, out;
  const int api_port = 18000;
  base.Write("profile.ini",
             node_burst::Profile(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/profile.ini"), zone.Url(), api_port, rules));
  base.Write("config.ini", node_burst::Config(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/config.ini")));
  // Rules exist for a policy that drops; the next run starts from an open one.
  if (rules && !node_burst::DropPolicy(api_port, zone.Port())) return nullptr;
  struct OpenAgain {
    ~OpenAgain() { (void)std::system("iptables -P INPUT ACCEPT && iptables -F INPUT"); }
  } open_again;
  NodeProcess node(base.path(), work.path(), out / "out", out / "err", false);
  std::fprintf(stderr, "%s: starting the node\n", name.c_str());
  if (!node.Started() || !node_burst::WaitApi(api_port, 60s, [&] { return node.Running(); })) {
    std::fprintf(stderr, "%s: the node did not serve its API:\n%s\n", name.c_str(), node.Err().c_str());
    return nullptr;
  }
  std::this_thread::sleep_for(1s);
  const auto before = node_burst::Measure(node.Pid());
  node_burst::Options opt;
  opt.api_port = api_port;
  opt.count = count;
  opt.backend = backend;
  opt.serve_limit = 60s;
  std::fprintf(stderr, "%s: burst\n", name.c_str());
  const auto tasks = node_burst::Burst(opt);
  const auto peak = node_burst::Measure(node.Pid());
  int unserved = 0;
  for (const auto& t : tasks) unserved += t.served < 0;
  std::fprintf(stderr, "%s: stop\n", name.c_str());
  node_burst::StopAll(api_port, tasks);
  node_burst::Usage after;
  const double back = node_burst::WaitBaseline(node.Pid(), before, 120s, after);
  // The report loop gives the allocator's free memory back within its 5 s.
  std::this_thread::sleep_for(6s);
  const long settled = node_burst::Measure(node.Pid()).rss_kb;
  nlohmann::ordered_json j{{"contender", name},
                           {"tasks", count},
                           {"backend", backend},
                           {"served_median_s", node_burst::Quantile(tasks, 0.5)},
                           {"served_p90_s", node_burst::Quantile(tasks, 0.9)},
                           {"served_max_s", node_burst::Quantile(tasks, 1.0)},
                           {"unserved", unserved},
                           {"peak_threads", peak.threads},
                           {"peak_fds", peak.fds},
                           {"peak_rules", peak.rules},
                           {"back_s", back},
                           {"rss_before_kb", before.rss_kb},
                           {"rss_peak_kb", peak.rss_kb},
                           {"rss_after_kb", after.rss_kb},
                           {"rss_settled_kb", settled}};
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {100, 1000};
  int backend = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--counts") {
      counts.clear();
      std::stringstream in(value);
      for (std::string c; std::getline(in, c, ',');) counts.push_back(std::atoi(c.c_str()));
    } else if (key == "--backend") {
      backend = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "usage: %s [--counts 100,1000] [--backend 0|1]\n", argv[0]);
      return 2;
    }
  }
  // Before any thread: every thread and program after this lives in it.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    Line({{"skipped", "no network namespace of its own here"}});
    return 0;
  }
  // The probes' sockets take ephemeral ports: kept above the node's task
  // ranges, none can take a port a task was given before its server binds it.
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "61000 65000";
  const bool have_rules = node_burst::Rules() >= 0;
  if (!have_rules) Line({{"skipped", "iptables does not run here: bursts without rules only"}});
  int status = 0;
  for (int count : counts) {
    std::map<bool, double> max;
    for (bool rules : {false, true}) {
      if (rules && !have_rules) continue;
      auto j = Run(count, backend, rules);
      if (j.is_null()) {
        status = 1;
        continue;
      }
      max[rules] = j["served_max_s"].get<double>();
      Line(j);
    }
    if (max.size() == 2 && max[false] > 0) {
      Line({{fmt::format("burst_served_max_ratio_{}", count), max[true] / max[false]}});
    }
  }
  return status;
}
