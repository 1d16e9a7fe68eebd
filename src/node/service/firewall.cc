#include "node/service/firewall.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "node/service/command.h"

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

}  // namespace node::service
