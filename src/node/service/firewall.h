// Firewall rules for task ports: "iptables -I|-D <chain> -p <protocol>
// --dport <port> -m comment --comment <mark> -j ACCEPT" run as an argument
// list, never through a shell. Every argument is checked before anything
// runs. The comment marks the rule as this node's own (the mark names the
// node's API address), so that a later run can tell the rules a killed run
// left behind from every other rule and remove those alone. Since the rules
// of every node in a network namespace share one table, a node owns its mark
// there through a lock of the same scope (LockFirewallMark), and only the
// holder removes leftovers.
//
// Thread-safety: every function may run on any thread; rules of several tasks
// may be changed at once, each call waiting only for its own program, which
// has a time limit.
#ifndef PALUN_NODE_SERVICE_FIREWALL_H
#define PALUN_NODE_SERVICE_FIREWALL_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// The comment that marks the node's rules: "palun_node" until set
// otherwise. A mark that is not 1 to 200 letters, digits and ".", "_", "-",
// ":", "@", "[", "]" is refused (false) and the old one stays.
bool SetFirewallMark(std::string mark);
std::string FirewallMark();

// Takes this network namespace's lock of the current mark, for the rest of
// the process's life: a listening abstract unix socket named after the mark
// (a mark too long for a socket name goes by its SHA-256). Like the rules, the
// name belongs to the network namespace, whatever folder a node runs on; the
// kernel drops it with the process however it ends, and programs the node
// runs do not inherit it. Taking the lock again for the same mark does
// nothing; taking it for a new mark lets the old one go. Errors: another
// process holds it ("another node (pid N) holds the firewall rules marked M
// in this network namespace", the pid when it can be learnt), or the socket
// cannot be made. Then it takes the runs' hold, a second name ("<mark>#runs")
// that every program run for the rules keeps open while it runs: it waits
// (at most the time limit and a second, then goes on, logged) until every
// program an earlier run of the mark started has ended, so that what a
// killed node's last runs made is in the table before RemoveMarkedRules
// lists it. Called on the main thread during start-up, after SetFirewallMark.
std::expected<void, Error> LockFirewallMark();

// Removes from chain every rule this node's mark is on: the rules an earlier
// run added and never removed. Refused, running nothing, unless this process
// holds the lock of the current mark (LockFirewallMark). Lists the chain
// ("-S") and removes each rule of the node's own form ("-p udp|tcp --dport N"
// with the mark, "-j ACCEPT") one by one; other rules are left alone. Returns
// the (protocol, port) of the rules removed; an error when the chain cannot
// be listed or a removal fails (the rules removed before it stay removed).
std::expected<std::vector<std::pair<std::string, int>>, Error> RemoveMarkedRules(std::string_view chain);

// The program the node's rules run: "iptables" until set otherwise. Changes
// made several at once go through the program of the same name and folder
// with "-restore" appended ("iptables-restore").
void SetFirewallProgram(std::string program);
std::string FirewallProgram();

// The longest one firewall program run may take (5 s until set otherwise; a
// value below 1 ms is taken as 1 ms). A run past it is killed and fails with
// "killed after %d ms": a hung program holds neither the queue nor a task.
void SetFirewallTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds FirewallTimeLimit();

// PortManageWith the node's firewall program.
std::expected<void, Error> PortManage(bool add, std::string_view chain, std::string_view protocol, int64_t port);

// A task's rule: its addition and removal go through one queue of the node,
// served by kFirewallWorkers threads in the order they were asked for, one
// change per chain, protocol and port at a time. A worker takes every change
// waiting (at most kFirewallBatch) and makes them in one
// "iptables-restore -w --noflush" run, whose input holds the changes'
// argument lists as they stand, one a line; a lone change runs as
// PortManage does. A batch the program refuses is made again in halves, so
// that a few bad changes cost a few runs and each change has its own
// outcome. iptables takes tens of milliseconds per run, and more the longer
// the chain, whatever the run holds: a burst of a thousand tasks is a few
// runs. A task's server never waits for its rule. The queue's threads end
// when it has been idle a moment.
//
// A change that failed or was killed is tried again, after a wait that
// doubles from one second, up to kFirewallTries runs in all, each failure
// logged, until the rule is where its task's state says: there while the
// task runs, gone after. A killed run may only have been slow: the next run
// of its rules gets twice the time limit of the last, up to 8 times the limit. After a killed run (or a refused removal) the rule
// may or may not be there: the next try first lists the chain ("-S"), one
// listing for every such rule of the batch, and a listing that fails or is
// killed leaves it unsure.
inline constexpr int kFirewallWorkers = 2;
inline constexpr int kFirewallBatch = 200;
inline constexpr int kFirewallTries = 6;

// The number of runs a change gets and the wait before its first retry
// (kFirewallTries and 1 s until set otherwise); for tests.
void SetFirewallRetries(int tries, std::chrono::milliseconds first_wait);

class PortRule : public std::enable_shared_from_this<PortRule> {
 public:
  // on_failure (any thread, no lock held) gets the error of a run that
  // failed, its text followed by the try (" (try N of M; again in W ms)" or
  // "; given up)"): add true while the rule is wanted, false for its removal.
  using FailureFn = std::function<void(bool add, const Error&)>;

  // Queues the rule's addition and returns at once.
  static std::shared_ptr<PortRule> Open(std::string chain, std::string protocol, int64_t port, FailureFn on_failure);

  // An addition that has not made the rule yet and is not running is
  // dropped, so a task stopped before its rule was added adds none; one that
  // runs or has run is left alone.
  void Cancel();
  // True once the rule is in, its additions have given up, or it is no
  // longer wanted: from then on waiting longer does not bring the rule.
  bool Settled();
  // The end of the rule, without waiting: it is removed (after a run that
  // still adds it has ended) and tried again until it is gone; a rule never
  // made removes nothing. Called once.
  void Close();

  PortRule(std::string chain, std::string protocol, int64_t port, FailureFn on_failure);

 private:
  friend struct FirewallQueue;
  // What is known of the rule: after a killed run it may or may not be there.
  enum class Known { kAbsent, kPresent, kUnsure };
  // Where the rule's next change stands.
  enum class Job { kIdle, kQueued, kRunning, kWaiting };
  const std::string chain_, protocol_;
  const int64_t port_;
  const std::string key_;  // chain, protocol and port
  const FailureFn on_failure_;
  // Guarded by the queue's lock.
  bool want_ = true;  // the task runs: the rule should be there
  Known known_ = Known::kAbsent;
  Job job_ = Job::kIdle;
  int tries_ = 0;          // failed runs in a row toward want_
  int kills_ = 0;          // killed runs in a row (up to 3): the next run's limit is doubled as often
  bool gave_up_ = false;   // tries_ reached the limit
};

// Waits until no rule change is queued or running, at most limit; false past it.
bool WaitFirewallIdle(std::chrono::milliseconds limit);

// A task's "INPUT" rule for its port, opened with an addition's failure
// logged at ERROR "Iptables accept %d(%s) failed: %s" and a removal's at
// ERROR "Iptables drop %d(%s) failed: %s".
std::shared_ptr<PortRule> OpenTaskRule(const std::string& protocol, int64_t port);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_FIREWALL_H
