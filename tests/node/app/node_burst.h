// A burst of transfer tasks through a running node's API, as the management
// side sends them and remote clients follow at once, for the black-box test
// and the benchmark alike: upload tasks created some at a time, each creator
// probing its task's port right after the reply until a client's handshake
// is answered (a token for another name, refused by the task's server; where
// the firewall drops, only once the task's rule lets the client in), then
// one stop of them all; and what the node holds meanwhile (threads,
// descriptors, resident memory, firewall rules).
#ifndef PALUN_TESTS_NODE_APP_NODE_BURST_H
#define PALUN_TESTS_NODE_APP_NODE_BURST_H

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dolv_peer.h"
#include "utils/http/http.h"

namespace node_burst {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNodeId = "5f0c1a2b3c4d5e6f70819203";  // the zone stand-in's start account
constexpr const char* kPassword = "stub-password";
constexpr const char* kPackage = "5f0c1a2b3c4d5e6f708192bb";

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the first from with to; false when from is not there.
inline bool Replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The sample profile pointed at the zone stand-in, the API on api_port,
// firewall rules on or off. Tasks wait for their client as the sample says
// (until_stopped false), or until they are stopped (a 1 s accept wait, so a
// stop is seen within a second). "" when the sample no longer has a line
// this changes.
inline std::string Profile(const std::string& sample, const std::string& zone_url, int api_port, bool rules,
                           bool until_stopped = true) {
  std::string p = sample;
  bool ok = Replace(p, "zone_url = http://127.0.0.1:18080", "zone_url = " + zone_url) &&
            Replace(p, "auto_iptables = true", rules ? "auto_iptables = true" : "auto_iptables = false") &&
            Replace(p, "; online_retry_ms = 5000", "online_retry_ms = 200") &&
            Replace(p, "; registered_wait_ms = 1000", "registered_wait_ms = 100") &&
            Replace(p, "addr = 127.0.0.1:18000", fmt::format("addr = 127.0.0.1:{}", api_port));
  if (until_stopped) {
    ok = ok && Replace(p, "; accept_wait_ms = 2000", "accept_wait_ms = 1000") &&
         Replace(p, "; accept_failures = 3", "accept_failures = 100000");
  }
  return ok ? p : "";
}

// The case firewall rules exist for, in the calling thread's network
// namespace (never the host's): INPUT drops what no rule lets in; the
// established traffic, the node's API and the zone stand-in are let in.
// False when iptables refused a step.
inline bool DropPolicy(int api_port, int zone_port) {
  const std::string steps[] = {
      "iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
      fmt::format("iptables -A INPUT -p tcp --dport {} -j ACCEPT", api_port),
      fmt::format("iptables -A INPUT -p tcp --dport {} -j ACCEPT", zone_port),
      "iptables -P INPUT DROP",
  };
  for (const auto& step : steps) {
    if (std::system((step + " 2>/dev/null").c_str()) != 0) return false;
  }
  return true;
}

// config.ini with the stand-in's account.
inline std::string Config(const std::string& sample) {
  std::string c = sample;
  if (!Replace(c, "node_id =\n", fmt::format("node_id = {}\n", kNodeId)) ||
      !Replace(c, "password =\n", fmt::format("password = {}\n", kPassword))) {
    return "";
  }
  return c;
}

struct Reply {
  int status = -1;
  std::string body;
};

inline Reply Api(int api_port, std::string_view method, const std::string& path, const std::string& body) {
  auto rsp = utils::http::CallAPI(method, fmt::format("http://127.0.0.1:{}/node/api/v1{}", api_port, path), body,
                                  nullptr, 30s);
  if (!rsp) return {-1, rsp.error().Text()};
  auto text = utils::http::ResponseBody(*rsp);
  return {rsp->StatusCode, text ? *text : ""};
}

// True once the API answers, within limit.
inline bool WaitApi(int api_port, std::chrono::milliseconds limit, const std::function<bool()>& alive) {
  const auto end = Clock::now() + limit;
  while (Api(api_port, "DELETE", "/packages/x", "").status != 200) {
    if (Clock::now() >= end || !alive()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One task of a burst.
struct Task {
  std::string id;
  int status = -1;       // the API's reply
  int port = 0;
  double served = -1;    // seconds from the reply to an answered handshake; -1: never within the limit
  int probe_rc = 0;      // the last probe's result
};

struct Options {
  int api_port = 0;
  int count = 100;
  int concurrency = 16;  // requests at a time, as the management side sends them
  int backend = 0;
  std::string prefix = "b";
  std::chrono::seconds serve_limit{120};  // per task, from its reply
  int handshake_wait_ms = 20;             // each handshake attempt of a probe; 0: the client role's
};

// A client's handshake to port: a get of name with the token of another
// name, answered at once by a serving task (refused); the engine's result.
// The datagram client's attempts wait handshake_wait_ms each (0: as the
// client role does by default, 1 s), so a port served between two attempts
// is seen within that wait.
inline int Probe(int backend, uint16_t port, const std::string& name, int handshake_wait_ms) {
  testing_dolv::PeerOptions o;
  o.dummy = true;
  o.token_name = name + "-other";
  o.backend = static_cast<DOLV_BACKEND_TYPE>(backend);
  o.handshake_wait_ms = handshake_wait_ms;
  return testing_dolv::PeerGet("", port, name, o).rc;
}

inline bool Refused(int backend, int rc) {
  return rc == (backend == 1 ? DOLV_ERR_AUTH_REJECTED : DOLV_ERR_REMOTE_AUTH);
}

// Creates the tasks, opt.concurrency at a time; each creator probes its task
// until served (or the limit) before it creates its next one.
inline std::vector<Task> Burst(const Options& opt) {
  std::vector<Task> tasks(static_cast<size_t>(opt.count));
  std::atomic<int> next{0};
  auto creator = [&] {
    for (int i; (i = next++) < opt.count;) {
      Task& t = tasks[static_cast<size_t>(i)];
      t.id = fmt::format("{}-{}", opt.prefix, i);
      const std::string file = fmt::format("5f0c1a2b3c4d5e6f7{:07x}", i);
      const std::string seg = file + "-1";
      nlohmann::json req{{"task_id", t.id},
                         {"file", {{"Id", file}, {"PackageId", kPackage}, {"size", 1000}, {"StorageMode", 0},
                                   {"NumSegs", 1}, {"SegAvgSize", 1000}, {"SegStartNo", 1}}},
                         {"segments", {seg}},
                         {"Size", 1000},
                         {"dolv_backend", opt.backend}};
      const Reply r = Api(opt.api_port, "POST", "/upload", req.dump());
      const auto replied = Clock::now();
      t.status = r.status;
      if (r.status != 200) continue;
      t.port = nlohmann::json::parse(r.body, nullptr, false).value("port", 0);
      while (t.port > 0 && Clock::now() - replied < opt.serve_limit) {
        t.probe_rc = Probe(opt.backend, static_cast<uint16_t>(t.port), seg, opt.handshake_wait_ms);
        if (Refused(opt.backend, t.probe_rc)) {
          t.served = std::chrono::duration<double>(Clock::now() - replied).count();
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.concurrency; ++i) threads.emplace_back(creator);
  for (auto& th : threads) th.join();
  return tasks;
}

// One stop of every task that was created.
inline Reply StopAll(int api_port, const std::vector<Task>& tasks) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& t : tasks) {
    if (t.status == 200) ids.push_back(t.id);
  }
  return Api(api_port, "POST", "/tasks/stop", ids.dump());
}

// Quantile q (0..1) of the served times; -1 when a task was never served.
inline double Quantile(const std::vector<Task>& tasks, double q) {
  std::vector<double> v;
  for (const auto& t : tasks) {
    if (t.served < 0) return -1;
    v.push_back(t.served);
  }
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// What the node process holds: threads, open descriptors, resident memory,
// and the firewall rules of the calling thread's network namespace (the
// node's own).
struct Usage {
  int threads = -1;
  int fds = -1;
  long rss_kb = -1;
  int rules = -1;
};

inline int Rules() {
  FILE* p = ::popen("iptables -S INPUT 2>/dev/null", "r");
  if (p == nullptr) return -1;
  int n = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) n += std::string_view(line).starts_with("-A ");
  return ::pclose(p) == 0 ? n : -1;
}

inline Usage Measure(pid_t pid) {
  Usage u;
  const std::string status = ReadText(fmt::format("/proc/{}/status", pid));
  auto field = [&](const char* key) -> long {
    const auto at = status.find(key);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::char_traits<char>::length(key));
  };
  u.threads = static_cast<int>(field("\nThreads:"));
  u.rss_kb = field("\nVmRSS:");
  std::error_code ec;
  int fds = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  u.fds = ec ? -1 : fds;
  u.rules = Rules();
  return u;
}

// Polls until the node's threads, descriptors and rules are back to base
// (threads and descriptors at most base's, rules equal), at most limit; the
// seconds it took, or -1 past the limit (last holds the last reading).
inline double WaitBaseline(pid_t pid, const Usage& base, std::chrono::seconds limit, Usage& last) {
  const auto start = Clock::now();
  for (;;) {
    last = Measure(pid);
    if (last.threads <= base.threads && last.fds <= base.fds && last.rules == base.rules) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (Clock::now() - start >= limit) return -1;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace node_burst

#endif  // PALUN_TESTS_NODE_APP_NODE_BURST_H
