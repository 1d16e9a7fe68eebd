// Firewall rules for task ports: "iptables -I|-D <chain> -p <protocol>
// --dport <port> -j ACCEPT" run as an argument list, never through a shell.
// Every argument is checked before anything runs.
//
// Thread-safety: every function may run on any thread; rules of several tasks
// may be changed at once, each call waiting only for its own program.
#ifndef PALUN_NODE_SERVICE_FIREWALL_H
#define PALUN_NODE_SERVICE_FIREWALL_H

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "node/service/error.h"

namespace node::service {

// The argument list for adding (add true, "-I": at the head of the chain) or
// removing (one matching rule, "-D") the rule, with program as the first
// item. Refused: a chain that is not 1 to 28 letters, digits, "_", "." or "-"
// (not starting with "-"), a protocol other than "udp" or "tcp", a port
// outside 1..65535.
std::expected<std::vector<std::string>, Error> FirewallArgs(std::string_view program, bool add,
                                                             std::string_view chain, std::string_view protocol,
                                                             int64_t port);

// Runs the rule's argument list with program (looked up in PATH when it has
// no "/") and waits; the result is the program's outcome, its output is
// dropped.
std::expected<void, Error> PortManageWith(const std::string& program, bool add, std::string_view chain,
                                          std::string_view protocol, int64_t port);

// The program the node's rules run: "iptables" until set otherwise.
void SetFirewallProgram(std::string program);
std::string FirewallProgram();

// PortManageWith the node's firewall program.
std::expected<void, Error> PortManage(bool add, std::string_view chain, std::string_view protocol, int64_t port);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_FIREWALL_H
