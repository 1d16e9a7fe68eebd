#include "node/service/firewall.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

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
  std::chrono::milliseconds limit{5000};  // guarded by mu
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

namespace {

// The rule's argument list with op ("-I", "-D" or "-C").
std::expected<std::vector<std::string>, Error> RuleArgs(std::string_view prog, const char* op, std::string_view chain,
                                                         std::string_view protocol, int64_t port) {
  if (!ValidChain(chain)) return std::unexpected(Error{fmt::format("invalid firewall chain {:?}", chain)});
  if (protocol != "udp" && protocol != "tcp") {
    return std::unexpected(Error{fmt::format("invalid firewall protocol {:?}", protocol)});
  }
  if (port < 1 || port > 65535) return std::unexpected(Error{fmt::format("invalid firewall port {}", port)});
  return std::vector<std::string>{std::string(prog), op, std::string(chain), "-p",
                                  std::string(protocol), "--dport", std::to_string(port), "-m", "comment",
                                  "--comment", FirewallMark(), "-j", "ACCEPT"};
}

RunOptions Limited(bool* killed = nullptr, std::string input = {}) {
  RunOptions o;
  o.limit = FirewallTimeLimit();
  o.input = std::move(input);
  o.killed = killed;
  return o;
}

// Runs the rule's op with prog under the time limit.
std::expected<void, Error> RuleRun(const std::string& prog, const char* op, std::string_view chain,
                                   std::string_view protocol, int64_t port, bool* killed = nullptr) {
  if (killed != nullptr) *killed = false;
  auto args = RuleArgs(prog, op, chain, protocol, port);
  if (!args) return std::unexpected(args.error());
  return RunProgram(prog, *args, Limited(killed));
}

}  // namespace

std::expected<std::vector<std::string>, Error> FirewallArgs(std::string_view prog, bool add,
                                                             std::string_view chain, std::string_view protocol,
                                                             int64_t port) {
  return RuleArgs(prog, add ? "-I" : "-D", chain, protocol, port);
}

std::expected<void, Error> PortManageWith(const std::string& prog, bool add, std::string_view chain,
                                          std::string_view protocol, int64_t port) {
  return RuleRun(prog, add ? "-I" : "-D", chain, protocol, port);
}

void SetFirewallTimeLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(program().mu);
  program().limit = std::max(limit, std::chrono::milliseconds(1));
}

std::chrono::milliseconds FirewallTimeLimit() {
  std::lock_guard lock(program().mu);
  return program().limit;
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
  auto listed = RunProgramOutput(prog, {prog, "-S", std::string(chain)}, Limited());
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
  using Stage = PortRule::Stage;
  // How long an idle worker waits for work before it ends.
  static constexpr auto kIdle = std::chrono::milliseconds(500);

  // One change taken from the queue and its outcome.
  struct Change {
    std::shared_ptr<PortRule> rule;
    bool add = false;
    std::expected<void, Error> result;
    bool killed = false;
  };

  std::mutex mu;
  std::deque<std::shared_ptr<PortRule>> jobs;  // guarded by mu
  int workers = 0;                             // guarded by mu
  int idle = 0;                                // guarded by mu
  int running = 0;                             // guarded by mu: batches being made
  std::condition_variable cv;                  // a job was queued
  std::condition_variable done;                // a batch ended

  static FirewallQueue& Get() {
    static FirewallQueue* const q = new FirewallQueue();
    return *q;
  }

  // Called with mu held: no change queued or being made.
  bool Idle() const {
    return running == 0 && std::none_of(jobs.begin(), jobs.end(), [](const auto& r) {
             return r->stage_ == Stage::kQueued || r->stage_ == Stage::kRemoving;
           });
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
      RunBatch(lock);
    }
    --workers;
  }

  // No thread could be started and none runs: the caller runs the queue.
  void Drain() {
    std::unique_lock lock(mu, std::adopt_lock);
    while (!jobs.empty()) RunBatch(lock);
    lock.release();
  }

  // Takes the changes waiting (at most kFirewallBatch) and makes them with
  // the lock let go.
  void RunBatch(std::unique_lock<std::mutex>& lock) {
    std::vector<Change> batch;
    while (!jobs.empty() && batch.size() < static_cast<size_t>(kFirewallBatch)) {
      auto rule = std::move(jobs.front());
      jobs.pop_front();
      if (rule->stage_ == Stage::kQueued) {
        rule->stage_ = Stage::kAdding;
        batch.push_back({std::move(rule), true, {}, false});
      } else if (rule->stage_ == Stage::kRemoving) {
        batch.push_back({std::move(rule), false, {}, false});
      }  // else dropped while queued
    }
    if (batch.empty()) return;
    ++running;
    lock.unlock();
    Make(batch);
    std::vector<std::pair<std::shared_ptr<PortRule>, Change*>> failed;
    lock.lock();
    for (auto& c : batch) {
      PortRule& rule = *c.rule;
      if (!c.result) failed.emplace_back(c.rule, &c);
      if (!c.add) {
        rule.stage_ = Stage::kRemoved;
        continue;
      }
      rule.unsure_ = c.killed;
      rule.stage_ = Stage::kAdded;
      if (rule.closing_) {
        rule.stage_ = Stage::kRemoving;
        jobs.push_back(c.rule);
      }
    }
    --running;
    lock.unlock();
    for (auto& [rule, c] : failed) {
      if (rule->on_failure_) rule->on_failure_(c->add, c->result.error());
    }
    lock.lock();
    // Removals queued above need a worker; this one goes on after it returns.
    if (!jobs.empty()) cv.notify_one();
    done.notify_all();
  }

  // Makes the changes: each alone when it is the only one, it must ask
  // first, or the batch it came in was refused; otherwise all in one run.
  static void Make(std::vector<Change>& batch) {
    const std::string prog = FirewallProgram();
    std::vector<Change*> plain;
    std::string input = "*filter\n";
    for (auto& c : batch) {
      if (!c.add && c.rule->unsure_) {
        RemoveIfThere(prog, c);
        continue;
      }
      auto args = RuleArgs(prog, c.add ? "-I" : "-D", c.rule->chain_, c.rule->protocol_, c.rule->port_);
      if (!args) {
        c.result = std::unexpected(args.error());
        continue;
      }
      for (size_t i = 1; i < args->size(); ++i) {
        input += (*args)[i];
        input += i + 1 < args->size() ? ' ' : '\n';
      }
      plain.push_back(&c);
    }
    if (plain.empty()) return;
    if (plain.size() > 1) {
      input += "COMMIT\n";
      const std::string restore = prog + "-restore";
      bool killed = false;
      auto r = RunProgram(restore, {restore, "-w", "--noflush"}, Limited(&killed, std::move(input)));
      if (r || killed) {
        for (Change* c : plain) {
          c->result = r;
          c->killed = killed;
        }
        return;
      }
      utils::log::Warningf("Iptables batch of {} changes refused ({}): made one at a time", plain.size(),
                           r.error().text);
    }
    for (Change* c : plain) {
      c->result = RuleRun(prog, c->add ? "-I" : "-D", c->rule->chain_, c->rule->protocol_, c->rule->port_,
                          &c->killed);
    }
  }

  // The removal of a rule whose addition was killed: "-C" tells whether it
  // is there (exit status 0), and only then "-D" runs.
  static void RemoveIfThere(const std::string& prog, Change& c) {
    const PortRule& r = *c.rule;
    bool killed = false;
    auto there = RuleRun(prog, "-C", r.chain_, r.protocol_, r.port_, &killed);
    if (!there && !killed) return;  // not there: nothing to remove
    c.result = there ? RuleRun(prog, "-D", r.chain_, r.protocol_, r.port_) : there;
  }
};

PortRule::PortRule(std::string chain, std::string protocol, int64_t port, FailureFn on_failure)
    : chain_(std::move(chain)), protocol_(std::move(protocol)), port_(port), on_failure_(std::move(on_failure)) {}

std::shared_ptr<PortRule> PortRule::Open(std::string chain, std::string protocol, int64_t port, FailureFn on_failure) {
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

bool PortRule::Settled() {
  std::lock_guard lock(FirewallQueue::Get().mu);
  return stage_ != Stage::kQueued && stage_ != Stage::kAdding;
}

void PortRule::Close() {
  auto& q = FirewallQueue::Get();
  std::lock_guard lock(q.mu);
  switch (stage_) {
    case Stage::kQueued:
      stage_ = Stage::kDropped;
      break;
    case Stage::kAdding:
      closing_ = true;  // the worker queues the removal once the addition ends
      break;
    case Stage::kAdded:
      stage_ = Stage::kRemoving;
      q.Push(shared_from_this());
      break;
    default:
      break;  // dropped, or closed before
  }
}

bool WaitFirewallIdle(std::chrono::milliseconds limit) {
  auto& q = FirewallQueue::Get();
  std::unique_lock lock(q.mu);
  return q.done.wait_for(lock, limit, [&] { return q.Idle(); });
}

}  // namespace node::service

namespace node::service {

std::shared_ptr<PortRule> OpenTaskRule(const std::string& protocol, int64_t port) {
  return PortRule::Open("INPUT", protocol, port, [protocol, port](bool add, const Error& e) {
    utils::log::Errorf("Iptables {} {}({}) failed: {}", add ? "accept" : "drop", port, protocol, e.text);
  });
}

}  // namespace node::service
