// DELETE /files of many records against a real node: how soon it answers,
// how many threads its removals take and when they are all done. Usage:
//   delete_files_bench [--records 8000] [--requests 16]
// Each request names `records` files of the node's "data" entry: all missing
// but one, which is stored and must go. One JSON line:
//   one_reply_s, one_done_s: one request alone, to its reply and to its
//     stored file gone;
//   many_reply_max_s, many_done_s: `requests` at once, the slowest reply and
//     every stored file gone (-1: not within 120 s);
//   packages_reply_max_s: as many DELETE /packages/:id at once (no work), the
//     baseline; reply_ratio: many_reply_max_s / packages_reply_max_s;
//   threads_before, threads_peak; rss_{before,warm,peak,settled}_kb (warm:
//     6 s after the one request; settled: 6 s after the removals are done);
//   bodies_reply_max_s, bodies_rss_{peak,settled}_kb: 64 stop requests of a
//     megabyte each at once, the node's memory at their peak and 6 s after.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "free_port.h"
#include "node_burst.h"
#include "node_process.h"
#include "utils/ini/temp_dir.h"
#include "zone_stub.h"

namespace {

using namespace std::chrono_literals;
using node_burst::Clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The body of request r: records - 1 missing files and the stored file "keep".
std::string Body(int r, int records) {
  std::string body = "[";
  for (int i = 0; i + 1 < records; ++i) {
    body += fmt::format(R"({{"Id":"m{}x{}","PackageId":"pkg{}","Storage":"fs://z/{}/data/pkg{}/m{}x{}"}},)", r, i, r,
                        node_burst::kNodeId, r, r, i);
  }
  return body + fmt::format(R"({{"Id":"keep","PackageId":"pkg{}","Storage":"fs://z/{}/data/pkg{}/keep"}}])", r,
                            node_burst::kNodeId, r);
}

// Seconds until none of the files is there, or -1 past 120 s.
double UntilGone(const std::vector<std::string>& files, Clock::time_point since) {
  while (Since(since) < 120) {
    bool any = false;
    for (const auto& f : files) any = any || std::filesystem::exists(f);
    if (!any) return Since(since);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Runs requests (method, path, body) at once; the slowest reply's seconds, -1 when one failed.
double AtOnce(int port, const char* method, const std::vector<std::pair<std::string, std::string>>& requests) {
  std::vector<double> took(requests.size(), -1);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      clients.emplace_back([&, i] {
        const auto start = Clock::now();
        const auto reply = node_burst::Api(port, method, requests[i].first, requests[i].second);
        if (reply.status == 200) {
          took[i] = Since(start);
        } else {
          std::fprintf(stderr, "%s %s: %d %s\n", method, requests[i].first.c_str(), reply.status,
                       reply.body.substr(0, 200).c_str());
        }
      });
    }
  }
  double most = 0;
  for (double t : took) {
    if (t < 0) return -1;
    most = std::max(most, t);
  }
  return most;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 8000, requests = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--records") {
      records = std::atoi(argv[i + 1]);
    } else if (key == "--requests") {
      requests = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--records 8000] [--requests 16]\n", argv[0]);
      return 2;
    }
  }
  if (records < 1 || requests < 1) return 2;
  testing_zone::ZoneStub zone;
  if (!zone.Started()) return 1;
  std::filesystem::create_directories(NodeProcess::kBase);
  TempDir base, work, out;
  const int port = testing_util::FreeLoopbackPort();
  base.Write("profile.ini",
             node_burst::Profile(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/profile.ini"), zone.Url(), port, false));
  base.Write("config.ini", node_burst::Config(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/config.ini")));
  NodeProcess node(base.path(), work.path(), out / "out", out / "err", false);
  if (!node.Started() || !node_burst::WaitApi(port, 60s, [&] { return node.Running(); })) {
    std::fprintf(stderr, "the node did not serve its API:\n%s\n", node.Err().c_str());
    return 1;
  }
  // The stored file of each request, and the bodies.
  std::vector<std::string> kept;
  std::vector<std::pair<std::string, std::string>> deletes, packages;
  for (int r = 0; r <= requests; ++r) {
    const std::string dir = fmt::format("{}/data/pkg{}/keep", base.path(), r);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/keep-1") << "stored";
    kept.push_back(dir);
    deletes.emplace_back("/files", Body(r, records));
    packages.emplace_back(fmt::format("/packages/p{}", r), "");
  }
  std::this_thread::sleep_for(1s);
  const auto before = node_burst::Measure(node.Pid());

  // One alone (the last body).
  auto start = Clock::now();
  const auto one = node_burst::Api(port, "DELETE", "/files", deletes.back().second);
  const double one_reply = one.status == 200 ? Since(start) : -1;
  const double one_done = UntilGone({kept.back()}, start);
  kept.pop_back();
  deletes.pop_back();
  packages.pop_back();
  // What a node keeps once it has removed files at all (its database
  // connection, the removal workers' first run).
  std::this_thread::sleep_for(6s);
  const auto warm = node_burst::Measure(node.Pid());

  const double baseline = AtOnce(port, "DELETE", packages);
  std::atomic<bool> sampling = true;
  node_burst::Usage peak = before;
  std::jthread sampler([&] {
    while (sampling) {
      const auto u = node_burst::Measure(node.Pid());
      peak.threads = std::max(peak.threads, u.threads);
      peak.rss_kb = std::max(peak.rss_kb, u.rss_kb);
      std::this_thread::sleep_for(10ms);
    }
  });
  start = Clock::now();
  const double many_reply = AtOnce(port, "DELETE", deletes);
  const double many_done = UntilGone(kept, start);
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(6s);
  const auto settled = node_burst::Measure(node.Pid());

  // Bodies of a megabyte on 64 connections at once (stop requests of ids
  // no task has): what the gate buffers and the router decodes, given back.
  std::string ids = "[";
  while (ids.size() < (1u << 20) - 100) ids += "\"no-such-task-id-0123456789\",";
  ids += "\"x\"]";
  const std::vector<std::pair<std::string, std::string>> stops(64, {"/tasks/stop", ids});
  sampling = true;
  node_burst::Usage bodies_peak = settled;
  std::jthread bodies_sampler([&] {
    while (sampling) {
      bodies_peak.rss_kb = std::max(bodies_peak.rss_kb, node_burst::Measure(node.Pid()).rss_kb);
      std::this_thread::sleep_for(10ms);
    }
  });
  const double bodies_reply = AtOnce(port, "POST", stops);
  sampling = false;
  bodies_sampler.join();
  std::this_thread::sleep_for(6s);
  const auto bodies_settled = node_burst::Measure(node.Pid());
  nlohmann::ordered_json j{{"contender", fmt::format("delete_files_{}x{}", requests, records)},
                           {"one_reply_s", one_reply},
                           {"one_done_s", one_done},
                           {"many_reply_max_s", many_reply},
                           {"many_done_s", many_done},
                           {"packages_reply_max_s", baseline},
                           {"reply_ratio", baseline > 0 ? many_reply / baseline : -1},
                           {"threads_before", before.threads},
                           {"threads_peak", peak.threads},
                           {"rss_before_kb", before.rss_kb},
                           {"rss_warm_kb", warm.rss_kb},
                           {"rss_peak_kb", peak.rss_kb},
                           {"rss_settled_kb", settled.rss_kb},
                           {"bodies_reply_max_s", bodies_reply},
                           {"bodies_rss_peak_kb", bodies_peak.rss_kb},
                           {"bodies_rss_settled_kb", bodies_settled.rss_kb}};
  std::printf("%s\n", j.dump().c_str());
  return one_reply < 0 || many_reply < 0 || many_done < 0 || bodies_reply < 0 ? 1 : 0;
}
