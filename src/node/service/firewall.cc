#include "node/service/firewall.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "node/service/command.h"
#include "utils/log/log.h"

namespace node::service {
namespace {

constexpr size_t kMaxChainBytes = 28;

bool ValidChain(std::string_view chain) {
  if (chain.empty() || chain.size() > kMaxChainBytes || chain.front() == '-') return false;
  for (unsigned char c : chain) {
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

constexpr size_t kMaxMarkBytes = 200;

bool ValidMark(std::string_view mark) {
  if (mark.empty() || mark.size() > kMaxMarkBytes) return false;
  for (unsigned char c : mark) {
    if (!std::isalnum(c) && std::string_view("._-:@[]").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct Program {
  std::mutex mu;
  std::string path = "iptables";  // guarded by mu
  std::string mark = "palun_node";  // guarded by mu
  // The mark lock: its socket, the mark it names and the process that took
  // it (a child forked without exec holds a copy, not the lock). Guarded by mu.
  int lock_fd = -1;
  std::string locked_mark;
  pid_t lock_pid = 0;
};

Program& program() {
  static Program p;
  return p;
}

}  // namespace

std::expected<std::vector<std::string>, Error> FirewallArgs(std::string_view prog, bool add,
                                                             std::string_view chain, std::string_view protocol,
                                                             int64_t port) {
  if (!ValidChain(chain)) return std::unexpected(Error{fmt::format("invalid firewall chain {:?}", chain)});
  if (protocol != "udp" && protocol != "tcp") {
    return std::unexpected(Error{fmt::format("invalid firewall protocol {:?}", protocol)});
  }
  if (port < 1 || port > 65535) return std::unexpected(Error{fmt::format("invalid firewall port {}", port)});
  return std::vector<std::string>{std::string(prog), add ? "-I" : "-D", std::string(chain), "-p",
                                  std::string(protocol), "--dport", std::to_string(port), "-m", "comment",
                                  "--comment", FirewallMark(), "-j", "ACCEPT"};
}

std::expected<void, Error> PortManageWith(const std::string& prog, bool add, std::string_view chain,
                                          std::string_view protocol, int64_t port) {
  auto args = FirewallArgs(prog, add, chain, protocol, port);
  if (!args) return std::unexpected(args.error());
  return RunProgram(prog, *args);
}

void SetFirewallProgram(std::string path) {
  std::lock_guard lock(program().mu);
  program().path = std::move(path);
}

std::string FirewallProgram() {
  std::lock_guard lock(program().mu);
  return program().path;
}

bool SetFirewallMark(std::string mark) {
  if (!ValidMark(mark)) return false;
  std::lock_guard lock(program().mu);
  program().mark = std::move(mark);
  return true;
}

std::string FirewallMark() {
  std::lock_guard lock(program().mu);
  return program().mark;
}

namespace {

// The words of one line of "iptables -S": blank-separated, a word in double
// quotes taken whole with its backslash escapes undone.
std::vector<std::string> RuleWords(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word.push_back(line[i]);
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') word.push_back(line[i++]);
    }
    out.push_back(std::move(word));
  }
  return out;
}

// The protocol and port of a listed rule of the node's own form with mark.
std::optional<std::pair<std::string, int>> OwnRule(std::string_view line, std::string_view chain,
                                                   std::string_view mark) {
  auto w = RuleWords(line);
  // iptables lists the protocol's own match ("-m udp") before the port.
  if (w.size() == 14 && w[4] == "-m" && w[5] == w[3]) w.erase(w.begin() + 4, w.begin() + 6);
  if (w.size() != 12) return std::nullopt;
  const bool form = w[0] == "-A" && w[1] == chain && w[2] == "-p" && (w[3] == "udp" || w[3] == "tcp") &&
                    w[4] == "--dport" && w[6] == "-m" && w[7] == "comment" && w[8] == "--comment" &&
                    w[9] == mark && w[10] == "-j" && w[11] == "ACCEPT";
  if (!form) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(w[5].data(), w[5].data() + w[5].size(), port);
  if (ec != std::errc() || end != w[5].data() + w[5].size() || port < 1 || port > 65535) return std::nullopt;
  return std::pair{w[3], port};
}

// Marks hold no "#", so a hashed name never equals a mark used as it is.
constexpr std::string_view kHashedLockPrefix = "palun_node#";
// Connections of processes that ask who holds the lock are never accepted;
// past this many queued the holder's pid goes unlearnt.
constexpr int kLockBacklog = 64;

// The abstract socket address (sun_path starts with a zero byte) that stands
// for mark in this network namespace, and its length.
std::pair<sockaddr_un, socklen_t> LockAddress(std::string_view mark) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name(mark);
  if (name.size() > sizeof addr.sun_path - 1) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(mark.data(), mark.size(), digest, &n, EVP_sha256(), nullptr);
    name = kHashedLockPrefix;
    for (unsigned int i = 0; i < n; ++i) name += fmt::format("{:02x}", digest[i]);
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// The process listening on addr, as its connection credentials give it, or 0.
pid_t LockHolder(const sockaddr_un& addr, socklen_t len) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
  ::close(fd);
  return known && cred.pid > 0 ? cred.pid : 0;
}

// Called with p.mu held.
bool HoldsMarkLock(const Program& p) {
  return p.lock_fd >= 0 && p.locked_mark == p.mark && p.lock_pid == ::getpid();
}

}  // namespace

std::expected<void, Error> LockFirewallMark() {
  const std::string mark = FirewallMark();
  {
    std::lock_guard lock(program().mu);
    if (HoldsMarkLock(program())) return {};
  }
  const auto [addr, len] = LockAddress(mark);
  const auto failed = [&](int err) {
    return std::unexpected(Error{fmt::format("lock firewall mark {}: {}", mark, std::strerror(err))});
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, kLockBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return failed(err);
    const pid_t pid = LockHolder(addr, len);
    const std::string who = pid > 0 ? fmt::format("another node (pid {})", pid) : "another node";
    return std::unexpected(
        Error{fmt::format("{} holds the firewall rules marked {} in this network namespace", who, mark)});
  }
  std::lock_guard lock(program().mu);
  if (program().lock_fd >= 0) ::close(program().lock_fd);
  program().lock_fd = fd;
  program().locked_mark = mark;
  program().lock_pid = ::getpid();
  return {};
}

std::expected<std::vector<std::pair<std::string, int>>, Error> RemoveMarkedRules(std::string_view chain) {
  if (!ValidChain(chain)) return std::unexpected(Error{fmt::format("invalid firewall chain {:?}", chain)});
  std::string prog, mark;
  {
    std::lock_guard lock(program().mu);
    // Without the lock, the marked rules may be a running node's live ones.
    if (!HoldsMarkLock(program())) {
      return std::unexpected(
          Error{fmt::format("firewall rules marked {} are not locked by this node", program().mark)});
    }
    prog = program().path;
    mark = program().mark;
  }
  auto listed = RunProgramOutput(prog, {prog, "-S", std::string(chain)});
  if (!listed) return std::unexpected(Error{fmt::format("list firewall chain {}: {}", chain, listed.error().text)});
  std::vector<std::pair<std::string, int>> removed;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto rule = OwnRule(line, chain, mark);
    if (!rule) continue;
    // "-D" takes one matching rule: a rule listed twice is removed twice.
    if (auto r = PortManageWith(prog, false, chain, rule->first, rule->second); !r) return std::unexpected(r.error());
    removed.push_back(std::move(*rule));
  }
  return removed;
}

std::expected<void, Error> PortManage(bool add, std::string_view chain, std::string_view protocol, int64_t port) {
  return PortManageWith(FirewallProgram(), add, chain, protocol, port);
}

// The rule changes waiting for a worker, oldest first. Never destroyed: its
// workers are detached and may outlive main.
struct FirewallQueue {
  // How long an idle worker waits for work before it ends.
  static constexpr auto kIdle = std::chrono::milliseconds(500);

  std::mutex mu;
  std::deque<std::shared_ptr<PortRule>> jobs;  // guarded by mu
  int workers = 0;                             // guarded by mu
  int idle = 0;                                // guarded by mu
  std::condition_variable cv;                  // a job was queued

  static FirewallQueue& Get() {
    static FirewallQueue* const q = new FirewallQueue();
    return *q;
  }

  // Called with mu held.
  void Push(std::shared_ptr<PortRule> rule) {
    jobs.push_back(std::move(rule));
    if (idle > 0 || workers >= kFirewallWorkers) {
      cv.notify_one();
      return;
    }
    try {
      std::thread([this] { Work(); }).detach();
      ++workers;
    } catch (const std::system_error&) {
      // An existing worker takes it; with none, the job runs when one starts.
      if (workers == 0) Drain();
    }
  }

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      const bool got = cv.wait_for(lock, kIdle, [&] { return !jobs.empty(); });
      --idle;
      if (!got) break;
      auto rule = std::move(jobs.front());
      jobs.pop_front();
      RunOne(lock, *rule);
    }
    --workers;
  }

  // No thread could be started and none runs: the caller runs the queue.
  void Drain() {
    std::unique_lock lock(mu, std::adopt_lock);
    while (!jobs.empty()) {
      auto rule = std::move(jobs.front());
      jobs.pop_front();
      RunOne(lock, *rule);
    }
    lock.release();
  }

  // The rule's next change, run with the lock let go.
  void RunOne(std::unique_lock<std::mutex>& lock, PortRule& rule) {
    using Stage = PortRule::Stage;
    const bool add = rule.stage_ == Stage::kQueued;
    if (!add && rule.stage_ != Stage::kRemoving) return;  // dropped while queued
    if (add) rule.stage_ = Stage::kAdding;
    lock.unlock();
    auto result = PortManage(add, rule.chain_, rule.protocol_, rule.port_);
    if (add && !result && rule.on_failure_) rule.on_failure_(result.error());
    lock.lock();
    if (add) {
      rule.stage_ = Stage::kAdded;
    } else {
      rule.removed_ = std::move(result);
      rule.stage_ = Stage::kRemoved;
    }
    rule.changed_.notify_all();
  }
};

PortRule::PortRule(std::string chain, std::string protocol, int64_t port, std::function<void(const Error&)> on_failure)
    : chain_(std::move(chain)), protocol_(std::move(protocol)), port_(port), on_failure_(std::move(on_failure)) {}

std::shared_ptr<PortRule> PortRule::Open(std::string chain, std::string protocol, int64_t port,
                                         std::function<void(const Error&)> on_failure) {
  auto rule = std::make_shared<PortRule>(std::move(chain), std::move(protocol), port, std::move(on_failure));
  auto& q = FirewallQueue::Get();
  std::lock_guard lock(q.mu);
  q.Push(rule);
  return rule;
}

void PortRule::Cancel() {
  std::lock_guard lock(FirewallQueue::Get().mu);
  if (stage_ == Stage::kQueued) stage_ = Stage::kDropped;
}

std::expected<void, Error> PortRule::Close() {
  auto& q = FirewallQueue::Get();
  std::unique_lock lock(q.mu);
  if (stage_ == Stage::kQueued) stage_ = Stage::kDropped;
  changed_.wait(lock, [&] { return stage_ != Stage::kAdding; });
  if (stage_ == Stage::kDropped) return {};
  stage_ = Stage::kRemoving;
  q.Push(shared_from_this());
  changed_.wait(lock, [&] { return stage_ == Stage::kRemoved; });
  return removed_;
}

}  // namespace node::service

namespace node::service {

std::shared_ptr<PortRule> OpenTaskRule(const std::string& protocol, int64_t port) {
  return PortRule::Open("INPUT", protocol, port, [protocol, port](const Error& e) {
    utils::log::Errorf("Iptables accept {}({}) failed: {}", port, protocol, e.text);
  });
}

void CloseTaskRule(PortRule& rule, const std::string& protocol, int64_t port) {
  if (auto r = rule.Close(); !r) utils::log::Errorf("Iptables drop {}({}) failed: {}", port, protocol, r.error().text);
}

}  // namespace node::service
