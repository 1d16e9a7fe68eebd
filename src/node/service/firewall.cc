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
#include <map>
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
  // The runs' hold: a socket bound to the mark's second name, which every
  // program run for the rules keeps open, so that the name stays taken
  // until the last of them has ended, even after the node died. Guarded by mu.
  int runs_fd = -1;
};

Program& program() {
  static Program p;
  return p;
}

}  // namespace

namespace {

// The rule's argument list with op ("-I" or "-D").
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

// The options of a rule program's run: the time limit (doubled scale
// times), the runs' hold, the input.
RunOptions Limited(bool* killed = nullptr, std::string input = {}, int scale = 0) {
  RunOptions o;
  std::lock_guard lock(program().mu);
  o.limit = program().limit * (1 << scale);
  o.keep_fd = program().runs_fd;
  o.input = std::move(input);
  o.killed = killed;
  return o;
}

// Runs the rule's op with prog under the time limit.
std::expected<void, Error> RuleRun(const std::string& prog, const char* op, std::string_view chain,
                                   std::string_view protocol, int64_t port, bool* killed = nullptr,
                                   int scale = 0) {
  if (killed != nullptr) *killed = false;
  auto args = RuleArgs(prog, op, chain, protocol, port);
  if (!args) return std::unexpected(args.error());
  return RunProgram(prog, *args, Limited(killed, {}, scale));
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

// The runs' hold of mark, taken once every program that an earlier run of
// the mark started has ended (a killed node's programs get SIGKILL with it;
// one still in a system call ends when the call returns): a rule such a
// program makes is in the table before the leftovers are listed. Waits at
// most the time limit and a second, then goes on without one (-1), logged.
int HoldRuns(const std::string& mark) {
  const auto [addr, len] = LockAddress(mark + "#runs");
  const auto end = std::chrono::steady_clock::now() + FirewallTimeLimit() + std::chrono::seconds(1);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE || std::chrono::steady_clock::now() >= end) {
      utils::log::Warningf("firewall programs of an earlier run marked {} may still run: {}", mark,
                           std::strerror(err));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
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
  const int runs = HoldRuns(mark);
  std::lock_guard lock(program().mu);
  if (program().lock_fd >= 0) ::close(program().lock_fd);
  if (program().runs_fd >= 0) ::close(program().runs_fd);
  program().lock_fd = fd;
  program().locked_mark = mark;
  program().lock_pid = ::getpid();
  program().runs_fd = runs;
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

namespace {

// Retries of a change that failed or was killed: how many runs in all, and
// the wait before the first retry (doubled before each next one).
struct RetryPolicy {
  int tries = kFirewallTries;
  std::chrono::milliseconds first_wait = std::chrono::seconds(1);
};

std::mutex retry_mu;
RetryPolicy retry_policy;  // guarded by retry_mu

RetryPolicy Retries() {
  std::lock_guard lock(retry_mu);
  return retry_policy;
}

}  // namespace

void SetFirewallRetries(int tries, std::chrono::milliseconds first_wait) {
  std::lock_guard lock(retry_mu);
  retry_policy.tries = std::max(tries, 1);
  retry_policy.first_wait = std::max(first_wait, std::chrono::milliseconds(1));
}

// The rule changes waiting for a worker, oldest first, and those waiting to
// be tried again. Never destroyed: its workers are detached and may outlive
// main.
struct FirewallQueue {
  using Known = PortRule::Known;
  using Job = PortRule::Job;
  using Clock = std::chrono::steady_clock;
  // How long an idle worker waits for work before it ends.
  static constexpr auto kIdle = std::chrono::milliseconds(500);

  // What a run does to one rule.
  enum class Op { kNone, kAdd, kRemove };

  // One rule taken from the queue, what is done to it and the outcome.
  struct Change {
    std::shared_ptr<PortRule> rule;
    bool want = false;       // the rule's state asked for when taken
    Known known{};           // what is known of it: updated by the run
    int others_present = 0;  // rules of the same key known to be there, outside the batch
    Op op = Op::kNone;
    std::expected<void, Error> result;
    bool killed = false;  // the run that decided result was killed
  };

  // A killed run may only have been slow: each retry after one gets twice
  // the time limit of the last, up to this many doublings.
  static constexpr int kMaxScale = 3;

  std::mutex mu;
  std::deque<std::shared_ptr<PortRule>> jobs;  // guarded by mu
  std::vector<std::pair<Clock::time_point, std::shared_ptr<PortRule>>> later;  // guarded by mu: retries
  std::map<std::string, int> busy;     // guarded by mu: rules of a batch being made, per key
  std::map<std::string, int> present;  // guarded by mu: rules known to be there, per key
  int workers = 0;                     // guarded by mu
  int idle = 0;                        // guarded by mu
  int running = 0;                     // guarded by mu: batches being made
  std::condition_variable cv;          // a job was queued or a batch ended
  std::condition_variable done;        // a batch ended

  static FirewallQueue& Get() {
    static FirewallQueue* const q = new FirewallQueue();
    return *q;
  }

  // Called with mu held: the state asked for is not the one known.
  static bool Pending(const PortRule& r) {
    return r.known_ == Known::kUnsure || (r.want_ != (r.known_ == Known::kPresent));
  }

  // Called with mu held: no change queued, being made or waiting for a retry.
  bool Idle() const {
    return running == 0 && later.empty() &&
           std::none_of(jobs.begin(), jobs.end(), [](const auto& r) { return Pending(*r); });
  }

  // Called with mu held.
  void SetKnown(PortRule& r, Known k) {
    if (r.known_ == Known::kPresent && --present[r.key_] == 0) present.erase(r.key_);
    if (k == Known::kPresent) ++present[r.key_];
    r.known_ = k;
  }

  // Called with mu held, after the rule's wanted state changed: what is
  // still to do is queued at once; a retry no longer needed is dropped.
  void Settle(const std::shared_ptr<PortRule>& rule) {
    if (rule->job_ == Job::kRunning) return;  // the worker looks again when the run ends
    if (Pending(*rule)) return Queue(rule);
    if (rule->job_ == Job::kWaiting) {
      std::erase_if(later, [&](const auto& l) { return l.second == rule; });
      rule->job_ = Job::kIdle;
      done.notify_all();
    }
  }

  // Called with mu held: queues the rule's next change, now.
  void Queue(const std::shared_ptr<PortRule>& rule) {
    if (rule->job_ == Job::kQueued || rule->job_ == Job::kRunning) return;
    if (rule->job_ == Job::kWaiting) {
      std::erase_if(later, [&](const auto& l) { return l.second == rule; });
    }
    rule->job_ = Job::kQueued;
    Push(rule);
  }

  // Called with mu held.
  void Push(std::shared_ptr<PortRule> rule) {
    jobs.push_back(std::move(rule));
    if (idle > 0 || workers >= kFirewallWorkers) {
      cv.notify_all();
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

  // Called with mu held: retries whose wait is over go to the queue.
  void Due(Clock::time_point now) {
    for (auto it = later.begin(); it != later.end();) {
      if (it->first > now) {
        ++it;
        continue;
      }
      auto rule = std::move(it->second);
      it = later.erase(it);
      rule->job_ = Job::kQueued;
      jobs.push_back(std::move(rule));
    }
  }

  void Work() {
    std::unique_lock lock(mu);
    auto idle_since = Clock::now();
    for (;;) {
      Due(Clock::now());
      if (RunBatch(lock)) {
        idle_since = Clock::now();
        continue;
      }
      // Waits for a retry's time, or (with nothing queued) its idle time
      // before it ends; queued changes whose keys another batch holds wait
      // for that batch's end, which wakes it.
      std::optional<Clock::time_point> until;
      for (const auto& l : later) until = std::min(until.value_or(l.first), l.first);
      if (jobs.empty() && later.empty()) {
        until = idle_since + kIdle;
        if (Clock::now() >= *until) break;
      }
      ++idle;
      if (until) {
        cv.wait_until(lock, *until);
      } else {
        cv.wait(lock);
      }
      --idle;
    }
    --workers;
  }

  // No thread could be started and none runs: the caller runs the queue
  // (retries wait for the next worker).
  void Drain() {
    std::unique_lock lock(mu, std::adopt_lock);
    while (RunBatch(lock)) {
    }
    lock.release();
  }

  // Takes the rules waiting (at most kFirewallBatch, none whose chain,
  // protocol and port another batch is changing: a lookup counts them) and
  // makes their changes with the lock let go; false when there was none.
  bool RunBatch(std::unique_lock<std::mutex>& lock) {
    std::vector<Change> batch;
    for (auto it = jobs.begin(); it != jobs.end() && batch.size() < static_cast<size_t>(kFirewallBatch);) {
      PortRule& r = **it;
      if (!Pending(r)) {
        r.job_ = Job::kIdle;  // dropped while queued, or done already
        it = jobs.erase(it);
        continue;
      }
      if (busy.contains(r.key_)) {
        ++it;
        continue;
      }
      r.job_ = Job::kRunning;
      batch.push_back({*it, r.want_, r.known_, 0, Op::kNone, {}, false});
      it = jobs.erase(it);
    }
    if (batch.empty()) return false;
    for (auto& c : batch) ++busy[c.rule->key_];
    for (auto& c : batch) {
      const auto p = present.find(c.rule->key_);
      c.others_present = (p == present.end() ? 0 : p->second) - (c.known == Known::kPresent ? 1 : 0);
    }
    int scale = 0;
    for (auto& c : batch) scale = std::max(scale, c.rule->kills_);
    ++running;
    lock.unlock();
    Make(batch, scale);
    lock.lock();
    std::vector<std::pair<Change*, std::string>> failed;
    const RetryPolicy policy = Retries();
    for (auto& c : batch) {
      PortRule& r = *c.rule;
      --busy[r.key_];
      if (busy[r.key_] == 0) busy.erase(r.key_);
      SetKnown(r, c.known);
      r.job_ = Job::kIdle;
      r.kills_ = c.killed ? std::min(r.kills_ + 1, kMaxScale) : 0;
      if (r.want_ != c.want) {
        // Closed while it ran: the removal starts afresh, at once.
        Settle(c.rule);
        if (!c.result) failed.emplace_back(&c, Pending(r) ? " (its task has ended: the removal follows)" : "");
        continue;
      }
      if (!c.result) {
        ++r.tries_;
        std::string note;
        if (r.tries_ >= policy.tries) {
          note = fmt::format(" (try {} of {}; given up)", r.tries_, policy.tries);
          r.gave_up_ = true;
        } else {
          const auto wait = policy.first_wait * (1 << std::min(r.tries_ - 1, 16));
          note = fmt::format(" (try {} of {}; again in {} ms", r.tries_, policy.tries, wait.count());
          if (r.kills_ > 0) {
            note += fmt::format(" with a limit of {} ms", (FirewallTimeLimit() * (1 << r.kills_)).count());
          }
          note += ")";
          r.job_ = Job::kWaiting;
          later.emplace_back(Clock::now() + wait, c.rule);
        }
        failed.emplace_back(&c, std::move(note));
        continue;
      }
      if (r.tries_ > 0) {
        utils::log::Infof("Iptables {} {}({}) made at try {}", r.want_ ? "accept" : "drop", r.port_, r.protocol_,
                          r.tries_ + 1);
      }
      r.tries_ = 0;
      // A lookup that found the rule elsewhere than wanted leaves a change to make.
      Settle(c.rule);
    }
    --running;
    lock.unlock();
    for (auto& [c, note] : failed) {
      if (c->rule->on_failure_) c->rule->on_failure_(c->want, Error{c->result.error().text + note});
    }
    lock.lock();
    cv.notify_all();
    done.notify_all();
    return true;
  }

  // Makes the batch's changes: the rules whose state is unsure are looked
  // up first in one listing of their chain; then every addition and removal
  // in one run, a refused run made again in halves until each bad change
  // stands alone.
  static void Make(std::vector<Change>& batch, int scale) {
    const std::string prog = FirewallProgram();
    LookUp(prog, batch, scale);
    std::vector<Change*> plain;
    for (auto& c : batch) {
      if (!c.result) continue;
      if (c.want && c.known == Known::kAbsent) c.op = Op::kAdd;
      if (!c.want && c.known == Known::kPresent) c.op = Op::kRemove;
      if (c.op != Op::kNone) plain.push_back(&c);
    }
    MakeRuns(prog, plain, scale, true);
  }

  // Settles the unsure rules of the batch by one "-S" listing per chain:
  // of the rules of one key, those listed beyond the ones known to be there
  // are there. A listing that fails or is killed leaves them unsure.
  static void LookUp(const std::string& prog, std::vector<Change>& batch, int scale) {
    std::map<std::string, std::vector<Change*>> by_chain;
    for (auto& c : batch) {
      if (c.known == Known::kUnsure) by_chain[c.rule->chain_].push_back(&c);
    }
    const std::string mark = FirewallMark();
    for (auto& [chain, changes] : by_chain) {
      bool killed = false;
      auto listed = RunProgramOutput(prog, {prog, "-S", chain}, Limited(&killed, {}, scale));
      if (!listed) {
        for (Change* c : changes) {
          c->result = std::unexpected(Error{fmt::format("list {}: {}", chain, listed.error().text)});
          c->killed = killed;
        }
        continue;
      }
      std::map<std::pair<std::string, int>, int> count;
      std::string_view rest = *listed;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (auto rule = OwnRule(rest.substr(0, nl), chain, mark)) ++count[*rule];
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
      std::map<std::pair<std::string, int>, int> taken;
      for (Change* c : changes) {
        const std::pair<std::string, int> key{c->rule->protocol_, static_cast<int>(c->rule->port_)};
        const bool there = count[key] - c->others_present - taken[key] > 0;
        if (there) ++taken[key];
        c->known = there ? Known::kPresent : Known::kAbsent;
      }
    }
  }

  // The additions and removals of changes, all in one run (a lone one in an
  // "iptables" run of its own); a run the program refuses is made again in
  // halves. A killed run leaves its rules unsure; a refused lone addition
  // leaves its rule absent, a refused lone removal unsure.
  static void MakeRuns(const std::string& prog, const std::vector<Change*>& changes, int scale, bool top) {
    if (changes.empty()) return;
    bool killed = false;
    std::expected<void, Error> r;
    if (changes.size() == 1) {
      Change& c = *changes.front();
      r = RuleRun(prog, c.op == Op::kAdd ? "-I" : "-D", c.rule->chain_, c.rule->protocol_, c.rule->port_, &killed,
                  scale);
    } else {
      std::string input = "*filter\n";
      for (Change* c : changes) {
        auto args = RuleArgs(prog, c->op == Op::kAdd ? "-I" : "-D", c->rule->chain_, c->rule->protocol_,
                             c->rule->port_);
        for (size_t i = 1; i < args->size(); ++i) {
          input += (*args)[i];
          input += i + 1 < args->size() ? ' ' : '\n';
        }
      }
      input += "COMMIT\n";
      const std::string restore = prog + "-restore";
      r = RunProgram(restore, {restore, "-w", "--noflush"}, Limited(&killed, std::move(input), scale));
      if (!r && !killed) {
        if (top) {
          utils::log::Warningf("Iptables batch of {} changes refused ({}): made again in halves", changes.size(),
                               r.error().text);
        }
        const auto half = changes.begin() + static_cast<std::ptrdiff_t>(changes.size() / 2);
        MakeRuns(prog, {changes.begin(), half}, scale, false);
        MakeRuns(prog, {half, changes.end()}, scale, false);
        return;
      }
    }
    for (Change* c : changes) {
      c->result = r;
      c->killed = killed;
      if (r) {
        c->known = c->op == Op::kAdd ? Known::kPresent : Known::kAbsent;
      } else if (killed || c->op == Op::kRemove) {
        c->known = Known::kUnsure;
      }
    }
  }
};

PortRule::PortRule(std::string chain, std::string protocol, int64_t port, FailureFn on_failure)
    : chain_(std::move(chain)),
      protocol_(std::move(protocol)),
      port_(port),
      key_(fmt::format("{} {} {}", chain_, protocol_, port_)),
      on_failure_(std::move(on_failure)) {}

std::shared_ptr<PortRule> PortRule::Open(std::string chain, std::string protocol, int64_t port, FailureFn on_failure) {
  auto rule = std::make_shared<PortRule>(std::move(chain), std::move(protocol), port, std::move(on_failure));
  if (auto args = RuleArgs("iptables", "-I", rule->chain_, rule->protocol_, rule->port_); !args) {
    rule->want_ = false;  // nothing can run for it
    if (rule->on_failure_) rule->on_failure_(true, args.error());
    return rule;
  }
  auto& q = FirewallQueue::Get();
  std::lock_guard lock(q.mu);
  q.Queue(rule);
  return rule;
}

void PortRule::Cancel() {
  auto& q = FirewallQueue::Get();
  std::lock_guard lock(q.mu);
  if (job_ == Job::kRunning || known_ != Known::kAbsent || !want_) return;
  want_ = false;
  q.Settle(shared_from_this());
}

bool PortRule::Settled() {
  std::lock_guard lock(FirewallQueue::Get().mu);
  return !want_ || known_ == Known::kPresent || gave_up_;
}

void PortRule::Close() {
  auto& q = FirewallQueue::Get();
  std::lock_guard lock(q.mu);
  if (!want_) return;  // dropped, or closed before
  want_ = false;
  tries_ = 0;
  gave_up_ = false;
  q.Settle(shared_from_this());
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
