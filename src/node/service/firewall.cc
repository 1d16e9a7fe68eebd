#include "node/service/firewall.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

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

struct Program {
  std::mutex mu;
  std::string path = "iptables";  // guarded by mu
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
                                  std::string(protocol), "--dport", std::to_string(port), "-j", "ACCEPT"};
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

std::expected<void, Error> PortManage(bool add, std::string_view chain, std::string_view protocol, int64_t port) {
  return PortManageWith(FirewallProgram(), add, chain, protocol, port);
}

}  // namespace node::service
