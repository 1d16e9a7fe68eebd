// A mixed load on a real node's API from 8 addresses, then what the node
// keeps: its resident memory at rest, at the load's peak and 30 s after the
// load ended. Usage:
//   mixed_load_bench [--seconds 600]
// Each address (127.0.0.11-18) sends one request at a time, in turn: DELETE
// /packages pipelined three times then half-closed, a stop of a few ids
// half-closed, a stop of a megabyte of ids, DELETE /files of 2,000 missing
// files, an upload task that no client ever reaches (it ends after its
// accept waits), a request refused for its framing, one in absolute form,
// and a client that sends half a request and resets its connection. One
// JSON line:
//   requests, answered: requests sent and those with a whole reply (the
//     reset ones count as answered when nothing breaks);
//   uploads: upload tasks created;
//   rss_idle_kb, rss_peak_kb, rss_after_30s_kb; rss_kept_kb: after less idle.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "node_burst.h"
#include "node_process.h"
#include "utils/ini/temp_dir.h"
#include "zone_stub.h"

namespace {

using namespace std::chrono_literals;
using node_burst::Clock;

constexpr int kAddresses = 8;

// A connection from address to the API.
int Connect(uint32_t from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int yes = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  a.sin_addr.s_addr = htonl(from);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What arrives until the server closes the connection, at most 60 s.
std::string UntilClosed(int fd) {
  std::string got;
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string Length(const std::string& body) { return fmt::format("Content-Length: {}\r\n", body.size()); }

struct Load {
  int port = 0;
  std::string big_stop, files;
  std::atomic<long> requests{0}, answered{0}, uploads{0};
  std::atomic<long> serial{0};

  // Sends bytes from address, half-closes, and counts the replies that
  // start with want (n of them).
  void Exchange(uint32_t from, const std::string& bytes, const std::string& want, int n = 1) {
    requests += n;
    const int fd = Connect(from, port);
    if (fd < 0) return;
    if (SendAll(fd, bytes)) {
      ::shutdown(fd, SHUT_WR);
      const std::string got = UntilClosed(fd);
      answered += std::min(n, Count(got, want));
    }
    ::close(fd);
  }

  void Upload(uint32_t from) {
    const long i = serial++;
    const std::string file = fmt::format("5f0c1a2b3c4d5e6f7{:07x}", i);
    nlohmann::json req{{"task_id", fmt::format("mixed-{}", i)},
                       {"file", {{"Id", file}, {"PackageId", node_burst::kPackage}, {"size", 1000}, {"StorageMode", 0},
                                 {"NumSegs", 1}, {"SegAvgSize", 1000}, {"SegStartNo", 1}}},
                       {"segments", {file + "-1"}},
                       {"Size", 1000}};
    const std::string body = req.dump();
    const long before = answered;
    Exchange(from,
             "POST /node/api/v1/upload HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" + Length(body) +
                 "\r\n" + body,
             "HTTP/1.1 200 ");
    if (answered > before) ++uploads;
  }

  void Reset(uint32_t from) {
    ++requests;
    const int fd = Connect(from, port);
    if (fd < 0) return;
    if (SendAll(fd, "POST /node/api/v1/tasks/stop HTTP/1.1\r\nHost: node\r\nContent-Length: 100\r\n\r\n[")) {
      ++answered;
    }
    const linger now{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
  }

  void Run(uint32_t from, Clock::time_point end) {
    const std::string del = "DELETE /node/api/v1/packages/x HTTP/1.1\r\nHost: node\r\n\r\n";
    const std::string stop = R"(["a","b","c"])";
    for (int turn = 0; Clock::now() < end; ++turn) {
      switch (turn % 8) {
        case 0:
          Exchange(from, del + del + del, "HTTP/1.1 200 ", 3);
          break;
        case 1:
          Exchange(from,
                   "POST /node/api/v1/tasks/stop HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
                       Length(stop) + "\r\n" + stop,
                   "HTTP/1.1 200 ");
          break;
        case 2:
          Exchange(from,
                   "POST /node/api/v1/tasks/stop HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
                       Length(big_stop) + "\r\n" + big_stop,
                   "HTTP/1.1 200 ");
          break;
        case 3:
          Exchange(from,
                   "DELETE /node/api/v1/files HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n" +
                       Length(files) + "\r\n" + files,
                   "HTTP/1.1 200 ");
          break;
        case 4:
          Upload(from);
          break;
        case 5:
          Exchange(from, "DELETE /node/api/v1/packages/x HTTP/1.1\nHost: node\r\n\r\n", "HTTP/1.1 400 ");
          break;
        case 6:
          Exchange(from, "DELETE http://node/node/api/v1/packages/x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ");
          break;
        default:
          Reset(from);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds 600]\n", argv[0]);
      return 2;
    }
  }
  if (seconds < 1) return 2;
  testing_zone::ZoneStub zone;
  if (!zone.Started()) return 1;
  std::filesystem::create_directories(NodeProcess::kBase);
  TempDir base, work, out;
  const int port = testing_util::FreeLoopbackPort();
  base.Write("profile.ini", node_burst::Profile(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/profile.ini"), zone.Url(),
                                                port, false, false));
  base.Write("config.ini", node_burst::Config(node_burst::ReadText(PALUN_SOURCE_DIR "/etc/config.ini")));
  NodeProcess node(base.path(), work.path(), out / "out", out / "err", false);
  if (!node.Started() || !node_burst::WaitApi(port, 60s, [&] { return node.Running(); })) {
    std::fprintf(stderr, "the node did not serve its API:\n%s\n", node.Err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);
  const auto idle = node_burst::Measure(node.Pid());

  Load load;
  load.port = port;
  load.big_stop = "[";
  while (load.big_stop.size() < (1u << 20) - 100) load.big_stop += "\"no-such-task-id-0123456789\",";
  load.big_stop += "\"x\"]";
  load.files = "[";
  for (int i = 0; i < 2000; ++i) {
    load.files += fmt::format(R"({}{{"Id":"m{}","PackageId":"gone","Storage":"fs://z/{}/data/gone/m{}"}})",
                              i ? "," : "", i, node_burst::kNodeId, i);
  }
  load.files += "]";
  std::atomic<bool> sampling = true;
  long peak = idle.rss_kb;
  std::jthread sampler([&] {
    while (sampling) {
      peak = std::max(peak, node_burst::Measure(node.Pid()).rss_kb);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> clients;
    for (uint32_t a = 0; a < kAddresses; ++a) clients.emplace_back([&, a] { load.Run(0x7f00000bu + a, end); });
  }
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(30s);
  const auto after = node_burst::Measure(node.Pid());
  nlohmann::ordered_json j{{"contender", fmt::format("mixed_load_{}s", seconds)},
                           {"requests", load.requests.load()},
                           {"answered", load.answered.load()},
                           {"uploads", load.uploads.load()},
                           {"rss_idle_kb", idle.rss_kb},
                           {"rss_peak_kb", peak},
                           {"rss_after_30s_kb", after.rss_kb},
                           {"rss_kept_kb", after.rss_kb - idle.rss_kb}};
  std::printf("%s\n", j.dump().c_str());
  return node.Running() ? 0 : 1;
}
